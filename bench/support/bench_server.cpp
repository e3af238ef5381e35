/*
 * Starts a server on a free loopback port and holds it until the object goes away. Each attempt
 * picks a port, forks the program with that port in its arguments, and polls by connecting until
 * the port answers or the child ends. The process id and port are stored only once a connection
 * worked, so they also tell whether the server is up.
 */
#include "bench/support/bench_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bench/support/bench_home.h"

namespace ostrel_bench
{

namespace
{

// Port 0 asks the kernel to choose a port at bind.
sockaddr_in loopback( int aPort )
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    address.sin_port = htons( static_cast<uint16_t>( aPort ) );
    return address;
}


bool acceptsConnections( int aPort )
{
    const int   fd = socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address = loopback( aPort );
    const bool  accepted =
            connect( fd, reinterpret_cast<sockaddr*>( &address ), sizeof( address ) ) == 0;
    close( fd );
    return accepted;
}


pid_t spawn( const std::vector<std::string>& aArgv, const std::filesystem::path& aLog )
{
    const pid_t pid = fork();

    if( pid == 0 )
    {
        // The log stays open as standard error across execv. Each attempt empties it, so it shows
        // the last one.
        std::freopen( aLog.c_str(), "w", stderr );
        std::vector<char*> argv;

        for( const std::string& arg : aArgv )
            argv.push_back( const_cast<char*>( arg.c_str() ) );

        argv.push_back( nullptr );
        execv( argv[0], argv.data() );
        // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
        // from the parent.
        _exit( 127 );
    }

    return pid;
}

} // namespace


// The kernel picks the port and getsockname reads it back. Closing the socket frees it for the
// server, but from then on another process may take it too.
int FreePort()
{
    const int   fd = socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address = loopback( 0 );
    socklen_t   length = sizeof( address );
    bind( fd, reinterpret_cast<sockaddr*>( &address ), length );
    getsockname( fd, reinterpret_cast<sockaddr*>( &address ), &length );
    close( fd );
    return ntohs( address.sin_port );
}


BENCH_SERVER::BENCH_SERVER( const std::function<std::vector<std::string>( int )>& aArgv,
                            const std::filesystem::path&                          aLog )
{
    // Another process may take the free port first: try another then.
    for( int attempt = 0; attempt < 20 && m_pid <= 0; ++attempt )
    {
        const int   port = FreePort();
        const pid_t pid = spawn( aArgv( port ), aLog );

        // 2000 rounds of 5 ms give a slow server about 10 seconds per attempt.
        for( int wait = 0; wait < 2000; ++wait )
        {
            if( acceptsConnections( port ) )
            {
                m_pid = pid;
                m_port = port;
                break;
            }

            // WNOHANG returns 0 while the child runs; its pid means it has ended, so the next
            // attempt tries another port.
            if( waitpid( pid, nullptr, WNOHANG ) == pid )
                break;

            std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
        }
    }
}


BENCH_SERVER::~BENCH_SERVER()
{
    if( m_pid > 0 )
    {
        kill( m_pid, SIGTERM );
        // Collects the exit status, so no zombie is left behind.
        waitpid( m_pid, nullptr, 0 );
    }
}


std::vector<std::string> GitDaemonArgs( const std::filesystem::path& aServed, int aPort )
{
    std::string execPath = RunCommand( "git --exec-path" );
    // Cuts the trailing newline: in "/usr/lib/git-core\n" the last other character is at 16, so
    // erasing starts at 17.
    execPath.erase( execPath.find_last_not_of( "\n" ) + 1 );

    // execv does not search PATH, hence the full path. Starting the daemon directly makes the
    // spawned pid its own, so SIGTERM reaches it and not a git wrapper.
    return { execPath + "/git-daemon",
             "--listen=127.0.0.1",
             "--port=" + std::to_string( aPort ),
             "--base-path=" + aServed.string(),
             "--export-all",
             "--enable=receive-pack",
             "--reuseaddr" };
}

} // namespace ostrel_bench
