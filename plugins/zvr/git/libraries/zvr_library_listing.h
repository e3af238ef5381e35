#pragma once
// The records that listings of team libraries answer with (snapshots,
// libraries, members) and the comparisons behind the local changes of a
// library copy. The requests themselves are handlers of the team-library
// service (zvr_git_shared_libraries.h).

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

// Whether the member is the same in both scans: neither has a text for it,
// or both have the same bytes in the same file.
bool sameMember( const CONTENT& aCommitted, const CONTENT& aCopy, const std::string& aMemberId );

// One changed member of a copy: its id and its kind of change (added,
// deleted, modified).
struct MEMBER_CHANGE
{
    std::string                  memberId;
    veapi::workspace::ChangeType change = veapi::workspace::CHANGE_TYPE_UNSPECIFIED;
};

// The members whose text or file differs between the committed scan and the
// copy scan, in byte order of their ids.
std::vector<MEMBER_CHANGE> memberChanges( const CONTENT& aCommitted, const CONTENT& aCopy );

// The decimal FNV-1a hash (published basis) of the head id and, per change,
// NUL, member id, NUL, change value, NUL, the copy's text of the member, NUL
// and its file in the copy: it changes with a new HEAD, a changed member's
// text or file, and any member that starts or stops being a change.
std::string localChangesFingerprint( const std::string&                aHeadId,
                                     const std::vector<MEMBER_CHANGE>& aChanges,
                                     const CONTENT&                    aCopy );
