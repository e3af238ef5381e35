#pragma once
// Benchmarks that compare two runs in one program register the pair here;
// the shared main prints "label: ratio" after all runs, numerator over
// denominator, from their wall time per iteration. A benchmark that times
// both sides itself (bench_pair.h) registers alone, and its ratio is that of
// its medians.

#include <string>

namespace ostrel_bench
{

struct RATIO_REGISTRATION
{
    RATIO_REGISTRATION( std::string label, std::string numerator, std::string denominator );
};

} // namespace ostrel_bench

#define OSTREL_BENCH_CONCAT2( a, b ) a##b
#define OSTREL_BENCH_CONCAT( a, b ) OSTREL_BENCH_CONCAT2( a, b )
// Names are full benchmark run names, e.g. "BM_Ping/real_time".
#define OSTREL_BENCH_RATIO( label, numerator, denominator )                                        \
    static const ::ostrel_bench::RATIO_REGISTRATION OSTREL_BENCH_CONCAT( ratio_, __LINE__ )(       \
            label, numerator, denominator )
// The name is the full run name of a benchmark that uses PAIRED_RUNS, e.g.
// "BM_ListItemsCold/iterations:5/manual_time".
#define OSTREL_BENCH_PAIRED_RATIO( label, paired )                                                 \
    static const ::ostrel_bench::RATIO_REGISTRATION OSTREL_BENCH_CONCAT( ratio_, __LINE__ )(       \
            label, paired, "" )
