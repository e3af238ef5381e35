/*
 * Turns the command line and environment into start-up settings and finds the folder for a
 * backend's data. Parsing reports nothing itself: it fills fields and flags, from which the
 * server's run method prints warnings or chooses an exit code. The data folder is looked up
 * separately, once the backend's id is known.
 */
#include "plugins/zvr/server/zvr_options.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// An environment value that is set and not empty.
const char* envValue( const char* name )
{
    // A variable set to an empty string counts as unset, so ZvrDataDir moves on to its next
    // choice.
    const char* v = std::getenv( name );
    return v && *v ? v : nullptr;
}

// A number past the 32 bits of a process id saturates, as strtol does where
// long has 32 bits, rather than wrapping round to some other process.
int32_t readPid( const char* text )
{
    const long v = std::strtol( text, nullptr, 10 );
    // Where long has 64 bits, 4294967297 becomes 2147483647; a plain cast would give 1, which is a
    // real process.
    return static_cast<int32_t>( std::clamp<long>( v, INT32_MIN, INT32_MAX ) );
}

// True when strtol finds no digits in the text.
bool holdsNoNumber( const char* text )
{
    char* end = nullptr;
    std::strtol( text, &end, 10 );
    // "12x" holds a number, 12, while "x12" and an empty text hold none.
    return end == text;
}

} // namespace

ZVR_SERVER_OPTIONS ZvrParseOptions( int argc, const char* const* argv )
{
    ZVR_SERVER_OPTIONS options;
    for( int i = 1; i < argc; ++i )
    {
        // An option name in last place has no value and ends up in skipped. Otherwise the next
        // word is taken whatever it looks like: "--control --events x" makes "--events" the
        // control address and skips "x".
        const bool hasValue = i + 1 < argc;
        if( std::strcmp( argv[i], "--help" ) == 0 )
            options.help = true;
        else if( hasValue && std::strcmp( argv[i], "--control" ) == 0 )
            options.control = argv[++i];
        else if( hasValue && std::strcmp( argv[i], "--events" ) == 0 )
            options.events = argv[++i];
        else if( hasValue && std::strcmp( argv[i], "--parent-pid" ) == 0 )
        {
            // The three fields are set together, so the last occurrence wins entirely: "abc"
            // followed by 42 leaves 42 and no warning flag.
            options.parentPidText = argv[++i];
            options.parentPid = readPid( argv[i] );
            options.parentPidUnusable = holdsNoNumber( argv[i] ) || options.parentPid <= 0;
        }
        else
            options.skipped.emplace_back( argv[i] );
    }
    if( const char* token = std::getenv( "OSTREL_ZVR_TOKEN" ) )
        options.token = token;
    // An empty address given explicitly is treated as no address.
    options.hasControl = !options.control.empty();
    return options;
}

const char* ZvrUsage()
{
    // The exit codes listed here are those Run and startServing return, so they have to change
    // together.
    return "usage: ostrel-zvr-git --control ADDRESS --events ADDRESS [--parent-pid PID]\n"
           "\n"
           "Serves one workspace over the ZVR protocol.\n"
           "\n"
           "options:\n"
           "  --control ADDRESS   nng address to listen on for requests (ipc:// or tcp://)\n"
           "  --events ADDRESS    nng address of the client's events socket, dialled\n"
           "  --parent-pid PID    stop when this process ends\n"
           "  --help              print this text and exit\n"
           "Other arguments are skipped, each named in a warning.\n"
           "\n"
           "environment:\n"
           "  OSTREL_ZVR_TOKEN     channel token every request must carry\n"
           "  OSTREL_ZVR_DATA_DIR  data folder root; else LOCALAPPDATA/ostrel/zvr,\n"
           "                       XDG_DATA_HOME/ostrel/zvr or HOME/.local/share/ostrel/zvr\n"
           "\n"
           "exit codes:\n"
           "  0  stopped in order, or the watched parent had already ended\n"
           "  2  no control address\n"
           "  3  no data folder, or the events or control address cannot be used\n";
}

std::filesystem::path ZvrDataDir( const std::string& backendId )
{
    namespace fs = std::filesystem;
    const fs::path id = fs::u8path( backendId );
    // The program's own variable names the root directly, so only the id is added; the general
    // folders below get "ostrel/zvr" in between. With just HOME=/home/u, the id "b1" gives
    // /home/u/.local/share/ostrel/zvr/b1.
    if( const char* root = envValue( "OSTREL_ZVR_DATA_DIR" ) )
        return fs::path( root ) / id;
    if( const char* root = envValue( "LOCALAPPDATA" ) )
        return fs::path( root ) / "ostrel" / "zvr" / id;
    // The per-user local application data folder of this platform.
    if( const char* root = envValue( "XDG_DATA_HOME" ) )
        return fs::path( root ) / "ostrel" / "zvr" / id;
    if( const char* home = envValue( "HOME" ) )
        return fs::path( home ) / ".local" / "share" / "ostrel" / "zvr" / id;
    // startServing tests for this empty path and gives up with exit code 3.
    return {};
}
