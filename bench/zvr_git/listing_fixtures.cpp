/*
 * Builds git repositories of a chosen size and times a program's listings of them against the git
 * command that does comparable work. Each history is put together in memory as one fast-import
 * script, after which git fills the index, and for a workspace the files too. Static maps keep the
 * repositories, so a shape is built on first request and then shared. A timed case starts a
 * program on such a repository and lets PAIRED_RUNS drive a preparation, the checked listing and
 * the git command; counters are set only if the runs succeed. A HISTORY_REPO can grow during a
 * case, so its lookup also compares the commit count.
 */
#include "bench/zvr_git/listing_fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include "tools/zvr-client/zvr_client.h"
#include "veapi/workspace_requests.pb.h"

namespace fs = std::filesystem;

namespace ostrel_bench
{

// The count is in bytes and must match the payload exactly, or fast-import would read on from the
// wrong place: "n\n" gives "data 2", those two bytes and one more newline.
std::string FastImportData( const std::string& aBytes )
{
    return "data " + std::to_string( aBytes.size() ) + "\n" + aBytes + "\n";
}


// Ends after the message, so the caller adds an optional "from" line, then the "M" lines, then a
// blank line. Without "from", a commit follows the branch's previous one in the same import.
std::string FastImportCommit( int aTime, const std::string& aMessage )
{
    const std::string stamp = std::to_string( 1600000000 + aTime ) + " +0000\n";
    return "commit refs/heads/main\nauthor B <b@example.invalid> " + stamp
           + "committer B <b@example.invalid> " + stamp + FastImportData( aMessage );
}


namespace
{

// Files of the listed folder that no commit after the first touches.
constexpr int UNTOUCHED_FILES = 100;


std::string data( const std::string& aBytes )
{
    return FastImportData( aBytes );
}


std::string commitHeader( int aTime, const std::string& aMessage )
{
    return FastImportCommit( aTime, aMessage );
}


// Writes objects and moves the branch, but leaves the index and the working files alone; the
// constructors fill those in a separate step.
std::string fastImport( const fs::path& aTree, const std::string& aScript )
{
    return RunCommand( "git -C " + aTree.string() + " fast-import --quiet", aScript );
}


// Takes the newline off an id that git printed. Text without a newline comes back whole, since
// find() then gives npos.
std::string firstLine( const std::string& aText )
{
    return aText.substr( 0, aText.find( '\n' ) );
}


// The padding makes name order equal to index order up to 99,999, so the highest index is also the
// last entry of the folder, as Lists() expects.
std::string partName( int aIndex )
{
    char name[32];
    std::snprintf( name, sizeof( name ), "part%05d.txt", aIndex );
    return name;
}


// Puts 1,000 files in each top folder, 50 in each of its 20 subfolders. File 12345 is
// folder012/sub06/file12345.txt: 12345 / 1000 = 12, and 12345 / 50 = 246, whose remainder by 20 is
// 6.
std::string filePath( int aIndex )
{
    char path[48];
    std::snprintf( path, sizeof( path ), "folder%03d/sub%02d/file%05d.txt", aIndex / 1000,
                   ( aIndex / 50 ) % 20, aIndex );
    return path;
}


// fast-import finds a path's place in its folder one entry after another,
// which makes a first commit of a hundred thousand files in one folder take
// a minute; git mktree sorts the folder's tree at once.
std::string boardTree( const fs::path& aRoot, const fs::path& aTree, int aFiles )
{
    // Both helper files lie beside the tree rather than in it, so they never show up as untracked
    // files there.
    const fs::path part = aRoot / "part";
    const fs::path listing = aRoot / "board-tree";
    std::ofstream( part ) << "part\n";
    // The -w stores the blob in the repository, where mktree looks up every object it is given.
    // All files of the folder share this one blob.
    const std::string blob = firstLine(
            RunCommand( "git -C " + aTree.string() + " hash-object -w " + part.string() ) );

    {
        // The enclosing block closes the stream, so the whole listing is on disk before mktree
        // reads it.
        std::ofstream out( listing );

        for( int i = 0; i < aFiles; ++i )
            out << "100644 blob " << blob << "\t" << partName( i ) << "\n";
    }

    return firstLine( RunCommand( "git -C " + aTree.string() + " mktree < " + listing.string() ) );
}

} // namespace


HISTORY_REPO::HISTORY_REPO( int aFiles, int aCommits ) :
        m_files( aFiles ),
        m_commits( aCommits )
{
    m_tree = m_home.Root() / "tree";
    RunCommand( "git init -q -b main " + m_tree.string() );

    // boardTree writes into the object store, so it can only run after git init. Mode 040000 hangs
    // the finished tree into the commit as the folder "board", with no line for each file.
    std::string script = commitHeader( 0, "first" ) + "M 040000 "
                         + boardTree( m_home.Root(), m_tree, aFiles ) + " board\n";

    // As many notes as change() cycles through, so that later commits modify an existing note and
    // add none.
    for( int i = 0; i < 100; ++i )
        script += "M 100644 inline other/note" + std::to_string( i ) + ".txt\n" + data( "n\n" );

    script += "\n";

    // The first commit is number 0, so these are numbers 1 to aCommits - 1, all in the same
    // import.
    for( int c = 1; c < aCommits; ++c )
        script += change( c, false );

    fastImport( m_tree, script );
    RunCommand( "git -C " + m_tree.string() + " read-tree main" );
}


std::unique_ptr<BENCH_PROGRAM> HISTORY_REPO::Start() const
{
    return std::make_unique<BENCH_PROGRAM>( m_home.Root(), m_tree.string() );
}


// Commits are numbered from 0, so the present count is the number of the next one. Only the branch
// moves; the index stays as the constructor left it.
bool HISTORY_REPO::Commit()
{
    const std::string before = tip();
    fastImport( m_tree, change( m_commits, true ) );
    ++m_commits;
    return tip() != before;
}


bool HISTORY_REPO::Lists( BENCH_PROGRAM& aProgram ) const
{
    veapi::zvr::ListItemsRequest request;
    request.set_folder_id( "board" );

    // Has to outlive items, which points to a reply placed on it.
    google::protobuf::Arena arena;
    const auto*             items = aProgram.Call<veapi::zvr::ListItemsReply>( request, arena );

    // The count is checked first, so the index is in range. The last file is among the untouched
    // ones, so a revision for it can only come from the first commit.
    return items && items->items_size() == m_files
           && !items->items( m_files - 1 ).revision_id().empty();
}


bool HISTORY_REPO::GitLog() const
{
    const std::string out =
            RunCommand( "git -C " + m_tree.string() + " log --format=%H --name-only -- board" );
    return !out.empty();
}


// Keeps the newline that git prints, which does no harm as Commit() only compares two results.
std::string HISTORY_REPO::tip() const
{
    return RunCommand( "git -C " + m_tree.string() + " rev-parse main" );
}


// The commit's lines; one in a later import names the branch's tip as its
// parent.
std::string HISTORY_REPO::change( int aCommit, bool aLaterImport ) const
{
    // Spreads the changes over the folder instead of going file by file: with 1,000 files, commit
    // 1 changes part 7919 % 900 = 719 and commit 2 part 538. aFiles must be above 100, or the
    // divisor is not positive, and commit numbers above 271,181 would overflow the int.
    const int   part = ( aCommit * 7919 ) % ( m_files - UNTOUCHED_FILES );
    std::string script = commitHeader( aCommit, "change " + std::to_string( aCommit ) );

    // A new fast-import process does not take up the existing branch by itself. The ^0 is needed
    // because fast-import does not let a branch start from its own name.
    if( aLaterImport )
        script += "from refs/heads/main^0\n";

    // The commit number in the text makes each version a new blob, so every commit really changes
    // the file.
    script += "M 100644 inline board/" + partName( part ) + "\n"
              + data( "part " + std::to_string( aCommit ) + "\n" );
    script += "M 100644 inline other/note" + std::to_string( aCommit % 100 ) + ".txt\n"
              + data( "n " + std::to_string( aCommit ) + "\n" );
    return script + "\n";
}


// The key is the shape asked for, not the present one: a repository made with 1,000 commits and
// given 20 more has 1,020 and is replaced at the next call. References from earlier calls then
// dangle, so don't keep one across calls.
HISTORY_REPO& History( int aFiles, int aCommits )
{
    static std::map<std::pair<int, int>, std::unique_ptr<HISTORY_REPO>> made;
    std::unique_ptr<HISTORY_REPO>& repo = made[{ aFiles, aCommits }];

    // One that a benchmark has since given more commits is made afresh.
    if( !repo || repo->Commits() != aCommits )
    {
        // Destroys the old repository before the new one is built; the assignment alone would have
        // both exist for a while.
        repo.reset();
        repo = std::make_unique<HISTORY_REPO>( aFiles, aCommits );
    }

    return *repo;
}


BENCH_WORKSPACE::BENCH_WORKSPACE( const SHAPE& aShape ) :
        m_shape( aShape )
{
    m_tree = m_home.Root() / "tree";
    RunCommand( "git init -q -b main " + m_tree.string() );
    fastImport( m_tree, history() );
    // After the import the branch has files but the index and the working tree are empty; this
    // fills both from the tip.
    RunCommand( "git -C " + m_tree.string() + " reset -q --hard" );

    // Past the second the index was written in, so that no entry is racily
    // clean and both sides trust the index's file times.
    std::this_thread::sleep_for( std::chrono::milliseconds( 1100 ) );
    RunCommand( "git -C " + m_tree.string() + " update-index -q --refresh" );
    // Must follow the refresh: the index has to describe the unchanged files for these edits to
    // count as local changes.
    change();

    // Both sides then meet the same index.
    RunCommand( "git -C " + m_tree.string() + " status --porcelain" );
}


std::unique_ptr<BENCH_PROGRAM> BENCH_WORKSPACE::Start() const
{
    return std::make_unique<BENCH_PROGRAM>( m_home.Root(), m_tree.string() );
}


bool BENCH_WORKSPACE::Lists( BENCH_PROGRAM& aProgram ) const
{
    veapi::zvr::ListLocalChangesRequest request;
    request.set_local_root( m_tree.string() );
    request.mutable_page()->set_page_size( m_shape.Changes() );

    const auto reply = aProgram.Client().Call( request );
    const auto page =
            reply ? ZvrReplyOf<veapi::zvr::ListLocalChangesReply>( *reply ) : std::nullopt;

    if( !page || page->changes_size() != m_shape.Changes() )
        return false;

    // Modified and deleted files have a version in HEAD and so a full 40-digit id; added ones have
    // none. With 800 modified, 100 deleted and 100 added, 1,000 changes must arrive and exactly
    // 900 carry an id.
    int based = 0;

    for( const veapi::zvr::LocalChange& change : page->changes() )
        based += change.base_revision_id().size() == 40;

    return based == m_shape.modified + m_shape.deleted;
}


bool BENCH_WORKSPACE::GitStatus() const
{
    return !RunCommand( "git -C " + m_tree.string() + " status --porcelain" ).empty();
}


std::string BENCH_WORKSPACE::history() const
{
    std::string script = "blob\nmark :1\n" + data( "same\n" ) + commitHeader( 0, "files" );

    for( int i = 0; i < m_shape.tracked; ++i )
        script += "M 100644 :1 " + filePath( i ) + "\n";

    script += "\n";

    // Rounded up, so a last folder that is not full counts too: 1,500 files make 2 folders.
    const int folders = ( m_shape.tracked + 999 ) / 1000;

    for( int c = 1; c < m_shape.commits; ++c )
    {
        script += commitHeader( c, "change " + std::to_string( c ) );

        for( int folder = 0; folder < folders; ++folder )
        {
            // Steps through a folder's 1,000 files in jumps of 37, meeting each once before any
            // repeats. The minimum keeps a partly filled last folder in range: with 1,500 files,
            // commit 20 picks file 740 and then 1740, which becomes 1499.
            const int file = std::min( m_shape.tracked - 1, folder * 1000 + ( c * 37 ) % 1000 );
            script += "M 100644 inline " + filePath( file ) + "\n"
                      + data( "v" + std::to_string( c ) + "\n" );
        }

        script += "\n";
    }

    return script;
}


// The modified files come first, so that the listing starts with one.
void BENCH_WORKSPACE::change()
{
    // Spaces the edits evenly: 10,000 files with 80 modified and 10 deleted give a stride of 111,
    // the last edit falling on file 9879. The shape needs at least one modified or deleted file,
    // and no more of them than tracked files, or two edits would meet on one file.
    const int stride = m_shape.tracked / ( m_shape.modified + m_shape.deleted );

    for( int i = 0; i < m_shape.modified + m_shape.deleted; ++i )
    {
        const fs::path file = m_tree / filePath( i * stride );

        if( i < m_shape.modified )
            std::ofstream( file ) << "changed " << i << "\n";
        else
            fs::remove( file );
    }

    // The names repeat after 100, so a shape can add at most 100 files and still have Lists() find
    // the count it expects.
    for( int i = 0; i < m_shape.added; ++i )
        std::ofstream( m_tree / ( "folder" + std::to_string( i % 100 ) + "-new.txt" ) ) << "new\n";
}


BENCH_WORKSPACE& Workspace( const SHAPE& aShape )
{
    // The tuple takes in all five fields, so shapes that differ in any of them never share a tree.
    // Nothing changes a workspace once it is built, so no entry is made again.
    static std::map<std::tuple<int, int, int, int, int>, std::unique_ptr<BENCH_WORKSPACE>> made;
    std::unique_ptr<BENCH_WORKSPACE>& workspace =
            made[{ aShape.tracked, aShape.commits, aShape.modified, aShape.deleted, aShape.added }];

    if( !workspace )
        workspace = std::make_unique<BENCH_WORKSPACE>( aShape );

    return *workspace;
}


namespace
{

bool ready( benchmark::State& aState, const std::unique_ptr<BENCH_PROGRAM>& aProgram )
{
    if( !aProgram->Ready() )
        aState.SkipWithError( "the program did not bind the workspace" );

    return aProgram->Ready();
}


void setCounters( benchmark::State& aState, const HISTORY_REPO& aRepo, const PAIRED_RUNS& aRuns )
{
    aRuns.Report( aState );
    aState.counters["files"] = aRepo.Files();
    // Read after the runs, so it includes the commits that ListItemsLater added between pairs.
    aState.counters["commits"] = aRepo.Commits();
}


void setCounters( benchmark::State& aState, const BENCH_WORKSPACE& aWorkspace,
                  const PAIRED_RUNS& aRuns )
{
    aRuns.Report( aState );
    aState.counters["files"] = aWorkspace.Shape().tracked;
    aState.counters["commits"] = aWorkspace.Shape().commits;
    aState.counters["changes"] = aWorkspace.Shape().Changes();
}


// The first request of a new program, started afresh (untimed) for every
// pair, against the anchor.
template<typename REPO, typename ANCHOR>
void coldPairs( benchmark::State& aState, REPO& aRepo, ANCHOR&& aAnchor )
{
    PAIRED_RUNS                    runs;
    std::unique_ptr<BENCH_PROGRAM> program;

    if( runs.RunEach(
                aState,
                [&] {
                    // Ends the previous program before the next starts on the same home folder and
                    // tree; assigning alone would have the two overlap.
                    program.reset();
                    program = aRepo.Start();
                    return ready( aState, program );
                },
                [&] { return aRepo.Lists( *program ); }, aAnchor, "wrong listing" ) )
        setCounters( aState, aRepo, runs );
}


// Later requests of one program that answered a first one (untimed),
// against the anchor; aPrepare before every pair.
template<typename REPO, typename PREPARE, typename ANCHOR>
void laterPairs( benchmark::State& aState, REPO& aRepo, PREPARE&& aPrepare, ANCHOR&& aAnchor )
{
    const std::unique_ptr<BENCH_PROGRAM> program = aRepo.Start();
    PAIRED_RUNS                          runs;

    // This listing does the work that only a program's first request has to do, so that the pairs
    // measure later ones.
    if( !program->Ready() || !aRepo.Lists( *program ) )
    {
        aState.SkipWithError( "the program did not answer its first listing" );
        return;
    }

    if( runs.RunEach(
                aState, aPrepare, [&] { return aRepo.Lists( *program ); }, aAnchor,
                "wrong listing" ) )
        setCounters( aState, aRepo, runs );
}

} // namespace


void ListItemsCold( benchmark::State& aState, HISTORY_REPO& aRepo )
{
    coldPairs( aState, aRepo, [&] { return aRepo.GitLog(); } );
}


// With aCommitFirst, plain git makes a commit in the folder before every pair.
void ListItemsLater( benchmark::State& aState, HISTORY_REPO& aRepo, bool aCommitFirst )
{
    // The commit is made in the preparation, before either side runs, so the program and git log
    // meet the same new tip. Without aCommitFirst nothing is run and the history stays as it was.
    const auto commit = [&] {
        if( aCommitFirst && !aRepo.Commit() )
        {
            aState.SkipWithError( "git made no commit" );
            return false;
        }

        return true;
    };

    laterPairs( aState, aRepo, commit, [&] { return aRepo.GitLog(); } );
}


void ListLocalChangesCold( benchmark::State& aState, const BENCH_WORKSPACE& aWorkspace )
{
    coldPairs( aState, aWorkspace, [&] { return aWorkspace.GitStatus(); } );
}


void ListLocalChangesLater( benchmark::State& aState, const BENCH_WORKSPACE& aWorkspace )
{
    // The workspace stays the same from pair to pair, so there is nothing to prepare.
    laterPairs(
            aState, aWorkspace, [] { return true; }, [&] { return aWorkspace.GitStatus(); } );
}

} // namespace ostrel_bench
