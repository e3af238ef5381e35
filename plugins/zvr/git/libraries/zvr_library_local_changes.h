#pragma once
// The comparisons behind the local changes of a library copy: which members
// differ between the committed scan and the copy scan, and the fingerprint
// that tells a client whether its list of them is still current.

#include <string>
#include <vector>

#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "veapi/workspace.pb.h"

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
