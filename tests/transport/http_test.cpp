// The transport over git's smart HTTP: passwords and where they may go, the
// server's refusals, and what reaches the caller of a refused push.

#include "common/git/vegit_failure.h"
#include "tests/git/trace_capture.h"
#include "tests/transport/transport_fixture.h"

namespace transport_test
{
namespace
{

using ostrel_test::HTTP_GIT_SERVER;

class HTTP_TEST : public TRANSPORT_TEST
{
protected:
    // A repository on the shared server, its working clone and the clone's
    // client with the server's credentials.
    void Serve( const std::string& aName )
    {
        m_name = aName;
        m_served = ServeRepo( SERVER::HTTP, m_dir.Path(), aName, { { "a.txt", "a\n" } } );
        m_repo = WorkingClone( m_served.bare, m_served.url, "work" );
        m_client = Client( m_repo, m_served.url );
    }

    std::vector<HTTP_GIT_SERVER::REQUEST> Requests( const std::string& aName ) const
    {
        return SharedHttpRequests( aName );
    }

    std::string             m_name;
    SERVED_REPO             m_served;
    git_repository*         m_repo = nullptr;
    std::unique_ptr<CLIENT> m_client;
};


TEST_F( HTTP_TEST, ARefusedOrMissingPasswordIsACredentialFailureAndGoesOutOnce )
{
    struct CASE
    {
        const char*   user;
        const char*   password;
        VEGIT_FAILURE kind;
        bool          passwordSent;
        size_t        requestsWithPassword;
    };

    const CASE cases[] = {
        { "tester", "wrong", VEGIT_FAILURE_PASSWORD_REFUSED, true, 1 },
        { "tester", "", VEGIT_FAILURE_PASSWORD_NEEDED, false, 0 },
        { "", "", VEGIT_FAILURE_PASSWORD_NEEDED, false, 0 },
    };

    int round = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( std::string( "user '" ) + c.user + "', password '" + c.password + "'" );

        const std::string name = "refused" + std::to_string( round++ ) + ".git";
        ostrel_test::MakeBareRepo( HTTP_GIT_SERVER::Shared().Root() / name, { { "a", "a" } } );

        git_remote* remote = nullptr;
        ASSERT_GIT_OK( git_remote_create_anonymous(
                &remote, nullptr, HTTP_GIT_SERVER::Shared().Url( name ).c_str() ) );

        CLIENT client( nullptr );
        client.common.SetRemote( wxString::FromUTF8( HTTP_GIT_SERVER::Shared().Url( name ) ) );
        client.common.SetUsername( wxString::FromUTF8( c.user ) );
        client.common.SetPassword( wxString::FromUTF8( c.password ) );

        VEGIT::REMOTE_TRANSPORT transport( &client.session, remote, true );
        EXPECT_EQ( GIT_EAUTH, transport.Check() );
        EXPECT_EQ( "Unable to authenticate", U( transport.Error().message ) );
        EXPECT_EQ( c.passwordSent, client.session.AuthAttempt().passwordSent );
        EXPECT_TRUE( client.session.WasAuthFailure() );

        const VEGIT_FAILURE_REPORT report = client.session.ReportTransferFailure(
                transport.Error(), VEGIT_OP_CONNECT, wxS( "origin" ) );
        EXPECT_EQ( c.kind, report.kind ) << U( report.summary );
        EXPECT_TRUE( VEGIT::IsCredentialFailure( report.kind ) );

        size_t withPassword = 0;

        for( const HTTP_GIT_SERVER::REQUEST& request : Requests( name ) )
            withPassword += request.password.empty() ? 0 : 1;

        EXPECT_EQ( c.requestsWithPassword, withPassword );
        git_remote_free( remote );
    }
}


TEST_F( HTTP_TEST, AForbiddenPushIsThePushRefusalKind )
{
    Serve( "forbidden.git" );
    HTTP_GIT_SERVER::Shared().DenyPushes( m_name );
    CommitIn( m_dir / "work", "b.txt", "b\n" );
    const std::string before = RefIn( m_served.bare, "refs/heads/main" );

    VEGIT::REMOTE_TRANSPORT transport( &m_client->session, Origin( m_repo ), true );
    EXPECT_GIT_OK( transport.Check() ); // reading is allowed

    const int rc =
            transport.Push( [] { return wxString( wxS( "refs/heads/main:refs/heads/main" ) ); } );
    EXPECT_LT( rc, 0 );

    const VEGIT_FAILURE_REPORT report = m_client->session.ReportTransferFailure(
            transport.Error(), VEGIT_OP_PUSH, wxS( "origin" ) );
    EXPECT_EQ( VEGIT_FAILURE_PUSH_REFUSED, report.kind ) << U( transport.Error().message );
    EXPECT_EQ( before, RefIn( m_served.bare, "refs/heads/main" ) );

    // A fetch of an address the server does not know is "no repository".
    const std::string       missingUrl = HTTP_GIT_SERVER::Shared().Url( "missing.git" );
    git_remote*             missing = nullptr;
    std::unique_ptr<CLIENT> client = Client( m_repo, missingUrl );
    ASSERT_GIT_OK( git_remote_create_anonymous( &missing, m_repo, missingUrl.c_str() ) );

    VEGIT::REMOTE_TRANSPORT missingTransport( &client->session, missing, true );
    EXPECT_LT( missingTransport.Check(), 0 );
    EXPECT_EQ( VEGIT_FAILURE_NO_REPOSITORY,
               client->session
                       .ReportTransferFailure( missingTransport.Error(), VEGIT_OP_GET_CHANGES,
                                               wxS( "origin" ) )
                       .kind )
            << U( missingTransport.Error().message );
    git_remote_free( missing );
}


TEST_F( HTTP_TEST, AHooksRefusalReachesTheCallerWithoutEscapesOrDirectionOverrides )
{
    Serve( "hooked.git" );
    ostrel_test::RejectReference( m_served.bare, "refs/heads/main",
                                  "\x1b[31mmain is frozen\x1b[0m\xe2\x80\xae until Friday\n" );
    CommitIn( m_dir / "work", "b.txt", "b\n" );

    VEGIT::REMOTE_TRANSPORT transport( &m_client->session, Origin( m_repo ), true );
    EXPECT_LT(
            transport.Push( [] { return wxString( wxS( "refs/heads/main:refs/heads/main" ) ); } ),
            0 );

    const VEGIT_FAILURE_REPORT report = m_client->session.ReportTransferFailure(
            transport.Error(), VEGIT_OP_PUSH, wxS( "origin" ) );
    const std::string server = "127.0.0.1:" + std::to_string( HTTP_GIT_SERVER::Shared().Port() );

    EXPECT_EQ( VEGIT_FAILURE_SERVER_REFUSED, report.kind );
    EXPECT_EQ( server + " refused the push: main is frozen until Friday", U( report.summary ) );
    EXPECT_EQ( std::string::npos, U( report.details ).find( "\x1b" ) );
    EXPECT_EQ( std::string::npos, U( report.details ).find( "\xe2\x80\xae" ) );
    EXPECT_NE( std::string::npos,
               U( report.details ).find( "refs/heads/main: pre-receive hook declined" ) )
            << U( report.details );
}


TEST_F( HTTP_TEST, ARedirectToAnotherHostGetsNoPassword )
{
    HTTP_GIT_SERVER elsewhere( "127.0.0.2" );
    ostrel_test::MakeBareRepo( elsewhere.Root() / "moved.git", { { "a", "a" } } );

    HTTP_GIT_SERVER& server = HTTP_GIT_SERVER::Shared();
    ostrel_test::MakeBareRepo( server.Root() / "moving.git", { { "a", "a" } } );
    server.RedirectTo( "moving.git", elsewhere.Url( "moved.git" ) );

    struct CASE
    {
        const char* what;
        std::string url;
        bool        signedIn;
        bool        followed; // the other host was asked at all
    };

    const CASE cases[] = {
        { "a session with a password", server.Url( "moving.git" ), true, false },
        { "a password in the address", server.Url( "moving.git", "tester:s3cret-pass" ), false,
          false },
        { "no credentials at all", server.Url( "moving.git" ), false, true },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        const size_t before = elsewhere.Requests().size();

        git_remote* remote = nullptr;
        ASSERT_GIT_OK( git_remote_create_anonymous( &remote, nullptr, c.url.c_str() ) );

        CLIENT client( nullptr );
        client.common.SetRemote( wxString::FromUTF8( c.url ) );

        if( c.signedIn )
        {
            client.session.ownUser = wxString::FromUTF8( server.User() );
            client.session.ownPassword = wxString::FromUTF8( server.Password() );
        }

        VEGIT::REMOTE_TRANSPORT transport( &client.session, remote, true );
        EXPECT_LT( transport.Check(), 0 );

        const std::vector<HTTP_GIT_SERVER::REQUEST> requests = elsewhere.Requests();
        EXPECT_EQ( c.followed, requests.size() > before ) << U( transport.Error().message );

        for( size_t i = before; i < requests.size(); ++i )
            EXPECT_EQ( "", requests[i].password ) << requests[i].path;

        git_remote_free( remote );
    }
}


TEST_F( HTTP_TEST, AnEmbeddedPasswordServesButIsNeverTracedShownOrStored )
{
    HTTP_GIT_SERVER& server = HTTP_GIT_SERVER::Shared();
    ostrel_test::MakeBareRepo( server.Root() / "embedded.git", { { "a.txt", "a\n" } } );
    const std::string secret = server.Password();
    const std::string url = server.Url( "embedded.git", server.User() + ":" + secret );

    vegit_test::TRACE_CAPTURE trace;

    // A clone with the password in its address and no credentials of the
    // session's own.
    {
        CLIENT                  client( nullptr );
        VEGIT::REMOTE_TRANSPORT transport( &client.session, nullptr, true );
        git_repository*         cloned = nullptr;
        ASSERT_GIT_OK( transport.Clone( wxString::FromUTF8( url ), W( m_dir / "cloned" ), &cloned,
                                        false, nullptr ) );

        // A fetch from the same address, into FETCH_HEAD and a logged reference.
        git_remote* anonymous = nullptr;
        ASSERT_GIT_OK( git_remote_create_anonymous( &anonymous, cloned, url.c_str() ) );
        VEGIT::REMOTE_TRANSPORT fetching( &client.session, anonymous, true );
        EXPECT_GIT_OK( fetching.FetchRefspecs( { wxS( "+refs/heads/*:refs/remotes/fetched/*" ) },
                                               false, true ) );
        EXPECT_NE( "", RefIn( m_dir / "cloned", "refs/remotes/fetched/main" ) );

        git_remote_free( anonymous );
        git_repository_free( cloned );
    }

    ostrel_test::COMMAND_RESULT grep =
            ostrel_test::Run( { "grep", "-rl", secret, ( m_dir / "cloned" ).string() } );
    EXPECT_EQ( "", grep.out ) << "the password was stored";

    // A wrong embedded password fails without showing it.
    const std::string wrongUrl = server.Url( "embedded.git", server.User() + ":wr0ng-secret" );
    git_remote*       remote = nullptr;
    ASSERT_GIT_OK( git_remote_create_anonymous( &remote, nullptr, wrongUrl.c_str() ) );

    CLIENT                  client( nullptr );
    VEGIT::REMOTE_TRANSPORT transport( &client.session, remote, true );
    EXPECT_EQ( GIT_EAUTH, transport.Check() );

    const VEGIT_FAILURE_REPORT report = client.session.ReportTransferFailure(
            transport.Error(), VEGIT_OP_CONNECT, wxS( "origin" ) );
    const std::string texts =
            U( transport.Error().message ) + U( report.summary ) + U( report.details );
    EXPECT_EQ( std::string::npos, texts.find( "wr0ng-secret" ) ) << texts;

    for( const std::string& line : trace.Lines() )
    {
        EXPECT_EQ( std::string::npos, line.find( secret ) ) << line;
        EXPECT_EQ( std::string::npos, line.find( "wr0ng-secret" ) ) << line;
    }

    git_remote_free( remote );
}


TEST_F( HTTP_TEST, OwnCredentialsReplaceTheUserInformationOfTheAddress )
{
    HTTP_GIT_SERVER& server = HTTP_GIT_SERVER::Shared();
    ostrel_test::MakeBareRepo( server.Root() / "own.git", { { "a.txt", "a\n" } } );
    const std::string url = server.Url( "own.git", server.User() + ":stale-secret" );

    git_remote* remote = nullptr;
    ASSERT_GIT_OK( git_remote_create_anonymous( &remote, nullptr, url.c_str() ) );

    CLIENT client( nullptr );
    client.common.SetRemote( wxString::FromUTF8( url ) );

    // Without credentials of its own the address's stale password is offered
    // (and refused); with them it never goes out.
    for( bool own : { false, true } )
    {
        SCOPED_TRACE( own ? "own credentials" : "none of its own" );

        if( own )
        {
            client.session.ownUser = wxString::FromUTF8( server.User() );
            client.session.ownPassword = wxString::FromUTF8( server.Password() );
        }

        const size_t            before = Requests( "own.git" ).size();
        VEGIT::REMOTE_TRANSPORT transport( &client.session, remote, true );
        EXPECT_EQ( own ? 0 : GIT_EAUTH, transport.Check() );

        size_t     stale = 0;
        const auto requests = Requests( "own.git" );

        for( size_t i = before; i < requests.size(); ++i )
            stale += requests[i].password == "stale-secret" ? 1 : 0;

        EXPECT_EQ( own ? 0u : 1u, stale );
    }

    // A session that may not authenticate sends nothing at all.
    client.session.mayAuthenticate = false;
    VEGIT::REMOTE_TRANSPORT transport( &client.session, remote, true );
    EXPECT_EQ( GIT_EAUTH, transport.Check() );
    EXPECT_EQ( "Unable to authenticate", U( transport.Error().message ) );
    EXPECT_EQ( "", Requests( "own.git" ).back().password );

    git_remote_free( remote );
}

} // namespace
} // namespace transport_test
