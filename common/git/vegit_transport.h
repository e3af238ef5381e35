#pragma once
// The transport side of the git layer that the rest of the layer relies on:
// libgit2 error records, global server time-outs and remote addresses.

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

// A libgit2 failure: the class and text of libgit2's last error on this
// thread and the failing call's result code.
struct VEGIT_ERROR_INFO
{
    int32_t  errorClass = 0;
    int32_t  code = 0;
    wxString message;
};

namespace VEGIT
{

// The error of a libgit2 call that returned `aCode`, from this thread's last
// libgit2 error; class 0 and an empty message when libgit2 has none.
VEGIT_ERROR_INFO GetLastGitErrorInfo( int aCode );

// Sets libgit2's server connect time-out (10000 ms), then its server time-out
// (120000 ms); false as soon as one fails, libgit2's last error telling why.
bool SetServerTimeouts();

} // namespace VEGIT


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

// The bytes as UTF-8 when they are valid UTF-8, else as ISO 8859-1.
wxString DecodeServerText( const char* aBytes, size_t aLength );

// A server's text made safe to show: no NULs, user info, terminal escapes,
// control or bidirectional-override characters; tabs become spaces.
wxString PrintableServerText( const wxString& aText );

} // namespace VEGIT
