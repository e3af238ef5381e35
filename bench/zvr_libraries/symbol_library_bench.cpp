// Splitting a large symbol library into its symbols and bringing it into
// canonical form: the two passes every update and check-in makes over each
// library file it compares. Each prints its throughput and its ratio to a
// memchr for line ends over the same bytes, alternated with it for a fixed
// number of pairs, so that the ratio holds on a busy machine where the
// throughput does not.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/support/bench_pair.h"
#include "bench/support/bench_ratio.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"

namespace
{

constexpr int    SYMBOL_COUNT = 20000;
constexpr size_t LIBRARY_BYTES = 20 * 1000 * 1000;
constexpr int    PAIRS = 20;

// One symbol in the layout a design tool writes: quoted properties, nested
// graphic units and pins; every tenth symbol extends the one before it.
std::string symbol( int aIndex, size_t aBytes )
{
    char name[32];
    std::snprintf( name, sizeof( name ), "R_%05d", aIndex );

    std::string text = std::string( "\t(symbol \"" ) + name + "\"\n";

    if( aIndex % 10 == 9 )
        text += "\t\t(extends \"R_base\")\n";

    text += "\t\t(pin_numbers hide)\n"
            "\t\t(property \"Reference\" \"R\" (at 2.032 0 90)\n"
            "\t\t\t(effects (font (size 1.27 1.27)))\n\t\t)\n"
            "\t\t(property \"Value\" \"";
    text += name;
    text += "\" (at 0 0 90)\n\t\t\t(effects (font (size 1.27 1.27)))\n\t\t)\n"
            "\t\t(property \"Description\" \"Resistor, \\\"thin film\\\" (0603)\" (at 0 0 0)\n"
            "\t\t\t(effects (font (size 1.27 1.27)) hide)\n\t\t)\n"
            "\t\t(symbol \"R_0_1\"\n\t\t\t(rectangle (start -1.016 -2.54) (end 1.016 2.54)\n"
            "\t\t\t\t(stroke (width 0.254) (type default))\n\t\t\t\t(fill (type none))\n"
            "\t\t\t)\n\t\t)\n";

    int pin = 1;

    while( text.size() + 100 < aBytes )
    {
        text += "\t\t(symbol \"R_1_" + std::to_string( pin )
                + "\"\n"
                  "\t\t\t(pin passive line (at 0 3.81 270) (length 1.27)\n"
                  "\t\t\t\t(name \"~\" (effects (font (size 1.27 1.27))))\n"
                  "\t\t\t\t(number \""
                + std::to_string( pin )
                + "\" (effects (font (size 1.27 1.27))))\n"
                  "\t\t\t)\n\t\t)\n";
        ++pin;
    }

    return text + "\t)\n";
}


const std::string& largeLibrary()
{
    static const std::string library = [] {
        std::string  text = "(ostrel_symbol_lib\n\t(version 20241209)\n\t(generator \"ostrel\")\n"
                            "\t(generator_version \"9.0\")\n";
        const size_t perSymbol = LIBRARY_BYTES / SYMBOL_COUNT;

        for( int i = 0; i < SYMBOL_COUNT; ++i )
        {
            if( i % 100 == 0 )
                text += "# group " + std::to_string( i / 100 ) + " (passives)\n";

            text += symbol( i, perSymbol );
        }

        return text + ")\n";
    }();

    return library;
}


// Counts the library's lines with memchr: the least any pass over the same
// bytes costs, timed beside ours so that the ratio stays put however busy
// the machine is.
bool countLines( const std::string& aText )
{
    size_t      lines = 0;
    const char* end = aText.data() + aText.size();

    for( const char* at = aText.data();
         ( at = static_cast<const char*>( std::memchr( at, '\n', size_t( end - at ) ) ) ); ++at )
        ++lines;

    benchmark::DoNotOptimize( lines );
    return lines > 0;
}


// Our pass over the library alternated with the line count over it; the
// iteration's time is ours.
template<typename PASS>
void timeAgainstMemchr( benchmark::State& aState, PASS&& aPass )
{
    const std::string&        library = largeLibrary();
    ostrel_bench::PAIRED_RUNS runs;

    for( auto _ : aState )
    {
        if( !runs.Run(
                    aState, [&] { return aPass( library ); },
                    [&] { return countLines( library ); } ) )
        {
            aState.SkipWithError( "the generated library did not split" );
            return;
        }
    }

    runs.Report( aState );
    aState.counters["MB/s"] = benchmark::Counter( double( library.size() ) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate );
}


bool splits( const std::string& aLibrary )
{
    SYMBOL_SPLIT split = splitSymbolLibrary( aLibrary );
    benchmark::DoNotOptimize( split );
    return split.ok && split.symbols.size() == SYMBOL_COUNT;
}


bool canonicalizes( const std::string& aLibrary )
{
    std::string canonical = canonicalForm( aLibrary );
    benchmark::DoNotOptimize( canonical );
    return !canonical.empty();
}


void BM_SplitAndCanonicalForm( benchmark::State& aState )
{
    timeAgainstMemchr( aState, []( const std::string& aLibrary ) {
        return splits( aLibrary ) && canonicalizes( aLibrary );
    } );
}


void BM_Split( benchmark::State& aState )
{
    timeAgainstMemchr( aState, splits );
}


void BM_CanonicalForm( benchmark::State& aState )
{
    timeAgainstMemchr( aState, canonicalizes );
}


BENCHMARK( BM_SplitAndCanonicalForm )
        ->Iterations( PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();
BENCHMARK( BM_Split )->Iterations( PAIRS )->Unit( benchmark::kMillisecond )->UseManualTime();
BENCHMARK( BM_CanonicalForm )
        ->Iterations( PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();

} // namespace


OSTREL_BENCH_PAIRED_RATIO( "Split and canonical form of a 20 MB symbol library / memchr for its "
                           "line ends",
                           "BM_SplitAndCanonicalForm/iterations:20/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "Split of a 20 MB symbol library / memchr for its line ends",
                           "BM_Split/iterations:20/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "Canonical form of a 20 MB symbol library / memchr for its line ends",
                           "BM_CanonicalForm/iterations:20/manual_time" );
