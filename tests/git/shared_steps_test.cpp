// The steps the history-changing operations share: putting working files
// back after a failed checkout, a checkout that moves a branch with its
// rollback, files in the way, tracked changes, the author signature and the
// cancellation scope of a transfer.

#include "common/git/libgit_primitives.h"
#include "common/git/libgit_shared_steps.h"
#include "common/git/vegit_handles.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;
using VEGIT::OWNED_HANDLE;

namespace
{

OWNED_HANDLE<git_commit> commitOf( git_repository* aRepo, const std::string& aId )
{
    git_oid     id;
    git_commit* raw = nullptr;
    EXPECT_EQ( 0, git_oid_fromstr( &id, aId.c_str() ) );
    EXPECT_EQ( 0, git_commit_lookup( &raw, aRepo, &id ) );
    return OWNED_HANDLE<git_commit>( raw );
}

} // namespace


// The old commit holds f1, f2 and f3; the new one changes f1 and f2, removes
// f3 and adds f4. HEAD stays on the old commit.
class SHARED_STEPS_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        WriteFile( m_path / "f1", "old 1\n" );
        WriteFile( m_path / "f2", "old 2\n" );
        WriteFile( m_path / "f3", "old 3\n" );
        Git( m_path, { "add", "-A" } );
        Git( m_path, { "commit", "-q", "-m", "old" } );
        m_old = GitOut( m_path, { "rev-parse", "HEAD" } );

        WriteFile( m_path / "f1", "new 1\n" );
        WriteFile( m_path / "f2", "new 2\n" );
        WriteFile( m_path / "f4", "new 4\n" );
        Git( m_path, { "rm", "-q", "f3" } );
        Git( m_path, { "add", "-A" } );
        Git( m_path, { "commit", "-q", "-m", "new" } );
        m_new = GitOut( m_path, { "rev-parse", "HEAD" } );
        Git( m_path, { "reset", "-q", "--hard", m_old } );

        m_oldCommit = commitOf( m_repo, m_old );
        m_newCommit = commitOf( m_repo, m_new );
        m_newTree = VEGIT::commitTree( m_newCommit.get() );
        ASSERT_TRUE( m_newTree );
    }

    std::string status() { return Git( m_path, { "status", "--porcelain" } ).out; }

    std::string              m_old, m_new;
    OWNED_HANDLE<git_commit> m_oldCommit, m_newCommit;
    OWNED_HANDLE<git_tree>   m_newTree;
};


TEST_F( SHARED_STEPS_TEST, RestoreWorkingFilesPutsBackWhatAHalfCheckoutWrote )
{
    // The failed checkout wrote f1 and the new f4 and removed f3; f2 kept
    // the old version.
    WriteFile( m_path / "f1", "new 1\n" );
    WriteFile( m_path / "f4", "new 4\n" );
    fs::remove( m_path / "f3" );

    EXPECT_TRUE( VEGIT::restoreWorkingFiles( m_repo, m_oldCommit.get(), m_newTree.get() ) );
    EXPECT_EQ( "old 1\n", ReadFile( m_path / "f1" ) );
    EXPECT_EQ( "old 2\n", ReadFile( m_path / "f2" ) );
    EXPECT_EQ( "old 3\n", ReadFile( m_path / "f3" ) );
    EXPECT_FALSE( fs::exists( m_path / "f4" ) ) << "a file the new tree added goes again";
    EXPECT_EQ( "", status() );
}


TEST_F( SHARED_STEPS_TEST, RestoreWorkingFilesLeavesAFileTheUserEditedAndSaysSo )
{
    WriteFile( m_path / "f1", "new 1\n" );
    WriteFile( m_path / "f2", "the user's own work\n" );

    EXPECT_FALSE( VEGIT::restoreWorkingFiles( m_repo, m_oldCommit.get(), m_newTree.get() ) );
    EXPECT_EQ( "the user's own work\n", ReadFile( m_path / "f2" ) );
    EXPECT_EQ( "old 1\n", ReadFile( m_path / "f1" ) ) << "what can be restored still is";

    // A folder where a file was is the user's too.
    fs::remove( m_path / "f3" );
    fs::create_directories( m_path / "f3" );
    EXPECT_FALSE( VEGIT::workingFileIsRestorable( m_repo, "f3", nullptr, m_newTree.get() ) );
}


// git stores a link's target text: that, not the file it points to, tells
// which version a working link holds.
TEST_F( SHARED_STEPS_TEST, RestoreWorkingFilesComparesALinkByItsTarget )
{
    fs::create_symlink( "f1", m_path / "link" );
    Git( m_path, { "add", "link" } );
    Git( m_path, { "commit", "-q", "-m", "link to f1" } );
    const std::string before = GitOut( m_path, { "rev-parse", "HEAD" } );
    fs::remove( m_path / "link" );
    fs::create_symlink( "f2", m_path / "link" );
    Git( m_path, { "add", "link" } );
    Git( m_path, { "commit", "-q", "-m", "link to f2" } );
    OWNED_HANDLE<git_commit> after = commitOf( m_repo, GitOut( m_path, { "rev-parse", "HEAD" } ) );
    OWNED_HANDLE<git_tree>   afterTree = VEGIT::commitTree( after.get() );
    Git( m_path, { "reset", "-q", "--soft", before } );

    // The failed checkout left the new link behind.
    OWNED_HANDLE<git_commit> old = commitOf( m_repo, before );
    EXPECT_TRUE( VEGIT::restoreWorkingFiles( m_repo, old.get(), afterTree.get() ) );
    EXPECT_EQ( "f1", fs::read_symlink( m_path / "link" ).string() );
}


TEST_F( SHARED_STEPS_TEST, CheckoutAndMoveBranchWritesTheChangedPathsAndMovesTheBranch )
{
    git_reference* rawHead = nullptr;
    ASSERT_GIT_OK( git_repository_head( &rawHead, m_repo ) );
    OWNED_HANDLE<git_reference> head( rawHead );
    WriteFile( m_path / "untouched.txt", "the user's\n" );

    wxString error;
    EXPECT_EQ( VEGIT::MOVED, VEGIT::checkoutAndMoveBranch(
                                     m_repo, m_newTree.get(), *git_commit_id( m_newCommit.get() ),
                                     head.get(), m_oldCommit.get(), "restore", error ) );
    EXPECT_EQ( m_new, GitRef( "refs/heads/main" ) );
    EXPECT_EQ( "new 2\n", ReadFile( m_path / "f2" ) );
    EXPECT_FALSE( fs::exists( m_path / "f3" ) );
    EXPECT_EQ( "?? untouched.txt\n", status() );
    EXPECT_EQ( "restore", GitOut( m_path, { "reflog", "-1", "--format=%gs", "main" } ) );
}


TEST_F( SHARED_STEPS_TEST, CheckoutAndMoveBranchWithIdenticalTreesOnlyMovesTheBranch )
{
    Git( m_path, { "commit", "-q", "--allow-empty", "-m", "same tree" } );
    const std::string same = GitOut( m_path, { "rev-parse", "HEAD" } );
    Git( m_path, { "reset", "-q", "--hard", m_old } );
    WriteFile( m_path / "f1", "edited, and no checkout may touch it\n" );

    git_reference* rawHead = nullptr;
    ASSERT_GIT_OK( git_repository_head( &rawHead, m_repo ) );
    OWNED_HANDLE<git_reference> head( rawHead );
    OWNED_HANDLE<git_commit>    sameCommit = commitOf( m_repo, same );
    OWNED_HANDLE<git_tree>      sameTree = VEGIT::commitTree( sameCommit.get() );

    wxString error;
    EXPECT_EQ( VEGIT::MOVED, VEGIT::checkoutAndMoveBranch(
                                     m_repo, sameTree.get(), *git_commit_id( sameCommit.get() ),
                                     head.get(), m_oldCommit.get(), "same", error ) );
    EXPECT_EQ( same, GitRef( "refs/heads/main" ) );
    EXPECT_EQ( "edited, and no checkout may touch it\n", ReadFile( m_path / "f1" ) );
}


// Another program moves the branch after HEAD was read: the move loses the
// compare-and-swap, the other program's commit stays, and the working files
// go back to the old commit.
TEST_F( SHARED_STEPS_TEST, CheckoutAndMoveBranchRollsBackWhenTheBranchMovedMeanwhile )
{
    git_reference* rawHead = nullptr;
    ASSERT_GIT_OK( git_repository_head( &rawHead, m_repo ) );
    OWNED_HANDLE<git_reference> head( rawHead );

    const std::string theirs =
            GitOut( m_path, { "commit-tree", "-p", m_old, "-m", "theirs", m_old + "^{tree}" } );
    Git( m_path, { "update-ref", "refs/heads/main", theirs } );

    wxString error;
    EXPECT_EQ( VEGIT::MOVE_FAILED_RESTORED,
               VEGIT::checkoutAndMoveBranch( m_repo, m_newTree.get(),
                                             *git_commit_id( m_newCommit.get() ), head.get(),
                                             m_oldCommit.get(), "restore", error ) );
    EXPECT_FALSE( error.IsEmpty() );
    EXPECT_EQ( theirs, GitRef( "refs/heads/main" ) );
    EXPECT_EQ( "old 1\n", ReadFile( m_path / "f1" ) );
    EXPECT_EQ( "old 3\n", ReadFile( m_path / "f3" ) );
    EXPECT_FALSE( fs::exists( m_path / "f4" ) );
    EXPECT_EQ( "", status() );
}


// Another program commits a change to a file the checkout writes, so the
// move loses the compare-and-swap: the files and the index follow the
// commit the branch holds now, and nothing stages a revert of it.
TEST_F( SHARED_STEPS_TEST, CheckoutAndMoveBranchPutsBackTheCommitAnotherProgramMadeMeanwhile )
{
    struct CASE
    {
        const char* name;
        bool        committedFromTheWorkingTree; // else only the branch moved
    };

    const CASE cases[] = {
        { "only the branch moved", false },
        { "committed from the working tree", true },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        Git( m_path, { "reset", "-q", "--hard", m_old } );

        git_reference* rawHead = nullptr;
        ASSERT_GIT_OK( git_repository_head( &rawHead, m_repo ) );
        OWNED_HANDLE<git_reference> head( rawHead );
        std::string                 theirs;

        if( c.committedFromTheWorkingTree )
        {
            theirs = CommitFile( "f1", "theirs 1\n" );
        }
        else
        {
            theirs = CommitBesideChanging( m_old, "f1", "theirs 1\n" );
            Git( m_path, { "update-ref", "refs/heads/main", theirs } );
        }

        wxString error;
        EXPECT_EQ( VEGIT::MOVE_FAILED_RESTORED,
                   VEGIT::checkoutAndMoveBranch( m_repo, m_newTree.get(),
                                                 *git_commit_id( m_newCommit.get() ), head.get(),
                                                 m_oldCommit.get(), "restore", error ) );
        EXPECT_EQ( theirs, GitRef( "refs/heads/main" ) );
        EXPECT_EQ( "theirs 1\n", ReadFile( m_path / "f1" ) );
        EXPECT_EQ( "old 2\n", ReadFile( m_path / "f2" ) );
        EXPECT_EQ( "old 3\n", ReadFile( m_path / "f3" ) );
        EXPECT_FALSE( fs::exists( m_path / "f4" ) );
        EXPECT_EQ( "", status() ) << "the index and the files are the branch's tip";
    }
}


TEST_F( SHARED_STEPS_TEST, UntrackedFilesInTheWayNamesOnlyWhatTheIncomingTreeWouldReplace )
{
    WriteFile( m_path / "f4", "never committed\n" );
    WriteFile( m_path / "f4-other", "not in the way\n" );
    WriteFile( m_path / "folder" / "deep.txt", "not in the way\n" );

    std::vector<wxString> inTheWay;
    EXPECT_TRUE( VEGIT::untrackedFilesInTheWay( m_repo, m_newTree.get(), inTheWay ) );
    EXPECT_EQ( std::vector<std::string>{ "f4" }, utf8List( inTheWay ) );

    EXPECT_EQ( "Getting changes would overwrite files that were never committed:\n    f4\n\n"
               "Commit or discard them first.",
               std::string( VEGIT::untrackedFilesMessage( inTheWay ).utf8_str() ) );

    // A folder of the user's where the incoming tree has a file: writing
    // the file would remove the folder with everything in it.
    fs::remove( m_path / "f4" );
    WriteFile( m_path / "f4" / "inner" / "deep.txt", "never committed\n" );
    inTheWay.clear();
    EXPECT_TRUE( VEGIT::untrackedFilesInTheWay( m_repo, m_newTree.get(), inTheWay ) );
    EXPECT_EQ( std::vector<std::string>{ "f4/inner/deep.txt" }, utf8List( inTheWay ) );
}


TEST_F( SHARED_STEPS_TEST, TrackedChangeStateCountsOnlyTrackedChanges )
{
    struct CASE
    {
        const char*           name;
        std::function<void()> change;
        int                   indexOnly, indexAndWorkdir;
    };

    const std::vector<CASE> cases = {
        { "clean", [] {}, VEGIT::NO_TRACKED_CHANGE, VEGIT::NO_TRACKED_CHANGE },
        { "untracked", [&] { WriteFile( m_path / "u.txt", "u\n" ); }, VEGIT::NO_TRACKED_CHANGE,
          VEGIT::NO_TRACKED_CHANGE },
        { "modified", [&] { WriteFile( m_path / "f1", "changed\n" ); }, VEGIT::NO_TRACKED_CHANGE,
          VEGIT::TRACKED_CHANGE },
        { "staged",
          [&] {
              Git( m_path, { "add", "f1" } );
          },
          VEGIT::TRACKED_CHANGE, VEGIT::TRACKED_CHANGE },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        c.change();
        EXPECT_EQ( c.indexOnly, VEGIT::trackedChangeState( m_repo, GIT_STATUS_SHOW_INDEX_ONLY ) );
        EXPECT_EQ( c.indexAndWorkdir,
                   VEGIT::trackedChangeState( m_repo, GIT_STATUS_SHOW_INDEX_AND_WORKDIR ) );
    }
}


TEST_F( SHARED_STEPS_TEST, MakeSignatureNeedsANameAndAnEmail )
{
    OWNED_HANDLE<git_signature> signature;
    Git( m_path, { "config", "user.name", "Only Name" } );

    EXPECT_GIT_RESULT( VEGIT::makeSignature( signature, m_repo ), GIT_ENOTFOUND );
    EXPECT_EQ( nullptr, signature );
    const VEGIT_ERROR_MESSAGE missing = VEGIT::signatureError( GIT_ENOTFOUND );
    EXPECT_EQ( "Set your name and email before committing (gear menu > Set Author...).",
               missing.message );
    EXPECT_TRUE( missing.detail.IsEmpty() );
    EXPECT_EQ( "Could not record the commit author.", VEGIT::signatureError( -1 ).message );

    Git( m_path, { "config", "user.email", "only@example.invalid" } );
    ASSERT_GIT_OK( VEGIT::makeSignature( signature, m_repo ) );
    EXPECT_STREQ( "Only Name", signature->name );
    EXPECT_STREQ( "only@example.invalid", signature->email );
}


TEST_F( SHARED_STEPS_TEST, UnbornBranchNameNamesTheBranchOfAFreshRepositoryOnly )
{
    EXPECT_EQ( "", VEGIT::unbornBranchName( m_repo ) );

    ostrel_test::TEMP_DIR fresh;
    Git( fresh.Path(), { "init", "-q", "-b", "trunk" } );
    git_repository* repo = OpenRepo( fresh.Path() );
    EXPECT_EQ( "trunk", VEGIT::unbornBranchName( repo ) );
    git_repository_free( repo );
}


TEST( CANCEL_TOKEN_SCOPE_TEST, ATokenIsActiveWhileItsScopeLivesAndRaisedWhenClosingBegins )
{
    VEGIT_COMMON common( nullptr, wxString() );

    // Closing raises the token of the running operation, only that one.
    auto first = VEGIT_COMMON::NewCancelToken();
    auto second = VEGIT_COMMON::NewCancelToken();
    {
        auto outer = std::make_unique<CANCEL_TOKEN_SCOPE>( common, first );
        auto inner = std::make_unique<CANCEL_TOKEN_SCOPE>( common, second );

        // The first scope ends after the second took over: the second's
        // token stays the active one.
        outer.reset();
        common.SetShuttingDown( true );
        EXPECT_FALSE( first->load() );
        EXPECT_TRUE( second->load() );
    }

    // A scope that starts while the state is closing is cancelled at once.
    auto late = VEGIT_COMMON::NewCancelToken();
    {
        CANCEL_TOKEN_SCOPE scope( common, late );
        EXPECT_TRUE( late->load() );
    }

    // Once its scope has ended, a token is no longer the active one.
    VEGIT_COMMON open( nullptr, wxString() );
    auto         ended = VEGIT_COMMON::NewCancelToken();
    {
        CANCEL_TOKEN_SCOPE scope( open, ended );
    }
    open.SetShuttingDown( true );
    EXPECT_FALSE( ended->load() );
}
