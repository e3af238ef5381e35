// The real program as a child process over real ipc:// sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plugins/zvr/server/zvr_idempotency_store.h"
#include "tests/support/git_servers.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"
#include "tools/zvr-client/zvr_client.h"

using namespace ostrel_test;
using namespace std::chrono_literals;
namespace zvr = veapi::zvr;

namespace
{

// Runs the built server program as a child process and checks what can be seen from outside:
// replies, exit codes, standard output and error, and the files it leaves in a temporary folder.
// The base fixture prepares addresses, a data folder and a small repository; start() launches the
// program and connects a client, and call() sends one message and returns the reply. Tests that
// need a bound session send hello() first, while start-up tests launch the child themselves with
// their own arguments and environment. Derived fixtures vary the exit case, the transport and the
// stop signal.
constexpr const char* TOKEN = "s3cret-token";

class PROGRAM : public ::testing::Test
{
protected:
    // Only paths and folders are prepared here. No program runs yet, so a test can still choose
    // its own arguments, and a derived fixture can replace the control address before start().
    void SetUp() override
    {
        control = "ipc://" + ( dir / "control.ipc" ).string();
        events = "ipc://" + ( dir / "events.ipc" ).string();
        fs::create_directories( dir / "data" );
        MakeRepo( dir / "ws", { { "a.txt", "a\n" } } );
    }

    // The token is handed over by environment variable, which is where ZvrParseOptions reads it
    // from. The data folder is pinned inside the temporary folder so that journals never reach the
    // user's real one.
    std::map<std::string, std::optional<std::string>> env() const
    {
        return { { "OSTREL_ZVR_TOKEN", TOKEN },
                 { "OSTREL_ZVR_DATA_DIR", ( dir / "data" ).string() } };
    }

    // Starts the program with the usual options and connects a client.
    void start()
    {
        // The test process is named as the parent to watch, so the server also ends if the test
        // run dies before it can say goodbye.
        program = std::make_unique<CHILD_PROCESS>(
                std::vector<std::string>{ ProgramPath(), "--control", control, "--events", events,
                                          "--parent-pid", std::to_string( getpid() ) },
                env() );
        // The child needs time to come up before it listens, so the connection gets up to 20
        // seconds.
        ASSERT_TRUE( client.Connect( control, 20s ) ) << client.LastError();
        client.SetToken( TOKEN );
    }

    // The minor version 7 is deliberately not the server's own, which is 0: a differing minor must
    // not stop the session from binding. The parameters cover the two things that can: the
    // workspace id and the major version.
    zvr::Hello hello( const std::string& workspaceId = "ws-1", uint32_t major = 1 ) const
    {
        zvr::Hello h;
        h.mutable_protocol_version()->set_major( major );
        h.mutable_protocol_version()->set_minor( 7 );
        h.mutable_workspace()->set_workspace_id( workspaceId );
        h.mutable_workspace()->set_local_root( ( dir / "ws" ).string() );
        return h;
    }

    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. When no reply
    // arrives the failure is recorded and an empty response is returned, so the caller can go on
    // reading fields without a check.
    zvr::ZvrResponse call( const google::protobuf::Message& m, const std::string& id = "r1" )
    {
        auto r = client.Call( m, id );
        EXPECT_TRUE( r.has_value() ) << client.LastError();
        return r.value_or( zvr::ZvrResponse{} );
    }

    // Members are destroyed in reverse order: the client goes first, then the child process, and
    // the folder holding its sockets and journal last.
    TEMP_DIR                       dir;
    std::string                    control, events;
    std::unique_ptr<CHILD_PROCESS> program;
    ZVR_CLIENT                     client;
};

// One start that is expected to fail. With dataDir false, none of the four variables that can name
// a data folder is set, which is the only way to reach the "no data folder" exit.
struct EXIT_CASE
{
    const char*              name;
    std::vector<std::string> args; // after the program name; %C and %E are the addresses
    bool                     dataDir;
    int                      exitCode;
    // The line the program ends with on standard error; %C, %E and %D (the
    // test's folder) stand as in the arguments.
    std::string line;
};

std::string withPlaces( std::string text, const std::map<std::string, std::string>& places )
{
    for( const auto& [place, value] : places )
        for( size_t at = text.find( place ); at != std::string::npos;
             at = text.find( place, at + value.size() ) )
            text.replace( at, place.size(), value );
    return text;
}

constexpr const char* NO_CONTROL =
        "ostrel-zvr-git: no control address: --control ADDRESS is needed (see --help)";

// Takes the addresses and folders from PROGRAM but never calls start(), since these children are
// meant to end by themselves.
class PROGRAM_EXIT : public PROGRAM, public ::testing::WithParamInterface<EXIT_CASE>
{};

// Exit code 2 stands for a missing control address and 3 for the other start-up failures in the
// table. When both the control address and something else are missing, 2 wins: NoArguments has no
// events address either.
TEST_P( PROGRAM_EXIT, EndsWithTheExitCodeAndOpensNoSocketItNeedNot )
{
    const EXIT_CASE&                         c = GetParam();
    const std::map<std::string, std::string> places = { { "%C", control },
                                                        { "%E", events },
                                                        { "%D", dir.Path().string() } };
    std::vector<std::string>                 argv = { ProgramPath() };
    for( const auto& a : c.args )
        argv.push_back( withPlaces( a, places ) );
    // nullopt asks for the variable to be absent from the child. All four are cleared first,
    // because a HOME inherited from the test run would supply a data folder and hide the
    // NoDataFolder case.
    std::map<std::string, std::optional<std::string>> e = { { "OSTREL_ZVR_DATA_DIR", std::nullopt },
                                                            { "LOCALAPPDATA", std::nullopt },
                                                            { "XDG_DATA_HOME", std::nullopt },
                                                            { "HOME", std::nullopt } };
    if( c.dataDir )
        e["OSTREL_ZVR_DATA_DIR"] = ( dir / "data" ).string();
    CHILD_PROCESS p( argv, e );
    // A child that wrongly starts serving would never end, so the wait is bounded and a missing
    // code is reported as such.
    auto          code = p.Wait( 20s );
    ASSERT_TRUE( code.has_value() ) << "the program did not end";
    EXPECT_EQ( *code, c.exitCode ) << p.Stderr();
    if( c.exitCode != 0 )
    {
        // A refused start must not leave a control socket behind, even where the control address
        // was good and only the events address or the data folder was at fault.
        EXPECT_FALSE( fs::exists( dir / "control.ipc" ) );
    }
    const std::string line = withPlaces( c.line, places ) + "\n";
    const std::string said = p.Stderr();
    // Only the end of the text is compared, so warnings about skipped arguments may come before
    // the final line. The size is checked first because the subtraction is unsigned: for a shorter
    // text it would wrap round and substr would throw.
    EXPECT_GE( said.size(), line.size() ) << said;
    if( said.size() >= line.size() )
    {
        EXPECT_EQ( said.substr( said.size() - line.size() ), line ) << "the last line differs";
    }
    // Failures speak on standard error alone; standard output is kept for the text that --help
    // asks for.
    EXPECT_EQ( p.Stdout(), "" );
}

// ControlMisspelt expects the same line as NoArguments, because an unknown option is skipped and
// leaves the control address unset. UnusableEventsAddress and UnusableControlAddress use the same
// bogus scheme on either side to tell the two messages apart.
INSTANTIATE_TEST_SUITE_P(
        Cases, PROGRAM_EXIT,
        ::testing::Values(
                EXIT_CASE{ "NoArguments", {}, true, 2, NO_CONTROL },
                EXIT_CASE{ "ControlLast", { "--events", "%E", "--control" }, true, 2, NO_CONTROL },
                EXIT_CASE{ "ControlMisspelt",
                           { "--contrl", "%C", "--events", "%E" },
                           true,
                           2,
                           NO_CONTROL },
                EXIT_CASE{ "ControlEmpty",
                           { "--control", "", "--events", "%E" },
                           true,
                           2,
                           NO_CONTROL },
                EXIT_CASE{ "NoDataFolder",
                           { "--control", "%C", "--events", "%E" },
                           false,
                           3,
                           "ostrel-zvr-git: no data folder: set OSTREL_ZVR_DATA_DIR, LOCALAPPDATA, "
                           "XDG_DATA_HOME or HOME" },
                EXIT_CASE{ "NoEventsAddress",
                           { "--control", "%C" },
                           true,
                           3,
                           "ostrel-zvr-git: no events address: --events ADDRESS is needed (see "
                           "--help)" },
                EXIT_CASE{ "UnusableEventsAddress",
                           { "--control", "%C", "--events", "bogus://x" },
                           true,
                           3,
                           "ostrel-zvr-git: cannot dial the events address bogus://x" },
                EXIT_CASE{ "UnusableControlAddress",
                           { "--control", "bogus://x", "--events", "%E" },
                           true,
                           3,
                           "ostrel-zvr-git: cannot listen on bogus://x: unsupported transport" },
                EXIT_CASE{ "ControlFolderMissing",
                           { "--control", "ipc://%D/missing/control.ipc", "--events", "%E" },
                           true,
                           3,
                           "ostrel-zvr-git: cannot listen on ipc://%D/missing/control.ipc: no such "
                           "folder" } ),
        []( const auto& info ) { return info.param.name; } );

TEST_F( PROGRAM, EndsAtOnceWhenTheParentHasAlreadyEnded )
{
    // Makes a pid that is known to have ended. The child leaves by _exit so that it runs none of
    // the test program's exit handlers and flushes none of its buffers a second time.
    pid_t child = fork();
    if( child == 0 )
        _exit( 0 );
    // The child has to be reaped here. Until then it stays a zombie whose pid still exists, and
    // the program could take the parent for living.
    waitpid( child, nullptr, 0 );
    CHILD_PROCESS p( { ProgramPath(), "--control", control, "--events", events, "--parent-pid",
                       std::to_string( child ) },
                     env() );
    auto          code = p.Wait( 20s );
    ASSERT_TRUE( code.has_value() );
    // A parent that is already gone is no error: there is nobody left to serve, so the run ends
    // with 0, and it does so before the control socket is made.
    EXPECT_EQ( *code, 0 );
    EXPECT_FALSE( fs::exists( dir / "control.ipc" ) );
    EXPECT_EQ( p.Stderr(), "ostrel-zvr-git: the parent process " + std::to_string( child )
                                   + " has ended; nothing to serve\n" );
}

// --help wins over a usable control address given before it: the usage is printed, the exit code
// is 0 and no socket appears.
TEST_F( PROGRAM, HelpPrintsTheUsageOnStandardOutput )
{
    CHILD_PROCESS p( { ProgramPath(), "--control", control, "--help" }, env() );
    auto          code = p.Wait( 20s );
    ASSERT_TRUE( code.has_value() );
    EXPECT_EQ( *code, 0 );
    const std::string usage = p.Stdout();
    for( const char* part :
         { "usage: ostrel-zvr-git", "--control ADDRESS", "--events ADDRESS", "--parent-pid PID",
           "OSTREL_ZVR_TOKEN", "OSTREL_ZVR_DATA_DIR", "exit codes:", "  2  no control address" } )
        EXPECT_NE( usage.find( part ), std::string::npos ) << part << " missing from\n" << usage;
    EXPECT_EQ( p.Stderr(), "" );
    EXPECT_FALSE( fs::exists( dir / "control.ipc" ) );
}

// Neither problem is fatal. "--verbose" is skipped without taking the following "--events" with
// it, and "abc" names no process, so the program serves on without watching a parent. The full
// text is compared, which also shows that nothing else was written.
TEST_F( PROGRAM, SkippedArgumentsAndAParentPidWithoutAProcessAreNamedAndTheRunGoesOn )
{
    program = std::make_unique<CHILD_PROCESS>(
            std::vector<std::string>{ ProgramPath(), "--control", control, "--verbose", "--events",
                                      events, "--parent-pid", "abc" },
            env() );
    ASSERT_TRUE( client.Connect( control, 20s ) ) << client.LastError();
    client.SetToken( TOKEN );
    EXPECT_ZVR_OK( call( zvr::PingRequest{} ) );
    EXPECT_ZVR_OK( call( zvr::ByeRequest{} ) );
    // Standard error is read only after the program has ended, so the comparison sees everything
    // it wrote.
    auto code = program->Wait( 20s );
    ASSERT_TRUE( code.has_value() );
    EXPECT_EQ( *code, 0 );
    EXPECT_EQ( program->Stderr(),
               "ostrel-zvr-git: warning: skipped the argument '--verbose'\n"
               "ostrel-zvr-git: warning: --parent-pid 'abc' names no process; no parent is "
               "watched\n" );
}

TEST_F( PROGRAM, StopsWhenTheWatchedParentEnds )
{
    // A parent that lives until we close its standard input.
    CHILD_PROCESS parent( { "cat" }, {}, true );
    // The watched process is a sibling of the server, started by the same test, so the watch has
    // to work from the pid given and not from the server's real parent.
    CHILD_PROCESS p( { ProgramPath(), "--control", control, "--events", events, "--parent-pid",
                       std::to_string( parent.Pid() ) },
                     env() );
    ASSERT_TRUE( client.Connect( control, 20s ) );
    client.SetToken( TOKEN );
    // An answered ping shows that the server was up while the parent lived. Without it, exit code
    // 0 could also come from the start-up check for a parent that has already ended.
    EXPECT_ZVR_OK( call( zvr::PingRequest{} ) );
    parent.CloseStdin();
    // Waiting for the parent first makes sure it has really ended before the server's own 20
    // seconds begin.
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
    // The mask drops the file type bits from st_mode. 0600 leaves reading and writing to the owner
    // and nothing to group or others.
    EXPECT_EQ( st.st_mode & 0777, 0600u );
}

// Before a Hello, requests about the workspace are refused with the same message whatever they ask
// for, while Ping and CancelRequest are answered.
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
    // Success is shown by the code alone, with no message set. The reply repeats the caller's
    // request id and carries the channel token, so the client can match it to its request.
    EXPECT_FALSE( ping.error().has_message() );
    EXPECT_EQ( ping.request_id(), "ping-1" );
    EXPECT_EQ( ping.channel_token(), TOKEN );

    zvr::CancelRequestRequest cancel;
    // Cancelling an id that is not running succeeds, since the request may have finished just
    // before the cancel arrived.
    cancel.set_request_id( "nothing-in-flight" );
    EXPECT_ZVR_OK( call( cancel ) );
}

TEST_F( PROGRAM, MalformedEnvelopeIsAnsweredWithoutIdOrToken )
{
    start();
    // These 11 bytes cannot be a protobuf message. The first four form one tag whose low three
    // bits are 111, which is wire type 7, and no such type exists.
    auto raw = client.CallRaw( std::string( "\xff\xff\xff garbage", 11 ) );
    ASSERT_TRUE( raw.has_value() );
    zvr::ZvrResponse r;
    ASSERT_TRUE( r.ParseFromString( *raw ) );
    EXPECT_ZVR_CODE( r, PROTOCOL_ERROR );
    EXPECT_EQ( r.error().message(), "Malformed request envelope" );
    // The request never parsed, so there is no id to repeat. The token is left out too, as the
    // sender has not shown that it knows it.
    EXPECT_TRUE( r.request_id().empty() );
    EXPECT_TRUE( r.channel_token().empty() );
    // The worker goes on serving.
    EXPECT_ZVR_OK( call( zvr::PingRequest{} ) );
}

// The last two values are the right token with one character added and with one missing, so a
// comparison that stops at the shorter length would let them through. The same connection is used
// throughout: a refusal does not close it.
TEST_F( PROGRAM, WrongOrMissingTokenIsRefused )
{
    start();
    for( const std::string token : { "wrong", "", "s3cret-tokenX", "s3cret-toke" } )
    {
        client.SetToken( token );
        zvr::ZvrResponse r = call( zvr::PingRequest{}, "t-1" );
        EXPECT_ZVR_CODE( r, PROTOCOL_ERROR ) << token;
        EXPECT_EQ( r.error().message(), "Channel token mismatch" );
        // The request id is still repeated so the caller can match the refusal, but the expected
        // token is not given away in the reply.
        EXPECT_EQ( r.request_id(), "t-1" );
        EXPECT_TRUE( r.channel_token().empty() );
    }
}

TEST_F( PROGRAM, UnknownRequestTypeAnswers2AndSaysSoOnStandardError )
{
    start();
    // The session is bound first, so that the answer is about the unknown type and not "Hello
    // first".
    ASSERT_ZVR_OK( call( hello() ) );
    // The envelope is built by hand because no message class exists for this type. Only the type
    // URL is set, so the payload value stays empty.
    zvr::ZvrRequest envelope;
    envelope.set_channel_token( TOKEN );
    envelope.mutable_payload()->set_type_url( "type.googleapis.com/veapi.zvr.NoSuchRequest" );
    auto r = client.CallEnvelope( envelope );
    ASSERT_TRUE( r.has_value() );
    EXPECT_ZVR_CODE( r->error(), NOT_SUPPORTED );
    EXPECT_FALSE( r->error().has_message() );

    // The program is ended before its standard error is read, so the line is certain to have been
    // written by then.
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
    // Asks three times, because an early write may still succeed while the reading process is on
    // its way out. By default a write to a pipe without a reader raises SIGPIPE and ends the
    // writer, which would show here as a missing reply.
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
    // The reply states the server's own version, 1.0, and does not repeat the 1.7 that hello()
    // sent.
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

    // The same request was refused before a Hello, so an answer shows that the session is bound.
    // It must name the same group as the Hello reply.
    zvr::ZvrResponse caps = call( zvr::GetCapabilitiesRequest{} );
    ASSERT_ZVR_OK( caps );
    EXPECT_EQ( ZvrReplyOf<zvr::GetCapabilitiesReply>( caps )->capabilities().groups( 0 ),
               veapi::workspace::CAPABILITY_GROUP_VERSIONED_FILES );

    zvr::GetPendingChangeRequest pending;
    pending.set_change_id( "42" );
    zvr::ZvrResponse p = call( pending );
    EXPECT_ZVR_CODE( p, NOT_FOUND );
    // The error now concerns the change itself and no longer "Hello first". A failed reply has no
    // payload.
    EXPECT_EQ( p.error().message(), "No pending change 42" );
    EXPECT_FALSE( p.has_payload() );

    // The session's journal lives in the data folder.
    EXPECT_TRUE( fs::is_directory( dir / "data" / "org.ostrel.zvr.git" / "idempotency" ) );
}

// The journal belongs to the working tree and not to the folder named in the Hello. Otherwise a
// request repeated from another subfolder would look in a different journal and not be recognised.
TEST_F( PROGRAM, HelloFromAFolderInsideTheWorkingTreeUsesTheWholeTreesJournal )
{
    fs::create_directories( dir / "ws" / "sub" / "deeper" );
    start();
    zvr::Hello inside = hello();
    inside.mutable_workspace()->set_local_root( ( dir / "ws" / "sub" / "deeper" ).string() );
    ASSERT_ZVR_OK( call( inside ) );

    // The path is made canonical because the temporary folder may be reached through a symbolic
    // link. The closing slash is part of the text the folder name is made from; without it the
    // name would not match.
    const std::string workingFolder = fs::canonical( dir / "ws" ).string() + "/";
    const fs::path    journals = dir / "data" / "org.ostrel.zvr.git" / "idempotency";
    EXPECT_TRUE( fs::is_directory( journals / ZvrJournalFolderName( "git:" + workingFolder ) ) );
}

// A refused Hello must leave no trace: Ping still works, other requests are still told "Hello
// first", and a Hello with the right major version binds afterwards.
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

// A repeated Hello for the same workspace is harmless and gives the same payload byte for byte.
// The other Hello differs only in its workspace id, with the same local root, so it is the id that
// decides.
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

// The goodbye has to be answered before the program ends; a client left without a reply could not
// tell a clean end from a crash.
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

// The control address over ipc:// and over tcp://.
class PROGRAM_LISTENER : public PROGRAM, public ::testing::WithParamInterface<std::string>
{
protected:
    void SetUp() override
    {
        // The base runs first because it sets control to the ipc address, which the tcp case then
        // replaces. The events address stays on ipc either way.
        PROGRAM::SetUp();
        if( GetParam() == "tcp" )
            control = "tcp://127.0.0.1:" + std::to_string( FreePort() );
    }

    // Why a new client's ping got no answer; nothing when it got one.
    std::optional<std::string> newClientUnanswered()
    {
        // A new client is used each time because an existing connection can go on working while
        // the listener no longer accepts others.
        ZVR_CLIENT fresh;
        if( !fresh.Connect( control, 10s ) )
            return "cannot connect: " + fresh.LastError();
        fresh.SetToken( TOKEN );
        fresh.SetTimeout( 10s );
        auto r = fresh.Call( zvr::PingRequest{}, "fresh" );
        if( !r.has_value() )
            return fresh.LastError();
        if( r->error().code() != veapi::workspace::OK )
            return r->error().message();
        return std::nullopt;
    }

    // A client dialling now is answered. nng stops handing connections on
    // after one that closed during the handshake; the program listens anew
    // then, within a few seconds, and a client whose connection that drops
    // dials again, as a client does.
    void expectANewClientAnswered( const std::string& round )
    {
        SCOPED_TRACE( round );
        // The deadline is checked only after a failed try, so at least one try is made. The last
        // one may begin just before the end and then run for its own timeouts, so the whole can
        // take longer than 10 seconds.
        const auto                 end = std::chrono::steady_clock::now() + 10s;
        std::optional<std::string> unanswered;
        while( ( unanswered = newClientUnanswered() ) && std::chrono::steady_clock::now() < end )
        {
        }
        // The message is built only when the check fails, which is when unanswered holds a value,
        // so reading it there is allowed.
        EXPECT_FALSE( unanswered.has_value() ) << "no new client was answered: " << *unanswered;
    }

    // Connects a plain socket to the control address, writes `bytes` and closes.
    void connectAndClose( const std::string& bytes )
    {
        int fd = -1;
        if( GetParam() == "tcp" )
        {
            fd = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
            sockaddr_in address{};
            address.sin_family = AF_INET;
            // The port is what follows the last colon: an address ending in ":5000" gives 5000,
            // which htons then puts into network byte order.
            address.sin_port = htons( static_cast<uint16_t>(
                    std::stoi( control.substr( control.rfind( ':' ) + 1 ) ) ) );
            address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
            ASSERT_EQ( connect( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address ), 0 )
                    << strerror( errno );
        }
        else
        {
            fd = socket( AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0 );
            sockaddr_un       address{};
            const std::string path = ( dir / "control.ipc" ).string();
            address.sun_family = AF_UNIX;
            // The extra byte copies the terminating zero of the path.
            std::memcpy( address.sun_path, path.c_str(), path.size() + 1 );
            ASSERT_EQ( connect( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address ), 0 )
                    << strerror( errno );
        }
        if( !bytes.empty() )
        {
            ASSERT_EQ( write( fd, bytes.data(), bytes.size() ), ssize_t( bytes.size() ) );
        }
        ::close( fd );
    }
};

// The second start gets the same control address but its own events address, so the refusal can
// only be about the control address. Three rounds show that repeated refusals do not wear the
// first program down.
TEST_P( PROGRAM_LISTENER, ASecondStartIsRefusedAndTheFirstKeepsAnswering )
{
    start();
    ASSERT_ZVR_OK( call( zvr::PingRequest{} ) );
    for( int round = 0; round < 3; ++round )
    {
        CHILD_PROCESS second( { ProgramPath(), "--control", control, "--events",
                                "ipc://" + ( dir / "events2.ipc" ).string() },
                              env() );
        auto          code = second.Wait( 20s );
        ASSERT_TRUE( code.has_value() ) << "the second start did not end";
        EXPECT_EQ( *code, 3 );
        EXPECT_EQ( second.Stderr(),
                   "ostrel-zvr-git: cannot listen on " + control + ": address in use\n" );

        // Answered at once: the second start never made a half connection.
        const auto unanswered = newClientUnanswered();
        EXPECT_FALSE( unanswered.has_value() ) << "round " << round << ": " << *unanswered;
    }
    // The client connected before the rounds still gets its answer, so its connection survived
    // them as well.
    EXPECT_ZVR_OK( call( zvr::PingRequest{} ) );
}

TEST_P( PROGRAM_LISTENER, StrayConnectionsLeaveTheProgramAnswering )
{
    start();
    ASSERT_ZVR_OK( call( zvr::PingRequest{} ) );
    // Both kinds break off before nng's opening handshake of eight bytes is complete: one sends
    // nothing and the other only three bytes.
    for( const std::string& bytes : { std::string(), std::string( "\x01\x02\x03", 3 ) } )
    {
        for( int i = 0; i < 50; ++i )
            connectAndClose( bytes );
        expectANewClientAnswered( bytes.empty() ? "connect and close"
                                                : "connect, three bytes and close" );
    }
    // At once after a pause, when the listener has long been made whole again.
    std::this_thread::sleep_for( 3s );
    // A single try without the retry loop: after the pause a new client has to be answered the
    // first time.
    const auto unanswered = newClientUnanswered();
    EXPECT_FALSE( unanswered.has_value() ) << *unanswered;
}

// The parameter doubles as the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P( Transports, PROGRAM_LISTENER, ::testing::Values( "ipc", "tcp" ),
                          []( const auto& info ) { return info.param; } );

class PROGRAM_SIGNAL : public PROGRAM, public ::testing::WithParamInterface<int>
{};

TEST_P( PROGRAM_SIGNAL, EndsTheRunWithExitCode0 )
{
    start();
    // The ping makes sure the program is serving before the signal is sent; during start-up the
    // signal might arrive before the program is ready to handle it.
    ASSERT_ZVR_OK( call( zvr::PingRequest{} ) );
    program->Signal( GetParam() );
    auto code = program->Wait( 20s );
    ASSERT_TRUE( code.has_value() ) << "still running after the signal";
    // An exit code of 0 shows that the signal was handled. The default action would have ended the
    // process by the signal itself.
    EXPECT_EQ( *code, 0 );
}

INSTANTIATE_TEST_SUITE_P( StopSignals, PROGRAM_SIGNAL, ::testing::Values( SIGTERM, SIGINT ),
                          []( const auto& info ) {
                              // The values are plain integers, so the name is chosen here. A third
                              // signal in the list would also be called SIGINT and clash.
                              return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                          } );

} // namespace
