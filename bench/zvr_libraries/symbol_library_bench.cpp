// Splitting a large symbol library into its symbols and bringing it into
// canonical form: the two passes every update and check-in makes over each
// library file it compares.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "plugins/zvr/git/libraries/zvr_symbol_library.h"

namespace
{

constexpr int    SYMBOL_COUNT = 20000;
constexpr size_t LIBRARY_BYTES = 20 * 1000 * 1000;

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


void BM_SplitAndCanonicalForm( benchmark::State& state )
{
    const std::string& library = largeLibrary();

    for( auto _ : state )
    {
        SYMBOL_SPLIT split = splitSymbolLibrary( library );
        std::string  canonical = canonicalForm( library );

        if( !split.ok || split.symbols.size() != SYMBOL_COUNT )
        {
            state.SkipWithError( "the generated library did not split" );
            return;
        }

        benchmark::DoNotOptimize( split );
        benchmark::DoNotOptimize( canonical );
    }

    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( library.size() ) );
    state.counters["MB/s"] = benchmark::Counter( double( library.size() ) / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate );
}
BENCHMARK( BM_SplitAndCanonicalForm )->Unit( benchmark::kMillisecond )->UseRealTime();


void BM_Split( benchmark::State& state )
{
    const std::string& library = largeLibrary();

    for( auto _ : state )
        benchmark::DoNotOptimize( splitSymbolLibrary( library ) );

    state.counters["MB/s"] = benchmark::Counter( double( library.size() ) / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate );
}
BENCHMARK( BM_Split )->Unit( benchmark::kMillisecond )->UseRealTime();


void BM_CanonicalForm( benchmark::State& state )
{
    const std::string& library = largeLibrary();

    for( auto _ : state )
        benchmark::DoNotOptimize( canonicalForm( library ) );

    state.counters["MB/s"] = benchmark::Counter( double( library.size() ) / 1e6,
                                                 benchmark::Counter::kIsIterationInvariantRate );
}
BENCHMARK( BM_CanonicalForm )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace
