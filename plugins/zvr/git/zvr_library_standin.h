#pragma once
// TEMPORARY stand-ins for functions other branches are building (member
// states and edit freshness, listings and local changes, updates); this
// file goes once those land.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/zvr/git/zvr_git_releases.h"
#include "plugins/zvr/git/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/zvr_library_members.h"
#include "veapi/libraries.pb.h"
#include "veapi/workspace.pb.h"

std::string releasePath( const std::string& aItemId );

ZVR_GIT_RELEASES::FILTER partRelease( const std::string& aItemId );

std::optional<ZVR_GIT_RELEASE> newestRelease( const ZVR_GIT_RELEASES& aBook,
                                              const std::string&      aItemId );

veapi::workspace::LifecycleState currentState( const ZVR_GIT_RELEASES& aStateBook,
                                               const std::string&      aItemId,
                                               const ZVR_GIT_RELEASE&  aRelease );

veapi::workspace::LifecycleState revisionState( const ZVR_GIT_RELEASES&               aStateBook,
                                                const std::string&                    aItemId,
                                                const std::optional<ZVR_GIT_RELEASE>& aNewest,
                                                const std::string&                    aRevisionId );

void setReleaseStates( const ZVR_GIT_RELEASES& aStateBook, const std::string& aItemId,
                       std::vector<ZVR_GIT_RELEASE>& aReleases );

std::string gateMemberChange( const ZVR_GIT_RELEASES& aBook, const CONTENT& aLibrary,
                              const CONTENT& aCopy, const std::string& aMemberId,
                              const std::function<bool( const std::string& )>& aIsClaimed );

std::optional<veapi::workspace::WorkspaceError>
checkEditIsCurrent( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aBaseRevision,
                    const std::string&                        aMemberId,
                    ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache );

std::map<std::string, std::string>
memberRevisions( git_repository* aRepo, const std::string& aCommitId,
                 const std::set<std::string>&              aMemberIds,
                 ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache, const CONTENT* aKnown );

bool sameMember( const CONTENT& aCommitted, const CONTENT& aCopy, const std::string& aMemberId );

void fillSnapshot( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aCommitId,
                   const std::string& aLabel, veapi::zvr::Snapshot& aSnapshot );

std::string keptRefName( const std::string& aMemberId );
