/*
 * Keeps a per-thread chain of repository-mutex holds, so that code deep in a call can give up the
 * innermost lock during a slow wait without being passed it.
 */
#include "plugins/zvr/git/shared/zvr_repo_hold.h"

#include <string>

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"

namespace
{

thread_local ZVR_REPO_HOLD* innermost = nullptr;

} // namespace


ZVR_REPO_HOLD::ZVR_REPO_HOLD( std::mutex& aMutex ) :
        m_lock( aMutex ),
        m_outer( innermost )
{
    innermost = this;
}


ZVR_REPO_HOLD::~ZVR_REPO_HOLD()
{
    innermost = m_outer;
}


ZVR_REPO_HOLD::AWAY::AWAY()
{
    // Inside another AWAY the lock is already released, so the inner one leaves nothing and only
    // the outer relocks.
    if( innermost && innermost->m_lock.owns_lock() )
    {
        m_left = &innermost->m_lock;
        m_left->unlock();
    }
}


ZVR_REPO_HOLD::AWAY::~AWAY()
{
    if( m_left )
        m_left->lock();
}


std::string ZvrGitFolderOf( git_repository* aRepo )
{
    return aRepo ? git_repository_path( aRepo ) : "";
}


git_repository* ZvrOpenOwnHandle( const std::string& aGitFolder )
{
    return aGitFolder.empty() ? nullptr : GetGitBackend()->OpenRepositoryAt( aGitFolder );
}


std::unique_lock<std::mutex> ZvrTakeTurn( std::mutex& aTurn )
{
    // Destroyed after the result is built, so the repository mutex is retaken with the turn
    // already held.
    ZVR_REPO_HOLD::AWAY away;
    return std::unique_lock( aTurn );
}
