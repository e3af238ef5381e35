// TEMPORARY stand-ins; see zvr_library_standin.h.

#include "plugins/zvr/git/zvr_library_standin.h"

#include "common/git/git_backend.h"
#include "plugins/zvr/git/zvr_lifecycle_states.h"
#include "plugins/zvr/git/zvr_library_scan.h"
#include "plugins/zvr/git/zvr_records.h"
#include "plugins/zvr/server/zvr_types.h"

// A member missing on both sides counts as the same, one missing on a single side as different.
// Equal text is not enough: a member that lies in another file differs too.
bool sameMember( const CONTENT& aCommitted, const CONTENT& aCopy, const std::string& aMemberId )
{
    const std::optional<std::string> committed = aCommitted.textOf( aMemberId );

    if( committed != aCopy.textOf( aMemberId ) )
        return false;

    return !committed || aCommitted.fileOf( aMemberId ) == aCopy.fileOf( aMemberId );
}


// Without a label, the branch "main" and an id starting "0123456789" give "main 01234567".
void fillSnapshot( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aCommitId,
                   const std::string& aLabel, veapi::zvr::Snapshot& aSnapshot )
{
    aSnapshot.set_snapshot_id( aCommitId );
    aSnapshot.set_label( aLabel.empty() ? aCopy.branch + " " + aCommitId.substr( 0, 8 ) : aLabel );
}


// The id is encoded because a member id may contain characters that git does not allow in a
// reference name.
std::string keptRefName( const std::string& aMemberId )
{
    return "refs/ostrel/kept/" + ZvrEncodeItemId( aMemberId );
}
