// Fast-forward, merge and rebase of fetched changes onto the local branch:
// their refusals when local work is in the way, their results on real
// histories fetched with `git fetch`, and what they leave behind when a step
// fails or another program moves the branch meanwhile.

#include "common/git/git_pull_handler.h"
#include "tests/git/git_file_hook.h"
#include "tests/git/remote_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

namespace
{

// Opening of the refusal for clashing tracked files. The tests append the indented paths and the
// closing advice, so that the whole message is compared and not just a part of it.
const std::string RUN_OVER_TEXT = "The incoming changes would run over changes that are not "
                                  "committed yet:";

// A complete message with the path new.txt built in, so it fits cases where new.txt is the one
// untracked file in the way.
const std::string UNTRACKED_TEXT = "Getting changes would overwrite files that were never "
                                   "committed:\n    new.txt\n\nCommit or discard them first.";

// Merge and rebase both report this text, but with different results: merge answers MergeFailed,
// rebase answers Error.
const std::string NO_AUTHOR_TEXT =
        "Set your name and email before committing (gear menu > Set Author...).";

} // namespace


// Calls the fast-forward, merge and rebase steps one at a time on a real repository, without the
// rest of a pull around them. A test builds the two histories, calls Fetch(), puts local work in
// place, runs one step and then inspects the branch, index and files mostly through the git
// command line.
class PULL_STEPS_TEST : public REMOTE_REPO_TEST
{
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the two objects built next work on the m_repo
        // it provides.
        REMOTE_REPO_TEST::SetUp();
        m_common = std::make_unique<VEGIT_COMMON>( m_repo, wxString() );
        m_handler = std::make_unique<GIT_PULL_HANDLER>( m_common.get() );
    }

    // Takes no fetched commit, unlike merge() and rebase(): the step finds the remote branch
    // itself, from the upstream setting or from the name of the current branch.
    PullResult fastForward()
    {
        return LIBGIT_BACKEND_TEST_ACCESS::FastForward( m_backend, m_handler.get() );
    }

    PullResult merge()
    {
        // The fetched commit is looked up anew on each call and held until the step has returned.
        // A test must therefore have called Fetch() before it gets here.
        FETCHED_HEAD fetched( m_repo, FetchedId() );
        return LIBGIT_BACKEND_TEST_ACCESS::Merge( m_backend, m_handler.get(), fetched.Get() );
    }

    PullResult rebase()
    {
        FETCHED_HEAD fetched( m_repo, FetchedId() );
        return LIBGIT_BACKEND_TEST_ACCESS::Rebase( m_backend, m_handler.get(), fetched.Get() );
    }

    // Reads what the handler reported last, so it has to be asked after the step whose message is
    // wanted and before the next one.
    std::string message() { return LastMessage( *m_handler ); }

    // Runs the step while another program moves main to the commit as soon
    // as the first working file is written.
    PullResult whileMainMovesTo( const std::string&                 aCommit,
                                 const std::function<PullResult()>& aStep )
    {
        // The hook is called for each file written, but the branch may move just once: a second
        // update-ref would hide it if the step had set the branch back in between.
        bool          moved = false;
        GIT_FILE_HOOK hook( [&]( const std::string& ) {
            if( !moved )
                Git( m_path, { "update-ref", "refs/heads/main", aCommit } );

            moved = true;
        } );

        // The hook is a local object, so it stays in place for the whole step and is gone before
        // the caller checks the results.
        return aStep();
    }

    // Gives the test a fresh repository handle on the same folder. The handler holds a pointer to
    // m_common, and m_common was built on m_repo, so they are released in that order and rebuilt
    // in the opposite one. Freeing the repository first would leave both with a dangling handle.
    void reopen()
    {
        m_handler.reset();
        m_common.reset();
        git_repository_free( m_repo );
        m_repo = OpenRepo( m_path );
        m_common = std::make_unique<VEGIT_COMMON>( m_repo, wxString() );
        m_handler = std::make_unique<GIT_PULL_HANDLER>( m_common.get() );
    }

    // No merge, rebase or other operation is left in progress.
    void expectNoOperation()
    {
        // The state alone is not enough. A rebase works on a detached HEAD, so a badly ended one
        // could leave no state files and still have HEAD off the branch; symbolic-ref shows that
        // HEAD names main again.
        EXPECT_EQ( GIT_REPOSITORY_STATE_NONE, git_repository_state( m_repo ) );
        EXPECT_EQ( "refs/heads/main", GitOut( m_path, { "symbolic-ref", "HEAD" } ) );
    }

    // Declared before m_handler on purpose or not, the order matters: members are destroyed last
    // to first, so the handler goes before the object it points to.
    std::unique_ptr<VEGIT_COMMON>     m_common;
    std::unique_ptr<GIT_PULL_HANDLER> m_handler;
};


TEST_F( PULL_STEPS_TEST, FastForwardMovesTheBranchAndKeepsLocalChangesItDoesNotTouch )
{
    const std::string theirs =
            TheirCommit( { { "a.txt", "a1\nA2\na3\n" }, { "new.txt", "new\n" } } );
    Fetch();
    // One tracked file and one untracked file are changed locally. The incoming commit touches
    // neither, so neither may block the fast-forward or be altered by it.
    WriteFile( m_path / "b.txt", "b1\nmine\nb3\n" );
    WriteFile( m_path / "notes.txt", "never committed\n" );

    ASSERT_EQ( PullResult::FastForwarded, fastForward() ) << message();

    EXPECT_EQ( theirs, Head() );
    EXPECT_EQ( "a1\nA2\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "new\n", ReadFile( m_path / "new.txt" ) );
    // The index has to follow the branch as well. Had a.txt or new.txt kept an old index entry, it
    // would be listed here beside the two local changes.
    EXPECT_EQ( " M b.txt\n?? notes.txt\n", Status() );
    expectNoOperation();
    ExpectFsckClean();
}


TEST_F( PULL_STEPS_TEST, FastForwardWithoutUpstreamTakesTheRemoteBranchOfTheSameName )
{
    const std::string theirs = TheirCommit( { { "a.txt", "changed\n" } } );
    Fetch();
    // Removing the upstream setting leaves the fetched origin/main in place, so the step can still
    // get there by putting the branch name after the remote's name.
    Git( m_path, { "branch", "--unset-upstream" } );

    ASSERT_EQ( PullResult::FastForwarded, fastForward() ) << message();
    EXPECT_EQ( theirs, Head() );

    // The new branch has no counterpart on the remote, so the fallback by name finds nothing and
    // the message has to give the name that was tried.
    Git( m_path, { "checkout", "-q", "-b", "topic" } );
    EXPECT_EQ( PullResult::Error, fastForward() );
    EXPECT_EQ( "Could not find the remote branch 'origin/topic'.", message() );
}


// Each case leaves a local change that a fast-forward must not run over.
TEST_F( PULL_STEPS_TEST, FastForwardRefusesWhenLocalWorkIsInTheWayAndChangesNothing )
{
    TheirCommit( { { "a.txt", "a1\nA2\na3\n" }, { "new.txt", "new\n" } } );
    Fetch();
    const std::string before = Head();

    struct CASE
    {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // they get the repository folder as their argument.
        void ( *prepare )( const fs::path& );
        std::string message;
        const char* kept; // the file of the user's that must stay as it was
    };

    // The cases cover the different places a clash can hide: a tracked file changed on disk, the
    // same change already in the index, an untracked file at an incoming path, and an untracked
    // folder where a file must go. In the last one the message names new.txt/inner.txt, the file
    // that would be lost, and not the folder.
    const CASE cases[] = {
        { "modified", []( const fs::path& aPath ) { WriteFile( aPath / "a.txt", "mine\n" ); },
          RUN_OVER_TEXT + "\n    a.txt\n\nCommit them first.", "a.txt" },
        { "staged",
          []( const fs::path& aPath ) {
              WriteFile( aPath / "a.txt", "mine\n" );
              // Once staged, the file on disk equals its index entry, so comparing those two would
              // show no change. The clash can be seen only against HEAD.
              Git( aPath, { "add", "a.txt" } );
          },
          RUN_OVER_TEXT + "\n    a.txt\n\nCommit them first.", "a.txt" },
        { "untracked", []( const fs::path& aPath ) { WriteFile( aPath / "new.txt", "mine\n" ); },
          UNTRACKED_TEXT, "new.txt" },
        { "untracked folder where a file comes",
          []( const fs::path& aPath ) { WriteFile( aPath / "new.txt" / "inner.txt", "mine\n" ); },
          "Getting changes would overwrite files that were never committed:\n"
          "    new.txt/inner.txt\n\nCommit or discard them first.",
          "new.txt/inner.txt" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        c.prepare( m_path );
        // Taken after the local change is made, so the later comparison proves that the change
        // survived in the same form, staged or not.
        const std::string status = Status();

        EXPECT_EQ( PullResult::LocalChangesInTheWay, fastForward() );
        EXPECT_EQ( c.message, message() );
        EXPECT_EQ( before, Head() );
        EXPECT_EQ( "mine\n", ReadFile( m_path / c.kept ) );
        EXPECT_EQ( status, Status() );

        // The next case must start from a clean tree. The reset restores tracked files and the
        // index but leaves untracked files, which the clean removes; it needs -d for the folder
        // made by the last case.
        Git( m_path, { "reset", "-q", "--hard" } );
        Git( m_path, { "clean", "-q", "-f", "-d" } );
    }
}


// On a file system that tells letter case apart, two tracked files may
// differ only in case; with core.ignorecase they are the same file to git.
TEST_F( PULL_STEPS_TEST, FastForwardFindsClashesAcrossLetterCaseWhenGitIgnoresCase )
{
    // Both sides must share readme.txt before README.txt is added. The commit is therefore pushed
    // and pulled first, which leaves the histories in line and a fast-forward possible.
    OurCommit( { { "readme.txt", "lower\n" } } );
    Git( m_path, { "push", "-q", "origin", "main" } );
    Git( m_theirs, { "pull", "-q", "origin", "main" } );
    TheirCommit( { { "README.txt", "upper\n" } } );
    Fetch();
    // The edited file and the incoming one have different names byte for byte, so this is a clash
    // only if letter case is ignored.
    WriteFile( m_path / "readme.txt", "mine\n" );

    Git( m_path, { "config", "core.ignorecase", "true" } );
    EXPECT_EQ( PullResult::LocalChangesInTheWay, fastForward() );
    // The message names the user's own file, readme.txt, and not the incoming README.txt.
    EXPECT_EQ( RUN_OVER_TEXT + "\n    readme.txt\n\nCommit them first.", message() );

    // libgit2 keeps the setting it read for the life of the handle.
    Git( m_path, { "config", "core.ignorecase", "false" } );
    reopen();
    EXPECT_EQ( PullResult::FastForwarded, fastForward() ) << message();
    // With case respected these are two files, so the local edit stays and the incoming file is
    // written beside it.
    EXPECT_EQ( "mine\n", ReadFile( m_path / "readme.txt" ) );
    EXPECT_EQ( "upper\n", ReadFile( m_path / "README.txt" ) );
}


// Another program commits on the branch while the files are written: the
// branch keeps that commit, and the files go back to what they were.
TEST_F( PULL_STEPS_TEST, FastForwardLeavesACommitMadeMeanwhileOnTheBranch )
{
    TheirCommit( { { "a.txt", "a1\nA2\na3\n" }, { "new.txt", "new\n" } } );
    Fetch();
    const std::string before = Head();
    const std::string meanwhile = CommitBeside( before, "made meanwhile" );

    // By the time the files are written the step has already chosen its target. The branch moves
    // under it, and the final move must then fail instead of dropping the other commit.
    EXPECT_EQ( PullResult::Error, whileMainMovesTo( meanwhile, [&] { return fastForward(); } ) );

    EXPECT_EQ( "Could not move the branch, so nothing was changed.", message() );
    EXPECT_EQ( meanwhile, GitRef( "refs/heads/main" ) );
    EXPECT_EQ( "a1\na2\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_FALSE( fs::exists( m_path / "new.txt" ) );
    // HEAD now resolves to the commit made meanwhile, so an empty status means that files and
    // index agree with that commit, with no trace of the fetched one.
    EXPECT_EQ( "", Status() );
}


// The commit made meanwhile changes a file the fast-forward writes: the
// file and its index entry go back to that commit, not to the old one,
// which would stage a revert of it.
TEST_F( PULL_STEPS_TEST, FastForwardPutsBackAFileAnotherProgramCommittedMeanwhile )
{
    TheirCommit( { { "a.txt", "a1\nA2\na3\n" }, { "new.txt", "new\n" } } );
    Fetch();
    const std::string before = Head();
    // Three versions of the second line are now in play: a2 in the old commit, A2 in the fetched
    // one and meanwhile in the other program's. Each outcome can be told apart by reading the
    // file.
    const std::string meanwhile = CommitBesideChanging( before, "a.txt", "a1\nmeanwhile\na3\n" );

    // The branch moves once the checkout writes new.txt: after it has read
    // HEAD, so that the checkout itself goes through.
    bool          moved = false;
    GIT_FILE_HOOK hook( [&]( const std::string& aPath ) {
        if( !moved && aPath == "new.txt" )
        {
            Git( m_path, { "update-ref", "refs/heads/main", meanwhile } );
            moved = true;
        }
    } );

    EXPECT_EQ( PullResult::Error, fastForward() );

    // Proves that the hook ran, so the error comes from a branch that moved and not from a step
    // that gave up earlier.
    EXPECT_TRUE( moved );
    EXPECT_EQ( "Could not move the branch, so nothing was changed.", message() );
    EXPECT_EQ( meanwhile, GitRef( "refs/heads/main" ) );
    EXPECT_EQ( "a1\nmeanwhile\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_FALSE( fs::exists( m_path / "new.txt" ) );
    // Putting a2 back on disk or in the index would show up here as a change against the new
    // branch tip.
    EXPECT_EQ( "", Status() );
}


TEST_F( PULL_STEPS_TEST, MergeCommitsBothHistoriesAndKeepsUnrelatedLocalWork )
{
    const std::string theirs = TheirCommit( { { "a.txt", "a1\nA2\na3\n" } } );
    const std::string ours = OurCommit( { { "b.txt", "b1\nB2\nb3\n" } } );
    Fetch();
    WriteFile( m_path / "notes.txt", "never committed\n" );
    // Our own commit changed b.txt but theirs did not, so the merge has no need to write it and an
    // unstaged edit there is allowed.
    WriteFile( m_path / "b.txt", "b1\nB2\nb3\nunstaged\n" );

    ASSERT_EQ( PullResult::Merged, merge() ) << message();

    // %P lists the parents in order. The local commit has to be first, so that following first
    // parents stays on the local branch.
    EXPECT_EQ( ours + " " + theirs, GitOut( m_path, { "log", "-1", "--format=%P" } ) );
    EXPECT_EQ( "Merge remote-tracking branch into main",
               GitOut( m_path, { "log", "-1", "--format=%s" } ) );
    EXPECT_EQ( "Local Author", GitOut( m_path, { "log", "-1", "--format=%cn" } ) );
    EXPECT_EQ( "a1\nA2\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( " M b.txt\n?? notes.txt\n", Status() );
    // GitOut returns the text without its final newline, so one is added back. The committed file
    // must lack the unstaged line, which shows that the merge commit did not pick it up from disk.
    EXPECT_EQ( "b1\nB2\nb3\n", GitOut( m_path, { "show", "HEAD:b.txt" } ) + "\n" );
    expectNoOperation();
    ExpectFsckClean();
}


TEST_F( PULL_STEPS_TEST, MergeThatConflictsLeavesTheRepositoryAsBeforeThePull )
{
    // Both sides change the second line of a.txt, which conflicts, while added.txt would merge
    // without trouble. It shows whether a failed merge leaves behind the parts that did apply.
    TheirCommit( { { "a.txt", "a1\ntheirs\na3\n" }, { "added.txt", "theirs\n" } } );
    const std::string ours = OurCommit( { { "a.txt", "a1\nours\na3\n" } } );
    Fetch();
    WriteFile( m_path / "b.txt", "b1\nunstaged\nb3\n" );
    WriteFile( m_path / "notes.txt", "never committed\n" );
    const std::string status = Status();

    EXPECT_EQ( PullResult::Conflicts, merge() );

    EXPECT_EQ( ours, Head() );
    EXPECT_EQ( status, Status() );
    EXPECT_EQ( "a1\nours\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_FALSE( fs::exists( m_path / "added.txt" ) );
    EXPECT_EQ( "b1\nunstaged\nb3\n", ReadFile( m_path / "b.txt" ) );
    expectNoOperation();
}


TEST_F( PULL_STEPS_TEST, MergeRefusesWhenLocalWorkIsInTheWay )
{
    TheirCommit( { { "a.txt", "a1\nA2\na3\n" }, { "new.txt", "new\n" } } );
    // With a commit on each side the histories have split, so the step has a real merge to make
    // and its checks are put to use.
    const std::string ours = OurCommit( { { "b.txt", "b1\nB2\nb3\n" } } );
    Fetch();

    struct CASE
    {
        const char* name;
        void ( *prepare )( const fs::path& );
        PullResult  result;
        std::string message;
    };

    // Unlike a fast-forward, a merge writes a commit from an index. A staged change is therefore
    // refused even in b.txt, which is not incoming, while unstaged and untracked work is refused
    // only where it clashes.
    const CASE cases[] = {
        { "staged elsewhere",
          []( const fs::path& aPath ) {
              WriteFile( aPath / "b.txt", "staged\n" );
              Git( aPath, { "add", "b.txt" } );
          },
          PullResult::LocalChangesInTheWay,
          "Combining the incoming changes with your own commits would also commit the changes "
          "staged for your next commit. Commit them, then get changes again." },
        { "modified and incoming",
          []( const fs::path& aPath ) { WriteFile( aPath / "a.txt", "mine\n" ); },
          PullResult::LocalChangesInTheWay, RUN_OVER_TEXT + "\n    a.txt\n\nCommit them first." },
        { "untracked in the way",
          []( const fs::path& aPath ) { WriteFile( aPath / "new.txt", "mine\n" ); },
          PullResult::LocalChangesInTheWay, UNTRACKED_TEXT },
        { "no author",
          []( const fs::path& aPath ) {
              // The name is still set, so this shows that a missing email is enough to stop the
              // merge.
              Git( aPath, { "config", "--unset", "user.email" } );
          },
          PullResult::MergeFailed, NO_AUTHOR_TEXT },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        c.prepare( m_path );
        const std::string status = Status();

        EXPECT_EQ( c.result, merge() );
        EXPECT_EQ( c.message, message() );
        EXPECT_EQ( ours, Head() );
        EXPECT_EQ( status, Status() );
        expectNoOperation();

        Git( m_path, { "reset", "-q", "--hard" } );
        Git( m_path, { "clean", "-q", "-f" } );
        // Undoes the case that removes the email. The other cases just write the same value again.
        Git( m_path, { "config", "user.email", "local@example.invalid" } );
    }
}


// The merge commit's first parent is HEAD as the merge found it: a commit
// another program makes on the branch meanwhile fails the merge and stays.
TEST_F( PULL_STEPS_TEST, MergeLeavesACommitMadeMeanwhileOnTheBranch )
{
    TheirCommit( { { "a.txt", "a1\nA2\na3\n" } } );
    const std::string ours = OurCommit( { { "b.txt", "b1\nB2\nb3\n" } } );
    Fetch();
    const std::string meanwhile = CommitBeside( ours, "made meanwhile" );

    // The result is MergeFailed here, where a fast-forward in the same situation answers Error.
    EXPECT_EQ( PullResult::MergeFailed, whileMainMovesTo( meanwhile, [&] { return merge(); } ) );

    EXPECT_EQ( "Could not create the merge commit.", message() );
    EXPECT_EQ( meanwhile, GitRef( "refs/heads/main" ) );
    // The merge had already written A2 into the file when the commit failed, so the old text has
    // to be put back.
    EXPECT_EQ( "a1\na2\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "", Status() );
    expectNoOperation();
}


TEST_F( PULL_STEPS_TEST, RebaseReplaysLocalCommitsOnTopOfTheFetchedOnes )
{
    const std::string theirs = TheirCommit( { { "a.txt", "a1\nA2\na3\n" } } );
    OurCommit( { { "b.txt", "b1\nB2\nb3\n" } }, "first local" );
    OurCommit( { { "c.txt", "c\n" } }, "second local" );
    Fetch();
    WriteFile( m_path / "notes.txt", "never committed\n" );

    ASSERT_EQ( PullResult::Merged, rebase() ) << message();

    // The log runs from newest to oldest, so the commit replayed last is listed first.
    EXPECT_EQ( "second local\nfirst local",
               GitOut( m_path, { "log", "--format=%s", theirs + "..HEAD" } ) );
    // Two steps back from HEAD is exactly the fetched commit: both local commits sit on top of it
    // in a straight line, with no merge commit between them.
    EXPECT_EQ( theirs, GitRef( "HEAD~2" ) );
    // Replaying makes new commits, so the committer becomes the configured user while the author
    // of the original commit is kept.
    EXPECT_EQ( "Test User|Local Author", GitOut( m_path, { "log", "-1", "--format=%an|%cn" } ) );
    EXPECT_EQ( "a1\nA2\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "?? notes.txt\n", Status() );
    expectNoOperation();
    ExpectFsckClean();
}


TEST_F( PULL_STEPS_TEST, RebaseSkipsALocalCommitTheFetchedHistoryAlreadyHolds )
{
    const std::string theirs = TheirCommit( { { "a.txt", "a1\nsame\na3\n" } }, "same change" );
    // The two commits make the same change but have different parents or ids. Replayed on theirs,
    // this one would change nothing, and the step must pass over it instead of failing or adding
    // an empty commit.
    OurCommit( { { "a.txt", "a1\nsame\na3\n" } }, "same change" );
    OurCommit( { { "b.txt", "b1\nB2\nb3\n" } }, "only here" );
    Fetch();

    ASSERT_EQ( PullResult::Merged, rebase() ) << message();

    EXPECT_EQ( "only here", GitOut( m_path, { "log", "--format=%s", theirs + "..HEAD" } ) );
    EXPECT_EQ( "", Status() );
    expectNoOperation();
}


TEST_F( PULL_STEPS_TEST, RebaseThatConflictsIsAbortedAndLeavesTheBranchAsItWas )
{
    TheirCommit( { { "a.txt", "a1\ntheirs\na3\n" } } );
    // This commit replays without trouble before the next one conflicts, so the abort has to take
    // back work already done, not just stop.
    OurCommit( { { "b.txt", "b1\nB2\nb3\n" } }, "applies" );
    const std::string ours = OurCommit( { { "a.txt", "a1\nours\na3\n" } }, "conflicts" );
    Fetch();
    WriteFile( m_path / "notes.txt", "never committed\n" );

    EXPECT_EQ( PullResult::Conflicts, rebase() );

    EXPECT_EQ( "The rebase ran into conflicts.  This is best resolved from a git command line.",
               message() );
    EXPECT_EQ( ours, Head() );
    EXPECT_EQ( "a1\nours\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "?? notes.txt\n", Status() );
    expectNoOperation();
}


TEST_F( PULL_STEPS_TEST, RebaseRefusesUncommittedTrackedChanges )
{
    TheirCommit( { { "a.txt", "a1\nA2\na3\n" } } );
    const std::string ours = OurCommit( { { "b.txt", "b1\nB2\nb3\n" } } );
    Fetch();
    // The edit is unstaged and in a file that is not incoming. A merge would accept it, but a
    // rebase checks out other commits and asks for every tracked change to be committed.
    WriteFile( m_path / "b.txt", "not staged\n" );

    EXPECT_EQ( PullResult::LocalChangesInTheWay, rebase() );
    EXPECT_EQ( "Combining the incoming changes with your own commits needs every change "
               "committed first. Commit them, then get changes again.",
               message() );
    EXPECT_EQ( ours, Head() );
    EXPECT_EQ( " M b.txt\n", Status() );

    // Discards the edit first, so that the missing name is the one reason left for the second
    // refusal.
    Git( m_path, { "checkout", "-q", "--", "b.txt" } );
    Git( m_path, { "config", "--unset", "user.name" } );
    EXPECT_EQ( PullResult::Error, rebase() );
    EXPECT_EQ( NO_AUTHOR_TEXT, message() );
    expectNoOperation();
}


// libgit2 records a rebase before its first checkout; when that checkout
// finds an untracked file in the way, no rebase may stay behind.
TEST_F( PULL_STEPS_TEST, RebaseThatCannotStartLeavesNoRebaseBehind )
{
    TheirCommit( { { "new.txt", "theirs\n" } } );
    const std::string ours = OurCommit( { { "b.txt", "b1\nB2\nb3\n" } } );
    Fetch();
    // Untracked files do not stop a rebase by themselves, as notes.txt shows in the tests above.
    // This one gets past the first checks and is met only when the rebase begins to write files.
    WriteFile( m_path / "new.txt", "never committed\n" );

    EXPECT_EQ( PullResult::Error, rebase() );
    EXPECT_EQ( "Could not start the rebase.", message() );
    EXPECT_EQ( ours, Head() );
    EXPECT_EQ( "never committed\n", ReadFile( m_path / "new.txt" ) );
    EXPECT_EQ( "?? new.txt\n", Status() );
    expectNoOperation();
}


// The rebase's commits are ready, but another program has moved the branch:
// the rebase is given up and that program's commit stays.
TEST_F( PULL_STEPS_TEST, RebaseLeavesACommitMadeMeanwhileOnTheBranch )
{
    TheirCommit( { { "a.txt", "a1\nA2\na3\n" } } );
    const std::string ours = OurCommit( { { "b.txt", "b1\nB2\nb3\n" } } );
    Fetch();
    const std::string meanwhile = CommitBeside( ours, "made meanwhile" );

    // The branch moves at the first file the rebase writes, but this is noticed only at the end,
    // when main is to be set to the replayed commits.
    EXPECT_EQ( PullResult::Error, whileMainMovesTo( meanwhile, [&] { return rebase(); } ) );

    EXPECT_EQ( "Could not finish the rebase.", message() );
    EXPECT_EQ( meanwhile, GitRef( "refs/heads/main" ) );
    // b.txt keeps the local commit's text and a.txt goes back to the text before the fetched
    // change, so the files match the branch and not the abandoned rebase.
    EXPECT_EQ( "b1\nB2\nb3\n", ReadFile( m_path / "b.txt" ) );
    EXPECT_EQ( "a1\na2\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "", Status() );
    expectNoOperation();
    ExpectFsckClean();
}


// The checkout writes the small file, then cannot write the whole large
// one: the small file gets its old version back, and the part of the large
// one, which holds neither version, is left alone and said to be there.
TEST_F( PULL_STEPS_TEST, FastForwardWhoseCheckoutFailsPutsBackWhatItWrote )
{
    // At 65536 bytes this is four times the limit of 16384 set below, while the nine bytes of
    // a.txt fit easily. One write succeeds and the other stops partway.
    const std::string large( 64 * 1024, 'x' );
    TheirCommit( { { "a.txt", "a1\nA2\na3\n" }, { "z.bin", large } } );
    Fetch();
    const std::string before = Head();

    {
        // The limit gets its own scope so that it ends with the step and cannot disturb the git
        // commands run by the checks.
        ostrel_test::FILE_SIZE_LIMIT limit( 16 * 1024 );
        EXPECT_EQ( PullResult::Error, fastForward() );
    }

    EXPECT_EQ( "Could not update the project files, and they may be partly changed.", message() );
    EXPECT_EQ( before, Head() );
    EXPECT_EQ( "a1\na2\na3\n", ReadFile( m_path / "a.txt" ) );
    // HEAD and the index do not know z.bin, so the partial file counts as untracked. That a.txt is
    // missing from the list shows its index entry was restored too.
    EXPECT_EQ( "?? z.bin\n", Status() );
}
