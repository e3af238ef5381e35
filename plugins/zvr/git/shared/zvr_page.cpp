/*
 * Cuts a listing that the caller has already counted into pages, holding no state between
 * requests. ZvrPage writes the next offset, the page size and the caller's fingerprint into a
 * token, and takes that token apart again on the following request. The size and fingerprint must
 * match before the offset is read, and a refusal returns before any output argument is set.
 */
#include "plugins/zvr/git/shared/zvr_page.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "plugins/zvr/server/zvr_types.h"

namespace
{

veapi::workspace::WorkspaceError anotherQuery()
{
    return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                     "The page token belongs to another query" );
}


// The leading decimal digits of the token; a number too large for any
// listing reads as the largest value, so that it fails the total's test.
uint64_t leadingNumber( const std::string& aToken, bool& aHasDigits )
{
    uint64_t value = 0;
    aHasDigits = false;

    for( char c : aToken )
    {
        if( c < '0' || c > '9' )
            break;

        aHasDigits = true;
        const uint64_t digit = static_cast<uint64_t>( c - '0' );

        // The division tests for overflow before the multiplication: 1844674407370955161 may still
        // take the digit 5, giving exactly the largest value, but not 6.
        if( value > ( std::numeric_limits<uint64_t>::max() - digit ) / 10 )
            return std::numeric_limits<uint64_t>::max();

        value = value * 10 + digit;
    }

    return value;
}

} // namespace


veapi::workspace::WorkspaceError ZvrPage( const veapi::zvr::PageRequest& aPage, size_t aTotal,
                                          const std::string& aFingerprint, size_t& aBegin,
                                          size_t& aEnd, std::string& aNextToken )
{
    const uint64_t     size = aPage.page_size() == 0 ? ZVR_DEFAULT_PAGE_SIZE : aPage.page_size();
    const std::string  sizePart = ":" + std::to_string( size ) + ":";
    const std::string& token = aPage.page_token();
    uint64_t           offset = 0;

    if( !token.empty() )
    {
        const size_t first = token.find( ':' );
        // Only the first two colons separate fields, so the fingerprint may itself hold colons.
        const size_t second = first == std::string::npos ? first : token.find( ':', first + 1 );

        if( second == std::string::npos
            || token.compare( first, second - first + 1, sizePart ) != 0 )
            return anotherQuery();

        if( token.compare( second + 1, std::string::npos, aFingerprint ) != 0 )
            return ZvrError( veapi::workspace::CONFLICT, "The listing changed between pages" );

        bool hasDigits = false;
        offset = leadingNumber( token, hasDigits );

        // An offset equal to the total passes and gives an empty last page.
        if( !hasDigits || offset == 0 || offset > aTotal )
            return anotherQuery();
    }

    aBegin = static_cast<size_t>( offset );
    aEnd = static_cast<size_t>( std::min<uint64_t>( offset + size, aTotal ) );
    // With 1200 entries and size 500, the tokens are "500:500:" and "1000:500:" plus the
    // fingerprint, then none after [1000, 1200).
    aNextToken = aEnd < aTotal ? std::to_string( aEnd ) + sizePart + aFingerprint : std::string();
    return ZvrOk();
}
