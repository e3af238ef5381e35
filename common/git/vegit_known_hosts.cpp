/*
 * Checks an SSH server's host key against the user's known_hosts text and, once the user trusts
 * the key, appends a line for it. ReadKnownHosts gives the caller the whole text, and
 * LookupKnownHost judges a key from that text alone, without touching the disk. The resulting
 * state travels in a HOST_KEY_FAILURE to MayOfferTrust, AddKnownHost and HostKeyRefusalMessage.
 * AddKnownHost does not look at the state, so MayOfferTrust has to be asked before it. Lookup and
 * writing must agree on lower case and on the "[host]:port" form, or a saved key would not be
 * found again.
 */
#include "common/git/vegit_known_hosts.h"

#include <cstdlib>
#include <vector>

#include <git2.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_hash.h"
#include "common/git/vegit_remote_url.h"

namespace
{

constexpr int DEFAULT_SSH_PORT = 22;


// libgit2's home setting is a list: ";" separates entries unless a "\"
// stands right before it.
std::vector<wxString> splitHomeList( const wxString& aText )
{
    // An empty text gives one empty entry, and ";;" gives empty entries between; KnownHostsPath
    // skips those.
    std::vector<wxString> entries;
    wxString              current;

    for( size_t i = 0; i < aText.length(); ++i )
    {
        if( aText[i] == ';' && ( i == 0 || aText[i - 1] != '\\' ) )
        {
            entries.push_back( current );
            current.clear();
        }
        else
        {
            current += aText[i];
        }
    }

    entries.push_back( current );
    return entries;
}


// The form for a host with its port: "example.org" and 2222 give "[example.org]:2222".
wxString bracketedHost( const wxString& aHost, int aPort )
{
    return wxString::Format( wxS( "[%s]:%d" ), aHost, aPort );
}


// A host field: a hashed entry or a list of patterns with negations. The
// candidate is already lower case.
bool hostPatternMatches( const wxString& aField, const wxString& aCandidate )
{
    if( aField.StartsWith( wxS( "|1|" ) ) )
    {
        // After the "|1|" come the salt and the hash, both in base64. The '\0' turns off wxSplit's
        // escape character, so that a backslash stays ordinary text.
        wxArrayString parts = wxSplit( aField.Mid( 3 ), '|', '\0' );

        if( parts.size() != 2 )
            return false;

        std::string salt, expected;

        if( !VEGIT::DecodeStrictBase64( parts[0], salt )
            || !VEGIT::DecodeStrictBase64( parts[1], expected ) )
        {
            return false;
        }

        // The salt is the HMAC key and the candidate its message. A hash stands for one exact
        // name, so wildcards have no part here.
        return VEGIT::HmacSha1( salt, VEGIT::NativePath( aCandidate ) ) == expected;
    }

    bool matched = false;

    // Matches knows only "*" and "?" as wildcards, so the brackets of "[host]:2222" compare as
    // plain characters.
    for( wxString pattern : wxSplit( aField.Lower(), ',', '\0' ) )
    {
        const bool negated = pattern.StartsWith( wxS( "!" ), &pattern );

        if( !aCandidate.Matches( pattern ) )
            continue;

        // A negation wins wherever it stands in the list: "*.example.org,!old.example.org" refuses
        // old.example.org though the first pattern matched it.
        if( negated )
            return false;

        matched = true;
    }

    return matched;
}


// A space would shift the fields of a known_hosts line and a line feed would start another line.
// Covers the C0 controls, DEL and the C1 controls; letters outside ASCII pass.
bool hasControlOrSpace( const wxString& aText )
{
    for( wxUniChar c : aText )
    {
        const wxUniChar::value_type v = c.GetValue();

        if( v <= 0x20 || v == 0x7F || ( v >= 0x80 && v <= 0x9F ) )
            return true;
    }

    return false;
}

} // namespace


namespace VEGIT
{

wxString KnownHostsPath()
{
    git_libgit2_init();
    LIBGIT2_GUARD guard;

    git_buf               buffer = GIT_BUF_INIT;
    OWNED_HANDLE<git_buf> owner( &buffer );

    if( git_libgit2_opts( GIT_OPT_GET_HOMEDIR, &buffer ) < 0 || !buffer.ptr || !*buffer.ptr )
        return wxString();

    for( const wxString& entry : splitHomeList( wxString::FromUTF8( buffer.ptr ) ) )
    {
        // The first folder that exists decides, even if it holds no known_hosts yet; AddKnownHost
        // can then create the file there.
        if( entry.IsEmpty() || !wxFileName::DirExists( entry ) )
            continue;

        wxFileName path;
        path.AssignDir( entry );
        path.AppendDir( wxS( ".ssh" ) );
        path.SetFullName( wxS( "known_hosts" ) );
        path.MakeAbsolute();
        return path.GetFullPath();
    }

    return wxString();
}


wxString ReadKnownHosts()
{
    std::string bytes;

    if( !ReadFileBytes( KnownHostsPath(), bytes ) )
        return wxString();

    return DecodeServerText( bytes.data(), bytes.size() );
}


KNOWN_HOST_STATE LookupKnownHost( const wxString& aKnownHosts, const wxString& aHost, int aPort,
                                  const wxString& aKeyType, const std::string& aKey )
{
    // A port of 0 or less means the default, as in FormatKnownHostsLine.
    const int      port = aPort <= 0 ? DEFAULT_SSH_PORT : aPort;
    const wxString bare = aHost.Lower();
    const wxString bracketed = bracketedHost( bare, port );

    // Lines only set flags, and the verdict falls after the last one, so that the order of lines
    // in the file does not matter.
    bool revoked = false, match = false, changed = false, otherType = false;

    for( wxString line : wxSplit( aKnownHosts, '\n', '\0' ) )
    {
        // Trimming also takes the carriage return of a file with Windows line ends.
        line.Trim( true ).Trim( false );

        if( line.IsEmpty() || line.StartsWith( wxS( "#" ) ) )
            continue;

        // STRTOK mode treats a run of blanks as one separator, so aligned columns yield no empty
        // fields.
        wxArrayString fields = wxStringTokenize( line, wxS( " \t" ), wxTOKEN_STRTOK );
        wxString      marker;

        if( !fields.empty() && fields[0].StartsWith( wxS( "@" ) ) )
        {
            marker = fields[0];
            fields.RemoveAt( 0 );
        }

        // Host, type and key are needed; a comment after them is ignored. Lines with a marker
        // other than "@revoked", such as "@cert-authority", take no part.
        if( fields.size() < 3 || ( !marker.IsEmpty() && marker != wxS( "@revoked" ) ) )
            continue;

        std::string lineKey;
        DecodeStrictBase64( fields[2], lineKey );
        // A line whose key decodes to nothing never equals the offered key, even an empty one, but
        // can still count below as another key for the host.
        const bool sameKey = !lineKey.empty() && lineKey == aKey;

        if( !marker.IsEmpty() )
        {
            // A revocation for the bare name holds on every port, unlike an ordinary line, which
            // must name a port other than 22.
            if( sameKey
                && ( hostPatternMatches( fields[0], bracketed )
                     || hostPatternMatches( fields[0], bare ) ) )
            {
                revoked = true;
            }

            continue;
        }

        // For port 22 both "example.org" and "[example.org]:22" apply; for port 2222 only
        // "[example.org]:2222" does.
        const bool applies =
                hostPatternMatches( fields[0], bracketed )
                || ( port == DEFAULT_SSH_PORT && hostPatternMatches( fields[0], bare ) );

        if( !applies )
            continue;

        if( sameKey )
            match = true;
        else if( fields[1] == aKeyType )
            changed = true;
        else
            otherType = true;
    }

    // The order is the rule: revocation beats everything, and a matching line beats an outdated
    // one. A host with an old and a new key of the same type thus gives MATCH for the new one.
    if( revoked )
        return KNOWN_HOST_REVOKED;
    if( match )
        return KNOWN_HOST_MATCH;
    if( changed )
        return KNOWN_HOST_CHANGED;
    if( otherType )
        return KNOWN_HOST_OTHER_TYPE;

    return KNOWN_HOST_NOT_FOUND;
}


wxString HostKeyType( const std::string& aKey )
{
    if( aKey.size() < 4 )
        return wxString();

    // The blob starts with a four-byte big-endian length and then the type name: 00 00 00 0B
    // precedes the 11 characters of "ssh-ed25519". Unsigned bytes keep values from 0x80 up from
    // being sign-extended.
    const auto*    bytes = reinterpret_cast<const unsigned char*>( aKey.data() );
    const uint32_t length = ( uint32_t( bytes[0] ) << 24 ) | ( uint32_t( bytes[1] ) << 16 )
                            | ( uint32_t( bytes[2] ) << 8 ) | uint32_t( bytes[3] );

    // Comparing with the size less 4, which cannot wrap after the check above, avoids a sum that
    // could overflow.
    if( length == 0 || length > aKey.size() - 4 )
        return wxString();

    return wxString::FromUTF8( aKey.data() + 4, length );
}


wxString HostKeyFingerprint( const std::string& aKey )
{
    // The 32 bytes of a SHA-256 make 44 base64 characters with one "=" at the end, so 43 remain.
    wxString text = Base64Encode( Sha256( aKey ) );
    text.Replace( wxS( "=" ), wxEmptyString );
    return text;
}


wxString FormatKnownHostsLine( const wxString& aHost, int aPort, const wxString& aKeyType,
                               const wxString& aKeyBase64 )
{
    const wxString host = ( aPort <= 0 || aPort == DEFAULT_SSH_PORT )
                                  ? aHost.Lower()
                                  : bracketedHost( aHost.Lower(), aPort );

    return host + wxS( " " ) + aKeyType + wxS( " " ) + aKeyBase64;
}


// Colons pass, so an IPv6 address such as "::1" is accepted; with port 2222 it is written as
// "[::1]:2222".
bool IsWritableKnownHost( const wxString& aHost )
{
    // A host comes from a remote address that someone else may have written;
    // pattern, list and marker syntax in it would make the new line trust the
    // key for other hosts, and brackets or a hash prefix would change the form.
    if( aHost.IsEmpty() || hasControlOrSpace( aHost ) )
        return false;

    if( aHost.find_first_of( wxS( ",*?!#[]" ) ) != wxString::npos )
        return false;

    return !aHost.StartsWith( wxS( "@" ) ) && !aHost.StartsWith( wxS( "|" ) );
}


bool AddKnownHost( const HOST_KEY_FAILURE& aFailure )
{
    const wxString path = KnownHostsPath();

    // Every check on the record comes before the first change on disk, so a refused record leaves
    // neither a folder nor a line behind.
    if( path.IsEmpty() || aFailure.keyType.IsEmpty() || aFailure.key.empty() )
        return false;

    if( hasControlOrSpace( aFailure.keyType ) || !IsWritableKnownHost( aFailure.host ) )
        return false;

    if( aFailure.port > 65535 )
        return false;

    // Silences wxWidgets' own log messages until the function returns; the caller learns of a
    // failure from the result.
    wxLogNull quiet;

    if( !EnsureFolder( wxFileName( path ).GetPath(), 0700 ) )
        return false;

    const wxString    line = FormatKnownHostsLine( aFailure.host, aFailure.port, aFailure.keyType,
                                                   Base64Encode( aFailure.key ) );
    const std::string lineBytes = NativePath( line ) + "\n";
    std::string       existing;

    // The new line must not run on from a last line without its end.
    const bool runsOn = wxFileName::FileExists( path )
                        && ( !ReadFileBytes( path, existing )
                             || ( !existing.empty() && existing.back() != '\n' ) );

    // A file that exists but cannot be read also gets the leading line feed: at worst that leaves
    // an empty line, which LookupKnownHost skips.
    return !AppendToFile( NativePath( path ), runsOn ? "\n" + lineBytes : lineBytes );
}


wxString HostKeyRefusalMessage( const HOST_KEY_FAILURE& aFailure )
{
    wxString shown = aFailure.host;

    if( aFailure.port != DEFAULT_SSH_PORT )
        shown += wxString::Format( wxS( ":%d" ), aFailure.port );

    wxString text;

    switch( aFailure.state )
    {
        case KNOWN_HOST_REVOKED:
            text = wxGetTranslation( wxS( "The key for %s has been revoked. Ask your administrator "
                                          "before connecting again." ) );
            break;

        case KNOWN_HOST_CHANGED:
            text = wxGetTranslation(
                    wxS( "The key for %s has changed since the last connection. This "
                         "can mean the server was replaced or that someone is "
                         "intercepting the connection. Ask your administrator before "
                         "connecting again." ) );
            break;

        // Reached by the states for which trust can be offered, hence the wording about a saved
        // key.
        default:
            text = wxGetTranslation(
                    wxS( "%s still could not be verified after its key was saved. Ask "
                         "your administrator before connecting again." ) );
            break;
    }

    // Each text holds one "%s" for the host, and a translation has to keep it.
    return wxString::Format( text, shown );
}


bool MayOfferTrust( const HOST_KEY_FAILURE& aFailure, bool aRefuse )
{
    if( aRefuse )
        return false;

    // Names the states allowed rather than those forbidden, so a state added later is not offered
    // until it is listed here.
    return aFailure.state == KNOWN_HOST_NOT_FOUND || aFailure.state == KNOWN_HOST_OTHER_TYPE;
}


namespace
{

// "%NAME%" replaced by the variable's value; an unset variable stays as written.
wxString expandPercentVariables( const wxString& aText )
{
    wxString out;
    size_t   i = 0;

    while( i < aText.length() )
    {
        // A "%" without a partner finds no close and is copied like any other character.
        const size_t close = aText[i] == '%' ? aText.find( '%', i + 1 ) : wxString::npos;

        if( close == wxString::npos )
        {
            out += aText[i++];
            continue;
        }

        const wxString name = aText.Mid( i + 1, close - i - 1 );
        const char*    value = name.IsEmpty() ? nullptr : std::getenv( name.utf8_str() );

        if( value )
        {
            out += wxString::FromUTF8( value );
            i = close + 1;
        }
        else
        {
            // Only the opening "%" is copied, so the closing one may open the next name: in
            // "%A%B%" with A unset and B set to "x", the result is "%Ax". Inserted values are not
            // expanded again.
            out += aText[i++];
        }
    }

    return out;
}

} // namespace


wxString Libgit2LegacyHome( int aMode )
{
    if( aMode == 1 )
    {
        const char* home = std::getenv( "HOME" );
        return home ? wxString::FromUTF8( home ) : wxString();
    }

    static const char* const CANDIDATES[] = { "%HOME%\\", "%HOMEDRIVE%%HOMEPATH%\\",
                                              "%USERPROFILE%\\" };

    for( const char* candidate : CANDIDATES )
    {
        const wxString expanded = expandPercentVariables( wxString::FromUTF8( candidate ) );

        // A leading "%" means that the candidate's first variable is unset. With only HOMEPATH
        // unset the text starts with the drive, and the existence test below has to reject it.
        if( expanded.length() > 4101 || expanded.StartsWith( wxS( "%" ) ) )
            continue;

        if( wxFileName::Exists( expanded ) )
            return expanded;
    }

    return wxString();
}

} // namespace VEGIT
