// Sign-in, connection checks and host-key trust through the real program:
// what the poller makes of a refused session and of a sign-in, a server
// that never answers a check, and trusting the host key an SSH server shows.

#include <atomic>
#include <chrono>
#include <thread>

#include "common/git/vegit_failure.h"
#include "tests/git/ssh_test_keys.h"
#include "tests/support/test_support.h"
#include "tests/zvr_claims/team_fixture.h"

using namespace std::chrono_literals;

namespace zvr_claims_test
{
namespace
{

namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;
using ostrel_test::HTTP_GIT_SERVER;
using ostrel_test::SSH_SERVER;

const std::string REFUSED_LINE =
        "ostrel-zvr: the server refused this session, so polling waits for a sign-in\n";
const std::string RESUMED_LINE = "ostrel-zvr: the server answered again, so polling resumes\n";


size_t CountOf( const std::string& aText, const std::string& aLine )
{
    size_t count = 0;

    for( size_t at = aText.find( aLine ); at != std::string::npos;
         at = aText.find( aLine, at + aLine.size() ) )
    {
        ++count;
    }

    return count;
}


zvr::AuthenticateRequest SignIn( const std::string& aUser, const std::string& aPassword )
{
    zvr::AuthenticateRequest request;
    auto&                    fields = *request.mutable_credentials()->mutable_fields();
    fields["username"] = aUser;
    fields["password"] = aPassword;
    return request;
}


TEST_F( TEAM, ARefusedSessionWaitsForASignInAndTheRightPasswordResumesPolling )
{
    Serve( SERVER::HTTP );
    Start( ada, 100 );

    // The first look at the claims meets a server that wants a sign-in.
    const zvr::ZvrResponse needed = ada.Call( zvr::ListLocksRequest{} );
    EXPECT_ZVR_CODE( needed, CREDENTIALS_REQUIRED );
    EXPECT_TRUE( needed.error().has_auth_challenge() );

    ostrel_test::CHILD_PROCESS& program = ada.program->Program();
    ASSERT_TRUE( ostrel_test::WaitUntil(
            [&] { return CountOf( program.Stderr(), REFUSED_LINE ) > 0; } ) );

    const zvr::ZvrResponse wrong =
            ada.Call( SignIn( HTTP_GIT_SERVER::Shared().User(), "not-the-password" ) );
    EXPECT_ZVR_CODE( wrong, CREDENTIALS_REJECTED );
    ASSERT_TRUE( wrong.error().has_auth_challenge() );
    EXPECT_EQ( HTTP_GIT_SERVER::Shared().User(),
               wrong.error().auth_challenge().suggested_username() );

    // While it waits the poller leaves the server alone.
    const size_t asked = HttpRequests();
    std::this_thread::sleep_for( 1s );
    EXPECT_EQ( asked, HttpRequests() );
    EXPECT_EQ( 1u, CountOf( program.Stderr(), REFUSED_LINE ) ) << program.Stderr();

    const zvr::ZvrResponse right = ada.Call(
            SignIn( HTTP_GIT_SERVER::Shared().User(), HTTP_GIT_SERVER::Shared().Password() ) );
    ASSERT_ZVR_OK( right );
    EXPECT_TRUE( ZvrReplyOf<zvr::AuthenticateReply>( right )->authenticated() );
    EXPECT_EQ( HTTP_GIT_SERVER::Shared().User(),
               ZvrReplyOf<zvr::AuthenticateReply>( right )->account().user_id() );
    EXPECT_EQ( "Ada", ZvrReplyOf<zvr::AuthenticateReply>( right )->account().display_name() );

    // Woken, the poller polls at once, signed in.
    EXPECT_TRUE( ostrel_test::WaitUntil( [&] {
        return CountOf( program.Stderr(), RESUMED_LINE ) == 1 && HttpRequests() > asked + 1;
    } ) ) << program.Stderr();
    EXPECT_ZVR_OK( ada.Call( zvr::ListLocksRequest{} ) );
    EXPECT_ZVR_OK( ada.Call( LockOf( ITEM ) ) );
    EXPECT_EQ( "Ada", RemoteClaimUser() );
    EXPECT_EQ( 1u, CountOf( program.Stderr(), REFUSED_LINE ) ) << program.Stderr();

    ada.program->Stop();
}


// The team's server sends every request on to a second server on the same
// address at another port, which records the Authorization header of every
// request. A sign-in whose user name is blank (spaces, which go out as they
// are) with the right password: the sign-in's own check, a check, a fetch of
// the claims and a lock all fail naming both servers, and neither the user
// name nor the password reaches the second; the password is stored nowhere
// and printed nowhere.
TEST_F( TEAM, ABlankUserNamesPasswordNeverFollowsARedirectToAnotherServer )
{
    Serve( SERVER::HTTP );

    HTTP_GIT_SERVER elsewhere;
    ostrel_test::MakeBareRepo( elsewhere.Root() / "moved.git", { { ITEM, "board\n" } } );

    HTTP_GIT_SERVER& http = HTTP_GIT_SERVER::Shared();
    http.RedirectTo( m_served.bare.filename().string(), elsewhere.Url( "moved.git" ) );
    const std::string named = "http://127.0.0.1:" + std::to_string( http.Port() );
    const std::string other = "http://127.0.0.1:" + std::to_string( elsewhere.Port() );

    Start( ada, 100 );

    const std::pair<const char*, zvr::ZvrResponse> answers[] = {
        { "sign-in", ada.Call( SignIn( "   ", http.Password() ) ) },
        { "check", ada.Call( zvr::CheckConnectionRequest{} ) },
        { "fetch", ada.Call( zvr::ListLocksRequest{} ) },
        { "lock", ada.Call( LockOf( ITEM ) ) },
    };

    for( const auto& [what, answer] : answers )
    {
        SCOPED_TRACE( what );
        EXPECT_ZVR_CODE( answer, REMOTE_UNREACHABLE );
        EXPECT_NE( std::string::npos, answer.error().message().find( named ) )
                << answer.error().message();
        EXPECT_NE( std::string::npos, answer.error().message().find( other ) )
                << answer.error().message();
    }

    ASSERT_FALSE( elsewhere.Requests().empty() );

    for( const HTTP_GIT_SERVER::REQUEST& request : elsewhere.Requests() )
    {
        EXPECT_EQ( "", request.user ) << request.path;
        EXPECT_EQ( "", request.password ) << request.path;
    }

    EXPECT_EQ( "", RemoteClaim() );
    ada.program->Stop();

    EXPECT_EQ( std::string::npos, ada.program->Program().Stderr().find( http.Password() ) );

    for( const fs::path& folder : { ada.dataDir, ada.work / ".git" } )
    {
        const ostrel_test::COMMAND_RESULT grep =
                ostrel_test::Run( { "grep", "-rl", http.Password(), folder.string() } );
        EXPECT_EQ( "", grep.out ) << folder;
    }
}


TEST_F( TEAM, LockQueriesRepeatAFailedContactUntilTheServerAnswersAgain )
{
    Serve( SERVER::GIT_DAEMON );
    Start( ada, 100 );
    ASSERT_ZVR_OK( ada.Call( zvr::ListLocksRequest{} ) );

    // The remote moves to a port where nothing listens.
    const std::string gone =
            "git://127.0.0.1:" + std::to_string( ostrel_test::FreePort() ) + "/x.git";
    ostrel_test::Git( ada.work, { "remote", "set-url", "origin", gone } );

    zvr::GetLockInfoRequest info;
    info.set_item_id( ITEM );
    zvr::ZvrResponse failed;
    ASSERT_TRUE( ostrel_test::WaitUntil( [&] {
        failed = ada.Call( info );
        return failed.error().code() != ws::OK;
    } ) );
    EXPECT_ZVR_CODE( failed, REMOTE_UNREACHABLE );
    EXPECT_NE( "", failed.error().message() );

    ostrel_test::Git( ada.work, { "remote", "set-url", "origin", m_served.url } );
    const zvr::ZvrResponse repeated = ada.Call( info );
    EXPECT_EQ( failed.error().SerializeAsString(), repeated.error().SerializeAsString() );

    ASSERT_ZVR_OK( ada.Call( zvr::CheckConnectionRequest{} ) );
    EXPECT_ZVR_OK( ada.Call( info ) );
}


TEST_F( TEAM, ACheckOfAServerThatNeverAnswersRunsOutOrIsCancelledAndTheProgramStillEndsAtOnce )
{
    Serve( SERVER::GIT_DAEMON );
    ostrel_test::SILENT_SERVER silent;
    ostrel_test::Git( ada.work,
                      { "remote", "set-url", "origin",
                        "git://127.0.0.1:" + std::to_string( silent.Port() ) + "/x.git" } );
    Start( ada );

    const auto             started = std::chrono::steady_clock::now();
    const zvr::ZvrResponse late = ada.Call( zvr::CheckConnectionRequest{} );
    const auto             waited = std::chrono::steady_clock::now() - started;
    EXPECT_ZVR_CODE( late, REMOTE_TIMEOUT );
    EXPECT_EQ( "The remote did not answer in time", late.error().message() );
    EXPECT_GE( waited, 5s );
    EXPECT_LT( waited, 20s );

    // Cancelled while it waits: the answer says so instead of running out.
    zvr::ZvrResponse  cancelled;
    std::atomic<bool> answered{ false };
    std::thread       check( [&] {
        cancelled = ada.Call( zvr::CheckConnectionRequest{}, "check-2" );
        answered.store( true );
    } );

    std::unique_ptr<ZVR_CLIENT> other = ada.program->NewClient();
    zvr::CancelRequestRequest   cancel;
    cancel.set_request_id( "check-2" );

    // Cancelling a request not in flight yet changes nothing, so it is asked
    // again until the check answers.
    const bool cancelledInTime = ostrel_test::WaitUntil( [&] {
        other->Call( cancel );
        std::this_thread::sleep_for( 50ms );
        return answered.load();
    } );
    check.join();
    ASSERT_TRUE( cancelledInTime );
    EXPECT_ZVR_CODE( cancelled, CANCELLED );
    EXPECT_EQ( "Cancelled", cancelled.error().message() );

    // Both checks still wait for the silent server; the program does not.
    const auto stopping = std::chrono::steady_clock::now();
    ada.program->Stop();
    EXPECT_LT( std::chrono::steady_clock::now() - stopping, 20s );
}


TEST_F( TEAM, ChecksGoThroughAgainOnceTheServerAnswersWhileEarlierOnesStillWait )
{
    Serve( SERVER::GIT_DAEMON );
    ostrel_test::SILENT_SERVER silent;
    ostrel_test::Git( ada.work,
                      { "remote", "set-url", "origin",
                        "git://127.0.0.1:" + std::to_string( silent.Port() ) + "/x.git" } );
    Start( ada );

    // As many checks as may wait for a silent server at once, each run out.
    std::vector<std::unique_ptr<ZVR_CLIENT>> clients;
    std::vector<zvr::ZvrResponse>            late( 4 );
    std::vector<std::thread>                 checks;

    for( size_t i = 0; i < late.size(); ++i )
        clients.push_back( ada.program->NewClient() );

    for( size_t i = 0; i < late.size(); ++i )
    {
        checks.emplace_back( [&, i] {
            late[i] = clients[i]
                              ->Call( zvr::CheckConnectionRequest{}, "late" )
                              .value_or( zvr::ZvrResponse{} );
        } );
    }

    for( std::thread& check : checks )
        check.join();

    for( const zvr::ZvrResponse& response : late )
        EXPECT_ZVR_CODE( response, REMOTE_TIMEOUT );

    // The server answers again while those four still wait on theirs.
    ostrel_test::Git( ada.work, { "remote", "set-url", "origin", m_served.url } );

    for( int i = 0; i < 2; ++i )
    {
        const auto             started = std::chrono::steady_clock::now();
        const zvr::ZvrResponse again = ada.Call( zvr::CheckConnectionRequest{} );
        EXPECT_ZVR_OK( again );
        EXPECT_LT( std::chrono::steady_clock::now() - started, 5s );
    }
}


TEST_F( TEAM, AnUnknownHostKeyIsOfferedAndOnceTrustedTheCheckGoesThrough )
{
    Serve( SERVER::SSH );
    fs::remove( Home() / ".ssh" / "known_hosts" );
    Start( ada );

    zvr::TrustHostKeyRequest early;
    early.mutable_host_key()->set_host( "127.0.0.1" );
    const zvr::ZvrResponse nothingPending = ada.Call( early );
    EXPECT_ZVR_CODE( nothingPending, INVALID_ARGUMENT );
    EXPECT_EQ( "No such host key is waiting to be trusted", nothingPending.error().message() );

    const zvr::ZvrResponse offered = ada.Call( zvr::CheckConnectionRequest{} );
    ASSERT_ZVR_CODE( offered, HOST_KEY_UNTRUSTED );
    EXPECT_EQ( "The server's host key is not trusted yet.", offered.error().message() );
    const ws::HostKey key = offered.error().host_key();
    EXPECT_EQ( "127.0.0.1", key.host() );
    EXPECT_EQ( SSH_SERVER::Shared().Port(), key.port() );
    EXPECT_EQ( "ssh-ed25519", key.key_type() );
    EXPECT_EQ( vegit_test::OpenSSHFingerprint( SSH_SERVER::Shared().HostPublicKey() ),
               "SHA256:" + key.sha256_fingerprint() );

    zvr::TrustHostKeyRequest other;
    *other.mutable_host_key() = key;
    other.mutable_host_key()->set_port( key.port() + 1 );
    EXPECT_ZVR_CODE( ada.Call( other ), INVALID_ARGUMENT );

    zvr::TrustHostKeyRequest trust;
    *trust.mutable_host_key() = key;
    ASSERT_ZVR_OK( ada.Call( trust ) );
    EXPECT_EQ( 0, ostrel_test::Run( { "ssh-keygen", "-F",
                                      "[127.0.0.1]:" + std::to_string( key.port() ), "-f",
                                      ( Home() / ".ssh" / "known_hosts" ).string() } )
                          .exitCode );

    const zvr::ZvrResponse reached = ada.Call( zvr::CheckConnectionRequest{} );
    ASSERT_ZVR_OK( reached );
    EXPECT_EQ( "ada@example.org",
               ZvrReplyOf<zvr::CheckConnectionReply>( reached )->account().user_id() );
    EXPECT_ZVR_OK( ada.Call( LockOf( ITEM ) ) );
}


TEST_F( TEAM, ARemoteThatIsAFolderIsCheckedOnDisk )
{
    // The clones' "origin" is the bare repository's plain path.
    Serve( SERVER::PATH );
    Start( ada );

    EXPECT_ZVR_OK( ada.Call( zvr::CheckConnectionRequest{} ) );

    fs::remove_all( m_served.bare );
    const zvr::ZvrResponse missing = ada.Call( zvr::CheckConnectionRequest{} );
    EXPECT_ZVR_CODE( missing, REMOTE_UNREACHABLE );
    EXPECT_EQ( std::string( VEGIT::NoRepositoryAt( wxString::FromUTF8( m_served.bare.string() ) )
                                    .utf8_str() ),
               missing.error().message() );
}

} // namespace
} // namespace zvr_claims_test
