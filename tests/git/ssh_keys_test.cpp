// SSH key discovery in a private home with keys made by the real ssh-keygen,
// and the store of remembered keys.

#include <atomic>
#include <thread>
#include <vector>
#include <cstdlib>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/git/vegit_remembered_keys.h"
#include "common/git/vegit_ssh_keys.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/ssh_test_keys.h"
#include "tests/git/trace_capture.h"

using namespace VEGIT;

namespace
{

namespace fs = std::filesystem;
using vegit_test::utf8List;
using vegit_test::W;

std::string publicLine( const fs::path& aPublicKey )
{
    return vegit_test::PublicKeyType( aPublicKey ) + " " + vegit_test::PublicKeyBase64( aPublicKey )
           + "\n";
}


// A home folder with keys of every kind discovery has to tell apart.
class SSH_KEYS_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_home = m_dir / "home";
        m_ssh = m_home / ".ssh";
        fs::create_directories( m_ssh );
        fs::create_directories( m_home / "keys" );

        vegit_test::MakeSSHKey( m_ssh / "id_ed25519", "ed25519" );
        vegit_test::MakeSSHKey( m_ssh / "id_rsa", "rsa", "rsa secret",
                                { "-b", "2048", "-m", "PEM" } );
        vegit_test::MakeSSHKey( m_ssh / "work_key", "ed25519", "work secret" );
        vegit_test::MakeSSHKey( m_ssh / "extra_a", "ed25519" );
        vegit_test::MakeSSHKey( m_ssh / "extra_b", "ed25519" );
        vegit_test::MakeSSHKey( m_home / "keys" / "cmd key", "ed25519" );
        vegit_test::MakeSSHKey( m_ssh / "nopub", "ed25519" );
        m_nopubLine = publicLine( m_ssh / "nopub.pub" );
        fs::remove( m_ssh / "nopub.pub" );

        ostrel_test::WriteFile( m_ssh / "notes.txt", "no key in here, only words\n" );
        ostrel_test::WriteFile( m_ssh / "notes.txt.pub", "ssh-ed25519 AAAA\n" );

        ostrel_test::WriteFile( m_ssh / "config",
                                "\xEF\xBB\xBF"
                                "# keys for every host come first\n"
                                "IdentityFile ~/.ssh/extra_b\n"
                                "Host *.work.example.com !blocked.work.example.com\n"
                                "    IdentityFile \"~/.ssh/work_key\"\n"
                                "Match host git.work.example.com\n"
                                "    IdentityFile ~/.ssh/extra_a\n"
                                "Host other\n"
                                "    IdentityFile=%d/.ssh/id_rsa\n" );
    }

    void TearDown() override { SetDerivedPublicKeyFolder( wxString() ); }

    wxString Home() const { return W( m_home ); }
    wxString Key( const std::string& aName ) const { return W( m_ssh / aName ); }

    ostrel_test::TEMP_DIR m_dir;
    fs::path              m_home;
    fs::path              m_ssh;
    std::string           m_nopubLine;
};


TEST_F( SSH_KEYS_TEST, CandidatesComeFromTheCommandTheConfigTheDefaultsAndTheScanEachOnce )
{
    const wxString command = wxS( "ssh -o StrictHostKeyChecking=yes -i '" )
                             + W( m_home / "keys" / "cmd key" ) + wxS( "' -i~/.ssh/work_key" );

    // Five keys named explicitly are all kept; the scan adds nothing more.
    EXPECT_EQ(
            utf8List( { W( m_home / "keys" / "cmd key" ), Key( "work_key" ), Key( "extra_b" ),
                        Key( "id_ed25519" ), Key( "id_rsa" ) } ),
            utf8List( DefaultSSHKeyCandidates( Home(), wxS( "git.work.example.com" ), command ) ) );

    // The negated host gets no work key and the Match block never applies;
    // the scan tops the list up to four in name order.
    EXPECT_EQ( utf8List( { Key( "extra_b" ), Key( "id_ed25519" ), Key( "id_rsa" ),
                           Key( "extra_a" ) } ),
               utf8List( DefaultSSHKeyCandidates( Home(), wxS( "blocked.work.example.com" ),
                                                  wxEmptyString ) ) );

    // "%d" stands for the home; a key named twice is listed at its first place.
    EXPECT_EQ( utf8List( { Key( "extra_b" ), Key( "id_rsa" ), Key( "id_ed25519" ),
                           Key( "extra_a" ) } ),
               utf8List( DefaultSSHKeyCandidates( Home(), wxS( "other" ), wxEmptyString ) ) );

    EXPECT_TRUE( DefaultSSHKeyCandidates( wxEmptyString, wxS( "other" ), command ).empty() );
}


TEST_F( SSH_KEYS_TEST, OneExplicitKeyAndTheScanStopAtFour )
{
    fs::remove( m_ssh / "config" );
    fs::remove( m_ssh / "id_rsa" );

    const wxString command = wxS( "ssh -i " ) + Key( "work_key" );

    // work_key, id_ed25519, then the scan: extra_a, extra_b; the cap stops it
    // before id_rsa.pub's orphan and the others.
    EXPECT_EQ( utf8List( { Key( "work_key" ), Key( "id_ed25519" ), Key( "extra_a" ),
                           Key( "extra_b" ) } ),
               utf8List( DefaultSSHKeyCandidates( Home(), wxS( "h" ), command ) ) );
}


TEST_F( SSH_KEYS_TEST, AKeyWithoutPubIsOfferableOnlyOnceItsPublicKeyIsDerived )
{
    const wxString nopub = Key( "nopub" );
    const wxString command = wxS( "ssh -i " ) + nopub;

    EXPECT_FALSE( IsOfferableSSHKey( nopub ) );
    EXPECT_TRUE( EnsurePublicKeyFile( nopub ).IsEmpty() );
    const std::vector<wxString> without = DefaultSSHKeyCandidates( Home(), wxS( "h" ), command );
    EXPECT_EQ( 0, std::count( without.begin(), without.end(), nopub ) );

    const fs::path derivedFolder = m_dir / "settings" / "ssh_public_keys";
    SetDerivedPublicKeyFolder( W( derivedFolder ) );

    const wxString derived = EnsurePublicKeyFile( nopub );
    ASSERT_FALSE( derived.IsEmpty() );
    EXPECT_EQ( derivedFolder.string(),
               fs::path( derived.utf8_str().data() ).parent_path().string() );
    EXPECT_EQ( 20u, fs::path( derived.utf8_str().data() ).filename().string().size() );
    EXPECT_EQ( m_nopubLine, ostrel_test::ReadFile( derived.utf8_str().data() ) );
    EXPECT_EQ( derived, PublicKeyPath( nopub ) );
    EXPECT_TRUE( IsOfferableSSHKey( nopub ) );
    EXPECT_EQ( nopub, DefaultSSHKeyCandidates( Home(), wxS( "h" ), command ).front() );

    // ssh-keygen reads the derived file as the key's public key.
    ostrel_test::COMMAND_RESULT r =
            ostrel_test::Run( { "ssh-keygen", "-lf", derived.utf8_str().data() } );
    EXPECT_EQ( 0, r.exitCode ) << r.err;

    // A derived file that already holds the right line is left alone.
    struct stat before
    {
    }, after{};
    ASSERT_EQ( 0, stat( derived.utf8_str(), &before ) );
    EXPECT_EQ( derived, EnsurePublicKeyFile( nopub ) );
    ASSERT_EQ( 0, stat( derived.utf8_str(), &after ) );
    EXPECT_EQ( before.st_ino, after.st_ino );

    // A stale one is replaced.
    ostrel_test::WriteFile( derived.utf8_str().data(), "ssh-ed25519 AAAAstale\n" );
    EXPECT_EQ( derived, EnsurePublicKeyFile( nopub ) );
    EXPECT_EQ( m_nopubLine, ostrel_test::ReadFile( derived.utf8_str().data() ) );
}


TEST_F( SSH_KEYS_TEST, APassphraseProtectedKeyDerivesItsPublicKeyWithoutThePassphrase )
{
    const std::string expected = publicLine( m_ssh / "work_key.pub" );
    fs::rename( m_ssh / "work_key.pub", m_dir / "work_key.pub.saved" );
    SetDerivedPublicKeyFolder( W( m_dir / "derived" ) );

    const wxString derived = EnsurePublicKeyFile( Key( "work_key" ) );
    ASSERT_FALSE( derived.IsEmpty() );
    EXPECT_EQ( expected, ostrel_test::ReadFile( derived.utf8_str().data() ) );
    EXPECT_EQ( vegit_test::PublicKeyBytes( m_dir / "work_key.pub.saved" ),
               PublicKeyBlob( Key( "work_key" ) ) );

    // A PEM key holds no public part to derive from.
    fs::remove( m_ssh / "id_rsa.pub" );
    EXPECT_TRUE( EnsurePublicKeyFile( Key( "id_rsa" ) ).IsEmpty() );
}


TEST_F( SSH_KEYS_TEST, EncryptionIsToldApartForOpenSSHPemAndPkcs8Keys )
{
    vegit_test::MakeSSHKey( m_dir / "pem_plain", "rsa", "", { "-b", "2048", "-m", "PEM" } );
    vegit_test::MakeSSHKey( m_dir / "pkcs8_enc", "rsa", "pkcs8 secret",
                            { "-b", "2048", "-m", "PKCS8" } );

    const struct
    {
        wxString path;
        bool     encrypted;
    } cases[] = {
        { Key( "id_ed25519" ), false },     { Key( "work_key" ), true },
        { Key( "id_rsa" ), true },          { W( m_dir / "pem_plain" ), false },
        { W( m_dir / "pkcs8_enc" ), true }, { Key( "id_ed25519.pub" ), false },
        { Key( "missing" ), false },        { wxEmptyString, false },
    };

    for( const auto& c : cases )
        EXPECT_EQ( c.encrypted, IsPrivateKeyFileEncrypted( c.path ) ) << c.path;

    EXPECT_EQ( vegit_test::PublicKeyBytes( m_ssh / "id_ed25519.pub" ),
               PublicKeyBlob( Key( "id_ed25519" ) ) );
    EXPECT_TRUE( PublicKeyBlob( Key( "nopub" ) ).empty() );
}


// The home folder is $HOME (with its bytes kept), "/" when HOME is set
// empty, and asking for it from many threads at once, as transfers of
// several threads do, reads the environment without a buffer they share.
TEST( HOME_DIR, FollowsHomeAndIsSafeToAskFromManyThreads )
{
    const char*           before = std::getenv( "HOME" );
    const std::string     kept = before ? before : "";
    ostrel_test::TEMP_DIR dir;
    const fs::path        home = dir.Path() / "h\xc3\xa9me";
    fs::create_directories( home / ".ssh" );

    setenv( "HOME", "", 1 );
    EXPECT_EQ( "/", VEGIT::HomeDir().utf8_string() );

    setenv( "HOME", home.c_str(), 1 );
    EXPECT_EQ( home.string(), VEGIT::HomeDir().utf8_string() );

    std::vector<std::thread> threads;
    std::atomic<int>         right{ 0 };

    for( int t = 0; t < 8; ++t )
    {
        threads.emplace_back( [&] {
            for( int i = 0; i < 200; ++i )
                right += VEGIT::HomeDir().utf8_string() == home.string() ? 1 : 0;
        } );
    }

    for( std::thread& thread : threads )
        thread.join();

    EXPECT_EQ( 8 * 200, right.load() );
    setenv( "HOME", kept.c_str(), 1 );
}


TEST( SSH_KEY_PATHS, SameKeyAndPrivateKeyPath )
{
    EXPECT_TRUE( IsSameSSHKey( wxS( "/a/./b/../key" ), wxS( "/a/key" ) ) );
    EXPECT_FALSE( IsSameSSHKey( wxS( "/a/Key" ), wxS( "/a/key" ) ) ); // case counts here
    EXPECT_TRUE( IsSameSSHKey( wxEmptyString, wxEmptyString ) );
    EXPECT_FALSE( IsSameSSHKey( wxEmptyString, wxS( "/a/key" ) ) );

    EXPECT_EQ( wxS( "/a/key" ), PrivateKeyPath( wxS( "/a/key.pub" ) ) );
    EXPECT_EQ( wxS( "/a/key.PUB" ), PrivateKeyPath( wxS( "/a/key.PUB" ) ) );
    EXPECT_EQ( wxS( "/a/key" ), PrivateKeyPath( wxS( "/a/key" ) ) );
}


TEST( SSH_COMMAND, IdentityOptionsAreReadShellLikeAndNothingElse )
{
    const wxString home = wxS( "/home/u" );

    const struct
    {
        const char*              command;
        std::vector<std::string> paths;
    } cases[] = {
        { "ssh -i \"/k/my key\"", { "/k/my key" } },
        { "ssh -i/k/a -p 22", { "/k/a" } },
        { "ssh -I /k/a", {} },
        { "ssh -i", {} },
        { "ssh -i ~/k -i ~ -i %d/j", { "/home/u/k", "/home/u", "/home/u/j" } },
        { "ssh -i %h/k", { "%h/k" } },
        { "ssh -i ~/%r", { "~/%r" } },
        { "ssh -i 'a b' -i \"c\\\"d\\x\"", { "a b", "c\"d\\x" } },
        { "ssh -i a\\ b", { "a b" } },
        { "ssh -i ''", { "" } },
        { "ssh -i 'open", { "open" } },
        { "ssh -o ProxyCommand='ssh -i /inner' -i /outer", { "/outer" } },
        { "ssh\t-i\n/k/tab", { "/k/tab" } },
    };

    for( const auto& c : cases )
    {
        EXPECT_EQ( c.paths, utf8List( ParseSSHCommandIdentityFiles( wxString::FromUTF8( c.command ),
                                                                    home ) ) )
                << c.command;
    }
}


TEST( SSH_CONFIG, HostAndMatchBlocksDecideWhichIdentityFilesApply )
{
    const wxString config = wxS( "IdentityFile /all\n"
                                 "Host a.example.com\n"
                                 "  IdentityFile /a # comment\n"
                                 "Host *.example.com !b.example.com\n"
                                 "  identityfile = \"/wild key\" /ignored\n"
                                 "Match all\n"
                                 "  IdentityFile /match\n"
                                 "Host B.example.com\n"
                                 "  IdentityFile ~/.ssh/%h_key\n"
                                 "Host *\n"
                                 "  IdentityFile #commented\n"
                                 "  IdentityFile\n" );

    const struct
    {
        const char*              host;
        std::vector<std::string> paths;
    } cases[] = {
        { "a.example.com", { "/all", "/a", "/wild key" } },
        { "c.example.com", { "/all", "/wild key" } },
        { "b.example.com", { "/all" } }, // negated; patterns are case-sensitive
        { "B.example.com", { "/all", "/wild key", "~/.ssh/%h_key" } },
        { "other", { "/all" } },
    };

    for( const auto& c : cases )
    {
        EXPECT_EQ( c.paths,
                   utf8List( ParseSSHConfigIdentityFiles( config, c.host, wxS( "/home/u" ) ) ) )
                << c.host;
    }
}


class REMEMBERED_KEYS_TEST : public ::testing::Test
{
protected:
    void SetUp() override { SetRememberedSSHKeyStore( W( Store() ) ); }
    void TearDown() override { SetRememberedSSHKeyStore( wxString() ); }

    fs::path Store() const { return m_dir / "settings" / "git_ssh_keys.json"; }

    ostrel_test::TEMP_DIR m_dir;
};


TEST_F( REMEMBERED_KEYS_TEST, InMemoryOnlyWithoutAStorePath )
{
    SetRememberedSSHKeyStore( wxString() );
    RememberSSHKey( wxS( "git@example.com:a/b.git" ), wxS( "/k/one" ) );

    EXPECT_EQ( wxS( "/k/one" ), RememberedSSHKey( wxS( "git@example.com:a/b.git" ) ) );
    EXPECT_TRUE( RememberedSSHKey( wxS( "git@Example.com:a/b.git" ) ).IsEmpty() );
    EXPECT_FALSE( fs::exists( Store().parent_path() ) );

    RememberSSHKey( wxEmptyString, wxS( "/k/one" ) );
    RememberSSHKey( wxS( "r" ), wxEmptyString );
    EXPECT_TRUE( RememberedSSHKey( wxS( "r" ) ).IsEmpty() );
}


TEST_F( REMEMBERED_KEYS_TEST, FileFormatMergeAndRewriteRules )
{
    fs::create_directories( Store().parent_path() );
    ostrel_test::WriteFile(
            Store(),
            "{\"z-other\": \"/k/z\", \"number\": 5, \"\xc3\xa9t\xc3\xa9\": \"/k/\xc3\xa9\"}" );

    EXPECT_EQ( wxS( "/k/z" ), RememberedSSHKey( wxS( "z-other" ) ) );

    // Another process adds an entry after this one read the file.
    ostrel_test::WriteFile( Store(),
                            "{\"z-other\": \"/k/z\", \"number\": 5, \"late\": \"/k/late\"}" );
    RememberSSHKey( wxS( "ssh://git@example.com/r.git" ), wxS( "/k/mine" ) );

    EXPECT_EQ( "{\n"
               "  \"late\": \"/k/late\",\n"
               "  \"ssh://git@example.com/r.git\": \"/k/mine\",\n"
               "  \"z-other\": \"/k/z\"\n"
               "}",
               ostrel_test::ReadFile( Store() ) );
    EXPECT_EQ( wxS( "/k/late" ), RememberedSSHKey( wxS( "late" ) ) );

    // The same key again with nothing pending writes nothing.
    fs::remove( Store() );
    RememberSSHKey( wxS( "ssh://git@example.com/r.git" ), wxS( "/k/./mine" ) );
    EXPECT_FALSE( fs::exists( Store() ) );

    // A new path forgets what was loaded and reads the new file.
    const fs::path other = m_dir / "other.json";
    ostrel_test::WriteFile( other, "{\"x\": \"/k/x\"}" );
    SetRememberedSSHKeyStore( W( other ) );
    EXPECT_EQ( wxS( "/k/x" ), RememberedSSHKey( wxS( "x" ) ) );
    EXPECT_TRUE( RememberedSSHKey( wxS( "late" ) ).IsEmpty() );

    for( const char* broken : { "not json", "[\"a\", \"b\"]", "{\"a\": \"b\"" } )
    {
        ostrel_test::WriteFile( other, broken );
        SetRememberedSSHKeyStore( W( other ) );
        EXPECT_TRUE( RememberedSSHKey( wxS( "a" ) ).IsEmpty() ) << broken;
    }
}


TEST_F( REMEMBERED_KEYS_TEST, PasswordsInTheRemoteNeverReachTheStore )
{
    RememberSSHKey( wxS( "https://alice:s3cret@example.com/r.git" ), wxS( "/k/web" ) );
    RememberSSHKey( wxS( "ssh://git:hunter2@example.com:2222/r.git" ), wxS( "/k/ssh" ) );

    const std::string file = ostrel_test::ReadFile( Store() );
    EXPECT_EQ( std::string::npos, file.find( "s3cret" ) );
    EXPECT_EQ( std::string::npos, file.find( "hunter2" ) );

    EXPECT_EQ( wxS( "/k/web" ), RememberedSSHKey( wxS( "https://example.com/r.git" ) ) );
    EXPECT_EQ( wxS( "/k/web" ),
               RememberedSSHKey( wxS( "https://alice:s3cret@example.com/r.git" ) ) );
    EXPECT_EQ( wxS( "/k/ssh" ), RememberedSSHKey( wxS( "ssh://git@example.com:2222/r.git" ) ) );

    // A password another writer left in the file is gone after the next write.
    ostrel_test::WriteFile( Store(), "{\"https://bob:leaked@example.org/x\": \"/k/b\"}" );
    SetRememberedSSHKeyStore( W( Store() ) );
    RememberSSHKey( wxS( "git@example.org:x" ), wxS( "/k/x" ) );
    EXPECT_EQ( std::string::npos, ostrel_test::ReadFile( Store() ).find( "leaked" ) );
    EXPECT_EQ( wxS( "/k/b" ), RememberedSSHKey( wxS( "https://example.org/x" ) ) );
}


// Names of the files of a folder that were deleted or moved into place,
// in the order the kernel reports them.
class FOLDER_WATCH
{
public:
    explicit FOLDER_WATCH( const fs::path& aFolder ) :
            m_fd( inotify_init1( IN_NONBLOCK | IN_CLOEXEC ) )
    {
        EXPECT_LE( 0, inotify_add_watch( m_fd, aFolder.c_str(), IN_DELETE | IN_MOVED_TO ) );
    }

    ~FOLDER_WATCH() { close( m_fd ); }

    std::vector<std::string> Events()
    {
        std::vector<std::string>      events;
        alignas( inotify_event ) char buffer[8192];

        for( ssize_t got = read( m_fd, buffer, sizeof( buffer ) ); got > 0;
             got = read( m_fd, buffer, sizeof( buffer ) ) )
        {
            for( char* at = buffer; at < buffer + got; )
            {
                const auto* event = reinterpret_cast<const inotify_event*>( at );
                events.push_back( std::string( event->mask & IN_DELETE ? "deleted " : "moved in " )
                                  + ( event->len ? event->name : "" ) );
                at += sizeof( inotify_event ) + event->len;
            }
        }

        return events;
    }

private:
    int m_fd;
};


TEST_F( REMEMBERED_KEYS_TEST, RewritesReplaceTheFileWithoutEverRemovingItAndKeepItsMode )
{
    fs::create_directories( Store().parent_path() );
    ostrel_test::WriteFile( Store(), "{\"a\": \"/k/a\"}" );
    fs::permissions( Store(), fs::perms( 0640 ) );

    // Another process reading the store (or a derived public key) between
    // a removal and the rename would find nothing, and its merge would then
    // write every other entry away.
    FOLDER_WATCH watch( Store().parent_path() );
    RememberSSHKey( wxS( "r" ), wxS( "/k/r" ) );

    EXPECT_EQ( std::vector<std::string>{ "moved in git_ssh_keys.json" }, watch.Events() );
    EXPECT_EQ( "{\n  \"a\": \"/k/a\",\n  \"r\": \"/k/r\"\n}", ostrel_test::ReadFile( Store() ) );
    EXPECT_EQ( fs::perms( 0640 ), fs::status( Store() ).permissions() & fs::perms::all );

    // Nothing is left beside it.
    EXPECT_EQ( 1, std::distance( fs::directory_iterator( Store().parent_path() ),
                                 fs::directory_iterator() ) );
}


TEST_F( REMEMBERED_KEYS_TEST, AFailedWriteIsTracedAndRetriedOnTheNextCall )
{
    fs::create_directories( Store() ); // a folder where the file should be

    {
        vegit_test::TRACE_CAPTURE trace;
        RememberSSHKey( wxS( "r" ), wxS( "/k/r" ) );
        EXPECT_EQ( std::vector<std::string>{ "Could not save remembered SSH keys to "
                                             + Store().string() },
                   trace.Lines() );
    }

    EXPECT_EQ( wxS( "/k/r" ), RememberedSSHKey( wxS( "r" ) ) );

    fs::remove( Store() );
    RememberSSHKey( wxS( "r" ), wxS( "/k/r" ) );
    EXPECT_EQ( "{\n  \"r\": \"/k/r\"\n}", ostrel_test::ReadFile( Store() ) );
}

} // namespace
