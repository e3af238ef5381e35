// Scans of a library repository made with the git command line (symbol
// files and folders, a footprint folder, links, hidden folders and a
// submodule entry) and of a copy of it on disk with CR LF files, links, a
// nested repository and a folder outside it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "plugins/zvr/git/libraries/zvr_library_bytes.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "tests/support/git_backend_environment.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"

namespace fs = std::filesystem;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::WriteFile;

namespace
{

// Builds small git repositories on disk and checks that library scans find the right libraries,
// members, texts, links and errors in them. A fixture shared by the larger group of tests creates
// a committed library and an edited clone of it once, and those tests compare scan results with
// the literals written into both. Tests that need to change files or timestamps build a repository
// or clone of their own, so the shared pair stays as it was made. The last group checks when a
// scan may take a file's text from the git index and when it must read and filter the file itself.
const std::string BASIC = "(lib\n  (version 20240101)\n  (symbol R (pin 1))\n  (symbol C)\n)\n";
const std::string FOLDER = "lib/Passive.ostrel_symdir";
const std::string FIRST = FOLDER + "/a.ostrel_sym";
const std::string SECOND = FOLDER + "/b.ostrel_sym";
const std::string FOOTPRINTS = "lib/Res.ostrel_fpdir";
const std::string R_0603 = FOOTPRINTS + "/R_0603.ostrel_mod";

// Reduces a map to its ids, so that a test can state which members or files were recorded without
// spelling out their texts.
std::set<std::string> keysOf( const std::map<std::string, std::string>& aMap )
{
    std::set<std::string> keys;

    for( const auto& [key, value] : aMap )
        keys.insert( key );

    return keys;
}


// Puts a CR before each LF, so "a\nb" becomes "a\r\nb". Input must have plain LF ends, since an
// existing CR LF would come out as CR CR LF.
std::string crlf( const std::string& aText )
{
    std::string out;

    for( char c : aText )
    {
        if( c == '\n' )
            out += '\r';

        out += c;
    }

    return out;
}


// The caller owns the handle and must free it. A failed open is reported without stopping the test
// and leaves the handle null, which git_repository_free accepts.
git_repository* openRepository( const fs::path& aPath )
{
    git_repository* repo = nullptr;
    EXPECT_EQ( 0, git_repository_open( &repo, aPath.c_str() ) ) << aPath;
    return repo;
}


// The library repository, its copy and a folder beside the copy, made once
// for all the tests of the program: the scans only read them.
class LIBRARY_TREES
{
public:
    // The order matters: the copy is cloned from the finished library commit, and the handles are
    // opened only after the last change to either repository.
    LIBRARY_TREES()
    {
        makeLibrary();
        makeCopy();
        library = openRepository( libraryPath );
        copy = openRepository( copyPath );
    }

    // The handles are freed in the destructor's body, which runs before the members, and with them
    // the temporary folder, are destroyed.
    ~LIBRARY_TREES()
    {
        git_repository_free( library );
        git_repository_free( copy );
    }

    // Must stay the first member, because the initializers of the paths below use it and members
    // are initialized in declaration order.
    ostrel_test::TEMP_DIR dir;
    fs::path              libraryPath = dir / "library";
    fs::path              copyPath = dir / "copy";
    fs::path              outsidePath = dir / "outside";
    // The id of the library's single commit, which the tests pass to the tree scans as the commit
    // to read.
    std::string           head;
    std::string           submoduleCommit;
    git_repository*       library = nullptr;
    git_repository*       copy = nullptr;

private:
    void makeLibrary()
    {
        // This repository serves only to supply a genuine commit id for the submodule entry. The
        // library's own object store never receives that commit.
        ostrel_test::MakeRepo( dir / "other", { { "x.txt", "x\n" } } );
        submoduleCommit = GitOut( dir / "other", { "rev-parse", "HEAD" } );

        // Symbol R stands in both files of the symbol folder, which gives the duplicate that
        // several tests expect, while L stands in the first alone. The file in the sub folder, the
        // text file and the two hidden folders hold things a scan has to pass over.
        ostrel_test::MakeRepo(
                libraryPath,
                { { "Basic.ostrel_sym", BASIC },
                  { FIRST, "(lib\n  (version 20240101)\n  (symbol R (from a))\n  (symbol L)\n)\n" },
                  { SECOND, "(lib\n  (version 20240101)\n  (symbol R (from b))\n)\n" },
                  { FOLDER + "/sub/c.ostrel_sym", "(lib (symbol Deep))\n" },
                  { FOLDER + "/notes.txt", "not a member\n" },
                  { R_0603, "(footprint R_0603)\n" },
                  { FOOTPRINTS + "/R_0805.ostrel_mod", "(footprint R_0805)\n" },
                  { ".hidden/Secret.ostrel_sym", "(lib (symbol S))\n" },
                  { "lib/.cache/Cached.ostrel_sym", "(lib (symbol K))\n" } },
                false );

        // A link target resolves from the folder of the link. These two links lie at the
        // repository root, so root-relative paths work as targets.
        fs::create_symlink( "Basic.ostrel_sym", libraryPath / "Linked.ostrel_sym" );
        fs::create_symlink( FOOTPRINTS, libraryPath / "LinkDir.ostrel_fpdir" );
        Git( libraryPath, { "add", "-A" } );
        // Mode 160000 marks a submodule entry, which is written straight into the index without a
        // folder on disk. It has to follow the add above, because "add -A" would stage the absent
        // path as a deletion.
        Git( libraryPath, { "update-index", "--add", "--cacheinfo",
                            "160000," + submoduleCommit + ",Sub.ostrel_sym" } );
        Git( libraryPath, { "commit", "-q", "-m", "libraries" } );
        head = GitOut( libraryPath, { "rev-parse", "HEAD" } );
    }

    void makeCopy()
    {
        // The clone brings along the committed links and hidden folders, and git leaves an empty
        // folder at the submodule entry. What follows changes only the working files, so the
        // copy's commit still equals the library's.
        Git( dir.Path(), { "clone", "-q", libraryPath.string(), copyPath.string() } );

        // Edits of the user, saved with CR LF line ends.
        WriteFile( copyPath / "Basic.ostrel_sym", crlf( "(lib\n  (version 20240101)\n  (symbol R "
                                                        "(pin 1))\n  (symbol C (changed))\n)\n" ) );
        WriteFile( copyPath / R_0603, crlf( "(footprint R_0603 (edited))\n" ) );

        // A link in a symbol folder, a nested repository, and a folder
        // outside the copy that a link and hostile paths lead to.
        fs::create_symlink( "../../Basic.ostrel_sym", copyPath / FOLDER / "z.ostrel_sym" );
        WriteFile( copyPath / "nested" / "Inner.ostrel_sym", "(lib (symbol I))\n" );
        // The init gives the folder a .git of its own, which is what makes it a nested repository
        // instead of an ordinary untracked folder.
        Git( copyPath / "nested", { "init", "-q" } );
        // The name EVIL occurs nowhere else, so finding it in a scan would prove that the scan had
        // left the copy.
        WriteFile( outsidePath / "Evil.ostrel_symdir" / "x.ostrel_sym", "(lib (symbol EVIL))\n" );
        fs::create_symlink( outsidePath / "Evil.ostrel_symdir", copyPath / "Escape.ostrel_symdir" );

        // A hidden folder is never entered, so a link inside it goes unseen.
        fs::create_symlink( "../lib/Res.ostrel_fpdir",
                            copyPath / ".hidden" / "Hidden.ostrel_fpdir" );
    }
};


// A clone of a one-footprint library with the byte-exact settings the
// program gives its copies. The footprint's committed text holds an
// expanded "$Id" keyword, which git's ident filter, once an attribute asks
// for it, collapses on the way into the repository: a scan that takes the
// file for its index blob without filtering tells itself apart.
class BYTE_EXACT_COPY
{
public:
    static inline const std::string FOOTPRINT = FOOTPRINTS + "/R.ostrel_mod";
    static inline const std::string COMMITTED = "(footprint R (descr \"$Id: 1234 $\"))\n";
    // The committed text after the ident filter: "$Id: 1234 $" has shrunk to "$Id$" and the rest
    // is the same.
    static inline const std::string FILTERED = "(footprint R (descr \"$Id$\"))\n";

    BYTE_EXACT_COPY()
    {
        ostrel_test::MakeRepo( dir / "library", { { FOOTPRINT, COMMITTED } } );
        Git( dir.Path(), { "clone", "-q", ( dir / "library" ).string(), root.string() } );
        // utimensat can set a file's modification time but not its change time. With change times
        // trusted, each later write or setTime would show up as a difference in the stat data,
        // whatever modification time was restored.
        Git( root, { "config", "core.trustctime", "false" } );

        git_repository* settings = openRepository( root );
        EXPECT_EQ( 0, ZvrSetByteExactConfig( settings ) );
        git_repository_free( settings );

        // The checkout and the index may share an instant, for which git
        // keeps no stat data; recorded again later, the file's stat data
        // is older than the index.
        setTime( root / FOOTPRINT, time( nullptr ) - 10 );
        // The refresh copies the file's time into the index entry, so it must come after setTime.
        // The entry then lies about ten seconds before the index file's own time.
        Git( root, { "update-index", "--refresh" } );
    }

    ~BYTE_EXACT_COPY() { git_repository_free( repo ); }

    // The repository handle, opened once the test has set the copy up.
    git_repository* Repo()
    {
        // The first call opens the handle and later calls return the same one. A test must
        // therefore finish its changes to attributes and index before the first call.
        if( !repo )
            repo = openRepository( root );

        return repo;
    }

    // The seconds of the index entry's modification time, read through a
    // handle of its own, as the program opens the copy anew for a request.
    time_t EntryTime( const std::string& aPath )
    {
        git_repository* reader = openRepository( root );
        git_index*      index = nullptr;
        EXPECT_EQ( 0, git_repository_index( &index, reader ) );
        // Stage 0 is the normal, unconflicted entry. The entry belongs to the index, so its
        // seconds are copied out before the index is freed; a path with no entry gives 0.
        const git_index_entry* entry = git_index_get_bypath( index, aPath.c_str(), 0 );
        const time_t           seconds = entry ? entry->mtime.seconds : 0;
        git_index_free( index );
        git_repository_free( reader );
        return seconds;
    }

    // Sets both access and modification time to a whole second with zero nanoseconds, so the
    // seconds that EntryTime returns are enough to restore the time exactly. The function returns
    // void because ASSERT_EQ needs that, and a failure there leaves only this function, not the
    // calling test.
    static void setTime( const fs::path& aPath, time_t aSeconds )
    {
        const timespec times[2] = { { aSeconds, 0 }, { aSeconds, 0 } };
        ASSERT_EQ( 0, utimensat( AT_FDCWD, aPath.c_str(), times, 0 ) ) << aPath;
    }

    ostrel_test::TEMP_DIR dir;
    fs::path              root = dir / "copy";
    git_repository*       repo = nullptr;
};


// The scans reach git through the process-wide back end, as in the program.
const auto* const backendEnvironment =
        ::testing::AddGlobalTestEnvironment( new ostrel_test::GIT_BACKEND_ENVIRONMENT );


// The trees are made in SetUpTestSuite, not in a static initializer, because googletest sets up
// global environments before any suite, and opening the repositories needs the back end. For the
// same reason they are released at the end of the suite, before the environments are torn down.
class SCAN_TEST : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_trees = std::make_unique<LIBRARY_TREES>(); }
    static void TearDownTestSuite() { s_trees.reset(); }

    // Valid only between suite set-up and tear-down, since the pointer is dereferenced unchecked.
    static LIBRARY_TREES& Trees() { return *s_trees; }

    static inline std::unique_ptr<LIBRARY_TREES> s_trees;
};

} // namespace


TEST_F( SCAN_TEST, ContentAtRecordsLibraryFilesAndPassesOverHiddenFoldersLinksAndSubmodules )
{
    const CONTENT content = contentAt( Trees().library, Trees().head, "", false );

    EXPECT_EQ( "", content.error );
    // Neither the symbol file in the folder library's sub folder nor the ones under .hidden and
    // lib/.cache become libraries, and the submodule entry does not either, although its name ends
    // like a symbol file.
    EXPECT_EQ( ( std::map<std::string, int>{ { "Basic.ostrel_sym", LIBRARY_KIND_SYMBOLS },
                                             { FOLDER, LIBRARY_KIND_SYMBOLS },
                                             { FOOTPRINTS, LIBRARY_KIND_FOOTPRINTS } } ),
               content.libraries );
    EXPECT_EQ( ( std::set<std::string>{ "Basic.ostrel_sym#C", "Basic.ostrel_sym#R", FOLDER + "#L",
                                        FOLDER + "#R", FOOTPRINTS + "#R_0603",
                                        FOOTPRINTS + "#R_0805" } ),
               keysOf( content.texts ) );
    // A link at a library file is recorded unread; one named like a folder
    // library is no library file of the tree.
    EXPECT_EQ( std::set<std::string>{ "Linked.ostrel_sym" }, content.links );
    // Whole file texts are kept for symbol files only, where a member is a part of its file. A
    // footprint's member text is already the entire file.
    EXPECT_EQ( ( std::set<std::string>{ "Basic.ostrel_sym", FIRST, SECOND } ),
               keysOf( content.fileTexts ) );
    // R is in both files, and the one that comes first in tree order, a before b, supplies the
    // text. The second holder is kept as a duplicate instead of replacing it.
    EXPECT_EQ( "(symbol R (from a))", content.textOf( FOLDER + "#R" ) );
    EXPECT_EQ( FOLDER + " holds R in both " + FIRST + " and " + SECOND,
               content.duplicateText( "" ) );
}


TEST_F( SCAN_TEST, ContentAtWithNamesOnlyReadsNoBlob )
{
    const CONTENT names = contentAt( Trees().library, Trees().head, "", true );
    const CONTENT full = contentAt( Trees().library, Trees().head, "", false );

    // Libraries and links follow from the tree entries alone, so both modes must agree on them,
    // while the texts, which need blobs, stay empty.
    EXPECT_EQ( full.libraries, names.libraries );
    EXPECT_EQ( full.links, names.links );
    EXPECT_TRUE( names.texts.empty() );
    EXPECT_TRUE( names.fileTexts.empty() );
    EXPECT_EQ( "", names.error );
}


TEST_F( SCAN_TEST, ContentAtOfASubtreeKeepsPathsFromTheRepositoryRoot )
{
    const CONTENT content = contentAt( Trees().library, Trees().head, FOOTPRINTS, false );

    EXPECT_EQ( "", content.error );
    EXPECT_EQ( ( std::map<std::string, int>{ { FOOTPRINTS, LIBRARY_KIND_FOOTPRINTS } } ),
               content.libraries );
    // The subtree only limits where the walk starts: ids and file paths still begin with "lib/",
    // so results of partial and full scans can be compared directly.
    EXPECT_EQ( R_0603, content.fileOf( FOOTPRINTS + "#R_0603" ) );
    EXPECT_EQ( "(footprint R_0603)\n", content.textOf( FOOTPRINTS + "#R_0603" ) );
}


TEST_F( SCAN_TEST, ContentAtTellsAnEmptyCommitFromAWalkThatFails )
{
    // An empty commit id stands for a library with nothing in it and is no failure, unlike a
    // commit or folder that cannot be found.
    const CONTENT none = contentAt( Trees().library, "", "", false );
    EXPECT_TRUE( none.libraries.empty() );
    EXPECT_EQ( "", none.error );

    // The first path does not exist, and the second exists but is a file, so there is no tree to
    // walk.
    for( const char* subtree : { "no/such/folder", "Basic.ostrel_sym" } )
    {
        SCOPED_TRACE( subtree );
        const CONTENT failed = contentAt( Trees().library, Trees().head, subtree, false );
        EXPECT_TRUE( failed.error.starts_with( "cannot list the library repository: " ) )
                << failed.error;
    }

    // Forty hex digits make a well-formed id, but no object in this repository has it, so the walk
    // fails.
    const CONTENT unknown = contentAt( Trees().library, std::string( 40, '1' ), "", false );
    EXPECT_TRUE( unknown.error.starts_with( "cannot list the library repository: " ) )
            << unknown.error;
}


TEST_F( SCAN_TEST, ContentAtStopsAfterTheFileItReadWhenTheRequestIsCancelled )
{
    // The flag is already set when the scan begins, so the result does not depend on timing. The
    // scan takes no cancel argument and sees the flag through the scope object, which must be
    // alive during the call.
    auto             flag = std::make_shared<std::atomic<bool>>( true );
    ZVR_CANCEL_SCOPE scope( flag );
    const CONTENT    content = contentAt( Trees().library, Trees().head, "", false );

    // The first library file in tree order is read, nothing after it, and
    // the cancellation is no error of the scan.
    EXPECT_EQ( ( std::set<std::string>{ "Basic.ostrel_sym#C", "Basic.ostrel_sym#R" } ),
               keysOf( content.texts ) );
    EXPECT_EQ( "", content.error );
}


TEST_F( SCAN_TEST, CopyContentRecordsEditsWithLfLineEndsAndLinksUnread )
{
    const CONTENT copy = copyContent( Trees().copy, Trees().copyPath, false, "" );

    EXPECT_EQ( "", copy.error );
    EXPECT_EQ( ( std::map<std::string, int>{ { "Basic.ostrel_sym", LIBRARY_KIND_SYMBOLS },
                                             { FOLDER, LIBRARY_KIND_SYMBOLS },
                                             { FOOTPRINTS, LIBRARY_KIND_FOOTPRINTS } } ),
               copy.libraries );
    // Unlike the scan of a commit, the scan of the disk also records links named like folder
    // libraries, here Escape and LinkDir. The link inside .hidden is absent.
    EXPECT_EQ( ( std::set<std::string>{ "Escape.ostrel_symdir", "LinkDir.ostrel_fpdir",
                                        "Linked.ostrel_sym", FOLDER + "/z.ostrel_sym" } ),
               copy.links );
    EXPECT_EQ( "(symbol C (changed))", copy.textOf( "Basic.ostrel_sym#C" ) );
    EXPECT_EQ( "(footprint R_0603 (edited))\n", copy.textOf( FOOTPRINTS + "#R_0603" ) );
    // The file on disk has CR LF ends, yet its text is recorded with LF, so that an edit does not
    // make each line look changed against the commit.
    EXPECT_EQ( "(lib\n  (version 20240101)\n  (symbol R (pin 1))\n  (symbol C (changed))\n)\n",
               copy.fileText( "Basic.ostrel_sym" ) );

    // Nothing of the nested repository, the hidden folder, the submodule's
    // empty folder or the folder behind the link.
    for( const auto& [id, file] : copy.files )
    {
        SCOPED_TRACE( id );
        // A member from the nested repository, .hidden, the submodule's folder or the escaping
        // link would have a path starting otherwise. One from lib/.cache would pass here, but it
        // would have added a library to the map compared above.
        EXPECT_TRUE( file.starts_with( "Basic" ) || file.starts_with( "lib/" ) );
        EXPECT_EQ( std::string::npos, file.find( "/sub/" ) );
    }

    const CONTENT names = copyContent( Trees().copy, Trees().copyPath, true, "" );
    EXPECT_EQ( copy.libraries, names.libraries );
    EXPECT_EQ( copy.links, names.links );
    EXPECT_TRUE( names.texts.empty() );
}


TEST_F( SCAN_TEST, CopyContentOfASubfolderKeepsPathsFromTheCopyRoot )
{
    const CONTENT part = copyContent( Trees().copy, Trees().copyPath, false, FOLDER );

    EXPECT_EQ( "", part.error );
    EXPECT_EQ( ( std::map<std::string, int>{ { FOLDER, LIBRARY_KIND_SYMBOLS } } ), part.libraries );
    EXPECT_EQ( FIRST, part.fileOf( FOLDER + "#R" ) );
    // With a duplicate, fileOf names the first holder while filesOf lists each holder in path
    // order.
    EXPECT_EQ( ( std::vector<std::string>{ FIRST, SECOND } ), part.filesOf( FOLDER + "#R" ) );
    EXPECT_EQ( std::set<std::string>{ FOLDER + "/z.ostrel_sym" }, part.links );
}


TEST_F( SCAN_TEST, CopyContentNeverLeavesTheCopyForAHostileSubfolder )
{
    struct CASE
    {
        std::string subfolder;
        bool        refused; // an error is recorded; else the link is
    };

    // The second path enters lib and climbs two levels, which ends beside the copy. The NUL case
    // gives its length explicitly, because a plain literal would end at "lib" and name a harmless
    // folder. The last path lies inside the copy but is itself a link, so it is recorded as one
    // and not entered.
    const std::vector<CASE> cases = {
        { "../outside/Evil.ostrel_symdir", true },
        { "lib/../../outside/Evil.ostrel_symdir", true },
        { Trees().outsidePath.string() + "/Evil.ostrel_symdir", true },
        { "lib\\..\\..\\outside", true },
        { std::string( "lib\0x", 5 ), true },
        { ".git", true },
        { "Escape.ostrel_symdir", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.subfolder );
        const CONTENT scan = copyContent( Trees().copy, Trees().copyPath, false, c.subfolder );

        EXPECT_TRUE( scan.texts.empty() );
        EXPECT_TRUE( scan.libraries.empty() );

        if( c.refused )
        {
            EXPECT_TRUE( scan.error.starts_with( "cannot list " + Trees().copyPath.string()
                                                 + ": unsafe folder " ) )
                    << scan.error;
        }
        else
        {
            EXPECT_EQ( "", scan.error );
            EXPECT_EQ( std::set<std::string>{ c.subfolder }, scan.links );
        }
    }
}


TEST_F( SCAN_TEST, CopyContentOfAMissingSubfolderSaysItCannotList )
{
    const CONTENT scan =
            copyContent( Trees().copy, Trees().copyPath, false, "no/such.ostrel_fpdir" );

    // Only the start of the message is compared, as the reason after it may come from the system.
    EXPECT_TRUE( scan.error.starts_with( "cannot list " + Trees().copyPath.string() + ": " ) )
            << scan.error;
}


TEST_F( SCAN_TEST, ReadCommittedFormFiltersTowardsTheObjectStoreAndRefusesLinksAndEscapes )
{
    ostrel_test::TEMP_DIR dir;
    const fs::path        root = dir / "crlf";
    // With eol=crlf git writes CR LF on checkout and turns it back into LF on the way into the
    // object store. Getting LF below thus shows the direction in which the filter ran.
    ostrel_test::MakeRepo( root, { { ".gitattributes", "*.ostrel_mod text eol=crlf\n" } } );
    WriteFile( root / "F.ostrel_fpdir" / "A.ostrel_mod", "(footprint A\r\n  (x))\r\n" );
    fs::create_symlink( "F.ostrel_fpdir/A.ostrel_mod", root / "link.ostrel_mod" );
    WriteFile( dir / "secret.ostrel_mod", "secret" );

    git_repository* repo = openRepository( root );

    // The footprint was written after the repository was made and never added, so the committed
    // form comes from the working file and does not need an index entry.
    EXPECT_EQ( "(footprint A\n  (x))\n",
               readCommittedForm( repo, root, "F.ostrel_fpdir/A.ostrel_mod" ) );

    // In turn a link to a readable file, an existing file outside the root, a missing file and a
    // folder: each gives no value.
    for( const char* rel :
         { "link.ostrel_mod", "../secret.ostrel_mod", "missing.ostrel_mod", "F.ostrel_fpdir" } )
    {
        SCOPED_TRACE( rel );
        EXPECT_EQ( std::nullopt, readCommittedForm( repo, root, rel ) );
    }

    git_repository_free( repo );
}


TEST_F( SCAN_TEST, LibraryContentAtReadsOneLibraryAndNothingElse )
{
    struct CASE
    {
        std::string           library;
        std::set<std::string> files;
    };

    // The cases with no files cover links, a submodule entry, a hidden file, a plain folder and an
    // absent path. None of them is an error, so a caller sees an empty library instead.
    const std::vector<CASE> cases = {
        { "Basic.ostrel_sym", { "Basic.ostrel_sym" } },
        { FOLDER, { FIRST, SECOND } },
        { FOOTPRINTS, { R_0603, FOOTPRINTS + "/R_0805.ostrel_mod" } },
        { "Linked.ostrel_sym", {} },
        { "LinkDir.ostrel_fpdir", {} },
        { "Sub.ostrel_sym", {} },
        { ".hidden/Secret.ostrel_sym", {} },
        { "lib", {} },
        { "missing.ostrel_sym", {} },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.library );
        const CONTENT content = libraryContentAt( Trees().library, Trees().head, c.library );
        std::set<std::string> files;

        for( const auto& [id, file] : content.files )
            files.insert( file );

        // The files map names one file per member, the first holder. The second symbol file holds
        // nothing but the duplicate R, so it turns up only among the duplicates.
        for( const auto& [id, holders] : content.duplicates )
        {
            for( const auto& [file, text] : holders )
                files.insert( file );
        }

        EXPECT_EQ( c.files, files );
        EXPECT_EQ( "", content.error );
    }
}


TEST_F( SCAN_TEST, MemberContentAtReadsWhatCanHoldTheMember )
{
    const CONTENT symbol = memberContentAt( Trees().library, Trees().head, FOLDER + "#L" );
    // A symbol's name does not tell which file of the folder holds it, so both are read even
    // though L is only in the first. A footprint's file is named after it, so below one file is
    // enough.
    EXPECT_EQ( ( std::set<std::string>{ FIRST, SECOND } ), keysOf( symbol.fileTexts ) );
    EXPECT_EQ( FIRST, symbol.fileOf( FOLDER + "#L" ) );

    const CONTENT footprint =
            memberContentAt( Trees().library, Trees().head, FOOTPRINTS + "#R_0603" );
    EXPECT_EQ( std::set<std::string>{ FOOTPRINTS + "#R_0603" }, keysOf( footprint.texts ) );

    const CONTENT basic = memberContentAt( Trees().library, Trees().head, "Basic.ostrel_sym#C" );
    EXPECT_EQ( "(symbol C)", basic.textOf( "Basic.ostrel_sym#C" ) );

    // An absent footprint, a submodule entry, an id without "#" and a link each answer with no
    // text and no error.
    for( const std::string& id :
         std::vector<std::string>{ FOOTPRINTS + "#R_9999", "Sub.ostrel_sym#R", "nothing at all",
                                   "Linked.ostrel_sym#R" } )
    {
        SCOPED_TRACE( id );
        const CONTENT none = memberContentAt( Trees().library, Trees().head, id );
        EXPECT_EQ( std::nullopt, none.textOf( id ) );
        EXPECT_EQ( "", none.error );
    }
}


TEST_F( SCAN_TEST, CheckCopyLinksRefusesALinkWhereTheLibraryKeepsALibraryOrMember )
{
    ostrel_test::TEMP_DIR dir;
    const fs::path        copyPath = dir / "copy";
    Git( dir.Path(), { "clone", "-q", Trees().libraryPath.string(), copyPath.string() } );
    // The real folder moves out and a link to it takes its place. The files behind the link are
    // unchanged, so the refusal can come only from the link.
    fs::rename( copyPath / FOOTPRINTS, dir / "moved.ostrel_fpdir" );
    fs::create_symlink( dir / "moved.ostrel_fpdir", copyPath / FOOTPRINTS );

    git_repository* repo = openRepository( copyPath );
    const CONTENT   library = contentAt( Trees().library, Trees().head, "", false );
    const CONTENT   linked = copyContent( repo, copyPath, false, "" );
    git_repository_free( repo );

    // Stops here if the scan did not record the link, since the check below would then have
    // nothing to refuse.
    ASSERT_TRUE( linked.links.count( FOOTPRINTS ) );
    const auto refused = checkCopyLinks( library, linked );
    EXPECT_ZVR_CODE( refused, CONFLICT );
    EXPECT_EQ( FOOTPRINTS + " is a link in the copy, and links are not followed",
               refused.message() );

    // The links of the fixture's copy stand where the library keeps none,
    // or where it keeps a link itself.
    EXPECT_ZVR_OK(
            checkCopyLinks( library, copyContent( Trees().copy, Trees().copyPath, false, "" ) ) );

    // A link above a member file counts as well.
    CONTENT above;
    // The library has no library named "lib", but both of its folder libraries lie below that
    // path, so a link there would stand in for them.
    above.links = { "lib" };
    EXPECT_ZVR_CODE( checkCopyLinks( library, above ), CONFLICT );
}


TEST_F( SCAN_TEST, ContentProblemAnswersTheFirstErrorOrDuplicate )
{
    CONTENT clean;
    clean.addFile( "Basic.ostrel_sym", BASIC );
    CONTENT broken;
    broken.fail( "cannot read x" );
    const CONTENT duplicated = contentAt( Trees().library, Trees().head, FOLDER, false );

    EXPECT_ZVR_OK( contentProblem( { &clean } ) );
    EXPECT_ZVR_OK( contentProblem( {} ) );

    // The order of the scans decides, not the kind of problem: the duplicate comes before the
    // broken scan and is answered, and in the next call the read error comes first. The clean scan
    // is passed over.
    const auto duplicate = contentProblem( { &clean, &duplicated, &broken } );
    EXPECT_ZVR_CODE( duplicate, INTERNAL_ERROR );
    EXPECT_EQ( FOLDER + " holds R in both " + FIRST + " and " + SECOND, duplicate.message() );

    const auto error = contentProblem( { &broken, &duplicated } );
    EXPECT_ZVR_CODE( error, INTERNAL_ERROR );
    EXPECT_EQ( "cannot read x", error.message() );
}


TEST_F( SCAN_TEST, TreeReadsAnswerWhatGitStores )
{
    const auto& t = Trees();
    // Asks the git command line for the expected ids, so the reads are checked against git itself.
    // For a folder such as "lib" the same expression gives the id of its tree.
    auto        blob = [&]( const std::string& aPath ) {
        return GitOut( t.libraryPath, { "rev-parse", "HEAD:" + aPath } );
    };

    // Both files that hold R are listed, because a unit's blobs go by file and not by member. The
    // text file and the sub folder are left out.
    EXPECT_EQ( ( std::map<std::string, std::string>{ { FIRST, blob( FIRST ) },
                                                     { SECOND, blob( SECOND ) } } ),
               unitBlobs( t.library, t.head, FOLDER ) );
    EXPECT_EQ( ( std::map<std::string, std::string>{
                       { "Basic.ostrel_sym", blob( "Basic.ostrel_sym" ) } } ),
               unitBlobs( t.library, t.head, "Basic.ostrel_sym" ) );

    for( const char* unit : { "Linked.ostrel_sym", "Sub.ostrel_sym", "lib", "missing.ostrel_sym" } )
    {
        SCOPED_TRACE( unit );
        EXPECT_TRUE( unitBlobs( t.library, t.head, unit ).empty() );
    }

    EXPECT_EQ( blob( "lib" ), objectIdAt( t.library, t.head, "lib" ) );
    // The id at a submodule entry is the commit it records, which can be answered although this
    // repository does not hold that commit.
    EXPECT_EQ( t.submoduleCommit, objectIdAt( t.library, t.head, "Sub.ostrel_sym" ) );
    EXPECT_EQ( std::nullopt, objectIdAt( t.library, t.head, "missing" ) );

    EXPECT_EQ( BASIC, fileAt( t.library, t.head, "Basic.ostrel_sym" ) );
    // Git stores a link as a blob containing its target, so this read gives the target's path and
    // not the text of the file it leads to. unitBlobs above, in contrast, leaves links out.
    EXPECT_EQ( "Basic.ostrel_sym", fileAt( t.library, t.head, "Linked.ostrel_sym" ) );

    for( const char* path : { "lib", "Sub.ostrel_sym", "missing" } )
    {
        SCOPED_TRACE( path );
        EXPECT_EQ( std::nullopt, fileAt( t.library, t.head, path ) );
    }
}


TEST( COPY_SCAN_TEST, CopyContentFiltersEveryFileThatAnAttributeFileMayConvert )
{
    struct CASE
    {
        std::string                                  name;
        std::function<void( const fs::path& aRoot )> attributes;
        std::string                                  subfolder;
        std::string                                  text; // the footprint's, as scanned
    };

    const std::string       ident = "*.ostrel_mod ident\n";
    // Each attribute file sits in a different place where git looks for one. The index-only case
    // stages the file and then deletes it from disk. The case with a subfolder scans just the
    // footprint folder, so the attribute file above it has to be found outside the part being
    // walked.
    const std::vector<CASE> cases = {
        { "no attribute file", []( const fs::path& ) {}, "", BYTE_EXACT_COPY::COMMITTED },
        { "untracked at the top",
          [&]( const fs::path& aRoot ) { WriteFile( aRoot / ".gitattributes", ident ); }, "",
          BYTE_EXACT_COPY::FILTERED },
        { "in the index only",
          [&]( const fs::path& aRoot ) {
              WriteFile( aRoot / "lib" / ".gitattributes", ident );
              Git( aRoot, { "add", "lib/.gitattributes" } );
              fs::remove( aRoot / "lib" / ".gitattributes" );
          },
          "", BYTE_EXACT_COPY::FILTERED },
        { "above the folder scanned",
          [&]( const fs::path& aRoot ) { WriteFile( aRoot / "lib" / ".gitattributes", ident ); },
          FOOTPRINTS, BYTE_EXACT_COPY::FILTERED },
        { "the repository's own",
          [&]( const fs::path& aRoot ) {
              WriteFile( aRoot / ".git" / "info" / "attributes", ident );
          },
          "", BYTE_EXACT_COPY::FILTERED },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // Each case gets a fresh copy, so an attribute file from one case cannot affect the next.
        // The attributes are put in place before Repo() opens the handle.
        BYTE_EXACT_COPY copy;
        c.attributes( copy.root );

        const CONTENT scan = copyContent( copy.Repo(), copy.root, false, c.subfolder );

        EXPECT_EQ( "", scan.error );
        EXPECT_EQ( c.text, scan.textOf( FOOTPRINTS + "#R" ) );
    }
}


TEST( COPY_SCAN_TEST, CopyContentReadsAnEditThatGitsStatDataCannotRuleOut )
{
    struct CASE
    {
        std::string name;
        int         indexLater; // seconds from the entry's time to the index's
        std::string text;       // the footprint's, as scanned
    };

    // An edit of the same size that keeps the file's time, which is how a
    // write in the instant the index records looks. Git trusts stat data
    // older than the index, and compares the content otherwise.
    const std::string       edited = "(footprint R (descr \"$Id: 9876 $\"))\n";
    // If the entry's time is 1000, an index dated 1005 is newer, the stat data counts as proof and
    // the committed text is taken from the index. An index dated 1000 is not newer, so the file is
    // read and the edit appears.
    const std::vector<CASE> cases = {
        { "index written after the entry's time", 5, BYTE_EXACT_COPY::COMMITTED },
        { "index written in the entry's second", 0, edited },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        BYTE_EXACT_COPY copy;
        const fs::path  file = copy.root / BYTE_EXACT_COPY::FOOTPRINT;
        const time_t    entryTime = copy.EntryTime( BYTE_EXACT_COPY::FOOTPRINT );

        // The sizes must match, because a different size would reveal the edit by itself and the
        // times would no longer decide the result.
        ASSERT_EQ( edited.size(), BYTE_EXACT_COPY::COMMITTED.size() );
        WriteFile( file, edited );
        // Writing moves the file's time to now, so the recorded time is restored after the write.
        // The index's time is set last, once nothing more writes to the index.
        BYTE_EXACT_COPY::setTime( file, entryTime );
        BYTE_EXACT_COPY::setTime( copy.root / ".git" / "index", entryTime + c.indexLater );

        const CONTENT scan = copyContent( copy.Repo(), copy.root, false, "" );

        EXPECT_EQ( "", scan.error );
        EXPECT_EQ( c.text, scan.textOf( FOOTPRINTS + "#R" ) );
    }
}
