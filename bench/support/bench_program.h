#pragma once
// The real program for benchmarks that measure requests through it: started
// on a data folder of the benchmark's, with a client on its control address,
// and said goodbye to at the end.

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include <google/protobuf/arena.h>

#include "tools/zvr-client/zvr_client.h"
#include "veapi/zvr.pb.h"

namespace ostrel_bench
{

class BENCH_PROGRAM
{
public:
    // Starts the program with its sockets and data folder under `aRoot`
    // and binds its session to the workspace root (a library source's
    // session when a locator is given); Ready() tells whether both worked.
    BENCH_PROGRAM( const std::filesystem::path& aRoot, const std::string& aWorkspaceRoot,
                   const std::string& aLocator = "" );

    // Says goodbye and waits for the program to end.
    ~BENCH_PROGRAM();

    BENCH_PROGRAM( const BENCH_PROGRAM& ) = delete;
    BENCH_PROGRAM& operator=( const BENCH_PROGRAM& ) = delete;

    bool        Ready() const { return m_ready; }
    ZVR_CLIENT& Client() { return m_client; }

    // The request's reply has code 1.
    bool Succeeds( const google::protobuf::Message& aRequest );

    // The reply to the request read onto the arena, as a client of large
    // replies would read it; null without a reply of that type.
    template<typename REP>
    REP* Call( const google::protobuf::Message& aRequest, google::protobuf::Arena& aArena )
    {
        const std::optional<veapi::zvr::ZvrResponse> reply = m_client.Call( aRequest );
        REP* typed = google::protobuf::Arena::CreateMessage<REP>( &aArena );
        return reply && reply->payload().UnpackTo( typed ) ? typed : nullptr;
    }

private:
    pid_t      m_pid = -1;
    ZVR_CLIENT m_client;
    bool       m_ready = false;
};

} // namespace ostrel_bench
