// A small threaded HTTP/1.1 server that hands git's smart HTTP requests to
// `git http-backend` as CGI: Basic authentication on every request, request
// bodies of either length or chunked encoding, one response per connection,
// and per-repository refusals and redirects for tests.

#include "tests/support/git_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>

namespace ostrel_test
{

// Filled by respond() or runBackend() and turned into bytes by serve(), which derives
// Content-Length from the body. Headers are a list so that their order and repeated names survive.
struct HTTP_GIT_SERVER::RESPONSE
{
    int                                              status = 200;
    std::string                                      reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string                                      body;
};

namespace
{

// 65536 bytes; serve() drops a connection whose buffer grows past this while it looks for the end
// of the head.
constexpr size_t HEAD_LIMIT = 64 * 1024;
// 512 MiB, applied both to an announced Content-Length and to the bytes gathered in readUntil.
constexpr size_t BODY_LIMIT = 512 * 1024 * 1024;

std::string lower( std::string aText )
{
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform( aText.begin(), aText.end(), aText.begin(),
                    []( unsigned char c ) { return std::tolower( c ); } );
    return aText;
}


std::string trim( const std::string& aText )
{
    const size_t first = aText.find_first_not_of( " \t\r\n" );

    if( first == std::string::npos )
        return std::string();

    // For "  a b " the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters
    // remain.
    return aText.substr( first, aText.find_last_not_of( " \t\r\n" ) - first + 1 );
}


// Reads from the socket into `aBuffer` until `aDone` holds; false when the
// peer went away first.
template<typename DONE>
bool readUntil( int aSocket, std::string& aBuffer, DONE aDone )
{
    char chunk[65536];

    // The condition is tested before each read, so bytes that are already buffered are used first
    // and recv does not block waiting for data the peer has no reason to send.
    while( !aDone() )
    {
        const ssize_t n = recv( aSocket, chunk, sizeof( chunk ), 0 );

        if( n < 0 && errno == EINTR )
            continue;

        // Zero means the peer closed its side. The size is checked before the append, so the
        // buffer can pass the limit by at most one chunk.
        if( n <= 0 || aBuffer.size() > BODY_LIMIT )
            return false;

        aBuffer.append( chunk, static_cast<size_t>( n ) );
    }

    return true;
}


bool sendAll( int aSocket, const std::string& aBytes )
{
    for( size_t done = 0; done < aBytes.size(); )
    {
        // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE could end the test program.
        const ssize_t n = send( aSocket, aBytes.data() + done, aBytes.size() - done, MSG_NOSIGNAL );

        if( n < 0 && errno == EINTR )
            continue;

        if( n <= 0 )
            return false;

        done += static_cast<size_t>( n );
    }

    return true;
}


// The body that follows the head in `aBuffer` (more read from the socket as
// needed), by Content-Length or chunked transfer encoding.
bool readBody( int aSocket, std::string& aBuffer,
               const std::map<std::string, std::string>& aHeaders, std::string& aBody )
{
    auto encoding = aHeaders.find( "transfer-encoding" );

    if( encoding != aHeaders.end()
        && lower( encoding->second ).find( "chunked" ) != std::string::npos )
    {
        // The buffer is not shortened while chunks are read; this offset moves through it. For
        // "5\r\nhello\r\n0\r\n\r\n" it goes from 0 to 3 for the data, to 10 for the next size line
        // and to 13 after that line.
        size_t at = 0;

        for( ;; )
        {
            if( !readUntil( aSocket, aBuffer,
                            [&] { return aBuffer.find( "\r\n", at ) != std::string::npos; } ) )
            {
                return false;
            }

            const size_t lineEnd = aBuffer.find( "\r\n", at );
            // Sizes are hexadecimal, so "1a" means 26. Parsing stops at the first other character,
            // which skips a chunk extension after a semicolon.
            const size_t size =
                    std::strtoul( aBuffer.substr( at, lineEnd - at ).c_str(), nullptr, 16 );
            at = lineEnd + 2;

            // The 2 is the line ending after the data. Waiting for it too ensures that the next
            // search begins at a size line.
            if( !readUntil( aSocket, aBuffer, [&] { return aBuffer.size() >= at + size + 2; } ) )
                return false;

            aBody.append( aBuffer, at, size );
            at += size + 2;

            // The last chunk; no trailers are sent by git's clients.
            if( size == 0 )
                return true;
        }
    }

    // Chunked encoding has been ruled out here. A request without a length, such as a plain GET,
    // has an empty body.
    auto         length = aHeaders.find( "content-length" );
    const size_t size =
            length == aHeaders.end() ? 0 : std::strtoull( length->second.c_str(), nullptr, 10 );

    // The announced size is checked first, so an oversized request is refused before its body is
    // awaited.
    if( size > BODY_LIMIT
        || !readUntil( aSocket, aBuffer, [&] { return aBuffer.size() >= size; } ) )
        return false;

    aBody = aBuffer.substr( 0, size );
    return true;
}


// Each character adds six bits and a byte is taken whenever eight are there. "QTpi" has the values
// 16, 19, 41 and 34 and yields "A:b". Bits left at the end are dropped.
std::string decodeBase64( const std::string& aText )
{
    static const std::string ALPHABET =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t    bits = 0;
    int         count = 0;

    for( char c : aText )
    {
        const size_t value = ALPHABET.find( c );

        // Skips the "=" padding along with any other character outside the alphabet.
        if( value == std::string::npos )
            continue;

        // Bits already given out move off the top of the unsigned value, so it needs no clearing
        // between bytes.
        bits = ( bits << 6 ) | static_cast<uint32_t>( value );
        count += 6;

        if( count >= 8 )
        {
            count -= 8;
            out.push_back( static_cast<char>( ( bits >> count ) & 0xff ) );
        }
    }

    return out;
}


std::string percentDecode( const std::string& aText )
{
    std::string out;

    for( size_t i = 0; i < aText.size(); ++i )
    {
        // An escape needs two hex digits after the sign; an incomplete one such as "a%2" stays as
        // it is. A plus sign is not turned into a space.
        if( aText[i] == '%' && i + 2 < aText.size()
            && std::isxdigit( static_cast<unsigned char>( aText[i + 1] ) )
            && std::isxdigit( static_cast<unsigned char>( aText[i + 2] ) ) )
        {
            out.push_back(
                    static_cast<char>( std::stoi( aText.substr( i + 1, 2 ), nullptr, 16 ) ) );
            // Passes the two digits; the loop's own step passes the percent sign.
            i += 2;
        }
        else
        {
            out.push_back( aText[i] );
        }
    }

    return out;
}


// The repository a request path names: its first component.
std::string repositoryOf( const std::string& aPath )
{
    // "/x.git/info/refs" gives start 1 and end 6, so "x.git". A path that is empty or only slashes
    // names no repository and gives an empty string.
    const size_t start = aPath.find_first_not_of( '/' );

    if( start == std::string::npos )
        return std::string();

    const size_t end = aPath.find( '/', start );
    return aPath.substr( start, end == std::string::npos ? std::string::npos : end - start );
}


// Writes the request body to the CGI while its output is read, so that
// neither side waits for the other with full pipes.
std::string exchange( int aInput, int aOutput, const std::string& aBody )
{
    // Closes aInput on every way out, while aOutput stays open for the caller to close.
    std::string output;
    size_t      written = 0;
    char        buffer[65536];

    // With nothing to write, closing the pipe at once gives the backend its end of input.
    if( aBody.empty() )
    {
        close( aInput );
        aInput = -1;
    }

    while( aOutput >= 0 )
    {
        pollfd fds[2] = { { aOutput, POLLIN, 0 }, { aInput, POLLOUT, 0 } };

        // The output pipe is always watched; the input pipe is only counted while it is open.
        // There is no timeout, so the loop lasts as long as the backend keeps its output open.
        if( poll( fds, aInput >= 0 ? 2 : 1, -1 ) < 0 )
        {
            if( errno == EINTR )
                continue;

            break;
        }

        // Error and hang-up count as ready too, because the write that follows then fails and
        // leads to the close below.
        if( aInput >= 0 && ( fds[1].revents & ( POLLOUT | POLLERR | POLLHUP ) ) )
        {
            const ssize_t n = write( aInput, aBody.data() + written,
                                     std::min<size_t>( aBody.size() - written, 65536 ) );

            if( n > 0 )
                written += static_cast<size_t>( n );

            // After the last byte the close marks the end of the body. After a write error the
            // rest of the body is given up, but the backend's output is still read.
            if( ( n < 0 && errno != EINTR && errno != EAGAIN ) || written == aBody.size() )
            {
                close( aInput );
                aInput = -1;
            }
        }

        // A hang-up may come while data is still in the pipe, so it is handled by reading on until
        // read returns 0.
        if( fds[0].revents & ( POLLIN | POLLERR | POLLHUP ) )
        {
            const ssize_t n = read( aOutput, buffer, sizeof( buffer ) );

            if( n > 0 )
                output.append( buffer, static_cast<size_t>( n ) );
            else if( n == 0 || errno != EINTR )
                break;
        }
    }

    // Still open when the backend ended its output before taking the whole body.
    if( aInput >= 0 )
        close( aInput );

    return output;
}

} // namespace


HTTP_GIT_SERVER::HTTP_GIT_SERVER( const std::string& aHost ) :
        m_host( aHost )
{
    // Named as HOME in the backend's environment, so it is made before any request can arrive.
    fs::create_directories( Root() / "home" );

    m_listen = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton( AF_INET, aHost.c_str(), &address.sin_addr );
    socklen_t length = sizeof( address );

    // The port in the address is 0, so the system picks one and getsockname reports it.
    if( m_listen < 0 || bind( m_listen, reinterpret_cast<sockaddr*>( &address ), length ) != 0
        || listen( m_listen, 64 ) != 0
        || getsockname( m_listen, reinterpret_cast<sockaddr*>( &address ), &length ) != 0 )
    {
        throw std::runtime_error( "cannot listen on " + aHost + ": " + strerror( errno ) );
    }

    m_port = ntohs( address.sin_port );
    // Started last, once the socket and port are set, so the thread sees a finished object and a
    // failed constructor leaves no thread behind.
    m_acceptor = std::thread( [this] { acceptLoop(); } );
}


HTTP_GIT_SERVER::~HTTP_GIT_SERVER()
{
    {
        // The flag is set and the sockets are shut down under one lock, so acceptLoop either has
        // registered a connection before this, and it is shut down here, or sees the flag
        // afterwards.
        std::lock_guard<std::mutex> lock( m_mutex );
        m_stopping = true;

        // Wakes the acceptor and every connection still waiting for bytes.
        shutdown( m_listen, SHUT_RDWR );

        for( int socket : m_open )
            shutdown( socket, SHUT_RDWR );
    }

    // Joined without the lock, which the threads need in order to finish. The acceptor goes first,
    // because it is the only one that adds to m_workers.
    m_acceptor.join();

    // Shutting down the sockets does not interrupt a backend, so this waits for one that is still
    // running.
    for( std::thread& worker : m_workers )
        worker.join();

    // Closed only after the acceptor has ended, so accept4 cannot be called on a reused descriptor
    // number.
    close( m_listen );
}


std::string HTTP_GIT_SERVER::Url( const std::string& aName, const std::string& aUserInfo ) const
{
    return "http://" + ( aUserInfo.empty() ? "" : aUserInfo + "@" ) + m_host + ":"
           + std::to_string( m_port ) + "/" + aName;
}


// aName is compared with the first component of the request path, as in "x.git" without slashes.
// It applies to requests looked up from now on and cannot be withdrawn.
void HTTP_GIT_SERVER::DenyPushes( const std::string& aName )
{
    std::lock_guard<std::mutex> lock( m_mutex );
    m_denyPushes.insert( aName );
}


// A second call for the same name replaces the target; respond() treats an empty aBase as no
// redirect.
void HTTP_GIT_SERVER::RedirectTo( const std::string& aName, const std::string& aBase )
{
    std::lock_guard<std::mutex> lock( m_mutex );
    m_redirects[aName] = aBase;
}


// Returns a copy, so the caller can go through it while other connections add entries.
std::vector<HTTP_GIT_SERVER::REQUEST> HTTP_GIT_SERVER::Requests() const
{
    std::lock_guard<std::mutex> lock( m_mutex );
    return m_requests;
}


void HTTP_GIT_SERVER::acceptLoop()
{
    for( ;; )
    {
        // Waits without holding the lock, since otherwise no worker could record a request and the
        // destructor could not set its flag.
        const int socket = accept4( m_listen, nullptr, nullptr, SOCK_CLOEXEC );

        std::lock_guard<std::mutex> lock( m_mutex );

        if( socket < 0 )
        {
            // The destructor's shutdown makes accept4 fail and ends the loop here. An interrupted
            // call or a client that gave up early is skipped; other errors end the loop.
            if( m_stopping || ( errno != EINTR && errno != ECONNABORTED ) )
                return;

            continue;
        }

        // This connection came in just as the server was stopping and is not in m_open, so it is
        // closed here.
        if( m_stopping )
        {
            close( socket );
            return;
        }

        // Registered before its thread exists, both under the same lock, so the destructor finds
        // the socket and the thread together. Finished threads stay in m_workers until then.
        m_open.insert( socket );
        m_workers.emplace_back( [this, socket] {
            serve( socket );

            // Erased and closed in one locked step: otherwise the number could be reused for a new
            // connection while still listed, or be shut down after it was closed.
            std::lock_guard<std::mutex> closing( m_mutex );
            m_open.erase( socket );
            close( socket );
        } );
    }
}


void HTTP_GIT_SERVER::serve( int aSocket )
{
    std::string buffer;

    // Stops at the blank line that ends the head or when the buffer is too large. A request that
    // fails here is neither answered nor recorded.
    if( !readUntil( aSocket, buffer,
                    [&] {
                        return buffer.find( "\r\n\r\n" ) != std::string::npos
                               || buffer.size() > HEAD_LIMIT;
                    } )
        || buffer.size() > HEAD_LIMIT )
    {
        return;
    }

    const size_t      headEnd = buffer.find( "\r\n\r\n" );
    const std::string head = buffer.substr( 0, headEnd );
    // The read may have brought in part of the body; what remains in the buffer is its beginning
    // and goes on to readBody.
    buffer.erase( 0, headEnd + 4 );

    const size_t      requestLineEnd = head.find( "\r\n" );
    const std::string requestLine = head.substr( 0, requestLineEnd );
    const size_t      firstSpace = requestLine.find( ' ' );
    const size_t      secondSpace = requestLine.find( ' ', firstSpace + 1 );

    if( firstSpace == std::string::npos || secondSpace == std::string::npos )
        return;

    const std::string method = requestLine.substr( 0, firstSpace );
    // For "GET /x.git/info/refs HTTP/1.1" the spaces are at 3 and 20, so the target has 20 - 3 - 1
    // = 16 characters.
    const std::string target = requestLine.substr( firstSpace + 1, secondSpace - firstSpace - 1 );

    std::map<std::string, std::string> headers;

    // at points to the line ending before the next header, and the 2 added below steps over it. It
    // becomes npos after the last header, or at once when there are none.
    for( size_t at = requestLineEnd; at != std::string::npos && at < head.size(); )
    {
        const size_t      start = at + 2;
        const size_t      end = head.find( "\r\n", start );
        const std::string line =
                head.substr( start, end == std::string::npos ? std::string::npos : end - start );
        const size_t colon = line.find( ':' );

        // Names are stored in lower case, so lookups must use lower case as well. The split is at
        // the first colon, which keeps colons in values, and a repeated name keeps its last value.
        if( colon != std::string::npos )
            headers[lower( trim( line.substr( 0, colon ) ) )] = trim( line.substr( colon + 1 ) );

        at = end;
    }

    auto expect = headers.find( "expect" );

    // Such a client holds its body back until it gets this interim answer, so it must be sent
    // before readBody waits for the body.
    if( expect != headers.end() && lower( expect->second ) == "100-continue"
        && !sendAll( aSocket, "HTTP/1.1 100 Continue\r\n\r\n" ) )
    {
        return;
    }

    std::string body;

    if( !readBody( aSocket, buffer, headers, body ) )
        return;

    REQUEST        record;
    const RESPONSE response = respond( method, target, headers, body, record );
    record.status = response.status;

    {
        // Recorded before the response goes out, so a client that has its answer will find its
        // request in Requests().
        std::lock_guard<std::mutex> lock( m_mutex );
        m_requests.push_back( record );
    }

    std::string out =
            "HTTP/1.1 " + std::to_string( response.status ) + " " + response.reason + "\r\n";

    for( const auto& [name, value] : response.headers )
        out += name + ": " + value + "\r\n";

    out += "Content-Length: " + std::to_string( response.body.size() )
           + "\r\nConnection: close\r\n\r\n";
    out += response.body;
    // The result is not needed: the connection is closed after this whether or not the peer took
    // everything.
    sendAll( aSocket, out );
}


HTTP_GIT_SERVER::RESPONSE
HTTP_GIT_SERVER::respond( const std::string& aMethod, const std::string& aTarget,
                          const std::map<std::string, std::string>& aHeaders,
                          const std::string& aBody, REQUEST& aRecord )
{
    const size_t      question = aTarget.find( '?' );
    // Only the path is decoded; the query is passed on as received, which is how CGI expects it.
    // Without a question mark the whole target is the path.
    const std::string path = percentDecode( aTarget.substr( 0, question ) );
    const std::string query = question == std::string::npos ? "" : aTarget.substr( question + 1 );
    const std::string repository = repositoryOf( path );

    aRecord.method = aMethod;
    aRecord.path = path;
    aRecord.query = query;

    // Scheme names ignore case; 6 is the length of "basic " with its space. Without such a header
    // the user and password stay empty.
    if( auto authorization = aHeaders.find( "authorization" );
        authorization != aHeaders.end()
        && lower( authorization->second.substr( 0, 6 ) ) == "basic " )
    {
        const std::string credentials = decodeBase64( authorization->second.substr( 6 ) );
        const size_t      colon = credentials.find( ':' );
        // Split at the first colon, so a password may contain colons. Without one, the whole text
        // is the user.
        aRecord.user = credentials.substr( 0, colon );
        aRecord.password = colon == std::string::npos ? "" : credentials.substr( colon + 1 );
    }

    std::string redirect;
    bool        denyPush = false;

    {
        // The lock covers just these lookups and the result is copied, so requests do not wait for
        // each other's backends.
        std::lock_guard<std::mutex> lock( m_mutex );

        if( auto found = m_redirects.find( repository ); found != m_redirects.end() )
            redirect = found->second;

        denyPush = m_denyPushes.count( repository ) > 0;
    }

    RESPONSE response;

    if( !redirect.empty() )
    {
        response.status = 302;
        response.reason = "Found";
        // Keeps what follows the repository name: "/old.git/info/refs" with query "a=b" becomes
        // aBase followed by "/info/refs?a=b".
        response.headers.emplace_back(
                "Location", redirect + path.substr( path.find( repository ) + repository.size() )
                                    + ( query.empty() ? "" : "?" + query ) );
        return response;
    }

    // No body: libgit2 sends its next request on the same connection
    // without reading one, whatever the response says about closing.
    if( aRecord.user != m_user || aRecord.password != m_password )
    {
        response.status = 401;
        response.reason = "Unauthorized";
        // This challenge is what makes a client try again with Basic credentials. The refused
        // attempt appears in Requests() as well, with whatever user and password it sent.
        response.headers.emplace_back( "WWW-Authenticate", "Basic realm=\"ostrel test\"" );
        return response;
    }

    // A push makes two kinds of request: the reference listing names the service in its query, and
    // the pack upload names it at the end of its path. Both must match for the refusal to come at
    // the first step.
    const bool push = query.find( "service=git-receive-pack" ) != std::string::npos
                      || path.ends_with( "/git-receive-pack" );

    if( push && denyPush )
    {
        response.status = 403;
        response.reason = "Forbidden";
        response.body = "Pushes are not allowed here\n";
        return response;
    }

    return runBackend( aMethod, path, query, aHeaders, aBody, aRecord.user );
}


// Runs one backend process per request: builds its environment, forks, exchanges body and output
// through two pipes, waits for it to end and translates its CGI output into a RESPONSE.
HTTP_GIT_SERVER::RESPONSE
HTTP_GIT_SERVER::runBackend( const std::string& aMethod, const std::string& aPath,
                             const std::string&                        aQuery,
                             const std::map<std::string, std::string>& aHeaders,
                             const std::string& aBody, const std::string& aUser )
{
    // A missing header gives an empty string. Names are asked for in lower case, as serve() stores
    // them.
    auto header = [&]( const char* aName ) {
        auto found = aHeaders.find( aName );
        return found == aHeaders.end() ? std::string() : found->second;
    };

    // Everything the child needs is made before fork: only async-signal-safe
    // calls may run between fork and exec in a threaded program.
    const std::vector<std::string> environment = {
        "PATH=" + std::string( std::getenv( "PATH" ) ? std::getenv( "PATH" ) : "/usr/bin:/bin" ),
        "HOME=" + ( Root() / "home" ).string(),
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_PROJECT_ROOT=" + Root().string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "REQUEST_METHOD=" + aMethod,
        "PATH_INFO=" + aPath,
        "QUERY_STRING=" + aQuery,
        "CONTENT_TYPE=" + header( "content-type" ),
        "CONTENT_LENGTH=" + std::to_string( aBody.size() ),
        "HTTP_CONTENT_ENCODING=" + header( "content-encoding" ),
        "GIT_PROTOCOL=" + header( "git-protocol" ),
        "REMOTE_USER=" + aUser,
        "REMOTE_ADDR=127.0.0.1",
        "SERVER_PROTOCOL=HTTP/1.1",
        "GATEWAY_INTERFACE=CGI/1.1",
    };
    const std::string program = GitExecPath() + "/git-http-backend";

    std::vector<char*> envp;

    // These pointers lead into the strings of environment, which must therefore stay alive and
    // unchanged until the fork.
    for( const std::string& entry : environment )
        envp.push_back( const_cast<char*>( entry.c_str() ) );

    envp.push_back( nullptr );
    char* argv[] = { const_cast<char*>( program.c_str() ), nullptr };

    int input[2], output[2];

    // Close-on-exec keeps backends started by other threads from inheriting these ends; an
    // inherited write end would hold back the end of file that the reader waits for.
    if( pipe2( input, O_CLOEXEC ) != 0 || pipe2( output, O_CLOEXEC ) != 0 )
        throw std::runtime_error( "pipe failed" );

    // Opened for appending because backends of several requests may write to it at once. If it
    // cannot be opened, the backend keeps this process's standard error.
    const int   errors = open( ( Root() / "http-backend.log" ).c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600 );
    const pid_t pid = fork();

    if( pid == 0 )
    {
        // dup2 gives copies without the close-on-exec flag, so descriptors 0 to 2 survive execve
        // while the original pipe ends are closed.
        dup2( input[0], 0 );
        dup2( output[1], 1 );

        if( errors >= 0 )
            dup2( errors, 2 );

        execve( argv[0], argv, envp.data() );
        // Reached only when execve fails. _exit leaves without running exit handlers or flushing
        // buffers copied from the parent.
        _exit( 127 );
    }

    // The parent must give up the child's ends: with its own copy of output[1] open, exchange()
    // would never see the end of the output.
    close( input[0] );
    close( output[1] );

    if( errors >= 0 )
        close( errors );

    // A backend that stops reading early must not end this process.
    sigset_t pipeSignal, previous;
    sigemptyset( &pipeSignal );
    sigaddset( &pipeSignal, SIGPIPE );
    // Blocked for this thread only, so a write to a closed pipe returns an error that exchange()
    // can handle.
    pthread_sigmask( SIG_BLOCK, &pipeSignal, &previous );

    const std::string cgiOutput = exchange( input[1], output[0], aBody );
    close( output[0] );

    timespec none{};
    // A failed write leaves SIGPIPE pending, and it would be delivered as soon as the old mask
    // returns. The zero timeout takes what is pending without waiting.
    while( sigtimedwait( &pipeSignal, nullptr, &none ) > 0 )
    {
    }

    pthread_sigmask( SIG_SETMASK, &previous, nullptr );

    int status = 0;
    // Done after the output has been read to its end, since a backend blocked on a full pipe would
    // not exit. The exit status is not looked at; the output decides the response.
    while( waitpid( pid, &status, 0 ) < 0 && errno == EINTR )
    {
    }

    RESPONSE response;
    size_t   headEnd = cgiOutput.find( "\r\n\r\n" );
    size_t   bodyStart = headEnd + 4;

    if( headEnd == std::string::npos )
    {
        // CGI programs may end header lines with a bare newline, so that form is tried second.
        // bodyStart is computed again because its first value came from npos.
        headEnd = cgiOutput.find( "\n\n" );
        bodyStart = headEnd + 2;
    }

    if( headEnd == std::string::npos )
    {
        // No header block was found, for instance because the program could not be started and
        // printed nothing.
        response.status = 500;
        response.reason = "Internal Server Error";
        response.body = cgiOutput;
        return response;
    }

    const std::string head = cgiOutput.substr( 0, headEnd );
    response.body = cgiOutput.substr( bodyStart );

    for( size_t at = 0; at <= head.size(); )
    {
        size_t end = head.find( '\n', at );

        if( end == std::string::npos )
            end = head.size();

        // Lines are split at the newline, and trim takes off the carriage return when there is
        // one.
        const std::string line = trim( head.substr( at, end - at ) );
        // After the last line this passes head.size(), which ends the loop.
        at = end + 1;

        const size_t colon = line.find( ':' );

        if( colon == std::string::npos )
            continue;

        const std::string name = trim( line.substr( 0, colon ) );
        const std::string value = trim( line.substr( colon + 1 ) );

        // CGI reports the status as a header: "Status: 404 Not Found" sets 404 and "Not Found" and
        // is not passed on as a header. Without it the response stays 200 OK.
        if( lower( name ) == "status" )
        {
            response.status = std::atoi( value.c_str() );
            const size_t space = value.find( ' ' );
            response.reason = space == std::string::npos ? "" : value.substr( space + 1 );
        }
        else
        {
            response.headers.emplace_back( name, value );
        }
    }

    return response;
}

} // namespace ostrel_test
