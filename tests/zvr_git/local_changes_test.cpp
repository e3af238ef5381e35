// ListLocalChangesRequest through the real program on repositories made with
// the git command line.

#include <algorithm>
#include <functional>
#include <sstream>
#include <tuple>

#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace zvr = veapi::zvr;
namespace ws = veapi::workspace;

// Drives the running program over repositories that each test makes itself. SetUp starts the
// program and only names the repository's path, so a test first makes the repository, then binds
// the session to a root, then lists. AllChanges asks for the root that Bind stored, so a test that
// says hello itself has to set m_root before it uses AllChanges.
class LOCAL_CHANGES : public WORKSPACE_PROGRAM
{
protected:
    void SetUp() override
    {
        m_repo = m_dir / "repo";
        Start();
    }

    // Binds the session to the root (the repository unless given).
    void Bind( const fs::path& aRoot = {} )
    {
        // m_root is set before the hello because AllChanges sends the same root with each page,
        // and a root other than the session's is refused.
        m_root = aRoot.empty() ? m_repo : aRoot;
        // A failure here leaves only Bind, not the calling test, which then runs on and fails at
        // its own requests.
        ASSERT_ZVR_OK( Call( MakeHello( m_root.string() ) ) );
    }

    // Every change, following the pages to the end.
    std::vector<zvr::LocalChange> AllChanges( uint32_t aPageSize = 0 )
    {
        std::vector<zvr::LocalChange> all;
        std::string                   token;

        // The first request carries an empty token and each later one the token of the page
        // before. An empty next token marks the last page, so the body has to run once before the
        // test. A page size of 0 asks for the program's default.
        do
        {
            zvr::ZvrResponse reply = ListChanges( m_root.string(), token, aPageSize );
            EXPECT_ZVR_OK( reply );
            auto page = ZvrReplyOf<zvr::ListLocalChangesReply>( reply );

            // A failed reply has no page and so no next token. Returning what was gathered ends
            // the loop, while the failure is already recorded above.
            if( !page )
                return all;

            all.insert( all.end(), page->changes().begin(), page->changes().end() );
            token = page->next_page_token();
        } while( !token.empty() );

        return all;
    }

    // Asks git each time, so the value has to be stored before a later commit if the earlier id is
    // still needed.
    std::string Head() { return GitOut( m_repo, { "rev-parse", "HEAD" } ); }

    fs::path m_repo;
    // Differs from m_repo when the workspace is a folder inside the repository.
    fs::path m_root;
};


TEST_F( LOCAL_CHANGES, CleanWorkspaceListsNothing )
{
    MakeRepo( m_repo, { { "a.txt", "a\n" } } );
    Bind();

    zvr::ZvrResponse reply = ListChanges( m_repo.string() );
    ASSERT_ZVR_OK( reply );
    const auto page = ZvrReplyOf<zvr::ListLocalChangesReply>( reply );
    // The page is read through an optional below, so the test stops here if it is missing.
    ASSERT_TRUE( page.has_value() );
    EXPECT_EQ( page->changes_size(), 0 );
    EXPECT_TRUE( page->next_page_token().empty() );
}


TEST_F( LOCAL_CHANGES, EachKindOfChangeMapsToItsChangeAndBase )
{
    MakeRepo( m_repo, { { "gone.txt", "g\n" },
                        { "edited.ostrel_sch", "e\n" },
                        { "unindexed.txt", "u\n" },
                        { "same.txt", "s\n" } } );
    // Taken before the second commit: files that commit leaves alone must still report this one as
    // their base.
    const std::string first = Head();
    WriteFile( m_repo / "edited.ostrel_sch", "e1\n" );
    // Commits edited.ostrel_sch only. From here HEAD is the second commit, which makes a base
    // taken simply from HEAD wrong for gone.txt and unindexed.txt.
    Git( m_repo, { "commit", "-qam", "second" } );
    const std::string second = Head();

    WriteFile( m_repo / "new.ostrel_pcb", "n\n" );
    WriteFile( m_repo / "staged.txt", "s\n" );
    // Staging is what separates staged.txt from new.ostrel_pcb: both are added, but only the
    // untracked one is provisional.
    Git( m_repo, { "add", "staged.txt" } );
    fs::remove( m_repo / "gone.txt" );
    WriteFile( m_repo / "edited.ostrel_sch", "e2\n" );
    Git( m_repo, { "rm", "-q", "--cached", "unindexed.txt" } );
    Bind();

    struct EXPECTED
    {
        std::string      path;
        ws::ChangeType   change;
        bool             provisional;
        std::string      base;
        ws::DocumentKind kind;
    };

    // In the order of the paths, since the rows are compared by index. The base is the last commit
    // that changed the file, so edited.ostrel_sch names the second commit and gone.txt the first,
    // and an added file has none.
    const std::vector<EXPECTED> expected = {
        { "edited.ostrel_sch", ws::CHANGE_TYPE_MODIFIED, false, second,
          ws::DOCUMENT_KIND_SCHEMATIC },
        { "gone.txt", ws::CHANGE_TYPE_DELETED, false, first, ws::DOCUMENT_KIND_OTHER },
        { "new.ostrel_pcb", ws::CHANGE_TYPE_ADDED, true, "", ws::DOCUMENT_KIND_BOARD },
        { "staged.txt", ws::CHANGE_TYPE_ADDED, false, "", ws::DOCUMENT_KIND_OTHER },
        // Removed from the index, still on disk: still a file of HEAD's.
        { "unindexed.txt", ws::CHANGE_TYPE_MODIFIED, false, first, ws::DOCUMENT_KIND_OTHER },
    };

    const std::vector<zvr::LocalChange> changes = AllChanges();
    // Guards the indexing in the loop below.
    ASSERT_EQ( changes.size(), expected.size() );

    for( size_t i = 0; i < expected.size(); ++i )
    {
        SCOPED_TRACE( expected[i].path );
        EXPECT_EQ( changes[i].member().item_id(), expected[i].path );
        EXPECT_EQ( changes[i].member().source(), expected[i].path );
        // Equal to the item id only because the workspace root is the top of the repository here.
        EXPECT_EQ( changes[i].workspace_path(), expected[i].path );
        EXPECT_EQ( changes[i].change(), expected[i].change );
        EXPECT_EQ( changes[i].provisional(), expected[i].provisional );
        EXPECT_EQ( changes[i].base_revision_id(), expected[i].base );
        EXPECT_EQ( changes[i].kind(), expected[i].kind );
        EXPECT_FALSE( changes[i].has_checkin() );
    }

    // Each page finds the bases of its own files, wherever it is cut.
    for( uint32_t size : { 1u, 2u, 3u } )
    {
        SCOPED_TRACE( "pages of " + std::to_string( size ) );
        // Sizes 1, 2 and 3 cut the five changes into pages of 1+1+1+1+1, 2+2+1 and 3+2, so files
        // with different bases share a page in some runs and are parted in others.
        const std::vector<zvr::LocalChange> paged = AllChanges( size );
        ASSERT_EQ( paged.size(), expected.size() );

        for( size_t i = 0; i < expected.size(); ++i )
        {
            EXPECT_EQ( paged[i].member().item_id(), expected[i].path );
            EXPECT_EQ( paged[i].base_revision_id(), expected[i].base ) << expected[i].path;
        }
    }
}


// The parameter is the workspace folder relative to the repository, with the empty string for the
// repository itself.
class LOCAL_CHANGES_IN_FOLDER :
        public LOCAL_CHANGES,
        public ::testing::WithParamInterface<std::string>
{};


// The same tree at the top of the repository and one folder down.
TEST_P( LOCAL_CHANGES_IN_FOLDER, ChangesAreFoundWhereverTheyLie )
{
    const std::string folder = GetParam();
    // The slash belongs to the prefix, so the same expressions give "top.txt" and "ws/top.txt".
    const std::string at = folder.empty() ? "" : folder + "/";
    MakeRepo( m_repo, { { at + "top.txt", "t\n" },
                        { at + "olddir/x.txt", "x\n" },
                        { at + "headonly/deep/y.txt", "y\n" },
                        { at + "kept/k.txt", "k\n" } } );
    // Together with the lines below this makes each kind of folder change once. The folder olddir
    // is gone from disk but still in the index, headonly is gone from both and left only in HEAD,
    // and newdir is only on disk. The folder kept is untouched and must not appear.
    WriteFile( m_repo / ( at + "top.txt" ), "t2\n" );
    fs::remove_all( m_repo / ( at + "olddir" ) );
    Git( m_repo, { "rm", "-q", "-r", "--cached", at + "headonly" } );
    // Without this the files dropped from the index would still be present and count as modified
    // instead of deleted.
    fs::remove_all( m_repo / ( at + "headonly" ) );
    WriteFile( m_repo / ( at + "newdir/sub/z.txt" ), "z\n" );
    // Always at the top of the repository, so it lies inside the workspace in one run and outside
    // it in the other.
    WriteFile( m_repo / "outside.txt", "o\n" );
    // For the empty folder the joined path is the repository's path with a slash at its end, which
    // is not empty and so is taken as given.
    Bind( m_repo / folder );

    std::vector<std::pair<std::string, ws::ChangeType>> expected = {
        { at + "headonly/deep/y.txt", ws::CHANGE_TYPE_DELETED },
        { at + "newdir/sub/z.txt", ws::CHANGE_TYPE_ADDED },
        { at + "olddir/x.txt", ws::CHANGE_TYPE_DELETED },
        { at + "top.txt", ws::CHANGE_TYPE_MODIFIED },
    };

    // Position 3 keeps the list in order: "outside.txt" sorts after "olddir/x.txt" and before
    // "top.txt".
    if( folder.empty() )
        expected.insert( expected.begin() + 3, { "outside.txt", ws::CHANGE_TYPE_ADDED } );

    std::vector<std::pair<std::string, ws::ChangeType>> listed;

    for( const zvr::LocalChange& change : AllChanges() )
        listed.emplace_back( change.member().item_id(), change.change() );

    // Compares the order along with the contents, so the listing has to be sorted by path.
    EXPECT_EQ( listed, expected );
}

INSTANTIATE_TEST_SUITE_P( Folders, LOCAL_CHANGES_IN_FOLDER, ::testing::Values( "", "ws" ),
                          []( const auto& info ) {
                              // The test framework needs a name that is not empty for each
                              // parameter, so the empty folder cannot name itself.
                              return info.param.empty() ? std::string( "Top" )
                                                        : std::string( "OneDown" );
                          } );


// One listed change: path, kind of change, and whether it is untracked.
using LISTED = std::tuple<std::string, ws::ChangeType, bool>;


// What `git status --porcelain` says, as the listing would say it: a file
// in HEAD is modified while present and deleted when gone, any other file
// present is added, and untracked is what neither HEAD nor the index holds.
std::vector<LISTED> gitListing( const fs::path& aRepo )
{
    // Each path's two-letter states, "??" for untracked.
    std::map<std::string, std::vector<std::string>> states;
    // Each line is two state letters, a space and the path. Without --no-renames a moved file
    // would be one line with two paths, and without -uall a new folder would be named in place of
    // its files. The parser undoes no quoting, so the cases have to keep to names git prints
    // plainly.
    std::istringstream                              lines(
                                         Git( aRepo, { "status", "--porcelain", "--no-renames", "-uall" } ).out );

    for( std::string line; std::getline( lines, line ); )
        states[line.substr( 3 )].push_back( line.substr( 0, 2 ) );

    std::vector<LISTED> listed;

    // The map hands out the paths in sorted order, which is the order the listing is compared in.
    for( const auto& [path, codes] : states )
    {
        const bool untracked = std::find( codes.begin(), codes.end(), "??" ) != codes.end();
        const auto tracked = std::find_if( codes.begin(), codes.end(),
                                           []( const std::string& c ) { return c != "??"; } );

        // A path dropped from the index but left on disk is named twice.
        const bool inHead =
                tracked != codes.end() && ( *tracked )[0] != 'A' && ( *tracked )[1] != 'A';
        const bool present =
                tracked == codes.end()
                        ? true
                        : ( ( *tracked )[0] == 'D' ? untracked : ( *tracked )[1] != 'D' );

        // A file staged as new and then deleted from disk has the state "AD": HEAD lacks it and so
        // does the disk, so nothing is left to list.
        if( !inHead && !present )
            continue;

        // An "A" in either letter means that HEAD lacks the file. An intent to add shows as " A",
        // with the letter in the second place, and so comes out as added.
        const ws::ChangeType change = !inHead   ? ws::CHANGE_TYPE_ADDED
                                      : present ? ws::CHANGE_TYPE_MODIFIED
                                                : ws::CHANGE_TYPE_DELETED;
        listed.emplace_back( path, change, tracked == codes.end() );
    }

    return listed;
}


// One way to change a repository. The function gets the repository's root and runs after the first
// commit and before the session is bound; the name also becomes the test's name, so it has to be
// made of letters, digits and underscores and be unique.
struct CHANGE_CASE
{
    std::string                            name;
    std::function<void( const fs::path& )> change;
};


// Lets the test framework print a case by its name; by default it would dump the bytes of the
// struct.
void PrintTo( const CHANGE_CASE& aCase, std::ostream* aOut )
{
    *aOut << aCase.name;
}


class LOCAL_CHANGES_LIKE_GIT :
        public LOCAL_CHANGES,
        public ::testing::WithParamInterface<CHANGE_CASE>
{};


// Whether or not the index still makes HEAD's tree, the first listing of a
// new program holds what git status holds.
TEST_P( LOCAL_CHANGES_LIKE_GIT, FirstListingHoldsWhatGitStatusHolds )
{
    // Files at the top, in a folder and in a nested folder, so that a case can change one folder
    // while its neighbours still match HEAD.
    MakeRepo( m_repo, { { "a.txt", "a\n" },
                        { "b/c.txt", "c\n" },
                        { "b/d/e.txt", "e\n" },
                        { "f/g.txt", "g\n" },
                        { "h.txt", "h\n" } } );
    GetParam().change( m_repo );
    Bind();

    const std::vector<LISTED> expected = gitListing( m_repo );
    std::vector<LISTED>       listed;

    for( const zvr::LocalChange& change : AllChanges() )
        listed.emplace_back( change.member().item_id(), change.change(), change.provisional() );

    // Two empty lists would be equal and prove nothing, so each case has to change something git
    // reports.
    EXPECT_FALSE( expected.empty() );
    EXPECT_EQ( listed, expected );
}

INSTANTIATE_TEST_SUITE_P(
        Changes, LOCAL_CHANGES_LIKE_GIT,
        ::testing::Values(
                CHANGE_CASE{ "ChangedFile",
                             []( const fs::path& r ) { WriteFile( r / "b/d/e.txt", "e2\n" ); } },
                CHANGE_CASE{ "DeletedFile",
                             []( const fs::path& r ) { fs::remove( r / "f/g.txt" ); } },
                CHANGE_CASE{ "StagedDeletion",
                             []( const fs::path& r ) {
                                 Git( r, { "rm", "-q", "b/c.txt" } );
                             } },
                CHANGE_CASE{ "DroppedFromTheIndexButKept",
                             []( const fs::path& r ) {
                                 // Only the index loses the file. Git names it twice, and the
                                 // listing has to give it once, as modified and not provisional.
                                 Git( r, { "rm", "-q", "--cached", "h.txt" } );
                             } },
                CHANGE_CASE{ "StagedChange",
                             []( const fs::path& r ) {
                                 WriteFile( r / "a.txt", "a2\n" );
                                 Git( r, { "add", "a.txt" } );
                             } },
                CHANGE_CASE{ "StagedChangeUndone",
                             []( const fs::path& r ) {
                                 WriteFile( r / "a.txt", "a2\n" );
                                 Git( r, { "add", "a.txt" } );
                                 // Disk and HEAD agree again while the index still holds the other
                                 // text. Git reports "MM", so the file has to be listed although
                                 // comparing the disk with HEAD would find no difference.
                                 WriteFile( r / "a.txt", "a\n" );
                             } },
                CHANGE_CASE{ "CommitUndoneWithItsChangesStaged",
                             []( const fs::path& r ) {
                                 WriteFile( r / "b/d/e.txt", "e2\n" );
                                 Git( r, { "commit", "-qam", "second" } );
                                 // Moves HEAD back one commit but leaves index and disk alone. The
                                 // index now matches the undone commit, so the change shows only
                                 // when the index is compared with HEAD.
                                 Git( r, { "reset", "-q", "--soft", "HEAD~1" } );
                             } },
                CHANGE_CASE{ "IntentToAddWithTheTreeWrittenAgain",
                             []( const fs::path& r ) {
                                 WriteFile( r / "b/n.txt", "n\n" );
                                 // Records the path in the index without its content, so the file
                                 // is added but no longer untracked.
                                 Git( r, { "add", "-N", "b/n.txt" } );
                                 // The tree written leaves out paths that are only meant to be
                                 // added, so it equals HEAD's tree although the index holds one
                                 // path more. Equal trees alone therefore do not prove that
                                 // nothing was added.
                                 Git( r, { "write-tree" } );
                             } },
                CHANGE_CASE{ "UntrackedFilesInNewFolders",
                             []( const fs::path& r ) {
                                 // A folder that is new as a whole, next to a new file in a folder
                                 // that HEAD already has; both files have to be listed by their
                                 // own paths.
                                 WriteFile( r / "new/deep/x.txt", "x\n" );
                                 WriteFile( r / "b/d/y.txt", "y\n" );
                             } },
                CHANGE_CASE{ "FolderRenamedOnDisk",
                             []( const fs::path& r ) { fs::rename( r / "b", r / "renamed" ); } },
                CHANGE_CASE{ "FolderRenamedWithGit",
                             []( const fs::path& r ) {
                                 // The index follows the move, so the new paths are added but not
                                 // provisional, and each old path is a deletion; neither side is
                                 // listed as a rename.
                                 Git( r, { "mv", "b", "moved" } );
                             } },
                CHANGE_CASE{ "FileReplacedByFolder",
                             []( const fs::path& r ) {
                                 fs::remove( r / "a.txt" );
                                 // The path HEAD knows as a file is now a folder holding an
                                 // untracked file, so finding something at a.txt does not mean
                                 // that the file is still there.
                                 WriteFile( r / "a.txt/inside.txt", "i\n" );
                             } },
                CHANGE_CASE{ "FolderReplacedByFile",
                             []( const fs::path& r ) {
                                 fs::remove_all( r / "f" );
                                 // The other way round: the path of the folder is now a file, and
                                 // f/g.txt can no longer exist below it.
                                 WriteFile( r / "f", "now a file\n" );
                             } },
                CHANGE_CASE{ "IgnoredFilesStayOut",
                             []( const fs::path& r ) {
                                 WriteFile( r / ".gitignore", "*.log\n" );
                                 // Left out because of the pattern above. The new .gitignore is
                                 // itself untracked and is listed, so the case still has something
                                 // to compare.
                                 WriteFile( r / "b/run.log", "l\n" );
                             } },
                CHANGE_CASE{ "IndexOfVersionFour",
                             []( const fs::path& r ) {
                                 // Version 4 of the index stores each path as its difference from
                                 // the one before, so a reader has to rebuild the paths in
                                 // sequence.
                                 Git( r, { "update-index", "--index-version", "4" } );
                                 WriteFile( r / "b/c.txt", "c2\n" );
                                 WriteFile( r / "z.txt", "z\n" );
                             } },
                CHANGE_CASE{ "IndexWithoutItsTree",
                             []( const fs::path& r ) {
                                 Git( r, { "read-tree", "--empty" } );
                                 // Fills the emptied index from HEAD again and leaves the files on
                                 // disk alone, so the edit that follows is the only change
                                 // although the index was built anew.
                                 Git( r, { "reset", "-q" } );
                                 WriteFile( r / "h.txt", "h2\n" );
                             } } ),
        []( const auto& info ) { return info.param.name; } );


// Names decide only for untracked files: kept.bak and board.bak have the same ending, and only the
// tracked one is listed.
TEST_F( LOCAL_CHANGES, NewTransientFilesAreHiddenButTrackedOnesAreListed )
{
    MakeRepo( m_repo, { { "kept.bak", "k\n" }, { "a.txt", "a\n" } } );
    WriteFile( m_repo / "kept.bak", "changed\n" );
    WriteFile( m_repo / "board.bak", "b\n" );
    WriteFile( m_repo / "_autosave-board.ostrel_pcb", "b\n" );
    WriteFile( m_repo / "sub" / "~board.ostrel_pcb.lck", "b\n" );
    WriteFile( m_repo / "board-backups" / "board-2024.zip", "z\n" );
    // Shares its ending with the autosave file above, so it shows that the "_autosave-" prefix
    // hides a file and not the kind of document.
    WriteFile( m_repo / "board.ostrel_pcb", "real\n" );
    Bind();

    std::vector<std::string> listed;

    for( const zvr::LocalChange& change : AllChanges() )
        listed.push_back( change.member().item_id() );

    // a.txt is missing because it is unchanged, the other four new files because their names or
    // their folder mark them as transient.
    EXPECT_EQ( listed, ( std::vector<std::string>{ "board.ostrel_pcb", "kept.bak" } ) );
}


TEST_F( LOCAL_CHANGES, FilesOutsideTheWorkspaceFolderAreNeverListed )
{
    MakeRepo( m_repo, { { "boards/amp/amp.ostrel_sch", "a\n" },
                        { "boards/ampx/other.txt", "o\n" },
                        { "lib/part.ostrel_sym", "p\n" } } );
    WriteFile( m_repo / "boards/amp/amp.ostrel_sch", "a2\n" );
    WriteFile( m_repo / "boards/amp/sub/new.txt", "n\n" );
    // This folder and the file amp.txt below begin with the same letters as the workspace folder
    // "boards/amp". A comparison of prefixes that forgets the slash would let both in.
    WriteFile( m_repo / "boards/ampx/other.txt", "o2\n" );
    WriteFile( m_repo / "boards/amp.txt", "beside\n" );
    WriteFile( m_repo / "lib/part.ostrel_sym", "p2\n" );
    Bind( m_repo / "boards" / "amp" );

    const std::vector<zvr::LocalChange> changes = AllChanges();
    ASSERT_EQ( changes.size(), 2u );
    // The item id stays relative to the repository while the workspace path is relative to the
    // bound folder, so the two differ as soon as the workspace is not the top.
    EXPECT_EQ( changes[0].member().item_id(), "boards/amp/amp.ostrel_sch" );
    EXPECT_EQ( changes[0].workspace_path(), "amp.ostrel_sch" );
    EXPECT_EQ( changes[1].member().item_id(), "boards/amp/sub/new.txt" );
    EXPECT_EQ( changes[1].workspace_path(), "sub/new.txt" );
}


TEST_F( LOCAL_CHANGES, PagesFollowTheAskedSizeAndZeroMeansFiveHundred )
{
    MakeRepo( m_repo, { { "a.txt", "a\n" } } );

    // Four digits with leading zeros make the order of the names the order of the numbers, so a
    // position in the listing gives the file's name.
    for( int i = 0; i < 1200; ++i )
    {
        char name[32];
        std::snprintf( name, sizeof( name ), "f%04d.txt", i );
        WriteFile( m_repo / name, "x\n" );
    }

    Bind();

    struct PAGE
    {
        int         size;
        std::string tokenOffset; // "" for the last page
    };

    // The default size: 500, 500, 200.
    std::string             token;
    std::string             fingerprint;
    // 1200 files at 500 a page leave 200 for the last. The token names the offset at which the
    // next page starts, so it reads 500 and then 1000.
    const std::vector<PAGE> pages = { { 500, "500" }, { 500, "1000" }, { 200, "" } };

    for( const PAGE& expected : pages )
    {
        SCOPED_TRACE( expected.tokenOffset );
        zvr::ZvrResponse reply = ListChanges( m_repo.string(), token, 0 );
        ASSERT_ZVR_OK( reply );
        const auto page = ZvrReplyOf<zvr::ListLocalChangesReply>( reply );
        EXPECT_EQ( page->changes_size(), expected.size );
        token = page->next_page_token();

        if( expected.tokenOffset.empty() )
        {
            EXPECT_TRUE( token.empty() );
            // The last page starts at 1000, so its entry 199 is the file numbered 1199.
            EXPECT_EQ( page->changes( 199 ).member().item_id(), "f1199.txt" );
        }
        else
        {
            // A token is the offset, the page size and a fingerprint, parted by colons. The
            // request asked for size 0, but the token holds the 500 that was really used.
            ASSERT_TRUE( token.starts_with( expected.tokenOffset + ":500:" ) ) << token;
            // The 5 is the length of ":500:". For the offset "1000" the fingerprint thus starts at
            // position 9.
            const std::string tail = token.substr( expected.tokenOffset.size() + 5 );
            EXPECT_FALSE( tail.empty() );

            // The first page has no earlier fingerprint to compare with. Later ones have to repeat
            // it, since it stands for the whole listing and not for one page.
            if( !fingerprint.empty() )
            {
                EXPECT_EQ( tail, fingerprint );
            }

            fingerprint = tail;
        }
    }

    // A size of its own, followed to the end, lists every file once.
    const std::vector<zvr::LocalChange> bySeven = AllChanges( 7 );
    // 1200 is not a multiple of 7: 171 full pages are followed by one of three files, so the short
    // last page is covered too.
    ASSERT_EQ( bySeven.size(), 1200u );
    EXPECT_EQ( bySeven.front().member().item_id(), "f0000.txt" );
    EXPECT_EQ( bySeven.back().member().item_id(), "f1199.txt" );
}


TEST_F( LOCAL_CHANGES, TokenOfAnotherSizeOrAChangedListingIsRefused )
{
    MakeRepo( m_repo, { { "a.txt", "a\n" } } );

    // Three untracked files at one a page make the first page end with a token that leads on to a
    // second.
    for( int i = 0; i < 3; ++i )
        WriteFile( m_repo / ( "n" + std::to_string( i ) + ".txt" ), "x\n" );

    Bind();

    zvr::ZvrResponse first = ListChanges( m_repo.string(), "", 1 );
    ASSERT_ZVR_OK( first );
    const std::string token = ZvrReplyOf<zvr::ListLocalChangesReply>( first )->next_page_token();
    // Offset 1 and size 1. The changed token below swaps the first character, which is the whole
    // offset only because it has one digit here.
    ASSERT_TRUE( token.starts_with( "1:1:" ) ) << token;

    zvr::ZvrResponse otherSize = ListChanges( m_repo.string(), token, 2 );
    EXPECT_ZVR_CODE( otherSize, INVALID_ARGUMENT );
    EXPECT_EQ( otherSize.error().message(), "The page token belongs to another query" );

    // Offset 0 is where a listing starts without a token, so no page hands it out and it is
    // refused even with the right size and fingerprint.
    EXPECT_ZVR_CODE( ListChanges( m_repo.string(), "0" + token.substr( 1 ), 1 ), INVALID_ARGUMENT );
    // The refusals before did not use up the token, and as it still works they were due to the
    // size and the offset, not to a changed listing.
    EXPECT_ZVR_OK( ListChanges( m_repo.string(), token, 1 ) );

    // A new commit makes the listing another one.
    Git( m_repo, { "commit", "-q", "--allow-empty", "-m", "moved on" } );
    zvr::ZvrResponse stale = ListChanges( m_repo.string(), token, 1 );
    // Another code than for a wrong token: the token was good, and a client can start the listing
    // again. The empty commit touched no file, so HEAD itself must count in the fingerprint.
    EXPECT_ZVR_CODE( stale, CONFLICT );
    EXPECT_EQ( stale.error().message(), "The listing changed between pages" );

    // So does a file that changes its kind of change.
    zvr::ZvrResponse  again = ListChanges( m_repo.string(), "", 1 );
    const std::string fresh = ZvrReplyOf<zvr::ListLocalChangesReply>( again )->next_page_token();
    // The path and its change stay the same and only the untracked mark goes. The file lies beyond
    // the first page, so the fingerprint has to cover entries the client has not seen yet.
    Git( m_repo, { "add", "n2.txt" } );
    EXPECT_ZVR_CODE( ListChanges( m_repo.string(), fresh, 1 ), CONFLICT );
}


TEST_F( LOCAL_CHANGES, RootSpelledDifferentlyIsTheSameButAnotherPlaceIsRefused )
{
    MakeRepo( m_repo, { { "a.txt", "a\n" } } );
    Bind();

    std::string spelled = m_repo.string() + "/./";

    for( char& c : spelled )
        c = c == '/' ? '\\' : static_cast<char>( std::toupper( static_cast<unsigned char>( c ) ) );

    EXPECT_ZVR_OK( ListChanges( spelled ) );

    // This folder is never made; the root is refused for being another place than the session's,
    // and the message repeats it as it was sent.
    const std::string other = ( m_dir / "elsewhere" ).string();
    zvr::ZvrResponse  refused = ListChanges( other );
    EXPECT_ZVR_CODE( refused, INVALID_ARGUMENT );
    EXPECT_EQ( refused.error().message(), other + " is not this workspace's root" );
}


TEST_F( LOCAL_CHANGES, WorkingTreeMadeAfterTheFirstRequestIsOpenedWithoutARestart )
{
    MakeRepo( m_repo, { { "a.txt", "a\n" } } );
    Bind();

    // The client's folder loses its repository before the first request.
    fs::remove_all( m_repo / ".git" );
    // The hello succeeded while the repository was there, so the missing working tree is found by
    // the request itself, and the session stays usable.
    zvr::ZvrResponse before = ListChanges( m_repo.string() );
    EXPECT_ZVR_CODE( before, NOT_FOUND );
    EXPECT_EQ( before.error().message(), "The workspace has no git working tree yet" );

    MakeRepo( m_repo, { { "b.txt", "b\n" } } );
    WriteFile( m_repo / "b.txt", "changed\n" );
    zvr::ZvrResponse after = ListChanges( m_repo.string() );
    ASSERT_ZVR_OK( after );
    const auto page = ZvrReplyOf<zvr::ListLocalChangesReply>( after );
    // a.txt from the first repository is still on disk, so a count of one also shows that it is
    // not taken for a new file.
    ASSERT_EQ( page->changes_size(), 1 );
    EXPECT_EQ( page->changes( 0 ).member().item_id(), "b.txt" );
    EXPECT_EQ( page->changes( 0 ).change(), ws::CHANGE_TYPE_MODIFIED );
}


TEST_F( LOCAL_CHANGES, LibrarySourceSessionOpensOnlyACopyOfItsSource )
{
    MakeRepo( m_repo, { { "lib.ostrel_sym", "(lib (symbol R))\n" } } );
    // Set by hand because this test sends its own hello, with a source that Bind does not give.
    m_root = m_repo;
    ASSERT_ZVR_OK(
            Call( MakeHello( m_repo.string(), "https://ann@git.example.invalid/lib.git" ) ) );

    zvr::ZvrResponse notACopy = ListChanges( m_repo.string() );
    // The folder is a working tree with a commit, yet without the mark below it counts as none in
    // a session with a library source.
    EXPECT_ZVR_CODE( notACopy, NOT_FOUND );
    EXPECT_EQ( notACopy.error().message(), "The workspace has no git working tree yet" );

    // Marked as a copy of the source, it opens; its listing belongs to the
    // team libraries, which list changed members instead of files.
    Git( m_repo, { "config", "ostrel.zvrlibrary", "https://git.example.invalid/lib" } );
    WriteFile( m_repo / "lib.ostrel_sym", "(lib (symbol R (pin 1)))\n" );
    WriteFile( m_repo / "notes.txt", "not a library file\n" );
    // The mark leaves out the user name and the .git ending that the hello's source has, and is
    // still taken as the same source.
    zvr::ZvrResponse copy = ListChanges( m_repo.string() );
    ASSERT_ZVR_OK( copy );
    const auto page = ZvrReplyOf<zvr::ListLocalChangesReply>( copy );
    // Only the changed symbol is listed, under the file's path and its own name joined by "#"; the
    // untracked notes.txt is no member and stays out.
    ASSERT_EQ( page->changes_size(), 1 );
    EXPECT_EQ( page->changes( 0 ).member().item_id(), "lib.ostrel_sym#R" );
    EXPECT_EQ( page->changes( 0 ).change(), ws::CHANGE_TYPE_MODIFIED );
}


TEST_F( LOCAL_CHANGES, HostileRootsAreRefusedAndTouchNothing )
{
    MakeRepo( m_repo, { { "a.txt", "a\n" } } );
    WriteFile( m_dir / "outside" / "secret.txt", "keep\n" );
    // The link lies inside the repository but leads out of it, so its path has to be refused
    // although it begins with the bound root.
    fs::create_directory_symlink( m_dir / "outside", m_repo / "link" );
    Bind();
    // Taken after the link and the outer file exist and over the whole temporary folder, so a
    // change outside the repository would show as well.
    const auto before = Snapshot( m_dir.Path() );

    struct HOSTILE
    {
        std::string   root;
        ws::ErrorCode code;
    };

    const std::string          repo = m_repo.string();
    // The list covers relative paths, steps upward with either kind of slash, places below the
    // root and a very long name. The row with the zero byte gives its length explicitly, as the
    // literal would otherwise end at that byte and leave the valid root.
    const std::vector<HOSTILE> cases = {
        { "", ws::INVALID_ARGUMENT },
        { "..", ws::INVALID_ARGUMENT },
        { "../repo", ws::INVALID_ARGUMENT },
        { "repo", ws::INVALID_ARGUMENT },
        { repo + "/..", ws::INVALID_ARGUMENT },
        { repo + "/../outside", ws::INVALID_ARGUMENT },
        { repo + "/link", ws::INVALID_ARGUMENT },
        { repo + "/.git", ws::INVALID_ARGUMENT },
        { "/", ws::INVALID_ARGUMENT },
        { repo + std::string( "\0/x", 3 ), ws::INVALID_ARGUMENT },
        { repo + "\\..\\outside", ws::INVALID_ARGUMENT },
        { std::string( 100000, 'a' ), ws::INVALID_ARGUMENT },
        { repo + "/\xff\xfe", ws::PROTOCOL_ERROR }, // not UTF-8: no message carries it
    };

    for( const HOSTILE& c : cases )
    {
        // Keeps the very long root from filling the failure output.
        SCOPED_TRACE( c.root.substr( 0, 80 ) );
        zvr::ZvrResponse reply = ListChanges( c.root );
        // The expected code comes from a variable, so the check is called directly with it.
        EXPECT_PRED_FORMAT2( ZvrCodeIs, reply.error(), c.code );
        EXPECT_FALSE( reply.has_payload() );
    }

    EXPECT_EQ( Snapshot( m_dir.Path() ), before );
    Stop();
}

} // namespace
} // namespace zvr_git_test
