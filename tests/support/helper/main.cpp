// A child program for tests that need "another process".
//
//   ostrel-test-helper flock <file> <ready-file>
//     takes an exclusive flock on <file>, creates <ready-file>, then holds the
//     lock until its standard input closes (or it is killed).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main( int argc, char** argv )
{
    if( argc >= 4 && std::strcmp( argv[1], "flock" ) == 0 )
    {
        int fd = open( argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0666 );
        if( fd < 0 || flock( fd, LOCK_EX ) != 0 )
        {
            std::perror( "flock" );
            return 1;
        }
        int r = open( argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600 );
        if( r >= 0 )
            close( r );
        char c;
        while( read( 0, &c, 1 ) > 0 )
        {
        }
        return 0;
    }
    std::fprintf( stderr, "usage: ostrel-test-helper flock <file> <ready-file>\n" );
    return 2;
}
