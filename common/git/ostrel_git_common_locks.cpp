// Action locks, cancellation and refresh listeners of VEGIT_COMMON.

#include <thread>

#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_trace.h"

namespace
{

// How long LockAction waits for another process to give the lock file back.
constexpr int FILE_LOCK_WAIT_MS = 5000;

// The pause between two attempts of TryLockActionFor.
constexpr std::chrono::milliseconds TRY_LOCK_INTERVAL{ 20 };

// Shared by the methods that take the file lock, so that they exclude one another across
// processes.
constexpr const char* ACTION_LOCK_NAME = "ostrel-action";


void traceUnusableLockFile( const VEGIT::REPO_ACTION_LOCK& aLock )
{
    wxLogTrace( VEGIT_TRACE_MASK, "Repository lock file unusable: %s",
                wxString::FromUTF8( aLock.Error() ) );
}

} // namespace


// The result may be null; LockAction and TryLockAction then work with the mutex alone.
std::unique_ptr<VEGIT::REPO_ACTION_LOCK> VEGIT_COMMON::repoActionLock() const
{
    return VEGIT::RepoActionLock( GetRepo(), ACTION_LOCK_NAME );
}


// Waits without limit for the mutex, then for a limited time for the lock file. Callers must check
// whether the result was taken. The mutex is not recursive, so a thread already holding an action
// lock must not call this again.
VEGIT::ACTION_LOCK VEGIT_COMMON::LockAction()
{
    std::unique_lock<std::mutex>             mutexLock( m_actionMutex );
    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> fileLock = repoActionLock();

    if( !fileLock )
        return VEGIT::ACTION_LOCK( std::move( mutexLock ), nullptr );

    fileLock->Acquire( FILE_LOCK_WAIT_MS );

    // A lock file that cannot be used at all must not stop the work: the
    // in-process mutex alone then protects it.
    if( !fileLock->Held() && !fileLock->Error().empty() )
    {
        traceUnusableLockFile( *fileLock );
        fileLock.reset();
    }

    // Still held elsewhere: the result is not taken, but keeps the mutex
    // until the caller drops it.
    return VEGIT::ACTION_LOCK( std::move( mutexLock ), std::move( fileLock ) );
}


VEGIT::ACTION_LOCK VEGIT_COMMON::TryLockAction()
{
    std::unique_lock<std::mutex> mutexLock( m_actionMutex, std::try_to_lock );

    if( !mutexLock.owns_lock() )
        return VEGIT::ACTION_LOCK();

    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> fileLock = repoActionLock();

    if( !fileLock || fileLock->TryAcquire() == 0 )
        return VEGIT::ACTION_LOCK( std::move( mutexLock ), std::move( fileLock ) );

    // No error means that someone else holds the file. Unlike LockAction, the mutex is given back
    // at once.
    if( fileLock->Error().empty() )
        return VEGIT::ACTION_LOCK();

    traceUnusableLockFile( *fileLock );
    return VEGIT::ACTION_LOCK( std::move( mutexLock ), nullptr );
}


// Tries at least once, even for zero or less. With 50 ms and instant attempts it tries at about 0,
// 20, 40 and 60 ms and then gives up.
VEGIT::ACTION_LOCK VEGIT_COMMON::TryLockActionFor( int aMilliseconds )
{
    const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds( aMilliseconds );

    for( ;; )
    {
        VEGIT::ACTION_LOCK lock = TryLockAction();

        if( lock.Taken() )
            return lock;

        // Nothing may stay locked during the pause below, as the lock would otherwise live until
        // the end of the loop body.
        lock.Release();

        if( std::chrono::steady_clock::now() >= deadline )
            return VEGIT::ACTION_LOCK();

        std::this_thread::sleep_for( TRY_LOCK_INTERVAL );
    }
}


// Takes no lock file, so other processes are not kept out.
VEGIT::ACTION_LOCK VEGIT_COMMON::LockActionLocal()
{
    return VEGIT::ACTION_LOCK( std::unique_lock<std::mutex>( m_actionMutex ), nullptr );
}


VEGIT::ACTION_LOCK VEGIT_COMMON::TryLockActionLocal()
{
    return VEGIT::ACTION_LOCK( std::unique_lock<std::mutex>( m_actionMutex, std::try_to_lock ),
                               nullptr );
}


VEGIT_COMMON::CANCEL_TOKEN VEGIT_COMMON::NewCancelToken()
{
    return std::make_shared<std::atomic<bool>>( false );
}


// Hands out a shared copy, possibly null, which can be polled without the mutex.
VEGIT_COMMON::CANCEL_TOKEN VEGIT_COMMON::ActiveCancelToken() const
{
    std::lock_guard<std::mutex> lock( m_cancelMutex );
    return m_activeCancelToken;
}


bool VEGIT_COMMON::IsShuttingDown() const
{
    std::lock_guard<std::mutex> lock( m_cancelMutex );
    return m_shuttingDown;
}


// Raises the flag and cancels the active token under one lock. Passing false lowers the flag but
// leaves a cancelled token cancelled. IsShuttingDown takes the same mutex and must not be called
// from here.
void VEGIT_COMMON::SetShuttingDown( bool aShuttingDown )
{
    std::lock_guard<std::mutex> lock( m_cancelMutex );
    m_shuttingDown = aShuttingDown;

    if( aShuttingDown && m_activeCancelToken )
        m_activeCancelToken->exchange( true );
}


// An owner may appear more than once; earlier entries are not replaced.
void VEGIT_COMMON::AddRefreshListener( void* aOwner, std::function<void()> aListener )
{
    m_refreshListeners.emplace_back( aOwner, std::move( aListener ) );
}
