// Sign-in, connection checks and host-key trust. None of the three takes the
// repository mutex: they reach the remote through the timed check alone and
// tell the poller what the server's answer means for polling.

#include <chrono>
#include <filesystem>
#include <system_error>

#include <wx/string.h>

#include "common/git/vegit_failure.h"
#include "common/git/vegit_remote_url.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/shared/zvr_paths.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;

namespace
{

constexpr std::chrono::milliseconds CHECK_LIMIT{ 5000 };


// An address of a server, not a folder on this machine.
bool isRemoteUrl( const std::string& aText )
{
    return !aText.empty()
           && VEGIT::ParseRemoteURL( wxString::FromUTF8( aText ) ).kind != VEGIT::GIT_CONN_LOCAL;
}


WorkspaceError checkLocalPath( const std::string& aPath )
{
    std::error_code       ec;
    const fs::file_status status = fs::status( ZvrNativePath( aPath ), ec );

    if( status.type() == fs::file_type::not_found )
        return ZvrError(
                veapi::workspace::REMOTE_UNREACHABLE,
                std::string( VEGIT::NoRepositoryAt( wxString::FromUTF8( aPath ) ).utf8_str() ) );

    if( ec )
        return ZvrError( veapi::workspace::REMOTE_UNREACHABLE, aPath + ": " + ec.message() );

    return ZvrOk();
}

} // namespace


std::string ZVR_GIT_BACKEND::remoteToCheck() const
{
    const veapi::zvr::Hello hello = server.SessionHello();

    if( !hello.workspace().locator().empty() )
        return hello.workspace().locator();

    if( hello.workspace().local_root().empty() )
        return std::string();

    ZVR_GIT_REPO rootRepo;
    return rootRepo.Open( ZvrNativePath( hello.workspace().local_root() ) ) ? rootRepo.RemoteUrl()
                                                                            : std::string();
}


WorkspaceError ZVR_GIT_BACKEND::checkRemote()
{
    const std::string url = remoteToCheck();

    if( url.empty() )
        return ZvrOk();

    if( ( url.size() >= 3 && url.find( "://" ) != std::string::npos ) || isRemoteUrl( url ) )
        return remote.CheckWithin( url, CHECK_LIMIT );

    return checkLocalPath( url );
}


void ZVR_GIT_BACKEND::tellPoller( const WorkspaceError& aResult, bool aWakeWhenSilent )
{
    switch( ZvrPollFromError( aResult ) )
    {
        case ZVR_POLL_ANSWERED:
            // Read and cleared by the next look at the claims, which then
            // asks the remote again instead of repeating an old failure.
            answeredAgain.store( true );
            poller->Wake();
            break;

        case ZVR_POLL_SILENT:
            if( aWakeWhenSilent )
                poller->Wake();

            break;

        case ZVR_POLL_REFUSED:
            poller->WaitForSignIn();
            break;
    }
}


void ZVR_GIT_BACKEND::registerAuthHandlers()
{
    server.RegisterHandler<veapi::zvr::AuthenticateRequest, veapi::zvr::AuthenticateReply>(
            [this]( const veapi::zvr::AuthenticateRequest& aRequest,
                    veapi::zvr::AuthenticateReply&         aReply ) {
                const auto&       fields = aRequest.credentials().fields();
                const auto        user = fields.find( "username" );
                const std::string userName = user == fields.end() ? std::string() : user->second;

                remote.SetCredentials( fields );

                // A sign-in is news for the poller even when the server said
                // nothing: the refusal it waited out may be over.
                const WorkspaceError result = checkRemote();
                tellPoller( result, true );

                if( result.code() != veapi::workspace::OK )
                    return result;

                aReply.set_authenticated( true );
                *aReply.mutable_account() = sessionAccount( userName );
                return ZvrOk();
            } );

    server.RegisterHandler<veapi::zvr::CheckConnectionRequest, veapi::zvr::CheckConnectionReply>(
            [this]( const veapi::zvr::CheckConnectionRequest&,
                    veapi::zvr::CheckConnectionReply& aReply ) {
                const WorkspaceError result = checkRemote();
                tellPoller( result, false );

                if( result.code() != veapi::workspace::OK )
                    return result;

                *aReply.mutable_account() = sessionAccount( remote.Username() );
                return ZvrOk();
            } );

    server.RegisterHandler<veapi::zvr::TrustHostKeyRequest, veapi::zvr::TrustHostKeyReply>(
            [this]( const veapi::zvr::TrustHostKeyRequest& aRequest,
                    veapi::zvr::TrustHostKeyReply& ) {
                if( !remote.TrustPendingHostKey( aRequest.host_key() ) )
                    return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                                     "No such host key is waiting to be trusted" );

                return ZvrOk();
            } );
}
