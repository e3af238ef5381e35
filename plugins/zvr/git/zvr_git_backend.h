#pragma once
// The workspace backend over a git working tree: the one object through
// which the process serves a workspace. It owns what the workspace requests
// share (the workspace repository and its mutex, the remote access, the
// claims store, the team-library service and the lifecycle store), vets each
// Hello before it binds the session, and wraps the request handlers so that
// they run one at a time on an open repository.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zvr/git/zvr_git_checkouts.h"
#include "plugins/zvr/git/zvr_git_lifecycle.h"
#include "plugins/zvr/git/zvr_git_remote.h"
#include "plugins/zvr/git/zvr_git_repo.h"
#include "plugins/zvr/git/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/zvr_git_helpers.h"
#include "plugins/zvr/git/zvr_push_outcomes.h"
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

    // Backend id "org.ostrel.zvr.git", check-in model 2, capability group 2
    // alone, and the session scope and sign-in challenge functions, which
    // look at the Hello they are given and nothing else.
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
    // The lifecycle store reads the session, the repository, the remote, the
    // claims store and the team-library service of the backend that owns it.
    friend class ZVR_GIT_LIFECYCLE;

    // The request gate: refuses a Hello that names no usable working tree
    // (code 16 for an empty or relative root without a locator, code 10 for
    // a root outside any working tree) and, while no Hello with a local root
    // is bound, rewrites the announced capabilities for the one it lets pass.
    std::optional<veapi::workspace::WorkspaceError>
    gateRequest( const std::string& aType, const veapi::zvr::ZvrRequest& aRequest );

    // The body (request, reply or state) -> WorkspaceError under the
    // repository mutex, on an open workspace (else code 10 "The workspace has
    // no git working tree yet") and only when the request is not cancelled
    // yet (else code 15). The mutex is released on every path.
    template<typename BODY_FN>
    auto withRepo( BODY_FN aBody );

    // The body, then the item's lock event keyed by the request's
    // idempotency id after code 1 when there is a claims store and a
    // publisher (for a check-out only when it claims). Used inside withRepo,
    // so the event goes out under the repository mutex.
    template<typename BODY_FN>
    auto echoes( BODY_FN aBody );

    // Publishes the item's lock event; comes with the lock events.
    void publishLockEvent( const std::string& aItemId, const std::string& aIdempotencyId );

    // Opens the session's working tree on first use; true once open, and
    // for the rest of the process. Called with the repository mutex held.
    bool ensureOpen();

    // The lifecycle hooks' way to the store: under the repository mutex,
    // code 15 when the request is cancelled, else the function's answer.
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

    // One entry per requested path, in order: the item and the last commit
    // that changed it; an empty entry for a path that names no tracked file.
    // Code 16 for a path that is no relative path under the workspace.
    veapi::workspace::WorkspaceError locateItems( const veapi::zvr::LocateItemsRequest& aRequest,
                                                  veapi::zvr::LocateItemsReply&         aReply );

    veapi::workspace::WorkspaceError
    listLocalChanges( const veapi::zvr::ListLocalChangesRequest& aRequest,
                      veapi::zvr::ListLocalChangesReply&         aReply );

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
};


// The journal scope of a session: "git-source:" + the canonical locator
// without a local root; "git:" + the working folder of the repository that
// holds the root (so every sub-folder shares it); else "git:" + the root
// with a separator appended.
std::string idempotencyScopeOf( const veapi::zvr::Hello& aHello );

// The credentials a session's remote asks for at Hello: none for a local
// remote or none at all; else the four fields with the realm and the user
// name of the URL.
std::optional<veapi::workspace::AuthChallenge> authChallengeOf( const veapi::zvr::Hello& aHello );

// The four fields of every sign-in challenge ("username", "password",
// "ssh_key_path", "ssh_passphrase"), the suggested user name, and the label
// "Passphrase" on the password when asked for; no realm.
veapi::workspace::AuthChallenge ZvrAuthChallenge( const std::string& aSuggestedUser,
                                                  bool               aPassphraseLabel );


template<typename BODY_FN>
auto ZVR_GIT_BACKEND::withRepo( BODY_FN aBody )
{
    return [this, body = std::move( aBody )]( const auto& aRequest,
                                              auto& aOut ) -> veapi::workspace::WorkspaceError {
        std::lock_guard lock( repoMutex );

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
