/*
 * Gives each transport test a home folder of its own, serves bare repositories by path, file URL,
 * git daemon, sshd or HTTP, and records what a transfer reports. ServeRepo yields the URL;
 * ConnectTo then opens a transport without a local repository, while WorkingClone, Origin and
 * Client supply the parts for one that has it. TEST_SESSION notes steps, progress and host key
 * failures as they arrive and can cancel from within a step. Remotes and repositories kept in
 * m_remotes and m_repos are freed in TearDown.
 */
#include "tests/transport/transport_fixture.h"

namespace transport_test
{

void TEST_SESSION::SyncRemoteUrl( const wxString& aUrl )
{
    // The base class runs first so that a test's own user name and password have the last word. An
    // empty one leaves the current value alone.
    VEGIT_REPO_MIXIN::SyncRemoteUrl( aUrl );

    if( !ownUser.IsEmpty() )
        GetCommon()->SetUsername( ownUser );

    if( !ownPassword.IsEmpty() )
        GetCommon()->SetPassword( ownPassword );
}


void TEST_SESSION::UpdateStep( VEGIT::TRANSFER_STEP aStep, uint64_t aDone, uint64_t aTotal )
{
    // Recorded before cancelWhen is asked, so the condition can also look at the step just added.
    // Without a condition nothing is cancelled here.
    steps.push_back( STEP{ aStep, aDone, aTotal } );

    if( aStep == VEGIT::TRANSFER_STEP_CHECKOUT )
    {
        // From the first checkout step on, IsThisOperationCancelled() notes this position each
        // time it is asked.
        m_checkoutBegun = true;
        m_checkoutDone = aDone;
    }

    if( cancelWhen && cancelWhen( steps.back() ) )
        CancelThisOperation();
}


void TEST_SESSION::UpdateProgress( int aCurrent, int aTotal, const wxString& aMessage )
{
    // A call with 3, 10 and "Receiving" is kept as "3/10 Receiving".
    progress.push_back( std::to_string( aCurrent ) + "/" + std::to_string( aTotal ) + " "
                        + U( aMessage ) );
    VEGIT_REPO_MIXIN::UpdateProgress( aCurrent, aTotal, aMessage );
}


bool TEST_SESSION::IsThisOperationCancelled() const
{
    // The marks show how often the checkout asks about cancelling and how far it had come: 0, 0, 5
    // means two questions at the start and one after five. Questions before the checkout leave no
    // mark.
    if( m_checkoutBegun )
        m_checkoutMarks.push_back( m_checkoutDone );

    return VEGIT_REPO_MIXIN::IsThisOperationCancelled();
}


void TEST_SESSION::SetHostKeyFailure( const VEGIT::HOST_KEY_FAILURE& aFailure )
{
    // GetHostKeyFailure() gives a single failure, so the count is what reveals a repeated report.
    ++hostKeyFailures;
    VEGIT_REPO_MIXIN::SetHostKeyFailure( aFailure );
}


void TRANSPORT_TEST::SetUp()
{
    vegit_test::EnsureLibgit2();
    VEGIT::SetRememberedSSHKeyStore( wxString() );

    m_home = m_dir / "home";
    fs::create_directories( m_home / ".ssh" );
    m_scopedHome = std::make_unique<vegit_test::SCOPED_HOME>( m_home );
    // libgit2 settles its home folder when it is initialized, which may have been in an earlier
    // test, so it has to be pointed at the new one separately.
    m_libgit2Home = std::make_unique<vegit_test::LIBGIT2_HOME>( m_home );
}


void TRANSPORT_TEST::TearDown()
{
    // A libgit2 remote refers to the repository it was looked up in, so the remotes go first.
    for( git_remote* remote : m_remotes )
        git_remote_free( remote );

    for( git_repository* repo : m_repos )
        git_repository_free( repo );

    m_libgit2Home.reset();
    m_scopedHome.reset();
    VEGIT::SetRememberedSSHKeyStore( wxString() );
}


git_repository* TRANSPORT_TEST::WorkingClone( const fs::path& aBare, const std::string& aUrl,
                                              const std::string& aName )
{
    const fs::path work = m_dir / aName;
    // Cloning by path and changing the URL afterwards keeps the server out of the setup: the first
    // traffic it sees comes from the test itself.
    ostrel_test::Git( m_dir.Path(), { "clone", "-q", aBare.string(), work.string() } );
    ostrel_test::Git( work, { "remote", "set-url", "origin", aUrl } );

    git_repository* repo = vegit_test::OpenRepo( work );
    // TearDown frees the repository, so the caller must not.
    m_repos.push_back( repo );
    return repo;
}


git_remote* TRANSPORT_TEST::Origin( git_repository* aRepo )
{
    git_remote* remote = nullptr;
    EXPECT_GIT_OK( git_remote_lookup( &remote, aRepo, "origin" ) );
    // After a failed lookup this is null, which git_remote_free() accepts.
    m_remotes.push_back( remote );
    return remote;
}


std::unique_ptr<TRANSPORT_TEST::CONNECTION> TRANSPORT_TEST::ConnectTo( const std::string& aUrl )
{
    auto connection = std::make_unique<CONNECTION>();
    connection->client = Client( nullptr, aUrl );
    EXPECT_GIT_OK( git_remote_create_anonymous( &connection->remote, nullptr, aUrl.c_str() ) );
    // The transport is given pointers to the session and the remote, so CONNECTION keeps all three
    // together.
    connection->transport = std::make_unique<VEGIT::REMOTE_TRANSPORT>( &connection->client->session,
                                                                       connection->remote, true );
    return connection;
}


std::unique_ptr<CLIENT> TRANSPORT_TEST::Client( git_repository* aRepo, const std::string& aUrl )
{
    auto client = std::make_unique<CLIENT>( aRepo );
    client->common.SetRemote( wxString::FromUTF8( aUrl ) );

    // The credentials go with the remote they were set for.
    if( aUrl.starts_with( "http://" ) )
    {
        client->common.SetUsername(
                wxString::FromUTF8( ostrel_test::HTTP_GIT_SERVER::Shared().User() ) );
        client->common.SetPassword(
                wxString::FromUTF8( ostrel_test::HTTP_GIT_SERVER::Shared().Password() ) );
    }

    return client;
}


fs::path TRANSPORT_TEST::SSHKey( const std::string& aName, bool aAuthorize,
                                 const std::string& aPassphrase )
{
    const fs::path key = vegit_test::MakeSSHKey( m_home / ".ssh" / aName, "ed25519", aPassphrase );

    // The server gets the public half, which lies beside the private key. A key that is not
    // authorized still exists in the home and can be offered and refused.
    if( aAuthorize )
        ostrel_test::SSH_SERVER::Shared().Authorize( key.string() + ".pub" );

    return key;
}


void TRANSPORT_TEST::TrustSSHServer()
{
    const ostrel_test::SSH_SERVER& server = ostrel_test::SSH_SERVER::Shared();
    const fs::path                 hostKey = server.HostPublicKey();

    ostrel_test::WriteFile( m_home / ".ssh" / "known_hosts",
                            "[127.0.0.1]:" + std::to_string( server.Port() ) + " "
                                    + vegit_test::PublicKeyType( hostKey ) + " "
                                    + vegit_test::PublicKeyBase64( hostKey ) + "\n" );
}


std::string TRANSPORT_TEST::CommitIn( const fs::path& aWork, const std::string& aFile,
                                      const std::string& aContent )
{
    ostrel_test::WriteFile( aWork / aFile, aContent );
    ostrel_test::Git( aWork, { "add", "--", aFile } );
    // git refuses a commit without changes, so the content must differ from what the file already
    // holds.
    ostrel_test::Git( aWork, { "commit", "-q", "-m", "change " + aFile } );
    return ostrel_test::GitOut( aWork, { "rev-parse", "HEAD" } );
}


std::string TRANSPORT_TEST::RefIn( const fs::path& aRepo, const std::string& aRef )
{
    // The "^{}" follows an annotated tag to the object it names. A missing ref is a valid answer:
    // the exit code tells it apart and turns it into "".
    ostrel_test::COMMAND_RESULT r =
            ostrel_test::Git( aRepo, { "rev-parse", "-q", "--verify", aRef + "^{}" }, false );
    std::string out = r.out;

    while( !out.empty() && ( out.back() == '\n' || out.back() == '\r' ) )
        out.pop_back();

    return r.exitCode == 0 ? out : std::string();
}


const char* ServerName( SERVER aServer )
{
    switch( aServer )
    {
        case SERVER::PATH:
            return "path";
        case SERVER::FILE_URL:
            return "file://";
        case SERVER::GIT_DAEMON:
            return "git daemon";
        case SERVER::SSH:
            return "sshd";
        case SERVER::HTTP:
            return "git http-backend";
    }

    // Reached only for a value outside the enumeration. With no default case, compilers can warn
    // when a new server is left out.
    return "?";
}


std::string ServerParamName( const ::testing::TestParamInfo<SERVER>& aInfo )
{
    switch( aInfo.param )
    {
        case SERVER::PATH:
            return "Path";
        case SERVER::FILE_URL:
            return "FileUrl";
        case SERVER::GIT_DAEMON:
            return "GitDaemon";
        case SERVER::SSH:
            return "Ssh";
        case SERVER::HTTP:
            return "Http";
    }

    return "Unknown";
}


SERVED_REPO ServeRepo( SERVER aServer, const fs::path& aLocalRoot, const std::string& aName,
                       const std::map<std::string, std::string>& aFiles )
{
    SERVED_REPO served;

    // The folder has to be known before the repository is made. aLocalRoot serves the first two
    // kinds only; the others must lie under their server's root to be reachable.
    switch( aServer )
    {
        case SERVER::PATH:
        case SERVER::FILE_URL:
            served.bare = aLocalRoot / aName;
            break;
        case SERVER::GIT_DAEMON:
            served.bare = ostrel_test::GIT_DAEMON::Shared().Root() / aName;
            break;
        case SERVER::SSH:
            served.bare = ostrel_test::SSH_SERVER::Shared().Root() / aName;
            break;
        case SERVER::HTTP:
            served.bare = ostrel_test::HTTP_GIT_SERVER::Shared().Root() / aName;
            break;
    }

    // The shared servers outlive a test: a repeated run of it (--gtest_repeat)
    // gets a fresh repository, not the one its first run left behind.
    fs::remove_all( served.bare );
    ostrel_test::MakeBareRepo( served.bare, aFiles );

    switch( aServer )
    {
        case SERVER::PATH:
            served.url = served.bare.string();
            break;
        case SERVER::FILE_URL:
            served.url = ostrel_test::FileUrl( served.bare );
            break;
        case SERVER::GIT_DAEMON:
            // The daemon and the HTTP server build the URL from the name below their root, while
            // the SSH URL is built from the full path.
            served.url = ostrel_test::GIT_DAEMON::Shared().Url( aName );
            break;
        case SERVER::SSH:
            served.url = ostrel_test::SSH_SERVER::Shared().Url( served.bare );
            break;
        case SERVER::HTTP:
            served.url = ostrel_test::HTTP_GIT_SERVER::Shared().Url( aName );
            break;
    }

    return served;
}


std::vector<ostrel_test::HTTP_GIT_SERVER::REQUEST> SharedHttpRequests( const std::string& aName )
{
    std::vector<ostrel_test::HTTP_GIT_SERVER::REQUEST> mine;

    for( const ostrel_test::HTTP_GIT_SERVER::REQUEST& request :
         ostrel_test::HTTP_GIT_SERVER::Shared().Requests() )
    {
        // The shared server logs requests of other tests too. The slashes on both sides make the
        // name match whole: "repo" takes "/repo/info/refs" but not "/repo2/info/refs".
        if( request.path.starts_with( "/" + aName + "/" ) )
            mine.push_back( request );
    }

    return mine;
}

} // namespace transport_test
