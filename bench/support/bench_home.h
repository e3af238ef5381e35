#pragma once
// A private temporary root for a benchmark's repositories, with a home folder
// of its own so that no developer configuration is read.

#include <filesystem>
#include <string>

namespace ostrel_bench
{

class BENCH_HOME
{
public:
    // Makes /tmp/<prefix>-XXXXXX with "home" inside (git identity "Bench")
    // and points HOME, XDG_CONFIG_HOME and git's system configuration at it.
    explicit BENCH_HOME( const char* prefix );
    ~BENCH_HOME();
    BENCH_HOME( const BENCH_HOME& ) = delete;
    BENCH_HOME& operator=( const BENCH_HOME& ) = delete;

    const std::filesystem::path& Root() const { return m_root; }

private:
    std::filesystem::path m_root;
};

// Runs a shell command, feeding it the input when there is one, else reading
// all it prints.
std::string RunCommand( const std::string& aCommand, const std::string& aInput = {} );

} // namespace ostrel_bench
