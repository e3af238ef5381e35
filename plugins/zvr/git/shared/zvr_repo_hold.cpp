#include "plugins/zvr/git/shared/zvr_repo_hold.h"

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
