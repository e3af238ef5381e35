#pragma once
// The lifecycle store of the workspace and the serving of the lifecycle
// requests. In this form it announces the built-in states and serves no
// request yet: releases, state moves and baselines come with the workspace
// records, and until then their requests answer as unsupported.

#include <functional>
#include <vector>

#include "veapi/workspace.pb.h"

class ZVR_BACKEND_SERVER;
class ZVR_GIT_BACKEND;

// What a lifecycle request works on; the git store implements it.
class ZVR_LIFECYCLE_STORE
{
public:
    virtual ~ZVR_LIFECYCLE_STORE() = default;
};

// How the lifecycle requests reach the store: `withStore` runs a function on
// it under the workspace's repository mutex.
struct ZVR_LIFECYCLE_HOOKS
{
    std::function<veapi::workspace::WorkspaceError(
            const std::function<veapi::workspace::WorkspaceError( ZVR_LIFECYCLE_STORE& )>& )>
            withStore;
};

class ZVR_GIT_LIFECYCLE : public ZVR_LIFECYCLE_STORE
{
public:
    explicit ZVR_GIT_LIFECYCLE( ZVR_GIT_BACKEND* aBackend );
    ZVR_GIT_LIFECYCLE( const ZVR_GIT_LIFECYCLE& ) = delete;
    ZVR_GIT_LIFECYCLE& operator=( const ZVR_GIT_LIFECYCLE& ) = delete;

    // The built-in lifecycle states in their order.
    static std::vector<veapi::workspace::CustomState> CustomStates();

private:
    ZVR_GIT_BACKEND* m_backend;
};

// The three built-in states, newly made: "released", "not_for_new_designs",
// "obsolete".
std::vector<veapi::workspace::CustomState> ZvrBuiltInStates();

// Registers the lifecycle requests that are served; every handler reaches
// the store only through the hooks.
void ZvrServeLifecycle( ZVR_BACKEND_SERVER& aServer, const ZVR_LIFECYCLE_HOOKS& aHooks );
