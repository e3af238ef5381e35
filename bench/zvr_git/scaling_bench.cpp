// How the listings grow with the workspace: each measure at 1,000, 10,000
// and 100,000 files with its ratio to the git command line on the same
// repository, so that growth worse than the work shows at a glance.
//  - ListItemsRequest of a folder holding that many files, against `git log
//    --format=%H --name-only` of the folder: the first request of a new
//    program and a later request of one program. 1,000 commits at 1,000 and
//    10,000 files, but 100 at 100,000: there every commit writes a new tree
//    of 100,000 entries, which would make the history a few minutes' work
//    for git fast-import and one run of git's log alone some seconds.
//  - ListLocalChangesRequest, with a hundredth of the files changed (80%
//    modified, 10% deleted, 10% new), against `git status --porcelain`:
//    the first request of a new program and a later request of one program,
//    over 1,000 commits that each change a file in every folder of 1,000.
// The repositories and cases are shared with items_bench.cpp and
// local_changes_bench.cpp (listing_fixtures.h); each case alternates ours
// and git's runs for a fixed number of pairs.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_ratio.h"
#include "bench/zvr_git/listing_fixtures.h"

namespace
{

constexpr int PAIRS = 5;
constexpr int FILES[] = { 1000, 10000, 100000 };
constexpr int HISTORY = 1000;


ostrel_bench::HISTORY_REPO& history( const benchmark::State& aState )
{
    return ostrel_bench::History( int( aState.range( 0 ) ), int( aState.range( 1 ) ) );
}


ostrel_bench::BENCH_WORKSPACE& workspace( const benchmark::State& aState )
{
    const int files = int( aState.range( 0 ) );
    return ostrel_bench::Workspace(
            { files, int( aState.range( 1 ) ), files / 125, files / 1000, files / 1000 } );
}


struct MEASURE
{
    const char* benchmark;
    void ( *run )( benchmark::State& );
    const char* label;
    int         largestHistory; // commits at 100,000 files
};

const MEASURE MEASURES[] = {
    { "BM_ScalingListItemsCold",
      []( benchmark::State& aState ) { ostrel_bench::ListItemsCold( aState, history( aState ) ); },
      "ListItemsRequest, first of a new program / git log --name-only", 100 },
    { "BM_ScalingListItemsLater",
      []( benchmark::State& aState ) {
          ostrel_bench::ListItemsLater( aState, history( aState ), false );
      },
      "ListItemsRequest, a later request / git log --name-only", 100 },
    { "BM_ScalingListLocalChangesCold",
      []( benchmark::State& aState ) {
          ostrel_bench::ListLocalChangesCold( aState, workspace( aState ) );
      },
      "ListLocalChangesRequest, first of a new program / git status --porcelain", HISTORY },
    { "BM_ScalingListLocalChangesLater",
      []( benchmark::State& aState ) {
          ostrel_bench::ListLocalChangesLater( aState, workspace( aState ) );
      },
      "ListLocalChangesRequest, a later request / git status --porcelain", HISTORY },
};


// Each measure at each size, and its printed ratio; the ratios of one
// measure follow each other.
const bool REGISTERED = [] {
    for( const MEASURE& measure : MEASURES )
    {
        benchmark::internal::Benchmark* registered =
                benchmark::RegisterBenchmark( measure.benchmark, measure.run );

        for( const int files : FILES )
        {
            const int commits = files == FILES[2] ? measure.largestHistory : HISTORY;
            registered->Args( { files, commits } );

            const std::string size = std::to_string( files ) + "/" + std::to_string( commits );
            ::ostrel_bench::RATIO_REGISTRATION(
                    std::string( "Scaling: " ) + measure.label + ", " + std::to_string( files )
                            + " files, " + std::to_string( commits ) + " commits",
                    std::string( measure.benchmark ) + "/" + size
                            + "/iterations:" + std::to_string( PAIRS ) + "/manual_time",
                    "" );
        }

        registered->Iterations( PAIRS )->Unit( benchmark::kMillisecond )->UseManualTime();
    }

    return true;
}();

} // namespace
