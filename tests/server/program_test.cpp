// The real program as a child process over real ipc:// sockets.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plugins/zvr/server/zvr_idempotency_store.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"
#include "tools/zvr-client/zvr_client.h"

using namespace ostrel_test;
using namespace std::chrono_literals;
namespace zvr = veapi::zvr;

namespace
{

constexpr const char* TOKEN = "s3cret-token";

class PROGRAM : public ::testing::Test
{
protected:
    void SetUp() override
    {
        control = "ipc://" + ( dir / "control.ipc" ).string();
        events = "ipc://" + ( dir / "events.ipc" ).string();
        fs::create_directories( dir / "data" );
        MakeRepo( dir / "ws", { { "a.txt", "a\n" } } );
    }

    std::map<std::string, std::optional<std::string>> env() const
    {
        return { { "OSTREL_ZVR_TOKEN", TOKEN },
                 { "OSTREL_ZVR_DATA_DIR", ( dir / "data" ).string() } };
    }

    // Starts the program with the usual options and connects a client.
    void start()
    {
        program = std::make_unique<CHILD_PROCESS>(
                std::vector<std::string>{ ProgramPath(), "--control", control, "--events", events,
                                          "--parent-pid", std::to_string( getpid() ) },
                env() );
        ASSERT_TRUE( client.Connect( control, 20s ) ) << client.LastError();
        client.SetToken( TOKEN );
    }

    zvr::Hello hello( const std::string& workspaceId = "ws-1", uint32_t major = 1 ) const
    {
        zvr::Hello h;
        h.mutable_protocol_version()->set_major( major );
        h.mutable_protocol_version()->set_minor( 7 );
        h.mutable_workspace()->set_workspace_id( workspaceId );
        h.mutable_workspace()->set_local_root( ( dir / "ws" ).string() );
        return h;
    }

    zvr::ZvrResponse call( const google::protobuf::Message& m, const std::string& id = "r1" )
    {
        auto r = client.Call( m, id );
        EXPECT_TRUE( r.has_value() ) << client.LastError();
        return r.value_or( zvr::ZvrResponse{} );
    }

    TEMP_DIR                       dir;
    std::string                    control, events;
    std::unique_ptr<CHILD_PROCESS> program;
    ZVR_CLIENT                     client;
};

struct EXIT_CASE
{
    const char*              name;
    std::vector<std::string> args; // after the program name; %C and %E are the addresses
    bool                     dataDir;
    int                      exitCode;
};

class PROGRAM_EXIT : public PROGRAM, public ::testing::WithParamInterface<EXIT_CASE>
{};

TEST_P( PROGRAM_EXIT, EndsWithTheExitCodeAndOpensNoSocketItNeedNot )
{
    const EXIT_CASE&         c = GetParam();
    std::vector<std::string> argv = { ProgramPath() };
    for( const auto& a : c.args )
        argv.push_back( a == "%C" ? control : a == "%E" ? events : a );
    std::map<std::string, std::optional<std::string>> e = { { "OSTREL_ZVR_DATA_DIR", std::nullopt },
                                                            { "LOCALAPPDATA", std::nullopt },
                                                            { "XDG_DATA_HOME", std::nullopt },
                                                            { "HOME", std::nullopt } };
    if( c.dataDir )
        e["OSTREL_ZVR_DATA_DIR"] = ( dir / "data" ).string();
    CHILD_PROCESS p( argv, e );
    auto          code = p.Wait( 20s );
    ASSERT_TRUE( code.has_value() ) << "the program did not end";
    EXPECT_EQ( *code, c.exitCode ) << p.Stderr();
    if( c.exitCode != 0 )
    {
        EXPECT_FALSE( fs::exists( dir / "control.ipc" ) );
    }
}

INSTANTIATE_TEST_SUITE_P(
        Cases, PROGRAM_EXIT,
        ::testing::Values(
                EXIT_CASE{ "NoArguments", {}, true, 2 },
                EXIT_CASE{ "ControlLast", { "--events", "%E", "--control" }, true, 2 },
                EXIT_CASE{ "ControlEmpty", { "--control", "", "--events", "%E" }, true, 2 },
                EXIT_CASE{ "NoDataFolder", { "--control", "%C", "--events", "%E" }, false, 3 },
                EXIT_CASE{ "NoEventsAddress", { "--control", "%C" }, true, 3 },
                EXIT_CASE{ "UnusableEventsAddress",
                           { "--control", "%C", "--events", "bogus://x" },
                           true,
                           3 } ),
        []( const auto& info ) { return info.param.name; } );

TEST_F( PROGRAM, EndsAtOnceWhenTheParentHasAlreadyEnded )
{
    pid_t child = fork();
    if( child == 0 )
        _exit( 0 );
    waitpid( child, nullptr, 0 );
    CHILD_PROCESS p( { ProgramPath(), "--control", control, "--events", events, "--parent-pid",
                       std::to_string( child ) },
                     env() );
    auto          code = p.Wait( 20s );
    ASSERT_TRUE( code.has_value() );
    EXPECT_EQ( *code, 0 );
    EXPECT_FALSE( fs::exists( dir / "control.ipc" ) );
}

TEST_F( PROGRAM, StopsWhenTheWatchedParentEnds )
{
    // A parent that lives until we close its standard input.
    CHILD_PROCESS parent( { "cat" }, {}, true );
    CHILD_PROCESS p( { ProgramPath(), "--control", control, "--events", events, "--parent-pid",
                       std::to_string( parent.Pid() ) },
                     env() );
    ASSERT_TRUE( client.Connect( control, 20s ) );
    client.SetToken( TOKEN );
    EXPECT_ZVR_OK( call( zvr::PingRequest{} ) );
    parent.CloseStdin();
    ASSERT_TRUE( parent.Wait( 10s ).has_value() );
    auto code = p.Wait( 20s );
    ASSERT_TRUE( code.has_value() );
    EXPECT_EQ( *code, 0 );
}

TEST_F( PROGRAM, ControlSocketIsReachableByItsOwnerOnly )
{
    start();
    struct stat st
    {};
    ASSERT_EQ( stat( ( dir / "control.ipc" ).c_str(), &st ), 0 );
    EXPECT_EQ( st.st_mode & 0777, 0600u );
}

TEST_F( PROGRAM, HelloFirstExceptForTheExemptRequests )
{
    start();
    zvr::ZvrResponse caps = call( zvr::GetCapabilitiesRequest{} );
    EXPECT_ZVR_CODE( caps, PROTOCOL_ERROR );
    EXPECT_EQ( caps.error().message(), "Hello first" );

    zvr::GetPendingChangeRequest pending;
    pending.set_change_id( "42" );
    EXPECT_EQ( call( pending ).error().message(), "Hello first" );

    zvr::ZvrResponse ping = call( zvr::PingRequest{}, "ping-1" );
    EXPECT_ZVR_OK( ping );
    EXPECT_FALSE( ping.error().has_message() );
    EXPECT_EQ( ping.request_id(), "ping-1" );
    EXPECT_EQ( ping.channel_token(), TOKEN );

    zvr::CancelRequestRequest cancel;
    cancel.set_request_id( "nothing-in-flight" );
    EXPECT_ZVR_OK( call( cancel ) );
}

TEST_F( PROGRAM, MalformedEnvelopeIsAnsweredWithoutIdOrToken )
{
    start();
    auto raw = client.CallRaw( std::string( "\xff\xff\xff garbage", 11 ) );
    ASSERT_TRUE( raw.has_value() );
    zvr::ZvrResponse r;
    ASSERT_TRUE( r.ParseFromString( *raw ) );
    EXPECT_ZVR_CODE( r, PROTOCOL_ERROR );
    EXPECT_EQ( r.error().message(), "Malformed request envelope" );
    EXPECT_TRUE( r.request_id().empty() );
    EXPECT_TRUE( r.channel_token().empty() );
    // The worker goes on serving.
    EXPECT_ZVR_OK( call( zvr::PingRequest{} ) );
}

TEST_F( PROGRAM, WrongOrMissingTokenIsRefused )
{
    start();
    for( const std::string token : { "wrong", "", "s3cret-tokenX", "s3cret-toke" } )
    {
        client.SetToken( token );
        zvr::ZvrResponse r = call( zvr::PingRequest{}, "t-1" );
        EXPECT_ZVR_CODE( r, PROTOCOL_ERROR ) << token;
        EXPECT_EQ( r.error().message(), "Channel token mismatch" );
        EXPECT_EQ( r.request_id(), "t-1" );
        EXPECT_TRUE( r.channel_token().empty() );
    }
}

TEST_F( PROGRAM, UnknownRequestTypeAnswers2AndSaysSoOnStandardError )
{
    start();
    ASSERT_ZVR_OK( call( hello() ) );
    zvr::ZvrRequest envelope;
    envelope.set_channel_token( TOKEN );
    envelope.mutable_payload()->set_type_url( "type.googleapis.com/veapi.zvr.NoSuchRequest" );
    auto r = client.CallEnvelope( envelope );
    ASSERT_TRUE( r.has_value() );
    EXPECT_ZVR_CODE( r->error(), NOT_SUPPORTED );
    EXPECT_FALSE( r->error().has_message() );

    call( zvr::ByeRequest{} );
    ASSERT_TRUE( program->Wait( 20s ).has_value() );
    EXPECT_NE( program->Stderr().find( "ostrel-zvr: no handler for veapi.zvr.NoSuchRequest\n" ),
               std::string::npos );
}

TEST_F( PROGRAM, StandardErrorThatNobodyReadsDoesNotEndTheProgram )
{
    // The client may have closed its end of the program's standard error: the
    // line about an unknown request then fails to be written, and that is all.
    program = std::make_unique<CHILD_PROCESS>(
            std::vector<std::string>{ "bash", "-c", "exec \"$@\" 2> >(exit 0)", "bash",
                                      ProgramPath(), "--control", control, "--events", events },
            env() );
    ASSERT_TRUE( client.Connect( control, 20s ) ) << client.LastError();
    client.SetToken( TOKEN );
    ASSERT_ZVR_OK( call( hello() ) );

    zvr::ZvrRequest envelope;
    envelope.set_channel_token( TOKEN );
    envelope.mutable_payload()->set_type_url( "type.googleapis.com/veapi.zvr.NoSuchRequest" );
    for( int i = 0; i < 3; ++i )
    {
        auto r = client.CallEnvelope( envelope );
        ASSERT_TRUE( r.has_value() ) << "no reply: " << client.LastError();
        EXPECT_ZVR_CODE( r->error(), NOT_SUPPORTED );
    }
    EXPECT_ZVR_OK( call( zvr::ByeRequest{} ) );
    auto code = program->Wait( 20s );
    ASSERT_TRUE( code.has_value() );
    EXPECT_EQ( *code, 0 ) << "ended by signal " << program->TermSignal();
}

TEST_F( PROGRAM, HelloBindsTheSessionAndDescribesTheBackend )
{
    start();
    zvr::ZvrResponse r = call( hello() );
    ASSERT_ZVR_OK( r );
    auto reply = ZvrReplyOf<zvr::HelloReply>( r );
    ASSERT_TRUE( reply.has_value() );
    EXPECT_EQ( reply->protocol_version().major(), 1u );
    EXPECT_EQ( reply->protocol_version().minor(), 0u );
    EXPECT_EQ( reply->backend_info().backend_id(), "org.ostrel.zvr.git" );
    EXPECT_EQ( reply->backend_info().name(), "Git" );
    EXPECT_EQ( reply->backend_info().description(),
               "Files in a git working tree, committed in place" );
    EXPECT_EQ( reply->backend_info().vendor(), "Ostrel" );
    EXPECT_EQ( reply->backend_info().checkin_model(),
               veapi::workspace::CHECKIN_MODEL_COMMIT_IN_PLACE );
    ASSERT_EQ( reply->capabilities().groups_size(), 1 );
    EXPECT_EQ( reply->capabilities().groups( 0 ),
               veapi::workspace::CAPABILITY_GROUP_VERSIONED_FILES );

    zvr::ZvrResponse caps = call( zvr::GetCapabilitiesRequest{} );
    ASSERT_ZVR_OK( caps );
    EXPECT_EQ( ZvrReplyOf<zvr::GetCapabilitiesReply>( caps )->capabilities().groups( 0 ),
               veapi::workspace::CAPABILITY_GROUP_VERSIONED_FILES );

    zvr::GetPendingChangeRequest pending;
    pending.set_change_id( "42" );
    zvr::ZvrResponse p = call( pending );
    EXPECT_ZVR_CODE( p, NOT_FOUND );
    EXPECT_EQ( p.error().message(), "No pending change 42" );
    EXPECT_FALSE( p.has_payload() );

    // The session's journal lives in the data folder.
    EXPECT_TRUE( fs::is_directory( dir / "data" / "org.ostrel.zvr.git" / "idempotency" ) );
}

TEST_F( PROGRAM, HelloFromAFolderInsideTheWorkingTreeUsesTheWholeTreesJournal )
{
    fs::create_directories( dir / "ws" / "sub" / "deeper" );
    start();
    zvr::Hello inside = hello();
    inside.mutable_workspace()->set_local_root( ( dir / "ws" / "sub" / "deeper" ).string() );
    ASSERT_ZVR_OK( call( inside ) );

    const std::string workingFolder = fs::canonical( dir / "ws" ).string() + "/";
    const fs::path    journals = dir / "data" / "org.ostrel.zvr.git" / "idempotency";
    EXPECT_TRUE( fs::is_directory( journals / ZvrJournalFolderName( "git:" + workingFolder ) ) );
}

TEST_F( PROGRAM, HelloWithAnotherMajorVersionLeavesTheSessionUnbound )
{
    start();
    zvr::ZvrResponse r = call( hello( "ws-1", 2 ) );
    EXPECT_ZVR_CODE( r, PROTOCOL_ERROR );
    EXPECT_EQ( r.error().message(), "Protocol major mismatch" );
    EXPECT_ZVR_OK( call( zvr::PingRequest{} ) );
    EXPECT_EQ( call( zvr::GetCapabilitiesRequest{} ).error().message(), "Hello first" );
    // A later Hello may still bind.
    EXPECT_ZVR_OK( call( hello() ) );
}

TEST_F( PROGRAM, OneSessionServesOneWorkspace )
{
    start();
    zvr::ZvrResponse first = call( hello( "ws-1" ) );
    ASSERT_ZVR_OK( first );
    zvr::ZvrResponse again = call( hello( "ws-1" ) );
    EXPECT_ZVR_OK( again );
    EXPECT_EQ( again.payload().SerializeAsString(), first.payload().SerializeAsString() );

    zvr::ZvrResponse other = call( hello( "ws-2" ) );
    EXPECT_ZVR_CODE( other, PROTOCOL_ERROR );
    EXPECT_EQ( other.error().message(), "This session already serves another workspace" );
}

TEST_F( PROGRAM, ByeIsAnsweredAndTheProgramEnds )
{
    start();
    zvr::ZvrResponse r = call( zvr::ByeRequest{}, "bye-1" );
    EXPECT_ZVR_OK( r );
    EXPECT_EQ( r.request_id(), "bye-1" );
    auto code = program->Wait( 20s );
    ASSERT_TRUE( code.has_value() ) << "still running after the goodbye";
    EXPECT_EQ( *code, 0 );
}

class PROGRAM_SIGNAL : public PROGRAM, public ::testing::WithParamInterface<int>
{};

TEST_P( PROGRAM_SIGNAL, EndsTheRunWithExitCode0 )
{
    start();
    ASSERT_ZVR_OK( call( zvr::PingRequest{} ) );
    program->Signal( GetParam() );
    auto code = program->Wait( 20s );
    ASSERT_TRUE( code.has_value() ) << "still running after the signal";
    EXPECT_EQ( *code, 0 );
}

INSTANTIATE_TEST_SUITE_P( StopSignals, PROGRAM_SIGNAL, ::testing::Values( SIGTERM, SIGINT ),
                          []( const auto& info ) {
                              return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                          } );

} // namespace
