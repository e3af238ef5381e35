#pragma once
// Workspaces with history for the benchmarks that list through the real
// program against the git command line, one of each shape for the whole run
// (so that benchmarks of the same shape share it), and the cases that time
// those listings: the first request of a new program (started afresh,
// untimed, for every pair) and a later request of one program, each
// alternating ours and git's runs for the benchmark's fixed iteration count.
// The histories are written by `git fast-import`.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/bench_home.h"
#include "bench/support/bench_pair.h"
#include "bench/support/bench_program.h"

namespace ostrel_bench
{

// The data command of `git fast-import` that carries the bytes.
std::string FastImportData( const std::string& aBytes );

// The start of a commit on main by a fixed author, aTime seconds after a
// fixed moment.
std::string FastImportCommit( int aTime, const std::string& aMessage );

// A folder "board" of aFiles files and "other" beside it, over aCommits
// commits: each after the first changes one file of the folder and one
// beside it; the last hundred files of the folder keep their first version,
// so that their last changes lie at the root of the history. Only the index
// is filled, since neither side reads the working files.
class HISTORY_REPO
{
public:
    HISTORY_REPO( int aFiles, int aCommits );

    const std::filesystem::path& Tree() const { return m_tree; }
    int                          Files() const { return m_files; }
    int                          Commits() const { return m_commits; }

    // A new program bound to the tree; check Ready().
    std::unique_ptr<BENCH_PROGRAM> Start() const;

    // One more commit on the branch, as another tool would make it; false
    // when the branch did not move.
    bool Commit();

    // The program lists every file of the folder, the untouched ones
    // answering the first commit (its walk went all the way down).
    bool Lists( BENCH_PROGRAM& aProgram ) const;

    // `git log --format=%H --name-only -- board`, from whose output the same
    // last changes would be read, printed something.
    bool GitLog() const;

private:
    std::string tip() const;
    std::string change( int aCommit, bool aLaterImport ) const;

    BENCH_HOME            m_home{ "ostrel-bench-history" };
    std::filesystem::path m_tree;
    int                   m_files;
    int                   m_commits;
};

// The repository of that shape, made on first use and again once a
// benchmark has given it more commits.
HISTORY_REPO& History( int aFiles, int aCommits );

// How a checked-out workspace with local changes is made.
struct SHAPE
{
    int tracked; // in top folders of 1,000 files
    int commits; // each after the first changes one file in every top folder
    int modified;
    int deleted;
    int added;

    int Changes() const { return modified + deleted + added; }
};

// The working tree of one shape, changed as the shape says: the modified
// and deleted files spread over the whole tree, the new ones beside them.
class BENCH_WORKSPACE
{
public:
    explicit BENCH_WORKSPACE( const SHAPE& aShape );

    const std::filesystem::path& Tree() const { return m_tree; }
    const SHAPE&                 Shape() const { return m_shape; }

    // A new program bound to the tree; check Ready().
    std::unique_ptr<BENCH_PROGRAM> Start() const;

    // The program lists every change on one page, with the base revision of
    // every file HEAD has.
    bool Lists( BENCH_PROGRAM& aProgram ) const;

    // `git status --porcelain` printed something.
    bool GitStatus() const;

private:
    std::string history() const;
    void        change();

    BENCH_HOME            m_home{ "ostrel-bench-local-changes" };
    std::filesystem::path m_tree;
    SHAPE                 m_shape;
};

// The workspace of that shape, made on first use.
BENCH_WORKSPACE& Workspace( const SHAPE& aShape );

// ListItemsRequest of "board" against the same git log.
void ListItemsCold( benchmark::State& aState, HISTORY_REPO& aRepo );
// With aCommitFirst, plain git makes a commit in the folder before every
// pair.
void ListItemsLater( benchmark::State& aState, HISTORY_REPO& aRepo, bool aCommitFirst );

// ListLocalChangesRequest against `git status --porcelain`.
void ListLocalChangesCold( benchmark::State& aState, const BENCH_WORKSPACE& aWorkspace );
void ListLocalChangesLater( benchmark::State& aState, const BENCH_WORKSPACE& aWorkspace );

} // namespace ostrel_bench
