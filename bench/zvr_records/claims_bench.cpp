// Taking and giving back the editing claim of one item over git daemon on the
// loopback interface, through the claims store in this process and through
// the real program (LockRequest and UnlockRequest), against `svn lock` and
// `svn unlock` of one file on svnserve there. Subversion comes from Debian;
// when it is missing, the benchmark runs bench/setup-svn.sh first. The same
// requests with teammates' claims on the remote are paired with `git push` of
// one claim reference and its deletion, which every claim change must at
// least cost: each push receives the whole advertisement of those claims.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <git2.h>
#include <wx/init.h>

#include "bench/support/bench_home.h"
#include "bench/support/bench_pair.h"
#include "bench/support/bench_program.h"
#include "bench/support/bench_ratio.h"
#include "bench/support/bench_server.h"
#include "common/git/git_backend.h"
#include "common/git/libgit_backend.h"
#include "plugins/zvr/git/records/zvr_git_checkouts.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "veapi/workspace_requests.pb.h"

namespace fs = std::filesystem;

namespace
{

using ostrel_bench::RunCommand;

constexpr const char* ITEM = "boards/main.ostrel_pcb";
constexpr const char* ANCHOR_REF = "refs/ostrel/checkouts/anchor%2Fmain.ostrel_pcb";
constexpr int         SCALING_PAIRS = 9;
constexpr int         SVN_PAIRS = 21;


std::string trimmed( std::string aText )
{
    aText.erase( aText.find_last_not_of( "\n" ) + 1 );
    return aText;
}


bool quietly( const std::string& aCommand )
{
    return std::system( ( aCommand + " >/dev/null 2>&1" ).c_str() ) == 0;
}


// Claim record commits of teammates on as many other items, written into the
// bare repository in one go and packed, as a served repository would be.
void addOtherClaims( const fs::path& aBare, int aCount )
{
    if( aCount == 0 )
        return;

    std::string stream;

    for( int i = 0; i < aCount; ++i )
    {
        const std::string item = "parts/part-" + std::to_string( i ) + ".ostrel_sch";
        nlohmann::json    record = nlohmann::json::object();
        record["email"] = "mate" + std::to_string( i % 50 ) + "@example.invalid";
        record["host"] = "bench-host";
        record["item_id"] = item;
        record["owner"] = record["email"];
        record["since"] = 1700000000 + i;
        record["token"] = std::to_string( i );
        record["user"] = "Mate " + std::to_string( i % 50 );

        const std::string message = ZvrRecordMessage( "Mate is editing " + item, "", record );
        stream += "commit refs/ostrel/checkouts/" + ZvrEncodeItemId( item ) + "\n";
        stream += "author Mate <mate@example.invalid> 1700000000 +0000\n";
        stream += "committer Mate <mate@example.invalid> 1700000000 +0000\n";
        stream += "data " + std::to_string( message.size() ) + "\n" + message + "\n";
    }

    RunCommand( "git -C " + aBare.string() + " fast-import --quiet", stream );
    RunCommand( "git -C " + aBare.string() + " pack-refs --all" );
}


// A bare repository of one file served by git daemon (with the given number
// of teammates' claims on other items), a working clone of it, and the
// claims store the workspace backend would give that clone.
class CLAIMS_SETUP
{
public:
    explicit CLAIMS_SETUP( int aOtherClaims = 0 )
    {
        m_backend.Init();
        SetGitBackend( &m_backend );

        const fs::path served = m_home.Root() / "served";
        const fs::path bare = served / "claims.git";
        const fs::path seed = m_home.Root() / "seed";
        RunCommand( "git init -q -b main " + seed.string() );
        fs::create_directories( seed / "boards" );
        std::ofstream( seed / ITEM ) << "board\n";
        RunCommand( "git -C " + seed.string() + " add " + ITEM );
        RunCommand( "git -C " + seed.string() + " commit -q -m initial" );
        RunCommand( "git clone -q --bare " + seed.string() + " " + bare.string() );
        addOtherClaims( bare, aOtherClaims );

        m_daemon = std::make_unique<ostrel_bench::BENCH_SERVER>(
                [&]( int aPort ) { return ostrel_bench::GitDaemonArgs( served, aPort ); },
                m_home.Root() / "daemon.log" );

        m_work = m_home.Root() / "work";
        RunCommand( "git clone -q git://127.0.0.1:" + std::to_string( m_daemon->Port() )
                    + "/claims.git " + m_work.string() );

        m_repo = GetGitBackend()->OpenRepositoryAt( m_work.string() );
        m_store = std::make_unique<ZVR_GIT_CHECKOUTS>( m_repo, &m_remote, "origin" );
    }

    ~CLAIMS_SETUP()
    {
        m_store.reset();
        git_repository_free( m_repo );
        SetGitBackend( nullptr );
        m_backend.Shutdown();
    }

    bool               Ready() const { return m_daemon->Running() && m_repo; }
    ZVR_GIT_CHECKOUTS& Store() { return *m_store; }
    const fs::path&    Root() const { return m_home.Root(); }
    const fs::path&    Work() const { return m_work; }

private:
    wxInitializer                               m_wx;
    ostrel_bench::BENCH_HOME                    m_home{ "ostrel-claims-bench" };
    LIBGIT_BACKEND                              m_backend;
    std::unique_ptr<ostrel_bench::BENCH_SERVER> m_daemon;
    fs::path                                    m_work;
    git_repository*                             m_repo = nullptr;
    ZVR_GIT_REMOTE                              m_remote;
    std::unique_ptr<ZVR_GIT_CHECKOUTS>          m_store;
};


// A Subversion repository of one file served by svnserve with one user who
// may write, and a working copy of it.
class SVN_SETUP
{
public:
    SVN_SETUP()
    {
        if( !quietly( "command -v svnserve" ) && !quietly( OSTREL_SVN_SETUP ) )
        {
            m_error = "Subversion is missing and " OSTREL_SVN_SETUP " could not install it";
            return;
        }

        const fs::path root = m_home.Root() / "svn";
        const fs::path repo = root / "repo";
        fs::create_directories( root );

        if( !quietly( "svnadmin create " + repo.string() ) )
        {
            m_error = "svnadmin create failed";
            return;
        }

        std::ofstream( repo / "conf" / "svnserve.conf" )
                << "[general]\nanon-access = none\nauth-access = write\npassword-db = passwd\n";
        std::ofstream( repo / "conf" / "passwd" ) << "[users]\nbench = bench-pass\n";

        const std::string svnserve = trimmed( RunCommand( "command -v svnserve" ) );
        m_server = std::make_unique<ostrel_bench::BENCH_SERVER>(
                [&]( int aPort ) {
                    return std::vector<std::string>{ svnserve,
                                                     "--daemon",
                                                     "--foreground",
                                                     "--listen-host=127.0.0.1",
                                                     "--listen-port=" + std::to_string( aPort ),
                                                     "--root=" + root.string() };
                },
                m_home.Root() / "svnserve.log" );

        if( !m_server->Running() )
        {
            m_error = "svnserve did not start";
            return;
        }

        m_svn = "svn --non-interactive --no-auth-cache --config-dir "
                + ( m_home.Root() / "svn-config" ).string()
                + " --username bench --password bench-pass ";

        const std::string url = "svn://127.0.0.1:" + std::to_string( m_server->Port() ) + "/repo";
        const fs::path    import = m_home.Root() / "import";
        fs::create_directories( import / "boards" );
        std::ofstream( import / "boards" / "main.ostrel_pcb" ) << "board\n";
        m_workingCopy = m_home.Root() / "wc";

        if( !quietly( m_svn + "import -m initial " + import.string() + " " + url )
            || !quietly( m_svn + "checkout " + url + " " + m_workingCopy.string() ) )
        {
            m_error = "svn import or checkout failed";
        }
    }

    const std::string& Error() const { return m_error; }

    bool Lock() { return quietly( m_svn + "lock -m editing " + file() ); }
    bool Unlock() { return quietly( m_svn + "unlock " + file() ); }

private:
    std::string file() const { return ( m_workingCopy / "boards" / "main.ostrel_pcb" ).string(); }

    ostrel_bench::BENCH_HOME                    m_home{ "ostrel-svn-bench" };
    std::unique_ptr<ostrel_bench::BENCH_SERVER> m_server;
    std::string                                 m_svn;
    fs::path                                    m_workingCopy;
    std::string                                 m_error;
};


void BM_ClaimTakeAndRelease( benchmark::State& aState )
{
    CLAIMS_SETUP setup;

    if( !setup.Ready() )
    {
        aState.SkipWithError( "git daemon or the working clone is missing" );
        return;
    }

    const ZVR_GIT_CHECKOUTS::CLAIMANT claimant{ "bench@git.example.org", "Bench",
                                                "bench@example.invalid" };

    for( auto _ : aState )
    {
        if( setup.Store().Take( ITEM, claimant, nullptr ) != ZVR_GIT_CHECKOUTS::RESULT::DONE
            || setup.Store().Release( ITEM, std::nullopt ) != ZVR_GIT_CHECKOUTS::RESULT::DONE )
        {
            aState.SkipWithError( setup.Store().LastErrorText().c_str() );
            return;
        }
    }
}


bool readyOrSkipped( benchmark::State& aState, const CLAIMS_SETUP& aSetup,
                     const ostrel_bench::BENCH_PROGRAM& aProgram )
{
    if( aSetup.Ready() && aProgram.Ready() )
        return true;

    aState.SkipWithError( "git daemon, the working clone or the program is missing" );
    return false;
}


veapi::zvr::LockRequest lockOf( const std::string& aItem )
{
    veapi::zvr::LockRequest lock;
    lock.set_item_id( aItem );
    return lock;
}


veapi::zvr::UnlockRequest unlockOf( const std::string& aItem )
{
    veapi::zvr::UnlockRequest unlock;
    unlock.set_item_id( aItem );
    return unlock;
}


void BM_LockAndUnlockRequests( benchmark::State& aState )
{
    CLAIMS_SETUP                setup;
    ostrel_bench::BENCH_PROGRAM program( setup.Root() / "program", setup.Work().string() );

    if( !readyOrSkipped( aState, setup, program ) )
        return;

    const veapi::zvr::LockRequest   lock = lockOf( ITEM );
    const veapi::zvr::UnlockRequest unlock = unlockOf( ITEM );

    for( auto _ : aState )
    {
        if( !program.Succeeds( lock ) || !program.Succeeds( unlock ) )
        {
            aState.SkipWithError( "LockRequest or UnlockRequest failed" );
            return;
        }
    }
}


// LockRequest and UnlockRequest of the item against the anchor's pair,
// alternately, after one round of each that is not timed: the program's
// first reading of the claims and the anchor's first session are no part of
// a lock.
template<typename ANCHOR>
void lockPairs( benchmark::State& aState, ostrel_bench::BENCH_PROGRAM& aProgram, ANCHOR&& aAnchor )
{
    const veapi::zvr::LockRequest   lock = lockOf( ITEM );
    const veapi::zvr::UnlockRequest unlock = unlockOf( ITEM );
    auto ours = [&] { return aProgram.Succeeds( lock ) && aProgram.Succeeds( unlock ); };

    if( !ours() || !aAnchor() )
    {
        aState.SkipWithError( "the first LockRequest and UnlockRequest or the anchor's failed" );
        return;
    }

    ostrel_bench::PAIRED_RUNS runs;

    if( runs.RunEach(
                aState, [] { return true; }, ours, aAnchor,
                "LockRequest, UnlockRequest or the anchor's pair failed" ) )
        runs.Report( aState );
}


// The anchor's claim commit, made once in the working clone by git itself.
std::string anchorClaim( const fs::path& aWork )
{
    const std::string git = "git -C " + aWork.string();
    const std::string tree = trimmed( RunCommand( git + " mktree </dev/null" ) );
    return trimmed( RunCommand( git + " commit-tree " + tree + " -m 'Bench is editing main'" ) );
}


// LockRequest and UnlockRequest with that many teammates' claims on other
// items, after one untimed pair that fetched them, against `git push` of a
// claim reference and `git push` of its deletion from the same clone.
void BM_LockAndUnlockWithOtherClaims( benchmark::State& aState )
{
    CLAIMS_SETUP                setup( int( aState.range( 0 ) ) );
    ostrel_bench::BENCH_PROGRAM program( setup.Root() / "program", setup.Work().string() );

    if( !readyOrSkipped( aState, setup, program ) )
        return;

    const std::string git = "git -C " + setup.Work().string() + " push -q origin ";
    const std::string claim = anchorClaim( setup.Work() );

    lockPairs( aState, program, [&] {
        return !claim.empty() && quietly( git + claim + ":" + ANCHOR_REF )
               && quietly( git + ":" + ANCHOR_REF );
    } );
}


void BM_SvnLockAndUnlock( benchmark::State& aState )
{
    SVN_SETUP svn;

    if( !svn.Error().empty() )
    {
        aState.SkipWithError( svn.Error().c_str() );
        return;
    }

    for( auto _ : aState )
    {
        if( !svn.Lock() || !svn.Unlock() )
        {
            aState.SkipWithError( "svn lock or svn unlock failed" );
            return;
        }
    }
}


// The same pair against svn's, alternately in one run, so that load that
// comes and goes falls on both alike.
void BM_LockAndUnlockPairedWithSvn( benchmark::State& aState )
{
    CLAIMS_SETUP                setup;
    ostrel_bench::BENCH_PROGRAM program( setup.Root() / "program", setup.Work().string() );
    SVN_SETUP                   svn;

    if( !readyOrSkipped( aState, setup, program ) )
        return;

    if( !svn.Error().empty() )
    {
        aState.SkipWithError( svn.Error().c_str() );
        return;
    }

    lockPairs( aState, program, [&] { return svn.Lock() && svn.Unlock(); } );
}


BENCHMARK( BM_ClaimTakeAndRelease )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_LockAndUnlockRequests )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_SvnLockAndUnlock )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( BM_LockAndUnlockPairedWithSvn )
        ->Iterations( SVN_PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();
BENCHMARK( BM_LockAndUnlockWithOtherClaims )
        ->Arg( 0 )
        ->Arg( 100 )
        ->Arg( 1000 )
        ->Arg( 10000 )
        ->Iterations( SCALING_PAIRS )
        ->Unit( benchmark::kMillisecond )
        ->UseManualTime();

} // namespace


OSTREL_BENCH_RATIO( "Claim take and release over git daemon / svn lock and unlock on svnserve",
                    "BM_ClaimTakeAndRelease/real_time", "BM_SvnLockAndUnlock/real_time" );
OSTREL_BENCH_RATIO( "LockRequest and UnlockRequest through the program over git daemon / svn lock "
                    "and unlock on svnserve",
                    "BM_LockAndUnlockRequests/real_time", "BM_SvnLockAndUnlock/real_time" );
OSTREL_BENCH_PAIRED_RATIO(
        "LockRequest and UnlockRequest through the program over git daemon / svn "
        "lock and unlock on svnserve, alternately",
        "BM_LockAndUnlockPairedWithSvn/iterations:21/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "LockRequest and UnlockRequest, no other claims / git push of a claim "
                           "and of its deletion",
                           "BM_LockAndUnlockWithOtherClaims/0/iterations:9/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "LockRequest and UnlockRequest, 100 other claims / git push of a claim "
                           "and of its deletion",
                           "BM_LockAndUnlockWithOtherClaims/100/iterations:9/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "LockRequest and UnlockRequest, 1000 other claims / git push of a claim "
                           "and of its deletion",
                           "BM_LockAndUnlockWithOtherClaims/1000/iterations:9/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "LockRequest and UnlockRequest, 10000 other claims / git push of a "
                           "claim and of its deletion",
                           "BM_LockAndUnlockWithOtherClaims/10000/iterations:9/manual_time" );
