// The claims store between two clones of one remote: reading claims, the
// refresh and what its listener hears, taking and giving back claims, and
// what becomes of a claim whose push cannot tell or never went out.

#include <atomic>
#include <barrier>
#include <thread>

#include "common/git/git_backend.h"
#include "plugins/zvr/git/requests/zvr_claim_requests.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "tests/zvr_records/records_fixture.h"

namespace zvr_records_test
{
namespace
{

namespace ws = veapi::workspace;

// Where a refresh keeps a clone's copies of the remote's claims. A clone's own claims lie under
// refs/ostrel/checkouts/, the path that claims also have on the remote, so a test can look at the
// three places separately.
const std::string TRACKING = "refs/ostrel-remote/origin/checkouts/";
// Notices of broken claims lie here on the remote, under the same escaped item name as the claim
// itself.
const std::string NOTICES = "refs/ostrel/released/";

// The record is a trailer on a single line at the end of the commit message. The text is put in as
// it is, so tests can hand over records that do not parse.
std::string ClaimMessage( const std::string& aRecordJson )
{
    return "Someone is editing it\n\nOstrel-ZVR-Record: " + aRecordJson + "\n";
}


class CLAIMS : public TWO_CLONES
{
protected:
    // Takes the item for the clone as that person; the new claim's commit.
    std::string TakeAs( CLONE& aClone, const std::string& aItemId, const std::string& aName )
    {
        // Stays empty when Take writes nothing, as for a claim that is refused or already held.
        // The check below does not stop the test, so a caller may go on with an empty commit.
        std::string commit;
        EXPECT_CLAIMS( aClone, aClone.store->Take( aItemId, Claimant( aName ), &commit ), DONE );
        return commit;
    }

    // A releaser who means to break that claim as it stands.
    static CHECKOUTS::RELEASER Breaker( const std::string& aName, const std::string& aReason,
                                        const std::optional<CHECKOUTS::CLAIM>& aClaim )
    {
        const CHECKOUTS::CLAIMANT who = Claimant( aName );
        // The last member is the expectation. Left empty, the releaser breaks whatever claim
        // stands at that moment; filled in, the release goes ahead only if owner and time still
        // match.
        CHECKOUTS::RELEASER       releaser{ who.user, who.email, aReason, who.owner, std::nullopt };

        if( aClaim )
            releaser.expected = CHECKOUTS::EXPECTED{ aClaim->owner, aClaim->since };

        return releaser;
    }
};


TEST_F( CLAIMS, ARefreshListsAClaimForgedOnTheRemote )
{
    const std::string commit = ForgeRemoteClaim(
            "docs%2Fa%2Etxt",
            ClaimMessage( R"({"email":"carol@example.org","host":"h","item_id":"docs/a.txt",)"
                          R"("owner":"carol@git.example.org","since":1700000000,"token":"t",)"
                          R"("user":"Carol"})" ) );

    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );
    EXPECT_EQ( InClone( b, TRACKING + "docs%2Fa%2Etxt" ), commit );

    const std::vector<CHECKOUTS::CLAIM> claims = b.store->RemoteClaims();
    ASSERT_EQ( claims.size(), 1u );
    EXPECT_EQ( claims[0].commit, commit );
    EXPECT_EQ( claims[0].item_id, "docs/a.txt" );
    EXPECT_EQ( claims[0].owner, "carol@git.example.org" );
    EXPECT_EQ( claims[0].user, "Carol" );
    EXPECT_EQ( claims[0].email, "carol@example.org" );
    EXPECT_EQ( claims[0].since, 1700000000 );
    // A claim is shared when it is this clone's own and the remote shows it too. This one was made
    // on the remote, so B has no local reference for it.
    EXPECT_FALSE( claims[0].shared );

    const std::optional<CHECKOUTS::CLAIM> looked = b.store->Lookup( "docs/a.txt" );
    ASSERT_TRUE( looked );
    EXPECT_EQ( looked->commit, commit );
    EXPECT_FALSE( b.store->HoldsSharedClaim( "docs/a.txt" ) );
}


TEST_F( CLAIMS, AClaimIsReadFromItsRecordWithTheAuthorStandingInForAMissingUser )
{
    struct CASE
    {
        const char* name;
        std::string message;
        std::string user;
        int64_t     since;
    };

    // The time must be a JSON integer; a fraction or a text counts as 0 rather than being
    // converted. The record with the byte FF is written as an ordinary literal because a raw
    // string would not turn the escape into that byte.
    const CASE cases[] = {
        { "a fractional time", ClaimMessage( R"({"item_id":"a","since":1.5,"user":"U"})" ), "U",
          0 },
        { "a time as text", ClaimMessage( R"({"item_id":"b","since":"12","user":"U"})" ), "U", 0 },
        { "no user", ClaimMessage( R"({"item_id":"c","since":5})" ), "Record Author", 5 },
        { "a user that is no UTF-8", ClaimMessage( "{\"item_id\":\"d\",\"user\":\"\xFF\"}" ),
          "Record Author", 0 },
        { "no record", "Just a subject\n", "Record Author", 0 },
    };

    std::vector<std::string> names;

    for( const CASE& c : cases )
    {
        // The size is read before the name is added, so the names run a, b, c and on, and agree
        // with the item ids in the records that have one.
        names.push_back( std::string( 1, static_cast<char>( 'a' + names.size() ) ) );
        ForgeRemoteClaim( names.back(), c.message, "Record Author" );
    }

    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );

    for( size_t i = 0; i < std::size( cases ); ++i )
    {
        SCOPED_TRACE( cases[i].name );
        // ReadClaim takes the full name of a reference, not an item id, so it can be pointed at
        // the tracking copy directly.
        const std::optional<CHECKOUTS::CLAIM> claim = b.store->ReadClaim( TRACKING + names[i] );
        ASSERT_TRUE( claim );
        EXPECT_EQ( claim->user, cases[i].user );
        EXPECT_EQ( claim->since, cases[i].since );
    }

    // A reference to a commit this clone does not have knows only its id.
    const std::string missing( 40, 'e' );
    // The reference file is written by hand because git update-ref refuses an object that the
    // repository does not have.
    ostrel_test::WriteFile( b.work / ".git" / "refs" / "ostrel-remote" / "origin" / "checkouts"
                                    / "gone",
                            missing + "\n" );
    const std::optional<CHECKOUTS::CLAIM> gone = b.store->ReadClaim( TRACKING + "gone" );
    // An unreadable commit still gives a claim, so that the item does not look free; a reference
    // that does not exist, as at the end of this test, gives none.
    ASSERT_TRUE( gone );
    EXPECT_EQ( gone->commit, missing );
    EXPECT_EQ( gone->item_id, "" );
    EXPECT_EQ( gone->user, "" );

    EXPECT_FALSE( b.store->ReadClaim( TRACKING + "never" ) );
}


TEST_F( CLAIMS, ListedClaimsTrustTheirReferenceNameOverARecordThatNamesAnotherItem )
{
    ForgeRemoteClaim( "mine%2Etxt", ClaimMessage( R"({"item_id":"other.txt"})" ) );
    // A name that starts with %H is a hash and cannot be turned back into an id, so the id has to
    // come from the record. The hash here does not belong to "short", and the claim is left out of
    // the list.
    ForgeRemoteClaim( "%H" + std::string( 40, 'a' ), ClaimMessage( R"({"item_id":"short"})" ) );
    // This name decodes to the single byte FF, which is not UTF-8, so the claim is not listed
    // under the id in its record either.
    ForgeRemoteClaim( "%FF", ClaimMessage( R"({"item_id":"x"})" ) );

    // A long id claimed properly keeps it: its record matches its hashed name.
    const std::string longId = "deep/" + std::string( 250, 'x' ) + ".txt";
    const std::string commit = TakeAs( a, longId, "Ann" );
    EXPECT_EQ( OnRemote( CHECKOUTS::LocalClaimRef( longId ) ), commit );
    EXPECT_TRUE( CHECKOUTS::LocalClaimRef( longId ).starts_with( "refs/ostrel/checkouts/%H" ) );

    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );

    std::vector<std::string> ids;

    for( const CHECKOUTS::CLAIM& claim : b.store->RemoteClaims() )
        ids.push_back( claim.item_id );

    // Sorted because the order of the list is not what is tested here.
    std::sort( ids.begin(), ids.end() );
    EXPECT_EQ( ids, ( std::vector<std::string>{ longId, "mine.txt" } ) );
}


TEST_F( CLAIMS, TheListenerHearsClaimsAppearAndVanishWithTheNoticeThatNamesThem )
{
    Listen( a );
    Listen( b );

    // Another clone's new claim appears.
    const std::string first = TakeAs( a, "x.sch", "Ann" );
    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );
    ASSERT_EQ( b.heard.size(), 1u );
    EXPECT_TRUE( b.heard[0].appeared );
    EXPECT_EQ( b.heard[0].claim.commit, first );
    EXPECT_EQ( b.heard[0].claim.item_id, "x.sch" );
    EXPECT_EQ( b.heard[0].claim.user, "Ann" );
    EXPECT_FALSE( b.heard[0].notice );

    // This clone's own claim never appears to it.
    ASSERT_CLAIMS( a, a.store->Refresh( {} ), DONE );
    EXPECT_TRUE( a.heard.empty() );

    // Broken by a teammate: the owner hears it vanish, with the notice.
    b.heard.clear();
    EXPECT_CLAIMS( b,
                   b.store->Release( "x.sch", Breaker( "Bob", "needed for review",
                                                       b.store->Lookup( "x.sch" ) ) ),
                   DONE );
    ASSERT_CLAIMS( a, a.store->Refresh( {} ), DONE );
    ASSERT_EQ( a.heard.size(), 1u );
    EXPECT_FALSE( a.heard[0].appeared );
    EXPECT_EQ( a.heard[0].claim.commit, first );
    // A's local reference outlives the break by a teammate, and this is how the listener can tell
    // that the lost claim was A's own.
    EXPECT_TRUE( a.heard[0].claim.shared );
    ASSERT_TRUE( a.heard[0].notice );
    EXPECT_EQ( a.heard[0].notice->user, "Bob" );
    EXPECT_EQ( a.heard[0].notice->email, "Bob@example.org" );
    EXPECT_EQ( a.heard[0].notice->owner, "Bob-login@git.example.org" );
    EXPECT_EQ( a.heard[0].notice->reason, "needed for review" );

    // A claim given back plainly vanishes without the notice of an older one.
    const std::string second = TakeAs( a, "x.sch", "Ann" );
    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );
    EXPECT_CLAIMS( a, a.store->Release( "x.sch", std::nullopt ), DONE );
    b.heard.clear();
    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );
    ASSERT_EQ( b.heard.size(), 1u );
    EXPECT_FALSE( b.heard[0].appeared );
    EXPECT_EQ( b.heard[0].claim.commit, second );
    // A notice names the commit of the claim it belongs to. Bob's named the first claim, so it is
    // not handed out with the second, although both are claims on the same item.
    EXPECT_FALSE( b.heard[0].notice );
}


TEST_F( CLAIMS, HundredsOfClaimsArePackedOnceFetchedAndStillComeAndGoAsTheRemoteSays )
{
    Listen( b );
    // One commit serves all 300 references. Its record has no item id, so the ids heard below can
    // come only from the reference names.
    const std::string mates = ForgeCommit( ClaimMessage( R"({"user":"Mate"})" ) );
    std::string       updates;

    for( int i = 0; i < 300; ++i )
        updates += "create refs/ostrel/checkouts/part-" + std::to_string( i ) + " " + mates + "\n";

    // A single update-ref reads the whole batch from standard input, which spares 300 runs of git
    // and creates the references in one transaction.
    ASSERT_EQ( ostrel_test::Run( { "git", "-C", m_served.bare.string(), "update-ref", "--stdin" },
                                 {}, {}, updates )
                       .exitCode,
               0 );

    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );
    EXPECT_EQ( b.heard.size(), 300u );
    EXPECT_EQ( b.store->RemoteClaims().size(), 300u );
    EXPECT_NE( ostrel_test::ReadFile( b.work / ".git" / "packed-refs" )
                       .find( mates + " " + TRACKING + "part-299\n" ),
               std::string::npos );
    // Packed means that no loose file is left for the reference; git still resolves it, as the
    // next check shows.
    EXPECT_FALSE( fs::exists( b.work / ".git" / TRACKING / "part-0" ) );
    EXPECT_EQ( InClone( b, TRACKING + "part-0" ), mates );

    // One goes and one comes among the packed ones.
    ostrel_test::Git( m_served.bare, { "update-ref", "-d", "refs/ostrel/checkouts/part-7" } );
    const std::string anns = TakeAs( a, "x.sch", "Ann" );
    b.heard.clear();
    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );
    // The claim that went is reported before the one that came. The total stays at 300, one less
    // and one more.
    ASSERT_EQ( b.heard.size(), 2u );
    EXPECT_FALSE( b.heard[0].appeared );
    EXPECT_EQ( b.heard[0].claim.item_id, "part-7" );
    EXPECT_TRUE( b.heard[1].appeared );
    EXPECT_EQ( b.heard[1].claim.commit, anns );
    EXPECT_EQ( b.heard[1].claim.user, "Ann" );
    EXPECT_EQ( InClone( b, TRACKING + "part-7" ), "" );
    EXPECT_EQ( InClone( b, TRACKING + "x%2Esch" ), anns );
    EXPECT_EQ( b.store->RemoteClaims().size(), 300u );

    // This clone's own claim among them is taken and given back.
    const std::string bobs = TakeAs( b, "y.sch", "Bob" );
    EXPECT_TRUE( b.store->HoldsSharedClaim( "y.sch" ) );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/y%2Esch" ), bobs );
    EXPECT_CLAIMS( b, b.store->Release( "y.sch", std::nullopt ), DONE );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/y%2Esch" ), "" );
    EXPECT_EQ( InClone( b, TRACKING + "y%2Esch" ), "" );
    // Giving back clears three places: the claim on the remote, the tracking copy and the clone's
    // own reference.
    EXPECT_EQ( InClone( b, CHECKOUTS::LocalClaimRef( "y.sch" ) ), "" );
}


TEST_F( CLAIMS, TakingAClaimThisCloneHoldsAnswersDoneWithoutAPush )
{
    const std::string commit = TakeAs( a, "board.pcb", "Ann" );
    // A take that lands writes the same commit to the clone's own reference and to its tracking
    // copy, so the clone counts as holder without another refresh.
    EXPECT_EQ( InClone( a, CHECKOUTS::LocalClaimRef( "board.pcb" ) ), commit );
    EXPECT_EQ( InClone( a, TRACKING + "board%2Epcb" ), commit );
    EXPECT_TRUE( a.store->HoldsSharedClaim( "board.pcb" ) );

    // Any push would now fail.
    ostrel_test::CutPushes( a.work );
    std::string out = "untouched";
    EXPECT_CLAIMS( a, a.store->Take( "board.pcb", Claimant( "Ann" ), &out ), DONE );
    // The output is written only for a new claim. A caller that needs the commit of a claim it
    // already held has to look it up.
    EXPECT_EQ( out, "untouched" );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/board%2Epcb" ), commit );
}


TEST_F( CLAIMS, AClaimHeldByAnotherCloneIsRefusedEvenToTheSameUserAndLeavesNoLocalReference )
{
    const std::string held = TakeAs( a, "board.pcb", "Ann" );

    // A stale claim of B's own from earlier goes as well.
    const std::string head = ostrel_test::GitOut( b.work, { "rev-parse", "HEAD" } );
    // Any commit that B has would do as a stale claim; HEAD is simply at hand.
    ostrel_test::Git( b.work, { "update-ref", CHECKOUTS::LocalClaimRef( "board.pcb" ), head } );

    std::string out = "untouched";
    // The claimant is Ann here too. A claim belongs to the clone that took it, so the same person
    // in a second clone is refused like a stranger.
    EXPECT_CLAIMS( b, b.store->Take( "board.pcb", Claimant( "Ann" ), &out ), HELD );
    EXPECT_EQ( out, "untouched" );
    // After a refusal Blocking() holds the claim that stands in the way.
    ASSERT_TRUE( b.store->Blocking() );
    EXPECT_EQ( b.store->Blocking()->commit, held );
    EXPECT_EQ( b.store->Blocking()->user, "Ann" );
    EXPECT_EQ( InClone( b, CHECKOUTS::LocalClaimRef( "board.pcb" ) ), "" );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/board%2Epcb" ), held );
}


TEST_F( CLAIMS, AClaimThatAnotherCloneWinsAfterTheRefreshIsHeld )
{
    // Gives B's refresh something to report. Without a change the listener would not be called,
    // and A would not take the item in between.
    TakeAs( a, "trigger", "Ann" );

    // B's refresh hears about "trigger"; A claims the item right then, after
    // B looked and before B pushes.
    std::string won;
    // The listener runs inside B's Take. The test on won keeps A from claiming again if B's store
    // reports further changes, for instance A's new claim itself.
    b.store->SetListener( [&]( const std::vector<CHECKOUTS::CHANGE>& ) {
        if( won.empty() )
            won = TakeAs( a, "x.sch", "Ann" );
    } );

    EXPECT_CLAIMS( b, b.store->Take( "x.sch", Claimant( "Bob" ), nullptr ), HELD );
    ASSERT_TRUE( b.store->Blocking() );
    EXPECT_EQ( b.store->Blocking()->commit, won );
    EXPECT_EQ( InClone( b, CHECKOUTS::LocalClaimRef( "x.sch" ) ), "" );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/x%2Esch" ), won );
}


// B read the claims before A's came: B's view says the item is free, and
// only the remote's compare-and-swap can tell otherwise.
TEST_F( CLAIMS, AClaimTakenSinceTheLastRefreshIsHeld )
{
    TakeAs( a, "trigger", "Ann" );
    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );
    const std::string won = TakeAs( a, "x.sch", "Ann" );
    // The point of the test is that B does not know of the claim yet; if it did, the refusal would
    // prove nothing about the push.
    ASSERT_FALSE( b.store->Lookup( "x.sch" ) );

    std::string out = "untouched";
    EXPECT_CLAIMS( b, b.store->Take( "x.sch", Claimant( "Bob" ), &out ), HELD );
    EXPECT_EQ( out, "untouched" );
    ASSERT_TRUE( b.store->Blocking() );
    EXPECT_EQ( b.store->Blocking()->commit, won );
    EXPECT_EQ( b.store->Blocking()->user, "Ann" );
    EXPECT_EQ( InClone( b, CHECKOUTS::LocalClaimRef( "x.sch" ) ), "" );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/x%2Esch" ), won );

    // Once A gives it back, B's next take lands.
    ASSERT_CLAIMS( a, a.store->Release( "x.sch", std::nullopt ), DONE );
    // The same variable is written this time, because the claim is a new one of B's.
    EXPECT_CLAIMS( b, b.store->Take( "x.sch", Claimant( "Bob" ), &out ), DONE );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/x%2Esch" ), out );
    EXPECT_EQ( InClone( b, CHECKOUTS::LocalClaimRef( "x.sch" ) ), out );
}


TEST_F( CLAIMS, ATakeCancelledBeforeItsPushLeavesNoReference )
{
    TakeAs( a, "trigger", "Ann" );

    // The request is cancelled while its claims are refreshed.
    const auto             cancel = std::make_shared<std::atomic<bool>>( false );
    const ZVR_CANCEL_SCOPE scope( cancel );
    b.store->SetListener( [&]( const std::vector<CHECKOUTS::CHANGE>& ) { cancel->store( true ); } );

    EXPECT_CLAIMS( b, b.store->Take( "x.sch", Claimant( "Bob" ), nullptr ), CANCELLED );
    EXPECT_EQ( InClone( b, CHECKOUTS::LocalClaimRef( "x.sch" ) ), "" );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/x%2Esch" ), "" );
}


TEST_F( CLAIMS, GivingBackWithoutAClaimIsDoneWhenNobodyHoldsOneAndNotHeldOtherwise )
{
    EXPECT_CLAIMS( b, b.store->Release( "free.sch", std::nullopt ), DONE );
    // Nobody was in the way, so there is no claim to show.
    EXPECT_FALSE( b.store->Blocking() );

    const std::string held = TakeAs( a, "held.sch", "Ann" );
    // A release without a releaser gives back the clone's own claim and does not break one. Bob's
    // clone has none, so Ann's claim stays and no notice is written.
    EXPECT_CLAIMS( b, b.store->Release( "held.sch", std::nullopt ), NOT_HELD );
    ASSERT_TRUE( b.store->Blocking() );
    EXPECT_EQ( b.store->Blocking()->commit, held );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/held%2Esch" ), held );
    EXPECT_TRUE( RemoteRefsUnder( NOTICES ).empty() );
}


TEST_F( CLAIMS, AReleaserWhoseExpectationNoLongerHoldsChangesNothing )
{
    const std::string                     held = TakeAs( a, "x.sch", "Ann" );
    const std::optional<CHECKOUTS::CLAIM> claim = a.store->Lookup( "x.sch" );
    ASSERT_TRUE( claim );

    struct CASE
    {
        const char*         name;
        CHECKOUTS::EXPECTED expected;
    };

    // Each case is wrong in one of the two values and right in the other, which shows that both
    // are compared.
    const CASE cases[] = {
        { "another owner", { "someone@git.example.org", claim->since } },
        { "another time", { claim->owner, claim->since - 1 } },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        CHECKOUTS::RELEASER releaser = Breaker( "Bob", "why", std::nullopt );
        // Set by hand, since Breaker would copy the values of a real claim and they would match.
        releaser.expected = c.expected;

        EXPECT_CLAIMS( b, b.store->Release( "x.sch", releaser ), CHANGED );
        ASSERT_TRUE( b.store->Blocking() );
        EXPECT_EQ( b.store->Blocking()->commit, held );
        EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/x%2Esch" ), held );
        // A refused break must not announce itself: a notice without a deletion would tell the
        // owner of a loss that did not happen.
        EXPECT_TRUE( RemoteRefsUnder( NOTICES ).empty() );
    }
}


TEST_F( CLAIMS, ABreakPushesTheDeletionThenTheNotice )
{
    const std::string held = TakeAs( a, "sheets/x.sch", "Ann" );
    // B has to refresh first, or its lookup would find no claim and the break would carry no
    // expectation.
    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );

    EXPECT_CLAIMS( b,
                   b.store->Release( "sheets/x.sch", Breaker( "Bob", "needed for review",
                                                              b.store->Lookup( "sheets/x.sch" ) ) ),
                   DONE );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/sheets%2Fx%2Esch" ), "" );
    EXPECT_EQ( InClone( b, TRACKING + "sheets%2Fx%2Esch" ), "" );

    const std::string notice = NOTICES + "sheets%2Fx%2Esch";
    ASSERT_NE( OnRemote( notice ), "" );
    const std::string message =
            ostrel_test::GitOut( m_served.bare, { "log", "-1", "--format=%B", notice } );
    // The subject names the item by the last part of its path, x.sch, while the record keeps the
    // full id. The reason forms the body between the two.
    EXPECT_TRUE( message.starts_with( "Bob released Ann's claim on x.sch\n\nneeded for review\n\n"
                                      "Ostrel-ZVR-Record: {" ) );

    const nlohmann::json record = ZvrReadRecordTrailer( message );
    // The commit of the broken claim is what ties the notice to it, so that a later claim on the
    // same item is not given this notice.
    EXPECT_EQ( record.value( "claim", "" ), held );
    EXPECT_EQ( record.value( "reason", "" ), "needed for review" );
    EXPECT_EQ( record.value( "item_id", "" ), "sheets/x.sch" );

    // A notice the server refuses does not undo the break: the deletion went
    // first and on its own.
    TakeAs( a, "sheets/x.sch", "Ann" );
    ostrel_test::RejectReference( m_served.bare, notice, "no notices today",
                                  ostrel_test::REJECTION::ONE_REFERENCE );
    // Remembered because the first break already left a notice here; the check at the end must
    // find that one and not merely some notice.
    const std::string earlierNotice = OnRemote( notice );

    EXPECT_CLAIMS( b, b.store->Release( "sheets/x.sch", Breaker( "Bob", "again", std::nullopt ) ),
                   DONE );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/sheets%2Fx%2Esch" ), "" );
    EXPECT_EQ( OnRemote( notice ), earlierNotice );
}


TEST_F( CLAIMS, ReleaseIfUnchangedOfAClaimTheRemoteNoLongerHolds )
{
    // Broken meanwhile and left free: nothing is left to give back.
    const std::string freed = TakeAs( a, "free.sch", "Ann" );
    EXPECT_CLAIMS( b, b.store->Release( "free.sch", Breaker( "Bob", "", std::nullopt ) ), DONE );
    // A has not refreshed since the break, so its own reference still names the claim. The
    // remote's empty place makes this a success, and the local reference goes as well.
    EXPECT_CLAIMS( a, a.store->ReleaseIfUnchanged( "free.sch", freed ), DONE );
    EXPECT_EQ( InClone( a, CHECKOUTS::LocalClaimRef( "free.sch" ) ), "" );

    // Broken and taken by someone else: theirs stays.
    const std::string mine = TakeAs( a, "taken.sch", "Ann" );
    EXPECT_CLAIMS( b, b.store->Release( "taken.sch", Breaker( "Bob", "", std::nullopt ) ), DONE );
    const std::string theirs = TakeAs( b, "taken.sch", "Bob" );

    // The commit tells A's claim from the later one on the same item. Without that comparison A
    // would delete Bob's claim.
    EXPECT_CLAIMS( a, a.store->ReleaseIfUnchanged( "taken.sch", mine ), NOT_HELD );
    ASSERT_TRUE( a.store->Blocking() );
    EXPECT_EQ( a.store->Blocking()->commit, theirs );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/taken%2Esch" ), theirs );
}


TEST_F( CLAIMS, ALocalClaimCountsUntilItIsGivenBackEvenAfterTeammatesBrokeIt )
{
    EXPECT_FALSE( ZvrHasLocalClaim( *a.store, "held.sch" ) );

    TakeAs( a, "held.sch", "Ann" );
    EXPECT_TRUE( ZvrHasLocalClaim( *a.store, "held.sch" ) );
    EXPECT_FALSE( ZvrHasLocalClaim( *b.store, "held.sch" ) );

    // Broken by Bob: the remote no longer shows it, Ann's clone still does.
    EXPECT_CLAIMS( b, b.store->Release( "held.sch", Breaker( "Bob", "", std::nullopt ) ), DONE );
    ASSERT_CLAIMS( a, a.store->Refresh( {} ), DONE );
    // The two questions part here: a shared claim must be seen on the remote, while
    // ZvrHasLocalClaim goes by what the clone itself still keeps.
    EXPECT_FALSE( a.store->HoldsSharedClaim( "held.sch" ) );
    EXPECT_TRUE( ZvrHasLocalClaim( *a.store, "held.sch" ) );

    // Giving back works although the remote no longer has the claim, and it is what clears the
    // local reference.
    EXPECT_CLAIMS( a, a.store->Release( "held.sch", std::nullopt ), DONE );
    EXPECT_FALSE( ZvrHasLocalClaim( *a.store, "held.sch" ) );
}


TEST_F( CLAIMS, TwoClonesTakingOneItemAtOnceLeaveExactlyOneClaim )
{
    // Repeated because one round may happen to run the two takes one after the other.
    for( int round = 0; round < 20; ++round )
    {
        SCOPED_TRACE( "round " + std::to_string( round ) );
        // An item of its own for each round, so that the winner of one round does not block the
        // next.
        const std::string item = "race/" + std::to_string( round ) + ".sch";

        RESULT                   results[2];
        std::string              commits[2];
        // Holds both threads until the second has started, so that their takes overlap as far as
        // possible.
        std::barrier             start( 2 );
        CLONE*                   clones[2] = { &a, &b };
        const std::string        names[2] = { "Ann", "Bob" };
        std::vector<std::thread> threads;

        for( int i = 0; i < 2; ++i )
        {
            // The index is captured by value because the loop changes it while the threads run.
            // Each thread writes only its own elements of results and commits, so they need no
            // lock.
            threads.emplace_back( [&, i] {
                start.arrive_and_wait();
                results[i] = clones[i]->store->Take( item, Claimant( names[i] ), &commits[i] );
            } );
        }

        // The results may be read only after both threads have ended.
        for( std::thread& thread : threads )
            thread.join();

        // Anything but a success of the first makes the second the supposed winner. If both
        // succeeded or both failed, one of the two checks below fails.
        const int winner = results[0] == RESULT::DONE ? 0 : 1;
        const int loser = 1 - winner;

        EXPECT_CLAIMS( *clones[winner], results[winner], DONE );
        EXPECT_CLAIMS( *clones[loser], results[loser], HELD );
        std::vector<std::string> claimsOfItem = RemoteRefsUnder( "refs/ostrel/checkouts/" );
        // The remote still has the claims of earlier rounds, so those of other items are dropped.
        // The prefix includes the escaped dot: without it, round 1 would also match race%2F10 up
        // to race%2F19.
        std::erase_if( claimsOfItem, [&]( const std::string& aRef ) {
            return !aRef.starts_with( "refs/ostrel/checkouts/race%2F" + std::to_string( round )
                                      + "%2E" );
        } );
        EXPECT_EQ( claimsOfItem, ( std::vector<std::string>{ CHECKOUTS::LocalClaimRef( item ) } ) );
        EXPECT_EQ( OnRemote( CHECKOUTS::LocalClaimRef( item ) ), commits[winner] );
        EXPECT_EQ( InClone( *clones[loser], CHECKOUTS::LocalClaimRef( item ) ), "" );
        EXPECT_TRUE( clones[winner]->store->HoldsSharedClaim( item ) );
        EXPECT_FALSE( clones[loser]->store->HoldsSharedClaim( item ) );
    }
}


TEST_F( CLAIMS, AClaimWhosePushCannotConnectIsNoClaim )
{
    ostrel_test::CutPushes( b.work );

    // The push did not reach the server, so the answer is a plain failure and not UNKNOWN, and no
    // local reference needs to be kept.
    EXPECT_CLAIMS( b, b.store->Take( "x.sch", Claimant( "Bob" ), nullptr ), FAILED );
    EXPECT_ZVR_CODE( b.store->LastTransferError(), REMOTE_UNREACHABLE );
    EXPECT_FALSE( b.store->LastErrorText().empty() );
    EXPECT_EQ( b.store->LastErrorText(), b.store->LastTransferError().message() );
    // A refusal is an answer from the server; a connection that fails is none.
    EXPECT_FALSE( b.store->LastRefusal() );

    EXPECT_EQ( InClone( b, CHECKOUTS::LocalClaimRef( "x.sch" ) ), "" );
    EXPECT_FALSE( b.store->HoldsSharedClaim( "x.sch" ) );
    EXPECT_FALSE( b.store->Lookup( "x.sch" ) );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/x%2Esch" ), "" );

    // Giving a claim back that cannot reach the remote changed nothing there
    // either, and says so rather than "cannot tell".
    const std::string held = TakeAs( a, "y.sch", "Ann" );
    ostrel_test::CutPushes( a.work );
    EXPECT_CLAIMS( a, a.store->Release( "y.sch", std::nullopt ), FAILED );
    EXPECT_ZVR_CODE( a.store->LastTransferError(), REMOTE_UNREACHABLE );
    // The claim is still on the remote, so A must keep its own reference, or it would no longer
    // know the claim as its own.
    EXPECT_EQ( InClone( a, CHECKOUTS::LocalClaimRef( "y.sch" ) ), held );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/y%2Esch" ), held );
}


TEST_F( CLAIMS, AClaimPushWhoseOutcomeCannotBeToldIsKeptButIsNoClaimUntilSeenOnTheRemote )
{
    // The server's receive-pack dies after it was sent the claim.
    const fs::path hook = m_served.bare / "hooks" / "pre-receive";
    // The hook reads the input to its end, then kills its parent, the receive-pack. The client has
    // sent everything but gets no report, so it cannot know whether the reference was written.
    ostrel_test::WriteFile( hook, "#!/bin/sh\ncat >/dev/null\nkill -9 $PPID\nexit 1\n" );
    // Git runs a hook only if the file is executable.
    fs::permissions( hook, fs::perms::owner_all );

    EXPECT_CLAIMS( b, b.store->Take( "x.sch", Claimant( "Bob" ), nullptr ), UNKNOWN );
    EXPECT_FALSE( b.store->LastErrorText().empty() );
    // The reference is kept because the claim might have landed. HoldsSharedClaim stays false all
    // the same, since it wants to see the claim on the remote.
    const std::string kept = InClone( b, CHECKOUTS::LocalClaimRef( "x.sch" ) );
    EXPECT_NE( kept, "" );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/x%2Esch" ), "" );
    EXPECT_FALSE( b.store->HoldsSharedClaim( "x.sch" ) );

    // The next take finds the remote without it and claims afresh.
    fs::remove( hook );
    std::string commit;
    EXPECT_CLAIMS( b, b.store->Take( "x.sch", Claimant( "Bob" ), &commit ), DONE );
    // A different commit shows that the kept claim was not simply pushed again.
    EXPECT_NE( commit, kept );
    EXPECT_EQ( OnRemote( "refs/ostrel/checkouts/x%2Esch" ), commit );
    EXPECT_TRUE( b.store->HoldsSharedClaim( "x.sch" ) );
}


TEST_F( CLAIMS, ARefreshFetchesTheCallersRefspecsToo )
{
    const std::string head = OnRemote( "refs/heads/main" );
    ostrel_test::Git( m_served.bare, { "update-ref", "refs/heads/side", head } );

    // The caller's refspecs are fetched along with the claims, and their results go where the
    // refspec says, not under the claims' tracking copies.
    ASSERT_CLAIMS( b, b.store->Refresh( { "+refs/heads/*:refs/remotes/origin/*" } ), DONE );
    EXPECT_EQ( InClone( b, "refs/remotes/origin/side" ), head );
}


// ---------------------------------------------------------------------------
// Fetch staging

class STAGING : public CLAIMS
{
protected:
    // Fetch on a repository handle of the poll's own, as the poller does.
    ws::WorkspaceError FetchOnOwnHandle( CHECKOUTS::STAGE& aStage )
    {
        // A libgit2 repository object must not be used by two threads at once, so a fetch in the
        // background needs a handle of its own. The stage carries what was fetched over to the
        // store's handle.
        git_repository* own = GetGitBackend()->OpenRepositoryAt( b.work.string() );
        // An ASSERT cannot be used here because it returns without a value, and this function has
        // to return one.
        EXPECT_NE( own, nullptr );
        const ws::WorkspaceError outcome = b.store->Fetch( own, aStage );
        git_repository_free( own );
        return outcome;
    }
};


TEST_F( STAGING, AStagedFetchTouchesNothingUntilItIsAppliedThenReportsTheChanges )
{
    Listen( b );
    // Prepared before A takes the claim: the stage records what B's copies hold now, and the later
    // fetch finds the difference.
    CHECKOUTS::STAGE  stage = b.store->PrepareStage( {} );
    const std::string held = TakeAs( a, "x.sch", "Ann" );

    const ws::WorkspaceError fetched = FetchOnOwnHandle( stage );
    ASSERT_ZVR_OK( fetched );
    // The fetch has the claim, but B's copy is still missing. Readers of the store see no
    // half-finished state before ApplyStage.
    EXPECT_EQ( InClone( b, TRACKING + "x%2Esch" ), "" );

    EXPECT_CLAIMS( b, b.store->ApplyStage( fetched, stage ), DONE );
    EXPECT_EQ( InClone( b, TRACKING + "x%2Esch" ), held );
    ASSERT_EQ( b.heard.size(), 1u );
    EXPECT_TRUE( b.heard[0].appeared );
    EXPECT_EQ( b.heard[0].claim.commit, held );
}


TEST_F( STAGING, AStageThatAClaimOperationOvertookIsDropped )
{
    CHECKOUTS::STAGE  stage = b.store->PrepareStage( {} );
    // B's own take changes its references after the stage was prepared, so the stage no longer
    // describes the clone it would be applied to.
    const std::string own = TakeAs( b, "own.sch", "Bob" );
    TakeAs( a, "x.sch", "Ann" );

    const ws::WorkspaceError fetched = FetchOnOwnHandle( stage );
    ASSERT_ZVR_OK( fetched );
    // A dropped stage is no error. The fetched claim on x.sch is not written, and a later refresh
    // or stage has to bring it.
    EXPECT_CLAIMS( b, b.store->ApplyStage( fetched, stage ), DONE );
    EXPECT_EQ( InClone( b, TRACKING + "x%2Esch" ), "" );
    EXPECT_EQ( InClone( b, TRACKING + "own%2Esch" ), own );
}


TEST_F( STAGING, AStageMovesOnlyReferencesThatStillHoldWhatItSaw )
{
    const std::string x = TakeAs( a, "x.sch", "Ann" );
    const std::string y = TakeAs( a, "y.sch", "Ann" );
    ASSERT_CLAIMS( b, b.store->Refresh( {} ), DONE );

    // The stage sees x and y at their commits and no w. The fetch below then finds x gone and w
    // new, so applying it would delete the one copy and create the other.
    CHECKOUTS::STAGE stage = b.store->PrepareStage( {} );
    EXPECT_CLAIMS( a, a.store->Release( "x.sch", std::nullopt ), DONE );
    const std::string        w = TakeAs( a, "w.sch", "Ann" );
    const ws::WorkspaceError fetched = FetchOnOwnHandle( stage );
    ASSERT_ZVR_OK( fetched );

    // Behind the stage's back: the copy of x moves, a copy of w appears.
    ostrel_test::Git( b.work, { "update-ref", TRACKING + "x%2Esch", y } );
    ostrel_test::Git( b.work, { "update-ref", TRACKING + "w%2Esch", y } );

    EXPECT_CLAIMS( b, b.store->ApplyStage( fetched, stage ), DONE );
    EXPECT_EQ( InClone( b, TRACKING + "x%2Esch" ), y );
    EXPECT_EQ( InClone( b, TRACKING + "w%2Esch" ), y );
    EXPECT_EQ( InClone( b, TRACKING + "y%2Esch" ), y );

    // Staged afresh, the same moves go through.
    CHECKOUTS::STAGE         again = b.store->PrepareStage( {} );
    const ws::WorkspaceError fetchedAgain = FetchOnOwnHandle( again );
    ASSERT_ZVR_OK( fetchedAgain );
    EXPECT_CLAIMS( b, b.store->ApplyStage( fetchedAgain, again ), DONE );
    EXPECT_EQ( InClone( b, TRACKING + "x%2Esch" ), "" );
    EXPECT_EQ( InClone( b, TRACKING + "w%2Esch" ), w );
    // If the two commits were equal, overwriting the copy of x would have changed nothing and the
    // checks above would prove nothing.
    EXPECT_NE( x, y );
}


TEST_F( STAGING, AFailedFetchWritesNothingAndAnswersAsARefreshWould )
{
    TakeAs( a, "x.sch", "Ann" );
    CHECKOUTS::STAGE         stage = b.store->PrepareStage( {} );
    const ws::WorkspaceError fetched = FetchOnOwnHandle( stage );
    ASSERT_ZVR_OK( fetched );

    const ws::WorkspaceError failed = ZvrError( ws::REMOTE_UNREACHABLE, "the server went away" );
    // The stage itself was fetched successfully; the outcome passed beside it decides. With an
    // error nothing is written, whatever the stage contains.
    EXPECT_CLAIMS( b, b.store->ApplyStage( failed, stage ), FAILED );
    EXPECT_EQ( b.store->LastErrorText(), "the server went away" );
    EXPECT_EQ( InClone( b, TRACKING + "x%2Esch" ), "" );

    // A cancelled or busy fetch gets its own result instead of FAILED, so the caller can tell it
    // from a real failure.
    EXPECT_CLAIMS( b, b.store->ApplyStage( ZvrCancelledError(), stage ), CANCELLED );
    EXPECT_CLAIMS( b, b.store->ApplyStage( ZvrError( ws::BUSY, "busy" ), stage ), BUSY );
}


TEST_F( STAGING, OnlyWildcardRefspecsIntoRemoteTrackingCopiesAreStaged )
{
    struct CASE
    {
        const char* refspec;
        bool        staged;
    };

    // Both sides must contain the wildcard and the target must lie under refs/ostrel-remote/; the
    // leading plus may be missing. A bare asterisk as source is accepted, while an empty source is
    // not.
    const CASE cases[] = {
        { "+refs/tags/ostrel/design-rel/*:refs/ostrel-remote/origin/design-rel/*", true },
        { "refs/x/*:refs/ostrel-remote/origin/x/*", true },
        { "+refs/heads/*:refs/remotes/origin/*", false },
        { "refs/heads/main:refs/ostrel-remote/origin/main", false },
        { "refs/x/*:refs/ostrel-remote/origin/x", false },
        { "refs/x:refs/ostrel-remote/origin/x/*", false },
        { "+*:refs/ostrel-remote/origin/all/*", true },
        { "+:refs/ostrel-remote/origin/x/*", false },
        { "", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.refspec );
        const CHECKOUTS::STAGE stage = b.store->PrepareStage( { c.refspec } );

        // The claims and the notices make two pairs whatever the caller asks for, and an accepted
        // refspec adds a third. A rejected one is left out without an error. The assertion also
        // guards the indexing below.
        ASSERT_EQ( stage.pairs.size(), c.staged ? 3u : 2u );
        // A pair holds the two prefixes without plus and asterisk; what follows the prefix is the
        // same on both sides.
        EXPECT_EQ( stage.pairs[0],
                   std::make_pair( std::string( "refs/ostrel/checkouts/" ), TRACKING ) );
        EXPECT_EQ( stage.pairs[1], std::make_pair( std::string( "refs/ostrel/released/" ),
                                                   std::string( "refs/ostrel-remote/origin/"
                                                                "released/" ) ) );
    }
}


// ---------------------------------------------------------------------------
// A refresh the server refuses

class REFUSED_REFRESH : public zvr_remote_test::REMOTE_TEST
{};


TEST_F( REFUSED_REFRESH, IsFailedAndKeptAsTheLastRefusal )
{
    Serve( zvr_remote_test::SERVER::HTTP );
    // The user name is right and the password wrong, so the server is reached and answers, which
    // sets this case apart from a remote that cannot be reached.
    SignIn( { { "username", ostrel_test::HTTP_GIT_SERVER::Shared().User() },
              { "password", "wrong" } } );
    CHECKOUTS store( m_repo, &remote, "origin" );

    EXPECT_PRED_FORMAT3( ResultIs, &store, store.Refresh( {} ), RESULT::FAILED );
    const std::optional<ws::WorkspaceError> refusal = store.LastRefusal();
    // The refusal is kept in the store because the result itself says only FAILED. The challenge
    // it carries marks it as a matter of signing in.
    ASSERT_TRUE( refusal );
    EXPECT_ZVR_CODE( *refusal, CREDENTIALS_REJECTED );
    EXPECT_TRUE( refusal->has_auth_challenge() );
}

} // namespace
} // namespace zvr_records_test
