#pragma once
// The workspace's door to its remote. In this form it holds nothing yet:
// sign-in credentials, host-key trust and the transfers that the claims
// store, the lifecycle store and the team libraries run through it come
// with the workspace's remote access.

class ZVR_GIT_REMOTE
{
public:
    ZVR_GIT_REMOTE() = default;
    ZVR_GIT_REMOTE( const ZVR_GIT_REMOTE& ) = delete;
    ZVR_GIT_REMOTE& operator=( const ZVR_GIT_REMOTE& ) = delete;
};
