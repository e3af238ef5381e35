/*
 * Checks how leftover git threads are collected and how running transfers are recorded and
 * announced. Jobs go into a registry, and JoinAll then waits up to a limit, returns the number of
 * threads it had to leave, and closes the registry to further jobs. Jobs that must not finish wait
 * at a shared GATE, which the test opens as its last step. On the transfer side, a HOLD begun on a
 * FAKE_COMMON enters a transfer in the GIT_TRANSFER_BUSY found there and takes it out on release,
 * while watchers count the notices this causes.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "common/git/vegit_orphan_registry.h"
#include "tests/git/trace_capture.h"

using namespace std::chrono;
using vegit_test::TRACE_CAPTURE;

namespace
{

// A gate the "never finishing" threads wait at; opened when the test ends so
// that no detached thread outlives the process's own tear-down.
struct GATE
{
    std::mutex              mutex;
    std::condition_variable cv;
    bool                    open = false;

    void Wait()
    {
        std::unique_lock<std::mutex> lock( mutex );
        // The condition is tested before sleeping, so a thread that arrives after Open() passes at
        // once, and a spurious wake-up sends it back to waiting.
        cv.wait( lock, [&] { return open; } );
    }

    void Open()
    {
        {
            // The flag is set under the mutex. Without it, a waiter that has just seen false but
            // is not asleep yet could miss the notification and wait for good.
            std::lock_guard<std::mutex> lock( mutex );
            open = true;
        }
        cv.notify_all();
    }
};


bool contains( const std::vector<std::string>& aLines, const std::string& aLine )
{
    return std::find( aLines.begin(), aLines.end(), aLine ) != aLines.end();
}

} // namespace


TEST( ORPHAN_REGISTRY_TEST, JoinAllWaitsUntilOneCommonDeadline )
{
    TRACE_CAPTURE     trace;
    // Shared, because the stuck threads are detached and may still be inside Wait() when this
    // function has returned. Each job holds its own reference.
    auto              gate = std::make_shared<GATE>();
    std::atomic<bool> finished{ false };

    VEGIT_ORPHAN_REGISTRY registry;
    // This job may use a local by reference, since it ends after 200 ms and is joined within the
    // limit.
    ASSERT_TRUE( registry.Register( "quick", [&] {
        std::this_thread::sleep_for( milliseconds( 200 ) );
        finished = true;
    } ) );

    // Three that never finish: with a deadline each, the wait would take three
    // times the limit.
    for( const char* name : { "stuck1", "stuck2", "stuck3" } )
        ASSERT_TRUE( registry.Register( name, [gate] { gate->Wait(); } ) );

    const auto start = steady_clock::now();
    EXPECT_EQ( 3u, registry.JoinAll( milliseconds( 2000 ) ) );
    const auto waited = steady_clock::now() - start;

    EXPECT_TRUE( finished );
    // One common deadline gives about 2 s; a deadline for each of the three would give about 6 s
    // and break the upper bound. The lower bound shows that the stuck threads were given the whole
    // limit.
    EXPECT_GE( waited, milliseconds( 1900 ) );
    EXPECT_LT( waited, milliseconds( 5000 ) );

    EXPECT_TRUE( contains( trace.Lines(), "Registered orphan git thread [quick]" ) );
    EXPECT_TRUE( contains( trace.Lines(),
                           "Orphan git thread [stuck2] did not finish in time; detaching" ) );
    EXPECT_FALSE( contains( trace.Lines(),
                            "Orphan git thread [quick] did not finish in time; detaching" ) );

    gate->Open();
}


TEST( ORPHAN_REGISTRY_TEST, JoinAllWithZeroJoinsOnlyFinishedThreads )
{
    auto gate = std::make_shared<GATE>();
    auto done = std::make_shared<std::atomic<bool>>( false );

    VEGIT_ORPHAN_REGISTRY registry;
    registry.Register( "done", [done] { *done = true; } );
    registry.Register( "stuck", [gate] { gate->Wait(); } );

    while( !*done )
        std::this_thread::sleep_for( milliseconds( 1 ) );

    // "done" may not have marked itself yet; give it a moment, generously.
    std::this_thread::sleep_for( milliseconds( 100 ) );

    const auto start = steady_clock::now();
    // Even with no time to wait, a thread that has already finished is joined and not counted. The
    // one left is "stuck".
    EXPECT_EQ( 1u, registry.JoinAll( milliseconds( 0 ) ) );
    EXPECT_LT( steady_clock::now() - start, milliseconds( 1000 ) );

    gate->Open();
}


TEST( ORPHAN_REGISTRY_TEST, RegisterAfterJoinAllIsRefused )
{
    VEGIT_ORPHAN_REGISTRY registry;
    // There is nothing to join, yet this call alone closes the registry.
    EXPECT_EQ( 0u, registry.JoinAll( milliseconds( 0 ) ) );

    std::atomic<bool> ran{ false };
    EXPECT_FALSE( registry.Register( "late", [&] { ran = true; } ) );
    // Gives a thread started in spite of the refusal the time to set the flag.
    std::this_thread::sleep_for( milliseconds( 50 ) );
    EXPECT_FALSE( ran );
}


TEST( ORPHAN_REGISTRY_TEST, ThrowingJobEndsItsThreadNormally )
{
    TRACE_CAPTURE trace;

    VEGIT_ORPHAN_REGISTRY registry;
    ASSERT_TRUE( registry.Register( "thrower", [] { throw std::runtime_error( "boom" ); } ) );

    // An exception that leaves the function of a std::thread terminates the process, so it has to
    // be caught on the registry's side. The thread then ends and is joined like any other, hence
    // 0.
    EXPECT_EQ( 0u, registry.JoinAll( milliseconds( 10000 ) ) );
    EXPECT_TRUE( contains( trace.Lines(), "Orphan git thread [thrower] threw an exception" ) );
}


TEST( ORPHAN_REGISTRY_TEST, DestructorDetachesWhatIsLeft )
{
    auto gate = std::make_shared<GATE>();

    {
        // The gate opens only after this block, so a destructor that waited for the job would hang
        // here.
        VEGIT_ORPHAN_REGISTRY registry;
        registry.Register( "stuck", [gate] { gate->Wait(); } );
    } // a joinable std::thread destroyed here would terminate the process

    gate->Open();
}


namespace
{

// The least that a HOLD can be begun on: an object in a shared_ptr that gives access to its
// transfers.
struct FAKE_COMMON
{
    GIT_TRANSFER_BUSY& Transfers() { return transfers; }
    GIT_TRANSFER_BUSY  transfers;
};


struct COUNTING_WATCHER : public GIT_TRANSFER_WATCHER
{
    void OnTransfersChanged() override { ++calls; }
    int  calls = 0;
};

} // namespace


TEST( TRANSFER_BUSY_TEST, HoldsRegisterAndReleaseTransfers )
{
    auto               common = std::make_shared<FAKE_COMMON>();
    GIT_TRANSFER_BUSY& busy = common->Transfers();
    COUNTING_WATCHER   watcher;
    // Declared after the watcher and so destroyed before it, while the watcher it was made for
    // still exists.
    UTIL::LINK         link = busy.Subscribe( &watcher );

    // The hold called empty is never begun. It asks as an outsider, for whom the transfers of both
    // others count.
    GIT_TRANSFER_BUSY::HOLD mine, other, empty;
    EXPECT_FALSE( busy.IsBusy( empty ) );

    mine.Begin( common, wxS( "Fetching..." ), nullptr );
    EXPECT_EQ( 1, watcher.calls );
    EXPECT_FALSE( busy.IsBusy( mine ) ) << "its own transfer does not count";
    EXPECT_TRUE( busy.IsBusy( empty ) );
    EXPECT_EQ( wxString(), busy.Status( mine ) );
    EXPECT_EQ( wxS( "Fetching..." ), busy.Status( empty ) );
    // The transfer was begun with a null cancel function, so there is nothing that could cancel
    // it.
    EXPECT_FALSE( busy.CanCancel( empty ) );

    int cancels = 0;
    other.Begin( common, wxS( "Pushing" ), [&] { ++cancels; } );
    EXPECT_GT( other.Id(), mine.Id() );
    EXPECT_TRUE( busy.IsBusy( mine ) );
    EXPECT_TRUE( busy.CanCancel( mine ) );
    // A hold's own transfer is left out here too, and the remaining one, of mine, has no cancel
    // function.
    EXPECT_FALSE( busy.CanCancel( other ) );
    EXPECT_EQ( wxS( "Pushing" ), busy.Status( mine ) );
    EXPECT_EQ( wxS( "Fetching..." ), busy.Status( other ) );

    busy.CancelAll();
    busy.CancelAll();
    // The cancel function runs once, however often CancelAll is called. The transfer stays
    // registered until its release but no longer counts as cancellable.
    EXPECT_EQ( 1, cancels );
    EXPECT_FALSE( busy.CanCancel( mine ) );

    other.Release();
    // One notice for each of the two Begins and one for this Release; cancelling sent none.
    EXPECT_EQ( 3, watcher.calls );
    other.Release();
    EXPECT_EQ( 3, watcher.calls ) << "nothing left to erase, nobody told";

    // A second Begin on one hold replaces its first registration.
    mine.Begin( common, wxS( "Again" ), nullptr );
    // Had the first registration stayed behind, it would now count as a foreign transfer and make
    // mine busy.
    EXPECT_FALSE( busy.IsBusy( mine ) );
    EXPECT_EQ( wxS( "Again" ), busy.Status( empty ) );
}


TEST( TRANSFER_BUSY_TEST, HoldOutlivingItsCommonReleasesNothing )
{
    GIT_TRANSFER_BUSY::HOLD hold;

    {
        auto common = std::make_shared<FAKE_COMMON>();
        hold.Begin( common, wxS( "Fetching" ), nullptr );
    }

    // The block's pointer to the common is gone, so Release() must cope without it and still reset
    // the id to 0.
    hold.Release();
    EXPECT_EQ( 0u, hold.Id() );
}


TEST( TRANSFER_BUSY_TEST, WaitingMessageNamesTheNewestTransfer )
{
    struct CASE
    {
        wxString label;
        wxString message;
    };

    // Three dots or a single ellipsis character at the end of the label are dropped, as the
    // sentence brings its own dots: "Fetching..." becomes "Waiting for Fetching to finish...". An
    // empty label gets the same general wording as no transfer at all.
    const CASE cases[] = {
        { wxS( "Fetching..." ), wxS( "Waiting for Fetching to finish..." ) },
        { wxString( wxS( "Pushing" ) ) + wxUniChar( 0x2026 ),
          wxS( "Waiting for Pushing to finish..." ) },
        { wxS( "Cloning" ), wxS( "Waiting for Cloning to finish..." ) },
        { wxString(), wxS( "Waiting for another git operation to finish..." ) },
    };

    auto common = std::make_shared<FAKE_COMMON>();
    EXPECT_EQ( wxS( "Waiting for another git operation to finish..." ),
               common->Transfers().WaitingMessage() );

    // Stays registered during all cases, so the message has to choose between two transfers.
    GIT_TRANSFER_BUSY::HOLD older;
    older.Begin( common, wxS( "Older" ), nullptr );

    for( const CASE& c : cases )
    {
        GIT_TRANSFER_BUSY::HOLD hold;
        hold.Begin( common, c.label, nullptr );
        EXPECT_EQ( c.message, common->Transfers().WaitingMessage() ) << c.label;
    }
}


namespace
{

// Takes the watcher in victim, which need not be itself, off the list from inside the notice,
// while that list is being walked.
struct SELF_REMOVING_WATCHER : public GIT_TRANSFER_WATCHER
{
    void OnTransfersChanged() override
    {
        ++calls;

        if( victim )
            busy->Unsubscribe( victim );
    }

    GIT_TRANSFER_BUSY*    busy = nullptr;
    GIT_TRANSFER_WATCHER* victim = nullptr;
    int                   calls = 0;
};

} // namespace


TEST( OBSERVABLE_TEST, UnsubscribeDuringNotification )
{
    auto                  common = std::make_shared<FAKE_COMMON>();
    SELF_REMOVING_WATCHER first;
    COUNTING_WATCHER      second, third;

    first.busy = &common->Transfers();
    first.victim = &second;
    // The order matters: first has to be told before second so that it can remove it ahead of its
    // turn.
    common->Transfers().SubscribeUnmanaged( &first );
    common->Transfers().SubscribeUnmanaged( &second );
    common->Transfers().SubscribeUnmanaged( &third );

    GIT_TRANSFER_BUSY::HOLD hold;
    hold.Begin( common, wxS( "x" ), nullptr );

    EXPECT_EQ( 1, first.calls );
    EXPECT_EQ( 0, second.calls ) << "removed before its slot was reached";
    // Removing an entry in the middle must not shift the others in a way that skips the one after
    // it.
    EXPECT_EQ( 1, third.calls );

    // The list was compacted and the observers without a link are still on it.
    first.victim = nullptr;
    hold.Release();
    EXPECT_EQ( 2, first.calls );
    EXPECT_EQ( 0, second.calls );
    EXPECT_EQ( 2, third.calls );
}


TEST( OBSERVABLE_TEST, CopiesShareTheObserverList )
{
    auto              common = std::make_shared<FAKE_COMMON>();
    COUNTING_WATCHER  watcher;
    // Copied before anyone subscribes. The watcher, added through the copy, can hear of a transfer
    // begun on the original only if both use one list.
    GIT_TRANSFER_BUSY copy( common->Transfers() );

    copy.SubscribeUnmanaged( &watcher );

    GIT_TRANSFER_BUSY::HOLD hold;
    hold.Begin( common, wxS( "x" ), nullptr );
    EXPECT_EQ( 1, watcher.calls );
}
