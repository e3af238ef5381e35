// The reading primitives against the git command line doing the same work:
// LastChanges of 1,000 paths over a 5,000-commit history against one
// `git log --name-only` walk of it, and IndexedPaths over 100,000 tracked
// files against `git ls-files`. The repositories are written by
// `git fast-import`.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <git2.h>

#include "bench/support/bench_home.h"
#include "bench/support/bench_ratio.h"
#include "common/git/libgit_backend.h"

namespace fs = std::filesystem;

namespace
{

using ostrel_bench::RunCommand;

// Times two reading operations of the backend on generated repositories and sets them beside git
// commands that walk the same data. The first call of repos() writes both repositories through
// fast-import streams and opens one long-lived handle on each. The backend is measured twice per
// operation: on that shared handle, which may be warm from earlier iterations, and on a handle
// opened inside the timed loop. The git commands start a new process per iteration and have their
// whole output collected. The ratios at the end pair these benchmarks by their reported names.
constexpr int COMMIT_COUNT = 5000;
constexpr int FOLDER_COUNT = 40;
constexpr int FILES_PER_FOLDER = 50;
constexpr int CHANGES_PER_COMMIT = 3;
constexpr int ASKED_PATHS = 1000;
constexpr int KEPT_PATHS = 10; // never changed after the root commit: the walk goes to the end
constexpr int TRACKED_FILES = 100000;


// Formats a fast-import data block, in which the byte count tells the reader where the content
// ends. For "0\n" it gives "data 2", then the two bytes, then a line feed that the format allows
// after the content.
std::string data( const std::string& aBytes )
{
    return "data " + std::to_string( aBytes.size() ) + "\n" + aBytes + "\n";
}


// The zero padding gives paths of equal length, such as d08/f038.txt for folder 8 and file 38. The
// history script and the list of asked paths both use this function, so the two can't drift apart
// in spelling.
std::string filePath( int aFolder, int aFile )
{
    char path[32];
    std::snprintf( path, sizeof( path ), "d%02d/f%03d.txt", aFolder, aFile );
    return path;
}


// Both repositories for the whole run, in a private home.
class BENCH_REPOS
{
public:
    // The repositories are written by git processes before libgit2 is started; the opens come last
    // because they need both the finished folders and an initialised library.
    BENCH_REPOS()
    {
        makeHistory();
        makeLargeIndex();
        git_libgit2_init();
        git_repository_open( &m_history, m_historyPath.c_str() );
        git_repository_open( &m_tracked, m_trackedPath.c_str() );
    }

    // Handles belong to libgit2, so both are freed before the library is shut down.
    ~BENCH_REPOS()
    {
        git_repository_free( m_history );
        git_repository_free( m_tracked );
        git_libgit2_shutdown();
    }

    git_repository*                 History() const { return m_history; }
    git_repository*                 Tracked() const { return m_tracked; }
    const fs::path&                 HistoryPath() const { return m_historyPath; }
    const fs::path&                 TrackedPath() const { return m_trackedPath; }
    const std::vector<std::string>& Asked() const { return m_asked; }

private:
    // 2,000 files in 40 folders (and a folder never touched again); every
    // commit rewrites three files chosen by a fixed pseudo-random sequence.
    void makeHistory()
    {
        m_historyPath = m_home.Root() / "history";
        RunCommand( "git init -q -b main " + m_historyPath.string() );

        std::string  script;
        // The fixed seed makes the history the same on every run, so results can be compared
        // between runs.
        unsigned int seed = 12345;
        // A linear congruential step. Unsigned arithmetic wraps on overflow by definition, and the
        // sequence relies on that.
        auto         next = [&] { return seed = seed * 1103515245u + 12345u; };
        // Starts a commit in the order fast-import expects: author, committer, message, with file
        // changes to follow. No parent is named, so each commit continues the branch tip left by
        // the one before and the history is a straight line. Times rise by 60 seconds per commit.
        auto         header = [&]( int aCommit ) {
            const std::string who = "B <b@example.invalid> "
                                    + std::to_string( 1600000000 + aCommit * 60 ) + " +0000\n";
            script += "commit refs/heads/main\nauthor " + who + "committer " + who
                      + data( "commit " + std::to_string( aCommit ) );
        };

        header( 0 );

        for( int folder = 0; folder < FOLDER_COUNT; ++folder )
        {
            for( int file = 0; file < FILES_PER_FOLDER; ++file )
                script += "M 100644 inline " + filePath( folder, file ) + "\n" + data( "0\n" );
        }

        // These files appear in the root commit only, so no later commit can answer for them.
        for( int kept = 0; kept < KEPT_PATHS; ++kept )
            script += "M 100644 inline keep/k" + std::to_string( kept ) + ".txt\n" + data( "k\n" );

        script += "\n";

        // Starts at 1 because the root commit is number 0; together they make COMMIT_COUNT
        // commits.
        for( int commit = 1; commit < COMMIT_COUNT; ++commit )
        {
            header( commit );

            for( int change = 0; change < CHANGES_PER_COMMIT; ++change )
            {
                // The low bits of such a generator repeat after short periods, so eight are
                // dropped before the remainder is taken. The first step gives 3554416254, which
                // shifted is 13884438 and modulo 2000 is 438: folder 8, file 38.
                const unsigned int pick = ( next() >> 8 ) % ( FOLDER_COUNT * FILES_PER_FOLDER );
                // The commit number as content differs from all earlier content of the file, so
                // the rewrite is a real change. If one path is picked twice in a commit, both
                // entries carry the same bytes and the commit changes fewer paths.
                script += "M 100644 inline "
                          + filePath( pick / FILES_PER_FOLDER, pick % FILES_PER_FOLDER ) + "\n"
                          + data( std::to_string( commit ) + "\n" );
            }

            script += "\n";
        }

        RunCommand( "git -C " + m_historyPath.string() + " fast-import --quiet", script );

        // Takes every second file, which spreads the 990 paths over all folders: i = 0 gives
        // d00/f000.txt and i = 989 gives number 1978, d39/f028.txt.
        for( int i = 0; i < ASKED_PATHS - KEPT_PATHS; ++i )
            m_asked.push_back(
                    filePath( ( i * 2 ) / FILES_PER_FOLDER, ( i * 2 ) % FILES_PER_FOLDER ) );

        for( int kept = 0; kept < KEPT_PATHS; ++kept )
            m_asked.push_back( "keep/k" + std::to_string( kept ) + ".txt" );
    }

    // One commit of 100,000 files sharing one blob, read into the index
    // without writing the files.
    void makeLargeIndex()
    {
        m_trackedPath = m_home.Root() / "tracked";
        RunCommand( "git init -q -b main " + m_trackedPath.string() );

        // The mark lets each file entry below refer to this blob as :1, so its content is sent
        // only once.
        std::string script = "blob\nmark :1\n" + data( "same\n" );
        script += "commit refs/heads/main\nauthor B <b@example.invalid> 1600000000 +0000\n"
                  "committer B <b@example.invalid> 1600000000 +0000\n"
                  + data( "many files" );

        for( int i = 0; i < TRACKED_FILES; ++i )
        {
            char path[48];
            // Gives 100 folders of 20 subfolders with 50 files each. For i = 12345 the folder is
            // 12, the subfolder (12345 / 50) % 20 = 6, and the path folder012/sub06/file12345.txt.
            std::snprintf( path, sizeof( path ), "folder%03d/sub%02d/file%05d.txt", i / 1000,
                           ( i / 50 ) % 20, i );
            script += std::string( "M 100644 :1 " ) + path + "\n";
        }

        script += "\n";
        RunCommand( "git -C " + m_trackedPath.string() + " fast-import --quiet", script );
        // fast-import writes objects and the branch but leaves the index alone; without this step
        // there would be no entries to list.
        RunCommand( "git -C " + m_trackedPath.string() + " read-tree HEAD" );
    }

    // First member, hence destroyed last, after the handles on the repositories below it have been
    // freed.
    ostrel_bench::BENCH_HOME m_home{ "ostrel-bench-history" };
    fs::path                 m_historyPath;
    fs::path                 m_trackedPath;
    std::vector<std::string> m_asked;
    git_repository*          m_history = nullptr;
    git_repository*          m_tracked = nullptr;
};


// The first call builds everything. Each benchmark calls it ahead of its loop, which keeps the
// long setup out of the timings.
BENCH_REPOS& repos()
{
    static BENCH_REPOS instance;
    return instance;
}


// Shared by the library benchmarks. It exists before main, while libgit2 is started only by
// repos(), so each of them fetches the repositories before using it.
LIBGIT_BACKEND backend;


void BM_LastChanges( benchmark::State& aState )
{
    BENCH_REPOS& r = repos();

    for( auto _ : aState )
    {
        auto found = backend.LastChanges( r.History(), r.Asked(), nullptr );

        // The result must hold one entry per asked path, so an incomplete answer can't count as a
        // fast one.
        if( found.size() != r.Asked().size() )
            aState.SkipWithError( "a path was not answered" );

        benchmark::DoNotOptimize( found );
    }

    aState.counters["paths"] = ASKED_PATHS;
    aState.counters["commits"] = COMMIT_COUNT;
}


// A handle opened for the call: nothing of the history is cached yet.
void BM_LastChangesFreshHandle( benchmark::State& aState )
{
    BENCH_REPOS& r = repos();

    for( auto _ : aState )
    {
        git_repository* repo = nullptr;
        // Opening and freeing the handle both lie in the timed loop, so the figure includes them.
        git_repository_open( &repo, r.HistoryPath().c_str() );
        auto found = backend.LastChanges( repo, r.Asked(), nullptr );

        if( found.size() != r.Asked().size() )
            aState.SkipWithError( "a path was not answered" );

        benchmark::DoNotOptimize( found );
        git_repository_free( repo );
    }
}


void BM_GitLogNameOnly( benchmark::State& aState )
{
    // Prints each commit's hash followed by the paths it changed, over the whole history, from
    // which the last change of a path can be read.
    const std::string command =
            "git -C " + repos().HistoryPath().string() + " log --format=%H --name-only";

    for( auto _ : aState )
    {
        std::string out = RunCommand( command );
        benchmark::DoNotOptimize( out );
    }
}


void BM_IndexedPaths( benchmark::State& aState )
{
    BENCH_REPOS& r = repos();

    for( auto _ : aState )
    {
        auto paths = backend.IndexedPaths( r.Tracked() );

        // The result can be absent, so that is tested before its size is read.
        if( !paths || paths->size() != TRACKED_FILES )
            aState.SkipWithError( "wrong count" );

        benchmark::DoNotOptimize( paths );
    }

    aState.counters["files"] = TRACKED_FILES;
}


// A handle opened for the call, so the index file is read and parsed.
void BM_IndexedPathsFreshHandle( benchmark::State& aState )
{
    BENCH_REPOS& r = repos();

    for( auto _ : aState )
    {
        git_repository* repo = nullptr;
        git_repository_open( &repo, r.TrackedPath().c_str() );
        auto paths = backend.IndexedPaths( repo );

        if( !paths || paths->size() != TRACKED_FILES )
            aState.SkipWithError( "wrong count" );

        benchmark::DoNotOptimize( paths );
        git_repository_free( repo );
    }
}


void BM_GitLsFiles( benchmark::State& aState )
{
    const std::string command = "git -C " + repos().TrackedPath().string() + " ls-files";

    for( auto _ : aState )
    {
        std::string out = RunCommand( command );
        benchmark::DoNotOptimize( out );
    }
}


// UseRealTime counts the time spent waiting for git processes and adds "/real_time" to the
// reported names.
BENCHMARK( BM_LastChanges )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_LastChangesFreshHandle )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitLogNameOnly )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_IndexedPaths )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_IndexedPathsFreshHandle )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitLsFiles )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace


// The names must match the reported ones exactly, suffix included. The counts in the titles are
// plain text and have to be edited along with the constants above.
OSTREL_BENCH_RATIO( "LastChanges of 1000 paths / git log --name-only over 5000 commits",
                    "BM_LastChanges/real_time", "BM_GitLogNameOnly/real_time" );
OSTREL_BENCH_RATIO( "LastChanges on a fresh handle / git log --name-only over 5000 commits",
                    "BM_LastChangesFreshHandle/real_time", "BM_GitLogNameOnly/real_time" );
OSTREL_BENCH_RATIO( "IndexedPaths / git ls-files over 100000 files", "BM_IndexedPaths/real_time",
                    "BM_GitLsFiles/real_time" );
OSTREL_BENCH_RATIO( "IndexedPaths on a fresh handle / git ls-files over 100000 files",
                    "BM_IndexedPathsFreshHandle/real_time", "BM_GitLsFiles/real_time" );
