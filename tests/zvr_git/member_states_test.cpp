// Team-library members through the real program: a library-source session
// whose workspace is a copy of a library served by git daemon, with
// releases of its members; the state moves offered, state moves as tags
// published on the library repository, reruns of one operation, the moves
// refused, and the members' history and downloads.

#include <git2.h>

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/library_history_fixture.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;


// The program serving a copy of the library; member A has the published
// releases 1 and 2, member B only a release the copy has not published.
class MEMBER_STATES : public WORKSPACE_PROGRAM
{
protected:
    // The order matters. A's releases are pushed before the copy is made, B's release is tagged in
    // the copy afterwards and not pushed, and the program starts once the repositories are in
    // place.
    void SetUp() override
    {
        // The library is created below the directory that the daemon serves, which is what makes
        // the URL on the next line reach it.
        m_history = MakeLibraryHistory( GIT_DAEMON::Shared().Root() / RepoName(), m_dir.Path() );
        m_url = GIT_DAEMON::Shared().Url( RepoName() );

        const fs::path& work = m_history.work;
        // TagMemberRelease makes the tag in the working repository and returns its name, which
        // PushTag then publishes. Releases 1 and 2 sit on different commits, so tests can tell by
        // commit id which one was used.
        PushTag( work, TagMemberRelease( work, MEMBER_A, 1, m_history.added ) );
        PushTag( work, TagMemberRelease( work, MEMBER_A, 2, m_history.reformatted ) );
        MakeCopy();
        TagMemberRelease( CopyPath(), MEMBER_B, 1, m_history.moved );

        Start();
        // The session is opened with the copy as its workspace and the library's URL. Without a
        // successful hello the requests of the tests would mean nothing, so a failure stops the
        // test here.
        ASSERT_ZVR_OK( Call( MakeHello( CopyPath().string(), m_url ) ) );
    }

    // The copy, made by the team-library service as a materialising would.
    void MakeCopy() { MakeLibraryCopy( m_dir.Path(), CopyPath(), m_url ); }

    fs::path CopyPath() const { return m_dir / "libs" / "team"; }

    // What follows the prefix is the release number and then the number of the move. "2/1" is the
    // first state move of release 2, and "2/2" the second.
    std::string StatePrefix() const
    {
        return "refs/tags/ostrel/state/" + ZvrEncodeItemId( MEMBER_A ) + "/";
    }

    // The state tags of A on the library repository, by name.
    std::string RemoteStateTags() const
    {
        // Reads the library repository, so a move tagged in the copy but not pushed is missing
        // here. The pattern is not limited to one member, so a stray state tag of B or C would
        // show up as well.
        return GitOut( m_history.bare,
                       { "for-each-ref", "--format=%(refname)", "refs/tags/ostrel/state/" } );
    }

    // Returns the whole response, so refusals can be checked as well as successes. An empty
    // aRevision leaves the choice to the program, which takes the newest published release.
    // aOperation is the id by which a rerun is recognised, and the refused moves pass it empty.
    zvr::ZvrResponse Move( const std::string& aItemId, const std::string& aTarget,
                           const std::string& aOperation, const std::string& aRevision = "" )
    {
        zvr::TransitionLifecycleRequest request;
        request.set_item_id( aItemId );
        request.set_revision_id( aRevision );
        request.set_target_state_id( aTarget );
        request.set_comment( "Worn out" );
        request.set_idempotency_id( aOperation );
        return Call( request );
    }

    // The target states offered, in order; fails the test on an error.
    std::vector<std::string> Offered( const std::string& aItemId,
                                      const std::string& aRevision = "" )
    {
        // An empty list is a valid answer, for example for a member without releases. An error
        // also ends in an empty list, but by then the check of the response has failed the test.
        zvr::GetAvailableTransitionsRequest request;
        request.set_item_id( aItemId );
        request.set_revision_id( aRevision );
        const zvr::ZvrResponse response = Call( request );
        EXPECT_ZVR_OK( response );
        const std::optional<zvr::GetAvailableTransitionsReply> reply =
                ZvrReplyOf<zvr::GetAvailableTransitionsReply>( response );
        std::vector<std::string> targets;

        if( !reply )
            return targets;

        for( const zvr::LifecycleTransition& transition : reply->transitions() )
            targets.push_back( transition.target_state_id() );

        return targets;
    }

    LIBRARY_HISTORY m_history;
    std::string     m_url;
};


TEST_F( MEMBER_STATES, TheOtherStatesAreOfferedInOrderForTheNewestPublishedReleaseOnly )
{
    zvr::GetAvailableTransitionsRequest request;
    request.set_item_id( MEMBER_A );
    const zvr::ZvrResponse response = Call( request );
    ASSERT_ZVR_OK( response );
    const auto reply = ZvrReplyOf<zvr::GetAvailableTransitionsReply>( response );
    ASSERT_TRUE( reply );
    // Three states exist, and release 2 is in "released", so the other two are left. The fixed
    // size also guards the reads by index below.
    ASSERT_EQ( reply->transitions_size(), 2 );
    EXPECT_EQ( reply->transitions( 0 ).target_state_id(), "not_for_new_designs" );
    EXPECT_EQ( reply->transitions( 0 ).action_label(), "Mark Not for New Designs" );
    // A part not for new designs still counts as released; just "obsolete" has a category of its
    // own.
    EXPECT_EQ( reply->transitions( 0 ).target_category(), ws::LIFECYCLE_CATEGORY_RELEASED );
    EXPECT_FALSE( reply->transitions( 0 ).description().empty() );
    EXPECT_TRUE( reply->transitions( 0 ).has_permission() );
    EXPECT_EQ( reply->transitions( 1 ).target_state_id(), "obsolete" );
    EXPECT_EQ( reply->transitions( 1 ).action_label(), "Mark Obsolete" );
    EXPECT_EQ( reply->transitions( 1 ).target_category(), ws::LIFECYCLE_CATEGORY_OBSOLETE );

    struct CASE
    {
        std::string              name;
        std::string              item;
        std::string              revision;
        std::vector<std::string> targets;
    };

    // The last three cases expect success with nothing to offer. B's release counts as none
    // because its tag exists only in the copy.
    const std::vector<CASE> cases = {
        { "the newest release named",
          MEMBER_A,
          m_history.reformatted,
          { "not_for_new_designs", "obsolete" } },
        { "an older release", MEMBER_A, m_history.added, {} },
        { "a release not yet published", MEMBER_B, "", {} },
        { "no release", MEMBER_C, "", {} },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( Offered( c.item, c.revision ), c.targets );
    }

    // An id that names no library member is an error, unlike a member without releases, which gets
    // an empty list.
    request.set_item_id( "docs/readme.txt" );
    const zvr::ZvrResponse refused = Call( request );
    EXPECT_ZVR_CODE( refused, NOT_FOUND );
    EXPECT_EQ( refused.error().message(), "docs/readme.txt is not a library member" );
}


TEST_F( MEMBER_STATES, AStateMoveIsATagOnTheLibraryRepositoryAndARerunMakesNoOther )
{
    const zvr::ZvrResponse moved = Move( MEMBER_A, "obsolete", "op-1" );
    ASSERT_ZVR_OK( moved );
    const auto reply = ZvrReplyOf<zvr::TransitionLifecycleReply>( moved );
    ASSERT_TRUE( reply );
    EXPECT_EQ( reply->outcome(), ws::CHANGE_OUTCOME_MADE );
    EXPECT_EQ( reply->state().state_id(), "obsolete" );
    EXPECT_EQ( reply->state().category(), ws::LIFECYCLE_CATEGORY_OBSOLETE );

    const std::string first = StatePrefix() + "2/1";
    EXPECT_EQ( RemoteStateTags(), first );
    // Peeled to the commit, the tag points at release 2, although the request named no revision.
    EXPECT_EQ( GitOut( m_history.bare, { "rev-parse", first + "^{commit}" } ),
               m_history.reformatted );
    // Here the tag is not peeled, so the ids of the tag objects are compared: the copy and the
    // library must hold the very same tag.
    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", first } ),
               GitOut( m_history.bare, { "rev-parse", first } ) );

    const std::string message =
            Git( m_history.bare, { "for-each-ref", "--format=%(contents)", first } ).out;
    // The comment follows the subject after a blank line. The record comes after that and holds a
    // date, so just the start of the message can be compared as text.
    EXPECT_TRUE( message.starts_with( "Rev 2 of A is obsolete\n\nWorn out\n" ) ) << message;
    // Below, a missing key yields the given default, which then fails its comparison with a
    // readable value instead of throwing.
    const nlohmann::json record = ZvrReadRecordTrailer( message );
    EXPECT_EQ( record.value( "item_id", "" ), MEMBER_A );
    EXPECT_EQ( record.value( "member", "" ), "A" );
    EXPECT_EQ( record.value( "revision", 0 ), 2 );
    EXPECT_EQ( record.value( "sequence", 0 ), 1 );
    EXPECT_EQ( record.value( "state", "" ), "obsolete" );
    EXPECT_EQ( record.value( "revision_id", "" ), m_history.reformatted );
    EXPECT_EQ( record.value( "comment", "" ), "Worn out" );
    EXPECT_EQ( record.value( "operation", "" ), "op-1" );
    // The typed zero makes the date be read as a 64-bit number; a plain 0 would read it as an int.
    EXPECT_GT( record.value( "date", int64_t( 0 ) ), 0 );
    EXPECT_FALSE( record.value( "by", "" ).empty() );

    // The order stays released, not for new designs, obsolete, with the current state left out.
    // Since A is obsolete now, the first two remain.
    EXPECT_EQ( Offered( MEMBER_A ),
               ( std::vector<std::string>{ "released", "not_for_new_designs" } ) );

    // A new operation id makes this a new move to the state A is already in, so it is refused. The
    // same request under "op-1" succeeds below, because it is taken as a rerun.
    const zvr::ZvrResponse again = Move( MEMBER_A, "obsolete", "op-2" );
    EXPECT_ZVR_CODE( again, INVALID_STATE );
    EXPECT_EQ( again.error().message(), "Rev 2 of A is already obsolete" );

    // The same operation once more: through this program's journal, and
    // through another program that never saw it.
    EXPECT_ZVR_OK( Move( MEMBER_A, "obsolete", "op-1" ) );
    Stop();
    // A data directory of its own means this program has no journal entry for "op-1". It can know
    // of the move just from the record in the state tag.
    WORKSPACE_PROCESS other( m_dir / "other-data" );
    other.Start();
    ASSERT_ZVR_OK( other.Call( MakeHello( CopyPath().string(), m_url ) ) );
    // No comment is set, unlike in the first request, and the move is still recognised, so the
    // operation id is what ties the two together.
    zvr::TransitionLifecycleRequest rerun;
    rerun.set_item_id( MEMBER_A );
    rerun.set_target_state_id( "obsolete" );
    rerun.set_idempotency_id( "op-1" );
    const zvr::ZvrResponse rerunReply = other.Call( rerun );
    ASSERT_ZVR_OK( rerunReply );
    EXPECT_EQ( ZvrReplyOf<zvr::TransitionLifecycleReply>( rerunReply )->state().state_id(),
               "obsolete" );
    EXPECT_EQ( RemoteStateTags(), first );

    // The next move takes the next sequence number.
    rerun.set_target_state_id( "released" );
    // A fresh id is needed along with the new target, since "op-1" already stands for the move to
    // obsolete.
    rerun.set_idempotency_id( "op-3" );
    ASSERT_ZVR_OK( other.Call( rerun ) );
    EXPECT_EQ( RemoteStateTags(), first + "\n" + StatePrefix() + "2/2" );
    other.Stop();
    EXPECT_EQ( Git( m_history.bare, { "fsck", "--no-progress" } ).exitCode, 0 );
}


TEST_F( MEMBER_STATES, MovesThatCannotBeMadeAreRefusedAndLeaveNoTag )
{
    struct CASE
    {
        std::string   name;
        std::string   item;
        std::string   target;
        std::string   revision;
        ws::ErrorCode code;
        std::string   message;
    };

    // State names are compared with their case, so "Released" is unknown. Naming an older release
    // is a conflict, since a newer one has replaced it, while a release that exists just in the
    // copy is treated as no release.
    const std::vector<CASE> cases = {
        { "a state of another case", MEMBER_A, "Released", "", ws::INVALID_STATE,
          "Git has no state Released" },
        { "no state", MEMBER_A, "", "", ws::INVALID_STATE, "Git has no state " },
        { "a release not yet published", MEMBER_B, "obsolete", "", ws::INVALID_STATE,
          "B has no release to change the state of" },
        { "an older release", MEMBER_A, "obsolete", m_history.added, ws::CONFLICT,
          "Only the newest release of A changes state" },
        { "the state it is in", MEMBER_A, "released", "", ws::INVALID_STATE,
          "Rev 2 of A is already released" },
        { "no member", "docs/readme.txt", "obsolete", "", ws::NOT_FOUND,
          "docs/readme.txt is not a library member" },
        { "a member out of the library", "../lib.ostrel_sym#A", "obsolete", "",
          ws::INVALID_ARGUMENT, "../lib.ostrel_sym#A is not a valid member id" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // The operation id is empty, so no case can pass as a rerun of another.
        const zvr::ZvrResponse response = Move( c.item, c.target, "", c.revision );
        EXPECT_ZVR_CODE_IS( response, c.code );
        EXPECT_EQ( response.error().message(), c.message );
    }

    EXPECT_EQ( RemoteStateTags(), "" );
    // The copy is checked too, because a move is tagged there before it is pushed; a tag left
    // behind would not show on the library.
    EXPECT_EQ( GitOut( CopyPath(), { "for-each-ref", "refs/tags/ostrel/state/" } ), "" );
}


TEST_F( MEMBER_STATES, AMoveWhosePushFailedIsPublishedByTheRerunOfItsOperation )
{
    // The library repository is read as ever, but pushes go nowhere.
    const std::string tag = StatePrefix() + "2/1";
    // From here on the program can still tag the move in the copy but can't publish it, which is
    // the state a rerun has to pick up from.
    ostrel_test::CutPushes( CopyPath() );

    const zvr::ZvrResponse failed = Move( MEMBER_A, "not_for_new_designs", "op-7" );
    ASSERT_NE( failed.error().code(), ws::OK );
    EXPECT_EQ( RemoteStateTags(), "" );
    // The tag exists in the copy although the move failed. Its object id is kept to show later
    // that the rerun published this tag and made no other.
    const std::string made = GitOut( CopyPath(), { "rev-parse", tag } );

    // Unpublished, the move does not count yet.
    EXPECT_EQ( Offered( MEMBER_A ),
               ( std::vector<std::string>{ "not_for_new_designs", "obsolete" } ) );

    ostrel_test::RestorePushes( CopyPath() );
    // The same operation id leads the program to the tag it already made. The move keeps sequence
    // number 1 and is simply pushed.
    ASSERT_ZVR_OK( Move( MEMBER_A, "not_for_new_designs", "op-7" ) );
    EXPECT_EQ( RemoteStateTags(), tag );
    EXPECT_EQ( GitOut( m_history.bare, { "rev-parse", tag } ), made );
    EXPECT_EQ( Offered( MEMBER_A ), ( std::vector<std::string>{ "released", "obsolete" } ) );
}

} // namespace
} // namespace zvr_git_test


namespace zvr_git_test
{
namespace
{

// The workspace's history and download requests reach the member's
// releases and texts in a library-source session.
TEST_F( MEMBER_STATES, AMembersHistoryIsItsPublishedReleasesAndADownloadIsItsLibraryText )
{
    zvr::GetRevisionHistoryRequest history;
    history.set_item_id( MEMBER_A );
    const zvr::ZvrResponse listed = Call( history );
    ASSERT_ZVR_OK( listed );
    const std::optional<zvr::GetRevisionHistoryReply> revisions =
            ZvrReplyOf<zvr::GetRevisionHistoryReply>( listed );
    ASSERT_TRUE( revisions );
    // Releases are listed newest first, so index 0 is release 2.
    ASSERT_EQ( 2, revisions->revisions_size() );
    EXPECT_EQ( "2", revisions->revisions( 0 ).label() );
    EXPECT_EQ( m_history.reformatted, revisions->revisions( 0 ).revision_id() );
    EXPECT_EQ( "1", revisions->revisions( 1 ).label() );
    EXPECT_EQ( m_history.added, revisions->revisions( 1 ).revision_id() );

    // B's only release is not published yet.
    history.set_item_id( MEMBER_B );
    const zvr::ZvrResponse unpublished = Call( history );
    ASSERT_ZVR_OK( unpublished );
    // The request succeeds with an empty list; having no published release is not an error.
    EXPECT_EQ( 0, ZvrReplyOf<zvr::GetRevisionHistoryReply>( unpublished )->revisions_size() );

    struct CASE
    {
        const char*   name;
        std::string   revision;
        ws::ErrorCode code;
        std::string   text;
    };

    // The expected text is a complete library file, with its header, A's text and the closing
    // parenthesis, and not the bare symbol. An empty revision stands for the library's tip.
    // Revision ids must be given in full, so the first 12 characters of a real commit id match no
    // revision.
    const CASE cases[] = {
        { "the tip", "", ws::OK, HISTORY_HEAD + TIP_TEXT_A + "\n)\n" },
        { "the first commit", m_history.added, ws::OK,
          "(lib\n  (version 1)\n  (symbol A (pin 1))\n)\n" },
        { "an abbreviated id", m_history.added.substr( 0, 12 ), ws::NO_SUCH_REVISION, "" },
    };

    fs::create_directories( m_dir / "downloads" );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // Each case has a file of its own, so one written by an earlier download can't be mistaken
        // for the output of the refused one.
        const fs::path target = m_dir / "downloads" / ( std::string( c.name ) + ".ostrel_sym" );
        zvr::DownloadRevisionRequest download;
        download.set_item_id( MEMBER_A );
        download.set_revision_id( c.revision );
        download.set_local_path( target.string() );

        const zvr::ZvrResponse response = Call( download );
        EXPECT_ZVR_CODE_IS( response, c.code );

        // A refused download must leave no file behind, not even an empty one.
        if( c.code == ws::OK )
            EXPECT_EQ( c.text, ReadFile( target ) );
        else
            EXPECT_FALSE( fs::exists( target ) );
    }
}

} // namespace
} // namespace zvr_git_test
