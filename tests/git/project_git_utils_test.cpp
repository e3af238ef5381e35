// Project git utilities: long paths, filter attributes, transient names and
// where a project lies inside a repository.

#include <git2/sys/config.h>

#include "common/git/ostrel_git_common.h"
#include "common/git/project_git_utils.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;
using VEGIT::PROJECT_GIT_UTILS;

namespace
{

// Reads a snapshot, in which all levels attached to the handle at this moment are merged by
// priority. A key that is missing or has no boolean value gives nullopt, so callers can tell it
// from false.
std::optional<bool> longPaths( git_repository* aRepo )
{
    git_config* config = nullptr;
    EXPECT_GIT_OK( git_repository_config_snapshot( &config, aRepo ) );
    int  value = 0;
    bool found = git_config_get_bool( &value, config, "core.longpaths" ) == 0;
    git_config_free( config );
    return found ? std::optional<bool>( value != 0 ) : std::nullopt;
}

} // namespace


class PROJECT_GIT_UTILS_TEST : public GIT_REPO_TEST
{
protected:
    // A fresh handle, so that configuration levels attached before are gone.
    git_repository* reopen()
    {
        // Whatever was obtained from the old handle must not be used after this.
        git_repository_free( m_repo );
        m_repo = OpenRepo( m_path );
        return m_repo;
    }
};


TEST_F( PROJECT_GIT_UTILS_TEST, AllowLongPathsWritesTrueOnlyWhenItIsNotTrue )
{
    struct CASE
    {
        const char* start; // nullptr: not set
        bool        written;
    };

    // A value that is no boolean is replaced just like false or a missing key. Only an existing
    // true leaves the file as it is.
    const CASE cases[] = {
        { nullptr, true }, { "false", true }, { "nonsense", true }, { "true", false }
    };
    const fs::path configFile = m_path / ".git" / "config";

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.start ? c.start : "unset" );
        // Unsetting a key that is not there makes git fail, as when nothing has been set yet, so
        // this call passes false to accept a failure.
        Git( m_path, { "config", "--unset", "core.longpaths" }, false );

        if( c.start )
            Git( m_path, { "config", "core.longpaths", c.start } );

        // Read after the git commands above, so a difference can only be the work of
        // AllowLongPaths.
        const std::string before = ReadFile( configFile );
        ASSERT_GIT_OK( PROJECT_GIT_UTILS::AllowLongPaths( reopen() ) );

        EXPECT_EQ( "true", GitOut( m_path, { "config", "core.longpaths" } ) );
        EXPECT_EQ( c.written, before != ReadFile( configFile ) );
    }
}


TEST_F( PROJECT_GIT_UTILS_TEST, TheLongPathLevelReadsTrueAndRefusesWrites )
{
    Git( m_path, { "config", "core.longpaths", "false" } );
    // Shows that the repository itself says false, so the true read further down has to come from
    // the attached level.
    EXPECT_EQ( std::optional<bool>( false ), longPaths( m_repo ) );

    // Both calls must succeed one after the other on the same handle, and the listing below still
    // finds a single entry.
    EXPECT_GIT_OK( PROJECT_GIT_UTILS::AttachLongPaths( m_repo ) );
    EXPECT_GIT_OK( PROJECT_GIT_UTILS::AddLongPathsLevel( m_repo ) );
    // The added level has a higher priority than the repository's file, so its value hides the
    // false there.
    EXPECT_EQ( std::optional<bool>( true ), longPaths( m_repo ) );

    git_config* config = nullptr;
    git_config* level = nullptr;
    ASSERT_GIT_OK( git_repository_config( &config, m_repo ) );
    // Narrows the view to the one level. What is read through it cannot come from the repository's
    // file or any other level.
    ASSERT_GIT_OK( git_config_open_level( &level, config, GIT_CONFIG_LEVEL_APP ) );

    // The level lists its one entry.
    std::vector<std::string> names;
    // The callback is a plain C function pointer, so the lambda may not capture anything. The
    // vector reaches it through the last argument instead.
    git_config_foreach(
            level,
            []( const git_config_entry* aEntry, void* aNames ) {
                static_cast<std::vector<std::string>*>( aNames )->push_back(
                        std::string( aEntry->name ) + "=" + aEntry->value );
                // Any other value would end the listing early.
                return 0;
            },
            &names );
    EXPECT_EQ( std::vector<std::string>{ "core.longpaths=true" }, names );

    git_config_entry* entry = nullptr;
    ASSERT_GIT_OK( git_config_get_entry( &entry, level, "core.longpaths" ) );
    EXPECT_EQ( GIT_CONFIG_LEVEL_APP, entry->level );
    git_config_entry_free( entry );
    // The level knows its one key only and reports others as not found, which leaves them to the
    // lower levels.
    EXPECT_GIT_RESULT( git_config_get_entry( &entry, level, "core.other" ), GIT_ENOTFOUND );

    // Writes go past the level to the repository's own file.
    EXPECT_NE( 0, git_config_set_string( level, "core.other", "x" ) );
    EXPECT_NE( std::string::npos, std::string( git_error_last()->message ).find( "read-only" ) );
    EXPECT_GIT_OK( git_config_set_string( config, "core.other", "x" ) );
    EXPECT_EQ( "x", GitOut( m_path, { "config", "core.other" } ) );
    // The git command reads the files and knows nothing of levels attached to this handle: on disk
    // the value is still false.
    EXPECT_EQ( "false", GitOut( m_path, { "config", "core.longpaths" } ) );

    git_config_free( level );
    git_config_free( config );
}


TEST_F( PROJECT_GIT_UTILS_TEST, FilterDriverAndGitLfs )
{
    // The second rule sets the attribute without a value, so it names no driver.
    WriteFile( m_path / ".gitattributes", "*.bin filter=lfs\n*.txt filter\n" );

    // An empty name means that no driver is configured, whether the attribute has no value (x.txt)
    // or is not given at all (x.sch). A null repository, which cannot be asked, gives nullopt
    // instead.
    EXPECT_EQ( std::optional<wxString>( "lfs" ),
               PROJECT_GIT_UTILS::FilterDriver( m_repo, "x.bin" ) );
    EXPECT_EQ( std::optional<wxString>( "" ), PROJECT_GIT_UTILS::FilterDriver( m_repo, "x.txt" ) );
    EXPECT_EQ( std::optional<wxString>( "" ), PROJECT_GIT_UTILS::FilterDriver( m_repo, "x.sch" ) );
    EXPECT_EQ( std::nullopt, PROJECT_GIT_UTILS::FilterDriver( nullptr, "x.bin" ) );

    // A pattern without a slash matches at any depth, so *.bin also covers a file in a folder.
    EXPECT_TRUE( PROJECT_GIT_UTILS::PathUsesGitLfs( m_repo, "dir/x.bin", nullptr ) );
    EXPECT_FALSE( PROJECT_GIT_UTILS::PathUsesGitLfs( m_repo, "x.txt", nullptr ) );
    EXPECT_FALSE( PROJECT_GIT_UTILS::PathUsesGitLfs( m_repo, "", nullptr ) );
    EXPECT_FALSE( PROJECT_GIT_UTILS::PathUsesGitLfs( nullptr, "x.bin", nullptr ) );

    // A commit's attribute files count even when the working folder has none.
    Git( m_path, { "add", ".gitattributes" } );
    Git( m_path, { "commit", "-q", "-m", "attributes" } );
    git_oid commit;
    ASSERT_GIT_OK( git_reference_name_to_id( &commit, m_repo, "HEAD" ) );
    // Removes the file from the index as well as from the working folder. From here on only the
    // commit still holds the rule, and only a caller who passes that commit gets to see it.
    Git( m_path, { "rm", "-q", ".gitattributes" } );
    EXPECT_TRUE( PROJECT_GIT_UTILS::PathUsesGitLfs( m_repo, "x.bin", &commit ) );
    EXPECT_FALSE( PROJECT_GIT_UTILS::PathUsesGitLfs( m_repo, "x.bin", nullptr ) );
}


TEST( PROJECT_GIT_UTILS_NAMES, TransientPatternsAreFixed )
{
    const std::vector<wxString>& patterns = PROJECT_GIT_UTILS::TransientGitIgnorePatterns();
    // Adding or dropping a pattern changes this count and needs the test changed with it.
    ASSERT_EQ( 15u, patterns.size() );
    EXPECT_EQ( ".history/", patterns.front() );
    EXPECT_EQ( "*.theirs.[0-9][0-9]", patterns.back() );
}


TEST( PROJECT_GIT_UTILS_NAMES, HiddenTransientFiles )
{
    struct CASE
    {
        const char* path;
        // Only the exact value 0x80 hides a file in these cases: foo.bak is shown again with 0x81
        // or 0x100.
        unsigned    bits;
        // Whether the path itself is a folder. Patterns ending in a slash need this: .history is
        // hidden as a folder but not as a plain file, while anything below it is hidden in either
        // case.
        bool        folder;
        bool        hidden;
    };

    // Case counts for some names and not for others: x.LCK and board.OSTREL_PRL are hidden, x.Bak
    // is not. Numbered copies need exactly two digits, so a.mine.12 is hidden and a.mine.123 is
    // not. The last two paths lie outside the project, one of them being shorter than the
    // project's own path.
    const CASE cases[] = {
        { "C:/proj/foo.bak", 0x80, false, true },
        { "C:/proj/foo.bak", 0x81, false, false },
        { "C:/proj/foo.bak", 0x100, false, false },
        { "C:/proj/sub/~lock.txt", 0x80, false, true },
        { "C:/proj/.history", 0x80, true, true },
        { "C:/proj/.history", 0x80, false, false },
        { "C:/proj/.history/old.sch", 0x80, false, true },
        { "C:/proj/x.LCK", 0x80, false, true },
        { "C:/proj/x.Bak", 0x80, false, false },
        { "C:/proj/board.ostrel_prl", 0x80, false, true },
        { "C:/proj/board.OSTREL_PRL", 0x80, false, true },
        { "C:/proj/a.mine.12", 0x80, false, true },
        { "C:/proj/a.mine.123", 0x80, false, false },
        { "C:/proj/lib-backups", 0x80, true, true },
        { "C:/proj/lib-backups/x.sch", 0x80, false, true },
        { "C:/proj/fp-info-cache", 0x80, false, true },
        { "C:/proj/_autosave-board.pcb", 0x80, false, true },
        { "C:/proj/board.pcb", 0x80, false, false },
        { "D:/other/foo.bak", 0x80, false, false },
        { "C:/pr", 0x80, false, false },
    };

    for( const CASE& c : cases )
    {
        // The project is given in another case than the paths and with a slash at its end; neither
        // may keep C:/proj/foo.bak from being found inside it.
        EXPECT_EQ( c.hidden,
                   PROJECT_GIT_UTILS::IsHiddenTransient( c.path, "c:/PROJ/", c.bits, c.folder ) )
                << c.path << " bits " << c.bits << " folder " << c.folder;
    }
}


TEST( PROJECT_GIT_UTILS_NAMES, ProjectPrefix )
{
    struct CASE
    {
        const char*             a;
        const char*             b;
        std::optional<wxString> prefix;
    };

    // The two paths may come in either order. The result is what the longer one has beyond the
    // shorter, spelled as it was given and closed with a slash: C:\repo and c:/repo/Proj give
    // "Proj/". Equal paths give an empty prefix, which is not the same as nullopt for unrelated or
    // empty ones. The match has to end at a folder boundary, so C:/repository is not inside
    // C:/repo.
    const CASE cases[] = {
        { "C:\\repo", "c:/repo/Proj", wxString( "Proj/" ) },
        { "c:/repo/Proj", "C:\\repo", wxString( "Proj/" ) },
        { "C:/repo/", "c:\\REPO", wxString( "" ) },
        { "/srv/repo", "/srv/repo/a/b/", wxString( "a/b/" ) },
        { "C:/repo", "C:/other", std::nullopt },
        { "C:/repo", "C:/repository", std::nullopt },
        { "", "C:/repo", std::nullopt },
        { "C:/repo", "", std::nullopt },
    };

    for( const CASE& c : cases )
        EXPECT_EQ( c.prefix, PROJECT_GIT_UTILS::ProjectPrefix( c.a, c.b ) ) << c.a << " | " << c.b;
}


TEST( PROJECT_GIT_UTILS_NAMES, IsWithinProjectPath )
{
    struct CASE
    {
        const char* path;
        const char* project;
        bool        within;
    };

    // The project folder is not within itself, and an empty project contains nothing. Slash
    // direction and case make no difference, but C:/project merely starts with the same letters as
    // C:/proj and is outside.
    const CASE cases[] = {
        { "C:/proj", "C:/proj", false },
        { "C:/proj/a.sch", "c:\\PROJ", true },
        { "C:\\proj\\sub\\a.sch", "C:/proj/", true },
        { "C:/project/a.sch", "C:/proj", false },
        { "C:/proj/a.sch", "", false },
    };

    for( const CASE& c : cases )
    {
        EXPECT_EQ( c.within, PROJECT_GIT_UTILS::IsWithinProjectPath( c.path, c.project ) )
                << c.path << " in " << c.project;
    }
}


TEST_F( PROJECT_GIT_UTILS_TEST, TransientGitlinks )
{
    // A nested repository in a transient folder is noise; one in an ordinary
    // folder or one claimed by the submodule configuration is not.
    ostrel_test::MakeRepo( m_path / ".history", { { "x", "x\n" } } );
    ostrel_test::MakeRepo( m_path / "vendor", { { "x", "x\n" } } );
    ostrel_test::MakeRepo( m_path / "lib-backups", { { "x", "x\n" } } );
    // Adding a folder that is itself a repository records a link to its commit instead of its
    // files. Together with the entry in .gitmodules this makes a real submodule, unlike .history
    // and vendor, which are never added.
    Git( m_path, { "add", "lib-backups" } );
    WriteFile( m_path / ".gitmodules",
               "[submodule \"lib-backups\"]\n\tpath = lib-backups\n\turl = ./lib-backups\n" );
    Git( m_path, { "add", ".gitmodules" } );
    Git( m_path, { "commit", "-q", "-m", "sub" } );

    EXPECT_TRUE( PROJECT_GIT_UTILS::IsTransientGitlink( m_repo, ".history" ) );
    // Neither this folder nor its parent is created here, so the name alone decides.
    EXPECT_TRUE( PROJECT_GIT_UTILS::IsTransientGitlink( m_repo, "sub/gone-backups" ) );
    EXPECT_FALSE( PROJECT_GIT_UTILS::IsTransientGitlink( m_repo, "vendor" ) );
    // The name would match just as gone-backups does, but the submodule configuration claims the
    // path and wins.
    EXPECT_FALSE( PROJECT_GIT_UTILS::IsTransientGitlink( m_repo, "lib-backups" ) );
}


TEST_F( PROJECT_GIT_UTILS_TEST, WriteBlobToFileWritesOneOwnerOnlyFile )
{
    // After the commit a.txt is found in HEAD~1 but no longer in HEAD, so reading it below shows
    // that the given revision is really followed.
    Git( m_path, { "mv", "a.txt", "dir-a.txt" } );
    WriteFile( m_path / "dir" / "x.txt", "x\n" );
    Git( m_path, { "add", "dir" } );
    Git( m_path, { "commit", "-q", "-m", "dir" } );
    ostrel_test::TEMP_DIR out;
    const fs::path        file = out / "blob";
    // Longer than the blob, so that bytes left over from the old content would show.
    WriteFile( file, "old content that is longer\n" );

    ASSERT_TRUE( PROJECT_GIT_UTILS::WriteBlobToFile( m_repo, "HEAD", "dir/x.txt", file.string() ) );
    EXPECT_EQ( "x\n", ReadFile( file ) );
    // The whole mode is compared, and it has to be owner-only although a file made in the ordinary
    // way was there before.
    EXPECT_EQ( fs::perms::owner_read | fs::perms::owner_write,
               fs::status( file ).permissions() & fs::perms::all );

    ASSERT_TRUE( PROJECT_GIT_UTILS::WriteBlobToFile( m_repo, "HEAD~1", "a.txt", file.string() ) );
    EXPECT_EQ( "a\n", ReadFile( file ) );

    // A folder in place of a file, an unknown revision, a missing path and a null repository are
    // all refused, and none of them may leave even an empty file behind.
    const fs::path none = out / "none";
    EXPECT_FALSE( PROJECT_GIT_UTILS::WriteBlobToFile( m_repo, "HEAD", "dir", none.string() ) );
    EXPECT_FALSE(
            PROJECT_GIT_UTILS::WriteBlobToFile( m_repo, "nosuchref", "a.txt", none.string() ) );
    EXPECT_FALSE( PROJECT_GIT_UTILS::WriteBlobToFile( m_repo, "HEAD", "missing", none.string() ) );
    EXPECT_FALSE( PROJECT_GIT_UTILS::WriteBlobToFile( nullptr, "HEAD", "a.txt", none.string() ) );
    EXPECT_FALSE( fs::exists( none ) );
}


TEST_F( PROJECT_GIT_UTILS_TEST, WriteBlobToFileReplacesALinkAndNamesAFileItCannotWrite )
{
    ostrel_test::TEMP_DIR out;
    const fs::path        elsewhere = out / "elsewhere";
    const fs::path        file = out / "blob";
    WriteFile( elsewhere, "not to be touched\n" );
    // Opening the target for writing would follow the link and overwrite the other file, so the
    // link itself has to be replaced by a regular file.
    fs::create_symlink( elsewhere, file );

    ASSERT_TRUE( PROJECT_GIT_UTILS::WriteBlobToFile( m_repo, "HEAD", "a.txt", file.string() ) );
    EXPECT_FALSE( fs::is_symlink( file ) );
    EXPECT_EQ( "a\n", ReadFile( file ) );
    EXPECT_EQ( "not to be touched\n", ReadFile( elsewhere ) );

    // The missing parent folder is not created for the caller; the write fails instead.
    const fs::path unwritable = out / "no-such-folder" / "blob";
    EXPECT_FALSE(
            PROJECT_GIT_UTILS::WriteBlobToFile( m_repo, "HEAD", "a.txt", unwritable.string() ) );
    // The reason is left as libgit2's last error, with the path and the system's own text. It has
    // to be read before another libgit2 call replaces it.
    EXPECT_EQ( GIT_ERROR_OS, git_error_last()->klass );
    EXPECT_EQ( "cannot write '" + unwritable.string() + "': No such file or directory",
               std::string( git_error_last()->message ) );
}


TEST_F( PROJECT_GIT_UTILS_TEST, WriteTreeToDirLeavesTheRepositoryAlone )
{
    WriteFile( m_path / "dir" / "x.txt", "x\n" );
    Git( m_path, { "add", "dir" } );
    Git( m_path, { "commit", "-q", "-m", "dir" } );
    // Differs from HEAD, so an export that checked files out over the working folder would be
    // noticed by the lost edit.
    WriteFile( m_path / "a.txt", "local edit\n" );
    // With --debug the listing includes the cached times and sizes of the entries, so even an
    // index that was merely refreshed would differ.
    const std::string     index = GitOut( m_path, { "ls-files", "-s", "--debug" } );
    const std::string     status = Git( m_path, { "status", "--porcelain" } ).out;
    ostrel_test::TEMP_DIR out;
    // Neither level exists yet; the export has to make both.
    const fs::path        folder = out / "deep" / "export";

    ASSERT_TRUE( PROJECT_GIT_UTILS::WriteTreeToDir( m_repo, "HEAD", folder.string() ) );

    EXPECT_EQ( "a\n", ReadFile( folder / "a.txt" ) );
    EXPECT_EQ( "x\n", ReadFile( folder / "dir" / "x.txt" ) );
    EXPECT_EQ( "local edit\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( index, GitOut( m_path, { "ls-files", "-s", "--debug" } ) );
    EXPECT_EQ( status, Git( m_path, { "status", "--porcelain" } ).out );

    // The revision is looked up before the folder is made, so a failure leaves nothing behind.
    EXPECT_FALSE(
            PROJECT_GIT_UTILS::WriteTreeToDir( m_repo, "nosuchref", ( out / "n" ).string() ) );
    EXPECT_FALSE( fs::exists( out / "n" ) );
}


TEST_F( PROJECT_GIT_UTILS_TEST, SafeFreeRepositoryWaitsForTheRunningOperation )
{
    // The busy case needs a back end: its registry takes the thread that waits for the running
    // operation.
    SetGitBackend( &m_backend );

    // Idle: freed at once.
    auto idle = std::make_shared<VEGIT_COMMON>( OpenRepo( m_path ), wxString() );
    PROJECT_GIT_UTILS::SafeFreeRepository( idle, "idle" );
    EXPECT_EQ( nullptr, idle->GetRepo() );
    EXPECT_TRUE( idle->IsShuttingDown() );

    // Busy: the call returns at once and the handle goes when the holder lets go.
    auto               busy = std::make_shared<VEGIT_COMMON>( OpenRepo( m_path ), wxString() );
    // Holds the action mutex as a running operation would, which keeps the handle from being freed
    // yet.
    VEGIT::ACTION_LOCK running = busy->LockActionLocal();
    PROJECT_GIT_UTILS::SafeFreeRepository( busy, "busy" );
    // The holder may still be using the handle, so it stays, while the shutdown flag is already
    // set for everyone else.
    EXPECT_NE( nullptr, busy->GetRepo() );
    EXPECT_TRUE( busy->IsShuttingDown() );

    // The release thread clears the handle under the action mutex, so the
    // handle is looked at under that mutex too.
    running.Release();
    // Each look takes the mutex and gives it back on return. Holding it across the whole wait
    // would keep the release thread from ever clearing the handle.
    EXPECT_TRUE( ostrel_test::WaitUntil( [&] {
        VEGIT::ACTION_LOCK look = busy->LockActionLocal();
        return busy->GetRepo() == nullptr;
    } ) );
    // 0 means that the release thread has ended and none had to be left running.
    EXPECT_EQ( 0u, m_backend.OrphanRegistry().JoinAll( std::chrono::seconds( 5 ) ) );

    // Without a back end the handle is only let go of.
    SetGitBackend( nullptr );
    // Remembered here because the common only forgets its pointer in this case, and freeing the
    // handle remains the test's job.
    git_repository* kept = OpenRepo( m_path );
    auto            orphan = std::make_shared<VEGIT_COMMON>( kept, wxString() );
    PROJECT_GIT_UTILS::SafeFreeRepository( orphan, "none" );
    EXPECT_EQ( nullptr, orphan->GetRepo() );
    git_repository_free( kept );
}


// Run in the sanitized builds: a handle freed twice, or read while the
// release thread clears it, is reported there.
TEST_F( PROJECT_GIT_UTILS_TEST, SafeFreeRepositoryCalledAgainFreesTheHandleOnce )
{
    const struct
    {
        const char* name;
        // If true, the second call comes while the first one's thread is still waiting for the
        // mutex. If false, the mutex is let go first, and the second call runs side by side with
        // that thread.
        bool        secondCallWhileBusy;
    } cases[] = {
        { "both calls while an operation runs", true },
        { "the second call while the release thread runs", false },
    };

    for( const auto& c : cases )
    {
        SCOPED_TRACE( c.name );

        // A registry drained once takes no more threads: one back end a case.
        LIBGIT_BACKEND backend;
        auto           common = std::make_shared<VEGIT_COMMON>( OpenRepo( m_path ), wxString() );
        // Taken before the first call, which would otherwise free the handle at once and start no
        // thread to run into.
        VEGIT::ACTION_LOCK running = common->LockActionLocal();

        SetGitBackend( &backend );
        PROJECT_GIT_UTILS::SafeFreeRepository( common, "first" );

        if( c.secondCallWhileBusy )
        {
            PROJECT_GIT_UTILS::SafeFreeRepository( common, "second" );
            running.Release();
        }
        else
        {
            running.Release();
            PROJECT_GIT_UTILS::SafeFreeRepository( common, "second" );
        }

        // Has to come before the checks below: once the thread is joined, nothing can still be
        // clearing the handle, and it can be read without the mutex.
        EXPECT_EQ( 0u, backend.OrphanRegistry().JoinAll( std::chrono::seconds( 5 ) ) );
        // The back end lives only for this pass, so the global pointer to it is cleared before it
        // is destroyed.
        SetGitBackend( nullptr );
        EXPECT_EQ( nullptr, common->GetRepo() );
        EXPECT_TRUE( common->IsShuttingDown() );
    }
}
