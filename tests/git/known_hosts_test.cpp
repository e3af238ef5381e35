// The known_hosts lookup and append against files that the real ssh-keygen
// writes and reads.

#include <gtest/gtest.h>

#include "common/git/vegit_hash.h"
#include "common/git/vegit_known_hosts.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/ssh_test_keys.h"

using namespace VEGIT;

namespace
{

namespace fs = std::filesystem;

// The known_hosts text is built as std::string and turned into wxString for the lookup. The input
// has to be valid UTF-8, because FromUTF8 gives an empty string otherwise.
wxString W( const std::string& aText )
{
    return wxString::FromUTF8( aText );
}


// Digests come back as raw bytes in a std::string, so they are spelled out to compare with written
// vectors. The high half of a byte comes first: 0xb6 gives DIGITS[11] and DIGITS[6], "b6".
std::string hex( const std::string& aBytes )
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string       out;

    // The element type must be unsigned. Where char is signed, a byte from 0x80 up would be
    // negative and index in front of the table.
    for( unsigned char c : aBytes )
    {
        out.push_back( DIGITS[c >> 4] );
        out.push_back( DIGITS[c & 15] );
    }

    return out;
}


// Key generation runs external tools, so keys and the sample text are made once for a suite and
// shared through statics. KNOWN_HOSTS_FILE_TEST inherits the set-up, and GoogleTest runs it again
// for that suite, after the teardown of the previous one. Tests must treat the statics as
// read-only.
class KNOWN_HOSTS_TEST : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The key paths stored below point into this directory, so it has to live until the suite
        // is torn down.
        s_dir = new ostrel_test::TEMP_DIR();
        const fs::path dir = s_dir->Path();

        s_keyA = vegit_test::MakeSSHKey( dir / "host_a", "ed25519" ).string() + ".pub";
        s_keyB = vegit_test::MakeSSHKey( dir / "host_b", "ed25519" ).string() + ".pub";
        s_keyR = vegit_test::MakeSSHKey( dir / "host_r", "rsa", "", { "-b", "2048" } ).string()
                 + ".pub";

        // Each piece starts with a space so that a host pattern can be put straight in front of it
        // to form a line.
        const std::string a = " ssh-ed25519 " + vegit_test::PublicKeyBase64( s_keyA );
        const std::string b = " ssh-ed25519 " + vegit_test::PublicKeyBase64( s_keyB );
        const std::string r = " ssh-rsa " + vegit_test::PublicKeyBase64( s_keyR );

        // Hashed entries come from ssh-keygen -H itself.
        const fs::path hashed = dir / "hashed_known_hosts";
        // One bare and one bracketed name are hashed. The port is part of the hashed text, so
        // "[hashed.example.com]:2222" can be found only by hashing that whole form.
        ostrel_test::WriteFile( hashed, "hashed22.example.com" + a
                                                + "\n"
                                                  "[hashed.example.com]:2222"
                                                + a + "\n" );
        ostrel_test::COMMAND_RESULT r1 =
                ostrel_test::Run( { "ssh-keygen", "-H", "-f", hashed.string() } );
        ASSERT_EQ( 0, r1.exitCode ) << r1.err;
        const std::string hashedText = ostrel_test::ReadFile( hashed );
        // Had the names stayed readable, the hashed cases would pass as plain matches and prove
        // nothing about hashing.
        ASSERT_EQ( std::string::npos, hashedText.find( "example.com" ) );

        // The order and oddities of the lines matter. The first entry ends in a comment and CRLF,
        // mixed.example.com has an RSA line before its ed25519 line, and the revocation follows
        // the plain line for the same key, so a lookup that stopped at the first match would
        // answer wrongly. One line has no key field and another has a key that is not base64.
        s_knownHosts = "# a comment line\n"
                       "\n"
                       "plain.example.com"
                       + a
                       + " a trailing comment\r\n"
                         "[ported.example.com]:2222"
                       + a
                       + "\n"
                         "*.wild.example.org,!bad.wild.example.org"
                       + a
                       + "\n"
                         "otherkey.example.com"
                       + r
                       + "\n"
                         "changed.example.com"
                       + b
                       + "\n"
                         "mixed.example.com"
                       + r
                       + "\n"
                         "mixed.example.com"
                       + b
                       + "\n"
                         "revoked.example.com"
                       + a
                       + "\n"
                         "@revoked revoked.example.com"
                       + a
                       + "\n"
                         "@cert-authority *.example.com"
                       + a
                       + "\n"
                         "twofields.example.com ssh-ed25519\n"
                         "corrupt.example.com ssh-ed25519 !!!notbase64!!!\n"
                         "UPPER.Example.NET"
                       + a + "\n" + hashedText;
    }

    static void TearDownTestSuite()
    {
        delete s_dir;
        // Cleared so that no dangling pointer is left between suites; the next set-up assigns a
        // new directory.
        s_dir = nullptr;
    }

    static inline ostrel_test::TEMP_DIR* s_dir = nullptr;
    static inline std::string            s_keyA, s_keyB, s_keyR;
    static inline std::string            s_knownHosts;
};


// Each case presents an ed25519 key, so "other type" in the results means that the host is known
// by an RSA key alone.
TEST_F( KNOWN_HOSTS_TEST, LookupStatesForPlainHashedBracketedWildcardAndRevokedLines )
{
    const std::string a = vegit_test::PublicKeyBytes( s_keyA );
    const std::string b = vegit_test::PublicKeyBytes( s_keyB );

    struct CASE
    {
        const char*        host;
        int                port;
        const std::string* key;
        KNOWN_HOST_STATE   expected;
    };

    // What decides between the states is the type of the stored key. For key a, otherkey has only
    // RSA and gives OTHER_TYPE, while changed has ed25519 key b and gives CHANGED. With both
    // lines, as for mixed, CHANGED wins although the RSA line comes first. A revocation covers
    // just the key it names: b offered for revoked.example.com is compared with the plain line for
    // a and counts as CHANGED.
    const CASE cases[] = {
        { "plain.example.com", 22, &a, KNOWN_HOST_MATCH },
        { "Plain.Example.COM", 0, &a, KNOWN_HOST_MATCH },        // port 0 is 22; case ignored
        { "plain.example.com", 2222, &a, KNOWN_HOST_NOT_FOUND }, // a bare host means port 22
        { "ported.example.com", 2222, &a, KNOWN_HOST_MATCH },
        { "ported.example.com", 22, &a, KNOWN_HOST_NOT_FOUND },
        { "x.wild.example.org", 22, &a, KNOWN_HOST_MATCH },
        { "bad.wild.example.org", 22, &a, KNOWN_HOST_NOT_FOUND }, // the negation vetoes
        { "otherkey.example.com", 22, &a, KNOWN_HOST_OTHER_TYPE },
        { "changed.example.com", 22, &a, KNOWN_HOST_CHANGED },
        { "mixed.example.com", 22, &a, KNOWN_HOST_CHANGED },
        { "revoked.example.com", 22, &a, KNOWN_HOST_REVOKED },   // wins over the matching line
        { "revoked.example.com", 2222, &a, KNOWN_HOST_REVOKED }, // a bare revocation: every port
        { "revoked.example.com", 22, &b, KNOWN_HOST_CHANGED },
        { "hashed22.example.com", 22, &a, KNOWN_HOST_MATCH },
        { "hashed22.example.com", 2222, &a, KNOWN_HOST_NOT_FOUND },
        { "hashed.example.com", 2222, &a, KNOWN_HOST_MATCH },
        { "hashed.example.com", 22, &a, KNOWN_HOST_NOT_FOUND },
        { "upper.example.net", 22, &a, KNOWN_HOST_MATCH },
        { "unknown.example.com", 22, &a, KNOWN_HOST_NOT_FOUND }, // the CA line is ignored
        { "twofields.example.com", 22, &a, KNOWN_HOST_NOT_FOUND },
        { "corrupt.example.com", 22, &a, KNOWN_HOST_CHANGED }, // undecodable: another key
    };

    for( const CASE& c : cases )
    {
        // Host and port are both printed on failure, since several hosts appear in the table with
        // more than one port.
        EXPECT_EQ( c.expected, LookupKnownHost( W( s_knownHosts ), c.host, c.port,
                                                wxS( "ssh-ed25519" ), *c.key ) )
                << c.host << " port " << c.port;
    }
}


TEST_F( KNOWN_HOSTS_TEST, TypeAndFingerprintAgreeWithSshKeygen )
{
    for( const std::string& pub : { s_keyA, s_keyR } )
    {
        const std::string blob = vegit_test::PublicKeyBytes( pub );
        EXPECT_EQ( vegit_test::PublicKeyType( pub ),
                   std::string( HostKeyType( blob ).utf8_str() ) );

        ostrel_test::COMMAND_RESULT r = ostrel_test::Run( { "ssh-keygen", "-lf", pub } );
        ASSERT_EQ( 0, r.exitCode ) << r.err;

        // The listing holds the digest between "SHA256:" and the next space; adding 7 skips that
        // prefix, which the code under test leaves out as well.
        const size_t   start = r.out.find( "SHA256:" ) + 7;
        const size_t   end = r.out.find( ' ', start );
        const wxString fingerprint = HostKeyFingerprint( blob );

        EXPECT_EQ( r.out.substr( start, end - start ), std::string( fingerprint.utf8_str() ) );
        // A SHA-256 digest has 32 bytes, which is 44 base64 characters including one "=". OpenSSH
        // drops the padding, leaving 43.
        EXPECT_EQ( 43u, fingerprint.length() );
    }

    // A key blob starts with a four-byte big-endian length followed by the type name. Six bytes
    // keep the length, 11 for "ssh-ed25519", but only two letters of the name, so the length runs
    // past the end.
    std::string truncated = vegit_test::PublicKeyBytes( s_keyA ).substr( 0, 6 );
    EXPECT_TRUE( HostKeyType( truncated ).IsEmpty() );
    // The count is passed explicitly because a constructor taking only the literal would stop at
    // the first NUL and yield an empty string. Here the length field is complete and announces an
    // empty name.
    EXPECT_TRUE( HostKeyType( std::string( "\0\0\0\0", 4 ) ).IsEmpty() );
    // Three bytes cannot even hold the length field.
    EXPECT_TRUE( HostKeyType( "abc" ).IsEmpty() );
}


// Hashed known_hosts entries hold an HMAC-SHA1 of the host name keyed with a salt, so one wrong
// bit here would make such entries unfindable.
TEST( HMAC_SHA1, PublishedTestVectors )
{
    EXPECT_EQ( "b617318655057264e28bc0b6fb378c8ef146be00",
               hex( HmacSha1( std::string( 20, '\x0b' ), "Hi There" ) ) );
    EXPECT_EQ( "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
               hex( HmacSha1( "Jefe", "what do ya want for nothing?" ) ) );
    // A key longer than the block is hashed first.
    EXPECT_EQ( "aa4ae5e15272d00e95705637ce8a3b55ed402112",
               hex( HmacSha1( std::string( 80, '\xaa' ),
                              "Test Using Larger Than Block-Size Key - Hash Key First" ) ) );
    EXPECT_EQ( "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
               hex( Sha256( "" ) ) );
}


TEST( STRICT_BASE64, RejectsAnythingButWholePaddedGroups )
{
    std::string bytes;
    // Two groups: "aGVs" gives "hel", and "bG8=" gives "lo" with one padding character.
    EXPECT_TRUE( DecodeStrictBase64( wxS( "aGVsbG8=" ), bytes ) );
    EXPECT_EQ( "hello", bytes );

    // In turn: padding missing, a space inside, "=" before the end, a trailing line feed, a lone
    // digit whose 6 bits cannot fill a byte, and a character outside the alphabet.
    for( const wxChar* bad : { wxS( "aGVsbG8" ), wxS( "aGVs bG8=" ), wxS( "aG=sbG8=" ),
                               wxS( "aGVsbG8=\n" ), wxS( "a===" ), wxS( "aGV$bG8=" ) } )
    {
        EXPECT_FALSE( DecodeStrictBase64( bad, bytes ) ) << wxString( bad );
        // The buffer still holds "hello" when the first bad text is tried, so a failed decode has
        // to clear its output and not merely leave it alone.
        EXPECT_TRUE( bytes.empty() );
    }
}


// GoogleTest builds a new fixture object for each test, so the home directory is private to one
// test, while the keys come from the shared statics of the base class.
class KNOWN_HOSTS_FILE_TEST : public KNOWN_HOSTS_TEST
{
protected:
    KNOWN_HOSTS_FILE_TEST() :
            m_home( m_dir / "home" )
    {
    }

    // Spelled out here independently of KnownHostsPath(), so that the two can be compared.
    fs::path File() const { return m_dir / "home" / ".ssh" / "known_hosts"; }

    // Builds the record of a host that presented key A. Type and fingerprint are derived from the
    // key bytes so that they agree; tests then spoil single fields to get a malformed record.
    HOST_KEY_FAILURE Failure( const wxString& aHost, int aPort ) const
    {
        HOST_KEY_FAILURE failure;
        failure.host = aHost;
        failure.port = aPort;
        failure.key = vegit_test::PublicKeyBytes( s_keyA );
        failure.keyType = HostKeyType( failure.key );
        failure.fingerprint = HostKeyFingerprint( failure.key );
        return failure;
    }

    // ssh-keygen's own lookup of a host name in the file.
    bool SshKeygenFinds( const std::string& aName )
    {
        ostrel_test::COMMAND_RESULT r =
                ostrel_test::Run( { "ssh-keygen", "-F", aName, "-f", File().string() } );
        // The key is checked as well as the exit code, so a line for the right host with a
        // different key does not count as found.
        return r.exitCode == 0
               && r.out.find( vegit_test::PublicKeyBase64( s_keyA ) ) != std::string::npos;
    }

    // Must stay declared before m_home, which is constructed from its path. Members are destroyed
    // in reverse order, so m_home also goes first.
    ostrel_test::TEMP_DIR    m_dir;
    vegit_test::LIBGIT2_HOME m_home;
};


TEST_F( KNOWN_HOSTS_FILE_TEST, PathIsUnderLibgit2sHome )
{
    EXPECT_EQ( File().string(), std::string( KnownHostsPath().utf8_str() ) );
    // With no file there yet, reading gives empty text.
    EXPECT_TRUE( ReadKnownHosts().IsEmpty() );
}


TEST_F( KNOWN_HOSTS_FILE_TEST, AppendedKeysAreFoundBySshKeygenAndByTheLookup )
{
    // The mixed-case name and the two IPv6 addresses test how the host field is written: lower
    // case, bare for port 22 even with colons in it, and in brackets with the port otherwise.
    ASSERT_TRUE( AddKnownHost( Failure( wxS( "Git.Example.COM" ), 22 ) ) );
    ASSERT_TRUE( AddKnownHost( Failure( wxS( "ported.example.com" ), 2222 ) ) );
    ASSERT_TRUE( AddKnownHost( Failure( wxS( "fe80::1" ), 22 ) ) );
    ASSERT_TRUE( AddKnownHost( Failure( wxS( "fd00::5" ), 2200 ) ) );

    // The mask drops the set-id and sticky bits, leaving the nine permission bits: full access for
    // the owner, none for others.
    EXPECT_EQ( 0700u,
               static_cast<unsigned>( fs::status( File().parent_path() ).permissions() ) & 0777u );

    EXPECT_TRUE( SshKeygenFinds( "git.example.com" ) );
    EXPECT_TRUE( SshKeygenFinds( "[ported.example.com]:2222" ) );
    // The entry was written for port 2222, so the bare name, which means port 22, must not find
    // it.
    EXPECT_FALSE( SshKeygenFinds( "ported.example.com" ) );
    EXPECT_TRUE( SshKeygenFinds( "fe80::1" ) );
    EXPECT_TRUE( SshKeygenFinds( "[fd00::5]:2200" ) );

    const std::string key = vegit_test::PublicKeyBytes( s_keyA );
    const wxString    text = ReadKnownHosts();
    EXPECT_EQ( KNOWN_HOST_MATCH,
               LookupKnownHost( text, wxS( "git.example.com" ), 22, wxS( "ssh-ed25519" ), key ) );
    EXPECT_EQ( KNOWN_HOST_MATCH, LookupKnownHost( text, wxS( "ported.example.com" ), 2222,
                                                  wxS( "ssh-ed25519" ), key ) );

    // Compares the first line byte for byte, including its line feed. If there were none, npos + 1
    // would wrap to 0 and the empty substring would fail the comparison.
    EXPECT_EQ( "git.example.com ssh-ed25519 " + vegit_test::PublicKeyBase64( s_keyA ) + "\n",
               ostrel_test::ReadFile( File() ).substr(
                       0, ostrel_test::ReadFile( File() ).find( '\n' ) + 1 ) );
}


TEST_F( KNOWN_HOSTS_FILE_TEST, AppendPutsALineFeedOnlyAfterAnUnterminatedLine )
{
    const std::string line =
            "a.example.com ssh-ed25519 " + vegit_test::PublicKeyBase64( s_keyA ) + "\n";

    fs::create_directories( File().parent_path() );
    // An empty file has no line to finish, so a line feed written first would leave a blank line
    // at the top.
    ostrel_test::WriteFile( File(), "" );
    ASSERT_TRUE( AddKnownHost( Failure( wxS( "a.example.com" ), 22 ) ) );
    EXPECT_EQ( line, ostrel_test::ReadFile( File() ) );

    // Without a separating line feed the new host would run into the old key as
    // "AAAAa.example.com", spoiling both entries.
    ostrel_test::WriteFile( File(), "old.example.com ssh-ed25519 AAAA" );
    ASSERT_TRUE( AddKnownHost( Failure( wxS( "a.example.com" ), 22 ) ) );
    EXPECT_EQ( "old.example.com ssh-ed25519 AAAA\n" + line, ostrel_test::ReadFile( File() ) );

    // A second trust of the same key appends a second line.
    ASSERT_TRUE( AddKnownHost( Failure( wxS( "a.example.com" ), 22 ) ) );
    EXPECT_EQ( "old.example.com ssh-ed25519 AAAA\n" + line + line,
               ostrel_test::ReadFile( File() ) );
}


TEST_F( KNOWN_HOSTS_FILE_TEST, UnsafeHostTextsAndMalformedRecordsWriteNothing )
{
    // Each of these, written as a host field, would trust the key for other
    // hosts or turn the line into a marker, hash or comment.
    const wxString hosts[] = {
        wxS( "" ),
        wxS( "a.example.com,*" ),
        wxS( "*" ),
        wxS( "*.example.com" ),
        wxS( "host?.example.com" ),
        wxS( "!a.example.com" ),
        wxS( "a.example.com#x" ),
        wxS( "@revoked" ),
        wxS( "@cert-authority" ),
        wxS( "|1|c2FsdA==|aGFzaA==" ),
        wxS( "[a.example.com]:2222" ),
        wxS( "a.example.com]" ),
        wxS( "a.example.com ssh-ed25519 AAAA\n*" ),
        wxS( "a.example.com\tb" ),
        wxS( "a b" ),
        wxString::FromUTF8( "a\xc2\x85"
                            "b" ),
    };

    // Both ports are tried because they take different formats: 22 writes the host bare, 2222
    // wraps it in brackets, and neither may let these texts through. The last host contains
    // U+0085, a control character beyond ASCII.
    for( const wxString& host : hosts )
    {
        EXPECT_FALSE( AddKnownHost( Failure( host, 22 ) ) ) << host;
        EXPECT_FALSE( AddKnownHost( Failure( host, 2222 ) ) ) << host;
    }

    // The host is acceptable here, so the refusal has to come from the space in the type, which
    // would add a field to the line.
    HOST_KEY_FAILURE spacedType = Failure( wxS( "a.example.com" ), 22 );
    spacedType.keyType = wxS( "ssh-ed25519 x" );
    EXPECT_FALSE( AddKnownHost( spacedType ) );

    HOST_KEY_FAILURE noKey = Failure( wxS( "a.example.com" ), 22 );
    noKey.key.clear();
    EXPECT_FALSE( AddKnownHost( noKey ) );

    // Checked after all the refusals: a rejected record must not even leave an empty file behind.
    EXPECT_FALSE( fs::exists( File() ) );
}


TEST( HOST_KEY_TEXTS, RefusalWordingAndTrustOffer )
{
    HOST_KEY_FAILURE failure;
    failure.host = wxS( "git.example.com" );

    // The port has not been set yet, and the message names the host alone; once it is 2222 the
    // messages below show it after a colon.
    failure.state = KNOWN_HOST_REVOKED;
    EXPECT_EQ( wxS( "The key for git.example.com has been revoked. Ask your administrator before "
                    "connecting again." ),
               HostKeyRefusalMessage( failure ) );

    failure.port = 2222;
    failure.state = KNOWN_HOST_CHANGED;
    EXPECT_TRUE( HostKeyRefusalMessage( failure ).StartsWith(
            wxS( "The key for git.example.com:2222 has changed since" ) ) );

    // For an unknown host the refusal speaks of a key that was already saved, since such a host is
    // first offered for trust.
    failure.state = KNOWN_HOST_NOT_FOUND;
    EXPECT_EQ( wxS( "git.example.com:2222 still could not be verified after its key was saved. Ask "
                    "your administrator before connecting again." ),
               HostKeyRefusalMessage( failure ) );

    // Trust is offered only where no key of the presented type is on record. A changed or revoked
    // key gets no offer, and a matching one needs none.
    const struct
    {
        KNOWN_HOST_STATE state;
        bool             offer;
    } offers[] = { { KNOWN_HOST_NOT_FOUND, true },
                   { KNOWN_HOST_MATCH, false },
                   { KNOWN_HOST_CHANGED, false },
                   { KNOWN_HOST_OTHER_TYPE, true },
                   { KNOWN_HOST_REVOKED, false } };

    for( const auto& c : offers )
    {
        failure.state = c.state;
        EXPECT_EQ( c.offer, MayOfferTrust( failure, false ) ) << c.state;
        // With true as the second argument the offer is withheld in all five states, including the
        // two that allow it above.
        EXPECT_FALSE( MayOfferTrust( failure, true ) );
    }

    // The name is put in lower case and the port decides the form: 2222 gives brackets, while 0
    // counts as 22 and leaves the name bare.
    EXPECT_EQ( wxS( "[host.example.com]:2222 ssh-rsa AAAA" ),
               FormatKnownHostsLine( wxS( "Host.Example.com" ), 2222, wxS( "ssh-rsa" ),
                                     wxS( "AAAA" ) ) );
    EXPECT_EQ( wxS( "host ssh-rsa AAAA" ),
               FormatKnownHostsLine( wxS( "HOST" ), 0, wxS( "ssh-rsa" ), wxS( "AAAA" ) ) );
}

} // namespace
