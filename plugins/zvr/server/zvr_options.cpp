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
    const char* v = std::getenv( name );
    return v && *v ? v : nullptr;
}

// A number past the 32 bits of a process id saturates, as strtol does where
// long has 32 bits, rather than wrapping round to some other process.
int32_t readPid( const char* text )
{
    const long v = std::strtol( text, nullptr, 10 );
    return static_cast<int32_t>( std::clamp<long>( v, INT32_MIN, INT32_MAX ) );
}

} // namespace

ZVR_SERVER_OPTIONS ZvrParseOptions( int argc, const char* const* argv )
{
    ZVR_SERVER_OPTIONS options;
    for( int i = 1; i < argc; ++i )
    {
        const bool hasValue = i + 1 < argc;
        if( !hasValue )
            continue;
        if( std::strcmp( argv[i], "--control" ) == 0 )
            options.control = argv[++i];
        else if( std::strcmp( argv[i], "--events" ) == 0 )
            options.events = argv[++i];
        else if( std::strcmp( argv[i], "--parent-pid" ) == 0 )
            options.parentPid = readPid( argv[++i] );
    }
    if( const char* token = std::getenv( "OSTREL_ZVR_TOKEN" ) )
        options.token = token;
    options.hasControl = !options.control.empty();
    return options;
}

std::filesystem::path ZvrDataDir( const std::string& backendId )
{
    namespace fs = std::filesystem;
    const fs::path id = fs::u8path( backendId );
    if( const char* root = envValue( "OSTREL_ZVR_DATA_DIR" ) )
        return fs::path( root ) / id;
    if( const char* root = envValue( "LOCALAPPDATA" ) )
        return fs::path( root ) / "ostrel" / "zvr" / id;
    // The per-user local application data folder of this platform.
    if( const char* root = envValue( "XDG_DATA_HOME" ) )
        return fs::path( root ) / "ostrel" / "zvr" / id;
    if( const char* home = envValue( "HOME" ) )
        return fs::path( home ) / ".local" / "share" / "ostrel" / "zvr" / id;
    return {};
}
