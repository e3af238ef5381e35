// The per-thread request context, its scopes and the progress throttle.

#include <gtest/gtest.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include <thread>

#include "plugins/zvr/server/zvr_event_publisher.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "tests/support/test_support.h"
#include "veapi/zvr.pb.h"

using namespace ostrel_test;
using namespace std::chrono_literals;

namespace
{

// Exercises the per-thread cancel flag and progress object directly, then the throttle, then one
// report sent over a socket. Scope objects put a flag or a progress object in force on the current
// thread, the ZvrCurrent functions read it back, and leaving a scope brings back what was there
// before. The throttle tests hand Admit made-up times, so they never sleep and need no publisher.
// The last test plays the receiving side itself: it takes the event from a reply socket and has to
// acknowledge it before it stops the publisher.
TEST( REQUEST_CONTEXT, AThreadWithoutARequestHasNothing )
{
    // A fresh thread has entered no scope, whatever earlier tests did on the main thread.
    std::thread( [] {
        EXPECT_FALSE( ZvrCurrentRequestCancelled() );
        EXPECT_FALSE( ZvrCurrentRequestCancelToken() );
        EXPECT_FALSE( ZvrCurrentRequestProgress() );
        EXPECT_FALSE( ZvrCurrentRequestProgressReporter() );
        ZvrReportProgress( 1, 2, "nothing happens" );
    } ).join();
}

TEST( REQUEST_CONTEXT, NestedScopesRestoreWhatTheyFound )
{
    // The two flags start with opposite values, so the cancelled state alone already tells which
    // scope is in force.
    auto outer = std::make_shared<std::atomic<bool>>( false );
    auto inner = std::make_shared<std::atomic<bool>>( true );
    {
        ZVR_CANCEL_SCOPE a( outer );
        EXPECT_FALSE( ZvrCurrentRequestCancelled() );
        {
            ZVR_CANCEL_SCOPE b( inner );
            EXPECT_TRUE( ZvrCurrentRequestCancelled() );
            EXPECT_EQ( ZvrCurrentRequestCancelToken().get(), inner.get() );
        }
        EXPECT_EQ( ZvrCurrentRequestCancelToken().get(), outer.get() );
        // Stored after the scope was entered: the context must share the flag, since a value
        // copied on entry would still read false.
        outer->store( true );
        EXPECT_TRUE( ZvrCurrentRequestCancelled() );
    }
    EXPECT_FALSE( ZvrCurrentRequestCancelToken() );

    auto progress = std::make_shared<ZVR_REQUEST_PROGRESS>( nullptr, "w", "k" );
    {
        ZVR_PROGRESS_SCOPE p( progress );
        EXPECT_EQ( ZvrCurrentRequestProgress(), progress );
        EXPECT_TRUE( ZvrCurrentRequestProgressReporter() );
        {
            // A null scope hides the outer progress object instead of letting it show through.
            ZVR_PROGRESS_SCOPE none( nullptr );
            EXPECT_FALSE( ZvrCurrentRequestProgress() );
        }
        EXPECT_EQ( ZvrCurrentRequestProgress(), progress );
    }
    EXPECT_FALSE( ZvrCurrentRequestProgress() );
}

TEST( REQUEST_CONTEXT, AFlagCarriedToAnotherThreadSeesTheCancellation )
{
    auto              flag = std::make_shared<std::atomic<bool>>( false );
    ZVR_CANCEL_SCOPE  scope( flag );
    // The context belongs to one thread, so the token is fetched here and captured; the new thread
    // starts with none and needs a scope of its own.
    ZVR_CANCEL_FLAG   carried = ZvrCurrentRequestCancelToken();
    std::atomic<bool> seen{ false };
    std::thread       fill( [&] {
        ZVR_CANCEL_SCOPE onFill( carried );
        seen = WaitUntil( [] { return ZvrCurrentRequestCancelled(); } );
    } );
    flag->store( true );
    fill.join();
    EXPECT_TRUE( seen );
}

TEST( REQUEST_PROGRESS, ThrottlesPerPhaseButLetsPhaseChangesAndTheFirstCompletionThrough )
{
    struct STEP
    {
        int         atMs;
        uint64_t    done, total;
        const char* phase;
        bool        published;
    };
    // One object sees all the steps, so their order matters. The interval runs from the last
    // report that went out: the refusals at 300 and 449 don't move it, and 450 passes because 450
    // - 200 = 250.
    const STEP steps[] = {
        { 0, 0, 10, "A", true },    // first report
        { 100, 5, 10, "A", false }, // same phase within 250 ms
        { 200, 5, 10, "B", true },  // phase changed
        { 300, 6, 10, "B", false },
        { 449, 6, 10, "B", false }, // 249 ms after the last one that went out
        { 450, 7, 10, "B", true },  // 250 ms
        { 460, 9, 10, "B", false },
        { 470, 10, 10, "B", true },  // first completion
        { 480, 10, 10, "B", false }, // completion already reported
        { 490, 11, 10, "B", false },
        { 500, 3, 10, "B", false }, // incomplete again, within 250 ms
        { 800, 0, 0, "C", true },
        { 810, 0, 0, "C", false }, // a total of 0 never completes
        { 820, 5, 0, "C", false },
    };
    ZVR_REQUEST_PROGRESS progress( nullptr, "w", "k" );
    const auto           t0 = std::chrono::steady_clock::now();
    for( const STEP& s : steps )
        EXPECT_EQ( progress.Admit( s.done, s.total, s.phase,
                                   t0 + std::chrono::milliseconds( s.atMs ) ),
                   s.published )
                << "at " << s.atMs << " ms";
}

TEST( REQUEST_PROGRESS, AnIncompleteReportAfterACompletedOneRearmsTheCompletion )
{
    ZVR_REQUEST_PROGRESS progress( nullptr, "w", "k" );
    const auto           t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE( progress.Admit( 10, 10, "A", t0 ) );
    EXPECT_TRUE( progress.Admit( 1, 10, "A", t0 + 300ms ) );
    // Only 10 ms after the last report and in the same phase, so nothing but the rearmed
    // completion can let this one through.
    EXPECT_TRUE( progress.Admit( 10, 10, "A", t0 + 310ms ) );
}

// A report reaches the client as a progress event keyed by the request.
TEST( REQUEST_PROGRESS, PublishedReportIsAProgressEventWithTheRequestsKey )
{
    TEMP_DIR    dir;
    std::string address = "ipc://" + ( dir / "events.ipc" ).string();
    nng_socket  listener;
    ASSERT_EQ( nng_rep0_open( &listener ), 0 );
    ASSERT_EQ( nng_listen( listener, address.c_str(), nullptr, 0 ), 0 );
    // A report that never arrives fails the receive after 20 seconds instead of hanging the test.
    nng_socket_set_ms( listener, NNG_OPT_RECVTIMEO, 20000 );

    ZVR_EVENT_PUBLISHER publisher( "tok" );
    ASSERT_TRUE( publisher.Start( address ) );
    ZVR_REQUEST_PROGRESS progress( &publisher, "ws-9", "op-1" );
    progress.Report( 3, 7, "Receiving objects" );

    char*  buf = nullptr;
    size_t len = 0;
    // With this flag nng allocates the buffer and the caller owns it, hence the nng_free with the
    // same length once the message is parsed.
    ASSERT_EQ( nng_recv( listener, &buf, &len, NNG_FLAG_ALLOC ), 0 );
    veapi::zvr::PublishEvent sent;
    ASSERT_TRUE( sent.ParseFromArray( buf, int( len ) ) );
    nng_free( buf, len );
    veapi::zvr::PublishEventAck ack;
    ack.set_channel_token( "tok" );
    // The acknowledgement repeats the sequence number of the event it answers.
    ack.set_seq( sent.event().seq() );
    std::string bytes = ack.SerializeAsString();
    nng_send( listener, bytes.data(), bytes.size(), 0 );

    EXPECT_EQ( sent.channel_token(), "tok" );
    EXPECT_EQ( sent.event().type(), veapi::workspace::EVENT_PROGRESS );
    EXPECT_EQ( sent.event().seq(), 0u );
    EXPECT_EQ( sent.event().workspace_id(), "ws-9" );
    EXPECT_EQ( sent.event().key(), "op-1" );
    EXPECT_EQ( sent.event().progress().done(), 3u );
    EXPECT_EQ( sent.event().progress().total(), 7u );
    EXPECT_EQ( sent.event().progress().phase(), "Receiving objects" );
    EXPECT_EQ( sent.event().timestamp_unix(), 0 );
    publisher.Stop();
    nng_close( listener );
}

} // namespace
