/*
 * Sets up a served repository with a clone of it, and drives the remote access object on that
 * clone for the tests. Serve() comes before Fetch(), which works on the m_repo that Serve() opens.
 * Push outcomes are gathered in m_heard, in the order in which they arrive.
 */
#include "tests/zvr_remote/remote_fixture.h"

#include "veapi/workspace_requests.pb.h"

namespace zvr_remote_test
{

std::string RepoName()
{
    // Null outside a running test, so this can be called only from a test or its set-up.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string                name = std::string( info->test_suite_name() ) + "-" + info->name();

    // Parameterised names carry "/", which a repository name may not.
    for( char& c : name )
    {
        // For example "Cases/PUSH_BRANCH" becomes "Cases-PUSH_BRANCH".
        if( c == '/' )
            c = '-';
    }

    return name + ".git";
}


void REMOTE_TEST::Serve( SERVER aServer )
{
    m_served =
            transport_test::ServeRepo( aServer, m_dir.Path(), RepoName(), { { "a.txt", "a\n" } } );
    m_work = m_dir / "work";
    m_repo = WorkingClone( m_served.bare, m_served.url, "work" );
}


void REMOTE_TEST::SignIn( const std::map<std::string, std::string>& aFields )
{
    veapi::zvr::Credentials credentials;

    for( const auto& [key, value] : aFields )
        ( *credentials.mutable_fields() )[key] = value;

    remote.SetCredentials( credentials.fields() );
}


veapi::workspace::WorkspaceError REMOTE_TEST::Fetch()
{
    return remote.Transfer( m_repo, "origin", []( VEGIT::REMOTE_TRANSPORT& aTransport ) {
        // The "+" lets a tracking branch move even when the server's branch was rewritten.
        return aTransport.FetchRefspecs( { wxS( "+refs/heads/*:refs/remotes/origin/*" ) }, false,
                                         false );
    } );
}


void REMOTE_TEST::ListenToPushOutcomes()
{
    remote.SetPushOutcomeListener( [this]( const std::vector<GIT_REF_UPDATE>& aUpdates,
                                           veapi::workspace::PermissionState  aState ) {
        m_heard.emplace_back( aUpdates.size(), aState );
    } );
}

} // namespace zvr_remote_test
