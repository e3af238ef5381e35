// Browsing through the real program against the git command line:
//  - the whole folder tree of a 100,000-file workspace walked folder by
//    folder with GetChildFoldersRequest, against one `git ls-files`;
//  - ListItemsRequest of one folder of 1,000 files over a 5,000-commit
//    history, against `git log --format=%H --name-only` of that folder,
//    from whose output the same last changes would be read.
// Both repositories are written by `git fast-import`; only the index is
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
#include "tools/zvr-client/zvr_client.h"
#include "veapi/workspace_requests.pb.h"

namespace fs = std::filesystem;

namespace
{

using ostrel_bench::RunCommand;

constexpr int TREE_FILES = 100000;
constexpr int TREE_FOLDERS = 100 + 100 * 20; // top folders and their sub-folders

constexpr int FOLDER_FILES = 1000;
constexpr int HISTORY_COMMITS = 5000;

// Files of the listed folder that no commit after the first touches, so
// that their last changes lie at the root of the history.
constexpr int UNTOUCHED_FILES = 100;


std::string data( const std::string& aBytes )
{
    return "data " + std::to_string( aBytes.size() ) + "\n" + aBytes + "\n";
}


std::string commitHeader( int aTime, const std::string& aMessage )
{
    const std::string stamp = std::to_string( 1600000000 + aTime ) + " +0000\n";
    return "commit refs/heads/main\nauthor B <b@example.invalid> " + stamp
           + "committer B <b@example.invalid> " + stamp + data( aMessage );
}


std::string treeFile( int aIndex )
{
    char path[48];
    std::snprintf( path, sizeof( path ), "folder%03d/sub%02d/file%05d.txt", aIndex / 1000,
                   ( aIndex / 50 ) % 20, aIndex );
    return path;
}


std::string boardFile( int aIndex )
{
    char path[32];
    std::snprintf( path, sizeof( path ), "board/part%04d.txt", aIndex );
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
        std::string script = "blob\nmark :1\n" + data( "same\n" ) + commitHeader( 0, "many files" );

        for( int i = 0; i < TREE_FILES; ++i )
            script += "M 100644 :1 " + treeFile( i ) + "\n";

        return script + "\n";
    }() );
    return instance;
}


BENCH_REPO& history()
{
    static BENCH_REPO instance( "ostrel-bench-history", [] {
        std::string script = commitHeader( 0, "first" );

        for( int i = 0; i < FOLDER_FILES; ++i )
            script += "M 100644 inline " + boardFile( i ) + "\n" + data( "part\n" );

        for( int i = 0; i < 100; ++i )
            script += "M 100644 inline other/note" + std::to_string( i ) + ".txt\n" + data( "n\n" );

        script += "\n";

        // Each later commit changes one file of the folder and one beside it.
        for( int c = 1; c < HISTORY_COMMITS; ++c )
        {
            const int part = ( c * 7919 ) % ( FOLDER_FILES - UNTOUCHED_FILES );
            script += commitHeader( c, "change " + std::to_string( c ) );
            script += "M 100644 inline " + boardFile( part ) + "\n"
                      + data( "part " + std::to_string( c ) + "\n" );
            script += "M 100644 inline other/note" + std::to_string( c % 100 ) + ".txt\n"
                      + data( "n " + std::to_string( c ) + "\n" );
            script += "\n";
        }

        return script;
    }() );
    return instance;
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


void BM_ListItemsWithHistory( benchmark::State& aState )
{
    BENCH_REPO& repo = history();

    if( !repo.Ready() )
    {
        aState.SkipWithError( "the program did not bind the workspace" );
        return;
    }

    veapi::zvr::ListItemsRequest request;
    request.set_folder_id( "board" );

    for( auto _ : aState )
    {
        const auto reply = repo.Client().Call( request );
        const auto items = reply ? ZvrReplyOf<veapi::zvr::ListItemsReply>( *reply ) : std::nullopt;

        // The untouched files answer the first commit: the walk went all
        // the way down.
        if( !items || items->items_size() != FOLDER_FILES
            || items->items( FOLDER_FILES - 1 ).revision_id().empty() )
        {
            aState.SkipWithError( "wrong listing" );
            return;
        }
    }

    aState.counters["files"] = FOLDER_FILES;
    aState.counters["commits"] = HISTORY_COMMITS;
}


void BM_GitLogNameOnly( benchmark::State& aState )
{
    timeCommand( aState,
                 "git -C " + history().Tree().string() + " log --format=%H --name-only -- board" );
}


BENCHMARK( BM_GetChildFoldersWalk )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitLsFiles )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_ListItemsWithHistory )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitLogNameOnly )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace


OSTREL_BENCH_RATIO( "GetChildFoldersRequest walk of the whole tree / git ls-files, 100000 files",
                    "BM_GetChildFoldersWalk/real_time", "BM_GitLsFiles/real_time" );
OSTREL_BENCH_RATIO( "ListItemsRequest of 1000 files / git log --name-only, 5000 commits",
                    "BM_ListItemsWithHistory/real_time", "BM_GitLogNameOnly/real_time" );
