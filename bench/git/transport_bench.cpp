// The transport against the git command line over one git daemon on the
// loopback interface: a clone of a repository of 5,000 files, and a fetch
// that finds nothing new.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <git2.h>

#include "bench/support/bench_home.h"
#include "bench/support/bench_ratio.h"
#include "common/git/git_repo_mixin.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_transport.h"

namespace fs = std::filesystem;

namespace
{

constexpr int FILE_COUNT = 5000;

std::string run( const std::string& aCommand, const std::string& aInput = {} )
{
    std::string out;
    FILE*       pipe = popen( aCommand.c_str(), aInput.empty() ? "r" : "w" );

    if( !aInput.empty() )
    {
        fwrite( aInput.data(), 1, aInput.size(), pipe );
        pclose( pipe );
        return out;
    }

    char buffer[65536];

    for( size_t n; ( n = fread( buffer, 1, sizeof( buffer ), pipe ) ) > 0; )
        out.append( buffer, n );

    pclose( pipe );
    return out;
}


int freePort()
{
    const int   fd = socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t length = sizeof( address );
    bind( fd, reinterpret_cast<sockaddr*>( &address ), length );
    getsockname( fd, reinterpret_cast<sockaddr*>( &address ), &length );
    close( fd );
    return ntohs( address.sin_port );
}


// A bare repository of FILE_COUNT small files served by git daemon, and an
// up-to-date clone of it for the fetches.
class DAEMON_SETUP
{
public:
    DAEMON_SETUP()
    {
        const fs::path served = m_home.Root() / "served";
        const fs::path bare = served / "many.git";
        run( "git init -q --bare -b main " + bare.string() );

        std::ostringstream stream;
        stream << "commit refs/heads/main\ncommitter B <b@x> 1700000000 +0000\ndata 7\ninitial\n";

        for( int i = 0; i < FILE_COUNT; ++i )
        {
            const std::string content = "content of file " + std::to_string( i ) + "\n";
            stream << "M 100644 inline dir" << i / 1000 << "/file" << i << ".txt\ndata "
                   << content.size() << "\n"
                   << content << "\n";
        }

        run( "git -C " + bare.string() + " fast-import --quiet", stream.str() );
        startDaemon( served );

        m_upToDate = m_home.Root() / "up-to-date";
        run( "git clone -q " + Url() + " " + m_upToDate.string() );

        git_libgit2_init();
        VEGIT::SetServerTimeouts();
        git_repository_open( &m_repo, m_upToDate.c_str() );
    }

    ~DAEMON_SETUP()
    {
        git_repository_free( m_repo );
        git_libgit2_shutdown();

        if( m_daemon > 0 )
        {
            kill( m_daemon, SIGTERM );
            waitpid( m_daemon, nullptr, 0 );
        }
    }

    std::string Url() const { return "git://127.0.0.1:" + std::to_string( m_port ) + "/many.git"; }
    const fs::path& Root() const { return m_home.Root(); }
    const fs::path& UpToDate() const { return m_upToDate; }
    git_repository* Repo() const { return m_repo; }

private:
    void startDaemon( const fs::path& aServed )
    {
        std::string execPath = run( "git --exec-path" );
        execPath.erase( execPath.find_last_not_of( "\n" ) + 1 );

        const std::string program = execPath + "/git-daemon";
        const fs::path    log = m_home.Root() / "daemon.log";

        // Another process may take the free port first: try another then.
        for( int attempt = 0; attempt < 20 && m_daemon <= 0; ++attempt )
        {
            m_port = freePort();
            const std::string portArg = "--port=" + std::to_string( m_port );
            const std::string baseArg = "--base-path=" + aServed.string();

            const pid_t pid = fork();

            if( pid == 0 )
            {
                freopen( log.c_str(), "w", stderr );
                execl( program.c_str(), program.c_str(), "--verbose", "--listen=127.0.0.1",
                       portArg.c_str(), baseArg.c_str(), "--export-all", "--reuseaddr",
                       static_cast<char*>( nullptr ) );
                _exit( 127 );
            }

            for( int wait = 0; wait < 2000; ++wait )
            {
                std::ifstream     in( log );
                const std::string text( ( std::istreambuf_iterator<char>( in ) ),
                                        std::istreambuf_iterator<char>() );

                if( text.find( "Ready to rumble" ) != std::string::npos )
                {
                    m_daemon = pid;
                    break;
                }

                if( waitpid( pid, nullptr, WNOHANG ) == pid )
                    break;

                std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
            }
        }
    }

    ostrel_bench::BENCH_HOME m_home{ "ostrel-transport-bench" };
    fs::path                 m_upToDate;
    pid_t                    m_daemon = -1;
    int                      m_port = 0;
    git_repository*          m_repo = nullptr;
};


DAEMON_SETUP& setup()
{
    static DAEMON_SETUP instance;
    return instance;
}


void BM_TransportCloneOverGitDaemon( benchmark::State& aState )
{
    DAEMON_SETUP&  daemon = setup();
    const fs::path target = daemon.Root() / "transport-clone";

    for( auto _ : aState )
    {
        aState.PauseTiming();
        fs::remove_all( target );
        aState.ResumeTiming();

        VEGIT_COMMON            common( nullptr, wxEmptyString );
        VEGIT_REPO_MIXIN        session( &common );
        VEGIT::REMOTE_TRANSPORT transport( &session, nullptr, true );
        git_repository*         repo = nullptr;

        if( transport.Clone( wxString::FromUTF8( daemon.Url() ),
                             wxString::FromUTF8( target.string() ), &repo, false, nullptr )
            != 0 )
        {
            aState.SkipWithError( "Clone failed" );
        }

        git_repository_free( repo );
    }

    aState.counters["files"] = FILE_COUNT;
}


void BM_GitCloneOverGitDaemon( benchmark::State& aState )
{
    DAEMON_SETUP&     daemon = setup();
    const fs::path    target = daemon.Root() / "git-clone";
    const std::string command = "git clone -q " + daemon.Url() + " " + target.string();

    for( auto _ : aState )
    {
        aState.PauseTiming();
        fs::remove_all( target );
        aState.ResumeTiming();

        if( std::system( command.c_str() ) != 0 )
            aState.SkipWithError( "git clone failed" );
    }

    aState.counters["files"] = FILE_COUNT;
}


void BM_TransportFetchNothingNew( benchmark::State& aState )
{
    DAEMON_SETUP& daemon = setup();
    git_remote*   remote = nullptr;
    git_remote_lookup( &remote, daemon.Repo(), "origin" );

    VEGIT_COMMON            common( daemon.Repo(), wxEmptyString );
    VEGIT_REPO_MIXIN        session( &common );
    VEGIT::REMOTE_TRANSPORT transport( &session, remote, true );

    for( auto _ : aState )
    {
        if( transport.Fetch( nullptr ) != 0 )
            aState.SkipWithError( "Fetch failed" );
    }

    git_remote_free( remote );
}


void BM_GitFetchNothingNew( benchmark::State& aState )
{
    const std::string command = "git -C " + setup().UpToDate().string() + " fetch -q";

    for( auto _ : aState )
    {
        if( std::system( command.c_str() ) != 0 )
            aState.SkipWithError( "git fetch failed" );
    }
}


BENCHMARK( BM_TransportCloneOverGitDaemon )
        ->Unit( benchmark::kMillisecond )
        ->UseRealTime()
        ->Iterations( 5 );
BENCHMARK( BM_GitCloneOverGitDaemon )
        ->Unit( benchmark::kMillisecond )
        ->UseRealTime()
        ->Iterations( 5 );
BENCHMARK( BM_TransportFetchNothingNew )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitFetchNothingNew )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace


OSTREL_BENCH_RATIO( "Clone of 5000 files over git daemon / git clone",
                    "BM_TransportCloneOverGitDaemon/iterations:5/real_time",
                    "BM_GitCloneOverGitDaemon/iterations:5/real_time" );
OSTREL_BENCH_RATIO( "Fetch with nothing new over git daemon / git fetch",
                    "BM_TransportFetchNothingNew/real_time", "BM_GitFetchNothingNew/real_time" );
