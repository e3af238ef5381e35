#include "common/git/vegit_index_tree.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/git/vegit_files.h"

namespace VEGIT
{

namespace
{

constexpr size_t HEADER_SIZE = 12;
constexpr size_t CHECKSUM_SIZE = 20;
constexpr size_t ID_SIZE = 20;

// An entry's fixed part: times, device, inode, mode, owner, size, id, flags.
constexpr size_t   ENTRY_FIXED_SIZE = 62;
constexpr uint16_t EXTENDED_FLAG = 0x4000;
constexpr uint16_t NAME_MASK = 0x0fff;


uint32_t bigEndian32( std::string_view aBytes, size_t aAt )
{
    uint32_t value = 0;

    for( size_t i = 0; i < 4; ++i )
        value = ( value << 8 ) | static_cast<unsigned char>( aBytes[aAt + i] );

    return value;
}


uint16_t bigEndian16( std::string_view aBytes, size_t aAt )
{
    return static_cast<uint16_t>( ( static_cast<unsigned char>( aBytes[aAt] ) << 8 )
                                  | static_cast<unsigned char>( aBytes[aAt + 1] ) );
}


// Where the entries end and the extensions begin; none when an entry runs
// past the end of the entries' room.
std::optional<size_t> entriesEnd( std::string_view aBytes, uint32_t aVersion, uint32_t aCount )
{
    const size_t end = aBytes.size() - CHECKSUM_SIZE;
    size_t       at = HEADER_SIZE;

    for( uint32_t i = 0; i < aCount; ++i )
    {
        if( at + ENTRY_FIXED_SIZE > end )
            return std::nullopt;

        const uint16_t flags = bigEndian16( aBytes, at + ENTRY_FIXED_SIZE - 2 );
        const size_t   nameAt = at + ENTRY_FIXED_SIZE + ( ( flags & EXTENDED_FLAG ) ? 2 : 0 );
        size_t         nameLength = flags & NAME_MASK;

        if( aVersion < 3 && ( flags & EXTENDED_FLAG ) )
            return std::nullopt;

        // A name of 0xfff bytes or more says so and ends at its NUL.
        if( nameLength == NAME_MASK )
        {
            const size_t nul = aBytes.find( '\0', nameAt );

            if( nul == std::string_view::npos || nul >= end )
                return std::nullopt;

            nameLength = nul - nameAt;
        }

        // Padded with one to eight NULs to a multiple of eight bytes.
        at += ( nameAt - at + nameLength + 8 ) & ~size_t( 7 );
    }

    return at <= end ? std::optional<size_t>( at ) : std::nullopt;
}


// The root of a cache-tree extension's data: the empty path, the number of
// entries it covers (-1 once invalidated), its number of subtrees, and its
// id when valid.
std::optional<std::optional<RAW_SHA1>> treeRoot( std::string_view aData )
{
    if( aData.empty() || aData[0] != '\0' )
        return std::nullopt;

    const size_t lineEnd = aData.find( '\n', 1 );

    if( lineEnd == std::string_view::npos )
        return std::nullopt;

    const std::string_view line = aData.substr( 1, lineEnd - 1 );
    const size_t           space = line.find( ' ' );

    if( space == std::string_view::npos || space == 0 )
        return std::nullopt;

    if( line[0] == '-' )
        return std::optional<RAW_SHA1>();

    if( line.substr( 0, space ).find_first_not_of( "0123456789" ) != std::string_view::npos
        || aData.size() < lineEnd + 1 + ID_SIZE )
        return std::nullopt;

    RAW_SHA1 id;
    std::memcpy( id.data(), aData.data() + lineEnd + 1, id.size() );
    return std::optional<RAW_SHA1>( id );
}

} // namespace


std::optional<INDEX_TREE> ReadIndexTree( const std::string& aPath )
{
    std::string bytes;

    if( ReadFile( aPath, bytes ) || bytes.size() < HEADER_SIZE + CHECKSUM_SIZE
        || bytes.compare( 0, 4, "DIRC" ) != 0 )
        return std::nullopt;

    const std::string_view view( bytes );
    const uint32_t         version = bigEndian32( view, 4 );

    if( version != 2 && version != 3 )
        return std::nullopt;

    std::optional<size_t> at = entriesEnd( view, version, bigEndian32( view, 8 ) );

    if( !at )
        return std::nullopt;

    INDEX_TREE   tree;
    const size_t end = view.size() - CHECKSUM_SIZE;
    std::memcpy( tree.checksum.data(), view.data() + end, CHECKSUM_SIZE );

    while( *at + 8 <= end )
    {
        const std::string_view signature = view.substr( *at, 4 );
        const size_t           size = bigEndian32( view, *at + 4 );

        if( size > end - *at - 8 )
            return std::nullopt;

        if( signature == "TREE" )
        {
            const auto root = treeRoot( view.substr( *at + 8, size ) );

            if( !root )
                return std::nullopt;

            tree.root = *root;
            return tree;
        }

        *at += 8 + size;
    }

    return *at == end ? std::optional<INDEX_TREE>( tree ) : std::nullopt;
}

} // namespace VEGIT
