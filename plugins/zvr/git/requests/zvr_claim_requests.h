#pragma once
// The claim requests' step that other requests share: whether this clone
// holds an item's claim.

#include <string>

class ZVR_GIT_CHECKOUTS;

// Whether the store's local claim reference of the item names a claim
// record that reads: the claim this clone took, whether or not teammates
// see it.
bool ZvrHasLocalClaim( const ZVR_GIT_CHECKOUTS& aStore, const std::string& aItemId );
