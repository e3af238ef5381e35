// The callbacks on their own, for what no server shows on demand: host keys
// that cannot be matched or read, TLS certificates, progress lines and the
// compare-and-swap check of a negotiation.

#include "common/git/vegit_error_info.h"
#include "common/git/vegit_known_hosts.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_transport_internal.h"
#include "tests/transport/transport_fixture.h"

namespace transport_test
{
namespace
{

// The callbacks are called directly, with m_state as the payload libgit2 would hand them, so
// nothing here needs a server. What a callback decides is read back from three places: its return
// value, m_state, and the session m_state points to.
class CALLBACKS_TEST : public TRANSPORT_TEST
{
protected:
    CALLBACKS_TEST() :
            m_client( nullptr )
    {
    }

    void SetUp() override
    {
        TRANSPORT_TEST::SetUp();
        // The host key cases rely on both parts of this address: git.example.com is the host a key
        // is matched against, and 2222 is the port expected in a recorded failure and in the
        // known_hosts entry.
        m_client.common.SetRemote( wxS( "ssh://git@git.example.com:2222/r.git" ) );
        // The state only borrows the session, and it is given the pointer before the operation
        // begins.
        m_state.session = &m_client.session;
        VEGIT::BeginOperation( m_state );
    }

    // A host key certificate as libssh2 hands it to libgit2.
    static git_cert_hostkey HostKey( const std::string& aKey, bool aRaw = true )
    {
        git_cert_hostkey cert{};
        cert.parent.cert_type = GIT_CERT_HOSTKEY_LIBSSH2;
        // Without the raw flag the certificate announces only a SHA-256 hash. The key bytes are
        // still filled in below, so the callback has to go by the flag and not by the pointer.
        cert.type = aRaw ? GIT_CERT_SSH_RAW : GIT_CERT_SSH_SHA256;
        cert.raw_type = GIT_CERT_SSH_RAW_TYPE_KEY_ED25519;
        // The certificate points into aKey and owns nothing. The string must outlive every use of
        // the result, so a temporary must not be passed.
        cert.hostkey = aKey.data();
        cert.hostkey_len = aKey.size();
        return cert;
    }

    // Declared before m_state, and so destroyed after it, because m_state keeps a pointer to this
    // client's session.
    CLIENT                 m_client;
    VEGIT::TRANSPORT_STATE m_state;
};


// GIT_ECERTIFICATE has two meanings here. A key that cannot be judged leaves a refusal text and no
// recorded failure, while a readable key that is merely unknown leaves a recorded failure and no
// text. Each case checks both sides.
TEST_F( CALLBACKS_TEST, HostKeysAreJudgedOnlyWhenTheyCanBeMatchedAndRead )
{
    const fs::path    key = vegit_test::MakeSSHKey( m_dir / "server_key", "ed25519" );
    const std::string blob = vegit_test::PublicKeyBytes( key.string() + ".pub" );
    // The length 4 is needed because the literal starts with a zero byte and would otherwise end
    // there. As an SSH string the prefix announces a type name of 0x40 = 64 bytes, but only the 5
    // of "short" follow.
    const std::string unnamed = std::string( "\0\0\0\x40", 4 ) + "short";

    struct CASE
    {
        const char*      what;
        git_cert_hostkey cert;
        const char*      host;
        std::string      knownHosts;
        int              result;
        std::string      refusal; // "" for none
        bool             failure;
    };

    // Brackets around the host, as libgit2 may give it, stay in the text.
    const std::string unreadable =
            "Ostrel could not read the key [git.example.com] presented, so the "
            "connection was not made. Ask your administrator which host key the "
            "server uses.";

    // The first four cases run with an empty known_hosts. The last has an entry for host and port,
    // and passes the host in other letter case and without brackets, so neither may prevent the
    // match.
    const CASE cases[] = {
        { "no raw key", HostKey( blob, false ), "[git.example.com]", "", GIT_ECERTIFICATE,
          unreadable, false },
        { "a key type that cannot be named", HostKey( unnamed ), "[git.example.com]", "",
          GIT_ECERTIFICATE, unreadable, false },
        { "another host", HostKey( blob ), "other.example.com", "", GIT_ECERTIFICATE,
          "The address of other.example.com could not be matched to the remote, so its key was not "
          "checked. "
          "Check the remote URL.",
          false },
        { "not known yet", HostKey( blob ), "[git.example.com]", "", GIT_ECERTIFICATE, "", true },
        { "known", HostKey( blob ), "GIT.example.com",
          "[git.example.com]:2222 ssh-ed25519 "
                  + vegit_test::PublicKeyBase64( key.string() + ".pub" ) + "\n",
          0, "", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        // Written anew for each case, so that no case sees the entry of another.
        ostrel_test::WriteFile( Home() / ".ssh" / "known_hosts", c.knownHosts );
        // A refusal or failure left by the case before would otherwise be read as this one's; the
        // count is set back separately.
        m_client.session.ResetTransferState();
        m_client.session.hostKeyFailures = 0;

        // The table is const and the callback takes a pointer to a mutable certificate, so it gets
        // a copy. The parent is the first member, which is how libgit2 passes the larger struct
        // through a git_cert pointer.
        git_cert_hostkey cert = c.cert;
        EXPECT_EQ( c.result, VEGIT::certificateCb( &cert.parent, 0, c.host, &m_state ) );
        EXPECT_EQ( c.refusal, U( m_client.session.GetHostKeyRefusal() ) );
        EXPECT_EQ( c.failure ? 1 : 0, m_client.session.hostKeyFailures );

        if( c.failure )
        {
            // The recorded host has lost the brackets that the refusal text keeps. The callback is
            // given no port, so 2222 has to come from the remote's URL.
            EXPECT_EQ( "git.example.com", U( m_client.session.GetHostKeyFailure()->host ) );
            EXPECT_EQ( 2222, m_client.session.GetHostKeyFailure()->port );
        }
    }

    // A TLS certificate is libgit2's to judge.
    git_cert tls{ GIT_CERT_X509 };
    EXPECT_EQ( GIT_PASSTHROUGH, VEGIT::certificateCb( &tls, 1, "git.example.com", &m_state ) );
}


TEST_F( CALLBACKS_TEST, ProgressLinesOfTransferTipsAndPushes )
{
    // An all-zero old id is libgit2's way to say that the reference did not exist before, which
    // turns the line from "[updated]" with two short ids into "[new]" with one.
    git_oid zero{}, one{}, two{};
    git_oid_fromstr( &one, "1234567890abcdef1234567890abcdef12345678" );
    git_oid_fromstr( &two, "abcdef1234567890abcdef1234567890abcdef12" );

    git_indexer_progress stats{};
    stats.received_objects = 3;
    stats.total_objects = 10;

    EXPECT_EQ( 0, VEGIT::transferCb( &stats, &m_state ) );
    EXPECT_EQ( 0, VEGIT::updateTipsCb( "refs/remotes/origin/new", &zero, &one, &m_state ) );
    EXPECT_EQ( 0, VEGIT::updateTipsCb( "refs/remotes/origin/main", &one, &two, &m_state ) );
    // A total of zero must give 100% and not a division by zero.
    EXPECT_EQ( 0, VEGIT::pushTransferCb( 0, 0, 0, &m_state ) );
    // The percentage is cut off, not rounded up: 1 of 3 objects is 33%.
    EXPECT_EQ( 0, VEGIT::pushTransferCb( 1, 3, 1234, &m_state ) );

    // The lines come in the order of the calls. Those that carry no count of their own, such as
    // the moved references, are reported as 0/0.
    EXPECT_EQ(
            ( std::vector<std::string>{ "3/10 Received 3 of 10 objects",
                                        "0/0 * [new] 1234567 refs/remotes/origin/new",
                                        "0/0 * [updated] 1234567..abcdef1 refs/remotes/origin/main",
                                        "0/0 Writing objects: 100% (0/0), 0 bytes",
                                        "1/3 Writing objects: 33% (1/3), 1234 bytes" } ),
            m_client.session.progress );
    // Five callbacks ran, but only the one for received objects adds a step; the others leave
    // nothing but their line.
    ASSERT_EQ( 1u, m_client.session.steps.size() );
    EXPECT_EQ( 3u, m_client.session.steps[0].done );

    // Cancelled, the counting callbacks stop the transfer; the others do not.
    m_client.session.CancelThisOperation();
    EXPECT_EQ( GIT_EUSER, VEGIT::transferCb( &stats, &m_state ) );
    EXPECT_EQ( GIT_EUSER, VEGIT::pushTransferCb( 1, 3, 1, &m_state ) );
    EXPECT_EQ( GIT_EUSER, VEGIT::sidebandCb( "x\n", 2, &m_state ) );
    // There is no update to compare, so GIT_EUSER can only come from the cancellation and not from
    // a reference that moved.
    EXPECT_EQ( GIT_EUSER, VEGIT::pushNegotiationCb( nullptr, 0, &m_state ) );
    // These two report what has already happened to a reference, so they answer 0 even after a
    // cancellation. A null status is libgit2's sign that the server accepted the push.
    EXPECT_EQ( 0, VEGIT::updateTipsCb( "refs/remotes/origin/x", &zero, &one, &m_state ) );
    EXPECT_EQ( 0, VEGIT::pushUpdateCb( "refs/heads/main", nullptr, &m_state ) );
}


TEST_F( CALLBACKS_TEST, AServersReasonForARejectionReachesNoOneWithEscapesOrOverrides )
{
    // The text holds two colour sequences, the UTF-8 bytes of the right-to-left override U+202E
    // and a bell. Colour sequences must go as a whole: dropping only the escape byte would leave
    // "[31mlocked".
    const char* status = "\x1b[31mlocked\x1b[0m by \xe2\x80\xae\x07someone";

    // Pushed with compare-and-swap: a result, the push goes on.
    std::vector<GIT_REF_RESULT> results;
    // Setting this list is what makes the callback collect a rejection and answer 0; without it
    // the same rejection answers -1.
    m_state.pushResults = &results;
    EXPECT_EQ( 0, VEGIT::pushUpdateCb( "refs/ostrel/checkouts/x", status, &m_state ) );
    ASSERT_EQ( 1u, results.size() );
    EXPECT_FALSE( results[0].accepted );
    EXPECT_EQ( "locked by someone", U( results[0].message ) );
    m_state.pushResults = nullptr;

    // A plain push: a refusal that fails it.
    EXPECT_EQ( -1, VEGIT::pushUpdateCb( "refs/heads/main", status, &m_state ) );
    // The details are built from libgit2's last error, so this must follow the refused push
    // directly, before another libgit2 call can replace that error.
    const std::string details = U( m_client.session
                                           .ReportTransferFailure( VEGIT::GetLastGitErrorInfo( -1 ),
                                                                   VEGIT_OP_PUSH, wxS( "origin" ) )
                                           .details );
    EXPECT_NE( std::string::npos, details.find( "refs/heads/main: locked by someone" ) ) << details;
    // The bytes are searched for in the whole text, since the status could also have reached it by
    // another way than the cleaned message.
    EXPECT_EQ( std::string::npos, details.find_first_of( "\x1b\x07" ) ) << details;
    EXPECT_EQ( std::string::npos, details.find( "\xe2\x80\xae" ) ) << details;
    // The code is handed through unchanged, and the recorded message is the server's reason alone,
    // without the reference name that the details put before it.
    EXPECT_EQ( -1, VEGIT::RecordError( m_state, -1 ) );
    EXPECT_EQ( "locked by someone", U( m_state.lastError.message ) );

    // Both ways of pushing write the same kind of progress line, with the cleaned reason.
    EXPECT_EQ( ( std::vector<std::string>{
                       "0/0 * [rejected] refs/ostrel/checkouts/x (locked by someone)",
                       "0/0 * [rejected] refs/heads/main (locked by someone)" } ),
               m_client.session.progress );
}


TEST_F( CALLBACKS_TEST, TheNegotiationChecksOnlyTheReferencesWithAnExpectation )
{
    // In a negotiation src is the id the remote's reference has now, and this is what an
    // expectation is compared with. The new id, dst, stays zero.
    git_push_update update{};
    update.dst_refname = const_cast<char*>( "refs/heads/main" );
    update.src_refname = const_cast<char*>( "refs/heads/main" );
    git_oid_fromstr( &update.src, "abcdef1234567890abcdef1234567890abcdef12" );
    const git_push_update* updates[] = { &update };

    // An empty aExpected together with aCheck means that the reference must not exist on the
    // remote; with aCheck false the id is not looked at.
    auto expecting = []( const char* aDestination, const char* aExpected, bool aCheck ) {
        GIT_REF_UPDATE expected;
        expected.destination = wxString::FromUTF8( aDestination );
        expected.expectedOldId = wxString::FromUTF8( aExpected );
        expected.checkExpected = aCheck;
        return std::vector<GIT_REF_UPDATE>{ expected };
    };

    struct CASE
    {
        const char*                 what;
        std::vector<GIT_REF_UPDATE> list;
        int                         result;
    };

    // Ids are compared without regard to letter case, but reference names exactly. So
    // refs/heads/MAIN matches no update, and its expectation that the reference is absent goes
    // unchecked instead of failing.
    const CASE cases[] = {
        { "the id in upper case",
          expecting( "refs/heads/main", "ABCDEF1234567890ABCDEF1234567890ABCDEF12", true ), 0 },
        { "another reference", expecting( "refs/heads/other", "", true ), 0 },
        { "no expectation", expecting( "refs/heads/main", "", false ), 0 },
        { "a name in another case", expecting( "refs/heads/MAIN", "", true ), 0 },
        { "expected absent", expecting( "refs/heads/main", "", true ), GIT_EUSER },
        { "another id",
          expecting( "refs/heads/main", "1234567890abcdef1234567890abcdef12345678", true ),
          GIT_EUSER },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        VEGIT::BeginOperation( m_state );
        // Only a pointer into the table is stored, which holds because the table outlives the
        // loop.
        m_state.pushUpdates = &c.list;

        EXPECT_EQ( c.result, VEGIT::pushNegotiationCb( updates, 1, &m_state ) );
        // A cancelled session answers GIT_EUSER as well, so the flag is checked along with the
        // code.
        EXPECT_EQ( c.result != 0, m_state.remoteMoved );
    }

    // A push without any list of expectations passes the negotiation.
    m_state.pushUpdates = nullptr;
    EXPECT_EQ( 0, VEGIT::pushNegotiationCb( updates, 1, &m_state ) );
}


TEST_F( CALLBACKS_TEST, ALocalRemoteGetsNoCredentialAndAForbiddingSessionGivesUpAtOnce )
{
    git_credential* credential = nullptr;

    m_client.common.SetRemote( W( m_dir / "local.git" ) );
    // GIT_PASSTHROUGH tells libgit2 to go on as if no credential callback were set.
    EXPECT_EQ( GIT_PASSTHROUGH,
               VEGIT::credentialsCb( &credential, ( m_dir / "local.git" ).c_str(), nullptr,
                                     GIT_CREDENTIAL_USERNAME, &m_state ) );
    EXPECT_EQ( VEGIT::GIT_CONN_LOCAL, m_client.session.AuthAttempt().kind );

    const char* url = "ssh://git@git.example.com:2222/r.git";
    // The very first request, which asks only for a user name, must already end in GIT_EAUTH, so
    // no attempt is made that the session forbids.
    m_client.session.mayAuthenticate = false;
    EXPECT_EQ( GIT_EAUTH,
               VEGIT::credentialsCb( &credential, url, "git", GIT_CREDENTIAL_USERNAME, &m_state ) );
    EXPECT_EQ( "Unable to authenticate", vegit_test::LastGitErrorForTest().substr( 0, 22 ) );
    EXPECT_TRUE( m_client.session.WasAuthFailure() );
    EXPECT_EQ( nullptr, credential );
}

// The origin curl compares before credentials follow a redirect.
TEST( WEB_ORIGIN, SchemeHostAndPortWithTheDefaultPortWrittenOut )
{
    // User information ends at the last "@", so colons and further "@" before it belong to neither
    // host nor port. The port is read as a number: 0443 becomes 443, while 99999 is past 65535 and
    // gives no origin. An empty result stands for every address without a web origin.
    const std::pair<const char*, const char*> cases[] = {
        { "http://127.0.0.1:8080/r.git", "http://127.0.0.1:8080" },
        { "HTTP://Git.Example.COM/r.git", "http://git.example.com:80" },
        { "https://git.example.com/r.git", "https://git.example.com:443" },
        { "https://git.example.com:443/r.git", "https://git.example.com:443" },
        { "https://git.example.com:0443", "https://git.example.com:443" },
        { "https://user:pa:ss@git.example.com:8443?x", "https://git.example.com:8443" },
        { "https://a@b@git.example.com#frag", "https://git.example.com:443" },
        { "http://[::1]:8080/r.git", "http://[::1]:8080" },
        { "http://[FE80::1]/r.git", "http://[fe80::1]:80" },
        { "http://127.0.0.1:80/info/refs?service=git-upload-pack", "http://127.0.0.1:80" },
        { "http://127.0.0.1:99999/r.git", "" },
        { "http://127.0.0.1:8x/r.git", "" },
        { "http://[::1/r.git", "" },
        { "http:///r.git", "" },
        { "ssh://git@git.example.com/r.git", "" },
        { "git://git.example.com/r.git", "" },
        { "/srv/r.git", "" },
    };

    for( const auto& [url, origin] : cases )
        EXPECT_EQ( origin, VEGIT::WebOrigin( url ) ) << url;
}


// libgit2 names the address it was first given whichever server asks, so the
// callback judges by the origin of the request that was sent; without one
// known it sends nothing.
TEST_F( CALLBACKS_TEST, WebCredentialsGoOnlyToTheNamedOrigin )
{
    const char* url = "http://127.0.0.1:8080/r.git";
    m_client.common.SetRemote( wxString::FromUTF8( url ) );
    m_client.session.ownUser = wxS( " " );
    m_client.session.ownPassword = wxS( "pass" );
    // Set by hand to what WebOrigin makes of the URL above.
    m_state.namedOrigin = "http://127.0.0.1:8080";

    struct CASE
    {
        const char* requestOrigin;
        int         rc;
        const char* message; // the start of libgit2's error after a refusal
    };

    // Another port or another scheme is already another origin. The last two cases have no origin
    // that could be named, so their message speaks of the server instead.
    const CASE cases[] = {
        { "http://127.0.0.1:8080", 0, "" },
        { "http://127.0.0.1:8081", GIT_ERROR,
          "credentials for 'http://127.0.0.1:8080' are not sent to 'http://127.0.0.1:8081', where "
          "the request was redirected" },
        { "https://127.0.0.1:8080", GIT_ERROR,
          "credentials for 'http://127.0.0.1:8080' are not "
          "sent to 'https://127.0.0.1:8080'" },
        { "", GIT_ERROR, "credentials for 'http://127.0.0.1:8080' are not sent: the server" },
        { "?", GIT_ERROR, "credentials for 'http://127.0.0.1:8080' are not sent: the server" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.requestOrigin );
        m_state.requestOrigin = c.requestOrigin;
        m_state.triedCredentials = 0;
        git_credential* credential = nullptr;

        // The URL stays the same in all cases; only requestOrigin differs, so a callback that
        // judged by the URL would hand out the password each time.
        EXPECT_EQ( c.rc, VEGIT::credentialsCb( &credential, url, nullptr,
                                               GIT_CREDENTIAL_USERPASS_PLAINTEXT, &m_state ) );
        EXPECT_EQ( c.rc == 0, credential != nullptr );
        EXPECT_EQ( c.rc == 0, m_client.session.AuthAttempt().passwordSent );
        // Holding a credential back is not a failed login: nothing was sent that a server could
        // have turned down.
        EXPECT_FALSE( m_client.session.WasAuthFailure() );

        if( c.rc != 0 )
        {
            EXPECT_EQ( c.message,
                       vegit_test::LastGitErrorForTest().substr( 0, strlen( c.message ) ) );
        }

        // On success the callback gives the credential away. Normally libgit2 frees it; here the
        // caller has to.
        if( credential )
            git_credential_free( credential );

        // The first case leaves passwordSent true, and the next one expects it to be false.
        m_client.session.ResetTransferState();
    }
}


} // namespace
} // namespace transport_test
