// The event publisher against a real client-side listener on an nng socket.

#include <chrono>
#include <optional>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include <gtest/gtest.h>

#include "plugins/zvr/server/zvr_event_publisher.h"
#include "tests/support/test_support.h"
#include "veapi/zvr.pb.h"

namespace
{

using namespace ostrel_test;
using namespace std::chrono_literals;
using veapi::workspace::EventEnvelope;
using veapi::zvr::PublishEvent;

constexpr const char* TOKEN = "channel-token";

// The client's side of the event protocol: a reply socket that receives
// events and answers them however a test wants.
class EVENT_LISTENER
{
public:
    // The listener is the side that binds the address; the publisher dials it. A test that waits
    // for events needs a listener on the same address it gives to Start().
    explicit EVENT_LISTENER( const std::string& address )
    {
        EXPECT_EQ( nng_rep0_open( &m_socket ), 0 );
        EXPECT_EQ( nng_socket_set_ms( m_socket, NNG_OPT_RECVTIMEO, 10000 ), 0 );
        EXPECT_EQ( nng_listen( m_socket, address.c_str(), nullptr, 0 ), 0 );
    }
    ~EVENT_LISTENER() { nng_close( m_socket ); }

    // The next event, or nothing when none arrives within the receive limit.
    std::optional<PublishEvent> Receive( int timeoutMs = 10000 )
    {
        // Set on each call, so a short wait in one call does not shorten the next.
        nng_socket_set_ms( m_socket, NNG_OPT_RECVTIMEO, timeoutMs );
        nng_msg* msg = nullptr;
        // On success nng hands the message over to the caller, who must free it. On failure there
        // is nothing to free.
        if( nng_recvmsg( m_socket, &msg, 0 ) != 0 )
            return std::nullopt;
        PublishEvent event;
        // Parsing copies what it needs, so the message can be freed right after, but not before.
        const bool   parsed =
                event.ParseFromArray( nng_msg_body( msg ), static_cast<int>( nng_msg_len( msg ) ) );
        nng_msg_free( msg );
        EXPECT_TRUE( parsed );
        return event;
    }

    // A reply socket can send only after it has received a request, so each Reply() has to follow
    // a Receive(), and one event takes one answer.
    void Reply( const std::string& bytes )
    {
        // nng_send takes a non-const pointer, but without the flag that passes ownership it only
        // copies the bytes, so the cast does not let the string be changed.
        EXPECT_EQ( nng_send( m_socket, const_cast<char*>( bytes.data() ), bytes.size(), 0 ), 0 );
    }

    // The publisher accepts an acknowledgement only if both token and number match. Tests pass a
    // wrong value for either to provoke a resend.
    void Ack( uint64_t seq, const std::string& token = TOKEN )
    {
        veapi::zvr::PublishEventAck ack;
        ack.set_channel_token( token );
        ack.set_seq( seq );
        Reply( ack.SerializeAsString() );
    }

    // Receives the next event and acknowledges it as the protocol asks.
    PublishEvent ReceiveAndAck()
    {
        std::optional<PublishEvent> event = Receive();
        if( !event )
        {
            // Returns an empty event after recording the failure, since the fatal assertions
            // cannot be used in a function that returns a value.
            ADD_FAILURE() << "no event arrived";
            return {};
        }
        Ack( event->event().seq() );
        return *event;
    }

private:
    nng_socket m_socket = NNG_SOCKET_INITIALIZER;
};

// Leaves seq and key unset: the publisher assigns the number, and the key is the second argument
// of Publish().
EventEnvelope lockEvent( const std::string& workspace, const std::string& item = "item" )
{
    EventEnvelope event;
    event.set_type( veapi::workspace::EVENT_ITEM_LOCKED );
    event.set_workspace_id( workspace );
    event.set_item_id( item );
    event.set_timestamp_unix( 1700000000 );
    return event;
}

// Progress reports are merged by phase and by the key given to Publish(), so tests vary these and
// use done to tell which report arrived.
EventEnvelope progressEvent( const std::string& phase, uint64_t done )
{
    EventEnvelope event;
    event.set_type( veapi::workspace::EVENT_PROGRESS );
    event.set_workspace_id( "ws" );
    event.mutable_progress()->set_phase( phase );
    event.mutable_progress()->set_done( done );
    event.mutable_progress()->set_total( 10 );
    return event;
}

class EventPublisherTest : public ::testing::Test
{
protected:
    std::string address() const { return "ipc://" + ( m_dir / "events.ipc" ).string(); }

    TEMP_DIR            m_dir;
    // Not started by the fixture, because some tests need it unstarted or with an address that
    // fails. It is declared after the folder and so destroyed before the folder is removed.
    ZVR_EVENT_PUBLISHER m_publisher{ TOKEN };
};

TEST_F( EventPublisherTest, NumbersEventsPerWorkspaceAndDeliversThemInOrder )
{
    EVENT_LISTENER client( address() );
    ASSERT_TRUE( m_publisher.Start( address() ) );
    EXPECT_TRUE( m_publisher.Start( address() ) ) << "a second start answers true";

    EXPECT_TRUE( m_publisher.Publish( lockEvent( "A", "one" ), "" ) );
    EXPECT_TRUE( m_publisher.Publish( lockEvent( "A", "two" ), "op-7" ) );
    EXPECT_TRUE( m_publisher.Publish( lockEvent( "B", "three" ), "" ) );

    struct EXPECTED
    {
        const char* workspace;
        const char* item;
        uint64_t    seq;
        const char* key;
    };
    // Workspace A counts 1, 2 while B starts again at 1, yet delivery follows the order of
    // publishing across both workspaces.
    const EXPECTED expected[] = { { "A", "one", 1, "" },
                                  { "A", "two", 2, "op-7" },
                                  { "B", "three", 1, "" } };
    for( const EXPECTED& e : expected )
    {
        PublishEvent received = client.ReceiveAndAck();
        SCOPED_TRACE( e.item );
        EXPECT_EQ( received.channel_token(), TOKEN );
        EXPECT_EQ( received.event().workspace_id(), e.workspace );
        EXPECT_EQ( received.event().item_id(), e.item );
        EXPECT_EQ( received.event().seq(), e.seq );
        EXPECT_EQ( received.event().key(), e.key );
        EXPECT_EQ( received.event().timestamp_unix(), 1700000000 );
    }
}

TEST_F( EventPublisherTest, ResendsUntilProperlyAcknowledged )
{
    struct BAD_ANSWER
    {
        const char*                                          name;
        std::function<void( EVENT_LISTENER&, uint64_t seq )> answer;
    };
    // Four ways to leave an event unacknowledged. In the third, 0x0a opens a length-delimited
    // field and 0xff starts a length that never ends, so the bytes do not parse. The fourth sends
    // nothing, so the publisher has to run into its own time limit.
    const BAD_ANSWER answers[] = {
        { "wrong number", []( EVENT_LISTENER& c, uint64_t seq ) { c.Ack( seq - 1 ); } },
        { "wrong token", []( EVENT_LISTENER& c, uint64_t seq ) { c.Ack( seq, "other-token" ); } },
        { "no acknowledgement message",
          []( EVENT_LISTENER& c, uint64_t ) { c.Reply( "\x0a\xff" ); } },
        { "no answer at all", []( EVENT_LISTENER&, uint64_t ) {} },
    };
    EVENT_LISTENER client( address() );
    ASSERT_TRUE( m_publisher.Start( address() ) );

    // The number last expected for workspace W. Each round uses two, so the rounds cover 1 and 2,
    // 3 and 4, 5 and 6, 7 and 8.
    uint64_t seq = 0;
    for( const BAD_ANSWER& bad : answers )
    {
        SCOPED_TRACE( bad.name );
        ASSERT_TRUE( m_publisher.Publish( lockEvent( "W", bad.name ), "" ) );
        // Queued at once so that it could overtake the failed event if the publisher moved on too
        // early.
        ASSERT_TRUE( m_publisher.Publish( lockEvent( "W", "behind" ), "" ) );
        ++seq;

        std::optional<PublishEvent> first = client.Receive();
        ASSERT_TRUE( first );
        ASSERT_EQ( first->event().seq(), seq );
        bad.answer( client, seq );

        // The same event again, and nothing behind it meanwhile.
        PublishEvent again = client.ReceiveAndAck();
        EXPECT_EQ( again.event().seq(), seq );
        EXPECT_EQ( again.event().item_id(), bad.name );

        PublishEvent behind = client.ReceiveAndAck();
        // The increment also prepares the next round, which continues from the number of this
        // second event.
        EXPECT_EQ( behind.event().seq(), ++seq );
        EXPECT_EQ( behind.event().item_id(), "behind" );
    }
}

TEST_F( EventPublisherTest, CoalescesQueuedProgressPerKeyAndPhase )
{
    EVENT_LISTENER client( address() );
    ASSERT_TRUE( m_publisher.Start( address() ) );

    // The sender waits on this event's acknowledgement while the reports queue.
    ASSERT_TRUE( m_publisher.Publish( lockEvent( "ws", "first" ), "" ) );
    // Received but left unanswered until all reports are queued. Otherwise the sender could take
    // the first report out before the later ones had a chance to merge with it.
    std::optional<PublishEvent> first = client.Receive();
    ASSERT_TRUE( first );

    EXPECT_TRUE( m_publisher.Publish( progressEvent( "fetch", 1 ), "op-1" ) );
    EXPECT_TRUE( m_publisher.Publish( lockEvent( "ws", "between" ), "" ) );
    // Same key and phase as the queued report, so this one and the next replace it: done goes from
    // 1 to 2 to 3 in one queue entry, even with another event queued in between.
    EXPECT_TRUE( m_publisher.Publish( progressEvent( "fetch", 2 ), "op-1" ) );
    EXPECT_TRUE( m_publisher.Publish( progressEvent( "fetch", 3 ), "op-1" ) );
    // A different phase here and a different key on the next report: each gets an entry of its
    // own.
    EXPECT_TRUE( m_publisher.Publish( progressEvent( "checkout", 1 ), "op-1" ) );
    EXPECT_TRUE( m_publisher.Publish( progressEvent( "fetch", 9 ), "op-2" ) );
    EXPECT_FALSE( m_publisher.Publish( progressEvent( "fetch", 1 ), "" ) )
            << "progress needs a key";
    client.Ack( first->event().seq() );

    struct EXPECTED
    {
        const char* key;
        const char* phase;
        uint64_t    done;
        // Progress is not numbered and carries 0. The lock event "between" gets 2 because "first"
        // took 1 and the report queued before it used none.
        uint64_t    seq;
    };
    // The last report of op-1's "fetch" sits where the first one was queued;
    // "between" was queued after that first report.
    const EXPECTED expected[] = { { "op-1", "fetch", 3, 0 },
                                  { "", "", 0, 2 },
                                  { "op-1", "checkout", 1, 0 },
                                  { "op-2", "fetch", 9, 0 } };
    for( const EXPECTED& e : expected )
    {
        PublishEvent received = client.ReceiveAndAck();
        SCOPED_TRACE( std::string( e.key ) + " " + e.phase );
        EXPECT_EQ( received.event().key(), e.key );
        // For the lock event no progress is set, so protobuf returns the defaults, an empty phase
        // and 0, which is what its row expects.
        EXPECT_EQ( received.event().progress().phase(), e.phase );
        EXPECT_EQ( received.event().progress().done(), e.done );
        EXPECT_EQ( received.event().seq(), e.seq );
    }
    // Without merging, the extra "fetch" reports of op-1 would still arrive here.
    EXPECT_FALSE( client.Receive( 500 ) ) << "nothing else was queued";
}

TEST_F( EventPublisherTest, ProgressIsTriedAtMostTwice )
{
    EVENT_LISTENER client( address() );
    ASSERT_TRUE( m_publisher.Start( address() ) );

    ASSERT_TRUE( m_publisher.Publish( progressEvent( "fetch", 1 ), "op" ) );
    for( int attempt = 1; attempt <= 2; ++attempt )
    {
        std::optional<PublishEvent> received = client.Receive();
        ASSERT_TRUE( received ) << "attempt " << attempt;
        EXPECT_EQ( received->event().progress().done(), 1u );
        // Progress goes out with number 0, so 99 never matches and each attempt counts as failed.
        client.Ack( 99 );
    }
    // With the report given up after its second attempt, this event is the next to arrive. A third
    // attempt would arrive first and fail the type check.
    ASSERT_TRUE( m_publisher.Publish( lockEvent( "ws" ), "" ) );
    PublishEvent next = client.ReceiveAndAck();
    EXPECT_EQ( next.event().type(), veapi::workspace::EVENT_ITEM_LOCKED )
            << "the report was given up";
}

TEST_F( EventPublisherTest, FailedProgressGivesWayToANewerReport )
{
    EVENT_LISTENER client( address() );
    ASSERT_TRUE( m_publisher.Start( address() ) );

    ASSERT_TRUE( m_publisher.Publish( progressEvent( "fetch", 1 ), "op" ) );
    std::optional<PublishEvent> old = client.Receive();
    ASSERT_TRUE( old );
    // Queued behind the report in flight, so it cannot be merged into it.
    ASSERT_TRUE( m_publisher.Publish( progressEvent( "fetch", 2 ), "op" ) );
    // Rejects the first attempt. With nothing newer queued the report would get a second one, as
    // in the test above; here the waiting report takes its place.
    client.Ack( 99 );

    PublishEvent next = client.ReceiveAndAck();
    EXPECT_EQ( next.event().progress().done(), 2u ) << "the failed report is not tried again";
    // Silence shows that the old report was dropped, not merely moved behind the newer one.
    EXPECT_FALSE( client.Receive( 500 ) );
}

TEST_F( EventPublisherTest, RefusedEventsUseNoNumber )
{
    EXPECT_FALSE( m_publisher.Publish( lockEvent( "W" ), "" ) ) << "not started";
    EXPECT_FALSE( m_publisher.Publish( progressEvent( "fetch", 1 ), "op" ) ) << "not started";

    EVENT_LISTENER client( address() );
    ASSERT_TRUE( m_publisher.Start( address() ) );
    EventEnvelope huge = lockEvent( "W", "huge" );
    // The detail text alone fills 16 MiB, so the other fields push the message over the limit.
    huge.set_detail_json( std::string( 16777216, 'x' ) );
    EXPECT_FALSE( m_publisher.Publish( huge, "" ) ) << "over the message limit";

    ASSERT_TRUE( m_publisher.Publish( lockEvent( "W", "small" ), "" ) );
    PublishEvent received = client.ReceiveAndAck();
    EXPECT_EQ( received.event().item_id(), "small" );
    // Number 1 shows that neither the event refused before the start nor the oversized one for the
    // same workspace used up a number.
    EXPECT_EQ( received.event().seq(), 1u );

    m_publisher.Stop();
    EXPECT_FALSE( m_publisher.Publish( lockEvent( "W" ), "" ) ) << "stopped";
    m_publisher.Stop(); // a second stop does nothing
}

TEST_F( EventPublisherTest, UnusableAddressFailsToStart )
{
    EXPECT_FALSE( m_publisher.Start( "" ) );
    EXPECT_FALSE( m_publisher.Start( "nonsense://here" ) );
    // A failed start leaves the publisher unstarted, so events are refused and do not pile up for
    // a connection that will not come.
    EXPECT_FALSE( m_publisher.Publish( lockEvent( "W" ), "" ) );
}

TEST_F( EventPublisherTest, StopDropsUnacknowledgedEventsPromptly )
{
    struct CASE
    {
        const char* name;
        bool        listening;
    };
    for( const CASE c : { CASE{ "no client on the address", false },
                          CASE{ "a client that never answers", true } } )
    {
        SCOPED_TRACE( c.name );
        // Each case has its own folder, address and publisher, so the listener of one cannot
        // receive events of the other.
        TEMP_DIR                      dir;
        const std::string             address = "ipc://" + ( dir / "events.ipc" ).string();
        std::optional<EVENT_LISTENER> client;
        if( c.listening )
            client.emplace( address );

        ZVR_EVENT_PUBLISHER publisher( TOKEN );
        ASSERT_TRUE( publisher.Start( address ) ) << "the dial does not wait for a listener";
        for( int i = 0; i < 5; ++i )
            ASSERT_TRUE( publisher.Publish( lockEvent( "W" ), "" ) );
        if( client )
        {
            // Takes the first event without answering, so Stop() arrives in the middle of an
            // exchange, with four more events queued behind it.
            ASSERT_TRUE( client->Receive() );
        }

        const auto before = std::chrono::steady_clock::now();
        publisher.Stop();
        // Far below the 2 s limit of one exchange that a stop must not sit out.
        EXPECT_LT( std::chrono::steady_clock::now() - before, 1500ms );
        if( client )
        {
            // Neither a resend of the first event nor the four queued ones may follow once Stop()
            // has returned.
            EXPECT_FALSE( client->Receive( 300 ) ) << "nothing is sent after the stop";
        }
    }
}

} // namespace
