#pragma once
// The lifecycle states this store knows, and how a release is shown to the
// client. The states are constant data of the program: three built-in
// states that no team configures and nothing reads from the repository.
// Every kind of release (member releases, their state moves, design
// baselines) is described through the same few functions, so that listings,
// checks and histories tell a release the same way. Free functions without
// state; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veapi/workspace.pb.h"

struct ZVR_GIT_RELEASE;

// The three built-in states, newly made on each call, in the order the
// lifecycle definition lists them and state moves are offered: "released"
// (LIFECYCLE_CATEGORY_RELEASED), "not_for_new_designs" (released, not for new
// designs) and "obsolete" (LIFECYCLE_CATEGORY_OBSOLETE), each with its display
// name and description.
std::vector<veapi::workspace::CustomState> ZvrBuiltInStates();

// The built-in state whose id equals the given one byte for byte (letter
// case included), as a revision carries it; none for any other id and for
// the empty id.
std::optional<veapi::workspace::LifecycleState> ZvrBuiltInState( const std::string& aStateId );

// "released", LIFECYCLE_CATEGORY_RELEASED, fit for new designs.
veapi::workspace::LifecycleState ZvrReleasedState();

// The value of the key in the release's record when the record is an object
// holding a string there; "" in every other case. Never throws.
std::string releaseField( const ZVR_GIT_RELEASE& aRelease, const std::string& aKey );

// A numbered release as the client sees it: the tagged commit, the number as
// label and ordinal, REVISION_KIND_RELEASE, the tagger (when valid UTF-8) and
// the tag time, the record's "comment", "content_digest" and "member_digest",
// and the built-in state the release's state id names ("released" when it names
// none). No parents.
veapi::workspace::Revision ZvrRevisionOfRelease( const ZVR_GIT_RELEASE& aRelease );

// "Baseline " + the number in decimal.
std::string ZvrBaselineLabel( int32_t aNumber );
