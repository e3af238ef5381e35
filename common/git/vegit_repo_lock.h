#pragma once
// Locks that keep this process, other copies of it and git itself from
// changing one repository at the same time: the one-byte lock files in the
// repository's common folder and the retry loop for lock contention.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct git_repository;

namespace VEGIT
{

// An exclusive lock on a small file in the repository's common folder,
// shared with every other holder of that file in this process or another.
// The file is never removed once made. One thread uses an object at a time.
class REPO_ACTION_LOCK
{
public:
    REPO_ACTION_LOCK( const std::filesystem::path& aCommonDir, const char* aName );
    ~REPO_ACTION_LOCK();

    REPO_ACTION_LOCK( const REPO_ACTION_LOCK& ) = delete;
    REPO_ACTION_LOCK& operator=( const REPO_ACTION_LOCK& ) = delete;

    // One attempt: 0 held, -14 another holder has it, -1 the file cannot be
    // opened or locked (reason in Error()).
    int TryAcquire();

    // TryAcquire retried under contention for up to the given time.
    int Acquire( int aMilliseconds );

    // Unlocks and closes the file; it can be acquired again afterwards.
    void Release();

    bool Held() const { return m_held; }

    // Why the last attempt could not open or lock the file; empty after
    // success and after plain contention.
    const std::string& Error() const { return m_error; }

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
    int                   m_fd = -1;
    bool                  m_held = false;
    std::string           m_error;
};


// A lock on <common folder>/<aName>, not yet acquired; null without a
// repository or when libgit2 gives no common folder.
std::unique_ptr<REPO_ACTION_LOCK> RepoActionLock( git_repository* aRepo, const char* aName );


// Whether a result code means that someone else holds a lock, so that the
// step is worth repeating.
bool IsLockContention( int aCode );

// Runs the step until it answers something other than lock contention,
// pausing with a growing, randomised back-off; the last pause ends at the
// time limit and is followed by one more attempt, whose result is answered.
// A limit of 0 makes one attempt.
int WithLockRetry( int aMilliseconds, const std::function<int()>& aStep );


// The action lock a VEGIT_COMMON hands out: its in-process action mutex and
// the "ostrel-action" file lock. The file lock is always given back before
// the mutex.
class ACTION_LOCK
{
public:
    ACTION_LOCK() = default;
    ACTION_LOCK( std::unique_lock<std::mutex> aMutex, std::unique_ptr<REPO_ACTION_LOCK> aFileLock );
    ~ACTION_LOCK() { Release(); }

    ACTION_LOCK( ACTION_LOCK&& aOther ) noexcept;
    ACTION_LOCK& operator=( ACTION_LOCK&& aOther ) noexcept;
    ACTION_LOCK( const ACTION_LOCK& ) = delete;
    ACTION_LOCK& operator=( const ACTION_LOCK& ) = delete;

    // The mutex is owned and the file lock is either absent or held.
    bool Taken() const;

    bool              OwnsMutex() const { return m_mutex.owns_lock(); }
    std::mutex*       Mutex() const { return m_mutex.mutex(); }
    REPO_ACTION_LOCK* FileLock() const { return m_fileLock.get(); }

    // Gives up the file lock only, keeping the mutex.
    void DropFileLock() { m_fileLock.reset(); }

    void Release();

private:
    std::unique_lock<std::mutex>      m_mutex;
    std::unique_ptr<REPO_ACTION_LOCK> m_fileLock;
};

} // namespace VEGIT
