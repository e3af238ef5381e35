// Locks between two teammates through the real programs: what each sees of
// the other's lock, the lock events their listeners hear, refusals and
// forced releases, and locks asked for at the same moment.

#include <atomic>
#include <barrier>
#include <thread>

#include "plugins/zvr/git/records/zvr_records.h"
#include "tests/support/git_servers.h"
#include "tests/support/test_support.h"
#include "tests/zvr_claims/team_fixture.h"

namespace zvr_claims_test
{
namespace
{

namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;
using ostrel_test::SSH_SERVER;

// How a lock of Ada's is told in a detail.
std::string AdasDetail( int64_t aSince, bool aLockedByMe, const std::string& aReleaseKeys = "" )
{
    return R"({"advisory":true,"lock_timestamp_unix":)" + std::to_string( aSince )
           + R"(,"locked_by_me":)" + ( aLockedByMe ? "true" : "false" )
           + R"(,"owner_display_name":"Ada","owner_id":"ada@example.org")" + aReleaseKeys + "}";
}


bool IsEventOf( const ws::EventEnvelope& aEvent, ws::EventType aType, const std::string& aKey )
{
    return aEvent.type() == aType && aEvent.item_id() == ITEM && aEvent.key() == aKey;
}


class LOCKS : public TEAM, public ::testing::WithParamInterface<SERVER>
{};


TEST_P( LOCKS, ALockIsSeenByTheTeammateAndItsReleaseLetsTheTeammateLock )
{
    Serve( GetParam() );
    Start( ada, 200 );
    Start( bob, 200 );

    // Bob's workspace is open and his claims read before Ada locks.
    ASSERT_ZVR_OK( bob.Call( zvr::ListLocksRequest{} ) );

    const zvr::ZvrResponse locked = ada.Call( LockOf( ITEM, "ada-lock" ) );
    ASSERT_ZVR_OK( locked );
    const ws::LockInfo lock = LockIn<zvr::LockReply>( locked );
    EXPECT_TRUE( lock.is_locked() );
    EXPECT_TRUE( lock.locked_by_me() );
    EXPECT_TRUE( lock.advisory() );
    EXPECT_EQ( "Ada", lock.owner_display_name() );
    EXPECT_EQ( "ada@example.org", lock.owner_id() );
    EXPECT_EQ( LocalClaim( ada ), RemoteClaim() );
    EXPECT_EQ( "Ada", RemoteClaimUser() );

    const auto own = WaitForEvent( ada, [&]( const ws::EventEnvelope& aEvent ) {
        return IsEventOf( aEvent, ws::EVENT_ITEM_LOCKED, "ada-lock" );
    } );
    ASSERT_TRUE( own );
    EXPECT_EQ( "ws-ada", own->workspace_id() );
    EXPECT_EQ( "Ada", own->actor() );
    EXPECT_EQ( lock.lock_timestamp_unix(), own->timestamp_unix() );
    EXPECT_EQ( AdasDetail( lock.lock_timestamp_unix(), true ), own->detail_json() );

    // Bob's poll finds the lock.
    const auto seen = WaitForEvent( bob, [&]( const ws::EventEnvelope& aEvent ) {
        return IsEventOf( aEvent, ws::EVENT_ITEM_LOCKED, "" );
    } );
    ASSERT_TRUE( seen ) << bob.program->Program().Stderr();
    EXPECT_EQ( "ws-bob", seen->workspace_id() );
    EXPECT_EQ( "Ada", seen->actor() );
    EXPECT_EQ( lock.lock_timestamp_unix(), seen->timestamp_unix() );
    EXPECT_EQ( AdasDetail( lock.lock_timestamp_unix(), false ), seen->detail_json() );

    zvr::GetLockInfoRequest info;
    info.set_item_id( ITEM );
    const ws::LockInfo bobsView = LockIn<zvr::GetLockInfoReply>( bob.Call( info ) );
    EXPECT_TRUE( bobsView.is_locked() );
    EXPECT_FALSE( bobsView.locked_by_me() );
    EXPECT_EQ( "Ada", bobsView.owner_display_name() );
    EXPECT_EQ( "ada@example.org", bobsView.owner_id() );
    EXPECT_EQ( lock.lock_timestamp_unix(), bobsView.lock_timestamp_unix() );

    const std::optional<zvr::ListLocksReply> list =
            ZvrReplyOf<zvr::ListLocksReply>( bob.Call( zvr::ListLocksRequest{} ) );
    ASSERT_TRUE( list );
    ASSERT_EQ( 1, list->locks_size() );
    EXPECT_EQ( ITEM, list->locks( 0 ).item_id() );
    EXPECT_EQ( bobsView.SerializeAsString(), list->locks( 0 ).lock().SerializeAsString() );

    const zvr::ZvrResponse refused = bob.Call( LockOf( ITEM ) );
    EXPECT_ZVR_CODE( refused, LOCKED_BY_OTHER );
    EXPECT_EQ( "Being edited by Ada", refused.error().message() );

    // Ada gives it back: her own event is a bare unlock, Bob's tells who.
    ASSERT_ZVR_OK( ada.Call( UnlockOf( ITEM, "ada-unlock" ) ) );
    EXPECT_EQ( "", RemoteClaim() );
    EXPECT_EQ( "", LocalClaim( ada ) );

    const auto unlocked = WaitForEvent( ada, [&]( const ws::EventEnvelope& aEvent ) {
        return IsEventOf( aEvent, ws::EVENT_ITEM_UNLOCKED, "ada-unlock" );
    } );
    ASSERT_TRUE( unlocked );
    EXPECT_EQ( "ws-ada", unlocked->workspace_id() );
    EXPECT_EQ( "", unlocked->actor() );
    EXPECT_EQ( 0, unlocked->timestamp_unix() );
    EXPECT_EQ( "", unlocked->detail_json() );

    const auto released = WaitForEvent( bob, [&]( const ws::EventEnvelope& aEvent ) {
        return IsEventOf( aEvent, ws::EVENT_ITEM_UNLOCKED, "" );
    } );
    ASSERT_TRUE( released ) << bob.program->Program().Stderr();
    EXPECT_EQ( AdasDetail( lock.lock_timestamp_unix(), false,
                           R"(,"reason":"","released_by":"Ada","released_by_me":false)" ),
               released->detail_json() );

    const zvr::ZvrResponse bobs = bob.Call( LockOf( ITEM ) );
    ASSERT_ZVR_OK( bobs );
    EXPECT_EQ( "Bob", LockIn<zvr::LockReply>( bobs ).owner_display_name() );
    EXPECT_EQ( LocalClaim( bob ), RemoteClaim() );
    EXPECT_EQ( "Bob", RemoteClaimUser() );
}


INSTANTIATE_TEST_SUITE_P( Servers, LOCKS, ::testing::Values( SERVER::GIT_DAEMON, SERVER::SSH ),
                          transport_test::ServerParamName );


class LOCKS_OVER_GIT_DAEMON : public TEAM
{
protected:
    void SetUp() override
    {
        TEAM::SetUp();
        Serve( SERVER::GIT_DAEMON );
    }

    // Waits until the member's claims show the item locked by someone else.
    ws::LockInfo WaitUntilLockedForOthers( MEMBER& aMember )
    {
        zvr::GetLockInfoRequest info;
        info.set_item_id( ITEM );
        ws::LockInfo lock;

        ostrel_test::WaitUntil( [&] {
            lock = LockIn<zvr::GetLockInfoReply>( aMember.Call( info ) );
            return lock.is_locked();
        } );

        return lock;
    }
};


TEST_F( LOCKS_OVER_GIT_DAEMON, AForcedUnlockBreaksOnlyTheLockItExpectsAndTheHolderHearsWhy )
{
    Start( ada, 200 );
    Start( bob, 200 );
    ASSERT_ZVR_OK( bob.Call( zvr::ListLocksRequest{} ) );

    // Nobody's lock: giving it back is nothing to do.
    EXPECT_ZVR_OK( bob.Call( UnlockOf( ITEM ) ) );

    ASSERT_ZVR_OK( ada.Call( LockOf( ITEM ) ) );
    const std::string  adas = RemoteClaim();
    const ws::LockInfo seen = WaitUntilLockedForOthers( bob );
    ASSERT_TRUE( seen.is_locked() );

    const zvr::ZvrResponse notMine = bob.Call( UnlockOf( ITEM ) );
    EXPECT_ZVR_CODE( notMine, NOT_LOCK_OWNER );
    EXPECT_EQ( "now being edited by Ada", notMine.error().message() );

    struct STALE
    {
        const char* name;
        std::string owner;
        int64_t     since;
    };

    const STALE stale[] = {
        { "another owner", "carol@example.org", seen.lock_timestamp_unix() },
        { "another time", seen.owner_id(), seen.lock_timestamp_unix() - 1 },
    };

    for( const STALE& c : stale )
    {
        SCOPED_TRACE( c.name );
        zvr::UnlockRequest force = UnlockOf( ITEM );
        force.set_force( true );
        force.mutable_expected()->set_owner_id( c.owner );
        force.mutable_expected()->set_lock_timestamp_unix( c.since );

        const zvr::ZvrResponse changed = bob.Call( force );
        EXPECT_ZVR_CODE( changed, BUSY );
        EXPECT_EQ( "now being edited by Ada; check who is editing and try again",
                   changed.error().message() );
        EXPECT_EQ( adas, RemoteClaim() );
    }

    // A break pushes the claim's deletion and then the notice, so a poll
    // between the two would see the lock gone before the reason: Ada is away
    // while Bob breaks it and comes back to find both.
    Kill( ada );

    zvr::UnlockRequest force = UnlockOf( ITEM, "bob-breaks" );
    force.set_force( true );
    force.set_reason( "Ada is away" );
    *force.mutable_expected() = seen;
    ASSERT_ZVR_OK( bob.Call( force ) );
    EXPECT_EQ( "", RemoteClaim() );
    EXPECT_NE( "", RefIn( m_served.bare, "refs/ostrel/released/" + ZvrEncodeItemId( ITEM ) ) );

    // Ada's own lock was broken: her poll tells her by whom and why.
    Start( ada, 200 );
    ASSERT_ZVR_OK( ada.Call( zvr::ListLocksRequest{} ) );
    const auto broken = WaitForEvent( ada, [&]( const ws::EventEnvelope& aEvent ) {
        return IsEventOf( aEvent, ws::EVENT_ITEM_UNLOCKED, "" );
    } );
    ASSERT_TRUE( broken ) << ada.program->Program().Stderr();
    EXPECT_EQ(
            AdasDetail( seen.lock_timestamp_unix(), true,
                        R"(,"reason":"Ada is away","released_by":"Bob","released_by_me":false)" ),
            broken->detail_json() );

    zvr::GetLockInfoRequest info;
    info.set_item_id( ITEM );
    EXPECT_FALSE( LockIn<zvr::GetLockInfoReply>( ada.Call( info ) ).is_locked() );
}


// Bob breaks Ada's lock before her program has heard of it; her unlock
// then meets a remote without her claim: the claim is gone as she asked,
// unless Bob took the item since. Either way her answer and both lock infos
// agree with the remote at once, without waiting for a poll.
TEST_F( LOCKS_OVER_GIT_DAEMON, AnUnlockOvertakenByAForcedReleaseAgreesWithTheRemoteAtOnce )
{
    struct CASE
    {
        const char*   name;
        bool          bobLocksAfter;
        ws::ErrorCode code;
        const char*   message;
    };

    const CASE cases[] = {
        { "the claim is gone", false, ws::OK, "" },
        { "Bob holds it now", true, ws::NOT_LOCK_OWNER, "now being edited by Bob" },
    };

    // Polls far apart: only the requests themselves may look at the remote.
    Start( ada, 600000 );
    Start( bob, 600000 );
    zvr::GetLockInfoRequest info;
    info.set_item_id( ITEM );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        ASSERT_ZVR_OK( ada.Call( LockOf( ITEM ) ) );
        ASSERT_TRUE( LockIn<zvr::GetLockInfoReply>( ada.Call( info ) ).locked_by_me() );

        zvr::UnlockRequest force = UnlockOf( ITEM );
        force.set_force( true );
        ASSERT_ZVR_OK( bob.Call( force ) );
        ASSERT_EQ( "", RemoteClaim() );

        if( c.bobLocksAfter )
        {
            ASSERT_ZVR_OK( bob.Call( LockOf( ITEM ) ) );
        }

        const zvr::ZvrResponse unlocked = ada.Call( UnlockOf( ITEM ) );
        EXPECT_ZVR_CODE_IS( unlocked, c.code );
        EXPECT_EQ( c.message, unlocked.error().message() );
        EXPECT_EQ( "", LocalClaim( ada ) );

        const ws::LockInfo adas = LockIn<zvr::GetLockInfoReply>( ada.Call( info ) );
        const ws::LockInfo bobs = LockIn<zvr::GetLockInfoReply>( bob.Call( info ) );
        EXPECT_EQ( c.bobLocksAfter, adas.is_locked() );
        EXPECT_FALSE( adas.locked_by_me() );
        EXPECT_EQ( c.bobLocksAfter, bobs.is_locked() );
        EXPECT_EQ( c.bobLocksAfter, bobs.locked_by_me() );
        EXPECT_EQ( c.bobLocksAfter ? "Bob" : "", RemoteClaimUser() );

        if( c.bobLocksAfter )
        {
            EXPECT_EQ( "Bob", adas.owner_display_name() );
            ASSERT_ZVR_OK( bob.Call( UnlockOf( ITEM ) ) );
        }
    }
}


// Ada's unlock and Bob's forced release of her lock at the same moment: both
// asked for the claim to go, so both are answered OK whichever lands first,
// and neither program then shows a lock.
TEST_F( LOCKS_OVER_GIT_DAEMON, AnUnlockAndAForcedReleaseAtTheSameMomentBothSucceed )
{
    Start( ada, 600000 );
    Start( bob, 600000 );
    zvr::GetLockInfoRequest info;
    info.set_item_id( ITEM );
    constexpr int ROUNDS = 8;

    for( int round = 0; round < ROUNDS; ++round )
    {
        SCOPED_TRACE( "round " + std::to_string( round ) );
        ASSERT_ZVR_OK( ada.Call( LockOf( ITEM ) ) );
        ASSERT_NE( "", RemoteClaim() );

        // Without an expectation: Bob breaks whatever claim he finds.
        zvr::UnlockRequest force = UnlockOf( ITEM );
        force.set_force( true );
        std::barrier<>   start( 2 );
        zvr::ZvrResponse replies[2];

        std::thread other( [&] {
            start.arrive_and_wait();
            replies[1] = bob.Call( force );
        } );

        start.arrive_and_wait();
        replies[0] = ada.Call( UnlockOf( ITEM ) );
        other.join();

        EXPECT_ZVR_OK( replies[0] );
        EXPECT_ZVR_OK( replies[1] );
        EXPECT_EQ( "", RemoteClaim() );
        EXPECT_EQ( "", LocalClaim( ada ) );
        EXPECT_FALSE( LockIn<zvr::GetLockInfoReply>( ada.Call( info ) ).is_locked() );
        EXPECT_FALSE( LockIn<zvr::GetLockInfoReply>( bob.Call( info ) ).is_locked() );
    }
}


TEST_F( LOCKS_OVER_GIT_DAEMON, ARepeatedLockWritesNoSecondClaimAndOnlyAKeyedLockIsEchoed )
{
    Start( ada );

    const zvr::ZvrResponse first = ada.Call( LockOf( ITEM ) );
    ASSERT_ZVR_OK( first );
    const std::string claim = RemoteClaim();
    ASSERT_NE( "", claim );

    const zvr::ZvrResponse again = ada.Call( LockOf( ITEM, "again" ) );
    ASSERT_ZVR_OK( again );
    EXPECT_TRUE( LockIn<zvr::LockReply>( again ).locked_by_me() );
    EXPECT_EQ( LockIn<zvr::LockReply>( first ).SerializeAsString(),
               LockIn<zvr::LockReply>( again ).SerializeAsString() );
    EXPECT_EQ( claim, RemoteClaim() );
    EXPECT_EQ( claim, LocalClaim( ada ) );
    EXPECT_EQ( 1u, RemoteClaimWrites() );

    // Events go out in order: once the keyed one is there, an unkeyed echo
    // of the first lock would have come before it.
    ASSERT_TRUE( WaitForEvent( ada, [&]( const ws::EventEnvelope& aEvent ) {
        return IsEventOf( aEvent, ws::EVENT_ITEM_LOCKED, "again" );
    } ) );
    EXPECT_EQ( 1u, ada.program->Events().size() );
}


TEST_F( LOCKS_OVER_GIT_DAEMON, ALockWhosePushCannotConnectIsNoLockAndIsTakenAfreshOnceItCan )
{
    Start( ada );
    ASSERT_ZVR_OK( ada.Call( zvr::ListLocksRequest{} ) );

    // Ada still reads the remote's claims, but her pushes reach nobody.
    const std::string pushAddress = ostrel_test::CutPushes( ada.work );

    // The keyed lock fails, and so does its repeat: a failure is not kept
    // for replay, the repeat runs again and meets the same closed port.
    for( const char* attempt : { "first attempt", "repeat with the same key" } )
    {
        SCOPED_TRACE( attempt );
        const zvr::ZvrResponse failed = ada.Call( LockOf( ITEM, "lock-offline" ) );
        EXPECT_ZVR_CODE( failed, REMOTE_UNREACHABLE );
        // The transfer's own words, naming the address that did not answer
        // rather than the one that serves Ada's fetches.
        EXPECT_EQ( pushAddress
                           + " did not answer. Check your network or VPN connection, then try "
                             "again.",
                   failed.error().message() );
        EXPECT_FALSE( ZvrReplyOf<zvr::LockReply>( failed ) );

        // No claim anywhere: neither Ada's own reference nor one on the remote.
        EXPECT_EQ( "", ostrel_test::GitOut( ada.work, { "for-each-ref", "refs/ostrel/" } ) );
        EXPECT_EQ( "",
                   ostrel_test::GitOut( ada.work, { "ls-remote", "origin", "refs/ostrel/*" } ) );
        EXPECT_EQ( 0u, Intents( ada ) );

        zvr::GetLockInfoRequest info;
        info.set_item_id( ITEM );
        const zvr::ZvrResponse seen = ada.Call( info );
        ASSERT_ZVR_OK( seen );
        EXPECT_FALSE( LockIn<zvr::GetLockInfoReply>( seen ).is_locked() );
    }

    // Once pushes go through, the same key takes the claim for real.
    ostrel_test::RestorePushes( ada.work );
    const zvr::ZvrResponse taken = ada.Call( LockOf( ITEM, "lock-offline" ) );
    ASSERT_ZVR_OK( taken );
    EXPECT_TRUE( LockIn<zvr::LockReply>( taken ).locked_by_me() );
    EXPECT_NE( "", RemoteClaim() );
    EXPECT_EQ( LocalClaim( ada ), RemoteClaim() );
    EXPECT_EQ( "Ada", RemoteClaimUser() );
    EXPECT_EQ( 1u, RemoteClaimWrites() );

    const zvr::ZvrResponse replayed = ada.Call( LockOf( ITEM, "lock-offline" ) );
    ASSERT_ZVR_OK( replayed );
    EXPECT_EQ( LockIn<zvr::LockReply>( taken ).SerializeAsString(),
               LockIn<zvr::LockReply>( replayed ).SerializeAsString() );

    // Only the lock that took effect was echoed; events go out in order.
    ASSERT_TRUE( WaitForEvent( ada, [&]( const ws::EventEnvelope& aEvent ) {
        return IsEventOf( aEvent, ws::EVENT_ITEM_LOCKED, "lock-offline" );
    } ) );
    EXPECT_EQ( 1u, ada.program->Events().size() );
}


TEST_F( LOCKS_OVER_GIT_DAEMON, RequestsThatNeedNoNetworkAreAnsweredWhileALockWaitsOnASilentRemote )
{
    Start( ada );
    // The claims are read once, so that lock infos answer from them.
    ASSERT_ZVR_OK( ada.Call( zvr::ListLocksRequest{} ) );

    auto silent = std::make_unique<ostrel_test::SILENT_SERVER>();
    ostrel_test::Git( ada.work,
                      { "remote", "set-url", "origin",
                        "git://127.0.0.1:" + std::to_string( silent->Port() ) + "/x.git" } );

    zvr::ZvrResponse  locked;
    std::atomic<bool> answered{ false };
    std::thread       lock( [&] {
        locked = ada.Call( LockOf( ITEM, "lock-silent" ), "lock-silent" );
        answered.store( true );
    } );
    // The lock is on its way to the silent server by then.
    std::this_thread::sleep_for( std::chrono::seconds( 1 ) );

    zvr::ListItemsRequest items;
    items.set_folder_id( "boards" );
    zvr::ListLocalChangesRequest changes;
    changes.set_local_root( ada.work.string() );
    zvr::GetLockInfoRequest info;
    info.set_item_id( OTHER_ITEM );
    const std::vector<std::pair<std::string, const google::protobuf::Message*>> requests = {
        { "list items", &items }, { "local changes", &changes }, { "lock info", &info }
    };

    std::unique_ptr<ZVR_CLIENT> other = ada.program->NewClient();
    other->SetTimeout( std::chrono::seconds( 30 ) );

    for( int round = 0; round < 2; ++round )
    {
        for( const auto& [name, request] : requests )
        {
            SCOPED_TRACE( name );
            const auto                            start = std::chrono::steady_clock::now();
            const std::optional<zvr::ZvrResponse> reply = other->Call( *request, name );
            EXPECT_LT( std::chrono::steady_clock::now() - start, std::chrono::seconds( 5 ) );
            ASSERT_TRUE( reply.has_value() ) << other->LastError();
            EXPECT_ZVR_OK( *reply );
        }
    }
    EXPECT_FALSE( answered.load() ) << "the lock did not wait on the silent server";

    // The silent server's end resets its connections: the lock answers now,
    // and took nothing.
    silent.reset();
    EXPECT_TRUE(
            ostrel_test::WaitUntil( [&] { return answered.load(); }, std::chrono::seconds( 30 ) ) );
    lock.join();
    EXPECT_NE( ws::OK, locked.error().code() );
    EXPECT_EQ( "", RemoteClaim() );
    EXPECT_EQ( "", ostrel_test::GitOut( ada.work, { "for-each-ref", "refs/ostrel/checkouts/" } ) );
}


TEST_F( LOCKS_OVER_GIT_DAEMON, AnUntrackedPathCannotBeLockedAndReadsAsUnlocked )
{
    Start( ada );
    ostrel_test::WriteFile( ada.work / "notes.txt", "not added\n" );

    for( const std::string& path : { std::string( "notes.txt" ), std::string( "missing.txt" ),
                                     std::string( "../outside.txt" ), std::string( "boards" ) } )
    {
        SCOPED_TRACE( path );
        const zvr::ZvrResponse refused = ada.Call( LockOf( path ) );
        EXPECT_ZVR_CODE( refused, NOT_FOUND );
        EXPECT_EQ( "No such tracked file", refused.error().message() );

        zvr::GetLockInfoRequest info;
        info.set_item_id( path );
        const zvr::ZvrResponse reply = ada.Call( info );
        EXPECT_ZVR_OK( reply );
        EXPECT_FALSE( LockIn<zvr::GetLockInfoReply>( reply ).is_locked() );
    }

    EXPECT_EQ( "", ostrel_test::GitOut( m_served.bare, { "for-each-ref", "refs/ostrel/" } ) );
}


TEST_F( LOCKS_OVER_GIT_DAEMON, ClaimsLockedByAnotherProcessAnswerBusy )
{
    Start( ada );
    ASSERT_ZVR_OK( ada.Call( zvr::ListLocksRequest{} ) );

    ostrel_test::LOCK_HOLDER holder( ada.work / ".git" / "ostrel-claims" );
    ASSERT_TRUE( holder.WaitReady() );

    const zvr::ZvrResponse busy = ada.Call( LockOf( ITEM ) );
    EXPECT_ZVR_CODE( busy, BUSY );
    EXPECT_EQ( "Another Ostrel is using this repository; try again in a moment",
               busy.error().message() );
    EXPECT_EQ( "", RemoteClaim() );

    holder.LetGo();
}


TEST_F( LOCKS_OVER_GIT_DAEMON, LocksSentAtTheSameMomentLetExactlyOneTeammateWin )
{
    Start( ada );
    Start( bob );

    MEMBER* const members[] = { &ada, &bob };
    constexpr int ROUNDS = 20;
    int           wins[2] = { 0, 0 };

    for( int round = 0; round < ROUNDS; ++round )
    {
        SCOPED_TRACE( "round " + std::to_string( round ) );
        std::barrier<>   start( 2 );
        zvr::ZvrResponse replies[2];

        std::thread other( [&] {
            start.arrive_and_wait();
            replies[1] = bob.Call( LockOf( ITEM ) );
        } );

        start.arrive_and_wait();
        replies[0] = ada.Call( LockOf( ITEM ) );
        other.join();

        const int winners =
                ( replies[0].error().code() == ws::OK ) + ( replies[1].error().code() == ws::OK );
        ASSERT_EQ( 1, winners ) << ostrel_test::DescribeError( replies[0].error() ) << " / "
                                << ostrel_test::DescribeError( replies[1].error() );

        const int winner = replies[0].error().code() == ws::OK ? 0 : 1;
        const int loser = 1 - winner;
        ++wins[winner];

        EXPECT_ZVR_CODE( replies[loser], LOCKED_BY_OTHER );
        EXPECT_EQ( "Being edited by " + members[winner]->name, replies[loser].error().message() );
        EXPECT_EQ( members[winner]->name, RemoteClaimUser() );
        EXPECT_EQ( LocalClaim( *members[winner] ), RemoteClaim() );
        EXPECT_EQ( "", LocalClaim( *members[loser] ) );

        ASSERT_ZVR_OK( members[winner]->Call( UnlockOf( ITEM ) ) );
        ASSERT_EQ( "", RemoteClaim() );
    }

    EXPECT_EQ( ROUNDS, wins[0] + wins[1] );
}


TEST( CLAIM_REQUESTS, AWorkspaceWithoutRemoteAnswersEveryClaimRequestNotSupported )
{
    ostrel_test::TEMP_DIR dir;
    ostrel_test::MakeRepo( dir / "work", { { ITEM, "board\n" } } );

    WORKSPACE_PROCESS program( dir / "data" );
    ASSERT_NO_FATAL_FAILURE( program.Start() );
    ASSERT_ZVR_OK( program.Call( zvr_git_test::MakeHello( ( dir / "work" ).string() ) ) );

    zvr::GetLockInfoRequest info;
    info.set_item_id( ITEM );
    zvr::UnlockRequest force = UnlockOf( ITEM );
    force.set_force( true );

    std::vector<std::pair<const char*, std::unique_ptr<google::protobuf::Message>>> requests;
    requests.emplace_back( "lock", std::make_unique<zvr::LockRequest>( LockOf( ITEM ) ) );
    requests.emplace_back( "lock of an untracked path",
                           std::make_unique<zvr::LockRequest>( LockOf( "nowhere.txt" ) ) );
    requests.emplace_back( "unlock", std::make_unique<zvr::UnlockRequest>( UnlockOf( ITEM ) ) );
    requests.emplace_back( "forced unlock", std::make_unique<zvr::UnlockRequest>( force ) );
    requests.emplace_back( "lock info", std::make_unique<zvr::GetLockInfoRequest>( info ) );
    requests.emplace_back( "list", std::make_unique<zvr::ListLocksRequest>() );

    for( const auto& [name, request] : requests )
    {
        SCOPED_TRACE( name );
        const zvr::ZvrResponse reply = program.Call( *request );
        EXPECT_ZVR_CODE( reply, NOT_SUPPORTED );
        EXPECT_EQ( "The repository has no remote to share editing through",
                   reply.error().message() );
    }

    // Signing in needs no remote: the credentials are kept all the same.
    zvr::AuthenticateRequest signIn;
    ( *signIn.mutable_credentials()->mutable_fields() )["username"] = "ada";
    const zvr::ZvrResponse signedIn = program.Call( signIn );
    ASSERT_ZVR_OK( signedIn );
    EXPECT_TRUE( ZvrReplyOf<zvr::AuthenticateReply>( signedIn )->authenticated() );
    EXPECT_EQ( "ada", ZvrReplyOf<zvr::AuthenticateReply>( signedIn )->account().user_id() );
    EXPECT_ZVR_OK( program.Call( zvr::CheckConnectionRequest{} ) );

    program.Stop();
}

} // namespace
} // namespace zvr_claims_test
