#pragma once
// The workspace backend over a git working tree.

#include <string>

#include "plugins/zvr/server/zvr_backend_server.h"

class ZVR_EVENT_PUBLISHER;

class ZVR_GIT_BACKEND
{
public:
    ZVR_GIT_BACKEND( ZVR_BACKEND_SERVER& server, ZVR_EVENT_PUBLISHER* publisher );
    ~ZVR_GIT_BACKEND();
    ZVR_GIT_BACKEND( const ZVR_GIT_BACKEND& ) = delete;
    ZVR_GIT_BACKEND& operator=( const ZVR_GIT_BACKEND& ) = delete;

    // Installs the request gate and the workspace's handlers on the server.
    void Register();

    static ZVR_BACKEND_DESCRIPTOR Descriptor();

    static constexpr const char* BACKEND_ID = "org.ostrel.zvr.git";

private:
    ZVR_BACKEND_SERVER&  m_server;
    ZVR_EVENT_PUBLISHER* m_publisher;
};

// The journal scope of a session: one per working tree, or per library source.
std::string ZvrGitIdempotencyScope( const veapi::zvr::Hello& hello );
