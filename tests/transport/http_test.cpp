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
        std::string user;     // signed in with the server's password, unless ""
        bool        followed; // the other host was asked at all
    };

    // A user name of spaces goes out as it is, so it counts as one.
    const CASE cases[] = {
        { "a session with a password", server.Url( "moving.git" ), server.User(), false },
        { "a user name of spaces", server.Url( "moving.git" ), "   ", false },
        { "a password in the address", server.Url( "moving.git", "tester:s3cret-pass" ), "",
          false },
        { "no credentials at all", server.Url( "moving.git" ), "", true },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        const size_t before = elsewhere.Requests().size();

        git_remote* remote = nullptr;
        ASSERT_GIT_OK( git_remote_create_anonymous( &remote, nullptr, c.url.c_str() ) );

        CLIENT client( nullptr );
        client.common.SetRemote( wxString::FromUTF8( c.url ) );

        if( !c.user.empty() )
        {
            client.session.ownUser = wxString::FromUTF8( c.user );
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


// libgit2 told to follow no redirect still follows one to the same host name,
// whatever the port: the server there is another all the same, and no
// credential may reach it.
TEST_F( HTTP_TEST, NoCredentialReachesAnotherPortOfTheSameHostARedirectLeadsTo )
{
    HTTP_GIT_SERVER elsewhere;
    ostrel_test::MakeBareRepo( elsewhere.Root() / "moved.git", { { "a", "a" } } );

    Serve( "hopping.git" );
    CommitIn( m_dir / "work", "b.txt", "b\n" );

    HTTP_GIT_SERVER& server = HTTP_GIT_SERVER::Shared();
    server.RedirectTo( m_name, elsewhere.Url( "moved.git" ) );

    const std::string named = "http://127.0.0.1:" + std::to_string( server.Port() );
    const std::string other = "http://127.0.0.1:" + std::to_string( elsewhere.Port() );

    struct CASE
    {
        const char* what;
        std::string userInfo; // written into the address
        std::string ownUser;
        std::string ownPassword;
    };

    const CASE cases[] = {
        { "a signed-in user", "", server.User(), server.Password() },
        { "a user name of spaces", "", "  ", server.Password() },
        { "a password in the address", server.User() + ":" + server.Password(), "", "" },
    };

    // A clone is given the address; the others reach it through the remote.
    using OPERATION = std::function<int( VEGIT::REMOTE_TRANSPORT&, const std::string& aUrl,
                                         const fs::path& aFolder )>;

    const std::pair<const char*, OPERATION> operations[] = {
        { "check", []( VEGIT::REMOTE_TRANSPORT& aTransport, const std::string&,
                       const fs::path& ) { return aTransport.Check(); } },
        { "fetch",
          []( VEGIT::REMOTE_TRANSPORT& aTransport, const std::string&, const fs::path& ) {
              return aTransport.FetchRefspecs( { wxS( "+refs/heads/*:refs/remotes/hop/*" ) }, false,
                                               true );
          } },
        { "push",
          []( VEGIT::REMOTE_TRANSPORT& aTransport, const std::string&, const fs::path& ) {
              return aTransport.Push(
                      [] { return wxString( wxS( "refs/heads/main:refs/heads/main" ) ); } );
          } },
        { "clone",
          []( VEGIT::REMOTE_TRANSPORT& aTransport, const std::string& aUrl,
              const fs::path& aFolder ) {
              git_repository*               cloned = nullptr;
              const int                     rc = aTransport.Clone( wxString::FromUTF8( aUrl ), W( aFolder ), &cloned,
                                                                   false, nullptr );
              git_repository_free( cloned );
              return rc;
          } },
    };

    vegit_test::TRACE_CAPTURE trace;
    int                       round = 0;

    for( const CASE& c : cases )
    {
        for( const auto& [what, operation] : operations )
        {
            SCOPED_TRACE( std::string( c.what ) + ", " + what );
            const std::string url = server.Url( m_name, c.userInfo );
            const fs::path    folder = m_dir / ( "clone" + std::to_string( round++ ) );
            const size_t      before = elsewhere.Requests().size();
            const bool        cloning = std::string( what ) == "clone";

            git_remote* remote = nullptr;
            ASSERT_GIT_OK( git_remote_create_anonymous( &remote, m_repo, url.c_str() ) );

            CLIENT client( m_repo );
            client.common.SetRemote( wxString::FromUTF8( url ) );
            client.session.ownUser = wxString::FromUTF8( c.ownUser );
            client.session.ownPassword = wxString::FromUTF8( c.ownPassword );

            VEGIT::REMOTE_TRANSPORT transport( &client.session, cloning ? nullptr : remote, true );
            const int               rc = operation( transport, url, folder );

            EXPECT_LT( rc, 0 );
            EXPECT_NE( GIT_EAUTH, rc );

            const std::string message = U( transport.Error().message );
            EXPECT_NE( std::string::npos, message.find( named ) ) << message;
            EXPECT_NE( std::string::npos, message.find( other ) ) << message;

            // The other server's refusal is no refusal of the sign-in.
            EXPECT_FALSE( client.session.WasAuthFailure() );
            const VEGIT_FAILURE_REPORT report = client.session.ReportTransferFailure(
                    transport.Error(), cloning ? VEGIT_OP_CLONE : VEGIT_OP_CONNECT, wxS( "" ) );
            EXPECT_EQ( VEGIT_FAILURE_REDIRECTED, report.kind ) << U( report.summary );
            EXPECT_NE( std::string::npos, U( report.summary ).find( other ) )
                    << U( report.summary );

            const std::vector<HTTP_GIT_SERVER::REQUEST> requests = elsewhere.Requests();
            EXPECT_GT( requests.size(), before ) << "the redirect was not followed at all";

            for( size_t i = before; i < requests.size(); ++i )
            {
                EXPECT_EQ( "", requests[i].user ) << requests[i].path;
                EXPECT_EQ( "", requests[i].password ) << requests[i].path;
            }

            EXPECT_FALSE( fs::exists( folder ) );
            git_remote_free( remote );
        }
    }

    size_t refusals = 0;

    for( const std::string& line : trace.Lines() )
    {
        EXPECT_EQ( std::string::npos, line.find( server.Password() ) ) << line;
        refusals += line.starts_with( "Credentials refused: " ) ? 1 : 0;
    }

    EXPECT_EQ( std::size( cases ) * std::size( operations ), refusals );
}


// Where nothing needs protecting the redirect rule is the user's own.
TEST_F( HTTP_TEST, WithoutCredentialsTheUsersRedirectSettingDecides )
{
    HTTP_GIT_SERVER elsewhere( "127.0.0.2" );
    ostrel_test::MakeBareRepo( elsewhere.Root() / "moved.git", { { "a", "a" } } );

    Serve( "setting.git" );
    HTTP_GIT_SERVER::Shared().RedirectTo( m_name, elsewhere.Url( "moved.git" ) );
    const std::string url = HTTP_GIT_SERVER::Shared().Url( m_name );

    struct CASE
    {
        const char* setting; // nullptr: not set
        bool        followed;
    };

    const CASE cases[] = { { nullptr, true }, { "false", false }, { "true", true } };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.setting ? c.setting : "not set" );
        git_config* config = nullptr;
        ASSERT_GIT_OK( git_repository_config( &config, m_repo ) );

        if( c.setting )
            ASSERT_GIT_OK( git_config_set_string( config, "http.followRedirects", c.setting ) );
        else
            git_config_delete_entry( config, "http.followRedirects" );

        git_config_free( config );

        const size_t before = elsewhere.Requests().size();
        git_remote*  remote = nullptr;
        ASSERT_GIT_OK( git_remote_create_anonymous( &remote, m_repo, url.c_str() ) );

        CLIENT                  client( m_repo );
        VEGIT::REMOTE_TRANSPORT transport( &client.session, remote, true );
        EXPECT_LT( transport.Check(), 0 ); // the other server wants credentials

        EXPECT_EQ( c.followed, elsewhere.Requests().size() > before )
                << U( transport.Error().message );

        for( const HTTP_GIT_SERVER::REQUEST& request : elsewhere.Requests() )
            EXPECT_EQ( "", request.password );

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
