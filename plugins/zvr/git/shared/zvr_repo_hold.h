#pragma once
// The workspace repository's mutex as the request (or poll) on this thread
// holds it, so that a step that waits on the network can leave it for that
// span and requests that need no network go on meanwhile.

#include <mutex>
#include <string>

#include "common/git/vegit_handles.h"


class ZVR_REPO_HOLD
{
public:
    // Takes the mutex for the calling thread until destroyed; holds nest.
    explicit ZVR_REPO_HOLD( std::mutex& aMutex );
    ~ZVR_REPO_HOLD();
    ZVR_REPO_HOLD( const ZVR_REPO_HOLD& ) = delete;
    ZVR_REPO_HOLD& operator=( const ZVR_REPO_HOLD& ) = delete;

    // For the span of a network exchange or a wait on another lock: leaves
    // the mutex of the calling thread's innermost hold, when there is one
    // and it holds it, and takes it again on destruction. Meanwhile nothing
    // the mutex guards may be touched, and nothing read under it may be
    // trusted afterwards without looking again. A thread without a hold
    // leaves nothing.
    class AWAY
    {
    public:
        AWAY();
        ~AWAY();
        AWAY( const AWAY& ) = delete;
        AWAY& operator=( const AWAY& ) = delete;

    private:
        std::unique_lock<std::mutex>* m_left = nullptr;
    };

private:
    std::unique_lock<std::mutex> m_lock;
    ZVR_REPO_HOLD*               m_outer;
};


// The git folder of the repository ("" for none), and a handle of its own
// opened at such a folder (null when none can be opened).
std::string     ZvrGitFolderOf( git_repository* aRepo );
git_repository* ZvrOpenOwnHandle( const std::string& aGitFolder );


// Runs the exchange away from the repository mutex (as ZVR_REPO_HOLD::AWAY)
// on a handle of the repository of its own, null when none can be opened: a
// libgit2 handle serves one thread at a time, and the caller's belongs to
// whoever holds the mutex meanwhile. The exchange may touch nothing the mutex
// guards; what it brings back (also its result, which this returns) is
// written by the caller under the mutex.
template<typename EXCHANGE>
auto ZvrAwayOn( git_repository* aRepo, EXCHANGE&& aExchange )
{
    const std::string                         gitFolder = ZvrGitFolderOf( aRepo );
    ZVR_REPO_HOLD::AWAY                       away;
    const VEGIT::OWNED_HANDLE<git_repository> handle( ZvrOpenOwnHandle( gitFolder ) );
    return aExchange( handle.get() );
}


// Waits for the turn, an in-process mutex of operations that must not
// interleave, away from the repository mutex (the holder of the turn may be
// on the network and need the mutex back to finish); held by the answer.
std::unique_lock<std::mutex> ZvrTakeTurn( std::mutex& aTurn );
