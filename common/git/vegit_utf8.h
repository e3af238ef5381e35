#pragma once
// The one pair of conversions between wx strings and the UTF-8 bytes that
// git, the protocol and stored files hold.

#include <string>

#include <wx/string.h>

namespace VEGIT
{

// The text's UTF-8 bytes, all of them.
inline std::string ToUtf8( const wxString& aText )
{
    const wxScopedCharBuffer bytes = aText.utf8_str();
    return std::string( bytes.data(), bytes.length() );
}

// The UTF-8 bytes as text; empty when they are not valid UTF-8.
inline wxString FromUtf8( const std::string& aBytes )
{
    return wxString::FromUTF8( aBytes.data(), aBytes.size() );
}

} // namespace VEGIT
