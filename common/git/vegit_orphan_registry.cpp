/*
 * Runs leftover git jobs on threads that can be waited for at shutdown, and keeps the observer
 * lists that copies of an observable share. Each thread and its registry entry hold one shared
 * state, whose done flag tells Register which threads to reap and JoinAll which to join. JoinAll
 * closes the registry before it waits, so later jobs are turned away. The observer list counts
 * running notifications: enterIteration and leaveIteration must pair up, and removals in between
 * only blank a slot.
 */
#include "common/git/vegit_orphan_registry.h"

#include <algorithm>
#include <atomic>

#include <wx/intl.h>

#include "common/git/vegit_trace.h"


VEGIT_ORPHAN_REGISTRY::~VEGIT_ORPHAN_REGISTRY()
{
    std::lock_guard<std::mutex> lock( m_mutex );

    for( ENTRY& entry : m_entries )
    {
        // Destroying a joinable std::thread ends the program, so threads JoinAll has not taken are
        // let go. They touch only their own captures and shared state, not the registry.
        if( entry.thread.joinable() )
            entry.thread.detach();
    }

    m_entries.clear();
}


bool VEGIT_ORPHAN_REGISTRY::Register( const std::string& aName, std::function<void()> aJob )
{
    auto state = std::make_shared<SHARED_STATE>();

    std::lock_guard<std::mutex> lock( m_mutex );

    if( m_shuttingDown )
        return false;

    reapLocked();

    // The entry goes in before the thread starts: if push_back threw afterwards, a running thread
    // would have no owner.
    m_entries.push_back( ENTRY{ std::thread(), aName, state } );

    try
    {
        m_entries.back().thread = std::thread( [job = std::move( aJob ), state, name = aName]() {
            try
            {
                job();
            }
            catch( ... )
            {
                wxLogTrace( VEGIT_TRACE_MASK, "Orphan git thread [%s] threw an exception",
                            wxString::FromUTF8( name ) );
            }

            {
                // Setting done under the lock keeps JoinAll from missing the wake-up between its
                // check and its wait.
                std::lock_guard<std::mutex> stateLock( state->mutex );
                state->done = true;
            }

            state->cv.notify_all();
        } );
    }
    catch( ... )
    {
        // The lock is still held, so the last entry is the one just added, with no thread in it.
        m_entries.pop_back();
        throw;
    }

    wxLogTrace( VEGIT_TRACE_MASK, "Registered orphan git thread [%s]",
                wxString::FromUTF8( aName ) );
    return true;
}


size_t VEGIT_ORPHAN_REGISTRY::JoinAll( std::chrono::milliseconds aTimeout )
{
    // One deadline for all: with 5000 ms, if the first thread takes 3000, the second has 2000
    // left. Once it has passed, each remaining thread is only checked for done.
    const auto deadline = std::chrono::steady_clock::now() + aTimeout;

    std::vector<ENTRY> taken;

    {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_shuttingDown = true;
        // Taking the entries out lets the waits run without m_mutex, so a concurrent Register is
        // refused at once. A second JoinAll finds none and answers 0.
        taken.swap( m_entries );
    }

    size_t detached = 0;

    for( ENTRY& entry : taken )
    {
        bool done;

        {
            std::unique_lock<std::mutex> stateLock( entry.state->mutex );
            done = entry.state->cv.wait_until( stateLock, deadline,
                                               [&] { return entry.state->done; } );
        }

        if( done )
        {
            if( entry.thread.joinable() )
                entry.thread.join();
        }
        else
        {
            wxLogTrace( VEGIT_TRACE_MASK,
                        "Orphan git thread [%s] did not finish in time; detaching",
                        wxString::FromUTF8( entry.name ) );

            if( entry.thread.joinable() )
                entry.thread.detach();

            ++detached;
        }
    }

    return detached;
}


// The caller holds m_mutex, which must not be locked again here. The job has already returned when
// done is set, so the join waits only for the thread to wind down.
void VEGIT_ORPHAN_REGISTRY::reapLocked()
{
    auto finished = [&]( ENTRY& entry ) {
        std::lock_guard<std::mutex> stateLock( entry.state->mutex );
        return entry.state->done;
    };

    for( auto it = m_entries.begin(); it != m_entries.end(); )
    {
        if( finished( *it ) )
        {
            // Must come before erase, which moves later entries down: assigning over a joinable
            // thread ends the program.
            if( it->thread.joinable() )
                it->thread.join();

            it = m_entries.erase( it );
        }
        else
        {
            ++it;
        }
    }
}


namespace UTIL::DETAIL
{

// Takes a non-const source because it changes it: the list loses its owner, or an empty one is
// created, so that later subscriptions on either copy reach both.
OBSERVABLE_BASE::OBSERVABLE_BASE( OBSERVABLE_BASE& aOther )
{
    if( aOther.m_impl )
        aOther.m_impl->owner = nullptr;
    else
        aOther.ensureImpl( true );

    m_impl = aOther.m_impl;
}


OBSERVABLE_BASE& OBSERVABLE_BASE::operator=( const OBSERVABLE_BASE& aOther )
{
    if( this != &aOther )
        m_impl = aOther.m_impl;

    return *this;
}


void OBSERVABLE_BASE::ensureImpl( bool aShared )
{
    if( !m_impl )
        m_impl = std::make_shared<IMPL>( aShared ? nullptr : this );
}


void OBSERVABLE_BASE::addObserver( void* aObserver )
{
    ensureImpl( false );
    m_impl->observers.push_back( aObserver );
}


void OBSERVABLE_BASE::removeObserver( void* aObserver )
{
    if( !m_impl )
        return;

    auto& observers = m_impl->observers;
    auto  it = std::find( observers.begin(), observers.end(), aObserver );

    if( it == observers.end() )
        return;

    // With observers A, B, C and B removing itself at index 1, erasing would move C to index 1 and
    // the loop would skip it. A null slot keeps the positions.
    if( m_impl->iterationDepth > 0 )
        *it = nullptr;
    else
        observers.erase( it );
}


void OBSERVABLE_BASE::enterIteration()
{
    ++m_impl->iterationDepth;
}


void OBSERVABLE_BASE::leaveIteration()
{
    // The observers may have dropped the last other reference meanwhile; keep
    // the list alive until this step is done.
    std::shared_ptr<IMPL> impl = m_impl;

    // A nested notification going from depth 2 to 1 leaves the null slots, since the outer loop
    // still counts by index.
    if( --impl->iterationDepth == 0 )
    {
        auto& observers = impl->observers;
        observers.erase( std::remove( observers.begin(), observers.end(), nullptr ),
                         observers.end() );
    }

    // Released first, or the use count below could not be 1. A held LINK also counts and so keeps
    // the list.
    impl.reset();

    // An unshared list is dropped only once nobody is left on it: dropping it
    // while it still holds observers would silently unsubscribe those added
    // without a LINK.
    if( m_impl->iterationDepth == 0 && m_impl->owner == this && m_impl.use_count() == 1
        && m_impl->observers.empty() )
    {
        m_impl.reset();
    }
}


size_t OBSERVABLE_BASE::observerCount() const
{
    // Counts slots, including those blanked during a notification, so it is a bound for observerAt
    // rather than a number of live observers.
    return m_impl ? m_impl->observers.size() : 0;
}


void* OBSERVABLE_BASE::observerAt( size_t aIndex ) const
{
    return m_impl->observers[aIndex];
}

} // namespace UTIL::DETAIL
