// SSH host keys through the remote access: an unknown key is offered for
// trust and waits, only that very key can be trusted, and a changed key or a
// cancellation decide what becomes of the key waiting.

#include <cctype>

#include "plugins/zvr/server/zvr_request_context.h"
#include "tests/zvr_remote/remote_fixture.h"

namespace zvr_remote_test
{
namespace
{

namespace ws = veapi::workspace;
using ostrel_test::SSH_SERVER;

// Each test starts with a key made for it, a repository served over SSH and no entry for the
// server in known_hosts, so the first Fetch() meets an unknown host key.
class HOST_KEY : public REMOTE_TEST
{
protected:
    void SetUp() override
    {
        REMOTE_TEST::SetUp();
        // The SSH server is one shared instance, so what earlier tests left there is revoked
        // first. That happens before this test's own key is made, so the revocation cannot touch
        // it.
        SSH_SERVER::Shared().RevokeAll();
        SSHKey( "id_ed25519", true );
        Serve( SERVER::SSH );
    }

    fs::path KnownHosts() const { return Home() / ".ssh" / "known_hosts"; }

    // "[127.0.0.1]:<port>", as known_hosts names the server.
    static std::string Bracketed()
    {
        return "[127.0.0.1]:" + std::to_string( SSH_SERVER::Shared().Port() );
    }

    // known_hosts names another key of the same type for the server.
    void KnowAnotherKey()
    {
        // Host, port and key type match what the server shows and only the key data differs. That
        // makes the next connection meet a changed key instead of an unknown one.
        const fs::path other = vegit_test::MakeSSHKey( m_dir / "impostor", "ed25519" );
        ostrel_test::WriteFile( KnownHosts(),
                                Bracketed() + " ssh-ed25519 "
                                        + vegit_test::PublicKeyBase64( other.string() + ".pub" )
                                        + "\n" );
    }

    // The key the server shows, as a client would send it back to trust it.
    static ws::HostKey ServerKey()
    {
        ws::HostKey key;
        key.set_host( "127.0.0.1" );
        key.set_port( SSH_SERVER::Shared().Port() );
        key.set_key_type( "ssh-ed25519" );
        // OpenSSH writes a fingerprint as "SHA256:" and then the digest, while the message carries
        // the digest alone. The substr() drops those seven characters.
        key.set_sha256_fingerprint(
                vegit_test::OpenSSHFingerprint( SSH_SERVER::Shared().HostPublicKey() )
                        .substr( std::string( "SHA256:" ).size() ) );
        return key;
    }
};


TEST_F( HOST_KEY, AnUnknownKeyIsOfferedAndOnceTrustedTheNextTransferGoesThrough )
{
    const ws::WorkspaceError offered = Fetch();
    ASSERT_ZVR_CODE( offered, HOST_KEY_UNTRUSTED );
    EXPECT_EQ( "The server's host key is not trusted yet.", offered.message() );
    EXPECT_EQ( "", offered.detail() );
    // Comparing the serialized messages covers every field at once, so a field set by mistake
    // fails the test as well.
    EXPECT_EQ( ServerKey().SerializeAsString(), offered.host_key().SerializeAsString() )
            << offered.host_key().DebugString();
    // An untrusted host key is a question of its own and must not reach the client as a request to
    // sign in.
    EXPECT_FALSE( offered.has_auth_challenge() );

    EXPECT_TRUE( remote.TrustPendingHostKey( offered.host_key() ) );
    const std::string line = Bracketed() + " ssh-ed25519 "
                             + vegit_test::PublicKeyBase64( SSH_SERVER::Shared().HostPublicKey() )
                             + "\n";
    // The whole file is compared: one line, ended by a newline, and nothing beside it.
    EXPECT_EQ( line, ostrel_test::ReadFile( KnownHosts() ) );
    // ssh-keygen -F exits with 0 only when it finds the host, so this shows that OpenSSH itself
    // understands the entry and its bracketed name.
    EXPECT_EQ( 0,
               ostrel_test::Run( { "ssh-keygen", "-F", Bracketed(), "-f", KnownHosts().string() } )
                       .exitCode );

    // Trusted once: nothing waits any more.
    EXPECT_FALSE( remote.TrustPendingHostKey( offered.host_key() ) );
    // The second, refused call must not have appended a duplicate line.
    EXPECT_EQ( line, ostrel_test::ReadFile( KnownHosts() ) );

    EXPECT_ZVR_OK( Fetch() );
    // Equal refs show that the fetch really moved the tracking branch and did not merely return
    // success.
    EXPECT_EQ( ostrel_test::GitOut( m_served.bare, { "rev-parse", "refs/heads/main" } ),
               RefIn( m_work, "refs/remotes/origin/main" ) );
}


TEST_F( HOST_KEY, OnlyTheVeryKeyOfferedCanBeTrusted )
{
    // This has to be an ASSERT: with no key waiting, every case below would be refused for the
    // wrong reason and still pass.
    ASSERT_ZVR_CODE( Fetch(), HOST_KEY_UNTRUSTED );

    // Flips the case of each letter and leaves digits and signs alone, so "aB3+" becomes "Ab3+".
    // Base64 tells upper from lower case, so the result stands for another digest.
    auto swapCase = []( std::string aText ) {
        for( char& c : aText )
            c = std::islower( c ) ? std::toupper( c ) : std::tolower( c );

        return aText;
    };

    struct CASE
    {
        const char*                         name;
        std::function<void( ws::HostKey& )> change;
    };

    // Each case but the last spoils a single field of an otherwise matching key, so a comparison
    // that skips that field would let its case through. The last one sends an empty message.
    const CASE cases[] = {
        { "another port", []( ws::HostKey& k ) { k.set_port( k.port() + 1 ); } },
        { "the default port", []( ws::HostKey& k ) { k.set_port( 22 ); } },
        { "the fingerprint in another letter case",
          [&]( ws::HostKey& k ) {
              k.set_sha256_fingerprint( swapCase( k.sha256_fingerprint() ) );
          } },
        { "the fingerprint with its prefix",
          []( ws::HostKey& k ) {
              k.set_sha256_fingerprint( "SHA256:" + k.sha256_fingerprint() );
          } },
        { "another name of the host", []( ws::HostKey& k ) { k.set_host( "localhost" ); } },
        { "another key type", []( ws::HostKey& k ) { k.set_key_type( "ssh-rsa" ); } },
        { "nothing", []( ws::HostKey& k ) { k.Clear(); } },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // Built anew for each case, so that one change does not carry over into the next.
        ws::HostKey key = ServerKey();
        c.change( key );
        EXPECT_FALSE( remote.TrustPendingHostKey( key ) );
        EXPECT_FALSE( fs::exists( KnownHosts() ) );
    }

    // None of them withdrew the key waiting.
    EXPECT_TRUE( remote.TrustPendingHostKey( ServerKey() ) );
}


TEST_F( HOST_KEY, AKeyThatCannotBeWrittenStaysOffered )
{
    ASSERT_ZVR_CODE( Fetch(), HOST_KEY_UNTRUSTED );

    {
        // Not a byte more may be written: the line cannot go to known_hosts.
        ostrel_test::FILE_SIZE_LIMIT limit( 0 );
        // The limit holds only inside these braces. It has to be gone before the second attempt
        // below, which must be able to write.
        EXPECT_FALSE( remote.TrustPendingHostKey( ServerKey() ) );
    }

    // A failed write leaves no part of a line behind that a later connection could stumble over.
    EXPECT_EQ( "", ostrel_test::ReadFile( KnownHosts() ) );
    // The key is dropped only once it has been written, so the same answer can be sent again
    // without another fetch.
    EXPECT_TRUE( remote.TrustPendingHostKey( ServerKey() ) );
    EXPECT_ZVR_OK( Fetch() );
}


TEST_F( HOST_KEY, AChangedKeyIsRefusedAndWithdrawsTheKeyOffered )
{
    ASSERT_ZVR_CODE( Fetch(), HOST_KEY_UNTRUSTED );

    KnowAnotherKey();
    const ws::WorkspaceError refused = Fetch();
    EXPECT_ZVR_CODE( refused, REFUSED_BY_SERVER );
    EXPECT_EQ( "The key for 127.0.0.1:" + std::to_string( SSH_SERVER::Shared().Port() )
                       + " has changed since the last connection. This can mean the server was "
                         "replaced or that someone is intercepting the connection. Ask your "
                         "administrator before connecting again.",
               refused.message() );
    EXPECT_EQ( "", refused.detail() );
    // Without a host key in the answer the client has nothing to send back, so a changed key
    // cannot be accepted the way an unknown one is.
    EXPECT_FALSE( refused.has_host_key() );

    // With the conflicting entry gone, the refusal below can only come from the key no longer
    // waiting, not from what known_hosts says.
    fs::remove( KnownHosts() );
    EXPECT_FALSE( remote.TrustPendingHostKey( ServerKey() ) );
    EXPECT_FALSE( fs::exists( KnownHosts() ) );
}


TEST_F( HOST_KEY, ACancelledTransferKeepsTheKeyOffered )
{
    ASSERT_ZVR_CODE( Fetch(), HOST_KEY_UNTRUSTED );

    // The request is cancelled while its transfer meets a changed key,
    // which would otherwise withdraw the key offered.
    KnowAnotherKey();
    auto cancel = std::make_shared<std::atomic<bool>>( false );

    {
        ZVR_CANCEL_SCOPE         scope( cancel );
        const ws::WorkspaceError error =
                remote.Transfer( m_repo, "origin", [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                    // The order matters: the check meets the changed key first and the flag is set
                    // afterwards. The operation then fails with a host key error while the request
                    // already counts as cancelled, and the cancellation has to win.
                    const int rc = aTransport.Check();
                    cancel->store( true );
                    return rc;
                } );
        EXPECT_ZVR_CODE( error, CANCELLED );
        EXPECT_EQ( "Cancelled", error.message() );

        // Cancelled before it starts: the transfer never connects.
        EXPECT_ZVR_CODE( Fetch(), CANCELLED );
    }

    fs::remove( KnownHosts() );
    // The scope has ended, so the cancelled flag no longer reaches the calls below. The key
    // offered by the first fetch is still the one waiting.
    EXPECT_TRUE( remote.TrustPendingHostKey( ServerKey() ) );
    EXPECT_ZVR_OK( Fetch() );
}

} // namespace
} // namespace zvr_remote_test
