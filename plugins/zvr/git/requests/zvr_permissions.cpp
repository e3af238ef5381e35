// Whether the user may check in and release to the session's team library,
// as the library's server answered this user's pushes: the remote's
// push-outcome listener files each outcome, and the permission queries read
// it back without the repository mutex and without the network.

#include "plugins/zvr/git/requests/zvr_git_backend.h"

using veapi::workspace::WorkspaceError;

namespace
{

// Claim and record references go to every remote, library or not; being
// allowed to move them says nothing about check-ins to the library.
bool touchesLibrary( const std::vector<GIT_REF_UPDATE>& aUpdates )
{
    for( const GIT_REF_UPDATE& update : aUpdates )
    {
        if( !update.destination.StartsWith( wxS( "refs/ostrel/" ) ) )
            return true;
    }

    return false;
}

} // namespace


void ZVR_GIT_BACKEND::recordPushOutcome( const std::vector<GIT_REF_UPDATE>& aUpdates,
                                         veapi::workspace::PermissionState  aState )
{
    const std::string locator = server.SessionHello().workspace().locator();

    if( locator.empty() || !touchesLibrary( aUpdates ) )
        return;

    pushOutcomes.Record( ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( locator ),
                         sessionAccount( remote.Username() ).user_id(),
                         remote.CredentialsGeneration(), aState );
}


veapi::workspace::Permission ZVR_GIT_BACKEND::permissionFor( const std::string& aAction ) const
{
    const std::string locator = server.SessionHello().workspace().locator();
    const uint64_t    generation = remote.CredentialsGeneration();
    const std::string userId = sessionAccount( remote.Username() ).user_id();

    const ZVR_PUSH_OUTCOMES::OUTCOME outcome = pushOutcomes.Lookup(
            ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( locator ), userId, generation );

    veapi::workspace::Permission permission;
    permission.set_action( aAction );
    permission.set_state( outcome.state );

    if( outcome.state == veapi::workspace::PERMISSION_STATE_DENIED )
        permission.set_reason( "The library's server refused your last push" );
    else if( outcome.refusedBefore )
        permission.set_reason( "Your last check-in to this library was refused" );

    return permission;
}


WorkspaceError ZVR_GIT_BACKEND::getPermissions( const veapi::zvr::GetPermissionsRequest&,
                                                veapi::zvr::GetPermissionsReply& aReply ) const
{
    if( server.SessionHello().workspace().locator().empty() )
        return ZvrError( veapi::workspace::NOT_SUPPORTED,
                         "Only a library source reports permissions" );

    *aReply.add_permissions() = permissionFor( "checkin" );
    *aReply.add_permissions() = permissionFor( "release" );
    return ZvrOk();
}
