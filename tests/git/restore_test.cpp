// Restoring an earlier version as a new commit, discarding the changes of
// chosen files, and abandoning a merge or rebase in progress, judged by the
// git command line.

#include "common/git/libgit_backend.h"
#include "common/git/ostrel_git_common.h"
#include "tests/git/git_file_hook.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

namespace
{

// Compared word for word with the reported error; two of the cases below expect it.
const std::string FOREIGN_REBASE_TEXT = "This rebase was started by another program, and only that "
                                        "program can finish or abort it.";

} // namespace


class RESTORE_TEST : public GIT_REPO_TEST
{
protected:
    // The base has to run first, because the author is configured in the repository at m_path.
    // Commits and restores both need an author.
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        ConfigureAuthor( m_path );
    }

    // Returns the new commit's id. It stages everything, including deletions and stray files, so a
    // file that is to stay uncommitted must be written after the last call.
    std::string commit( const std::map<std::string, std::string>& aFiles,
                        const std::string&                        aMessage )
    {
        for( const auto& [path, content] : aFiles )
            WriteFile( m_path / path, content );

        Git( m_path, { "add", "-A" } );
        Git( m_path, { "commit", "-q", "-m", aMessage } );
        return GitRef( "HEAD" );
    }

    // The version may be any revision text, such as an id, "HEAD" or "<id>^{tree}".
    RestoreResult restore( VEGIT_COMMON& aCommon, const std::string& aVersion,
                           VEGIT_ERROR_MESSAGE& aError )
    {
        return m_backend.RestoreVersion( aCommon, wxString::FromUTF8( aVersion ), aError );
    }

    // Two columns per file, index and then working folder; empty when all is clean. Unlike
    // GitOut(), the text keeps its final line end.
    std::string status() { return Git( m_path, { "status", "--porcelain" } ).out; }
};


TEST_F( RESTORE_TEST, RestoreRecordsTheVersionAsANewCommitOnTopOfHead )
{
    const std::string v1 = commit( { { "a.txt", "one\n" }, { "gone.txt", "kept in v1\n" } }, "v1" );
    Git( m_path, { "rm", "-q", "gone.txt" } );
    // Also records the removal of gone.txt, so going back to v1 has to change one file, bring back
    // another and delete a third.
    const std::string v2 = commit( { { "a.txt", "two\n" }, { "added.txt", "new in v2\n" } }, "v2" );
    WriteFile( m_path / "notes.txt", "never committed, not in v1\n" );

    VEGIT_COMMON        common( m_repo, W( m_path ) );
    VEGIT_ERROR_MESSAGE error;
    ASSERT_EQ( RestoreResult::Restored, restore( common, v1, error ) ) << U8( error.detail );

    EXPECT_EQ( "Restore version " + v1.substr( 0, 12 ),
               GitOut( m_path, { "log", "-1", "--format=%s" } ) );
    // The restore adds to the history: its only parent is v2, and no commit is rewritten.
    EXPECT_EQ( v2, GitOut( m_path, { "log", "-1", "--format=%P" } ) );
    // Equal tree ids mean equal content for every file at once.
    EXPECT_EQ( GitRef( v1 + "^{tree}" ), GitRef( "HEAD^{tree}" ) );
    EXPECT_EQ( "one\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "kept in v1\n", ReadFile( m_path / "gone.txt" ) );
    EXPECT_FALSE( fs::exists( m_path / "added.txt" ) );
    EXPECT_EQ( "?? notes.txt\n", status() );
    // Reads the branch's own log, not HEAD's.
    EXPECT_EQ( "restore", GitOut( m_path, { "reflog", "-1", "--format=%gs", "main" } ) );
    ExpectFsckClean();

    // HEAD's content is already there, so no empty commit is made.
    EXPECT_EQ( RestoreResult::NothingToRestore, restore( common, "HEAD", error ) );
}


// Whatever blocks the restore, nothing changes.
TEST_F( RESTORE_TEST, RestoreIsBlockedByLocalChangesItWouldOverwrite )
{
    // "docs" is a file in v1 and absent from v2, so an untracked "docs" of either kind stands in
    // the way only when v1 is restored.
    const std::string v1 = commit( { { "a.txt", "one\n" }, { "docs", "a file in v1\n" } }, "v1" );
    Git( m_path, { "rm", "-q", "docs" } );
    commit( { { "a.txt", "two\n" } }, "v2" );

    struct CASE
    {
        const char* name;
        // A plain function pointer is enough, as the steps capture nothing and get the folder as
        // an argument.
        void ( *prepare )( const fs::path& );
    };

    const CASE cases[] = {
        { "modified tracked file",
          []( const fs::path& aPath ) { WriteFile( aPath / "a.txt", "mine\n" ); } },
        { "staged file",
          []( const fs::path& aPath ) {
              WriteFile( aPath / "a.txt", "mine\n" );
              Git( aPath, { "add", "a.txt" } );
          } },
        { "untracked file where the version has one",
          []( const fs::path& aPath ) { WriteFile( aPath / "docs", "mine\n" ); } },
        { "untracked file inside a folder where the version has a file",
          []( const fs::path& aPath ) { WriteFile( aPath / "docs" / "note.txt", "mine\n" ); } },
    };

    VEGIT_COMMON common( m_repo, W( m_path ) );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        c.prepare( m_path );
        const std::string head = GitRef( "HEAD" );
        // Taken after the preparation, so it contains the local change that must survive the
        // refusal.
        const std::string before = status();

        VEGIT_ERROR_MESSAGE error;
        EXPECT_EQ( RestoreResult::BlockedByLocalChanges, restore( common, v1, error ) );
        EXPECT_EQ( head, GitRef( "HEAD" ) );
        EXPECT_EQ( before, status() );

        Git( m_path, { "reset", "-q", "--hard" } );
        // The hard reset leaves untracked files alone. Without this, the file "docs" of the third
        // case would block the folder "docs" of the fourth.
        Git( m_path, { "clean", "-q", "-fd" } );
    }
}


// The project occupies "proj/" of the working folder: everything else keeps
// HEAD's content.
TEST_F( RESTORE_TEST, RestoreOfAProjectFolderLeavesTheRestOfTheRepositoryAlone )
{
    // Older than the project's folder; the last part of the test tries to restore it.
    const std::string before = commit( { { "other/y.txt", "y0\n" } }, "before the project" );
    const std::string v1 = commit( { { "proj/x.txt", "x1\n" }, { "other/y.txt", "y1\n" } }, "v1" );
    commit( { { "proj/x.txt", "x2\n" }, { "other/y.txt", "y2\n" } }, "v2" );

    VEGIT_COMMON common( m_repo, W( m_path ) );
    // Limits the restore to "proj/"; without it, other/y.txt would go back to "y1" as well.
    common.SetProjectDir( W( m_path / "proj" ) );

    VEGIT_ERROR_MESSAGE error;
    ASSERT_EQ( RestoreResult::Restored, restore( common, v1, error ) ) << U8( error.detail );
    EXPECT_EQ( "x1\n", ReadFile( m_path / "proj" / "x.txt" ) );
    EXPECT_EQ( "y2\n", ReadFile( m_path / "other" / "y.txt" ) );
    // The commit itself must hold the newer text too, not just the working folder.
    EXPECT_EQ( "y2", GitOut( m_path, { "show", "HEAD:other/y.txt" } ) );
    EXPECT_EQ( "", status() );

    const std::string head = GitRef( "HEAD" );
    error = {};
    // A version without the folder is an error; it must not be taken as a request to delete the
    // project.
    EXPECT_EQ( RestoreResult::Error, restore( common, before, error ) );
    EXPECT_EQ( "That version does not contain this project's folder.", U8( error.detail ) );
    EXPECT_EQ( head, GitRef( "HEAD" ) );
}


TEST_F( RESTORE_TEST, RestoreReportsWhatStoppedIt )
{
    const std::string v1 = commit( { { "a.txt", "one\n" } }, "v1" );
    commit( { { "a.txt", "two\n" } }, "v2" );
    const std::string head = GitRef( "HEAD" );
    VEGIT_COMMON      common( m_repo, W( m_path ) );

    // A message filled in beforehand shows that this failure writes only the detail and leaves the
    // message to the caller.
    VEGIT_ERROR_MESSAGE error{ wxS( "kept" ), wxString() };
    EXPECT_EQ( RestoreResult::Error, restore( common, "no-such-version", error ) );
    EXPECT_EQ( "kept", U8( error.message ) );
    EXPECT_EQ( "Could not find that version.", U8( error.detail ) );

    error = {};
    // This name can be resolved, but to a tree and not to a commit, which gives the same answer.
    EXPECT_EQ( RestoreResult::Error, restore( common, v1 + "^{tree}", error ) );
    EXPECT_EQ( "Could not find that version.", U8( error.detail ) );

    Git( m_path, { "config", "--unset", "user.email" } );
    error = {};
    EXPECT_EQ( RestoreResult::Error, restore( common, v1, error ) );
    // The missing author is reported in the message, not in the detail as the other failures are.
    EXPECT_EQ( "Set your name and email before committing (gear menu > Set Author...).",
               U8( error.message ) );
    // None of the failed attempts moved the branch or wrote the file.
    EXPECT_EQ( head, GitRef( "HEAD" ) );
    EXPECT_EQ( "two\n", ReadFile( m_path / "a.txt" ) );

    VEGIT_COMMON nothing( nullptr, wxString() );
    error = {};
    EXPECT_EQ( RestoreResult::Error, restore( nothing, v1, error ) );
    EXPECT_EQ( "The project has no git repository.", U8( error.detail ) );
}


// Another program commits a change to the restored file while the restore
// writes it: the restore stands back, and the file and the index hold that
// program's commit, so nothing stages a revert of it.
TEST_F( RESTORE_TEST, RestoreThatLosesTheBranchToAnotherProgramKeepsThatProgramsCommit )
{
    const std::string v1 = commit( { { "a.txt", "one\n" }, { "b.txt", "b one\n" } }, "v1" );
    const std::string v2 = commit( { { "a.txt", "two\n" }, { "b.txt", "b two\n" } }, "v2" );
    // Prepared in advance, so the hook only has to point the branch at it.
    const std::string meanwhile = CommitBesideChanging( v2, "a.txt", "theirs\n" );

    VEGIT_COMMON        common( m_repo, W( m_path ) );
    VEGIT_ERROR_MESSAGE error;
    bool                moved = false;
    RestoreResult       result;

    {
        GIT_FILE_HOOK hook( [&]( const std::string& ) {
            // Only the first call moves the branch; the hook may run again for further files.
            if( !moved )
                Git( m_path, { "update-ref", "refs/heads/main", meanwhile } );

            moved = true;
        } );

        result = restore( common, v1, error );
    }

    // Proves that the hook ran, so the error below cannot come from a restore that was never
    // disturbed.
    EXPECT_TRUE( moved );
    EXPECT_EQ( RestoreResult::Error, result );
    EXPECT_EQ( meanwhile, GitRef( "refs/heads/main" ) );
    EXPECT_EQ( "theirs\n", ReadFile( m_path / "a.txt" ) );
    // v1 has "b one" here. The text of v2, which the other commit shares, shows that the restore
    // does not leave its own content behind.
    EXPECT_EQ( "b two\n", ReadFile( m_path / "b.txt" ) );
    EXPECT_EQ( "", status() );
    ExpectFsckClean();
}


TEST_F( RESTORE_TEST, DiscardChangesBringsBackHeadAndUnstagesNewFiles )
{
    commit( { { "b.txt", "b\n" }, { "c.txt", "c\n" } }, "b and c" );
    WriteFile( m_path / "a.txt", "changed\n" );
    WriteFile( m_path / "b.txt", "staged change\n" );
    WriteFile( m_path / "c.txt", "kept\n" );
    WriteFile( m_path / "new.txt", "added\n" );
    // Covers three states: a.txt is changed but not staged, b.txt is staged, and new.txt is staged
    // without being in HEAD.
    Git( m_path, { "add", "b.txt", "new.txt" } );

    wxString error;
    ASSERT_TRUE( m_backend.DiscardChanges(
            m_repo, { wxS( "a.txt" ), wxS( "b.txt" ), wxS( "new.txt" ) }, error ) )
            << U8( error );

    EXPECT_EQ( "a\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "b\n", ReadFile( m_path / "b.txt" ) );
    // HEAD has no content to bring back for this file, so it is only unstaged; deleting it would
    // lose the sole copy.
    EXPECT_EQ( "added\n", ReadFile( m_path / "new.txt" ) );
    // c.txt was not in the list and keeps its change.
    EXPECT_EQ( " M c.txt\n?? new.txt\n", status() );

    // An empty list counts as success, whereas a missing repository below is an error.
    EXPECT_TRUE( m_backend.DiscardChanges( m_repo, {}, error ) );
    EXPECT_FALSE( m_backend.DiscardChanges( nullptr, { wxS( "a.txt" ) }, error ) );
    EXPECT_EQ( "The project has no git repository.", U8( error ) );
}


TEST_F( RESTORE_TEST, IsPathInHeadKnowsFilesAndFoldersOfHeadOnly )
{
    commit( { { "folder/file.txt", "f\n" } }, "folder" );
    WriteFile( m_path / "untracked.txt", "u\n" );

    EXPECT_TRUE( m_backend.IsPathInHead( m_repo, wxS( "a.txt" ) ) );
    // A folder counts as well, although git stores it only as a tree and not as a file.
    EXPECT_TRUE( m_backend.IsPathInHead( m_repo, wxS( "folder" ) ) );
    EXPECT_TRUE( m_backend.IsPathInHead( m_repo, wxS( "folder/file.txt" ) ) );
    EXPECT_FALSE( m_backend.IsPathInHead( m_repo, wxS( "untracked.txt" ) ) );
    EXPECT_FALSE( m_backend.IsPathInHead( m_repo, wxS( "folder/other.txt" ) ) );
    EXPECT_FALSE( m_backend.IsPathInHead( nullptr, wxS( "a.txt" ) ) );
}


// A side branch that conflicts with main on a.txt, and an unrelated
// never-committed file that nothing may touch.
class ABANDON_TEST : public RESTORE_TEST
{
protected:
    // Both branches change a.txt, which makes every merge or rebase stop halfway. b.txt exists
    // only on main and side-only.txt only on side, so the tests can tell what was put back.
    void SetUp() override
    {
        RESTORE_TEST::SetUp();
        Git( m_path, { "checkout", "-q", "-b", "side" } );
        commit( { { "a.txt", "side\n" }, { "side-only.txt", "side\n" } }, "side" );
        Git( m_path, { "checkout", "-q", "main" } );
        commit( { { "b.txt", "b\n" } }, "main b" );
        m_main = commit( { { "a.txt", "main\n" } }, "main a" );
        // Written after the last commit(), which would have staged it.
        WriteFile( m_path / "notes.txt", "never committed\n" );
    }

    // No operation left, main at its commit, a.txt and the untouched files
    // as they were.
    void expectBackOnMain()
    {
        EXPECT_EQ( GIT_REPOSITORY_STATE_NONE, git_repository_state( m_repo ) );
        EXPECT_EQ( "refs/heads/main", GitOut( m_path, { "symbolic-ref", "HEAD" } ) );
        EXPECT_EQ( m_main, GitRef( "HEAD" ) );
        EXPECT_EQ( "main\n", ReadFile( m_path / "a.txt" ) );
        EXPECT_EQ( "never committed\n", ReadFile( m_path / "notes.txt" ) );
        // Asks git itself as well: its status speaks of a rebase "in progress" while one is under
        // way.
        EXPECT_EQ( std::string::npos, GitOut( m_path, { "status" } ).find( "progress" ) );
    }

    std::string m_main;
};


TEST_F( ABANDON_TEST, AbandonOperationEndsAMergeAndKeepsChangesNeverStaged )
{
    // The side branch does not touch b.txt, so the merge can start despite this change.
    WriteFile( m_path / "b.txt", "unstaged\n" );
    // The conflict makes git exit with an error, hence the false.
    Git( m_path, { "merge", "side" }, false );
    ASSERT_EQ( GIT_REPOSITORY_STATE_MERGE, git_repository_state( m_repo ) );

    wxString error;
    ASSERT_TRUE( m_backend.AbandonOperation( m_repo, error ) ) << U8( error );

    expectBackOnMain();
    // Putting everything back to HEAD by force would have lost the change in b.txt.
    EXPECT_EQ( " M b.txt\n?? notes.txt\n", status() );
    // The merge had brought this file in from the other branch, so it has to go again.
    EXPECT_FALSE( fs::exists( m_path / "side-only.txt" ) );
}


// The git command line records both kinds of its merge-backed rebase as
// interactive; libgit2 cannot open them.
TEST_F( ABANDON_TEST, AbandonOperationEndsARebaseOfTheCommandLine )
{
    const std::vector<std::string> rebases[] = {
        { "rebase", "side" },
        { "-c", "sequence.editor=true", "rebase", "-i", "side" },
    };

    for( const std::vector<std::string>& rebase : rebases )
    {
        // Both commands end in "side", so their length tells them apart in a failure message.
        SCOPED_TRACE( rebase.back() + ( rebase.size() > 2 ? " interactive" : "" ) );
        // Replays main's commits on top of side: "main b" goes through and "main a" stops on
        // a.txt, with HEAD detached.
        Git( m_path, rebase, false );
        ASSERT_NE( GIT_REPOSITORY_STATE_NONE, git_repository_state( m_repo ) );

        wxString error;
        ASSERT_TRUE( m_backend.AbandonOperation( m_repo, error ) ) << U8( error );

        expectBackOnMain();
        EXPECT_EQ( "?? notes.txt\n", status() );
        ExpectFsckClean();
    }
}


// A commit another program puts on the branch during the rebase stays on
// it: abandoning never moves the branch.
TEST_F( ABANDON_TEST, AbandonOperationOfARebaseKeepsACommitMadeMeanwhile )
{
    Git( m_path, { "rebase", "side" }, false );
    // Builds a commit on top of m_main with the same tree, touching neither the branch nor the
    // files. With equal content, the status below can still be clean.
    const std::string meanwhile = GitOut(
            m_path, { "commit-tree", "-p", m_main, "-m", "meanwhile", m_main + "^{tree}" } );
    // The branch itself is free to move, because HEAD is detached during the rebase.
    Git( m_path, { "update-ref", "refs/heads/main", meanwhile } );

    wxString error;
    ASSERT_TRUE( m_backend.AbandonOperation( m_repo, error ) ) << U8( error );

    EXPECT_EQ( meanwhile, GitRef( "refs/heads/main" ) );
    // HEAD must be attached to the branch again, wherever that points by now, and not left on the
    // old commit.
    EXPECT_EQ( "refs/heads/main", GitOut( m_path, { "symbolic-ref", "HEAD" } ) );
    EXPECT_EQ( "?? notes.txt\n", status() );
    EXPECT_EQ( GIT_REPOSITORY_STATE_NONE, git_repository_state( m_repo ) );
}


// Each of these is left alone: it is not this program's to end.
TEST_F( ABANDON_TEST, AbandonOperationRefusesWhatOnlyAnotherProgramCanEnd )
{
    struct CASE
    {
        std::vector<std::string> start;
        // Git's own command for ending the operation, so that the next case starts from a clean
        // state.
        std::vector<std::string> stop;
        std::string              text;
    };

    const CASE cases[] = {
        { { "rebase", "--apply", "side" }, { "rebase", "--abort" }, FOREIGN_REBASE_TEXT },
        { { "-c", "rebase.autoStash=true", "rebase", "side" },
          { "rebase", "--abort" },
          FOREIGN_REBASE_TEXT },
        { { "bisect", "start" },
          { "bisect", "reset" },
          "This project is in the middle of a search through its history, started by another "
          "program. Only that program can end the search and bring the project back." },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.start.back() );

        // The stash of an auto-stashing rebase needs a change to keep.
        WriteFile( m_path / "b.txt", "local change\n" );

        // The other cases get b.txt back as committed, because a rebase without the stash refuses
        // to start with unstaged changes. Each start has at least two words, so index 1 exists.
        if( c.start[1] != "rebase.autoStash=true" )
            Git( m_path, { "checkout", "-q", "--", "b.txt" } );

        Git( m_path, c.start, false );
        // Remembered instead of spelled out, since it differs from case to case; the refusal must
        // leave it as it is.
        const int state = git_repository_state( m_repo );
        ASSERT_NE( GIT_REPOSITORY_STATE_NONE, state );

        wxString error;
        EXPECT_FALSE( m_backend.AbandonOperation( m_repo, error ) );
        EXPECT_EQ( c.text, U8( error ) );
        EXPECT_EQ( state, git_repository_state( m_repo ) );

        Git( m_path, c.stop );
        // Aborting the auto-stashing rebase brings the local change back, so it is dropped here
        // before the next case.
        Git( m_path, { "checkout", "-q", "--", "b.txt" } );
    }
}


TEST_F( ABANDON_TEST, AbandonOperationWithNothingInProgressChangesNothing )
{
    // A change that could be lost: abandoning nothing must not reset the working folder.
    WriteFile( m_path / "b.txt", "unstaged\n" );
    const std::string before = status();

    wxString error;
    // Having nothing to abandon is a success, not an error.
    EXPECT_TRUE( m_backend.AbandonOperation( m_repo, error ) );
    EXPECT_EQ( before, status() );
    EXPECT_EQ( m_main, GitRef( "HEAD" ) );
}
