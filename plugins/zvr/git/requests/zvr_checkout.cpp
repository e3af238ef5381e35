// Check-outs and cancelled check-outs. A check-out may claim the item and
// may copy its working file to where the client edits it; a cancelled
// check-out gives the claim back and restores the working file from the
// index. The "ostrel-action" lock of the repository touched keeps other
// programs' git work away during the checks, the copy and the restore, and
// is never held while the claims store works under its own lock.

#include <atomic>
#include <memory>

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_repo_lock.h"
#include "plugins/zvr/git/requests/zvr_claim_requests.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/records/zvr_lock_events.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/server/zvr_file_utils.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;
using RESULT = ZVR_GIT_CHECKOUTS::RESULT;

namespace
{

constexpr const char* ACTION_LOCK_NAME = "ostrel-action";

// The mode handed to the writer for a new copy; the umask still applies.
constexpr unsigned COPY_MODE = 0666;


// Both name one existing file (links followed); a path that does not exist
// names no file.
bool sameFile( const fs::path& aFirst, const fs::path& aSecond )
{
    std::error_code ec;
    const bool      same = fs::equivalent( aFirst, aSecond, ec );
    return same && !ec;
}


// The folder lies in the repository's git folder or its common folder:
// writing there could plant hooks or configuration that git would run.
bool insideGitFolder( git_repository* aRepo, const fs::path& aFolder )
{
    for( const char* gitFolder :
         { git_repository_path( aRepo ), git_repository_commondir( aRepo ) } )
    {
        if( !gitFolder || !*gitFolder )
            continue;

        std::error_code ec;
        const fs::path  canonical = fs::weakly_canonical( fs::path( gitFolder ), ec );
        const fs::path  relative =
                aFolder.lexically_relative( ec ? fs::path( gitFolder ) : canonical );

        if( !relative.empty() && *relative.begin() != ".." )
            return true;
    }

    return false;
}


// The request's local path as a native path: empty when the request names
// none; code 16 when it is relative or passes through a git folder.
WorkspaceError requestedLocalPath( const veapi::zvr::CheckoutRequest& aRequest,
                                   fs::path&                          aLocalPath )
{
    if( aRequest.local_path().empty() )
        return ZvrOk();

    aLocalPath = ZvrNativePath( aRequest.local_path() );

    if( !aLocalPath.is_absolute() )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT, "Local path must be absolute" );

    if( ZvrHasGitFolderComponent( aLocalPath ) )
        return ZvrGitFolderRefusal( aRequest.local_path() );

    return ZvrOk();
}


// Copies the working file to the local path (nothing when both name one
// file), replacing what the local path held in one step.
WorkspaceError copyWorkingFile( const veapi::zvr::CheckoutRequest& aRequest,
                                const fs::path& aLocalPath, const fs::path& aWorkingFile )
{
    if( sameFile( aLocalPath, aWorkingFile ) )
        return ZvrOk();

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    // A folder that cannot be made shows in the write.
    std::error_code ignored;
    fs::create_directories( aLocalPath.parent_path(), ignored );

    const std::optional<std::string> bytes = ZvrReadFile( aWorkingFile );
    const std::error_code written = bytes ? ZvrWriteFileAtomic( aLocalPath, *bytes, COPY_MODE )
                                          : std::make_error_code( std::errc::io_error );

    if( written )
    {
        return ZvrError( veapi::workspace::INTERNAL_ERROR,
                         "Cannot write " + aRequest.local_path() + ": " + written.message() );
    }

    return ZvrOk();
}


// Gives back a claim that this very request wrote, while it is still that
// claim; nothing for an empty commit id (no claim, or one held before).
// Throws with the text when the claims store cannot.
void giveBackOwnClaim( ZVR_GIT_CHECKOUTS& aStore, const std::string& aItemId,
                       const std::string& aCommit, const char* aText )
{
    if( aCommit.empty() )
        return;

    // The give-back mends this request's failure, which may be its very
    // cancellation: it must not stop at the request's flag.
    ZVR_CANCEL_SCOPE notCancelled(
            ZVR_CANCEL_FLAG( std::make_shared<std::atomic<bool>>( false ) ) );

    if( aStore.ReleaseIfUnchanged( aItemId, aCommit ) != RESULT::DONE )
        throw ZVR_OUTCOME_UNKNOWN( aText );
}

} // namespace


WorkspaceError
ZVR_GIT_BACKEND::lockRepositoryAt( const fs::path&                           aLocalPath,
                                   std::unique_ptr<VEGIT::REPO_ACTION_LOCK>& aLock ) const
{
    const fs::path  folder = ZvrNearestExistingFolder( aLocalPath );
    git_repository* raw = nullptr;
    const int       found = GetGitBackend()->FindRepository( folder.string(), raw );

    if( found == GIT_ENOTFOUND )
    {
        aLock.reset();
        return ZvrOk();
    }

    if( found != 0 || !raw )
        return ZvrError( veapi::workspace::INTERNAL_ERROR, ZvrGitErrorText() );

    VEGIT::OWNED_HANDLE<git_repository> repository( raw );

    if( insideGitFolder( repository.get(), folder ) )
        return ZvrGitFolderRefusal( aLocalPath.string() );

    // The lock lives in the repository's common folder: the handle is not
    // needed to hold it.
    aLock = VEGIT::RepoActionLock( repository.get(), ACTION_LOCK_NAME );
    repository.reset();
    return ZvrAcquireActionLock( aLock.get() );
}


WorkspaceError ZVR_GIT_BACKEND::checkCheckout( const veapi::zvr::CheckoutRequest&        aRequest,
                                               const fs::path&                           aLocalPath,
                                               std::unique_ptr<VEGIT::REPO_ACTION_LOCK>& aLock,
                                               fs::path& aWorkingFile ) const
{
    WorkspaceError checked = aLocalPath.empty() ? ZvrOk() : lockRepositoryAt( aLocalPath, aLock );

    if( ZvrIsOk( checked ) )
        checked = checkoutSource( aRequest, aWorkingFile );

    return checked;
}


WorkspaceError ZVR_GIT_BACKEND::checkout( const veapi::zvr::CheckoutRequest& aRequest,
                                          veapi::zvr::CheckoutReply&         aReply )
{
    const std::string& itemId = aRequest.item_id();

    if( !server.SessionHello().workspace().locator().empty()
        && ZVR_GIT_SHARED_LIBRARIES::IsMemberId( itemId ) )
    {
        return checkoutMember( aRequest, aReply );
    }

    fs::path localPath;

    if( WorkspaceError valid = requestedLocalPath( aRequest, localPath ); !ZvrIsOk( valid ) )
        return valid;

    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> lock;
    fs::path                                 workingFile;

    // The checks come before the claim, so that a refused check-out claims
    // nothing.
    {
        const WorkspaceError checked = checkCheckout( aRequest, localPath, lock, workingFile );
        lock.reset();

        if( !ZvrIsOk( checked ) )
            return checked;
    }

    std::string claimCommit;

    if( aRequest.lock() )
    {
        if( !checkouts )
            return noRemoteError();

        if( const RESULT claimed = takeClaim( itemId, &claimCommit ); claimed != RESULT::DONE )
            return claimError( claimed );
    }

    *aReply.mutable_item() = workspaceItemInfo( itemId );

    if( aRequest.lock() )
    {
        const ZVR_GIT_CHECKOUTS::CLAIMANT me = claimant( repo );
        veapi::workspace::LockInfo*       lockInfo = aReply.mutable_item()->mutable_lock();
        lockInfo->set_is_locked( true );
        lockInfo->set_owner_id( me.owner );
        lockInfo->set_owner_display_name( me.user );
        lockInfo->set_locked_by_me( true );
    }

    if( localPath.empty() )
    {
        aReply.set_local_path( workingFile.string() );
        return ZvrOk();
    }

    // The copy, under the destination repository's lock again; the working
    // file is looked up anew, since the claim ran without the lock.
    WorkspaceError copied = checkCheckout( aRequest, localPath, lock, workingFile );

    if( ZvrIsOk( copied ) )
        copied = copyWorkingFile( aRequest, localPath, workingFile );

    lock.reset();

    if( !ZvrIsOk( copied ) )
    {
        if( checkouts )
        {
            giveBackOwnClaim( *checkouts, itemId, claimCommit,
                              "checkout failed and its claim could not be released" );
        }

        return copied;
    }

    aReply.set_local_path( aRequest.local_path() );
    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::checkoutMember( const veapi::zvr::CheckoutRequest& aRequest,
                                                veapi::zvr::CheckoutReply&         aReply )
{
    std::string memberPath;

    if( WorkspaceError checked = memberCopyCheck( aRequest, aReply, memberPath );
        !ZvrIsOk( checked ) )
        return checked;

    if( aRequest.lock() )
    {
        if( !checkouts )
            return noRemoteError();

        std::string claimCommit;

        if( const RESULT claimed = takeClaim( aRequest.item_id(), &claimCommit );
            claimed != RESULT::DONE )
        {
            return claimError( claimed );
        }

        // The copy may have changed while the claim was taken.
        if( WorkspaceError checked = memberCopyCheck( aRequest, aReply, memberPath );
            !ZvrIsOk( checked ) )
        {
            giveBackOwnClaim( *checkouts, aRequest.item_id(), claimCommit,
                              "checkout failed and its claim could not be released" );
            return checked;
        }
    }

    if( checkouts )
        *aReply.mutable_item()->mutable_lock() =
                ZvrLockInfo( checkouts->Lookup( aRequest.item_id() ) );

    // The client edits the member's file in the library copy itself.
    aReply.set_local_path( memberPath );
    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::memberCopyCheck( const veapi::zvr::CheckoutRequest& aRequest,
                                                 veapi::zvr::CheckoutReply&         aReply,
                                                 std::string&                       aMemberPath )
{
    const std::string& itemId = aRequest.item_id();

    if( WorkspaceError found =
                sharedLibraries.MemberInfo( itemId, *aReply.mutable_item(), aMemberPath );
        !ZvrIsOk( found ) )
    {
        return found;
    }

    if( aMemberPath.empty() )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         itemId + " is not a regular file in the library copy" );

    // Only whether members can be served in this session matters here.
    std::string                      revision;
    WorkspaceError                   contentError;
    const std::optional<std::string> content =
            sharedLibraries.MemberContent( itemId, revision, contentError );

    if( !content && contentError.code() == veapi::workspace::NOT_SUPPORTED )
        return contentError;

    if( !aRequest.local_path().empty()
        && !sameFile( ZvrNativePath( aRequest.local_path() ), ZvrNativePath( aMemberPath ) ) )
    {
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         itemId + " is edited in " + aMemberPath );
    }

    return ZvrOk();
}


WorkspaceError ZVR_GIT_BACKEND::cancelCheckout( const veapi::zvr::CancelCheckoutRequest& aRequest,
                                                veapi::zvr::CancelCheckoutReply& )
{
    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> lock;
    const auto                               takeLock = [&] {
        lock = VEGIT::RepoActionLock( repo.Handle(), ACTION_LOCK_NAME );
        return ZvrAcquireActionLock( lock.get() );
    };

    if( WorkspaceError locked = takeLock(); !ZvrIsOk( locked ) )
        return locked;

    if( WorkspaceError target = cancelCheckoutTarget( aRequest ); !ZvrIsOk( target ) )
        return target;

    const bool claimed = checkouts && ZvrHasLocalClaim( *checkouts, aRequest.item_id() );

    // The claims store takes its own lock.
    lock.reset();

    if( claimed )
    {
        if( const RESULT released = checkouts->Release( aRequest.item_id(), std::nullopt );
            released != RESULT::DONE )
        {
            return claimError( released );
        }
    }

    WorkspaceError restored = takeLock();

    if( ZvrIsOk( restored ) )
        restored = cancelCheckoutTarget( aRequest );

    if( ZvrIsOk( restored )
        && GetGitBackend()->CheckoutFromIndex( repo.Handle(), { aRequest.item_id() } ) != 0 )
    {
        restored = ZvrError( veapi::workspace::INTERNAL_ERROR, ZvrGitErrorText() );
    }

    lock.reset();

    if( !ZvrIsOk( restored ) && claimed )
        throw ZVR_OUTCOME_UNKNOWN( "editing was given up but the file was not restored" );

    return restored;
}
