#pragma once
// Ours and the anchor measured in one benchmark, alternately, so that load
// that comes and goes on the machine falls on both alike: each iteration
// runs one of each, in turn ours first and the anchor first. The benchmark
// reports our time per iteration, sets the counters "ours_ms" and
// "anchor_ms" to the medians of the two sides and "ratio" to their
// quotient; the shared main prints that ratio for a paired registration.
//
// Give such a benchmark a fixed iteration count (`->Iterations( n )`) and
// `->UseManualTime()`, so that every iteration is the case it names.

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

namespace ostrel_bench
{

class PAIRED_RUNS
{
public:
    // Runs both, the order turning with every call; false when either says
    // so (the benchmark then skips with an error of its own). Sets the
    // iteration's time to ours.
    template<typename OURS, typename ANCHOR>
    bool Run( benchmark::State& aState, OURS&& aOurs, ANCHOR&& aAnchor )
    {
        double ours = 0, anchor = 0;
        bool   fine = true;

        if( m_ours.size() % 2 == 0 )
        {
            fine = timed( aOurs, ours ) && timed( aAnchor, anchor );
        }
        else
        {
            fine = timed( aAnchor, anchor ) && timed( aOurs, ours );
        }

        if( !fine )
            return false;

        m_ours.push_back( ours );
        m_anchor.push_back( anchor );
        aState.SetIterationTime( ours / 1000 );
        return true;
    }

    // Every iteration of the benchmark: aPrepare, untimed (false ends the
    // run; it says why itself), then one pair. False once the run ended
    // early, the benchmark skipped with aFailure when a side failed.
    template<typename PREPARE, typename OURS, typename ANCHOR>
    bool RunEach( benchmark::State& aState, PREPARE&& aPrepare, OURS&& aOurs, ANCHOR&& aAnchor,
                  const char* aFailure )
    {
        for( auto _ : aState )
        {
            if( !aPrepare() )
                return false;

            if( !Run( aState, aOurs, aAnchor ) )
            {
                aState.SkipWithError( aFailure );
                return false;
            }
        }

        return true;
    }

    // Sets the counters from the pairs so far.
    void Report( benchmark::State& aState ) const;

private:
    template<typename CALL>
    static bool timed( CALL& aCall, double& aMs )
    {
        const auto start = std::chrono::steady_clock::now();
        const bool fine = aCall();
        aMs = std::chrono::duration<double, std::milli>( std::chrono::steady_clock::now() - start )
                      .count();
        return fine;
    }

    std::vector<double> m_ours;
    std::vector<double> m_anchor;
};

} // namespace ostrel_bench
