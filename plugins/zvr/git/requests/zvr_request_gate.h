#pragma once
// What the session descriptor asks of a Hello: the session's journal scope
// and the sign-in challenge of its remote.

#include <optional>
#include <string>

#include "veapi/workspace.pb.h"
#include "veapi/zvr.pb.h"

// The journal scope of a session: "git-source:" + the canonical locator
// without a local root; "git:" + the working folder of the repository that
// holds the root (so every sub-folder shares it); else "git:" + the root
// with a separator appended.
std::string idempotencyScopeOf( const veapi::zvr::Hello& aHello );

// The credentials a session's remote asks for at Hello: none for a local
// remote or none at all; else the four fields with the realm and the user
// name of the URL.
std::optional<veapi::workspace::AuthChallenge> authChallengeOf( const veapi::zvr::Hello& aHello );
