/*
 * Remembers, for each path, the commit a search started from and the change it found, or null if
 * it found none. Remember stores answers, and Recall and AllKnownAt hand them out; one mutex
 * guards the map and the change counter. Serialize and Restore carry the map through a checksummed
 * byte format, and their field order must stay the same on both sides. Changes lets a caller tell
 * whether the content differs from an earlier reading; Restore does not advance it.
 */
#include "common/git/vegit_last_change_memo.h"

#include <cstring>
#include <map>

#include "common/ostrel_fnv1a.h"

namespace VEGIT
{

namespace
{

// Names the format; another layout gets another name.
constexpr std::string_view MAGIC = "ostrel last changes 1\n";

// Free to mean "none" because Serialize numbers its records from 1.
constexpr uint32_t NO_CHANGE = 0;


// Lowest byte first, whatever the machine's byte order: 258 in four bytes is 02 01 00 00.
void putNumber( std::string& aOut, uint64_t aValue, size_t aBytes )
{
    for( size_t i = 0; i < aBytes; ++i )
        aOut += static_cast<char>( ( aValue >> ( 8 * i ) ) & 0xff );
}


// The size stands in front, so a text may hold any byte, NUL and line feed included.
void putText( std::string& aOut, const std::string& aText )
{
    putNumber( aOut, aText.size(), 4 );
    aOut += aText;
}


// Reads what putNumber and putText wrote; every read past the end fails,
// and every later one with it.
class READER
{
public:
    explicit READER( std::string_view aBytes ) :
            m_bytes( aBytes )
    {
    }

    // False after any failed read as well as with bytes left over, so a single check at the end
    // covers a whole parse.
    bool AtEnd() const { return m_ok && m_at == m_bytes.size(); }

    uint64_t Number( size_t aBytes )
    {
        if( !take( aBytes ) )
            return 0;

        uint64_t value = 0;

        // take has already moved m_at past the number, so its bytes lie just before m_at. The
        // shift allows at most eight bytes.
        for( size_t i = 0; i < aBytes; ++i )
            value |= uint64_t( static_cast<unsigned char>( m_bytes[m_at - aBytes + i] ) )
                     << ( 8 * i );

        return value;
    }

    std::string Text()
    {
        const size_t size = Number( 4 );
        return take( size ) ? std::string( m_bytes.substr( m_at - size, size ) ) : std::string();
    }

    // A count of items of at least aItemBytes each: never more than the
    // bytes left could hold.
    size_t Count( size_t aItemBytes )
    {
        // Keeps a damaged count from causing a huge allocation: with 100 bytes left and items of
        // 24, any count above 4 fails and gives 0.
        const size_t count = Number( 4 );

        if( m_ok && count > ( m_bytes.size() - m_at ) / aItemBytes )
            m_ok = false;

        return m_ok ? count : 0;
    }

    // Leaves aOut untouched when too few bytes remain.
    void Raw( unsigned char* aOut, size_t aBytes )
    {
        if( take( aBytes ) )
            std::memcpy( aOut, m_bytes.data() + m_at - aBytes, aBytes );
    }

private:
    bool take( size_t aBytes )
    {
        // m_at never passes the end, so the subtraction cannot wrap, whereas adding a huge aBytes
        // to m_at could.
        if( !m_ok || aBytes > m_bytes.size() - m_at )
            m_ok = false;
        else
            m_at += aBytes;

        return m_ok;
    }

    // A view, not a copy: the bytes must outlive the reader.
    std::string_view m_bytes;
    size_t           m_at = 0;
    bool             m_ok = true;
};


// Two nulls are equal, and so are separate records with the same id; a null and a record differ.
bool sameChange( const std::shared_ptr<const VEGIT_PATH_COMMIT>& aFirst,
                 const std::shared_ptr<const VEGIT_PATH_COMMIT>& aSecond )
{
    return aFirst == aSecond || ( aFirst && aSecond && aFirst->id == aSecond->id );
}

} // namespace

LAST_CHANGE_MEMO::LAST_CHANGE_MEMO( size_t aCapacity ) :
        m_capacity( aCapacity )
{
}


// Results stand in the order of aPaths. An empty optional means an unknown path, while a known one
// may hold a null change; its start may be any commit, so the caller has to compare it.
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


// All or nothing: one path that is unknown or was searched from another start voids the answer. An
// empty list of paths gives an empty list, not none.
std::optional<std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>>
LAST_CHANGE_MEMO::AllKnownAt( const COMMIT_ID&                aStart,
                              const std::vector<std::string>& aPaths ) const
{
    std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>> changes;
    changes.reserve( aPaths.size() );
    std::lock_guard lock( m_mutex );

    for( const std::string& path : aPaths )
    {
        const auto found = m_known.find( path );

        if( found == m_known.end() || found->second.start != aStart )
            return std::nullopt;

        changes.push_back( found->second.change );
    }

    return changes;
}


void LAST_CHANGE_MEMO::Remember(
        const COMMIT_ID& aStart, const std::vector<std::string>& aPaths,
        const std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>& aChanges )
{
    std::lock_guard lock( m_mutex );

    // Starting afresh is simpler than tracking age, and a memo this full
    // belongs to a tree far larger than any one listing.
    bool changed = false;

    size_t added = 0;

    // Counts only paths not yet held. With a capacity of 100, 90 held and 20 given of which 5 are
    // known, 90 + 15 exceeds 100 and the memo is emptied first.
    for( const std::string& path : aPaths )
        added += m_known.contains( path ) ? 0 : 1;

    if( m_known.size() + added > m_capacity && !m_known.empty() )
    {
        m_known.clear();
        changed = true;
    }

    // A list longer than the capacity is not stored at all, which keeps the map within its limit
    // even after it was emptied.
    if( aPaths.size() <= m_capacity )
    {
        for( size_t i = 0; i < aPaths.size() && i < aChanges.size(); ++i )
        {
            auto [it, added] = m_known.try_emplace( aPaths[i], KNOWN{ aStart, aChanges[i] } );

            if( added )
            {
                // Only a new or different answer counts as a change, so remembering the same
                // result again leaves the counter alone. One call advances it by one at most.
                changed = true;
            }
            else if( it->second.start != aStart || !sameChange( it->second.change, aChanges[i] ) )
            {
                it->second = KNOWN{ aStart, aChanges[i] };
                changed = true;
            }
        }
    }

    if( changed )
        ++m_changes;
}


void LAST_CHANGE_MEMO::Forget()
{
    std::lock_guard lock( m_mutex );

    if( !m_known.empty() )
        ++m_changes;

    m_known.clear();
}


size_t LAST_CHANGE_MEMO::Size() const
{
    std::lock_guard lock( m_mutex );
    return m_known.size();
}


uint64_t LAST_CHANGE_MEMO::Changes() const
{
    std::lock_guard lock( m_mutex );
    return m_changes;
}


// The magic, the change records each once (paths found in one search share
// theirs), then each path with its start and the number of its record (0
// for none), and the checksum of all that.
std::string LAST_CHANGE_MEMO::Serialize() const
{
    // Held throughout, because both loops and the counts written before them must see the same
    // map.
    std::lock_guard lock( m_mutex );

    // Keyed by address, not by id: paths share a record only if they share the object.
    std::map<const VEGIT_PATH_COMMIT*, uint32_t> numbers;
    std::string                                  records;

    for( const auto& [path, known] : m_known )
    {
        if( !known.change || numbers.count( known.change.get() ) )
            continue;

        // The size is taken before the insertion, so the first record gets 1. Appending its text
        // in the same pass makes number n the nth record.
        numbers.emplace( known.change.get(), uint32_t( numbers.size() + 1 ) );
        putText( records, known.change->id );
        putNumber( records, known.change->parentIds.size(), 4 );

        for( const std::string& parent : known.change->parentIds )
            putText( records, parent );

        putText( records, known.change->authorName );
        putNumber( records, uint64_t( known.change->time ), 8 );
        putText( records, known.change->summary );
    }

    std::string out( MAGIC );
    putNumber( out, numbers.size(), 4 );
    out += records;
    putNumber( out, m_known.size(), 4 );

    for( const auto& [path, known] : m_known )
    {
        putText( out, path );
        out.append( reinterpret_cast<const char*>( known.start.data() ), known.start.size() );
        // The first loop numbered every change that is not null, so at cannot fail here.
        putNumber( out, known.change ? numbers.at( known.change.get() ) : NO_CHANGE, 4 );
    }

    // The hash is computed before its own bytes are appended and so covers everything in front of
    // them.
    putNumber( out, OstrelFnv1a64( out ), 8 );
    return out;
}


// False for bytes that are malformed or hold more paths than the capacity. All parsing goes into
// local lists, so a refusal leaves the memo as it was.
bool LAST_CHANGE_MEMO::Restore( std::string_view aBytes )
{
    constexpr size_t CHECKSUM_BYTES = 8;

    if( aBytes.size() < MAGIC.size() + CHECKSUM_BYTES || !aBytes.starts_with( MAGIC ) )
        return false;

    const std::string_view body = aBytes.substr( 0, aBytes.size() - CHECKSUM_BYTES );
    READER                 checksum( aBytes.substr( body.size() ) );

    if( checksum.Number( CHECKSUM_BYTES ) != OstrelFnv1a64( body ) )
        return false;

    // The shortest record takes 24 bytes: three text sizes and a parent count of 4 each, and 8 for
    // the time.
    READER in( body.substr( MAGIC.size() ) );

    // The smallest record: five empty texts' sizes and a time.
    std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>> records( in.Count( 4 * 4 + 8 ) );

    for( std::shared_ptr<const VEGIT_PATH_COMMIT>& record : records )
    {
        VEGIT_PATH_COMMIT change;
        change.id = in.Text();
        change.parentIds.resize( in.Count( 4 ) );

        for( std::string& parent : change.parentIds )
            parent = in.Text();

        change.authorName = in.Text();
        change.time = int64_t( in.Number( 8 ) );
        change.summary = in.Text();
        // One shared object per record, so that paths with the same number share it again after
        // loading.
        record = std::make_shared<const VEGIT_PATH_COMMIT>( std::move( change ) );
    }

    std::vector<std::pair<std::string, KNOWN>> paths( in.Count( 4 + COMMIT_ID().size() + 4 ) );

    for( auto& [path, known] : paths )
    {
        path = in.Text();
        in.Raw( known.start.data(), known.start.size() );
        const uint64_t number = in.Number( 4 );

        // Numbers start at 1, so the number of records is itself still valid.
        if( number > records.size() )
            return false;

        if( number != NO_CHANGE )
            known.change = records[number - 1];
    }

    if( !in.AtEnd() || paths.size() > m_capacity )
        return false;

    std::lock_guard lock( m_mutex );

    // Bytes that are valid but do not fit beside what is already held add nothing, and this still
    // counts as success.
    if( m_known.size() + paths.size() > m_capacity )
        return true;

    // try_emplace keeps an entry already present, so an answer remembered before the restore wins
    // over the stored one.
    for( auto& [path, known] : paths )
        m_known.try_emplace( std::move( path ), std::move( known ) );

    return true;
}

} // namespace VEGIT
