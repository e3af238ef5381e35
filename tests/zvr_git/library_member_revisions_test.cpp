// Member revisions and release histories of a team library through the
// real program, in a library-source session on a library with a history
// served by git daemon: each member is listed with the commit that last
// changed its text, whatever else rewrote or moved it; one listing answers
// for many members whose revisions the program does not know yet; and a
// member's history holds its published releases while its listing shows
// every release.

#include "plugins/zvr/git/records/zvr_records.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/library_history_fixture.h"
#include "tests/zvr_git/zvr_git_fixture.h"
#include "veapi/libraries.pb.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

const std::string ONE = HISTORY_FOLDER + "/one.ostrel_sym";
const std::string TWO = HISTORY_FOLDER + "/two.ostrel_sym";
const std::string FILE_F = HISTORY_FOOTPRINTS + "/F.ostrel_mod";
const std::string FILE_G = HISTORY_FOOTPRINTS + "/G.ostrel_mod";


// What a listing says of a member: the commit that last changed it and the
// file that holds it.
struct LISTED
{
    std::string revision;
    std::string file;

    bool operator==( const LISTED& ) const = default;
};

using LISTING = std::map<std::string, LISTED>;

void PrintTo( const LISTED& aListed, std::ostream* aOut )
{
    *aOut << "{ " << aListed.revision << ", " << aListed.file << " }";
}


LISTING Listed( const google::protobuf::RepeatedPtrField<zvr::LibraryMember>& aMembers )
{
    LISTING listing;

    for( const zvr::LibraryMember& member : aMembers )
        listing[member.item_id()] = { member.revision_id(), member.file_path() };

    return listing;
}


// The program, bound to the library as a library source, starts with no
// member revisions known; its session root is where a copy may be made.
class MEMBER_LISTING : public WORKSPACE_PROGRAM
{
protected:
    void SetUp() override
    {
        m_history = MakeLibraryHistory( GIT_DAEMON::Shared().Root() / RepoName(), m_dir.Path() );
        m_url = GIT_DAEMON::Shared().Url( RepoName() );
        Start();
        ASSERT_ZVR_OK( Call( MakeHello( CopyPath().string(), m_url ) ) );
    }

    fs::path CopyPath() const { return m_dir / "libs" / "team"; }

    // Every member at the tip, as the history made them.
    LISTING AtTip() const
    {
        return { { MEMBER_A, { m_history.reformatted, HISTORY_SYMBOLS } },
                 { MEMBER_B, { m_history.added, HISTORY_SYMBOLS } },
                 { MEMBER_C, { m_history.upgraded, HISTORY_SYMBOLS } },
                 { MEMBER_F, { m_history.added, FILE_F } },
                 { MEMBER_G, { m_history.upgraded, FILE_G } },
                 { MEMBER_M, { m_history.added, TWO } },
                 { MEMBER_N, { m_history.added, TWO } } };
    }

    // The members of one page of the library, the page checked to be the
    // last; none on a failure.
    LISTING ListedMembers( const std::string& aLibrary, const std::string& aSnapshot = "" )
    {
        const zvr::ZvrResponse response = ListMembers( aLibrary, aSnapshot );
        EXPECT_ZVR_OK( response );
        const auto reply = ZvrReplyOf<zvr::ListMembersReply>( response );

        if( !reply )
            return {};

        EXPECT_EQ( reply->next_page_token(), "" );
        return Listed( reply->members() );
    }

    LIBRARY_HISTORY m_history;
    std::string     m_url;
};


TEST_F( MEMBER_LISTING, EachMemberIsListedWithTheCommitThatLastChangedItsText )
{
    struct CASE
    {
        std::string name;
        std::string library;
        std::string snapshot; // "" for the tip
        LISTING     members;
    };

    // The format upgrade rewrote A and B and added C; the reformatting
    // commit rewrote B, which its trailer names, and changed A; the last
    // commit moved M into N's file without changing its text.
    const std::vector<CASE> cases = {
        { "only A changed",
          HISTORY_SYMBOLS,
          m_history.changedA,
          { { MEMBER_A, { m_history.changedA, HISTORY_SYMBOLS } },
            { MEMBER_B, { m_history.added, HISTORY_SYMBOLS } } } },
        { "the format upgrade changes no member it rewrote",
          HISTORY_SYMBOLS,
          m_history.upgraded,
          { { MEMBER_A, { m_history.changedA, HISTORY_SYMBOLS } },
            { MEMBER_B, { m_history.added, HISTORY_SYMBOLS } },
            { MEMBER_C, { m_history.upgraded, HISTORY_SYMBOLS } } } },
        { "a reformatted member keeps its revision, others changed take the commit",
          HISTORY_SYMBOLS,
          "",
          { { MEMBER_A, { m_history.reformatted, HISTORY_SYMBOLS } },
            { MEMBER_B, { m_history.added, HISTORY_SYMBOLS } },
            { MEMBER_C, { m_history.upgraded, HISTORY_SYMBOLS } } } },
        { "before the move",
          HISTORY_FOLDER,
          m_history.reformatted,
          { { MEMBER_M, { m_history.added, ONE } }, { MEMBER_N, { m_history.added, TWO } } } },
        { "a moved member keeps its revision",
          HISTORY_FOLDER,
          m_history.moved,
          { { MEMBER_M, { m_history.added, TWO } }, { MEMBER_N, { m_history.added, TWO } } } },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( ListedMembers( c.library, c.snapshot ), c.members );
    }

    // The last commits that touched the files, as git tells them, are not
    // B's and M's revisions.
    EXPECT_EQ(
            GitOut( m_history.bare, { "log", "-1", "--format=%H", "main", "--", HISTORY_SYMBOLS } ),
            m_history.reformatted );
    EXPECT_EQ( GitOut( m_history.bare, { "log", "-1", "--format=%H", "main", "--", TWO } ),
               m_history.moved );
}


TEST_F( MEMBER_LISTING, OneListingAnswersForEveryMemberWhoseRevisionIsNotKnownYet )
{
    // Two footprints, each its own unit of history, neither known yet.
    EXPECT_EQ( ListedMembers( HISTORY_FOOTPRINTS ),
               ( LISTING{ { MEMBER_F, { m_history.added, FILE_F } },
                          { MEMBER_G, { m_history.upgraded, FILE_G } } } ) );

    // A copy lists every member at its snapshot: the footprints' revisions
    // are known by now, the symbol library's and the symbol folder's are not.
    const zvr::ZvrResponse materialized = Materialize( CopyPath() );
    ASSERT_ZVR_OK( materialized );
    EXPECT_EQ(
            Listed( ZvrReplyOf<zvr::MaterializeSharedLibrariesReply>( materialized )->members() ),
            AtTip() );

    // A copy pinned before the move: nothing of that snapshot is known.
    const zvr::ZvrResponse pinned = Materialize( m_dir / "libs" / "pinned", m_history.reformatted );
    ASSERT_ZVR_OK( pinned );
    EXPECT_EQ( Listed( ZvrReplyOf<zvr::MaterializeSharedLibrariesReply>( pinned )->members() ),
               ( LISTING{ { MEMBER_A, { m_history.reformatted, HISTORY_SYMBOLS } },
                          { MEMBER_B, { m_history.added, HISTORY_SYMBOLS } },
                          { MEMBER_C, { m_history.upgraded, HISTORY_SYMBOLS } },
                          { MEMBER_F, { m_history.added, FILE_F } },
                          { MEMBER_G, { m_history.upgraded, FILE_G } },
                          { MEMBER_M, { m_history.added, ONE } },
                          { MEMBER_N, { m_history.added, TWO } } } ) );

    // Listings of the session's copy, served from what is known, say the same.
    const LISTING tip = AtTip();
    EXPECT_EQ( ListedMembers( HISTORY_SYMBOLS ), ( LISTING{ { MEMBER_A, tip.at( MEMBER_A ) },
                                                            { MEMBER_B, tip.at( MEMBER_B ) },
                                                            { MEMBER_C, tip.at( MEMBER_C ) } } ) );
}


TEST_F( MEMBER_LISTING, HistoryShowsPublishedReleasesNewestFirstAndTheListingShowsThemAll )
{
    // Releases 1 and 3 of A are published and 3 is obsolete; 2 was
    // published by someone else while the copy holds its own; 4 is made in
    // the copy but not published.
    PublishReleasesOfA( m_history );
    MakeLibraryCopy( m_dir.Path(), CopyPath(), m_url );
    MakeOwnReleasesOfA( CopyPath(), m_history );
    const std::string tag2 = "ostrel/rel/" + ZvrEncodeItemId( MEMBER_A ) + "/2";

    struct ROW
    {
        std::string label;
        std::string revision;
        std::string digest;
        std::string state;
        bool        published;
    };

    const std::vector<ROW> listedRows = {
        { "1", m_history.added, "sha256:1", "released", true },
        { "2", m_history.upgraded, "", "released", false },
        { "3", m_history.reformatted, "sha256:3", "obsolete", true },
        { "4", m_history.moved, "sha256:4", "released", false },
    };
    const std::vector<ROW> historyRows = { listedRows[2], listedRows[0] };

    // A's history: its published releases that no other writer contests,
    // newest first.
    const auto expectHistory = [&] {
        zvr::GetRevisionHistoryRequest request;
        request.set_item_id( MEMBER_A );
        const zvr::ZvrResponse response = Call( request );
        ASSERT_ZVR_OK( response );
        const auto history = ZvrReplyOf<zvr::GetRevisionHistoryReply>( response );
        ASSERT_EQ( history->revisions_size(), static_cast<int>( historyRows.size() ) );

        for( size_t i = 0; i < historyRows.size(); ++i )
        {
            SCOPED_TRACE( "release " + historyRows[i].label );
            const ws::Revision& revision = history->revisions( static_cast<int>( i ) );
            EXPECT_EQ( revision.label(), historyRows[i].label );
            EXPECT_EQ( revision.revision_id(), historyRows[i].revision );
            EXPECT_EQ( revision.kind(), ws::REVISION_KIND_RELEASE );
            EXPECT_EQ( revision.state().state_id(), historyRows[i].state );
            EXPECT_EQ( revision.comment(), "release " + historyRows[i].label );
        }
    };

    {
        SCOPED_TRACE( "before a fetch" );
        expectHistory();
    }

    // The listing of A (fetching the library first): every release, the
    // newest counted one, and that release's state, for A's revision is the
    // release's.
    const zvr::ZvrResponse listing = ListMembers( HISTORY_SYMBOLS, "", "", 1 );
    ASSERT_ZVR_OK( listing );
    const auto page = ZvrReplyOf<zvr::ListMembersReply>( listing );
    ASSERT_EQ( page->members_size(), 1 );
    const zvr::LibraryMember& a = page->members( 0 );
    ASSERT_EQ( a.item_id(), MEMBER_A );
    EXPECT_EQ( a.revision_id(), m_history.reformatted );
    EXPECT_EQ( a.latest_release_label(), "3" );
    EXPECT_EQ( a.latest_release_revision_id(), m_history.reformatted );
    EXPECT_EQ( a.latest_release_content_digest(), "sha256:3" );
    EXPECT_EQ( a.state().state_id(), "obsolete" );
    EXPECT_EQ( a.state().category(), ws::LIFECYCLE_CATEGORY_OBSOLETE );
    ASSERT_EQ( a.releases_size(), static_cast<int>( listedRows.size() ) );

    for( size_t i = 0; i < listedRows.size(); ++i )
    {
        SCOPED_TRACE( "listed release " + listedRows[i].label );
        const zvr::MemberRelease& release = a.releases( static_cast<int>( i ) );
        EXPECT_EQ( release.label(), listedRows[i].label );
        EXPECT_EQ( release.revision_id(), listedRows[i].revision );
        EXPECT_EQ( release.content_digest(), listedRows[i].digest );
        EXPECT_EQ( release.state().state_id(), listedRows[i].state );
        EXPECT_EQ( release.published(), listedRows[i].published );
    }

    // The fetch neither published the copy's releases nor put the other
    // writer's release 2 in place of the copy's own.
    {
        SCOPED_TRACE( "after a fetch" );
        expectHistory();
    }

    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", "refs/tags/" + tag2 + "^{commit}" } ),
               m_history.upgraded );
    EXPECT_EQ( GitOut( m_history.bare, { "rev-parse", "refs/tags/" + tag2 + "^{commit}" } ),
               m_history.changedA );

    // B has no release: an empty history, nothing listed, in work.
    const zvr::ZvrResponse next = ListMembers( HISTORY_SYMBOLS, "", page->next_page_token(), 1 );
    ASSERT_ZVR_OK( next );
    const auto nextPage = ZvrReplyOf<zvr::ListMembersReply>( next );
    ASSERT_EQ( nextPage->members_size(), 1 );
    const zvr::LibraryMember& b = nextPage->members( 0 );
    EXPECT_EQ( b.item_id(), MEMBER_B );
    EXPECT_EQ( b.releases_size(), 0 );
    EXPECT_EQ( b.latest_release_label(), "" );
    EXPECT_EQ( b.state().category(), ws::LIFECYCLE_CATEGORY_IN_WORK );

    zvr::GetRevisionHistoryRequest historyOfB;
    historyOfB.set_item_id( MEMBER_B );
    const zvr::ZvrResponse none = Call( historyOfB );
    ASSERT_ZVR_OK( none );
    EXPECT_EQ( ZvrReplyOf<zvr::GetRevisionHistoryReply>( none )->revisions_size(), 0 );
}

} // namespace
} // namespace zvr_git_test
