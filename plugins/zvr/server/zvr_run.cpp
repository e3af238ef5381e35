// The serving life of the process: start-up checks, the run loop that watches
// for a signal, the client's end or a goodbye, and the orderly shutdown.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_event_publisher.h"
#include "plugins/zvr/server/zvr_options.h"
#include "plugins/zvr/server/zvr_trace.h"


namespace
{

std::atomic<bool> stopRequested{ false };
static_assert( std::atomic<bool>::is_always_lock_free,
               "the signal handler needs a lock-free flag" );

constexpr int STOP_POLL_MS = 100;

void onSignal( int )
{
    stopRequested.exchange( true );
}

void installSignalHandlers()
{
    struct sigaction action
    {};
    action.sa_handler = onSignal;
    // As the standard signal() installs it: a system call a worker is in
    // carries on rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset( &action.sa_mask );
    sigaction( SIGTERM, &action, nullptr );
    sigaction( SIGINT, &action, nullptr );
}

// The watched client process: a pidfd where the kernel has them, else the
// bare process id tested with kill(pid, 0).
class ZVR_PROCESS_HANDLE
{
public:
    explicit ZVR_PROCESS_HANDLE( pid_t pid ) :
            m_pid( pid )
    {
#ifdef SYS_pidfd_open
        m_fd = static_cast<int>( syscall( SYS_pidfd_open, pid, 0 ) );
        if( m_fd < 0 && errno == ESRCH )
            m_gone = true;
        if( m_fd < 0 && errno != ESRCH )
            m_fd = -1; // no pidfd support: fall back to the process id
#endif
        if( m_fd < 0 && !m_gone && kill( pid, 0 ) != 0 && errno == ESRCH )
            m_gone = true;
    }
    ~ZVR_PROCESS_HANDLE()
    {
        if( m_fd >= 0 )
            ::close( m_fd );
    }
    ZVR_PROCESS_HANDLE( const ZVR_PROCESS_HANDLE& ) = delete;
    ZVR_PROCESS_HANDLE& operator=( const ZVR_PROCESS_HANDLE& ) = delete;

    bool Opened() const
    {
        return !m_gone;
    }

    // A test without waiting.
    bool Ended() const
    {
        if( m_gone )
            return true;
        if( m_fd >= 0 )
        {
            pollfd    p{ m_fd, POLLIN, 0 };
            const int r = poll( &p, 1, 0 );
            return r != 0; // readable (ended) or a failed wait
        }
        return kill( m_pid, 0 ) != 0 && errno == ESRCH;
    }

private:
    pid_t m_pid;
    int   m_fd = -1;
    bool  m_gone = false;
};

} // namespace

namespace
{

// A caller may pass more than this program knows: what was skipped is named,
// and the start goes on.
void warnOfSkippedArguments( const ZVR_SERVER_OPTIONS& options )
{
    for( const std::string& argument : options.skipped )
        ZvrSay( "warning: skipped the argument '%s'", argument.c_str() );
    if( options.parentPidUnusable )
        ZvrSay( "warning: --parent-pid '%s' names no process; no parent is watched",
                options.parentPidText.c_str() );
}

} // namespace

int ZVR_BACKEND_SERVER::Run( const ZVR_SERVER_OPTIONS&     options,
                             const ZVR_BACKEND_DESCRIPTOR& descriptor,
                             ZVR_EVENT_PUBLISHER*          publisher )
{
    if( options.help )
    {
        std::fputs( ZvrUsage(), stdout );
        std::fflush( stdout );
        return 0;
    }
    warnOfSkippedArguments( options );
    if( !options.hasControl )
    {
        ZvrSay( "no control address: --control ADDRESS is needed (see --help)" );
        return 2;
    }
    installSignalHandlers();

    std::unique_ptr<ZVR_PROCESS_HANDLE> parent;
    if( options.parentPid > 0 )
    {
        parent = std::make_unique<ZVR_PROCESS_HANDLE>( options.parentPid );
        if( !parent->Opened() || parent->Ended() )
        {
            ZvrSay( "the parent process %d has ended; nothing to serve",
                    static_cast<int>( options.parentPid ) );
            return 0;
        }
    }

    if( const int failed = startServing( options, descriptor, publisher ) )
        return failed;

    // The three reasons to stop, looked at in this order at least every poll.
    while( IsRunning() )
    {
        if( stopRequested.load() )
            break;
        if( parent && parent->Ended() )
            break;
        if( waitForStop( STOP_POLL_MS ) )
            break;
    }

    shutDown( publisher );
    return 0;
}

// Configures the server from the options and the descriptor, starts the
// publisher and listens: 0 when serving, else the exit code 3. What was
// started before a failure is left to the destructors.
int ZVR_BACKEND_SERVER::startServing( const ZVR_SERVER_OPTIONS&     options,
                                      const ZVR_BACKEND_DESCRIPTOR& descriptor,
                                      ZVR_EVENT_PUBLISHER*          publisher )
{
    m_token = options.token;
    m_publisher = publisher;
    SetDescriptor( descriptor );
    registerBuiltins();

    const std::filesystem::path dataDir = ZvrDataDir( descriptor.info.backend_id() );
    if( dataDir.empty() )
    {
        ZvrSay( "no data folder: set OSTREL_ZVR_DATA_DIR, LOCALAPPDATA, XDG_DATA_HOME or HOME" );
        return 3;
    }
    m_idempotencyRoot = dataDir / "idempotency";

    if( publisher && options.events.empty() )
    {
        ZvrSay( "no events address: --events ADDRESS is needed (see --help)" );
        return 3;
    }
    if( publisher && !publisher->Start( options.events ) )
    {
        ZvrSay( "cannot dial the events address %s", options.events.c_str() );
        return 3;
    }
    std::string failure;
    if( !listen( options.control, 4, &failure ) )
    {
        ZvrSay( "cannot listen on %s: %s", options.control.c_str(), failure.c_str() );
        return 3;
    }
    return 0;
}

// Work that requests left running may outlive them: it is waited for last,
// once the closed server can start no more of it.
void ZVR_BACKEND_SERVER::shutDown( ZVR_EVENT_PUBLISHER* publisher )
{
    if( publisher )
        publisher->Stop();
    close();
    if( m_shutdownWork )
        m_shutdownWork();
}
