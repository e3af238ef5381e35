/*
 * Checks that an edit of a repository's index under git's own lock either replaces the index file
 * as a whole or leaves it as it was. Most tests pass a callback to EditIndexUnderLock, then look
 * at the result from three sides: the files in .git, the repository's index object in memory, and
 * the git command line. The remaining checks concern stat data: entries as new as the index file
 * must be smudged so that git compares their content again. Tests that depend on this set file
 * times by hand instead of waiting for the clock.
 */
#include <ctime>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/git/vegit_handles.h"
#include "common/git/vegit_index_edit.h"
#include "common/git/vegit_repo_lock.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

namespace
{

void setModifiedTime( const fs::path& aPath, time_t aSeconds )
{
    // The first element is the access time, the second the modification time. Zero nanoseconds
    // leave whole seconds to compare.
    const struct timespec times[2] = { { aSeconds, 0 }, { aSeconds, 0 } };
    ASSERT_EQ( 0, ::utimensat( AT_FDCWD, aPath.c_str(), times, 0 ) ) << aPath;
}


// A stage-0 blob entry for content written into the repository's objects.
int addBlobEntry( git_repository* aRepo, git_index* aIndex, const std::string& aPath,
                  const std::string& aContent )
{
    // Zeroing the entry gives it stage 0 and no modification time, so git has to compare the
    // content before it takes the file as unchanged.
    git_index_entry entry = {};
    entry.mode = GIT_FILEMODE_BLOB;
    entry.path = aPath.c_str();
    entry.file_size = static_cast<uint32_t>( aContent.size() );

    // The blob goes in first because the entry needs its id, and an entry without its object would
    // fail the fsck checks. The first libgit2 error is returned, which makes the edit fail.
    if( int rc = git_blob_create_from_buffer( &entry.id, aRepo, aContent.data(), aContent.size() ) )
        return rc;

    // libgit2 copies the entry together with its path, so the pointer into aPath only has to last
    // for this call.
    return git_index_add( aIndex, &entry );
}


// The paths are copied, so the set outlives the index. The stages of a conflicted path would
// collapse into one element.
std::set<std::string> entryPaths( git_index* aIndex )
{
    std::set<std::string> paths;

    for( size_t i = 0; i < git_index_entrycount( aIndex ); ++i )
        paths.insert( git_index_get_byindex( aIndex, i )->path );

    return paths;
}

} // namespace


class INDEX_EDIT_TEST : public GIT_REPO_TEST
{
protected:
    fs::path IndexFile() const { return m_path / ".git" / "index"; }
    fs::path LockFile() const { return m_path / ".git" / "index.lock"; }
    fs::path ScratchFile() const { return m_path / ".git" / "index.ostrel-new"; }

    void ExpectNoLeftovers()
    {
        EXPECT_FALSE( fs::exists( LockFile() ) );
        EXPECT_FALSE( fs::exists( ScratchFile() ) );
    }

    // git_repository_index hands out the object the repository itself keeps, not a fresh reading
    // of the file. The result therefore shows whether an edit brought that object up to date with
    // the disk. The owner releases only this caller's reference.
    std::set<std::string> RepositoryIndexPaths()
    {
        git_index* index = nullptr;
        EXPECT_GIT_OK( git_repository_index( &index, m_repo ) );
        VEGIT::OWNED_HANDLE<git_index> owner( index );
        return entryPaths( index );
    }
};


TEST_F( INDEX_EDIT_TEST, AnEditReplacesTheIndexAsGitSeesIt )
{
    WriteFile( m_path / "b.txt", "b\n" );

    int rc = VEGIT::EditIndexUnderLock( m_repo, [this]( git_index* aIndex ) {
        return addBlobEntry( m_repo, aIndex, "b.txt", "b\n" );
    } );

    ASSERT_GIT_OK( rc );
    ExpectNoLeftovers();
    // The staged side is judged against HEAD, where b.txt does not exist, hence "A".
    EXPECT_EQ( "A\tb.txt", GitOut( m_path, { "diff", "--cached", "--name-status" } ) );
    // The blank second column says that the working file matches the entry, although the entry was
    // made without a modification time.
    EXPECT_EQ( "A  b.txt", GitOut( m_path, { "status", "--porcelain", "--", "b.txt" } ) );
    EXPECT_EQ( ( std::set<std::string>{ "a.txt", "b.txt" } ), RepositoryIndexPaths() )
            << "the repository's index object was read again";
    ExpectFsckClean();
}


TEST_F( INDEX_EDIT_TEST, AForeignIndexLockMeansLockedAndTouchesNothing )
{
    WriteFile( LockFile(), "held by git" );
    const std::string before = ReadFile( IndexFile() );
    // Stays false only if the lock is tried before the callback runs.
    bool              edited = false;

    int rc = VEGIT::EditIndexUnderLock( m_repo, [&]( git_index* ) {
        edited = true;
        return 0;
    } );

    EXPECT_GIT_RESULT( rc, GIT_ELOCKED );
    EXPECT_TRUE( VEGIT::IsLockContention( rc ) );
    EXPECT_FALSE( edited );
    EXPECT_EQ( GIT_ERROR_OS, git_error_last()->klass );
    EXPECT_EQ( "cannot create the lock file", std::string( git_error_last()->message ) );
    EXPECT_EQ( before, ReadFile( IndexFile() ) );
    // Cleanup after the failure may remove only a lock that this call created.
    EXPECT_EQ( "held by git", ReadFile( LockFile() ) ) << "a lock that is not ours stays";
    EXPECT_FALSE( fs::exists( ScratchFile() ) );
}


TEST_F( INDEX_EDIT_TEST, AFailingEditLeavesTheIndexAndNoFilesBehind )
{
    const std::string before = ReadFile( IndexFile() );

    // An unsaved change of the repository's own index object is dropped:
    // after a rewrite attempt it must show what is on disk.
    {
        // The handle is released at the end of the block, but the repository keeps the same object
        // with unsaved.txt in it, so the later call to RepositoryIndexPaths would still list that
        // path if nothing read the file again.
        git_index* index = nullptr;
        ASSERT_GIT_OK( git_repository_index( &index, m_repo ) );
        VEGIT::OWNED_HANDLE<git_index> owner( index );
        ASSERT_GIT_OK( addBlobEntry( m_repo, index, "unsaved.txt", "u\n" ) );
    }

    int rc = VEGIT::EditIndexUnderLock( m_repo, [this]( git_index* aIndex ) {
        EXPECT_GIT_OK( addBlobEntry( m_repo, aIndex, "b.txt", "b\n" ) );
        // The callback adds an entry successfully before it fails, so there is a change to throw
        // away. Its code must reach the caller unchanged.
        return -1000;
    } );

    EXPECT_GIT_RESULT( rc, -1000 );
    ExpectNoLeftovers();
    EXPECT_EQ( before, ReadFile( IndexFile() ) );
    EXPECT_EQ( std::set<std::string>{ "a.txt" }, RepositoryIndexPaths() );
    EXPECT_EQ( "", GitOut( m_path, { "status", "--porcelain" } ) );
}


TEST_F( INDEX_EDIT_TEST, ARepositoryWithoutAnIndexGetsANewOne )
{
    const fs::path fresh = m_dir / "fresh";
    ostrel_test::MakeRepo( fresh, {}, false );
    // Nothing has been staged here yet, so the edit has to start from an empty index instead of a
    // copy of an existing file.
    ASSERT_FALSE( fs::exists( fresh / ".git" / "index" ) );

    // A scratch copy left by an interrupted run must not become the index.
    fs::copy_file( IndexFile(), fresh / ".git" / "index.ostrel-new" );

    git_repository* repo = OpenRepo( fresh );
    ASSERT_NE( nullptr, repo );
    WriteFile( fresh / "new.txt", "new\n" );

    int rc = VEGIT::EditIndexUnderLock( repo, [repo]( git_index* aIndex ) {
        return addBlobEntry( repo, aIndex, "new.txt", "new\n" );
    } );
    // Freed before the assertions, since a failing ASSERT leaves the test at once and would skip
    // it.
    git_repository_free( repo );

    ASSERT_GIT_OK( rc );
    // The leftover scratch was a copy of an index that holds a.txt; seeing new.txt alone proves
    // that it was not used as the starting point.
    EXPECT_EQ( "new.txt", GitOut( fresh, { "ls-files" } ) );
    EXPECT_EQ( "A  new.txt", GitOut( fresh, { "status", "--porcelain" } ) );
    EXPECT_FALSE( fs::exists( fresh / ".git" / "index.lock" ) );
    EXPECT_FALSE( fs::exists( fresh / ".git" / "index.ostrel-new" ) );
}


// A run killed while libgit2 wrote the scratch leaves the scratch's own lock
// file. Nobody else writes the scratch (only the holder of git's index lock
// does), so it must not lock every later edit out.
TEST_F( INDEX_EDIT_TEST, AScratchLockLeftByAKilledRunDoesNotBlockLaterEdits )
{
    // libgit2 writes an index through a file of the same name with ".lock" added, and refuses to
    // write while that file exists.
    const fs::path scratchLock = m_path / ".git" / "index.ostrel-new.lock";
    WriteFile( scratchLock, "half-written index" );
    WriteFile( ScratchFile(), "older scratch" );

    int rc = VEGIT::EditIndexUnderLock( m_repo, [this]( git_index* aIndex ) {
        return addBlobEntry( m_repo, aIndex, "b.txt", "b\n" );
    } );

    ASSERT_GIT_OK( rc );
    ExpectNoLeftovers();
    EXPECT_FALSE( fs::exists( scratchLock ) );
    EXPECT_EQ( "a.txt\nb.txt", GitOut( m_path, { "ls-files" } ) );
    ExpectFsckClean();
}


// An edit that raises leaves nothing behind either, and the exception reaches
// the caller.
TEST_F( INDEX_EDIT_TEST, AnEditThatRaisesLeavesTheIndexAndNoFilesBehind )
{
    const std::string before = ReadFile( IndexFile() );

    // The lambda spells out its int result because it has no return statement to deduce it from.
    EXPECT_THROW( VEGIT::EditIndexUnderLock( m_repo,
                                             [this]( git_index* aIndex ) -> int {
                                                 addBlobEntry( m_repo, aIndex, "b.txt", "b\n" );
                                                 throw std::runtime_error( "edit failed" );
                                             } ),
                  std::runtime_error );

    ExpectNoLeftovers();
    EXPECT_EQ( before, ReadFile( IndexFile() ) );
    EXPECT_EQ( std::set<std::string>{ "a.txt" }, RepositoryIndexPaths() );
}


TEST_F( INDEX_EDIT_TEST, NoRepositoryIsRefused )
{
    EXPECT_GIT_RESULT( VEGIT::EditIndexUnderLock( nullptr, []( git_index* ) { return 0; } ),
                       GIT_EINVALIDSPEC );
}


// A file changed within the second its entry and the index were written,
// keeping its size and time, is only noticed by git when its entry is
// smudged; the rewritten index is newer, so git would otherwise trust the
// entry's stat data.
TEST_F( INDEX_EDIT_TEST, ARewriteKeepsARacilyChangedFileVisibleToGit )
{
    const time_t then = std::time( nullptr ) - 100;
    // utimensat cannot set the change time, so git would notice the second write by that time
    // alone and the test would prove nothing.
    Git( m_path, { "config", "core.trustctime", "false" } );

    WriteFile( m_path / "racy.txt", "one\n" );
    WriteFile( m_path / "older.txt", "old\n" );
    setModifiedTime( m_path / "racy.txt", then );
    setModifiedTime( m_path / "older.txt", then - 1 );
    Git( m_path, { "add", "racy.txt", "older.txt" } );
    // With the index at `then`, racy.txt is exactly as old as the index and counts as racy, while
    // older.txt, one second older, does not.
    setModifiedTime( IndexFile(), then );

    // Same size, same time: only the content tells.
    WriteFile( m_path / "racy.txt", "two\n" );
    setModifiedTime( m_path / "racy.txt", then );

    // An edit that changes nothing still rewrites the file, and that gives the index a newer time
    // than racy.txt.
    ASSERT_GIT_OK( VEGIT::EditIndexUnderLock( m_repo, []( git_index* ) { return 0; } ) );
    ExpectNoLeftovers();

    git_index* written = nullptr;
    // Opened from the path rather than through the repository, so the entries are those on disk.
    ASSERT_GIT_OK( git_index_open( &written, IndexFile().c_str() ) );
    VEGIT::OWNED_HANDLE<git_index> owner( written );

    const git_index_entry* racy = git_index_get_bypath( written, "racy.txt", 0 );
    const git_index_entry* older = git_index_get_bypath( written, "older.txt", 0 );
    ASSERT_NE( nullptr, racy );
    ASSERT_NE( nullptr, older );
    // A size of 0 cannot match the 4 bytes of the file, so git has to read its content.
    EXPECT_EQ( 0u, racy->file_size );
    EXPECT_EQ( 0, racy->mtime.seconds );
    EXPECT_EQ( 4u, older->file_size );
    EXPECT_EQ( then - 1, older->mtime.seconds );

    // "A" is the staged addition; "M" is the later change from "one" to "two", found only by
    // comparing content.
    EXPECT_EQ( "AM racy.txt", GitOut( m_path, { "status", "--porcelain", "--", "racy.txt" } ) );
    EXPECT_EQ( "A  older.txt", GitOut( m_path, { "status", "--porcelain", "--", "older.txt" } ) );
}


TEST( SMUDGE_RACY_ENTRIES, TouchesOnlyStageZeroFilesNotOlderThanTheIndex )
{
    EnsureLibgit2();

    git_index* raw = nullptr;
    // An index in memory without a repository does not look up objects, so a made-up id will do.
    ASSERT_GIT_OK( git_index_new( &raw ) );
    VEGIT::OWNED_HANDLE<git_index> index( raw );

    const int32_t indexTime = 1700000000;

    git_oid id;
    ASSERT_GIT_OK( git_oid_fromstr( &id, "0123456789abcdef0123456789abcdef01234567" ) );

    // Size and nanoseconds are not zero, so that smudging them to 0 can be seen.
    auto entry = [&]( const char* aPath, uint32_t aMode, int32_t aTime ) {
        git_index_entry e = {};
        e.path = aPath;
        e.mode = aMode;
        e.id = id;
        e.file_size = 7;
        e.mtime.seconds = aTime;
        e.mtime.nanoseconds = 5;
        return e;
    };

    // The three files lie at, after and before the index time, which shows that an equal time
    // counts as racy. "sub" is a submodule entry: its time is equal too, but it must keep its stat
    // data.
    for( git_index_entry e : { entry( "same.txt", GIT_FILEMODE_BLOB, indexTime ),
                               entry( "newer.txt", GIT_FILEMODE_BLOB_EXECUTABLE, indexTime + 1 ),
                               entry( "older.txt", GIT_FILEMODE_BLOB, indexTime - 1 ),
                               entry( "sub", GIT_FILEMODE_COMMIT, indexTime ) } )
    {
        ASSERT_GIT_OK( git_index_add( index.get(), &e ) );
    }

    git_index_entry base = entry( "conflict.txt", GIT_FILEMODE_BLOB, indexTime );
    git_index_entry ours = base;
    git_index_entry theirs = base;
    // This stores base, ours and theirs as stages 1, 2 and 3. All have the index time, so only
    // their stage can spare them.
    ASSERT_GIT_OK( git_index_conflict_add( index.get(), &base, &ours, &theirs ) );

    ASSERT_GIT_OK( VEGIT::SmudgeRacyEntries( index.get(), indexTime ) );

    // (path, stage) -> the time the entry keeps; 0 for a smudged one.
    const std::map<std::pair<std::string, int>, int32_t> expected = {
        { { "same.txt", 0 }, 0 },
        { { "newer.txt", 0 }, 0 },
        { { "older.txt", 0 }, indexTime - 1 },
        { { "sub", 0 }, indexTime },
        { { "conflict.txt", 1 }, indexTime },
        { { "conflict.txt", 2 }, indexTime },
        { { "conflict.txt", 3 }, indexTime },
    };

    // Four plain entries and three conflict stages make 7. With equal counts, and each pair of
    // path and stage found in the map, no entry can be missing.
    ASSERT_EQ( expected.size(), git_index_entrycount( index.get() ) );

    for( size_t i = 0; i < git_index_entrycount( index.get() ); ++i )
    {
        const git_index_entry* e = git_index_get_byindex( index.get(), i );
        const auto key = std::make_pair( std::string( e->path ), GIT_INDEX_ENTRY_STAGE( e ) );
        ASSERT_EQ( 1u, expected.count( key ) ) << e->path;

        const int32_t seconds = expected.at( key );
        // Zero can serve as the mark for smudged because no entry starts with that time.
        const bool    smudged = seconds == 0;
        EXPECT_EQ( seconds, e->mtime.seconds ) << e->path;
        EXPECT_EQ( smudged ? 0u : 5u, e->mtime.nanoseconds ) << e->path;
        EXPECT_EQ( smudged ? 0u : 7u, e->file_size ) << e->path;
        EXPECT_EQ( 0, git_oid_cmp( &id, &e->id ) ) << e->path << " keeps its content id";
    }

    EXPECT_EQ( GIT_FILEMODE_BLOB_EXECUTABLE,
               git_index_get_bypath( index.get(), "newer.txt", 0 )->mode );
}


// A rewrite may start from what the previous one wrote only while the index
// file still holds those bytes: whatever git did to the index in between
// stays.
TEST_F( INDEX_EDIT_TEST, ARewriteAfterGitChangedTheIndexKeepsGitsChange )
{
    // Each case runs git between two edits: the first adds b.txt, the second d.txt. `expected` is
    // the index after both, so git's change and d.txt must appear together.
    struct CASE
    {
        const char*              name;
        std::vector<std::string> gitArgs;
        std::set<std::string>    expected;
    };

    const std::vector<CASE> cases = {
        { "git staged a new file", { "add", "c.txt" }, { "a.txt", "b.txt", "c.txt", "d.txt" } },
        { "git unstaged a file", { "rm", "-q", "--cached", "b.txt" }, { "a.txt", "d.txt" } },
        { "git rewrote the same entries",
          { "update-index", "--really-refresh" },
          { "a.txt", "b.txt", "d.txt" } },
    };

    for( const char* name : { "b", "c", "d" } )
        WriteFile( m_path / ( std::string( name ) + ".txt" ), std::string( name ) + "\n" );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // Brings the index back to a.txt alone, so the cases do not depend on each other.
        // --ignore-unmatch lets the command succeed when some of the paths are not staged, as in
        // the first round.
        Git( m_path, { "rm", "-q", "--cached", "--ignore-unmatch", "b.txt", "c.txt", "d.txt" } );

        ASSERT_GIT_OK( VEGIT::EditIndexUnderLock( m_repo, [this]( git_index* aIndex ) {
            return addBlobEntry( m_repo, aIndex, "b.txt", "b\n" );
        } ) );

        // In the second case the index goes from a, b to a alone here; an edit that started from
        // its own earlier result would bring b.txt back.
        Git( m_path, c.gitArgs );

        ASSERT_GIT_OK( VEGIT::EditIndexUnderLock( m_repo, [this]( git_index* aIndex ) {
            return addBlobEntry( m_repo, aIndex, "d.txt", "d\n" );
        } ) );

        ExpectNoLeftovers();
        EXPECT_EQ( c.expected, RepositoryIndexPaths() );
    }
}
