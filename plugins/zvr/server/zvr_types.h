#pragma once
// Small shared vocabulary of the server: error values and recovery outcomes.
//
// How a failure travels from a backend to the client, three ways, each with
// one meaning:
// - a WorkspaceError is the answer of everything a request reaches: code OK
//   (ZvrOk, told apart by ZvrIsOk) or a failure with its code and text, and
//   the git library's wording as detail when there is one;
// - an std::optional<WorkspaceError> is a check that may refuse: none lets
//   the request go on, a value is the refusal to answer;
// - a raised ZVR_OUTCOME_UNKNOWN says that an operation may or may not have
//   taken effect and nothing can tell which: the request ends as code 19
//   with the reason as detail, and the journal keeps its intent.
// Any other exception that leaves a handler is a fault of the program; it
// also ends as code 19 and leaves the intent in place.

#include <stdexcept>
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

// Whether the answer is a success (code OK).
bool ZvrIsOk( const veapi::workspace::WorkspaceError& aError );

// A failure with the given protocol code and text.
veapi::workspace::WorkspaceError ZvrError( veapi::workspace::ErrorCode code,
                                           const std::string&          message );

// A failure with a code and no message at all.
veapi::workspace::WorkspaceError ZvrErrorCode( veapi::workspace::ErrorCode code );

// Clears the reply's error and payload, then sets the error: how a failure
// replaces whatever a handler had written.
void ZvrFail( veapi::zvr::ZvrResponse& response, veapi::workspace::ErrorCode code,
              const std::string& message );

// Raised by a handler when what it did may or may not have taken effect and no
// code can tell the client which (a claim change the remote may have taken, a
// working file that could not be put back). The server answers it with code 19
// "Handler raised an exception" and the reason as detail, and traces the
// reason; a journaled request keeps its intent, so that a retry with the same
// idempotency id goes to the type's recovery.
class ZVR_OUTCOME_UNKNOWN : public std::runtime_error
{
public:
    explicit ZVR_OUTCOME_UNKNOWN( const std::string& aReason ) :
            std::runtime_error( aReason )
    {
    }
};
