// TEMPORARY stand-ins; see zvr_library_standin.h.

#include "plugins/zvr/git/zvr_library_standin.h"

#include "common/git/git_backend.h"
#include "plugins/zvr/git/zvr_lifecycle_states.h"
#include "plugins/zvr/git/zvr_library_scan.h"
#include "plugins/zvr/git/zvr_records.h"
#include "plugins/zvr/server/zvr_types.h"

std::string releasePath( const std::string& aItemId )
{
    return ZvrEncodeItemId( aItemId ) + "/";
}


ZVR_GIT_RELEASES::FILTER partRelease( const std::string& aItemId )
{
    return [aItemId]( const nlohmann::json& aRecord, int32_t aNumber ) {
        return aRecord.is_object() && aRecord.value( "item_id", nlohmann::json() ) == aItemId
               && aRecord.value( "revision", nlohmann::json() ) == aNumber
               && !recordString( aRecord, "content_digest" ).empty();
    };
}


std::optional<ZVR_GIT_RELEASE> newestRelease( const ZVR_GIT_RELEASES& aBook,
                                              const std::string&      aItemId )
{
    std::optional<ZVR_GIT_RELEASE> newest;

    for( ZVR_GIT_RELEASE& release : aBook.List( releasePath( aItemId ), partRelease( aItemId ) ) )
    {
        if( release.published && !release.conflicting )
            newest = std::move( release );
    }

    return newest;
}


veapi::workspace::LifecycleState currentState( const ZVR_GIT_RELEASES&, const std::string&,
                                               const ZVR_GIT_RELEASE& )
{
    return ZvrReleasedState();
}


veapi::workspace::LifecycleState revisionState( const ZVR_GIT_RELEASES&               aStateBook,
                                                const std::string&                    aItemId,
                                                const std::optional<ZVR_GIT_RELEASE>& aNewest,
                                                const std::string&                    aRevisionId )
{
    if( aNewest && aNewest->revisionId == aRevisionId )
        return currentState( aStateBook, aItemId, *aNewest );

    veapi::workspace::LifecycleState inWork;
    inWork.set_category( veapi::workspace::LIFECYCLE_CATEGORY_IN_WORK );
    return inWork;
}


void setReleaseStates( const ZVR_GIT_RELEASES& aStateBook, const std::string& aItemId,
                       std::vector<ZVR_GIT_RELEASE>& aReleases )
{
    for( ZVR_GIT_RELEASE& release : aReleases )
        release.stateId = currentState( aStateBook, aItemId, release ).state_id();
}


std::string gateMemberChange( const ZVR_GIT_RELEASES& aBook, const CONTENT& aLibrary,
                              const CONTENT& aCopy, const std::string& aMemberId,
                              const std::function<bool( const std::string& )>& aIsClaimed )
{
    const std::optional<std::string> committed = aLibrary.textOf( aMemberId );

    if( !committed || aCopy.textOf( aMemberId ) == committed || !newestRelease( aBook, aMemberId )
        || ( aIsClaimed && aIsClaimed( aMemberId ) ) )
    {
        return std::string();
    }

    return "Released; Revise it, then Release";
}


std::optional<veapi::workspace::WorkspaceError>
checkEditIsCurrent( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aBaseRevision,
                    const std::string&, ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& )
{
    const std::optional<std::string> tip = aCopy.trackingTip();

    if( !tip || *tip == aBaseRevision
        || GetGitBackend()->IsDescendant( aCopy.repository.get(), aBaseRevision, *tip )
                   == std::optional<bool>( true ) )
    {
        return std::nullopt;
    }

    return ZvrError( veapi::workspace::LIBRARY_CHANGED,
                     "The library changed since the copy was updated" );
}


std::map<std::string, std::string> memberRevisions( git_repository*              aRepo,
                                                    const std::string&           aCommitId,
                                                    const std::set<std::string>& aMemberIds,
                                                    ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE&,
                                                    const CONTENT* )
{
    std::map<std::string, std::string> revisions;

    for( const std::string& id : aMemberIds )
    {
        std::string cur = aCommitId;

        while( !cur.empty() )
        {
            const std::optional<VEGIT_COMMIT_RECORD> commit =
                    GetGitBackend()->ReadCommit( aRepo, cur );
            const std::string                parent = commit && !commit->parentIds.empty()
                                                              ? commit->parentIds.front()
                                                              : std::string();
            const std::optional<std::string> now = memberContentAt( aRepo, cur, id ).textOf( id );

            if( !now )
                break;

            if( parent.empty() || memberContentAt( aRepo, parent, id ).textOf( id ) != now )
            {
                revisions[id] = cur;
                break;
            }

            cur = parent;
        }
    }

    return revisions;
}


bool sameMember( const CONTENT& aCommitted, const CONTENT& aCopy, const std::string& aMemberId )
{
    const std::optional<std::string> committed = aCommitted.textOf( aMemberId );

    if( committed != aCopy.textOf( aMemberId ) )
        return false;

    return !committed || aCommitted.fileOf( aMemberId ) == aCopy.fileOf( aMemberId );
}


void fillSnapshot( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aCommitId,
                   const std::string& aLabel, veapi::zvr::Snapshot& aSnapshot )
{
    aSnapshot.set_snapshot_id( aCommitId );
    aSnapshot.set_label( aLabel.empty() ? aCopy.branch + " " + aCommitId.substr( 0, 8 ) : aLabel );
}


std::string keptRefName( const std::string& aMemberId )
{
    return "refs/ostrel/kept/" + ZvrEncodeItemId( aMemberId );
}
