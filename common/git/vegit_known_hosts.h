#pragma once
// The user's known_hosts file: where it is, looking a server's host key up in
// it, appending a key the user trusted, and the texts of a refused key.

#include <string>

#include <wx/string.h>

namespace VEGIT
{

// Result of a known_hosts lookup; the numbers are part of the contract with
// the transport callbacks and the failure wording.
enum KNOWN_HOST_STATE : int
{
    KNOWN_HOST_NOT_FOUND = 0,  // no line applies to the host
    KNOWN_HOST_MATCH = 1,      // a line for the host holds this very key
    KNOWN_HOST_CHANGED = 2,    // a line for the host holds another key of this type
    KNOWN_HOST_OTHER_TYPE = 3, // the host is known only with other key types
    KNOWN_HOST_REVOKED = 4     // a "@revoked" line holds this key for the host
};

// An SSH host key that known_hosts did not accept.
struct HOST_KEY_FAILURE
{
    KNOWN_HOST_STATE state = KNOWN_HOST_NOT_FOUND;
    wxString         host; // without the brackets of an IPv6 literal
    int              port = 22;
    wxString         keyType;
    std::string      key;         // raw public key blob (SSH wire form)
    wxString         fingerprint; // SHA-256, base64 without padding
};

// ".ssh/known_hosts" under libgit2's home folder; empty without a home.
wxString KnownHostsPath();

// The whole known_hosts file (UTF-8, else ISO 8859-1); empty when unreadable.
wxString ReadKnownHosts();

KNOWN_HOST_STATE LookupKnownHost( const wxString& aKnownHosts, const wxString& aHost, int aPort,
                                  const wxString& aKeyType, const std::string& aKey );

// The key type named at the start of a key blob; empty when malformed.
wxString HostKeyType( const std::string& aKey );

// SHA-256 of the blob in base64 without "=" and without a "SHA256:" prefix.
wxString HostKeyFingerprint( const std::string& aKey );


// "host type key64", the host lower-cased and bracketed with its port when
// the port is not 22; no line feed, never hashed.
wxString FormatKnownHostsLine( const wxString& aHost, int aPort, const wxString& aKeyType,
                               const wxString& aKeyBase64 );

// Whether a host text can be written into a known_hosts host field without
// changing what the line means (no pattern, list, marker or hash syntax).
bool IsWritableKnownHost( const wxString& aHost );

// Appends the key of the record as a trusted key; false when nothing was
// written (no home, a malformed record, an unsafe host text, a write error).
bool AddKnownHost( const HOST_KEY_FAILURE& aFailure );

// The translated sentence telling the user why the key was refused.
wxString HostKeyRefusalMessage( const HOST_KEY_FAILURE& aFailure );

// Whether the user may be offered to trust the key: only a key known_hosts
// does not know, or knows only under another type, and never when refused.
bool MayOfferTrust( const HOST_KEY_FAILURE& aFailure, bool aRefuse );

// The home folder older libgit2 versions used: mode 1 "HOME", otherwise the
// first of the Windows home variables that names an existing path.
wxString Libgit2LegacyHome( int aMode );

} // namespace VEGIT
