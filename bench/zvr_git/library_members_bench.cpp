// ListMembersRequest through the real program on a footprint library of
// 20,000 members (written by `git fast-import`, a second commit changing
// every tenth of them), against `git ls-tree -r` of the same tree: the first
// page from a program that has just started (nothing of the library's
// history known yet), and the pages after it from a program that has read
// the history once.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/bench_home.h"
#include "bench/support/bench_program.h"
#include "bench/support/bench_ratio.h"
#include "tools/zvr-client/zvr_client.h"
#include "veapi/libraries.pb.h"

namespace fs = std::filesystem;

namespace
{

using ostrel_bench::RunCommand;

constexpr int         MEMBERS = 20000;
// MEMBERS is a multiple of this (20,000 / 500 = 40 pages), so the last page is full too;
// isFullPage would otherwise reject it.
constexpr int         PAGE_SIZE = 500;
constexpr const char* LIBRARY = "Big.ostrel_fpdir";


// Git fast-import reads exactly as many bytes as the count says, so the payload may hold newlines
// of its own: "Footprints" becomes "data 10", the ten bytes and a closing newline.
std::string data( const std::string& aBytes )
{
    return "data " + std::to_string( aBytes.size() ) + "\n" + aBytes + "\n";
}


// Five padded digits keep the names in numeric order when sorted as text: member 42 is
// FP00042.ostrel_mod.
std::string memberFile( int aIndex )
{
    char name[32];
    std::snprintf( name, sizeof( name ), "FP%05d.ostrel_mod", aIndex );
    return std::string( LIBRARY ) + "/" + name;
}


// The index makes every member's text different, and the version alone tells a member's second
// blob from its first.
std::string footprint( int aIndex, int aVersion )
{
    return "(footprint FP" + std::to_string( aIndex ) + "\n  (pad 1 " + std::to_string( aVersion )
           + ")\n)\n";
}


// The library repository, its cache in the program's data folder, and the
// snapshot the pages are read at, for the whole run.
class BENCH_LIBRARY
{
public:
    BENCH_LIBRARY()
    {
        // Has to come first: it sets m_bare, which startProgram() hands to the program, and m_tip,
        // which Page() puts in every request.
        makeLibrary();
        std::unique_ptr<ostrel_bench::BENCH_PROGRAM> program = startProgram();

        // The first listing clones the library cache; later programs find it.
        m_ready = program->Ready() && program->Succeeds( veapi::zvr::ListSharedLibrariesRequest{} );
    }

    bool               Ready() const { return m_ready; }
    const fs::path&    Bare() const { return m_bare; }
    const std::string& Tip() const { return m_tip; }

    std::unique_ptr<ostrel_bench::BENCH_PROGRAM> startProgram()
    {
        return std::make_unique<ostrel_bench::BENCH_PROGRAM>(
                m_home.Root(), ( m_home.Root() / "no-copy" ).string(), m_bare.string() );
    }

    // An empty token asks for the first page. Naming the same snapshot in every request ties all
    // pages to one commit.
    veapi::zvr::ListMembersRequest Page( const std::string& aToken ) const
    {
        veapi::zvr::ListMembersRequest request;
        request.set_library_id( LIBRARY );
        request.set_snapshot( m_tip );
        request.mutable_page()->set_page_size( PAGE_SIZE );
        request.mutable_page()->set_page_token( aToken );
        return request;
    }

private:
    void makeLibrary()
    {
        m_bare = m_home.Root() / "library.git";
        RunCommand( "git init -q --bare -b main " + m_bare.string() );

        const std::string who = "B <b@example.invalid> 1600000000 +0000\n";
        std::string       script;

        // Marks start at 1, since fast-import reserves 0, so member i's blob is mark i + 1. The
        // blobs take 1 to 20,000 and the first commit 20,001, which the second names as its
        // parent.
        for( int i = 0; i < MEMBERS; ++i )
            script += "blob\nmark :" + std::to_string( i + 1 ) + "\n" + data( footprint( i, 1 ) );

        script += "commit refs/heads/main\nmark :" + std::to_string( MEMBERS + 1 ) + "\nauthor "
                  + who + "committer " + who + data( "Footprints" );

        for( int i = 0; i < MEMBERS; ++i )
            script += "M 100644 :" + std::to_string( i + 1 ) + " " + memberFile( i ) + "\n";

        script += "\ncommit refs/heads/main\nauthor " + who + "committer " + who
                  + data( "Every tenth footprint changed" )
                  + "from :" + std::to_string( MEMBERS + 1 ) + "\n";

        // Members 0, 10 and so on up to 19,990 get version 2, 2,000 in all; the other 18,000 keep
        // their blob from the first commit.
        for( int i = 0; i < MEMBERS; i += 10 )
            script += "M 100644 inline " + memberFile( i ) + "\n" + data( footprint( i, 2 ) );

        script += "\n";
        RunCommand( "git -C " + m_bare.string() + " fast-import --quiet", script );
        m_tip = RunCommand( "git -C " + m_bare.string() + " rev-parse main" );

        // The newline that ends rev-parse's output must not reach the snapshot field or the
        // ls-tree command. The empty test covers a command that printed nothing, where back()
        // would be undefined.
        while( !m_tip.empty() && m_tip.back() == '\n' )
            m_tip.pop_back();
    }

    ostrel_bench::BENCH_HOME m_home{ "ostrel-bench-library-members" };
    fs::path                 m_bare;
    std::string              m_tip;
    bool                     m_ready = false;
};


// Built on the first call, which each benchmark makes before its loop, so the import and the first
// listing are not timed.
BENCH_LIBRARY& library()
{
    static BENCH_LIBRARY instance;
    return instance;
}


// False for a missing reply, for one that yields no ListMembersReply and for any count other than
// 500.
bool isFullPage( const std::optional<veapi::zvr::ZvrResponse>& aReply )
{
    const auto page = aReply ? ZvrReplyOf<veapi::zvr::ListMembersReply>( *aReply ) : std::nullopt;
    return page && page->members_size() == PAGE_SIZE;
}


// A program that has just started: its revision cache is empty.
void BM_ListMembersFirstPageCold( benchmark::State& aState )
{
    BENCH_LIBRARY& l = library();

    if( !l.Ready() )
    {
        aState.SkipWithError( "the program did not list the library" );
        return;
    }

    const veapi::zvr::ListMembersRequest request = l.Page( "" );

    for( auto _ : aState )
    {
        aState.PauseTiming();
        std::unique_ptr<ostrel_bench::BENCH_PROGRAM> program = l.startProgram();
        aState.ResumeTiming();

        if( !isFullPage( program->Client().Call( request ) ) )
        {
            aState.SkipWithError( "wrong first page" );
            break;
        }

        aState.PauseTiming();
        // The program is ended outside the timing, and before the next iteration starts another on
        // the same home folder.
        program.reset();
        aState.ResumeTiming();
    }

    aState.counters["members"] = MEMBERS;
}


// One program walks the pages over and over, the history read once.
void BM_ListMembersPageWarm( benchmark::State& aState )
{
    BENCH_LIBRARY& l = library();

    if( !l.Ready() )
    {
        aState.SkipWithError( "the program did not list the library" );
        return;
    }

    std::unique_ptr<ostrel_bench::BENCH_PROGRAM> program = l.startProgram();
    std::string                                  token;

    for( auto _ : aState )
    {
        const auto reply = program->Client().Call( l.Page( token ) );

        if( !isFullPage( reply ) )
        {
            aState.SkipWithError( "wrong page" );
            break;
        }

        // isFullPage has already found a ListMembersReply here, so the optional holds a value. The
        // token leads to the next page; after the fortieth the walk begins again at the first.
        token = ZvrReplyOf<veapi::zvr::ListMembersReply>( *reply )->next_page_token();
    }

    aState.counters["members"] = MEMBERS;
}


// Needs only the repository, so it does not ask for Ready(). Each iteration lists all 20,000
// members, where a page request returns 500.
void BM_GitLsTree( benchmark::State& aState )
{
    BENCH_LIBRARY&    l = library();
    const std::string command = "git -C " + l.Bare().string() + " ls-tree -r " + l.Tip();

    for( auto _ : aState )
    {
        std::string out = RunCommand( command );
        benchmark::DoNotOptimize( out );
    }
}


// Git works in processes of its own, whose CPU time is not this one's, so wall time is compared.
// UseRealTime also adds the "/real_time" suffix that the ratio names below must match.
BENCHMARK( BM_ListMembersFirstPageCold )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_ListMembersPageWarm )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_GitLsTree )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace


OSTREL_BENCH_RATIO( "ListMembersRequest first page, cold / git ls-tree -r, 20000 members",
                    "BM_ListMembersFirstPageCold/real_time", "BM_GitLsTree/real_time" );
OSTREL_BENCH_RATIO( "ListMembersRequest page, warm / git ls-tree -r, 20000 members",
                    "BM_ListMembersPageWarm/real_time", "BM_GitLsTree/real_time" );
