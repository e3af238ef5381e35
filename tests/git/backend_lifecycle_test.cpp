/*
 * Tests the process-wide back end pointer and how LIBGIT_BACKEND starts and stops libgit2. The
 * start and stop tests compare libgit2's start-up count before and after, which works because they
 * first make sure that the library is up. One shutdown finds no threads waiting and gives its
 * count back; the other meets a blocked thread, gives up after a limit and keeps the library
 * running.
 */
#include <chrono>
#include <condition_variable>

#include <git2.h>
#include <gtest/gtest.h>

#include "common/git/libgit_backend.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/trace_capture.h"

using namespace std::chrono;

namespace
{

// libgit2's start-up count, read without changing it.
int libgit2InitCount()
{
    // git_libgit2_init returns the count including this call: with 2 holders it gives 3, the
    // shutdown goes back to 2, and 2 is returned. With no holder, the library would be started and
    // torn down here.
    int count = git_libgit2_init();
    git_libgit2_shutdown();
    return count - 1;
}

} // namespace


TEST( GIT_BACKEND_TEST, ProcessWideBackEnd )
{
    EXPECT_EQ( nullptr, GetGitBackend() );

    LIBGIT_BACKEND first, second;
    SetGitBackend( &first );
    EXPECT_EQ( &first, GetGitBackend() );

    SetGitBackend( &second );
    EXPECT_EQ( &second, GetGitBackend() );

    // Both objects are locals, so the global pointer must be cleared before they go out of scope.
    SetGitBackend( nullptr );
    EXPECT_EQ( nullptr, GetGitBackend() );
    EXPECT_TRUE( first.IsLibraryAvailable() ) << "the replaced object is untouched";
}


TEST( GIT_BACKEND_TEST, InitSetsServerTimeoutsAndShutdownEndsLibgit2 )
{
    vegit_test::EnsureLibgit2();
    vegit_test::TRACE_CAPTURE trace;
    const int                 before = libgit2InitCount();

    LIBGIT_BACKEND backend;
    backend.Init();
    EXPECT_EQ( before + 1, libgit2InitCount() );

    int connectTimeout = 0, serverTimeout = 0;
    git_libgit2_opts( GIT_OPT_GET_SERVER_CONNECT_TIMEOUT, &connectTimeout );
    git_libgit2_opts( GIT_OPT_GET_SERVER_TIMEOUT, &serverTimeout );
    EXPECT_EQ( 10000, connectTimeout );
    EXPECT_EQ( 120000, serverTimeout );

    backend.Shutdown();
    EXPECT_EQ( before, libgit2InitCount() );
    EXPECT_TRUE( trace.Lines().empty() );
}


TEST( GIT_BACKEND_TEST, ShutdownLeavesLibgit2UpForAThreadThatDoesNotEnd )
{
    vegit_test::EnsureLibgit2();
    vegit_test::TRACE_CAPTURE trace;
    const int                 before = libgit2InitCount();

    struct GATE
    {
        std::mutex              mutex;
        std::condition_variable cv;
        bool                    open = false;
    };

    // Shared ownership, because the thread is left running by Shutdown and may still use the gate
    // after this function has returned.
    auto gate = std::make_shared<GATE>();

    LIBGIT_BACKEND backend;
    backend.Init();
    ASSERT_TRUE( backend.OrphanRegistry().Register( "stuck", [gate] {
        std::unique_lock<std::mutex> lock( gate->mutex );
        gate->cv.wait( lock, [&] { return gate->open; } );
    } ) );

    const auto start = steady_clock::now();
    backend.Shutdown();
    const auto waited = steady_clock::now() - start;

    // The lower bound sits a little under the 5000 ms wait to allow for timer differences; the
    // upper one leaves room for a busy machine.
    EXPECT_GE( waited, milliseconds( 4900 ) );
    EXPECT_LT( waited, milliseconds( 15000 ) );
    EXPECT_EQ( before + 1, libgit2InitCount() ) << "libgit2 must stay up under the detached thread";
    EXPECT_NE(
            std::find( trace.Lines().begin(), trace.Lines().end(),
                       "LIBGIT_BACKEND::Shutdown(): 1 orphan git thread(s) did not finish within "
                       "5000 ms; skipping libgit2 shutdown" ),
            trace.Lines().end() );
    // After Shutdown the registry takes no new threads.
    EXPECT_FALSE( backend.OrphanRegistry().Register( "late", [] {} ) );

    {
        std::lock_guard<std::mutex> lock( gate->mutex );
        gate->open = true;
    }
    gate->cv.notify_all();
    // Gives back the count that Init took and Shutdown kept, so later tests start from `before`
    // again.
    git_libgit2_shutdown();
}
