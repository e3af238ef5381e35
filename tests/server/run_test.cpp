// The run function in process, where a request type of the test's own can be
// kept running while the goodbye arrives.

#include <csignal>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "journal_test.pb.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_event_publisher.h"
#include "plugins/zvr/server/zvr_options.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"
#include "tools/zvr-client/zvr_client.h"

namespace
{

using namespace ostrel_test;
using namespace std::chrono_literals;
namespace zvr = veapi::zvr;
using ostrel::test::JournaledTestReply;
using ostrel::test::JournaledTestRequest;

// Runs the server's Run on a second thread of the test program and talks to it through real
// clients over ipc sockets in a temporary directory. Each test prepares the server, starts Run,
// sends a ByeRequest and expects the future to deliver 0. Run works on the fixture's members by
// reference; the future from std::async waits in its destructor, so the run is over before those
// members go away.
class RUN : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The environment belongs to the whole process, so the variable is set before any run
        // starts and removed again in TearDown.
        setenv( "OSTREL_ZVR_DATA_DIR", ( dir / "data" ).c_str(), 1 );
        options.control = "ipc://" + ( dir / "control.ipc" ).string();
        options.events = "ipc://" + ( dir / "events.ipc" ).string();
        options.hasControl = true;
        descriptor.info.set_backend_id( "org.ostrel.test" );
        descriptor.idempotencyScope = []( const zvr::Hello& ) { return std::string( "scope" ); };
    }

    void TearDown() override
    {
        unsetenv( "OSTREL_ZVR_DATA_DIR" );
        // The run set its signal dispositions in this test program.
        std::signal( SIGINT, SIG_DFL );
        std::signal( SIGTERM, SIG_DFL );
        std::signal( SIGPIPE, SIG_DFL );
    }

    std::unique_ptr<ZVR_CLIENT> client()
    {
        // The run may still be opening its socket on the other thread, which the 20 second limit
        // allows for. A failed connect is recorded, yet the client is still returned, because
        // ASSERT macros need a function returning void.
        auto c = std::make_unique<ZVR_CLIENT>();
        EXPECT_TRUE( c->Connect( options.control, 20s ) ) << c->LastError();
        return c;
    }

    // Declared first, so it is destroyed last, after the server and publisher that use paths
    // inside it.
    TEMP_DIR               dir;
    ZVR_SERVER_OPTIONS     options;
    ZVR_BACKEND_DESCRIPTOR descriptor;
    ZVR_BACKEND_SERVER     server;
    ZVR_EVENT_PUBLISHER    publisher{ "" };
};

TEST_F( RUN, GoodbyeIsAnsweredThenTheRequestInFlightIsCancelledAndTheRunEnds )
{
    std::atomic<bool> started{ false }, sawCancel{ false };
    server.RegisterHandler<JournaledTestRequest, JournaledTestReply>(
            [&]( const JournaledTestRequest&, JournaledTestReply& ) {
                started = true;
                // Keeps the request in flight until its flag is set. The 30 seconds exceed the 20
                // the test gives the run, so a missing cancellation shows up as a run that did not
                // end.
                sawCancel = WaitUntil( [] { return ZvrCurrentRequestCancelled(); }, 30s );
                return ZvrError( veapi::workspace::CANCELLED, "Cancelled" );
            } );
    auto run = std::async( std::launch::async,
                           [&] { return server.Run( options, descriptor, &publisher ); } );

    auto       busy = client();
    zvr::Hello hello;
    hello.mutable_protocol_version()->set_major( 1 );
    ASSERT_ZVR_OK( busy->Call( hello, "hello" )->error() );
    busy->SetTimeout( 5s );
    auto longRequest = std::async( std::launch::async,
                                   [&] { return busy->Call( JournaledTestRequest{}, "long" ); } );
    // Without this wait the goodbye could overtake the long request, and there would be nothing in
    // flight to cancel.
    ASSERT_TRUE( WaitUntil( [&] { return started.load(); } ) );

    // The first client is still blocked in its call, so the goodbye needs a connection of its own.
    auto other = client();
    auto bye = other->Call( zvr::ByeRequest{}, "bye" );
    ASSERT_TRUE( bye.has_value() )
            << "the goodbye is answered before the stop: " << other->LastError();
    EXPECT_ZVR_OK( bye->error() );

    ASSERT_EQ( run.wait_for( 20s ), std::future_status::ready )
            << "the run did not end after the goodbye";
    EXPECT_EQ( run.get(), 0 );
    EXPECT_TRUE( sawCancel ) << "the request in flight sees its cancellation flag";
    EXPECT_FALSE( server.IsRunning() );
    longRequest.wait();
}

TEST_F( RUN, ShutdownWorkRunsOnceAfterTheServerHasClosed )
{
    std::atomic<int>  runs{ 0 };
    // Starts at the failing value: only work that really ran and found the server closed can turn
    // it false.
    std::atomic<bool> serverWasRunning{ true };
    server.SetShutdownWork( [&] {
        ++runs;
        serverWasRunning = server.IsRunning();
    } );
    auto run = std::async( std::launch::async,
                           [&] { return server.Run( options, descriptor, &publisher ); } );

    auto c = client();
    ASSERT_ZVR_OK( c->Call( zvr::ByeRequest{}, "bye" )->error() );
    ASSERT_EQ( run.wait_for( 20s ), std::future_status::ready );
    EXPECT_EQ( run.get(), 0 );
    EXPECT_EQ( runs, 1 );
    EXPECT_FALSE( serverWasRunning ) << "the work comes after the close";
}

} // namespace
