#pragma once
// The checks of the parts placed in a design against the releases of their
// library items, and the admission every design baseline must pass. All of
// it works on a lifecycle store through four of its operations (Name,
// IsReleasable, ReleasesOf, ResolveBaseline), runs inside the store access
// (under the workspace's repository mutex) and writes nothing.
//
// A store judges only the items it calls releasable; a part that comes with
// facts of its own (`owner_facts`) is taken as sent. Findings are facts, not
// failures: a part the store does not hold, a part without a content digest and
// an item without releases all come back as statuses with OK.

#include <optional>
#include <string>
#include <vector>

#include "plugins/zvr/git/lifecycle/zvr_git_lifecycle.h"
#include "veapi/lifecycle.pb.h"

// One release of an item as the statuses compare it.
struct ZVR_RELEASE_ROW
{
    std::string contentDigest;
    bool        released = false; // its state's category is 4
    bool        published = false;
    bool        fitForNewDesigns = false; // its state is not marked otherwise
};

// The statuses of one placed part and the release row it matched (-1 none).
struct ZVR_PART_STATUSES
{
    std::vector<veapi::zvr::PlacedPartStatus> statuses;
    int                                       matched = -1;
};

// The rows in rising release number (the last is the newest) against the placed
// digest: [NO_RELEASES] without rows, [UNSPECIFIED] for an empty digest,
// [UNRELEASED_CONTENT] when no row has that digest byte for byte; else the
// newest row with it is the match, and its findings in this order: NOT_NEWEST,
// NOT_RELEASED, NOT_PUBLISHED, NOT_FOR_NEW_DESIGNS (released but not for new
// designs), or [CURRENT] for none (each name after PLACED_PART_STATUS_).
ZVR_PART_STATUSES ZvrPlacedPartStatuses( const std::vector<ZVR_RELEASE_ROW>& aRows,
                                         const std::string&                  aPlacedDigest );

// The facts of every part, in request order. The store's ReleasesOf error
// (asked once, for all releasable items together) is the answer, with the
// reply left empty.
veapi::workspace::WorkspaceError
ZvrCheckPlacedParts( ZVR_LIFECYCLE_STORE&                       aStore,
                     const veapi::zvr::CheckPlacedPartsRequest& aRequest,
                     veapi::zvr::CheckPlacedPartsReply&         aReply );

// The graded part checks of a baseline to come and what holds it back (a
// loose resolution); the resolution's or the releases' error with nothing
// in the reply.
veapi::workspace::WorkspaceError ZvrCheckBaseline( ZVR_LIFECYCLE_STORE&                    aStore,
                                                   const veapi::zvr::CheckBaselineRequest& aRequest,
                                                   veapi::zvr::CheckBaselineReply&         aReply );

// The admission of a baseline: the strict resolution (its error or refusal is
// the answer), the requested label (INVALID_ARGUMENT), the exceptions
// (INVALID_ARGUMENT "An exception names a part the request lacks" for one past
// the parts), the part checks (the releases' error), and INVALID_STATE "These
// parts are not released as placed: " + the descriptions, joined by "; ", of
// the blocking parts no exception names. On OK `aResolution` holds the
// resolution and the checks.
veapi::workspace::WorkspaceError
ZvrAdmitBaseline( ZVR_LIFECYCLE_STORE& aStore, const veapi::zvr::CreateBaselineRequest& aRequest,
                  ZVR_BASELINE_RESOLUTION& aResolution );

// None when the requested label is empty or equals the assigned one byte for
// byte; else INVALID_ARGUMENT store name + " numbers revisions, so this " +
// what + " can only be " + the assigned label.
std::optional<veapi::workspace::WorkspaceError>
ZvrCheckRequestedLabel( const ZVR_LIFECYCLE_STORE& aStore, const std::string& aWhat,
                        const std::string& aRequested, const std::string& aAssigned );

// The part as the user knows it: its library id (else its item id), with
// its references in parentheses, joined by ", ": "Parts:Amp (U1, U2)"; the
// references alone when it has no name.
std::string describePlacedPart( const veapi::zvr::PlacedPart& aPart );
