// Pushes with compare-and-swap through the remote access, over git daemon
// and git http-backend: what each outcome answers, how a refusal is
// explained, and when the push-outcome listener hears "allowed" or "denied".

#include "tests/zvr_remote/remote_fixture.h"

namespace zvr_remote_test
{
namespace
{

namespace ws = veapi::workspace;
using HEARD = std::vector<std::pair<size_t, ws::PermissionState>>;

const std::string CLAIM_REF = "refs/ostrel/checkouts/a.txt";

// Pushes start from a clone that is one commit ahead of its server. Start() has to run first in
// each test: it serves the repository, sets the listener and fills the two ids the tests compare
// with.
class PUSH : public REMOTE_TEST
{
protected:
    void Start( SERVER aServer )
    {
        // Serve() sets m_served and m_work, which the lines below read. The listener is in place
        // before the first push, so no outcome is missed.
        Serve( aServer );
        ListenToPushOutcomes();
        m_old = RefIn( m_served.bare, "refs/heads/main" );
        m_new = CommitIn( m_work, "b.txt", "b\n" );
    }

    // "127.0.0.1:<port>": how the texts name the web server of this remote.
    std::string WebServerName() const
    {
        return "127.0.0.1:" + std::to_string( ostrel_test::HTTP_GIT_SERVER::Shared().Port() );
    }

    // A hook that refuses every update of the branch after moving it to a
    // commit of the server's own.
    void MoveAndRefuse()
    {
        const std::string tree =
                ostrel_test::GitOut( m_served.bare, { "rev-parse", "main^{tree}" } );
        // commit-tree makes a commit with the tree of main and main as its parent but moves no
        // ref; only the hook moves the branch. Afterwards main is at neither m_old nor m_new, so
        // whoever reads it after the refusal sees that it moved.
        const std::string side = ostrel_test::GitOut(
                m_served.bare, { "commit-tree", tree, "-p", "main", "-m", "side" } );
        InstallUpdateHook( "git update-ref refs/heads/main " + side + "\n" );
    }

    // A hook that refuses every update after taking the repository away.
    void VanishAndRefuse()
    {
        // GIT_DIR may be a relative path, so it is resolved to a full one before the move. The
        // repository ends up beside its old place with ".gone" added, and the address no longer
        // leads to it.
        InstallUpdateHook( "d=\"$(cd \"$GIT_DIR\" && pwd)\"\nmv \"$d\" \"$d.gone\"\n" );
    }

    // The body runs before the message and the "exit 1" that refuses the update. It has to end
    // with a newline, or the echo would be glued to its last line.
    void InstallUpdateHook( const std::string& aBody )
    {
        const fs::path hook = m_served.bare / "hooks" / "update";
        ostrel_test::WriteFile( hook, "#!/bin/sh\n" + aBody
                                              + "echo refused by the hook >&2\n"
                                                "exit 1\n" );
        // Git ignores a hook that is not executable, and the push would then simply succeed.
        fs::permissions( hook, fs::perms::owner_all );
    }

    // Where main stands on the server when the test starts; the right expected id for a push.
    std::string m_old;
    // The clone's new commit, which the server does not have until a push succeeds.
    std::string m_new;
};


// What the server does to the push.
enum class SERVER_SIDE
{
    ACCEPTS,
    REFUSES,
    MOVES_AND_REFUSES,
    VANISHES_AND_REFUSES
};

// The id the push claims the server's branch has: none at all, m_old, which is true, or m_new,
// which the server cannot have yet.
enum class EXPECT_ID
{
    NONE,
    CURRENT,
    WRONG
};

struct BRANCH_CASE
{
    const char*   name;
    SERVER_SIDE   server;
    EXPECT_ID     expected;
    RefPushResult result;
    ws::ErrorCode code;
    std::string   message; // "@" stands for "origin refused the push: "
    // Pairs of the number of updates and the state. Empty means the outcome proves nothing about
    // push rights and the listener must stay silent.
    HEARD         heard;
    // Whether main on the server ends at m_new.
    bool          pushed;
};


// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BRANCH_CASE. Without it a failure would print the raw bytes of the case.
void PrintTo( const BRANCH_CASE& aCase, std::ostream* aOut )
{
    *aOut << aCase.name;
}


class PUSH_BRANCH : public PUSH, public ::testing::WithParamInterface<BRANCH_CASE>
{};


TEST_P( PUSH_BRANCH, AnswersWithTheOutcomeAndTellsTheListenerOnlyWhatItMeans )
{
    const BRANCH_CASE& c = GetParam();
    Start( SERVER::GIT_DAEMON );

    switch( c.server )
    {
        case SERVER_SIDE::ACCEPTS:
            break;
        case SERVER_SIDE::REFUSES:
            ostrel_test::RejectReference( m_served.bare, "refs/heads/main", "main is frozen\n" );
            break;
        case SERVER_SIDE::MOVES_AND_REFUSES:
            MoveAndRefuse();
            break;
        case SERVER_SIDE::VANISHES_AND_REFUSES:
            VanishAndRefuse();
            break;
    }

    // Left empty for EXPECT_ID::NONE. The server does have main, so a push that names no id must
    // end as RemoteMoved, just like one that names a wrong id.
    std::optional<std::string> expected;

    if( c.expected == EXPECT_ID::CURRENT )
        expected = m_old;
    else if( c.expected == EXPECT_ID::WRONG )
        expected = m_new;

    const ZVR_GIT_REMOTE::PUSH_OUTCOME pushed =
            remote.PushBranch( m_repo, "origin", "main", expected );
    const ws::WorkspaceError& error = pushed.error;

    EXPECT_EQ( static_cast<int>( c.result ), static_cast<int>( pushed.result ) );
    EXPECT_ZVR_CODE_IS( error, c.code );

    std::string message = c.message;

    // For example "@main is frozen" becomes "origin refused the push: main is frozen".
    if( message.starts_with( "@" ) )
        message = "origin refused the push: " + message.substr( 1 );

    EXPECT_EQ( message, error.message() );
    EXPECT_EQ( c.heard, Heard() );

    // Every failure has to carry a detail, whatever its text; success is not checked for one.
    if( c.code != ws::OK )
    {
        EXPECT_NE( "", error.detail() );
    }

    // The hook of VANISHES_AND_REFUSES has renamed the repository by now, so there is no ref left
    // to read in that case.
    if( fs::exists( m_served.bare ) )
    {
        // Comparing two truth values checks the refused cases too: there main must not be at
        // m_new, whether it stayed at m_old or the hook moved it.
        EXPECT_EQ( c.pushed, m_new == RefIn( m_served.bare, "refs/heads/main" ) );
    }
}


// Shared by pushes stopped by the expected id and by the one the server refused after main had
// moved, since the user has to do the same in each case.
const std::string REMOTE_AHEAD =
        "The remote has changes you do not have yet. Get changes first, then push again.";

// The same result, Rejected, leads to three codes, depending on what reading the remote afterwards
// shows. Main still in place gives REFUSED_BY_SERVER and "denied"; main moved gives CONFLICT; a
// remote that cannot be read gives REMOTE_UNREACHABLE. The last two leave the listener silent. The
// names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
        Cases, PUSH_BRANCH,
        ::testing::Values(
                BRANCH_CASE{ "AtItsExpectedId", SERVER_SIDE::ACCEPTS, EXPECT_ID::CURRENT,
                             RefPushResult::Updated, ws::OK, "",
                             HEARD{ { 1, ws::PERMISSION_STATE_ALLOWED } }, true },
                BRANCH_CASE{ "WithoutAnExpectedIdOntoAnExistingBranch", SERVER_SIDE::ACCEPTS,
                             EXPECT_ID::NONE, RefPushResult::RemoteMoved, ws::CONFLICT,
                             REMOTE_AHEAD, HEARD{}, false },
                BRANCH_CASE{ "WithAnotherExpectedId", SERVER_SIDE::ACCEPTS, EXPECT_ID::WRONG,
                             RefPushResult::RemoteMoved, ws::CONFLICT, REMOTE_AHEAD, HEARD{},
                             false },
                BRANCH_CASE{ "RefusedByTheServer", SERVER_SIDE::REFUSES, EXPECT_ID::CURRENT,
                             RefPushResult::Rejected, ws::REFUSED_BY_SERVER, "@main is frozen",
                             HEARD{ { 1, ws::PERMISSION_STATE_DENIED } }, false },
                BRANCH_CASE{ "RefusedAfterItMoved", SERVER_SIDE::MOVES_AND_REFUSES,
                             EXPECT_ID::CURRENT, RefPushResult::Rejected, ws::CONFLICT,
                             REMOTE_AHEAD, HEARD{}, false },
                BRANCH_CASE{ "RefusedAndNotReadableAfterwards", SERVER_SIDE::VANISHES_AND_REFUSES,
                             EXPECT_ID::CURRENT, RefPushResult::Rejected, ws::REMOTE_UNREACHABLE,
                             "The push was refused and the remote could not be read to tell why",
                             HEARD{}, false } ),
        []( const ::testing::TestParamInfo<BRANCH_CASE>& aInfo ) { return aInfo.param.name; } );


TEST_F( PUSH, ARefusedClaimIsExplainedButSaysNothingAboutPushRights )
{
    Start( SERVER::GIT_DAEMON );
    // Only this one ref is refused; the other update of the same push has to get through.
    ostrel_test::RejectReference( m_served.bare, CLAIM_REF, "claims are closed\n",
                                  ostrel_test::REJECTION::ONE_REFERENCE );

    // Both updates push the clone's main, which is at m_new, to a claim ref of their own. No
    // branch of the server is a target.
    const std::vector<GIT_REF_UPDATE> updates = {
        { wxS( "refs/heads/main" ), wxString::FromUTF8( CLAIM_REF ), false, true, wxEmptyString },
        { wxS( "refs/heads/main" ), wxS( "refs/ostrel/checkouts/b.txt" ), false, true,
          wxEmptyString },
    };
    const ZVR_GIT_REMOTE::PUSH_OUTCOME pushed = remote.Push( m_repo, "origin", updates );
    const ws::WorkspaceError&          error = pushed.error;

    // One refused ref is enough to make the whole push Rejected, even though the other one was
    // accepted.
    EXPECT_EQ( RefPushResult::Rejected, pushed.result );
    EXPECT_ZVR_CODE( error, REFUSED_BY_SERVER );
    // A git daemon address names no host the texts could show: the remote's
    // name stands for it.
    EXPECT_EQ( "origin refused the push: claims are closed", error.message() );
    // The message gives only the server's reason; which ref it was about stands in the detail.
    EXPECT_NE( std::string::npos, error.detail().find( CLAIM_REF + ": " ) ) << error.detail();
    // A refused claim must not be taken for a missing right to push branches, so neither state is
    // reported.
    EXPECT_EQ( HEARD{}, Heard() );

    // Every verdict stays visible; the other claim went through.
    ASSERT_EQ( 2u, pushed.references.size() );
    EXPECT_EQ( "", RefIn( m_served.bare, CLAIM_REF ) );
    // The push is not atomic: the accepted ref stays on the server although its neighbour was
    // refused.
    EXPECT_EQ( m_new, RefIn( m_served.bare, "refs/ostrel/checkouts/b.txt" ) );
}


TEST_F( PUSH, APushToAnAddressOfItsOwnIsExplainedByThatAddress )
{
    Start( SERVER::GIT_DAEMON );

    // Fetches read one repository, pushes go to another that refuses.
    const transport_test::SERVED_REPO pushes = transport_test::ServeRepo(
            SERVER::GIT_DAEMON, m_dir.Path(), "pushes-" + RepoName(), { { "a.txt", "a\n" } } );
    ostrel_test::RejectReference( pushes.bare, CLAIM_REF, "claims are closed\n" );
    // Git uses pushurl for pushes only, so fetches of "origin" still go to m_served. From here on
    // the two directions lead to different repositories.
    ostrel_test::Git( m_work, { "config", "remote.origin.pushurl", pushes.url } );

    const std::vector<GIT_REF_UPDATE> claim = {
        { wxS( "refs/heads/main" ), wxString::FromUTF8( CLAIM_REF ), false, true, wxEmptyString },
    };
    ZVR_GIT_REMOTE::PUSH_OUTCOME pushed = remote.Push( m_repo, "origin", claim );
    ws::WorkspaceError           error = pushed.error;

    EXPECT_EQ( RefPushResult::Rejected, pushed.result );
    EXPECT_ZVR_CODE( error, REFUSED_BY_SERVER );
    EXPECT_EQ( "origin refused the push: claims are closed", error.message() );
    EXPECT_NE( std::string::npos, error.detail().find( "Address: " + pushes.url ) )
            << error.detail();
    // Naming the fetch address would send the user to a repository that had no part in the
    // refusal.
    EXPECT_EQ( std::string::npos, error.detail().find( m_served.url ) ) << error.detail();

    // A push address where nobody listens is named as the one that did not
    // answer, although the fetch address answers.
    const std::string nowhere = ostrel_test::CutPushes( m_work );
    pushed = remote.Push( m_repo, "origin", claim );
    error = pushed.error;
    // Failed, not Rejected as above: no server gave a verdict on the ref, because none was
    // reached.
    EXPECT_EQ( RefPushResult::Failed, pushed.result );
    EXPECT_ZVR_CODE( error, REMOTE_UNREACHABLE );
    EXPECT_EQ( nowhere + " did not answer. Check your network or VPN connection, then try again.",
               error.message() );
    EXPECT_EQ( std::string::npos, error.detail().find( m_served.url ) ) << error.detail();
    // Neither repository may have received the claim, so the push did not fall back to the fetch
    // address either.
    EXPECT_EQ( "", RefIn( m_served.bare, CLAIM_REF ) );
    EXPECT_EQ( "", RefIn( pushes.bare, CLAIM_REF ) );
}


TEST_F( PUSH, APushTheServerForbidsIsRefusedAndDenied )
{
    Start( SERVER::HTTP );
    ostrel_test::HTTP_GIT_SERVER::Shared().DenyPushes( RepoName() );
    // The sign-in is a valid one, so what the server refuses is the push itself and not the login.
    SignIn( { { "username", ostrel_test::HTTP_GIT_SERVER::Shared().User() },
              { "password", ostrel_test::HTTP_GIT_SERVER::Shared().Password() } } );

    const ZVR_GIT_REMOTE::PUSH_OUTCOME pushed =
            remote.PushBranch( m_repo, "origin", "main", m_old );
    const ws::WorkspaceError& error = pushed.error;

    // The server turns the push away before it judges a single ref, hence Failed and not Rejected.
    // It still is an answer about rights, so the listener hears "denied".
    EXPECT_EQ( RefPushResult::Failed, pushed.result );
    EXPECT_ZVR_CODE( error, REFUSED_BY_SERVER );
    EXPECT_EQ( WebServerName()
                       + " refused the push. Your account may not have write access, or the "
                         "branch is protected.",
               error.message() );
    // The extra parentheses are needed because the preprocessor would split the macro's argument
    // at the commas inside the braces.
    EXPECT_EQ( ( HEARD{ { 1, ws::PERMISSION_STATE_DENIED } } ), Heard() );
    EXPECT_EQ( m_old, RefIn( m_served.bare, "refs/heads/main" ) );
}


TEST_F( PUSH, APushThatNeverReachesTheServerSaysNothingAboutPushRights )
{
    Start( SERVER::HTTP );

    // Nobody has signed in, so the push ends at the question for credentials, and a missing
    // sign-in is no proof of missing rights.
    ZVR_GIT_REMOTE::PUSH_OUTCOME pushed = remote.PushBranch( m_repo, "origin", "main", m_old );
    EXPECT_EQ( RefPushResult::Failed, pushed.result );
    EXPECT_ZVR_CODE( pushed.error, CREDENTIALS_REQUIRED );

    // No remote of this name is configured in the clone, so the push fails before there is an
    // address to connect to.
    pushed = remote.PushBranch( m_repo, "nosuch", "main", m_old );
    EXPECT_EQ( RefPushResult::Failed, pushed.result );
    EXPECT_ZVR_CODE( pushed.error, REMOTE_UNREACHABLE );
    EXPECT_EQ( "Could not set up the remote nosuch. The details below may help your "
               "administrator.",
               pushed.error.message() );

    // Checked once for both pushes: neither of them may have reported anything.
    EXPECT_EQ( HEARD{}, Heard() );
}


TEST_F( PUSH, NothingToPushIsAllowedWithoutConnecting )
{
    Start( SERVER::GIT_DAEMON );

    // Even a remote that cannot answer is not asked.
    ostrel_test::Git( m_work, { "remote", "set-url", "origin", "git://127.0.0.1:1/none.git" } );

    const ZVR_GIT_REMOTE::PUSH_OUTCOME pushed = remote.Push( m_repo, "origin", {} );
    // An empty push counts as successful, while "sent" below tells the caller that nothing went
    // over the wire.
    EXPECT_EQ( RefPushResult::Updated, pushed.result );
    EXPECT_ZVR_OK( pushed.error );
    EXPECT_TRUE( pushed.references.empty() );
    EXPECT_FALSE( pushed.sent );
    // The listener is called even so, with a count of 0, so a listener must cope with an empty
    // list of updates.
    EXPECT_EQ( ( HEARD{ { 0, ws::PERMISSION_STATE_ALLOWED } } ), Heard() );
}

} // namespace
} // namespace zvr_remote_test
