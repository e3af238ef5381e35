// What the claim requests, the check-out and the baseline answer when their
// work cannot be done, through the real program: a server whose hook
// refuses every push, a working tree on a full file system or a read-only
// one, and a remote nobody answers at. The code is what a design tool tells
// its user from, so each cause has its own: 5 with the server's words, 19
// with the system's reason, 6 only for a remote that could not be reached.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/git_servers.h"
#include "tests/zvr_git/zvr_git_fixture.h"
#include "veapi/lifecycle.pb.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

const std::string LOCKED = "boards/locked.ostrel_pcb";
const std::string HELD = "boards/held.ostrel_pcb";
const std::string COPIED = "boards/copied.ostrel_pcb";
const std::string HOOK_TEXT = "pushes are closed for the release review";


// What stands in the way of the requests.
enum class OBSTACLE
{
    REFUSING_HOOK,
    FULL_DISK,
    READ_ONLY_TREE,
    READ_ONLY_TREE_WITH_CLAIMS_LOCK_FILE,
    UNREACHABLE,
};


std::string ObstacleName( const ::testing::TestParamInfo<OBSTACLE>& aInfo )
{
    switch( aInfo.param )
    {
        case OBSTACLE::REFUSING_HOOK:
            return "RefusingHook";
        case OBSTACLE::FULL_DISK:
            return "FullDisk";
        case OBSTACLE::READ_ONLY_TREE:
            return "ReadOnlyTree";
        case OBSTACLE::READ_ONLY_TREE_WITH_CLAIMS_LOCK_FILE:
            return "ReadOnlyTreeWithClaimsLockFile";
        case OBSTACLE::UNREACHABLE:
            return "Unreachable";
    }

    return "Unknown";
}


// The working clone lives on a file system of its own (a small tmpfs) when
// the test may mount one, so that it can be filled up or made read-only
// without touching anything else.
class REFUSALS : public WORKSPACE_PROGRAM, public ::testing::WithParamInterface<OBSTACLE>
{
protected:
    void SetUp() override
    {
        m_mount = m_dir / "fs";
        fs::create_directories( m_mount );

        if( ::mount( "ostrel-test", m_mount.c_str(), "tmpfs", 0, "size=16m" ) == 0 )
            m_mounted = true;
        else
            m_mountError = std::strerror( errno );

        m_bare = GIT_DAEMON::Shared().Root() / RepoName();
        MakeBareRepo( m_bare, { { LOCKED, "locked\n" },
                                { HELD, "held\n" },
                                { COPIED, "copied\n" },
                                { "boards/amp.ostrel_pro", "project\n" } } );
        m_work = m_mount / "work";
        Git( m_dir.Path(),
             { "clone", "-q", GIT_DAEMON::Shared().Url( RepoName() ), m_work.string() } );

        Start();
        zvr::Hello hello = MakeHello( m_work.string() );
        hello.mutable_author()->set_display_name( "Ada" );
        hello.mutable_author()->set_email( "ada@example.org" );
        ASSERT_ZVR_OK( Call( hello ) );
    }

    void TearDown() override
    {
        // The program goes first, so that nothing of it keeps the file
        // system busy.
        if( m_process )
            m_process->Kill();

        if( m_mounted )
            ::umount2( m_mount.c_str(), MNT_DETACH );
    }

    // Sets the obstacle up; false (with the reason) when this machine cannot.
    bool PutUp( OBSTACLE aObstacle, std::string& aWhyNot )
    {
        switch( aObstacle )
        {
            case OBSTACLE::REFUSING_HOOK:
            {
                const fs::path hook = m_bare / "hooks" / "pre-receive";
                WriteFile( hook, "#!/bin/sh\necho '" + HOOK_TEXT + "' >&2\nexit 1\n" );
                fs::permissions( hook, fs::perms::owner_all );
                return true;
            }

            case OBSTACLE::FULL_DISK:
                if( !m_mounted )
                {
                    aWhyNot = "no tmpfs could be mounted: " + m_mountError;
                    return false;
                }

                FillUp();
                return true;

            case OBSTACLE::READ_ONLY_TREE:
            case OBSTACLE::READ_ONLY_TREE_WITH_CLAIMS_LOCK_FILE:
                if( !m_mounted )
                {
                    aWhyNot = "no tmpfs could be mounted: " + m_mountError;
                    return false;
                }

                // Without its lock file the claims store meets the file
                // system at once, as in a tree that was never written; with
                // it, the lock is taken and the fetch of the claims fails.
                if( aObstacle == OBSTACLE::READ_ONLY_TREE )
                    fs::remove( m_work / ".git" / "ostrel-claims" );

                if( ::mount( nullptr, m_mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr )
                    != 0 )
                {
                    aWhyNot = std::string( "the tmpfs cannot be made read-only: " )
                              + std::strerror( errno );
                    return false;
                }

                return true;

            case OBSTACLE::UNREACHABLE:
                CutPushes( m_work );
                return true;
        }

        return false;
    }

    // Writes one file until the file system has no room left; again before
    // each request, since a failed write gives back the little it took.
    void FillUp()
    {
        const int fd =
                ::open( ( m_mount / "filler" ).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600 );
        ASSERT_GE( fd, 0 ) << std::strerror( errno );

        const std::string block( 64 * 1024, 'x' );
        ssize_t           written = 0;

        // A 16 MiB file system takes at most 256 such blocks; the bound only
        // keeps a file system that never fills from looping for ever.
        for( int i = 0; i < 1024; ++i )
        {
            written = ::write( fd, block.data(), block.size() );

            if( written < static_cast<ssize_t>( block.size() ) )
                break;
        }

        // The last bytes of the last page.
        while( ::write( fd, "x", 1 ) == 1 )
        {
        }

        const int error = errno;
        ::close( fd );
        ASSERT_EQ( ENOSPC, error ) << std::strerror( error );
    }

    zvr::CreateBaselineRequest Baseline() const
    {
        zvr::CreateBaselineRequest request;
        request.set_item_id( COPIED );
        request.set_comment( "review" );
        request.set_idempotency_id( "baseline-1" );
        return request;
    }

    fs::path    m_mount;
    bool        m_mounted = false;
    std::string m_mountError;
    fs::path    m_bare;
    fs::path    m_work;
};


zvr::LockRequest LockOf( const std::string& aItemId )
{
    zvr::LockRequest request;
    request.set_item_id( aItemId );
    return request;
}


zvr::UnlockRequest UnlockOf( const std::string& aItemId )
{
    zvr::UnlockRequest request;
    request.set_item_id( aItemId );
    return request;
}


TEST_P( REFUSALS, EachCauseAnswersItsOwnCodeFromEveryRequest )
{
    // The claim to give back is taken before anything stands in the way.
    ASSERT_ZVR_OK( Call( LockOf( HELD ) ) );
    const std::string heldClaim = GitOut( m_bare, { "for-each-ref", "refs/ostrel/checkouts/" } );
    ASSERT_NE( "", heldClaim );

    std::string whyNot;

    if( !PutUp( GetParam(), whyNot ) )
        GTEST_SKIP() << whyNot;

    struct EXPECTED
    {
        ws::ErrorCode code;
        std::string   words; // a part of the message
    };

    struct ROW
    {
        EXPECTED lock;
        EXPECTED unlock;
        EXPECTED checkout;
        EXPECTED baseline;
    };

    const EXPECTED refused{ ws::REFUSED_BY_SERVER, HOOK_TEXT };
    // libgit2 answers a record a full disk refused as written, so the claim
    // finds it missing; the tag annotation's failure has only libgit2's text.
    const EXPECTED noRoom{ ws::INTERNAL_ERROR, "the repository did not keep the record" };
    const EXPECTED noTag{ ws::INTERNAL_ERROR, "Cannot tag the release: " };
    const EXPECTED readOnly{ ws::INTERNAL_ERROR, "Read-only file system" };
    const EXPECTED unreachable{ ws::REMOTE_UNREACHABLE, "did not answer" };
    const EXPECTED given{ ws::OK, "" };

    ROW row;

    switch( GetParam() )
    {
        case OBSTACLE::REFUSING_HOOK:
            row = { refused, refused, refused, refused };
            break;
        // Giving a claim back writes nothing that needs room.
        case OBSTACLE::FULL_DISK:
            row = { noRoom, given, noRoom, noTag };
            break;
        case OBSTACLE::READ_ONLY_TREE:
            row = { readOnly, readOnly, readOnly, readOnly };
            break;
        // Giving a claim back only pushes; the stale local reference is
        // harmless.
        case OBSTACLE::READ_ONLY_TREE_WITH_CLAIMS_LOCK_FILE:
            row = { readOnly, given, readOnly, readOnly };
            break;
        case OBSTACLE::UNREACHABLE:
            row = { unreachable, unreachable, unreachable, unreachable };
            break;
    }

    const fs::path copy = m_dir / "copy.ostrel_pcb";
    const std::vector<std::pair<std::string, std::function<zvr::ZvrResponse()>>> requests = {
        { "lock", [&] { return Call( LockOf( LOCKED ) ); } },
        { "unlock", [&] { return Call( UnlockOf( HELD ) ); } },
        { "check-out", [&] { return Call( MakeCheckout( COPIED, copy.string(), true ) ); } },
        { "baseline", [&] { return Call( Baseline() ); } },
    };
    const std::vector<EXPECTED> expected = { row.lock, row.unlock, row.checkout, row.baseline };

    for( size_t i = 0; i < requests.size(); ++i )
    {
        SCOPED_TRACE( requests[i].first );

        if( GetParam() == OBSTACLE::FULL_DISK )
        {
            ASSERT_NO_FATAL_FAILURE( FillUp() );
        }

        const zvr::ZvrResponse answer = requests[i].second();

        EXPECT_ZVR_CODE_IS( answer, expected[i].code );

        if( expected[i].code != ws::OK )
        {
            EXPECT_NE( std::string::npos, answer.error().message().find( expected[i].words ) )
                    << answer.error().message();
        }
    }

    // Nothing that failed reached the server: no claim of the items that
    // were to be taken, the held one only while it was not given back, no
    // baseline tag; and no copy was written.
    EXPECT_EQ( row.unlock.code == ws::OK ? "" : heldClaim,
               GitOut( m_bare, { "for-each-ref", "refs/ostrel/checkouts/" } ) );
    EXPECT_EQ( "", GitOut( m_bare, { "for-each-ref", "refs/tags/" } ) );
    EXPECT_FALSE( fs::exists( copy ) );
    EXPECT_EQ( 0, Git( m_bare, { "fsck", "--no-progress" }, false ).exitCode );
}


INSTANTIATE_TEST_SUITE_P( Obstacles, REFUSALS,
                          ::testing::Values( OBSTACLE::REFUSING_HOOK, OBSTACLE::FULL_DISK,
                                             OBSTACLE::READ_ONLY_TREE,
                                             OBSTACLE::READ_ONLY_TREE_WITH_CLAIMS_LOCK_FILE,
                                             OBSTACLE::UNREACHABLE ),
                          ObstacleName );

} // namespace
} // namespace zvr_git_test
