// What every operation answers before and without the network, when the
// remote is missing, when it is cancelled, and how real failures met on the
// way are classified.

#include "common/git/vegit_error_info.h"
#include "common/git/vegit_failure.h"
#include "tests/transport/transport_fixture.h"

namespace transport_test
{
namespace
{

// A host name whose lookup fails inside the resolver library, before any
// query leaves the machine: one label longer than DNS allows.
const std::string UNRESOLVABLE = std::string( 64, 'a' ) + ".invalid";


// Only the two names are filled in; the other fields of the update keep their defaults. The tests
// here use it where the push is expected to fail, so nothing is ever written to a real main.
GIT_REF_UPDATE MainToMain()
{
    GIT_REF_UPDATE update;
    update.source = wxS( "refs/heads/main" );
    update.destination = wxS( "refs/heads/main" );
    return update;
}


class FAILURES_TEST : public TRANSPORT_TEST
{
protected:
    // Runs Check on a detached remote of the URL with a fresh client.
    struct OUTCOME
    {
        int                  code = 0;
        // A copy of what the transport recorded. The transport is gone by the time a test looks at
        // it.
        VEGIT_ERROR_INFO     error;
        VEGIT_FAILURE_REPORT report;
    };

    // The remote is anonymous, so no repository or configuration stands behind it and the URL
    // alone decides the outcome. aOperation changes only how the failure is reported; the call
    // made is Check either way.
    OUTCOME CheckUrl( const std::string& aUrl, VEGIT_OPERATION aOperation = VEGIT_OP_CONNECT )
    {
        git_remote* remote = nullptr;
        EXPECT_GIT_OK( git_remote_create_anonymous( &remote, nullptr, aUrl.c_str() ) );

        std::unique_ptr<CLIENT> client = Client( nullptr, aUrl );
        OUTCOME                 outcome;

        {
            // The inner scope ends the transport before git_remote_free below, because the
            // transport was handed the bare remote pointer. Error and report must therefore be
            // taken inside it.
            VEGIT::REMOTE_TRANSPORT transport( &client->session, remote, true );
            outcome.code = transport.Check();
            outcome.error = transport.Error();
            outcome.report = client->session.ReportTransferFailure( outcome.error, aOperation,
                                                                    wxS( "origin" ) );
        }

        git_remote_free( remote );
        return outcome;
    }
};


// The first half of the loop runs in both rounds and covers calls with nothing to do, which must
// succeed even on a cancelled session. The second half runs only when cancelled and covers calls
// that would need the network.
TEST_F( FAILURES_TEST, EmptyListsAnswerAtOnceAndACancelledSessionConnectsToNothing )
{
    // Nothing listens there: an operation that connected would fail otherwise.
    const std::string url =
            "git://127.0.0.1:" + std::to_string( ostrel_test::FreePort() ) + "/r.git";
    git_remote* remote = nullptr;
    ASSERT_GIT_OK( git_remote_create_anonymous( &remote, nullptr, url.c_str() ) );

    for( bool cancelled : { false, true } )
    {
        SCOPED_TRACE( cancelled ? "cancelled" : "not cancelled" );
        // Cancelling is done on the session, so each round gets its own client and the cancelled
        // round cannot affect the other.
        std::unique_ptr<CLIENT> client = Client( nullptr, url );

        if( cancelled )
            client->session.CancelThisOperation();

        VEGIT::REMOTE_TRANSPORT transport( &client->session, remote, true );

        // Both outputs start out filled, one with a stale entry and one with two results. Finding
        // them empty afterwards shows that the calls clear them even when they have nothing to
        // transfer.
        std::map<wxString, wxString> advertised{ { wxS( "stale" ), wxS( "1" ) } };
        std::vector<GIT_REF_RESULT>  results( 2 );

        EXPECT_GIT_OK( transport.FetchRefspecs( {}, true, true ) );
        EXPECT_GIT_OK( transport.DownloadRefspecs( {}, advertised ) );
        EXPECT_TRUE( advertised.empty() );
        EXPECT_EQ( RefPushResult::Updated, transport.PushRefs( {}, results ) );
        EXPECT_TRUE( results.empty() );
        // The cancelled session must not leave an error behind either: with no work there was
        // nothing to cancel.
        EXPECT_EQ( 0, transport.Error().code );

        // Without the cancellation the calls below would really try the closed port and fail for
        // another reason.
        if( !cancelled )
            continue;

        const std::vector<wxString> refspecs = { wxS( "refs/heads/main" ) };
        // GIT_EUSER is libgit2's code for an operation stopped by the caller. A connection attempt
        // to the closed port would give a different error, so this code also shows that none was
        // made. PushRefs and ReadRemoteRef return no code and answer with Failed and an empty
        // optional instead.
        EXPECT_EQ( GIT_EUSER, transport.Check() );
        EXPECT_EQ( GIT_EUSER, transport.Fetch( nullptr ) );
        EXPECT_EQ( GIT_EUSER, transport.FetchRefspecs( refspecs, false, false ) );
        EXPECT_EQ( GIT_EUSER, transport.DownloadRefspecs( refspecs, advertised ) );
        EXPECT_EQ( GIT_EUSER,
                   transport.Push( [] { return wxString( wxS( "refs/heads/main" ) ); } ) );
        EXPECT_EQ( RefPushResult::Failed, transport.PushRefs( { MainToMain() }, results ) );
        EXPECT_FALSE( transport.ReadRemoteRef( wxS( "refs/heads/main" ) ).has_value() );

        git_repository* cloned = nullptr;
        EXPECT_EQ( GIT_EUSER, transport.Clone( wxString::FromUTF8( url ), W( m_dir / "clone" ),
                                               &cloned, false, nullptr ) );
        // A refused clone leaves neither a repository to free nor a half-made folder on disk.
        EXPECT_EQ( nullptr, cloned );
        EXPECT_FALSE( fs::exists( m_dir / "clone" ) );

        EXPECT_EQ( GIT_EUSER, transport.Error().code );
        EXPECT_EQ( VEGIT_FAILURE_CANCELLED,
                   client->session
                           .ReportTransferFailure( transport.Error(), VEGIT_OP_CONNECT,
                                                   wxS( "origin" ) )
                           .kind );
    }

    // Freed once for both rounds, after the transports that used it have gone out of scope with
    // the loop body.
    git_remote_free( remote );
}


TEST_F( FAILURES_TEST, AMissingLocalRepositoryFailsEveryOperationWithItsPath )
{
    // The parent folder is missing too, so no step can find even part of the path.
    const fs::path missing = m_dir / "no such folder" / "repo.git";

    for( const std::string& url : { missing.string(), "file://" + missing.string() } )
    {
        SCOPED_TRACE( url );
        git_remote* remote = nullptr;
        ASSERT_GIT_OK( git_remote_create_anonymous( &remote, nullptr, url.c_str() ) );
        std::unique_ptr<CLIENT> client = Client( nullptr, url );
        VEGIT::REMOTE_TRANSPORT transport( &client->session, remote, true );
        const std::string       text = "could not find repository at '" + missing.string() + "'";

        std::map<wxString, wxString> advertised;
        std::vector<GIT_REF_RESULT>  results;
        const std::vector<wxString>  refspecs = { wxS( "refs/heads/main" ) };

        EXPECT_EQ( GIT_ENOTFOUND, transport.Check() );
        EXPECT_EQ( text, U( transport.Error().message ) );
        EXPECT_EQ( GIT_ERROR_REPOSITORY, transport.Error().errorClass );
        EXPECT_EQ( GIT_ENOTFOUND, transport.Fetch( nullptr ) );
        EXPECT_EQ( GIT_ENOTFOUND, transport.FetchRefspecs( refspecs, false, false ) );
        EXPECT_EQ( GIT_ENOTFOUND, transport.DownloadRefspecs( refspecs, advertised ) );
        EXPECT_EQ( RefPushResult::Failed, transport.PushRefs( { MainToMain() }, results ) );
        // PushRefs says only Failed, so the reason has to be read from the error it leaves.
        EXPECT_EQ( text, U( transport.Error().message ) );

        const VEGIT_FAILURE_REPORT report = client->session.ReportTransferFailure(
                transport.Error(), VEGIT_OP_PUSH, wxS( "origin" ) );
        EXPECT_EQ( VEGIT_FAILURE_NO_REPOSITORY, report.kind );
        EXPECT_EQ( VEGIT::NoRepositoryAt( W( missing ) ), report.summary );

        git_repository* cloned = nullptr;
        // Clone is given the address itself and not the remote, yet must end in the same code and
        // text.
        EXPECT_EQ( GIT_ENOTFOUND, transport.Clone( wxString::FromUTF8( url ), W( m_dir / "clone" ),
                                                   &cloned, false, nullptr ) );
        EXPECT_EQ( text, U( transport.Error().message ) );
        git_remote_free( remote );
    }
}


TEST_F( FAILURES_TEST, RealFailuresAreClassifiedByTheTextsLibgit2AndLibssh2Give )
{
    const int         closed = ostrel_test::FreePort();
    const int         daemonPort = ostrel_test::GIT_DAEMON::Shared().Port();
    const std::string user = ostrel_test::LoginUser();

    struct CASE
    {
        std::string   url;
        VEGIT_FAILURE kind;
    };

    // Each of the three protocols first meets a port where nobody listens and then a name that
    // cannot be looked up. The rest are servers that do answer, but with the wrong protocol or
    // without the repository.
    const CASE cases[] = {
        { "git://127.0.0.1:" + std::to_string( closed ) + "/r.git", VEGIT_FAILURE_NO_ANSWER },
        { "http://127.0.0.1:" + std::to_string( closed ) + "/r.git", VEGIT_FAILURE_NO_ANSWER },
        { "ssh://" + user + "@127.0.0.1:" + std::to_string( closed ) + "/r.git",
          VEGIT_FAILURE_NO_ANSWER },
        { "git://" + UNRESOLVABLE + "/r.git", VEGIT_FAILURE_SERVER_NOT_FOUND },
        { "http://" + UNRESOLVABLE + "/r.git", VEGIT_FAILURE_SERVER_NOT_FOUND },
        { "ssh://" + user + "@" + UNRESOLVABLE + "/r.git", VEGIT_FAILURE_SERVER_NOT_FOUND },
        // Servers that do not speak the protocol asked for.
        { "ssh://" + user + "@127.0.0.1:" + std::to_string( daemonPort ) + "/r.git",
          VEGIT_FAILURE_NO_ANSWER },
        { "http://127.0.0.1:" + std::to_string( daemonPort ) + "/r.git", VEGIT_FAILURE_NO_ANSWER },
        { ostrel_test::GIT_DAEMON::Shared().Url( "missing.git" ), VEGIT_FAILURE_NO_REPOSITORY },
        // sshd runs the server's git, which words the refusal itself.
        { ostrel_test::SSH_SERVER::Shared().Url( m_dir / "missing.git" ),
          VEGIT_FAILURE_SERVER_REFUSED },
    };

    // Host trust and the login key must be in place before the loop, or the last case would stop
    // at the ssh login instead of reaching the missing repository.
    TrustSSHServer();
    SSHKey( "id_ed25519", true );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.url );
        const OUTCOME outcome = CheckUrl( c.url );
        // The exact code is left open, since only the kind is promised; code, class and text are
        // printed when the kind is wrong.
        EXPECT_LT( outcome.code, 0 );
        EXPECT_EQ( c.kind, outcome.report.kind )
                << "code " << outcome.error.code << ", class " << outcome.error.errorClass << ": "
                << U( outcome.error.message );
    }
}

// Needs no server and no fixture: the errors are built by hand and go straight to the classifier.
TEST( FAILURE_PHRASES, TextsOfLibgit2sOwnHttpClientAndOfGitDaemonNotMetAbove )
{
    struct CASE
    {
        const char*   message;
        VEGIT_FAILURE kind;
    };

    const CASE cases[] = {
        { "error sending data to socket: Broken pipe", VEGIT_FAILURE_NO_ANSWER },
        { "remote error: access denied or repository not exported: /r.git",
          VEGIT_FAILURE_NO_REPOSITORY },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.message );
        VEGIT_ERROR_INFO error;
        // Code, class and context are the same for both cases, so the message text alone must lead
        // to the different kinds.
        error.code = -1;
        error.errorClass = GIT_ERROR_NET;
        error.message = wxString::FromUTF8( c.message );

        VEGIT_FAILURE_CONTEXT context;
        context.remoteUrl = wxS( "git://git.example.com/r.git" );
        EXPECT_EQ( c.kind, VEGIT::DescribeGitFailure( error, VEGIT_AUTH_ATTEMPT(), context ).kind );
    }
}

} // namespace
} // namespace transport_test
