// Committing one changed file in a repository of 10,000 tracked files:
// Commit in place beside "git add <file> && git commit" run as processes on
// the same repository.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <git2.h>

#include "bench/support/bench_home.h"
#include "bench/support/bench_ratio.h"
#include "common/git/git_commit_handler.h"
#include "common/git/libgit_backend.h"

namespace fs = std::filesystem;

namespace
{

// Times the commit of one changed file through the in-process handler and through git commands, on
// the same working tree. The tree is built once, on the first call of benchRepo(), which both
// benchmarks make before their loop, so the setup is not timed. Each iteration rewrites the file
// and then commits it, so both sides pay for the write alike. Both add commits to the one shared
// repository, whose history therefore grows during the run.
constexpr int FILE_COUNT = 10000;
// Has to be one of the paths the constructor writes: file 4242 lies in folder 4242 / 100 = 42.
const char    CHANGED_FILE[] = "folder42/file4242.txt";


int shell( const std::string& aCommand )
{
    return std::system( aCommand.c_str() );
}


void writeFile( const fs::path& aPath, const std::string& aContent )
{
    fs::create_directories( aPath.parent_path() );
    std::ofstream( aPath, std::ios::binary | std::ios::trunc ) << aContent;
}


// One repository for the whole run, in a private home.
class COMMIT_BENCH_REPO
{
public:
    COMMIT_BENCH_REPO()
    {
        m_path = m_home.Root() / "repo";

        for( int i = 0; i < FILE_COUNT; ++i )
        {
            writeFile( m_path / ( "folder" + std::to_string( i / 100 ) )
                               / ( "file" + std::to_string( i ) + ".txt" ),
                       "line of file " + std::to_string( i ) + "\n" );
        }

        shell( "cd " + m_path.string()
               + " && git init -q -b main && git add -A && git commit -q -m initial" );

        // libgit2 must be initialised before any other call to it, and the open needs the
        // repository that git init has just made.
        git_libgit2_init();
        git_repository_open( &m_repo, m_path.c_str() );
        SetGitBackend( &m_backend );
    }

    // The global backend pointer is cleared while m_backend still exists, and the handle is freed
    // before libgit2 shuts down.
    ~COMMIT_BENCH_REPO()
    {
        SetGitBackend( nullptr );
        git_repository_free( m_repo );
        git_libgit2_shutdown();
    }

    const fs::path& Path() const { return m_path; }
    git_repository* Repo() const { return m_repo; }

    // A new content each time, so that every commit has a change.
    void ChangeFile() { writeFile( m_path / CHANGED_FILE, std::to_string( ++m_round ) + "\n" ); }

private:
    // Declared first, so that Root() is ready for the constructor body and the home outlives the
    // other members.
    ostrel_bench::BENCH_HOME m_home{ "ostrel-commit-bench" };
    fs::path                 m_path;
    git_repository*          m_repo = nullptr;
    LIBGIT_BACKEND           m_backend;
    // Kept across benchmark functions and repeated runs, so the numbers written go on rising and
    // no content comes twice.
    long                     m_round = 0;
};


COMMIT_BENCH_REPO& benchRepo()
{
    static COMMIT_BENCH_REPO repo;
    return repo;
}


void BM_CommitInPlace( benchmark::State& aState )
{
    COMMIT_BENCH_REPO& repo = benchRepo();

    for( auto _ : aState )
    {
        repo.ChangeFile();
        GIT_COMMIT_HANDLER handler( repo.Repo() );
        handler.SetSkipUnchanged( true );
        handler.SetLockRetry( std::chrono::milliseconds( 5000 ) );

        if( handler.PerformCommit( { wxString( CHANGED_FILE ) }, "change", "Bench",
                                   "bench@example.invalid" )
            != CommitResult::Committed )
        {
            aState.SkipWithError( "Commit failed" );
        }
    }

    aState.counters["files"] = FILE_COUNT;
}


void BM_GitAddAndCommit( benchmark::State& aState )
{
    COMMIT_BENCH_REPO& repo = benchRepo();
    const std::string  command = "cd " + repo.Path().string() + " && git add " + CHANGED_FILE
                                + " && git commit -q -m change";

    for( auto _ : aState )
    {
        repo.ChangeFile();

        if( shell( command ) != 0 )
            aState.SkipWithError( "git failed" );
    }

    aState.counters["files"] = FILE_COUNT;
}


// Wall time is needed for a fair comparison: the CPU time of this process would leave out the work
// done in the git child processes.
BENCHMARK( BM_CommitInPlace )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitAddAndCommit )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace


OSTREL_BENCH_RATIO( "Commit / git add && git commit of one file among 10000",
                    "BM_CommitInPlace/real_time", "BM_GitAddAndCommit/real_time" );
