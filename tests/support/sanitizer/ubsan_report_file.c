/* Linked into every program of an AddressSanitizer tree. Under GCC the
 * undefined-behaviour runtime is a library of its own beside the address
 * runtime, and there it writes its reports to standard error only, whatever
 * log_path says; a report from a program a test started (whose standard
 * error the test may keep to itself) would be lost. This hook, which that
 * runtime calls for every report, appends the report to the file
 * "$OSTREL_UBSAN_LOG.<pid>" as well, where the test script looks for it. */

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void __ubsan_get_current_report_data( const char** aKind, const char** aMessage, const char** aFile,
                                      unsigned* aLine, unsigned* aColumn, char** aAddress );

void __ubsan_on_report( void )
{
    const char* prefix = getenv( "OSTREL_UBSAN_LOG" );

    if( !prefix || !*prefix )
        return;

    const char* kind = "";
    const char* message = "";
    const char* file = "";
    unsigned    line = 0;
    unsigned    column = 0;
    char*       address = NULL;

    __ubsan_get_current_report_data( &kind, &message, &file, &line, &column, &address );

    char path[4096];
    snprintf( path, sizeof( path ), "%s.%ld", prefix, (long)getpid() );

    FILE* report = fopen( path, "a" );

    if( !report )
        return;

    fprintf( report, "%s:%u:%u: runtime error: %s [%s]\n", file ? file : "?", line, column,
             message ? message : "", kind ? kind : "" );
    fclose( report );
}
