#pragma once
// Assertions on protocol replies that name the expected code and, when they
// fail, print the code and texts the reply carried.

#include <string>

#include <gtest/gtest.h>

#include "veapi/workspace.pb.h"
#include "veapi/zvr.pb.h"

namespace ostrel_test
{

inline std::string DescribeError( const veapi::workspace::WorkspaceError& aError )
{
    std::string text = veapi::workspace::ErrorCode_Name( aError.code() );

    if( aError.has_message() )
        text += " \"" + aError.message() + "\"";

    if( !aError.detail().empty() )
        text += " (detail \"" + aError.detail() + "\")";

    return text;
}


inline ::testing::AssertionResult ZvrCodeIs( const char* aErrorExpr, const char* /*aCodeExpr*/,
                                             const veapi::workspace::WorkspaceError& aError,
                                             veapi::workspace::ErrorCode             aCode )
{
    if( aError.code() == aCode )
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure()
           << aErrorExpr << " is " << DescribeError( aError ) << ", expected "
           << veapi::workspace::ErrorCode_Name( aCode );
}


inline const veapi::workspace::WorkspaceError& ErrorOf( const veapi::zvr::ZvrResponse& aReply )
{
    return aReply.error();
}

inline const veapi::workspace::WorkspaceError&
ErrorOf( const veapi::workspace::WorkspaceError& aError )
{
    return aError;
}

} // namespace ostrel_test

// `reply` is a ZvrResponse or a WorkspaceError; `code` an ErrorCode name
// such as NOT_FOUND.
#define EXPECT_ZVR_CODE( reply, code )                                                             \
    EXPECT_PRED_FORMAT2( ::ostrel_test::ZvrCodeIs, ::ostrel_test::ErrorOf( reply ),                \
                         ::veapi::workspace::code )
#define ASSERT_ZVR_CODE( reply, code )                                                             \
    ASSERT_PRED_FORMAT2( ::ostrel_test::ZvrCodeIs, ::ostrel_test::ErrorOf( reply ),                \
                         ::veapi::workspace::code )
// The same with the expected code as a value, for tables of cases.
#define EXPECT_ZVR_CODE_IS( reply, value )                                                         \
    EXPECT_PRED_FORMAT2( ::ostrel_test::ZvrCodeIs, ::ostrel_test::ErrorOf( reply ), value )
#define ASSERT_ZVR_CODE_IS( reply, value )                                                         \
    ASSERT_PRED_FORMAT2( ::ostrel_test::ZvrCodeIs, ::ostrel_test::ErrorOf( reply ), value )
#define EXPECT_ZVR_OK( reply ) EXPECT_ZVR_CODE( reply, OK )
#define ASSERT_ZVR_OK( reply ) ASSERT_ZVR_CODE( reply, OK )
