/*
 * Decides whether a folder is a copy of the session's library source. Spellings of a URL are
 * brought to one canonical text, and a folder counts as a copy when its git configuration holds
 * that text for the session's locator. The constructor only keeps what it is given; the server,
 * remote and mutex are not owned and must outlive the object.
 */
#include "plugins/zvr/git/zvr_git_shared_libraries.h"

#include <git2.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_errors.h"
#include "common/git/vegit_transport.h"
#include "plugins/zvr/server/zvr_backend_server.h"

namespace
{

// Changes only A to Z, independent of the locale; the bytes of other UTF-8 characters pass
// unchanged.
std::string lowerAscii( std::string aText )
{
    for( char& c : aText )
    {
        if( c >= 'A' && c <= 'Z' )
            c = static_cast<char>( c - 'A' + 'a' );
    }

    return aText;
}


void dropTrailing( std::string& aText, const char* aCharacters )
{
    const size_t keep = aText.find_last_not_of( aCharacters );
    // "lib//" is cut to "lib"; a text made up only of the given characters becomes empty.
    aText.erase( keep == std::string::npos ? 0 : keep + 1 );
}

} // namespace


ZVR_GIT_SHARED_LIBRARIES::ZVR_GIT_SHARED_LIBRARIES( ZVR_BACKEND_SERVER& aServer,
                                                    ZVR_GIT_REMOTE* aRemote, std::mutex* aRepoMutex,
                                                    std::filesystem::path aCacheFolder ) :
        m_server( aServer ),
        m_remote( aRemote ),
        m_repoMutex( aRepoMutex ),
        m_cacheFolder( std::move( aCacheFolder ) )
{
}


void ZVR_GIT_SHARED_LIBRARIES::Register()
{
    // None of the five team-library requests is served in this form; each
    // stays unregistered, so the server answers it as unsupported.
}


std::string ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( const std::string& aUrl )
{
    const wxString          given = wxString::FromUTF8( aUrl.data(), aUrl.size() );
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( given );
    std::string             url( parsed.url.utf8_str() );

    dropTrailing( url, "/\\" );

    // Other kinds, such as local paths, keep the suffix, since "lib" and "lib.git" can be two
    // different folders there.
    const bool dropSuffix = parsed.kind == VEGIT::GIT_CONN_HTTPS
                            || parsed.kind == VEGIT::GIT_CONN_SSH
                            || lowerAscii( aUrl ).starts_with( "git://" );

    if( dropSuffix && url.size() >= 4 && url.ends_with( ".git" ) )
    {
        url.erase( url.size() - 4 );
        // Removing the suffix can bare another slash: "host/lib/.git" becomes "host/lib/" and then
        // "host/lib".
        dropTrailing( url, "/" );
    }

    return url;
}


bool ZVR_GIT_SHARED_LIBRARIES::IsCopyOfSource( const std::string& aFolder ) const
{
    const std::string locator = m_server.SessionHello().workspace().locator();

    // A NUL would cut the folder short on its way to git and the file system,
    // so that another folder than the one named would be judged.
    if( locator.empty() || aFolder.empty() || aFolder.find( '\0' ) != std::string::npos )
        return false;

    VEGIT::OWNED_HANDLE<git_repository> repo( GetGitBackend()->OpenRepositoryAt( aFolder ) );
    const char* workdir = repo ? git_repository_workdir( repo.get() ) : nullptr;

    if( !workdir )
        return false;

    std::error_code ec;

    // Compares the folders themselves and not their spelling, so a link to the working tree passes
    // and a subfolder of it does not.
    if( !std::filesystem::equivalent( workdir, aFolder, ec ) || ec )
        return false;

    wxString value;

    if( !GetGitBackend()->GetConfigString( repo.get(), wxS( "ostrel.zvrlibrary" ), value ) )
        return false;

    // Only the locator is made canonical here, so the configuration must already hold the
    // canonical form.
    return std::string( value.utf8_str() ) == CanonicalSourceUrl( locator );
}


veapi::workspace::WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::ListLocalChanges( const veapi::zvr::ListLocalChangesRequest&,
                                            veapi::zvr::ListLocalChangesReply& )
{
    return ZvrError( veapi::workspace::NOT_SUPPORTED,
                     "Local changes of a team-library copy are not listed yet" );
}

