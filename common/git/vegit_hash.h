#pragma once
// Digests and base64 forms of byte strings, for host keys and key files.

#include <string>

#include <wx/string.h>

namespace VEGIT
{

// SHA-1 and SHA-256 digests (20 and 32 bytes).
std::string Sha1( const std::string& aData );
std::string Sha256( const std::string& aData );

// HMAC-SHA1, the digest of hashed known_hosts names.
std::string HmacSha1( const std::string& aKey, const std::string& aMessage );

// Standard base64 with "=" padding.
wxString Base64Encode( const std::string& aBytes );

// Strict base64: whole four-character groups, "=" only as padding, nothing
// else; false (and no bytes) for anything that is not exactly that.
bool DecodeStrictBase64( const wxString& aText, std::string& aBytes );

// Base64 that may be broken across lines: white space is skipped, any other
// stray character fails the decoding.
bool DecodeBase64SkippingSpace( const std::string& aText, std::string& aBytes );

} // namespace VEGIT
