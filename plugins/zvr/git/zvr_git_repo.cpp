#include "plugins/zvr/git/zvr_git_repo.h"

#include <algorithm>

#include <git2.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/git_status_handler.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/project_git_utils.h"
#include "plugins/zvr/git/zvr_paths.h"
#include "plugins/zvr/server/zvr_types.h"

namespace
{

std::string utf8( const wxString& aText )
{
    return std::string( aText.utf8_str() );
}


wxString fromUtf8( const std::string& aText )
{
    return wxString::FromUTF8( aText.data(), aText.size() );
}


// The status of one file as a change against HEAD; none when the file is
// in neither HEAD nor the working tree.
std::optional<ZVR_STATUS_ENTRY> changeOf( std::string aPath, unsigned aBits )
{
    const bool newInWorkTree = aBits & GIT_STATUS_WT_NEW;
    const bool deletedFromIndex = aBits & GIT_STATUS_INDEX_DELETED;
    const bool tracked = !( newInWorkTree && !deletedFromIndex );
    const bool inHead = tracked && !( aBits & GIT_STATUS_INDEX_NEW );
    const bool present =
            !( aBits & GIT_STATUS_WT_DELETED ) && !( deletedFromIndex && !newInWorkTree );

    if( !inHead && !present )
        return std::nullopt;

    const ZVR_CHANGE change = !inHead   ? ZVR_CHANGE_ADDED
                              : present ? ZVR_CHANGE_MODIFIED
                                        : ZVR_CHANGE_DELETED;
    return ZVR_STATUS_ENTRY{ std::move( aPath ), change, tracked };
}

} // namespace


ZVR_GIT_REPO::ZVR_GIT_REPO() = default;
ZVR_GIT_REPO::~ZVR_GIT_REPO() = default;


bool ZVR_GIT_REPO::Open( const std::filesystem::path& aPath )
{
    git_repository* raw = GetGitBackend()->GetRepositoryForFile( aPath.c_str(), nullptr, nullptr );

    m_common.reset();
    m_repository.reset( raw );

    const char* workdir = raw ? git_repository_workdir( raw ) : nullptr;

    if( !workdir )
    {
        m_repository.reset();
        return false;
    }

    m_common = std::make_unique<VEGIT_COMMON>( raw, wxString() );
    m_workingFolder = std::filesystem::path( workdir );
    return true;
}


std::string ZVR_GIT_REPO::RemoteName() const
{
    return m_common ? utf8( m_common->GetRemoteNameOrDefault() ) : std::string( "origin" );
}


std::string ZVR_GIT_REPO::RemoteUrl() const
{
    if( !m_repository )
        return {};

    git_remote* raw = nullptr;

    if( git_remote_lookup( &raw, m_repository.get(), RemoteName().c_str() ) < 0 )
        return {};

    VEGIT::OWNED_HANDLE<git_remote> remote( raw );
    const char*                     url = git_remote_url( remote.get() );
    return url ? std::string( url ) : std::string();
}


bool ZVR_GIT_REPO::HasRemote() const
{
    if( !m_common )
        return false;

    const wxString name = m_common->GetRemoteNameOrDefault();
    const auto     remotes = m_common->GetRemotes();

    return std::any_of( remotes.begin(), remotes.end(),
                        [&]( const auto& aRemote ) { return aRemote.first == name; } );
}


std::string ZVR_GIT_REPO::HeadCommitId() const
{
    return m_common ? utf8( m_common->GetHeadCommitId() ) : std::string();
}


std::optional<std::vector<ZVR_STATUS_ENTRY>>
ZVR_GIT_REPO::LocalChanges( const std::string& aFolder ) const
{
    if( !m_common )
        return std::nullopt;

    GIT_STATUS_HANDLER handler( m_common.get() );
    bool               listed = false;
    const auto         status =
            GetGitBackend()->GetFileStatus( &handler, fromUtf8( aFolder ), true, &listed );

    if( !listed )
        return std::nullopt;

    const size_t      projectLength = m_common->GetProjectDir().length();
    const std::string prefix = aFolder.empty() ? std::string() : aFolder + "/";
    const wxString    widePrefix = fromUtf8( prefix );

    std::vector<ZVR_STATUS_ENTRY> entries;

    for( const auto& [key, file] : status )
    {
        if( file.gitStatus == 0 || ( file.gitStatus & GIT_STATUS_IGNORED ) )
            continue;

        const wxString widePath = key.Mid( projectLength );
        std::string    path = utf8( widePath );

        // git may report a path outside the literal folder; it is not ours.
        if( !prefix.empty() && path.compare( 0, prefix.size(), prefix ) != 0 )
            continue;

        if( VEGIT::PROJECT_GIT_UTILS::IsHiddenTransient( widePath, widePrefix, file.gitStatus,
                                                         file.isFolderOrGitlink ) )
            continue;

        if( auto entry = changeOf( std::move( path ), file.gitStatus ) )
            entries.push_back( std::move( *entry ) );
    }

    // Unsigned bytes, so that a path sorts before every longer path it begins.
    std::sort( entries.begin(), entries.end(),
               []( const ZVR_STATUS_ENTRY& a, const ZVR_STATUS_ENTRY& b ) {
                   return std::lexicographical_compare(
                           a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                           []( char x, char y ) {
                               return static_cast<unsigned char>( x )
                                      < static_cast<unsigned char>( y );
                           } );
               } );
    return entries;
}


std::map<std::string, VEGIT_PATH_COMMIT>
ZVR_GIT_REPO::LastChanges( const std::vector<std::string>& aPaths,
                           const std::function<bool()>&    aCancel ) const
{
    std::vector<std::string> safe;
    safe.reserve( aPaths.size() );

    for( const std::string& path : aPaths )
    {
        if( ZvrIsSafeRelativePath( path ) )
            safe.push_back( path );
    }

    return GetGitBackend()->LastChanges( m_repository.get(), safe, aCancel );
}


std::optional<VEGIT_PATH_COMMIT>
ZVR_GIT_REPO::LastChange( const std::string& aPath, const std::function<bool()>& aCancel ) const
{
    if( !aPath.empty() && !ZvrIsSafeRelativePath( aPath ) )
        return std::nullopt;

    auto found = GetGitBackend()->LastChanges( m_repository.get(), { aPath }, aCancel );

    if( found.empty() )
        return std::nullopt;

    return found.begin()->second;
}


std::vector<VEGIT_PATH_COMMIT>
ZVR_GIT_REPO::PathHistory( const std::string& aPath, const std::function<bool()>& aCancel ) const
{
    if( !aPath.empty() && !ZvrIsSafeRelativePath( aPath ) )
        return {};

    return GetGitBackend()->PathHistory( m_repository.get(), aPath, aCancel );
}


std::string ZVR_GIT_REPO::FilterName( const std::string& aPath ) const
{
    const std::optional<wxString> filter =
            VEGIT::PROJECT_GIT_UTILS::FilterDriver( m_repository.get(), fromUtf8( aPath ) );
    return filter ? utf8( *filter ) : std::string( "unreadable" );
}


std::optional<std::vector<std::string>> ZVR_GIT_REPO::IndexedPaths() const
{
    return GetGitBackend()->IndexedPaths( m_repository.get() );
}


bool ZVR_GIT_REPO::IsTracked( const std::string& aPath ) const
{
    if( !ZvrIsSafeRelativePath( aPath ) || !m_repository )
        return false;

    const auto places = GetGitBackend()->LocatePaths( m_repository.get(), { aPath } );
    return !places.empty() && places.front().inIndex;
}


std::optional<std::string> ZVR_GIT_REPO::BlobAt( const std::string& aCommitId,
                                                 const std::string& aPath ) const
{
    if( !ZvrIsSafeRelativePath( aPath ) )
        return std::nullopt;

    const auto entry = GetGitBackend()->TreeEntryAt( m_repository.get(), aCommitId, aPath );

    if( !entry || entry->isTree )
        return std::nullopt;

    return GetGitBackend()->ReadBlob( m_repository.get(), entry->id );
}


std::vector<ZVR_ITEM_PLACE>
ZVR_GIT_REPO::LocatePaths( const std::vector<std::string>& aPaths ) const
{
    std::vector<ZVR_ITEM_PLACE> places( aPaths.size(), ZVR_ITEM_NOWHERE );
    const auto                  found = GetGitBackend()->LocatePaths( m_repository.get(), aPaths );

    for( size_t i = 0; i < places.size() && i < found.size(); ++i )
    {
        if( !ZvrIsSafeRelativePath( aPaths[i] ) )
            continue;

        places[i] = found[i].inHead    ? ZVR_ITEM_COMMITTED
                    : found[i].inIndex ? ZVR_ITEM_IN_INDEX
                                       : ZVR_ITEM_NOWHERE;
    }

    return places;
}


bool ZVR_GIT_REPO::HasChanges( const std::string& aPath ) const
{
    if( !m_common )
        return true;

    GIT_STATUS_HANDLER handler( m_common.get() );
    bool               listed = false;
    const auto         status =
            GetGitBackend()->GetFileStatus( &handler, fromUtf8( aPath ), true, &listed );
    return !listed || !status.empty();
}


veapi::workspace::WorkspaceError ZvrFilterRefusal( const std::string& aItemId,
                                                   const std::string& aFilter )
{
    return ZvrError( veapi::workspace::NOT_SUPPORTED,
                     aItemId + " uses the git filter \"" + aFilter
                             + "\", which Ostrel cannot run. Check it in with git directly." );
}
