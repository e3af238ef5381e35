// The rules a path from a request passes, on real folders, links and (where
// the machine lets the test mount) bind mounts.

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "plugins/zvr/git/shared/zvr_paths.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;

// One path with the verdicts of both checks. The workspace check is the stricter one: in the cases
// below it refuses whatever the relative check refuses, and Git's own folder as well.
struct SAFE_CASE
{
    std::string path;
    bool        relative;  // ZvrIsSafeRelativePath
    bool        workspace; // ZvrIsSafeWorkspacePath
};

TEST( WORKSPACE_PATHS, SafeRelativeAndWorkspacePathsRefuseWhatCouldLeaveTheTree )
{
    // The explicit length keeps the NUL in "a\0b", which a plain literal would cut to "a". Bytes
    // that are not UTF-8 pass both checks. The cases that are true and then false are spellings of
    // ".git" that some file systems take for the same folder: other letter case, trailing dots or
    // spaces, and the short name GIT~1. Names that merely begin alike, such as ".github", pass.
    const std::vector<SAFE_CASE> cases = {
        { "", false, false },
        { "/a", false, false },
        { "a/", false, false },
        { "a//b", false, false },
        { "./a", false, false },
        { "a/..", false, false },
        { "../a", false, false },
        { "a/../../b", false, false },
        { "..", false, false },
        { "a\\b", false, false },
        { "..\\..\\etc", false, false },
        { "c:x", false, false },
        { std::string( "a\0b", 3 ), false, false },
        { "a b/c.", true, true },
        { "...", true, true },
        { ".gitignore", true, true },
        { "\xff\xfe", true, true },
        { ".git", true, false },
        { "sub/.GIT/config", true, false },
        { ".git. ", true, false },
        { "GIT~1/x", true, false },
        { "a/.git./hooks/pre-commit", true, false },
        { "git~2", true, true },
        { ".github/x", true, true },
        { ".gitmodules", true, true },
    };

    for( const SAFE_CASE& c : cases )
    {
        SCOPED_TRACE( "\"" + c.path + "\"" );
        EXPECT_EQ( ZvrIsSafeRelativePath( c.path ), c.relative );
        EXPECT_EQ( ZvrIsSafeWorkspacePath( c.path ), c.workspace );
    }
}


// Builds a root with real files and links in it, beside a folder "outside" that the links and the
// ".." paths aim at. The targets exist, so a refusal cannot be put down to a missing file.
class RESOLVE_INSIDE : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The root lies one level below the temporary folder, so "../outside/secret.txt" names a
        // real file.
        m_root = m_dir / "root";
        WriteFile( m_root / "a" / "b.txt", "b\n" );
        WriteFile( m_root / "real" / "f.txt", "f\n" );
        WriteFile( m_dir / "outside" / "secret.txt", "s\n" );
        fs::create_directory_symlink( m_dir / "outside", m_root / "out" );
        fs::create_directory_symlink( m_root / "real", m_root / "inlink" );
        fs::create_symlink( m_dir / "outside" / "secret.txt", m_root / "secret.txt" );
        // A relative target is read from the folder that holds the link, so this one points to
        // real/f.txt, inside the root.
        fs::create_symlink( "f.txt", m_root / "real" / "alias.txt" );
    }

    TEMP_DIR m_dir;
    fs::path m_root;
};


TEST_F( RESOLVE_INSIDE, ReachesRegularFilesThroughRealFoldersOnly )
{
    struct CASE
    {
        std::string path;
        bool        allowMissing;
        std::string expected; // relative to the root; "-" for the empty path
    };

    // allowMissing forgives parts that do not exist and nothing else: "a/new/b.txt" then resolves,
    // while "a/b.txt/c" stays refused because a/b.txt is a file. Links are refused wherever they
    // point, also when the name behind them is missing, as in "out/new.txt".
    const std::vector<CASE> cases = {
        { "a/b.txt", false, "a/b.txt" },
        { "a/b.txt", true, "a/b.txt" },
        { "a", false, "-" },         // a folder as the last component
        { "a/b.txt/c", false, "-" }, // a file where a folder is needed
        { "a/b.txt/c", true, "-" },
        { "a/new/b.txt", true, "a/new/b.txt" }, // missing parts, allowed
        { "a/new/b.txt", false, "-" },
        { "missing.txt", true, "missing.txt" },
        { "out/secret.txt", false, "-" }, // a link to a folder outside
        { "out/secret.txt", true, "-" },
        { "out/new.txt", true, "-" },
        { "inlink/f.txt", false, "-" }, // even a link that stays inside
        { "secret.txt", false, "-" },   // a link to a file
        { "secret.txt", true, "-" },
        { "real/alias.txt", false, "-" },
        { "../outside/secret.txt", true, "-" },
        { "a/../../outside/secret.txt", true, "-" },
        { ".git/config", true, "-" },
        { "/etc/passwd", true, "-" },
        { "a\\..\\..\\outside", true, "-" },
        { "", true, "-" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.path + ( c.allowMissing ? " (missing allowed)" : "" ) );
        const fs::path resolved = ZvrResolveInside( m_root, c.path, c.allowMissing );

        if( c.expected == "-" )
            EXPECT_TRUE( resolved.empty() ) << resolved;
        else
            EXPECT_EQ( resolved, m_root / c.expected );
    }

    // Without a root there is nothing to be inside of, so the answer is empty even for a path that
    // would pass and with missing parts allowed.
    EXPECT_TRUE( ZvrResolveInside( fs::path(), "a/b.txt", true ).empty() );
}


TEST_F( RESOLVE_INSIDE, OnlyRegularFilesAreFiles )
{
    // Opening a FIFO waits for a writer and a device may never end: neither
    // may pass for an item's file, nor be replaced by a library write.
    ASSERT_EQ( mkfifo( ( m_root / "a" / "fifo" ).c_str(), 0600 ), 0 ) << strerror( errno );
    // Binding creates the socket's file, and closing the descriptor does not remove it, so the
    // file is still there for the checks below.
    const int   listening = socket( AF_UNIX, SOCK_STREAM, 0 );
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = ( m_root / "a" / "sock" ).string();
    // sun_path is a short fixed array. The size must be strictly smaller, since the copy below
    // takes the terminating NUL too; a very long temporary folder fails here instead of
    // overrunning the array.
    ASSERT_LT( socketPath.size(), sizeof address.sun_path );
    std::memcpy( address.sun_path, socketPath.c_str(), socketPath.size() + 1 );
    ASSERT_EQ( bind( listening, reinterpret_cast<sockaddr*>( &address ), sizeof address ), 0 );
    ::close( listening );
    // Making a device node needs privileges; a link to the existing /dev/null does not.
    fs::create_symlink( "/dev/null", m_root / "a" / "null" );

    // "a/fifo/x" uses the FIFO as a folder, which must fail as well, also when missing parts are
    // allowed.
    for( const std::string path : { "a/fifo", "a/sock", "a/fifo/x" } )
        for( const bool allowMissing : { false, true } )
        {
            SCOPED_TRACE( path + ( allowMissing ? " (missing allowed)" : "" ) );
            EXPECT_TRUE( ZvrResolveInside( m_root, path, allowMissing ).empty() );
            EXPECT_TRUE( ZvrResolveForReplace( m_root, path, allowMissing ).empty() );
        }
    EXPECT_TRUE( ZvrResolveInside( m_root, "a/null", false ).empty() );
    // A regular file in the same folder still resolves, so the refusals come from the kind of file
    // and not from the folder.
    EXPECT_EQ( ZvrResolveInside( m_root, "a/b.txt", false ), m_root / "a" / "b.txt" );
}


TEST_F( RESOLVE_INSIDE, RootItselfMayBeALink )
{
    fs::create_directory_symlink( m_root, m_dir / "rootlink" );
    // The rule against links holds for the parts below the root, not for the root itself. The
    // result keeps the root as the caller spelled it and is not rewritten to the link's target.
    EXPECT_EQ( ZvrResolveInside( m_dir / "rootlink", "a/b.txt", false ),
               m_dir / "rootlink" / "a" / "b.txt" );
}


TEST_F( RESOLVE_INSIDE, TextThatIsNotUtf8CannotBecomeAPath )
{
    // The byte 0xff passes the textual checks, so the failure comes later and as an exception, not
    // as the empty path. Callers that pass on text from outside must be ready for both.
    EXPECT_THROW( ZvrResolveInside( m_root, "a/\xff.txt", true ), std::invalid_argument );
}


TEST_F( RESOLVE_INSIDE, BindMountIsAnotherTreeWhereTheMachineAllowsOne )
{
    fs::create_directories( m_root / "mounted" );

    // Mounting needs privileges that a normal test run lacks, so a failure here skips the test.
    if( ::mount( ( m_dir / "outside" ).c_str(), ( m_root / "mounted" ).c_str(), nullptr, MS_BIND,
                 nullptr )
        != 0 )
        GTEST_SKIP() << "this machine does not let the test bind-mount";

    // Both paths are resolved while the mount is in place and judged after it is gone, so a failed
    // expectation leaves no mount behind.
    const fs::path inside = ZvrResolveInside( m_root, "mounted/secret.txt", false );
    const fs::path missing = ZvrResolveInside( m_root, "mounted/new.txt", true );
    ::umount( ( m_root / "mounted" ).c_str() );

    EXPECT_TRUE( inside.empty() ) << inside;
    EXPECT_TRUE( missing.empty() ) << missing;
    // The same path resolves once the mount is gone, which shows that the mount caused the
    // refusal.
    EXPECT_EQ( ZvrResolveInside( m_root, "mounted/new.txt", true ), m_root / "mounted/new.txt" );
}


TEST( WORKSPACE_PATHS, SamePathComparesSpellingsNotPlaces )
{
    struct CASE
    {
        std::string a;
        std::string b;
        bool        same;
    };

    // An empty path equals nothing, not even another empty one. Letter case, backslashes, doubled
    // or trailing slashes and "." parts do not count, but ".." is not worked out, since with a
    // link before it the text alone cannot tell where it leads. The UTF-8 literals are split
    // because "b" is a hex digit and would be read into the escape before it.
    const std::vector<CASE> cases = {
        { "", "", false },
        { "", "/designs", false },
        { "/designs", "", false },
        { "/Designs/Board", "/designs/./board/", true },
        { "/designs\\board", "/designs/board", true },
        { "/designs//board", "/designs/board", true },
        { "/designs/x/../board", "/designs/board", false },
        { "/\xc3\x84"
          "b",
          "/\xc3\xa4"
          "b",
          false }, // only ASCII letters fold
        { "designs", "/designs", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.a + " | " + c.b );
        EXPECT_EQ( ZvrSamePath( c.a, c.b ), c.same );
    }

    EXPECT_EQ( ZvrNormalPath( "/Designs//x/./Y/" ), "/designs/x/y" );
}


TEST( WORKSPACE_PATHS, NearestExistingFolderClimbsToWhatExists )
{
    TEMP_DIR dir;
    fs::create_directories( dir / "ws" );
    fs::create_directory_symlink( dir / "ws", dir / "wslink" );

    // "file", "deeper" and "new" do not exist, so the climb stops at "ws". The expected side is
    // canonical too, because the temporary folder may itself lie behind a link.
    EXPECT_EQ( ZvrNearestExistingFolder( dir / "ws" / "new" / "deeper" / "file" ),
               fs::canonical( dir / "ws" ) );
    EXPECT_EQ( ZvrNearestExistingFolder( dir / "wslink" / "new" / "file" ),
               fs::canonical( dir / "ws" ) );
    // With no part existing the climb ends at the file system's root and not in an empty path.
    EXPECT_EQ( ZvrNearestExistingFolder( "/no-such-root-folder/x/y" ), fs::path( "/" ) );
}


TEST( WORKSPACE_PATHS, FolderAndItemTextsOfRepositoryPaths )
{
    EXPECT_EQ( ZvrParentFolder( "a/b/c.x" ), "a/b" );
    EXPECT_EQ( ZvrParentFolder( "c.x" ), "" );

    // The folder must match as whole parts: "boardsx/y" begins with the text "boards" but is not
    // in it. Empty is the answer for "not inside", and the folder itself counts as that. An empty
    // folder stands for the top of the repository.
    EXPECT_EQ( ZvrPathInFolder( "boards", "boards/amp/x" ), "amp/x" );
    EXPECT_EQ( ZvrPathInFolder( "boards", "boardsx/y" ), "" );
    EXPECT_EQ( ZvrPathInFolder( "boards", "boards" ), "" );
    EXPECT_EQ( ZvrPathInFolder( "", "x" ), "x" );
    EXPECT_EQ( ZvrPathInFolder( "", "a\\x" ), "" );

    // The file must lie directly in the folder, and its extension is compared with letter case.
    EXPECT_TRUE( ZvrIsProjectFile( "ws", "ws/ws.ostrel_pro" ) );
    EXPECT_FALSE( ZvrIsProjectFile( "ws", "ws/sub/ws.ostrel_pro" ) );
    EXPECT_FALSE( ZvrIsProjectFile( "ws", "ws/ws.OSTREL_PRO" ) );
    EXPECT_TRUE( ZvrIsProjectFile( "", "top.ostrel_pro" ) );
}


TEST( WORKSPACE_PATHS, RepositoryPathOfAWorkspaceRelativePath )
{
    struct CASE
    {
        std::string                folder;
        std::string                relative;
        // No value means that the text itself is refused. An empty text means that it is well
        // formed but leads to no file in the repository.
        std::optional<std::string> expected;
    };

    // Each leading ".." drops one part of the folder: from "boards/amp", "../../x" gives "x", and
    // a third ".." would leave the repository, which gives the empty text. A ".." after a name, as
    // in "../a/../../b", is refused outright.
    const std::vector<CASE> cases = {
        { "boards/amp", "amp.ostrel_sch", "boards/amp/amp.ostrel_sch" },
        { "boards/amp", "../lib/a.ostrel_sym", "boards/lib/a.ostrel_sym" },
        { "boards/amp", "../../x", "x" },
        { "boards/amp", "../../../x", "" },
        { "boards/amp", "./x", std::nullopt },
        { "boards/amp", "..", "" },
        { "boards/amp", "../..", "" },
        { "", "../x", "" },
        { "ws", "..", "" },
        { "ws", "", std::nullopt },
        { "ws", "a//b", std::nullopt },
        { "ws", "../a/../../b", std::nullopt },
        { "ws", "..\\x", std::nullopt },
        { "ws", std::string( "a\0/b", 4 ), std::nullopt },
        { "ws", "/etc/passwd", std::nullopt },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.folder + " + " + c.relative );
        EXPECT_EQ( ZvrRepositoryPath( c.folder, c.relative ), c.expected );
    }
}


// Ids and paths a hostile client might send: none resolves outside the
// tree, and looking at them changes nothing on disk.
TEST_F( RESOLVE_INSIDE, HostileIdsResolveToNothingOutsideTheTree )
{
    // The length of 22 keeps the text after the NUL; read as a C string it would end at the
    // existing "a/b.txt". The 5000 letters exceed the usual limit for one file name.
    const std::vector<std::string> hostile = {
        "..",
        "../outside/secret.txt",
        "a/../../outside/secret.txt",
        "/etc/passwd",
        "//etc/passwd",
        "a\\..\\..\\outside\\secret.txt",
        "out/secret.txt",
        "out/../../outside/secret.txt",
        "secret.txt",
        std::string( "a/b.txt\0/../../outside", 22 ),
        ".git/config",
        ".GIT/HEAD",
        "git~1/config",
        "a/./b.txt",
        "a//b.txt",
        "C:/Windows/win.ini",
        "c:secret",
        std::string( 5000, 'x' ) + "/y",
        "%2e%2e/outside/secret.txt",
    };

    // The snapshot covers the temporary folder and not just the root, so a change in "outside"
    // would show too.
    const auto before = Snapshot( m_dir.Path() );

    for( const std::string& id : hostile )
    {
        SCOPED_TRACE( id.substr( 0, 60 ) );

        for( const bool allowMissing : { false, true } )
        {
            const fs::path resolved = ZvrResolveInside( m_root, id, allowMissing );

            if( !resolved.empty() )
            {
                // Only names that really are inside may come back.
                const std::string text = resolved.lexically_normal().string();
                // The slash at the end matters: without it a sibling such as "root2" would pass as
                // lying inside "root".
                EXPECT_TRUE( text.starts_with( m_root.string() + "/" ) ) << text;
                EXPECT_EQ( text.find( "/../" ), std::string::npos );
            }
        }

        // All three answers are fine here: refused text, no file in the repository, or a path that
        // passes the relative check.
        const std::optional<std::string> repoPath = ZvrRepositoryPath( "ws", id );
        EXPECT_TRUE( !repoPath || repoPath->empty() || ZvrIsSafeRelativePath( *repoPath ) );
    }

    EXPECT_EQ( Snapshot( m_dir.Path() ), before );
}

} // namespace
} // namespace zvr_git_test
