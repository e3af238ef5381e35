// The remotes of a repository and the transfers of history as a whole:
// setting up "origin" (its credentials kept out of the configuration), plain
// remote edits, cloning, and pushing the current branch with the checks that
// it and its remote are still what the caller saw.

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "common/git/git_clone_handler.h"
#include "common/git/git_init_handler.h"
#include "common/git/git_push_handler.h"
#include "common/git/libgit_backend.h"
#include "common/git/libgit_primitives.h"
#include "common/git/libgit_shared_steps.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_error_info.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_translate.h"

using VEGIT::Fill;
using VEGIT::OWNED_HANDLE;
using VEGIT::tr;

namespace
{

constexpr const char* DEFAULT_REMOTE = "origin";
constexpr const char* DEFAULT_FETCH_REFSPEC = "+refs/heads/*:refs/remotes/origin/*";


wxString targetChangedText()
{
    return tr( "The branch or its last commit changed while the push was waiting. Review the "
               "changes and try again." );
}


// Creates "origin" with every branch fetched, or points the existing one at
// the address, keeping its refspecs. libgit2's code.
int setOrigin( git_repository* aRepo, const wxString& aUrl )
{
    OWNED_HANDLE<git_remote> remote;

    if( Fill( remote, git_remote_lookup, aRepo, DEFAULT_REMOTE ) == 0 )
        return git_remote_set_url( aRepo, DEFAULT_REMOTE, aUrl.utf8_str() );

    return Fill( remote, git_remote_create_with_fetchspec, aRepo, DEFAULT_REMOTE, aUrl.utf8_str(),
                 DEFAULT_FETCH_REFSPEC );
}


// The folder a clone goes into: the path up to its last separator, which the
// clone itself does not create. Empty for a path without a separator.
wxString cloneParent( const wxString& aClonePath )
{
    const size_t last = aClonePath.find_last_of( wxFileName::GetPathSeparators() );
    return last == wxString::npos ? wxString() : aClonePath.Left( last );
}


// Whether HEAD (null: unreadable) is the branch and commit the handler expects.
bool branchMatchesExpectedTarget( const GIT_PUSH_HANDLER& aHandler, git_reference* aHead )
{
    if( !aHandler.HasExpectedTarget() )
        return true;

    if( !aHead || !git_reference_is_branch( aHead ) )
        return false;

    const git_oid* target = git_reference_target( aHead );
    const wxString commit = target ? wxString::FromUTF8( VEGIT::oidHex( *target ) ) : wxString();
    return aHandler.MatchesExpectedTarget( wxString::FromUTF8( git_reference_shorthand( aHead ) ),
                                           commit );
}


// What the refspec provider of a push found once the transport connected.
struct PUSH_SPEC
{
    GIT_PUSH_HANDLER&           handler;
    bool                        force = false;
    OWNED_HANDLE<git_reference> branch; // the branch pushed
    bool                        refused = false;
};


wxString refusePush( PUSH_SPEC& aSpec, const wxString& aText )
{
    aSpec.handler.AddError( aText, wxString() );
    aSpec.refused = true;
    return wxString();
}


// The refspec of HEAD's commit, by id, to HEAD's branch; read only once
// connected, so that what is pushed is what HEAD holds then. Empty (the
// transport then stops) after a refusal.
wxString pushRefspec( PUSH_SPEC& aSpec )
{
    OWNED_HANDLE<git_reference> head;

    if( Fill( head, git_repository_head, aSpec.handler.GetRepo() ) < 0 )
        return refusePush( aSpec, tr( "Could not get the repository head." ) );

    if( !git_reference_is_branch( head.get() ) )
    {
        return refusePush( aSpec, tr( "This project is showing an old snapshot rather than a "
                                      "branch, so there is nothing to push. Go back to a branch "
                                      "first." ) );
    }

    if( !branchMatchesExpectedTarget( aSpec.handler, head.get() ) )
        return refusePush( aSpec, targetChangedText() );

    const wxString refspec = wxString::Format(
            wxS( "%s%s:%s" ), aSpec.force ? wxS( "+" ) : wxS( "" ),
            wxString::FromUTF8( VEGIT::oidHex( *git_reference_target( head.get() ) ) ),
            wxString::FromUTF8( git_reference_name( head.get() ) ) );

    aSpec.branch = std::move( head );
    return refspec;
}


// A pushed branch without upstream gets the remote's branch of its name.
void setUpstreamAfterPush( git_reference* aBranch, const wxString& aRemoteName )
{
    OWNED_HANDLE<git_reference> upstream;

    if( Fill( upstream, git_branch_upstream, aBranch ) != GIT_ENOTFOUND )
        return;

    const wxString name =
            aRemoteName + wxS( "/" ) + wxString::FromUTF8( git_reference_shorthand( aBranch ) );

    if( git_branch_set_upstream( aBranch, name.utf8_str() ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Push: could not set the upstream %s: %s", name,
                    VEGIT_COMMON::GetLastGitError() );
    }
}

} // namespace


bool LIBGIT_BACKEND::SetupRemote( GIT_INIT_HANDLER* aHandler, const RemoteConfig& aConfig )
{
    if( aConfig.url.IsEmpty() )
        return true;

    git_repository* repo = aHandler->GetRepo();

    if( !repo )
    {
        aHandler->AddError( tr( "No repository available to set up remote" ), wxString() );
        return false;
    }

    // The configuration keeps the address without user name and password;
    // they live in the repository state only.
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( aConfig.url );

    if( int rc = setOrigin( repo, parsed.url ); rc < 0 )
    {
        VEGIT_FAILURE_CONTEXT context;
        context.operation = VEGIT_OP_SETUP_REMOTE;
        context.remoteName = wxString::FromUTF8( DEFAULT_REMOTE );
        context.remoteUrl = parsed.url;

        const VEGIT_FAILURE_REPORT report = VEGIT::DescribeGitFailure(
                VEGIT::GetLastGitErrorInfo( rc ), VEGIT_AUTH_ATTEMPT(), context );
        aHandler->AddError( report.summary, report.details );
        return false;
    }

    VEGIT_COMMON* common = aHandler->GetCommon();
    common->SetRemote( parsed.url );
    common->SetUsername( parsed.user.IsEmpty() ? aConfig.username : parsed.user );
    common->SetPassword( aConfig.password.IsEmpty() ? parsed.password : aConfig.password );
    common->SetSSHKey( aConfig.sshKey );

    wxLogTrace( VEGIT_TRACE_MASK, "Successfully set up remote origin" );
    return true;
}


bool LIBGIT_BACKEND::AddRemote( git_repository* aRepo, const wxString& aName, const wxString& aUrl )
{
    if( !aRepo || aName.IsEmpty() )
        return false;

    // A password written into the address would stay readable in the
    // configuration file; the caller keeps it in its repository state.
    OWNED_HANDLE<git_remote> remote;
    return Fill( remote, git_remote_create, aRepo, aName.utf8_str(),
                 VEGIT::WithoutPassword( aUrl ).utf8_str() )
           == 0;
}


bool LIBGIT_BACKEND::SetRemoteUrl( git_repository* aRepo, const wxString& aName,
                                   const wxString& aUrl )
{
    if( !aRepo || aName.IsEmpty() )
        return false;

    // libgit2 would write the address of a remote that does not exist,
    // leaving half a remote without refspecs behind.
    OWNED_HANDLE<git_remote> remote;

    if( Fill( remote, git_remote_lookup, aRepo, aName.utf8_str() ) < 0 )
        return false;

    return git_remote_set_url( aRepo, aName.utf8_str(), VEGIT::WithoutPassword( aUrl ).utf8_str() )
           == 0;
}


bool LIBGIT_BACKEND::RemoveRemote( git_repository* aRepo, const wxString& aName )
{
    if( !aRepo || aName.IsEmpty() )
        return false;

    return git_remote_delete( aRepo, aName.utf8_str() ) == 0;
}


bool LIBGIT_BACKEND::Clone( GIT_CLONE_HANDLER* aHandler )
{
    VEGIT::ACTION_LOCK lock = aHandler->GetActionLock();

    if( !lock.Taken() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "GIT_CLONE_HANDLER::PerformClone() could not lock" );
        aHandler->AddError( VEGIT::BusyMessage(), wxString() );
        return false;
    }

    CANCEL_TOKEN_SCOPE scope( *aHandler->GetCommon(), aHandler->CancelToken() );

    if( aHandler->IsThisOperationCancelled() )
        return false;

    const wxString path = aHandler->GetClonePath();
    const wxString parent = cloneParent( path );

    if( !parent.IsEmpty() && !VEGIT::EnsureFolder( parent ) )
    {
        aHandler->AddError( wxString::Format( tr( "Could not create directory '%s'" ), path ),
                            wxString() );
        return false;
    }

    VEGIT::REMOTE_TRANSPORT transport( aHandler, nullptr, true );
    const wxString          url = aHandler->GetCommon()->GetRemote();
    git_repository*         cloned = nullptr;

    if( transport.Clone( url, path, &cloned, false, nullptr ) != 0 )
    {
        aHandler->ReportTransferFailure( transport.Error(), VEGIT_OP_CLONE, wxString() );
        return false;
    }

    // Borrowed by the state: whoever built the handler frees it.
    aHandler->GetCommon()->SetRepo( cloned );
    return true;
}


PushResult LIBGIT_BACKEND::Push( GIT_PUSH_HANDLER* aHandler, bool aForce )
{
    VEGIT::ACTION_LOCK lock = aHandler->GetActionLock();

    if( !lock.Taken() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "GIT_PUSH_HANDLER::PerformPush: Could not lock mutex" );
        return PushResult::Busy;
    }

    CANCEL_TOKEN_SCOPE scope( *aHandler->GetCommon(), aHandler->CancelToken() );
    git_repository*    repo = aHandler->GetRepo();

    if( aHandler->IsThisOperationCancelled() || !repo )
        return PushResult::Error;

    // The caller's expectations are checked before anything is sent, and the
    // branch once more when the refspec is made.
    if( aHandler->HasExpectedTarget() )
    {
        OWNED_HANDLE<git_reference> head;
        Fill( head, git_repository_head, repo );

        if( !branchMatchesExpectedTarget( *aHandler, head.get() ) )
        {
            aHandler->AddError( targetChangedText(), wxString() );
            return PushResult::Error;
        }
    }

    const wxString           remoteName = aHandler->GetCommon()->GetRemoteNameOrDefault();
    OWNED_HANDLE<git_remote> remote;

    if( int rc = Fill( remote, git_remote_lookup, repo, remoteName.utf8_str() ); rc < 0 )
    {
        VEGIT::reportRemoteLookupFailure( *aHandler, rc, remoteName );
        return PushResult::Error;
    }

    const char* pushUrl = git_remote_pushurl( remote.get() );

    if( !pushUrl )
        pushUrl = git_remote_url( remote.get() );

    if( !aHandler->MatchesExpectedDestination( remoteName,
                                               wxString::FromUTF8( pushUrl ? pushUrl : "" ) ) )
    {
        aHandler->AddError(
                tr( "The remote changed while the push was waiting. Review it and try again." ),
                wxString() );
        return PushResult::Error;
    }

    if( aHandler->IsThisOperationCancelled() )
        return PushResult::Error;

    // A push to an expected destination goes nowhere else, not even by a
    // redirect.
    VEGIT::REMOTE_TRANSPORT transport( aHandler, remote.get(),
                                       !aHandler->HasExpectedDestination() );
    PUSH_SPEC               spec{ *aHandler, aForce, nullptr, false };

    if( int rc = transport.Push( [&spec] { return pushRefspec( spec ); } ); rc != 0 )
    {
        // A refusal of the refspec provider has said why already.
        if( spec.refused )
            return PushResult::Error;

        aHandler->ReportTransferFailure( transport.Error(), VEGIT_OP_PUSH, remoteName );
        return rc == GIT_ENONFASTFORWARD ? PushResult::RemoteHasChanges : PushResult::Error;
    }

    setUpstreamAfterPush( spec.branch.get(), remoteName );
    return PushResult::Pushed;
}
