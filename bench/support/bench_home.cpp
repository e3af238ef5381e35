#include "bench/support/bench_home.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrel_bench
{

BENCH_HOME::BENCH_HOME( const char* prefix )
{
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
    std::error_code ec;
    std::filesystem::remove_all( m_root, ec );
}

} // namespace ostrel_bench
