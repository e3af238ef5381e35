#include "plugins/zvr/server/zvr_backend_server.h"

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <thread>
#include <vector>

#include "plugins/zvr/server/zvr_event_publisher.h"
#include "plugins/zvr/server/zvr_idempotency_store.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "plugins/zvr/server/zvr_socket_close.h"
#include "plugins/zvr/server/zvr_trace.h"

using veapi::workspace::WorkspaceError;
using veapi::zvr::ZvrRequest;
using veapi::zvr::ZvrResponse;

namespace
{

constexpr size_t MAX_MESSAGE_BYTES = 16777216;
constexpr auto   RETRY_PAUSE = std::chrono::milliseconds( 10 );
// How often the control listener is shown to still hand connections on, and
// how long a connection it accepted may take to reach the socket. The second
// is far beyond what a healthy listener takes, so that only a stopped one is
// ever re-created: re-creating it drops the connections it had handed on.
constexpr auto WATCH_PERIOD = std::chrono::milliseconds( 500 );
constexpr auto WATCH_PATIENCE = std::chrono::milliseconds( 2000 );

std::string requestType( const google::protobuf::Any& payload )
{
    const std::string& url = payload.type_url();
    const size_t       slash = url.rfind( '/' );
    return slash == std::string::npos ? url : url.substr( slash + 1 );
}

bool isExemptFromHello( const std::string& type )
{
    return type == veapi::zvr::Hello::descriptor()->full_name()
           || type == veapi::zvr::PingRequest::descriptor()->full_name()
           || type == veapi::zvr::ByeRequest::descriptor()->full_name()
           || type == veapi::zvr::CancelRequestRequest::descriptor()->full_name();
}

bool isIpcAddress( const std::string& address )
{
    return address.rfind( "ipc://", 0 ) == 0;
}

} // namespace

bool ZvrTokensEqual( const std::string& a, const std::string& b )
{
    const size_t           n = std::max( a.size(), b.size() );
    volatile unsigned char diff = a.size() != b.size();
    for( size_t i = 0; i < n; ++i )
    {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>( a[i] ) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>( b[i] ) : 0;
        diff = diff | static_cast<unsigned char>( x ^ y );
    }
    return diff == 0;
}

namespace zvr_detail
{
void failMalformedPayload( ZvrResponse& response )
{
    *response.mutable_error() =
            ZvrError( veapi::workspace::PROTOCOL_ERROR, "Malformed request payload" );
}
} // namespace zvr_detail

struct ZVR_BACKEND_SERVER::LISTENER
{
    struct IN_FLIGHT
    {
        std::shared_ptr<std::atomic<bool>> flag;
        int32_t                            count = 0;
    };

    nng_socket                       socket = NNG_SOCKET_INITIALIZER;
    nng_listener                     listener = NNG_LISTENER_INITIALIZER;
    std::string                      address;
    std::atomic<bool>                running{ false };
    std::vector<nng_ctx>             contexts;
    std::vector<std::thread>         workers;
    std::mutex                       inFlightMutex;
    std::map<std::string, IN_FLIGHT> inFlight;
    std::mutex                       stopMutex;
    std::condition_variable          stopCondition;

    // The watch over the listener: connections that reached the socket, the
    // watcher's own dialling socket, and its thread.
    std::atomic<uint64_t>   pipesAdded{ 0 };
    nng_socket              watchSocket = NNG_SOCKET_INITIALIZER;
    std::thread             watcher;
    std::mutex              watchMutex;
    std::condition_variable watchWake;
};

ZVR_BACKEND_SERVER::ZVR_BACKEND_SERVER() :
        m_listener( std::make_unique<LISTENER>() )
{
}

ZVR_BACKEND_SERVER::~ZVR_BACKEND_SERVER()
{
    close();
}

void ZVR_BACKEND_SERVER::SetDescriptor( const ZVR_BACKEND_DESCRIPTOR& descriptor )
{
    std::lock_guard lock( m_stateMutex );
    m_descriptor = descriptor;
}

ZVR_BACKEND_DESCRIPTOR ZVR_BACKEND_SERVER::CurrentDescriptor() const
{
    std::lock_guard lock( m_stateMutex );
    return m_descriptor;
}

veapi::zvr::Hello ZVR_BACKEND_SERVER::SessionHello() const
{
    std::lock_guard lock( m_stateMutex );
    return m_hello;
}

void ZVR_BACKEND_SERVER::SetRequestGate( REQUEST_GATE gate )
{
    m_gate = std::move( gate );
}

void ZVR_BACKEND_SERVER::SetShutdownWork( std::function<void()> work )
{
    m_shutdownWork = std::move( work );
}

void ZVR_BACKEND_SERVER::storeEntry( const std::string& type, HANDLER_ENTRY entry )
{
    m_handlers[type] = std::move( entry );
}

ZVR_BACKEND_SERVER::HANDLER_ENTRY* ZVR_BACKEND_SERVER::findEntry( const std::string& type )
{
    auto it = m_handlers.find( type );
    return it == m_handlers.end() ? nullptr : &it->second;
}

namespace
{

// The reason of a failed listen, as the start-up line tells it.
std::string listenFailure( int code )
{
    switch( code )
    {
        case NNG_EADDRINUSE:
            return "address in use";
        case NNG_ENOENT:
            return "no such folder";
        case NNG_EPERM:
            return "permission denied";
        case NNG_EADDRINVAL:
        case NNG_EINVAL:
            return "not a usable address";
        case NNG_ENOTSUP:
            return "unsupported transport";
        default:
            return nng_strerror( code );
    }
}

// True when something that speaks the request-reply protocol answers on the
// address: a dial that completes the handshake. Listening there would make
// nng test the address with a connection it drops in the middle of the
// handshake, and nng 1.5 answers such a connection by no longer accepting:
// the backend already serving there would go deaf.
bool answeredOn( const std::string& address )
{
    nng_socket probe = NNG_SOCKET_INITIALIZER;
    if( nng_req0_open( &probe ) != 0 )
        return false;
    const bool answered = nng_dial( probe, address.c_str(), nullptr, 0 ) == 0;
    ZvrCloseSocketWithin( probe, ZVR_SOCKET_CLOSE_LIMIT, "probe socket" );
    return answered;
}

void countPipe( nng_pipe, nng_pipe_ev, void* counter )
{
    static_cast<std::atomic<uint64_t>*>( counter )->fetch_add( 1 );
}

// Creates and starts the listener on the socket: 0, or nng's code with
// nothing left open.
int startListener( ZVR_BACKEND_SERVER::LISTENER& l )
{
    nng_listener listener;
    if( const int rv = nng_listener_create( &listener, l.socket, l.address.c_str() ) )
        return rv;
    // The control socket is the one door to the user's repositories and
    // credentials: an IPC endpoint is reachable by its owner alone.
    int rv = 0;
    if( isIpcAddress( l.address ) )
        rv = nng_listener_set_int( listener, NNG_OPT_IPC_PERMISSIONS, 0600 );
    if( rv == 0 )
        rv = nng_listener_start( listener, 0 );
    if( rv != 0 )
    {
        nng_listener_close( listener );
        return rv;
    }
    l.listener = listener;
    return 0;
}

// Whether a connection made now reaches the socket: the watcher dials the
// control address and waits for the listener to hand that connection (or any
// other) on. nng 1.5 stops handing connections on, for good, after one that
// closed in the middle of its handshake, while it still accepts and answers
// the handshake of new ones: a dial alone would not tell.
bool handsConnectionsOn( ZVR_BACKEND_SERVER::LISTENER& l )
{
    const uint64_t before = l.pipesAdded.load();
    nng_dialer     dialer;
    if( nng_dialer_create( &dialer, l.watchSocket, l.address.c_str() ) != 0 )
        return true; // nothing learnt; not a reason to re-create anything
    bool handedOn = false;
    if( nng_dialer_start( dialer, 0 ) == 0 )
    {
        const auto end = std::chrono::steady_clock::now() + WATCH_PATIENCE;
        while( !( handedOn = l.pipesAdded.load() != before ) && l.running.load()
               && std::chrono::steady_clock::now() < end )
            std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
    }
    nng_dialer_close( dialer );
    return handedOn || !l.running.load();
}

// Watches the listener while the server runs and re-creates it when it no
// longer hands connections on. The connections it had handed on are dropped
// with it; their clients dial again, as nng's dialers do by themselves.
void watchListener( ZVR_BACKEND_SERVER::LISTENER& l )
{
    std::unique_lock lock( l.watchMutex );
    while( l.running.load() )
    {
        l.watchWake.wait_for( lock, WATCH_PERIOD, [&] { return !l.running.load(); } );
        if( !l.running.load() )
            break;
        lock.unlock();
        if( !handsConnectionsOn( l ) )
        {
            ZvrTrace( "the listener on %s stopped handing connections on; listening anew",
                      l.address.c_str() );
            nng_listener_close( l.listener );
            l.listener = NNG_LISTENER_INITIALIZER;
            if( const int rv = startListener( l ) )
                ZvrTrace( "cannot listen on %s again: %s", l.address.c_str(),
                          listenFailure( rv ).c_str() );
        }
        lock.lock();
    }
}

} // namespace

bool ZVR_BACKEND_SERVER::listen( const std::string& address, int workers, std::string* failure )
{
    LISTENER& l = *m_listener;
    if( l.running.load() )
        return true;
    auto fail = [&]( const std::string& why ) {
        if( failure )
            *failure = why;
        l.contexts.clear();
        if( nng_socket_id( l.watchSocket ) > 0 )
            ZvrCloseSocketWithin( l.watchSocket, ZVR_SOCKET_CLOSE_LIMIT, "watch socket" );
        l.watchSocket = NNG_SOCKET_INITIALIZER;
        if( nng_socket_id( l.socket ) > 0 )
            ZvrCloseSocketWithin( l.socket, ZVR_SOCKET_CLOSE_LIMIT, "control socket" );
        l.socket = NNG_SOCKET_INITIALIZER;
        l.listener = NNG_LISTENER_INITIALIZER;
        return false;
    };
    if( answeredOn( address ) )
        return fail( listenFailure( NNG_EADDRINUSE ) );
    if( const int rv = nng_rep0_open( &l.socket ) )
        return fail( nng_strerror( rv ) );
    if( const int rv = nng_req0_open( &l.watchSocket ) )
        return fail( nng_strerror( rv ) );
    if( const int rv = nng_socket_set_size( l.socket, NNG_OPT_RECVMAXSZ, MAX_MESSAGE_BYTES ) )
        return fail( nng_strerror( rv ) );
    if( const int rv = nng_pipe_notify( l.socket, NNG_PIPE_EV_ADD_POST, countPipe, &l.pipesAdded ) )
        return fail( nng_strerror( rv ) );
    l.address = address;
    if( const int rv = startListener( l ) )
        return fail( listenFailure( rv ) );

    const int count = std::max( workers, 1 );
    for( int i = 0; i < count; ++i )
    {
        nng_ctx ctx;
        if( const int rv = nng_ctx_open( &ctx, l.socket ) )
            return fail( nng_strerror( rv ) );
        l.contexts.push_back( ctx );
    }
    l.running.exchange( true );
    for( size_t i = 0; i < l.contexts.size(); ++i )
        l.workers.emplace_back( [this, i] { serveContext( i ); } );
    l.watcher = std::thread( [&l] { watchListener( l ); } );
    return true;
}

namespace
{

// Waits on the context for the next request: the received message, or null
// once the server stops. A failed receive while serving is tried again after
// a pause.
nng_msg* receiveRequest( ZVR_BACKEND_SERVER::LISTENER& l, nng_ctx ctx, nng_aio* aio )
{
    while( l.running.load() )
    {
        nng_ctx_recv( ctx, aio );
        nng_aio_wait( aio );
        if( nng_aio_result( aio ) == 0 )
            return nng_aio_get_msg( aio );
        if( !l.running.load() )
            break;
        std::this_thread::sleep_for( RETRY_PAUSE );
    }
    return nullptr;
}

// The reply that stands in for one that is too large to send.
std::string tooLargeReply( const ZvrResponse& reply, const ZvrRequest& request )
{
    ZvrResponse tooLarge;
    tooLarge.set_channel_token( reply.channel_token() );
    tooLarge.set_request_id( request.request_id() );
    *tooLarge.mutable_error() =
            ZvrError( veapi::workspace::INVALID_ARGUMENT, "Reply exceeds the message size limit" );
    return tooLarge.SerializeAsString();
}

// Sends the reply on the context and waits for the send; a failed send loses
// the reply. False when the server stopped before a message could be had.
bool sendReply( ZVR_BACKEND_SERVER::LISTENER& l, nng_ctx ctx, nng_aio* aio,
                const std::string& bytes )
{
    nng_msg* out = nullptr;
    while( nng_msg_alloc( &out, 0 ) != 0 )
    {
        out = nullptr;
        if( !l.running.load() )
            return false;
        std::this_thread::sleep_for( RETRY_PAUSE );
    }
    if( nng_msg_append( out, bytes.data(), bytes.size() ) != 0 )
    {
        nng_msg_free( out );
        return true;
    }
    nng_aio_set_msg( aio, out );
    nng_ctx_send( ctx, aio );
    nng_aio_wait( aio );
    if( nng_aio_result( aio ) != 0 )
        nng_msg_free( out );
    return true;
}

} // namespace

void ZVR_BACKEND_SERVER::serveContext( size_t index )
{
    LISTENER& l = *m_listener;
    nng_ctx   ctx = l.contexts[index];
    nng_aio*  aio = nullptr;
    if( nng_aio_alloc( &aio, nullptr, nullptr ) != 0 )
        return;

    while( nng_msg* received = receiveRequest( l, ctx, aio ) )
    {
        if( !sendReply( l, ctx, aio, answer( received ) ) )
            break;
        if( zvrByeRequested() )
            noteGoodbyeAnswered();
    }
    nng_aio_free( aio );
}

std::string ZVR_BACKEND_SERVER::answer( nng_msg* received )
{
    ZvrRequest request;
    const bool parsed = request.ParseFromArray( nng_msg_body( received ),
                                                static_cast<int>( nng_msg_len( received ) ) );
    nng_msg_free( received );
    zvrClearByeRequested();

    ZvrResponse reply;
    if( !parsed )
        *reply.mutable_error() =
                ZvrError( veapi::workspace::PROTOCOL_ERROR, "Malformed request envelope" );
    else
        handle( request, reply );

    std::string bytes;
    if( !reply.SerializeToString( &bytes ) || bytes.size() > MAX_MESSAGE_BYTES )
        bytes = tooLargeReply( reply, request );
    return bytes;
}

void ZVR_BACKEND_SERVER::noteGoodbyeAnswered()
{
    LISTENER&       l = *m_listener;
    std::lock_guard lock( l.stopMutex );
    m_byeAnswered.store( true );
    l.stopCondition.notify_all();
}

void ZVR_BACKEND_SERVER::handle( const ZvrRequest& request, ZvrResponse& reply )
{
    LISTENER&          l = *m_listener;
    auto               flag = std::make_shared<std::atomic<bool>>( false );
    const std::string& id = request.request_id();
    if( !id.empty() )
    {
        std::lock_guard lock( l.inFlightMutex );
        auto&           entry = l.inFlight[id];
        if( !entry.flag )
            entry.flag = flag;
        ++entry.count;
        flag = entry.flag;
        if( !l.running.load() )
            flag->exchange( true );
    }

    {
        ZVR_CANCEL_SCOPE cancelScope( flag );
        try
        {
            dispatch( request, reply );
        }
        catch( const ZVR_OUTCOME_UNKNOWN& e )
        {
            ZvrTrace( "the outcome of a request cannot be told, so its intent stays: %s",
                      e.what() );
            failRaised( request, reply, e.what() );
        }
        catch( ... )
        {
            failRaised( request, reply, std::string() );
        }
    }

    if( !id.empty() )
    {
        std::lock_guard lock( l.inFlightMutex );
        auto            it = l.inFlight.find( id );
        if( it != l.inFlight.end() && --it->second.count <= 0 )
            l.inFlight.erase( it );
    }
}

void ZVR_BACKEND_SERVER::failRaised( const ZvrRequest& request, ZvrResponse& reply,
                                     const std::string& detail ) const
{
    reply.Clear();
    reply.set_request_id( request.request_id() );
    if( ZvrTokensEqual( request.channel_token(), m_token ) )
        reply.set_channel_token( m_token );
    *reply.mutable_error() =
            ZvrError( veapi::workspace::INTERNAL_ERROR, "Handler raised an exception" );
    reply.mutable_error()->set_detail( detail );
}

void ZVR_BACKEND_SERVER::dispatch( const ZvrRequest& request, ZvrResponse& reply )
{
    std::string                type;
    const HANDLER_ENTRY* const entry = admit( request, reply, type );
    if( entry )
        runEntry( *entry, type, request.payload(), reply );
}

// The checks every request passes before its handler: the channel token, the
// Hello-first rule, a registered type and the workspace's gate. Null when the
// reply already holds the refusal.
const ZVR_BACKEND_SERVER::HANDLER_ENTRY*
ZVR_BACKEND_SERVER::admit( const ZvrRequest& request, ZvrResponse& reply, std::string& type )
{
    reply.set_request_id( request.request_id() );
    if( !m_token.empty() && !ZvrTokensEqual( request.channel_token(), m_token ) )
    {
        *reply.mutable_error() =
                ZvrError( veapi::workspace::PROTOCOL_ERROR, "Channel token mismatch" );
        return nullptr;
    }
    reply.set_channel_token( m_token );

    type = requestType( request.payload() );
    if( !m_idempotencyRoot.empty() && !m_sessionBound.load() && !isExemptFromHello( type ) )
    {
        *reply.mutable_error() = ZvrError( veapi::workspace::PROTOCOL_ERROR, "Hello first" );
        return nullptr;
    }

    const HANDLER_ENTRY* entry = findEntry( type );
    if( !entry )
    {
        ZvrTrace( "no handler for %s", type.c_str() );
        *reply.mutable_error() = ZvrErrorCode( veapi::workspace::NOT_SUPPORTED );
        return nullptr;
    }

    if( m_gate )
    {
        if( auto refusal = m_gate( type, request ) )
        {
            *reply.mutable_error() = *refusal;
            return nullptr;
        }
    }
    return entry;
}

// Runs the handler, through the session's journal when the request carries an
// idempotency id, with the request's progress reporter current.
void ZVR_BACKEND_SERVER::runEntry( const HANDLER_ENTRY& entry, const std::string& type,
                                   const google::protobuf::Any& payload, ZvrResponse& reply )
{
    std::shared_ptr<ZVR_IDEMPOTENCY_STORE> journal;
    {
        std::lock_guard lock( m_stateMutex );
        journal = m_journal;
    }

    const std::string key = entry.idempotencyKey ? entry.idempotencyKey( payload ) : std::string();

    std::shared_ptr<ZVR_REQUEST_PROGRESS> progress;
    if( m_publisher && !key.empty() )
        progress = std::make_shared<ZVR_REQUEST_PROGRESS>(
                m_publisher, SessionHello().workspace().workspace_id(), key );
    ZVR_PROGRESS_SCOPE progressScope( std::move( progress ) );

    if( !journal || key.empty() )
    {
        entry.handler( payload, std::string(), reply );
        return;
    }

    ZVR_IDEMPOTENCY_STORE::RECOVERY_HOOKS hooks;
    if( entry.snapshot && entry.recover )
    {
        hooks.snapshot = [&entry, &payload]( std::string& state, ZvrResponse& response ) {
            return entry.snapshot( payload, state, response );
        };
        hooks.recover = [&entry, &payload]( const std::string& state, ZvrResponse& response ) {
            return entry.recover( payload, state, response );
        };
    }
    journal->Execute(
            type + "/" + key, payload.value(), reply,
            [&entry, &payload, &reply]( const std::string& state ) {
                entry.handler( payload, state, reply );
            },
            hooks );
}

WorkspaceError ZVR_BACKEND_SERVER::bindSession( const veapi::zvr::Hello& hello )
{
    std::lock_guard sessionLock( m_sessionMutex );
    if( m_sessionBound.load() )
    {
        const veapi::zvr::Hello bound = SessionHello();
        if( google::protobuf::util::MessageDifferencer::Equals( bound.workspace(),
                                                                hello.workspace() ) )
            return ZvrOk();
        return ZvrError( veapi::workspace::PROTOCOL_ERROR,
                         "This session already serves another workspace" );
    }

    const ZVR_BACKEND_DESCRIPTOR descriptor = CurrentDescriptor();
    const std::string            scope =
            descriptor.idempotencyScope ? descriptor.idempotencyScope( hello ) : std::string();
    if( scope.empty() )
        return ZvrError( veapi::workspace::INTERNAL_ERROR,
                         "The workspace has no idempotency scope" );

    auto journal = std::make_shared<ZVR_IDEMPOTENCY_STORE>( m_idempotencyRoot
                                                            / ZvrJournalFolderName( scope ) );
    if( !journal->Usable() )
        return ZvrError( veapi::workspace::INTERNAL_ERROR,
                         "The idempotency journal cannot be opened" );

    {
        std::lock_guard lock( m_stateMutex );
        m_hello = hello;
        m_journal = std::move( journal );
    }
    m_sessionBound.store( true );
    return ZvrOk();
}

void ZVR_BACKEND_SERVER::cancelRequest( const std::string& requestId )
{
    LISTENER&       l = *m_listener;
    std::lock_guard lock( l.inFlightMutex );
    auto            it = l.inFlight.find( requestId );
    if( it != l.inFlight.end() )
        it->second.flag->exchange( true );
}

void ZVR_BACKEND_SERVER::close()
{
    LISTENER& l = *m_listener;
    if( !l.running.exchange( false ) )
        return;
    {
        std::lock_guard lock( l.inFlightMutex );
        for( auto& [id, entry] : l.inFlight )
            entry.flag->exchange( true );
    }
    {
        std::lock_guard lock( l.watchMutex );
        l.watchWake.notify_all();
    }
    if( l.watcher.joinable() )
        l.watcher.join();
    ZvrCloseSocketWithin( l.watchSocket, ZVR_SOCKET_CLOSE_LIMIT, "watch socket" );
    l.watchSocket = NNG_SOCKET_INITIALIZER;
    for( nng_ctx ctx : l.contexts )
        nng_ctx_close( ctx );
    for( auto& worker : l.workers )
        worker.join();
    l.workers.clear();
    l.contexts.clear();
    // Every request has been answered or dropped by now; what is left is nng's
    // own teardown, which must not be able to hold the stop for good.
    ZvrCloseSocketWithin( l.socket, ZVR_SOCKET_CLOSE_LIMIT, "control socket" );
    l.socket = NNG_SOCKET_INITIALIZER;
    l.listener = NNG_LISTENER_INITIALIZER;
}

bool ZVR_BACKEND_SERVER::IsRunning() const
{
    return m_listener->running.load();
}

bool ZVR_BACKEND_SERVER::waitForStop( int ms )
{
    LISTENER&        l = *m_listener;
    std::unique_lock lock( l.stopMutex );
    l.stopCondition.wait_for( lock, std::chrono::milliseconds( ms ),
                              [this] { return m_byeAnswered.load(); } );
    return m_byeAnswered.load();
}
