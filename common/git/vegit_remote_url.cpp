/*
 * Splits a git remote address into user, password, host, port and kind, builds credential keys
 * from those parts, and cleans text for display. ParseRemoteURL is the base: an address with "://"
 * is cut up in place, any other goes through parseWithoutScheme to the character scanner for the
 * scp-like form. CredentialServer and CredentialRealm work from its result, so an address it gives
 * no host or an invalid port gets no key. The text functions stand apart from it and search the
 * raw string themselves. Nothing here keeps state between calls or reports an error by exception;
 * failure shows as an empty string, an unchanged text or port -1.
 */
#include "common/git/vegit_remote_url.h"

#include <optional>
#include <string>


namespace
{

using WSTRING = std::wstring;
constexpr size_t NPOS = WSTRING::npos;

bool isAsciiLetter( wchar_t c )
{
    return ( c >= L'a' && c <= L'z' ) || ( c >= L'A' && c <= L'Z' );
}


// Folds A to Z alone, independent of the locale, so schemes and hosts compare equal on every
// system. Other characters pass through unchanged.
WSTRING asciiLower( WSTRING aText )
{
    for( wchar_t& c : aText )
    {
        if( c >= L'A' && c <= L'Z' )
            c = c - L'A' + L'a';
    }

    return aText;
}


int hexValue( char c )
{
    if( c >= '0' && c <= '9' )
        return c - '0';
    if( c >= 'a' && c <= 'f' )
        return c - 'a' + 10;
    if( c >= 'A' && c <= 'F' )
        return c - 'A' + 10;
    return -1;
}


// The range test must come before the cast: U+0141 narrowed to char would become 0x41, "A", and
// pass as a digit.
bool isHexDigit( wchar_t c )
{
    return c < 128 && hexValue( static_cast<char>( c ) ) >= 0;
}


// "%XX" becomes the byte XX; the result must be UTF-8, else the text is kept
// as written.
WSTRING percentDecode( const WSTRING& aText )
{
    const wxString           text( aText );
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const std::string out = VEGIT::PercentDecodeBytes( std::string( utf8.data(), utf8.length() ) );

    wxString decoded = wxString::FromUTF8( out.data(), out.size() );

    // FromUTF8 gives an empty string for invalid bytes, so empty output from non-empty input means
    // failure. "%C3%A9" decodes to one character, while "%FF" fails and comes back as "%FF".
    if( decoded.IsEmpty() && !out.empty() )
        return aText;

    return decoded.ToStdWstring();
}


// A decimal port from 1 to 65535; 0 for no text; -1 for anything else.
int32_t readPort( const WSTRING& aText )
{
    if( aText.empty() )
        return 0;

    // Five digits at most keep the sum at 99999 or below, so it cannot overflow. Leading zeros
    // count towards the five: "00022" gives 22, "000022" gives -1.
    if( aText.size() > 5 )
        return -1;

    int32_t value = 0;

    for( wchar_t c : aText )
    {
        if( c < L'0' || c > L'9' )
            return -1;

        value = value * 10 + ( c - L'0' );
    }

    return ( value >= 1 && value <= 65535 ) ? value : -1;
}


// Raw slices of the address, not percent-decoded; user and port are empty when the address has
// none.
struct SCP_PARTS
{
    WSTRING user;
    WSTRING host;
    WSTRING port;
};


// "[" at aStart opens a bracketed IPv6 host when a "]" follows with only
// ":" and hexadecimal digits in between, at least two of them ":".
bool opensIpv6Host( const WSTRING& aText, size_t aStart )
{
    // Two colons tell an address from a bracketed host with a port: "[::1]" passes, "[ab:22]" has
    // one colon and fails, "[host:22]" fails at "h".
    int colons = 0;

    for( size_t j = aStart + 1; j < aText.size(); ++j )
    {
        if( aText[j] == L']' )
            return colons >= 2;

        if( aText[j] == L':' )
            ++colons;
        else if( !isHexDigit( aText[j] ) )
            return false;
    }

    return false;
}


// Reads the scp-like form [user@]host[:port]:path one character at a time:
// a user ends at "@", a host or port in brackets at "]", a bracketed IPv6
// host holds ":"; the form needs at least one character of path.
class SCP_SCANNER
{
public:
    enum STEP
    {
        GO_ON,
        REFUSE,   // the text is no scp-like address
        FINISHED, // the path has begun: parts() answers
    };

    explicit SCP_SCANNER( const WSTRING& aText ) :
            m_text( aText )
    {
    }

    // Takes the character at `aAt`, after every one before it.
    STEP step( size_t aAt );

    // The user, host (without brackets) and port read; none without a host.
    std::optional<SCP_PARTS> parts() const;

private:
    // The usual path is START, USER, HOST_START, HOST, PATH for "git@host:repo". Without a user,
    // START goes straight to HOST or IPV6_HOST. The PORT states are reached only while an outer
    // bracket is open, because a bare "host:22" cannot be told from a host and a path named "22".
    enum STATE
    {
        START,
        USER,
        HOST_START,
        HOST,
        HOST_END,
        IPV6_HOST,
        IPV6_END,
        PORT_START,
        PORT,
        PORT_END,
        PATH
    };

    STEP start( size_t aAt, wchar_t c );
    STEP host( size_t aAt, wchar_t c );
    STEP port( size_t aAt, wchar_t c );

    // Held by reference, so the text must outlive the scanner and stay unchanged while it runs;
    // the positions below index into it.
    const WSTRING& m_text;
    STATE          m_state = START;
    int            m_depth = 0; // brackets opened around user and host
    // Start and length stay 0 for a part that never appears, which makes its substr() in parts()
    // an empty string.
    size_t         m_userStart = 0, m_userLen = 0;
    size_t         m_hostStart = 0, m_hostLen = 0;
    size_t         m_portStart = 0, m_portLen = 0;
};


SCP_SCANNER::STEP SCP_SCANNER::step( size_t aAt )
{
    const wchar_t c = m_text[aAt];

    switch( m_state )
    {
        case START:
            return start( aAt, c );

        case USER:
            if( c == L'@' )
            {
                m_userLen = aAt - m_userStart;
                m_state = HOST_START;
            }

            return GO_ON;

        case HOST_START:
            m_hostStart = aAt;
            m_state = ( c == L'[' ) ? IPV6_HOST : HOST;
            return GO_ON;

        case HOST:
            return host( aAt, c );

        // Once a bracket has closed after a host or port, only the ":" that introduces the path
        // may follow.
        case HOST_END:
        case PORT_END:
            if( c != L':' )
                return REFUSE;

            m_state = PATH;
            return GO_ON;

        case IPV6_HOST:
            if( c == L']' )
                m_state = IPV6_END;

            return GO_ON;

        case IPV6_END:
            if( c != L':' )
                return REFUSE;

            // Measured at the ":" after "]", so the slice includes both brackets, "[::1]" for
            // example; parts() takes them off.
            m_hostLen = aAt - m_hostStart;
            // Inside an outer bracket the colon starts a port, as in "[[::1]:22]:repo"; otherwise
            // it starts the path, as in "[::1]:repo".
            m_state = m_depth > 0 ? PORT_START : PATH;
            return GO_ON;

        case PORT_START:
            m_portStart = aAt;
            m_state = PORT;
            return GO_ON;

        case PORT:
            return port( aAt, c );

        case PATH:
            // Reached one character after the path's colon. That is how an empty path is turned
            // down: "host:" runs out of characters first and parseScpLike returns nothing.
            return FINISHED;
    }

    return REFUSE;
}


// The first character of the user or host, or one of up to two brackets
// before it.
SCP_SCANNER::STEP SCP_SCANNER::start( size_t aAt, wchar_t c )
{
    if( c == L'@' || c == L':' )
        return REFUSE;

    if( c == L'[' )
    {
        // Tested before the depth count, since an IPv6 bracket belongs to the host and must not
        // raise m_depth. In "[[::1]:22]:repo" the first bracket is counted and the second opens
        // the host.
        if( opensIpv6Host( m_text, aAt ) )
        {
            m_hostStart = aAt;
            m_state = IPV6_HOST;
        }
        else if( m_depth >= 2 )
        {
            return REFUSE;
        }
        else
        {
            ++m_depth;
        }

        return GO_ON;
    }

    // Looks ahead to the first "@" or ":" to settle what begins here. "git@host:repo" meets "@"
    // first and has a user; "host:a@b" meets ":" first, so its "@" belongs to the path.
    const size_t sep = m_text.find_first_of( L"@:", aAt );

    if( sep != NPOS && m_text[sep] == L'@' )
    {
        m_userStart = aAt;
        m_state = USER;
    }
    else
    {
        m_hostStart = aAt;
        m_state = HOST;
    }

    return GO_ON;
}


SCP_SCANNER::STEP SCP_SCANNER::host( size_t aAt, wchar_t c )
{
    if( c == L':' )
    {
        m_hostLen = aAt - m_hostStart;
        // For "[git@host:22]:repo" the depth is 1 here and "22" is read as the port; for
        // "git@host:22" it is 0 and "22" is the path.
        m_state = m_depth > 0 ? PORT_START : PATH;
    }
    else if( c == L']' )
    {
        if( m_depth == 0 )
            return REFUSE;

        --m_depth;
        m_hostLen = aAt - m_hostStart;
        m_state = HOST_END;
    }

    return GO_ON;
}


SCP_SCANNER::STEP SCP_SCANNER::port( size_t aAt, wchar_t c )
{
    if( c == L']' )
    {
        if( m_depth == 0 )
            return REFUSE;

        --m_depth;
        m_portLen = aAt - m_portStart;
        m_state = PORT_END;
    }

    return GO_ON;
}


std::optional<SCP_PARTS> SCP_SCANNER::parts() const
{
    if( m_hostLen == 0 )
        return std::nullopt;

    SCP_PARTS parts;
    parts.user = m_text.substr( m_userStart, m_userLen );
    parts.host = m_text.substr( m_hostStart, m_hostLen );
    parts.port = m_text.substr( m_portStart, m_portLen );

    if( parts.host.size() >= 2 && parts.host.front() == L'[' && parts.host.back() == L']' )
        parts.host = parts.host.substr( 1, parts.host.size() - 2 );

    return parts;
}


// The scp-like form [user@]host[:port]:path, with optional brackets.
std::optional<SCP_PARTS> parseScpLike( const WSTRING& aText )
{
    SCP_SCANNER scanner( aText );

    for( size_t i = 0; i < aText.size(); ++i )
    {
        switch( scanner.step( i ) )
        {
            case SCP_SCANNER::GO_ON:
                break;
            case SCP_SCANNER::REFUSE:
                return std::nullopt;
            case SCP_SCANNER::FINISHED:
                return scanner.parts();
        }
    }

    return std::nullopt;
}


// A single letter and a colon count as a drive on every platform, so a one-letter host in the form
// "h:repo" is taken as a local path.
bool isDrivePrefix( const WSTRING& aText )
{
    return aText.size() >= 2 && isAsciiLetter( aText[0] ) && aText[1] == L':';
}


// The address without "://": a drive path, a plain path or the scp-like form.
void parseWithoutScheme( const WSTRING& aText, VEGIT::REMOTE_URL& aResult )
{
    if( isDrivePrefix( aText ) )
        return;

    size_t colon = aText.find( L':' );
    size_t bracket = aText.find( L'[' );

    // Colons inside brackets belong to an IPv6 host or a port. The search restarts at "]", so
    // "[::1]:repo" yields the colon at index 5, not the one at 1.
    if( colon != NPOS && bracket != NPOS && bracket < colon )
    {
        size_t close = aText.find( L']', bracket );

        if( close != NPOS )
            colon = aText.find( L':', close );
    }

    size_t separator = aText.find_first_of( L"/\\" );

    // A slash or backslash before the colon means a path, so "./a:b" stays local. A colon at index
    // 0 leaves no room for a host.
    if( colon == NPOS || colon == 0 || ( separator != NPOS && separator < colon ) )
        return;

    // Set before the scan, so text shaped like an scp address but refused by the scanner is still
    // SSH, with an empty host and port 0.
    aResult.kind = VEGIT::GIT_CONN_SSH;

    if( std::optional<SCP_PARTS> parts = parseScpLike( aText ) )
    {
        aResult.user = parts->user;
        aResult.host = parts->host;
        aResult.port = readPort( parts->port );
    }
}

} // namespace


namespace VEGIT
{

// Works on bytes, not characters, because one UTF-8 character may span several escapes. The output
// is never decoded again: "%2541" becomes "%41".
std::string PercentDecodeBytes( const std::string& aText )
{
    std::string out;
    out.reserve( aText.size() );

    for( size_t i = 0; i < aText.size(); ++i )
    {
        if( aText[i] == '%' && i + 2 < aText.size() && hexValue( aText[i + 1] ) >= 0
            && hexValue( aText[i + 2] ) >= 0 )
        {
            out.push_back(
                    static_cast<char>( hexValue( aText[i + 1] ) * 16 + hexValue( aText[i + 2] ) ) );
            i += 2;
        }
        else
        {
            out.push_back( aText[i] );
        }
    }

    return out;
}


REMOTE_URL ParseRemoteURL( const wxString& aAddress )
{
    REMOTE_URL result;
    result.url = aAddress;

    const WSTRING text = aAddress.ToStdWstring();
    const size_t  schemeEnd = text.find( L"://" );

    if( schemeEnd == NPOS )
    {
        parseWithoutScheme( text, result );
        return result;
    }

    const WSTRING scheme = asciiLower( text.substr( 0, schemeEnd ) );

    // Schemes other than these web and SSH ones, "file" included, leave the kind local and the
    // other parts empty; LocalRemotePath deals with "file".
    if( scheme == L"https" || scheme == L"http" )
        result.kind = GIT_CONN_HTTPS;
    else if( scheme == L"ssh" || scheme == L"ssh+git" || scheme == L"git+ssh" )
        result.kind = GIT_CONN_SSH;
    else
        return result;

    size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = text.find_first_of( L"/?#", authorityStart );

    if( authorityEnd == NPOS )
        authorityEnd = text.size();

    size_t at = NPOS;

    if( authorityEnd > authorityStart )
    {
        at = text.rfind( L'@', authorityEnd - 1 );

        if( at != NPOS && at < authorityStart )
            at = NPOS;
    }

    if( at != NPOS )
    {
        const WSTRING userInfo = text.substr( authorityStart, at - authorityStart );
        const size_t  colon = userInfo.find( L':' );
        // Without a colon the count is npos and substr() takes the whole user info as the user.
        const WSTRING userPart = userInfo.substr( 0, colon );

        result.user = percentDecode( userPart );

        if( colon != NPOS )
            result.password = percentDecode( userInfo.substr( colon + 1 ) );

        WSTRING url = text.substr( 0, authorityStart );

        if( result.kind == GIT_CONN_SSH && !userPart.empty() )
            url += userPart + L"@";

        url += text.substr( at + 1 );
        result.url = url;

        authorityStart = at + 1;
    }

    const WSTRING hostPort = text.substr( authorityStart, authorityEnd - authorityStart );
    WSTRING       host;
    WSTRING       portText;

    if( !hostPort.empty() && hostPort[0] == L'[' )
    {
        // For "[::1]:2222" the bracket closes at 4, the host is the three characters from 1, and
        // the port is looked for after the bracket so that the host's own colons don't count.
        size_t close = hostPort.find( L']', 1 );
        host = hostPort.substr( 1, close == NPOS ? NPOS : close - 1 );

        if( close != NPOS )
        {
            size_t colon = hostPort.find( L':', close );

            if( colon != NPOS )
                portText = hostPort.substr( colon + 1 );
        }
    }
    else
    {
        size_t colon = hostPort.find( L':' );
        host = hostPort.substr( 0, colon );

        if( colon != NPOS )
            portText = hostPort.substr( colon + 1 );
    }

    result.host = percentDecode( host );
    result.port = readPort( portText );
    return result;
}


wxString CredentialServer( const wxString& aAddress )
{
    const REMOTE_URL parsed = ParseRemoteURL( aAddress );

    // Stops local addresses, missing hosts and invalid ports before a key is built, so credentials
    // are not filed under a partial name.
    if( parsed.kind == GIT_CONN_LOCAL || parsed.host.IsEmpty() || parsed.port < 0 )
        return wxString();

    const WSTRING text = aAddress.ToStdWstring();
    WSTRING       scheme = L"ssh";

    if( text.find( L"://" ) != NPOS )
        scheme = asciiLower( text.substr( 0, text.find( L':' ) ) );

    const int32_t defaultPort = scheme == L"https" ? 443 : scheme == L"http" ? 80 : 22;

    WSTRING server = asciiLower( parsed.host.ToStdWstring() );

    // The parser removed the brackets; they return here so that an IPv6 host's colons can't be
    // confused with the port's, as in "[::1]:2222".
    if( server.find( L':' ) != NPOS )
        server = L"[" + server + L"]";

    if( parsed.port > 0 && parsed.port != defaultPort )
        server += L":" + std::to_wstring( parsed.port );

    return wxString( server );
}


wxString CredentialRealm( const wxString& aAddress )
{
    const wxString server = CredentialServer( aAddress );

    // SSH addresses have a server key too, so the kind must be checked as well as the key.
    if( server.IsEmpty() || ParseRemoteURL( aAddress ).kind != GIT_CONN_HTTPS )
        return wxString();

    const WSTRING text = aAddress.ToStdWstring();
    return wxString( asciiLower( text.substr( 0, text.find( L':' ) ) ) ) + wxS( "://" ) + server;
}


wxString LocalRemotePath( const wxString& aAddress )
{
    static const WSTRING FILE_PREFIX = L"file://";

    const WSTRING text = aAddress.ToStdWstring();

    if( asciiLower( text.substr( 0, FILE_PREFIX.size() ) ) == FILE_PREFIX )
    {
        WSTRING rest = text.substr( FILE_PREFIX.size() );

        if( asciiLower( rest.substr( 0, 10 ) ) == L"localhost/" )
            rest = rest.substr( 9 );

        if( rest.empty() || rest[0] != L'/' )
            return wxString();

        WSTRING path = percentDecode( rest );

        if( path.size() > 2 && isAsciiLetter( path[1] ) && path[2] == L':' )
            path = path.substr( 1 );

        return wxString( path );
    }

    // A drive needs a separator after it: "C:repo" and relative paths such as "dir/repo" give an
    // empty result although ParseRemoteURL calls them local. Plain paths are returned without
    // percent-decoding.
    const bool drivePath =
            text.size() >= 3 && isDrivePrefix( text ) && ( text[2] == L'\\' || text[2] == L'/' );
    const bool rooted = !text.empty() && text[0] == L'/';
    const bool share = text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\';

    return ( drivePath || rooted || share ) ? aAddress : wxString();
}


wxString StripEmbeddedUserinfo( const wxString& aText )
{
    const WSTRING text = aText.ToStdWstring();
    WSTRING       out;
    out.reserve( text.size() );

    auto cleanLine = [&]( const WSTRING& line ) {
        size_t scheme = line.find( L"://" );
        size_t at = line.rfind( L'@' );

        if( scheme != NPOS && at != NPOS && at >= scheme + 3 )
            out += line.substr( 0, scheme + 3 ) + line.substr( at + 1 );
        else
            out += line;
    };

    size_t start = 0;

    // The bound includes size() so that text ending in a separator still finishes through the
    // last, empty line. "\r\n" counts as two separators with an empty line between, and both are
    // copied.
    while( start <= text.size() )
    {
        size_t end = text.find_first_of( L"\r\n", start );

        if( end == NPOS )
        {
            cleanLine( text.substr( start ) );
            break;
        }

        cleanLine( text.substr( start, end - start ) );
        out += text[end];
        start = end + 1;
    }

    return wxString( out );
}


wxString DecodeServerText( const char* aBytes, size_t aLength )
{
    if( !aBytes || aLength == 0 )
        return wxString();

    wxString text = wxString::FromUTF8( aBytes, aLength );

    // The length is not 0 here, so an empty result means invalid UTF-8. ISO 8859-1 has a character
    // for every byte, so the second attempt can't fail the same way.
    if( text.IsEmpty() )
        text = wxString( aBytes, wxConvISO8859_1, aLength );

    return text;
}


namespace
{

// ESC "[" parameters (0x30-0x3F)* intermediates (0x20-0x2F)* final (0x40-0x7E):
// the length of the sequence starting at aStart, 0 when there is none.
size_t controlSequenceLength( const WSTRING& aText, size_t aStart )
{
    size_t i = aStart + 1;

    if( i >= aText.size() || aText[i] != L'[' )
        return 0;

    ++i;

    while( i < aText.size() && aText[i] >= 0x30 && aText[i] <= 0x3F )
        ++i;

    while( i < aText.size() && aText[i] >= 0x20 && aText[i] <= 0x2F )
        ++i;

    // A sequence cut short has no final byte and returns 0. For ESC "[31m" the digits are
    // parameters, "m" is the final byte and the length is 5.
    if( i < aText.size() && aText[i] >= 0x40 && aText[i] <= 0x7E )
        return i + 1 - aStart;

    return 0;
}


bool isBidiControl( wchar_t c )
{
    return ( c >= 0x202A && c <= 0x202E ) || ( c >= 0x2066 && c <= 0x2069 );
}


// Leaves out 0 to 31 and 127 to 159, so line breaks and tabs must be handled by the caller before
// it asks.
bool isShown( wchar_t c )
{
    const bool printable = ( c >= 32 && c <= 126 ) || c >= 160;
    return printable && !isBidiControl( c );
}

} // namespace


wxString PrintableServerText( const wxString& aText )
{
    WSTRING withoutNul;

    for( wchar_t c : aText.ToStdWstring() )
    {
        if( c != 0 )
            withoutNul += c;
    }

    const WSTRING stripped = StripEmbeddedUserinfo( wxString( withoutNul ) ).ToStdWstring();
    WSTRING       shown;
    shown.reserve( stripped.size() );

    for( size_t i = 0; i < stripped.size(); ++i )
    {
        const wchar_t c = stripped[i];

        if( c == 0x1B )
        {
            if( size_t length = controlSequenceLength( stripped, i ) )
            {
                // One less than the length, since the loop adds the last step. When no full
                // sequence follows, the ESC alone is dropped by isShown and the rest is shown as
                // text.
                i += length - 1;
                continue;
            }
        }

        if( c == L'\t' )
            shown += L' ';
        else if( c == L'\n' || c == L'\r' || isShown( c ) )
            shown += c;
    }

    // The second pass is needed because removing characters can join an address that the first
    // could not see, such as "://" with a control character between ":" and "/".
    return StripEmbeddedUserinfo( wxString( shown ) );
}


wxString WithoutPassword( const wxString& aUrl )
{
    const size_t scheme = aUrl.find( wxS( "://" ) );

    if( scheme == wxString::npos )
        return aUrl;

    const size_t authority = scheme + 3;
    size_t       end = aUrl.find_first_of( wxS( "/?#" ), authority );

    if( end == wxString::npos )
        end = aUrl.length();

    // Limited to the part before the path, query or fragment, so an "@" in a path is not taken for
    // the end of user info.
    const size_t at = aUrl.rfind( '@', end );

    if( at == wxString::npos || at < authority )
        return aUrl;

    const size_t colon = aUrl.find( ':', authority );

    if( colon == wxString::npos || colon > at )
        return aUrl;

    return aUrl.Left( colon ) + aUrl.Mid( at );
}

} // namespace VEGIT
