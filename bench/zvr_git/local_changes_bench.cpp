// ListLocalChangesRequest through the real program against
// `git status --porcelain` on the same working tree, in two workspaces
// (written by `git fast-import` and checked out):
//  - 100,000 tracked files in one commit, 1,000 of them changed (800
//    modified, 100 deleted, 100 new beside them);
//  - 10,000 tracked files over 4,000 commits that each change a file in
//    every top folder, 100 of them changed (80 modified, 10 deleted, 10 new),
//    where each changed file's base revision is found in the history.
// Two cases each, alternating ours and git's runs for a fixed number of
// pairs: the first request of a new program (started afresh, untimed, for
// every pair) and a later request of one program.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/bench_home.h"
#include "bench/support/bench_pair.h"
#include "bench/support/bench_program.h"
#include "bench/support/bench_ratio.h"
#include "tools/zvr-client/zvr_client.h"
#include "veapi/workspace_requests.pb.h"

namespace fs = std::filesystem;

namespace
{

using ostrel_bench::RunCommand;

constexpr int COLD_PAIRS = 5;
constexpr int WARM_PAIRS = 20;

// How a workspace is made.
struct SHAPE
{
    int tracked;
    int commits; // each after the first changes one file in every top folder
    int modified;
    int deleted;
    int added;

    int Changes() const { return modified + deleted + added; }
};

constexpr SHAPE WIDE{ 100000, 1, 800, 100, 100 };
constexpr SHAPE DEEP{ 10000, 4000, 80, 10, 10 };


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


std::string commitHeader( int aTime, const std::string& aMessage )
{
    const std::string stamp = std::to_string( 1600000000 + aTime ) + " +0000\n";
    return "commit refs/heads/main\nauthor B <b@example.invalid> " + stamp
           + "committer B <b@example.invalid> " + stamp + data( aMessage );
}


// The working tree of one shape, changed as the shape says, for the whole
// run.
class BENCH_WORKSPACE
{
public:
    explicit BENCH_WORKSPACE( const SHAPE& aShape ) :
            m_shape( aShape )
    {
        m_tree = m_home.Root() / "tree";
        RunCommand( "git init -q -b main " + m_tree.string() );
        RunCommand( "git -C " + m_tree.string() + " fast-import --quiet", history() );
        RunCommand( "git -C " + m_tree.string() + " reset -q --hard" );

        // Past the second the index was written in, so that no entry is
        // racily clean and both sides trust the index's file times.
        std::this_thread::sleep_for( std::chrono::milliseconds( 1100 ) );
        RunCommand( "git -C " + m_tree.string() + " update-index -q --refresh" );
        change();

        // Both sides then meet the same index.
        RunCommand( "git -C " + m_tree.string() + " status --porcelain" );
    }

    const fs::path& Tree() const { return m_tree; }
    const SHAPE&    Shape() const { return m_shape; }

    // A new program bound to the tree; check Ready().
    std::unique_ptr<ostrel_bench::BENCH_PROGRAM> Start() const
    {
        return std::make_unique<ostrel_bench::BENCH_PROGRAM>( m_home.Root(), m_tree.string() );
    }

    // The program lists every change on one page.
    bool Lists( ostrel_bench::BENCH_PROGRAM& aProgram ) const
    {
        veapi::zvr::ListLocalChangesRequest request;
        request.set_local_root( m_tree.string() );
        request.mutable_page()->set_page_size( m_shape.Changes() );

        const auto reply = aProgram.Client().Call( request );
        const auto page =
                reply ? ZvrReplyOf<veapi::zvr::ListLocalChangesReply>( *reply ) : std::nullopt;

        if( !page || page->changes_size() != m_shape.Changes() )
            return false;

        // Every file HEAD has has its base found.
        int based = 0;

        for( const veapi::zvr::LocalChange& change : page->changes() )
            based += change.base_revision_id().size() == 40;

        return based == m_shape.modified + m_shape.deleted;
    }

    bool GitStatus() const
    {
        return !RunCommand( "git -C " + m_tree.string() + " status --porcelain" ).empty();
    }

private:
    std::string history() const
    {
        std::string script = "blob\nmark :1\n" + data( "same\n" ) + commitHeader( 0, "files" );

        for( int i = 0; i < m_shape.tracked; ++i )
            script += "M 100644 :1 " + filePath( i ) + "\n";

        script += "\n";

        const int folders = ( m_shape.tracked + 999 ) / 1000;

        for( int c = 1; c < m_shape.commits; ++c )
        {
            script += commitHeader( c, "change " + std::to_string( c ) );

            for( int folder = 0; folder < folders; ++folder )
            {
                const int file = std::min( m_shape.tracked - 1, folder * 1000 + ( c * 37 ) % 1000 );
                script += "M 100644 inline " + filePath( file ) + "\n"
                          + data( "v" + std::to_string( c ) + "\n" );
            }

            script += "\n";
        }

        return script;
    }

    // Spreads the modified and deleted files over the whole tree, the
    // modified ones first so that the listing starts with one.
    void change()
    {
        const int stride = m_shape.tracked / ( m_shape.modified + m_shape.deleted );

        for( int i = 0; i < m_shape.modified + m_shape.deleted; ++i )
        {
            const fs::path file = m_tree / filePath( i * stride );

            if( i < m_shape.modified )
                std::ofstream( file ) << "changed " << i << "\n";
            else
                fs::remove( file );
        }

        for( int i = 0; i < m_shape.added; ++i )
            std::ofstream( m_tree / ( "folder" + std::to_string( i % 100 ) + "-new.txt" ) )
                    << "new\n";
    }

    ostrel_bench::BENCH_HOME m_home{ "ostrel-bench-local-changes" };
    fs::path                 m_tree;
    SHAPE                    m_shape;
};


BENCH_WORKSPACE& workspace( int aTracked )
{
    if( aTracked == WIDE.tracked )
    {
        static BENCH_WORKSPACE wide( WIDE );
        return wide;
    }

    static BENCH_WORKSPACE deep( DEEP );
    return deep;
}


void setCounters( benchmark::State& aState, const BENCH_WORKSPACE& aWorkspace,
                  const ostrel_bench::PAIRED_RUNS& aRuns )
{
    aRuns.Report( aState );
    aState.counters["files"] = aWorkspace.Shape().tracked;
    aState.counters["commits"] = aWorkspace.Shape().commits;
    aState.counters["changes"] = aWorkspace.Shape().Changes();
}


// The first request of a program started (untimed) for this pair alone.
void BM_ListLocalChangesCold( benchmark::State& aState )
{
    BENCH_WORKSPACE&          w = workspace( int( aState.range( 0 ) ) );
    ostrel_bench::PAIRED_RUNS runs;

    for( auto _ : aState )
    {
        const std::unique_ptr<ostrel_bench::BENCH_PROGRAM> program = w.Start();

        if( !program->Ready() )
        {
            aState.SkipWithError( "the program did not bind the workspace" );
            return;
        }

        if( !runs.Run(
                    aState, [&] { return w.Lists( *program ); }, [&] { return w.GitStatus(); } ) )
        {
            aState.SkipWithError( "wrong listing" );
            return;
        }
    }

    setCounters( aState, w, runs );
}


// Later requests of one program whose first request was made untimed.
void BM_ListLocalChangesLater( benchmark::State& aState )
{
    BENCH_WORKSPACE&                                   w = workspace( int( aState.range( 0 ) ) );
    const std::unique_ptr<ostrel_bench::BENCH_PROGRAM> program = w.Start();
    ostrel_bench::PAIRED_RUNS                          runs;

    if( !program->Ready() || !w.Lists( *program ) )
    {
        aState.SkipWithError( "the program did not list the changes" );
        return;
    }

    for( auto _ : aState )
    {
        if( !runs.Run(
                    aState, [&] { return w.Lists( *program ); }, [&] { return w.GitStatus(); } ) )
        {
            aState.SkipWithError( "wrong listing" );
            return;
        }
    }

    setCounters( aState, w, runs );
}


BENCHMARK( BM_ListLocalChangesCold )
        ->Arg( DEEP.tracked )
        ->Arg( WIDE.tracked )
        ->Iterations( COLD_PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();
BENCHMARK( BM_ListLocalChangesLater )
        ->Arg( DEEP.tracked )
        ->Arg( WIDE.tracked )
        ->Iterations( WARM_PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();

} // namespace


OSTREL_BENCH_PAIRED_RATIO( "ListLocalChangesRequest, first of a new program / git status "
                           "--porcelain, 10000 files, 4000 commits, 100 changes",
                           "BM_ListLocalChangesCold/10000/iterations:5/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "ListLocalChangesRequest, a later request / git status --porcelain, "
                           "10000 files, 4000 commits, 100 changes",
                           "BM_ListLocalChangesLater/10000/iterations:20/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "ListLocalChangesRequest, first of a new program / git status "
                           "--porcelain, 100000 files, 1 commit, 1000 changes",
                           "BM_ListLocalChangesCold/100000/iterations:5/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "ListLocalChangesRequest, a later request / git status --porcelain, "
                           "100000 files, 1 commit, 1000 changes",
                           "BM_ListLocalChangesLater/100000/iterations:20/manual_time" );
