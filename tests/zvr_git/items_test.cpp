// Folders and items through the real program: the folder tree derived from
// the index, the items of a folder with their last changes and one item's
// description, judged by the git command line.

#include <atomic>
#include <sstream>
#include <thread>

#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

// The tests make a repository at m_repo with plain git, bind a session to it with Serve or their
// own Start and hello, and compare the replies with what the git command line says about the same
// repository. Item and folder ids are relative to the repository, whichever folder the session is
// bound to.
class ITEMS : public WORKSPACE_PROGRAM
{
protected:
    // Sets the path only. The repository has to be made by the test, before Serve hands its folder
    // to the program.
    void SetUp() override { m_repo = m_dir / "repo"; }

    // Starts the program and binds its session to the folder of the repository.
    void Serve( const std::string& aWorkspaceFolder = "" )
    {
        Start();
        // With the default empty folder the path operator only appends a separator, so the hello
        // names the repository's own folder with a trailing slash.
        ASSERT_ZVR_OK( Call( MakeHello( ( m_repo / aWorkspaceFolder ).string() ) ) );
    }

    // The children of the folder as (id, has_children) pairs, in reply order;
    // fails the test on another answer than code 1.
    std::vector<std::pair<std::string, bool>> Children( const std::string& aFolder )
    {
        // An empty folder id asks for the folders at the top of the repository.
        zvr::GetChildFoldersRequest request;
        request.set_folder_id( aFolder );
        const zvr::ZvrResponse response = Call( request );
        EXPECT_ZVR_OK( response );
        const auto reply = ZvrReplyOf<zvr::GetChildFoldersReply>( response );
        std::vector<std::pair<std::string, bool>> children;

        // Without a payload of the expected type the loop runs over an empty list instead of
        // reading an empty optional.
        for( const ws::Folder& folder : reply ? reply->folders() : decltype( reply->folders() ){} )
        {
            // For "a/b-c" the last slash is at 1, so the name is "b-c". For "a" rfind gives npos,
            // adding 1 wraps to 0, and the whole id is the name.
            EXPECT_EQ( aFolder, folder.parent_folder_id() );
            EXPECT_EQ( folder.folder_id().substr( folder.folder_id().rfind( '/' ) + 1 ),
                       folder.display_name() );
            // The vector keeps the reply's order, so a test that compares it whole also checks the
            // sorting.
            children.emplace_back( folder.folder_id(), folder.has_children() );
        }

        return children;
    }

    // Expects exactly one root. On another count the test is marked failed and an empty folder is
    // returned for the caller's own checks.
    ws::Folder Root()
    {
        const zvr::ZvrResponse response = Call( zvr::GetRootFoldersRequest{} );
        EXPECT_ZVR_OK( response );
        const auto reply = ZvrReplyOf<zvr::GetRootFoldersReply>( response );
        EXPECT_TRUE( reply && reply->folders_size() == 1 );
        // The count is tested again because a failed EXPECT does not stop the function, and
        // reading folder 0 of an empty list is not allowed.
        return reply && reply->folders_size() == 1 ? reply->folders( 0 ) : ws::Folder{};
    }

    // The items are copied out of the reply, so the result stays valid after the reply is gone. An
    // empty vector can mean an empty folder or a failed call; the expectation tells them apart.
    std::vector<ws::ItemInfo> Items( const std::string& aFolder )
    {
        zvr::ListItemsRequest request;
        request.set_folder_id( aFolder );
        const zvr::ZvrResponse response = Call( request );
        EXPECT_ZVR_OK( response );
        const auto reply = ZvrReplyOf<zvr::ListItemsReply>( response );
        return reply ? std::vector<ws::ItemInfo>( reply->items().begin(), reply->items().end() )
                     : std::vector<ws::ItemInfo>{};
    }

    // Hands back the whole response, because the tests look at refusals as well as at described
    // items.
    zvr::ZvrResponse Info( const std::string& aItemId )
    {
        zvr::GetItemInfoRequest request;
        request.set_item_id( aItemId );
        return Call( request );
    }

    // The yardstick for revision ids: the newest commit reachable from HEAD that touched the path.
    // For a folder that is a change to anything below it.
    std::string LastCommit( const std::string& aPath )
    {
        return GitOut( m_repo, { "log", "-1", "--format=%H", "--", aPath } );
    }

    // The committer time in seconds since the epoch. The number parser throws on empty output, so
    // the path must have a commit.
    int64_t LastCommitTime( const std::string& aPath )
    {
        return std::stoll( GitOut( m_repo, { "log", "-1", "--format=%ct", "--", aPath } ) );
    }

    // The workspace folder "ws" (a project file, a schematic, a text file and
    // a sub-folder) with a second commit, tagged "first".
    void MakeWorkspaceWithAHistory()
    {
        MakeRepo( m_repo, { { "ws/ws.ostrel_pro", "p\n" },
                            { "ws/a.ostrel_sch", "a\n" },
                            { "ws/b.txt", "b\n" },
                            { "ws/sub/c.txt", "c\n" } } );
        // The -a of the commit picks up b.txt because it is tracked already. Afterwards b.txt has
        // the second commit as its last change and the other files the first, so a listing must
        // tell the two apart.
        WriteFile( m_repo / "ws/b.txt", "b2\n" );
        Git( m_repo, { "commit", "-qam", "b2" } );
        // Later steps return to this point by its tag, however many commits and branches have come
        // since.
        Git( m_repo, { "tag", "first" } );
    }

    // Writes the files, then runs the git commands, as a user would.
    void MoveWithPlainGit( const std::map<std::string, std::string>&    aWrites,
                           const std::vector<std::vector<std::string>>& aCommands )
    {
        // The files are written before any command runs, so a commit with -a includes them, and a
        // branch switch ahead of the commit has to carry them along.
        for( const auto& [path, text] : aWrites )
            WriteFile( m_repo / path, text );

        for( const std::vector<std::string>& command : aCommands )
            Git( m_repo, command );
    }

    // Lists "ws" through the process and expects every file git tracks
    // directly in it, with the last change git log gives it.
    void ExpectWorkspaceListedAsGitSays( WORKSPACE_PROCESS& aProcess )
    {
        // The process is a parameter so that the same check serves several runs at once. A fatal
        // assertion leaves only this function, so callers, threads among them, carry on after it.
        // Nothing may move HEAD or the index while it runs, because git is asked both before and
        // after the listing.
        std::vector<std::string> expected;
        // git prints the index in its own order, which is the order the reply is held to as well.
        std::istringstream       lines( GitOut( m_repo, { "ls-files", "--", "ws" } ) );

        for( std::string line; std::getline( lines, line ); )
        {
            // The search starts at 3, just behind "ws/". "ws/b.txt" has no further slash and is
            // kept; "ws/sub/c.txt" has one at 6 and is dropped.
            if( line.find( '/', 3 ) == std::string::npos )
                expected.push_back( line );
        }

        zvr::ListItemsRequest request;
        request.set_folder_id( "ws" );
        const zvr::ZvrResponse response = aProcess.Call( request );
        ASSERT_ZVR_OK( response );
        const auto reply = ZvrReplyOf<zvr::ListItemsReply>( response );
        ASSERT_TRUE( reply );
        // Has to be fatal, because the loop reads one reply item for each expected path.
        ASSERT_EQ( expected.size(), size_t( reply->items_size() ) );

        for( size_t i = 0; i < expected.size(); ++i )
        {
            SCOPED_TRACE( expected[i] );
            // The project file stands for the whole workspace folder.
            const std::string judged =
                    expected[i] == "ws/ws.ostrel_pro" ? std::string( "ws" ) : expected[i];
            // A commit that touches only "ws/sub/c.txt" therefore changes the row of the project
            // file, although the sub-folder's file is not listed.
            const ws::ItemInfo& item = reply->items( int( i ) );

            EXPECT_EQ( expected[i], item.item_id() );
            EXPECT_EQ( LastCommit( judged ), item.revision_id() );
            EXPECT_EQ( LastCommitTime( judged ), item.modified_unix() );
        }
    }

    // The files in which runs of the program keep the last changes they
    // found.
    std::vector<fs::path> LastChangesFiles()
    {
        // A data folder that cannot be opened, or does not exist yet, gives an empty list, because
        // the iterator reports through the error code and starts at its end.
        std::vector<fs::path> files;
        std::error_code       ignored;

        for( const auto& entry : fs::recursive_directory_iterator( DataDir(), ignored ) )
        {
            // Counts regular files lying directly in a folder named "last-changes", at any depth
            // of the data folder. Names that begin with a dot are left out.
            if( entry.is_regular_file() && entry.path().parent_path().filename() == "last-changes"
                && !entry.path().filename().string().starts_with( "." ) )
            {
                files.push_back( entry.path() );
            }
        }

        return files;
    }

    fs::path m_repo;
};


// A folder exists when some path in the index runs through it. has_children speaks of sub-folders,
// not of files: "a/b/x" holds a file and still answers false.
TEST_F( ITEMS, TheFolderTreeComesFromTheIndexWithChildrenInByteOrder )
{
    MakeRepo( m_repo, { { "top.txt", "t\n" },
                        { "a/b-c/one.txt", "1\n" },
                        { "a/b/x/two.txt", "2\n" },
                        { "d/e/f/deep.txt", "d\n" } } );
    // Added but never committed: its folder exists. Not known to git, or
    // folders on disk only: they do not.
    WriteFile( m_repo / "new/n.txt", "n\n" );
    Git( m_repo, { "add", "new/n.txt" } );
    WriteFile( m_repo / "loose/u.txt", "u\n" );
    fs::create_directories( m_repo / "a/b/empty" );
    Serve();

    const ws::Folder root = Root();
    // The root's own id is empty and so is its parent's, so an empty parent id occurs both on the
    // root and on the folders directly below it.
    EXPECT_EQ( "", root.folder_id() );
    EXPECT_EQ( "Root", root.display_name() );
    EXPECT_EQ( "", root.parent_folder_id() );
    EXPECT_TRUE( root.has_children() );

    using CHILDREN = std::vector<std::pair<std::string, bool>>;
    // The byte '-' is 0x2D and '/' is 0x2F, which puts "a/b-c/" ahead of "a/b/". The last four
    // parents are no folders of the index, yet each answers code 1 with an empty list. "a/b-" is
    // there because it is a prefix of "a/b-c" as text without being a folder.
    const std::vector<std::pair<std::string, CHILDREN>> cases = {
        { "", { { "a", true }, { "d", true }, { "new", false } } },
        // "a/b-c" sorts before "a/b/x", so it comes first.
        { "a", { { "a/b-c", false }, { "a/b", true } } },
        { "a/b", { { "a/b/x", false } } },
        { "a/b/x", {} },
        { "d", { { "d/e", true } } },
        { "d/e", { { "d/e/f", false } } },
        { "loose", {} },
        { "nothing", {} },
        { "a/", {} },
        { "a/b-", {} },
    };

    for( const auto& [parent, expected] : cases )
    {
        SCOPED_TRACE( parent );
        EXPECT_EQ( expected, Children( parent ) );
    }

    // The tree follows the index from one request to the next.
    Git( m_repo, { "rm", "-q", "--cached", "a/b-c/one.txt" } );
    // The removal took the only index entry below "a/b-c", so that folder has to go although its
    // file is still on disk. The new file brings in "a/z" as soon as it is staged.
    WriteFile( m_repo / "a/z/three.txt", "3\n" );
    Git( m_repo, { "add", "a/z/three.txt" } );
    EXPECT_EQ( ( CHILDREN{ { "a/b", true }, { "a/z", false } } ), Children( "a" ) );
}


// Files at the top must not be counted as children of the root, and the list of its folders is
// empty rather than an error.
TEST_F( ITEMS, ATreeWithFilesOnlyAtTheTopHasNoChildFolders )
{
    MakeRepo( m_repo, { { "one.txt", "1\n" }, { "two.txt", "2\n" } } );
    Serve();

    EXPECT_FALSE( Root().has_children() );
    EXPECT_TRUE( Children( "" ).empty() );
}


// The folders between the top and the file hold no file of their own and are known only from the
// one path that runs through them.
TEST_F( ITEMS, ADeepFileMakesOneChildAtEveryLevelAndItemsOnlyWhereItLies )
{
    MakeRepo( m_repo, { { "a/b/c/x.txt", "x\n" } } );
    Serve();

    using CHILDREN = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ( ( CHILDREN{ { "a", true } } ), Children( "" ) );
    EXPECT_EQ( ( CHILDREN{ { "a/b", true } } ), Children( "a" ) );
    EXPECT_EQ( ( CHILDREN{ { "a/b/c", false } } ), Children( "a/b" ) );
    // A listing covers the files directly in the folder. The file lies two levels further down or
    // less, and neither folder above it may show it.
    EXPECT_TRUE( Items( "a/b" ).empty() );
    EXPECT_TRUE( Items( "" ).empty() );

    const std::vector<ws::ItemInfo> items = Items( "a/b/c" );
    ASSERT_EQ( 1u, items.size() );
    EXPECT_EQ( "a/b/c/x.txt", items[0].item_id() );
}


// Each row is checked against git log for its own path. The history is arranged so that HEAD, an
// older commit and no commit at all occur in one listing.
TEST_F( ITEMS, ListedItemsCarryTheirLastChangesAsGitLogTellsThem )
{
    MakeRepo( m_repo, { { "ws/board.ostrel_pcb", "b\n" },
                        { "ws/sheet.ostrel_sch", "s\n" },
                        { "ws/notes.txt", "n\n" },
                        { "ws/sub/deeper.txt", "d\n" },
                        { "lib/a.ostrel_sym", "a\n" } } );
    // Only the sheet changes in the second commit, so its last change is HEAD while the board and
    // the notes keep the first commit.
    WriteFile( m_repo / "ws/sheet.ostrel_sch", "s2\n" );
    Git( m_repo, { "commit", "-qam", "second" } );
    WriteFile( m_repo / "ws/added.ostrel_sym", "new\n" );
    // Staged without a commit, so the file is in the index but git log knows nothing of it.
    Git( m_repo, { "add", "ws/added.ostrel_sym" } );
    Serve( "ws" );

    // A row that is not committed is expected with an empty revision id, an unspecified kind and
    // time 0.
    struct EXPECTED
    {
        std::string      path;
        ws::DocumentKind kind;
        bool             committed;
    };

    // Index order, the added file included, the file of the sub-folder not.
    const std::vector<EXPECTED> expected = {
        { "ws/added.ostrel_sym", ws::DOCUMENT_KIND_SYMBOL, false },
        { "ws/board.ostrel_pcb", ws::DOCUMENT_KIND_BOARD, true },
        { "ws/notes.txt", ws::DOCUMENT_KIND_OTHER, true },
        { "ws/sheet.ostrel_sch", ws::DOCUMENT_KIND_SCHEMATIC, true },
    };

    // Guards the test itself: if both files had the same last commit, a program that answered HEAD
    // for everything would pass.
    ASSERT_NE( LastCommit( "ws/board.ostrel_pcb" ), LastCommit( "ws/sheet.ostrel_sch" ) );

    const std::vector<ws::ItemInfo> items = Items( "ws" );
    ASSERT_EQ( expected.size(), items.size() );

    for( size_t i = 0; i < expected.size(); ++i )
    {
        const EXPECTED&     e = expected[i];
        const ws::ItemInfo& item = items[i];
        SCOPED_TRACE( e.path );

        EXPECT_EQ( e.path, item.item_id() );
        EXPECT_EQ( e.path, item.file_path() );
        // Cutting 3 characters drops "ws/", so "ws/notes.txt" shows as "notes.txt". The workspace
        // path is the same text here because the files lie directly in the workspace folder.
        EXPECT_EQ( e.path.substr( 3 ), item.display_name() );
        EXPECT_EQ( "ws", item.folder_id() );
        EXPECT_EQ( e.path.substr( 3 ), item.workspace_path() );
        EXPECT_EQ( e.kind, item.kind() );
        EXPECT_EQ( ws::LIFECYCLE_CATEGORY_IN_WORK, item.state().category() );
        EXPECT_FALSE( item.lock().is_locked() );
        EXPECT_EQ( "", item.revision_label() );
        EXPECT_EQ( e.committed ? LastCommit( e.path ) : "", item.revision_id() );
        EXPECT_EQ( e.committed ? ws::REVISION_KIND_COMMIT : ws::REVISION_KIND_UNSPECIFIED,
                   item.revision_kind() );
        // git is asked only for committed rows. For the added file its output would be empty and
        // the conversion to a number would throw.
        EXPECT_EQ( e.committed ? LastCommitTime( e.path ) : 0, item.modified_unix() );
    }

    // An item outside the workspace folder has no workspace path.
    const std::vector<ws::ItemInfo> outside = Items( "lib" );
    // The session is bound to "ws", yet a folder beside it can be listed too, with its last
    // changes.
    ASSERT_EQ( 1u, outside.size() );
    EXPECT_EQ( "", outside[0].workspace_path() );
    EXPECT_EQ( LastCommit( "lib/a.ostrel_sym" ), outside[0].revision_id() );

    // Its first commit gives the added file that commit.
    Git( m_repo, { "commit", "-qm", "third" } );
    // The commit had no -a and took just the staged file. The listing before it had answered no
    // revision for this file, so that answer must not be repeated.
    const zvr::ZvrResponse info = Info( "ws/added.ostrel_sym" );
    ASSERT_ZVR_OK( info );
    const auto item = ZvrReplyOf<zvr::GetItemInfoReply>( info );
    ASSERT_TRUE( item.has_value() );
    EXPECT_EQ( GitOut( m_repo, { "rev-parse", "HEAD" } ), item->item().revision_id() );
    EXPECT_EQ( LastCommitTime( "ws/added.ostrel_sym" ), item->item().modified_unix() );
}


// Describes the project file as standing for its folder: its revision is the newest commit below
// "ws", both in a listing and when asked for alone.
TEST_F( ITEMS, TheProjectFileShowsTheLastCommitOfTheWholeWorkspaceFolder )
{
    MakeRepo( m_repo, { { "ws/ws.ostrel_pro", "p\n" },
                        { "ws/sub/board.ostrel_pcb", "b\n" },
                        { "other/x.txt", "x\n" } } );
    // Two more commits follow the first. "board" changes a file deep in the workspace folder,
    // "outside" only a file beside it.
    WriteFile( m_repo / "ws/sub/board.ostrel_pcb", "b2\n" );
    Git( m_repo, { "commit", "-qam", "board" } );
    WriteFile( m_repo / "other/x.txt", "x2\n" );
    Git( m_repo, { "commit", "-qam", "outside" } );
    Serve( "ws" );

    // The two checks below make sure the folder's commit is neither the project file's own last
    // change nor HEAD, so neither can be mistaken for the right answer.
    const std::string folderCommit = LastCommit( "ws" );
    ASSERT_NE( LastCommit( "ws/ws.ostrel_pro" ), folderCommit );
    ASSERT_NE( GitOut( m_repo, { "rev-parse", "HEAD" } ), folderCommit );

    const std::vector<ws::ItemInfo> items = Items( "ws" );
    // The board is in a sub-folder, so the project file is the only row.
    ASSERT_EQ( 1u, items.size() );
    EXPECT_EQ( "ws/ws.ostrel_pro", items[0].item_id() );
    EXPECT_EQ( folderCommit, items[0].revision_id() );
    EXPECT_EQ( LastCommitTime( "ws" ), items[0].modified_unix() );
    EXPECT_EQ( ws::DOCUMENT_KIND_PROJECT, items[0].kind() );

    // The single item has to agree with the listing, although it comes through another request.
    const zvr::ZvrResponse info = Info( "ws/ws.ostrel_pro" );
    ASSERT_ZVR_OK( info );
    const auto item = ZvrReplyOf<zvr::GetItemInfoReply>( info );
    ASSERT_TRUE( item.has_value() );
    EXPECT_EQ( folderCommit, item->item().revision_id() );
    EXPECT_EQ( "", item->item().revision_label() );
    EXPECT_EQ( ws::REVISION_KIND_COMMIT, item->item().revision_kind() );
}


// The program keeps the last changes it found between requests; plain git
// moving HEAD in every way between two listings must never leave it
// answering what was true before.
TEST_F( ITEMS, ListingsFollowCommitsResetsAndBranchSwitchesMadeByPlainGit )
{
    MakeWorkspaceWithAHistory();
    // One process serves all the steps, so whatever it remembers from one listing is there when
    // the next is asked.
    Serve( "ws" );

    struct STEP
    {
        std::string                           name;
        std::vector<std::vector<std::string>> git;
        std::map<std::string, std::string>    writes; // written before the commands
    };

    // "checkout -" goes back to the previous branch without needing its name. The commit to
    // "ws/sub/c.txt" moves only the project file's row, the removal of b.txt shortens the listing
    // from three rows to two, and the last reset brings the third back.
    const std::vector<STEP> steps = {
        { "first listing", {}, {} },
        { "a commit", { { "commit", "-qam", "a2" } }, { { "ws/a.ostrel_sch", "a2\n" } } },
        { "the same again", {}, {} },
        { "a reset to the commit before", { { "reset", "-q", "--hard", "HEAD~1" } }, {} },
        { "a new branch with a commit below the folder",
          { { "checkout", "-qb", "side" }, { "commit", "-qam", "c2" } },
          { { "ws/sub/c.txt", "c2\n" } } },
        { "another commit there", { { "commit", "-qam", "b3" } }, { { "ws/b.txt", "b3\n" } } },
        { "back to the first branch", { { "checkout", "-q", "-" } }, {} },
        { "to the side branch again", { { "checkout", "-q", "side" } }, {} },
        { "a file removed", { { "rm", "-q", "ws/b.txt" }, { "commit", "-qm", "rm b" } }, {} },
        { "a reset to where the first listing was", { { "reset", "-q", "--hard", "first" } }, {} },
    };

    for( const STEP& step : steps )
    {
        SCOPED_TRACE( step.name );

        MoveWithPlainGit( step.writes, step.git );
        ExpectWorkspaceListedAsGitSays( *m_process );
    }
}


// A new run of the program takes up the last changes an earlier run kept in
// its data folder. Plain git moving HEAD between runs in every way must never
// leave it answering what was true before, and a kept file cut short,
// damaged or of another kind is passed over and made whole again.
TEST_F( ITEMS, ANewRunAnswersAsGitDoesAfterPlainGitMovedHeadSinceTheLastRun )
{
    MakeWorkspaceWithAHistory();

    // What is done to the kept file between two runs, after git has moved and before the next run
    // starts.
    enum DAMAGE
    {
        NONE,
        CUT_SHORT,
        ONE_BYTE_CHANGED,
        OTHER_BYTES,
    };

    struct STEP
    {
        std::string                           name;
        std::vector<std::vector<std::string>> git;
        std::map<std::string, std::string>    writes; // written before the commands
        // The default lets the steps that do no damage leave the field out.
        DAMAGE                                damage = NONE;
    };

    // Files are written while the old branch is still checked out. The edit of a.ostrel_sch
    // survives the switch back because both branches hold the same version of it; otherwise git
    // would refuse the checkout. The rebase then replaces the side branch's commits with new ones,
    // so the HEAD of the run before is no longer an ancestor of the new HEAD.
    const std::vector<STEP> steps = {
        { "first run", {}, {} },
        { "a commit", { { "commit", "-qam", "a2" } }, { { "ws/a.ostrel_sch", "a2\n" } } },
        { "nothing", {}, {} },
        { "a reset to the commit before", { { "reset", "-q", "--hard", "HEAD~1" } }, {} },
        { "a new branch with a commit below the folder",
          { { "checkout", "-qb", "side" }, { "commit", "-qam", "c2" } },
          { { "ws/sub/c.txt", "c2\n" } } },
        { "another commit there", { { "commit", "-qam", "b3" } }, { { "ws/b.txt", "b3\n" } } },
        { "back to the first branch with a commit",
          { { "checkout", "-q", "-" }, { "commit", "-qam", "a3" } },
          { { "ws/a.ostrel_sch", "a3\n" } } },
        { "the side branch rebased onto it",
          { { "checkout", "-q", "side" }, { "rebase", "-q", "main" } },
          {} },
        { "a file removed", { { "rm", "-q", "ws/b.txt" }, { "commit", "-qm", "rm b" } }, {} },
        { "a reset to where the first run was", { { "reset", "-q", "--hard", "first" } }, {} },
        { "the kept file cut short", {}, {}, CUT_SHORT },
        { "a commit and the kept file damaged",
          { { "commit", "-qam", "a4" } },
          { { "ws/a.ostrel_sch", "a4\n" } },
          ONE_BYTE_CHANGED },
        { "the kept file of other bytes", {}, {}, OTHER_BYTES },
    };

    // The rebase step names this branch, so it needs a fixed name whatever git calls its first
    // branch by default.
    Git( m_repo, { "branch", "-qm", "main" } );

    for( const STEP& step : steps )
    {
        SCOPED_TRACE( step.name );

        MoveWithPlainGit( step.writes, step.git );

        // Stays empty in steps without damage. The comparison at the end of the step then only
        // asks that the kept file is not empty.
        std::string damaged;

        if( step.damage != NONE )
        {
            // Damage needs a file left by an earlier step, so the first step cannot have any.
            const std::vector<fs::path> files = LastChangesFiles();
            ASSERT_EQ( 1u, files.size() );
            damaged = ReadFile( files[0] );
            // With at least 41 bytes the cut leaves 20 or more, and the byte in the middle is well
            // inside the content.
            ASSERT_GT( damaged.size(), 40u );

            // The exclusive or flips one bit, so the byte is sure to differ while the length stays
            // the same. Only a look at the content can notice that kind of damage.
            if( step.damage == CUT_SHORT )
                damaged.resize( damaged.size() / 2 );
            else if( step.damage == ONE_BYTE_CHANGED )
                damaged[damaged.size() / 2] ^= 0x20;
            else
                damaged = "not what a run of the program writes\n";

            // The run of the step before was killed at its end, so that process cannot write the
            // file again in between.
            WriteFile( files[0], damaged );
        }

        // Each step gets a fresh process, which can know of earlier listings only through the data
        // folder.
        Start();
        ASSERT_ZVR_OK( Call( MakeHello( ( m_repo / "ws" ).string() ) ) );
        ExpectWorkspaceListedAsGitSays( *m_process );

        // The file is replaced before the listing is answered, so a run that
        // ends without a goodbye has kept it too.
        m_process->Kill();

        const std::vector<fs::path> files = LastChangesFiles();
        // Still one file after all the branches and damage: it is replaced, and no second one is
        // put beside it.
        ASSERT_EQ( 1u, files.size() );
        EXPECT_NE( damaged, ReadFile( files[0] ) );
    }
}


// Runs of the program on one workspace at the same time each replace the
// kept file whole: a run started while two others list after a new commit
// reads the file of one or the other and answers as git does.
TEST_F( ITEMS, RunsOfOneWorkspaceAtOnceKeepTheirLastChangesWhole )
{
    MakeRepo( m_repo, { { "ws/ws.ostrel_pro", "p\n" },
                        { "ws/a.txt", "a\n" },
                        { "ws/b.txt", "b\n" },
                        { "ws/sub/c.txt", "c\n" } } );
    Serve( "ws" );
    // Given the same data folder as the fixture's own process, so both work with the same kept
    // file.
    WORKSPACE_PROCESS other( DataDir() );
    other.Start();
    ASSERT_ZVR_OK( other.Call( MakeHello( ( m_repo / "ws" ).string() ) ) );

    for( int round = 0; round < 6; ++round )
    {
        SCOPED_TRACE( round );
        // Even rounds change b.txt and odd rounds a.txt. The round number is the new text, so each
        // commit has a change to record.
        const std::string file = round % 2 ? "ws/a.txt" : "ws/b.txt";
        WriteFile( m_repo / file, std::to_string( round ) + "\n" );
        Git( m_repo, { "commit", "-qam", "round " + std::to_string( round ) } );

        // Each process is used by one thread: the fixture's by the first, the other one by the
        // second, and the later run by the test's own thread. The commit is finished before they
        // start, because all three judge their listing by the same HEAD.
        std::thread first( [&] { ExpectWorkspaceListedAsGitSays( *m_process ); } );
        std::thread second( [&] { ExpectWorkspaceListedAsGitSays( other ); } );

        WORKSPACE_PROCESS later( DataDir() );
        later.Start();
        // Not a fatal check, because returning here would destroy two threads that have not been
        // joined, and that ends the whole test program.
        EXPECT_ZVR_OK( later.Call( MakeHello( ( m_repo / "ws" ).string() ) ) );
        ExpectWorkspaceListedAsGitSays( later );
        later.Kill();

        // Both listings have to finish before the next round commits, or they would be compared
        // with a HEAD that had moved under them.
        first.join();
        second.join();
    }

    other.Kill();
    EXPECT_EQ( 1u, LastChangesFiles().size() );
}


TEST_F( ITEMS, ItemInfoAnswersOnlyForTrackedFiles )
{
    MakeRepo( m_repo, { { "top.txt", "t\n" }, { "a/gone.txt", "g\n" }, { "a/kept.txt", "k\n" } } );
    // The removal is staged but not committed. HEAD still holds the file, so the refusal below
    // shows that the index decides.
    Git( m_repo, { "rm", "-q", "a/gone.txt" } );
    WriteFile( m_repo / "a/untracked.txt", "u\n" );
    Serve( "a" );

    // Ids are matched as written. "a/../top.txt" and "a//kept.txt" would lead to tracked files on
    // disk, but no index entry is spelled that way. "a" is a folder and "a/untracked.txt" exists
    // only on disk.
    const std::vector<std::string> unknown = {
        "a/untracked.txt", "a/gone.txt",  "a", "../top.txt", "a/../top.txt",
        "/top.txt",        ".git/config", "",  "a//kept.txt"
    };

    for( const std::string& id : unknown )
    {
        SCOPED_TRACE( id );
        const zvr::ZvrResponse reply = Info( id );
        // All of them get the same code and message, so the answer does not tell why an id was
        // turned down.
        EXPECT_ZVR_CODE( reply, NOT_FOUND );
        EXPECT_EQ( "No such tracked file", reply.error().message() );
    }

    const zvr::ZvrResponse reply = Info( "a/kept.txt" );
    ASSERT_ZVR_OK( reply );
    const auto item = ZvrReplyOf<zvr::GetItemInfoReply>( reply );
    ASSERT_TRUE( item.has_value() );
    // The session is bound to "a", so the workspace path drops "a/" while the item id keeps it.
    EXPECT_EQ( "kept.txt", item->item().workspace_path() );
    EXPECT_EQ( LastCommit( "a/kept.txt" ), item->item().revision_id() );
    EXPECT_FALSE( item->item().has_lock() );
}

TEST_F( ITEMS, ACancelledListingAnswersNoItems )
{
    // A history long enough that the listing's walk is still under way when
    // the cancellation comes: one file is never changed after the first
    // commit, so the walk goes down to it.
    const auto data = []( const std::string& aText ) {
        // A fast-import data block gives the byte count first: "kept" becomes "data 4", a line
        // break and the text. A wrong count would make git misread the rest of the stream.
        return "data " + std::to_string( aText.size() ) + "\n" + aText + "\n";
    };
    std::string script;

    for( int c = 0; c < 3000; ++c )
    {
        // The commits are one second apart. None names a parent, since fast-import puts each on
        // the branch's current tip.
        script += "commit refs/heads/main\ncommitter T <t@example.invalid> "
                  + std::to_string( 1600000000 + c ) + " +0000\n" + data( "c" );
        // The 3000 commits go round 50 files, so each is rewritten 60 times. With the file of the
        // first commit that makes the 51 items expected at the end.
        script += "M 100644 inline f/changed" + std::to_string( c % 50 ) + ".txt\n"
                  + data( std::to_string( c ) );

        if( c == 0 )
            script += "M 100644 inline f/kept.txt\n" + data( "kept" );

        script += "\n";
    }

    Git( m_dir.Path(), { "init", "-q", "-b", "main", m_repo.string() } );
    ASSERT_EQ(
            0,
            ostrel_test::Run( { "git", "fast-import", "--quiet" }, m_repo, {}, script ).exitCode );
    // fast-import writes objects and the branch but no index. The listing is taken from the index,
    // so it is filled here; the files themselves are never put on disk.
    Git( m_repo, { "read-tree", "main" } );
    Serve();

    // The listing waits for its answer in a thread of its own, over a second client, while the
    // fixture's connection stays free for the cancellations.
    std::unique_ptr<ZVR_CLIENT>            client = m_process->NewClient();
    std::optional<veapi::zvr::ZvrResponse> reply;
    std::atomic<bool>                      answered{ false };
    std::thread                            listing( [&] {
        zvr::ListItemsRequest request;
        request.set_folder_id( "f" );
        // The id given here is the one the cancellation names.
        reply = client->Call( request, "list-1" );
        answered = true;
    } );

    zvr::CancelRequestRequest cancel;
    cancel.set_request_id( "list-1" );

    // Sent again and again until the listing has answered, because a cancellation that arrives
    // before the listing has begun finds nothing to stop. Each must still be answered with code 1.
    while( !answered )
        ASSERT_ZVR_OK( Call( cancel, "cancel" ) );

    // The reply is written by the thread, so it is read only after the join.
    listing.join();
    ASSERT_TRUE( reply.has_value() );
    EXPECT_ZVR_CODE( *reply, CANCELLED );
    EXPECT_EQ( "Cancelled", reply->error().message() );
    // The refusal comes without a payload, so a caller cannot take a part of the list for the
    // whole.
    EXPECT_FALSE( reply->has_payload() );

    // Uncancelled, the same listing answers every file.
    EXPECT_EQ( 51u, Items( "f" ).size() );
}


TEST_F( ITEMS, MemberIdsOfALibrarySourceSessionGoToTheTeamLibraries )
{
    MakeRepo( m_repo, { { "lib.ostrel_sym", "(symbol R1)\n" } } );
    // The configured address and the one in the hello differ in their ending, and the session must
    // still be taken for one on the library's source.
    Git( m_repo, { "config", "ostrel.zvrlibrary", "https://git.example.invalid/lib" } );
    Start();
    ASSERT_ZVR_OK( Call( MakeHello( m_repo.string(), "https://git.example.invalid/lib.git" ) ) );
    // Taken before the first request about an item and compared at the very end, so it covers the
    // refused calls and the accepted checkout alike.
    const auto before = Snapshot( m_repo );

    // The team libraries answer for members: this folder is no copy they
    // made, so they leave it alone.
    zvr::CheckoutRequest checkout;
    checkout.set_item_id( "lib.ostrel_sym#R1" );

    // Describing a member and checking it out take different requests but must end in the same
    // refusal.
    for( const zvr::ZvrResponse& reply : { Info( "lib.ostrel_sym#R1" ), Call( checkout ) } )
    {
        EXPECT_ZVR_CODE( reply, INVALID_ARGUMENT );
        EXPECT_EQ( m_repo.string()
                           + " is not empty and is not a copy of this library repository, so it "
                             "is left alone",
                   reply.error().message() );
    }

    // The library file itself is an ordinary item.
    const zvr::ZvrResponse file = Info( "lib.ostrel_sym" );
    // Without the "#R1" the id is a plain path of the index and is answered like any other file.
    ASSERT_ZVR_OK( file );
    const auto item = ZvrReplyOf<zvr::GetItemInfoReply>( file );
    ASSERT_TRUE( item.has_value() );
    EXPECT_EQ( LastCommit( "lib.ostrel_sym" ), item->item().revision_id() );

    checkout.set_item_id( "lib.ostrel_sym" );
    EXPECT_ZVR_OK( Call( checkout ) );
    EXPECT_EQ( before, Snapshot( m_repo ) );
}


// The same repository and the same member id as in the test before, but without a library address
// in the hello. The id is then looked up as a path, "#R1" included, and no tracked file has that
// name.
TEST_F( ITEMS, MemberIdsOfADesignSessionAreNoTrackedFiles )
{
    MakeRepo( m_repo, { { "lib.ostrel_sym", "(symbol R1)\n" } } );
    Serve();

    zvr::CheckoutRequest checkout;
    checkout.set_item_id( "lib.ostrel_sym#R1" );

    for( const zvr::ZvrResponse& reply : { Info( "lib.ostrel_sym#R1" ), Call( checkout ) } )
    {
        EXPECT_ZVR_CODE( reply, NOT_FOUND );
        EXPECT_EQ( "No such tracked file", reply.error().message() );
    }
}

} // namespace
} // namespace zvr_git_test
