// Conflicts of a pull resolved outside the working tree: the sides written
// as private files, and the merge committed from the resolutions once
// nothing changed meanwhile.

#include <sys/stat.h>

#include "tests/git/remote_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

namespace
{

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a private
// folder compares as 0700 and not as 040700.
unsigned modeOf( const fs::path& aPath )
{
    struct stat status;
    EXPECT_EQ( 0, stat( aPath.c_str(), &status ) ) << aPath;
    return status.st_mode & 07777;
}

} // namespace


// A test makes commits that diverge, fetches, lets conflicts() fill in the two commit ids, and
// passes these on through commit(). The ids live in the members between the two steps, so commit()
// called before conflicts() would send empty ids.
class MERGE_CONFLICTS_TEST : public REMOTE_REPO_TEST
{
protected:
    bool conflicts()
    {
        // Emptied before the call, so that sides or a message from an earlier call cannot pass for
        // the result of this one.
        m_sides.clear();
        m_error.clear();
        return m_backend.GetMergeConflicts( m_repo, W( m_folder ), m_ourId, m_theirId, m_sides,
                                            m_error );
    }

    // Each resolution pairs a path in the repository with the file its content is read from. An
    // empty file name leaves the path out of the merge commit. An empty aExpectedHead stands for
    // the head that conflicts() reported.
    MergeCommitResult commit( const std::vector<std::pair<wxString, wxString>>& aResolutions,
                              const wxString& aExpectedHead = wxString() )
    {
        m_result = {};
        return m_backend.CreateMergedCommit( m_repo,
                                             aExpectedHead.IsEmpty() ? m_ourId : aExpectedHead,
                                             m_theirId, aResolutions, m_result );
    }

    // A resolved file outside the working tree.
    wxString resolved( const std::string& aName, const std::string& aContent )
    {
        const fs::path file = m_dir / "resolved" / aName;
        WriteFile( file, aContent );
        return W( file );
    }

    std::string detail() { return U8( m_result.detail ); }

    // Two folder levels that do not exist yet, so that the tests can check the mode of a parent
    // made on the way, and that a clean merge makes neither. The initializer runs during
    // construction, before SetUp(), so m_dir must be ready by then.
    fs::path                          m_folder = m_dir / "private" / "sides";
    // The local head as conflicts() found it; commit() names it as the head the merge still
    // expects.
    wxString                          m_ourId;
    wxString                          m_theirId;
    wxString                          m_error;
    std::vector<VEGIT_CONFLICT_SIDES> m_sides;
    VEGIT_ERROR_MESSAGE               m_result;
};


TEST_F( MERGE_CONFLICTS_TEST, GetMergeConflictsWritesTheThreeSidesAsPrivateFiles )
{
    // Both commits change the middle line of a.txt, and both add a both.txt with different
    // content. That gives one conflict with a common ancestor and one without.
    const std::string theirs =
            TheirCommit( { { "a.txt", "a1\ntheirs\na3\n" }, { "both.txt", "theirs added\n" } } );
    const std::string ours =
            OurCommit( { { "a.txt", "a1\nours\na3\n" }, { "both.txt", "ours added\n" } } );
    Fetch();
    // Taken after the fetch and before the conflicts are listed, so a difference further down can
    // only come from GetMergeConflicts.
    const std::string status = Status();

    ASSERT_TRUE( conflicts() ) << U8( m_error );
    EXPECT_EQ( ours, U8( m_ourId ) );
    EXPECT_EQ( theirs, U8( m_theirId ) );
    ASSERT_EQ( 2u, m_sides.size() );

    const VEGIT_CONFLICT_SIDES& a = m_sides[0];
    EXPECT_EQ( "a.txt", U8( a.path ) );
    // The name is built from the conflict's index in the list, the side, and the file name without
    // its folder: a.txt at index 0 gives c0_base_a.txt, c0_mine_a.txt and c0_remote_a.txt.
    EXPECT_EQ( ( m_folder / "c0_base_a.txt" ).string(), U8( a.baseFile ) );
    EXPECT_EQ( ( m_folder / "c0_mine_a.txt" ).string(), U8( a.mineFile ) );
    EXPECT_EQ( ( m_folder / "c0_remote_a.txt" ).string(), U8( a.remoteFile ) );
    EXPECT_TRUE( a.hasBase && a.hasMine && a.hasRemote );
    EXPECT_EQ( "a1\na2\na3\n", ReadFile( m_folder / "c0_base_a.txt" ) );
    EXPECT_EQ( "a1\nours\na3\n", ReadFile( m_folder / "c0_mine_a.txt" ) );
    EXPECT_EQ( "a1\ntheirs\na3\n", ReadFile( m_folder / "c0_remote_a.txt" ) );

    // Added on both sides: there is no base.
    const VEGIT_CONFLICT_SIDES& both = m_sides[1];
    EXPECT_EQ( "both.txt", U8( both.path ) );
    EXPECT_FALSE( both.hasBase );
    EXPECT_TRUE( both.hasMine && both.hasRemote );
    // The missing base still gets a file, an empty one, which the mode check below covers too.
    // Only hasBase tells it from a base that exists and is empty.
    EXPECT_EQ( "", ReadFile( m_folder / "c1_base_both.txt" ) );
    EXPECT_EQ( "ours added\n", ReadFile( m_folder / "c1_mine_both.txt" ) );

    // Neither the folder nor the parent made along with it may be opened by the group or others,
    // whatever the umask would have allowed.
    EXPECT_EQ( 0700u, modeOf( m_folder ) );
    EXPECT_EQ( 0700u, modeOf( m_folder.parent_path() ) );

    for( const char* file : { "c0_base_a.txt", "c0_mine_a.txt", "c1_base_both.txt" } )
        EXPECT_EQ( 0600u, modeOf( m_folder / file ) ) << file;

    // Nothing of the repository changed.
    EXPECT_EQ( ours, Head() );
    EXPECT_EQ( status, Status() );
    // A merge begun in the repository itself would leave a MERGE_HEAD and show up as a state other
    // than none.
    EXPECT_EQ( GIT_REPOSITORY_STATE_NONE, git_repository_state( m_repo ) );
}


TEST_F( MERGE_CONFLICTS_TEST, SameNamedFilesInDifferentFoldersGetTheirOwnNumbers )
{
    // The first commit becomes the common base: it is pushed and pulled by the other side before
    // the two diverge. Otherwise both files would count as added on both sides and have no base.
    OurCommit( { { "x/readme.txt", "base x\n" }, { "y/readme.txt", "base y\n" } } );
    Git( m_path, { "push", "-q", "origin", "main" } );
    Git( m_theirs, { "pull", "-q", "origin", "main" } );
    TheirCommit( { { "x/readme.txt", "theirs x\n" }, { "y/readme.txt", "theirs y\n" } } );
    OurCommit( { { "x/readme.txt", "ours x\n" }, { "y/readme.txt", "ours y\n" } } );
    Fetch();

    ASSERT_TRUE( conflicts() ) << U8( m_error );
    ASSERT_EQ( 2u, m_sides.size() );
    EXPECT_EQ( "x/readme.txt", U8( m_sides[0].path ) );
    EXPECT_EQ( "y/readme.txt", U8( m_sides[1].path ) );
    // The folder is not part of the name, so without the number both files would be written to the
    // same mine_readme.txt and the second would replace the first.
    EXPECT_EQ( "ours x\n", ReadFile( m_folder / "c0_mine_readme.txt" ) );
    EXPECT_EQ( "ours y\n", ReadFile( m_folder / "c1_mine_readme.txt" ) );
    EXPECT_EQ( "theirs y\n", ReadFile( m_folder / "c1_remote_readme.txt" ) );
}


TEST_F( MERGE_CONFLICTS_TEST, GetMergeConflictsOfACleanMergeListsNothing )
{
    // Each side changes another file, so the merge succeeds without help. This is reported as
    // false with a message, and the folder for the sides is not even created.
    TheirCommit( { { "a.txt", "a1\ntheirs\na3\n" } } );
    OurCommit( { { "b.txt", "b1\nours\nb3\n" } } );
    Fetch();

    EXPECT_FALSE( conflicts() );
    EXPECT_EQ( "The merge has no conflicts.", U8( m_error ) );
    EXPECT_TRUE( m_sides.empty() );
    EXPECT_FALSE( fs::exists( m_folder ) );
}


TEST_F( MERGE_CONFLICTS_TEST, CreateMergedCommitCommitsTheResolutionsOnTheBranch )
{
    // std::nullopt deletes the file in that commit. So a.txt is changed on both sides, b.txt is
    // deleted there and changed here, and c.txt comes from one side only and needs no resolution.
    const std::string theirs = TheirCommit(
            { { "a.txt", "a1\ntheirs\na3\n" }, { "b.txt", std::nullopt }, { "c.txt", "c\n" } } );
    const std::string ours =
            OurCommit( { { "a.txt", "a1\nours\na3\n" }, { "b.txt", "b1\nours\nb3\n" } } );
    Fetch();
    // An untracked file that the merge does not write to must neither stop it nor be lost or
    // committed.
    WriteFile( m_path / "notes.txt", "never committed\n" );
    ASSERT_TRUE( conflicts() ) << U8( m_error );
    ASSERT_EQ( 2u, m_sides.size() );

    // b.txt, deleted there and changed here, is resolved by leaving it out.
    ASSERT_EQ( MergeCommitResult::Committed,
               commit( { { wxS( "a.txt" ), resolved( "a", "a1\nboth\na3\n" ) },
                         { wxS( "b.txt" ), wxString() } } ) )
            << detail();

    // %P prints the parents in order: the local commit has to be the first and the fetched one the
    // second.
    EXPECT_EQ( ours + " " + theirs, GitOut( m_path, { "log", "-1", "--format=%P" } ) );
    EXPECT_EQ( "Merge remote-tracking branch into main",
               GitOut( m_path, { "log", "-1", "--format=%s" } ) );
    EXPECT_EQ( "a1\nboth\na3", GitOut( m_path, { "show", "HEAD:a.txt" } ) );
    EXPECT_EQ( "", GitOut( m_path, { "ls-tree", "HEAD", "b.txt" } ) );
    EXPECT_EQ( "a1\nboth\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "c\n", ReadFile( m_path / "c.txt" ) );
    EXPECT_FALSE( fs::exists( m_path / "b.txt" ) );
    // With only the untracked file listed, the index and the working files both agree with the new
    // commit.
    EXPECT_EQ( "?? notes.txt\n", Status() );
    // Asks for the reflog of main and not of HEAD, so the branch itself must have been moved by
    // the merge.
    EXPECT_EQ( "merge", GitOut( m_path, { "reflog", "-1", "--format=%gs", "main" } ) );
    ExpectFsckClean();
}


// Each refusal leaves HEAD, the working files and their status untouched.
TEST_F( MERGE_CONFLICTS_TEST, CreateMergedCommitRefusesWhenTheResolutionNoLongerFits )
{
    // new.txt exists only on their side and is no conflict, but the merge has to write it. The
    // last two cases put something untracked in its place.
    TheirCommit( { { "a.txt", "a1\ntheirs\na3\n" },
                   { "b.txt", "b1\ntheirs\nb3\n" },
                   { "new.txt", "theirs\n" } } );
    OurCommit( { { "a.txt", "a1\nours\na3\n" }, { "b.txt", "b1\nours\nb3\n" } } );
    Fetch();
    // One call serves all the cases, because a refusal leaves HEAD where it was and the two ids
    // therefore stay valid.
    ASSERT_TRUE( conflicts() ) << U8( m_error );
    const wxString a = resolved( "a", "resolved a\n" );
    const wxString b = resolved( "b", "resolved b\n" );

    struct CASE
    {
        const char*                                name;
        // Runs after the conflicts were listed and before commit(), in the place of a change made
        // while the user was resolving.
        std::function<void()>                      prepare;
        std::vector<std::pair<wxString, wxString>> resolutions;
        std::string                                text;
    };

    const CASE cases[] = {
        { "one conflict left out",
          [] {},
          { { wxS( "a.txt" ), a } },
          "Not every conflict was resolved." },
        { "unreadable resolved file",
          [] {},
          { { wxS( "a.txt" ), W( m_dir / "no-such-file" ) }, { wxS( "b.txt" ), b } },
          "Could not read the resolved file for 'a.txt'." },
        { "working file edited meanwhile",
          [&] { WriteFile( m_path / "a.txt", "edited meanwhile\n" ); },
          { { wxS( "a.txt" ), a }, { wxS( "b.txt" ), b } },
          "Files changed while the conflicts were being resolved, and finishing the merge would "
          "overwrite those changes. Get changes again to redo the merge with the current files." },
        { "untracked file in the way",
          [&] { WriteFile( m_path / "new.txt", "never committed\n" ); },
          { { wxS( "a.txt" ), a }, { wxS( "b.txt" ), b } },
          "Getting changes would overwrite files that were never committed:\n    new.txt\n\n"
          "Commit or discard them first." },
        { "untracked folder where the merge puts a file",
          [&] { WriteFile( m_path / "new.txt" / "inner.txt", "never committed\n" ); },
          { { wxS( "a.txt" ), a }, { wxS( "b.txt" ), b } },
          "Getting changes would overwrite files that were never committed:\n"
          "    new.txt/inner.txt\n\nCommit or discard them first." },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        c.prepare();
        // Read after prepare(), which may itself change the status and a.txt. Only what commit()
        // does is to be compared.
        const std::string head = Head();
        const std::string status = Status();
        const std::string working = ReadFile( m_path / "a.txt" );

        EXPECT_EQ( MergeCommitResult::FailedUnchanged, commit( c.resolutions ) );
        EXPECT_EQ( c.text, detail() );
        EXPECT_EQ( head, Head() );
        EXPECT_EQ( status, Status() );
        EXPECT_EQ( working, ReadFile( m_path / "a.txt" ) );

        // Undoes prepare() for the next case. The checkout restores a.txt from the index, and
        // remove_all takes new.txt as a file or as a folder and accepts that it is missing.
        Git( m_path, { "checkout", "-q", "--", "a.txt" } );
        fs::remove_all( m_path / "new.txt" );
    }
}


// GetMergeConflicts' ids hold the merge to the commits it was made of: a
// local commit made since is not merged over.
TEST_F( MERGE_CONFLICTS_TEST, CreateMergedCommitAfterANewLocalCommitChangesNothing )
{
    TheirCommit( { { "a.txt", "a1\ntheirs\na3\n" } } );
    OurCommit( { { "a.txt", "a1\nours\na3\n" } } );
    Fetch();
    ASSERT_TRUE( conflicts() ) << U8( m_error );
    // Moves HEAD past m_ourId without touching a.txt, so the resolution itself would still fit and
    // it is the moved head that is refused.
    const std::string later = OurCommit( { { "b.txt", "later\n" } }, "later" );

    EXPECT_EQ( MergeCommitResult::FailedUnchanged,
               commit( { { wxS( "a.txt" ), resolved( "a", "resolved\n" ) } } ) );
    EXPECT_EQ( "The repository changed while resolving. Get changes again.", detail() );
    EXPECT_EQ( later, Head() );
    EXPECT_EQ( "a1\nours\na3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "", Status() );
}


TEST_F( MERGE_CONFLICTS_TEST, CreateMergedCommitWithoutAnAuthorSaysSo )
{
    TheirCommit( { { "a.txt", "a1\ntheirs\na3\n" } } );
    const std::string ours = OurCommit( { { "a.txt", "a1\nours\na3\n" } } );
    Fetch();
    ASSERT_TRUE( conflicts() ) << U8( m_error );
    // Removes the name from the repository's own configuration. The test relies on no other
    // configuration level supplying one.
    Git( m_path, { "config", "--unset", "user.name" } );

    EXPECT_EQ( MergeCommitResult::FailedUnchanged,
               commit( { { wxS( "a.txt" ), resolved( "a", "resolved\n" ) } } ) );
    // This refusal is read from message, whereas the tests above find theirs in detail.
    EXPECT_EQ( "Set your name and email before committing (gear menu > Set Author...).",
               U8( m_result.message ) );
    EXPECT_EQ( ours, Head() );
}
