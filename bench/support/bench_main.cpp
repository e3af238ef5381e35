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
            realTime[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns( runs );
    }

    std::map<std::string, double> realTime;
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
        auto n = reporter.realTime.find( r.numerator );
        auto d = reporter.realTime.find( r.denominator );
        if( n != reporter.realTime.end() && d != reporter.realTime.end() && d->second > 0 )
            std::printf( "%s: %.2f\n", r.label.c_str(), n->second / d->second );
    }
    return 0;
}
