#pragma once
// Bookkeeping of git work that outlives the call that started it: threads
// that finish freeing git resources after their owner has gone, and the
// network transfers running on one repository.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/string.h>

// Background threads that must be waited for before libgit2 is shut down.
// Once drained by JoinAll the registry accepts no new thread.
class VEGIT_ORPHAN_REGISTRY
{
public:
    struct SHARED_STATE
    {
        bool                    done = false;
        std::mutex              mutex;
        std::condition_variable cv;
    };

    struct ENTRY
    {
        std::thread                   thread;
        std::string                   name;
        std::shared_ptr<SHARED_STATE> state;
    };

    VEGIT_ORPHAN_REGISTRY() = default;
    ~VEGIT_ORPHAN_REGISTRY();

    VEGIT_ORPHAN_REGISTRY( const VEGIT_ORPHAN_REGISTRY& ) = delete;
    VEGIT_ORPHAN_REGISTRY& operator=( const VEGIT_ORPHAN_REGISTRY& ) = delete;

    // Runs the job on a thread of its own. False once the registry is
    // shutting down: the caller then does the job itself. A thread that
    // cannot be started raises the system's error.
    bool Register( const std::string& aName, std::function<void()> aJob );

    // Waits for every registered thread until one common deadline, joins the
    // finished ones and detaches the rest; answers how many were detached.
    size_t JoinAll( std::chrono::milliseconds aTimeout );

private:
    void reapLocked();

    std::mutex         m_mutex;
    std::vector<ENTRY> m_entries;
    bool               m_shuttingDown = false;
};


namespace UTIL
{
namespace DETAIL
{

// Type-erased observer list shared by copies of one observable.
class OBSERVABLE_BASE
{
public:
    struct IMPL
    {
        explicit IMPL( OBSERVABLE_BASE* aOwner ) :
                owner( aOwner )
        {
        }

        std::vector<void*> observers; // null slots only while a notification runs
        int                iterationDepth = 0;
        OBSERVABLE_BASE*   owner; // null once a copy shares the list
    };

protected:
    OBSERVABLE_BASE() = default;
    OBSERVABLE_BASE( OBSERVABLE_BASE& aOther );
    OBSERVABLE_BASE& operator=( const OBSERVABLE_BASE& aOther );
    ~OBSERVABLE_BASE() = default;

    void   addObserver( void* aObserver );
    void   removeObserver( void* aObserver );
    void   enterIteration();
    void   leaveIteration();
    size_t observerCount() const;
    void*  observerAt( size_t aIndex ) const;

    std::shared_ptr<IMPL> m_impl;

private:
    void ensureImpl( bool aShared );
};

} // namespace DETAIL


// What Subscribe answers: keeps the observer list alive while held.
class LINK
{
public:
    LINK() = default;
    LINK( std::shared_ptr<DETAIL::OBSERVABLE_BASE::IMPL> aImpl, void* aObserver ) :
            m_impl( std::move( aImpl ) ),
            m_observer( aObserver )
    {
    }

    explicit operator bool() const { return m_impl != nullptr; }

private:
    std::shared_ptr<DETAIL::OBSERVABLE_BASE::IMPL> m_impl;
    void*                                          m_observer = nullptr;
};


template<typename OBSERVER>
class OBSERVABLE : public DETAIL::OBSERVABLE_BASE
{
public:
    OBSERVABLE() = default;
    OBSERVABLE( OBSERVABLE& aOther ) :
            OBSERVABLE_BASE( aOther )
    {
    }
    OBSERVABLE& operator=( const OBSERVABLE& aOther )
    {
        OBSERVABLE_BASE::operator=( aOther );
        return *this;
    }
    ~OBSERVABLE() = default;

    LINK Subscribe( OBSERVER* aObserver )
    {
        addObserver( aObserver );
        return LINK( m_impl, aObserver );
    }

    void SubscribeUnmanaged( OBSERVER* aObserver ) { addObserver( aObserver ); }
    void Unsubscribe( OBSERVER* aObserver ) { removeObserver( aObserver ); }

    // Calls the member on every observer present when the notification began.
    template<typename... ARGS>
    void Notify( void ( OBSERVER::*aMember )( ARGS... ), ARGS... aArgs )
    {
        if( !m_impl )
            return;

        enterIteration();

        try
        {
            size_t count = observerCount();

            for( size_t i = 0; i < count; ++i )
            {
                if( void* slot = observerAt( i ) )
                    ( static_cast<OBSERVER*>( slot )->*aMember )( aArgs... );
            }
        }
        catch( ... )
        {
            leaveIteration();
            throw;
        }

        leaveIteration();
    }
};

} // namespace UTIL


class GIT_TRANSFER_WATCHER
{
public:
    virtual ~GIT_TRANSFER_WATCHER() = default;
    virtual void OnTransfersChanged() = 0;
};


class VEGIT_COMMON;

// The network transfers running on one repository. No lock of its own: the
// callers run all operations on one repository's transfers one at a time.
class GIT_TRANSFER_BUSY : public UTIL::OBSERVABLE<GIT_TRANSFER_WATCHER>
{
public:
    struct ENTRY
    {
        wxString              label;
        std::function<void()> cancel;
    };

    // Registers one transfer for its lifetime.
    class HOLD
    {
    public:
        HOLD() = default;
        ~HOLD() { Release(); }

        HOLD( const HOLD& ) = delete;
        HOLD& operator=( const HOLD& ) = delete;

        // The weak reference shares the common's ownership, so the entry
        // vanishes with the common and Release then finds nothing.
        template<typename COMMON = VEGIT_COMMON>
        void Begin( const std::shared_ptr<COMMON>& aCommon, const wxString& aLabel,
                    std::function<void()> aCancel )
        {
            begin( std::shared_ptr<GIT_TRANSFER_BUSY>( aCommon, &aCommon->Transfers() ), aLabel,
                   std::move( aCancel ) );
        }

        void Release();

        uint64_t Id() const { return m_id; }

    private:
        void begin( const std::shared_ptr<GIT_TRANSFER_BUSY>& aTransfers, const wxString& aLabel,
                    std::function<void()> aCancel );

        std::weak_ptr<GIT_TRANSFER_BUSY> m_common;
        uint64_t                         m_id = 0;
    };

    GIT_TRANSFER_BUSY() = default;
    GIT_TRANSFER_BUSY( GIT_TRANSFER_BUSY& aOther );
    GIT_TRANSFER_BUSY& operator=( const GIT_TRANSFER_BUSY& aOther );
    GIT_TRANSFER_BUSY& operator=( GIT_TRANSFER_BUSY&& aOther );

    bool     IsBusy( const HOLD& aHold ) const;
    bool     CanCancel( const HOLD& aHold ) const;
    void     CancelAll();
    wxString Status( const HOLD& aHold ) const;
    wxString WaitingMessage() const;

private:
    void notifyChanged();

    std::map<uint64_t, ENTRY> m_transfers;
};
