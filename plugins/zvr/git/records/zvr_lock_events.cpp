/*
 * Turns an item's editing claim into a lock, wraps such a lock in an event for the client, and
 * compares a named person with the session's claimant. ZvrLockEvent reads only the lock, so the
 * result of ZvrLockInfo can go straight into it. No function here keeps state between calls.
 */
#include "plugins/zvr/git/records/zvr_lock_events.h"

using veapi::workspace::EventEnvelope;
using veapi::workspace::LockInfo;

namespace
{

// An owner that is nothing but the e-mail (or nothing) identifies nobody by
// itself.
bool ownerIsOnlyEmail( const std::string& aOwner, const std::string& aEmail )
{
    // ZvrLockInfo puts the e-mail in the owner id of a claim without an owner, so an owner equal
    // to the e-mail counts as none.
    return aOwner.empty() || aOwner == aEmail;
}

} // namespace


LockInfo ZvrLockInfo( const std::optional<ZVR_GIT_CHECKOUTS::CLAIM>& aClaim )
{
    LockInfo info;

    if( !aClaim )
        return info;

    info.set_is_locked( true );
    info.set_owner_id( aClaim->owner.empty() ? aClaim->email : aClaim->owner );
    info.set_owner_display_name( aClaim->user );
    info.set_lock_timestamp_unix( aClaim->since );
    info.set_locked_by_me( aClaim->shared );
    info.set_advisory( true );
    return info;
}


EventEnvelope ZvrLockEvent( const std::string& aWorkspaceId, const std::string& aItemId,
                            const LockInfo& aLock, const nlohmann::json& aReleaseKeys )
{
    EventEnvelope event;
    // Only null means "no release": an empty object {} still makes the event an unlock.
    event.set_type( !aLock.is_locked() || !aReleaseKeys.is_null()
                            ? veapi::workspace::EVENT_ITEM_UNLOCKED
                            : veapi::workspace::EVENT_ITEM_LOCKED );
    event.set_workspace_id( aWorkspaceId );
    event.set_item_id( aItemId );

    if( !aLock.is_locked() )
        return event;

    if( aReleaseKeys.is_null() )
    {
        event.set_actor( aLock.owner_display_name().empty() ? aLock.owner_id()
                                                            : aLock.owner_display_name() );
        event.set_timestamp_unix( aLock.lock_timestamp_unix() );
    }

    // The object's keys are kept sorted by their bytes, which is the order
    // the detail promises.
    nlohmann::json detail = nlohmann::json::object();
    detail["owner_id"] = aLock.owner_id();
    detail["owner_display_name"] = aLock.owner_display_name();
    detail["lock_timestamp_unix"] = aLock.lock_timestamp_unix();
    detail["locked_by_me"] = aLock.locked_by_me();
    detail["advisory"] = aLock.advisory();

    if( aReleaseKeys.is_object() )
    {
        // A release key named like a lock field, such as "owner_id", replaces the lock's value.
        for( const auto& [key, value] : aReleaseKeys.items() )
            detail[key] = value;
    }

    // The default strict handler would throw on invalid UTF-8.
    event.set_detail_json(
            detail.dump( -1, ' ', false, nlohmann::json::error_handler_t::replace ) );
    return event;
}


bool ZvrClaimantMatches( const ZVR_GIT_CHECKOUTS::CLAIMANT& aClaimant, const std::string& aOwner,
                         const std::string& aEmail )
{
    if( !aOwner.empty() && aOwner == aClaimant.owner )
        return true;

    // Owners "k1" and "k2" sharing one e-mail stay different people; "" against "k2" falls through
    // to the e-mail.
    if( !ownerIsOnlyEmail( aOwner, aEmail )
        && !ownerIsOnlyEmail( aClaimant.owner, aClaimant.email ) )
    {
        return false;
    }

    // Without the empty check, two sides lacking an e-mail would match.
    return !aClaimant.email.empty() && aEmail == aClaimant.email;
}
