// CheckinRequest of one changed file through the real program against
// `git add <file> && git commit` run as processes, each in a working tree of
// 10,000 tracked files (written by `git fast-import` and checked out). Every
// iteration writes a new text of the file and commits it.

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

constexpr int TRACKED_FILES = 10000;

const std::string ITEM = "folder042/sub07/file04217.txt";


std::string data( const std::string& aBytes )
{
    return "data " + std::to_string( aBytes.size() ) + "\n" + aBytes + "\n";
}


std::string filePath( int aIndex )
{
    char path[48];
    std::snprintf( path, sizeof( path ), "folder%03d/sub%02d/file%05d.txt", aIndex / 100,
                   ( aIndex / 10 ) % 10, aIndex );
    return path;
}


// A working tree of TRACKED_FILES files with a clean, refreshed index.
fs::path makeTree( const fs::path& aTree )
{
    RunCommand( "git init -q -b main " + aTree.string() );

    std::string script = "blob\nmark :1\n" + data( "same\n" );
    script += "commit refs/heads/main\nauthor B <b@example.invalid> 1600000000 +0000\n"
              "committer B <b@example.invalid> 1600000000 +0000\n"
              + data( "many files" );

    for( int i = 0; i < TRACKED_FILES; ++i )
        script += "M 100644 :1 " + filePath( i ) + "\n";

    script += "M 100644 :1 " + ITEM + "\n\n";
    RunCommand( "git -C " + aTree.string() + " fast-import --quiet", script );
    RunCommand( "git -C " + aTree.string() + " reset -q --hard" );
    return aTree;
}


// The two trees and the program serving the first, for the whole run.
class BENCH_CHECKINS
{
public:
    BENCH_CHECKINS()
    {
        makeTree( m_home.Root() / "program" );
        makeTree( m_home.Root() / "git" );

        // Past the second the indexes were written in, so that no entry is
        // racily clean and both sides trust the index's file times.
        std::this_thread::sleep_for( std::chrono::milliseconds( 1100 ) );

        for( const char* tree : { "program", "git" } )
            RunCommand( "git -C " + ( m_home.Root() / tree ).string()
                        + " update-index -q --refresh" );

        m_program = std::make_unique<ostrel_bench::BENCH_PROGRAM>(
                m_home.Root(), ( m_home.Root() / "program" ).string() );
    }

    fs::path                     Tree( const char* aName ) const { return m_home.Root() / aName; }
    ostrel_bench::BENCH_PROGRAM& Program() { return *m_program; }

    // A text of the item no earlier iteration wrote.
    std::string NextText() { return "text " + std::to_string( ++m_serial ) + "\n"; }

private:
    ostrel_bench::BENCH_HOME                     m_home{ "ostrel-bench-checkin" };
    std::unique_ptr<ostrel_bench::BENCH_PROGRAM> m_program;
    int                                          m_serial = 0;
};


BENCH_CHECKINS& checkins()
{
    static BENCH_CHECKINS instance;
    return instance;
}


void BM_CheckinRequest( benchmark::State& aState )
{
    BENCH_CHECKINS& b = checkins();

    if( !b.Program().Ready() )
    {
        aState.SkipWithError( "the program did not bind the workspace" );
        return;
    }

    veapi::zvr::CheckinRequest request;
    request.set_item_id( ITEM );
    request.set_comment( "Change one file" );

    for( auto _ : aState )
    {
        std::ofstream( b.Tree( "program" ) / ITEM ) << b.NextText();

        if( !b.Program().Succeeds( request ) )
        {
            aState.SkipWithError( "the check-in failed" );
            break;
        }
    }

    aState.counters["files"] = TRACKED_FILES;
}


void BM_GitAddCommit( benchmark::State& aState )
{
    BENCH_CHECKINS&   b = checkins();
    const std::string git = "git -C " + b.Tree( "git" ).string();
    const std::string command =
            git + " add " + ITEM + " && " + git + " commit -q -m 'Change one file'";

    for( auto _ : aState )
    {
        std::ofstream( b.Tree( "git" ) / ITEM ) << b.NextText();
        std::string out = RunCommand( command );
        benchmark::DoNotOptimize( out );
    }
}


BENCHMARK( BM_CheckinRequest )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitAddCommit )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace


OSTREL_BENCH_RATIO( "CheckinRequest / git add && git commit, 10000 files, one changed",
                    "BM_CheckinRequest/real_time", "BM_GitAddCommit/real_time" );
