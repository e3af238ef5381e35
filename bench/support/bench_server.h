#pragma once
// Server programs for benchmarks that talk to a real server on the loopback
// interface: started at a free port, waited for until they take connections,
// and stopped with the object.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel_bench
{

// A port nothing listens on at this moment on 127.0.0.1.
int FreePort();

class BENCH_SERVER
{
public:
    // Runs the program `aArgv( port )` names (argv[0] a path) with its
    // standard error in `aLog`, trying another free port when it ends before
    // it takes connections. Running() is false when no attempt came up.
    BENCH_SERVER( const std::function<std::vector<std::string>( int )>& aArgv,
                  const std::filesystem::path&                          aLog );

    // SIGTERM, then waits for the program to end.
    ~BENCH_SERVER();

    BENCH_SERVER( const BENCH_SERVER& ) = delete;
    BENCH_SERVER& operator=( const BENCH_SERVER& ) = delete;

    bool Running() const { return m_pid > 0; }
    int  Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int   m_port = 0;
};

// `git daemon --enable=receive-pack` serving the folder's repositories.
std::vector<std::string> GitDaemonArgs( const std::filesystem::path& aServed, int aPort );

} // namespace ostrel_bench
