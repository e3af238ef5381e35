// Credentials of the repository state: passwords and the host's secret-store
// hooks, the SSH keys offered and their order, and the platform hook table.

#include <gtest/gtest.h>

#include "common/git/git_repo_mixin.h"
#include "common/git/libgit_backend.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_error_info.h"
#include "common/git/vegit_platform_services.h"
#include "common/git/vegit_remembered_keys.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_ssh_keys.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/ssh_test_keys.h"
#include "tests/git/trace_capture.h"

namespace
{

namespace fs = std::filesystem;
using vegit_test::utf8List;
using vegit_test::W;

// Offers what the transport's credential callback would for an SSH remote:
// the agent once, then every key the session hands out, then gives up.
void offerLikeTheTransport( VEGIT::TRANSPORT_SESSION& aSession )
{
    VEGIT_AUTH_ATTEMPT& attempt = aSession.AuthAttempt();
    attempt.kind = aSession.GetConnType();
    attempt.agentOffered = true;

    for( wxString key = aSession.GetNextPublicKey(); !key.IsEmpty();
         key = aSession.GetNextPublicKey() )
    {
        attempt.keysOffered.push_back( key );
        attempt.passphraseSent = !aSession.GetPassword().IsEmpty();
    }

    aSession.SetAuthFailure();
}


const wxString REMOTE = wxS( "ssh://git@git.example.com/team/repo.git" );


// A home with keys found by the configured SSH command, the default names
// and the folder scan, a repository whose core.sshCommand names one, and a
// project key outside ".ssh".
class SSH_OFFER_TEST : public ::testing::Test
{
protected:
    SSH_OFFER_TEST() :
            m_home( m_dir / "home" )
    {
    }

    void SetUp() override
    {
        vegit_test::EnsureLibgit2();
        VEGIT::SetRememberedSSHKeyStore( wxString() );

        const fs::path ssh = m_dir / "home" / ".ssh";
        const fs::path keys = m_dir / "keys";
        fs::create_directories( ssh );
        fs::create_directories( keys );

        for( const char* name : { "id_ed25519", "id_rsa", "zz_scan" } )
            m_keys[name] = W( vegit_test::MakeSSHKey( ssh / name, "ed25519" ) );

        for( const char* name : { "cmd_key", "project_key", "elsewhere" } )
            m_keys[name] = W( vegit_test::MakeSSHKey( keys / name, "ed25519" ) );

        ostrel_test::MakeRepo( m_dir / "repo", { { "a.txt", "a\n" } } );
        ostrel_test::Git( m_dir / "repo",
                          { "config", "core.sshCommand",
                            "ssh -o BatchMode=yes -i '" + ( keys / "cmd_key" ).string() + "'" } );
        m_repo = vegit_test::OpenRepo( m_dir / "repo" );
    }

    void TearDown() override
    {
        VEGIT::SetRememberedSSHKeyStore( wxString() );
        git_repository_free( m_repo );
    }

    std::vector<wxString> Keys( std::initializer_list<const char*> aNames )
    {
        std::vector<wxString> out;

        for( const char* name : aNames )
            out.push_back( m_keys[name] );

        return out;
    }

    ostrel_test::TEMP_DIR           m_dir;
    vegit_test::SCOPED_HOME         m_home;
    std::map<std::string, wxString> m_keys;
    git_repository*                 m_repo = nullptr;
};


TEST_F( SSH_OFFER_TEST, AgentThenChosenRememberedAndCandidateKeysEachOnceThenGiveUp )
{
    VEGIT::RememberSSHKey( REMOTE, m_keys["id_rsa"] );

    VEGIT_COMMON common( m_repo, wxEmptyString );
    common.SetSSHKey( m_keys["project_key"] );
    common.SetRemote( REMOTE );

    VEGIT_REPO_MIXIN mixin( &common );
    mixin.ResetTransferState();
    offerLikeTheTransport( mixin );

    const std::vector<wxString> expected =
            Keys( { "project_key", "id_rsa", "cmd_key", "id_ed25519", "zz_scan" } );
    EXPECT_EQ( utf8List( expected ), utf8List( mixin.AuthAttempt().keysOffered ) );
    EXPECT_TRUE( mixin.AuthAttempt().agentOffered );
    EXPECT_TRUE( mixin.WasAuthFailure() );
    EXPECT_TRUE( mixin.GetNextPublicKey().IsEmpty() ); // stays used up

    VEGIT_ERROR_INFO error;
    error.code = GIT_EAUTH;
    error.errorClass = GIT_ERROR_NET;
    error.message = wxS( "Unable to authenticate" );

    const VEGIT_FAILURE_REPORT report =
            mixin.ReportTransferFailure( error, VEGIT_OP_CONNECT, wxS( "origin" ) );
    EXPECT_EQ( VEGIT_FAILURE_SSH_KEY_REFUSED, report.kind );
    EXPECT_TRUE( report.details.Contains( wxS( "Keys offered: SSH agent, " ) + m_keys["project_key"]
                                          + wxS( ", " ) + m_keys["id_rsa"] ) );
    EXPECT_EQ( VEGIT_FAILURE_SSH_KEY_REFUSED,
               mixin.GetFailureKind().value_or( VEGIT_FAILURE_UNEXPLAINED ) );
    EXPECT_EQ( report.summary, mixin.PopError().message );

    // The next operation starts the sequence again and skips a key that has
    // gone since the list was made.
    fs::remove( fs::path( m_keys["id_rsa"].utf8_str().data() ) );
    mixin.ResetTransferState();
    EXPECT_FALSE( mixin.WasAuthFailure() );
    EXPECT_FALSE( mixin.GetFailureKind().has_value() );
    offerLikeTheTransport( mixin );
    EXPECT_EQ( utf8List( Keys( { "project_key", "cmd_key", "id_ed25519", "zz_scan" } ) ),
               utf8List( mixin.AuthAttempt().keysOffered ) );
}


TEST_F( SSH_OFFER_TEST, AChosenKeyThatIsACandidateOrUnusableAndARememberedKeyThatIsNot )
{
    VEGIT_COMMON common( m_repo, wxEmptyString );
    common.SetRemote( REMOTE );

    // No key chosen: the candidates alone, and GetSSHKey names the first.
    VEGIT_REPO_MIXIN mixin( &common );
    mixin.ResetTransferState();
    offerLikeTheTransport( mixin );
    EXPECT_EQ( utf8List( Keys( { "cmd_key", "id_ed25519", "id_rsa", "zz_scan" } ) ),
               utf8List( mixin.AuthAttempt().keysOffered ) );
    EXPECT_EQ( m_keys["cmd_key"], common.GetSSHKey() );

    common.SetSSHKey( m_keys["id_ed25519"] );
    mixin.ResetTransferState();
    offerLikeTheTransport( mixin );
    EXPECT_EQ( utf8List( Keys( { "id_ed25519", "cmd_key", "id_rsa", "zz_scan" } ) ),
               utf8List( mixin.AuthAttempt().keysOffered ) );

    // A remembered key the configuration no longer names is not offered.
    VEGIT::RememberSSHKey( REMOTE, m_keys["elsewhere"] );
    mixin.ResetTransferState();
    offerLikeTheTransport( mixin );
    EXPECT_EQ( 0, std::count( mixin.AuthAttempt().keysOffered.begin(),
                              mixin.AuthAttempt().keysOffered.end(), m_keys["elsewhere"] ) );

    // A chosen key without its .pub is left out, with one trace line.
    const fs::path bare = m_dir / "keys" / "project_key.pub";
    fs::remove( bare );

    {
        vegit_test::TRACE_CAPTURE trace;
        common.SetSSHKey( m_keys["project_key"] );
        EXPECT_EQ( std::vector<std::string>{ "Not offering project SSH key "
                                             + std::string( m_keys["project_key"].utf8_str() )
                                             + ", it or its .pub is missing" },
                   trace.Lines() );
    }

    EXPECT_EQ( m_keys["project_key"], common.GetSSHKey() );
    EXPECT_EQ( m_keys["cmd_key"], common.GetFirstOfferedSSHKey() );
    EXPECT_EQ( m_keys["cmd_key"], common.GetNextPublicKey() );

    // An empty choice is ignored.
    common.SetSSHKey( wxEmptyString );
    EXPECT_EQ( m_keys["project_key"], common.GetSSHKey() );
}


TEST_F( SSH_OFFER_TEST, AWorkingKeyIsRememberedAndOfferedRightAfterTheChosenOne )
{
    VEGIT_COMMON common( m_repo, wxEmptyString );
    common.SetSSHKey( m_keys["project_key"] );
    common.SetRemote( REMOTE );

    VEGIT_REPO_MIXIN mixin( &common );
    mixin.ResetTransferState();

    VEGIT_AUTH_ATTEMPT& attempt = mixin.AuthAttempt();
    attempt.kind = VEGIT::GIT_CONN_SSH;
    attempt.keysOffered = Keys( { "project_key", "cmd_key", "zz_scan" } );
    mixin.RememberWorkingCredential();

    EXPECT_EQ( m_keys["zz_scan"], VEGIT::RememberedSSHKey( REMOTE ) );

    mixin.ResetTransferState();
    offerLikeTheTransport( mixin );
    EXPECT_EQ( utf8List( Keys( { "project_key", "zz_scan", "cmd_key", "id_ed25519", "id_rsa" } ) ),
               utf8List( mixin.AuthAttempt().keysOffered ) );
}


// Installs hooks for one test and empties the table again afterwards.
class HOOKS_TEST : public ::testing::Test
{
protected:
    void SetUp() override { vegit_test::EnsureLibgit2(); }
    void TearDown() override { VEGIT::PlatformServices() = VEGIT::PLATFORM_SERVICES(); }

    VEGIT::PLATFORM_SERVICES& Hooks() { return VEGIT::PlatformServices(); }
};


TEST_F( HOOKS_TEST, PasswordComesFromTheStoreUnderTheUrlThenTheRealm )
{
    std::vector<std::string> asked;

    Hooks().readSecret = [&]( const wxString& aKey, const wxString& aUser, wxString& aSecret ) {
        asked.push_back( std::string( aKey.utf8_str() ) + " as "
                         + std::string( aUser.utf8_str() ) );

        if( aKey != wxS( "https://git.example.com" ) )
            return false;

        aSecret = wxS( "realm secret" );
        return true;
    };

    VEGIT_COMMON common( nullptr, wxEmptyString );
    common.SetRemote( wxS( "https://alice@git.example.com/team/repo.git" ) );
    EXPECT_FALSE( common.SecretRead() );

    EXPECT_EQ( wxS( "realm secret" ), common.GetPassword() );
    EXPECT_EQ( ( std::vector<std::string>{ "https://git.example.com/team/repo.git as alice",
                                           "https://git.example.com as alice" } ),
               asked );
    EXPECT_TRUE( common.SecretRead() );

    // Known now: the store is not asked again until a new user needs one.
    EXPECT_EQ( wxS( "realm secret" ), common.GetPassword() );
    EXPECT_EQ( 2u, asked.size() );

    common.SetUsername( wxS( "bob" ) );
    EXPECT_FALSE( common.SecretRead() );
    common.GetPassword();
    EXPECT_EQ( 4u, asked.size() );
}


TEST_F( HOOKS_TEST, WithoutHooksNothingIsReadAndNothingWaits )
{
    VEGIT_COMMON common( nullptr, wxEmptyString );
    common.SetRemote( wxS( "https://git.example.com/r.git" ) );
    common.SetPassword( wxS( "given" ) );
    common.SetUsername( wxS( "carol" ) );

    // The password stays; the flag says a store would be asked.
    EXPECT_EQ( wxS( "given" ), common.GetPassword() );
    EXPECT_FALSE( common.SecretRead() );

    bool called = false;
    VEGIT_COMMON::ReadSecretAsync( wxS( "https://git.example.com/r.git" ), wxS( "carol" ),
                                   [&]( bool aFound, const wxString& aSecret ) {
                                       called = true;
                                       EXPECT_FALSE( aFound );
                                       EXPECT_TRUE( aSecret.IsEmpty() );
                                   } );
    EXPECT_TRUE( called );

    auto shared = std::make_shared<VEGIT_COMMON>( nullptr, wxEmptyString );
    shared->SetRemote( wxS( "https://git.example.com/r.git" ) );
    auto alive = std::make_shared<bool>( true );
    EXPECT_FALSE( VEGIT_COMMON::DeferForSecret( shared, alive, [] { FAIL(); } ) );
    EXPECT_TRUE( shared->SecretRead() );

    // A local remote needs no secret at all.
    VEGIT_COMMON local( nullptr, wxEmptyString );
    local.SetRemote( wxS( "/srv/repo.git" ) );
    EXPECT_TRUE( local.GetPassword().IsEmpty() );
    EXPECT_TRUE( local.SecretRead() );
}


TEST_F( HOOKS_TEST, AsyncReadsFallBackToTheRealmAndDropStaleAnswers )
{
    std::vector<std::pair<wxString, VEGIT::PLATFORM_SERVICES::DONE_READ>> queued;

    Hooks().readSecretAsync = [&]( const wxString&                     aKey, const wxString&,
                                   VEGIT::PLATFORM_SERVICES::DONE_READ aDone ) {
        queued.emplace_back( aKey, std::move( aDone ) );
    };

    auto common = std::make_shared<VEGIT_COMMON>( nullptr, wxEmptyString );
    common->SetRemote( wxS( "https://dave@git.example.com:8443/r.git" ) );

    auto alive = std::make_shared<bool>( true );
    int  continued = 0;
    ASSERT_TRUE( VEGIT_COMMON::DeferForSecret( common, alive, [&] { ++continued; } ) );

    ASSERT_EQ( 1u, queued.size() );
    EXPECT_EQ( wxS( "https://git.example.com:8443/r.git" ), queued[0].first );
    queued[0].second( false, wxString() );

    ASSERT_EQ( 2u, queued.size() );
    EXPECT_EQ( wxS( "https://git.example.com:8443" ), queued[1].first );
    queued[1].second( true, wxS( "async secret" ) );

    EXPECT_EQ( 1, continued );
    EXPECT_TRUE( common->SecretRead() );
    EXPECT_EQ( wxS( "async secret" ), common->GetPassword() );

    // An answer for a user who is no longer the one asked for is dropped,
    // and one for an object whose owner has gone is not delivered at all.
    common->SetUsername( wxS( "erin" ) );
    ASSERT_TRUE( VEGIT_COMMON::DeferForSecret( common, alive, [&] { ++continued; } ) );
    common->SetUsername( wxS( "frank" ) );
    queued[2].second( true, wxS( "erin's secret" ) );
    EXPECT_EQ( 2, continued );
    EXPECT_EQ( wxS( "async secret" ), common->GetPassword() );

    ASSERT_TRUE( VEGIT_COMMON::DeferForSecret( common, alive, [&] { ++continued; } ) );
    alive.reset();
    queued.back().second( true, wxS( "late" ) );
    EXPECT_EQ( 2, continued );
}


TEST_F( HOOKS_TEST, PromptedCredentialsApplyOnlyToTheIdentityTheyWereAskedFor )
{
    VEGIT_COMMON common( nullptr, wxEmptyString );
    common.SetRemote( wxS( "https://git.example.com/r.git" ) );

    const VEGIT_COMMON::CREDENTIAL_IDENTITY identity = common.GetCredentialIdentity();

    VEGIT_COMMON::PROMPTED_CREDENTIALS prompted;
    prompted.connType = VEGIT::GIT_CONN_HTTPS;
    prompted.username = wxS( "gina" );
    prompted.usernameGiven = true;
    prompted.password = wxS( "typed" );

    common.SetRemote( wxS( "https://other.example.com/r.git" ) );
    EXPECT_FALSE( common.ApplyPromptedCredentials( identity, prompted ) );
    EXPECT_TRUE( common.GetUsername().IsEmpty() );

    EXPECT_TRUE( common.ApplyPromptedCredentials( common.GetCredentialIdentity(), prompted ) );
    EXPECT_EQ( wxS( "gina" ), common.GetUsername() );
    EXPECT_EQ( wxS( "typed" ), common.GetPassword() );
    EXPECT_TRUE( common.SecretRead() );
}


TEST_F( HOOKS_TEST, ASaveCallbackRunsOnceAfterASecretWorkedAndNeverAfterARefusal )
{
    VEGIT_COMMON common( nullptr, wxEmptyString );
    common.SetRemote( wxS( "https://git.example.com/r.git" ) );
    common.SetUsername( wxS( "hank" ) );
    common.SetPassword( wxS( "pw-1" ) );

    std::vector<std::string> saved;
    auto save = [&]( const wxString& aUrl, const wxString& aUser, const wxString& aSecret ) {
        saved.push_back(
                std::string( ( aUrl + wxS( " " ) + aUser + wxS( " " ) + aSecret ).utf8_str() ) );
    };

    VEGIT_REPO_MIXIN mixin( &common );
    common.SaveWhenAccepted( save );

    // Success without a password sent keeps the callback waiting.
    mixin.ResetTransferState();
    mixin.AuthAttempt().kind = VEGIT::GIT_CONN_HTTPS;
    mixin.RememberWorkingCredential();
    EXPECT_TRUE( saved.empty() );

    mixin.AuthAttempt().passwordSent = true;
    mixin.RememberWorkingCredential();
    mixin.RememberWorkingCredential();
    EXPECT_EQ( std::vector<std::string>{ "https://git.example.com/r.git hank pw-1" }, saved );

    common.SaveWhenAccepted( save );
    mixin.ResetTransferState();
    mixin.AuthAttempt().passwordSent = true;
    mixin.SetAuthFailure();
    mixin.RememberWorkingCredential();
    EXPECT_EQ( 1u, saved.size() );
}


TEST_F( HOOKS_TEST, ASavedCredentialMakesLiveObjectsOfItsRealmReadAgain )
{
    Hooks().storedUsername = []( const wxString& aRealm ) { return wxS( "ivy" ); };

    VEGIT_COMMON noUser( nullptr, wxEmptyString );
    noUser.SetRemote( wxS( "https://git.example.com/a.git" ) );
    noUser.SetPassword( wxS( "old" ) );

    VEGIT_COMMON otherUser( nullptr, wxEmptyString );
    otherUser.SetRemote( wxS( "https://git.example.com/b.git" ) );
    otherUser.SetUsername( wxS( "jack" ) );
    otherUser.SetPassword( wxS( "old" ) );

    VEGIT_COMMON otherRealm( nullptr, wxEmptyString );
    otherRealm.SetRemote( wxS( "https://elsewhere.example.com/a.git" ) );
    otherRealm.SetPassword( wxS( "old" ) );

    VEGIT_COMMON::CredentialSaved( wxEmptyString, wxS( "ivy" ) );
    EXPECT_TRUE( noUser.SecretRead() );

    VEGIT_COMMON::CredentialSaved( wxS( "https://git.example.com" ), wxS( "ivy" ) );
    EXPECT_EQ( wxS( "ivy" ), noUser.GetUsername() );
    EXPECT_FALSE( noUser.SecretRead() );
    EXPECT_EQ( wxS( "jack" ), otherUser.GetUsername() );
    EXPECT_TRUE( otherUser.SecretRead() );
    EXPECT_TRUE( otherRealm.SecretRead() );
}


TEST_F( HOOKS_TEST, SSHPortIsTheRemotesOnlyForTheRemotesHost )
{
    VEGIT_COMMON common( nullptr, wxEmptyString );
    EXPECT_EQ( -1, common.SSHPortFor( wxEmptyString ) ); // no remote, no host to match

    common.SetRemote( wxS( "git@Git.Example.com:team/r.git" ) );
    EXPECT_EQ( 22, common.SSHPortFor( wxS( "git.example.COM" ) ) );
    EXPECT_EQ( -1, common.SSHPortFor( wxS( "evil.example.com" ) ) );

    common.SetRemote( wxS( "ssh://git@[fd00::5]:2222/r.git" ) );
    EXPECT_EQ( 2222, common.SSHPortFor( wxS( "fd00::5" ) ) );
    EXPECT_EQ( -1, common.SSHPortFor( wxS( "[fd00::5]" ) ) );
}


TEST_F( HOOKS_TEST, SaveCredentialAsyncWithAndWithoutAStore )
{
    bool doneCalled = false;
    VEGIT::SaveCredentialAsync( wxS( "https://git.example.com/r" ), wxS( "kim" ), wxS( "pw" ),
                                [&]( bool ) { doneCalled = true; } );
    EXPECT_FALSE( doneCalled );

    std::vector<std::string> calls;
    bool                     saveOk = true;

    Hooks().saveSecret = [&]( const wxString& aKey, const wxString& aUser, const wxString&,
                              VEGIT::PLATFORM_SERVICES::DONE_SAVE aDone ) {
        calls.push_back( "save " + std::string( aKey.utf8_str() ) + " "
                         + std::string( aUser.utf8_str() ) );
        aDone( saveOk );
    };
    Hooks().rememberUsername = [&]( const wxString& aRealm, const wxString& ) {
        calls.push_back( "user " + std::string( aRealm.utf8_str() ) );
    };
    Hooks().secretSaved = [&]( const wxString& aUrl, const wxString& ) {
        calls.push_back( "saved " + std::string( aUrl.utf8_str() ) );
    };
    Hooks().realmSecretSaved = [&]( const wxString& aRealm ) {
        calls.push_back( "realm " + std::string( aRealm.utf8_str() ) );
    };

    std::vector<bool> results;
    auto              done = [&]( bool aOk ) { results.push_back( aOk ); };

    VEGIT::SaveCredentialAsync( wxS( "https://kim:old@git.example.com/r" ), wxS( "kim" ),
                                wxS( "pw" ), done );
    EXPECT_EQ( ( std::vector<std::string>{
                       "user https://git.example.com", "save https://git.example.com kim",
                       "saved https://git.example.com/r", "realm https://git.example.com" } ),
               calls );

    calls.clear();
    VEGIT::SaveCredentialAsync( wxS( "/srv/repo.git" ), wxS( "kim" ), wxS( "pw" ), done );
    EXPECT_EQ( std::vector<std::string>{ "save /srv/repo.git kim" }, calls );

    calls.clear();
    saveOk = false;
    VEGIT::SaveCredentialAsync( wxS( "https://git.example.com/r" ), wxS( "kim" ), wxS( "pw" ),
                                done );
    EXPECT_EQ( ( std::vector<std::string>{ "user https://git.example.com",
                                           "save https://git.example.com kim" } ),
               calls );
    EXPECT_EQ( ( std::vector<bool>{ true, true, false } ), results );
}


TEST_F( HOOKS_TEST, TheBackEndTakesTheKeyStoreFromTheSettingsFolder )
{
    ostrel_test::TEMP_DIR settings;
    int                   timeoutSeen = 0;

    // The stores are set before the server time-outs.
    ASSERT_GIT_OK( git_libgit2_opts( GIT_OPT_SET_SERVER_CONNECT_TIMEOUT, 1234 ) );
    Hooks().settingsFolder = [&] {
        git_libgit2_opts( GIT_OPT_GET_SERVER_CONNECT_TIMEOUT, &timeoutSeen );
        return W( settings.Path() );
    };

    const wxString key = W( vegit_test::MakeSSHKey( settings.Path() / "key", "ed25519" ) );
    fs::remove( settings.Path() / "key.pub" );

    LIBGIT_BACKEND backend;
    backend.Init();
    VEGIT::RememberSSHKey( wxS( "git@example.com:r.git" ), wxS( "/k/r" ) );
    const wxString derived = VEGIT::EnsurePublicKeyFile( key );
    backend.Shutdown();

    EXPECT_EQ( 1234, timeoutSeen );
    EXPECT_EQ( "{\n  \"git@example.com:r.git\": \"/k/r\"\n}",
               ostrel_test::ReadFile( settings / "git_ssh_keys.json" ) );
    EXPECT_EQ( ( settings.Path() / "ssh_public_keys" ).string(),
               fs::path( derived.utf8_str().data() ).parent_path().string() );

    VEGIT::SetRememberedSSHKeyStore( wxString() );
    VEGIT::SetDerivedPublicKeyFolder( wxString() );
}


TEST_F( HOOKS_TEST, NoSecretReachesATraceLineOrAnErrorText )
{
    vegit_test::TRACE_CAPTURE trace;

    VEGIT_COMMON common( nullptr, wxEmptyString );
    common.SetRemote( wxS( "https://lee:url-secret@git.example.com/r.git" ) );
    common.SetPassword( wxS( "typed-secret" ) );

    VEGIT_REPO_MIXIN mixin( &common );
    mixin.ResetTransferState();
    mixin.AuthAttempt().kind = VEGIT::GIT_CONN_HTTPS;
    mixin.AuthAttempt().passwordSent = !mixin.GetPassword().IsEmpty();
    mixin.SetAuthFailure();
    const char sideband[] = "remote: denied for https://lee:url-secret@git.example.com/r.git\n";
    mixin.ReceiveSideband( sideband, sizeof( sideband ) - 1 );

    VEGIT_ERROR_INFO error;
    error.code = GIT_EAUTH;
    error.errorClass = GIT_ERROR_HTTP;
    error.message = wxS( "authentication failed for https://lee:url-secret@git.example.com/r.git" );
    const VEGIT_FAILURE_REPORT report =
            mixin.ReportTransferFailure( error, VEGIT_OP_PUSH, wxS( "origin" ) );

    EXPECT_EQ( VEGIT_FAILURE_PASSWORD_REFUSED, report.kind );

    std::string everything = std::string( ( report.summary + report.details ).utf8_str() );

    for( const std::string& line : trace.Lines() )
        everything += line;

    ASSERT_FALSE( trace.Lines().empty() );
    EXPECT_EQ( std::string::npos, everything.find( "url-secret" ) );
    EXPECT_EQ( std::string::npos, everything.find( "typed-secret" ) );
}

} // namespace
