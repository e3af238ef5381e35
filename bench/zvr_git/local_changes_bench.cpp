// ListLocalChangesRequest through the real program against
// `git status --porcelain` on the same working tree: 100,000 tracked files
// (written by `git fast-import` and checked out), 1,000 of them changed
// (800 modified, 100 deleted, 100 new beside them).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/bench_home.h"
#include "bench/support/bench_program.h"
#include "bench/support/bench_ratio.h"
#include "tools/zvr-client/zvr_client.h"
#include "veapi/workspace_requests.pb.h"

namespace fs = std::filesystem;

namespace
{

using ostrel_bench::RunCommand;

constexpr int TRACKED_FILES = 100000;
constexpr int MODIFIED = 800;
constexpr int DELETED = 100;
constexpr int ADDED = 100;
constexpr int CHANGES = MODIFIED + DELETED + ADDED;


std::string data( const std::string& aBytes )
{
    return "data " + std::to_string( aBytes.size() ) + "\n" + aBytes + "\n";
}


std::string filePath( int aIndex )
{
    char path[48];
    std::snprintf( path, sizeof( path ), "folder%03d/sub%02d/file%05d.txt", aIndex / 1000,
                   ( aIndex / 50 ) % 20, aIndex );
    return path;
}


// The working tree and the program serving it, for the whole run.
class BENCH_WORKSPACE
{
public:
    BENCH_WORKSPACE()
    {
        makeTree();
        startProgram();
    }

    const fs::path& Tree() const { return m_tree; }
    ZVR_CLIENT&     Client() { return m_program->Client(); }
    bool            Ready() const { return m_ready; }

private:
    void makeTree()
    {
        m_tree = m_home.Root() / "tree";
        RunCommand( "git init -q -b main " + m_tree.string() );

        std::string script = "blob\nmark :1\n" + data( "same\n" );
        script += "commit refs/heads/main\nauthor B <b@example.invalid> 1600000000 +0000\n"
                  "committer B <b@example.invalid> 1600000000 +0000\n"
                  + data( "many files" );

        for( int i = 0; i < TRACKED_FILES; ++i )
            script += "M 100644 :1 " + filePath( i ) + "\n";

        script += "\n";
        RunCommand( "git -C " + m_tree.string() + " fast-import --quiet", script );
        RunCommand( "git -C " + m_tree.string() + " reset -q --hard" );

        // Past the second the index was written in, so that no entry is
        // racily clean and both sides trust the index's file times.
        std::this_thread::sleep_for( std::chrono::milliseconds( 1100 ) );
        RunCommand( "git -C " + m_tree.string() + " update-index -q --refresh" );

        const int stride = TRACKED_FILES / ( MODIFIED + DELETED );

        for( int i = 0; i < MODIFIED + DELETED; ++i )
        {
            const fs::path file = m_tree / filePath( i * stride );

            if( i < MODIFIED )
                std::ofstream( file ) << "changed " << i << "\n";
            else
                fs::remove( file );
        }

        for( int i = 0; i < ADDED; ++i )
            std::ofstream( m_tree / ( "folder" + std::to_string( i % 100 ) + "-new.txt" ) )
                    << "new\n";

        // Both sides then meet the same index.
        RunCommand( "git -C " + m_tree.string() + " status --porcelain" );
    }

    void startProgram()
    {
        m_program = std::make_unique<ostrel_bench::BENCH_PROGRAM>( m_home.Root(), m_tree.string() );

        // The first request opens the workspace and its status handles; the
        // benchmark measures the requests after it, as git's runs meet a
        // refreshed index.
        veapi::zvr::ListLocalChangesRequest first;
        first.set_local_root( m_tree.string() );
        m_ready = m_program->Ready() && m_program->Client().Call( first ).has_value();
    }

    ostrel_bench::BENCH_HOME                     m_home{ "ostrel-bench-local-changes" };
    fs::path                                     m_tree;
    std::unique_ptr<ostrel_bench::BENCH_PROGRAM> m_program;
    bool                                         m_ready = false;
};


BENCH_WORKSPACE& workspace()
{
    static BENCH_WORKSPACE instance;
    return instance;
}


void BM_ListLocalChanges( benchmark::State& aState )
{
    BENCH_WORKSPACE& w = workspace();

    if( !w.Ready() )
    {
        aState.SkipWithError( "the program did not bind the workspace" );
        return;
    }

    veapi::zvr::ListLocalChangesRequest request;
    request.set_local_root( w.Tree().string() );
    request.mutable_page()->set_page_size( CHANGES );

    for( auto _ : aState )
    {
        const auto reply = w.Client().Call( request );
        const auto page =
                reply ? ZvrReplyOf<veapi::zvr::ListLocalChangesReply>( *reply ) : std::nullopt;

        if( !page || page->changes_size() != CHANGES )
        {
            aState.SkipWithError( "wrong listing" );
            break;
        }
    }

    aState.counters["files"] = TRACKED_FILES;
    aState.counters["changes"] = CHANGES;
}


void BM_GitStatusPorcelain( benchmark::State& aState )
{
    const std::string command = "git -C " + workspace().Tree().string() + " status --porcelain";

    for( auto _ : aState )
    {
        std::string out = RunCommand( command );
        benchmark::DoNotOptimize( out );
    }
}


BENCHMARK( BM_ListLocalChanges )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitStatusPorcelain )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace


OSTREL_BENCH_RATIO( "ListLocalChangesRequest / git status --porcelain, 100000 files, 1000 changes",
                    "BM_ListLocalChanges/real_time", "BM_GitStatusPorcelain/real_time" );
