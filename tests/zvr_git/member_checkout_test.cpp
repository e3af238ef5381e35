// Check-outs of team-library members through the real program, in the
// user's copy of a library served by git daemon: the answer is the member's
// file in the copy, which the client edits in place; a claim asked for
// reaches the library repository, where git ls-remote shows it; a copy that
// changes while the claim is taken gives the claim back. A hook of the
// served library holds a claim's push while the test changes the copy.

#include <functional>

#include "plugins/zvr/git/records/zvr_git_checkouts.h"
#include "tests/zvr_git/library_team_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;


class MEMBER_CHECKOUT : public LIBRARY_TEAM
{
protected:
    // The reply of a check-out that must succeed.
    zvr::CheckoutReply CheckedOut( const zvr::CheckoutRequest& aRequest )
    {
        const zvr::ZvrResponse response = Call( aRequest );
        EXPECT_ZVR_OK( response );
        return ZvrReplyOf<zvr::CheckoutReply>( response ).value_or( zvr::CheckoutReply{} );
    }

    std::string InCopy( const std::string& aPath ) const { return ( CopyPath() / aPath ).string(); }

    // The copy's own claim reference of the member; "" when none.
    std::string CopyClaim( const std::string& aMemberId ) const
    {
        return Git( CopyPath(),
                    { "rev-parse", "-q", "--verify",
                      ZVR_GIT_CHECKOUTS::LocalClaimRef( aMemberId ) },
                    false )
                .out;
    }

    // The library holds every push in its pre-receive hook: it says it
    // started and waits for the go file. With `aRefuseDeletions`, a push
    // that deletes a reference is refused at once instead.
    void HoldPushes( bool aRefuseDeletions )
    {
        const std::string zero( 40, '0' );
        std::string       hook = "#!/bin/sh\n";

        if( aRefuseDeletions )
        {
            hook += "while read old new ref; do [ \"$new\" = " + zero + " ] && exit 1; done\n";
        }

        hook += ": > '" + PushStarted().string() + "'\nwhile [ ! -e '" + PushGo().string()
                + "' ]; do sleep 0.02; done\n";
        WriteFile( m_bare / "hooks" / "pre-receive", hook );
        fs::permissions( m_bare / "hooks" / "pre-receive", fs::perms::owner_all );
        fs::remove( PushStarted() );
        fs::remove( PushGo() );
    }

    fs::path PushStarted() const { return m_dir / "push-started"; }
    fs::path PushGo() const { return m_dir / "push-go"; }
};


TEST_F( MEMBER_CHECKOUT, TheAnswerIsTheMembersFileInTheCopyAndNothingIsWrittenOrClaimed )
{
    fs::create_directories( m_dir / "links" );

    const struct
    {
        std::string id;
        std::string file;
    } cases[] = {
        { ID_A, TEAM_SYMBOLS },
        { ID_M, TEAM_ONE },
        { ID_N, TEAM_TWO },
        { ID_G, TEAM_G },
    };

    const auto before = Snapshot( CopyPath() );

    for( const auto& c : cases )
    {
        const fs::path link = m_dir / "links" / ( c.id.substr( c.id.find( '#' ) + 1 ) + "-link" );
        fs::create_symlink( CopyPath() / c.file, link );

        // No local path, the member's file itself and a link to it: the
        // client is sent to the member's file every time.
        for( const std::string& localPath : { std::string(), InCopy( c.file ), link.string() } )
        {
            SCOPED_TRACE( c.id + " at '" + localPath + "'" );
            const zvr::CheckoutReply reply = CheckedOut( MakeCheckout( c.id, localPath, false ) );
            EXPECT_EQ( InCopy( c.file ), reply.local_path() );
            EXPECT_EQ( c.id, reply.item().item_id() );
            EXPECT_EQ( c.file, reply.item().file_path() );
            EXPECT_EQ( m_first, reply.item().revision_id() );
            EXPECT_FALSE( reply.item().lock().is_locked() );
        }

        EXPECT_EQ( "", LibraryClaim( c.id ) );
    }

    EXPECT_EQ( before, Snapshot( CopyPath() ) );

    // A symbol moved to another file of its folder in the copy is edited
    // where the copy holds it now.
    Edit( TEAM_ONE, SymbolFile( {} ) );
    Edit( TEAM_FOLDER + "/three.ostrel_sym", SymbolFile( { "(symbol M (pin 1))" } ) );
    EXPECT_EQ( InCopy( TEAM_FOLDER + "/three.ostrel_sym" ),
               CheckedOut( MakeCheckout( ID_M, "", false ) ).local_path() );
}


TEST_F( MEMBER_CHECKOUT, WithLockTheMemberIsClaimedOnTheLibraryWithoutTheCopysActionLock )
{
    // Another process holds the copy's action lock: the member's road takes
    // no such lock, it only claims.
    LOCK_HOLDER holder( CopyPath() / ".git" / "ostrel-action" );
    ASSERT_TRUE( holder.WaitReady() );
    const auto files = Snapshot( CopyPath() / TEAM_FOOTPRINTS );

    zvr::CheckoutRequest request = MakeCheckout( ID_F, "", true );
    request.set_idempotency_id( "claim-f" );
    const zvr::CheckoutReply reply = CheckedOut( request );
    EXPECT_EQ( InCopy( TEAM_F ), reply.local_path() );
    EXPECT_EQ( ID_F, reply.item().item_id() );

    const ws::LockInfo& lock = reply.item().lock();
    EXPECT_TRUE( lock.is_locked() );
    EXPECT_TRUE( lock.locked_by_me() );
    EXPECT_EQ( "Ada", lock.owner_display_name() );
    EXPECT_EQ( "ada@example.org", lock.owner_id() );

    const std::string claim = LibraryClaim( ID_F );
    ASSERT_FALSE( claim.empty() );
    EXPECT_EQ( claim + "\n", CopyClaim( ID_F ) );
    EXPECT_EQ( "", LibraryClaim( ID_G ) );

    // Told as a lock event under the request's id.
    const auto claimEvents = [&] {
        std::vector<ws::EventEnvelope> found;

        for( const ws::EventEnvelope& event : m_process->Events() )
        {
            if( event.key() == "claim-f" )
                found.push_back( event );
        }

        return found;
    };

    ASSERT_TRUE( WaitUntil( [&] { return !claimEvents().empty(); } ) );
    EXPECT_EQ( ws::EVENT_ITEM_LOCKED, claimEvents().front().type() );
    EXPECT_EQ( ID_F, claimEvents().front().item_id() );

    // Checked out again, with or without a claim asked for, the member keeps
    // its one claim and the answer shows it.
    for( bool again : { true, false } )
    {
        SCOPED_TRACE( again ? "claimed again" : "no claim asked" );
        const zvr::CheckoutReply second =
                CheckedOut( MakeCheckout( ID_F, InCopy( TEAM_F ), again ) );
        EXPECT_EQ( InCopy( TEAM_F ), second.local_path() );
        EXPECT_TRUE( second.item().lock().is_locked() );
        EXPECT_TRUE( second.item().lock().locked_by_me() );
        EXPECT_EQ( claim, LibraryClaim( ID_F ) );
    }

    EXPECT_EQ( files, Snapshot( CopyPath() / TEAM_FOOTPRINTS ) );
    holder.LetGo();
}


TEST_F( MEMBER_CHECKOUT, RefusedMemberCheckoutsClaimNothingAndWriteNothing )
{
    // A symbol that extends another cannot be served alone.
    MatePushes( TEAM_TWO, SymbolFile( { "(symbol N (pin 1))", "(symbol E (extends \"N\"))" } ) );
    Git( CopyPath(), { "pull", "-q", "--ff-only" } );
    const std::string idE = TEAM_FOLDER + "#E";

    // A copy of F's file elsewhere, same bytes: still another file.
    const fs::path elsewhere = m_dir / "edit" / "F.ostrel_mod";
    WriteFile( elsewhere, ReadFile( CopyPath() / TEAM_F ) );

    // G's file is gone from the copy; the symbol library file is a link to
    // a file outside it.
    fs::remove( CopyPath() / TEAM_G );
    WriteFile( m_dir / "outside.ostrel_sym", ReadFile( CopyPath() / TEAM_SYMBOLS ) );
    fs::remove( CopyPath() / TEAM_SYMBOLS );
    fs::create_symlink( m_dir / "outside.ostrel_sym", CopyPath() / TEAM_SYMBOLS );

    const struct
    {
        std::string   id;
        std::string   localPath;
        ws::ErrorCode code;
        std::string   message;
    } cases[] = {
        { ID_F, elsewhere.string(), ws::INVALID_ARGUMENT,
          ID_F + " is edited in " + InCopy( TEAM_F ) },
        { ID_F, ( m_dir / "new" / "F.ostrel_mod" ).string(), ws::INVALID_ARGUMENT,
          ID_F + " is edited in " + InCopy( TEAM_F ) },
        { ID_G, "", ws::INVALID_ARGUMENT, ID_G + " is not a regular file in the library copy" },
        { ID_A, "", ws::INVALID_ARGUMENT, ID_A + " is not a regular file in the library copy" },
        { idE, "", ws::NOT_SUPPORTED, idE + " is derived, and this backend cannot flatten it" },
        { TEAM_FOOTPRINTS + "#Z", "", ws::NOT_FOUND, "No member " + TEAM_FOOTPRINTS + "#Z" },
        { "../up.ostrel_fpdir#F", "", ws::INVALID_ARGUMENT,
          "../up.ostrel_fpdir#F is not a valid member id" },
    };

    const auto copyBefore = Snapshot( CopyPath() );
    const auto editBefore = Snapshot( m_dir / "edit" );

    for( const auto& c : cases )
    {
        for( bool lock : { false, true } )
        {
            SCOPED_TRACE( c.id + " at '" + c.localPath + "'" + ( lock ? " with lock" : "" ) );
            const zvr::ZvrResponse reply = Call( MakeCheckout( c.id, c.localPath, lock ) );
            EXPECT_ZVR_CODE_IS( reply, c.code );
            EXPECT_EQ( c.message, reply.error().message() );
            EXPECT_EQ( "", LibraryClaim( c.id ) );
            EXPECT_EQ( "", CopyClaim( c.id ) );
        }
    }

    EXPECT_EQ( copyBefore, Snapshot( CopyPath() ) );
    EXPECT_EQ( editBefore, Snapshot( m_dir / "edit" ) );
    EXPECT_FALSE( fs::exists( m_dir / "new" ) );
}


TEST_F( MEMBER_CHECKOUT, ATeammatesClaimRefusesTheClaimAndShowsInTheAnswer )
{
    MateClaims( ID_F );
    const std::string teammates = LibraryClaim( ID_F );
    ASSERT_FALSE( teammates.empty() );

    const zvr::ZvrResponse refused = Call( MakeCheckout( ID_F, "", true ) );
    EXPECT_ZVR_CODE( refused, LOCKED_BY_OTHER );
    EXPECT_EQ( std::string( "Being edited by " ) + TEAMMATE_NAME, refused.error().message() );
    EXPECT_EQ( teammates, LibraryClaim( ID_F ) );
    EXPECT_EQ( "", CopyClaim( ID_F ) );

    // Without a claim asked for, the member is answered with the teammate's
    // claim as the copy knows it now.
    const zvr::CheckoutReply reply = CheckedOut( MakeCheckout( ID_F, "", false ) );
    EXPECT_EQ( InCopy( TEAM_F ), reply.local_path() );
    const ws::LockInfo& lock = reply.item().lock();
    EXPECT_TRUE( lock.is_locked() );
    EXPECT_FALSE( lock.locked_by_me() );
    EXPECT_EQ( TEAMMATE_NAME, lock.owner_display_name() );
    EXPECT_EQ( "tina@example.org", lock.owner_id() );
    EXPECT_EQ( teammates, LibraryClaim( ID_F ) );
}


TEST_F( MEMBER_CHECKOUT, ACopyThatChangesWhileTheClaimIsTakenGivesTheClaimBack )
{
    const fs::path hardLink = m_dir / "edit" / "G.ostrel_mod";
    fs::create_directories( hardLink.parent_path() );
    fs::create_hard_link( CopyPath() / TEAM_G, hardLink );

    const struct
    {
        std::string           name;
        std::string           id;
        std::string           localPath;
        std::function<void()> change;
        std::string           message;
    } cases[] = {
        { "the member's file goes", ID_F, "", [&] { fs::remove( CopyPath() / TEAM_F ); },
          ID_F + " is not a regular file in the library copy" },
        { "the member's file is saved anew, away from the link the client named", ID_G,
          hardLink.string(),
          [&] {
              WriteFile( CopyPath() / "saving", "(footprint G (pad 2))\n" );
              fs::rename( CopyPath() / "saving", CopyPath() / TEAM_G );
          },
          ID_G + " is edited in " + InCopy( TEAM_G ) },
    };

    for( const auto& c : cases )
    {
        SCOPED_TRACE( c.name );
        HoldPushes( false );
        ASSERT_TRUE( fs::equivalent( hardLink, CopyPath() / TEAM_G ) );

        std::unique_ptr<ZVR_CLIENT>            client = m_process->NewClient();
        std::optional<veapi::zvr::ZvrResponse> reply;
        std::thread                            request( [&] {
            reply = client->Call( MakeCheckout( c.id, c.localPath, true ), "member-1" );
        } );

        // The claim's push waits while the copy changes.
        ASSERT_TRUE( WaitUntil( [&] { return fs::exists( PushStarted() ); } ) );
        c.change();
        WriteFile( PushGo(), "" );
        request.join();

        ASSERT_TRUE( reply.has_value() );
        EXPECT_ZVR_CODE( *reply, INVALID_ARGUMENT );
        EXPECT_EQ( c.message, reply->error().message() );
        EXPECT_EQ( "", LibraryClaim( c.id ) );
        EXPECT_EQ( "", CopyClaim( c.id ) );
    }
}


TEST_F( MEMBER_CHECKOUT, AClaimTheLibraryWillNotTakeBackFailsTheCheckoutAndStays )
{
    HoldPushes( true );

    std::unique_ptr<ZVR_CLIENT>            client = m_process->NewClient();
    std::optional<veapi::zvr::ZvrResponse> reply;
    std::thread                            request(
            [&] { reply = client->Call( MakeCheckout( ID_F, "", true ), "member-1" ); } );

    ASSERT_TRUE( WaitUntil( [&] { return fs::exists( PushStarted() ); } ) );
    fs::remove( CopyPath() / TEAM_F );
    WriteFile( PushGo(), "" );
    request.join();

    // Never answered as a success: the claim stands where teammates see it,
    // for the user to give back.
    ASSERT_TRUE( reply.has_value() );
    EXPECT_ZVR_CODE( *reply, INTERNAL_ERROR );
    const std::string claim = LibraryClaim( ID_F );
    EXPECT_FALSE( claim.empty() );
    EXPECT_EQ( claim + "\n", CopyClaim( ID_F ) );
}


TEST_F( MEMBER_CHECKOUT, WithoutARemoteTheMemberIsAnsweredButCannotBeClaimed )
{
    Stop();
    Git( CopyPath(), { "config", "--remove-section", "remote.origin" } );
    Serve();

    const zvr::ZvrResponse refused = Call( MakeCheckout( ID_F, "", true ) );
    EXPECT_ZVR_CODE( refused, NOT_SUPPORTED );
    EXPECT_EQ( "The repository has no remote to share editing through", refused.error().message() );

    const zvr::CheckoutReply reply = CheckedOut( MakeCheckout( ID_F, "", false ) );
    EXPECT_EQ( InCopy( TEAM_F ), reply.local_path() );
    EXPECT_FALSE( reply.item().has_lock() );
    EXPECT_EQ( "", LibraryClaim( ID_F ) );
    EXPECT_EQ( "", CopyClaim( ID_F ) );
}

} // namespace
} // namespace zvr_git_test
