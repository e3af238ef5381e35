// What stands between the server and a Hello: the request gate, which vets
// the workspace a Hello names and sets the capabilities the session
// announces, and the descriptor's session scope and sign-in challenge. All
// three look at the Hello alone: where they need the working tree they open
// a repository of their own for the call.

#include "plugins/zvr/git/requests/zvr_request_gate.h"

#include <algorithm>
#include <filesystem>

#include <wx/string.h>

#include "common/git/vegit_remote_url.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/shared/zvr_paths.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;

namespace
{

// A root this backend can stand in: absolute, and without a NUL, which
// would cut the path short on its way to the file system.
bool isUsableRoot( const std::string& aRoot )
{
    return !aRoot.empty() && aRoot.front() == '/' && aRoot.find( '\0' ) == std::string::npos;
}


void removeGroup( veapi::workspace::Capabilities&   aCapabilities,
                  veapi::workspace::CapabilityGroup aGroup )
{
    auto* groups = aCapabilities.mutable_groups();
    groups->erase( std::remove( groups->begin(), groups->end(), aGroup ), groups->end() );
}

} // namespace


std::optional<WorkspaceError> ZVR_GIT_BACKEND::gateRequest( const std::string&            aType,
                                                            const veapi::zvr::ZvrRequest& aRequest )
{
    veapi::zvr::Hello hello;

    // Anything else, and a payload that is no Hello, goes on to its handler.
    if( aType != veapi::zvr::Hello::descriptor()->full_name()
        || !aRequest.payload().UnpackTo( &hello ) )
        return std::nullopt;

    const std::string& root = hello.workspace().local_root();
    const std::string& locator = hello.workspace().locator();

    if( root.empty() ? locator.empty() : !isUsableRoot( root ) )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         "The workspace names no local working tree" );

    ZVR_GIT_REPO rootRepo;
    const bool   inWorkingTree = !root.empty() && rootRepo.Open( ZvrNativePath( root ) );

    if( locator.empty() && !inWorkingTree )
        return ZvrError( veapi::workspace::NOT_FOUND, root + " is not in a git working tree" );

    // The capabilities are the first bound workspace's: once a Hello with a
    // local root is bound, later ones change nothing.
    if( !server.SessionHello().workspace().local_root().empty() )
        return std::nullopt;

    ZVR_BACKEND_DESCRIPTOR          descriptor = server.CurrentDescriptor();
    veapi::workspace::Capabilities& caps = descriptor.capabilities;

    for( auto group : { veapi::workspace::CAPABILITY_GROUP_SHARED_EDITING,
                        veapi::workspace::CAPABILITY_GROUP_CHANGE_EVENTS,
                        veapi::workspace::CAPABILITY_GROUP_LIBRARY_SOURCE,
                        veapi::workspace::CAPABILITY_GROUP_LIFECYCLE,
                        veapi::workspace::CAPABILITY_GROUP_PART_RELEASES } )
        removeGroup( caps, group );

    caps.clear_custom_states();

    if( !locator.empty() )
    {
        caps.add_groups( veapi::workspace::CAPABILITY_GROUP_LIBRARY_SOURCE );
        caps.add_groups( veapi::workspace::CAPABILITY_GROUP_PART_RELEASES );
        caps.set_adopts_whole_files( true );
        caps.add_groups( veapi::workspace::CAPABILITY_GROUP_LIFECYCLE );

        for( const veapi::workspace::CustomState& state : ZVR_GIT_LIFECYCLE::CustomStates() )
            *caps.add_custom_states() = state;
    }

    if( !locator.empty() || ( inWorkingTree && rootRepo.HasRemote() ) )
    {
        caps.add_groups( veapi::workspace::CAPABILITY_GROUP_SHARED_EDITING );

        if( publisher )
            caps.add_groups( veapi::workspace::CAPABILITY_GROUP_CHANGE_EVENTS );
    }

    server.SetDescriptor( descriptor );
    return std::nullopt;
}


std::string idempotencyScopeOf( const veapi::zvr::Hello& aHello )
{
    const std::string& root = aHello.workspace().local_root();
    const std::string& locator = aHello.workspace().locator();

    if( root.empty() )
        return "git-source:" + ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( locator );

    // A working tree's scope does not depend on the sub-folder the root names.
    ZVR_GIT_REPO rootRepo;

    if( locator.empty() && rootRepo.Open( ZvrNativePath( root ) ) )
        return "git:" + rootRepo.WorkingFolder().string();

    return "git:" + ( ZvrNativePath( root ) / "" ).string();
}


std::optional<veapi::workspace::AuthChallenge> authChallengeOf( const veapi::zvr::Hello& aHello )
{
    std::string url = aHello.workspace().locator();

    if( url.empty() && !aHello.workspace().local_root().empty() )
    {
        ZVR_GIT_REPO rootRepo;

        if( rootRepo.Open( ZvrNativePath( aHello.workspace().local_root() ) ) )
            url = rootRepo.RemoteUrl();
    }

    if( url.empty() )
        return std::nullopt;

    const wxString          wideUrl = wxString::FromUTF8( url.data(), url.size() );
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( wideUrl );

    if( parsed.kind == VEGIT::GIT_CONN_LOCAL )
        return std::nullopt;

    veapi::workspace::AuthChallenge challenge = ZvrAuthChallenge(
            std::string( parsed.user.utf8_str() ), parsed.kind == VEGIT::GIT_CONN_SSH );
    challenge.set_realm( std::string( VEGIT::CredentialRealm( wideUrl ).utf8_str() ) );
    return challenge;
}
