// The transport over SSH: host keys judged by known_hosts, the order in which
// the agent and the key files are offered, encrypted keys probed without
// being unlocked, and the key remembered once it worked.

#include <regex>

#include "common/git/vegit_failure.h"
#include "common/git/vegit_known_hosts.h"
#include "tests/git/trace_capture.h"
#include "tests/transport/transport_fixture.h"

namespace transport_test
{
namespace
{

using ostrel_test::SSH_SERVER;
using vegit_test::OpenSSHFingerprint;


// The fingerprints sshd logged for the public keys it was offered, in order,
// from the log's `aFrom`th character on.
std::vector<std::string> OfferedFingerprints( size_t aFrom )
{
    // The regex iterators point into this string, so it has to stay in a local for the whole loop.
    // aFrom may equal the log's length, which gives an empty text, but a larger value makes
    // substr() throw.
    const std::string log = SSH_SERVER::Shared().Log().substr( aFrom );
    // Group 2 is the fingerprint. The [^\n]* part keeps a match within one log line, so a result
    // is not paired with the fingerprint of a later one.
    const std::regex  offered(
             "(Failed|Accepted|Postponed) publickey for [^\\n]*(SHA256:[A-Za-z0-9+/]+)" );
    std::vector<std::string> fingerprints;

    for( auto it = std::sregex_iterator( log.begin(), log.end(), offered );
         it != std::sregex_iterator(); ++it )
    {
        // One key can be logged twice in a row, as "Postponed" when the client asks about it and
        // as "Accepted" when it signs. Neighbouring repeats therefore count once: A, A, B gives A,
        // B. A key offered again after another one is still listed again: A, B, A stays as it is.
        if( fingerprints.empty() || fingerprints.back() != ( *it )[2].str() )
            fingerprints.push_back( ( *it )[2].str() );
    }

    return fingerprints;
}


class SSH_TEST : public TRANSPORT_TEST
{
protected:
    void SetUp() override
    {
        TRANSPORT_TEST::SetUp();
        // The server is shared by the tests of the program, so a key let in by an earlier test
        // could otherwise make a login succeed that this test expects to fail.
        SSH_SERVER::Shared().RevokeAll();
        // The repository is named after the running test, which keeps the tests of this class
        // apart under the shared root.
        m_bare = SSH_SERVER::Shared().Root()
                 / ( ::testing::UnitTest::GetInstance()->current_test_info()->name()
                     + std::string( ".git" ) );
        ostrel_test::MakeBareRepo( m_bare, { { "a.txt", "a\n" } } );
    }

    // A transport over a detached remote of the repository on that host.
    std::unique_ptr<CONNECTION> Connect( const std::string& aHost = "127.0.0.1" )
    {
        // The URL is kept because the remembered key is later looked up by the address that was
        // connected to.
        m_url = SSH_SERVER::Shared().Url( m_bare, aHost );
        return ConnectTo( m_url );
    }

    std::string Server() const
    {
        return "127.0.0.1:" + std::to_string( SSH_SERVER::Shared().Port() );
    }

    fs::path    m_bare;
    std::string m_url;
};


// Takes each host address through refusal, trust and a second connection. The client's key is
// authorized from the start, so the unknown host key is the only thing that can stop the first
// check. The failure recorded by the session is then handed to AddKnownHost as it is, so it has to
// carry the host, port, key type and key bytes that the new line needs.
TEST_F( SSH_TEST, AnUnknownHostIsRefusedWithItsKeyAndTrustedOnceAdded )
{
    SSHKey( "id_ed25519", true );
    const SSH_SERVER& server = SSH_SERVER::Shared();
    const fs::path    hostKey = server.HostPublicKey();

    // The IPv6 address has colons of its own, so it also tests that the brackets separate host and
    // port, as in "[::1]:2222".
    std::vector<std::string> hosts = { "127.0.0.1" };

    if( server.ListensOnIPv6() )
        hosts.push_back( "::1" );

    for( const std::string& host : hosts )
    {
        SCOPED_TRACE( host );
        // The entry of the previous host has to go, since the file is compared as a whole below
        // and must hold exactly one line.
        fs::remove( Home() / ".ssh" / "known_hosts" );

        auto connection = Connect( host );
        EXPECT_EQ( GIT_ECERTIFICATE, connection->transport->Check() );

        TEST_SESSION& session = connection->client->session;
        ASSERT_TRUE( session.GetHostKeyFailure().has_value() );
        const VEGIT::HOST_KEY_FAILURE failure = *session.GetHostKeyFailure();
        // TEST_SESSION counts the calls, so this also catches a host key that is reported twice
        // during one check.
        EXPECT_EQ( 1, session.hostKeyFailures );
        EXPECT_EQ( VEGIT::KNOWN_HOST_NOT_FOUND, failure.state );
        EXPECT_EQ( host, U( failure.host ) );
        EXPECT_EQ( server.Port(), failure.port );
        EXPECT_EQ( "ssh-ed25519", U( failure.keyType ) );
        EXPECT_EQ( vegit_test::PublicKeyBytes( hostKey ), failure.key );
        // The failure stores the fingerprint without the "SHA256:" that OpenSSH prints before it.
        EXPECT_EQ( OpenSSHFingerprint( hostKey ), "SHA256:" + U( failure.fingerprint ) );
        EXPECT_TRUE( VEGIT::MayOfferTrust( failure, false ) );

        EXPECT_EQ( VEGIT_FAILURE_HOST_UNKNOWN,
                   session.ReportTransferFailure( connection->transport->Error(), VEGIT_OP_CONNECT,
                                                  wxS( "origin" ) )
                           .kind );

        // Trusted, in the form OpenSSH itself reads for a port other than 22.
        ASSERT_TRUE( VEGIT::AddKnownHost( failure ) );
        const std::string bracketed = "[" + host + "]:" + std::to_string( server.Port() );
        EXPECT_EQ( bracketed + " ssh-ed25519 " + vegit_test::PublicKeyBase64( hostKey ) + "\n",
                   ostrel_test::ReadFile( Home() / ".ssh" / "known_hosts" ) );
        // ssh-keygen -F exits with 0 when it finds the host, so OpenSSH's own reader confirms the
        // line besides the text comparison above.
        EXPECT_EQ( 0, ostrel_test::Run( { "ssh-keygen", "-F", bracketed, "-f",
                                          ( Home() / ".ssh" / "known_hosts" ).string() } )
                              .exitCode );

        // This connection has a new session whose count starts at zero, so the failure of the
        // first one cannot show up here.
        auto again = Connect( host );
        EXPECT_GIT_OK( again->transport->Check() );
        EXPECT_EQ( 0, again->client->session.hostKeyFailures );
    }
}


// The client's key is authorized in all cases, so known_hosts alone decides the outcome. Each
// check ends in the same GIT_ECERTIFICATE; the cases differ in the recorded state, in the kind of
// failure reported and in whether the user may be asked to trust the key.
TEST_F( SSH_TEST, AKnownHostWithAnotherKeyIsRefusedAndNeverOfferedForTrust )
{
    SSHKey( "id_ed25519", true );
    const SSH_SERVER& server = SSH_SERVER::Shared();
    const std::string port = std::to_string( server.Port() );
    // A second key of the server's own type, so that the entries differ in the key bytes and not
    // in the type. The function returns the path of the private key, hence the ".pub" added below.
    const fs::path    other = vegit_test::MakeSSHKey( m_dir / "other_host_key", "ed25519" );
    const std::string rightKey =
            "ssh-ed25519 " + vegit_test::PublicKeyBase64( server.HostPublicKey() );
    const std::string otherKey =
            "ssh-ed25519 " + vegit_test::PublicKeyBase64( other.string() + ".pub" );

    struct CASE
    {
        const char*             what;
        std::string             knownHosts;
        VEGIT::KNOWN_HOST_STATE state;
        VEGIT_FAILURE           kind;
    };

    const CASE cases[] = {
        { "changed", "[127.0.0.1]:" + port + " " + otherKey + "\n", VEGIT::KNOWN_HOST_CHANGED,
          VEGIT_FAILURE_HOST_KEY_CHANGED },
        { "revoked",
          "@revoked 127.0.0.1 " + rightKey + "\n[127.0.0.1]:" + port + " " + rightKey + "\n",
          VEGIT::KNOWN_HOST_REVOKED, VEGIT_FAILURE_HOST_KEY_CHANGED },
        { "known on port 22 only", "127.0.0.1 " + rightKey + "\n", VEGIT::KNOWN_HOST_NOT_FOUND,
          VEGIT_FAILURE_HOST_UNKNOWN },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        ostrel_test::WriteFile( Home() / ".ssh" / "known_hosts", c.knownHosts );

        auto connection = Connect();
        EXPECT_EQ( GIT_ECERTIFICATE, connection->transport->Check() );

        TEST_SESSION& session = connection->client->session;
        ASSERT_TRUE( session.GetHostKeyFailure().has_value() );
        EXPECT_EQ( c.state, session.GetHostKeyFailure()->state );
        // The expected value is true for the third case alone: a changed or revoked key must not
        // be offered for trust.
        EXPECT_EQ( c.state == VEGIT::KNOWN_HOST_NOT_FOUND,
                   VEGIT::MayOfferTrust( *session.GetHostKeyFailure(), false ) );
        EXPECT_EQ( c.kind, session.ReportTransferFailure( connection->transport->Error(),
                                                          VEGIT_OP_CONNECT, wxS( "origin" ) )
                                   .kind );
    }
}


// The blocks build on each other and cannot be reordered: the server first lets in no key, then
// the second key file, then the agent's key as well, while the key remembered in one block is used
// by the next.
TEST_F( SSH_TEST, TheAgentThenEachKeyFileIsOfferedOnceAndTheKeyThatWorkedIsRemembered )
{
    TrustSSHServer();
    ostrel_test::SSH_AGENT agent;
    const fs::path         agentKey = vegit_test::MakeSSHKey( m_dir / "agent_key", "ed25519" );
    agent.Add( agentKey );
    auto inUse = agent.Use();

    // Neither file is authorized yet, so both get offered. The expected order below is
    // "id_ed25519" before "zz_extra".
    const fs::path first = SSHKey( "id_ed25519", false );
    const fs::path second = SSHKey( "zz_extra", false );
    // Taken before the first connection, so that keys logged for earlier tests are left out of the
    // comparison.
    const size_t   logStart = SSH_SERVER::Shared().Log().size();

    // Nothing is let in: agent, keys in order, then give up.
    {
        auto connection = Connect();
        EXPECT_EQ( GIT_EAUTH, connection->transport->Check() );
        EXPECT_EQ( "Unable to authenticate", U( connection->transport->Error().message ) );

        const VEGIT_AUTH_ATTEMPT& attempt = connection->client->session.AuthAttempt();
        EXPECT_TRUE( attempt.agentOffered );
        // The client's record and the server's log are checked against each other. keysOffered
        // lists key files only, while the log also shows the agent's key, in first place.
        EXPECT_EQ( ( std::vector<std::string>{ first.string(), second.string() } ),
                   vegit_test::utf8List( attempt.keysOffered ) );
        EXPECT_EQ( ( std::vector<std::string>{ OpenSSHFingerprint( agentKey.string() + ".pub" ),
                                               OpenSSHFingerprint( first.string() + ".pub" ),
                                               OpenSSHFingerprint( second.string() + ".pub" ) } ),
                   OfferedFingerprints( logStart ) );

        const VEGIT_FAILURE_REPORT report = connection->client->session.ReportTransferFailure(
                connection->transport->Error(), VEGIT_OP_CONNECT, wxS( "origin" ) );
        EXPECT_EQ( VEGIT_FAILURE_SSH_KEY_REFUSED, report.kind );
        EXPECT_NE( std::string::npos, U( report.details )
                                              .find( "Keys offered: SSH agent, " + first.string()
                                                     + ", " + second.string() ) );
    }

    // The second key is let in: it is remembered, and offered first next time.
    SSH_SERVER::Shared().Authorize( second.string() + ".pub" );
    {
        auto connection = Connect();
        EXPECT_GIT_OK( connection->transport->Check() );
        EXPECT_EQ( second.string(), U( VEGIT::RememberedSSHKey( wxString::FromUTF8( m_url ) ) ) );
    }
    {
        auto connection = Connect();
        EXPECT_GIT_OK( connection->transport->Check() );
        // In the first block "zz_extra" came after "id_ed25519". Being the only entry now, it was
        // offered before that key, and the search ended once it worked.
        EXPECT_EQ( std::vector<std::string>{ second.string() },
                   vegit_test::utf8List( connection->client->session.AuthAttempt().keysOffered ) );
    }

    // An agent key that is let in is enough: no key file is offered.
    SSH_SERVER::Shared().Authorize( agentKey.string() + ".pub" );
    {
        auto connection = Connect();
        EXPECT_GIT_OK( connection->transport->Check() );
        EXPECT_TRUE( connection->client->session.AuthAttempt().agentOffered );
        // The second key is still authorized and was remembered above, yet the agent comes before
        // it and makes it unnecessary.
        EXPECT_TRUE( connection->client->session.AuthAttempt().keysOffered.empty() );
    }
}


// Without a passphrase the client can only ask the server about the public half of a key. The
// check therefore fails even for authorized keys, but the session learns which key a passphrase
// would make usable. The last part sets that passphrase and expects a real login.
TEST_F( SSH_TEST, AnEncryptedKeyIsProbedWithItsPublicKeyAndNeverUnlocked )
{
    TrustSSHServer();
    // Two of the locked keys are authorized and the third is not. This produces both kinds of
    // answer and shows that an accepted key does not stop the client from asking about the rest.
    const fs::path locked = SSHKey( "id_ed25519", true, "correct horse" );
    const fs::path lockedToo = SSHKey( "zz_locked", true, "battery staple" );
    const fs::path refused = SSHKey( "zz_refused", false, "not this one" );
    const size_t   logStart = SSH_SERVER::Shared().Log().size();

    {
        // The capture has to exist before Check() runs, or the questions asked there would be
        // missed.
        vegit_test::TRACE_CAPTURE trace;
        auto                      connection = Connect();
        EXPECT_EQ( GIT_EAUTH, connection->transport->Check() );

        const VEGIT_AUTH_ATTEMPT& attempt = connection->client->session.AuthAttempt();
        EXPECT_EQ( locked.string(), U( attempt.acceptedEncryptedKey ) ); // the first accepted stays
        EXPECT_FALSE( attempt.passphraseSent );
        EXPECT_EQ( ( std::vector<std::string>{ locked.string(), lockedToo.string(),
                                               refused.string() } ),
                   vegit_test::utf8List( attempt.keysOffered ) );

        std::vector<std::string> probes;

        // Unrelated trace lines are dropped, so the list below can fix the exact order of
        // questions and answers.
        for( const std::string& line : trace.Lines() )
        {
            if( line.starts_with( "Asking whether" ) || line.starts_with( "Server " ) )
                probes.push_back( line );
        }

        EXPECT_EQ(
                ( std::vector<std::string>{ "Asking whether the server takes " + locked.string(),
                                            "Server accepts " + locked.string(),
                                            "Asking whether the server takes " + lockedToo.string(),
                                            "Server accepts " + lockedToo.string(),
                                            "Asking whether the server takes " + refused.string(),
                                            "Server refuses " + refused.string() } ),
                probes );

        const VEGIT_FAILURE_REPORT report = connection->client->session.ReportTransferFailure(
                connection->transport->Error(), VEGIT_OP_CONNECT, wxS( "origin" ) );
        EXPECT_EQ( VEGIT_FAILURE_SSH_KEY_REFUSED, report.kind );
        // The server would take this key, so the summary asks for the passphrase instead of
        // calling the key unknown to the server.
        EXPECT_EQ( "The SSH key " + locked.string() + " requires a passphrase to connect to "
                           + Server() + ".",
                   U( report.summary ) );
    }

    // sshd logs "Accepted publickey" for a completed login, not for a mere question about a key,
    // so the probes must leave no such line.
    EXPECT_EQ( std::string::npos,
               SSH_SERVER::Shared().Log().find( "Accepted publickey", logStart ) );

    // With the passphrase the key itself is offered and let in.
    auto connection = Connect();
    // This passphrase belongs to "id_ed25519" alone. Once that key logs in, no locked key is left
    // to report, which is why acceptedEncryptedKey is empty afterwards.
    connection->client->common.SetPassword( wxS( "correct horse" ) );
    EXPECT_GIT_OK( connection->transport->Check() );
    EXPECT_TRUE( connection->client->session.AuthAttempt().passphraseSent );
    EXPECT_TRUE( connection->client->session.AuthAttempt().acceptedEncryptedKey.IsEmpty() );
}


TEST_F( SSH_TEST, WithoutAUserInTheAddressTheTrimmedUserNameIsOffered )
{
    TrustSSHServer();
    SSHKey( "id_ed25519", true );

    struct CASE
    {
        std::string user;
        int         result;
    };

    // The first name is the login user once the blanks around it are gone. The second consists of
    // blanks only, so trimming leaves no name to log in with and authentication fails.
    const CASE cases[] = { { "  " + ostrel_test::LoginUser() + "\t", 0 }, { " \t ", GIT_EAUTH } };
    const std::string url = "ssh://127.0.0.1:" + std::to_string( SSH_SERVER::Shared().Port() )
                            + fs::absolute( m_bare ).string();

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( "'" + c.user + "'" );
        git_remote* remote = nullptr;
        ASSERT_GIT_OK( git_remote_create_anonymous( &remote, nullptr, url.c_str() ) );

        CLIENT client( nullptr );
        client.common.SetRemote( wxString::FromUTF8( url ) );
        client.common.SetUsername( wxString::FromUTF8( c.user ) );

        VEGIT::REMOTE_TRANSPORT transport( &client.session, remote, true );
        EXPECT_EQ( c.result, transport.Check() ) << U( transport.Error().message );
        git_remote_free( remote );
    }
}

} // namespace
} // namespace transport_test
