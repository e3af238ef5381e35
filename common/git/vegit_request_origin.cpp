// Where a transfer's web requests go: the origin of an address, and the watch
// over libgit2's trace that notes the origin of every request it sends.

#include <algorithm>
#include <charconv>

#include <wx/log.h>

#include "common/git/vegit_trace.h"
#include "common/git/vegit_transport_internal.h"

namespace VEGIT
{

namespace
{

// The operation running on this thread, if it watches its requests.
thread_local TRANSPORT_STATE* t_watched = nullptr;


std::string asciiLower( std::string_view aText )
{
    std::string out( aText );
    std::transform( out.begin(), out.end(), out.begin(),
                    []( char c ) { return c >= 'A' && c <= 'Z' ? char( c - 'A' + 'a' ) : c; } );
    return out;
}


// libgit2's HTTP client writes "Sending <method> request to <url>" before
// every request, redirected ones included, the URL with its scheme, host and
// any port other than the scheme's default.
void requestTraceCb( git_trace_level_t /*aLevel*/, const char* aMessage )
{
    static constexpr std::string_view SENDING = "Sending ";
    static constexpr std::string_view REQUEST_TO = " request to ";

    TRANSPORT_STATE* state = t_watched;

    if( !state || !aMessage )
        return;

    const std::string_view message( aMessage );

    if( !message.starts_with( SENDING ) )
        return;

    const size_t to = message.find( REQUEST_TO );

    if( to == std::string_view::npos )
        return;

    // An address this transport cannot judge still replaces the last one, so
    // that no earlier origin stands in for it.
    state->requestOrigin = WebOrigin( message.substr( to + REQUEST_TO.size() ) );

    if( state->requestOrigin.empty() )
        state->requestOrigin = UNJUDGED_ORIGIN;
}


void watchRequestTraces()
{
    // Once for the process: libgit2 keeps one trace callback for all threads,
    // and the callback finds each thread's operation itself.
    static const int installed = git_trace_set( GIT_TRACE_DEBUG, requestTraceCb );

    if( installed < 0 )
        wxLogTrace( VEGIT_TRACE_MASK, "libgit2's request trace could not be watched" );
}

} // namespace


REQUEST_WATCH::REQUEST_WATCH( TRANSPORT_STATE& aState ) :
        m_previous( t_watched )
{
    watchRequestTraces();
    aState.requestOrigin.clear();
    t_watched = &aState;
}


REQUEST_WATCH::~REQUEST_WATCH()
{
    t_watched = m_previous;
}


std::string WebOrigin( std::string_view aUrl )
{
    const size_t schemeEnd = aUrl.find( "://" );

    if( schemeEnd == std::string_view::npos )
        return std::string();

    const std::string scheme = asciiLower( aUrl.substr( 0, schemeEnd ) );
    const char*       defaultPort = nullptr;

    if( scheme == "http" )
        defaultPort = "80";
    else if( scheme == "https" )
        defaultPort = "443";
    else
        return std::string();

    std::string_view authority = aUrl.substr( schemeEnd + 3 );
    authority = authority.substr( 0, authority.find_first_of( "/?#" ) );

    if( const size_t at = authority.rfind( '@' ); at != std::string_view::npos )
        authority.remove_prefix( at + 1 );

    std::string_view host = authority;
    std::string_view port;

    if( authority.starts_with( '[' ) )
    {
        const size_t close = authority.find( ']' );

        if( close == std::string_view::npos )
            return std::string();

        host = authority.substr( 0, close + 1 );
        std::string_view rest = authority.substr( close + 1 );

        if( rest.starts_with( ':' ) )
            port = rest.substr( 1 );
        else if( !rest.empty() )
            return std::string();
    }
    else if( const size_t colon = authority.rfind( ':' ); colon != std::string_view::npos )
    {
        host = authority.substr( 0, colon );
        port = authority.substr( colon + 1 );
    }

    if( host.empty() || host == "[]" )
        return std::string();

    // "8080", "08080" and an absent port of the default all name one port;
    // anything but digits names none this transport can judge.
    unsigned    number = 0;
    std::string portText = defaultPort;

    if( !port.empty() )
    {
        const auto [end, error] = std::from_chars( port.data(), port.data() + port.size(), number );

        if( error != std::errc() || end != port.data() + port.size() || number > 65535 )
            return std::string();

        portText = std::to_string( number );
    }

    return scheme + "://" + asciiLower( host ) + ":" + portText;
}

} // namespace VEGIT
