// The claim requests: locking and unlocking items, the lock of one item and
// the list of locks, with the journal's snapshots and recoveries of lock and
// unlock, and the claim step the check-outs share.


#include "plugins/zvr/git/requests/zvr_claim_requests.h"

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "plugins/zvr/git/records/zvr_lock_events.h"

using veapi::workspace::WorkspaceError;
using RESULT = ZVR_GIT_CHECKOUTS::RESULT;

namespace
{

// The user of the claim in the way, "" when none is known.
std::string blockingUser( const ZVR_GIT_CHECKOUTS& aStore )
{
    return aStore.Blocking() ? aStore.Blocking()->user : std::string();
}

} // namespace


bool ZvrHasLocalClaim( const ZVR_GIT_CHECKOUTS& aStore, const std::string& aItemId )
{
    return aStore.ReadClaim( ZVR_GIT_CHECKOUTS::LocalClaimRef( aItemId ) ).has_value();
}


WorkspaceError ZVR_GIT_BACKEND::claimError( RESULT aResult ) const
{
    switch( aResult )
    {
        case RESULT::HELD:
            return ZvrError( veapi::workspace::LOCKED_BY_OTHER,
                             "Being edited by " + blockingUser( *checkouts ) );

        case RESULT::NOT_HELD:
            return ZvrError( veapi::workspace::NOT_LOCK_OWNER,
                             checkouts->Blocking()
                                     ? "now being edited by " + blockingUser( *checkouts )
                                     : std::string( "not being edited by you" ) );

        case RESULT::CHANGED:
            return ZvrError( veapi::workspace::BUSY,
                             "now being edited by " + blockingUser( *checkouts )
                                     + "; check who is editing and try again" );

        case RESULT::BUSY:
            return ZvrError( veapi::workspace::BUSY,
                             "Another Ostrel is using this repository; try again in a moment" );

        case RESULT::CANCELLED:
            return ZvrCancelledError();

        default:
            break;
    }

    // A refusal keeps its challenge or host key, so that the client can sign
    // in or trust the key and try again.
    const WorkspaceError& failure = checkouts->Failure();

    if( ZvrIsRefusal( failure ) )
        return failure;

    // The claim change may have reached the remote: no code tells that, so
    // the journal keeps the request for its recovery to judge.
    if( aResult == RESULT::UNKNOWN )
        throw ZVR_OUTCOME_UNKNOWN( "the remote may have taken the claim change: "
                                   + failure.message() );

    // The store words each failure with its cause's code: a remote that
    // could not be reached is one cause among others, never the default.
    if( failure.code() != veapi::workspace::OK
        && failure.code() != veapi::workspace::ERROR_CODE_UNSPECIFIED )
    {
        return failure;
    }

    return ZvrError( veapi::workspace::REMOTE_UNREACHABLE, "Cannot reach the remote" );
}


WorkspaceError ZVR_GIT_BACKEND::noteClaimsResult( RESULT aResult )
{
    const WorkspaceError error = aResult == RESULT::DONE ? ZvrOk() : claimError( aResult );

    // Busy and cancelled say nothing about the remote's claims.
    if( aResult == RESULT::DONE || aResult == RESULT::FAILED )
        claimsResult = error;

    return error;
}


RESULT ZVR_GIT_BACKEND::takeClaim( const std::string& aItemId, std::string* aCommit )
{
    const RESULT result = checkouts->Take( aItemId, claimant( repo ), aCommit );

    // The remote answered, so a failure it was remembered for goes; a take
    // need not have read the teammates' claims, so no success is assumed.
    if( result == RESULT::DONE && claimsResult && claimsResult->code() != veapi::workspace::OK )
        claimsResult.reset();

    return result;
}


WorkspaceError ZVR_GIT_BACKEND::freshClaims()
{
    // One answer of the server drops a remembered failure once.
    if( answeredAgain.exchange( false ) && claimsResult
        && claimsResult->code() != veapi::workspace::OK )
    {
        claimsResult.reset();
    }

    if( claimsResult )
        return *claimsResult;

    return noteClaimsResult( checkouts->Refresh( { lifecycle.BaselineRefspec() } ) );
}


WorkspaceError ZVR_GIT_BACKEND::lockItem( const veapi::zvr::LockRequest& aRequest,
                                          veapi::zvr::LockReply&         aReply )
{
    if( !checkouts )
        return noRemoteError();

    if( !repo.IsTracked( aRequest.item_id() ) )
        return ZvrError( veapi::workspace::NOT_FOUND, "No such tracked file" );

    // A claim this clone holds already is answered as taken, without a
    // second claim: a repeated lock is harmless.
    if( const RESULT result = takeClaim( aRequest.item_id(), nullptr ); result != RESULT::DONE )
        return claimError( result );

    *aReply.mutable_lock() = ZvrLockInfo( checkouts->Lookup( aRequest.item_id() ) );
    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::unlockItem( const veapi::zvr::UnlockRequest& aRequest,
                                            veapi::zvr::UnlockReply& )
{
    if( !checkouts )
        return noRemoteError();

    std::optional<ZVR_GIT_CHECKOUTS::RELEASER> releaser;

    if( aRequest.force() )
    {
        const ZVR_GIT_CHECKOUTS::CLAIMANT me = claimant( repo );
        releaser =
                ZVR_GIT_CHECKOUTS::RELEASER{ me.user, me.email, ZvrValidUtf8( aRequest.reason() ),
                                             me.owner, std::nullopt };

        if( aRequest.has_expected() )
        {
            releaser->expected =
                    ZVR_GIT_CHECKOUTS::EXPECTED{ aRequest.expected().owner_id(),
                                                 aRequest.expected().lock_timestamp_unix() };
        }
    }

    if( const RESULT result = checkouts->Release( aRequest.item_id(), releaser );
        result != RESULT::DONE )
    {
        return claimError( result );
    }

    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::lockInfo( const veapi::zvr::GetLockInfoRequest& aRequest,
                                          veapi::zvr::GetLockInfoReply&         aReply )
{
    if( !checkouts )
        return noRemoteError();

    if( WorkspaceError fresh = freshClaims(); fresh.code() != veapi::workspace::OK )
        return fresh;

    *aReply.mutable_lock() = ZvrLockInfo( checkouts->Lookup( aRequest.item_id() ) );
    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::listLocks( const veapi::zvr::ListLocksRequest&,
                                           veapi::zvr::ListLocksReply& aReply )
{
    if( !checkouts )
        return noRemoteError();

    if( WorkspaceError fresh = freshClaims(); fresh.code() != veapi::workspace::OK )
        return fresh;

    for( const ZVR_GIT_CHECKOUTS::CLAIM& claim : checkouts->RemoteClaims() )
    {
        veapi::zvr::ItemLock* lock = aReply.add_locks();
        lock->set_item_id( claim.item_id );
        *lock->mutable_lock() = ZvrLockInfo( claim );
    }

    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::snapshotUnlock( const veapi::zvr::UnlockRequest& aRequest,
                                                std::string&                     aState )
{
    ZVR_REPO_HOLD hold( repoMutex );

    // The claim the release starts from, so that a retry can tell whether
    // it went.
    if( ensureOpen() && checkouts )
        aState = checkouts->LocalClaimCommit( aRequest.item_id() );

    return ZvrOk();
}


ZVR_RECOVERY ZVR_GIT_BACKEND::recoverUnlock( const veapi::zvr::UnlockRequest& aRequest,
                                             const std::string& aState, veapi::zvr::UnlockReply&,
                                             WorkspaceError&    aError )
{
    // Breaking someone's claim twice could break a claim taken since; the
    // user decides again.
    if( aRequest.force() )
    {
        aError = ZvrError( veapi::workspace::CONFLICT,
                           "A forced release was interrupted; check who is editing and release it "
                           "again" );
        return ZVR_RECOVERY_UNDECIDED;
    }

    ZVR_REPO_HOLD hold( repoMutex );

    if( !ensureOpen() || !checkouts )
        return ZVR_RECOVERY_NOT_APPLIED;

    const std::string current = checkouts->LocalClaimCommit( aRequest.item_id() );

    if( current == aState )
    {
        const RESULT result = checkouts->ReleaseIfUnchanged( aRequest.item_id(), aState );

        // A teammate's claim in the way is not the one the release started
        // from: that one is gone from the remote, so the release took effect
        // before the interruption.
        const bool startingClaimGone = result == RESULT::NOT_HELD && checkouts->Blocking()
                                       && checkouts->Blocking()->commit != aState;

        if( result == RESULT::DONE || startingClaimGone )
        {
            publishLockEvent( aRequest.item_id(), aRequest.idempotency_id() );
            return ZVR_RECOVERY_APPLIED;
        }

        try
        {
            aError = claimError( result );
        }
        catch( const ZVR_OUTCOME_UNKNOWN& e )
        {
            // The push went out and failed on the way: the transfer's code
            // tells what became of it, the text that the remote may have it.
            const veapi::workspace::ErrorCode code = checkouts->Failure().code();
            aError = ZvrError( code == veapi::workspace::OK
                                               || code == veapi::workspace::ERROR_CODE_UNSPECIFIED
                                       ? veapi::workspace::REMOTE_UNREACHABLE
                                       : code,
                               e.what() );
        }

        return ZVR_RECOVERY_UNDECIDED;
    }

    // There was no claim when the release began and there is one now: it is
    // not the release's to give back.
    if( aState.empty() )
    {
        aError = ZvrError( veapi::workspace::CONFLICT,
                           "The item was claimed again after this release began" );
        return ZVR_RECOVERY_UNDECIDED;
    }

    // The claim the release started from is gone.
    publishLockEvent( aRequest.item_id(), aRequest.idempotency_id() );
    return ZVR_RECOVERY_APPLIED;
}


void ZVR_GIT_BACKEND::registerClaimHandlers()
{
    server.RegisterHandler<veapi::zvr::LockRequest, veapi::zvr::LockReply>( withRepo( echoes(
            [this]( const veapi::zvr::LockRequest& aRequest, veapi::zvr::LockReply& aReply ) {
                return lockItem( aRequest, aReply );
            } ) ) );
    server.RegisterHandler<veapi::zvr::UnlockRequest, veapi::zvr::UnlockReply>( withRepo( echoes(
            [this]( const veapi::zvr::UnlockRequest& aRequest, veapi::zvr::UnlockReply& aReply ) {
                return unlockItem( aRequest, aReply );
            } ) ) );

    // An interrupted lock simply runs again: a claim it did take is found
    // to be held already.
    server.RegisterRecovery<veapi::zvr::LockRequest, veapi::zvr::LockReply>(
            []( const veapi::zvr::LockRequest&, std::string& ) { return ZvrOk(); },
            []( const veapi::zvr::LockRequest&, const std::string&, veapi::zvr::LockReply&,
                WorkspaceError& ) { return ZVR_RECOVERY_NOT_APPLIED; } );
    server.RegisterRecovery<veapi::zvr::UnlockRequest, veapi::zvr::UnlockReply>(
            [this]( const veapi::zvr::UnlockRequest& aRequest, std::string& aState ) {
                return snapshotUnlock( aRequest, aState );
            },
            [this]( const veapi::zvr::UnlockRequest& aRequest, const std::string& aState,
                    veapi::zvr::UnlockReply& aReply, WorkspaceError& aError ) {
                return recoverUnlock( aRequest, aState, aReply, aError );
            } );

    server.RegisterHandler<veapi::zvr::GetLockInfoRequest, veapi::zvr::GetLockInfoReply>(
            withRepo( [this]( const veapi::zvr::GetLockInfoRequest& aRequest,
                              veapi::zvr::GetLockInfoReply&         aReply ) {
                return lockInfo( aRequest, aReply );
            } ) );
    server.RegisterHandler<veapi::zvr::ListLocksRequest, veapi::zvr::ListLocksReply>(
            withRepo( [this]( const veapi::zvr::ListLocksRequest& aRequest,
                              veapi::zvr::ListLocksReply&         aReply ) {
                return listLocks( aRequest, aReply );
            } ) );
}
