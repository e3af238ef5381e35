// The seven lifecycle requests, connected to a lifecycle store. Every
// handler is a thin forwarder: it wraps one store call in a store function
// and hands it to the hooks' store access, which runs it or refuses; nothing
// here reads or changes a request, a reply or an error on the way.

#include "plugins/zvr/git/requests/zvr_lifecycle_requests.h"

#include "plugins/zvr/git/lifecycle/zvr_git_lifecycle.h"
#include "plugins/zvr/git/lifecycle/zvr_placed_parts.h"
#include "plugins/zvr/server/zvr_backend_server.h"

using veapi::workspace::WorkspaceError;

namespace
{

using WITH_STORE = decltype( ZVR_LIFECYCLE_HOOKS::withStore );

// Registers a handler that runs the store operation through `withStore`.
template<typename REQ, typename REP>
void serve( ZVR_BACKEND_SERVER& aServer, const ZVR_LIFECYCLE_HOOKS& aHooks,
            WorkspaceError ( ZVR_LIFECYCLE_STORE::*aOperation )( const REQ&, REP& ) )
{
    aServer.RegisterHandler<REQ, REP>(
            [withStore = aHooks.withStore, aOperation]( const REQ& aRequest, REP& aReply ) {
                return withStore( [&]( ZVR_LIFECYCLE_STORE& aStore ) {
                    return ( aStore.*aOperation )( aRequest, aReply );
                } );
            } );
}


// The recovery's answer when the store could be reached; 2 with the
// refusal in `aError` when it could not.
ZVR_RECOVERY recoverWith( const WITH_STORE&                                          aWithStore,
                          const std::function<ZVR_RECOVERY( ZVR_LIFECYCLE_STORE& )>& aRecover,
                          WorkspaceError&                                            aError )
{
    ZVR_RECOVERY   result = ZVR_RECOVERY_UNDECIDED;
    WorkspaceError reached = aWithStore( [&]( ZVR_LIFECYCLE_STORE& aStore ) {
        result = aRecover( aStore );
        return ZvrOk();
    } );

    if( reached.code() != veapi::workspace::OK )
    {
        aError = std::move( reached );
        return ZVR_RECOVERY_UNDECIDED;
    }

    return result;
}


// Attaches to a registered request type a snapshot that captures nothing
// and a recovery that runs the store's recovery operation.
template<typename REQ, typename REP>
void recover( ZVR_BACKEND_SERVER& aServer, const ZVR_LIFECYCLE_HOOKS& aHooks,
              ZVR_RECOVERY ( ZVR_LIFECYCLE_STORE::*aRecovery )( const REQ&, REP&,
                                                                WorkspaceError& ) )
{
    aServer.RegisterRecovery<REQ, REP>(
            []( const REQ&, std::string& ) { return ZvrOk(); },
            [withStore = aHooks.withStore, aRecovery]( const REQ& aRequest, const std::string&,
                                                       REP& aReply, WorkspaceError& aError ) {
                return recoverWith(
                        withStore,
                        [&]( ZVR_LIFECYCLE_STORE& aStore ) {
                            return ( aStore.*aRecovery )( aRequest, aReply, aError );
                        },
                        aError );
            } );
}


void serveRevisions( ZVR_BACKEND_SERVER& aServer, const ZVR_LIFECYCLE_HOOKS& aHooks )
{
    aServer.RegisterHandler<veapi::zvr::CheckPlacedPartsRequest, veapi::zvr::CheckPlacedPartsReply>(
            [withStore = aHooks.withStore]( const veapi::zvr::CheckPlacedPartsRequest& aRequest,
                                            veapi::zvr::CheckPlacedPartsReply&         aReply ) {
                return withStore( [&]( ZVR_LIFECYCLE_STORE& aStore ) {
                    return ZvrCheckPlacedParts( aStore, aRequest, aReply );
                } );
            } );
    aServer.RegisterHandler<veapi::zvr::CheckBaselineRequest, veapi::zvr::CheckBaselineReply>(
            [withStore = aHooks.withStore]( const veapi::zvr::CheckBaselineRequest& aRequest,
                                            veapi::zvr::CheckBaselineReply&         aReply ) {
                return withStore( [&]( ZVR_LIFECYCLE_STORE& aStore ) {
                    return ZvrCheckBaseline( aStore, aRequest, aReply );
                } );
            } );
}

} // namespace


void ZvrServeLifecycle( ZVR_BACKEND_SERVER& aServer, const ZVR_LIFECYCLE_HOOKS& aHooks )
{
    using namespace veapi::zvr;

    serveRevisions( aServer, aHooks );
    serve( aServer, aHooks, &ZVR_LIFECYCLE_STORE::GetLifecycleDefinition );
    serve( aServer, aHooks, &ZVR_LIFECYCLE_STORE::GetAvailableTransitions );
    serve( aServer, aHooks, &ZVR_LIFECYCLE_STORE::TransitionLifecycle );
    serve( aServer, aHooks, &ZVR_LIFECYCLE_STORE::Baseline );

    // A recovery attaches only to a type that already has its handler.
    recover( aServer, aHooks, &ZVR_LIFECYCLE_STORE::RecoverTransition );
    recover( aServer, aHooks, &ZVR_LIFECYCLE_STORE::RecoverBaseline );

    // The part release is told the state its snapshot captured in the
    // journal, "" when the request is not journaled.
    aServer.registerTokenHandler<ReleaseRevisionRequest, ReleaseRevisionReply>(
            [withStore = aHooks.withStore]( const ReleaseRevisionRequest& aRequest,
                                            const std::string&            aState,
                                            ReleaseRevisionReply&         aReply ) {
                return withStore( [&]( ZVR_LIFECYCLE_STORE& aStore ) {
                    return aStore.ReleaseRevision( aRequest, aState, aReply );
                } );
            } );
    aServer.RegisterRecovery<ReleaseRevisionRequest, ReleaseRevisionReply>(
            [withStore = aHooks.withStore]( const ReleaseRevisionRequest& aRequest,
                                            std::string&                  aState ) {
                return withStore( [&]( ZVR_LIFECYCLE_STORE& aStore ) {
                    return aStore.SnapshotRelease( aRequest, aState );
                } );
            },
            [withStore = aHooks.withStore]( const ReleaseRevisionRequest& aRequest,
                                            const std::string& aState, ReleaseRevisionReply& aReply,
                                            WorkspaceError& aError ) {
                return recoverWith(
                        withStore,
                        [&]( ZVR_LIFECYCLE_STORE& aStore ) {
                            return aStore.RecoverRelease( aRequest, aState, aReply, aError );
                        },
                        aError );
            } );
}
