#pragma once
// 64-bit FNV-1a: small, stable hashes that name stored records and files.
// Every stored name made with it depends on these exact constants.

#include <cstdint>
#include <string_view>

// The published offset basis of 64-bit FNV-1a.
inline constexpr uint64_t OSTREL_FNV1A_BASIS = 0xcbf29ce484222325ULL;

// FNV-1a of the bytes, continuing from `aHash` (a basis, or an earlier hash).
inline constexpr uint64_t OstrelFnv1a64( std::string_view aBytes,
                                         uint64_t         aHash = OSTREL_FNV1A_BASIS )
{
    for( const char c : aBytes )
    {
        aHash ^= static_cast<unsigned char>( c );
        aHash *= 0x100000001b3ULL;
    }

    return aHash;
}
