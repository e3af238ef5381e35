// The backend's lock and release events: what it tells the client of the
// claims its requests take and give back, and of those the claims store saw
// appear or vanish on the remote.

#include "plugins/zvr/git/records/zvr_lock_events.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/server/zvr_event_publisher.h"

using veapi::workspace::LockInfo;


void ZVR_GIT_BACKEND::publishLockEvent( const std::string& aItemId,
                                        const std::string& aIdempotencyId )
{
    // Only a request the client can tell apart hears of its own effect.
    if( aIdempotencyId.empty() || !publisher || !checkouts )
        return;

    const std::optional<ZVR_GIT_CHECKOUTS::CLAIM> claim = checkouts->Lookup( aItemId );

    // Another working copy holds the item now: its own event tells of that.
    if( claim && !claim->shared )
        return;

    publisher->Publish( ZvrLockEvent( server.SessionHello().workspace().workspace_id(), aItemId,
                                      ZvrLockInfo( claim ), nullptr ),
                        aIdempotencyId );
}


void ZVR_GIT_BACKEND::publishReleases( const std::vector<ZVR_GIT_CHECKOUTS::CHANGE>& aChanges )
{
    if( !publisher )
        return;

    const std::string workspaceId = server.SessionHello().workspace().workspace_id();
    const ZVR_GIT_CHECKOUTS::CLAIMANT me = claimant( repo );

    for( const ZVR_GIT_CHECKOUTS::CHANGE& change : aChanges )
    {
        const ZVR_GIT_CHECKOUTS::CLAIM& claim = change.claim;
        LockInfo                        info = ZvrLockInfo( claim );

        if( change.appeared )
        {
            publisher->Publish( ZvrLockEvent( workspaceId, claim.item_id, info, nullptr ), "" );
            continue;
        }

        const bool byClaimant = ZvrClaimantMatches( me, claim.owner, claim.email );
        info.set_locked_by_me( claim.shared || byClaimant );

        // Without a notice the claim was given back by its holder: by this
        // session when it was this clone's own.
        nlohmann::json keys = nlohmann::json::object();
        keys["released_by"] = claim.shared ? std::string() : claim.user;
        keys["released_by_me"] = !claim.shared && byClaimant;
        keys["reason"] = std::string();

        if( change.notice )
        {
            keys["released_by"] = change.notice->user;
            keys["released_by_me"] =
                    ZvrClaimantMatches( me, change.notice->owner, change.notice->email );
            keys["reason"] = change.notice->reason;
        }

        publisher->Publish( ZvrLockEvent( workspaceId, claim.item_id, info, keys ), "" );
    }
}
