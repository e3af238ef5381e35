// The revision history of an item and the download of its content at one
// revision. A revision of an item is a commit that changed it; one of the
// project file is a commit that changed anything in the workspace folder,
// shown as a baseline when a design baseline released it.

#include "plugins/zvr/git/shared/zvr_revisions.h"

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_repo_lock.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/server/zvr_file_utils.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;

namespace
{

constexpr unsigned DOWNLOAD_MODE = 0666;
constexpr size_t   LABEL_LENGTH = 8;

} // namespace


WorkspaceError
ZVR_GIT_BACKEND::revisionHistory( const veapi::zvr::GetRevisionHistoryRequest& aRequest,
                                  veapi::zvr::GetRevisionHistoryReply&         aReply )
{
    const std::string& itemId = aRequest.item_id();

    if( !server.SessionHello().workspace().locator().empty()
        && ZVR_GIT_SHARED_LIBRARIES::IsMemberId( itemId ) )
    {
        std::vector<veapi::workspace::Revision> revisions;

        if( WorkspaceError error = sharedLibraries.MemberRevisions( itemId, revisions );
            !ZvrIsOk( error ) )
        {
            return error;
        }

        for( veapi::workspace::Revision& revision : revisions )
            *aReply.add_revisions() = std::move( revision );

        return ZvrOk();
    }

    if( !repo.IsTracked( itemId ) )
        return ZvrError( veapi::workspace::NOT_FOUND, "No such tracked file" );

    // The project file stands for the whole design: its history is that of
    // the workspace folder, and only its revisions can be baselines.
    const bool                           project = ZvrIsProjectFile( workspaceFolder, itemId );
    const std::map<std::string, int32_t> baselines =
            project ? lifecycle.BaselineNumbers( itemId ) : std::map<std::string, int32_t>();

    const std::vector<VEGIT_PATH_COMMIT> commits = repo.PathHistory(
            project ? workspaceFolder : itemId, [] { return ZvrCurrentRequestCancelled(); } );

    for( const VEGIT_PATH_COMMIT& commit : commits )
    {
        veapi::workspace::Revision revision = ZvrCommitRevision( commit );

        if( auto baseline = baselines.find( commit.id ); baseline != baselines.end() )
        {
            revision.set_kind( veapi::workspace::REVISION_KIND_BASELINE );
            revision.set_label( ZvrBaselineLabel( baseline->second ) );
            *revision.mutable_state() = ZvrReleasedState();
        }

        *aReply.add_revisions() = std::move( revision );
    }

    // A walk that stopped early lists only part of the history.
    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    return ZvrOk();
}


WorkspaceError
ZVR_GIT_BACKEND::downloadRevision( const veapi::zvr::DownloadRevisionRequest& aRequest,
                                   veapi::zvr::DownloadRevisionReply&         aReply )
{
    ZVR_REPO_HOLD hold( repoMutex );

    const std::string& itemId = aRequest.item_id();
    const bool         member = ZVR_GIT_SHARED_LIBRARIES::IsMemberId( itemId );
    const bool         open = ensureOpen();

    if( !open && !member )
        return ZvrError( veapi::workspace::NOT_FOUND, "The workspace has no git working tree yet" );

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    const fs::path localPath = ZvrNativePath( aRequest.local_path() );

    if( localPath.empty() || !localPath.is_absolute() )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT, "Local path must be absolute" );

    if( ZvrHasGitFolderComponent( localPath ) )
        return ZvrGitFolderRefusal( aRequest.local_path() );

    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> destinationLock;

    if( WorkspaceError locked = lockRepositoryAt( localPath, destinationLock ); !ZvrIsOk( locked ) )
        return locked;

    std::string                revisionId = aRequest.revision_id();
    std::optional<std::string> content;

    if( member )
    {
        // A design session reads the member out of its own workspace; a
        // library-source session asks the service, which serves it from the
        // workspace's own copy when the workspace is one, else from the
        // library cache. The reply names the revision as asked, whatever
        // was made of it.
        WorkspaceError error;
        std::string    servedRevision = revisionId;

        if( open && server.SessionHello().workspace().locator().empty() )
        {
            if( servedRevision.empty() )
                servedRevision = repo.HeadCommitId();

            content = ZVR_GIT_SHARED_LIBRARIES::MemberTextAt( repo.Handle(), itemId, servedRevision,
                                                              error );
        }
        else
        {
            content = sharedLibraries.MemberContent( itemId, servedRevision, error );
        }

        if( !content )
            return error;
    }
    else
    {
        if( revisionId.empty() )
            revisionId = repo.HeadCommitId();

        content = repo.BlobAt( revisionId, itemId );

        if( !content )
            return ZvrError( veapi::workspace::NO_SUCH_REVISION, "No such revision of the item" );
    }

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    // As the repository stores it: no filter or line-ending conversion.
    if( std::error_code written = ZvrWriteFileAtomic( localPath, *content, DOWNLOAD_MODE ) )
        return ZvrError( veapi::workspace::INTERNAL_ERROR,
                         "Cannot write " + aRequest.local_path() + ": " + written.message() );

    aReply.mutable_revision()->set_revision_id( revisionId );
    aReply.mutable_revision()->set_label( revisionId.substr( 0, LABEL_LENGTH ) );
    return ZvrOk();
}


void ZVR_GIT_BACKEND::registerRevisionHandlers()
{
    server.RegisterHandler<veapi::zvr::GetRevisionHistoryRequest,
                           veapi::zvr::GetRevisionHistoryReply>(
            withRepo( [this]( const veapi::zvr::GetRevisionHistoryRequest& aRequest,
                              veapi::zvr::GetRevisionHistoryReply&         aReply ) {
                return revisionHistory( aRequest, aReply );
            } ) );

    // Not wrapped: a team-library member is served even when the workspace
    // cannot be opened.
    server.RegisterHandler<veapi::zvr::DownloadRevisionRequest, veapi::zvr::DownloadRevisionReply>(
            [this]( const veapi::zvr::DownloadRevisionRequest& aRequest,
                    veapi::zvr::DownloadRevisionReply&         aReply ) {
                return downloadRevision( aRequest, aReply );
            } );
}
