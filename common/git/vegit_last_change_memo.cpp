#include "common/git/vegit_last_change_memo.h"

namespace VEGIT
{

LAST_CHANGE_MEMO::LAST_CHANGE_MEMO( size_t aCapacity ) :
        m_capacity( aCapacity )
{
}


std::vector<std::optional<LAST_CHANGE_MEMO::KNOWN>>
LAST_CHANGE_MEMO::Recall( const std::vector<std::string>& aPaths ) const
{
    std::vector<std::optional<KNOWN>> known( aPaths.size() );
    std::lock_guard                   lock( m_mutex );

    if( m_known.empty() )
        return known;

    for( size_t i = 0; i < aPaths.size(); ++i )
    {
        if( auto found = m_known.find( aPaths[i] ); found != m_known.end() )
            known[i] = found->second;
    }

    return known;
}


void LAST_CHANGE_MEMO::Remember(
        const COMMIT_ID& aStart, const std::vector<std::string>& aPaths,
        const std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>& aChanges )
{
    std::lock_guard lock( m_mutex );

    // Starting afresh is simpler than tracking age, and a memo this full
    // belongs to a tree far larger than any one listing.
    if( m_known.size() + aPaths.size() > m_capacity )
        m_known.clear();

    if( aPaths.size() > m_capacity )
        return;

    for( size_t i = 0; i < aPaths.size() && i < aChanges.size(); ++i )
        m_known.insert_or_assign( aPaths[i], KNOWN{ aStart, aChanges[i] } );
}


void LAST_CHANGE_MEMO::Forget()
{
    std::lock_guard lock( m_mutex );
    m_known.clear();
}


size_t LAST_CHANGE_MEMO::Size() const
{
    std::lock_guard lock( m_mutex );
    return m_known.size();
}

} // namespace VEGIT
