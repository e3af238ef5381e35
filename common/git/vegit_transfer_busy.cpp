/*
 * Keeps the running transfers in a map from id to label and cancel function, and tells the
 * watchers when a HOLD adds or removes an entry. A HOLD enters its transfer in begin() and takes
 * it out in Release(), and holds the map's owner weakly, so it may outlive it. Ids grow, so the
 * map's last entry is the newest transfer, the one the status texts name. CancelAll() removes no
 * entry: a transfer counts as running until its HOLD releases it.
 */
#include <atomic>

#include <wx/intl.h>

#include "common/git/vegit_orphan_registry.h"

namespace
{

// One counter for the whole process, so ids never repeat across repositories.
std::atomic<uint64_t> nextTransferId{ 1 };

} // namespace


GIT_TRANSFER_BUSY::GIT_TRANSFER_BUSY( GIT_TRANSFER_BUSY& aOther ) :
        UTIL::OBSERVABLE<GIT_TRANSFER_WATCHER>( aOther ),
        m_transfers( aOther.m_transfers )
{
}


GIT_TRANSFER_BUSY& GIT_TRANSFER_BUSY::operator=( const GIT_TRANSFER_BUSY& aOther )
{
    UTIL::OBSERVABLE<GIT_TRANSFER_WATCHER>::operator=( aOther );
    m_transfers = aOther.m_transfers;
    return *this;
}


GIT_TRANSFER_BUSY& GIT_TRANSFER_BUSY::operator=( GIT_TRANSFER_BUSY&& aOther )
{
    // Moving an object onto itself must not reach clear(), which would drop its entries.
    if( this != &aOther )
    {
        m_transfers = std::move( aOther.m_transfers );
        aOther.m_transfers.clear();
    }

    return *this;
}


bool GIT_TRANSFER_BUSY::IsBusy( const HOLD& aHold ) const
{
    // The caller's own entry does not count: alone it gives false, with a second one true. A
    // released hold has id 0, which is not in the map because ids start at 1.
    if( m_transfers.count( aHold.Id() ) )
        return m_transfers.size() > 1;

    return !m_transfers.empty();
}


bool GIT_TRANSFER_BUSY::CanCancel( const HOLD& aHold ) const
{
    for( const auto& [id, entry] : m_transfers )
    {
        // An entry whose cancel function CancelAll() has taken no longer counts.
        if( id != aHold.Id() && entry.cancel )
            return true;
    }

    return false;
}


void GIT_TRANSFER_BUSY::CancelAll()
{
    // Taken out first: a cancel function may end its transfer and so change
    // the map while we walk it, and none must fire twice.
    std::vector<std::function<void()>> cancels;

    for( auto& [id, entry] : m_transfers )
    {
        if( entry.cancel )
        {
            cancels.push_back( std::move( entry.cancel ) );
            entry.cancel = nullptr;
        }
    }

    for( auto& cancel : cancels )
        cancel();
}


wxString GIT_TRANSFER_BUSY::Status( const HOLD& aHold ) const
{
    for( auto it = m_transfers.rbegin(); it != m_transfers.rend(); ++it )
    {
        if( it->first != aHold.Id() )
            return it->second.label;
    }

    return wxString();
}


wxString GIT_TRANSFER_BUSY::WaitingMessage() const
{
    // The label's own ellipsis goes, so "Fetch..." gives "Waiting for Fetch to finish...".
    wxString label = m_transfers.empty() ? wxString() : m_transfers.rbegin()->second.label;

    if( label.IsEmpty() )
        return wxGetTranslation( wxS( "Waiting for another git operation to finish..." ) );

    if( label.EndsWith( wxS( "..." ) ) )
        label.RemoveLast( 3 );
    else if( label.EndsWith( wxString( wxUniChar( 0x2026 ) ) ) )
        label.RemoveLast( 1 );

    return wxString::Format( wxGetTranslation( wxS( "Waiting for %s to finish..." ) ), label );
}


void GIT_TRANSFER_BUSY::notifyChanged()
{
    Notify( &GIT_TRANSFER_WATCHER::OnTransfersChanged );
}


void GIT_TRANSFER_BUSY::HOLD::begin( const std::shared_ptr<GIT_TRANSFER_BUSY>& aTransfers,
                                     const wxString& aLabel, std::function<void()> aCancel )
{
    // A hold has room for one id; without this an earlier entry would stay in the map.
    Release();

    m_common = aTransfers;
    m_id = nextTransferId.fetch_add( 1 );

    aTransfers->m_transfers[m_id] = ENTRY{ aLabel, std::move( aCancel ) };
    aTransfers->notifyChanged();
}


void GIT_TRANSFER_BUSY::HOLD::Release()
{
    // The hold is emptied before the watchers hear of it, so a repeated or nested Release() finds
    // nothing to erase.
    std::weak_ptr<GIT_TRANSFER_BUSY> common = std::move( m_common );
    uint64_t                         id = m_id;

    m_common.reset();
    m_id = 0;

    if( auto transfers = common.lock() )
    {
        if( transfers->m_transfers.erase( id ) > 0 )
            transfers->notifyChanged();
    }
}
