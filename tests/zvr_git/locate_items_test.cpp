// LocateItemsRequest through the real program: which paths written relative
// to the workspace root are items, and the last commit of each, as the git
// command line sees them.

#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace zvr = veapi::zvr;

class LOCATE_ITEMS : public WORKSPACE_PROGRAM
{
protected:
    // A repository whose workspace lies in "boards/amp": the project file and
    // the schematic were last changed by the first commit, the folder by the
    // second, and a library outside it by the third; one file is added to the
    // index only and one is not known to git at all.
    void SetUp() override
    {
        m_repo = m_dir / "repo";
        MakeRepo( m_repo, { { "top.txt", "t\n" },
                            { "boards/amp/amp.ostrel_pro", "p\n" },
                            { "boards/amp/amp.ostrel_sch", "s\n" },
                            { "boards/amp/sub/x.txt", "x\n" },
                            { "boards/lib/a.ostrel_sym", "a\n" } } );
        WriteFile( m_repo / "boards/amp/sub/x.txt", "x2\n" );
        Git( m_repo, { "commit", "-qam", "second" } );
        WriteFile( m_repo / "boards/lib/a.ostrel_sym", "a2\n" );
        Git( m_repo, { "commit", "-qam", "third" } );
        WriteFile( m_repo / "boards/amp/new.txt", "n\n" );
        Git( m_repo, { "add", "boards/amp/new.txt" } );
        WriteFile( m_repo / "boards/amp/loose.txt", "l\n" );
        Start();
    }

    zvr::ZvrResponse Locate( const std::vector<std::string>& aPaths )
    {
        zvr::LocateItemsRequest request;

        for( const std::string& path : aPaths )
            request.add_relative_paths( path );

        return Call( request );
    }

    // The newest commit that changed the path, as git tells it.
    std::string LastCommit( const std::string& aPath )
    {
        return GitOut( m_repo, { "log", "-1", "--format=%H", "--", aPath } );
    }

    fs::path m_repo;
};


TEST_F( LOCATE_ITEMS, AnswersEveryPathInRequestOrder )
{
    ASSERT_ZVR_OK( Call( MakeHello( ( m_repo / "boards/amp" ).string() ) ) );

    struct EXPECTED
    {
        std::string relative;
        std::string itemId;   // "" for an empty entry
        std::string revision; // "" for none
    };

    const std::vector<EXPECTED> expected = {
        { "amp.ostrel_sch", "boards/amp/amp.ostrel_sch",
          LastCommit( "boards/amp/amp.ostrel_sch" ) },
        { "../lib/a.ostrel_sym", "boards/lib/a.ostrel_sym",
          LastCommit( "boards/lib/a.ostrel_sym" ) },
        { "../../../x", "", "" }, // above the working folder
        { "sub", "", "" },        // a folder
        // The project file answers the newest commit of the whole workspace.
        { "amp.ostrel_pro", "boards/amp/amp.ostrel_pro", LastCommit( "boards/amp" ) },
        { "new.txt", "boards/amp/new.txt", "" },
        { "loose.txt", "", "" },
        { "amp.ostrel_sch", "boards/amp/amp.ostrel_sch",
          LastCommit( "boards/amp/amp.ostrel_sch" ) },
        { "../../top.txt", "top.txt", LastCommit( "top.txt" ) },
        { "missing.txt", "", "" },
        { "..", "", "" },
        { "sub/x.txt", "boards/amp/sub/x.txt", LastCommit( "boards/amp/sub/x.txt" ) },
    };

    // The cases must tell the project file's own last change from its folder's.
    ASSERT_NE( LastCommit( "boards/amp/amp.ostrel_pro" ), LastCommit( "boards/amp" ) );

    std::vector<std::string> paths;

    for( const EXPECTED& e : expected )
        paths.push_back( e.relative );

    const zvr::ZvrResponse reply = Locate( paths );
    ASSERT_ZVR_OK( reply );
    const auto located = ZvrReplyOf<zvr::LocateItemsReply>( reply );
    ASSERT_TRUE( located.has_value() );
    ASSERT_EQ( static_cast<int>( expected.size() ), located->items_size() );

    for( size_t i = 0; i < expected.size(); ++i )
    {
        const EXPECTED&         e = expected[i];
        const zvr::LocatedItem& item = located->items( static_cast<int>( i ) );
        SCOPED_TRACE( e.relative );

        EXPECT_EQ( !e.itemId.empty(), item.has_item() );
        EXPECT_EQ( e.itemId, item.item().item_id() );
        EXPECT_EQ( e.itemId, item.item().source() );
        EXPECT_EQ( e.revision, item.revision_id() );
        EXPECT_EQ( e.revision.substr( 0, 8 ), item.revision_label() );
    }
}


TEST_F( LOCATE_ITEMS, AtTheWorkingFolderNothingLiesAboveAndAProjectFileAnswersHead )
{
    WriteFile( m_repo / "top.ostrel_pro", "p\n" );
    Git( m_repo, { "add", "top.ostrel_pro" } );
    Git( m_repo, { "commit", "-qm", "project" } );
    WriteFile( m_repo / "boards/amp/sub/x.txt", "x3\n" );
    Git( m_repo, { "commit", "-qam", "fourth" } );
    ASSERT_ZVR_OK( Call( MakeHello( m_repo.string() ) ) );

    const zvr::ZvrResponse reply = Locate( { "../top.txt", "top.ostrel_pro" } );
    ASSERT_ZVR_OK( reply );
    const auto located = ZvrReplyOf<zvr::LocateItemsReply>( reply );
    ASSERT_TRUE( located.has_value() );
    ASSERT_EQ( 2, located->items_size() );

    EXPECT_FALSE( located->items( 0 ).has_item() );
    EXPECT_EQ( "", located->items( 0 ).revision_id() );
    EXPECT_EQ( "top.ostrel_pro", located->items( 1 ).item().item_id() );
    EXPECT_EQ( GitOut( m_repo, { "rev-parse", "HEAD" } ), located->items( 1 ).revision_id() );
}


TEST_F( LOCATE_ITEMS, AnEmptyListAnswersNoItems )
{
    ASSERT_ZVR_OK( Call( MakeHello( ( m_repo / "boards/amp" ).string() ) ) );

    const zvr::ZvrResponse reply = Locate( {} );
    ASSERT_ZVR_OK( reply );
    const auto located = ZvrReplyOf<zvr::LocateItemsReply>( reply );
    ASSERT_TRUE( located.has_value() );
    EXPECT_EQ( 0, located->items_size() );
}


TEST_F( LOCATE_ITEMS, APathThatIsNoRelativePathUnderTheWorkspaceFailsTheWholeList )
{
    ASSERT_ZVR_OK( Call( MakeHello( ( m_repo / "boards/amp" ).string() ) ) );

    const std::vector<std::vector<std::string>> lists = {
        { "./x" },
        { "amp.ostrel_sch", "../lib/a.ostrel_sym", "./x" },
        { "" },
        { "amp.ostrel_sch", "sub//x.txt" },
        { "sub\\x.txt" },
        { "c:amp.ostrel_sch" },
        { "/etc/passwd" },
        { "../sub/../amp/amp.ostrel_sch" },
        { "sub/x.txt/" },
        { std::string( "amp.ostrel_sch\0/x", 17 ) },
    };

    for( const std::vector<std::string>& list : lists )
    {
        const std::string& bad = list.back();
        SCOPED_TRACE( bad );

        const zvr::ZvrResponse reply = Locate( list );
        EXPECT_ZVR_CODE( reply, INVALID_ARGUMENT );
        EXPECT_EQ( bad + " is not a relative path under the workspace", reply.error().message() );
        EXPECT_FALSE( reply.has_payload() );
    }

    // The first bad path is the one named.
    const zvr::ZvrResponse reply = Locate( { "ok.txt", "a//b", "./x" } );
    EXPECT_ZVR_CODE( reply, INVALID_ARGUMENT );
    EXPECT_EQ( "a//b is not a relative path under the workspace", reply.error().message() );
}

} // namespace
} // namespace zvr_git_test
