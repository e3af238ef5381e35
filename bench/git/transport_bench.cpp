// The transport against the git command line over one git daemon on the
// loopback interface: a clone of a repository of 5,000 files, and a fetch
// that finds nothing new.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <git2.h>

#include "bench/support/bench_home.h"
#include "bench/support/bench_pair.h"
#include "bench/support/bench_ratio.h"
#include "bench/support/bench_server.h"
#include "common/git/git_repo_mixin.h"
#include "common/git/libgit_backend.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_transport.h"

namespace fs = std::filesystem;

namespace
{

constexpr int FILE_COUNT = 5000;

// Clones by the transport and by git clone, one of each per pair.
constexpr int CLONE_PAIRS = 10;

using ostrel_bench::RunCommand;


// A bare repository of FILE_COUNT small files served by git daemon, and an
// up-to-date clone of it for the fetches.
class DAEMON_SETUP
{
public:
    DAEMON_SETUP()
    {
        const fs::path served = m_home.Root() / "served";
        const fs::path bare = served / "many.git";
        RunCommand( "git init -q --bare -b main " + bare.string() );

        std::ostringstream stream;
        stream << "commit refs/heads/main\ncommitter B <b@x> 1700000000 +0000\ndata 7\ninitial\n";

        for( int i = 0; i < FILE_COUNT; ++i )
        {
            const std::string content = "content of file " + std::to_string( i ) + "\n";
            stream << "M 100644 inline dir" << i / 1000 << "/file" << i << ".txt\ndata "
                   << content.size() << "\n"
                   << content << "\n";
        }

        RunCommand( "git -C " + bare.string() + " fast-import --quiet", stream.str() );
        m_daemon = std::make_unique<ostrel_bench::BENCH_SERVER>(
                [&]( int aPort ) { return ostrel_bench::GitDaemonArgs( served, aPort ); },
                m_home.Root() / "daemon.log" );

        m_upToDate = m_home.Root() / "up-to-date";
        RunCommand( "git clone -q " + Url() + " " + m_upToDate.string() );

        // libgit2 set up as the program sets it up, with its own git://
        // transport and global options.
        m_backend.Init();
        git_repository_open( &m_repo, m_upToDate.c_str() );
    }

    ~DAEMON_SETUP()
    {
        git_repository_free( m_repo );
        m_backend.Shutdown();
    }

    std::string Url() const
    {
        return "git://127.0.0.1:" + std::to_string( m_daemon->Port() ) + "/many.git";
    }
    const fs::path& Root() const { return m_home.Root(); }
    const fs::path& UpToDate() const { return m_upToDate; }
    git_repository* Repo() const { return m_repo; }

private:
    ostrel_bench::BENCH_HOME                    m_home{ "ostrel-transport-bench" };
    LIBGIT_BACKEND                              m_backend;
    fs::path                                    m_upToDate;
    std::unique_ptr<ostrel_bench::BENCH_SERVER> m_daemon;
    git_repository*                             m_repo = nullptr;
};


DAEMON_SETUP& setup()
{
    static DAEMON_SETUP instance;
    return instance;
}


// Pairs, each a clone by the transport into a fresh folder and one by git
// clone into another, in turn one first and the other first, so that the
// load of other programs falls on both alike.
void BM_CloneOverGitDaemon( benchmark::State& aState )
{
    DAEMON_SETUP&             daemon = setup();
    const fs::path            ours = daemon.Root() / "transport-clone";
    const fs::path            anchor = daemon.Root() / "git-clone";
    const std::string         command = "git clone -q " + daemon.Url() + " " + anchor.string();
    ostrel_bench::PAIRED_RUNS runs;

    const auto transportClone = [&]() {
        VEGIT_COMMON            common( nullptr, wxEmptyString );
        VEGIT_REPO_MIXIN        session( &common );
        VEGIT::REMOTE_TRANSPORT transport( &session, nullptr, true );
        git_repository*         repo = nullptr;

        const int rc =
                transport.Clone( wxString::FromUTF8( daemon.Url() ),
                                 wxString::FromUTF8( ours.string() ), &repo, false, nullptr );
        git_repository_free( repo );
        return rc == 0;
    };

    const auto gitClone = [&]() { return std::system( command.c_str() ) == 0; };

    const auto emptyTargets = [&] {
        fs::remove_all( ours );
        fs::remove_all( anchor );
        return true;
    };

    if( runs.RunEach( aState, emptyTargets, transportClone, gitClone, "a clone failed" ) )
        runs.Report( aState );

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


BENCHMARK( BM_CloneOverGitDaemon )
        ->Iterations( CLONE_PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();
BENCHMARK( BM_TransportFetchNothingNew )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitFetchNothingNew )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace


OSTREL_BENCH_PAIRED_RATIO( "Clone of 5000 files over git daemon / git clone",
                           "BM_CloneOverGitDaemon/iterations:10/manual_time" );
OSTREL_BENCH_RATIO( "Fetch with nothing new over git daemon / git fetch",
                    "BM_TransportFetchNothingNew/real_time", "BM_GitFetchNothingNew/real_time" );
