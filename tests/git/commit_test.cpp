// Commit, amend and undo in place, with the git command line as another
// program working on the same repository and as the judge.

#include <chrono>
#include <cstdlib>
#include <functional>

#include "common/git/git_commit_handler.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_file_hook.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using namespace std::chrono_literals;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

namespace
{

const wxString NAME = wxS( "Ann Author" );
const wxString EMAIL = wxS( "ann@example.invalid" );

std::vector<wxString> paths( std::initializer_list<const char*> aPaths )
{
    std::vector<wxString> out;

    for( const char* path : aPaths )
        out.push_back( wxString::FromUTF8( path ) );

    return out;
}


// Removes the lines equal to aLine and ends each kept line with a newline, even if the last one
// had none. " M a.txt\nM  b.txt\n" without " M a.txt" gives "M  b.txt\n".
std::string withoutLine( const std::string& aText, const std::string& aLine )
{
    std::string out;
    size_t      start = 0;

    while( start < aText.size() )
    {
        size_t      end = aText.find( '\n', start );
        // On a last line without a newline, end is npos and the length becomes huge; substr cuts
        // it down to the rest of the text.
        std::string line = aText.substr( start, end - start );

        if( line != aLine )
            out += line + "\n";

        start = end == std::string::npos ? aText.size() : end + 1;
    }

    return out;
}

} // namespace


// Starts each test with a.txt, b.txt and c.txt tracked and unmodified, the last two added by the
// commit at the tip of main. Tests change files or staging from there, run a handler on m_repo and
// let git report what became of HEAD, the index and the working files.
class COMMIT_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        WriteFile( m_path / "b.txt", "b\n" );
        WriteFile( m_path / "c.txt", "c\n" );
        Git( m_path, { "add", "b.txt", "c.txt" } );
        Git( m_path, { "commit", "-q", "-m", "b and c" } );
        m_base = head();
        SetGitBackend( &m_backend );
    }

    void TearDown() override
    {
        // The backend is a member of the fixture, so it is withdrawn before the fixture goes away.
        SetGitBackend( nullptr );
        GIT_REPO_TEST::TearDown();
    }

    // In each line the first column compares the index with HEAD and the second the working file
    // with the index: " M a.txt" is an edit not staged, "M  b.txt" a staged one. The leading space
    // matters, so the raw output is used.
    std::string status() { return Git( m_path, { "status", "--porcelain" } ).out; }
    std::string head() { return GitRef( "HEAD" ); }
    // A revision such as ":b.txt" names the blob in the index, so equal ids before and after show
    // that the staged content was left alone.
    std::string blobAt( const std::string& aRev ) { return GitRef( aRev ); }

    // Lists one "M\ta.txt" line for each changed file, and nothing for an empty commit. Without
    // --root a commit that has no parent would show no files.
    std::string changedIn( const std::string& aCommit )
    {
        return GitOut( m_path, { "diff-tree", "--root", "--no-commit-id", "--name-status", "-r",
                                 aCommit } );
    }

    // Gives the newest message, or "" if there is none, so that a table row can use "" for "no
    // error expected".
    static std::string lastError( GIT_COMMIT_HANDLER& aHandler )
    {
        const auto& errors = aHandler.GetErrorStrings();
        return errors.empty() ? std::string() : std::string( errors.back().utf8_str() );
    }

    // Runs the action at the given call of the cancel check (1: before the
    // attempt reads anything, 2: just before the commit is written).
    static void actAtCancelCheck( GIT_COMMIT_HANDLER& aHandler, int aCall,
                                  std::function<void()> aAction )
    {
        // The callback may be copied and outlives this function, so the count sits in shared
        // memory that the copies have in common.
        auto calls = std::make_shared<int>( 0 );
        aHandler.SetCancelCheck( [calls, aCall, aAction] {
            // Testing for equality runs the action once, even if a retried attempt goes on to
            // calls 3 and 4.
            if( ++*calls == aCall )
                aAction();

            // The check serves only as a place to step in; the commit itself must go on.
            return false;
        } );
    }

    void stageWithGit( const std::string& aFile, const std::string& aContent )
    {
        WriteFile( m_path / aFile, aContent );
        Git( m_path, { "add", aFile } );
    }

    // Git commits the whole index here, so whatever a test has staged before goes into this commit
    // as well.
    void commitWithGit( const std::string& aFile, const std::string& aContent )
    {
        stageWithGit( aFile, aContent );
        Git( m_path, { "commit", "-q", "-m", "theirs" } );
    }

    // The tip after SetUp; HEAD must still be here whenever a handler is expected to have
    // committed nothing.
    std::string m_base;
};


TEST_F( COMMIT_TEST, CommitsOneFileAndLeavesTheRestOfTheStagingAlone )
{
    // Each file has a different state: a.txt is edited and selected, b.txt is staged and then
    // edited again, c.txt is edited but not staged, and d.txt is untracked. Only the line of a.txt
    // may vanish from the status.
    WriteFile( m_path / "a.txt", "a committed\n" );
    stageWithGit( "b.txt", "b staged\n" );
    WriteFile( m_path / "b.txt", "b staged, then edited\n" );
    WriteFile( m_path / "c.txt", "c edited\n" );
    WriteFile( m_path / "d.txt", "untracked\n" );
    const std::string before = status();
    const std::string stagedB = blobAt( ":b.txt" );

    GIT_COMMIT_HANDLER handler( m_repo );
    ASSERT_EQ( CommitResult::Committed,
               handler.PerformCommit( paths( { "a.txt" } ), "Commit a\n", NAME, EMAIL ) )
            << lastError( handler );

    EXPECT_EQ( head(), handler.CreatedCommit() );
    EXPECT_EQ( m_base, GitRef( "HEAD~1" ) );
    EXPECT_EQ( "M\ta.txt", changedIn( "HEAD" ) );
    EXPECT_EQ( "Commit a\n", GitOut( m_path, { "log", "-1", "--format=%B" } ) + "\n" );
    EXPECT_EQ( "Ann Author <ann@example.invalid>",
               GitOut( m_path, { "log", "-1", "--format=%an <%ae>" } ) );
    // The staged version of b.txt must survive, neither committed nor replaced by the later edit
    // in the working file.
    EXPECT_EQ( stagedB, blobAt( ":b.txt" ) );
    EXPECT_EQ( withoutLine( before, " M a.txt" ), status() );
    ExpectFsckClean();
}


TEST_F( COMMIT_TEST, ADeletedFileLeavesTheCommitAndTheIndex )
{
    // A selected file that is missing from the working folder is committed as a deletion.
    fs::remove( m_path / "a.txt" );
    stageWithGit( "b.txt", "b staged\n" );

    GIT_COMMIT_HANDLER handler( m_repo );
    ASSERT_EQ( CommitResult::Committed,
               handler.PerformCommit( paths( { "a.txt" } ), "Remove a", NAME, EMAIL ) )
            << lastError( handler );

    EXPECT_EQ( "D\ta.txt", changedIn( "HEAD" ) );
    // Had the file left the commit but not the index, git would list it here and the status would
    // show it as added and then deleted.
    EXPECT_EQ( "", GitOut( m_path, { "ls-files", "a.txt" } ) );
    EXPECT_EQ( "M  b.txt\n", status() );
}


TEST_F( COMMIT_TEST, TheFirstCommitOnAnUnbornBranchHoldsOnlyTheSelectedFiles )
{
    ostrel_test::TEMP_DIR fresh;
    // No commit is made, so x.txt is merely present in the folder; y.txt is staged next but not
    // selected.
    ostrel_test::MakeRepo( fresh.Path(), { { "x.txt", "x\n" }, { "y.txt", "y\n" } }, false );
    Git( fresh.Path(), { "add", "y.txt" } );
    git_repository* repo = OpenRepo( fresh.Path() );

    GIT_COMMIT_HANDLER handler( repo );
    handler.SetSkipUnchanged( true );
    ASSERT_EQ( CommitResult::Committed,
               handler.PerformCommit( paths( { "x.txt" } ), "First", NAME, EMAIL ) )
            << lastError( handler );

    EXPECT_EQ( "x.txt", GitOut( fresh.Path(), { "ls-tree", "--name-only", "HEAD" } ) );
    // The line holds the commit id followed by its parents. Cutting off the 40 hex digits of the
    // id leaves nothing when there is no parent.
    EXPECT_EQ( "", GitOut( fresh.Path(), { "rev-list", "--parents", "-1", "HEAD" } ).substr( 40 ) );
    // The file that was staged but not selected is still staged, as an addition to the new commit.
    EXPECT_EQ( "A  y.txt\n", Git( fresh.Path(), { "status", "--porcelain" } ).out );
    git_repository_free( repo );
}


TEST_F( COMMIT_TEST, UnchangedSelectionsAreNothingToCommitButStillAmend )
{
    GIT_COMMIT_HANDLER handler( m_repo );
    handler.SetSkipUnchanged( true );

    // Both files equal HEAD, so with the flag set there is no commit, no error message and no
    // created id.
    EXPECT_EQ( CommitResult::NothingToCommit,
               handler.PerformCommit( paths( { "a.txt", "b.txt" } ), "Same", NAME, EMAIL ) );
    EXPECT_EQ( m_base, head() );
    EXPECT_TRUE( handler.GetErrorStrings().empty() );
    EXPECT_EQ( "", handler.CreatedCommit() );

    // Without the flag an empty change is committed.
    handler.SetSkipUnchanged( false );
    EXPECT_EQ( CommitResult::Committed,
               handler.PerformCommit( paths( { "a.txt" } ), "Empty", NAME, EMAIL ) );
    const std::string empty = head();
    EXPECT_EQ( "", changedIn( empty ) );

    EXPECT_EQ( CommitResult::Committed,
               handler.PerformAmend( paths( { "a.txt" } ), "Amended", NAME, EMAIL ) );
    EXPECT_NE( empty, head() );
    // The amended commit takes the place of the empty one, so its parent is m_base and not the
    // commit it replaced.
    EXPECT_EQ( m_base, GitRef( "HEAD~1" ) );
    EXPECT_EQ( "Amended", GitOut( m_path, { "log", "-1", "--format=%s" } ) );
}


TEST_F( COMMIT_TEST, CancelCheckStopsBeforeAnythingIsWritten )
{
    WriteFile( m_path / "a.txt", "changed\n" );

    // Stopping at either call must leave HEAD and the index alike: the status still shows a.txt as
    // an unstaged edit, even after the file has been read for the commit.
    for( int call : { 1, 2 } )
    {
        GIT_COMMIT_HANDLER handler( m_repo );
        auto               calls = std::make_shared<int>( 0 );
        handler.SetCancelCheck( [calls, call] { return ++*calls == call; } );

        EXPECT_EQ( CommitResult::Cancelled,
                   handler.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL ) );
        EXPECT_TRUE( handler.GetErrorStrings().empty() );
        EXPECT_EQ( m_base, head() );
        EXPECT_EQ( " M a.txt\n", status() );
    }

    // A handler that was given no check counts as not cancelled.
    EXPECT_FALSE( GIT_COMMIT_HANDLER( m_repo ).CommitCancelled() );
}


TEST_F( COMMIT_TEST, AnotherProgramStagingMidwayMakesTheAttemptStandBack )
{
    WriteFile( m_path / "a.txt", "mine\n" );
    int stagedTimes = 0;

    // Another program stages c.txt while the selected file is being read.
    GIT_FILE_HOOK hook( [&]( const std::string& aPath ) {
        if( aPath == "a.txt" && stagedTimes < 1 )
        {
            // Counted so that the other program steps in once; setting the count back to 0 below
            // arms it for the second handler.
            ++stagedTimes;
            stageWithGit( "c.txt", "theirs\n" );
        }
    } );

    GIT_COMMIT_HANDLER handler( m_repo );
    // With no retry time set, the first clash ends the attempt with an error and the other
    // program's staging stays as it is.
    EXPECT_EQ( CommitResult::Error,
               handler.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL ) );
    EXPECT_EQ( "The staged files changed outside Ostrel while this ran. Nothing was committed. "
               "Review the changes and try again.",
               lastError( handler ) );
    EXPECT_EQ( m_base, head() );
    EXPECT_EQ( " M a.txt\nM  c.txt\n", status() );

    // With a retry time the fresh attempt commits once the other program stops.
    GIT_COMMIT_HANDLER retrying( m_repo );
    retrying.SetLockRetry( 5000ms );
    stagedTimes = 0;
    // The index already holds "theirs" from the first part. Staging the same text again would
    // change nothing, so other content is put there first; the hook then turns "theirs again" back
    // into "theirs" during the attempt.
    stageWithGit( "c.txt", "theirs again\n" );
    ASSERT_EQ( CommitResult::Committed,
               retrying.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL ) )
            << lastError( retrying );
    // An attempt that was given up and then repeated with success leaves no message behind.
    EXPECT_TRUE( retrying.GetErrorStrings().empty() );
    EXPECT_EQ( "M\ta.txt", changedIn( "HEAD" ) );
    EXPECT_EQ( "M  c.txt\n", status() );
    // The index ends with the content staged in the middle of the first attempt, not the one from
    // before it, so the retry started from a fresh reading.
    EXPECT_EQ( "theirs\n", GitOut( m_path, { "show", ":c.txt" } ) + "\n" );
}


TEST_F( COMMIT_TEST, AnotherProgramThatNeverStopsRunsOutTheRetryTime )
{
    WriteFile( m_path / "a.txt", "mine\n" );
    int round = 0;

    GIT_FILE_HOOK hook( [&]( const std::string& aPath ) {
        // The number makes the content new each time a.txt is read ("theirs 1", "theirs 2"), so no
        // attempt finds the index as it was when it started.
        if( aPath == "a.txt" )
            stageWithGit( "c.txt", "theirs " + std::to_string( ++round ) + "\n" );
    } );

    GIT_COMMIT_HANDLER handler( m_repo );
    handler.SetLockRetry( 200ms );

    // Running out of retry time has its own result, different from the plain error given when no
    // retry was asked for.
    EXPECT_EQ( CommitResult::LockTimeout,
               handler.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL ) );
    // More than one round proves that the handler did try again, and the single message that the
    // attempts did not each leave one.
    EXPECT_GT( round, 1 );
    EXPECT_EQ( 1u, handler.GetErrorStrings().size() );
    EXPECT_EQ( m_base, head() );
    EXPECT_EQ( " M a.txt\nM  c.txt\n", status() );
}


TEST_F( COMMIT_TEST, AnotherProgramsCommitIsNeverLost )
{
    WriteFile( m_path / "a.txt", "mine\n" );

    struct CASE
    {
        const char*               name;
        bool                      duringStaging; // else just before the commit is written
        std::chrono::milliseconds retry;
        CommitResult              result;
        const char*               error;
    };

    // The first row moves the branch while files are being read, so the handler's own check finds
    // it. In the second the move comes after that check, and only the writing of the commit fails.
    // The last row must stay last: it commits a.txt, while the rows before it expect the edit to
    // be still there.
    const CASE cases[] = {
        { "branch moved before the check", true, 0ms, CommitResult::Error,
          "The branch moved while this was running, so nothing was committed. Review the "
          "changes and try again." },
        { "branch moved after the check", false, 0ms, CommitResult::Error,
          "Could not create the commit." },
        { "retried on top of theirs", false, 5000ms, CommitResult::Committed, "" },
    };

    int n = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // A new name in each row (theirs1.txt, theirs2.txt) gives the other program something to
        // commit.
        const std::string file = "theirs" + std::to_string( ++n ) + ".txt";
        bool              done = false;
        auto              theirCommit = [&] {
            if( !done )
            {
                // Set before the commit is made, so a retried attempt does not run into a second
                // foreign commit.
                done = true;
                commitWithGit( file, "theirs\n" );
            }
        };

        GIT_COMMIT_HANDLER handler( m_repo );
        handler.SetLockRetry( c.retry );
        // Lives for one row only, so that the hook is gone before the next row begins; it stays
        // null where the cancel check does the work.
        std::unique_ptr<GIT_FILE_HOOK> hook;

        if( c.duringStaging )
            hook = std::make_unique<GIT_FILE_HOOK>( [&]( const std::string& ) { theirCommit(); } );
        else
            actAtCancelCheck( handler, 2, theirCommit );

        EXPECT_EQ( c.result, handler.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL ) );
        EXPECT_EQ( c.error, lastError( handler ) );
        ASSERT_TRUE( done );

        // Their commit is on the branch, whatever happened to ours.
        const std::string theirs = GitOut( m_path, { "log", "--format=%H", "-1", "--", file } );
        // Counts the commits reachable from theirs but not from HEAD. Zero means that theirs is
        // HEAD or one of its ancestors.
        EXPECT_EQ( "0", GitOut( m_path, { "rev-list", "--count", "HEAD.." + theirs } ) );

        if( c.result == CommitResult::Committed )
        {
            EXPECT_EQ( theirs, GitRef( "HEAD~1" ) );
            EXPECT_EQ( "M\ta.txt", changedIn( "HEAD" ) );
        }
        else
        {
            EXPECT_EQ( theirs, head() );
            EXPECT_EQ( " M a.txt\n", status() );
        }
    }

    ExpectFsckClean();
}


TEST_F( COMMIT_TEST, StagingChangedAfterTheCommitIsLeftAloneAndSaidSo )
{
    struct CASE
    {
        const char*           name;
        std::function<void()> meanwhile;
        const char*           error;
    };

    // The rows differ in how the index update fails: in the first the staged content is no longer
    // what was read, in the second the lock file keeps the index from being written until the
    // retry time is over.
    const CASE cases[] = {
        { "another program staged", [&] { stageWithGit( "c.txt", "theirs\n" ); },
          "The commit was created, but the list of staged files was left alone, because the "
          "staged files changed outside Ostrel while this ran." },
        { "index lock held", [&] { WriteFile( m_path / ".git" / "index.lock", "" ); },
          "The commit was created, but the list of staged files was left alone, because "
          "another program kept changing it." },
    };

    int n = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // The text changes with each row, so there is a real change to commit both times.
        const std::string content = "mine " + std::to_string( ++n ) + "\n";
        WriteFile( m_path / "a.txt", content );
        const std::string stagedA = blobAt( ":a.txt" );

        GIT_COMMIT_HANDLER handler( m_repo );
        handler.SetLockRetry( 300ms );
        // At call 2 the index has been read but the commit is not yet written. The commit
        // therefore succeeds, and the trouble is met only when the index is to be updated after
        // it.
        actAtCancelCheck( handler, 2, c.meanwhile );

        // The commit stands despite the message, so callers must not treat this result as a
        // failure and commit again: CreatedCommit() names the new HEAD.
        EXPECT_EQ( CommitResult::CommittedIndexStale,
                   handler.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL ) );
        EXPECT_EQ( c.error, lastError( handler ) );
        EXPECT_EQ( head(), handler.CreatedCommit() );
        EXPECT_EQ( content, GitOut( m_path, { "show", "HEAD:a.txt" } ) + "\n" );

        // The index file holds what it held before this commit.
        fs::remove( m_path / ".git" / "index.lock" );
        EXPECT_EQ( stagedA, blobAt( ":a.txt" ) );
        // Brings the index in line with the new HEAD for the next row. Git needs the lock file to
        // be gone for this.
        Git( m_path, { "reset", "-q" } );
    }
}


TEST_F( COMMIT_TEST, AProgramThatOnlyRefreshesStatDataChangesNothing )
{
    WriteFile( m_path / "a.txt", "mine\n" );
    stageWithGit( "b.txt", "b staged\n" );
    // Moving the time back by ten seconds makes the index's record of c.txt out of date, so that a
    // refresh has something to rewrite although the content is the same.
    fs::last_write_time( m_path / "c.txt", fs::last_write_time( m_path / "c.txt" ) - 10s );

    GIT_COMMIT_HANDLER handler( m_repo );
    // The refresh rewrites the index file but not what is staged. Comparing the file alone would
    // take that for foreign staging and end in CommittedIndexStale.
    actAtCancelCheck( handler, 2, [&] {
        Git( m_path, { "update-index", "-q", "--really-refresh" } );
    } );

    ASSERT_EQ( CommitResult::Committed,
               handler.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL ) )
            << lastError( handler );
    EXPECT_EQ( "M  b.txt\n", status() );
}


// Working out whether the index file really changed needs a file of its
// own; the system's temporary folder may be missing, the git folder is not.
TEST_F( COMMIT_TEST, AStatDataRefreshNeedsNoTemporaryFolder )
{
    WriteFile( m_path / "a.txt", "mine\n" );
    stageWithGit( "b.txt", "b staged\n" );
    fs::last_write_time( m_path / "c.txt", fs::last_write_time( m_path / "c.txt" ) - 10s );
    const char*       tmp = std::getenv( "TMPDIR" );
    // The value is copied because setenv may invalidate the pointer. Afterwards tmp is used only
    // to tell whether the variable was set at all.
    const std::string savedTmp = tmp ? tmp : "";

    GIT_COMMIT_HANDLER handler( m_repo );
    actAtCancelCheck( handler, 2, [&] {
        Git( m_path, { "update-index", "-q", "--really-refresh" } );
        // Done at the second call, after the refresh, so the folder is missing just when the
        // handler has to compare the old index with the new one.
        setenv( "TMPDIR", ( m_path / "no-such-folder" ).c_str(), 1 );
    } );

    // Starts as a failure, so a throw that leaves it unassigned also fails the check further down.
    CommitResult result = CommitResult::Error;
    EXPECT_NO_THROW( result = handler.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL ) );
    // Restored before the ASSERT, which would leave the test at once and pass the broken variable
    // on to later tests.
    tmp ? setenv( "TMPDIR", savedTmp.c_str(), 1 ) : unsetenv( "TMPDIR" );

    ASSERT_EQ( CommitResult::Committed, result ) << lastError( handler );
    EXPECT_EQ( "M\ta.txt", changedIn( "HEAD" ) );
    EXPECT_EQ( "M  b.txt\n", status() );

    // The file made for the comparison must not stay behind in the git folder.
    for( const fs::directory_entry& entry : fs::directory_iterator( m_path / ".git" ) )
        EXPECT_EQ( std::string::npos, entry.path().filename().string().find( "ostrel" ) );
}


TEST_F( COMMIT_TEST, BusyRepositoriesAreRefused )
{
    struct CASE
    {
        const char*           name;
        std::function<void()> prepare;
        const char*           error;
    };

    const CASE cases[] = {
        { "unresolved conflict",
          [&] {
              // Both branches change c.txt in different ways, so the merge stops with conflict
              // entries in the index.
              Git( m_path, { "checkout", "-q", "-b", "side" } );
              commitWithGit( "c.txt", "side\n" );
              Git( m_path, { "checkout", "-q", "main" } );
              commitWithGit( "c.txt", "main\n" );
              // The merge is meant to fail, so its exit code is not checked.
              Git( m_path, { "merge", "-q", "side" }, false );
          },
          "This project has conflicts that are not resolved yet. Finish or abort the merge with "
          "git, then commit here." },
        { "cherry-pick", [&] { WriteFile( m_path / ".git" / "CHERRY_PICK_HEAD", m_base + "\n" ); },
          "This project is in the middle of a cherry-pick. Finish or abort it with git, then "
          "commit here." },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        c.prepare();
        WriteFile( m_path / "a.txt", "mine\n" );
        // Taken after the preparation, because the conflict row adds a commit to main and HEAD is
        // no longer m_base.
        const std::string before = head();

        for( bool amend : { false, true } )
        {
            GIT_COMMIT_HANDLER handler( m_repo );
            // Waiting cannot finish a merge, so even with retry time the answer is a plain error
            // and not LockTimeout.
            handler.SetLockRetry( 1000ms );
            CommitResult result =
                    amend ? handler.PerformAmend( paths( { "a.txt" } ), "m", NAME, EMAIL )
                          : handler.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL );

            EXPECT_EQ( CommitResult::Error, result );
            EXPECT_EQ( c.error, lastError( handler ) );
            EXPECT_EQ( before, head() );
        }

        // Both kinds of state are cleared after each row, whichever one it made. Aborting fails
        // when no merge is under way, which is allowed here, and the forced checkout drops the
        // edit to a.txt.
        Git( m_path, { "merge", "--abort" }, false );
        fs::remove( m_path / ".git" / "CHERRY_PICK_HEAD" );
        Git( m_path, { "checkout", "-q", "-f", "main" } );
    }
}


TEST_F( COMMIT_TEST, AmendReplacesHeadAndKeepsOtherStaging )
{
    const std::string parent = GitRef( "HEAD~1" );
    WriteFile( m_path / "a.txt", "amended a\n" );
    stageWithGit( "b.txt", "b staged\n" );

    GIT_COMMIT_HANDLER handler( m_repo );
    ASSERT_EQ( CommitResult::Committed,
               handler.PerformAmend( paths( { "a.txt" } ), "b, c and a", NAME, EMAIL ) )
            << lastError( handler );

    EXPECT_EQ( parent, GitRef( "HEAD~1" ) );
    EXPECT_EQ( "b, c and a", GitOut( m_path, { "log", "-1", "--format=%s" } ) );
    // Compared with the parent, the commit holds its old additions of b.txt and c.txt plus the
    // selected a.txt. The newer staged text of b.txt stays out of it, as the status shows.
    EXPECT_EQ( "M\ta.txt\nA\tb.txt\nA\tc.txt", changedIn( "HEAD" ) );
    EXPECT_EQ( "M  b.txt\n", status() );
    // CreatedCommit() stays empty after an amend, so the new id has to be read from HEAD.
    EXPECT_EQ( "", handler.CreatedCommit() );
    // The reflog entry is worded as git words its own amends.
    EXPECT_EQ( "commit (amend): b, c and a",
               GitOut( m_path, { "reflog", "show", "-1", "--format=%gs", "main" } ) );
    ExpectFsckClean();
}


// A retried amend must not amend the commit another program put on the
// branch meanwhile: that would replace their commit with ours.
TEST_F( COMMIT_TEST, AmendNeverReplacesAnotherProgramsCommit )
{
    WriteFile( m_path / "a.txt", "amended a\n" );
    bool done = false;
    int  round = 0;

    GIT_FILE_HOOK hook( [&]( const std::string& ) {
        if( !done )
        {
            done = true;
            // The round number gives each pass a new file, theirs1.txt and then theirs2.txt, so
            // that there is something to commit.
            commitWithGit( "theirs" + std::to_string( round ) + ".txt", "theirs\n" );
        }
    } );

    // Unlike a plain commit, which is retried on top of the foreign one, an amend gives the same
    // error with and without retry time.
    for( std::chrono::milliseconds retry : { 0ms, 5000ms } )
    {
        SCOPED_TRACE( retry.count() );
        done = false;
        ++round;
        GIT_COMMIT_HANDLER handler( m_repo );
        handler.SetLockRetry( retry );

        EXPECT_EQ( CommitResult::Error,
                   handler.PerformAmend( paths( { "a.txt" } ), "amended", NAME, EMAIL ) );
        EXPECT_EQ( "The branch moved while this was running, so nothing was committed. Review "
                   "the changes and try again.",
                   lastError( handler ) );
        ASSERT_TRUE( done );
        // The foreign commit is still the tip, and the edit to a.txt is still waiting, unstaged.
        EXPECT_EQ( "theirs", GitOut( m_path, { "log", "-1", "--format=%s" } ) );
        EXPECT_EQ( " M a.txt\n", status() );
    }

    ExpectFsckClean();
}


TEST_F( COMMIT_TEST, AmendOnAnUnbornBranchIsRefused )
{
    ostrel_test::TEMP_DIR fresh;
    ostrel_test::MakeRepo( fresh.Path(), { { "x.txt", "x\n" } }, false );
    git_repository* repo = OpenRepo( fresh.Path() );

    GIT_COMMIT_HANDLER handler( repo );
    EXPECT_EQ( CommitResult::Error,
               handler.PerformAmend( paths( { "x.txt" } ), "m", NAME, EMAIL ) );
    EXPECT_EQ( "Cannot amend: the branch has no commits yet.", lastError( handler ) );
    git_repository_free( repo );

    GIT_COMMIT_HANDLER noRepo( nullptr );
    // Without a repository the result is an error that carries no message, so a caller cannot
    // count on finding one.
    EXPECT_EQ( CommitResult::Error,
               noRepo.PerformCommit( paths( { "x.txt" } ), "m", NAME, EMAIL ) );
    EXPECT_TRUE( noRepo.GetErrorStrings().empty() );
}


// A repository without working files has nothing to commit in place: the
// chosen files must not be taken for deleted ones.
TEST_F( COMMIT_TEST, ABareRepositoryCommitsNothing )
{
    ostrel_test::TEMP_DIR bare;
    const fs::path        barePath = bare.Path() / "bare.git";
    // A bare clone has the commits but no working files. Looked up on disk, a.txt would seem
    // deleted, which elsewhere is committed as a removal.
    Git( m_path, { "clone", "-q", "--bare", m_path.string(), barePath.string() } );
    git_repository* repo = OpenRepo( barePath );

    for( bool amend : { false, true } )
    {
        GIT_COMMIT_HANDLER handler( repo );
        CommitResult       result =
                amend ? handler.PerformAmend( paths( { "a.txt" } ), "m", NAME, EMAIL )
                            : handler.PerformCommit( paths( { "a.txt" } ), "m", NAME, EMAIL );

        EXPECT_EQ( CommitResult::Error, result ) << "amend " << amend;
        EXPECT_EQ( "Could not stage the selected files.", lastError( handler ) );
    }

    git_repository_free( repo );
    EXPECT_EQ( m_base, GitOut( barePath, { "rev-parse", "HEAD" } ) );
    // The three files are still in the tip, so neither the commit nor the amend removed a.txt.
    EXPECT_EQ( "a.txt\nb.txt\nc.txt", GitOut( barePath, { "ls-tree", "--name-only", "HEAD" } ) );
}


class UNDO_TEST : public COMMIT_TEST
{
protected:
    // Calls the handler with what the caller believes to be the current branch and tip. Passing a
    // handler lets the test read its error messages afterwards; otherwise one is made for this
    // call alone.
    UndoCommitResult undo( const std::string& aBranch, const std::string& aCommit, wxString& aText,
                           GIT_COMMIT_HANDLER* aHandler = nullptr )
    {
        git_oid id;
        // An ASSERT cannot be used in a function that returns a value, so a bad id is only
        // recorded as a failure.
        EXPECT_GIT_OK( git_oid_fromstr( &id, aCommit.c_str() ) );
        GIT_COMMIT_HANDLER  handler( m_repo );
        GIT_COMMIT_HANDLER& used = aHandler ? *aHandler : handler;
        return used.PerformUndoLastCommit( wxString::FromUTF8( aBranch ), id, aText );
    }
};


TEST_F( UNDO_TEST, UndoMovesTheBranchBackAndKeepsTheFiles )
{
    WriteFile( m_path / "a.txt", "a2\n" );
    Git( m_path, { "commit", "-q", "-am", "Second\n\nbody" } );
    const std::string tip = head();
    wxString          text;

    EXPECT_EQ( UndoCommitResult::Undone, undo( "refs/heads/main", tip, text ) );
    // The whole message is handed back, body included, so that it can be offered for editing
    // again.
    EXPECT_EQ( "Second\n\nbody\n", text );
    EXPECT_EQ( m_base, head() );
    // Only the branch moves: the undone change to a.txt stays in the index, ready to be committed
    // again.
    EXPECT_EQ( "M  a.txt\n", status() );
    EXPECT_EQ( "undo: moving to parent",
               GitOut( m_path, { "reflog", "show", "-1", "--format=%gs", "main" } ) );
}


TEST_F( UNDO_TEST, UndoRefusals )
{
    const std::string first = GitRef( "HEAD~1" );

    struct CASE
    {
        const char*      name;
        const char*      branch;
        std::string      commit;
        UndoCommitResult result;
    };

    // The branch and the commit must both match the present state; a mismatch in either one
    // refuses the undo and leaves HEAD where it was.
    const CASE cases[] = {
        { "another branch expected", "refs/heads/other", m_base, UndoCommitResult::BranchMoved },
        { "no branch expected", "", m_base, UndoCommitResult::BranchMoved },
        { "tip is not the expected commit", "refs/heads/main", first,
          UndoCommitResult::BranchMoved },
    };

    for( const CASE& c : cases )
    {
        wxString text;
        EXPECT_EQ( c.result, undo( c.branch, c.commit, text ) ) << c.name;
        EXPECT_EQ( m_base, head() ) << c.name;
    }

    // Detached HEAD.
    Git( m_path, { "checkout", "-q", "--detach" } );
    wxString text;
    // The commit is the right one, but a detached HEAD is on no branch, so the expected branch
    // does not match.
    EXPECT_EQ( UndoCommitResult::BranchMoved, undo( "refs/heads/main", m_base, text ) );
    Git( m_path, { "checkout", "-q", "main" } );

    // In the middle of a cherry-pick.
    WriteFile( m_path / ".git" / "CHERRY_PICK_HEAD", first + "\n" );
    GIT_COMMIT_HANDLER handler( m_repo );
    // Branch and tip are right this time, so the refusal is due to the cherry-pick alone, and it
    // comes with a message.
    EXPECT_EQ( UndoCommitResult::Error, undo( "refs/heads/main", m_base, text, &handler ) );
    EXPECT_EQ( "Finish or abandon the current Git operation before undoing a commit.",
               lastError( handler ) );
    EXPECT_EQ( m_base, head() );
}


TEST_F( UNDO_TEST, ACommitOnTheRemoteTrackingBranchIsNotUndone )
{
    // Writing the ref by hand makes m_base look as if it were already on the remote, without a
    // push.
    Git( m_path, { "update-ref", "refs/remotes/origin/main", m_base } );
    WriteFile( m_path / "a.txt", "a2\n" );
    Git( m_path, { "commit", "-q", "-am", "local" } );
    wxString text;

    // HEAD~1 is m_base, which is both below the tip and on the remote. The answer is BranchMoved,
    // so the tip is checked before the remote.
    EXPECT_EQ( UndoCommitResult::BranchMoved, undo( "refs/heads/main", GitRef( "HEAD~1" ), text ) )
            << "only the tip may be undone";
    // Makes m_base the tip again, so that only the remote branch stands in the way.
    Git( m_path, { "reset", "-q", "--hard", m_base } );

    EXPECT_EQ( UndoCommitResult::AlreadyOnRemote, undo( "refs/heads/main", m_base, text ) );
    // For this result the text output carries the name of the remote branch and not a commit
    // message.
    EXPECT_EQ( "origin/main", text );
    EXPECT_EQ( m_base, head() );
}


TEST_F( UNDO_TEST, UndoOfTheRootCommitLeavesTheBranchUnborn )
{
    ostrel_test::TEMP_DIR fresh;
    ostrel_test::MakeRepo( fresh.Path(), { { "x.txt", "x\n" } } );
    const std::string root = GitOut( fresh.Path(), { "rev-parse", "HEAD" } );
    // undo() works on m_repo, so the handle itself is exchanged. m_path still names the old
    // repository, which is why the git commands below are given fresh.Path().
    git_repository_free( m_repo );
    m_repo = OpenRepo( fresh.Path() );
    wxString text;

    EXPECT_EQ( UndoCommitResult::Undone, undo( "refs/heads/main", root, text ) );
    EXPECT_EQ( "initial\n", text );
    // The root commit has no parent to move to, so the branch itself goes away: HEAD no longer
    // resolves but still names main.
    EXPECT_NE( 0, Git( fresh.Path(), { "rev-parse", "-q", "--verify", "HEAD" }, false ).exitCode );
    EXPECT_EQ( "refs/heads/main", GitOut( fresh.Path(), { "symbolic-ref", "HEAD" } ) );
    // The index is kept, so x.txt now shows as a staged addition.
    EXPECT_EQ( "A  x.txt\n", Git( fresh.Path(), { "status", "--porcelain" } ).out );

    // Nothing left to undo.
    EXPECT_EQ( UndoCommitResult::NoSuchBranch, undo( "refs/heads/main", root, text ) );
}
