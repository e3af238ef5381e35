// The files of the workspace that differ from the last commit, in pages:
// one status query for the whole workspace folder, and one history walk for
// the files of the page being returned that HEAD has.

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/shared/zvr_page.h"
#include "plugins/zvr/git/shared/zvr_paths.h"

using veapi::workspace::WorkspaceError;

namespace
{

// Changes with every new commit and every file that appears, disappears or
// changes its kind of change, so that a next page's token goes stale.
std::string listingFingerprint( const std::string&                   aHead,
                                const std::vector<ZVR_STATUS_ENTRY>& aEntries )
{
    uint64_t hash = ZvrFnv1a64( aHead, ZVR_FNV_PUBLISHED_BASIS );

    for( const ZVR_STATUS_ENTRY& entry : aEntries )
    {
        hash = ZvrFnv1aField( entry.path, hash );
        hash = ZvrFnv1aField( std::to_string( static_cast<int>( entry.change ) ), hash );
        hash = ZvrFnv1aField( entry.tracked ? "1" : "0", hash );
    }

    return std::to_string( hash );
}

} // namespace


WorkspaceError
ZVR_GIT_BACKEND::listLocalChanges( const veapi::zvr::ListLocalChangesRequest& aRequest,
                                   veapi::zvr::ListLocalChangesReply&         aReply )
{
    const std::string sessionRoot = server.SessionHello().workspace().local_root();

    if( sharedLibraries.IsCopyOfSource( aRequest.local_root() ) )
        return sharedLibraries.ListLocalChanges( aRequest, aReply );

    if( !ZvrSamePath( aRequest.local_root(), sessionRoot ) )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         aRequest.local_root() + " is not this workspace's root" );

    const std::optional<std::vector<ZVR_STATUS_ENTRY>> entries =
            repo.LocalChanges( workspaceFolder );

    if( !entries )
        return ZvrError( veapi::workspace::INTERNAL_ERROR,
                         "Cannot read the git status: " + ZvrGitErrorText() );

    size_t         begin = 0;
    size_t         end = 0;
    std::string    nextToken;
    WorkspaceError paged =
            ZvrPage( aRequest.page(), entries->size(),
                     listingFingerprint( repo.HeadCommitId(), *entries ), begin, end, nextToken );

    if( !ZvrIsOk( paged ) )
        return paged;

    // Added files have no history to look up; the walk is the costly part
    // of a listing, so it covers the page only.
    std::vector<std::string> inHead;

    for( size_t i = begin; i < end; ++i )
    {
        if( ( *entries )[i].change != ZVR_CHANGE_ADDED )
            inHead.push_back( ( *entries )[i].path );
    }

    const auto lastChanges =
            repo.LastChanges( inHead, [] { return ZvrCurrentRequestCancelled(); } );

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    const size_t cut = workspaceFolder.empty() ? 0 : workspaceFolder.size() + 1;

    for( size_t i = begin; i < end; ++i )
    {
        const ZVR_STATUS_ENTRY&  entry = ( *entries )[i];
        veapi::zvr::LocalChange* change = aReply.add_changes();

        change->mutable_member()->set_item_id( entry.path );
        change->mutable_member()->set_source( entry.path );
        change->set_workspace_path( entry.path.substr( std::min( cut, entry.path.size() ) ) );
        change->set_kind( ZvrDocumentKind( entry.path ) );
        change->set_provisional( !entry.tracked );
        change->set_change( static_cast<veapi::workspace::ChangeType>( entry.change + 1 ) );

        if( auto found = lastChanges.find( entry.path ); found != lastChanges.end() )
            change->set_base_revision_id( found->second.id );
    }

    aReply.set_next_page_token( nextToken );
    return ZvrOk();
}
