// The project actions of the repository state, handed to the process-wide
// back end, and the notification of refresh listeners.

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_errors.h"

namespace
{

// Clears the running mark however the notification ends.
class NOTIFYING_MARK
{
public:
    explicit NOTIFYING_MARK( bool& aMark ) :
            m_mark( aMark )
    {
        // The mark is raised here rather than by the caller, so raising and lowering it cannot
        // come apart, even when a listener throws.
        m_mark = true;
    }
    ~NOTIFYING_MARK() { m_mark = false; }

    // A copy would lower the flag in its own destructor while the first mark is still in force, so
    // copying is ruled out.
    NOTIFYING_MARK( const NOTIFYING_MARK& ) = delete;
    NOTIFYING_MARK& operator=( const NOTIFYING_MARK& ) = delete;

private:
    // Refers to the caller's flag, which must outlive this object because the destructor writes to
    // it.
    bool& m_mark;
};

} // namespace


bool VEGIT_COMMON::AbandonOperation( wxString& aError )
{
    return GetGitBackend()->AbandonOperation( m_repo, aError );
}


bool VEGIT_COMMON::CheckoutTag( const wxString& aName )
{
    return GetGitBackend()->CheckoutTag( m_repo, aName );
}


bool VEGIT_COMMON::CreateBranch( const wxString& aName, const wxString& aStartPoint )
{
    // Unlike the neighbouring calls, this one tests the handle and the name itself, so the back
    // end never sees a name that BranchNameError rejects. The back end's 0 means success and
    // becomes true.
    if( !m_repo || !VEGIT::BranchNameError( aName ).IsEmpty() )
        return false;

    return GetGitBackend()->CreateBranch( m_repo, aName, aStartPoint ) == 0;
}


MergeCommitResult
VEGIT_COMMON::CreateMergedCommit( const wxString& aExpectedHead, const wxString& aTheirId,
                                  const std::vector<std::pair<wxString, wxString>>& aResolutions,
                                  VEGIT_ERROR_MESSAGE&                              aError )
{
    return GetGitBackend()->CreateMergedCommit( m_repo, aExpectedHead, aTheirId, aResolutions,
                                                aError );
}


bool VEGIT_COMMON::CreateTag( const wxString& aName, const wxString& aMessage )
{
    return GetGitBackend()->CreateTag( m_repo, aName, aMessage );
}


bool VEGIT_COMMON::DeleteBranch( const wxString& aName )
{
    return GetGitBackend()->DeleteBranch( m_repo, aName );
}


bool VEGIT_COMMON::DeleteTag( const wxString& aName )
{
    return GetGitBackend()->DeleteTag( m_repo, aName );
}


bool VEGIT_COMMON::DiscardChanges( const std::vector<wxString>& aPaths, wxString& aError )
{
    return GetGitBackend()->DiscardChanges( m_repo, aPaths, aError );
}


bool VEGIT_COMMON::GetMergeConflicts( const wxString& aFolder, wxString& aOurId, wxString& aTheirId,
                                      std::vector<VEGIT_CONFLICT_SIDES>& aConflicts,
                                      wxString&                          aError )
{
    return GetGitBackend()->GetMergeConflicts( m_repo, aFolder, aOurId, aTheirId, aConflicts,
                                               aError );
}


bool VEGIT_COMMON::IsPathInHead( const wxString& aPath )
{
    return GetGitBackend()->IsPathInHead( m_repo, aPath );
}


RestoreResult VEGIT_COMMON::RestoreVersion( const wxString& aVersion, VEGIT_ERROR_MESSAGE& aError )
{
    // The back end gets the whole state here, not just the repository handle that the other
    // actions pass.
    return GetGitBackend()->RestoreVersion( *this, aVersion, aError );
}


bool VEGIT_COMMON::SetUserConfig( const wxString& aName, const wxString& aEmail )
{
    return GetGitBackend()->SetUserConfig( m_repo, aName, aEmail );
}


bool VEGIT_COMMON::StashSave( const wxString& aMessage )
{
    return GetGitBackend()->StashSave( m_repo, aMessage );
}


bool VEGIT_COMMON::StashApply( uint64_t aIndex )
{
    return GetGitBackend()->StashApply( m_repo, aIndex );
}


bool VEGIT_COMMON::StashPop( uint64_t aIndex )
{
    return GetGitBackend()->StashPop( m_repo, aIndex );
}


bool VEGIT_COMMON::StashDrop( uint64_t aIndex )
{
    return GetGitBackend()->StashDrop( m_repo, aIndex );
}


bool VEGIT_COMMON::AddRemote( const wxString& aName, const wxString& aUrl )
{
    // The back end's call is an argument, so it has finished before keepRemoteCredentials starts.
    // The remote name looked up there therefore already reflects the changed configuration.
    return keepRemoteCredentials( aName, aUrl, GetGitBackend()->AddRemote( m_repo, aName, aUrl ) );
}


bool VEGIT_COMMON::SetRemoteUrl( const wxString& aName, const wxString& aUrl )
{
    return keepRemoteCredentials( aName, aUrl,
                                  GetGitBackend()->SetRemoteUrl( m_repo, aName, aUrl ) );
}


// Passes aStored through unchanged, so callers can return it directly. Only a stored address of
// the remote that GetRemoteNameOrDefault names reaches the credentials: with "origin" as that
// remote, a new URL for "backup" leaves them alone.
bool VEGIT_COMMON::keepRemoteCredentials( const wxString& aName, const wxString& aUrl,
                                          bool aStored )
{
    // The configuration got the address without its password; this state's
    // own remote keeps the password in memory for the next transfer.
    if( !aStored || aName != GetRemoteNameOrDefault() )
        return aStored;

    SyncRemoteUrl( aUrl );

    // SyncRemoteUrl keeps what it has for an unchanged address and user; a
    // password given anew replaces the one it had.
    const wxString password = VEGIT::ParseRemoteURL( aUrl ).password;

    // An address without a password must not wipe the one that SyncRemoteUrl has just kept, so
    // only a non-empty password is set.
    if( !password.IsEmpty() )
        SetPassword( password );

    return aStored;
}


bool VEGIT_COMMON::RemoveRemote( const wxString& aName )
{
    // Only the repository handle goes to the back end; the remote URL and credentials held in this
    // state stay as they are.
    return GetGitBackend()->RemoveRemote( m_repo, aName );
}


bool VEGIT_COMMON::StartUnbornBranch( const wxString& aName )
{
    // git_repository_head_unborn answers 1 for unborn, 0 for a HEAD with a commit and a negative
    // code on failure. Comparing with 1 refuses both of the latter.
    if( !m_repo || git_repository_head_unborn( m_repo ) != 1
        || !VEGIT::BranchNameError( aName ).IsEmpty() )
    {
        return false;
    }

    // libgit2 wants the full reference name, so "main" becomes "refs/heads/main". The branch need
    // not exist: HEAD is then a symbolic reference to it until the first commit creates it.
    const wxString target = wxS( "refs/heads/" ) + aName;
    return git_repository_set_head( m_repo, target.utf8_str() ) == 0;
}


// Neither the listener list nor the running mark is guarded by a mutex here, so notifying and
// removing have to happen on the same thread.
void VEGIT_COMMON::NotifyRefreshListeners()
{
    // A listener that notifies again is inside this notification already.
    if( m_notifying )
        return;

    // Created only after the test above: a nested call returns before reaching it and so cannot
    // lower the outer round's mark.
    NOTIFYING_MARK running( m_notifying );

    // Listeners may add or remove listeners: the copy keeps this round to
    // those registered when it began.
    const std::vector<std::pair<void*, std::function<void()>>> listeners = m_refreshListeners;

    for( const auto& [owner, listener] : listeners )
    {
        // The copy still holds the callables of removed owners, so the live list is searched
        // before each call. If the first listener removes the second one's owner, the search fails
        // and that callable, which may refer to a destroyed object, is skipped.
        const bool stillRegistered = std::any_of(
                m_refreshListeners.begin(), m_refreshListeners.end(),
                [owner = owner]( const auto& aLive ) { return aLive.first == owner; } );

        if( stillRegistered )
            listener();
    }
}


void VEGIT_COMMON::RemoveRefreshListener( void* aOwner )
{
    // A running notification walks its own copy, so erasing here disturbs neither its loop nor the
    // callable being executed, even when a listener removes itself.
    std::erase_if( m_refreshListeners,
                   [aOwner]( const auto& aListener ) { return aListener.first == aOwner; } );
}
