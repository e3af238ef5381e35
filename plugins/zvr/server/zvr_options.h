#pragma once
// The process's start-up options and its data folder.

#include <cstdint>
#include <filesystem>
#include <string>

struct ZVR_SERVER_OPTIONS
{
    std::string control; // nng address to listen on; empty when not given
    std::string events;  // nng address of the client's events socket
    std::string token;   // channel token; empty when the environment names none
    int32_t     parentPid = 0;
    bool        hasControl = false;
};

ZVR_SERVER_OPTIONS ZvrParseOptions( int argc, const char* const* argv );

// The data folder of a backend, or an empty path when no root can be found.
// Nothing is created on disk.
std::filesystem::path ZvrDataDir( const std::string& backendId );
