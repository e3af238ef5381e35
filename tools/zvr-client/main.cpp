// zvr-client: talks to a running backend from the command line.
//
//   zvr-client --control ADDR [--workspace-root DIR] [--workspace-id ID]
//              [--brief] [--expect CODE] COMMAND...
//   zvr-client --events ADDR watch
//
// Commands, run in order: hello, ping, caps, pending ID, cancel ID, lock ITEM,
// unlock ITEM, checkin ITEM COMMENT, bye. The channel token comes from
// OSTREL_ZVR_TOKEN. Each request and reply is printed in protobuf text form,
// on one line each with --brief. With --expect (an error code name such as
// OK or LOCKED_BY_OTHER) the client stops with exit code 3 at the first reply
// that carries another code. `watch` listens on the events address the
// backend dials, acknowledges every event and prints it on one line, until
// it is stopped.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include "tools/zvr-client/zvr_client.h"
#include "veapi/workspace_requests.pb.h"

namespace
{

void usage()
{
    std::fprintf( stderr,
                  "usage: zvr-client --control ADDR [--workspace-root DIR] [--workspace-id ID] "
                  "[--brief] [--expect CODE] COMMAND...\n"
                  "       zvr-client --events ADDR watch\n"
                  "commands: hello, ping, caps, pending ID, cancel ID, lock ITEM, unlock ITEM, "
                  "checkin ITEM COMMENT, bye\n" );
}

// The reply's payload is shown as the typed reply it packs, not as raw bytes.
std::string text( const google::protobuf::Message& m, bool brief = false )
{
    google::protobuf::TextFormat::Printer printer;
    printer.SetExpandAny( true );
    printer.SetSingleLineMode( brief );
    std::string out;
    printer.PrintToString( m, &out );

    if( brief )
    {
        while( !out.empty() && out.back() == ' ' )
            out.pop_back();

        out += "\n";
    }

    return out;
}


// "< " + the code, the texts of an error, and the typed reply on one line.
std::string briefReply( const veapi::zvr::ZvrResponse& response )
{
    const veapi::workspace::WorkspaceError& error = response.error();
    std::string out = "< " + veapi::workspace::ErrorCode_Name( error.code() );

    if( error.has_message() )
        out += " \"" + error.message() + "\"";

    if( !error.detail().empty() )
        out += " (" + error.detail() + ")";

    std::string typeName = response.payload().type_url();
    typeName = typeName.substr( typeName.rfind( '/' ) + 1 );
    const google::protobuf::Descriptor* type =
            google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName( typeName );

    if( type )
    {
        std::unique_ptr<google::protobuf::Message> reply(
                google::protobuf::MessageFactory::generated_factory()
                        ->GetPrototype( type )
                        ->New() );

        if( reply->ParseFromString( response.payload().value() ) )
            out += " " + type->name() + " { " + text( *reply, true );
        else
            out += "\n";

        if( out.back() == '\n' )
            out.pop_back();

        out += out.ends_with( "{ " ) ? "}" : " }";
    }

    return out + "\n";
}

// Serves the events address as a client does: every event is acknowledged
// and printed. Returns only when the socket fails.
int watchEvents( const std::string& address )
{
    nng_socket socket = NNG_SOCKET_INITIALIZER;

    if( int rv = nng_rep0_open( &socket ); rv != 0 )
    {
        std::fprintf( stderr, "zvr-client: %s\n", nng_strerror( rv ) );
        return 1;
    }

    if( int rv = nng_listen( socket, address.c_str(), nullptr, 0 ); rv != 0 )
    {
        std::fprintf( stderr, "zvr-client: cannot listen on %s: %s\n", address.c_str(),
                      nng_strerror( rv ) );
        nng_close( socket );
        return 1;
    }

    for( ;; )
    {
        nng_msg* msg = nullptr;

        if( int rv = nng_recvmsg( socket, &msg, 0 ); rv != 0 )
        {
            std::fprintf( stderr, "zvr-client: %s\n", nng_strerror( rv ) );
            nng_close( socket );
            return 1;
        }

        veapi::zvr::PublishEvent event;
        const bool               parsed =
                event.ParseFromArray( nng_msg_body( msg ), static_cast<int>( nng_msg_len( msg ) ) );
        nng_msg_free( msg );

        veapi::zvr::PublishEventAck ack;
        ack.set_channel_token( event.channel_token() );
        ack.set_seq( event.event().seq() );
        std::string bytes = ack.SerializeAsString();
        nng_send( socket, bytes.data(), bytes.size(), 0 );

        if( parsed )
            std::cout << "event " << text( event.event(), true ) << std::flush;
    }
}

} // namespace

int main( int argc, char** argv )
{
    std::string                                control, events, root, workspaceId = "demo";
    std::optional<veapi::workspace::ErrorCode> expected;
    bool                                       brief = false;
    std::vector<std::string>                   commands;
    for( int i = 1; i < argc; ++i )
    {
        std::string a = argv[i];
        if( a == "--control" && i + 1 < argc )
            control = argv[++i];
        else if( a == "--workspace-root" && i + 1 < argc )
            root = argv[++i];
        else if( a == "--workspace-id" && i + 1 < argc )
            workspaceId = argv[++i];
        else if( a == "--events" && i + 1 < argc )
            events = argv[++i];
        else if( a == "--brief" )
            brief = true;
        else if( a == "--expect" && i + 1 < argc )
        {
            veapi::workspace::ErrorCode code;

            if( !veapi::workspace::ErrorCode_Parse( argv[++i], &code ) )
            {
                usage();
                return 2;
            }

            expected = code;
        }
        else
            commands.push_back( a );
    }
    if( !events.empty() && commands == std::vector<std::string>{ "watch" } )
        return watchEvents( events );

    if( control.empty() || commands.empty() )
    {
        usage();
        return 2;
    }
    if( root.empty() )
        root = std::filesystem::current_path().string();

    ZVR_CLIENT client;
    if( const char* token = std::getenv( "OSTREL_ZVR_TOKEN" ) )
        client.SetToken( token );
    if( !client.Connect( control ) )
    {
        std::fprintf( stderr, "zvr-client: cannot reach %s: %s\n", control.c_str(),
                      client.LastError().c_str() );
        return 1;
    }

    int serial = 0;
    for( size_t i = 0; i < commands.size(); ++i )
    {
        const std::string&                         c = commands[i];
        std::unique_ptr<google::protobuf::Message> request;
        if( c == "hello" )
        {
            auto hello = std::make_unique<veapi::zvr::Hello>();
            hello->mutable_protocol_version()->set_major( 1 );
            hello->mutable_workspace()->set_workspace_id( workspaceId );
            hello->mutable_workspace()->set_local_root( root );
            request = std::move( hello );
        }
        else if( c == "ping" )
        {
            request = std::make_unique<veapi::zvr::PingRequest>();
        }
        else if( c == "caps" )
        {
            request = std::make_unique<veapi::zvr::GetCapabilitiesRequest>();
        }
        else if( c == "lock" && i + 1 < commands.size() )
        {
            auto r = std::make_unique<veapi::zvr::LockRequest>();
            r->set_item_id( commands[++i] );
            request = std::move( r );
        }
        else if( c == "unlock" && i + 1 < commands.size() )
        {
            auto r = std::make_unique<veapi::zvr::UnlockRequest>();
            r->set_item_id( commands[++i] );
            request = std::move( r );
        }
        else if( c == "checkin" && i + 2 < commands.size() )
        {
            auto r = std::make_unique<veapi::zvr::CheckinRequest>();
            r->set_item_id( commands[++i] );
            r->set_comment( commands[++i] );
            request = std::move( r );
        }
        else if( c == "bye" )
        {
            request = std::make_unique<veapi::zvr::ByeRequest>();
        }
        else if( c == "pending" && i + 1 < commands.size() )
        {
            auto r = std::make_unique<veapi::zvr::GetPendingChangeRequest>();
            r->set_change_id( commands[++i] );
            request = std::move( r );
        }
        else if( c == "cancel" && i + 1 < commands.size() )
        {
            auto r = std::make_unique<veapi::zvr::CancelRequestRequest>();
            r->set_request_id( commands[++i] );
            request = std::move( r );
        }
        else
        {
            usage();
            return 2;
        }
        const std::string id = "cli-" + std::to_string( ++serial );
        const std::string shown = brief ? text( *request, true ) : std::string( "\n" );
        std::cout << "> " << request->GetDescriptor()->full_name() << " (" << id << ")"
                  << ( shown == "\n" ? shown : " " + shown );
        auto response = client.Call( *request, id );
        if( !response )
        {
            std::fprintf( stderr, "zvr-client: no reply: %s\n", client.LastError().c_str() );
            return 1;
        }
        // The token is the channel's secret: show that it came back, not what it is.
        if( !response->channel_token().empty() )
            response->set_channel_token( "(the channel token)" );
        std::cout << ( brief ? briefReply( *response ) : text( *response ) ) << std::flush;

        if( expected && response->error().code() != *expected )
        {
            std::fprintf( stderr, "zvr-client: expected %s, got %s\n",
                          veapi::workspace::ErrorCode_Name( *expected ).c_str(),
                          veapi::workspace::ErrorCode_Name( response->error().code() ).c_str() );
            return 3;
        }
    }
    return 0;
}
