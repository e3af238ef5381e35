#pragma once
// The lifecycle requests of the protocol, served through a lifecycle store.

#include "plugins/zvr/git/lifecycle/zvr_git_lifecycle.h"

class ZVR_BACKEND_SERVER;

// Registers the seven lifecycle requests with the server, each reaching the
// store only through `aHooks.withStore` (copied into every handler), and
// attaches the recoveries of the three journaled ones after their handlers.
void ZvrServeLifecycle( ZVR_BACKEND_SERVER& aServer, const ZVR_LIFECYCLE_HOOKS& aHooks );
