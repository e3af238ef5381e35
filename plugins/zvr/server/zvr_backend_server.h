#pragma once
// The request side of the ZVR protocol: one reply socket, four workers, the
// envelope and token checks, session binding, dispatch through the typed
// handler registry, and the journal for requests with an idempotency id.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>

#include "plugins/zvr/server/zvr_types.h"
#include "veapi/workspace.pb.h"
#include "veapi/zvr.pb.h"

class ZVR_EVENT_PUBLISHER;
class ZVR_IDEMPOTENCY_STORE;
struct ZVR_SERVER_OPTIONS;
struct nng_msg;

// What a workspace backend tells the server about itself.
struct ZVR_BACKEND_DESCRIPTOR
{
    veapi::workspace::BackendInfo  info;
    veapi::workspace::Capabilities capabilities;
    // Names the journal of a session; never empty for a usable backend.
    std::function<std::string( const veapi::zvr::Hello& )> idempotencyScope;
    // The credentials a session's remote asks for, if any.
    std::function<std::optional<veapi::workspace::AuthChallenge>( const veapi::zvr::Hello& )>
            authChallenge;
};

class ZVR_BACKEND_SERVER
{
public:
    using REQUEST_GATE = std::function<std::optional<veapi::workspace::WorkspaceError>(
            const std::string& type, const veapi::zvr::ZvrRequest& request )>;

    struct HANDLER_ENTRY
    {
        std::function<void( const google::protobuf::Any&, const std::string& state,
                            veapi::zvr::ZvrResponse& )>
                                                                   handler;
        std::function<std::string( const google::protobuf::Any& )> idempotencyKey;
        std::function<bool( const google::protobuf::Any&, std::string& state,
                            veapi::zvr::ZvrResponse& )>
                snapshot;
        std::function<ZVR_RECOVERY( const google::protobuf::Any&, const std::string& state,
                                    veapi::zvr::ZvrResponse& )>
                recover;
    };

    template<typename REQ, typename REP>
    using HANDLER = std::function<veapi::workspace::WorkspaceError( const REQ&, REP& )>;
    template<typename REQ, typename REP>
    using STATE_HANDLER = std::function<veapi::workspace::WorkspaceError(
            const REQ&, const std::string& state, REP& )>;
    template<typename REQ>
    using SNAPSHOT =
            std::function<veapi::workspace::WorkspaceError( const REQ&, std::string& state )>;
    template<typename REQ, typename REP>
    using RECOVER = std::function<ZVR_RECOVERY( const REQ&, const std::string& state, REP&,
                                                veapi::workspace::WorkspaceError& )>;

    ZVR_BACKEND_SERVER();
    ~ZVR_BACKEND_SERVER();
    ZVR_BACKEND_SERVER( const ZVR_BACKEND_SERVER& ) = delete;
    ZVR_BACKEND_SERVER& operator=( const ZVR_BACKEND_SERVER& ) = delete;

    // Runs the process's serving life on the calling thread and answers the
    // exit code: 2 without a control address; 3 without a data folder, or when
    // the publisher cannot start or the control address cannot be listened
    // on; 0 after an orderly stop (a signal, the watched parent's end or an
    // answered ByeRequest), and also when the watched parent has already ended.
    int Run( const ZVR_SERVER_OPTIONS& options, const ZVR_BACKEND_DESCRIPTOR& descriptor,
             ZVR_EVENT_PUBLISHER* publisher );

    void                   SetDescriptor( const ZVR_BACKEND_DESCRIPTOR& descriptor );
    ZVR_BACKEND_DESCRIPTOR CurrentDescriptor() const;
    veapi::zvr::Hello      SessionHello() const;
    void                   SetRequestGate( REQUEST_GATE gate );
    // Work the run function does last, after the server has closed and before
    // it answers: threads that requests of the workspace left running are
    // joined there. The program's entry sets it, before Run.
    void SetShutdownWork( std::function<void()> work );

    // Registration happens before the server listens; a later registration of
    // a type replaces the earlier entry whole.
    template<typename REQ, typename REP>
    void RegisterHandler( HANDLER<REQ, REP> handler );
    template<typename REQ, typename REP>
    void registerTokenHandler( STATE_HANDLER<REQ, REP> handler );
    template<typename REQ, typename REP>
    void RegisterRecovery( SNAPSHOT<REQ> snapshot, RECOVER<REQ, REP> recover );

    // Listens on the address (an ipc endpoint for its owner alone) and starts
    // max(workers, 1) workers, one per nng context, and a watcher that
    // listens anew whenever the listener stops handing connections on. True
    // also when already listening; false, with nothing left open and the
    // reason in `failure` when given, when a step fails, and also when
    // something already answers on the address ("address in use").
    bool listen( const std::string& address, int workers, std::string* failure = nullptr );
    // Sets the cancellation flag of every request in flight, ends and joins the
    // workers, then closes the socket, waiting at most a second for nng (a close
    // nng never finishes is left behind, traced). Does nothing when not listening.
    void close();
    bool IsRunning() const;
    // Waits up to `ms` milliseconds for a worker to answer a ByeRequest; true
    // once one has been answered.
    bool waitForStop( int ms );

    // Configuration the run function does; exposed for in-process tests.
    void setToken( const std::string& token ) { m_token = token; }
    void setIdempotencyRoot( const std::filesystem::path& root ) { m_idempotencyRoot = root; }
    void setPublisher( ZVR_EVENT_PUBLISHER* publisher ) { m_publisher = publisher; }
    void registerBuiltins();

    // One request through the whole road, as a worker serves it: the reply
    // holds the outcome, INTERNAL_ERROR "Handler raised an exception" when any
    // exception left the handler, the gate or the journal, with the reason as
    // detail (and traced) for a ZVR_OUTCOME_UNKNOWN.
    void handle( const veapi::zvr::ZvrRequest& request, veapi::zvr::ZvrResponse& reply );

    // Binds the session to the Hello's workspace and opens its journal. OK, also
    // for a repeat of the bound workspace; PROTOCOL_ERROR for another workspace;
    // INTERNAL_ERROR when the backend names no journal scope or the journal
    // cannot be opened, and the session then stays unbound.
    veapi::workspace::WorkspaceError bindSession( const veapi::zvr::Hello& hello );
    // Raises the cancellation flag of every request in flight with that id;
    // an id not in flight changes nothing.
    void cancelRequest( const std::string& requestId );

    struct LISTENER;

private:
    int  startServing( const ZVR_SERVER_OPTIONS& options, const ZVR_BACKEND_DESCRIPTOR& descriptor,
                       ZVR_EVENT_PUBLISHER* publisher );
    void shutDown( ZVR_EVENT_PUBLISHER* publisher );

    void        serveContext( size_t index );
    std::string answer( nng_msg* received );
    void        noteGoodbyeAnswered();

    void dispatch( const veapi::zvr::ZvrRequest& request, veapi::zvr::ZvrResponse& reply );
    // Fills the reply anew for a request whose handler raised: its request id,
    // the token only when the request's matched, and INTERNAL_ERROR "Handler
    // raised an exception" with the detail.
    void failRaised( const veapi::zvr::ZvrRequest& request, veapi::zvr::ZvrResponse& reply,
                     const std::string& detail ) const;
    const HANDLER_ENTRY* admit( const veapi::zvr::ZvrRequest& request,
                                veapi::zvr::ZvrResponse& reply, std::string& type );
    void                 runEntry( const HANDLER_ENTRY& entry, const std::string& type,
                                   const google::protobuf::Any& payload, veapi::zvr::ZvrResponse& reply );
    void                 storeEntry( const std::string& type, HANDLER_ENTRY entry );
    HANDLER_ENTRY*       findEntry( const std::string& type );

    veapi::workspace::WorkspaceError handleHello( const veapi::zvr::Hello& hello,
                                                  veapi::zvr::HelloReply&  reply );
    veapi::workspace::WorkspaceError
    handleGetPendingChange( const veapi::zvr::GetPendingChangeRequest& request,
                            veapi::zvr::GetPendingChangeReply&         reply );

    std::string                            m_token;
    std::filesystem::path                  m_idempotencyRoot;
    std::mutex                             m_sessionMutex;
    std::atomic<bool>                      m_sessionBound{ false };
    mutable std::mutex                     m_stateMutex;
    ZVR_BACKEND_DESCRIPTOR                 m_descriptor;
    veapi::zvr::Hello                      m_hello;
    std::map<std::string, HANDLER_ENTRY>   m_handlers;
    REQUEST_GATE                           m_gate;
    std::function<void()>                  m_shutdownWork;
    std::atomic<bool>                      m_byeAnswered{ false };
    ZVR_EVENT_PUBLISHER*                   m_publisher = nullptr;
    std::shared_ptr<ZVR_IDEMPOTENCY_STORE> m_journal;
    std::unique_ptr<LISTENER>              m_listener;
};

// Compares channel tokens in time that does not depend on where they differ.
bool ZvrTokensEqual( const std::string& a, const std::string& b );

namespace zvr_detail
{

template<typename REQ>
bool unpack( const google::protobuf::Any& payload, REQ& request )
{
    return payload.UnpackTo( &request );
}

template<typename REP>
void packReply( const REP& reply, veapi::zvr::ZvrResponse& response )
{
    if( !response.mutable_payload()->PackFrom( reply ) )
        throw std::runtime_error( "reply could not be serialized" );
}

void failMalformedPayload( veapi::zvr::ZvrResponse& response );

// Blocks that grow to a megabyte: the default's eight kilobytes make a large
// reply thousands of allocations.
inline google::protobuf::ArenaOptions replyArenaOptions()
{
    google::protobuf::ArenaOptions options;
    options.max_block_size = 1 << 20;
    return options;
}

} // namespace zvr_detail

template<typename REQ, typename REP>
void ZVR_BACKEND_SERVER::RegisterHandler( HANDLER<REQ, REP> handler )
{
    registerTokenHandler<REQ, REP>(
            [handler = std::move( handler )]( const REQ& request, const std::string&, REP& reply ) {
                return handler( request, reply );
            } );
}

template<typename REQ, typename REP>
void ZVR_BACKEND_SERVER::registerTokenHandler( STATE_HANDLER<REQ, REP> handler )
{
    HANDLER_ENTRY entry;
    entry.handler = [handler = std::move( handler )]( const google::protobuf::Any& payload,
                                                      const std::string&           state,
                                                      veapi::zvr::ZvrResponse&     response ) {
        REQ request;
        if( !zvr_detail::unpack( payload, request ) )
        {
            zvr_detail::failMalformedPayload( response );
            return;
        }
        // A reply of a hundred thousand items is as many small messages and
        // strings: an arena makes each a bump of a pointer and frees them all
        // at once.
        google::protobuf::Arena arena( zvr_detail::replyArenaOptions() );
        REP&                    reply = *google::protobuf::Arena::CreateMessage<REP>( &arena );
        const veapi::workspace::WorkspaceError error = handler( request, state, reply );
        *response.mutable_error() = error;
        if( error.code() == veapi::workspace::OK )
            zvr_detail::packReply( reply, response );
    };

    const google::protobuf::FieldDescriptor* idField =
            REQ::descriptor()->FindFieldByName( "idempotency_id" );
    if( idField && idField->type() == google::protobuf::FieldDescriptor::TYPE_STRING
        && !idField->is_repeated() )
    {
        entry.idempotencyKey = [idField]( const google::protobuf::Any& payload ) -> std::string {
            REQ request;
            if( !zvr_detail::unpack( payload, request ) )
                return {};
            return request.GetReflection()->GetString( request, idField );
        };
    }
    storeEntry( REQ::descriptor()->full_name(), std::move( entry ) );
}

template<typename REQ, typename REP>
void ZVR_BACKEND_SERVER::RegisterRecovery( SNAPSHOT<REQ> snapshot, RECOVER<REQ, REP> recover )
{
    HANDLER_ENTRY* entry = findEntry( REQ::descriptor()->full_name() );
    if( !entry )
        return;
    entry->snapshot = [snapshot = std::move( snapshot )]( const google::protobuf::Any& payload,
                                                          std::string&                 state,
                                                          veapi::zvr::ZvrResponse&     response ) {
        REQ request;
        if( !zvr_detail::unpack( payload, request ) )
        {
            zvr_detail::failMalformedPayload( response );
            return false;
        }
        *response.mutable_error() = snapshot( request, state );
        return response.error().code() == veapi::workspace::OK;
    };
    entry->recover = [recover = std::move( recover )]( const google::protobuf::Any& payload,
                                                       const std::string&           state,
                                                       veapi::zvr::ZvrResponse&     response ) {
        REP                              reply;
        veapi::workspace::WorkspaceError error;
        REQ                              request;
        if( !zvr_detail::unpack( payload, request ) )
        {
            zvr_detail::failMalformedPayload( response );
            return ZVR_RECOVERY_UNDECIDED;
        }
        const ZVR_RECOVERY outcome = recover( request, state, reply, error );
        if( outcome == ZVR_RECOVERY_APPLIED )
        {
            response.mutable_error()->set_code( veapi::workspace::OK );
            zvr_detail::packReply( reply, response );
        }
        else if( outcome == ZVR_RECOVERY_UNDECIDED )
        {
            *response.mutable_error() = error;
        }
        return outcome;
    };
}
