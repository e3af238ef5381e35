/*
 * Builds and tests WorkspaceError values. ZvrFail takes its error from ZvrError, which adds the
 * text to what ZvrErrorCode made, so a failure starts as a fresh message each time.
 */
#include "plugins/zvr/server/zvr_types.h"

#include "veapi/zvr.pb.h"

using veapi::workspace::WorkspaceError;

WorkspaceError ZvrOk()
{
    WorkspaceError e;
    e.set_code( veapi::workspace::OK );
    return e;
}

bool ZvrIsOk( const WorkspaceError& aError )
{
    return aError.code() == veapi::workspace::OK;
}

WorkspaceError ZvrError( veapi::workspace::ErrorCode code, const std::string& message )
{
    WorkspaceError e = ZvrErrorCode( code );
    e.set_message( message );
    return e;
}

WorkspaceError ZvrErrorCode( veapi::workspace::ErrorCode code )
{
    WorkspaceError e;
    e.set_code( code );
    return e;
}

void ZvrFail( veapi::zvr::ZvrResponse& response, veapi::workspace::ErrorCode code,
              const std::string& message )
{
    response.clear_error();
    // Other fields of the response are not touched here and keep what was set on them.
    response.clear_payload();
    *response.mutable_error() = ZvrError( code, message );
}
