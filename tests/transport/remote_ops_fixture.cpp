/*
 * Builds both sides of a remote operation: a bare repository on a server, a teammate who works on
 * it through the git command line, and a local repository made by the back end under test.
 * UseServer decides where later Serve calls put repositories, and FreshRepository then takes the
 * URL of a served one. What FreshRepository makes is collected in m_owned and freed in TearDown
 * before the back end is uninstalled.
 */
#include "tests/transport/remote_ops_fixture.h"

namespace transport_test
{

void REMOTE_OPS_TEST::SetUp()
{
    TRANSPORT_TEST::SetUp();
    SetGitBackend( &m_backend );
}


void REMOTE_OPS_TEST::UseServer( SERVER aServer )
{
    m_server = aServer;

    // The key gets the client past the login and the known_hosts entry gets it past the host key
    // check; without either, an SSH connection fails.
    if( aServer == SERVER::SSH )
    {
        SSHKey( "id_ed25519", true );
        TrustSSHServer();
    }
}


void REMOTE_OPS_TEST::TearDown()
{
    for( git_repository* repo : m_owned )
        git_repository_free( repo );

    SetGitBackend( nullptr );
    TRANSPORT_TEST::TearDown();
}


SERVED_REPO REMOTE_OPS_TEST::Serve( const std::string&                        aName,
                                    const std::map<std::string, std::string>& aFiles )
{
    // The servers' roots outlive a test when the program runs them all.
    static int served = 0;
    // Two first calls with "repo" give "1-repo" and "2-repo".
    return ServeRepo( m_server, m_dir.Path(), std::to_string( ++served ) + "-" + aName, aFiles );
}


fs::path REMOTE_OPS_TEST::Teammate( const SERVED_REPO& aServed, const std::string& aName )
{
    const fs::path theirs = m_dir / aName;
    ostrel_test::Git( m_dir.Path(), { "clone", "-q", aServed.bare.string(), theirs.string() } );
    return theirs;
}


std::string REMOTE_OPS_TEST::TheirPush( const fs::path& aTheirs, const std::string& aFile,
                                        const std::string& aContent, const std::string& aBranch )
{
    const std::string id = CommitIn( aTheirs, aFile, aContent );
    // The full ref name lets the push create a branch the server lacks, whatever branch the clone
    // has checked out.
    ostrel_test::Git( aTheirs, { "push", "-q", "origin", "HEAD:refs/heads/" + aBranch } );
    return id;
}


git_repository* REMOTE_OPS_TEST::FreshRepository( const std::string& aName,
                                                  const std::string& aUrl )
{
    const fs::path   path = m_dir / aName;
    VEGIT_COMMON     common( nullptr, W( path ) );
    GIT_INIT_HANDLER init( &common );

    EXPECT_OPERATION( m_backend.InitializeRepository( &init, W( path ) ), InitResult::Initialized,
                      init );

    RemoteConfig remote;
    remote.url = wxString::FromUTF8( aUrl );
    EXPECT_OPERATION( m_backend.SetupRemote( &init, remote ), true, init );

    // The repository is used after the local VEGIT_COMMON is gone, so the fixture frees it.
    m_owned.push_back( common.GetRepo() );
    return common.GetRepo();
}


std::unique_ptr<VEGIT_COMMON> REMOTE_OPS_TEST::State( git_repository* aRepo )
{
    return std::make_unique<VEGIT_COMMON>( aRepo, W( WorkingFolder( aRepo ) ) );
}


fs::path REMOTE_OPS_TEST::WorkingFolder( git_repository* aRepo )
{
    // libgit2 ends this path with a slash, which is all parent_path() drops: "/tmp/work/" becomes
    // "/tmp/work". A bare repository has no such path.
    return fs::path( git_repository_workdir( aRepo ) ).parent_path();
}


std::string REMOTE_OPS_TEST::LocalConfig( const fs::path& aRepo, const std::string& aKey )
{
    // git exits with 1 for an unset key, which is a valid answer here.
    std::string value =
            ostrel_test::Git( aRepo, { "config", "--local", "--get", aKey }, false ).out;

    while( !value.empty() && value.back() == '\n' )
        value.pop_back();

    return value;
}


std::string REMOTE_OPS_TEST::NewestError( const VEGIT_ERRORS& aErrors )
{
    const std::vector<wxString>& messages = aErrors.GetErrorStrings();
    return messages.empty() ? std::string() : U( messages.back() );
}


std::vector<std::string> REMOTE_OPS_TEST::Log( const fs::path& aRepo, const std::string& aRevision )
{
    // The "--" keeps git from taking the revision for a file of the same name.
    return vegit_test::Lines(
            ostrel_test::GitOut( aRepo, { "log", "--format=%H %s", aRevision, "--" } ) );
}

} // namespace transport_test
