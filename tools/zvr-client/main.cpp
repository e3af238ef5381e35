// zvr-client: talks to a running backend from the command line.
//
// Every command line is read whole before anything is sent, so that a typing
// error sends nothing. The commands then run in order on one connection;
// each request and its reply are printed, and the first reply whose code is
// not the expected one (OK unless --expect names another) ends the run.
//
// Exit codes: 0 every reply carried the expected code; 1 the backend could
// not be reached or gave no reply; 2 the command line is wrong (nothing was
// sent); 3 a reply carried another code.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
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

namespace fs = std::filesystem;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

enum EXIT_CODE
{
    EXIT_DONE = 0,
    EXIT_UNREACHABLE = 1,
    EXIT_USAGE = 2,
    EXIT_REFUSED = 3,
};

constexpr const char* USAGE =
        "usage: zvr-client [OPTIONS] --control ADDR COMMAND...\n"
        "       zvr-client --events ADDR watch\n"
        "       zvr-client --help\n"
        "\n"
        "Commands, sent in order on one connection:\n"
        "  hello                        bind the backend to the workspace (first, once per "
        "backend)\n"
        "  ping, caps                   check the connection, list the backend's capabilities\n"
        "  lock ITEM                    claim an item for editing\n"
        "  unlock ITEM                  give your claim back\n"
        "  unlock --force REASON ITEM   break whoever's claim it is, saying why\n"
        "  locks                        list the claims: item, holder, since (UTC), one a line\n"
        "  checkin ITEM COMMENT         commit the item in place\n"
        "  pending ID, cancel ID        ask about a change, cancel a request by its id\n"
        "  bye                          stop the backend\n"
        "  watch                        (with --events) acknowledge and print every event\n"
        "\n"
        "Options:\n"
        "  --control ADDR               the backend's control address\n"
        "  --events ADDR                the events address the backend dials (for watch)\n"
        "  --workspace-root DIR         the working tree (default: the one around the current\n"
        "                               folder)\n"
        "  --workspace-id ID            the workspace's id in hello (default: demo)\n"
        "  --author NAME --email ADDR   the person hello names\n"
        "  --brief                      each request and reply on one line\n"
        "  --expect CODE                the code every reply must carry (default: OK)\n"
        "  --help                       this text\n"
        "\n"
        "An ITEM is a path: relative to the current folder when that is inside the\n"
        "working tree, else relative to the working tree; an absolute path must lie\n"
        "inside it. The channel token comes from OSTREL_ZVR_TOKEN.\n"
        "\n"
        "Exit codes: 0 every reply carried the expected code; 1 the backend cannot be\n"
        "reached or gave no reply; 2 wrong command line, nothing sent; 3 a reply\n"
        "carried another code.\n";

// One command of the command line with its arguments.
struct COMMAND
{
    std::string              name;
    std::vector<std::string> args;
    bool                     force = false;
};

struct OPTIONS
{
    std::string          control;
    std::string          events;
    std::string          root;
    std::string          workspaceId = "demo";
    std::string          author;
    std::string          email;
    bool                 brief = false;
    bool                 help = false;
    ws::ErrorCode        expected = ws::OK;
    std::vector<COMMAND> commands;
};

int usageError( const std::string& aText )
{
    std::fprintf( stderr, "zvr-client: %s\n(zvr-client --help lists the commands)\n",
                  aText.c_str() );
    return EXIT_USAGE;
}

// The number of arguments each command takes; -1 for an unknown command.
int arityOf( const std::string& aName )
{
    static const std::pair<const char*, int> ARITIES[] = {
        { "hello", 0 }, { "ping", 0 },   { "caps", 0 },    { "bye", 0 },
        { "locks", 0 }, { "watch", 0 },  { "pending", 1 }, { "cancel", 1 },
        { "lock", 1 },  { "unlock", 1 }, { "checkin", 2 },
    };

    for( const auto& [name, arity] : ARITIES )
    {
        if( aName == name )
            return arity;
    }

    return -1;
}

// Reads the whole command line into `aOptions`; "" when it is sound, else
// the reason it is not.
std::string parseCommandLine( int argc, char** argv, OPTIONS& aOptions )
{
    for( int i = 1; i < argc; ++i )
    {
        const std::string a = argv[i];
        const bool        hasValue = i + 1 < argc;
        std::string*      value = a == "--control"          ? &aOptions.control
                                  : a == "--events"         ? &aOptions.events
                                  : a == "--workspace-root" ? &aOptions.root
                                  : a == "--workspace-id"   ? &aOptions.workspaceId
                                  : a == "--author"         ? &aOptions.author
                                  : a == "--email"          ? &aOptions.email
                                                            : nullptr;

        if( value || a == "--expect" )
        {
            if( !hasValue )
                return a + " needs a value";

            if( value )
                *value = argv[++i];
            else if( !ws::ErrorCode_Parse( argv[++i], &aOptions.expected ) )
                return std::string( "--expect names no error code: " ) + argv[i];

            continue;
        }

        if( a == "--brief" )
        {
            aOptions.brief = true;
            continue;
        }

        if( a == "--help" || a == "-h" )
        {
            aOptions.help = true;
            continue;
        }

        COMMAND   command{ a, {}, false };
        const int arity = arityOf( a );

        if( arity < 0 )
            return "unknown command or option: " + a;

        if( a == "unlock" && hasValue && std::string( argv[i + 1] ) == "--force" )
        {
            command.force = true;
            ++i;

            if( i + 2 >= argc )
                return "unlock --force needs a REASON and an ITEM";

            command.args.push_back( argv[++i] );
        }

        if( i + arity >= argc )
            return a + " needs " + std::to_string( arity ) + " argument"
                   + ( arity == 1 ? "" : "s" );

        for( int n = 0; n < arity; ++n )
            command.args.push_back( argv[++i] );

        aOptions.commands.push_back( std::move( command ) );
    }

    return "";
}


// --- Paths ------------------------------------------------------------------

// The path made absolute and free of "." and "..", its folders resolved
// through symbolic links; the last name is kept as written, so that a
// tracked link is named, not its target.
fs::path resolvedPath( const fs::path& aPath )
{
    const fs::path  normal = fs::absolute( aPath ).lexically_normal();
    std::error_code ec;

    if( !normal.has_filename() )
        return fs::weakly_canonical( normal, ec );

    const fs::path folder = fs::weakly_canonical( normal.parent_path(), ec );
    return ( ec ? normal.parent_path() : folder ) / normal.filename();
}

// The path below the root, or nullopt when it is not below it.
std::optional<std::string> below( const fs::path& aRoot, const fs::path& aPath )
{
    const fs::path relative = aPath.lexically_relative( aRoot );

    if( relative.empty() || relative == "." || *relative.begin() == ".." )
        return std::nullopt;

    return relative.generic_string();
}

// Turns an item as typed into the item id the backend knows: like git, a
// relative path is taken from the current folder when that is inside the
// working tree; from outside it, it already is the path inside the tree.
// Nullopt when the path points outside the working tree.
std::optional<std::string> itemIdOf( const std::string& aItem, const fs::path& aRoot )
{
    const fs::path root = resolvedPath( aRoot );
    const fs::path item = fs::path( aItem );

    if( item.is_absolute() )
        return below( root, resolvedPath( item ) );

    const fs::path here = resolvedPath( fs::current_path() );

    if( here != root && !below( root, here ) )
        return aItem;

    return below( root, resolvedPath( here / item ) );
}

// The working tree the folder is in, as git finds it: the nearest folder at
// or above it that holds ".git"; the folder itself when there is none.
fs::path workingTreeAround( const fs::path& aFolder )
{
    std::error_code ec;

    for( fs::path folder = aFolder; !folder.empty(); folder = folder.parent_path() )
    {
        if( fs::exists( folder / ".git", ec ) )
            return folder;

        if( folder == folder.root_path() )
            break;
    }

    return aFolder;
}


// Replaces every ITEM argument by its item id; "" when all are sound.
std::string resolveItems( OPTIONS& aOptions )
{
    for( COMMAND& command : aOptions.commands )
    {
        const bool named =
                command.name == "lock" || command.name == "unlock" || command.name == "checkin";

        if( !named )
            continue;

        // `unlock --force REASON ITEM` and `checkin ITEM COMMENT`.
        std::string&                     item = command.force ? command.args[1] : command.args[0];
        const std::optional<std::string> id = itemIdOf( item, aOptions.root );

        if( !id )
            return item + " is not inside the working tree " + aOptions.root;

        item = *id;
    }

    return "";
}


// --- Printing ---------------------------------------------------------------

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


// The code and the texts of an error: `CODE "message" (detail)`.
std::string errorText( const ws::WorkspaceError& error )
{
    std::string out = ws::ErrorCode_Name( error.code() );

    if( error.has_message() )
        out += " \"" + error.message() + "\"";

    if( !error.detail().empty() )
        out += " (" + error.detail() + ")";

    return out;
}


// "< " + the code, the texts of an error, and the typed reply on one line.
std::string briefReply( const zvr::ZvrResponse& response )
{
    std::string out = "< " + errorText( response.error() );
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


// Seconds since 1970 as UTC "YYYY-MM-DDTHH:MM:SSZ"; "-" when unknown.
std::string utcTime( int64_t aSeconds )
{
    if( aSeconds <= 0 )
        return "-";

    const std::time_t seconds = static_cast<std::time_t>( aSeconds );
    std::tm           utc{};
    char              out[32];

    if( !gmtime_r( &seconds, &utc )
        || !std::strftime( out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc ) )
        return "-";

    return out;
}


// One line per claim: item, holder and since, separated by tabs.
void printLocks( const zvr::ZvrResponse& aResponse )
{
    const std::optional<zvr::ListLocksReply> reply = ZvrReplyOf<zvr::ListLocksReply>( aResponse );

    if( !reply )
        return;

    for( const zvr::ItemLock& entry : reply->locks() )
    {
        const ws::LockInfo& lock = entry.lock();
        const std::string&  holder =
                lock.owner_display_name().empty() ? lock.owner_id() : lock.owner_display_name();
        std::cout << entry.item_id() << '\t' << holder << '\t'
                  << utcTime( lock.lock_timestamp_unix() ) << '\n';
    }
}


// --- Events -----------------------------------------------------------------

// Serves the events address as a client does: every event is acknowledged
// and printed. Returns only when the socket fails.
int watchEvents( const std::string& address )
{
    nng_socket socket = NNG_SOCKET_INITIALIZER;

    if( int rv = nng_rep0_open( &socket ); rv != 0 )
    {
        std::fprintf( stderr, "zvr-client: %s\n", nng_strerror( rv ) );
        return EXIT_UNREACHABLE;
    }

    if( int rv = nng_listen( socket, address.c_str(), nullptr, 0 ); rv != 0 )
    {
        std::fprintf( stderr, "zvr-client: cannot listen on %s: %s\n", address.c_str(),
                      nng_strerror( rv ) );
        nng_close( socket );
        return EXIT_UNREACHABLE;
    }

    for( ;; )
    {
        nng_msg* msg = nullptr;

        if( int rv = nng_recvmsg( socket, &msg, 0 ); rv != 0 )
        {
            std::fprintf( stderr, "zvr-client: %s\n", nng_strerror( rv ) );
            nng_close( socket );
            return EXIT_UNREACHABLE;
        }

        zvr::PublishEvent event;
        const bool        parsed =
                event.ParseFromArray( nng_msg_body( msg ), static_cast<int>( nng_msg_len( msg ) ) );
        nng_msg_free( msg );

        zvr::PublishEventAck ack;
        ack.set_channel_token( event.channel_token() );
        ack.set_seq( event.event().seq() );
        std::string bytes = ack.SerializeAsString();
        nng_send( socket, bytes.data(), bytes.size(), 0 );

        if( parsed )
            std::cout << "event " << text( event.event(), true ) << std::flush;
    }
}


// --- Requests ---------------------------------------------------------------

// `aDigits` random lower-case hexadecimal digits.
std::string randomHex( size_t aDigits )
{
    static std::random_device          device;
    static std::mt19937_64             engine( ( uint64_t( device() ) << 32 ) ^ device() );
    static constexpr char              HEX[] = "0123456789abcdef";
    std::uniform_int_distribution<int> digit( 0, 15 );
    std::string                        out;

    for( size_t i = 0; i < aDigits; ++i )
        out += HEX[digit( engine )];

    return out;
}


// Runs the commands on one connection, printing each request and reply.
class SESSION
{
public:
    explicit SESSION( const OPTIONS& aOptions ) :
            m_options( aOptions ),
            m_runId( randomHex( 8 ) )
    {
    }

    int Run()
    {
        const char* token = std::getenv( "OSTREL_ZVR_TOKEN" );
        m_tokenSet = token && *token;

        if( m_tokenSet )
            m_client.SetToken( token );

        if( !m_client.Connect( m_options.control ) )
        {
            std::fprintf( stderr, "zvr-client: cannot reach %s: %s\n", m_options.control.c_str(),
                          m_client.LastError().c_str() );
            return EXIT_UNREACHABLE;
        }

        for( const COMMAND& command : m_options.commands )
        {
            if( const int code = runCommand( command ); code != EXIT_DONE )
                return code;
        }

        return EXIT_DONE;
    }

private:
    int runCommand( const COMMAND& aCommand )
    {
        if( aCommand.name == "unlock" && aCommand.force )
            return forceUnlock( aCommand );

        std::unique_ptr<google::protobuf::Message> request = requestOf( aCommand );
        std::optional<zvr::ZvrResponse>            response;

        if( const int code = call( aCommand, *request, response ); code != EXIT_DONE )
            return code;

        if( aCommand.name == "locks" )
            printLocks( *response );

        return EXIT_DONE;
    }

    // Breaks the item's claim only as it stands now: the claim seen first is
    // sent along, so that one taken meanwhile by someone else is left alone.
    int forceUnlock( const COMMAND& aCommand )
    {
        const std::string&      item = aCommand.args[1];
        zvr::GetLockInfoRequest query;
        query.set_item_id( item );
        std::optional<zvr::ZvrResponse> response;

        if( const int code = call( aCommand, query, response, ws::OK ); code != EXIT_DONE )
            return code;

        const std::optional<zvr::GetLockInfoReply> seen =
                ZvrReplyOf<zvr::GetLockInfoReply>( *response );
        zvr::UnlockRequest unlock;
        unlock.set_item_id( item );
        unlock.set_idempotency_id( randomHex( 32 ) );
        unlock.set_force( true );
        unlock.set_reason( aCommand.args[0] );

        if( seen && seen->lock().is_locked() )
            *unlock.mutable_expected() = seen->lock();

        return call( aCommand, unlock, response );
    }

    std::unique_ptr<google::protobuf::Message> requestOf( const COMMAND& aCommand ) const
    {
        const std::string&              name = aCommand.name;
        const std::vector<std::string>& args = aCommand.args;

        if( name == "hello" )
        {
            auto hello = std::make_unique<zvr::Hello>();
            hello->mutable_protocol_version()->set_major( 1 );
            hello->mutable_workspace()->set_workspace_id( m_options.workspaceId );
            hello->mutable_workspace()->set_local_root( m_options.root );

            if( !m_options.author.empty() )
                hello->mutable_author()->set_display_name( m_options.author );

            if( !m_options.email.empty() )
                hello->mutable_author()->set_email( m_options.email );

            return hello;
        }

        if( name == "ping" )
            return std::make_unique<zvr::PingRequest>();

        if( name == "caps" )
            return std::make_unique<zvr::GetCapabilitiesRequest>();

        if( name == "bye" )
            return std::make_unique<zvr::ByeRequest>();

        if( name == "locks" )
            return std::make_unique<zvr::ListLocksRequest>();

        if( name == "pending" )
        {
            auto r = std::make_unique<zvr::GetPendingChangeRequest>();
            r->set_change_id( args[0] );
            return r;
        }

        if( name == "cancel" )
        {
            auto r = std::make_unique<zvr::CancelRequestRequest>();
            r->set_request_id( args[0] );
            return r;
        }

        // The requests that change something carry an idempotency id, so
        // that the backend's journal can tell a retry from a new request.
        if( name == "lock" )
        {
            auto r = std::make_unique<zvr::LockRequest>();
            r->set_item_id( args[0] );
            r->set_idempotency_id( randomHex( 32 ) );
            return r;
        }

        if( name == "unlock" )
        {
            auto r = std::make_unique<zvr::UnlockRequest>();
            r->set_item_id( args[0] );
            r->set_idempotency_id( randomHex( 32 ) );
            return r;
        }

        auto r = std::make_unique<zvr::CheckinRequest>();
        r->set_item_id( args[0] );
        r->set_comment( args[1] );
        r->set_idempotency_id( randomHex( 32 ) );
        return r;
    }

    // Sends one request and prints it and its reply. EXIT_DONE when the
    // reply carries the code expected of the run (or `aExpected`).
    int call( const COMMAND& aCommand, const google::protobuf::Message& aRequest,
              std::optional<zvr::ZvrResponse>& aResponse,
              std::optional<ws::ErrorCode>     aExpected = std::nullopt )
    {
        // Unique within the run and across runs, so that `cancel` from a
        // second client can name this request.
        const std::string id = "cli-" + m_runId + "-" + std::to_string( ++m_serial );
        const std::string shown = m_options.brief ? text( aRequest, true ) : std::string( "\n" );
        std::cout << "> " << aRequest.GetDescriptor()->full_name() << " (" << id << ")"
                  << ( shown == "\n" ? shown : " " + shown ) << std::flush;

        aResponse = m_client.Call( aRequest, id );

        if( !aResponse )
        {
            std::fprintf( stderr, "zvr-client: no reply: %s\n", m_client.LastError().c_str() );
            return EXIT_UNREACHABLE;
        }

        // The token is the channel's secret: show that it came back, not what it is.
        if( !aResponse->channel_token().empty() )
            aResponse->set_channel_token( "(the channel token)" );

        const bool summary = aCommand.name == "locks" && aResponse->error().code() == ws::OK;
        std::cout << ( summary           ? "< " + errorText( aResponse->error() ) + "\n"
                       : m_options.brief ? briefReply( *aResponse )
                                         : text( *aResponse ) )
                  << std::flush;

        return judge( aCommand, *aResponse, aExpected.value_or( m_options.expected ) );
    }

    int judge( const COMMAND& aCommand, const zvr::ZvrResponse& aResponse,
               ws::ErrorCode aExpected ) const
    {
        const ws::WorkspaceError& error = aResponse.error();

        if( error.code() == aExpected )
            return EXIT_DONE;

        std::string what = aCommand.name;

        for( const std::string& arg : aCommand.args )
            what += " " + arg;

        std::fprintf( stderr, "zvr-client: %s: %s\n", what.c_str(), errorText( error ).c_str() );

        if( aExpected != ws::OK )
            std::fprintf( stderr, "zvr-client: expected %s\n",
                          ws::ErrorCode_Name( aExpected ).c_str() );

        if( !m_tokenSet && error.code() == ws::PROTOCOL_ERROR
            && error.message() == "Channel token mismatch" )
            std::fprintf( stderr, "zvr-client: OSTREL_ZVR_TOKEN is not set; set it to the "
                                  "channel token the backend was started with\n" );

        return EXIT_REFUSED;
    }

    const OPTIONS&    m_options;
    const std::string m_runId;
    ZVR_CLIENT        m_client;
    bool              m_tokenSet = false;
    int               m_serial = 0;
};

} // namespace

int main( int argc, char** argv )
{
    OPTIONS options;

    if( const std::string error = parseCommandLine( argc, argv, options ); !error.empty() )
        return usageError( error );

    if( options.help )
    {
        std::fputs( USAGE, stdout );
        return EXIT_DONE;
    }

    const bool watching = options.commands.size() == 1 && options.commands[0].name == "watch";
    const bool anyWatch = std::any_of( options.commands.begin(), options.commands.end(),
                                       []( const COMMAND& c ) { return c.name == "watch"; } );

    if( anyWatch || !options.events.empty() )
    {
        if( !watching || options.events.empty() )
            return usageError( "watch takes --events ADDR and no other command" );

        return watchEvents( options.events );
    }

    if( options.control.empty() )
        return usageError( "--control ADDR is missing" );

    if( options.commands.empty() )
        return usageError( "no command given" );

    // The backend knows the working tree by its absolute path.
    options.root = fs::absolute( options.root.empty() ? workingTreeAround( fs::current_path() )
                                                      : fs::path( options.root ) )
                           .lexically_normal()
                           .string();

    if( options.root.size() > 1 && options.root.back() == '/' )
        options.root.pop_back();

    if( const std::string error = resolveItems( options ); !error.empty() )
        return usageError( error );

    SESSION session( options );
    return session.Run();
}
