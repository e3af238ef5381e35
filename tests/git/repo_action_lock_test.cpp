/*
 * Exercises the lock that keeps two users of one git repository from acting at the same time: the
 * lock file itself, the retry loop around contended steps, and the combined lock that joins an
 * object's mutex with that file. Contention comes from a second lock on the same path or from a
 * LOCK_HOLDER, and it answers GIT_ELOCKED, while a file that cannot be used is a different kind of
 * failure. Attempts on a mutex that is already held run in another thread, and waits are measured
 * against generous upper limits so that a slow machine does not fail them.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <git2/sys/errors.h>
#include <unistd.h>

#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_repo_lock.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/trace_capture.h"

using namespace vegit_test;
using ostrel_test::LOCK_HOLDER;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace
{

// The steady clock cannot be set back or forward during a test. The cast cuts off fractions, so
// 99.9 ms reads as 99 and a lower limit is met only by the whole wait.
long long millisSince( clock_type::time_point aStart )
{
    return std::chrono::duration_cast<std::chrono::milliseconds>( clock_type::now() - aStart )
            .count();
}

} // namespace


class REPO_ACTION_LOCK_TEST : public GIT_REPO_TEST
{
protected:
    // A LOCK_HOLDER and the lock under test must name this same file, or there is no contention to
    // observe.
    fs::path ActionFile() const { return m_path / ".git" / "ostrel-action"; }
};


TEST_F( REPO_ACTION_LOCK_TEST, LivesInTheCommonFolderAndStaysAfterRelease )
{
    // Without a repository there is no lock object at all, so callers have to test the pointer
    // before using it.
    EXPECT_EQ( nullptr, VEGIT::RepoActionLock( nullptr, "ostrel-action" ) );

    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> lock =
            VEGIT::RepoActionLock( m_repo, "ostrel-claims" );
    ASSERT_NE( nullptr, lock );
    // The lock file does not exist yet, and canonical() would throw on it; weakly_canonical()
    // resolves just the part that exists.
    EXPECT_EQ( fs::canonical( m_path / ".git" ) / "ostrel-claims",
               fs::weakly_canonical( lock->Path() ) );
    EXPECT_FALSE( fs::exists( lock->Path() ) ) << "nothing is opened before the first attempt";

    ASSERT_GIT_OK( lock->TryAcquire() );
    EXPECT_TRUE( lock->Held() );
    // Taking a held lock again succeeds but does not nest: the single Release() below frees it.
    EXPECT_GIT_OK( lock->TryAcquire() ) << "held already";

    lock->Release();
    EXPECT_FALSE( lock->Held() );
    // The file has to stay. If it were removed on release, one process could lock the old file
    // while another creates and locks a new one under the same name.
    EXPECT_TRUE( fs::exists( lock->Path() ) );
    EXPECT_EQ( 0, fs::file_size( lock->Path() ) );

    // Zero milliseconds still allows one attempt.
    EXPECT_GIT_OK( lock->Acquire( 0 ) ) << "can be taken again after a release";
}


TEST_F( REPO_ACTION_LOCK_TEST, ALinkedWorktreeLocksTheMainRepositorysFile )
{
    ostrel_test::Git( m_path, { "worktree", "add", "-q", ( m_dir / "wt" ).string() } );
    // A linked worktree has a git folder of its own, so this handle leads to the main repository's
    // file only if the common folder is used.
    git_repository* worktree = OpenRepo( m_dir / "wt" );
    ASSERT_NE( nullptr, worktree );

    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> inMain =
            VEGIT::RepoActionLock( m_repo, "ostrel-action" );
    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> inWorktree =
            VEGIT::RepoActionLock( worktree, "ostrel-action" );

    // Both locks live in one process, so this also needs a lock that belongs to the opened file. A
    // POSIX record lock belongs to the process and would not by itself stop the second object.
    ASSERT_GIT_OK( inMain->TryAcquire() );
    EXPECT_GIT_RESULT( inWorktree->TryAcquire(), GIT_ELOCKED );

    // The lock made from the worktree goes first, so that it does not outlive the repository
    // handle freed next.
    inWorktree.reset();
    git_repository_free( worktree );
}


TEST_F( REPO_ACTION_LOCK_TEST, AnotherProcessHoldingTheFileMeansContention )
{
    LOCK_HOLDER holder( ActionFile() );
    // Without this wait the first attempt could run before the holder has the file, and succeed.
    ASSERT_TRUE( holder.WaitReady() );

    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> lock =
            VEGIT::RepoActionLock( m_repo, "ostrel-action" );

    const clock_type::time_point start = clock_type::now();
    EXPECT_GIT_RESULT( lock->TryAcquire(), GIT_ELOCKED );
    EXPECT_LT( millisSince( start ), 1000 ) << "a single attempt does not wait";
    EXPECT_FALSE( lock->Held() );
    EXPECT_EQ( "", lock->Error() ) << "contention is not a failure of the file";
    // Real system failures carry this class too, so the code GIT_ELOCKED, not the class, is what
    // marks contention.
    EXPECT_EQ( GIT_ERROR_OS, git_error_last()->klass );

    EXPECT_GIT_RESULT( lock->Acquire( 0 ), GIT_ELOCKED );

    // The holder lets go after about 300 ms, far inside the 5000 ms allowed, so Acquire() has to
    // fail at first and then succeed within the same call.
    std::thread letGo = holder.LetGoAfter( 300ms );
    EXPECT_GIT_OK( lock->Acquire( 5000 ) ) << "taken as soon as the holder lets go";
    EXPECT_TRUE( lock->Held() );
    // A std::thread that is still joinable when it is destroyed ends the whole program.
    letGo.join();
}


TEST_F( REPO_ACTION_LOCK_TEST, AcquireGivesUpAfterItsTimeWhenTheHolderStays )
{
    LOCK_HOLDER holder( ActionFile() );
    ASSERT_TRUE( holder.WaitReady() );

    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> lock =
            VEGIT::RepoActionLock( m_repo, "ostrel-action" );

    const clock_type::time_point start = clock_type::now();
    EXPECT_GIT_RESULT( lock->Acquire( 5000 ), GIT_ELOCKED );
    const long long waited = millisSince( start );

    // The wait lasts until the deadline, not until the last pause that fits.
    EXPECT_GE( waited, 5000 );
    // Ten seconds of slack for a loaded machine; only the lower limit is exact.
    EXPECT_LT( waited, 15000 );
    EXPECT_FALSE( lock->Held() );
    // Running out of time is still contention, so no error text is left, just as after a single
    // refused attempt.
    EXPECT_EQ( "", lock->Error() );
}


TEST_F( REPO_ACTION_LOCK_TEST, AFileThatCannotBeOpenedIsAFailureWithTheSystemsText )
{
    // A common "folder" that is a plain file: nothing can be created in it.
    const fs::path notAFolder = m_dir / "plain-file";
    ostrel_test::WriteFile( notAFolder, "x" );

    // Built directly from a folder and a name instead of through RepoActionLock(), which is what
    // allows a folder that is not one.
    VEGIT::REPO_ACTION_LOCK lock( notAFolder, "ostrel-action" );
    EXPECT_GIT_RESULT( lock.TryAcquire(), -1 );
    EXPECT_FALSE( lock.Held() );
    // Error() holds the system's text alone, while the libgit2 message below puts the failed step
    // in front of it.
    EXPECT_EQ( "Not a directory", lock.Error() );
    EXPECT_EQ( GIT_ERROR_FILESYSTEM, git_error_last()->klass );
    EXPECT_EQ( "cannot create the repository lock file: Not a directory",
               std::string( git_error_last()->message ) );

    // Not contention: the retry loop gives up at once.
    const clock_type::time_point start = clock_type::now();
    EXPECT_GIT_RESULT( lock.Acquire( 5000 ), -1 );
    EXPECT_LT( millisSince( start ), 1000 );
}


namespace
{

// Makes a file impossible to open for writing, even for the superuser (for
// whom permissions alone are no obstacle), for as long as it lives.
class READ_ONLY_FILE
{
public:
    // Check ReadOnly() afterwards: the constructor does not report a failure in any other way.
    explicit READ_ONLY_FILE( const fs::path& aPath ) :
            m_path( aPath )
    {
        if( geteuid() != 0 )
        {
            // Replaces all permission bits. Nothing has to be undone later, because deleting a
            // file needs write permission on its folder, not on the file.
            fs::permissions( aPath, fs::perms::owner_read );
            m_readOnly = true;
        }
        else
        {
            // chattr fails where the file system has no such attribute; both flags then stay false
            // and the test is skipped.
            m_immutable = ostrel_test::Run( { "chattr", "+i", aPath.string() } ).exitCode == 0;
            m_readOnly = m_immutable;
        }
    }

    ~READ_ONLY_FILE()
    {
        // Even the superuser cannot delete an immutable file, so the attribute must go before the
        // test's folder can be cleaned up.
        if( m_immutable )
            ostrel_test::Run( { "chattr", "-i", m_path.string() } );
    }

    bool ReadOnly() const { return m_readOnly; }

private:
    // A copy, because the caller passes a temporary path and the destructor still needs it.
    fs::path m_path;
    bool     m_immutable = false;
    bool     m_readOnly = false;
};

} // namespace


TEST_F( REPO_ACTION_LOCK_TEST, AReadOnlyLockFileIsLockedThroughAReadOnlyOpen )
{
    // The file must exist beforehand, since a read-only open cannot create it.
    ostrel_test::WriteFile( ActionFile(), "" );
    READ_ONLY_FILE readOnly( ActionFile() );

    if( !readOnly.ReadOnly() )
        GTEST_SKIP() << "this file system cannot make the file immutable";

    VEGIT::REPO_ACTION_LOCK first( m_path / ".git", "ostrel-action" );
    VEGIT::REPO_ACTION_LOCK second( m_path / ".git", "ostrel-action" );
    EXPECT_GIT_OK( first.TryAcquire() );
    EXPECT_EQ( "", first.Error() );
    // Falling back to a read-only open must not weaken the lock: it still excludes the second
    // object.
    EXPECT_GIT_RESULT( second.TryAcquire(), GIT_ELOCKED );

    first.Release();
    EXPECT_GIT_OK( second.TryAcquire() );
}


TEST( WITH_LOCK_RETRY, RetriesOnlyLockContention )
{
    struct CASE
    {
        const char* name;
        int         code;
        int         errorClass; // set before answering; 0 leaves the error clear
        // Both the expectation and a switch for the step below, which succeeds on its third call
        // only when this is set.
        bool        retried;
    };

    const CASE cases[] = {
        { "success", 0, 0, false },
        { "not found", GIT_ENOTFOUND, GIT_ERROR_REFERENCE, false },
        { "locked", GIT_ELOCKED, GIT_ERROR_OS, true },
        { "modified", GIT_EMODIFIED, GIT_ERROR_REFERENCE, true },
        // An operating-system failure such as a denied permission does not
        // go away by waiting.
        { "system failure", -1, GIT_ERROR_OS, false },
        { "generic failure", -1, GIT_ERROR_INVALID, false },
    };

    for( const CASE& c : cases )
    {
        int calls = 0;
        // The 300 ms have to cover two pauses. For "locked" the calls answer GIT_ELOCKED,
        // GIT_ELOCKED and 0, giving three calls and the answer 0; "not found" ends after one.
        int answer = VEGIT::WithLockRetry( 300, [&] {
            ++calls;

            if( c.errorClass )
                git_error_set_str( c.errorClass, "test failure" );
            else
                git_error_clear();

            // A contended step succeeds on its third attempt.
            return c.retried && calls == 3 ? 0 : c.code;
        } );

        EXPECT_EQ( c.retried ? 3 : 1, calls ) << c.name;
        EXPECT_EQ( c.retried ? 0 : c.code, answer ) << c.name;
        // The decision rests on the code alone: both failures with -1 count as no contention,
        // whatever their class.
        EXPECT_EQ( c.retried, VEGIT::IsLockContention( c.code ) ) << c.name;
    }
}


TEST( WITH_LOCK_RETRY, ZeroTimeMakesOneAttemptAndTheLastAnswerCounts )
{
    int calls = 0;
    EXPECT_GIT_RESULT( VEGIT::WithLockRetry( 0,
                                             [&] {
                                                 ++calls;
                                                 return GIT_ELOCKED;
                                             } ),
                       GIT_ELOCKED );
    EXPECT_EQ( 1, calls );

    calls = 0;
    int                          last = 0;
    const clock_type::time_point start = clock_type::now();
    const int                    answer = VEGIT::WithLockRetry( 400, [&] {
        ++calls;
        // The codes alternate, so a loop that returned its first answer would be caught whenever
        // it stops after an even number of calls: after two, last is GIT_EMODIFIED, not
        // GIT_ELOCKED.
        last = calls % 2 ? GIT_ELOCKED : GIT_EMODIFIED;
        return last;
    } );
    EXPECT_EQ( last, answer );
    EXPECT_GE( calls, 2 ) << "the first pause (at most 37 ms) fits into 400 ms";
    EXPECT_LT( millisSince( start ), 5000 );

    // Calling an empty std::function throws, and the retry loop must let that exception through
    // instead of retrying.
    EXPECT_THROW( VEGIT::WithLockRetry( 100, std::function<int()>() ), std::bad_function_call );
}


// Adds nothing to its base; it gives the tests of VEGIT_COMMON's locks a suite name of their own.
class ACTION_LOCK_TEST : public REPO_ACTION_LOCK_TEST
{};


TEST_F( ACTION_LOCK_TEST, TwoObjectsOnOneRepositoryExcludeEachOtherThroughTheFile )
{
    // Each object has its own mutex, so only the shared file can make the second one fail.
    VEGIT_COMMON first( m_repo, wxString() );
    VEGIT_COMMON second( m_repo, wxString() );

    VEGIT::ACTION_LOCK held = first.TryLockAction();
    ASSERT_TRUE( held.Taken() );
    ASSERT_NE( nullptr, held.FileLock() );
    EXPECT_TRUE( held.FileLock()->Held() );

    VEGIT::ACTION_LOCK refused = second.TryLockAction();
    EXPECT_FALSE( refused.Taken() );
    EXPECT_FALSE( refused.OwnsMutex() );
    EXPECT_EQ( nullptr, refused.FileLock() );

    const clock_type::time_point start = clock_type::now();
    EXPECT_FALSE( second.TryLockActionFor( 100 ).Taken() );
    EXPECT_GE( millisSince( start ), 100 );

    // The refusal gave the second object's mutex back.
    EXPECT_TRUE( second.TryLockActionLocal().Taken() );

    held.Release();
    EXPECT_FALSE( held.OwnsMutex() );
    EXPECT_EQ( nullptr, held.FileLock() );

    VEGIT::ACTION_LOCK now = second.TryLockActionFor( 0 );
    EXPECT_TRUE( now.Taken() );
    EXPECT_NE( nullptr, now.FileLock() );
}


TEST_F( ACTION_LOCK_TEST, OneObjectExcludesItsOwnSecondCallerThroughTheMutex )
{
    VEGIT_COMMON common( m_repo, wxString() );

    VEGIT::ACTION_LOCK held = common.TryLockAction();
    ASSERT_TRUE( held.Taken() );

    VEGIT::ACTION_LOCK fromOtherThread;
    // A second attempt in the owning thread would prove nothing: it is undefined for a plain
    // std::mutex and succeeds for a recursive one.
    std::thread( [&] { fromOtherThread = common.TryLockAction(); } ).join();
    EXPECT_FALSE( fromOtherThread.Taken() );
    EXPECT_EQ( nullptr, fromOtherThread.Mutex() ) << "an empty lock";

    VEGIT::ACTION_LOCK local;
    std::thread( [&] { local = common.TryLockActionLocal(); } ).join();
    EXPECT_FALSE( local.OwnsMutex() );
    // Mutex() therefore does not tell who owns it; OwnsMutex() does.
    EXPECT_NE( nullptr, local.Mutex() ) << "a failed local attempt names the mutex";
    EXPECT_EQ( nullptr, local.FileLock() );

    // Moving the lock keeps it taken; the moved-from one holds nothing.
    VEGIT::ACTION_LOCK moved = std::move( held );
    EXPECT_TRUE( moved.Taken() );
    EXPECT_FALSE( held.OwnsMutex() );
}


TEST_F( ACTION_LOCK_TEST, LockActionWaitsForAnotherProcess )
{
    LOCK_HOLDER holder( ActionFile() );
    ASSERT_TRUE( holder.WaitReady() );

    VEGIT_COMMON common( m_repo, wxString() );
    // The refused attempt must give the mutex back, or LockAction() below would wait for its own
    // thread.
    EXPECT_FALSE( common.TryLockAction().Taken() );

    std::thread        letGo = holder.LetGoAfter( 300ms );
    VEGIT::ACTION_LOCK lock = common.LockAction();
    letGo.join();

    EXPECT_TRUE( lock.Taken() );
    ASSERT_NE( nullptr, lock.FileLock() );
    EXPECT_TRUE( lock.FileLock()->Held() );
}


TEST_F( ACTION_LOCK_TEST, LockActionGivesUpOnAHolderThatStaysButKeepsTheMutex )
{
    LOCK_HOLDER holder( ActionFile() );
    ASSERT_TRUE( holder.WaitReady() );

    VEGIT_COMMON       common( m_repo, wxString() );
    // After the wait runs out the result is half a lock: the mutex is owned and a file lock object
    // exists, but it is not held. Callers must check Taken(), not OwnsMutex() or the FileLock()
    // pointer.
    VEGIT::ACTION_LOCK lock = common.LockAction();

    EXPECT_FALSE( lock.Taken() );
    EXPECT_TRUE( lock.OwnsMutex() ) << "until the caller drops the result";
    ASSERT_NE( nullptr, lock.FileLock() );
    EXPECT_FALSE( lock.FileLock()->Held() );

    // A mutex is given back by the thread that took it.
    auto otherThreadGetsIt = [&] {
        bool owned = false;
        // The temporary lock dies at the end of this statement, still inside the new thread; only
        // the bool leaves it.
        std::thread( [&] { owned = common.TryLockActionLocal().OwnsMutex(); } ).join();
        return owned;
    };

    EXPECT_FALSE( otherThreadGetsIt() );
    lock.Release();
    EXPECT_TRUE( otherThreadGetsIt() );
}


TEST_F( ACTION_LOCK_TEST, AnUnusableLockFileLeavesTheMutexAloneWithATraceLine )
{
    // A link into a folder that does not exist: the file can be neither
    // created nor opened.
    fs::create_symlink( m_dir / "missing" / "lock", ActionFile() );

    VEGIT_COMMON common( m_repo, wxString() );

    struct CASE
    {
        const char*                         name;
        std::function<VEGIT::ACTION_LOCK()> take;
    };

    const CASE cases[] = {
        { "LockAction", [&] { return common.LockAction(); } },
        { "TryLockAction", [&] { return common.TryLockAction(); } },
        { "TryLockActionFor", [&] { return common.TryLockActionFor( 100 ); } },
    };

    for( const CASE& c : cases )
    {
        TRACE_CAPTURE      trace;
        // Ends with each pass, which frees the mutex for the next case.
        VEGIT::ACTION_LOCK lock = c.take();

        EXPECT_TRUE( lock.Taken() ) << c.name;
        EXPECT_TRUE( lock.OwnsMutex() ) << c.name;
        // Taken() with no FileLock() means that only callers sharing this object's mutex are kept
        // out, not other processes.
        EXPECT_EQ( nullptr, lock.FileLock() ) << c.name;
        // Exactly one line, also for TryLockActionFor( 100 ): an unusable file is reported once.
        EXPECT_EQ(
                std::vector<std::string>{
                        "Repository lock file unusable: No such file or directory" },
                trace.Lines() )
                << c.name;
    }
}


TEST_F( ACTION_LOCK_TEST, WithoutARepositoryTheMutexAloneIsTaken )
{
    VEGIT_COMMON common( nullptr, wxString() );

    VEGIT::ACTION_LOCK lock = common.LockAction();
    EXPECT_TRUE( lock.Taken() );
    EXPECT_EQ( nullptr, lock.FileLock() );

    VEGIT::ACTION_LOCK second;
    // There is no file here, so this refusal after 60 ms comes from the mutex alone.
    std::thread( [&] { second = common.TryLockActionFor( 60 ); } ).join();
    EXPECT_FALSE( second.Taken() );

    lock.Release();
    EXPECT_TRUE( common.LockActionLocal().Taken() );
}
