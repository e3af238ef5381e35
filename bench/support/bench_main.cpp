/*
 * Runs the benchmarks, then prints the registered ratios. Registrations made by static objects are
 * collected before main starts. The reporter keeps times and counters under full run names while
 * the usual table is printed, and main looks the registered names up afterwards. A name without a
 * recorded run, as when a filter left it out, prints nothing.
 */
#include "bench/support/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

namespace ostrel_bench
{

namespace
{

struct RATIO
{
    std::string label, numerator, denominator;
};

std::vector<RATIO>& ratios()
{
    // Built at the first call, so static registrations in other source files can use it whatever
    // order they are initialized in.
    static std::vector<RATIO> all;
    return all;
}

// Keeps the wall time per iteration of every run for the ratios.
class RATIO_REPORTER : public benchmark::ConsoleReporter
{
public:
    void ReportRuns( const std::vector<Run>& runs ) override
    {
        for( const Run& run : runs )
        {
            // The time is in the run's own unit, so both sides of a ratio must use the same one. A
            // later run of the same name replaces the earlier value.
            realTime[run.benchmark_name()] = run.GetAdjustedRealTime();

            for( const auto& [name, counter] : run.counters )
                counters[run.benchmark_name()][name] = counter.value;
        }

        ConsoleReporter::ReportRuns( runs );
    }

    std::map<std::string, double>                        realTime;
    std::map<std::string, std::map<std::string, double>> counters;
};

} // namespace

RATIO_REGISTRATION::RATIO_REGISTRATION( std::string label, std::string numerator,
                                        std::string denominator )
{
    ratios().push_back( { std::move( label ), std::move( numerator ), std::move( denominator ) } );
}

} // namespace ostrel_bench

int main( int argc, char** argv )
{
    benchmark::Initialize( &argc, argv );
    ostrel_bench::RATIO_REPORTER reporter;
    benchmark::RunSpecifiedBenchmarks( &reporter );
    benchmark::Shutdown();
    for( const auto& r : ostrel_bench::ratios() )
    {
        // An empty denominator marks a paired registration, whose ratio is already among the
        // counters.
        if( r.denominator.empty() )
        {
            auto paired = reporter.counters.find( r.numerator );

            if( paired != reporter.counters.end() && paired->second.count( "ratio" ) )
            {
                std::printf( "%s: %.2f (medians of %.0f alternated pairs: %.1f ms / %.1f ms)\n",
                             r.label.c_str(), paired->second["ratio"], paired->second["pairs"],
                             paired->second["ours_ms"], paired->second["anchor_ms"] );
            }

            continue;
        }

        auto n = reporter.realTime.find( r.numerator );
        auto d = reporter.realTime.find( r.denominator );
        // With 30 ms over 20 ms this prints 1.50; a zero denominator time prints no line.
        if( n != reporter.realTime.end() && d != reporter.realTime.end() && d->second > 0 )
            std::printf( "%s: %.2f\n", r.label.c_str(), n->second / d->second );
    }
    return 0;
}
