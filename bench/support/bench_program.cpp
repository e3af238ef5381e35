/*
 * Starts the program as a child process, connects a client to it and binds a session with a Hello
 * request. The object is ready only when all of these worked. Cleanup depends on the process id
 * alone, so a child that started is waited for even when connecting or binding failed.
 */
#include "bench/support/bench_program.h"

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace ostrel_bench
{

BENCH_PROGRAM::BENCH_PROGRAM( const std::filesystem::path& aRoot, const std::string& aWorkspaceRoot,
                              const std::string& aLocator )
{
    const std::filesystem::path data = aRoot / "data";
    const std::string           control = "ipc://" + ( aRoot / "control.ipc" ).string();
    const std::string           events = "ipc://" + ( aRoot / "events.ipc" ).string();
    std::filesystem::create_directories( data );
    // Must come before the spawn, since the child gets its environment then.
    setenv( "OSTREL_ZVR_DATA_DIR", data.c_str(), 1 );
    unsetenv( "OSTREL_ZVR_TOKEN" );

    std::vector<std::string> args = { OSTREL_ZVR_GIT_BINARY, "--control", control, "--events",
                                      events };
    // These pointers lead into the strings of args, which must stay unchanged until the spawn
    // returns.
    std::vector<char*>       argv;

    for( std::string& arg : args )
        argv.push_back( arg.data() );

    argv.push_back( nullptr );

    if( posix_spawn( &m_pid, argv[0], nullptr, nullptr, argv.data(), environ ) != 0 )
    {
        // Keeps the destructor from waiting for a child that was never started.
        m_pid = -1;
        return;
    }

    if( !m_client.Connect( control ) )
        return;

    veapi::zvr::Hello hello;
    hello.mutable_protocol_version()->set_major( 1 );
    hello.mutable_workspace()->set_workspace_id( "bench" );
    hello.mutable_workspace()->set_local_root( aWorkspaceRoot );
    hello.mutable_workspace()->set_locator( aLocator );
    m_ready = Succeeds( hello );
}


BENCH_PROGRAM::~BENCH_PROGRAM()
{
    if( m_pid > 0 )
    {
        // The goodbye goes first, because the wait blocks until the program exits.
        m_client.Call( veapi::zvr::ByeRequest{} );
        waitpid( m_pid, nullptr, 0 );
    }
}


bool BENCH_PROGRAM::Succeeds( const google::protobuf::Message& aRequest )
{
    const auto reply = m_client.Call( aRequest );
    // No reply at all counts as failure too.
    return reply && reply->error().code() == veapi::workspace::OK;
}

} // namespace ostrel_bench
