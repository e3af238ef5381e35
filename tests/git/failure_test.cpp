// How transfer failures are classified and worded: a table of (libgit2 error,
// what was offered, circumstances) to (kind, summary).

#include <gtest/gtest.h>

#include "common/git/vegit_error_info.h"
#include "common/git/vegit_failure.h"
#include "common/git/vegit_remote_url.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/ssh_test_keys.h"

using namespace VEGIT;

namespace
{

namespace fs = std::filesystem;

VEGIT_ERROR_INFO Error( int aCode, int aClass, const wxString& aMessage )
{
    VEGIT_ERROR_INFO error;
    error.code = aCode;
    error.errorClass = aClass;
    error.message = aMessage;
    return error;
}


VEGIT_FAILURE_CONTEXT Context( VEGIT_OPERATION aOperation, const wxString& aUrl,
                               const wxString& aName = wxS( "origin" ) )
{
    VEGIT_FAILURE_CONTEXT context;
    context.operation = aOperation;
    context.remoteUrl = aUrl;
    context.remoteName = aName;
    return context;
}


VEGIT_AUTH_ATTEMPT Offered( GIT_CONN_TYPE aKind, std::vector<wxString> aKeys = {} )
{
    VEGIT_AUTH_ATTEMPT attempt;
    attempt.kind = aKind;
    attempt.keysOffered = std::move( aKeys );
    return attempt;
}


HOST_KEY_FAILURE HostKey( KNOWN_HOST_STATE aState )
{
    HOST_KEY_FAILURE failure;
    failure.state = aState;
    failure.host = wxS( "git.example.com" );
    failure.port = 22;
    return failure;
}


struct CASE
{
    const char*           name;
    VEGIT_ERROR_INFO      error;
    VEGIT_AUTH_ATTEMPT    attempt;
    VEGIT_FAILURE_CONTEXT context;
    VEGIT_FAILURE         kind;
    wxString              summary;
};


class FAILURE_TEST : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new ostrel_test::TEMP_DIR();
        s_plainKey = vegit_test::MakeSSHKey( s_dir->Path() / "plain", "ed25519" ).string();
        s_lockedKey = vegit_test::MakeSSHKey( s_dir->Path() / "locked", "ed25519", "passphrase" )
                              .string();
    }

    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    static wxString Plain() { return wxString::FromUTF8( s_plainKey ); }
    static wxString Locked() { return wxString::FromUTF8( s_lockedKey ); }

    static void Check( const std::vector<CASE>& aCases )
    {
        for( const CASE& c : aCases )
        {
            const VEGIT_FAILURE_REPORT report = DescribeGitFailure( c.error, c.attempt, c.context );
            EXPECT_EQ( c.kind, report.kind ) << c.name;
            EXPECT_EQ( c.summary, report.summary ) << c.name;
            EXPECT_EQ( c.kind < 5, IsCredentialFailure( report.kind ) ) << c.name;
        }
    }

    static inline ostrel_test::TEMP_DIR* s_dir = nullptr;
    static inline std::string            s_plainKey, s_lockedKey;
};


const wxString SSH_URL = wxS( "ssh://git@git.example.com/team/repo.git" );
const wxString WEB_URL = wxS( "https://git.example.com/team/repo.git" );


TEST_F( FAILURE_TEST, CredentialKinds )
{
    VEGIT_AUTH_ATTEMPT passwordSent = Offered( GIT_CONN_HTTPS );
    passwordSent.passwordSent = true;

    VEGIT_AUTH_ATTEMPT lockedWithPassphrase = Offered( GIT_CONN_SSH, { Locked() } );
    lockedWithPassphrase.passphraseSent = true;

    VEGIT_AUTH_ATTEMPT probeAccepted = Offered( GIT_CONN_SSH, { Plain(), Locked() } );
    probeAccepted.acceptedEncryptedKey = Locked();

    VEGIT_AUTH_ATTEMPT probeRefused = Offered( GIT_CONN_SSH, { Locked() } );
    probeRefused.probeRefused = true;

    VEGIT_FAILURE_CONTEXT noAddress = Context( VEGIT_OP_CONNECT, wxEmptyString, wxS( "origin" ) );

    Check( {
            { "plain key refused",
              Error( GIT_EAUTH, GIT_ERROR_NET, wxS( "Unable to authenticate" ) ),
              Offered( GIT_CONN_SSH, { Plain() } ), Context( VEGIT_OP_CONNECT, SSH_URL ),
              VEGIT_FAILURE_SSH_KEY_REFUSED,
              wxS( "git.example.com did not accept the SSH key " ) + Plain()
                      + wxS( ". Check that " ) + Plain()
                      + wxS( ".pub is added to your account on git.example.com, or choose another "
                             "key." ) },
            { "locked key with a passphrase refused", Error( GIT_EAUTH, GIT_ERROR_NET, wxS( "x" ) ),
              lockedWithPassphrase, Context( VEGIT_OP_PUSH, SSH_URL ),
              VEGIT_FAILURE_SSH_KEY_REFUSED,
              wxS( "git.example.com did not accept the SSH key " ) + Locked()
                      + wxS( ". Check the key's passphrase, and that " ) + Locked()
                      + wxS( ".pub is added to your account on git.example.com." ) },
            { "accepted probe needs the passphrase", Error( GIT_EAUTH, GIT_ERROR_NET, wxS( "x" ) ),
              probeAccepted, Context( VEGIT_OP_GET_CHANGES, SSH_URL ),
              VEGIT_FAILURE_SSH_KEY_REFUSED,
              wxS( "The SSH key " ) + Locked()
                      + wxS( " requires a passphrase to connect to git.example.com." ) },
            { "refused probe", Error( GIT_EAUTH, GIT_ERROR_NET, wxS( "x" ) ), probeRefused,
              Context( VEGIT_OP_CONNECT, SSH_URL ), VEGIT_FAILURE_SSH_KEY_REFUSED,
              wxS( "git.example.com did not accept the SSH key " ) + Locked()
                      + wxS( ". Check that " ) + Locked()
                      + wxS( ".pub is added to your account on git.example.com, or choose another "
                             "key." ) },
            { "no key at all", Error( GIT_EAUTH, GIT_ERROR_NET, wxS( "Unable to authenticate" ) ),
              Offered( GIT_CONN_SSH ), Context( VEGIT_OP_CONNECT, SSH_URL ),
              VEGIT_FAILURE_NO_SSH_KEY,
              wxS( "git.example.com did not accept any SSH key. Ostrel found no key files, and "
                   "your SSH "
                   "agent offered none that git.example.com accepts. Create or choose a key, and "
                   "add its "
                   ".pub to your account on git.example.com." ) },
            { "attempt kind when there is no address",
              Error( GIT_EAUTH, GIT_ERROR_NET, wxS( "x" ) ), Offered( GIT_CONN_SSH ), noAddress,
              VEGIT_FAILURE_NO_SSH_KEY,
              wxS( "origin did not accept any SSH key. Ostrel found no key files, and your SSH "
                   "agent "
                   "offered none that origin accepts. Create or choose a key, and add its .pub to "
                   "your "
                   "account on origin." ) },
            { "password refused",
              Error( GIT_EAUTH, GIT_ERROR_HTTP,
                     wxS( "too many redirects or authentication replays" ) ),
              passwordSent, Context( VEGIT_OP_CONNECT, WEB_URL ), VEGIT_FAILURE_PASSWORD_REFUSED,
              wxS( "git.example.com did not accept the username and password. Many servers require "
                   "a "
                   "personal access token in place of a password." ) },
            { "password needed", Error( GIT_EAUTH, GIT_ERROR_NET, wxS( "Unable to authenticate" ) ),
              Offered( GIT_CONN_HTTPS ), Context( VEGIT_OP_CONNECT, WEB_URL ),
              VEGIT_FAILURE_PASSWORD_NEEDED,
              wxS( "git.example.com needs a username and password. Many servers require a personal "
                   "access token in place of a password." ) },
            { "auth schemes unparsable",
              Error( -1, GIT_ERROR_OS, wxS( "Failed to parse supported auth schemes" ) ),
              Offered( GIT_CONN_HTTPS ), Context( VEGIT_OP_CONNECT, WEB_URL ),
              VEGIT_FAILURE_PASSWORD_NEEDED,
              wxS( "git.example.com needs a username and password. Many servers require a personal "
                   "access token in place of a password." ) },
            { "key file unreadable",
              Error( -1, GIT_ERROR_SSH,
                     wxS( "Failed to authenticate SSH session: Unable to open public key file" ) ),
              Offered( GIT_CONN_SSH, { Plain() } ), Context( VEGIT_OP_CONNECT, SSH_URL ),
              VEGIT_FAILURE_KEY_FILE_UNREADABLE,
              wxS( "The SSH key " ) + Plain()
                      + wxS( " could not be opened. Check the passphrase, and that "
                             "you chose the private key file rather than the .pub file." ) },
            { "key file phrase without a key",
              Error( -1, GIT_ERROR_SSH, wxS( "Unable to open public key file" ) ),
              Offered( GIT_CONN_SSH ), Context( VEGIT_OP_CONNECT, SSH_URL ),
              VEGIT_FAILURE_UNEXPLAINED,
              wxS( "Could not connect to origin. The details below may help your "
                   "administrator." ) },
            { "local remote asked for credentials", Error( GIT_EAUTH, GIT_ERROR_NET, wxS( "x" ) ),
              Offered( GIT_CONN_LOCAL ), Context( VEGIT_OP_GET_CHANGES, wxS( "/srv/repo.git" ) ),
              VEGIT_FAILURE_UNEXPLAINED,
              wxS( "Could not get changes from origin. The details below may help your "
                   "administrator." ) },
    } );
}


TEST_F( FAILURE_TEST, HostKeyKinds )
{
    VEGIT_FAILURE_CONTEXT unknown = Context( VEGIT_OP_CONNECT, SSH_URL );
    unknown.hostKeyFailure = HostKey( KNOWN_HOST_NOT_FOUND );

    VEGIT_FAILURE_CONTEXT otherType = Context( VEGIT_OP_CONNECT, SSH_URL );
    otherType.hostKeyFailure = HostKey( KNOWN_HOST_OTHER_TYPE );

    VEGIT_FAILURE_CONTEXT changed = Context( VEGIT_OP_CONNECT, SSH_URL );
    changed.hostKeyFailure = HostKey( KNOWN_HOST_CHANGED );

    VEGIT_FAILURE_CONTEXT revoked = Context( VEGIT_OP_CONNECT, SSH_URL );
    revoked.hostKeyFailure = HostKey( KNOWN_HOST_REVOKED );

    VEGIT_FAILURE_CONTEXT prepared = Context( VEGIT_OP_CONNECT, SSH_URL );
    prepared.hostKeyRefusal = wxS( "A prepared sentence." );

    const VEGIT_ERROR_INFO cert =
            Error( GIT_ECERTIFICATE, GIT_ERROR_CALLBACK, wxS( "user rejected certificate" ) );
    const wxString ported = wxS( "ssh://git@git.example.com:2222/r.git" );

    Check( {
            { "unknown host", cert, Offered( GIT_CONN_SSH ), unknown, VEGIT_FAILURE_HOST_UNKNOWN,
              wxS( "git.example.com is not a known server yet. Use Get Changes to check its key "
                   "and "
                   "remember it." ) },
            { "host known with another type", cert, Offered( GIT_CONN_SSH ), otherType,
              VEGIT_FAILURE_HOST_UNKNOWN,
              wxS( "git.example.com is not a known server yet. Use Get Changes to check its key "
                   "and "
                   "remember it." ) },
            { "changed key", cert, Offered( GIT_CONN_SSH ), changed, VEGIT_FAILURE_HOST_KEY_CHANGED,
              HostKeyRefusalMessage( HostKey( KNOWN_HOST_CHANGED ) ) },
            { "revoked key", cert, Offered( GIT_CONN_SSH ), revoked, VEGIT_FAILURE_HOST_KEY_CHANGED,
              wxS( "The key for git.example.com has been revoked. Ask your administrator before "
                   "connecting again." ) },
            { "prepared refusal", cert, Offered( GIT_CONN_SSH ), prepared,
              VEGIT_FAILURE_HOST_KEY_REFUSED, wxS( "A prepared sentence." ) },
            { "bare certificate error over SSH", cert, Offered( GIT_CONN_SSH ),
              Context( VEGIT_OP_CONNECT, ported, wxEmptyString ), VEGIT_FAILURE_UNEXPLAINED,
              wxS( "Could not connect to git.example.com:2222. The details below may help your "
                   "administrator." ) },
            { "bare certificate error over the web", cert, Offered( GIT_CONN_HTTPS ),
              Context( VEGIT_OP_CONNECT, WEB_URL ), VEGIT_FAILURE_CERTIFICATE,
              wxS( "This computer does not trust the security certificate of git.example.com. Ask "
                   "your "
                   "administrator to install your organization's certificate." ) },
            { "known_hosts unreadable",
              Error( -1, GIT_ERROR_SSH, wxS( "Error loading known_hosts" ) ),
              Offered( GIT_CONN_SSH ), Context( VEGIT_OP_CONNECT, SSH_URL ),
              VEGIT_FAILURE_KNOWN_HOSTS_UNREADABLE,
              wxString::Format(
                      wxS( "The known hosts file %s has a line that could not be read. Fix or "
                           "remove that line, then try again." ),
                      KnownHostsPath() ) },
    } );
}


TEST_F( FAILURE_TEST, NetworkServerAndOperationKinds )
{
    VEGIT_FAILURE_CONTEXT pushRefused = Context( VEGIT_OP_PUSH, SSH_URL );
    pushRefused.pushRefusal = wxS( "refs/heads/main: pre-receive hook declined" );

    VEGIT_FAILURE_CONTEXT serverSaid = Context( VEGIT_OP_GET_CHANGES, SSH_URL );
    serverSaid.serverText =
            wxS( "Counting objects: 5\rremote: \nerror:\nRepository is archived\n" );

    VEGIT_FAILURE_CONTEXT authFailedEof = Context( VEGIT_OP_GET_CHANGES, SSH_URL );
    authFailedEof.authFailed = true;

    const wxString ipv6 = wxS( "ssh://git@[fd00::5]:2222/r.git" );

    Check( {
            { "cancelled whatever the text",
              Error( GIT_EUSER, GIT_ERROR_NET, wxS( "could not find repository at x" ) ),
              Offered( GIT_CONN_SSH ), pushRefused, VEGIT_FAILURE_CANCELLED, wxS( "Cancelled." ) },
            { "remote ahead even with a refusal",
              Error( GIT_ENONFASTFORWARD, GIT_ERROR_REFERENCE, wxS( "cannot push" ) ),
              Offered( GIT_CONN_SSH ), pushRefused, VEGIT_FAILURE_REMOTE_AHEAD,
              wxS( "The remote has changes you do not have yet. Get changes first, then push "
                   "again." ) },
            { "push refused with a reason",
              Error( -1, GIT_ERROR_NET, wxS( "refs/heads/main: pre-receive hook declined" ) ),
              Offered( GIT_CONN_SSH ), pushRefused, VEGIT_FAILURE_SERVER_REFUSED,
              wxS( "git.example.com refused the push: refs/heads/main: pre-receive hook "
                   "declined" ) },
            { "progress lines are not a reason",
              Error( GIT_EEOF, GIT_ERROR_SSH, wxS( "remote: Repository is archived" ) ),
              Offered( GIT_CONN_SSH ), serverSaid, VEGIT_FAILURE_SERVER_REFUSED,
              wxS( "git.example.com refused the request: Repository is archived" ) },
            { "end of stream after a refused login",
              Error( GIT_EEOF, GIT_ERROR_SSH, wxS( "unexpected disconnect" ) ),
              Offered( GIT_CONN_SSH ), authFailedEof, VEGIT_FAILURE_UNEXPLAINED,
              wxS( "Could not get changes from origin. The details below may help your "
                   "administrator." ) },
            { "server not found",
              Error( -1, GIT_ERROR_NET,
                     wxS( "failed to resolve address for git.example.com: Name or service not "
                          "known" ) ),
              Offered( GIT_CONN_SSH ),
              Context( VEGIT_OP_CLONE, wxS( "git@git.example.com:r.git" ) ),
              VEGIT_FAILURE_SERVER_NOT_FOUND,
              wxS( "Could not find the server git.example.com. Check the address, and that you are "
                   "connected to the network or VPN that reaches it." ) },
            { "no answer",
              Error( -1, GIT_ERROR_NET, wxS( "Failed to connect to git.example.com port 2222" ) ),
              Offered( GIT_CONN_SSH ), Context( VEGIT_OP_CONNECT, ipv6 ), VEGIT_FAILURE_NO_ANSWER,
              wxS( "[fd00::5]:2222 did not answer. Check your network or VPN connection, then try "
                   "again." ) },
            { "TLS certificate",
              Error( -1, GIT_ERROR_SSL, wxS( "SSL error: certificate verify failed" ) ),
              Offered( GIT_CONN_HTTPS ),
              Context( VEGIT_OP_CONNECT, wxS( "https://git.example.com:443/r" ) ),
              VEGIT_FAILURE_CERTIFICATE,
              wxS( "This computer does not trust the security certificate of git.example.com. Ask "
                   "your "
                   "administrator to install your organization's certificate." ) },
            { "proxy credentials",
              Error( GIT_EAUTH, GIT_ERROR_HTTP, wxS( "Proxy authentication required" ) ),
              Offered( GIT_CONN_HTTPS ),
              Context( VEGIT_OP_CONNECT, wxS( "https://git.example.com:80/r" ) ),
              VEGIT_FAILURE_PROXY,
              wxS( "The proxy refused the connection to git.example.com:80. Check the proxy "
                   "configured "
                   "for Git (http.proxy) or in your system settings." ) },
            { "proxy status",
              Error( -1, GIT_ERROR_NET, wxS( "proxy returned unexpected status: 407" ) ),
              Offered( GIT_CONN_HTTPS ),
              Context( VEGIT_OP_CONNECT, wxS( "http://git.example.com:80/r" ) ),
              VEGIT_FAILURE_PROXY,
              wxS( "The proxy refused the connection to git.example.com. Check the proxy "
                   "configured for "
                   "Git (http.proxy) or in your system settings." ) },
            { "403 on a push",
              Error( -1, GIT_ERROR_HTTP, wxS( "unexpected http status code: 403" ) ),
              Offered( GIT_CONN_HTTPS ), Context( VEGIT_OP_PUSH, WEB_URL ),
              VEGIT_FAILURE_PUSH_REFUSED,
              wxS( "git.example.com refused the push. Your account may not have write access, or "
                   "the "
                   "branch is protected." ) },
            { "403 on a fetch",
              Error( -1, GIT_ERROR_HTTP, wxS( "unexpected http status code: 403" ) ),
              Offered( GIT_CONN_HTTPS ), Context( VEGIT_OP_CONNECT, WEB_URL ),
              VEGIT_FAILURE_NO_REPOSITORY,
              wxS( "git.example.com has no repository at this address, or your account cannot see "
                   "it. "
                   "Check the repository address." ) },
            { "404 later", Error( -1, GIT_ERROR_HTTP, wxS( "unexpected HTTP status code: 404" ) ),
              Offered( GIT_CONN_HTTPS ), Context( VEGIT_OP_GET_CHANGES, WEB_URL ),
              VEGIT_FAILURE_NO_REPOSITORY,
              wxS( "git.example.com has no repository at this address, or your account cannot see "
                   "it. "
                   "Check the remote's address in the Advanced Git window, Remotes page." ) },
            { "4030 is not 403",
              Error( -1, GIT_ERROR_HTTP, wxS( "unexpected http status code: 4030" ) ),
              Offered( GIT_CONN_HTTPS ), Context( VEGIT_OP_PUSH, WEB_URL ),
              VEGIT_FAILURE_UNEXPLAINED,
              wxS( "Could not push to origin. The details below may help your administrator." ) },
            { "local path without repository",
              Error( -3, GIT_ERROR_REPOSITORY, wxS( "could not find repository at '/srv/none'" ) ),
              Offered( GIT_CONN_LOCAL ), Context( VEGIT_OP_CLONE, wxS( "/srv/none" ) ),
              VEGIT_FAILURE_NO_REPOSITORY,
              wxS( "There is no repository at /srv/none. Check the path, and that its drive or "
                   "network "
                   "share is available." ) },
            { "unexplained setup", Error( -1, GIT_ERROR_CONFIG, wxS( "weird" ) ),
              Offered( GIT_CONN_HTTPS ), Context( VEGIT_OP_SETUP_REMOTE, WEB_URL, wxEmptyString ),
              VEGIT_FAILURE_UNEXPLAINED,
              wxS( "Could not set up the remote git.example.com. The details below may help your "
                   "administrator." ) },
            { "operation outside the list", Error( -1, GIT_ERROR_CONFIG, wxS( "weird" ) ),
              Offered( GIT_CONN_HTTPS ), Context( static_cast<VEGIT_OPERATION>( 9 ), WEB_URL ),
              VEGIT_FAILURE_UNEXPLAINED, wxEmptyString },
            { "redirect libgit2 refused",
              Error( -1, GIT_ERROR_NET,
                     wxS( "cannot redirect from 'git.example.com' to 'elsewhere.example.org'" ) ),
              Offered( GIT_CONN_HTTPS ), Context( VEGIT_OP_CLONE, WEB_URL ),
              VEGIT_FAILURE_REDIRECTED,
              wxS( "git.example.com sent the request on to another server: cannot redirect from "
                   "'git.example.com' to 'elsewhere.example.org'. Check the address, or ask your "
                   "administrator where the repository is now." ) },
            { "credentials kept from a redirect",
              Error( -1, GIT_ERROR_NET,
                     wxS( "credentials for 'https://git.example.com:443' are not sent to "
                          "'https://git.example.com:8443', where the request was redirected" ) ),
              Offered( GIT_CONN_HTTPS ), Context( VEGIT_OP_CONNECT, WEB_URL ),
              VEGIT_FAILURE_REDIRECTED,
              wxS( "git.example.com sent the request on to another server: credentials for "
                   "'https://git.example.com:443' are not sent to 'https://git.example.com:8443', "
                   "where the request was redirected. Check the address, or ask your "
                   "administrator where the repository is now." ) },
    } );
}


TEST_F( FAILURE_TEST, ServerIsNamedByHostPortNameOrAddress )
{
    const VEGIT_ERROR_INFO down = Error( -1, GIT_ERROR_NET, wxS( "failed to connect to x" ) );

    const struct
    {
        const wxChar* url;
        const wxChar* name;
        const wxChar* server;
    } cases[] = {
        { wxS( "ssh://git@host.example.com:22/r" ), wxS( "origin" ), wxS( "host.example.com" ) },
        { wxS( "ssh://git@Host.Example.com:2222/r" ), wxS( "origin" ),
          wxS( "Host.Example.com:2222" ) },
        { wxS( "ssh://[::1]:2222/r" ), wxS( "origin" ), wxS( "[::1]:2222" ) },
        { wxS( "https://host.example.com:443/r" ), wxS( "origin" ), wxS( "host.example.com" ) },
        { wxS( "https://host.example.com:80/r" ), wxS( "origin" ), wxS( "host.example.com:80" ) },
        { wxS( "HTTP://host.example.com:80/r" ), wxS( "origin" ), wxS( "host.example.com" ) },
        { wxS( "/srv/repo.git" ), wxS( "origin" ), wxS( "origin" ) },
        { wxS( "/srv/repo.git" ), wxS( "" ), wxS( "/srv/repo.git" ) },
        { wxS( "ftp://user:pw@host/x" ), wxS( "" ), wxS( "ftp://host/x" ) },
    };

    for( const auto& c : cases )
    {
        const VEGIT_FAILURE_REPORT report = DescribeGitFailure(
                down, VEGIT_AUTH_ATTEMPT(), Context( VEGIT_OP_CONNECT, c.url, c.name ) );
        EXPECT_EQ( wxString( c.server )
                           + wxS( " did not answer. Check your network or VPN connection, "
                                  "then try again." ),
                   report.summary )
                << c.url;
    }
}


TEST_F( FAILURE_TEST, DetailsJoinTheCleanedTextsOfferedKeysAndAddressWithoutSecrets )
{
    VEGIT_AUTH_ATTEMPT attempt = Offered( GIT_CONN_SSH, { wxS( "/k/a" ), wxS( "/k/b" ) } );
    attempt.agentOffered = true;

    VEGIT_FAILURE_CONTEXT context =
            Context( VEGIT_OP_PUSH, wxS( "https://alice:s3cret@example.com/r.git" ) );
    context.pushRefusal = wxS( "refs/heads/main: protected branch" );
    context.serverText =
            wxS( "Writing objects: 100% (3/3)\r\nremote: see https://bob:token@example.com/help\n"
                 "Total 3 (delta 0), reused 0 (delta 0)\n" );

    const VEGIT_ERROR_INFO error =
            Error( -1, GIT_ERROR_NET,
                   wxS( "error:\nrefs/heads/main: protected branch\n\x1b[31mred\x1b[0m" ) );

    const VEGIT_FAILURE_REPORT report = DescribeGitFailure( error, attempt, context );

    EXPECT_EQ( VEGIT_FAILURE_SERVER_REFUSED, report.kind );
    EXPECT_EQ( wxS( "example.com refused the push: remote: see https://example.com/help" ),
               report.summary );
    EXPECT_EQ( wxS( "refs/heads/main: protected branch\nred\n\n"
                    "remote: see https://example.com/help\n\n"
                    "Keys offered: SSH agent, /k/a, /k/b\n\n"
                    "Address: https://example.com/r.git" ),
               report.details );
    EXPECT_FALSE( report.details.Contains( wxS( "s3cret" ) ) );
    EXPECT_FALSE( report.details.Contains( wxS( "token" ) ) );
}


TEST_F( FAILURE_TEST, SummariesNeverShowUserInformation )
{
    // A caller may name the remote by an address that still carries its
    // credentials; the summary names it without them.
    const VEGIT_ERROR_INFO weird = Error( -1, GIT_ERROR_CONFIG, wxS( "weird" ) );

    VEGIT_FAILURE_CONTEXT named =
            Context( VEGIT_OP_SETUP_REMOTE, wxS( "https://bob:s3cret@git.example.com/r.git" ),
                     wxS( "https://bob:s3cret@git.example.com/r.git" ) );
    VEGIT_FAILURE_CONTEXT local = Context( VEGIT_OP_GET_CHANGES, wxS( "/srv/repo.git" ),
                                           wxS( "https://bob:s3cret@git.example.com/r.git" ) );

    EXPECT_EQ(
            wxS( "Could not set up the remote https://git.example.com/r.git. The details below may "
                 "help your administrator." ),
            DescribeGitFailure( weird, Offered( GIT_CONN_HTTPS ), named ).summary );
    EXPECT_EQ( wxS( "https://git.example.com/r.git did not answer. Check your network or VPN "
                    "connection, "
                    "then try again." ),
               DescribeGitFailure( Error( -1, GIT_ERROR_NET, wxS( "failed to connect to x" ) ),
                                   Offered( GIT_CONN_LOCAL ), local )
                       .summary );
}


TEST( FAILURE_HELPERS, UnexplainedNoRepositoryAndLocalNetworkHosts )
{
    EXPECT_EQ( wxS( "Could not clone from host.example.com:8443. The details below may help your "
                    "administrator." ),
               UnexplainedFailure( VEGIT_OP_CLONE, wxS( "https://host.example.com:8443/r" ) ) );
    EXPECT_TRUE( UnexplainedFailure( static_cast<VEGIT_OPERATION>( 5 ), wxS( "https://h/r" ) )
                         .IsEmpty() );

    for( int kind = 0; kind <= 19; ++kind )
        EXPECT_EQ( kind <= 4, IsCredentialFailure( static_cast<VEGIT_FAILURE>( kind ) ) ) << kind;

    const struct
    {
        const wxChar* host;
        bool          local;
    } hosts[] = {
        { wxS( "printer.local" ), true }, { wxS( ".local" ), false },
        { wxS( "X.LOCAL" ), true },       { wxS( "ab.LOCAL" ), true },
        { wxS( "192.168.1.10" ), true },  { wxS( "10.0.0.1" ), true },
        { wxS( "172.16.0.1" ), true },    { wxS( "172.31.255.255" ), true },
        { wxS( "169.254.1.1" ), true },   { wxS( "172.32.0.1" ), false },
        { wxS( "203.0.113.5" ), false },  { wxS( "1.2.3" ), false },
        { wxS( "1.2.3.4.5" ), false },    { wxS( "256.0.0.1" ), false },
        { wxS( "10.0.0.1a" ), false },    { wxS( "fe80::1" ), true },
        { wxS( "fd00::1" ), true },       { wxS( "FC00::1" ), true },
        { wxS( "::1" ), false },          { wxS( "2001:db8::1" ), false },
        { wxS( "fe800::1" ), false },     { wxS( "10.0.999.1" ), true },
    };

    for( const auto& h : hosts )
        EXPECT_EQ( h.local, IsLocalNetworkHost( h.host ) ) << wxString( h.host );
}

} // namespace
