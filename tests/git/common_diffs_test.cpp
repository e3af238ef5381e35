// The repository state's questions about differences with the upstream and
// the working tree, conflicts and the project's folders.

#include "common/git/ostrel_git_common.h"
#include "tests/git/remote_fixture.h"
#include "tests/git/trace_capture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::WriteFile;

namespace
{

// The set is already ordered, so copying it in sequence is enough. The paths become UTF-8 strings
// so that they compare with plain literals.
std::vector<std::string> sorted( const std::set<wxString>& aPaths )
{
    std::vector<std::string> out;

    for( const wxString& path : aPaths )
        out.push_back( U8( path ) );

    return out;
}

} // namespace


// Builds the state on top of a repository with a remote. It is created after the base set-up
// because it takes the repository that set-up opened.
class COMMON_DIFFS_TEST : public REMOTE_REPO_TEST
{
protected:
    void SetUp() override
    {
        REMOTE_REPO_TEST::SetUp();
        m_common = std::make_unique<VEGIT_COMMON>( m_repo, W( m_path ) );
    }

    std::unique_ptr<VEGIT_COMMON> m_common;
};


TEST_F( COMMON_DIFFS_TEST, GetDifferentFilesListsWhatEachSideChangedThatStillDiffers )
{
    // Both sides give a.txt the same text, so it no longer differs and belongs in neither list.
    // That leaves b.txt as our change and theirs.txt as theirs.
    TheirCommit( { { "a.txt", "same on both\n" }, { "theirs.txt", "theirs\n" } } );
    OurCommit( { { "a.txt", "same on both\n" }, { "b.txt", "ours\n" } } );
    // The comparison uses the locally stored origin/main, which does not know their commit until
    // it is fetched.
    Fetch();

    const auto [local, remote] = m_common->GetDifferentFiles();
    EXPECT_EQ( ( std::vector<std::string>{ "b.txt" } ), sorted( local ) );
    EXPECT_EQ( ( std::vector<std::string>{ "theirs.txt" } ), sorted( remote ) );

    Git( m_path, { "branch", "--unset-upstream" } );
    // The capture starts after the upstream is removed, so the single line expected belongs to the
    // query alone.
    TRACE_CAPTURE trace;
    const auto    none = m_common->GetDifferentFiles();
    EXPECT_TRUE( none.first.empty() && none.second.empty() );
    EXPECT_EQ( ( std::vector<std::string>{ "Failed to get modified remote HEAD" } ),
               trace.Lines() );

    // With the upstream back, the empty lists below can come only from the shutting-down flag.
    Git( m_path, { "branch", "--set-upstream-to=origin/main" } );
    m_common->SetShuttingDown( true );
    const auto closing = m_common->GetDifferentFiles();
    EXPECT_TRUE( closing.first.empty() && closing.second.empty() );
}


TEST_F( COMMON_DIFFS_TEST, GetWorkingTreeLineStatsCountsTheListedFilesOnly )
{
    // One line replaced and one appended count as two added and one deleted.
    WriteFile( m_path / "a.txt", "a1\nchanged\na3\nadded\n" );
    WriteFile( m_path / "b.txt", "b1\n" );
    // This change is staged and the one in a.txt is not; both count, so the comparison starts from
    // the last commit and not from the index.
    Git( m_path, { "add", "b.txt" } );
    WriteFile( m_path / "new.txt", "1\n2\n3\n" );
    WriteFile( m_path / "unlisted.txt", "1\n2\n" );

    using STATS = std::pair<int32_t, int32_t>;
    // An empty list means no files, not the whole tree.
    EXPECT_EQ( STATS( 0, 0 ), m_common->GetWorkingTreeLineStats( {} ) );
    // An untracked file counts in full as added lines once it is listed.
    EXPECT_EQ( STATS( 3, 0 ), m_common->GetWorkingTreeLineStats( { wxS( "new.txt" ) } ) );
    EXPECT_EQ( STATS( 2, 1 ), m_common->GetWorkingTreeLineStats( { wxS( "a.txt" ) } ) );
    EXPECT_EQ( STATS( 5, 3 ), m_common->GetWorkingTreeLineStats(
                                      { wxS( "a.txt" ), wxS( "b.txt" ), wxS( "new.txt" ) } ) );

    // Before the first commit everything counts against an empty tree.
    const fs::path fresh = m_dir / "fresh";
    ostrel_test::MakeRepo( fresh, { { "f.txt", "1\n2\n" } }, false );
    git_repository* repo = OpenRepo( fresh );
    VEGIT_COMMON    common( repo, wxString() );
    EXPECT_EQ( STATS( 2, 0 ), common.GetWorkingTreeLineStats( { wxS( "f.txt" ) } ) );
    git_repository_free( repo );
}


TEST_F( COMMON_DIFFS_TEST, HasUncommittedTrackedChangesIgnoresUntrackedFiles )
{
    // The flag separates "no changes" from "could not tell", which both return false. A state
    // without a repository returns false and clears the flag.
    bool read = false;
    EXPECT_FALSE( m_common->HasUncommittedTrackedChanges( &read ) );
    EXPECT_TRUE( read );

    WriteFile( m_path / "notes.txt", "never committed\n" );
    EXPECT_FALSE( m_common->HasUncommittedTrackedChanges( &read ) );
    EXPECT_TRUE( read );

    WriteFile( m_path / "a.txt", "changed\n" );
    // The flag may be left out when the caller does not need that distinction.
    EXPECT_TRUE( m_common->HasUncommittedTrackedChanges() );

    VEGIT_COMMON none( nullptr, wxString() );
    EXPECT_FALSE( none.HasUncommittedTrackedChanges( &read ) );
    EXPECT_FALSE( read );
}


TEST_F( COMMON_DIFFS_TEST, IsPathConflictedReadsTheIndexAsItIsNow )
{
    EXPECT_FALSE( m_common->IsPathConflicted( wxS( "a.txt" ) ) );

    TheirCommit( { { "a.txt", "theirs\n" } } );
    OurCommit( { { "a.txt", "ours\n" } } );
    // The pull is meant to stop on a conflict, so the last argument lets git fail. The index is
    // changed by another process after the state was first asked, so an answer kept from the first
    // question would be wrong here.
    Git( m_path, { "pull", "-q", "--no-rebase", "origin", "main" }, false );

    EXPECT_TRUE( m_common->IsPathConflicted( wxS( "a.txt" ) ) );
    EXPECT_FALSE( m_common->IsPathConflicted( wxS( "b.txt" ) ) );
    // An empty path is not conflicted even while the index holds conflicts.
    EXPECT_FALSE( m_common->IsPathConflicted( wxString() ) );
}


TEST_F( COMMON_DIFFS_TEST, GetProjectDirsListsProjectFilesOfHeadNearestFirst )
{
    OurCommit( { { "deep/er/z.ostrel_pro", "" },
                 { "sub/b.pro", "" },
                 { "sub/a.ostrel_pro", "" },
                 { "top.pro", "" },
                 { "LOUD.PRO", "" },
                 { "sub/notes.txt", "" } } );
    WriteFile( m_path / "untracked.pro", "" );

    // Fewer folders come first, then names in order: top.pro at depth 0, the two in sub at depth
    // 1, z.ostrel_pro at depth 2. LOUD.PRO is left out because the ending is matched with its
    // case, and untracked.pro because HEAD lacks it.
    EXPECT_EQ( ( std::vector<std::string>{ "top.pro", "sub/a.ostrel_pro", "sub/b.pro",
                                           "deep/er/z.ostrel_pro" } ),
               utf8List( m_common->GetProjectDirs() ) );

    GIT_PULL_HANDLER handler( m_common.get() );
    EXPECT_EQ( 4u, handler.GetProjectDirs().size() );
}


TEST_F( COMMON_DIFFS_TEST, ProjectPrefixAndGitRootDirectory )
{
    VEGIT_COMMON project( m_repo, W( m_path ) );
    project.SetProjectDir( W( m_path / "proj" ) );

    // The fallback "none" keeps a missing prefix apart from an empty one. A project at the
    // repository root has an empty prefix; one in a subfolder gets the relative path with a
    // closing slash.
    EXPECT_EQ( "proj/", U8( project.GetProjectPrefix().value_or( wxS( "none" ) ) ) );
    EXPECT_EQ( "", U8( m_common->GetProjectPrefix().value_or( wxS( "none" ) ) ) );
    EXPECT_EQ( m_path.string() + "/", U8( m_common->GetGitRootDirectory() ) );

    git_repository* bare = OpenRepo( m_origin );
    VEGIT_COMMON    origin( bare, W( m_origin ) );
    // A bare repository has no working tree, so its own directory serves as the root and there is
    // no prefix at all.
    EXPECT_EQ( m_origin.string() + "/", U8( origin.GetGitRootDirectory() ) );
    EXPECT_FALSE( origin.GetProjectPrefix().has_value() );
    git_repository_free( bare );
}
