#pragma once
// A small ZVR client: one request socket to a backend's control address.

#include <chrono>
#include <optional>
#include <string>

#include <google/protobuf/message.h>
#include <nng/nng.h>

#include "veapi/zvr.pb.h"

class ZVR_CLIENT
{
public:
    ZVR_CLIENT() = default;
    ~ZVR_CLIENT();
    ZVR_CLIENT( const ZVR_CLIENT& ) = delete;
    ZVR_CLIENT& operator=( const ZVR_CLIENT& ) = delete;

    // Dials the address, retrying until the backend listens or the wait is over.
    bool Connect( const std::string&        address,
                  std::chrono::milliseconds wait = std::chrono::seconds( 10 ) );

    void SetToken( std::string token ) { m_token = std::move( token ); }
    void SetTimeout( std::chrono::milliseconds timeout );

    // Wraps the request in an envelope and waits for the reply.
    std::optional<veapi::zvr::ZvrResponse> Call( const google::protobuf::Message& request,
                                                 const std::string&               requestId = {} );
    // Sends an envelope as it is.
    std::optional<veapi::zvr::ZvrResponse> CallEnvelope( const veapi::zvr::ZvrRequest& envelope );
    // Sends raw bytes and answers the raw reply.
    std::optional<std::string> CallRaw( const std::string& bytes );

    const std::string& LastError() const { return m_lastError; }

private:
    nng_socket  m_socket = NNG_SOCKET_INITIALIZER;
    bool        m_open = false;
    std::string m_token;
    std::string m_lastError;
};

// Reads a typed reply out of a response; nullopt when it holds another type.
template<typename REP>
std::optional<REP> ZvrReplyOf( const veapi::zvr::ZvrResponse& response )
{
    REP reply;
    if( !response.payload().UnpackTo( &reply ) )
        return std::nullopt;
    return reply;
}
