// UpdateSharedLibrariesRequest through the real program against `git pull`
// of the same change set into a plain clone: a library of 5,000 members
// (25 symbol library files of 100 symbols, 25 footprint folders of 100
// footprints) whose tip changed 100 members (2 symbols of every symbol
// file, 2 footprints of every folder), and 20 local edits of other members
// (10 symbols, 10 footprints). The copy keeps its edits as work in the
// tree, so the update is three-way; git needs them committed to pull, and
// merges. The two are timed in alternating pairs, the reset of both sides
// before each pair left out.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/bench_home.h"
#include "bench/support/bench_pair.h"
#include "bench/support/bench_program.h"
#include "bench/support/bench_ratio.h"
#include "tools/zvr-client/zvr_client.h"
#include "veapi/libraries.pb.h"

namespace fs = std::filesystem;

namespace
{

using ostrel_bench::RunCommand;

constexpr int FILES = 25;
constexpr int PER_FILE = 100;
constexpr int UPSTREAM_PER_FILE = 2;
constexpr int LOCAL_FILES = 10;
constexpr int UPSTREAM_CHANGES = 2 * FILES * UPSTREAM_PER_FILE;
constexpr int PAIRS = 15;


std::string data( const std::string& aBytes )
{
    return "data " + std::to_string( aBytes.size() ) + "\n" + aBytes + "\n";
}


std::string symbolFile( int aFile )
{
    return "sym/lib" + std::to_string( aFile ) + ".ostrel_sym";
}


std::string footprintFile( int aFolder, int aIndex )
{
    return "fp/lib" + std::to_string( aFolder ) + ".ostrel_fpdir/FP" + std::to_string( aIndex )
           + ".ostrel_mod";
}


// One symbol's text; `aEdit` marks an edited one.
std::string symbol( int aFile, int aIndex, const std::string& aEdit )
{
    char name[32];
    std::snprintf( name, sizeof( name ), "S_%02d_%03d", aFile, aIndex );
    return std::string( "  (symbol \"" ) + name + "\"\n    (property \"Value\" \"" + name + aEdit
           + "\")\n    (pin passive line (at 0 3.81 270) (length 1.27) (name \"~\") (number "
             "\"1\"))\n    (pin passive line (at 0 -3.81 90) (length 1.27) (name \"~\") "
             "(number \"2\"))\n  )\n";
}


// The symbol file with the symbols below `aEditedBelow` (from `aFrom`)
// edited.
std::string symbolLibrary( int aFile, int aFrom, int aEditedBelow, const std::string& aEdit )
{
    std::string text = "(lib\n  (version 20240101)\n  (generator \"bench\")\n";

    for( int i = 0; i < PER_FILE; ++i )
        text += symbol( aFile, i, i >= aFrom && i < aEditedBelow ? aEdit : "" );

    return text + ")\n";
}


std::string footprint( int aFolder, int aIndex, const std::string& aEdit )
{
    return "(footprint FP" + std::to_string( aIndex ) + " (layer F.Cu)\n  (descr \"" + aEdit
           + std::to_string( aFolder )
           + "\")\n  (pad 1 smd rect (at -1 0) (size 1 1))\n  (pad "
             "2 smd rect (at 1 0) (size 1 1))\n)\n";
}


// The copy, the plain clone and the program, for the whole run.
class BENCH_LIBRARY
{
public:
    BENCH_LIBRARY()
    {
        makeLibrary();
        m_copy = m_home.Root() / "copy";
        m_clone = m_home.Root() / "clone";
        RunCommand( "git clone -q " + m_bare.string() + " " + m_clone.string() );
        m_program = std::make_unique<ostrel_bench::BENCH_PROGRAM>( m_home.Root(), m_copy.string(),
                                                                   "file://" + m_bare.string() );
        m_ready = m_program->Ready() && update() == 0;
        RunCommand( "git -C " + m_bare.string() + " update-ref refs/heads/main " + m_new );
    }

    bool Ready() const { return m_ready; }

    // The copy back at the old tip with the local edits as work in the tree.
    void ResetCopy()
    {
        reset( m_copy );
        writeEdits( m_copy );
    }

    // The clone back at the old tip with the local edits committed.
    void ResetClone()
    {
        reset( m_clone );
        writeEdits( m_clone );
        RunCommand( "git -C " + m_clone.string() + " commit -q -am Local" );
    }

    // The number of member changes the update reported; -1 on failure.
    int update()
    {
        veapi::zvr::UpdateSharedLibrariesRequest request;
        request.set_local_root( m_copy.string() );
        google::protobuf::Arena arena;
        const auto*             typed =
                m_program->Call<veapi::zvr::UpdateSharedLibrariesReply>( request, arena );
        return typed && typed->conflicts_size() == 0 ? typed->changes_size() : -1;
    }

    const fs::path& Clone() const { return m_clone; }

private:
    void makeLibrary()
    {
        m_bare = m_home.Root() / "library.git";
        RunCommand( "git init -q --bare -b main " + m_bare.string() );

        std::string script = "commit refs/heads/main\nmark :1\nauthor B <b@example.invalid> "
                             "1600000000 +0000\ncommitter B <b@example.invalid> 1600000000 "
                             "+0000\n"
                             + data( "Library" );

        for( int f = 0; f < FILES; ++f )
        {
            script += "M 100644 inline " + symbolFile( f ) + "\n"
                      + data( symbolLibrary( f, 0, 0, "" ) );

            for( int i = 0; i < PER_FILE; ++i )
                script += "M 100644 inline " + footprintFile( f, i ) + "\n"
                          + data( footprint( f, i, "" ) );
        }

        script += "\ncommit refs/heads/next\nmark :2\nauthor T <t@example.invalid> 1600000100 "
                  "+0000\ncommitter T <t@example.invalid> 1600000100 +0000\n"
                  + data( "Upstream" ) + "from :1\n";

        for( int f = 0; f < FILES; ++f )
        {
            script += "M 100644 inline " + symbolFile( f ) + "\n"
                      + data( symbolLibrary( f, 0, UPSTREAM_PER_FILE, " upstream" ) );

            for( int i = 0; i < UPSTREAM_PER_FILE; ++i )
                script += "M 100644 inline " + footprintFile( f, i ) + "\n"
                          + data( footprint( f, i, "upstream " ) );
        }

        RunCommand( "git -C " + m_bare.string() + " fast-import --quiet", script + "\n" );
        m_old = RunCommand( "git -C " + m_bare.string() + " rev-parse main" ).substr( 0, 40 );
        m_new = RunCommand( "git -C " + m_bare.string() + " rev-parse next" ).substr( 0, 40 );
    }

    void reset( const fs::path& aTree )
    {
        const std::string git = "git -C " + aTree.string();
        RunCommand( git + " reset -q --hard " + m_old );
        RunCommand( git + " update-ref refs/remotes/origin/main " + m_old );
    }

    // Ten symbols far from the upstream ones, and ten footprints.
    void writeEdits( const fs::path& aTree )
    {
        for( int f = 0; f < LOCAL_FILES; ++f )
        {
            std::ofstream( aTree / symbolFile( f ) ) << localSymbols( f );
            std::ofstream( aTree / footprintFile( f, PER_FILE - 1 ) )
                    << footprint( f, PER_FILE - 1, "local " );
        }
    }

    // The old symbol file with its last symbol edited.
    static std::string localSymbols( int aFile )
    {
        return symbolLibrary( aFile, PER_FILE - 1, PER_FILE, " local" );
    }

    ostrel_bench::BENCH_HOME                     m_home{ "ostrel-bench-library-update" };
    fs::path                                     m_bare;
    fs::path                                     m_copy;
    fs::path                                     m_clone;
    std::string                                  m_old;
    std::string                                  m_new;
    std::unique_ptr<ostrel_bench::BENCH_PROGRAM> m_program;
    bool                                         m_ready = false;
};


BENCH_LIBRARY& library()
{
    static BENCH_LIBRARY instance;
    return instance;
}


void BM_UpdateSharedLibraries( benchmark::State& aState )
{
    BENCH_LIBRARY& l = library();

    if( !l.Ready() )
    {
        aState.SkipWithError( "the program did not make the copy" );
        return;
    }

    const std::string pull = "git -C " + l.Clone().string()
                             + " pull -q --no-rebase --no-edit origin main && echo pulled";
    auto ours = [&] { return l.update() == UPSTREAM_CHANGES; };
    // A merge that git could not make would print no "pulled".
    auto anchor = [&] { return RunCommand( pull ).ends_with( "pulled\n" ); };

    ostrel_bench::PAIRED_RUNS runs;

    // Both sides start from the old tip before either is timed.
    const auto reset = [&] {
        l.ResetCopy();
        l.ResetClone();
        return true;
    };

    if( !runs.RunEach( aState, reset, ours, anchor,
                       "the update did not bring the upstream changes, or git pull failed" ) )
    {
        return;
    }

    runs.Report( aState );
    aState.counters["members"] = 2 * FILES * PER_FILE;
    aState.counters["upstream"] = UPSTREAM_CHANGES;
}


// Ours and `git pull` alternate, each pair from the same starting point, so
// that load on the machine falls on both alike.
BENCHMARK( BM_UpdateSharedLibraries )
        ->Iterations( PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();

} // namespace


OSTREL_BENCH_PAIRED_RATIO(
        "UpdateSharedLibrariesRequest / git pull, 5000 members, 100 upstream, 20 local",
        "BM_UpdateSharedLibraries/iterations:15/manual_time" );
