// The "git://" transport: libgit2's smart protocol over sockets of our own.
//
// libgit2's own sockets leave Nagle's algorithm on. A push writes its
// commands, then its pack in small pieces; the pack then waits until the
// server acknowledges the commands, and a server that has nothing to answer
// yet delays that acknowledgement (40 ms on Linux). Every push of a claim,
// a release or a check-in over git daemon paid that wait. These sockets send
// each write at once; everything else (the request line, time-outs, the
// texts of failures) is what libgit2's own git transport does.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <git2.h>
#include <git2/sys/errors.h>
#include <git2/sys/transport.h>

#include "common/git/vegit_git_protocol.h"

namespace
{

constexpr const char* GIT_PREFIX = "git://";
constexpr const char* DEFAULT_PORT = "9418";


// The libgit2 option, 0 (no limit) when it cannot be read.
int serverOption( git_libgit2_opt_t aOption )
{
    int value = 0;
    return git_libgit2_opts( aOption, &value ) == 0 ? value : 0;
}


// What a "git://" URL names: the host (without brackets), the port and the
// repository path with its leading "/".
struct GIT_URL
{
    std::string host;
    std::string port = DEFAULT_PORT;
    std::string path;
    std::string hostField; // the request's "host=" value, as libgit2 sends it
};


bool parseGitUrl( const std::string& aUrl, GIT_URL& aParsed )
{
    const std::string rest =
            aUrl.starts_with( GIT_PREFIX ) ? aUrl.substr( strlen( GIT_PREFIX ) ) : aUrl;
    const size_t slash = rest.find( '/' );

    if( slash == std::string::npos || slash == 0 )
        return false;

    const std::string authority = rest.substr( 0, slash );
    size_t            portColon = std::string::npos;

    if( authority[0] == '[' )
    {
        const size_t close = authority.find( ']' );

        if( close == std::string::npos )
            return false;

        aParsed.host = authority.substr( 1, close - 1 );

        if( close + 1 < authority.size() )
        {
            if( authority[close + 1] != ':' )
                return false;

            portColon = close + 1;
        }
    }
    else
    {
        portColon = authority.find( ':' );
        aParsed.host = authority.substr( 0, portColon );
    }

    if( portColon != std::string::npos && portColon + 1 < authority.size() )
        aParsed.port = authority.substr( portColon + 1 );

    // libgit2 names the host by the text before the first ":" or "/".
    aParsed.hostField = rest.substr( 0, std::min( rest.find( ':' ), slash ) );

    // "/~user/repo" is asked for as "~user/repo".
    aParsed.path = rest.substr( slash );

    if( aParsed.path.size() > 1 && aParsed.path[1] == '~' )
        aParsed.path.erase( 0, 1 );

    return !aParsed.host.empty();
}


// One pkt-line: "git-upload-pack /repo.git\0host=example.org\0".
std::string requestLine( const char* aCommand, const GIT_URL& aUrl )
{
    const std::string body =
            std::string( aCommand ) + " " + aUrl.path + '\0' + "host=" + aUrl.hostField + '\0';
    char length[5];
    std::snprintf( length, sizeof( length ), "%04x",
                   static_cast<unsigned>( ( body.size() + 4 ) & 0xffff ) );
    return length + body;
}


// Waits until the socket is ready for the events, or the limit (0: none)
// passes. 0 ready, GIT_TIMEOUT, or -1 with errno set.
int waitFor( int aSocket, short aEvents, int aMilliseconds )
{
    pollfd entry{ aSocket, aEvents, 0 };

    for( ;; )
    {
        const int ready = poll( &entry, 1, aMilliseconds > 0 ? aMilliseconds : -1 );

        if( ready > 0 )
            return 0;

        if( ready == 0 )
            return GIT_TIMEOUT;

        if( errno != EINTR )
            return -1;
    }
}


// A connected socket that sends small writes at once; -1 with libgit2's
// error set as its socket stream words it.
int connectTo( const GIT_URL& aUrl )
{
    addrinfo  hints{};
    addrinfo* found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;

    if( const int rc = getaddrinfo( aUrl.host.c_str(), aUrl.port.c_str(), &hints, &found );
        rc != 0 )
    {
        git_error_set( GIT_ERROR_NET, "failed to resolve address for %s: %s", aUrl.host.c_str(),
                       gai_strerror( rc ) );
        return -1;
    }

    const int timeout = serverOption( GIT_OPT_GET_SERVER_CONNECT_TIMEOUT );
    int       connected = -1;
    int       failure = 0;
    bool      timedOut = false;

    for( addrinfo* address = found; address && connected < 0 && !timedOut;
         address = address->ai_next )
    {
        const int fd = socket( address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                               address->ai_protocol );

        if( fd < 0 )
            continue;

        const int flags = fcntl( fd, F_GETFL );
        fcntl( fd, F_SETFL, flags | O_NONBLOCK );

        int rc = connect( fd, address->ai_addr, address->ai_addrlen );

        if( rc < 0 && errno == EINPROGRESS )
        {
            rc = waitFor( fd, POLLOUT, timeout );
            timedOut = rc == GIT_TIMEOUT;

            int       error = 0;
            socklen_t length = sizeof( error );

            if( rc == 0 && getsockopt( fd, SOL_SOCKET, SO_ERROR, &error, &length ) == 0 && error )
            {
                errno = error;
                rc = -1;
            }
        }

        if( rc == 0 )
        {
            const int one = 1;
            fcntl( fd, F_SETFL, flags );
            setsockopt( fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof( one ) );
            connected = fd;
            continue;
        }

        failure = errno;
        close( fd );
    }

    freeaddrinfo( found );

    if( connected >= 0 )
        return connected;

    if( timedOut )
    {
        git_error_set( GIT_ERROR_NET, "failed to connect to %s: Operation timed out",
                       aUrl.host.c_str() );
    }
    else
    {
        // The operating system's class adds the system's reason itself.
        errno = failure;
        git_error_set( GIT_ERROR_OS, "failed to connect to %s", aUrl.host.c_str() );
    }

    return -1;
}


struct GIT_SUBTRANSPORT;

// libgit2 hands back the base parts, which are cast down again.
struct GIT_STREAM : git_smart_subtransport_stream
{
    int         fd = -1;
    std::string request;
    bool        sentRequest = false;
    int         timeout = 0;
};


struct GIT_SUBTRANSPORT : git_smart_subtransport
{
    GIT_STREAM* current = nullptr;
};


// Writes every byte, bounded by the server time-out as reads are: a server
// that stops reading must not hold the writer for good.
int writeAll( GIT_STREAM& aStream, const char* aBytes, size_t aLength )
{
    while( aLength > 0 )
    {
        const int ready = waitFor( aStream.fd, POLLOUT, aStream.timeout );

        if( ready == GIT_TIMEOUT )
        {
            git_error_set( GIT_ERROR_NET, "could not write to socket: timed out" );
            return GIT_TIMEOUT;
        }

        // Only what fits now: a blocking send of the rest would wait past
        // the limit.
        const ssize_t sent =
                ready == 0 ? send( aStream.fd, aBytes, aLength, MSG_NOSIGNAL | MSG_DONTWAIT ) : -1;

        if( sent < 0 && ( errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ) )
            continue;

        if( sent < 0 )
        {
            git_error_set( GIT_ERROR_OS, "could not write to socket" );
            return -1;
        }

        aBytes += sent;
        aLength -= static_cast<size_t>( sent );
    }

    return 0;
}


// The request line goes out with the first read or write, as libgit2 does.
int sendRequest( GIT_STREAM& aStream )
{
    if( aStream.sentRequest )
        return 0;

    aStream.sentRequest = true;
    return writeAll( aStream, aStream.request.data(), aStream.request.size() );
}


int streamRead( git_smart_subtransport_stream* aStream, char* aBuffer, size_t aSize, size_t* aRead )
{
    GIT_STREAM& stream = *static_cast<GIT_STREAM*>( aStream );
    *aRead = 0;

    if( const int rc = sendRequest( stream ); rc < 0 )
        return rc;

    for( ;; )
    {
        const int ready = waitFor( stream.fd, POLLIN, stream.timeout );

        if( ready == GIT_TIMEOUT )
        {
            git_error_set( GIT_ERROR_NET, "read timed out" );
            return GIT_TIMEOUT;
        }

        const ssize_t got = ready == 0 ? recv( stream.fd, aBuffer, aSize, 0 ) : -1;

        if( got < 0 && errno == EINTR )
            continue;

        if( got < 0 )
        {
            git_error_set( GIT_ERROR_OS, "could not read from socket" );
            return -1;
        }

        *aRead = static_cast<size_t>( got );
        return 0;
    }
}


int streamWrite( git_smart_subtransport_stream* aStream, const char* aBytes, size_t aLength )
{
    GIT_STREAM& stream = *static_cast<GIT_STREAM*>( aStream );

    if( const int rc = sendRequest( stream ); rc < 0 )
        return rc;

    return writeAll( stream, aBytes, aLength );
}


void streamFree( git_smart_subtransport_stream* aStream )
{
    GIT_STREAM* stream = static_cast<GIT_STREAM*>( aStream );

    if( !stream )
        return;

    GIT_SUBTRANSPORT* owner = static_cast<GIT_SUBTRANSPORT*>( stream->subtransport );

    if( owner && owner->current == stream )
        owner->current = nullptr;

    if( stream->fd >= 0 )
        close( stream->fd );

    delete stream;
}


// Listing connects anew for the service; the service itself goes on over the
// connection its listing opened, as the protocol has it.
int subtransportAction( git_smart_subtransport_stream** aOut, git_smart_subtransport* aSub,
                        const char* aUrl, git_smart_service_t aAction )
{
    GIT_SUBTRANSPORT& sub = *static_cast<GIT_SUBTRANSPORT*>( aSub );
    *aOut = nullptr;

    if( aAction == GIT_SERVICE_UPLOADPACK || aAction == GIT_SERVICE_RECEIVEPACK )
    {
        if( !sub.current )
        {
            git_error_set( GIT_ERROR_NET, "must list the remote's references before %s",
                           aAction == GIT_SERVICE_UPLOADPACK ? "fetching" : "pushing" );
            return -1;
        }

        *aOut = sub.current;
        return 0;
    }

    GIT_URL url;

    if( !parseGitUrl( aUrl ? aUrl : "", url ) )
    {
        git_error_set( GIT_ERROR_NET, "malformed URL" );
        return -1;
    }

    const int fd = connectTo( url );

    if( fd < 0 )
        return -1;

    auto* stream = new GIT_STREAM();
    stream->subtransport = aSub;
    stream->read = streamRead;
    stream->write = streamWrite;
    stream->free = streamFree;
    stream->fd = fd;
    stream->timeout = serverOption( GIT_OPT_GET_SERVER_TIMEOUT );
    stream->request = requestLine(
            aAction == GIT_SERVICE_UPLOADPACK_LS ? "git-upload-pack" : "git-receive-pack", url );

    // An earlier stream stays with libgit2, which frees it.
    sub.current = stream;
    *aOut = stream;
    return 0;
}


int subtransportClose( git_smart_subtransport* aSub )
{
    GIT_SUBTRANSPORT& sub = *static_cast<GIT_SUBTRANSPORT*>( aSub );

    if( sub.current )
        streamFree( sub.current );

    return 0;
}


void subtransportFree( git_smart_subtransport* aSub )
{
    subtransportClose( aSub );
    delete static_cast<GIT_SUBTRANSPORT*>( aSub );
}


int makeSubtransport( git_smart_subtransport** aOut, git_transport*, void* )
{
    auto* sub = new GIT_SUBTRANSPORT();
    sub->action = subtransportAction;
    sub->close = subtransportClose;
    sub->free = subtransportFree;
    *aOut = sub;
    return 0;
}


git_smart_subtransport_definition GIT_DEFINITION = { makeSubtransport, 0, nullptr };

} // namespace


namespace VEGIT
{

int RegisterGitProtocolTransport()
{
    // A registration left from an earlier start of the library is replaced.
    git_transport_unregister( "git" );
    return git_transport_register( "git", git_transport_smart, &GIT_DEFINITION );
}

} // namespace VEGIT
