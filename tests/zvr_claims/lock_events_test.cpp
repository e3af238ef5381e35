// A claim as the client sees it: its lock, the lock and release events with
// their JSON detail, and who counts as the session's own claimant.

#include <gtest/gtest.h>

#include "plugins/zvr/git/records/zvr_lock_events.h"

namespace zvr_claims_test
{
namespace
{

namespace ws = veapi::workspace;
using CLAIM = ZVR_GIT_CHECKOUTS::CLAIM;

// Owner and e-mail differ on purpose, so a test can tell which of the two ended up in the lock's
// owner id.
CLAIM AdasClaim()
{
    CLAIM claim;
    claim.commit = std::string( 40, 'a' );
    claim.item_id = "boards/main.ostrel_pcb";
    claim.owner = "ada@git.example.org";
    claim.user = "Ada";
    claim.email = "ada@example.org";
    claim.since = 1700000000;
    // The tests below see this flag come back as locked_by_me: true here, false once a test clears
    // it.
    claim.shared = true;
    return claim;
}


TEST( LOCK_INFO, AClaimIsAnAdvisoryLockOwnedByItsOwnerElseItsEmail )
{
    // No claim must give the same bytes as a default LockInfo, so a field set by mistake fails
    // here too. Protobuf messages have no operator==, hence the serialized comparison.
    EXPECT_EQ( ws::LockInfo().SerializeAsString(),
               ZvrLockInfo( std::nullopt ).SerializeAsString() );

    const ws::LockInfo held = ZvrLockInfo( AdasClaim() );
    EXPECT_TRUE( held.is_locked() );
    EXPECT_EQ( "ada@git.example.org", held.owner_id() );
    EXPECT_EQ( "Ada", held.owner_display_name() );
    EXPECT_EQ( 1700000000, held.lock_timestamp_unix() );
    EXPECT_TRUE( held.locked_by_me() );
    EXPECT_TRUE( held.advisory() );

    // Two independent changes in one claim: the empty owner makes the e-mail the owner id, and the
    // cleared flag makes the lock someone else's.
    CLAIM nobody = AdasClaim();
    nobody.owner.clear();
    nobody.shared = false;
    const ws::LockInfo byEmail = ZvrLockInfo( nobody );
    EXPECT_EQ( "ada@example.org", byEmail.owner_id() );
    EXPECT_FALSE( byEmail.locked_by_me() );
}


TEST( LOCK_EVENT, EventsCarryACompactDetailWithKeysInByteOrder )
{
    struct CASE
    {
        const char*    name;
        ws::LockInfo   lock;
        // Release keys to lay over the lock's own; nullptr stands for an event without any.
        nlohmann::json keys;
        ws::EventType  type;
        std::string    actor;
        int64_t        timestamp;
        std::string    detail;
    };

    ws::LockInfo ada = ZvrLockInfo( AdasClaim() );

    // With no display name the actor falls back to the owner id, while the detail still carries
    // the empty name as it is.
    ws::LockInfo nameless = ada;
    nameless.set_owner_display_name( "" );

    // The byte 0xff is never valid UTF-8. The literal is split after it because the following "a"
    // is a hex digit and would be read as part of the escape. The actor keeps the raw byte, but
    // the detail has U+FFFD (ef bf bd) in its place and leaves the valid c3 a9 alone.
    ws::LockInfo mangled = ada;
    mangled.set_owner_display_name( "Ad\xff"
                                    "a \xc3\xa9" );

    nlohmann::json released = nlohmann::json::object();
    released["released_by"] = "Bob";
    released["released_by_me"] = false;
    released["reason"] = "away";
    // Also a key of the lock, where it is true for Ada: the merged detail must show this false.
    released["locked_by_me"] = false;

    // A held lock without release keys gives a locked event with actor and time. Release keys turn
    // the same lock into an unlocked event with an empty actor and time 0, the holder staying in
    // the detail only. Without a lock the detail is empty, even when release keys are passed.
    const CASE cases[] = {
        { "a lock", ada, nullptr, ws::EVENT_ITEM_LOCKED, "Ada", 1700000000,
          R"({"advisory":true,"lock_timestamp_unix":1700000000,"locked_by_me":true,)"
          R"("owner_display_name":"Ada","owner_id":"ada@git.example.org"})" },
        { "a lock without a display name", nameless, nullptr, ws::EVENT_ITEM_LOCKED,
          "ada@git.example.org", 1700000000,
          R"({"advisory":true,"lock_timestamp_unix":1700000000,"locked_by_me":true,)"
          R"("owner_display_name":"","owner_id":"ada@git.example.org"})" },
        { "a release, its keys over the lock's", ada, released, ws::EVENT_ITEM_UNLOCKED, "", 0,
          R"({"advisory":true,"lock_timestamp_unix":1700000000,"locked_by_me":false,)"
          R"("owner_display_name":"Ada","owner_id":"ada@git.example.org","reason":"away",)"
          R"("released_by":"Bob","released_by_me":false})" },
        { "no lock", ws::LockInfo(), nullptr, ws::EVENT_ITEM_UNLOCKED, "", 0, "" },
        { "no lock, with release keys", ws::LockInfo(), released, ws::EVENT_ITEM_UNLOCKED, "", 0,
          "" },
        { "invalid UTF-8", mangled, nullptr, ws::EVENT_ITEM_LOCKED,
          "Ad\xff"
          "a \xc3\xa9",
          1700000000,
          R"({"advisory":true,"lock_timestamp_unix":1700000000,"locked_by_me":true,)"
          "\"owner_display_name\":\"Ad\xef\xbf\xbd"
          "a \xc3\xa9\",\"owner_id\":\"ada@git.example.org\"}" },
    };

    for( const CASE& c : cases )
    {
        // The checks below do not stop at a failure, so the trace tells which case each one
        // belongs to.
        SCOPED_TRACE( c.name );
        const ws::EventEnvelope event =
                ZvrLockEvent( "ws-1", "boards/main.ostrel_pcb", c.lock, c.keys );
        EXPECT_EQ( c.type, event.type() );
        EXPECT_EQ( "ws-1", event.workspace_id() );
        EXPECT_EQ( "boards/main.ostrel_pcb", event.item_id() );
        EXPECT_EQ( c.actor, event.actor() );
        EXPECT_EQ( c.timestamp, event.timestamp_unix() );
        EXPECT_EQ( c.detail, event.detail_json() );
        // Sequence, key and progress stay at their defaults in the event as built.
        EXPECT_EQ( 0u, event.seq() );
        EXPECT_EQ( "", event.key() );
        EXPECT_FALSE( event.has_progress() );
    }
}


TEST( CLAIMANT, APersonIsTheClaimantByOwnerOrByEmailWhereNoOwnerSaysMore )
{
    // These three differ in what their owner says: one distinct from the e-mail, one equal to it,
    // and one empty along with the e-mail.
    const ZVR_GIT_CHECKOUTS::CLAIMANT signedIn{ "ada@git.example.org", "Ada", "ada@example.org" };
    const ZVR_GIT_CHECKOUTS::CLAIMANT anonymous{ "ada@example.org", "Ada", "ada@example.org" };
    const ZVR_GIT_CHECKOUTS::CLAIMANT noEmail{ "", "Ada", "" };

    struct CASE
    {
        const char*                        name;
        // A reference, not a copy: the claimants above must outlive the table.
        const ZVR_GIT_CHECKOUTS::CLAIMANT& claimant;
        std::string                        owner;
        std::string                        email;
        bool                               matches;
    };

    const CASE cases[] = {
        { "the same owner", signedIn, "ada@git.example.org", "other@example.org", true },
        { "another owner, the same e-mail", signedIn, "ada@other.example.org", "ada@example.org",
          false },
        { "no owner, the same e-mail", signedIn, "", "ada@example.org", true },
        { "an owner that is the e-mail", signedIn, "ada@example.org", "ada@example.org", true },
        { "no owner, another e-mail", signedIn, "", "bob@example.org", false },
        { "an anonymous claimant and an owner with her e-mail", anonymous, "ada@git.example.org",
          "ada@example.org", true },
        { "an anonymous claimant and another e-mail", anonymous, "ada@git.example.org",
          "bob@example.org", false },
        { "a claimant without e-mail", noEmail, "", "", false },
        { "the same owner in another letter case", signedIn, "Ada@git.example.org", "", false },
        { "nothing at all", signedIn, "", "", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( c.matches, ZvrClaimantMatches( c.claimant, c.owner, c.email ) );
    }
}

} // namespace
} // namespace zvr_claims_test
