#pragma once
// TEMPORARY stand-ins for functions other branches are building (listings
// and local changes, updates); this file goes once those land.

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

bool sameMember( const CONTENT& aCommitted, const CONTENT& aCopy, const std::string& aMemberId );

void fillSnapshot( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aCommitId,
                   const std::string& aLabel, veapi::zvr::Snapshot& aSnapshot );

std::string keptRefName( const std::string& aMemberId );
