// Browsing the workspace: folders derived from the paths of the index (a
// folder exists exactly when some tracked file lies at or below it), the
// items of one folder with their last changes, one item's description, and
// the item checks of check-outs.

#include <algorithm>
#include <set>

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"
#include "plugins/zvr/git/records/zvr_lock_events.h"
#include "plugins/zvr/git/shared/zvr_paths.h"

using veapi::workspace::WorkspaceError;

namespace
{

WorkspaceError indexUnreadable()
{
    return ZvrError( veapi::workspace::INTERNAL_ERROR, "Cannot read the git index" );
}


WorkspaceError notRegularFile()
{
    return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                     "Item is not a regular file in the repository" );
}


bool startsWith( const std::string& aText, const std::string& aPrefix )
{
    return aText.size() >= aPrefix.size() && aText.compare( 0, aPrefix.size(), aPrefix ) == 0;
}


// The children of the parent, each once, in the order they are first met in
// the byte-ordered folders: under "a", the folders "a/b-c" and "a/b/x" give
// "a/b-c" before "a/b". Folders that begin with one prefix stand together in
// that order, so the walk starts at the parent's and leaps over each
// child's own sub-folders.
void addChildFolders( const std::vector<std::string>& aFolders, const std::string& aParent,
                      veapi::zvr::GetChildFoldersReply& aReply )
{
    const std::string     prefix = aParent.empty() ? std::string() : aParent + "/";
    std::set<std::string> added;
    auto                  it = std::lower_bound( aFolders.begin(), aFolders.end(), prefix );

    while( it != aFolders.end() && startsWith( *it, prefix ) )
    {
        if( it->size() == prefix.size() )
        {
            ++it;
            continue;
        }

        const size_t      slash = it->find( '/', prefix.size() );
        const std::string child = it->substr( 0, slash );
        const std::string below = child + "/";

        if( added.insert( child ).second )
        {
            const auto first = std::lower_bound( it, aFolders.end(), below );

            veapi::workspace::Folder* folder = aReply.add_folders();
            folder->set_folder_id( child );
            folder->set_display_name( ZvrLeafName( child ) );
            folder->set_parent_folder_id( aParent );
            folder->set_has_children( first != aFolders.end() && startsWith( *first, below ) );
        }

        // Every folder below the child gives the child again; "0" is the
        // byte after "/".
        if( slash == std::string::npos )
            ++it;
        else
            it = std::lower_bound( it, aFolders.end(), child + "0" );
    }
}

} // namespace


veapi::workspace::ItemInfo
ZVR_GIT_BACKEND::makeItemInfo( const std::string&                      aPath,
                               const std::optional<VEGIT_PATH_COMMIT>& aLastChange ) const
{
    veapi::workspace::ItemInfo info;
    fillItemInfo( info, aPath, aLastChange ? &*aLastChange : nullptr );
    return info;
}


void ZVR_GIT_BACKEND::fillItemInfo( veapi::workspace::ItemInfo& aInfo, const std::string& aPath,
                                    const VEGIT_PATH_COMMIT* aLastChange ) const
{
    // Written from views of the path: a folder's listing is a hundred
    // thousand of these.
    const std::string_view leaf = ZvrLeafNameView( aPath );
    const std::string_view folder = ZvrParentFolderView( aPath );
    const std::string_view inFolder = ZvrPathInFolderView( workspaceFolder, aPath );

    aInfo.set_item_id( aPath );
    aInfo.set_display_name( leaf.data(), leaf.size() );
    aInfo.set_file_path( aPath );
    aInfo.set_folder_id( folder.data(), folder.size() );
    aInfo.set_workspace_path( inFolder.data(), inFolder.size() );
    aInfo.set_kind( ZvrDocumentKind( aPath ) );
    aInfo.mutable_state()->set_category( veapi::workspace::LIFECYCLE_CATEGORY_IN_WORK );

    if( aLastChange )
    {
        aInfo.set_revision_id( aLastChange->id );
        aInfo.set_revision_kind( veapi::workspace::REVISION_KIND_COMMIT );
        aInfo.set_modified_unix( aLastChange->time );
    }
}


veapi::workspace::ItemInfo ZVR_GIT_BACKEND::workspaceItemInfo( const std::string& aPath )
{
    const auto cancelled = [] { return ZvrCurrentRequestCancelled(); };

    if( !ZvrIsProjectFile( workspaceFolder, aPath ) )
    {
        const auto found = repo.LastChanges( { aPath }, cancelled );
        return makeItemInfo( aPath, found.empty() ? std::nullopt
                                                  : std::optional( found.begin()->second ) );
    }

    // The baseline tags come with the claims; a remote that cannot be
    // reached leaves the local ones to answer.
    if( checkouts )
        (void)freshClaims();

    // The project file stands for the whole workspace folder.
    const std::optional<VEGIT_PATH_COMMIT> change = repo.LastChange( workspaceFolder, cancelled );
    veapi::workspace::ItemInfo             info = makeItemInfo( aPath, change );

    if( change )
    {
        const std::map<std::string, int32_t> baselines = lifecycle.BaselineNumbers( aPath );

        if( auto found = baselines.find( change->id ); found != baselines.end() )
        {
            *info.mutable_state() = ZvrReleasedState();
            info.set_revision_label( ZvrBaselineLabel( found->second ) );
            info.set_revision_kind( veapi::workspace::REVISION_KIND_BASELINE );
        }
    }

    return info;
}


WorkspaceError ZVR_GIT_BACKEND::rootFolders( const veapi::zvr::GetRootFoldersRequest&,
                                             veapi::zvr::GetRootFoldersReply& aReply )
{
    const std::shared_ptr<const std::vector<std::string>> folders = repo.IndexedFolders();

    if( !folders )
        return indexUnreadable();

    veapi::workspace::Folder* root = aReply.add_folders();
    root->set_folder_id( "" );
    root->set_display_name( "Root" );
    root->set_has_children( !folders->empty() );
    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::childFolders( const veapi::zvr::GetChildFoldersRequest& aRequest,
                                              veapi::zvr::GetChildFoldersReply&         aReply )
{
    const std::shared_ptr<const std::vector<std::string>> folders = repo.IndexedFolders();

    if( !folders )
        return indexUnreadable();

    // An id that names no folder simply has no children.
    addChildFolders( *folders, aRequest.folder_id(), aReply );
    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::listItems( const veapi::zvr::ListItemsRequest& aRequest,
                                           veapi::zvr::ListItemsReply&         aReply )
{
    const std::optional<std::vector<std::string>> indexed = repo.IndexedPaths();

    if( !indexed )
        return indexUnreadable();

    std::vector<std::string> listed;

    for( const std::string& path : *indexed )
    {
        if( ZvrParentFolderView( path ) == aRequest.folder_id() )
            listed.push_back( path );
    }

    // One history walk for the whole folder.
    const std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>> lastChanges =
            repo.LastChangesInOrder( listed, [] { return ZvrCurrentRequestCancelled(); } );

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    aReply.mutable_items()->Reserve( int( listed.size() ) );

    for( size_t i = 0; i < listed.size(); ++i )
    {
        if( ZvrIsProjectFile( workspaceFolder, listed[i] ) )
            *aReply.add_items() = workspaceItemInfo( listed[i] );
        else
            fillItemInfo( *aReply.add_items(), listed[i], lastChanges[i].get() );
    }

    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::itemInfo( const veapi::zvr::GetItemInfoRequest& aRequest,
                                          veapi::zvr::GetItemInfoReply&         aReply )
{
    const veapi::zvr::Hello hello = server.SessionHello();

    if( !hello.workspace().locator().empty()
        && ZVR_GIT_SHARED_LIBRARIES::IsMemberId( aRequest.item_id() ) )
    {
        std::string    memberPath;
        WorkspaceError found = sharedLibraries.MemberInfo( aRequest.item_id(),
                                                           *aReply.mutable_item(), memberPath );

        if( found.code() != veapi::workspace::OK )
            return found;

        if( checkouts )
        {
            (void)freshClaims();
            *aReply.mutable_item()->mutable_lock() =
                    ZvrLockInfo( checkouts->Lookup( aRequest.item_id() ) );
        }

        return ZvrOk();
    }

    if( !repo.IsTracked( aRequest.item_id() ) )
        return ZvrError( veapi::workspace::NOT_FOUND, "No such tracked file" );

    *aReply.mutable_item() = workspaceItemInfo( aRequest.item_id() );
    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::checkoutSource( const veapi::zvr::CheckoutRequest& aRequest,
                                                std::filesystem::path& aWorkingFile ) const
{
    if( !repo.IsTracked( aRequest.item_id() ) )
        return ZvrError( veapi::workspace::NOT_FOUND, "No such tracked file" );

    aWorkingFile = ZvrResolveInside( repo.WorkingFolder(), aRequest.item_id(), false );

    if( aWorkingFile.empty() )
        return notRegularFile();

    return ZvrOk();
}


WorkspaceError
ZVR_GIT_BACKEND::cancelCheckoutTarget( const veapi::zvr::CancelCheckoutRequest& aRequest ) const
{
    if( !repo.IsTracked( aRequest.item_id() ) )
        return ZvrError( veapi::workspace::NOT_FOUND, "No such tracked file" );

    // A working file that is gone is restored all the same.
    if( ZvrResolveInside( repo.WorkingFolder(), aRequest.item_id(), true ).empty() )
        return notRegularFile();

    if( const std::string filter = repo.FilterName( aRequest.item_id() ); !filter.empty() )
        return ZvrFilterRefusal( aRequest.item_id(), filter );

    return ZvrOk();
}
