// Sign-ins and what a server's answer to them means for the client: codes 3
// and 4 with their challenge, the rule that a refused sign-in is not offered
// again until the next one, and SSH keys with their passphrase.

#include "tests/zvr_remote/remote_fixture.h"

namespace zvr_remote_test
{
namespace
{

namespace ws = veapi::workspace;
using ostrel_test::HTTP_GIT_SERVER;

// The keys of a challenge's fields, in order, and which of them are secret.
std::vector<std::string> ChallengeKeys( const ws::AuthChallenge& aChallenge )
{
    std::vector<std::string> keys;

    for( const ws::AuthField& field : aChallenge.fields() )
        keys.push_back( field.key() + ( field.secret() ? " (secret)" : "" ) );

    return keys;
}


const std::vector<std::string> CHALLENGE_KEYS = { "username", "password (secret)", "ssh_key_path",
                                                  "ssh_passphrase (secret)" };


class HTTP_SIGN_IN : public REMOTE_TEST
{
protected:
    void SetUp() override
    {
        REMOTE_TEST::SetUp();
        Serve( SERVER::HTTP );
    }

    // The requests for this test's repository the server saw so far, each
    // as the user name its Authorization header carried ("" without one).
    std::vector<std::string> UsersSeen() const
    {
        std::vector<std::string> users;

        for( const HTTP_GIT_SERVER::REQUEST& request : HTTP_GIT_SERVER::Shared().Requests() )
        {
            if( request.path.starts_with( "/" + RepoName() ) )
                users.push_back( request.user );
        }

        return users;
    }

    std::string Realm() const
    {
        return "http://127.0.0.1:" + std::to_string( HTTP_GIT_SERVER::Shared().Port() );
    }

    static std::string Password() { return HTTP_GIT_SERVER::Shared().Password(); }
};


TEST_F( HTTP_SIGN_IN, SignInsCountAlwaysAndTheGenerationOnlyWhenATextChanges )
{
    struct STEP
    {
        std::map<std::string, std::string> fields;
        uint64_t                           generation;
    };

    const STEP steps[] = {
        { { { "username", "u" }, { "password", "p" } }, 1 },
        { { { "username", "u" }, { "password", "p" } }, 1 },
        { { { "username", "u" }, { "password", "p" }, { "unknown", "x" } }, 1 },
        { { { "username", "u" }, { "password", "p" }, { "ssh_key_path", "/k" } }, 2 },
        { { { "username", "u" },
            { "password", "p" },
            { "ssh_key_path", "/k" },
            { "ssh_passphrase", "s" } },
          3 },
        // Only a user name and a password: the key path and passphrase go.
        { { { "username", "u" }, { "password", "p" } }, 4 },
        { {}, 5 },
    };

    EXPECT_EQ( 0u, remote.CredentialsGeneration() );
    EXPECT_EQ( "", remote.Username() );

    for( size_t i = 0; i < std::size( steps ); ++i )
    {
        SCOPED_TRACE( "sign-in " + std::to_string( i + 1 ) );
        SignIn( steps[i].fields );
        EXPECT_EQ( steps[i].generation, remote.CredentialsGeneration() );
        EXPECT_EQ( steps[i].fields.contains( "username" ) ? "u" : "", remote.Username() );
    }
}


TEST_F( HTTP_SIGN_IN, ALentSignInNeverReplacesOneThatChangedATextFirst )
{
    google::protobuf::Map<std::string, std::string> lent;
    lent["username"] = "lender";
    lent["password"] = "p";

    // A sign-in without texts changed nothing: lending still may.
    SignIn( {} );
    EXPECT_TRUE( remote.LendCredentials( lent ) );
    EXPECT_EQ( "lender", remote.Username() );
    EXPECT_EQ( 1u, remote.CredentialsGeneration() );

    // Once anything was stored with texts, a lend is refused, and the
    // client's own sign-in replaces a lent one as any sign-in does.
    lent["username"] = "other lender";
    EXPECT_FALSE( remote.LendCredentials( lent ) );
    EXPECT_EQ( "lender", remote.Username() );

    SignIn( { { "username", "client" } } );
    EXPECT_FALSE( remote.LendCredentials( lent ) );
    EXPECT_EQ( "client", remote.Username() );
    EXPECT_EQ( 2u, remote.CredentialsGeneration() );
}


TEST_F( HTTP_SIGN_IN, ACredentialFailureAsksWithAChallengeAndTellsNeededFromRefused )
{
    struct CASE
    {
        const char*                        name;
        std::map<std::string, std::string> signIn;
        std::string                        userInfo; // written into the remote's address
        ws::ErrorCode                      code;
        std::string                        suggestedUser;
    };

    const CASE cases[] = {
        { "nothing stored", {}, "", ws::CREDENTIALS_REQUIRED, "" },
        { "only a user name stored",
          { { "username", "tester" } },
          "",
          ws::CREDENTIALS_REJECTED,
          "tester" },
        { "a wrong password",
          { { "username", "tester" }, { "password", "wrong" } },
          "",
          ws::CREDENTIALS_REJECTED,
          "tester" },
        { "a wrong password in the address", {}, "tester:wrong", ws::CREDENTIALS_REJECTED, "" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        SignIn( c.signIn );
        ostrel_test::Git( m_work, { "remote", "set-url", "origin",
                                    HTTP_GIT_SERVER::Shared().Url( RepoName(), c.userInfo ) } );

        const ws::WorkspaceError error = Fetch();
        EXPECT_ZVR_CODE_IS( error, c.code );

        // A web remote has a realm, from which the client words its prompt.
        ASSERT_TRUE( error.has_message() );
        EXPECT_EQ( "", error.message() );
        EXPECT_NE( "", error.detail() );
        EXPECT_EQ( CHALLENGE_KEYS, ChallengeKeys( error.auth_challenge() ) );
        EXPECT_FALSE( error.auth_challenge().fields( 1 ).has_label() );
        EXPECT_EQ( Realm(), error.auth_challenge().realm() );
        EXPECT_EQ( c.suggestedUser, error.auth_challenge().suggested_username() );
        EXPECT_FALSE( error.has_host_key() );
        EXPECT_EQ( std::string::npos, error.detail().find( "wrong" ) );
    }
}


TEST_F( HTTP_SIGN_IN, ARefusedSignInIsNotOfferedAgainUntilTheNextSignIn )
{
    SignIn( { { "username", "tester" }, { "password", "wrong" } } );
    ASSERT_ZVR_CODE( Fetch(), CREDENTIALS_REJECTED );

    const std::vector<std::string> first = UsersSeen();
    EXPECT_EQ( 1, std::count( first.begin(), first.end(), "tester" ) );

    // The server asks again, and nothing is offered.
    EXPECT_ZVR_CODE( Fetch(), CREDENTIALS_REJECTED );
    const std::vector<std::string> second = UsersSeen();
    EXPECT_GT( second.size(), first.size() );
    EXPECT_EQ( 1, std::count( second.begin(), second.end(), "tester" ) );

    // A sign-in, even with the very texts refused, is offered again.
    SignIn( { { "username", "tester" }, { "password", "wrong" } } );
    EXPECT_EQ( 1u, remote.CredentialsGeneration() );
    EXPECT_ZVR_CODE( Fetch(), CREDENTIALS_REJECTED );
    const std::vector<std::string> third = UsersSeen();
    EXPECT_EQ( 2, std::count( third.begin(), third.end(), "tester" ) );

    SignIn( { { "username", "tester" }, { "password", Password() } } );
    EXPECT_ZVR_OK( Fetch() );
    EXPECT_EQ( ostrel_test::GitOut( m_served.bare, { "rev-parse", "refs/heads/main" } ),
               RefIn( m_work, "refs/remotes/origin/main" ) );
}


TEST_F( HTTP_SIGN_IN, ASignInDuringARefusedTransferIsNotMarkedRefused )
{
    SignIn( { { "username", "tester" }, { "password", "wrong" } } );

    const ws::WorkspaceError refused =
            remote.Transfer( m_repo, "origin", [this]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                const int rc = aTransport.FetchRefspecs(
                        { wxS( "+refs/heads/*:refs/remotes/origin/*" ) }, false, false );

                // The client signs in again while the refused transfer still runs.
                SignIn( { { "username", "tester" }, { "password", Password() } } );
                return rc;
            } );
    EXPECT_ZVR_CODE( refused, CREDENTIALS_REJECTED );

    EXPECT_ZVR_OK( Fetch() );
}


TEST_F( HTTP_SIGN_IN, ASignInReplacesTheCredentialsOfTheAddress )
{
    ostrel_test::Git( m_work, { "remote", "set-url", "origin",
                                HTTP_GIT_SERVER::Shared().Url( RepoName(), "someone:else" ) } );
    SignIn( { { "username", "tester" }, { "password", Password() } } );

    EXPECT_ZVR_OK( Fetch() );

    for( const std::string& user : UsersSeen() )
        EXPECT_NE( "someone", user );
}


TEST_F( HTTP_SIGN_IN, ACloneThatNeedsCredentialsSaysSoInItsMessage )
{
    // A clone has no remote of its own yet, so no realm: the message has to
    // speak for itself, naming the server it reached.
    const std::string url = HTTP_GIT_SERVER::Shared().Url( RepoName() );
    git_repository*   cloned = nullptr;

    const ws::WorkspaceError error =
            remote.Transfer( nullptr, "", [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                return aTransport.Clone( wxString::FromUTF8( url ),
                                         vegit_test::W( m_dir / "clone" ), &cloned, false,
                                         nullptr );
            } );

    EXPECT_ZVR_CODE( error, CREDENTIALS_REQUIRED );
    EXPECT_EQ( "", error.auth_challenge().realm() );
    EXPECT_EQ( "127.0.0.1:" + std::to_string( HTTP_GIT_SERVER::Shared().Port() )
                       + " needs a username and password. Many servers require a personal "
                         "access token in place of a password.",
               error.message() );
    EXPECT_EQ( CHALLENGE_KEYS, ChallengeKeys( error.auth_challenge() ) );
    EXPECT_EQ( nullptr, cloned );
}


class SSH_SIGN_IN : public REMOTE_TEST
{
protected:
    void SetUp() override
    {
        REMOTE_TEST::SetUp();
        ostrel_test::SSH_SERVER::Shared().RevokeAll();
        Serve( SERVER::SSH );
        TrustSSHServer();
    }
};


TEST_F( SSH_SIGN_IN, AnEncryptedKeyTakesItsPassphraseFromEitherSecret )
{
    fs::create_directories( m_dir / "keys" );
    const fs::path key =
            vegit_test::MakeSSHKey( m_dir / "keys" / "id_locked", "ed25519", "open sesame" );
    ostrel_test::SSH_SERVER::Shared().Authorize( key.string() + ".pub" );

    struct CASE
    {
        const char*                        name;
        std::map<std::string, std::string> signIn;
        ws::ErrorCode                      code;
    };

    const CASE cases[] = {
        { "the passphrase as such",
          { { "ssh_key_path", key.string() }, { "ssh_passphrase", "open sesame" } },
          ws::OK },
        { "the passphrase as the password",
          { { "ssh_key_path", key.string() }, { "password", "open sesame" } },
          ws::OK },
        { "no passphrase", { { "ssh_key_path", key.string() } }, ws::CREDENTIALS_REJECTED },
        { "a wrong passphrase",
          { { "ssh_key_path", key.string() }, { "ssh_passphrase", "guess" } },
          ws::CREDENTIALS_REJECTED },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        SignIn( c.signIn );

        const ws::WorkspaceError error = Fetch();
        EXPECT_ZVR_CODE_IS( error, c.code );

        if( c.code == ws::OK )
            continue;

        // An SSH remote has no realm: the message speaks for itself, and the
        // password field asks for the key's passphrase.
        EXPECT_EQ( "", error.auth_challenge().realm() );
        EXPECT_NE( "", error.message() );
        EXPECT_EQ( CHALLENGE_KEYS, ChallengeKeys( error.auth_challenge() ) );
        EXPECT_EQ( "Passphrase", error.auth_challenge().fields( 1 ).label() );
    }
}


TEST_F( SSH_SIGN_IN, NoKeyAnywhereNeedsCredentials )
{
    const ws::WorkspaceError error = Fetch();

    EXPECT_ZVR_CODE( error, CREDENTIALS_REQUIRED );
    EXPECT_EQ( "", error.auth_challenge().realm() );
    EXPECT_NE( std::string::npos, error.message().find( "did not accept any SSH key" ) )
            << error.message();
    EXPECT_EQ( "Passphrase", error.auth_challenge().fields( 1 ).label() );
}

} // namespace
} // namespace zvr_remote_test
