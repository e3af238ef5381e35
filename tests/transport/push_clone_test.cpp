// Pushing, cloning and setting up remotes through the back end, judged by
// the git command line on both sides.

#include "tests/transport/remote_ops_fixture.h"

namespace transport_test
{
namespace
{

using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

class PUSH_CLONE_TEST : public SERVER_PARAM_TEST
{};


TEST_P( PUSH_CLONE_TEST, TheFirstPushSendsExactlyTheBranchAndGivesItAnUpstream )
{
    const SERVED_REPO served = Serve( "first.git" );
    git_repository*   repo = FreshRepository( "ours", served.url );
    const fs::path    ours = WorkingFolder( repo );
    CommitIn( ours, "a.txt", "a\n" );
    CommitIn( ours, "b.txt", "b\n" );
    const std::string branch = GitOut( ours, { "symbolic-ref", "--short", "HEAD" } );

    std::unique_ptr<VEGIT_COMMON> state = State( repo );
    GIT_PUSH_HANDLER              push( state.get() );
    ASSERT_OPERATION( push.PerformPush( false ), PushResult::Pushed, push );

    EXPECT_EQ( Log( ours, "HEAD" ), Log( served.bare, "refs/heads/" + branch ) );
    EXPECT_EQ( "refs/heads/" + branch,
               GitOut( served.bare, { "for-each-ref", "--format=%(refname)" } ) );
    EXPECT_EQ( "origin", LocalConfig( ours, "branch." + branch + ".remote" ) );
    EXPECT_EQ( "refs/heads/" + branch, LocalConfig( ours, "branch." + branch + ".merge" ) );
    Git( served.bare, { "fsck", "--no-dangling" } );

    // Pushed again after one more commit: only the branch moves.
    const std::string third = CommitIn( ours, "c.txt", "c\n" );
    GIT_PUSH_HANDLER  again( state.get() );
    ASSERT_OPERATION( again.PerformPush( false ), PushResult::Pushed, again );
    EXPECT_EQ( third, RefIn( served.bare, "refs/heads/" + branch ) );
    EXPECT_EQ( Log( ours, "HEAD" ), Log( served.bare, "refs/heads/" + branch ) );
    EXPECT_EQ( "origin", LocalConfig( ours, "branch." + branch + ".remote" ) );
}


TEST_P( PUSH_CLONE_TEST, APushBehindTheRemoteIsRefusedUntilForced )
{
    const SERVED_REPO served = Serve( "behind.git", { { "a.txt", "a\n" } } );
    git_repository*   repo = WorkingClone( served.bare, served.url, "ours" );
    const fs::path    ours = WorkingFolder( repo );
    const std::string theirs = TheirPush( Teammate( served ), "b.txt", "theirs\n" );
    const std::string mine = CommitIn( ours, "c.txt", "mine\n" );

    std::unique_ptr<VEGIT_COMMON> state = State( repo );
    {
        GIT_PUSH_HANDLER push( state.get() );
        EXPECT_OPERATION( push.PerformPush( false ), PushResult::RemoteHasChanges, push );
        EXPECT_EQ( 1u, push.GetErrorStrings().size() );
        EXPECT_EQ( VEGIT_FAILURE_REMOTE_AHEAD, push.GetFailureKind() );
        EXPECT_EQ( theirs, RefIn( served.bare, "refs/heads/main" ) );
    }

    GIT_PUSH_HANDLER push( state.get() );
    ASSERT_OPERATION( push.PerformPush( true ), PushResult::Pushed, push );
    EXPECT_EQ( mine, RefIn( served.bare, "refs/heads/main" ) );
    EXPECT_EQ( Log( ours, "HEAD" ), Log( served.bare, "refs/heads/main" ) );
    EXPECT_EQ(
            1,
            Git( served.bare, { "merge-base", "--is-ancestor", theirs, "main" }, false ).exitCode );
}


TEST_P( PUSH_CLONE_TEST, ADetachedHeadIsRefusedOnceWithoutPushing )
{
    const SERVED_REPO served = Serve( "detached.git", { { "a.txt", "a\n" } } );
    git_repository*   repo = WorkingClone( served.bare, served.url, "ours" );
    const fs::path    ours = WorkingFolder( repo );
    const std::string before = RefIn( served.bare, "refs/heads/main" );
    CommitIn( ours, "b.txt", "b\n" );
    Git( ours, { "checkout", "-q", "--detach" } );

    std::unique_ptr<VEGIT_COMMON> state = State( repo );
    GIT_PUSH_HANDLER              push( state.get() );
    EXPECT_OPERATION( push.PerformPush( false ), PushResult::Error, push );

    ASSERT_EQ( 1u, push.GetErrorStrings().size() ) << vegit_test::ErrorsForTest( push );
    EXPECT_EQ( "This project is showing an old snapshot rather than a branch, so there is nothing "
               "to push. Go back to a branch first.",
               NewestError( push ) );
    EXPECT_EQ( before, RefIn( served.bare, "refs/heads/main" ) );
    EXPECT_EQ( "refs/heads/main",
               GitOut( served.bare, { "for-each-ref", "--format=%(refname)" } ) );
}


TEST_P( PUSH_CLONE_TEST, ACloneMakesMissingParentFoldersAndHandsTheRepositoryToTheState )
{
    const SERVED_REPO served = Serve( "clone.git", { { "a.txt", "a\n" }, { "sub/b.txt", "b\n" } } );
    const fs::path    target = m_dir / "new" / "parents" / "clone";

    VEGIT_COMMON      common( nullptr, wxString() );
    GIT_CLONE_HANDLER clone( &common );
    clone.SetRemote( wxString::FromUTF8( served.url ) );
    clone.SetClonePath( W( target ) );

    ASSERT_OPERATION( m_backend.Clone( &clone ), true, clone );
    ASSERT_NE( nullptr, common.GetRepo() );
    EXPECT_EQ( fs::canonical( target ), WorkingFolder( common.GetRepo() ) );
    git_repository_free( common.GetRepo() );

    EXPECT_EQ( "b\n", ReadFile( target / "sub" / "b.txt" ) );
    EXPECT_EQ( RefIn( served.bare, "refs/heads/main" ), RefIn( target, "HEAD" ) );
    EXPECT_EQ( "true", LocalConfig( target, "core.longpaths" ) );
    EXPECT_EQ( "", GitOut( target, { "status", "--porcelain" } ) );
}


INSTANTIATE_TEST_SUITE_P( OverGitDaemonAndSsh, PUSH_CLONE_TEST,
                          ::testing::Values( SERVER::GIT_DAEMON, SERVER::SSH ), ServerParamName );


// What needs no server, or must show that none was asked.
class REMOTE_SETUP_TEST : public REMOTE_OPS_TEST
{};


// The HTTP server logs every request, so it shows whether a push connected.
TEST_F( REMOTE_SETUP_TEST, AChangedBranchOrRemoteIsRefusedBeforeAnyConnection )
{
    const ostrel_test::HTTP_GIT_SERVER& server = ostrel_test::HTTP_GIT_SERVER::Shared();

    struct CASE
    {
        const char* what;
        const char* branch; // the expected target; nullptr: none
        bool        sameCommit;
        const char* remote; // the expected destination; nullptr: none
        bool        sameUrl;
        PushResult  result;
        const char* message;
    };

    const char* targetText = "The branch or its last commit changed while the push was waiting. "
                             "Review the changes and try again.";
    const char* remoteText =
            "The remote changed while the push was waiting. Review it and try again.";

    const CASE cases[] = {
        { "another commit", "main", false, nullptr, true, PushResult::Error, targetText },
        { "the branch in other letters", "Main", true, nullptr, true, PushResult::Error,
          targetText },
        { "another push URL", nullptr, true, "origin", false, PushResult::Error, remoteText },
        { "another remote", nullptr, true, "upstream", true, PushResult::Error, remoteText },
        { "both as found", "main", true, "origin", true, PushResult::Pushed, nullptr },
    };

    UseServer( SERVER::HTTP );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        const SERVED_REPO served = Serve( "expect.git", { { "a", "a\n" } } );
        const std::string name = served.bare.filename().string();
        git_repository*   repo = WorkingClone( served.bare, served.url, name + "-ours" );
        const fs::path    ours = WorkingFolder( repo );
        const std::string before = RefIn( served.bare, "refs/heads/main" );
        const std::string head = CommitIn( ours, "b.txt", "b\n" );

        std::unique_ptr<VEGIT_COMMON> state = State( repo );
        state->SetRemote( wxString::FromUTF8( served.url ) );
        state->SetUsername( wxString::FromUTF8( server.User() ) );
        state->SetPassword( wxString::FromUTF8( server.Password() ) );

        GIT_PUSH_HANDLER push( state.get() );

        if( c.branch )
        {
            push.SetExpectedTarget( wxString::FromUTF8( c.branch ),
                                    wxString::FromUTF8( c.sameCommit ? head : before ) );
        }

        if( c.remote )
        {
            push.SetExpectedDestination(
                    wxString::FromUTF8( c.remote ),
                    wxString::FromUTF8( c.sameUrl ? served.url : served.url + "-moved" ) );
        }

        EXPECT_OPERATION( push.PerformPush( false ), c.result, push );

        if( c.message )
        {
            ASSERT_EQ( 1u, push.GetErrorStrings().size() ) << vegit_test::ErrorsForTest( push );
            EXPECT_EQ( c.message, NewestError( push ) );
            EXPECT_TRUE( SharedHttpRequests( name ).empty() );
            EXPECT_EQ( before, RefIn( served.bare, "refs/heads/main" ) );
        }
        else
        {
            EXPECT_FALSE( SharedHttpRequests( name ).empty() );
            EXPECT_EQ( head, RefIn( served.bare, "refs/heads/main" ) );
        }
    }
}


TEST_F( REMOTE_SETUP_TEST, SetupRemoteStoresTheAddressWithoutItsSecretAndHandsOnTheCredentials )
{
    struct CASE
    {
        const char* what;
        const char* url;
        const char* username; // of the configuration
        const char* password;
        const char* storedUrl;
        const char* user; // what the repository state then holds
        const char* secret;
        bool        existingOrigin; // with a refspec of its own, which stays
    };

    const CASE cases[] = {
        { "user and password in the address", "https://user:secret@host.invalid/repo", "", "",
          "https://host.invalid/repo", "user", "secret", false },
        { "the configuration's password wins", "https://user:secret@host.invalid/repo", "other",
          "typed", "https://host.invalid/repo", "user", "typed", true },
        { "an address without user information", "https://host.invalid/repo", "other", "typed",
          "https://host.invalid/repo", "other", "typed", false },
        { "an escaped password", "https://us%40er:p%3Ass@host.invalid/repo", "", "",
          "https://host.invalid/repo", "us@er", "p:ss", true },
        { "an SSH address keeps its user", "ssh://git@host.invalid/repo.git", "", "",
          "ssh://git@host.invalid/repo.git", "git", "", false },
    };

    int round = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        const fs::path path = m_dir / ( "setup" + std::to_string( ++round ) );
        ostrel_test::MakeRepo( path, {}, false );

        if( c.existingOrigin )
        {
            Git( path, { "remote", "add", "origin", "https://old.invalid/x" } );
            Git( path, { "config", "--replace-all", "remote.origin.fetch",
                         "+refs/heads/main:refs/remotes/origin/main" } );
        }

        git_repository*  repo = vegit_test::OpenRepo( path );
        VEGIT_COMMON     common( repo, W( path ) );
        GIT_INIT_HANDLER init( &common );
        RemoteConfig     config{ wxString::FromUTF8( c.url ), wxString::FromUTF8( c.username ),
                             wxString::FromUTF8( c.password ), wxS( "/keys/id_ed25519" ) };

        EXPECT_OPERATION( m_backend.SetupRemote( &init, config ), true, init );
        git_repository_free( repo );

        EXPECT_EQ( c.storedUrl, GitOut( path, { "config", "remote.origin.url" } ) );
        EXPECT_EQ( c.existingOrigin ? "+refs/heads/main:refs/remotes/origin/main"
                                    : "+refs/heads/*:refs/remotes/origin/*",
                   GitOut( path, { "config", "remote.origin.fetch" } ) );
        EXPECT_EQ( std::string::npos, ReadFile( path / ".git" / "config" ).find( "secret" ) );
        EXPECT_EQ( std::string::npos, ReadFile( path / ".git" / "config" ).find( "typed" ) );
        EXPECT_EQ( c.storedUrl, U( common.GetRemote() ) );
        EXPECT_EQ( c.user, U( common.GetUsername() ) );
        EXPECT_EQ( c.secret, U( common.GetPassword() ) );
        EXPECT_EQ( "/keys/id_ed25519", U( common.GetSSHKey() ) );
    }

    // An empty address changes nothing, even without a repository.
    VEGIT_COMMON     common( nullptr, wxString() );
    GIT_INIT_HANDLER init( &common );
    EXPECT_OPERATION( m_backend.SetupRemote( &init, RemoteConfig() ), true, init );

    RemoteConfig config;
    config.url = wxS( "https://host.invalid/repo" );
    EXPECT_OPERATION( m_backend.SetupRemote( &init, config ), false, init );
    EXPECT_EQ( "No repository available to set up remote", NewestError( init ) );
}


TEST_F( REMOTE_SETUP_TEST, RemotesAreAddedChangedAndRemovedThroughTheRepositoryState )
{
    const fs::path path = m_dir / "remotes";
    ostrel_test::MakeRepo( path );
    git_repository* repo = vegit_test::OpenRepo( path );
    VEGIT_COMMON    common( repo, W( path ) );

    EXPECT_TRUE( common.AddRemote( wxS( "upstream" ), wxS( "https://one.invalid/r" ) ) );
    EXPECT_EQ( "https://one.invalid/r", GitOut( path, { "remote", "get-url", "upstream" } ) );
    EXPECT_EQ( "+refs/heads/*:refs/remotes/upstream/*",
               GitOut( path, { "config", "remote.upstream.fetch" } ) );
    EXPECT_FALSE( common.AddRemote( wxS( "upstream" ), wxS( "https://two.invalid/r" ) ) );

    EXPECT_TRUE( common.SetRemoteUrl( wxS( "upstream" ), wxS( "https://two.invalid/r" ) ) );
    EXPECT_EQ( "https://two.invalid/r", GitOut( path, { "remote", "get-url", "upstream" } ) );

    EXPECT_TRUE( common.RemoveRemote( wxS( "upstream" ) ) );
    EXPECT_EQ( "", GitOut( path, { "remote" } ) );
    EXPECT_FALSE( common.RemoveRemote( wxS( "upstream" ) ) );
    EXPECT_FALSE( common.SetRemoteUrl( wxS( "upstream" ), wxS( "https://three.invalid/r" ) ) );
    EXPECT_EQ( "", Git( path, { "config", "--get-regexp", "^remote\\." }, false ).out );

    EXPECT_FALSE( common.AddRemote( wxString(), wxS( "https://one.invalid/r" ) ) );
    VEGIT_COMMON none( nullptr, wxString() );
    EXPECT_FALSE( none.AddRemote( wxS( "upstream" ), wxS( "https://one.invalid/r" ) ) );
    EXPECT_FALSE( none.RemoveRemote( wxS( "upstream" ) ) );
    git_repository_free( repo );
}


TEST_F( REMOTE_SETUP_TEST, APasswordInARemoteAddressIsKeptInTheStateAndNeverInTheConfiguration )
{
    const fs::path path = m_dir / "secret-remotes";
    ostrel_test::MakeRepo( path );
    git_repository* repo = vegit_test::OpenRepo( path );
    VEGIT_COMMON    common( repo, W( path ) );

    EXPECT_TRUE( common.AddRemote( wxS( "origin" ), wxS( "https://ann:s3cret@host.invalid/r" ) ) );
    EXPECT_TRUE( common.AddRemote( wxS( "mirror" ), wxS( "https://bob:other@host.invalid/m" ) ) );
    EXPECT_TRUE( common.SetRemoteUrl( wxS( "origin" ), wxS( "https://ann:n3w@host.invalid/r2" ) ) );

    EXPECT_EQ( "https://ann@host.invalid/r2", GitOut( path, { "remote", "get-url", "origin" } ) );
    EXPECT_EQ( "https://bob@host.invalid/m", GitOut( path, { "remote", "get-url", "mirror" } ) );
    const std::string config = ReadFile( path / ".git" / "config" );
    EXPECT_EQ( std::string::npos, config.find( "s3cret" ) ) << config;
    EXPECT_EQ( std::string::npos, config.find( "n3w" ) ) << config;
    EXPECT_EQ( std::string::npos, config.find( "other" ) ) << config;

    // This state's own remote keeps its newest password for the next transfer.
    EXPECT_EQ( "ann", common.GetUsername() );
    EXPECT_EQ( "n3w", common.GetPassword() );
    git_repository_free( repo );
}


// A new password for the address the state already keeps replaces the kept
// one: the server is offered the newest and never the stale one.
TEST_F( REMOTE_SETUP_TEST, ANewPasswordForTheSameAddressIsTheOneOffered )
{
    UseServer( SERVER::HTTP );
    const SERVED_REPO                   served = Serve( "repassword.git", { { "a", "a\n" } } );
    const ostrel_test::HTTP_GIT_SERVER& http = ostrel_test::HTTP_GIT_SERVER::Shared();
    const std::string                   name = served.bare.filename().string();

    const fs::path path = m_dir / "repassword";
    ostrel_test::MakeRepo( path );
    git_repository* repo = vegit_test::OpenRepo( path );
    VEGIT_COMMON    common( repo, W( path ) );

    ASSERT_TRUE( common.AddRemote(
            wxS( "origin" ), wxString::FromUTF8( http.Url( name, http.User() + ":0ld-pass" ) ) ) );
    ASSERT_TRUE( common.SetRemoteUrl(
            wxS( "origin" ),
            wxString::FromUTF8( http.Url( name, http.User() + ":" + http.Password() ) ) ) );
    EXPECT_EQ( http.Password(), U( common.GetPassword() ) );

    git_remote* origin = nullptr;
    ASSERT_GIT_OK( git_remote_lookup( &origin, repo, "origin" ) );
    TEST_SESSION session( &common );

    {
        VEGIT::REMOTE_TRANSPORT transport( &session, origin, true );
        EXPECT_GIT_OK( transport.Check() ) << U( transport.Error().message );
    }

    size_t stale = 0;
    size_t newest = 0;

    for( const ostrel_test::HTTP_GIT_SERVER::REQUEST& request : SharedHttpRequests( name ) )
    {
        stale += request.password == "0ld-pass" ? 1 : 0;
        newest += request.password == http.Password() ? 1 : 0;
    }

    EXPECT_EQ( 0u, stale );
    EXPECT_GT( newest, 0u );

    const std::string config = ReadFile( path / ".git" / "config" );
    EXPECT_EQ( std::string::npos, config.find( "0ld-pass" ) ) << config;
    EXPECT_EQ( std::string::npos, config.find( http.Password() ) ) << config;

    git_remote_free( origin );
    git_repository_free( repo );
}


TEST_F( REMOTE_SETUP_TEST, ACloneWhoseParentFolderCannotBeMadeNamesThePathAndConnectsNowhere )
{
    // A file where a folder would have to be: not even root can make it.
    WriteFile( m_dir / "file", "not a folder\n" );
    const fs::path target = m_dir / "file" / "sub" / "clone";
    UseServer( SERVER::HTTP );
    const SERVED_REPO served = Serve( "unmade.git", { { "a", "a\n" } } );

    VEGIT_COMMON      common( nullptr, wxString() );
    GIT_CLONE_HANDLER clone( &common );
    clone.SetRemote( wxString::FromUTF8( served.url ) );
    clone.SetClonePath( W( target ) );

    EXPECT_OPERATION( m_backend.Clone( &clone ), false, clone );
    EXPECT_EQ( "Could not create directory '" + target.string() + "'", NewestError( clone ) );
    EXPECT_EQ( nullptr, common.GetRepo() );
    EXPECT_TRUE( SharedHttpRequests( served.bare.filename().string() ).empty() );
    EXPECT_EQ( "not a folder\n", ReadFile( m_dir / "file" ) );
}

} // namespace
} // namespace transport_test
