#pragma once
// Assertions on libgit2 result codes that print the library's own error
// when they fail.

#include <string>

#include <git2.h>
#include <gtest/gtest.h>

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

} // namespace vegit_test

#define EXPECT_GIT_OK( expr ) EXPECT_PRED_FORMAT2( ::vegit_test::GitResultIs, expr, 0 )
#define ASSERT_GIT_OK( expr ) ASSERT_PRED_FORMAT2( ::vegit_test::GitResultIs, expr, 0 )
#define EXPECT_GIT_RESULT( expr, code ) EXPECT_PRED_FORMAT2( ::vegit_test::GitResultIs, expr, code )
#define ASSERT_GIT_RESULT( expr, code ) ASSERT_PRED_FORMAT2( ::vegit_test::GitResultIs, expr, code )
