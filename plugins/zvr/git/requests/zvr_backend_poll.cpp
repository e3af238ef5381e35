// What the poll thread does each interval: refresh the editing claims from
// the remote without holding the repository mutex across the network, then
// look for a team-library tip the session's copy does not hold yet.

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/server/zvr_event_publisher.h"

using veapi::workspace::WorkspaceError;


ZVR_POLL ZVR_GIT_BACKEND::poll()
{
    WorkspaceError result = pollClaims();

    if( result.code() == veapi::workspace::OK )
        result = pollLibraryTip();

    return ZvrPollFromError( result );
}


WorkspaceError ZVR_GIT_BACKEND::pollClaims()
{
    ZVR_GIT_CHECKOUTS*       store = nullptr;
    ZVR_GIT_CHECKOUTS::STAGE stage;
    std::string              folder;

    {
        ZVR_REPO_HOLD hold( repoMutex );

        // The poll never opens the workspace: a request opens it first.
        if( !opened || !checkouts )
            return ZvrOk();

        store = checkouts.get();
        stage = store->PrepareStage( { lifecycle.BaselineRefspec() } );
        folder = repo.WorkingFolder().string();
    }

    // The network work runs on a handle of its own, so that requests go on
    // under the repository mutex meanwhile.
    WorkspaceError fetched;

    {
        const VEGIT::OWNED_HANDLE<git_repository> handle(
                GetGitBackend()->OpenRepositoryAt( folder ) );

        fetched =
                handle ? store->Fetch( handle.get(), stage )
                       : ZvrError( veapi::workspace::INTERNAL_ERROR, folder + " cannot be opened" );
    }

    ZVR_REPO_HOLD hold( repoMutex );
    return noteClaimsResult( store->ApplyStage( fetched, stage ) );
}


WorkspaceError ZVR_GIT_BACKEND::pollLibraryTip()
{
    std::string          tip;
    const WorkspaceError result = sharedLibraries.UnheldTip( tip );

    // A tip the publisher did not take is announced again at the next poll.
    if( publisher && !tip.empty() && tip != announcedTip )
    {
        veapi::workspace::EventEnvelope event;
        event.set_type( veapi::workspace::EVENT_LIBRARY_TIP );
        event.set_workspace_id( server.SessionHello().workspace().workspace_id() );

        if( publisher->Publish( event, "" ) )
            announcedTip = tip;
    }

    return result;
}
