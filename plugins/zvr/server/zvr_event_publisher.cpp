#include "plugins/zvr/server/zvr_event_publisher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "plugins/zvr/server/zvr_socket_close.h"
#include "veapi/zvr.pb.h"

namespace
{

constexpr size_t   MAX_EVENT_BYTES = 16777216;
constexpr int      EXCHANGE_TIMEOUT_MS = 2000;
constexpr auto     RETRY_DELAY = std::chrono::milliseconds( 200 );
constexpr auto     LATE_REPLY_GRACE = std::chrono::milliseconds( 100 );
constexpr uint32_t PROGRESS_EVENT_TYPE = 14;

} // namespace

struct ZVR_EVENT_PUBLISHER::QUEUED_EVENT
{
    uint64_t    seq = 0;
    std::string bytes; // serialised PublishEvent
    std::string key;   // progress only
    std::string phase; // progress only
};

struct ZVR_EVENT_PUBLISHER::QUEUE
{
    nng_socket                      socket = NNG_SOCKET_INITIALIZER;
    nng_aio*                        aio = nullptr;
    std::atomic<bool>               running{ false };
    std::mutex                      mutex;
    std::condition_variable         cond;
    std::deque<QUEUED_EVENT>        events;
    std::map<std::string, uint64_t> lastSeq; // per workspace id
    std::thread                     sender;
    // nng 1.5 can hang for good when a request socket is closed while a reply
    // arrives on it. So Stop cancels the operation in progress instead of
    // closing under it, and closes the socket only once the sender has ended;
    // this mutex orders the start of an operation against that cancel.
    std::mutex ioMutex;
    bool       ioPending = false;

    // Starts an operation on the I/O object and waits for it; false once stopping.
    bool run( void ( *operation )( nng_socket, nng_aio* ) )
    {
        {
            std::lock_guard<std::mutex> lock( ioMutex );
            if( !running )
                return false;
            operation( socket, aio );
            ioPending = true;
        }
        nng_aio_wait( aio );
        std::lock_guard<std::mutex> lock( ioMutex );
        ioPending = false;
        return true;
    }
};

ZVR_EVENT_PUBLISHER::ZVR_EVENT_PUBLISHER( std::string token ) :
        m_token( std::move( token ) ),
        m_queue( std::make_unique<QUEUE>() )
{
}

ZVR_EVENT_PUBLISHER::~ZVR_EVENT_PUBLISHER()
{
    Stop();
}

bool ZVR_EVENT_PUBLISHER::Start( const std::string& address )
{
    QUEUE& q = *m_queue;
    if( q.running )
        return true;

    nng_socket socket = NNG_SOCKET_INITIALIZER;
    if( nng_req0_open( &socket ) != 0 )
        return false;

    nng_aio* aio = nullptr;
    if( nng_socket_set_size( socket, NNG_OPT_RECVMAXSZ, MAX_EVENT_BYTES ) != 0
        // The client may not be listening yet: nng keeps dialling in the background.
        || nng_dial( socket, address.c_str(), nullptr, NNG_FLAG_NONBLOCK ) != 0
        || nng_aio_alloc( &aio, nullptr, nullptr ) != 0 )
    {
        nng_close( socket );
        return false;
    }

    q.socket = socket;
    q.aio = aio;
    q.running.exchange( true );
    q.sender = std::thread( [this] { sendLoop(); } );
    return true;
}

void ZVR_EVENT_PUBLISHER::Stop()
{
    QUEUE& q = *m_queue;
    bool   interrupted = false;
    {
        std::lock_guard<std::mutex> lock( q.ioMutex );
        if( !q.running.exchange( false ) )
            return;
        // Ends a send or a wait for an acknowledgement that is in progress.
        interrupted = q.ioPending;
        nng_aio_cancel( q.aio );
    }
    {
        // Taking the mutex orders the wake-up after any waiter's predicate check.
        std::lock_guard<std::mutex> lock( q.mutex );
    }
    q.cond.notify_all();
    if( q.sender.joinable() )
        q.sender.join();

    // An acknowledgement of the interrupted exchange may be on its way: let it
    // land (and be discarded) before the socket closes.
    if( interrupted )
        std::this_thread::sleep_for( LATE_REPLY_GRACE );
    // One that lands later still can make nng's close wait for ever: bounded.
    ZvrCloseSocketWithin( q.socket, ZVR_SOCKET_CLOSE_LIMIT, "events socket" );
    nng_aio_free( q.aio );
    q.aio = nullptr;
    q.socket = NNG_SOCKET_INITIALIZER;
}

bool ZVR_EVENT_PUBLISHER::Publish( const veapi::workspace::EventEnvelope& event,
                                   const std::string&                     key )
{
    if( event.type() == PROGRESS_EVENT_TYPE )
        return publishProgress( event, key );

    QUEUE& q = *m_queue;
    if( !q.running )
        return false;

    veapi::zvr::PublishEvent message;
    message.set_channel_token( m_token );
    *message.mutable_event() = event;
    if( !key.empty() )
        message.mutable_event()->set_key( key );

    {
        std::lock_guard<std::mutex> lock( q.mutex );
        // Looked at again under the mutex: nothing may be queued behind a stop.
        if( !q.running )
            return false;
        // Numbering and queueing under one hold keeps queue order and number order equal.
        uint64_t&      last = q.lastSeq[event.workspace_id()];
        const uint64_t seq = last + 1;
        message.mutable_event()->set_seq( seq );

        std::string bytes;
        if( !message.SerializeToString( &bytes ) || bytes.size() > MAX_EVENT_BYTES )
            return false;

        last = seq;
        q.events.push_back( QUEUED_EVENT{ seq, std::move( bytes ), {}, {} } );
    }
    q.cond.notify_all();
    return true;
}

bool ZVR_EVENT_PUBLISHER::publishProgress( const veapi::workspace::EventEnvelope& event,
                                           const std::string&                     key )
{
    QUEUE& q = *m_queue;
    if( !q.running || key.empty() )
        return false;

    veapi::zvr::PublishEvent message;
    message.set_channel_token( m_token );
    *message.mutable_event() = event;
    message.mutable_event()->set_key( key );
    message.mutable_event()->set_seq( 0 );

    QUEUED_EVENT entry{ 0, {}, key, event.progress().phase() };
    if( !message.SerializeToString( &entry.bytes ) || entry.bytes.size() > MAX_EVENT_BYTES )
        return false;

    {
        std::lock_guard<std::mutex> lock( q.mutex );
        if( !q.running )
            return false;
        // Only the newest report of one request matters: a waiting report of the
        // same phase is replaced where it stands, so a slow client costs one send.
        auto last = std::find_if( q.events.rbegin(), q.events.rend(),
                                  [&]( const QUEUED_EVENT& queued ) { return queued.key == key; } );
        if( last != q.events.rend() && last->phase == entry.phase )
            *last = std::move( entry );
        else
            q.events.push_back( std::move( entry ) );
    }
    q.cond.notify_all();
    return true;
}

namespace
{

enum class EXCHANGE
{
    ACKNOWLEDGED,
    FAILED,
    NO_MESSAGE
};

// One send of an event and the wait for its acknowledgement.
EXCHANGE exchangeOnce( ZVR_EVENT_PUBLISHER::QUEUE& q, const std::string& bytes,
                       const std::string& token, uint64_t seq )
{
    nng_aio* aio = q.aio;
    nng_msg* request = nullptr;
    if( nng_msg_alloc( &request, bytes.size() ) != 0 )
        return EXCHANGE::NO_MESSAGE;
    if( !bytes.empty() )
        std::memcpy( nng_msg_body( request ), bytes.data(), bytes.size() );

    nng_aio_set_timeout( aio, EXCHANGE_TIMEOUT_MS );
    nng_aio_set_msg( aio, request );
    if( !q.run( nng_send_aio ) )
    {
        nng_msg_free( request );
        return EXCHANGE::FAILED;
    }
    if( nng_aio_result( aio ) != 0 )
    {
        nng_msg_free( request );
        return EXCHANGE::FAILED;
    }

    if( !q.run( nng_recv_aio ) )
        return EXCHANGE::FAILED;
    if( nng_aio_result( aio ) != 0 )
        return EXCHANGE::FAILED;

    nng_msg*                    reply = nng_aio_get_msg( aio );
    veapi::zvr::PublishEventAck ack;
    const bool                  parsed =
            ack.ParseFromArray( nng_msg_body( reply ), static_cast<int>( nng_msg_len( reply ) ) );
    nng_msg_free( reply );
    const bool acknowledged = parsed && ack.channel_token() == token && ack.seq() == seq;
    return acknowledged ? EXCHANGE::ACKNOWLEDGED : EXCHANGE::FAILED;
}

} // namespace

void ZVR_EVENT_PUBLISHER::sendLoop()
{
    QUEUE& q = *m_queue;
    for( ;; )
    {
        QUEUED_EVENT entry;
        {
            std::unique_lock<std::mutex> lock( q.mutex );
            q.cond.wait( lock, [&] { return !q.running || !q.events.empty(); } );
            if( q.events.empty() )
                return;
            entry = std::move( q.events.front() );
            q.events.pop_front();
        }
        deliver( entry );
    }
}

void ZVR_EVENT_PUBLISHER::deliver( const QUEUED_EVENT& entry )
{
    QUEUE&     q = *m_queue;
    const bool progress = !entry.key.empty();
    bool       failedBefore = false;

    while( q.running )
    {
        const EXCHANGE outcome = exchangeOnce( q, entry.bytes, m_token, entry.seq );
        if( outcome == EXCHANGE::ACKNOWLEDGED )
            return;
        if( outcome == EXCHANGE::NO_MESSAGE )
        {
            // Out of memory is not the client's fault: not a failed attempt.
            waitBeforeRetry();
            continue;
        }

        if( progress )
        {
            if( failedBefore || newerProgressQueued( entry ) )
                return;
            failedBefore = true;
        }
        waitBeforeRetry();
    }
}

bool ZVR_EVENT_PUBLISHER::newerProgressQueued( const QUEUED_EVENT& entry )
{
    QUEUE&                      q = *m_queue;
    std::lock_guard<std::mutex> lock( q.mutex );
    return std::any_of( q.events.begin(), q.events.end(), [&]( const QUEUED_EVENT& queued ) {
        return !queued.key.empty() && queued.key == entry.key && queued.phase == entry.phase;
    } );
}

void ZVR_EVENT_PUBLISHER::waitBeforeRetry()
{
    QUEUE&                       q = *m_queue;
    std::unique_lock<std::mutex> lock( q.mutex );
    // Stop wakes the condition, so a stopping publisher does not sit out the delay.
    q.cond.wait_for( lock, RETRY_DELAY, [&] { return !q.running; } );
}
