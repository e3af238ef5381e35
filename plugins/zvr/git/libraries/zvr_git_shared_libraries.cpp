/*
 * Routes requests about library members to the code that does the work, and decides which URLs and
 * folders stand for the session's library. Register fills the hooks with lambdas that call the
 * private bodies; the public forwarders then pass a call on, or refuse it when mayRun finds no
 * hook or no locator. The session's Hello is read again at each check instead of being kept here,
 * so an answer follows the session bound at that moment. CanonicalSourceUrl is the shared rule of
 * identity: IsMemberOf applies it to both sources, while IsCopyOfSource compares its result with
 * the mark stored in a folder's git configuration.
 */
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"

#include <git2.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_remote_url.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "plugins/zvr/server/zvr_backend_server.h"

using veapi::workspace::WorkspaceError;

// These strings are built during start-up, so a static initialiser in another source file must not
// rely on them being ready.
const std::string ZVR_FORMAT_UPGRADE_TRAILER = "Ostrel-Format-Upgrade: yes";
// Ends with a space, so that a value can be appended directly.
const std::string ZVR_REFORMATTED_TRAILER_PREFIX = "Ostrel-Reformatted: ";
const std::string ZVR_FORMAT_ADVICE =
        "Get Library Updates first, which may need a newer Ostrel to open the team's format.";

namespace
{

std::string lowerAscii( std::string aText )
{
    for( char& c : aText )
    {
        // Only the 26 ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8
        // characters pass through untouched.
        if( c >= 'A' && c <= 'Z' )
            c = static_cast<char>( c - 'A' + 'a' );
    }

    return aText;
}


void dropTrailing( std::string& aText, const char* aCharacters )
{
    // For "a/b//" and "/" the last character to keep is at index 2, so the erase starts at 3 and
    // leaves "a/b". An empty text, or one made only of the given characters, finds nothing to keep
    // and is emptied.
    const size_t keep = aText.find_last_not_of( aCharacters );
    aText.erase( keep == std::string::npos ? 0 : keep + 1 );
}

} // namespace


// The server is held by reference and the remote and mutex as plain pointers: none of them is
// owned, so they must outlive this object.
ZVR_GIT_SHARED_LIBRARIES::ZVR_GIT_SHARED_LIBRARIES( ZVR_BACKEND_SERVER& aServer,
                                                    ZVR_GIT_REMOTE* aRemote, std::mutex* aRepoMutex,
                                                    std::filesystem::path aCacheFolder ) :
        m_server( aServer ),
        m_remote( aRemote ),
        m_repoMutex( aRepoMutex ),
        m_cacheFolder( std::move( aCacheFolder ) )
{
}


// The lambdas capture this object's address, so it must stay alive for as long as the server or a
// forwarder can call them.
void ZVR_GIT_SHARED_LIBRARIES::Register()
{
    // Hooks and requests not installed yet answer as for a design session,
    // or as unsupported.

    // Member content, revisions and states.
    m_memberContent = [this]( const std::string& aItemId, std::string& aRevisionId,
                              WorkspaceError& aError ) {
        return memberContent( aItemId, aRevisionId, aError );
    };
    m_memberRevisions = [this]( const std::string&                       aItemId,
                                std::vector<veapi::workspace::Revision>& aRevisions ) {
        return memberRevisions( aItemId, aRevisions );
    };
    m_memberTransitions = [this]( const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
                                  veapi::zvr::GetAvailableTransitionsReply&         aReply ) {
        return memberTransitions( aRequest, aReply );
    };
    m_transitionMember = [this]( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                 veapi::zvr::TransitionLifecycleReply&         aReply ) {
        return transitionMember( aRequest, aReply );
    };

    // Member releases and item info.
    m_releaseMember = [this]( const ZVR_LIFECYCLE_STORE&                aStore,
                              const veapi::zvr::ReleaseRevisionRequest& aRequest,
                              veapi::zvr::ReleaseRevisionReply&         aReply ) {
        return releaseMember( aStore, aRequest, aReply );
    };
    m_memberReleases = [this]( const std::set<std::string>&                         aItemIds,
                               std::map<std::string, std::vector<ZVR_GIT_RELEASE>>& aOut ) {
        return memberReleases( aItemIds, aOut );
    };
    m_memberInfo = [this]( const std::string& aItemId, veapi::workspace::ItemInfo& aInfo,
                           std::string& aLocalPath ) {
        return memberInfo( aItemId, aInfo, aLocalPath );
    };

    // Listing and materialising libraries.
    m_server.RegisterHandler<veapi::zvr::ListSharedLibrariesRequest,
                             veapi::zvr::ListSharedLibrariesReply>(
            [this]( const auto& aRequest, auto& aReply ) {
                // The handlers registered with the server do not pass through mayRun, unlike the
                // member hooks above, so a check for a design session has to come from the called
                // body.
                return listSharedLibraries( aRequest, aReply );
            } );
    m_server.RegisterHandler<veapi::zvr::MaterializeSharedLibrariesRequest,
                             veapi::zvr::MaterializeSharedLibrariesReply>(
            [this]( const auto& aRequest, auto& aReply ) {
                return materializeSharedLibraries( aRequest, aReply );
            } );
    m_server.RegisterHandler<veapi::zvr::ListMembersRequest, veapi::zvr::ListMembersReply>(
            [this]( const auto& aRequest, auto& aReply ) {
                return listMembers( aRequest, aReply );
            } );

    // Updating library copies.
    m_server.RegisterHandler<veapi::zvr::UpdateSharedLibrariesRequest,
                             veapi::zvr::UpdateSharedLibrariesReply>(
            [this]( const auto& aRequest, auto& aReply ) {
                return updateSharedLibraries( aRequest, aReply );
            } );

    // Check-ins.
    m_server.RegisterHandler<veapi::zvr::CheckInSharedLibraryRequest,
                             veapi::zvr::CheckInSharedLibraryReply>(
            [this]( const veapi::zvr::CheckInSharedLibraryRequest& aRequest,
                    veapi::zvr::CheckInSharedLibraryReply&         aReply ) {
                return checkInSharedLibrary( aRequest, aReply );
            } );
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::notLibrarySource()
{
    return ZvrError( veapi::workspace::NOT_SUPPORTED, "This session is not a library source" );
}


// A template because the hooks have different signatures; all it needs of one is the test for
// being installed.
template<typename HOOK>
bool ZVR_GIT_SHARED_LIBRARIES::mayRun( const HOOK& aHook ) const
{
    // The hook is tested first, so the session is not consulted at all before Register has run.
    return aHook && !m_server.SessionHello().workspace().locator().empty();
}


std::optional<std::string> ZVR_GIT_SHARED_LIBRARIES::MemberContent( const std::string& aItemId,
                                                                    std::string&       aRevisionId,
                                                                    WorkspaceError&    aError )
{
    // A refusal leaves the revision id as the caller gave it and fills only the error; once the
    // hook runs, both are the hook's to set.
    if( !mayRun( m_memberContent ) )
    {
        aError = notLibrarySource();
        return std::nullopt;
    }

    return m_memberContent( aItemId, aRevisionId, aError );
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::ReleaseMember( const ZVR_LIFECYCLE_STORE&                aStore,
                                         const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                         veapi::zvr::ReleaseRevisionReply&         aReply )
{
    return mayRun( m_releaseMember ) ? m_releaseMember( aStore, aRequest, aReply )
                                     : notLibrarySource();
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::MemberReleases(
        const std::set<std::string>&                         aItemIds,
        std::map<std::string, std::vector<ZVR_GIT_RELEASE>>& aOut )
{
    return mayRun( m_memberReleases ) ? m_memberReleases( aItemIds, aOut ) : notLibrarySource();
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::MemberInfo( const std::string&          aItemId,
                                                     veapi::workspace::ItemInfo& aInfo,
                                                     std::string&                aLocalPath )
{
    return mayRun( m_memberInfo ) ? m_memberInfo( aItemId, aInfo, aLocalPath ) : notLibrarySource();
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::MemberRevisions( const std::string&                       aItemId,
                                           std::vector<veapi::workspace::Revision>& aRevisions )
{
    return mayRun( m_memberRevisions ) ? m_memberRevisions( aItemId, aRevisions )
                                       : notLibrarySource();
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::MemberTransitions(
        const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
        veapi::zvr::GetAvailableTransitionsReply&         aReply )
{
    return mayRun( m_memberTransitions ) ? m_memberTransitions( aRequest, aReply )
                                         : notLibrarySource();
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::TransitionMember( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                            veapi::zvr::TransitionLifecycleReply&         aReply )
{
    return mayRun( m_transitionMember ) ? m_transitionMember( aRequest, aReply )
                                        : notLibrarySource();
}


bool ZVR_GIT_SHARED_LIBRARIES::IsMemberId( const std::string& aItemId )
{
    std::string library;
    std::string member;
    // Only the verdict matters here; the two parts exist because splitMemberId needs somewhere to
    // write them.
    return splitMemberId( aItemId, library, member );
}


bool ZVR_GIT_SHARED_LIBRARIES::IsMemberOf( const veapi::workspace::ItemRef& aItem,
                                           const std::string&               aLocator ) const
{
    // The id is judged before the source, so an item that is no member is refused even when its
    // source matches.
    if( !IsMemberId( aItem.item_id() ) )
        return false;

    // An item without a source is taken to belong to the locator. Otherwise both sides are made
    // canonical, so that a trailing "/" or ".git" on one web URL does not make it a different
    // library.
    return aItem.source().empty()
           || CanonicalSourceUrl( aItem.source() ) == CanonicalSourceUrl( aLocator );
}


ZVR_AUTHOR ZVR_GIT_SHARED_LIBRARIES::sessionAuthor( git_repository* aRepo ) const
{
    // The remote is used without a null check, so this needs an object constructed with one.
    return ZvrCommitAuthor( aRepo, m_server.SessionHello().author(), m_remote->Username() );
}


WorkspaceError gitFailure( const std::string& aText )
{
    // Git's error text is read only here, so any git call made between the failure and this one
    // could replace it.
    return ZvrError( veapi::workspace::INTERNAL_ERROR, aText + ": " + ZvrGitErrorText() );
}


std::string readConfig( git_repository* aRepo, const std::string& aKey )
{
    wxString value;

    // A null repository, a missing key and a failed read all give "", so callers cannot tell them
    // apart and must treat "" as no value.
    if( !aRepo || !GetGitBackend()->GetConfigString( aRepo, wxString::FromUTF8( aKey ), value ) )
        return std::string();

    return std::string( value.utf8_str() );
}


bool writeConfig( git_repository* aRepo, const std::string& aKey, const std::string& aValue )
{
    // A null repository answers false before the backend is reached.
    return aRepo
           && GetGitBackend()->SetConfigString( aRepo, wxString::FromUTF8( aKey ),
                                                wxString::FromUTF8( aValue ) );
}


// The result is compared with marks already stored in copies, so changing these rules would stop
// existing copies from being recognised.
std::string ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( const std::string& aUrl )
{
    // The length is passed along, so the conversion does not stop at a NUL; bytes that are not
    // valid UTF-8 give an empty text.
    const wxString          given = wxString::FromUTF8( aUrl.data(), aUrl.size() );
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( given );
    std::string             url( parsed.url.utf8_str() );

    // Separators go first, since a URL ending in "lib.git/" would otherwise not show its ".git"
    // suffix to the test below.
    dropTrailing( url, "/\\" );

    const bool dropSuffix = parsed.kind == VEGIT::GIT_CONN_HTTPS
                            || parsed.kind == VEGIT::GIT_CONN_SSH
                            || lowerAscii( aUrl ).starts_with( "git://" );

    if( dropSuffix && url.size() >= 4 && url.ends_with( ".git" ) )
    {
        url.erase( url.size() - 4 );
        // Removing the suffix can expose another separator: "team/lib/.git" becomes "team/lib/"
        // and then "team/lib".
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

    // The handle releases the repository on every return below. The working folder's path belongs
    // to the repository, so it must not be used after the handle ends.
    VEGIT::OWNED_HANDLE<git_repository> repo( GetGitBackend()->OpenRepositoryAt( aFolder ) );
    const char* workdir = repo ? git_repository_workdir( repo.get() ) : nullptr;

    // Covers both a folder that did not open and a bare repository, which has no working tree.
    if( !workdir )
        return false;

    std::error_code ec;

    // Compares the folders themselves, not their spelling, so a link or a trailing separator does
    // no harm, while a subfolder of a working tree is refused. The error code keeps a missing
    // folder from throwing; any error counts as no match.
    if( !std::filesystem::equivalent( workdir, aFolder, ec ) || ec )
        return false;

    // A copy made before its source was marked reads "" and is no copy.
    const std::string source = readConfig( repo.get(), "ostrel.zvrlibrary" );
    // The stored mark is compared as it is and only the locator is made canonical, so whatever
    // writes the mark must write the canonical form. The test for "" also keeps an unmarked folder
    // from matching a locator whose canonical form is empty.
    return !source.empty() && source == CanonicalSourceUrl( locator );
}
