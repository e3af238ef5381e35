#pragma once
// The records that listings of team libraries answer with (snapshots,
// libraries, members). The requests themselves are handlers of the
// team-library service (zvr_git_shared_libraries.h).

#include <set>
#include <string>

#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "veapi/libraries.pb.h"

// The snapshot record of the commit: its id, and the label when it is not
// empty, else the copy's branch, a blank and the first 8 characters of the
// id.
void fillSnapshot( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aCommitId,
                   const std::string& aLabel, veapi::zvr::Snapshot& aSnapshot );

// The member ids of the record that split as member ids and, for a
// non-empty library path, belong to that library; every member for "".
std::set<std::string> membersOfLibrary( const CONTENT& aContent, const std::string& aLibrary );
