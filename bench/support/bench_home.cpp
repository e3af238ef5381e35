/*
 * Gives a benchmark a throwaway folder with a git identity of its own, and runs shell commands for
 * it. The environment changes hold for the whole process, so commands started after the
 * constructor inherit them. The destructor deletes the folder but leaves the variables as set.
 */
#include "bench/support/bench_home.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrel_bench
{

BENCH_HOME::BENCH_HOME( const char* prefix )
{
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
    std::string pattern = std::string( "/tmp/" ) + prefix + "-XXXXXX";
    m_root = mkdtemp( pattern.data() );
    const std::filesystem::path home = m_root / "home";
    std::filesystem::create_directories( home );
    setenv( "HOME", home.c_str(), 1 );
    setenv( "XDG_CONFIG_HOME", home.c_str(), 1 );
    setenv( "GIT_CONFIG_NOSYSTEM", "1", 1 );
    unsetenv( "SSH_AUTH_SOCK" );
    std::ofstream( home / ".gitconfig" )
            << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n";
}

BENCH_HOME::~BENCH_HOME()
{
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all( m_root, ec );
}


std::string RunCommand( const std::string& aCommand, const std::string& aInput )
{
    std::string out;

    // A popen pipe goes one way: with input, the command's output is not captured and the result
    // is empty.
    if( !aInput.empty() )
    {
        FILE* pipe = popen( aCommand.c_str(), "w" );
        fwrite( aInput.data(), 1, aInput.size(), pipe );
        pclose( pipe );
        return out;
    }

    FILE* pipe = popen( aCommand.c_str(), "r" );
    char  buffer[65536];

    for( size_t n; ( n = fread( buffer, 1, sizeof( buffer ), pipe ) ) > 0; )
        out.append( buffer, n );

    pclose( pipe );
    return out;
}

} // namespace ostrel_bench
