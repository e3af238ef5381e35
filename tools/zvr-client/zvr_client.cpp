/*
 * Carries protobuf requests to a ZVR backend over one nng request socket and hands back the
 * replies. Connect has to succeed first, since it opens the socket; Call then wraps a message,
 * CallEnvelope serializes and parses, and CallRaw does the exchange. A failed step yields false or
 * nullopt and leaves its reason in m_lastError, which a later success does not clear.
 */
#include "tools/zvr-client/zvr_client.h"

#include <nng/protocol/reqrep0/req.h>

#include <thread>

ZVR_CLIENT::~ZVR_CLIENT()
{
    if( m_open )
        nng_close( m_socket );
}

bool ZVR_CLIENT::Connect( const std::string& address, std::chrono::milliseconds wait )
{
    // A repeated Connect, also after a failed dial, keeps the open socket and its current
    // timeouts.
    if( !m_open )
    {
        if( int rv = nng_req0_open( &m_socket ); rv != 0 )
        {
            m_lastError = nng_strerror( rv );
            return false;
        }
        m_open = true;
        // Replies may be as large as the protocol allows (16 MiB).
        nng_socket_set_size( m_socket, NNG_OPT_RECVMAXSZ, 0 );
        // A request that a worker never answers must not be sent again behind its back.
        nng_socket_set_ms( m_socket, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE );
        SetTimeout( std::chrono::seconds( 30 ) );
    }
    const auto end = std::chrono::steady_clock::now() + wait;
    for( ;; )
    {
        // Without flags the dial waits for the connection attempt, so a backend that isn't
        // listening yet shows up here as an error. The deadline is checked afterwards, so even a
        // wait of 0 dials once.
        int rv = nng_dial( m_socket, address.c_str(), nullptr, 0 );
        if( rv == 0 )
            return true;
        m_lastError = nng_strerror( rv );
        if( std::chrono::steady_clock::now() >= end )
            return false;
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
}

void ZVR_CLIENT::SetTimeout( std::chrono::milliseconds timeout )
{
    // Needs an open socket, and the first Connect sets 30 s, so call this after it. Sending and
    // receiving are limited separately: at 30 s, one call can block for nearly 60 s.
    nng_socket_set_ms( m_socket, NNG_OPT_RECVTIMEO, static_cast<nng_duration>( timeout.count() ) );
    nng_socket_set_ms( m_socket, NNG_OPT_SENDTIMEO, static_cast<nng_duration>( timeout.count() ) );
}

std::optional<veapi::zvr::ZvrResponse> ZVR_CLIENT::Call( const google::protobuf::Message& request,
                                                         const std::string& requestId )
{
    veapi::zvr::ZvrRequest envelope;
    envelope.set_request_id( requestId );
    envelope.set_channel_token( m_token );
    envelope.mutable_payload()->PackFrom( request );
    return CallEnvelope( envelope );
}

std::optional<veapi::zvr::ZvrResponse>
ZVR_CLIENT::CallEnvelope( const veapi::zvr::ZvrRequest& envelope )
{
    auto raw = CallRaw( envelope.SerializeAsString() );
    if( !raw )
        return std::nullopt;
    veapi::zvr::ZvrResponse response;
    if( !response.ParseFromString( *raw ) )
    {
        m_lastError = "the reply is not a ZvrResponse";
        return std::nullopt;
    }
    return response;
}

std::optional<std::string> ZVR_CLIENT::CallRaw( const std::string& bytes )
{
    // Without NNG_FLAG_ALLOC nng copies the bytes and doesn't modify them, which makes the
    // const_cast acceptable.
    if( int rv = nng_send( m_socket, const_cast<char*>( bytes.data() ), bytes.size(), 0 ); rv != 0 )
    {
        m_lastError = nng_strerror( rv );
        return std::nullopt;
    }
    char*  buf = nullptr;
    size_t len = 0;
    if( int rv = nng_recv( m_socket, &buf, &len, NNG_FLAG_ALLOC ); rv != 0 )
    {
        m_lastError = nng_strerror( rv );
        return std::nullopt;
    }
    // The explicit length keeps zero bytes in the binary reply. nng allocated the buffer, so it
    // goes back through nng_free with the same length.
    std::string out( buf, len );
    nng_free( buf, len );
    return out;
}
