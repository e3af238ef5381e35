// The journal as a client meets it: a journaled request type served by a real
// server over a real control socket.

#include <atomic>

#include <gtest/gtest.h>

#include "journal_test.pb.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_idempotency_store.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"
#include "tools/zvr-client/zvr_client.h"

namespace
{

using namespace ostrel_test;
namespace zvr = veapi::zvr;
using ostrel::test::JournaledTestReply;
using ostrel::test::JournaledTestRequest;
using veapi::workspace::WorkspaceError;

constexpr const char* SCOPE = "scope:w1";

JournaledTestRequest request( const std::string& id, const std::string& text = "apply" )
{
    JournaledTestRequest r;
    r.set_idempotency_id( id );
    r.set_text( text );
    return r;
}

// One server process's worth of serving over a data folder that outlives it.
class JOURNALED_SERVER
{
public:
    JOURNALED_SERVER( const fs::path& root, const std::string& address )
    {
        m_server.setIdempotencyRoot( root );
        ZVR_BACKEND_DESCRIPTOR descriptor;
        descriptor.idempotencyScope = []( const zvr::Hello& hello ) {
            return "scope:" + hello.workspace().workspace_id();
        };
        m_server.SetDescriptor( descriptor );
        m_server.registerBuiltins();
        m_server.RegisterHandler<JournaledTestRequest, JournaledTestReply>(
                [this]( const JournaledTestRequest& r,
                        JournaledTestReply&         reply ) -> WorkspaceError {
                    ++runs;
                    if( r.text() == "raise" )
                        throw std::runtime_error( "the handler broke off" );
                    if( r.text() == "untold" )
                        throw ZVR_OUTCOME_UNKNOWN( "the remote may have taken it" );
                    if( r.text() == "refuse" )
                        return ZvrError( veapi::workspace::INVALID_STATE, "not in this state" );
                    reply.set_text( r.text() );
                    reply.set_run( runs );
                    return ZvrOk();
                } );
        m_address = address;
    }

    void WithRecovery( ZVR_RECOVERY outcome )
    {
        m_server.RegisterRecovery<JournaledTestRequest, JournaledTestReply>(
                []( const JournaledTestRequest&, std::string& state ) {
                    state = "snapshot";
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

    ZVR_CLIENT& Client()
    {
        if( !m_client )
        {
            EXPECT_TRUE( m_server.listen( m_address, 4 ) );
            m_client = std::make_unique<ZVR_CLIENT>();
            EXPECT_TRUE( m_client->Connect( m_address ) );
            zvr::Hello hello;
            hello.mutable_protocol_version()->set_major( 1 );
            hello.mutable_workspace()->set_workspace_id( "w1" );
            auto bound = m_client->Call( hello, "hello" );
            EXPECT_TRUE( bound && bound->error().code() == veapi::workspace::OK );
        }
        return *m_client;
    }

    zvr::ZvrResponse Call( const JournaledTestRequest& r, const std::string& requestId = "req" )
    {
        auto response = Client().Call( r, requestId );
        EXPECT_TRUE( response ) << Client().LastError();
        return response ? *response : zvr::ZvrResponse();
    }

    std::atomic<int> runs{ 0 };
    int              recoveries = 0;
    std::string      recoveredState;

private:
    ZVR_BACKEND_SERVER          m_server;
    std::string                 m_address;
    std::unique_ptr<ZVR_CLIENT> m_client;
};

class JournalServerTest : public ::testing::Test
{
protected:
    std::unique_ptr<JOURNALED_SERVER> start()
    {
        return std::make_unique<JOURNALED_SERVER>( m_dir / "idempotency",
                                                   "ipc://" + ( m_dir / "ctl.ipc" ).string() );
    }
    fs::path sessionFolder() const { return m_dir / "idempotency" / ZvrJournalFolderName( SCOPE ); }

    size_t recordCount() const
    {
        size_t          count = 0;
        std::error_code ec;
        for( const auto& entry : fs::directory_iterator( sessionFolder(), ec ) )
        {
            const std::string ext = entry.path().extension().string();
            count += ext == ".intent" || ext == ".result";
        }
        return count;
    }

    TEMP_DIR m_dir;
};

TEST_F( JournalServerTest, RetryWithTheSameIdReplaysTheReply )
{
    auto             server = start();
    zvr::ZvrResponse first = server->Call( request( "op-1" ), "req-1" );
    ASSERT_ZVR_OK( first );
    EXPECT_EQ( ZvrReplyOf<JournaledTestReply>( first )->run(), 1u );
    EXPECT_EQ( recordCount(), 2u ) << "intent and result in the session's folder";

    zvr::ZvrResponse again = server->Call( request( "op-1" ), "req-2" );
    EXPECT_ZVR_OK( again );
    EXPECT_EQ( again.request_id(), "req-2" );
    EXPECT_EQ( ZvrReplyOf<JournaledTestReply>( again )->run(), 1u );
    EXPECT_EQ( server->runs, 1 );

    EXPECT_ZVR_OK( server->Call( request( "op-2" ) ) ) << "another id is another request";
    EXPECT_EQ( server->runs, 2 );
}

TEST_F( JournalServerTest, RequestsWithoutAnIdAreNotJournaled )
{
    auto server = start();
    EXPECT_ZVR_OK( server->Call( request( "" ) ) );
    EXPECT_ZVR_OK( server->Call( request( "" ) ) );
    EXPECT_EQ( server->runs, 2 );
    EXPECT_EQ( recordCount(), 0u );
}

TEST_F( JournalServerTest, RefusalsReachTheClient )
{
    auto server = start();
    ASSERT_ZVR_OK( server->Call( request( "op-1", "first" ) ) );

    struct CASE
    {
        const char*                 name;
        JournaledTestRequest        request;
        veapi::workspace::ErrorCode code;
        const char*                 message;
    };
    const std::string typeName = JournaledTestRequest::descriptor()->full_name();
    const std::string longestId( 120 - typeName.size() - 1, 'i' );
    const CASE        cases[] = {
               { "same id, other request", request( "op-1", "second" ), veapi::workspace::INVALID_ARGUMENT,
                 "idempotency_id was already used for a different request" },
               { "id too long for the key", request( longestId + "i" ), veapi::workspace::INVALID_ARGUMENT,
                 "idempotency_id is too long" },
               { "handler's own failure", request( "op-3", "refuse" ), veapi::workspace::INVALID_STATE,
                 "not in this state" },
    };
    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        zvr::ZvrResponse response = server->Call( c.request );
        EXPECT_ZVR_CODE_IS( response, c.code );
        EXPECT_EQ( response.error().message(), c.message );
        EXPECT_FALSE( response.has_payload() );
    }
    EXPECT_ZVR_OK( server->Call( request( longestId ) ) )
            << "a key of exactly 120 bytes is journaled";
}

TEST_F( JournalServerTest, RaisingHandlerLeavesTheRequestForReconciliation )
{
    auto             server = start();
    zvr::ZvrResponse raised = server->Call( request( "op-1", "raise" ) );
    EXPECT_ZVR_CODE( raised, INTERNAL_ERROR );
    EXPECT_EQ( raised.error().message(), "Handler raised an exception" );
    EXPECT_EQ( raised.error().detail(), "" ) << "a fault's own text stays in the program";

    zvr::ZvrResponse retry = server->Call( request( "op-1", "raise" ) );
    EXPECT_ZVR_CODE( retry, CONFLICT );
    EXPECT_EQ( retry.error().message(), "interrupted request needs reconciliation" );
    EXPECT_EQ( server->runs, 1 );
}

TEST_F( JournalServerTest, AnOutcomeThatCannotBeToldAnswersItsReasonAndKeepsTheIntent )
{
    auto server = start();
    server->WithRecovery( ZVR_RECOVERY_APPLIED );

    ::testing::internal::CaptureStderr();
    const zvr::ZvrResponse untold = server->Call( request( "op-1", "untold" ) );
    const std::string      trace = ::testing::internal::GetCapturedStderr();

    EXPECT_ZVR_CODE( untold, INTERNAL_ERROR );
    EXPECT_EQ( untold.error().message(), "Handler raised an exception" );
    EXPECT_EQ( untold.error().detail(), "the remote may have taken it" );
    EXPECT_FALSE( untold.has_payload() );
    EXPECT_NE( trace.find( "the remote may have taken it" ), std::string::npos ) << trace;
    EXPECT_EQ( recordCount(), 1u ) << "the intent, and no result";

    // The retry is the recovery's to judge, from the state the snapshot kept.
    const zvr::ZvrResponse retry = server->Call( request( "op-1", "untold" ) );
    ASSERT_ZVR_OK( retry );
    EXPECT_EQ( ZvrReplyOf<JournaledTestReply>( retry )->text(), "recovered untold" );
    EXPECT_EQ( server->recoveries, 1 );
    EXPECT_EQ( server->recoveredState, "snapshot" );
    EXPECT_EQ( server->runs, 1 );
    EXPECT_EQ( recordCount(), 2u );
}

TEST_F( JournalServerTest, RestartedServerHandsTheInterruptedRequestToRecovery )
{
    struct CASE
    {
        const char*                 name;
        ZVR_RECOVERY                outcome;
        veapi::workspace::ErrorCode code;
        const char*                 text; // of the reply, on success
        int                         runsAfterRestart;
    };
    const CASE cases[] = {
        { "took effect", ZVR_RECOVERY_APPLIED, veapi::workspace::OK, "recovered raise", 0 },
        { "did not take effect", ZVR_RECOVERY_NOT_APPLIED, veapi::workspace::INTERNAL_ERROR, "",
          1 }, // the rerun raises again
        { "cannot tell", ZVR_RECOVERY_UNDECIDED, veapi::workspace::BUSY, "", 0 },
    };
    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        TEMP_DIR          dir;
        const fs::path    root = dir / "idempotency";
        const std::string address = "ipc://" + ( dir / "ctl.ipc" ).string();
        {
            JOURNALED_SERVER first( root, address );
            first.WithRecovery( c.outcome );
            ASSERT_ZVR_CODE( first.Call( request( "op-1", "raise" ) ), INTERNAL_ERROR );
        }

        JOURNALED_SERVER restarted( root, address );
        restarted.WithRecovery( c.outcome );
        zvr::ZvrResponse response = restarted.Call( request( "op-1", "raise" ) );
        EXPECT_ZVR_CODE_IS( response, c.code );
        EXPECT_EQ( restarted.recoveries, 1 );
        EXPECT_EQ( restarted.recoveredState, "snapshot" );
        EXPECT_EQ( restarted.runs, c.runsAfterRestart );
        if( c.code == veapi::workspace::OK )
        {
            EXPECT_EQ( ZvrReplyOf<JournaledTestReply>( response )->text(), c.text );
            EXPECT_ZVR_OK( restarted.Call( request( "op-1", "raise" ) ) ) << "then replayed";
            EXPECT_EQ( restarted.recoveries, 1 );
        }
    }
}

} // namespace
