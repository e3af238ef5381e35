#include "plugins/zvr/server/zvr_trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void ZvrTrace( const char* format, ... )
{
    va_list arguments;
    va_start( arguments, format );
    va_list measure;
    va_copy( measure, arguments );
    const int length = std::vsnprintf( nullptr, 0, format, measure );
    va_end( measure );

    std::string line = "ostrel-zvr: ";
    if( length > 0 )
    {
        const size_t start = line.size();
        line.resize( start + static_cast<size_t>( length ) + 1 );
        std::vsnprintf( line.data() + start, static_cast<size_t>( length ) + 1, format, arguments );
        line.back() = '\n';
    }
    else
    {
        line += '\n';
    }
    va_end( arguments );

    // One write for the whole line, so that lines of several threads never mix.
    std::fwrite( line.data(), 1, line.size(), stderr );
}
