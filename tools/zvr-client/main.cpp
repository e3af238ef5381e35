// zvr-client: talks to a running backend from the command line.
//
//   zvr-client --control ADDR [--workspace-root DIR] [--workspace-id ID] COMMAND...
//
// Commands, run in order: hello, ping, caps, pending ID, cancel ID, bye.
// The channel token comes from OSTREL_ZVR_TOKEN. Each reply is printed in
// protobuf text form.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "tools/zvr-client/zvr_client.h"

namespace
{

void usage()
{
    std::fprintf( stderr,
                  "usage: zvr-client --control ADDR [--workspace-root DIR] [--workspace-id ID] "
                  "COMMAND...\n"
                  "commands: hello, ping, caps, pending ID, cancel ID, bye\n" );
}

// The reply's payload is shown as the typed reply it packs, not as raw bytes.
std::string text( const google::protobuf::Message& m )
{
    google::protobuf::TextFormat::Printer printer;
    printer.SetExpandAny( true );
    std::string out;
    printer.PrintToString( m, &out );
    return out;
}

} // namespace

int main( int argc, char** argv )
{
    std::string              control, root, workspaceId = "demo";
    std::vector<std::string> commands;
    for( int i = 1; i < argc; ++i )
    {
        std::string a = argv[i];
        if( a == "--control" && i + 1 < argc )
            control = argv[++i];
        else if( a == "--workspace-root" && i + 1 < argc )
            root = argv[++i];
        else if( a == "--workspace-id" && i + 1 < argc )
            workspaceId = argv[++i];
        else
            commands.push_back( a );
    }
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
        std::cout << "> " << request->GetDescriptor()->full_name() << " (" << id << ")\n";
        auto response = client.Call( *request, id );
        if( !response )
        {
            std::fprintf( stderr, "zvr-client: no reply: %s\n", client.LastError().c_str() );
            return 1;
        }
        // The token is the channel's secret: show that it came back, not what it is.
        if( !response->channel_token().empty() )
            response->set_channel_token( "(the channel token)" );
        std::cout << text( *response ) << std::flush;
    }
    return 0;
}
