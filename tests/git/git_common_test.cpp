#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_remote_url.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;

namespace
{

std::string toUtf8( const wxString& aText )
{
    return std::string( aText.utf8_str() );
}


struct CREDENTIALS
{
    std::string          remote;
    std::string          user;
    std::string          password;
    bool                 secretRead;
    VEGIT::GIT_CONN_TYPE kind;
};


CREDENTIALS credentialsOf( VEGIT_COMMON& aCommon )
{
    return { toUtf8( aCommon.GetRemote() ), toUtf8( aCommon.GetUsername() ),
             toUtf8( aCommon.GetPassword() ), aCommon.SecretRead(), aCommon.GetConnType() };
}


void expectCredentials( VEGIT_COMMON& aCommon, const CREDENTIALS& aExpected, const char* aWhat )
{
    // SecretRead is read first: GetPassword may settle it.
    const bool  secretRead = aCommon.SecretRead();
    CREDENTIALS actual = credentialsOf( aCommon );
    actual.secretRead = secretRead;

    EXPECT_EQ( aExpected.remote, actual.remote ) << aWhat;
    EXPECT_EQ( aExpected.user, actual.user ) << aWhat;
    EXPECT_EQ( aExpected.password, actual.password ) << aWhat;
    EXPECT_EQ( aExpected.secretRead, actual.secretRead ) << aWhat;
    EXPECT_EQ( aExpected.kind, actual.kind ) << aWhat;
}

} // namespace


TEST( VEGIT_COMMON_REMOTE, SyncRemoteUrlKeepsCredentialsOnlyForTheSameRemote )
{
    using VEGIT::GIT_CONN_HTTPS;
    using VEGIT::GIT_CONN_SSH;

    struct CASE
    {
        const char* what;
        const char* first;  // synced, then user "ann" / password "pw" given
        const char* second; // synced again
        CREDENTIALS after;
    };

    const CASE cases[] = {
        { "same URL",
          "https://example.org/r.git",
          "https://example.org/r.git",
          { "https://example.org/r.git", "ann", "pw", true, GIT_CONN_HTTPS } },
        { "another path on the same host",
          "https://example.org/r.git",
          "https://example.org/other.git",
          { "https://example.org/other.git", "", "", false, GIT_CONN_HTTPS } },
        { "another host",
          "https://example.org/r.git",
          "https://example.com/r.git",
          { "https://example.com/r.git", "", "", false, GIT_CONN_HTTPS } },
        { "the same address with a user in it",
          "https://example.org/r.git",
          "https://carl@example.org/r.git",
          { "https://example.org/r.git", "carl", "", false, GIT_CONN_HTTPS } },
        { "credentials in the new URL",
          "https://example.org/r.git",
          "https://bob:s%40cret@example.org/r.git",
          { "https://example.org/r.git", "bob", "s@cret", true, GIT_CONN_HTTPS } },
        { "the same URL with its user again",
          "https://bob:x@example.org/r.git",
          "https://bob:y@example.org/r.git",
          { "https://example.org/r.git", "ann", "pw", true, GIT_CONN_HTTPS } },
        { "scp-like SSH address",
          "https://example.org/r.git",
          "git@example.org:team/r.git",
          { "git@example.org:team/r.git", "git", "", false, GIT_CONN_SSH } },
    };

    for( const CASE& c : cases )
    {
        VEGIT_COMMON common( nullptr, wxString() );
        common.SyncRemoteUrl( wxString::FromUTF8( c.first ) );
        common.SetUsername( wxS( "ann" ) );
        common.SetPassword( wxS( "pw" ) );

        common.SyncRemoteUrl( wxString::FromUTF8( c.second ) );
        expectCredentials( common, c.after, c.what );
    }
}


TEST( VEGIT_COMMON_REMOTE, SetRemoteForgetsThePasswordButKeepsTheUser )
{
    VEGIT_COMMON common( nullptr, wxString() );
    common.SetRemote( wxS( "https://example.org/r.git" ) );
    common.SetUsername( wxS( "ann" ) );
    common.SetPassword( wxS( "pw" ) );

    common.SetRemote( wxS( "https://example.org/r.git" ) );
    expectCredentials( common,
                       { "https://example.org/r.git", "ann", "", false, VEGIT::GIT_CONN_HTTPS },
                       "same URL set again" );

    common.SetRemote( wxS( "https://dan:pw2@example.org/r.git" ) );
    expectCredentials( common,
                       { "https://example.org/r.git", "dan", "pw2", true, VEGIT::GIT_CONN_HTTPS },
                       "URL with credentials" );

    common.SetRemote( wxS( "/srv/git/r.git" ) );
    expectCredentials( common, { "/srv/git/r.git", "dan", "", true, VEGIT::GIT_CONN_LOCAL },
                       "a local remote needs no secret" );
}


TEST( VEGIT_COMMON_REMOTE, FollowRewrittenUrlKeepsWhatTheUserGave )
{
    VEGIT_COMMON common( nullptr, wxString() );
    common.SetRemote( wxS( "https://example.org/r.git" ) );
    common.SetUsername( wxS( "ann" ) );
    common.SetPassword( wxS( "pw" ) );

    common.FollowRewrittenUrl( wxS( "ssh://git@mirror.example.org:2222/r.git" ) );
    expectCredentials(
            common,
            { "ssh://git@mirror.example.org:2222/r.git", "ann", "pw", true, VEGIT::GIT_CONN_SSH },
            "rewritten" );

    VEGIT_COMMON unknown( nullptr, wxString() );
    unknown.SetRemote( wxS( "https://example.org/r.git" ) );
    unknown.SetUsername( wxS( "ann" ) );
    unknown.FollowRewrittenUrl( wxS( "https://eve:stolen@example.net/r.git" ) );
    EXPECT_EQ( "ann", toUtf8( unknown.GetUsername() ) );
    EXPECT_FALSE( unknown.SecretRead() ) << "the password stays unknown";
}


TEST( VEGIT_COMMON_REMOTE, SetConnTypeHoldsUntilTheURLIsDerivedAgain )
{
    VEGIT_COMMON common( nullptr, wxString() );
    common.SetRemote( wxS( "https://example.org/r.git" ) );

    common.SetConnType( VEGIT::GIT_CONN_SSH );
    EXPECT_EQ( VEGIT::GIT_CONN_SSH, common.GetConnType() );
    EXPECT_EQ( "https://example.org/r.git", toUtf8( common.GetRemote() ) );

    common.SyncRemoteUrl( wxS( "https://example.org/r.git" ) );
    EXPECT_EQ( VEGIT::GIT_CONN_SSH, common.GetConnType() )
            << "the same remote is not derived again";

    common.SetRemote( wxS( "https://example.org/r.git" ) );
    EXPECT_EQ( VEGIT::GIT_CONN_HTTPS, common.GetConnType() );
}


class VEGIT_COMMON_TEST : public GIT_REPO_TEST
{};


TEST_F( VEGIT_COMMON_TEST, ProjectDirPrefersTheSetFolderOverTheWorkingFolder )
{
    VEGIT_COMMON withRepo( m_repo, wxString() );
    EXPECT_EQ( m_repo, withRepo.GetRepo() );
    EXPECT_EQ( fs::canonical( m_path ).string() + "/",
               fs::weakly_canonical( toUtf8( withRepo.GetProjectDir() ) ).string() + "/" );
    EXPECT_EQ( '/', toUtf8( withRepo.GetProjectDir() ).back() ) << "as libgit2 gives it";

    withRepo.SetProjectDir( wxString::FromUTF8( "/projects/böard" ) );
    EXPECT_EQ( "/projects/böard", toUtf8( withRepo.GetProjectDir() ) );

    VEGIT_COMMON withoutRepo( nullptr, wxString() );
    EXPECT_EQ( nullptr, withoutRepo.GetRepo() );
    EXPECT_EQ( "", toUtf8( withoutRepo.GetProjectDir() ) );

    ostrel_test::Git( m_dir.Path(), { "init", "-q", "--bare", "bare.git" } );
    git_repository* bare = OpenRepo( m_dir / "bare.git" );
    VEGIT_COMMON    overBare( bare, wxString() );
    EXPECT_EQ( "", toUtf8( overBare.GetProjectDir() ) );
    git_repository_free( bare );
}


TEST_F( VEGIT_COMMON_TEST, ACopyTakesTheCredentialsButNotTheLocksOrState )
{
    VEGIT_COMMON source( m_repo, wxS( "/second" ) );
    source.SetProjectDir( wxS( "/project" ) );
    source.SetRemote( wxS( "https://example.org/r.git" ) );
    source.SetUsername( wxS( "ann" ) );
    source.SetPassword( wxS( "pw" ) );
    source.SetConnType( VEGIT::GIT_CONN_SSH );
    source.SetAttachError( wxS( "refused" ), wxS( "git config ..." ) );
    source.SetShuttingDown( true );

    VEGIT::ACTION_LOCK sourceLock = source.LockActionLocal();

    VEGIT_COMMON copy( source );
    EXPECT_EQ( m_repo, copy.GetRepo() );
    EXPECT_EQ( "/project", toUtf8( copy.GetProjectDir() ) );
    expectCredentials(
            copy, { "https://example.org/r.git", "ann", "pw", true, VEGIT::GIT_CONN_SSH }, "copy" );
    EXPECT_EQ( "", toUtf8( copy.GetAttachError() ) );
    EXPECT_EQ( "", toUtf8( copy.GetAttachTrustCommand() ) );
    EXPECT_FALSE( copy.IsShuttingDown() );
    EXPECT_TRUE( source.IsShuttingDown() );

    // Taken and given back on one thread, as a mutex must be.
    bool copyLockTaken = false;
    std::thread( [&] { copyLockTaken = copy.TryLockActionLocal().OwnsMutex(); } ).join();
    EXPECT_TRUE( copyLockTaken ) << "the copy has a mutex of its own";

    // Changing the copy leaves the source alone.
    copy.SetPassword( wxS( "other" ) );
    EXPECT_EQ( "pw", toUtf8( source.GetPassword() ) );
}


TEST( VEGIT_COMMON_CANCEL, ShuttingDownIsAFlagThatCanBeLoweredAgain )
{
    VEGIT_COMMON::CANCEL_TOKEN token = VEGIT_COMMON::NewCancelToken();
    ASSERT_NE( nullptr, token );
    EXPECT_FALSE( token->load() );
    EXPECT_NE( token, VEGIT_COMMON::NewCancelToken() );

    VEGIT_COMMON common( nullptr, wxString() );
    EXPECT_FALSE( common.IsShuttingDown() );
    common.SetShuttingDown( true );
    EXPECT_TRUE( common.IsShuttingDown() );
    common.SetShuttingDown( false );
    EXPECT_FALSE( common.IsShuttingDown() );

    EXPECT_EQ( nullptr, VEGIT::ActiveAdvancedGitWindow() );
}


// Objects are made, copied and destroyed on one thread while another walks
// the live objects after a saved credential: neither may wait for the other
// forever, the walk still reaches an object that lives throughout, and a copy
// reads its source's credentials only under the source's mutex (a race
// detector run of this test shows it).
TEST( VEGIT_COMMON_LIVE, ObjectsComeAndGoWhileSavedCredentialsAreAnnounced )
{
    const wxString remote = wxS( "https://git.example.com/a.git" );

    VEGIT_COMMON stays( nullptr, wxString() );
    stays.SetRemote( remote );
    stays.SetUsername( wxS( "ivy" ) );

    std::atomic<bool> stop{ false };
    std::atomic<int>  made{ 0 };

    std::thread churn( [&] {
        while( !stop )
        {
            VEGIT_COMMON common( nullptr, wxString() );
            common.SetRemote( remote );
            common.SetUsername( wxS( "ivy" ) );
            VEGIT_COMMON copy( common );
            copy.SetPassword( wxS( "pw" ) );
            ++made;
        }
    } );

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 30 );

    for( int round = 0; round < 2000 || made < 100; ++round )
    {
        stays.SetPassword( wxS( "pw" ) );
        VEGIT_COMMON::CredentialSaved( wxS( "https://git.example.com" ), wxS( "ivy" ) );
        ASSERT_FALSE( stays.SecretRead() ) << "round " << round;

        if( std::chrono::steady_clock::now() > deadline )
            break;
    }

    stop = true;
    churn.join();
    EXPECT_GT( made.load(), 0 );
}
