/*
 * Formats a printf-style message into one string, puts a prefix before it and sends the line to
 * standard error. ZvrTrace and ZvrSay differ only in the prefix; both hand their argument list to
 * writeLine, which formats twice: once to learn the length, once to fill the string.
 */
#include "plugins/zvr/server/zvr_trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "plugins/zvr/server/zvr_options.h"

namespace
{

__attribute__( ( format( printf, 2, 0 ) ) ) void writeLine( const char* prefix, const char* format,
                                                            va_list arguments )
{
    // The first pass uses up the list it reads, so it gets a copy and leaves `arguments` for the
    // second.
    va_list measure;
    va_copy( measure, arguments );
    const int length = std::vsnprintf( nullptr, 0, format, measure );
    va_end( measure );

    std::string line = prefix;
    if( length > 0 )
    {
        const size_t start = line.size();
        // The extra byte holds the terminating null, which then becomes the newline: prefix of 12,
        // text "abc", size 16, newline at index 15.
        line.resize( start + static_cast<size_t>( length ) + 1 );
        std::vsnprintf( line.data() + start, static_cast<size_t>( length ) + 1, format, arguments );
        line.back() = '\n';
    }
    else
    {
        line += '\n';
    }

    // One write for the whole line, so that lines of several threads never mix.
    std::fwrite( line.data(), 1, line.size(), stderr );
}

} // namespace

void ZvrTrace( const char* format, ... )
{
    va_list arguments;
    va_start( arguments, format );
    writeLine( "ostrel-zvr: ", format, arguments );
    va_end( arguments );
}

void ZvrSay( const char* format, ... )
{
    const std::string prefix = std::string( ZVR_PROGRAM_NAME ) + ": ";
    va_list           arguments;
    va_start( arguments, format );
    writeLine( prefix.c_str(), format, arguments );
    va_end( arguments );
}
