// The handler registry's journal side: which entries carry recovery, what the
// typed wrappers make of each recovery outcome, and the state text.

#include <gtest/gtest.h>

#include "journal_test.pb.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"

using namespace ostrel_test;
namespace zvr = veapi::zvr;
using ostrel::test::JournaledTestReply;
using ostrel::test::JournaledTestRequest;
using veapi::workspace::WorkspaceError;

namespace
{

// Drives a backend server inside the test process, without sockets, to check what happens when a
// request is repeated after its first attempt was cut off. The fixture binds a session with a
// journal in a temporary folder. A test then registers a handler and, where wanted, a recovery
// pair, lets the handler throw once so that an intent stays behind, and sends the same id again.
// Counters and recorded states show whether the handler or the recovery ran, and with what.
class REGISTRY : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The journal root and the descriptor are in place before the Hello is served, because
        // that Hello binds the session to its journal. The fixed scope puts all requests of a test
        // into one journal.
        server.setIdempotencyRoot( dir.Path() );
        ZVR_BACKEND_DESCRIPTOR d;
        d.idempotencyScope = []( const zvr::Hello& ) { return std::string( "scope" ); };
        server.SetDescriptor( d );
        server.registerBuiltins();
        zvr::Hello hello;
        hello.mutable_protocol_version()->set_major( 1 );
        hello.mutable_workspace()->set_workspace_id( "w" );
        ASSERT_ZVR_OK( serve( hello ) );
    }

    // Each envelope has the same request id. The journal goes by the idempotency id inside the
    // message, so the envelope id plays no part in recognising a repeat.
    zvr::ZvrResponse serve( const google::protobuf::Message& m )
    {
        zvr::ZvrRequest request;
        request.set_request_id( "r" );
        request.mutable_payload()->PackFrom( m );
        zvr::ZvrResponse reply;
        server.handle( request, reply );
        return reply;
    }

    static JournaledTestRequest request( const std::string& id, const std::string& text = "apply" )
    {
        JournaledTestRequest r;
        r.set_idempotency_id( id );
        r.set_text( text );
        return r;
    }

    // A handler that throws while `raise` is set, so the journal keeps the intent.
    void registerHandler()
    {
        // The run is counted and its state recorded before the throw, so an attempt that was cut
        // off shows up in runs and states too.
        server.registerTokenHandler<JournaledTestRequest, JournaledTestReply>(
                [this]( const JournaledTestRequest& r, const std::string& state,
                        JournaledTestReply& reply ) -> WorkspaceError {
                    ++runs;
                    states.push_back( state );
                    if( raise )
                        throw std::runtime_error( "cut off" );
                    reply.set_text( "ran " + r.text() );
                    return ZvrOk();
                } );
    }

    void registerRecovery( ZVR_RECOVERY outcome )
    {
        // The first function takes the snapshot stored before the handler runs; the second is
        // asked when an id comes back whose intent has no outcome. It fills in both the reply and
        // the error whatever it returns, so a test can see which of them the server uses.
        server.RegisterRecovery<JournaledTestRequest, JournaledTestReply>(
                []( const JournaledTestRequest&, std::string& state ) {
                    state = "before";
                    return ZvrOk();
                },
                [this, outcome]( const JournaledTestRequest& r, const std::string& state,
                                 JournaledTestReply& reply, WorkspaceError& error ) {
                    ++recoveries;
                    recoveredState = state;
                    reply.set_text( "recovered " + r.text() );
                    error = ZvrError( veapi::workspace::BUSY, "cannot tell yet" );
                    return outcome;
                } );
    }

    // Leaves an intent for the id behind.
    void interrupt( const std::string& id )
    {
        raise = true;
        // The exception does not leave the server but becomes INTERNAL_ERROR. After that raise is
        // cleared, so a repeat of the id would succeed if the handler ran.
        zvr::ZvrResponse r = serve( request( id ) );
        ASSERT_ZVR_CODE( r, INTERNAL_ERROR );
        raise = false;
    }

    // Declared before the server and so destroyed after it: the journal folder outlives the server
    // that writes to it.
    TEMP_DIR                 dir;
    ZVR_BACKEND_SERVER       server;
    bool                     raise = false;
    int                      runs = 0;
    int                      recoveries = 0;
    std::string              recoveredState;
    std::vector<std::string> states;
};

TEST_F( REGISTRY, AppliedRecoveryAnswersItsReplyAndIsRecorded )
{
    registerHandler();
    registerRecovery( ZVR_RECOVERY_APPLIED );
    interrupt( "op" );
    zvr::ZvrResponse r = serve( request( "op" ) );
    EXPECT_ZVR_OK( r );
    JournaledTestReply reply;
    ASSERT_TRUE( r.payload().UnpackTo( &reply ) );
    EXPECT_EQ( reply.text(), "recovered apply" );
    EXPECT_EQ( recoveredState, "before" );
    // The one run is the attempt that was cut off. The repeat was answered by the recovery without
    // calling the handler.
    EXPECT_EQ( runs, 1 );
    // The outcome is stored: a later repeat replays it without asking again.
    EXPECT_EQ( serve( request( "op" ) ).payload().SerializeAsString(),
               r.payload().SerializeAsString() );
    EXPECT_EQ( recoveries, 1 );
}

TEST_F( REGISTRY, UndecidedRecoveryAnswersItsErrorAndKeepsTheIntent )
{
    registerHandler();
    registerRecovery( ZVR_RECOVERY_UNDECIDED );
    interrupt( "op" );
    // The intent stays after an undecided answer, so the second repeat asks the recovery again
    // instead of replaying the error. That is why recoveries grows with each attempt.
    for( int attempt = 1; attempt <= 2; ++attempt )
    {
        zvr::ZvrResponse r = serve( request( "op" ) );
        EXPECT_ZVR_CODE( r, BUSY );
        EXPECT_EQ( r.error().message(), "cannot tell yet" );
        EXPECT_FALSE( r.has_payload() );
        EXPECT_EQ( recoveries, attempt );
    }
    EXPECT_EQ( runs, 1 );
}

TEST_F( REGISTRY, NotAppliedRecoveryRunsTheHandlerAgainWithTheStoredState )
{
    registerHandler();
    registerRecovery( ZVR_RECOVERY_NOT_APPLIED );
    interrupt( "op" );
    zvr::ZvrResponse r = serve( request( "op" ) );
    EXPECT_ZVR_OK( r );
    JournaledTestReply reply;
    ASSERT_TRUE( r.payload().UnpackTo( &reply ) );
    EXPECT_EQ( reply.text(), "ran apply" );
    // One entry comes from the attempt that was cut off and one from the new run; both were handed
    // the snapshot.
    EXPECT_EQ( states, ( std::vector<std::string>{ "before", "before" } ) );
}

// Registering a handler replaces the whole entry, recovery included. With nobody to ask, the
// repeat is refused with CONFLICT and not run again, since the first attempt may have taken
// effect.
TEST_F( REGISTRY, ALaterRegistrationDropsTheRecoveryPair )
{
    registerHandler();
    registerRecovery( ZVR_RECOVERY_APPLIED );
    registerHandler();
    interrupt( "op" );
    zvr::ZvrResponse r = serve( request( "op" ) );
    EXPECT_ZVR_CODE( r, CONFLICT );
    EXPECT_EQ( r.error().message(), "interrupted request needs reconciliation" );
    EXPECT_EQ( recoveries, 0 );
    EXPECT_EQ( states, std::vector<std::string>{ "" } ) << "no snapshot without a recovery pair";
}

// A recovery pair attaches to an existing entry, so the handler has to be registered first. In the
// wrong order the result is the same as with no recovery at all.
TEST_F( REGISTRY, RecoveryRegisteredBeforeItsHandlerIsIgnored )
{
    registerRecovery( ZVR_RECOVERY_APPLIED );
    registerHandler();
    interrupt( "op" );
    EXPECT_ZVR_CODE( serve( request( "op" ) ), CONFLICT );
    EXPECT_EQ( recoveries, 0 );
}

// Without an id a repeat could not be recognised, so no snapshot is taken and nothing is stored.
// Lock files and folders may exist, but any other file would be a record.
TEST_F( REGISTRY, RequestsWithoutAnIdRunWithAnEmptyStateAndLeaveNoRecord )
{
    registerHandler();
    registerRecovery( ZVR_RECOVERY_APPLIED );
    EXPECT_ZVR_OK( serve( request( "" ) ) );
    EXPECT_EQ( states, std::vector<std::string>{ "" } );
    for( const auto& entry : fs::recursive_directory_iterator( dir.Path() ) )
        EXPECT_TRUE( entry.is_directory() || entry.path().extension() == ".lock" ) << entry.path();
}

TEST_F( REGISTRY, UnparsablePayloadWithAnIdIsRefusedAndNotJournaled )
{
    registerHandler();
    zvr::ZvrRequest envelope;
    envelope.mutable_payload()->PackFrom( request( "op" ) );
    // Only the bytes are replaced; the type URL from PackFrom stays, so the right handler is still
    // found. Each byte has its continuation bit set, so the first number never ends and parsing
    // fails.
    envelope.mutable_payload()->set_value( "\xff\xff\xff" );
    zvr::ZvrResponse reply;
    server.handle( envelope, reply );
    EXPECT_ZVR_CODE( reply, PROTOCOL_ERROR );
    EXPECT_EQ( reply.error().message(), "Malformed request payload" );
    // The refusal comes before the handler and before the journal, as the id is part of the
    // payload that could not be read.
    EXPECT_EQ( runs, 0 );
    for( const auto& entry : fs::recursive_directory_iterator( dir.Path() ) )
        EXPECT_NE( entry.path().extension(), ".intent" ) << entry.path();
}

} // namespace
