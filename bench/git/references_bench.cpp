// The reference primitives against the git command line on one repository
// holding 10,000 references under one prefix.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <git2.h>

#include "bench/support/bench_home.h"
#include "bench/support/bench_ratio.h"
#include "common/git/libgit_backend.h"

namespace fs = std::filesystem;

namespace
{

using ostrel_bench::RunCommand;

// Times setting, reading and listing references through the backend, with git for-each-ref as the
// measure for listing. The first call of benchRepo() makes two commits and points all the
// references at the older one, outside the timed loops. The set-and-read benchmark then moves a
// single reference back and forth between the two commits. It adds and removes none, so the
// listing benchmarks find the same number whatever ran before them.
constexpr int     REFERENCE_COUNT = 10000;
const std::string PREFIX = "refs/ostrel/checkouts/";

// One repository for the whole run, made with the command line in a private
// home so that no developer configuration is read.
class BENCH_REPO
{
public:
    BENCH_REPO()
    {
        m_path = m_home.Root() / "repo";
        git( "init -q -b main " + m_path.string() );
        // The identity is given on the command line because a commit needs one, and empty commits
        // are allowed because the repository has no files. Two commits supply two different valid
        // ids to switch between.
        git( "-C " + m_path.string()
             + " -c user.name=B -c user.email=b@x commit -q --allow-empty -m one" );
        git( "-C " + m_path.string()
             + " -c user.name=B -c user.email=b@x commit -q --allow-empty -m two" );
        m_first = trim( RunCommand( "git -C " + m_path.string() + " rev-parse HEAD~1" ) );
        m_second = trim( RunCommand( "git -C " + m_path.string() + " rev-parse HEAD" ) );

        // All creations go to one update-ref process through its input, one line each, instead of
        // starting 10,000 processes.
        std::string commands;

        for( int i = 0; i < REFERENCE_COUNT; ++i )
            commands += "create " + PREFIX + "item" + std::to_string( i ) + " " + m_first + "\n";

        RunCommand( "git -C " + m_path.string() + " update-ref --stdin", commands );

        git_libgit2_init();
        git_repository_open( &m_repo, m_path.c_str() );
    }

    ~BENCH_REPO()
    {
        git_repository_free( m_repo );
        git_libgit2_shutdown();
    }

    const fs::path&    Path() const { return m_path; }
    git_repository*    Repo() const { return m_repo; }
    const std::string& First() const { return m_first; }
    const std::string& Second() const { return m_second; }

private:
    static void git( const std::string& aArgs ) { RunCommand( "git " + aArgs ); }

    // rev-parse ends its output with a newline, which would break the create lines and make
    // comparisons with ids read back fail.
    static std::string trim( std::string aText )
    {
        while( !aText.empty() && ( aText.back() == '\n' || aText.back() == '\r' ) )
            aText.pop_back();
        return aText;
    }

    // Comes before the other members so that it is there when the constructor asks for Root() and
    // is destroyed after them.
    ostrel_bench::BENCH_HOME m_home{ "ostrel-bench" };
    fs::path                 m_path;
    git_repository*          m_repo = nullptr;
    std::string              m_first, m_second;
};


BENCH_REPO& benchRepo()
{
    static BENCH_REPO repo;
    return repo;
}


LIBGIT_BACKEND backend;


void BM_SetAndReadReference( benchmark::State& aState )
{
    BENCH_REPO&       repo = benchRepo();
    const std::string name = PREFIX + "item0";
    // The function runs several times; the reference keeps the last run's value.
    std::string current = backend.ReadReference( repo.Repo(), name ).value_or( "" );

    for( auto _ : aState )
    {
        // Picks the commit the reference is not at, so each iteration makes a real change: from
        // the first to the second, then back. The reference binds to a member of repo, so the
        // later assignment to current doesn't alter it.
        const std::string& next = current == repo.First() ? repo.Second() : repo.First();

        if( backend.SetReference( repo.Repo(), name, next, current, "bench" ) != 0 )
            aState.SkipWithError( "SetReference failed" );

        std::optional<std::string> read = backend.ReadReference( repo.Repo(), name );

        // Reading back inside the loop proves that the new value is visible at once; its cost is
        // part of the measured time.
        if( !read || *read != next )
            aState.SkipWithError( "ReadReference disagrees" );

        current = next;
        benchmark::DoNotOptimize( read );
    }
}


void BM_ListReferences( benchmark::State& aState )
{
    BENCH_REPO& repo = benchRepo();

    for( auto _ : aState )
    {
        // The star makes the prefix a pattern that covers item0 to item9999.
        std::vector<VEGIT_REFERENCE> refs = backend.ListReferences( repo.Repo(), PREFIX + "*" );

        if( refs.size() != REFERENCE_COUNT )
            aState.SkipWithError( "wrong count" );

        benchmark::DoNotOptimize( refs );
    }

    aState.counters["references"] = REFERENCE_COUNT;
}


void BM_GitForEachRef( benchmark::State& aState )
{
    BENCH_REPO&       repo = benchRepo();
    // The format contains a space and parentheses, so it is quoted to stay a single argument. It
    // asks for the name and the object id of each reference.
    const std::string command = "git -C " + repo.Path().string()
                                + " for-each-ref '--format=%(refname) %(objectname)' " + PREFIX;

    for( auto _ : aState )
    {
        std::string out = RunCommand( command );
        benchmark::DoNotOptimize( out );
    }

    aState.counters["references"] = REFERENCE_COUNT;
}


// Runs in this process and enters no ratio; without UseRealTime its reported name has no
// "/real_time" suffix.
BENCHMARK( BM_SetAndReadReference )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_ListReferences )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitForEachRef )->Unit( benchmark::kMillisecond )->UseRealTime();


} // namespace


OSTREL_BENCH_RATIO( "ListReferences / git for-each-ref over 10000 references",
                    "BM_ListReferences/real_time", "BM_GitForEachRef/real_time" );
