#pragma once
// The process's start-up options and its data folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The name the program's lines on standard error begin with.
constexpr const char* ZVR_PROGRAM_NAME = "ostrel-zvr-git";

struct ZVR_SERVER_OPTIONS
{
    std::string control; // nng address to listen on; empty when not given
    std::string events;  // nng address of the client's events socket
    std::string token;   // channel token; empty when the environment names none
    int32_t     parentPid = 0;
    bool        hasControl = false;
    // "--parent-pid" was given with a value that holds no number above 0.
    bool        parentPidUnusable = false;
    std::string parentPidText; // the value of the last "--parent-pid", as given
    bool        help = false;  // "--help" stood anywhere on the command line
    // Arguments skipped on their own: unknown words, an option name standing last.
    std::vector<std::string> skipped;
};

// Reads the command line and the token variable. Never fails: what is not
// understood is listed in `skipped` for the caller to name.
ZVR_SERVER_OPTIONS ZvrParseOptions( int argc, const char* const* argv );

// The text "--help" prints: the options, the environment variables and the
// exit codes, ending with a line end.
const char* ZvrUsage();

// The data folder of a backend, or an empty path when no root can be found.
// Nothing is created on disk.
std::filesystem::path ZvrDataDir( const std::string& backendId );
