// Browsing through the real program against the git command line:
//  - the whole folder tree of a 100,000-file workspace walked folder by
//    folder with GetChildFoldersRequest, against one `git ls-files`;
//  - ListItemsRequest of one folder of 1,000 files over 5,000 commits and
//    of 10,000 files over 1,000 commits, against `git log --format=%H
//    --name-only` of that folder, from whose output the same last changes
//    would be read. Three cases, each alternating ours and git's runs for a
//    fixed number of pairs: the first request of a new program (started
//    afresh, untimed, for every pair), a later request of one program, and
//    a later request after plain git made a commit that changes a file of
//    the folder (made untimed before every pair).
// The repositories are written by `git fast-import`; only the index is
// filled, since neither side reads the working files.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/bench_home.h"
#include "bench/support/bench_program.h"
#include "bench/support/bench_ratio.h"
#include "bench/zvr_git/listing_fixtures.h"
#include "tools/zvr-client/zvr_client.h"
#include "veapi/workspace_requests.pb.h"

namespace fs = std::filesystem;

namespace
{

using ostrel_bench::RunCommand;

constexpr int TREE_FILES = 100000;
constexpr int TREE_FOLDERS = 100 + 100 * 20; // top folders and their sub-folders

// Folder sizes and the commits of their histories.
constexpr int SMALL_FOLDER = 1000;
constexpr int SMALL_HISTORY = 5000;
constexpr int LARGE_FOLDER = 10000;
constexpr int LARGE_HISTORY = 1000;

constexpr int COLD_PAIRS = 5;
constexpr int WARM_PAIRS = 20;

std::string treeFile( int aIndex )
{
    char path[48];
    std::snprintf( path, sizeof( path ), "folder%03d/sub%02d/file%05d.txt", aIndex / 1000,
                   ( aIndex / 50 ) % 20, aIndex );
    return path;
}


// A repository whose index holds the commit's files, and the program
// serving it, for the whole run.
class BENCH_REPO
{
public:
    BENCH_REPO( const char* aPrefix, const std::string& aFastImport ) :
            m_home( aPrefix )
    {
        m_tree = m_home.Root() / "tree";
        RunCommand( "git init -q -b main " + m_tree.string() );
        RunCommand( "git -C " + m_tree.string() + " fast-import --quiet", aFastImport );
        RunCommand( "git -C " + m_tree.string() + " read-tree main" );
        m_program = std::make_unique<ostrel_bench::BENCH_PROGRAM>( m_home.Root(), m_tree.string() );
    }

    const fs::path& Tree() const { return m_tree; }
    ZVR_CLIENT&     Client() { return m_program->Client(); }
    bool            Ready() const { return m_program->Ready(); }

private:
    ostrel_bench::BENCH_HOME                     m_home;
    fs::path                                     m_tree;
    std::unique_ptr<ostrel_bench::BENCH_PROGRAM> m_program;
};


BENCH_REPO& folderTree()
{
    static BENCH_REPO instance( "ostrel-bench-folders", [] {
        std::string script = "blob\nmark :1\n" + ostrel_bench::FastImportData( "same\n" )
                             + ostrel_bench::FastImportCommit( 0, "many files" );

        for( int i = 0; i < TREE_FILES; ++i )
            script += "M 100644 :1 " + treeFile( i ) + "\n";

        return script + "\n";
    }() );
    return instance;
}


ostrel_bench::HISTORY_REPO& history( int aFiles )
{
    return ostrel_bench::History( aFiles, aFiles == SMALL_FOLDER ? SMALL_HISTORY : LARGE_HISTORY );
}


void BM_GetChildFoldersWalk( benchmark::State& aState )
{
    BENCH_REPO& repo = folderTree();

    if( !repo.Ready() )
    {
        aState.SkipWithError( "the program did not bind the workspace" );
        return;
    }

    for( auto _ : aState )
    {
        std::deque<std::string> pending{ "" };
        int                     folders = 0;

        while( !pending.empty() )
        {
            veapi::zvr::GetChildFoldersRequest request;
            request.set_folder_id( pending.front() );
            pending.pop_front();

            const auto reply = repo.Client().Call( request );
            const auto children =
                    reply ? ZvrReplyOf<veapi::zvr::GetChildFoldersReply>( *reply ) : std::nullopt;

            if( !children )
            {
                aState.SkipWithError( "no folders" );
                return;
            }

            for( const veapi::workspace::Folder& folder : children->folders() )
            {
                ++folders;

                if( folder.has_children() )
                    pending.push_back( folder.folder_id() );
            }
        }

        if( folders != TREE_FOLDERS )
        {
            aState.SkipWithError( "wrong folder tree" );
            return;
        }
    }

    aState.counters["files"] = TREE_FILES;
    aState.counters["folders"] = TREE_FOLDERS;
}


// The command's runs, its output read whole each time.
void timeCommand( benchmark::State& aState, const std::string& aCommand )
{
    for( auto _ : aState )
    {
        std::string out = RunCommand( aCommand );
        benchmark::DoNotOptimize( out );
    }
}


void BM_GitLsFiles( benchmark::State& aState )
{
    timeCommand( aState, "git -C " + folderTree().Tree().string() + " ls-files" );
}


void BM_ListItemsCold( benchmark::State& aState )
{
    ostrel_bench::ListItemsCold( aState, history( int( aState.range( 0 ) ) ) );
}


// With aState.range( 1 ) set, plain git makes a commit in the folder before
// every pair.
void BM_ListItemsLater( benchmark::State& aState )
{
    ostrel_bench::ListItemsLater( aState, history( int( aState.range( 0 ) ) ),
                                  aState.range( 1 ) != 0 );
}


BENCHMARK( BM_GetChildFoldersWalk )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitLsFiles )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_ListItemsCold )
        ->Arg( SMALL_FOLDER )
        ->Arg( LARGE_FOLDER )
        ->Iterations( COLD_PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();
BENCHMARK( BM_ListItemsLater )
        ->Args( { SMALL_FOLDER, 0 } )
        ->Args( { SMALL_FOLDER, 1 } )
        ->Args( { LARGE_FOLDER, 0 } )
        ->Args( { LARGE_FOLDER, 1 } )
        ->Iterations( WARM_PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();

} // namespace


OSTREL_BENCH_RATIO( "GetChildFoldersRequest walk of the whole tree / git ls-files, 100000 files",
                    "BM_GetChildFoldersWalk/real_time", "BM_GitLsFiles/real_time" );
OSTREL_BENCH_PAIRED_RATIO(
        "ListItemsRequest, first of a new program / git log --name-only, 1000 files, 5000 commits",
        "BM_ListItemsCold/1000/iterations:5/manual_time" );
OSTREL_BENCH_PAIRED_RATIO(
        "ListItemsRequest, first of a new program / git log --name-only, 10000 files, 1000 commits",
        "BM_ListItemsCold/10000/iterations:5/manual_time" );
OSTREL_BENCH_PAIRED_RATIO(
        "ListItemsRequest, a later request / git log --name-only, 1000 files, 5000 commits",
        "BM_ListItemsLater/1000/0/iterations:20/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "ListItemsRequest, a later request after a commit / git log "
                           "--name-only, 1000 files, 5000 commits",
                           "BM_ListItemsLater/1000/1/iterations:20/manual_time" );
OSTREL_BENCH_PAIRED_RATIO(
        "ListItemsRequest, a later request / git log --name-only, 10000 files, 1000 commits",
        "BM_ListItemsLater/10000/0/iterations:20/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "ListItemsRequest, a later request after a commit / git log "
                           "--name-only, 10000 files, 1000 commits",
                           "BM_ListItemsLater/10000/1/iterations:20/manual_time" );
