#pragma once
// Editing claims as the client sees them: a claim as a lock, and the lock
// and unlock events the backend pushes over the event channel.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/zvr/git/records/zvr_git_checkouts.h"
#include "veapi/workspace.pb.h"

// The lock of an item with that claim: not locked without one; otherwise
// locked and advisory, owned by the claim's owner (its e-mail when it has
// none) under the claim's user name since the claim's time, and locked by
// me exactly when the claim is this clone's own.
veapi::workspace::LockInfo ZvrLockInfo( const std::optional<ZVR_GIT_CHECKOUTS::CLAIM>& aClaim );

// The event of an item's lock: EVENT_ITEM_UNLOCKED (unlocked or released) when
// the lock is not held or release keys are given (a JSON object), else
// EVENT_ITEM_LOCKED. An unheld lock gives only the workspace and item ids. A
// held one gives a detail text: one compact JSON object of the lock's
// "owner_id", "owner_display_name", "lock_timestamp_unix", "locked_by_me" and
// "advisory", with the release keys merged over it, keys in byte order and
// invalid UTF-8 written as U+FFFD; an EVENT_ITEM_LOCKED event also names the
// actor (the display name, else the owner id) and carries the lock's time.
veapi::workspace::EventEnvelope ZvrLockEvent( const std::string&                aWorkspaceId,
                                              const std::string&                aItemId,
                                              const veapi::workspace::LockInfo& aLock,
                                              const nlohmann::json&             aReleaseKeys );

// Whether the person named by owner and e-mail is the session's claimant:
// the same non-empty owner; otherwise, only when either side has no owner
// beyond its e-mail, the same non-empty e-mail. Bytes are compared exactly.
bool ZvrClaimantMatches( const ZVR_GIT_CHECKOUTS::CLAIMANT& aClaimant, const std::string& aOwner,
                         const std::string& aEmail );
