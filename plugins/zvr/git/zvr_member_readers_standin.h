#pragma once
// TEMPORARY: least forms of member readers that another branch builds in
// full (member revisions, newest release, current state, the change gate,
// the release list of a member). Removed when that branch is merged.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "plugins/zvr/git/zvr_git_releases.h"
#include "plugins/zvr/git/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/zvr_library_members.h"
#include "veapi/libraries.pb.h"

struct git_repository;

std::map<std::string, std::string>
memberRevisions( git_repository* aRepo, const std::string& aCommitId,
                 const std::set<std::string>&              aMemberIds,
                 ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache, const CONTENT* aKnown );

std::optional<ZVR_GIT_RELEASE> newestRelease( const ZVR_GIT_RELEASES& aReleases,
                                              const std::string&      aItemId );

veapi::workspace::LifecycleState currentState( const ZVR_GIT_RELEASES& aStates,
                                               const std::string&      aItemId,
                                               const ZVR_GIT_RELEASE&  aRelease );

std::string gateMemberChange( const ZVR_GIT_RELEASES& aReleases, const CONTENT& aLibrary,
                              const CONTENT& aCopy, const std::string& aMemberId,
                              const std::function<bool( const std::string& )>& aIsClaimed );

void fillMemberReleases( const ZVR_GIT_RELEASES& aReleases, const ZVR_GIT_RELEASES& aStates,
                         const std::string&                                             aMemberId,
                         google::protobuf::RepeatedPtrField<veapi::zvr::MemberRelease>& aOut );
