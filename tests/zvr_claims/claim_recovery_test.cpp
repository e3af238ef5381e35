// Lock and unlock requests whose program is killed (SIGKILL) in the middle,
// then retried with the same idempotency id by the program started again:
// the retry converges and never does the work twice.

#include "tests/support/test_support.h"
#include "tests/zvr_claims/team_fixture.h"

namespace zvr_claims_test
{
namespace
{

namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

// Stops Ada's program at a known point inside a lock or unlock, starts it again and repeats the
// request under the same idempotency id. The point is found by a visible sign and not by timing:
// the journal gains an intent while another process holds the claims lock, or a git hook in the
// bare repository leaves a marker file once a push is committed. The tests then compare the remote
// claim, Ada's local claim and the reply to tell whether the work was done once. One test leaves
// the program alive and kills the server's receive-pack instead.
class CLAIM_RECOVERY : public TEAM
{
protected:
    void SetUp() override
    {
        TEAM::SetUp();
        Serve( SERVER::GIT_DAEMON );
    }

    // Sends the request to Ada's program while another process holds her
    // clone's claims lock, and kills the program once the journal holds the
    // request's intent: nothing of it has happened then.
    void KillWhileWaitingForTheClaimsLock( const google::protobuf::Message& aRequest )
    {
        ostrel_test::LOCK_HOLDER holder( ada.work / ".git" / "ostrel-claims" );
        // The request may go out only when the other process really has the lock. Otherwise the
        // program could get it first and write the claim before the kill.
        ASSERT_TRUE( holder.WaitReady() );

        // Counted before sending, because the journal can already hold intents of earlier
        // requests: with 2 there, the wait below ends at 3.
        const size_t intents = Intents( ada );
        ada.program->SendOnly( aRequest, "doomed" );
        ASSERT_TRUE( ostrel_test::WaitUntil( [&] { return Intents( ada ) > intents; } ) );
        // The kill comes before the lock is let go; in the other order the program could take the
        // lock and carry on with the request.
        Kill( ada );
        holder.LetGo();
    }

    // Makes the bare repository's next reference update wait, once it is
    // committed, until `LANDED` is removed: the claim is on the remote while
    // the program still waits for the push's report.
    void HoldTheNextPushAfterItLanded()
    {
        const fs::path hook = m_served.bare / "hooks" / "reference-transaction";
        // The marker makes the hook act once. It removes the marker before it waits, so later
        // pushes, such as Bob's, go straight through.
        ostrel_test::WriteFile( Armed(), "" );
        // Git runs this hook for several states of a reference update, and only in the committed
        // state is the new value there for others to read. The wait is bounded at 400 rounds of
        // 0.05 s, about 20 s, so a test that stops early does not leave the hook waiting forever.
        ostrel_test::WriteFile( hook,
                                "#!/bin/sh\n"
                                "cat >/dev/null\n"
                                "if [ \"$1\" = committed ] && [ -e '"
                                        + Armed().string() + "' ]; then\n  rm -f '"
                                        + Armed().string() + "'\n  : > '" + Landed().string()
                                        + "'\n  n=0\n  while [ -e '" + Landed().string()
                                        + "' ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
                                          "fi\nexit 0\n" );
        // Git ignores a hook that is not executable.
        fs::permissions( hook, fs::perms::owner_all, fs::perm_options::add );
    }

    fs::path Armed() const { return m_dir / "push-armed"; }
    // Created by the hook and removed by the test: while it exists, the push has landed and its
    // report is held back.
    fs::path Landed() const { return m_dir / "push-landed"; }

    std::optional<ws::EventEnvelope> UnlockEchoed( const std::string& aKey,
                                                   const std::string& aItemId = ITEM )
    {
        return WaitForEvent( ada, [&]( const ws::EventEnvelope& aEvent ) {
            return aEvent.type() == ws::EVENT_ITEM_UNLOCKED && aEvent.item_id() == aItemId
                   && aEvent.key() == aKey;
        } );
    }
};


TEST_F( CLAIM_RECOVERY, ALockKilledBeforeItsClaimIsWrittenTakesItOnceOnRetry )
{
    Start( ada );
    // A fatal assertion inside a helper only leaves the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE( KillWhileWaitingForTheClaimsLock( LockOf( ITEM, "lock-1" ) ) );
    EXPECT_EQ( "", RemoteClaim() );

    Start( ada );
    const zvr::ZvrResponse retried = ada.Call( LockOf( ITEM, "lock-1" ) );
    ASSERT_ZVR_OK( retried );
    EXPECT_TRUE( LockIn<zvr::LockReply>( retried ).locked_by_me() );
    EXPECT_EQ( "Ada", RemoteClaimUser() );
    EXPECT_EQ( LocalClaim( ada ), RemoteClaim() );
    // The killed attempt wrote nothing, so the single write is the retry's own.
    EXPECT_EQ( 1u, RemoteClaimWrites() );
}


TEST_F( CLAIM_RECOVERY, ALockKilledAfterTheRemoteTookItsClaimKeepsThatClaimOnRetry )
{
    Start( ada );
    HoldTheNextPushAfterItLanded();
    ada.program->SendOnly( LockOf( ITEM, "lock-1" ), "doomed" );

    ASSERT_TRUE( ostrel_test::WaitUntil( [&] { return fs::exists( Landed() ); } ) );
    const std::string landed = RemoteClaim();
    ASSERT_NE( "", landed );
    // Killed while the hook still waits. Removing the marker first would let the push's report
    // reach the program, which could then finish the request normally.
    Kill( ada );
    fs::remove( Landed() );

    Start( ada );
    const zvr::ZvrResponse retried = ada.Call( LockOf( ITEM, "lock-1" ) );
    ASSERT_ZVR_OK( retried );
    EXPECT_TRUE( LockIn<zvr::LockReply>( retried ).locked_by_me() );
    // The same commit id as before the kill shows that the retry adopted the landed claim; a newly
    // pushed one would have another id.
    EXPECT_EQ( landed, RemoteClaim() );
    EXPECT_EQ( landed, LocalClaim( ada ) );
    EXPECT_EQ( 1u, RemoteClaimWrites() );

    // The same id again is answered from the journal.
    const zvr::ZvrResponse replayed = ada.Call( LockOf( ITEM, "lock-1" ) );
    ASSERT_ZVR_OK( replayed );
    EXPECT_EQ( LockIn<zvr::LockReply>( retried ).SerializeAsString(),
               LockIn<zvr::LockReply>( replayed ).SerializeAsString() );
}


// Killed after the claim's deletion reached the remote and before the local
// reference went; Bob takes the item meanwhile. The release took effect, so
// the retry says so rather than that Bob is editing.
TEST_F( CLAIM_RECOVERY, AnUnlockKilledAfterItsReleaseLandedIsAnsweredOkWhileATeammateHoldsTheItem )
{
    Start( ada );
    ASSERT_ZVR_OK( ada.Call( LockOf( ITEM ) ) );
    const std::string adas = LocalClaim( ada );

    // Armed only after the lock above has been answered, so the push that is held is the unlock's
    // deletion and not the claim.
    HoldTheNextPushAfterItLanded();
    ada.program->SendOnly( UnlockOf( ITEM, "unlock-landed" ), "doomed" );
    ASSERT_TRUE( ostrel_test::WaitUntil( [&] { return fs::exists( Landed() ); } ) );
    ASSERT_EQ( "", RemoteClaim() );
    Kill( ada );
    fs::remove( Landed() );
    // Together with the empty remote, this pins down the half-done state: released on the server,
    // still claimed in Ada's clone.
    ASSERT_EQ( adas, LocalClaim( ada ) );

    Start( bob );
    ASSERT_ZVR_OK( bob.Call( LockOf( ITEM ) ) );
    const std::string bobs = RemoteClaim();

    Start( ada );

    // The first round settles the interrupted release, the second repeats an id that has already
    // been answered. Both have to succeed without touching Bob's claim.
    for( int attempt = 0; attempt < 2; ++attempt )
    {
        SCOPED_TRACE( "attempt " + std::to_string( attempt ) );
        EXPECT_ZVR_OK( ada.Call( UnlockOf( ITEM, "unlock-landed" ) ) );
    }

    EXPECT_EQ( bobs, RemoteClaim() );
    EXPECT_EQ( "Bob", RemoteClaimUser() );
    EXPECT_EQ( "", LocalClaim( ada ) );

    zvr::GetLockInfoRequest info;
    info.set_item_id( ITEM );
    const ws::LockInfo seen = LockIn<zvr::GetLockInfoReply>( ada.Call( info ) );
    EXPECT_TRUE( seen.is_locked() );
    EXPECT_FALSE( seen.locked_by_me() );
    EXPECT_EQ( "Bob", seen.owner_display_name() );
}


TEST_F( CLAIM_RECOVERY, AClaimPushWhoseOutcomeCannotBeToldIsRetriedThroughTheRecovery )
{
    Start( ada );
    // Claimed before the hook is in place, so that the unlock below has a claim to release.
    ASSERT_ZVR_OK( ada.Call( LockOf( OTHER_ITEM ) ) );

    // The server's receive-pack dies once it was sent the push.
    const fs::path hook = m_served.bare / "hooks" / "pre-receive";
    // The hook's parent is receive-pack. Git runs pre-receive before it updates any reference, so
    // nothing changes on the remote, but the client gets no report and cannot know that.
    ostrel_test::WriteFile( hook, "#!/bin/sh\ncat >/dev/null\nkill -9 $PPID\nexit 1\n" );
    fs::permissions( hook, fs::perms::owner_all );

    // The ids are fixed inside the calls, so the second loop sends the very same requests as the
    // first.
    const std::pair<std::string, std::function<zvr::ZvrResponse()>> requests[] = {
        { "lock", [&] { return ada.Call( LockOf( ITEM, "lock-unknown" ) ); } },
        { "unlock", [&] { return ada.Call( UnlockOf( OTHER_ITEM, "unlock-unknown" ) ); } },
    };

    for( const auto& [name, call] : requests )
    {
        SCOPED_TRACE( name );
        const size_t           intents = Intents( ada );
        const zvr::ZvrResponse unknown = call();
        EXPECT_ZVR_CODE( unknown, INTERNAL_ERROR );
        EXPECT_EQ( "Handler raised an exception", unknown.error().message() );
        EXPECT_TRUE( unknown.error().detail().starts_with(
                "the remote may have taken the claim change: " ) )
                << unknown.error().detail();
        EXPECT_EQ( intents + 1, Intents( ada ) ) << "the journal keeps the request's intent";
    }

    fs::remove( hook );

    for( const auto& [name, call] : requests )
    {
        SCOPED_TRACE( name );
        EXPECT_ZVR_OK( call() );
    }

    EXPECT_EQ( LocalClaim( ada ), RemoteClaim() );
    EXPECT_EQ( "Ada", RemoteClaimUser() );
    EXPECT_EQ( "", RemoteClaim( OTHER_ITEM ) );
    EXPECT_EQ( "", LocalClaim( ada, OTHER_ITEM ) );
    EXPECT_TRUE( UnlockEchoed( "unlock-unknown", OTHER_ITEM ) );
}


TEST_F( CLAIM_RECOVERY, AnUnlockKilledMidwayIsJudgedByTheClaimItStartedFrom )
{
    struct CASE
    {
        const char*           name;
        bool                  heldBefore;
        bool                  force;
        std::function<void()> meanwhile; // after the kill, before the retry
        ws::ErrorCode         code;
        const char*           message;
        // Whether the remote holds a claim after the retry; if so, it must be the one seen just
        // before the retry.
        bool                  claimAfter;
    };

    // A plain release is finished if its claim is still there, and counts as done if the claim has
    // gone. In the last case the item was free when the unlock began and Ada locked it afterwards,
    // so the retry must leave that newer claim alone.
    const CASE cases[] = {
        { "a forced release", true, true, [] {}, ws::CONFLICT,
          "A forced release was interrupted; check who is editing and release it again", true },
        { "nothing happened yet", true, false, [] {}, ws::OK, "", false },
        { "the claim went meanwhile", true, false,
          [&] { ASSERT_ZVR_OK( ada.Call( UnlockOf( ITEM ) ) ); }, ws::OK, "", false },
        { "the item was claimed since", false, false,
          [&] { ASSERT_ZVR_OK( ada.Call( LockOf( ITEM ) ) ); }, ws::CONFLICT,
          "The item was claimed again after this release began", true },
    };

    int round = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // A new id for each round, "unlock-1" to "unlock-4", keeps a round from being answered out
        // of the journal of an earlier one.
        const std::string id = "unlock-" + std::to_string( ++round );

        Start( ada );

        if( c.heldBefore )
        {
            ASSERT_ZVR_OK( ada.Call( LockOf( ITEM ) ) );
        }

        zvr::UnlockRequest unlock = UnlockOf( ITEM, id );
        unlock.set_force( c.force );
        ASSERT_NO_FATAL_FAILURE( KillWhileWaitingForTheClaimsLock( unlock ) );
        EXPECT_EQ( c.heldBefore, RemoteClaim() != "" );

        Start( ada );
        ASSERT_NO_FATAL_FAILURE( c.meanwhile() );
        // Read after the step in between, since that step may itself add or remove the claim.
        const std::string before = RemoteClaim();

        const zvr::ZvrResponse retried = ada.Call( unlock );
        EXPECT_ZVR_CODE_IS( retried, c.code );
        EXPECT_EQ( c.message, retried.error().message() );
        EXPECT_EQ( c.claimAfter, RemoteClaim() != "" );

        if( c.claimAfter )
        {
            EXPECT_EQ( before, RemoteClaim() );
        }

        if( c.code == ws::OK )
        {
            // The event must carry this round's id. Where the claim went meanwhile, the release
            // that removed it was another request, so the retry has to announce its own.
            const std::optional<ws::EventEnvelope> echoed = UnlockEchoed( id );
            ASSERT_TRUE( echoed );
            EXPECT_EQ( "", echoed->detail_json() );
        }

        // The next case starts from no claim.
        if( c.claimAfter )
        {
            ASSERT_ZVR_OK( ada.Call( UnlockOf( ITEM ) ) );
        }

        ada.program->Stop();
    }
}

} // namespace
} // namespace zvr_claims_test
