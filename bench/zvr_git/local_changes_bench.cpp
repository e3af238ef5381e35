// ListLocalChangesRequest through the real program against
// `git status --porcelain` on the same working tree, in two workspaces
// (written by `git fast-import` and checked out):
//  - 100,000 tracked files in one commit, 1,000 of them changed (800
//    modified, 100 deleted, 100 new beside them);
//  - 10,000 tracked files over 4,000 commits that each change a file in
//    every top folder, 100 of them changed (80 modified, 10 deleted, 10 new),
//    where each changed file's base revision is found in the history.
// Two cases each, alternating ours and git's runs for a fixed number of
// pairs: the first request of a new program (started afresh, untimed, for
// every pair) and a later request of one program.

#include <benchmark/benchmark.h>

#include "bench/support/bench_ratio.h"
#include "bench/zvr_git/listing_fixtures.h"

namespace
{

using ostrel_bench::SHAPE;

constexpr int COLD_PAIRS = 5;
constexpr int WARM_PAIRS = 20;

constexpr SHAPE WIDE{ 100000, 1, 800, 100, 100 };
constexpr SHAPE DEEP{ 10000, 4000, 80, 10, 10 };


ostrel_bench::BENCH_WORKSPACE& workspace( int aTracked )
{
    return ostrel_bench::Workspace( aTracked == WIDE.tracked ? WIDE : DEEP );
}


void BM_ListLocalChangesCold( benchmark::State& aState )
{
    ostrel_bench::ListLocalChangesCold( aState, workspace( int( aState.range( 0 ) ) ) );
}


void BM_ListLocalChangesLater( benchmark::State& aState )
{
    ostrel_bench::ListLocalChangesLater( aState, workspace( int( aState.range( 0 ) ) ) );
}


BENCHMARK( BM_ListLocalChangesCold )
        ->Arg( DEEP.tracked )
        ->Arg( WIDE.tracked )
        ->Iterations( COLD_PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();
BENCHMARK( BM_ListLocalChangesLater )
        ->Arg( DEEP.tracked )
        ->Arg( WIDE.tracked )
        ->Iterations( WARM_PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();

} // namespace


OSTREL_BENCH_PAIRED_RATIO( "ListLocalChangesRequest, first of a new program / git status "
                           "--porcelain, 10000 files, 4000 commits, 100 changes",
                           "BM_ListLocalChangesCold/10000/iterations:5/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "ListLocalChangesRequest, a later request / git status --porcelain, "
                           "10000 files, 4000 commits, 100 changes",
                           "BM_ListLocalChangesLater/10000/iterations:20/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "ListLocalChangesRequest, first of a new program / git status "
                           "--porcelain, 100000 files, 1 commit, 1000 changes",
                           "BM_ListLocalChangesCold/100000/iterations:5/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "ListLocalChangesRequest, a later request / git status --porcelain, "
                           "100000 files, 1 commit, 1000 changes",
                           "BM_ListLocalChangesLater/100000/iterations:20/manual_time" );
