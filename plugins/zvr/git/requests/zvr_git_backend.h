#pragma once
// The workspace backend over a git working tree: the one object through
// which the process serves a workspace. It owns what the workspace requests
// share (the workspace repository and its mutex, the remote access, the
// claims store, the team-library service and the lifecycle store), vets each
// Hello before it binds the session, and wraps the request handlers so that
// they run one at a time on an open repository.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zvr/git/records/zvr_git_checkouts.h"
#include "plugins/zvr/git/lifecycle/zvr_git_lifecycle.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/shared/zvr_git_repo.h"
#include "plugins/zvr/git/shared/zvr_repo_hold.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/remote/zvr_poller.h"
#include "plugins/zvr/git/remote/zvr_push_outcomes.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "veapi/workspace_requests.pb.h"

class ZVR_EVENT_PUBLISHER;

class ZVR_GIT_BACKEND
{
public:
    // The publisher may be null: then no event is published and the
    // capabilities never announce change events.
    ZVR_GIT_BACKEND( ZVR_BACKEND_SERVER& aServer, ZVR_EVENT_PUBLISHER* aPublisher );
    ~ZVR_GIT_BACKEND();
    ZVR_GIT_BACKEND( const ZVR_GIT_BACKEND& ) = delete;
    ZVR_GIT_BACKEND& operator=( const ZVR_GIT_BACKEND& ) = delete;

    // Installs the request gate, then registers every request this backend
    // serves. Called once, before the server runs.
    void Register();

    // Backend id "org.ostrel.zvr.git", CHECKIN_MODEL_COMMIT_IN_PLACE,
    // CAPABILITY_GROUP_VERSIONED_FILES alone, and the session scope and sign-in
    // challenge functions, which look at the Hello they are given and nothing
    // else.
    static ZVR_BACKEND_DESCRIPTOR Descriptor();

    static constexpr const char* BACKEND_ID = "org.ostrel.zvr.git";

    // The workspace's door to the network, lent to the claims store, the
    // lifecycle store and the team libraries.
    ZVR_GIT_REMOTE& Remote() { return remote; }

    // The author of check-ins, claims and baselines in that repository: its
    // own configuration, the bound Hello's author, the global configuration
    // and the signed-in user name (ZvrCommitAuthor). Called with the
    // repository mutex held.
    ZVR_AUTHOR commitAuthor( const ZVR_GIT_REPO& aRepo ) const;

    // Who takes, gives back and is told about claims in that repository: the
    // commit author, with the signed-in user qualified by the repository's
    // remote as owner. Called with the repository mutex held.
    ZVR_GIT_CHECKOUTS::CLAIMANT claimant( const ZVR_GIT_REPO& aRepo ) const;

    // Whether the signed-in user may do the action to the session's library
    // source, as its server answered the last push: allowed or denied under
    // the current credentials, else unknown, with the reason "Your last
    // check-in to this library was refused" when the outcome file says so.
    // Takes no repository mutex and uses no network; the lifecycle store
    // asks it for the moves it offers.
    veapi::workspace::Permission permissionFor( const std::string& aAction ) const;

private:
    // The request gate: refuses a Hello that names no usable working tree
    // (INVALID_ARGUMENT for an empty or relative root without a locator,
    // NOT_FOUND for a root outside any working tree) and, while no Hello with a
    // local root is bound, rewrites the announced capabilities for the one it
    // lets pass.
    std::optional<veapi::workspace::WorkspaceError>
    gateRequest( const std::string& aType, const veapi::zvr::ZvrRequest& aRequest );

    // The body (request, reply or state) -> WorkspaceError under the repository
    // mutex, on an open workspace (else NOT_FOUND "The workspace has no git
    // working tree yet") and only when the request is not cancelled yet (else
    // CANCELLED). The mutex is released on every path; the claims store
    // leaves it meanwhile for its exchanges with the remote
    // (ZVR_REPO_HOLD::AWAY).
    template<typename BODY_FN>
    auto withRepo( BODY_FN aBody );

    // The body, then the item's lock event keyed by the request's idempotency
    // id after OK when there is a claims store and a publisher (for a check-out
    // only when it claims). Used inside withRepo, so the event goes out under
    // the repository mutex.
    template<typename BODY_FN>
    auto echoes( BODY_FN aBody );

    // Publishes the item's lock event keyed by the idempotency id: nothing
    // without an id, a publisher or a claims store, nor when another working
    // copy holds the item; the lock of this clone's claim, else a bare
    // unlock. Called with the repository mutex held.
    void publishLockEvent( const std::string& aItemId, const std::string& aIdempotencyId );

    // The claims store's listener: a lock event (no key) for each claim that
    // appeared on the remote and a release event for each that vanished,
    // naming who released it (from its released notice when there is one)
    // and whether that was this session. Called with the repository mutex
    // held.
    void publishReleases( const std::vector<ZVR_GIT_CHECKOUTS::CHANGE>& aChanges );

    // The one mapping of a claims-store result to an error: HELD gives
    // LOCKED_BY_OTHER "Being edited by " + the user in the way; NOT_HELD gives
    // NOT_LOCK_OWNER "now being edited by " + that user, else "not being edited
    // by you"; CHANGED gives BUSY "now being edited by " + that user + "; check
    // who is editing and try again"; BUSY gives BUSY "Another Ostrel is using
    // this repository; try again in a moment"; CANCELLED gives CANCELLED. Any
    // other result: the store's last refusal (with its challenge or host key)
    // when there is one; else for UNKNOWN a raised ZVR_OUTCOME_UNKNOWN "the
    // remote may have taken the claim change: " + the last error text, so that
    // the journal keeps the request for its recovery; else REMOTE_UNREACHABLE
    // with the last error text ("Cannot reach the remote" when empty). Needs
    // the claims store.
    veapi::workspace::WorkspaceError claimError( ZVR_GIT_CHECKOUTS::RESULT aResult ) const;

    // OK for DONE, claimError otherwise; DONE and FAILED are remembered as the
    // outcome of the last contact with the remote's claims.
    veapi::workspace::WorkspaceError noteClaimsResult( ZVR_GIT_CHECKOUTS::RESULT aResult );

    // Claims the item for the session's claimant; the new claim's commit in
    // `aCommit` when one was written (untouched when this clone held the
    // claim already). The store's result, unmapped.
    ZVR_GIT_CHECKOUTS::RESULT takeClaim( const std::string& aItemId, std::string* aCommit );

    // OK when the local copies of the remote's claims may be read, else why
    // not: the remembered outcome of the last contact when there is one (a
    // failure forgotten once after a sign-in or check the server answered),
    // otherwise that of a refresh made now.
    veapi::workspace::WorkspaceError freshClaims();

    veapi::workspace::WorkspaceError lockItem( const veapi::zvr::LockRequest& aRequest,
                                               veapi::zvr::LockReply&         aReply );
    veapi::workspace::WorkspaceError unlockItem( const veapi::zvr::UnlockRequest& aRequest,
                                                 veapi::zvr::UnlockReply&         aReply );
    veapi::workspace::WorkspaceError lockInfo( const veapi::zvr::GetLockInfoRequest& aRequest,
                                               veapi::zvr::GetLockInfoReply&         aReply );
    veapi::workspace::WorkspaceError listLocks( const veapi::zvr::ListLocksRequest& aRequest,
                                                veapi::zvr::ListLocksReply&         aReply );

    // The journal's view of an unlock: the local claim it starts from, and
    // after an interruption whether it took effect. Both take the repository
    // mutex themselves.
    veapi::workspace::WorkspaceError snapshotUnlock( const veapi::zvr::UnlockRequest& aRequest,
                                                     std::string&                     aState );
    ZVR_RECOVERY                     recoverUnlock( const veapi::zvr::UnlockRequest& aRequest,
                                                    const std::string& aState, veapi::zvr::UnlockReply& aReply,
                                                    veapi::workspace::WorkspaceError& aError );

    // The poll thread's work: the claims, then the team-library tip; how
    // the server answered.
    ZVR_POLL poll();

    // Fetches the remote's claims (and baseline tags) on a repository handle of
    // its own without the repository mutex, and applies them under it; OK while
    // no request has opened the workspace or it has no claims store.
    veapi::workspace::WorkspaceError pollClaims();

    // Announces a team-library tip the session's copy does not hold yet,
    // once per tip; the answer of the look for it.
    veapi::workspace::WorkspaceError pollLibraryTip();

    // The address the sign-in and connection checks reach: the session's
    // locator, else the remote of the working tree at its local root, else
    // "".
    std::string remoteToCheck() const;

    // Whether the session's remote answers: OK when there is none; for a
    // network address the timed check's answer (5000 ms); for a local path OK
    // when it exists, else REMOTE_UNREACHABLE.
    veapi::workspace::WorkspaceError checkRemote();

    // Tells the poller what the server's answer to a sign-in or connection
    // check means for polling; a check without an answer wakes it only
    // when `aWakeWhenSilent`.
    void tellPoller( const veapi::workspace::WorkspaceError& aResult, bool aWakeWhenSilent );

    // Opens the session's working tree on first use; true once open, and
    // for the rest of the process. Called with the repository mutex held.
    bool ensureOpen();

    // The lifecycle hooks' way to the store: under the repository mutex,
    // CANCELLED when the request is cancelled, else the function's answer.
    veapi::workspace::WorkspaceError withLifecycleStore(
            const std::function<veapi::workspace::WorkspaceError( ZVR_LIFECYCLE_STORE& )>&
                    aFunction );

    // Whether the claims store of the open workspace holds a claim on the
    // item that teammates can see (this clone's own claim on the remote).
    // Called with the repository mutex held.
    bool isItemClaimed( const std::string& aItemId );

    // The account of the session's person: the user id given (else the
    // author's e-mail), the author's name and e-mail without fallbacks.
    veapi::workspace::Account sessionAccount( const std::string& aUserId ) const;

    void registerAuthHandlers();
    void registerClaimHandlers();
    void registerItemHandlers();
    void registerWorkingCopyHandlers();
    void registerRevisionHandlers();
    void registerLifecycleHandlers();
    void registerPermissionHandlers();

    // The push-outcome listener of the remote: files the outcome of a push
    // to the session's library source under the signed-in user. Pushes of a
    // workspace session, and pushes of claim and record references alone,
    // say nothing about the right to push to a library and are not filed.
    void recordPushOutcome( const std::vector<GIT_REF_UPDATE>& aUpdates,
                            veapi::workspace::PermissionState  aState );

    veapi::workspace::WorkspaceError
    getPermissions( const veapi::zvr::GetPermissionsRequest& aRequest,
                    veapi::zvr::GetPermissionsReply&         aReply ) const;

    // One entry per requested path, in order: the item and the last commit that
    // changed it; an empty entry for a path that names no tracked file.
    // INVALID_ARGUMENT for a path that is no relative path under the workspace.
    veapi::workspace::WorkspaceError locateItems( const veapi::zvr::LocateItemsRequest& aRequest,
                                                  veapi::zvr::LocateItemsReply&         aReply );

    veapi::workspace::WorkspaceError
    listLocalChanges( const veapi::zvr::ListLocalChangesRequest& aRequest,
                      veapi::zvr::ListLocalChangesReply&         aReply );

    // The description of a tracked file: ids, names, kind, the workspace path
    // and the "in work" state always; the revision id, REVISION_KIND_COMMIT and
    // time of the last change when one is given.
    veapi::workspace::ItemInfo
    makeItemInfo( const std::string&                      aPath,
                  const std::optional<VEGIT_PATH_COMMIT>& aLastChange ) const;
    // makeItemInfo written into aInfo, which is fresh; aLastChange may be null.
    void fillItemInfo( veapi::workspace::ItemInfo& aInfo, const std::string& aPath,
                       const VEGIT_PATH_COMMIT* aLastChange ) const;

    // makeItemInfo with the path's last change; the project file of the
    // workspace folder takes the newest change under that folder instead (the
    // claims refreshed first, when there is a store) and, when a baseline marks
    // that commit, state "released", the label "Baseline " + number and
    // REVISION_KIND_BASELINE.
    veapi::workspace::ItemInfo workspaceItemInfo( const std::string& aPath );

    veapi::workspace::WorkspaceError rootFolders( const veapi::zvr::GetRootFoldersRequest& aRequest,
                                                  veapi::zvr::GetRootFoldersReply&         aReply );
    veapi::workspace::WorkspaceError
    childFolders( const veapi::zvr::GetChildFoldersRequest& aRequest,
                  veapi::zvr::GetChildFoldersReply&         aReply );
    veapi::workspace::WorkspaceError listItems( const veapi::zvr::ListItemsRequest& aRequest,
                                                veapi::zvr::ListItemsReply&         aReply );
    veapi::workspace::WorkspaceError itemInfo( const veapi::zvr::GetItemInfoRequest& aRequest,
                                               veapi::zvr::GetItemInfoReply&         aReply );

    // The item of a check-out is a tracked file (else NOT_FOUND "No such
    // tracked file") whose working file exists as a regular file reached
    // through real folders inside the working folder (else INVALID_ARGUMENT
    // "Item is not a regular file in the repository"); that file in
    // `aWorkingFile`.
    veapi::workspace::WorkspaceError checkoutSource( const veapi::zvr::CheckoutRequest& aRequest,
                                                     std::filesystem::path& aWorkingFile ) const;

    // The item of a cancelled check-out: tracked (NOT_FOUND), inside the
    // working folder even when its file is missing (INVALID_ARGUMENT), and
    // through no git filter (the filter refusal, NOT_SUPPORTED).
    veapi::workspace::WorkspaceError
    cancelCheckoutTarget( const veapi::zvr::CancelCheckoutRequest& aRequest ) const;

    // Takes the "ostrel-action" lock of the repository that holds the local
    // path (searched upwards from its nearest existing folder) into `aLock`,
    // replacing what it held. OK with no lock when no repository holds it;
    // INVALID_ARGUMENT when the path lies inside a repository's git folder
    // (nothing locked); INTERNAL_ERROR with the git error text when the search
    // fails; else ZvrAcquireActionLock's answer (BUSY when busy for 5000 ms).
    veapi::workspace::WorkspaceError
    lockRepositoryAt( const std::filesystem::path&              aLocalPath,
                      std::unique_ptr<VEGIT::REPO_ACTION_LOCK>& aLock ) const;

    // The checks of a check-out: the destination repository's lock taken
    // into `aLock` when a local path is named (lockRepositoryAt), then
    // checkoutSource. The first failure; the lock stays in `aLock` either
    // way.
    veapi::workspace::WorkspaceError checkCheckout( const veapi::zvr::CheckoutRequest& aRequest,
                                                    const std::filesystem::path&       aLocalPath,
                                                    std::unique_ptr<VEGIT::REPO_ACTION_LOCK>& aLock,
                                                    std::filesystem::path& aWorkingFile ) const;

    // A check-out: the member road in a library-source session for a member
    // id, else the working-tree road (checks under the destination
    // repository's action lock, the claim when asked for without it, the
    // item, then the copy under that lock again, a claim this request wrote
    // given back when the copy fails).
    veapi::workspace::WorkspaceError checkout( const veapi::zvr::CheckoutRequest& aRequest,
                                               veapi::zvr::CheckoutReply&         aReply );
    veapi::workspace::WorkspaceError checkoutMember( const veapi::zvr::CheckoutRequest& aRequest,
                                                     veapi::zvr::CheckoutReply&         aReply );
    veapi::workspace::WorkspaceError memberCopyCheck( const veapi::zvr::CheckoutRequest& aRequest,
                                                      veapi::zvr::CheckoutReply&         aReply,
                                                      std::string& aMemberPath );

    // Gives up editing: the claim back when this clone holds one, then the
    // index's version of the file over the working file.
    veapi::workspace::WorkspaceError
    cancelCheckout( const veapi::zvr::CancelCheckoutRequest& aRequest,
                    veapi::zvr::CancelCheckoutReply&         aReply );

    // Registers the check-in with its journal snapshot and recovery.
    void registerCheckinHandlers();

    // Commits the item in place (after putting the request's local file into
    // it, when one is named) under the repository's action lock; the old
    // content comes back whenever no commit is made. A commit whose item
    // entry in the index cannot follow it answers BUSY; one whose other
    // staged files were left alone answers OK with the reason as detail
    // text.
    veapi::workspace::WorkspaceError checkin( const veapi::zvr::CheckinRequest& aRequest,
                                              veapi::zvr::CheckinReply&         aReply );

    // After the commit: forgets the item's index note when the index
    // follows the commit (aIndexText empty); otherwise puts the item's entry
    // right, waiting a little for another program's index lock, and answers
    // BUSY naming the commit when the entry still holds the old content.
    // The reason for the rest of the staged files stays in aIndexText.
    veapi::workspace::WorkspaceError followCommitInIndex( const std::string& aItemId,
                                                          const std::string& aCommitId,
                                                          std::string&       aIndexText );

    // HEAD's commit when it is the check-in's own (its operation token in
    // the message); none without an idempotency id.
    std::optional<std::string> headCommitOf( const veapi::zvr::CheckinRequest& aRequest ) const;

    // Removes the git lock files an interrupted run of this program left
    // (only while this thread holds the action lock, or can take it at
    // once) and puts right the index entries of interrupted check-ins.
    // Needs the repository open.
    void settleInterruptedCheckins( bool aActionLockHeld );

    // The journal's view of a check-in: HEAD's target and commit before it,
    // and after an interruption the commit that carries its operation token
    // among those made since (never "did not take effect").
    veapi::workspace::WorkspaceError checkinSnapshot( const veapi::zvr::CheckinRequest& aRequest,
                                                      std::string&                      aState );
    ZVR_RECOVERY                     recoverCheckin( const veapi::zvr::CheckinRequest& aRequest,
                                                     const std::string& aState, veapi::zvr::CheckinReply& aReply,
                                                     veapi::workspace::WorkspaceError& aError );

    // The item's revisions, newest first, baselines of the project file
    // shown as such; a member's from the team-library service.
    veapi::workspace::WorkspaceError
    revisionHistory( const veapi::zvr::GetRevisionHistoryRequest& aRequest,
                     veapi::zvr::GetRevisionHistoryReply&         aReply );

    // Writes the item's content at the revision (HEAD's without one) to the
    // absolute local path under the action lock of the repository that
    // holds it. Takes the repository mutex itself.
    veapi::workspace::WorkspaceError
    downloadRevision( const veapi::zvr::DownloadRevisionRequest& aRequest,
                      veapi::zvr::DownloadRevisionReply&         aReply );

    ZVR_BACKEND_SERVER&                             server;
    ZVR_EVENT_PUBLISHER*                            publisher;
    std::mutex                                      repoMutex;
    ZVR_GIT_REPO                                    repo;
    bool                                            opened = false;
    std::string                                     workspaceFolder;
    ZVR_GIT_REMOTE                                  remote;
    std::unique_ptr<ZVR_GIT_CHECKOUTS>              checkouts;
    std::optional<veapi::workspace::WorkspaceError> claimsResult;
    std::atomic<bool>                               answeredAgain{ false };
    std::string                                     announcedTip;
    ZVR_PUSH_OUTCOMES                               pushOutcomes;
    ZVR_GIT_SHARED_LIBRARIES                        sharedLibraries;
    ZVR_GIT_LIFECYCLE                               lifecycle;

    // Last, so that its thread stops first and never outlives what it uses.
    std::unique_ptr<ZVR_POLLER> poller;
};


template<typename BODY_FN>
auto ZVR_GIT_BACKEND::withRepo( BODY_FN aBody )
{
    return [this, body = std::move( aBody )]( const auto& aRequest,
                                              auto& aOut ) -> veapi::workspace::WorkspaceError {
        ZVR_REPO_HOLD hold( repoMutex );

        // Opening comes first: a cancelled request on a workspace that cannot
        // be opened learns that it cannot be opened.
        if( !ensureOpen() )
            return ZvrError( veapi::workspace::NOT_FOUND,
                             "The workspace has no git working tree yet" );

        if( ZvrCurrentRequestCancelled() )
            return ZvrCancelledError();

        return body( aRequest, aOut );
    };
}


template<typename BODY_FN>
auto ZVR_GIT_BACKEND::echoes( BODY_FN aBody )
{
    return [this, body = std::move( aBody )]( const auto& aRequest,
                                              auto& aReply ) -> veapi::workspace::WorkspaceError {
        veapi::workspace::WorkspaceError result = body( aRequest, aReply );
        bool                             claimed = true;

        if constexpr( requires { aRequest.lock(); } )
            claimed = aRequest.lock();

        if( result.code() == veapi::workspace::OK && claimed && checkouts && publisher )
            publishLockEvent( aRequest.item_id(), aRequest.idempotency_id() );

        return result;
    };
}
