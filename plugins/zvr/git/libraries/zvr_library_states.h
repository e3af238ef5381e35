#pragma once
// The releases and lifecycle states of team-library members as the release
// books hold them: where the tags of one member live, which tags count as
// its releases and state moves, its newest release, the state of a release
// or revision, and whether a member may change at all.
//
// A member release is a numbered "rel" tag; a state move of member release N
// is a numbered "state" tag below the member's path and N. Only published
// tags that no other writer's tag contradicts count. The readers take books
// made by the caller on a copy or the library cache and never fetch; they
// keep no state and take no lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "veapi/libraries.pb.h"
#include "veapi/workspace.pb.h"

struct CONTENT;

// The refusal of a change to a released member that nobody revised.
extern const std::string ZVR_RELEASED_MEMBER_REFUSAL;

// The encoded item id + "/": the path of the member's releases in "rel".
std::string releasePath( const std::string& aItemId );

// releasePath + the release number + "/": the path of the state moves of
// that member release in "state".
std::string statePath( const std::string& aItemId, int32_t aReleaseNumber );

// Accepts a member release of the item: a record whose "item_id" is the item
// id, whose "revision" is the tag's number and whose "content_digest" is a
// non-empty string.
ZVR_GIT_RELEASES::FILTER partRelease( const std::string& aItemId );

// Accepts a state move of that member release: a record whose "item_id" is
// the item id, whose "revision" is the release number, whose "sequence" is
// the tag's number and whose "state" is the id of a built-in state.
ZVR_GIT_RELEASES::FILTER stateMove( const std::string& aItemId, int32_t aReleaseNumber );

// The highest-numbered member release of the item in the "rel" book that is
// published and not conflicting; none when there is none.
std::optional<ZVR_GIT_RELEASE> newestRelease( const ZVR_GIT_RELEASES& aReleases,
                                              const std::string&      aItemId );

// The state of the member release: that of its highest-numbered published,
// non-conflicting state move in the "state" book, "released" without one.
veapi::workspace::LifecycleState currentState( const ZVR_GIT_RELEASES& aStates,
                                               const std::string&      aItemId,
                                               const ZVR_GIT_RELEASE&  aRelease );

// The state of a revision of the item: currentState of the newest release
// when the revision is that release's commit, else a state of category "in
// work" alone.
veapi::workspace::LifecycleState revisionState( const ZVR_GIT_RELEASES&               aStates,
                                                const std::string&                    aItemId,
                                                const std::optional<ZVR_GIT_RELEASE>& aNewest,
                                                const std::string&                    aRevisionId );

// Sets every release's stateId to the id of its currentState.
void setReleaseStates( const ZVR_GIT_RELEASES& aStates, const std::string& aItemId,
                       std::vector<ZVR_GIT_RELEASE>& aReleases );

// "" when the member may change; ZVR_RELEASED_MEMBER_REFUSAL when the library
// holds a text of it, the copy's text differs (or the copy lacks it), the
// member has a published, non-conflicting release, and the workspace holds
// no claim of it (`aIsClaimed` empty or false), since only a revision, which
// claims the member, may change a released member.
std::string gateMemberChange( const ZVR_GIT_RELEASES& aReleases, const CONTENT& aLibrary,
                              const CONTENT& aCopy, const std::string& aMemberId,
                              const std::function<bool( const std::string& )>& aIsClaimed );

// Appends to the field one entry per member release of the "rel" book, in
// rising number, each with its state from the "state" book: its commit, its
// number as label, its content digest (empty for a conflicting release), its
// state and whether it is published. Unpublished and conflicting releases
// are listed too, as the listing shows what the history leaves out.
void fillMemberReleases( const ZVR_GIT_RELEASES& aReleases, const ZVR_GIT_RELEASES& aStates,
                         const std::string&                                             aMemberId,
                         google::protobuf::RepeatedPtrField<veapi::zvr::MemberRelease>* aField );
