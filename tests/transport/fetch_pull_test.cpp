// Getting changes through the back end: a fresh repository adopting its
// remote's branch, a branch finding its upstream, the refusals that change
// nothing, and the choice between merge and rebase.

#include <algorithm>

#include "common/git/vegit_commit_message.h"
#include "tests/transport/remote_ops_fixture.h"

namespace transport_test
{
namespace
{

using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

// Each test runs once per server kind named at the end of the file, so the expectations must hold
// for both. Results are read back with the git command line, independently of the back end being
// tested.
class FETCH_PULL_TEST : public SERVER_PARAM_TEST
{
protected:
    // The branch HEAD names, born or not.
    static std::string HeadBranch( const fs::path& aRepo )
    {
        // symbolic-ref reads the name stored in HEAD without resolving it to a commit, so it also
        // works before the first commit.
        return GitOut( aRepo, { "symbolic-ref", "--short", "HEAD" } );
    }

    // Gives an empty string when the branch has no upstream: the last argument lets git fail
    // without failing the test. The output keeps its line end, which is why callers compare with
    // "origin/main\n".
    static std::string Upstream( const fs::path& aRepo, const std::string& aBranch )
    {
        return ostrel_test::Git( aRepo, { "rev-parse", "--abbrev-ref", aBranch + "@{upstream}" },
                                 false )
                .out;
    }
};


// Pulls twice with the same state, first from an empty remote and then from one holding a single
// branch of another name. The first pull must leave the repository ready for the second to adopt
// that branch.
TEST_P( FETCH_PULL_TEST, AFreshRepositoryWaitsForAnEmptyRemoteThenAdoptsItsOnlyBranch )
{
    const SERVED_REPO             served = Serve( "adopt.git" );
    git_repository*               repo = FreshRepository( "ours", served.url );
    const fs::path                ours = WorkingFolder( repo );
    std::unique_ptr<VEGIT_COMMON> state = State( repo );
    const std::string             unborn = HeadBranch( ours );

    // The setting holds the name of the unborn branch and marks the repository as still waiting to
    // adopt one. The checks below follow it until it is removed.
    ASSERT_EQ( unborn, LocalConfig( ours, "ostrel.adoptRemoteBranch" ) );

    // Nothing is there yet: nothing happens, and the next fetch tries again.
    {
        GIT_PULL_HANDLER pull( state.get() );
        // An empty remote counts as up to date and not as an error, and the marker has to survive
        // so that a later pull can still adopt.
        EXPECT_OPERATION( m_backend.PerformPull( &pull ), PullResult::UpToDate, pull );
        EXPECT_TRUE( pull.GetErrorStrings().empty() );
        EXPECT_EQ( unborn, LocalConfig( ours, "ostrel.adoptRemoteBranch" ) );
        EXPECT_EQ( unborn, HeadBranch( ours ) );
        EXPECT_EQ( "", RefIn( ours, "HEAD" ) );
    }

    // A teammate starts the project on a branch of another name.
    const fs::path    theirs = Teammate( served );
    // The branch is the only one on the remote and differs from the unborn name, which is the
    // condition for switching to it.
    const std::string first = TheirPush( theirs, "a.txt", "from the teammate\n", "trunk" );

    GIT_PULL_HANDLER pull( state.get() );
    ASSERT_OPERATION( m_backend.PerformPull( &pull ), PullResult::FastForwarded, pull );

    EXPECT_EQ( "trunk", HeadBranch( ours ) );
    EXPECT_EQ( first, RefIn( ours, "refs/heads/trunk" ) );
    // The old name was never born, so it must not be left behind as a second branch next to trunk.
    EXPECT_EQ( "", RefIn( ours, "refs/heads/" + unborn ) );
    EXPECT_EQ( "from the teammate\n", ReadFile( ours / "a.txt" ) );
    EXPECT_EQ( "", GitOut( ours, { "status", "--porcelain" } ) );
    // Adoption happens once: with the marker gone, a later pull treats trunk as an ordinary branch
    // with the upstream checked below.
    EXPECT_EQ( "", LocalConfig( ours, "ostrel.adoptRemoteBranch" ) );
    EXPECT_EQ( "origin", LocalConfig( ours, "branch.trunk.remote" ) );
    EXPECT_EQ( "refs/heads/trunk", LocalConfig( ours, "branch.trunk.merge" ) );
    EXPECT_EQ( "origin/trunk\n", Upstream( ours, "trunk" ) );
    // Comparing the whole output shows that the branch was made in one step, with a single reflog
    // entry.
    EXPECT_EQ( "pull: adopt remote history",
               GitOut( ours, { "reflog", "show", "--format=%gs", "refs/heads/trunk" } ) );
    EXPECT_EQ( "", Git( ours, { "fsck", "--no-dangling" } ).err );
}


// Counterpart of the test above: when the remote has a branch of the unborn name, alone or beside
// others, HEAD stays on that name and takes its commits.
TEST_P( FETCH_PULL_TEST, AFreshRepositoryKeepsItsBranchWhenTheRemoteHasItOrSeveral )
{
    struct CASE
    {
        const char*              what;
        std::vector<std::string> remoteBranches; // "" stands for the fresh branch's name
    };

    const CASE cases[] = {
        { "the remote has the branch alone", { "" } },
        { "the remote has it and another", { "", "dev" } },
    };

    int round = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        // Each round needs its own server repository and folders, for example keep1.git, keep1 and
        // keep1-theirs, so that nothing from the first case is seen by the second.
        const std::string name = "keep" + std::to_string( ++round );
        const SERVED_REPO served = Serve( name + ".git" );
        git_repository*   repo = FreshRepository( name, served.url );
        const fs::path    ours = WorkingFolder( repo );
        const std::string unborn = HeadBranch( ours );
        const fs::path    theirs = Teammate( served, name + "-theirs" );
        std::string       fetched;

        // An empty entry pushes x.txt to the unborn branch's name, while "dev" pushes devx.txt to
        // dev. Only the commit of the first kind is remembered, as that is where HEAD must end up.
        for( const std::string& branch : c.remoteBranches )
        {
            const std::string id = TheirPush( theirs, branch + "x.txt", branch + "x\n",
                                              branch.empty() ? unborn : branch );

            if( branch.empty() )
                fetched = id;
        }

        std::unique_ptr<VEGIT_COMMON> state = State( repo );
        GIT_PULL_HANDLER              pull( state.get() );
        ASSERT_OPERATION( m_backend.PerformPull( &pull ), PullResult::FastForwarded, pull );

        EXPECT_EQ( unborn, HeadBranch( ours ) );
        EXPECT_EQ( fetched, RefIn( ours, "HEAD" ) );
        // The other branch must not become a local one just because it was on the remote.
        EXPECT_EQ( "", RefIn( ours, "refs/heads/dev" ) );
        // The marker goes away here as well, although the branch kept its name.
        EXPECT_EQ( "", LocalConfig( ours, "ostrel.adoptRemoteBranch" ) );
        EXPECT_EQ( "origin/" + unborn + "\n", Upstream( ours, unborn ) );
    }
}


// Three pulls in a row on one repository: the first finds and records the upstream by name, the
// second uses it, and the third is made from a branch whose name the remote does not have.
TEST_P( FETCH_PULL_TEST, ABranchWithoutUpstreamTakesTheRemotesBranchOfItsNameOrHasNothingToPull )
{
    const SERVED_REPO served = Serve( "upstream.git", { { "a.txt", "a\n" } } );
    git_repository*   repo = WorkingClone( served.bare, served.url, "ours" );
    const fs::path    ours = WorkingFolder( repo );
    const fs::path    theirs = Teammate( served );
    // The clone's main already tracked origin/main; dropping that leaves only the matching name to
    // go by.
    Git( ours, { "branch", "--unset-upstream" } );

    const std::string second = TheirPush( theirs, "b.txt", "b\n" );

    std::unique_ptr<VEGIT_COMMON> state = State( repo );
    {
        GIT_PULL_HANDLER pull( state.get() );
        ASSERT_OPERATION( m_backend.PerformPull( &pull ), PullResult::FastForwarded, pull );
        EXPECT_EQ( second, RefIn( ours, "HEAD" ) );
        // The match is written to the configuration, not just used for this one pull.
        EXPECT_EQ( "origin/main\n", Upstream( ours, "main" ) );
    }

    // Now tracked, with nothing new.
    {
        GIT_PULL_HANDLER pull( state.get() );
        EXPECT_OPERATION( m_backend.PerformPull( &pull ), PullResult::UpToDate, pull );
        EXPECT_EQ( second, RefIn( ours, "HEAD" ) );
    }

    // A branch the remote lacks, while it has others.
    Git( ours, { "checkout", "-q", "-b", "lonely" } );
    // Gives the remote something new on main, so the refusal below comes from the missing name and
    // not from a lack of changes.
    TheirPush( theirs, "c.txt", "c\n" );

    GIT_PULL_HANDLER pull( state.get() );
    EXPECT_OPERATION( m_backend.PerformPull( &pull ), PullResult::Error, pull );
    EXPECT_EQ( "Nothing to pull: the remote has no branch matching the current local branch.",
               NewestError( pull ) );
    // The new branch started at the second commit and must still be there: main's newer commit is
    // not merged into it as a substitute.
    EXPECT_EQ( second, RefIn( ours, "HEAD" ) );
    EXPECT_EQ( "", Upstream( ours, "lonely" ) );
}


// An unborn branch has no commit to compare files with, so the check has to catch a file that git
// does not track yet. It must come before the branch reference is written, or HEAD would point at
// commits whose files were never checked out.
TEST_P( FETCH_PULL_TEST, AnUntrackedFileInTheWayOfAnUnbornBranchStopsThePullBeforeTheBranchIsMade )
{
    const SERVED_REPO served = Serve( "untracked.git" );
    git_repository*   repo = FreshRepository( "ours", served.url );
    const fs::path    ours = WorkingFolder( repo );
    const std::string unborn = HeadBranch( ours );
    // Pushed under the unborn name, so the pull has a matching branch and gets as far as the
    // files.
    TheirPush( Teammate( served ), "a.txt", "theirs\n", unborn );
    WriteFile( ours / "a.txt", "never committed\n" );

    std::unique_ptr<VEGIT_COMMON> state = State( repo );
    GIT_PULL_HANDLER              pull( state.get() );
    EXPECT_OPERATION( m_backend.PerformPull( &pull ), PullResult::LocalChangesInTheWay, pull );

    EXPECT_EQ( "Getting changes would overwrite files that were never committed:\n    a.txt\n\n"
               "Commit or discard them first.",
               NewestError( pull ) );
    EXPECT_EQ( "", RefIn( ours, "refs/heads/" + unborn ) );
    EXPECT_EQ( "never committed\n", ReadFile( ours / "a.txt" ) );
    // The file is still listed as untracked, so the index was left alone as well.
    EXPECT_EQ( "?? a.txt\n", Git( ours, { "status", "--porcelain" } ).out );
}


// Neither refusal fetches: the remote-tracking branch stays where it was.
TEST_P( FETCH_PULL_TEST, ABusyOrCancelledPullFetchesNothing )
{
    const SERVED_REPO served = Serve( "busy.git", { { "a.txt", "a\n" } } );
    git_repository*   repo = WorkingClone( served.bare, served.url, "ours" );
    const fs::path    ours = WorkingFolder( repo );
    // Read before the teammate pushes. The server is then one commit ahead, so a fetch that did
    // take place would move this reference and show up in the comparisons below.
    const std::string before = RefIn( ours, "refs/remotes/origin/main" );
    TheirPush( Teammate( served ), "b.txt", "b\n" );

    std::unique_ptr<VEGIT_COMMON> state = State( repo );

    {
        SCOPED_TRACE( "another process holds the action lock" );
        ostrel_test::LOCK_HOLDER holder( ours / ".git" / "ostrel-action" );
        // The pull must not start until the other process really has the lock, or it could win the
        // race and succeed.
        ASSERT_TRUE( holder.WaitReady() );

        GIT_PULL_HANDLER pull( state.get() );
        EXPECT_OPERATION( m_backend.PerformPull( &pull ), PullResult::Error, pull );
        EXPECT_EQ( U( VEGIT::BusyMessage() ), NewestError( pull ) );

        // A handler of its own, so that the message checked below cannot be the one left by the
        // pull.
        GIT_PULL_HANDLER fetch( state.get() );
        EXPECT_OPERATION( m_backend.PerformFetch( &fetch, false ), false, fetch );
        EXPECT_EQ( U( VEGIT::BusyMessage() ), NewestError( fetch ) );
        EXPECT_EQ( before, RefIn( ours, "refs/remotes/origin/main" ) );
    }

    {
        SCOPED_TRACE( "the handler is cancelled" );
        GIT_PULL_HANDLER pull( state.get() );
        pull.CancelThisOperation();
        EXPECT_OPERATION( m_backend.PerformPull( &pull ), PullResult::Error, pull );
        // Cancelling gives the result Error but no message, since the user asked for it.
        EXPECT_TRUE( pull.GetErrorStrings().empty() );
        EXPECT_EQ( before, RefIn( ours, "refs/remotes/origin/main" ) );
    }

    // The lock let go, the same fetch goes through.
    GIT_PULL_HANDLER fetch( state.get() );
    // Shows that the lock and the cancellation caused the refusals above, and that neither left
    // anything behind that blocks a later fetch.
    EXPECT_OPERATION( m_backend.PerformFetch( &fetch, false ), true, fetch );
    EXPECT_EQ( RefIn( served.bare, "refs/heads/main" ), RefIn( ours, "refs/remotes/origin/main" ) );
}


// The refusal depends on content that arrives from the server, so the fetch may run, but neither
// HEAD nor the working folder may change.
TEST_P( FETCH_PULL_TEST, FilesKeptInGitLfsAreRefusedBeforeAnythingChanges )
{
    const SERVED_REPO served = Serve( "lfs.git", { { "a.txt", "a\n" } } );
    git_repository*   repo = WorkingClone( served.bare, served.url, "ours" );
    const fs::path    ours = WorkingFolder( repo );
    const std::string before = RefIn( ours, "HEAD" );
    const fs::path    theirs = Teammate( served );

    WriteFile( theirs / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n" );
    // The attributes are staged before the file they apply to is added.
    Git( theirs, { "add", ".gitattributes" } );
    TheirPush( theirs, "parts/model.bin", "version https://git-lfs.github.com/spec/v1\n" );

    std::unique_ptr<VEGIT_COMMON> state = State( repo );
    GIT_PULL_HANDLER              pull( state.get() );
    EXPECT_OPERATION( m_backend.PerformPull( &pull ), PullResult::Error, pull );

    EXPECT_EQ( "The changes being fetched keep 'parts/model.bin' in Git LFS, which Ostrel cannot "
               "read or write. Use git on the command line for this repository.",
               NewestError( pull ) );
    // The refusal must come before any checkout: HEAD has not moved, neither new path exists and
    // the status is empty.
    EXPECT_EQ( before, RefIn( ours, "HEAD" ) );
    EXPECT_FALSE( fs::exists( ours / "parts" ) );
    EXPECT_FALSE( fs::exists( ours / ".gitattributes" ) );
    EXPECT_EQ( "", Git( ours, { "status", "--porcelain" } ).out );
}


// Both ways of joining the histories give PullResult::Merged, so only the shape of the history
// tells them apart.
TEST_P( FETCH_PULL_TEST, DivergedHistoriesAreMergedOrRebasedAsPullRebaseSays )
{
    struct CASE
    {
        const char* pullRebase; // nullptr: not set
        size_t      parentsOfHead;
    };

    // Leaving the setting out must act like "false" and make a merge commit with two parents;
    // "true" replays our commit on top of theirs, which leaves it one parent.
    const CASE cases[] = { { nullptr, 2 }, { "false", 2 }, { "true", 1 } };
    int        round = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.pullRebase ? c.pullRebase : "unset" );
        const std::string name = "diverged" + std::to_string( ++round );
        const SERVED_REPO served = Serve( name + ".git", { { "a.txt", "a\n" } } );
        git_repository*   repo = WorkingClone( served.bare, served.url, name );
        const fs::path    ours = WorkingFolder( repo );
        // A merge and a rebase both write a new commit, which needs a name and an address to
        // record.
        vegit_test::ConfigureAuthor( ours );

        if( c.pullRebase )
            Git( ours, { "config", "pull.rebase", c.pullRebase } );

        // Each side adds a different file on top of the shared a.txt, so the histories diverge
        // without a conflict.
        const std::string theirCommit =
                TheirPush( Teammate( served, name + "-theirs" ), "b.txt", "theirs\n" );
        CommitIn( ours, "c.txt", "ours\n" );

        std::unique_ptr<VEGIT_COMMON> state = State( repo );
        GIT_PULL_HANDLER              pull( state.get() );
        ASSERT_OPERATION( m_backend.PerformPull( &pull ), PullResult::Merged, pull );

        // "<HEAD> <parent> ...".
        const std::string parents = GitOut( ours, { "rev-list", "--parents", "-n", "1", "HEAD" } );
        // Each parent follows a space, so counting spaces counts parents: "H P1 P2" has 2 after a
        // merge and "H P1" has 1 after a rebase.
        EXPECT_EQ( c.parentsOfHead,
                   static_cast<size_t>( std::count( parents.begin(), parents.end(), ' ' ) ) );
        // The parent count alone would not show that their commit was included. merge-base exits
        // with 0 if it is an ancestor of HEAD and with 1 if not, so a failing exit must reach the
        // comparison.
        EXPECT_EQ( 0, Git( ours, { "merge-base", "--is-ancestor", theirCommit, "HEAD" }, false )
                              .exitCode );
        EXPECT_EQ( "theirs\n", ReadFile( ours / "b.txt" ) );
        EXPECT_EQ( "ours\n", ReadFile( ours / "c.txt" ) );
        EXPECT_EQ( "", Git( ours, { "status", "--porcelain" } ).out );
    }
}


INSTANTIATE_TEST_SUITE_P( OverGitDaemonAndSsh, FETCH_PULL_TEST,
                          ::testing::Values( SERVER::GIT_DAEMON, SERVER::SSH ), ServerParamName );

} // namespace
} // namespace transport_test
