// Which of the paths a client holds, written relative to the workspace
// root, are items of the repository, and which revision each one holds.
// However long the list, the index and HEAD's tree are read once and the
// history is walked once for all committed paths; only the project file
// costs one more walk.

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/shared/zvr_paths.h"

using veapi::workspace::WorkspaceError;

namespace
{

constexpr size_t REVISION_LABEL_LENGTH = 8;

} // namespace


WorkspaceError ZVR_GIT_BACKEND::locateItems( const veapi::zvr::LocateItemsRequest& aRequest,
                                             veapi::zvr::LocateItemsReply&         aReply )
{
    // Every path is checked before git is asked anything, so one bad path
    // answers the same wherever it stands in the list.
    std::vector<std::string> paths;
    paths.reserve( aRequest.relative_paths_size() );

    for( const std::string& relative : aRequest.relative_paths() )
    {
        std::optional<std::string> path = ZvrRepositoryPath( workspaceFolder, relative );

        if( !path )
            return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                             relative + " is not a relative path under the workspace" );

        paths.push_back( std::move( *path ) );
    }

    const std::vector<ZVR_ITEM_PLACE> places = repo.LocatePaths( paths );
    std::vector<std::string>          committed;

    for( size_t i = 0; i < paths.size(); ++i )
    {
        if( places[i] == ZVR_ITEM_NOWHERE )
            paths[i].clear();
        else if( places[i] == ZVR_ITEM_COMMITTED )
            committed.push_back( paths[i] );
    }

    const auto cancelled = [] { return ZvrCurrentRequestCancelled(); };
    std::map<std::string, VEGIT_PATH_COMMIT> lastChanges = repo.LastChanges( committed, cancelled );

    // A project file stands for the whole workspace folder: it answers the
    // newest commit that changed anything there. The folder is walked once,
    // however many project files the list names.
    bool                             folderWalked = false;
    std::optional<VEGIT_PATH_COMMIT> folderChange;

    for( const std::string& path : committed )
    {
        if( !ZvrIsProjectFile( workspaceFolder, path ) )
            continue;

        if( !folderWalked )
        {
            folderChange = repo.LastChange( workspaceFolder, cancelled );
            folderWalked = true;
        }

        if( folderChange )
            lastChanges[path] = *folderChange;
    }

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    for( const std::string& path : paths )
    {
        veapi::zvr::LocatedItem* located = aReply.add_items();

        if( path.empty() )
            continue;

        located->mutable_item()->set_item_id( path );
        located->mutable_item()->set_source( path );

        if( auto found = lastChanges.find( path ); found != lastChanges.end() )
        {
            located->set_revision_id( found->second.id );
            located->set_revision_label( found->second.id.substr( 0, REVISION_LABEL_LENGTH ) );
        }
    }

    return ZvrOk();
}
