// A Hello through the real program: which workspaces it binds, what the
// session then announces, its sign-in challenge and its journal scope.

#include <algorithm>

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/requests/zvr_request_gate.h"
#include "plugins/zvr/server/zvr_idempotency_store.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace zvr = veapi::zvr;
namespace ws = veapi::workspace;

// Copies the repeated field into a vector, so that EXPECT_EQ compares length and order with a
// plain list. An expected { 2, 1, 4 } therefore does not match an announced { 1, 2, 4 }.
std::vector<int> groupsOf( const ws::Capabilities& aCapabilities )
{
    return { aCapabilities.groups().begin(), aCapabilities.groups().end() };
}


// Starts the program for each test but sends no Hello. Every test makes its own folders first and
// then names them in the Hello it sends, so the session is still unbound when the test body
// begins.
class REQUEST_GATE : public WORKSPACE_PROGRAM
{
protected:
    void SetUp() override { Start(); }

    // The capabilities the session announces now.
    ws::Capabilities Capabilities()
    {
        // A failed call is recorded as a test failure and then yields an empty message. The caller
        // goes on to compare an empty group list instead of reading an optional that holds
        // nothing.
        zvr::ZvrResponse reply = Call( zvr::GetCapabilitiesRequest{} );
        EXPECT_ZVR_OK( reply );
        return ZvrReplyOf<zvr::GetCapabilitiesReply>( reply )
                .value_or( zvr::GetCapabilitiesReply{} )
                .capabilities();
    }
};


// One Hello that must be refused, with the exact error it must get. The two "@" marks mean
// different things and are expanded in turn, the one in root before the one in message.
struct REFUSED_ROOT
{
    // Becomes the suffix of the test's name, so it has to be unique in the list and may hold only
    // letters, digits and underscores, as googletest demands.
    const char*   name;
    std::string   root; // "@" stands for the test's folder
    std::string   locator;
    ws::ErrorCode code;
    std::string   message; // "@" stands for the root as sent
};


class REQUEST_GATE_REFUSAL : public REQUEST_GATE, public ::testing::WithParamInterface<REFUSED_ROOT>
{};


// Sends one refused Hello, compares code and message exactly, and then uses a second request to
// show that the refusal left the session unbound.
TEST_P( REQUEST_GATE_REFUSAL, RefusesTheHelloAndBindsNothing )
{
    const REFUSED_ROOT& c = GetParam();
    const std::string   base = m_dir.Path().string();
    std::string         root = c.root;

    // Only a leading "@" is expanded: "@/plain" becomes the test's folder followed by "/plain",
    // while "ws" and "../x" go out as they stand. The work is done on std::string throughout, so a
    // NUL inside the root survives.
    if( root.starts_with( "@" ) )
        root = base + root.substr( 1 );

    std::string message = c.message;

    // Has to follow the expansion of root, because the message quotes the root as it was sent, for
    // instance the full path of "plain" followed by " is not in a git working tree".
    if( message.starts_with( "@" ) )
        message = root + message.substr( 1 );

    // Made for every case. "OutsideAnyRepository" needs a folder that exists and only lacks a
    // repository. The NUL case needs it too: cut at the NUL, its root would name this folder and
    // get NOT_FOUND instead of the expected INVALID_ARGUMENT.
    fs::create_directories( m_dir / "plain" );

    zvr::ZvrResponse reply = Call( MakeHello( root, c.locator ) );
    EXPECT_PRED_FORMAT2( ZvrCodeIs, reply.error(), c.code );
    EXPECT_EQ( reply.error().message(), message );
    EXPECT_FALSE( reply.has_payload() );

    // Nothing was bound: the session still wants its Hello first.
    EXPECT_EQ( Call( zvr::GetCapabilitiesRequest{} ).error().message(), "Hello first" );
}

// Roots that are not absolute, or that hold a NUL, get INVALID_ARGUMENT, and a locator beside a
// relative root does not change that. Absolute roots without a working tree get NOT_FOUND and are
// quoted in the message. The NUL case passes its length, 10, because a std::string built from the
// bare literal would end after the 7 characters of "@/plain".
INSTANTIATE_TEST_SUITE_P(
        Roots, REQUEST_GATE_REFUSAL,
        ::testing::Values( REFUSED_ROOT{ "Relative", "ws", "", ws::INVALID_ARGUMENT,
                                         "The workspace names no local working tree" },
                           REFUSED_ROOT{ "RelativeWithLocator", "ws/sub",
                                         "https://example.invalid/lib.git", ws::INVALID_ARGUMENT,
                                         "The workspace names no local working tree" },
                           REFUSED_ROOT{ "DotDot", "../x", "", ws::INVALID_ARGUMENT,
                                         "The workspace names no local working tree" },
                           REFUSED_ROOT{ "NoRootNoLocator", "", "", ws::INVALID_ARGUMENT,
                                         "The workspace names no local working tree" },
                           REFUSED_ROOT{ "NulCutsTheRootShort", std::string( "@/plain\0/x", 10 ),
                                         "", ws::INVALID_ARGUMENT,
                                         "The workspace names no local working tree" },
                           REFUSED_ROOT{ "OutsideAnyRepository", "@/plain", "", ws::NOT_FOUND,
                                         "@ is not in a git working tree" },
                           REFUSED_ROOT{ "Missing", "@/no/such/folder", "", ws::NOT_FOUND,
                                         "@ is not in a git working tree" } ),
        []( const auto& info ) { return info.param.name; } );


// A bare repository is a valid git repository, but it has no working tree to bind. It gets the
// same answer as a folder outside any repository.
TEST_F( REQUEST_GATE, BareRepositoryIsNoWorkingTree )
{
    Git( m_dir.Path(), { "init", "-q", "--bare", "bare.git" } );
    const std::string root = ( m_dir / "bare.git" ).string();

    zvr::ZvrResponse reply = Call( MakeHello( root ) );
    EXPECT_ZVR_CODE( reply, NOT_FOUND );
    EXPECT_EQ( reply.error().message(), root + " is not in a git working tree" );
}


// The remotes of a repository and what the Hello reply must then announce. The realm, the
// suggested user and the label are compared only where challenge is true, so the other cases leave
// them empty.
struct ANNOUNCED
{
    const char*                           name;
    // Each inner list needs exactly two entries, since the test reads remote[0] and remote[1]
    // without looking at the size.
    std::vector<std::vector<std::string>> remotes; // name, URL
    std::vector<int>                      groups;
    bool                                  challenge;
    std::string                           realm;
    std::string                           suggestedUser;
    // Whether the password field, and no other, carries the label "Passphrase".
    bool                                  passphraseLabel;
};


class REQUEST_GATE_ANNOUNCES : public REQUEST_GATE, public ::testing::WithParamInterface<ANNOUNCED>
{};


// Builds a repository with the given remotes, binds it, and checks the capabilities in both places
// that report them, then the sign-in challenge field by field.
TEST_P( REQUEST_GATE_ANNOUNCES, CapabilitiesAndChallengeFollowTheRemote )
{
    const ANNOUNCED& c = GetParam();
    const fs::path   root = m_dir / "ws";
    MakeRepo( root, { { "a.txt", "a\n" } } );

    // Adding a remote only writes to the repository's configuration. No host is contacted here, so
    // the URLs may name hosts and folders that do not exist.
    for( const auto& remote : c.remotes )
        Git( root, { "remote", "add", remote[0], remote[1] } );

    zvr::ZvrResponse reply = Call( MakeHello( root.string() ) );
    ASSERT_ZVR_OK( reply );
    const auto hello = ZvrReplyOf<zvr::HelloReply>( reply );
    ASSERT_TRUE( hello.has_value() );
    EXPECT_EQ( groupsOf( hello->capabilities() ), c.groups );
    EXPECT_EQ( hello->capabilities().custom_states_size(), 0 );
    EXPECT_FALSE( hello->capabilities().adopts_whole_files() );
    // GetCapabilities must repeat what the Hello reply said, in the same order.
    EXPECT_EQ( groupsOf( Capabilities() ), c.groups );

    // Fatal on a mismatch, so that the block below never judges a challenge that was not sent.
    ASSERT_EQ( hello->has_auth(), c.challenge );

    if( c.challenge )
    {
        const ws::AuthChallenge& auth = hello->auth();
        // Guards the loop, which reads the fields by fixed indexes 0 to 3.
        ASSERT_EQ( auth.fields_size(), 4 );
        const std::vector<std::pair<std::string, bool>> expected = { { "username", false },
                                                                     { "password", true },
                                                                     { "ssh_key_path", false },
                                                                     { "ssh_passphrase", true } };

        for( int i = 0; i < 4; ++i )
        {
            SCOPED_TRACE( i );
            EXPECT_EQ( auth.fields( i ).key(), expected[i].first );
            EXPECT_EQ( auth.fields( i ).secret(), expected[i].second );
            // Only index 1, the password, may have a label, and only in the SSH case. An HTTPS
            // challenge has the same four fields and no label at all.
            EXPECT_EQ( auth.fields( i ).has_label(), i == 1 && c.passphraseLabel );
        }

        if( c.passphraseLabel )
        {
            EXPECT_EQ( auth.fields( 1 ).label(), "Passphrase" );
        }

        EXPECT_EQ( auth.realm(), c.realm );
        EXPECT_EQ( auth.suggested_username(), c.suggestedUser );
    }
}

// Without a remote only group 2 is announced; a remote in use puts 1 and 4 after it, even when its
// URL is a local path. The challenge comes with the HTTPS and SSH URLs alone. A single remote
// counts whatever its name, but of two remotes with neither called "origin" none is picked, so
// that case looks like "NoRemote". For HTTPS the realm is scheme and host without the user; for
// SSH it is empty.
INSTANTIATE_TEST_SUITE_P(
        Remotes, REQUEST_GATE_ANNOUNCES,
        ::testing::Values(
                ANNOUNCED{ "NoRemote", {}, { 2 }, false, "", "", false },
                ANNOUNCED{ "LocalOrigin",
                           { { "origin", "/srv/git/board.git" } },
                           { 2, 1, 4 },
                           false,
                           "",
                           "",
                           false },
                ANNOUNCED{ "HttpsOriginWithUser",
                           { { "origin", "https://ann@git.example.invalid/team/board.git" } },
                           { 2, 1, 4 },
                           true,
                           "https://git.example.invalid",
                           "ann",
                           false },
                ANNOUNCED{ "SshOrigin",
                           { { "origin", "ssh://bob@git.example.invalid:2222/board.git" } },
                           { 2, 1, 4 },
                           true,
                           "",
                           "bob",
                           true },
                ANNOUNCED{ "OnlyRemoteIsTheRemote",
                           { { "upstream", "https://git.example.invalid/board.git" } },
                           { 2, 1, 4 },
                           true,
                           "https://git.example.invalid",
                           "",
                           false },
                ANNOUNCED{ "RemotesButNoneByTheDefaultName",
                           { { "first", "https://git.example.invalid/a.git" },
                             { "second", "https://git.example.invalid/b.git" } },
                           { 2 },
                           false,
                           "",
                           "",
                           false } ),
        []( const auto& info ) { return info.param.name; } );


// A Hello with a locator and no root binds a library source, which announces more groups than a
// design workspace, three lifecycle states and the adoption of whole files.
TEST_F( REQUEST_GATE, LibrarySourceAnnouncesLibrariesLifecycleAndTheBuiltInStates )
{
    // The locator carries a user, ".git" and a trailing slash on purpose. The user returns as the
    // suggested username, and all three are gone from the scope that names the journal folder at
    // the end.
    zvr::ZvrResponse reply =
            Call( MakeHello( "", "https://lib@git.example.invalid/team/symbols.git/" ) );
    ASSERT_ZVR_OK( reply );
    const auto hello = ZvrReplyOf<zvr::HelloReply>( reply );
    ASSERT_TRUE( hello.has_value() );

    EXPECT_EQ( groupsOf( hello->capabilities() ), ( std::vector<int>{ 2, 6, 11, 3, 1, 4 } ) );
    EXPECT_TRUE( hello->capabilities().adopts_whole_files() );
    // Fatal, because the states are read by index below. Their order is part of what is checked.
    ASSERT_EQ( hello->capabilities().custom_states_size(), 3 );
    EXPECT_EQ( hello->capabilities().custom_states( 0 ).state_id(), "released" );
    EXPECT_EQ( hello->capabilities().custom_states( 1 ).state_id(), "not_for_new_designs" );
    EXPECT_TRUE( hello->capabilities().custom_states( 1 ).not_for_new_designs() );
    EXPECT_EQ( hello->capabilities().custom_states( 2 ).state_id(), "obsolete" );
    EXPECT_EQ( hello->capabilities().custom_states( 2 ).category(),
               ws::LIFECYCLE_CATEGORY_OBSOLETE );
    EXPECT_EQ( hello->auth().suggested_username(), "lib" );
    EXPECT_EQ( hello->auth().realm(), "https://git.example.invalid" );

    // The session's journal is named after the canonical locator.
    EXPECT_TRUE( fs::is_directory(
            DataDir() / "org.ostrel.zvr.git" / "idempotency"
            / ZvrJournalFolderName( "git-source:https://git.example.invalid/team/symbols" ) ) );
}


// The two repositories differ in what they announce: "plain" has no remote and gives { 2 }, while
// "shared" has an origin and would give { 2, 1, 4 }. Any trace of the second Hello would show in
// the groups.
TEST_F( REQUEST_GATE, FirstBoundWorkspaceKeepsItsCapabilities )
{
    MakeRepo( m_dir / "plain", { { "a.txt", "a\n" } } );
    MakeRepo( m_dir / "shared", { { "b.txt", "b\n" } } );
    Git( m_dir / "shared", { "remote", "add", "origin", "https://git.example.invalid/s.git" } );

    ASSERT_ZVR_OK( Call( MakeHello( ( m_dir / "plain" ).string() ) ) );

    zvr::ZvrResponse second = Call( MakeHello( ( m_dir / "shared" ).string() ) );
    EXPECT_ZVR_CODE( second, PROTOCOL_ERROR );
    // Asked after the refusal, so this shows that the refused Hello did not replace the
    // capabilities of the bound workspace.
    EXPECT_EQ( groupsOf( Capabilities() ), std::vector<int>{ 2 } );

    // The same workspace again answers as the first time.
    zvr::ZvrResponse again = Call( MakeHello( ( m_dir / "plain" ).string() ) );
    ASSERT_ZVR_OK( again );
    EXPECT_EQ( groupsOf( ZvrReplyOf<zvr::HelloReply>( again )->capabilities() ),
               std::vector<int>{ 2 } );
}


// The refused Hello names the repository with a remote and the accepted one the repository
// without. Capabilities kept from the first would show up as { 2, 1, 4 } in the second reply.
TEST_F( REQUEST_GATE, HelloRefusedForItsVersionLetsTheNextOneSetTheCapabilities )
{
    MakeRepo( m_dir / "shared", { { "b.txt", "b\n" } } );
    Git( m_dir / "shared", { "remote", "add", "origin", "https://git.example.invalid/s.git" } );
    MakeRepo( m_dir / "plain", { { "a.txt", "a\n" } } );

    zvr::Hello tooNew = MakeHello( ( m_dir / "shared" ).string() );
    // The rest of the Hello names a workspace that could be bound, so the refusal comes from the
    // version.
    tooNew.mutable_protocol_version()->set_major( 2 );
    EXPECT_ZVR_CODE( Call( tooNew ), PROTOCOL_ERROR );

    zvr::ZvrResponse reply = Call( MakeHello( ( m_dir / "plain" ).string() ) );
    ASSERT_ZVR_OK( reply );
    EXPECT_EQ( groupsOf( ZvrReplyOf<zvr::HelloReply>( reply )->capabilities() ),
               std::vector<int>{ 2 } );
}


// Requests sent from different folders of one working tree have to meet in the same journal, so
// the scope is built from the top of the tree and not from the root in the Hello.
TEST_F( REQUEST_GATE, SubfoldersOfOneWorkingTreeShareOneJournalScope )
{
    MakeRepo( m_dir / "ws", { { "boards/amp/amp.txt", "a\n" } } );
    const fs::path sub = m_dir / "ws" / "boards" / "amp";

    ASSERT_ZVR_OK( Call( MakeHello( sub.string() ) ) );

    // For a Hello that names ws/boards/amp the scope is "git:", the path of ws and a closing
    // slash.
    const std::string scope = "git:" + ( m_dir / "ws" ).string() + "/";
    // These two calls run in the test's own process. The folder looked up after them ties the
    // result to the running program, which was bound by the subfolder alone.
    EXPECT_EQ( idempotencyScopeOf( MakeHello( sub.string() ) ), scope );
    EXPECT_EQ( idempotencyScopeOf( MakeHello( ( m_dir / "ws" ).string() ) ), scope );
    EXPECT_TRUE( fs::is_directory( DataDir() / "org.ostrel.zvr.git" / "idempotency"
                                   / ZvrJournalFolderName( scope ) ) );
}


// Calls the scope function directly, without a program. Where no working tree is found, the root
// itself is the scope.
TEST( SESSION_SCOPE, FollowsTheRootWhenItIsNoWorkingTreeOrNamesALocator )
{
    TEMP_DIR dir;
    fs::create_directories( dir / "plain" );
    const std::string plain = ( dir / "plain" ).string();

    // The scope ends in one slash whether or not the root was sent with one. In the second call
    // the root also wins over the locator, so the scope starts with "git:" and not with
    // "git-source:".
    EXPECT_EQ( idempotencyScopeOf( MakeHello( plain, "" ) ), "git:" + plain + "/" );
    EXPECT_EQ( idempotencyScopeOf( MakeHello( plain + "/", "https://h.invalid/l" ) ),
               "git:" + plain + "/" );
}

} // namespace
} // namespace zvr_git_test
