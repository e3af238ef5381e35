#pragma once
// Runs a callable whenever libgit2 filters a file (checkouts writing working
// files, index adds reading them), so that a test can let "another program"
// act in the middle of an operation. Registered for the object's life.

#include <functional>
#include <string>

#include <git2.h>
#include <git2/sys/filter.h>
#include <gtest/gtest.h>

#include "tests/git/git_assert.h"

namespace vegit_test
{

class GIT_FILE_HOOK
{
public:
    explicit GIT_FILE_HOOK( std::function<void( const std::string& aPath )> aHook )
    {
        hook() = std::move( aHook );
        git_filter_init( &m_filter, GIT_FILTER_VERSION );
        m_filter.check = check;
        EXPECT_GIT_OK( git_filter_register( NAME, &m_filter, GIT_FILTER_DRIVER_PRIORITY + 1 ) );
    }

    ~GIT_FILE_HOOK()
    {
        git_filter_unregister( NAME );
        hook() = nullptr;
    }

    GIT_FILE_HOOK( const GIT_FILE_HOOK& ) = delete;
    GIT_FILE_HOOK& operator=( const GIT_FILE_HOOK& ) = delete;

private:
    static constexpr const char* NAME = "ostrel-test-hook";

    static std::function<void( const std::string& )>& hook()
    {
        static std::function<void( const std::string& )> current;
        return current;
    }

    static int check( git_filter*, void**, const git_filter_source* aSource, const char** )
    {
        if( hook() )
            hook()( git_filter_source_path( aSource ) );

        return GIT_PASSTHROUGH;
    }

    git_filter m_filter{};
};

} // namespace vegit_test
