#include "plugins/zvr/server/zvr_socket_close.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "plugins/zvr/server/zvr_trace.h"

namespace
{

struct CLOSING
{
    std::mutex              mutex;
    std::condition_variable done;
    bool                    closed = false;
};

} // namespace

bool ZvrCloseSocketWithin( nng_socket socket, std::chrono::milliseconds limit, const char* name )
{
    // nng 1.5 can wait for ever in a close: when an ipc pipe is closed in the
    // moment its reader has taken a message's length and not yet asked for the
    // body, the transport asks on a stopped operation, nothing ever finishes
    // the pipe's receive, and the close waits for that pipe to go. Nothing
    // outside nng can end that wait, so the close gets a thread of its own and
    // the caller only waits as long as a close ought to take.
    auto        closing = std::make_shared<CLOSING>();
    std::thread closer;
    try
    {
        closer = std::thread( [socket, closing] {
            nng_close( socket );
            std::lock_guard lock( closing->mutex );
            closing->closed = true;
            closing->done.notify_all();
        } );
    }
    catch( const std::system_error& )
    {
        // No thread to spare: the close can only be made here.
        nng_close( socket );
        return true;
    }

    std::unique_lock lock( closing->mutex );
    const bool closed = closing->done.wait_for( lock, limit, [&] { return closing->closed; } );
    lock.unlock();
    if( closed )
    {
        closer.join();
        return true;
    }
    closer.detach();
    ZvrTrace( "the %s did not close within %lld ms; its close is left to the end of the process",
              name, static_cast<long long>( limit.count() ) );
    return false;
}
