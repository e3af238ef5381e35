/*
 * Computes SHA-1, SHA-256 and HMAC-SHA1 values with OpenSSL and converts base64 with wxWidgets. A
 * digest that fails comes back as an empty string, while the decoders answer false and leave the
 * output empty. The strict decoder checks the text itself before handing it to the same wx helper
 * that the lenient one calls directly.
 */
#include "common/git/vegit_hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <wx/base64.h>

namespace
{

std::string digest( const EVP_MD* aType, const std::string& aData )
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int  length = 0;

    if( !EVP_Digest( aData.data(), aData.size(), out, &length, aType, nullptr ) )
        return std::string();

    return std::string( reinterpret_cast<const char*>( out ), length );
}


bool isBase64Letter( char c )
{
    return ( c >= 'A' && c <= 'Z' ) || ( c >= 'a' && c <= 'z' ) || ( c >= '0' && c <= '9' )
           || c == '+' || c == '/';
}


// The text and the output must be different strings, since the output is cleared before the text
// is read.
bool decodeWithWx( const std::string& aText, wxBase64DecodeMode aMode, std::string& aBytes )
{
    aBytes.clear();

    if( aText.empty() )
        return true;

    std::string  out( wxBase64DecodedSize( aText.size() ) + 3, '\0' );
    const size_t length =
            wxBase64Decode( out.data(), out.size(), aText.data(), aText.size(), aMode );

    // Checked before the resize, because the failure value is the largest size_t. On success the
    // resize trims the spare room: "TWE=" gets 6 bytes and keeps 2.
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
    return digest( EVP_sha1(), aData );
}


std::string Sha256( const std::string& aData )
{
    return digest( EVP_sha256(), aData );
}


std::string HmacSha1( const std::string& aKey, const std::string& aMessage )
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int  length = 0;

    if( !HMAC( EVP_sha1(), aKey.data(), static_cast<int>( aKey.size() ),
               reinterpret_cast<const unsigned char*>( aMessage.data() ), aMessage.size(), out,
               &length ) )
    {
        return std::string();
    }

    return std::string( reinterpret_cast<const char*>( out ), length );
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
        // Without this, the cast could cut U+0141 down to 0x41, a valid "A".
        if( !c.IsAscii() )
            return false;

        ascii.push_back( static_cast<char>( c.GetValue() ) );
    }

    // "=" may only close the last group, at most twice.
    const size_t padding =
            ascii.size() - std::min( ascii.size(), ascii.find_last_not_of( '=' ) + 1 );

    // "TQ==" gives 4 - 2 = 2. For "====" npos + 1 wraps to 0, so padding is 4 and the text is
    // refused.
    if( padding > 2 )
        return false;

    // An "=" before the closing run fails here, as in "T=Q=".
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
    // No length or padding check is added here; wx alone decides what is malformed.
    return decodeWithWx( aText, wxBase64DecodeMode_SkipWS, aBytes );
}

} // namespace VEGIT
