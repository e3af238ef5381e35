// The team library's tip as the poll thread looks for it: one advertised
// reference of the library repository, nothing downloaded.

#include <git2.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_errors.h"
#include "plugins/zvr/git/zvr_git_remote.h"
#include "plugins/zvr/git/zvr_git_shared_libraries.h"
#include "plugins/zvr/server/zvr_backend_server.h"

using veapi::workspace::WorkspaceError;


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::UnheldTip( std::string& aTip )
{
    aTip.clear();

    const std::string root = m_server.SessionHello().workspace().local_root();

    if( !IsCopyOfSource( root ) )
        return ZvrOk();

    const VEGIT::OWNED_HANDLE<git_repository> copy( GetGitBackend()->OpenRepositoryAt( root ) );

    // A pinned copy follows no branch.
    if( !copy || GetGitBackend()->HeadTarget( copy.get() ) == "HEAD" )
        return ZvrOk();

    wxString branch;
    GetGitBackend()->GetConfigString( copy.get(), wxS( "ostrel.zvrlibrarybranch" ), branch );

    const wxString             ref = wxS( "refs/heads/" ) + branch;
    std::optional<std::string> remoteTip;
    const WorkspaceError       outcome =
            m_remote->Transfer( copy.get(), "origin", [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                const std::optional<wxString> id = aTransport.ReadRemoteRef( ref );

                if( !id || id->IsEmpty() )
                    return -1;

                remoteTip = std::string( id->utf8_str() );
                return 0;
            } );

    if( outcome.code() != veapi::workspace::OK || !remoteTip )
        return outcome;

    std::lock_guard lock( *m_repoMutex );

    const std::optional<std::string> head = GetGitBackend()->ReadReference( copy.get(), "HEAD" );

    // A copy that holds the tip, or has built on it, has nothing to fetch;
    // one whose commits are unknown here may well lack it.
    if( !head || head->empty() || *head == *remoteTip
        || GetGitBackend()->IsDescendant( copy.get(), *head, *remoteTip ).value_or( false ) )
    {
        return outcome;
    }

    aTip = *remoteTip;
    return outcome;
}
