#include "common/git/vegit_repo_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <git2.h>
#include <git2/sys/errors.h>

namespace VEGIT
{

namespace
{

std::string systemText( int aErrno )
{
    return std::strerror( aErrno );
}


void setGitError( int aClass, const std::string& aText )
{
    git_error_set_str( aClass, aText.c_str() );
}


// Opens the lock file for reading and writing, creating it; a file that
// exists but may only be read is still lockable through a read-only open.
// Answers -1 with errno set to the most telling failure.
int openLockFile( const std::filesystem::path& aPath )
{
    int fd = ::open( aPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600 );

    if( fd >= 0 )
        return fd;

    const int createErrno = errno;
    fd = ::open( aPath.c_str(), O_RDONLY | O_CLOEXEC );

    // A missing file says nothing new: the failed creation tells why.
    if( fd < 0 && errno == ENOENT )
        errno = createErrno;

    return fd;
}


// The minimal-standard generator, seeded once per thread from the system's
// non-deterministic source, so that competing processes spread their retries.
std::minstd_rand& backoffGenerator()
{
    thread_local std::minstd_rand generator( [] {
        std::random_device device;
        std::uint_fast32_t seed = device() % std::minstd_rand::modulus;
        return seed == 0 ? 1u : seed;
    }() );

    return generator;
}

} // namespace


REPO_ACTION_LOCK::REPO_ACTION_LOCK( const std::filesystem::path& aCommonDir, const char* aName ) :
        m_path( aCommonDir / aName )
{
}


REPO_ACTION_LOCK::~REPO_ACTION_LOCK()
{
    Release();
}


int REPO_ACTION_LOCK::TryAcquire()
{
    if( m_held )
        return 0;

    m_error.clear();

    if( m_fd < 0 )
    {
        m_fd = openLockFile( m_path );

        if( m_fd < 0 )
        {
            m_error = systemText( errno );
            setGitError( GIT_ERROR_FILESYSTEM,
                         "cannot create the repository lock file: " + m_error );
            return -1;
        }
    }

    // flock locks belong to the open file description, so a second open of
    // the same file in this very process is excluded as well.
    int rc;

    do
    {
        rc = ::flock( m_fd, LOCK_EX | LOCK_NB );
    } while( rc != 0 && errno == EINTR );

    if( rc == 0 )
    {
        m_held = true;
        return 0;
    }

    if( errno == EWOULDBLOCK || errno == EAGAIN )
    {
        setGitError( GIT_ERROR_OS, "another git operation holds the repository" );
        return GIT_ELOCKED;
    }

    m_error = systemText( errno );
    setGitError( GIT_ERROR_FILESYSTEM, "cannot lock the repository lock file: " + m_error );
    return -1;
}


int REPO_ACTION_LOCK::Acquire( int aMilliseconds )
{
    return WithLockRetry( aMilliseconds, [this] { return TryAcquire(); } );
}


void REPO_ACTION_LOCK::Release()
{
    if( m_fd >= 0 )
    {
        if( m_held )
            ::flock( m_fd, LOCK_UN );

        ::close( m_fd );
    }

    m_fd = -1;
    m_held = false;
}


std::unique_ptr<REPO_ACTION_LOCK> RepoActionLock( git_repository* aRepo, const char* aName )
{
    if( !aRepo )
        return nullptr;

    const char* commonDir = git_repository_commondir( aRepo );

    if( !commonDir || !*commonDir )
        return nullptr;

    return std::make_unique<REPO_ACTION_LOCK>( std::filesystem::path( commonDir ), aName );
}


bool IsLockContention( int aCode )
{
    // Only a lock that someone holds is worth waiting for. Other failures of
    // the operating system (permissions, a full disk) would not go away by
    // retrying and must reach the caller with their own text.
    return aCode == GIT_ELOCKED || aCode == GIT_EMODIFIED;
}


int WithLockRetry( int aMilliseconds, const std::function<int()>& aStep )
{
    using clock = std::chrono::steady_clock;

    const clock::time_point deadline = clock::now() + std::chrono::milliseconds( aMilliseconds );

    for( int attempt = 0;; ++attempt )
    {
        const int result = aStep();

        if( !IsLockContention( result ) )
            return result;

        const unsigned base = 25u << std::min( attempt, 5 );
        const auto     pause =
                std::chrono::milliseconds( backoffGenerator()() % ( base + 1 ) + base / 2 );

        // The last pause is cut short at the deadline, and one more attempt
        // follows it: a caller asked to wait that long, not nearly as long.
        const clock::time_point now = clock::now();

        if( now >= deadline )
            return result;

        std::this_thread::sleep_for( std::min<clock::duration>( pause, deadline - now ) );
    }
}


ACTION_LOCK::ACTION_LOCK( std::unique_lock<std::mutex>      aMutex,
                          std::unique_ptr<REPO_ACTION_LOCK> aFileLock ) :
        m_mutex( std::move( aMutex ) ),
        m_fileLock( std::move( aFileLock ) )
{
}


ACTION_LOCK::ACTION_LOCK( ACTION_LOCK&& aOther ) noexcept :
        m_mutex( std::move( aOther.m_mutex ) ),
        m_fileLock( std::move( aOther.m_fileLock ) )
{
}


ACTION_LOCK& ACTION_LOCK::operator=( ACTION_LOCK&& aOther ) noexcept
{
    if( this != &aOther )
    {
        // What this lock held is given back in the proper order first.
        Release();
        m_fileLock = std::move( aOther.m_fileLock );
        m_mutex = std::move( aOther.m_mutex );
    }

    return *this;
}


bool ACTION_LOCK::Taken() const
{
    return m_mutex.owns_lock() && ( !m_fileLock || m_fileLock->Held() );
}


void ACTION_LOCK::Release()
{
    m_fileLock.reset();

    if( m_mutex.owns_lock() )
        m_mutex.unlock();
}

} // namespace VEGIT
