#include "common/git/vegit_hash.h"

#include <array>
#include <cstdint>

#include <wx/base64.h>

namespace
{

uint32_t rotl( uint32_t aValue, int aBits )
{
    return ( aValue << aBits ) | ( aValue >> ( 32 - aBits ) );
}


uint32_t rotr( uint32_t aValue, int aBits )
{
    return ( aValue >> aBits ) | ( aValue << ( 32 - aBits ) );
}


uint32_t readBigEndian( const unsigned char* aBytes )
{
    return ( uint32_t( aBytes[0] ) << 24 ) | ( uint32_t( aBytes[1] ) << 16 )
           | ( uint32_t( aBytes[2] ) << 8 ) | uint32_t( aBytes[3] );
}


// The message with the padding both digests share: 0x80, zeros, and the
// bit length as a 64-bit big-endian number, to a multiple of 64 bytes.
std::string padded( const std::string& aData )
{
    std::string    block = aData;
    const uint64_t bits = uint64_t( aData.size() ) * 8;

    block.push_back( char( 0x80 ) );

    while( block.size() % 64 != 56 )
        block.push_back( 0 );

    for( int shift = 56; shift >= 0; shift -= 8 )
        block.push_back( char( ( bits >> shift ) & 0xFF ) );

    return block;
}


template <size_t N>
std::string bigEndianWords( const std::array<uint32_t, N>& aWords )
{
    std::string out;

    for( uint32_t word : aWords )
    {
        for( int shift = 24; shift >= 0; shift -= 8 )
            out.push_back( char( ( word >> shift ) & 0xFF ) );
    }

    return out;
}


bool isBase64Letter( char c )
{
    return ( c >= 'A' && c <= 'Z' ) || ( c >= 'a' && c <= 'z' ) || ( c >= '0' && c <= '9' )
           || c == '+' || c == '/';
}


bool decodeWithWx( const std::string& aText, wxBase64DecodeMode aMode, std::string& aBytes )
{
    aBytes.clear();

    if( aText.empty() )
        return true;

    std::string  out( wxBase64DecodedSize( aText.size() ) + 3, '\0' );
    const size_t length = wxBase64Decode( out.data(), out.size(), aText.data(), aText.size(), aMode );

    if( length == wxCONV_FAILED )
        return false;

    out.resize( length );
    aBytes = std::move( out );
    return true;
}

} // namespace


namespace VEGIT
{

std::string Sha1( const std::string& aData )
{
    std::array<uint32_t, 5> h = { 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0 };
    const std::string       message = padded( aData );

    for( size_t offset = 0; offset < message.size(); offset += 64 )
    {
        const auto* chunk = reinterpret_cast<const unsigned char*>( message.data() + offset );
        uint32_t    w[80];

        for( int i = 0; i < 16; ++i )
            w[i] = readBigEndian( chunk + 4 * i );

        for( int i = 16; i < 80; ++i )
            w[i] = rotl( w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1 );

        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

        for( int i = 0; i < 80; ++i )
        {
            uint32_t f, k;

            if( i < 20 )
            {
                f = ( b & c ) | ( ~b & d );
                k = 0x5A827999;
            }
            else if( i < 40 )
            {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            }
            else if( i < 60 )
            {
                f = ( b & c ) | ( b & d ) | ( c & d );
                k = 0x8F1BBCDC;
            }
            else
            {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }

            const uint32_t temp = rotl( a, 5 ) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl( b, 30 );
            b = a;
            a = temp;
        }

        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }

    return bigEndianWords( h );
}


std::string Sha256( const std::string& aData )
{
    static const uint32_t K[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2
    };

    std::array<uint32_t, 8> h = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    const std::string       message = padded( aData );

    for( size_t offset = 0; offset < message.size(); offset += 64 )
    {
        const auto* chunk = reinterpret_cast<const unsigned char*>( message.data() + offset );
        uint32_t    w[64];

        for( int i = 0; i < 16; ++i )
            w[i] = readBigEndian( chunk + 4 * i );

        for( int i = 16; i < 64; ++i )
        {
            const uint32_t s0 = rotr( w[i - 15], 7 ) ^ rotr( w[i - 15], 18 ) ^ ( w[i - 15] >> 3 );
            const uint32_t s1 = rotr( w[i - 2], 17 ) ^ rotr( w[i - 2], 19 ) ^ ( w[i - 2] >> 10 );
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }

        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];

        for( int i = 0; i < 64; ++i )
        {
            const uint32_t s1 = rotr( e, 6 ) ^ rotr( e, 11 ) ^ rotr( e, 25 );
            const uint32_t ch = ( e & f ) ^ ( ~e & g );
            const uint32_t t1 = hh + s1 + ch + K[i] + w[i];
            const uint32_t s0 = rotr( a, 2 ) ^ rotr( a, 13 ) ^ rotr( a, 22 );
            const uint32_t maj = ( a & b ) ^ ( a & c ) ^ ( b & c );
            const uint32_t t2 = s0 + maj;

            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }

        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }

    return bigEndianWords( h );
}


wxString Base64Encode( const std::string& aBytes )
{
    return wxBase64Encode( aBytes.data(), aBytes.size() );
}


bool DecodeStrictBase64( const wxString& aText, std::string& aBytes )
{
    aBytes.clear();

    if( aText.length() % 4 != 0 )
        return false;

    std::string ascii;
    ascii.reserve( aText.length() );

    for( wxUniChar c : aText )
    {
        if( !c.IsAscii() )
            return false;

        ascii.push_back( static_cast<char>( c.GetValue() ) );
    }

    // "=" may only close the last group, at most twice.
    const size_t padding = ascii.size() - std::min( ascii.size(), ascii.find_last_not_of( '=' ) + 1 );

    if( padding > 2 )
        return false;

    for( size_t i = 0; i < ascii.size() - padding; ++i )
    {
        if( !isBase64Letter( ascii[i] ) )
            return false;
    }

    std::string bytes;

    if( !decodeWithWx( ascii, wxBase64DecodeMode_Strict, bytes ) )
        return false;

    aBytes = std::move( bytes );
    return true;
}


bool DecodeBase64SkippingSpace( const std::string& aText, std::string& aBytes )
{
    return decodeWithWx( aText, wxBase64DecodeMode_SkipWS, aBytes );
}

} // namespace VEGIT
