// ostrel-zvr-git: serves one workspace over the ZVR protocol.
//
// The long-lived objects are built in a fixed order and taken down in the
// reverse one, so that every part may reach the git back end for its whole life.

#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <wx/init.h>

#include "common/git/libgit_backend.h"
#include "plugins/zvr/git/requests/zvr_checkin.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/libraries/zvr_library_fill.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_event_publisher.h"
#include "plugins/zvr/server/zvr_options.h"

namespace
{

// Owns the process-wide git back end from the first step of the entry to the last.
class GIT_BACKEND_SCOPE
{
public:
    GIT_BACKEND_SCOPE()
    {
        auto backend = std::make_unique<LIBGIT_BACKEND>();
        backend->Init();
        m_backend = std::move( backend );
        SetGitBackend( m_backend.get() );
    }

    ~GIT_BACKEND_SCOPE()
    {
        SetGitBackend( nullptr );
        try
        {
            m_backend->Shutdown();
        }
        catch( ... )
        {
            std::terminate();
        }
    }

    GIT_BACKEND_SCOPE( const GIT_BACKEND_SCOPE& ) = delete;
    GIT_BACKEND_SCOPE& operator=( const GIT_BACKEND_SCOPE& ) = delete;

private:
    std::unique_ptr<GIT_BACKEND> m_backend;
};

// A write to a pipe or socket whose reader has gone (the client's end of our
// standard error, a remote that hung up) must fail like any other write, not
// end the process. Set before any object that may start a thread exists.
void ignoreBrokenPipes()
{
    struct sigaction ignore
    {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset( &ignore.sa_mask );
    sigaction( SIGPIPE, &ignore, nullptr );
}

#ifdef OSTREL_ZVR_TEST_KILL_POINTS
// The test build only: ends the process after a check-in's commit and before
// its answer is journalled, so that tests can show the retry finds the commit
// instead of making a second one.
void installTestKillPoints()
{
    const char* point = std::getenv( "OSTREL_ZVR_TEST_KILL_AFTER_CHECKIN_COMMIT" );

    if( point && std::string( point ) == "1" )
        ZvrSetCheckinCommittedHook( [] { std::raise( SIGKILL ); } );
}
#endif

} // namespace

int main( int argc, char** argv )
{
    ignoreBrokenPipes();
#ifdef OSTREL_ZVR_TEST_KILL_POINTS
    installTestKillPoints();
#endif
    wxInitializer            wx;
    GIT_BACKEND_SCOPE        gitBackend;
    const ZVR_SERVER_OPTIONS options = ZvrParseOptions( argc, argv );
    ZVR_BACKEND_SERVER       server;
    ZVR_EVENT_PUBLISHER      publisher( options.token );
    ZVR_GIT_BACKEND          backend( server, &publisher );
    backend.Register();
    // Fills of library copies that cancelled requests left running end before the process does.
    server.SetShutdownWork( ZvrJoinLibraryCopyThreads );
    const ZVR_BACKEND_DESCRIPTOR descriptor = ZVR_GIT_BACKEND::Descriptor();
    return server.Run( options, descriptor, &publisher );
}
