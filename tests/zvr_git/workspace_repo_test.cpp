// The workspace's handle on a repository and its queries, on repositories
// made with the git command line.

#include "common/git/ostrel_git_common.h"
#include "plugins/zvr/git/shared/zvr_git_repo.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;

TEST( WORKSPACE_REPO, ClosedHandleAnswersDefaults )
{
    // A handle that was never opened must still answer each of these queries without failing, so
    // callers can ask before they check IsOpen().
    ZVR_GIT_REPO repo;
    EXPECT_FALSE( repo.IsOpen() );
    EXPECT_EQ( repo.RemoteName(), "origin" );
    EXPECT_EQ( repo.RemoteUrl(), "" );
    EXPECT_FALSE( repo.HasRemote() );
    EXPECT_EQ( repo.HeadCommitId(), "" );
    // No value means the question could not be asked, which differs from an empty list saying that
    // nothing changed.
    EXPECT_FALSE( repo.LocalChanges( "" ).has_value() );
    EXPECT_FALSE( repo.IndexedPaths().has_value() );
    EXPECT_FALSE( repo.IsTracked( "a.txt" ) );
    // The answer here is true, unlike IsTracked, so a closed handle never passes for proof that a
    // file is unchanged.
    EXPECT_TRUE( repo.HasChanges( "a.txt" ) );
}


TEST( WORKSPACE_REPO, OpensTheWorkingTreeThatHoldsAPathButNoBareRepository )
{
    TEMP_DIR dir;
    MakeRepo( dir / "ws", { { "boards/a.txt", "a\n" } } );
    Git( dir.Path(), { "init", "-q", "--bare", "bare.git" } );

    ZVR_GIT_REPO repo;
    // The path given is a folder below the root; Open finds the working tree above it.
    ASSERT_TRUE( repo.Open( dir / "ws" / "boards" ) );
    // The trailing slash matters: fs::path compares element by element, so "ws/" and "ws" are not
    // equal.
    EXPECT_EQ( repo.WorkingFolder(), fs::path( ( dir / "ws" ).string() + "/" ) );

    // A failed Open also gives up the repository that was open before, so the handle is closed
    // afterwards.
    EXPECT_FALSE( repo.Open( dir / "bare.git" ) );
    EXPECT_FALSE( repo.IsOpen() );
    // The working folder of the last success stays.
    EXPECT_EQ( repo.WorkingFolder(), fs::path( ( dir / "ws" ).string() + "/" ) );
}


// Sets up one repository whose files differ in where git knows them: a.txt is in both commits with
// different text, dir/b.txt is unchanged since the first, added.txt is in the index but in no
// commit, and gone.txt is in HEAD but no longer in the index.
class WORKSPACE_REPO_QUERIES : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_dir / "ws";
        // The attributes give *.bin a named filter, while *.set has the filter attribute set
        // without a value; FilterName has to tell the two apart.
        MakeRepo( m_path, { { "a.txt", "a\n" },
                            { "dir/b.txt", "b\n" },
                            { "gone.txt", "g\n" },
                            { "big.bin", "x\n" },
                            { "plain.set", "s\n" },
                            { ".gitattributes", "*.bin filter=lfs\n*.set filter\n" } } );
        m_first = GitOut( m_path, { "rev-parse", "HEAD" } );
        WriteFile( m_path / "a.txt", "a2\n" );
        Git( m_path, { "commit", "-qam", "second" } );
        m_second = GitOut( m_path, { "rev-parse", "HEAD" } );
        // Staging comes after the second commit, otherwise that commit would take added.txt in and
        // drop gone.txt.
        WriteFile( m_path / "added.txt", "n\n" );
        Git( m_path, { "add", "added.txt" } );
        // With --cached the file itself stays on disk, so only the index has lost it.
        Git( m_path, { "rm", "-q", "--cached", "gone.txt" } );
        ASSERT_TRUE( m_repo.Open( m_path ) );
    }

    TEMP_DIR     m_dir;
    fs::path     m_path;
    std::string  m_first;
    std::string  m_second;
    ZVR_GIT_REPO m_repo;
};


TEST_F( WORKSPACE_REPO_QUERIES, TrackedMeansInTheIndex )
{
    EXPECT_TRUE( m_repo.IsTracked( "a.txt" ) );
    EXPECT_TRUE( m_repo.IsTracked( "added.txt" ) ); // never committed
    EXPECT_FALSE( m_repo.IsTracked( "gone.txt" ) ); // HEAD still has it
    // The index lists files, so a folder is not tracked even when files below it are.
    EXPECT_FALSE( m_repo.IsTracked( "dir" ) );
    // This would lead back to the tracked a.txt, but paths are not resolved first; they must be
    // spelled relative to the root.
    EXPECT_FALSE( m_repo.IsTracked( "../ws/a.txt" ) );
    EXPECT_FALSE( m_repo.IsTracked( "" ) );

    // The answers come in the order of the paths, one for each, so "./a.txt" yields its own
    // ZVR_ITEM_NOWHERE instead of being left out.
    const std::vector<ZVR_ITEM_PLACE> places =
            m_repo.LocatePaths( { "a.txt", "added.txt", "none.txt", "./a.txt", "dir" } );
    EXPECT_EQ( places, ( std::vector<ZVR_ITEM_PLACE>{ ZVR_ITEM_COMMITTED, ZVR_ITEM_IN_INDEX,
                                                      ZVR_ITEM_NOWHERE, ZVR_ITEM_NOWHERE,
                                                      ZVR_ITEM_NOWHERE } ) );
}


TEST_F( WORKSPACE_REPO_QUERIES, LastChangesAskNothingForUnsafePaths )
{
    // Paths with ".." get no entry in the map, even "a.txt/../a.txt", which would name a file that
    // has a history.
    const auto changes =
            m_repo.LastChanges( { "a.txt", "dir/b.txt", "../x", "a.txt/../a.txt" }, nullptr );
    ASSERT_EQ( changes.size(), 2u );
    EXPECT_EQ( changes.at( "a.txt" ).id, m_second );
    // The second commit touched a.txt alone, so this file's last change is older than HEAD.
    EXPECT_EQ( changes.at( "dir/b.txt" ).id, m_first );

    EXPECT_FALSE( m_repo.LastChange( "dir/../a.txt", nullptr ).has_value() );
    // An empty path is allowed here and stands for the whole repository, so the newest commit
    // answers.
    ASSERT_TRUE( m_repo.LastChange( "", nullptr ).has_value() );
    EXPECT_EQ( m_repo.LastChange( "", nullptr )->id, m_second );

    EXPECT_EQ( m_repo.PathHistory( "a.txt", nullptr ).size(), 2u );
    EXPECT_TRUE( m_repo.PathHistory( "/a.txt", nullptr ).empty() );
    EXPECT_EQ( m_repo.HeadCommitId(), m_second );
}


TEST_F( WORKSPACE_REPO_QUERIES, FilterNameTellsWhichFilesPassThroughAFilter )
{
    EXPECT_EQ( m_repo.FilterName( "big.bin" ), "lfs" );
    // A filter attribute without a value names no filter and reads the same as a file with no
    // attribute.
    EXPECT_EQ( m_repo.FilterName( "plain.set" ), "" );
    EXPECT_EQ( m_repo.FilterName( "a.txt" ), "" );
    EXPECT_EQ( ZvrFilterRefusal( "big.bin", "lfs" ).message(),
               "big.bin uses the git filter \"lfs\", which Ostrel cannot run. Check it in with "
               "git directly." );
}


TEST_F( WORKSPACE_REPO_QUERIES, BlobAtReadsFilesOfACommitOnly )
{
    EXPECT_EQ( m_repo.BlobAt( m_first, "a.txt" ), std::optional<std::string>( "a\n" ) );
    EXPECT_EQ( m_repo.BlobAt( m_second, "a.txt" ), std::optional<std::string>( "a2\n" ) );
    // The name exists in the commit, but as a tree and not as a blob.
    EXPECT_FALSE( m_repo.BlobAt( m_second, "dir" ).has_value() );
    EXPECT_FALSE( m_repo.BlobAt( m_second, "added.txt" ).has_value() );
    EXPECT_FALSE( m_repo.BlobAt( m_second, "dir/../a.txt" ).has_value() );
    // Forty hex digits are a well-formed id, so this reaches the lookup of a commit that does not
    // exist and still gives no value.
    EXPECT_FALSE( m_repo.BlobAt( std::string( 40, 'f' ), "a.txt" ).has_value() );
}


TEST_F( WORKSPACE_REPO_QUERIES, HasChangesLooksAtOnePath )
{
    EXPECT_FALSE( m_repo.HasChanges( "dir/b.txt" ) );
    EXPECT_TRUE( m_repo.HasChanges( "added.txt" ) );
    // An edit that is not staged is enough, and the open handle sees it without another Open.
    WriteFile( m_path / "dir" / "b.txt", "b2\n" );
    EXPECT_TRUE( m_repo.HasChanges( "dir/b.txt" ) );
}


TEST( WORKSPACE_REPO, RemoteNameAndUrlFollowTheGitLayer )
{
    TEMP_DIR dir;
    MakeRepo( dir / "ws", { { "a.txt", "a\n" } } );
    Git( dir / "ws", { "remote", "add", "first", "https://ann@git.example.invalid/a.git" } );
    Git( dir / "ws", { "remote", "add", "second", "https://git.example.invalid/b.git" } );

    ZVR_GIT_REPO repo;
    ASSERT_TRUE( repo.Open( dir / "ws" ) );
    // Neither of the two remotes is called origin, so the name falls back to "origin" without such
    // a remote existing; HasRemote and RemoteUrl therefore go by that name and find nothing.
    EXPECT_EQ( repo.RemoteName(), "origin" );
    EXPECT_FALSE( repo.HasRemote() );
    EXPECT_EQ( repo.RemoteUrl(), "" );

    Git( dir / "ws", { "remote", "add", "origin", "https://ann@git.example.invalid/o.git" } );
    ASSERT_TRUE( repo.Open( dir / "ws" ) );
    EXPECT_TRUE( repo.HasRemote() );
    // The URL as configured: the challenge suggests its user.
    EXPECT_EQ( repo.RemoteUrl(), "https://ann@git.example.invalid/o.git" );
}

} // namespace
} // namespace zvr_git_test
