/*
 * Reduces the collected pairs to medians, so that a single slow pair hardly moves the reported
 * ratio.
 */
#include "bench/support/bench_pair.h"

#include <algorithm>

namespace ostrel_bench
{

namespace
{

// Sorts its own copy, leaving the pairs in order: 9, 3, 4 gives 4, and 2, 4, 6, 20 gives 5.
double median( std::vector<double> aTimes )
{
    if( aTimes.empty() )
        return 0;

    std::sort( aTimes.begin(), aTimes.end() );
    const size_t middle = aTimes.size() / 2;
    return aTimes.size() % 2 ? aTimes[middle] : ( aTimes[middle - 1] + aTimes[middle] ) / 2;
}

} // namespace


void PAIRED_RUNS::Report( benchmark::State& aState ) const
{
    const double ours = median( m_ours );
    const double anchor = median( m_anchor );

    aState.counters["ours_ms"] = ours;
    aState.counters["anchor_ms"] = anchor;
    aState.counters["pairs"] = double( m_ours.size() );
    aState.counters["ratio"] = anchor > 0 ? ours / anchor : 0;
}

} // namespace ostrel_bench
