// The round trip of a PingRequest through the real server (envelope,
// dispatch, reply) beside a raw nng request/reply echo over the same transport.

#include <benchmark/benchmark.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <filesystem>
#include <thread>
#include <unistd.h>

#include "bench/support/bench_ratio.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "tools/zvr-client/zvr_client.h"

namespace
{

// Measures a ping through the full server and, as the floor for it, a bare nng echo over the same
// kind of local socket. Both benchmarks take their address from here; the process id and the name
// keep their sockets apart. The echo sends a serialized envelope with the same id, token and
// payload type as the ping, so the ratio shows what the server adds to the transport.
std::string ipcAddress( const char* name )
{
    return "ipc:///tmp/ostrel-bench-" + std::to_string( getpid() ) + "-" + name + ".ipc";
}

void BM_PingThroughServer( benchmark::State& state )
{
    ZVR_BACKEND_SERVER server;
    server.setToken( "bench-token" );
    server.registerBuiltins();
    const std::string address = ipcAddress( "ping" );
    if( !server.listen( address, 4 ) )
    {
        state.SkipWithError( "cannot listen" );
        return;
    }
    ZVR_CLIENT client;
    // The same token as the server's; the echo envelope repeats it so that the message sizes
    // agree.
    client.SetToken( "bench-token" );
    client.Connect( address );
    veapi::zvr::PingRequest ping;
    for( auto _ : state )
    {
        auto reply = client.Call( ping, "bench-1" );
        if( !reply || reply->error().code() != veapi::workspace::OK )
        {
            state.SkipWithError( "ping failed" );
            break;
        }
    }
    server.close();
}

// The same transport with nothing but an echo behind it.
void BM_RawEcho( benchmark::State& state )
{
    const std::string address = ipcAddress( "echo" );
    nng_socket        rep, req;
    nng_rep0_open( &rep );
    nng_listen( rep, address.c_str(), nullptr, 0 );
    // Answers each request with the message it received, until closing the socket makes the
    // receive fail and ends the thread.
    std::thread echo( [rep] {
        for( ;; )
        {
            nng_msg* msg = nullptr;
            if( nng_recvmsg( rep, &msg, 0 ) != 0 )
                return;
            // A successful send takes over the message; after a failed one it still belongs to
            // this thread and has to be freed.
            if( nng_sendmsg( rep, msg, 0 ) != 0 )
                nng_msg_free( msg );
        }
    } );
    nng_req0_open( &req );
    // Dialling without flags waits for the connection, so the listener must already be there.
    nng_dial( req, address.c_str(), nullptr, 0 );

    // A request of the same size as the envelope of a ping.
    veapi::zvr::ZvrRequest envelope;
    envelope.set_request_id( "bench-1" );
    envelope.set_channel_token( "bench-token" );
    envelope.mutable_payload()->PackFrom( veapi::zvr::PingRequest{} );
    const std::string bytes = envelope.SerializeAsString();

    for( auto _ : state )
    {
        // Without the allocation flag nng copies the bytes, so one string serves all iterations;
        // the cast only satisfies the parameter type.
        nng_send( req, const_cast<char*>( bytes.data() ), bytes.size(), 0 );
        char*  buf = nullptr;
        size_t len = 0;
        // nng allocates the reply buffer, which must be returned with its length. The reply is
        // awaited before the next send because a new request would cancel the open one.
        nng_recv( req, &buf, &len, NNG_FLAG_ALLOC );
        nng_free( buf, len );
    }
    nng_close( req );
    // Must come before the join: closing this socket is what ends the echo thread's loop.
    nng_close( rep );
    echo.join();
}

} // namespace

BENCHMARK( BM_PingThroughServer )->UseRealTime()->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_RawEcho )->UseRealTime()->Unit( benchmark::kMicrosecond );
OSTREL_BENCH_RATIO( "PingRequest through the server / raw nng echo",
                    "BM_PingThroughServer/real_time", "BM_RawEcho/real_time" );
