#pragma once
// Small shared vocabulary of the server: error values and recovery outcomes.

#include <string>

#include "veapi/workspace.pb.h"

namespace veapi::zvr
{
class ZvrResponse;
}

// What a recovery function found out about an interrupted earlier attempt.
enum ZVR_RECOVERY
{
    ZVR_RECOVERY_NOT_APPLIED = 0, // it did not take effect: run the handler again
    ZVR_RECOVERY_APPLIED = 1,     // it took effect: the reply is filled
    ZVR_RECOVERY_UNDECIDED = 2,   // cannot be told: the error is filled
};

// Success, with no message.
veapi::workspace::WorkspaceError ZvrOk();

// A failure with the given protocol code and text.
veapi::workspace::WorkspaceError ZvrError( veapi::workspace::ErrorCode code,
                                           const std::string&          message );

// A failure with a code and no message at all.
veapi::workspace::WorkspaceError ZvrErrorCode( veapi::workspace::ErrorCode code );

// Clears the reply's error and payload, then sets the error: how a failure
// replaces whatever a handler had written.
void ZvrFail( veapi::zvr::ZvrResponse& response, veapi::workspace::ErrorCode code,
              const std::string& message );
