// The requests that belong to the protocol itself rather than to a workspace.

#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_request_context.h"

using veapi::workspace::WorkspaceError;
namespace zvr = veapi::zvr;

// Answers the protocol's own requests by registering one handler per request type. Hello does the
// real work: it checks the version, binds the session, then fills the reply from the current
// descriptor. The other handlers answer directly or pass a request id on for cancelling. Handlers
// that capture this must not run after the server object is gone.
void ZVR_BACKEND_SERVER::registerBuiltins()
{
    RegisterHandler<zvr::Hello, zvr::HelloReply>(
            [this]( const zvr::Hello& hello, zvr::HelloReply& reply ) {
                return handleHello( hello, reply );
            } );

    RegisterHandler<zvr::GetCapabilitiesRequest, zvr::GetCapabilitiesReply>(
            [this]( const zvr::GetCapabilitiesRequest&, zvr::GetCapabilitiesReply& reply ) {
                *reply.mutable_capabilities() = CurrentDescriptor().capabilities;
                return ZvrOk();
            } );

    RegisterHandler<zvr::PingRequest, zvr::PingReply>(
            []( const zvr::PingRequest&, zvr::PingReply& ) { return ZvrOk(); } );

    // Captures no server: the bye is noted through a call that needs no instance, and the handler
    // still returns OK.
    RegisterHandler<zvr::ByeRequest, zvr::ByeReply>( []( const zvr::ByeRequest&, zvr::ByeReply& ) {
        markByeRequested();
        return ZvrOk();
    } );

    RegisterHandler<zvr::CancelRequestRequest, zvr::CancelRequestReply>(
            [this]( const zvr::CancelRequestRequest& request, zvr::CancelRequestReply& ) {
                // No outcome is looked at, so the client gets OK whether or not the id matched a
                // request.
                cancelRequest( request.request_id() );
                return ZvrOk();
            } );

    RegisterHandler<zvr::GetPendingChangeRequest, zvr::GetPendingChangeReply>(
            [this]( const zvr::GetPendingChangeRequest& request,
                    zvr::GetPendingChangeReply&         reply ) {
                return handleGetPendingChange( request, reply );
            } );
}

WorkspaceError ZVR_BACKEND_SERVER::handleHello( const zvr::Hello& hello, zvr::HelloReply& reply )
{
    // Checked before binding, so a refused client binds no session. Only the major number counts:
    // 2.0 is refused, while 1.7 passes and is answered with 1.0.
    if( hello.protocol_version().major() != 1 )
        return ZvrError( veapi::workspace::PROTOCOL_ERROR, "Protocol major mismatch" );

    WorkspaceError bound = bindSession( hello );
    if( bound.code() != veapi::workspace::OK )
        return bound;

    // Read after binding: the request gate may have rewritten it for this session.
    const ZVR_BACKEND_DESCRIPTOR descriptor = CurrentDescriptor();
    reply.mutable_protocol_version()->set_major( 1 );
    reply.mutable_protocol_version()->set_minor( 0 );
    *reply.mutable_backend_info() = descriptor.info;
    *reply.mutable_capabilities() = descriptor.capabilities;
    if( descriptor.authChallenge )
    {
        // An empty result leaves auth unset in the reply, just as when the descriptor has no
        // challenge function.
        if( auto challenge = descriptor.authChallenge( hello ) )
            *reply.mutable_auth() = *challenge;
    }
    return ZvrOk();
}

WorkspaceError
ZVR_BACKEND_SERVER::handleGetPendingChange( const zvr::GetPendingChangeRequest& request,
                                            zvr::GetPendingChangeReply& )
{
    // Every change id gets NOT_FOUND, with the id in the message; the reply stays unfilled.
    return ZvrError( veapi::workspace::NOT_FOUND, "No pending change " + request.change_id() );
}
