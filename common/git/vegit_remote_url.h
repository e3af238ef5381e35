#pragma once
// Remote addresses: their parts, the keys credentials are stored under, and
// the texts that must not show a password or a server's control characters.

#include <cstddef>
#include <cstdint>
#include <string>

#include <wx/string.h>

namespace VEGIT
{

// Connection kind of a remote: web, SSH or local.
enum GIT_CONN_TYPE : int
{
    GIT_CONN_HTTPS = 0,
    GIT_CONN_SSH = 1,
    GIT_CONN_LOCAL = 2
};

// A parsed remote address, made only by ParseRemoteURL.
struct REMOTE_URL
{
    wxString      url; // without user info (an SSH address keeps "user@")
    wxString      user;
    wxString      password;
    wxString      host;     // without enclosing brackets
    int32_t       port = 0; // 0 none, -1 written but not a valid port
    GIT_CONN_TYPE kind = GIT_CONN_LOCAL;
};

REMOTE_URL ParseRemoteURL( const wxString& aAddress );

// The server part of a credential key: host (bracketed when it holds ":")
// and a port other than the scheme's default; empty when there is none.
wxString CredentialServer( const wxString& aAddress );

// scheme + "://" + credential server for web addresses; empty otherwise.
wxString CredentialRealm( const wxString& aAddress );

// The local path a "file://" address or plain path names; empty otherwise.
wxString LocalRemotePath( const wxString& aAddress );

// The text with user names and passwords taken out of every address, line
// by line; line separators stay exactly as they were.
wxString StripEmbeddedUserinfo( const wxString& aText );

// The address without the password written into it; the user name stays.
wxString WithoutPassword( const wxString& aUrl );

// "%" and two hexadecimal digits of either case become the byte they give;
// every other byte, a "%" without two such digits after it included, stays.
std::string PercentDecodeBytes( const std::string& aText );

// The bytes as UTF-8 when they are valid UTF-8, else as ISO 8859-1.
wxString DecodeServerText( const char* aBytes, size_t aLength );

// A server's text made safe to show: no NULs, user info, terminal escapes,
// control or bidirectional-override characters; tabs become spaces.
wxString PrintableServerText( const wxString& aText );

} // namespace VEGIT
