#pragma once
// Assertions on libgit2 result codes that print the library's own error
// when they fail.

#include <string>

#include <git2.h>
#include <gtest/gtest.h>

#include "common/git/vegit_errors.h"

namespace vegit_test
{

inline std::string LastGitErrorForTest()
{
    const git_error* error = git_error_last();

    if( !error || error->klass == GIT_ERROR_NONE || !error->message )
        return "no git error";

    return std::string( error->message ) + " (class " + std::to_string( error->klass ) + ")";
}


inline ::testing::AssertionResult GitResultIs( const char* aExpr, const char* /*aCodeExpr*/,
                                               int aResult, int aExpected )
{
    if( aResult == aExpected )
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << aExpr << " answered " << aResult << ", expected "
                                         << aExpected << ": " << LastGitErrorForTest();
}


// Every message and detail a front object holds, oldest first.
inline std::string ErrorsForTest( const VEGIT_ERRORS& aErrors )
{
    VEGIT_ERRORS copy = aErrors;
    std::string  text;

    for( VEGIT_ERROR_MESSAGE error = copy.PopError(); !error.message.IsEmpty();
         error = copy.PopError() )
    {
        text = "\n  " + std::string( error.message.utf8_str() )
               + ( error.detail.IsEmpty() ? ""
                                          : " [" + std::string( error.detail.utf8_str() ) + "]" )
               + text;
    }

    return text.empty() ? std::string( " (no error)" ) : text;
}


// A project operation's result, with the errors of its front object when it
// is not the one expected.
template<typename RESULT>
::testing::AssertionResult OperationResultIs( const char* aExpr, const char* /*aExpectedExpr*/,
                                              const char* /*aErrorsExpr*/, const RESULT& aResult,
                                              const RESULT& aExpected, const VEGIT_ERRORS& aErrors )
{
    if( aResult == aExpected )
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure()
           << aExpr << " answered " << static_cast<int>( aResult ) << ", expected "
           << static_cast<int>( aExpected ) << "; errors:" << ErrorsForTest( aErrors );
}

} // namespace vegit_test

#define EXPECT_GIT_OK( expr ) EXPECT_PRED_FORMAT2( ::vegit_test::GitResultIs, expr, 0 )
#define ASSERT_GIT_OK( expr ) ASSERT_PRED_FORMAT2( ::vegit_test::GitResultIs, expr, 0 )
#define EXPECT_GIT_RESULT( expr, code ) EXPECT_PRED_FORMAT2( ::vegit_test::GitResultIs, expr, code )
#define ASSERT_GIT_RESULT( expr, code ) ASSERT_PRED_FORMAT2( ::vegit_test::GitResultIs, expr, code )

// expr answers `expected`; else the front object's errors are printed.
#define EXPECT_OPERATION( expr, expected, handler )                                                \
    EXPECT_PRED_FORMAT3( ::vegit_test::OperationResultIs, expr, expected, handler )
#define ASSERT_OPERATION( expr, expected, handler )                                                \
    ASSERT_PRED_FORMAT3( ::vegit_test::OperationResultIs, expr, expected, handler )
