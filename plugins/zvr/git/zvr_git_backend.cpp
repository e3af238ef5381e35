#include "plugins/zvr/git/zvr_git_backend.h"

#include <filesystem>
#include <memory>

#include "common/git/git_backend.h"

ZVR_GIT_BACKEND::ZVR_GIT_BACKEND( ZVR_BACKEND_SERVER& server, ZVR_EVENT_PUBLISHER* publisher ) :
        m_server( server ),
        m_publisher( publisher )
{
}

ZVR_GIT_BACKEND::~ZVR_GIT_BACKEND() = default;

void ZVR_GIT_BACKEND::Register()
{
    m_server.SetRequestGate(
            []( const std::string&,
                const veapi::zvr::ZvrRequest& ) -> std::optional<veapi::workspace::WorkspaceError> {
                return std::nullopt;
            } );
}

ZVR_BACKEND_DESCRIPTOR ZVR_GIT_BACKEND::Descriptor()
{
    ZVR_BACKEND_DESCRIPTOR d;
    d.info.set_backend_id( BACKEND_ID );
    d.info.set_name( "Git" );
    d.info.set_description( "Files in a git working tree, committed in place" );
    d.info.set_vendor( "Ostrel" );
    d.info.mutable_version()->set_major( 1 );
    d.info.mutable_version()->set_minor( 0 );
    d.info.set_checkin_model( veapi::workspace::CHECKIN_MODEL_COMMIT_IN_PLACE );
    d.capabilities.add_groups( veapi::workspace::CAPABILITY_GROUP_VERSIONED_FILES );
    d.idempotencyScope = ZvrGitIdempotencyScope;
    return d;
}

namespace
{

// The root as a path that ends in a separator, so "a/b" and "a/b/" share a scope.
std::string rootWithSeparator( const std::string& root )
{
    if( !root.empty() && root.back() == '/' )
        return root;
    return root + '/';
}

// The working folder of the repository that holds the root, as libgit2 gives
// it ("/"-separated, ending in "/"), so every sub-folder shares one scope.
// Empty when no repository holds the root or no git back end is installed.
std::string workingFolderOf( const std::string& root )
{
    GIT_BACKEND*    backend = GetGitBackend();
    git_repository* repo = nullptr;
    if( !backend || backend->FindRepository( root, repo ) != 0 || !repo )
        return {};
    std::unique_ptr<git_repository, decltype( &git_repository_free )> owner( repo,
                                                                             git_repository_free );
    const char* workdir = git_repository_workdir( repo );
    return workdir ? workdir : std::string();
}

} // namespace

std::string ZvrGitIdempotencyScope( const veapi::zvr::Hello& hello )
{
    const auto& binding = hello.workspace();
    if( binding.local_root().empty() )
        return "git-source:" + binding.locator();
    if( binding.locator().empty() )
    {
        const std::string workdir = workingFolderOf( binding.local_root() );
        if( !workdir.empty() )
            return "git:" + workdir;
    }
    return "git:" + rootWithSeparator( binding.local_root() );
}
