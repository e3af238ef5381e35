// Saving, applying, popping and dropping stashes, and the stash list and
// detail the repository state answers, judged by `git stash list`.

#include "common/git/libgit_backend.h"
#include "common/git/ostrel_git_common.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

// Gives each test a repository with a committed three-line b.txt, and helpers that read the
// outcome through the git command line or straight from the disk, not through the back end under
// test.
class STASH_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        // The base set-up runs first, because the author and the commit below go into the
        // repository at m_path.
        GIT_REPO_TEST::SetUp();
        ConfigureAuthor( m_path );
        CommitFile( "b.txt", "b1\nb2\nb3\n" );
    }

    // One line per stash, newest first, each ending in a newline; no stashes give an empty string.
    // %gs is the reflog subject, such as "On main: my work".
    std::string stashList() { return Git( m_path, { "stash", "list", "--format=%gs" } ).out; }
    std::string status() { return Git( m_path, { "status", "--porcelain" } ).out; }

    // Every working file with its content, the repository's folder aside.
    std::map<std::string, std::string> workingFiles()
    {
        std::map<std::string, std::string> files;

        // The iterator is written out because disable_recursion_pending() is called on it, which a
        // range-based loop would not allow.
        for( auto it = fs::recursive_directory_iterator( m_path ); it != fs::end( it ); ++it )
        {
            if( it->path().filename() == ".git" )
            {
                // Skipping the entry alone would still let the next ++it descend into the folder,
                // so the descent is cancelled too.
                it.disable_recursion_pending();
                continue;
            }

            if( it->is_regular_file() )
                files[fs::relative( it->path(), m_path ).string()] = ReadFile( it->path() );
        }

        return files;
    }
};


TEST_F( STASH_TEST, StashSaveKeepsTrackedChangesOnlyAndNeedsSomething )
{
    WriteFile( m_path / "notes.txt", "never committed\n" );
    // An untracked file is not enough to make a stash, so the save answers false and the list
    // stays empty.
    EXPECT_FALSE( m_backend.StashSave( m_repo, wxS( "only untracked" ) ) );
    EXPECT_EQ( "", stashList() );

    WriteFile( m_path / "b.txt", "b1\nchanged\nb3\n" );
    ASSERT_TRUE( m_backend.StashSave( m_repo, wxS( "my work" ) ) ) << LastGitErrorForTest();
    EXPECT_EQ( "On main: my work\n", stashList() );
    EXPECT_EQ( "b1\nb2\nb3\n", ReadFile( m_path / "b.txt" ) );
    // Only the untracked file is left in the status: b.txt is back at its committed text, and
    // notes.txt was neither stashed nor removed.
    EXPECT_EQ( "?? notes.txt\n", status() );

    WriteFile( m_path / "b.txt", "b1\nagain\nb3\n" );
    ASSERT_TRUE( m_backend.StashSave( m_repo, wxString() ) ) << LastGitErrorForTest();
    // rfind() with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix. An empty message gets the default wording, whose remainder depends
    // on the commit and is not compared.
    EXPECT_EQ( 0u, stashList().rfind( "WIP on main: ", 0 ) ) << stashList();

    // Without an email there is no author for the stash commit. The save has to fail with the edit
    // still in b.txt, or the user's work would be lost.
    Git( m_path, { "config", "--unset", "user.email" } );
    WriteFile( m_path / "b.txt", "b1\nthird\nb3\n" );
    EXPECT_FALSE( m_backend.StashSave( m_repo, wxS( "no author" ) ) );
    EXPECT_EQ( "b1\nthird\nb3\n", ReadFile( m_path / "b.txt" ) );
}


TEST_F( STASH_TEST, StashApplyAndPopPutTheChangesBack )
{
    WriteFile( m_path / "b.txt", "b1\nchanged\nb3\n" );
    Git( m_path, { "stash", "push", "-q", "-m", "first" } );
    WriteFile( m_path / "a.txt", "stashed a\n" );
    Git( m_path, { "stash", "push", "-q", "-m", "second" } );
    WriteFile( m_path / "notes.txt", "never committed\n" );

    // Index 0 is the newest stash, so 1 is "first", the change to b.txt. Applying keeps both
    // entries in the list, and the untracked notes.txt does not stand in the way.
    ASSERT_TRUE( m_backend.StashApply( m_repo, 1 ) ) << LastGitErrorForTest();
    EXPECT_EQ( "b1\nchanged\nb3\n", ReadFile( m_path / "b.txt" ) );
    EXPECT_EQ( "On main: second\nOn main: first\n", stashList() );

    // Undoes the change that the apply just brought back; a modified tracked file would make the
    // pop below refuse.
    Git( m_path, { "checkout", "-q", "--", "b.txt" } );
    ASSERT_TRUE( m_backend.StashPop( m_repo, 0 ) ) << LastGitErrorForTest();
    EXPECT_EQ( "stashed a\n", ReadFile( m_path / "a.txt" ) );
    // The pop removed "second" from the list, so "first" moves from index 1 to index 0, which is
    // the index dropped further down.
    EXPECT_EQ( "On main: first\n", stashList() );
    EXPECT_EQ( " M a.txt\n?? notes.txt\n", status() );

    Git( m_path, { "checkout", "-q", "--", "a.txt" } );
    EXPECT_TRUE( m_backend.StashDrop( m_repo, 0 ) );
    EXPECT_EQ( "", stashList() );
    // With the list empty, even index 0 is out of range, and both drop and apply answer false.
    EXPECT_FALSE( m_backend.StashDrop( m_repo, 0 ) );
    EXPECT_FALSE( m_backend.StashApply( m_repo, 0 ) );
}


TEST_F( STASH_TEST, StashApplyNeedsACleanVersionOfTheTrackedFiles )
{
    WriteFile( m_path / "b.txt", "b1\nchanged\nb3\n" );
    Git( m_path, { "stash", "push", "-q" } );
    // The stash touches only b.txt, yet a change in a.txt is enough to refuse it: the rule covers
    // the tracked files as a whole, not just those in the stash.
    WriteFile( m_path / "a.txt", "mine\n" );

    EXPECT_FALSE( m_backend.StashApply( m_repo, 0 ) );
    EXPECT_EQ( "Commit or discard the current changes first, so the stash has a clean version to "
               "apply to. (class 19)",
               LastGitErrorForTest() );
    // A refused apply leaves both sides alone: the edit in a.txt survives and b.txt keeps its
    // committed text.
    EXPECT_EQ( " M a.txt\n", status() );
    EXPECT_EQ( "b1\nb2\nb3\n", ReadFile( m_path / "b.txt" ) );
}


// The stash changed b.txt, staged a new file and kept an untracked one, on
// a version whose b.txt has moved on since: the apply conflicts and is
// taken back to the very files that were there, untracked ones included.
TEST_F( STASH_TEST, StashThatConflictsIsTakenBackToTheExactWorkingTree )
{
    WriteFile( m_path / "b.txt", "b1\nstashed\nb3\n" );
    WriteFile( m_path / "added.txt", "added by the stash\n" );
    Git( m_path, { "add", "added.txt" } );
    WriteFile( m_path / "a.txt", "stashed a\n" );
    WriteFile( m_path / "untracked-in-stash.txt", "kept by the stash\n" );
    Git( m_path, { "stash", "push", "-q", "-u", "-m", "conflicting" } );
    // The commit rewrites the same second line as the stash did, "b2" to "committed" against "b2"
    // to "stashed", so the two cannot be merged.
    CommitFile( "b.txt", "b1\ncommitted\nb3\n" );
    WriteFile( m_path / "notes.txt", "never committed\n" );
    WriteFile( m_path / "folder" / "deep.txt", "never committed either\n" );

    // Taken after all the set-up and just before the apply. Contents are compared as well as the
    // status, because the status shows an untracked file by name only and would miss a changed
    // text.
    const std::map<std::string, std::string> before = workingFiles();
    const std::string                        beforeStatus = status();

    EXPECT_FALSE( m_backend.StashApply( m_repo, 0 ) );
    EXPECT_EQ( "The stash does not fit on top of the current version of the files, so nothing was "
               "changed. Restore the version it was made on from History, then apply it there. "
               "(class 19)",
               LastGitErrorForTest() );
    EXPECT_EQ( before, workingFiles() );
    EXPECT_EQ( beforeStatus, status() );
    EXPECT_EQ( "On main: conflicting\n", stashList() );

    // A pop that conflicts must also keep its entry; dropping it would lose the only copy of the
    // stashed work.
    EXPECT_FALSE( m_backend.StashPop( m_repo, 0 ) );
    EXPECT_EQ( before, workingFiles() );
    EXPECT_EQ( "On main: conflicting\n", stashList() );
}


TEST_F( STASH_TEST, StashesAreListedAndDescribed )
{
    WriteFile( m_path / "b.txt", "b1\nchanged\nb3\n" );
    WriteFile( m_path / "folder" / "untracked.txt", "kept in the stash\n" );
    // The message holds a colon of its own, so the detail must split "On main: with: a colon"
    // after the branch only and keep "with: a colon" whole.
    Git( m_path, { "stash", "push", "-q", "-u", "-m", "with: a colon" } );
    WriteFile( m_path / "a.txt", "changed\n" );
    Git( m_path, { "stash", "push", "-q" } );

    VEGIT_COMMON                        common( m_repo, wxString() );
    const std::vector<VEGIT_STASH_INFO> stashes = common.GetStashes();

    ASSERT_EQ( 2u, stashes.size() );
    EXPECT_EQ( 0u, stashes[0].index );
    EXPECT_EQ( GitRef( "stash@{0}" ), U8( stashes[0].id ) );
    EXPECT_EQ( GitOut( m_path, { "log", "-1", "--format=%gs", "-g", "stash@{0}" } ),
               U8( stashes[0].message ) );
    EXPECT_EQ( 1u, stashes[1].index );
    EXPECT_EQ( "On main: with: a colon", U8( stashes[1].message ) );
    // %ct is the commit time of the stash in seconds since the epoch, the same unit as GetTicks().
    EXPECT_EQ( std::stoll( GitOut( m_path, { "log", "-1", "--format=%ct", "stash@{1}" } ) ),
               stashes[1].time.GetTicks() );

    const VEGIT_STASH_DETAIL detail = common.GetStashDetail( stashes[1].id );
    ASSERT_TRUE( detail.found );
    EXPECT_EQ( "main", U8( detail.branch ) );
    EXPECT_EQ( "with: a colon", U8( detail.message ) );
    // The first parent of a stash commit is the version it was made on; the detail carries the
    // first 12 characters of its id.
    EXPECT_EQ( GitRef( "stash@{1}^1" ).substr( 0, 12 ), U8( detail.base ) );
    // Git keeps files stashed with -u in a separate third parent, so the untracked file appears
    // only if that parent is read as well as the tracked changes.
    EXPECT_EQ( ( std::vector<std::string>{ "b.txt", "folder/untracked.txt" } ),
               utf8List( detail.files ) );

    const VEGIT_STASH_DETAIL newest = common.GetStashDetail( stashes[0].id );
    EXPECT_EQ( "main", U8( newest.branch ) );
    // "WIP on main: " is 13 characters long, so substr( 13 ) leaves the part after the branch.
    EXPECT_EQ( GitOut( m_path, { "log", "-1", "--format=%s", "stash@{0}" } ).substr( 13 ),
               U8( newest.message ) );
    EXPECT_EQ( ( std::vector<std::string>{ "a.txt" } ), utf8List( newest.files ) );

    // Only the full id finds a stash: its first 12 characters do not, and neither does a 40-digit
    // id that names no stash.
    EXPECT_FALSE( common.GetStashDetail( stashes[0].id.Left( 12 ) ).found );
    EXPECT_FALSE( common.GetStashDetail( wxString( 'f', 40 ) ).found );
}


TEST_F( STASH_TEST, StashDetailKeepsAMessageWithoutABranchWhole )
{
    WriteFile( m_path / "b.txt", "b1\nchanged\nb3\n" );
    const std::string made = GitOut( m_path, { "stash", "create" } );
    // Rebuilds the stash commit with the same tree and the same two parents, the base and the
    // index, but with a message that lacks the usual "On main: " start.
    const std::string stash = GitOut( m_path, { "commit-tree", made + "^{tree}", "-p", made + "^1",
                                                "-p", made + "^2", "-m", "made by hand" } );
    // The hand-made commit is entered in the stash list, since "stash create" and "commit-tree"
    // only write objects.
    Git( m_path, { "stash", "store", "-m", "made by hand", stash } );

    VEGIT_COMMON             common( m_repo, wxString() );
    const VEGIT_STASH_DETAIL detail = common.GetStashDetail( wxString::FromUTF8( stash ) );

    ASSERT_TRUE( detail.found );
    EXPECT_EQ( "", U8( detail.branch ) );
    EXPECT_EQ( "made by hand", U8( detail.message ) );
}
