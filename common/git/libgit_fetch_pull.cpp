// Getting changes: the fetch of the current remote, with which a fresh
// repository adopts the remote's only branch, the pull that brings the
// current branch to the fetched commit, and the marking of files that the
// local or the remote side changed.

#include <optional>

#include <wx/intl.h>
#include <wx/log.h>

#include "common/git/git_pull_handler.h"
#include "common/git/git_status_handler.h"
#include "common/git/libgit_backend.h"
#include "common/git/libgit_history_steps.h"
#include "common/git/libgit_primitives.h"
#include "common/git/libgit_shared_steps.h"
#include "common/git/project_git_utils.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_translate.h"

using VEGIT::Fill;
using VEGIT::OWNED_HANDLE;
using VEGIT::tr;

namespace
{

// Opens the whole configuration first and then only its repository level, so that reads, locks and
// deletions through the result touch the repository's own settings and not the user's global ones.
// A null handle means that either step failed; the caller must test for it.
OWNED_HANDLE<git_config> localConfigLevel( git_repository* aRepo )
{
    OWNED_HANDLE<git_config> config;
    OWNED_HANDLE<git_config> local;

    if( Fill( config, git_repository_config, aRepo ) < 0
        || Fill( local, git_config_open_level, config.get(), GIT_CONFIG_LEVEL_LOCAL ) < 0 )
    {
        return nullptr;
    }

    return local;
}


// A failure is only traced, because a marker left behind does little harm. After HEAD moved from
// "master" to "main", say, the marker still holds "master", so the next fetch finds that it
// differs from the unborn name and tries the deletion again.
void deleteAdoptionMarker( git_config* aLocal )
{
    if( git_config_delete_entry( aLocal, VEGIT::ADOPT_REMOTE_BRANCH_KEY ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "adoptRemoteBranch: could not delete the marker: %s",
                    VEGIT_COMMON::GetLastGitError() );
    }
}


// Nothing was ever committed or checked out here: no local branch exists and
// HEAD's reflog is empty. Empty when either cannot be read.
std::optional<bool> untouchedSinceInit( git_repository* aRepo )
{
    OWNED_HANDLE<git_branch_iterator> branches;

    if( Fill( branches, git_branch_iterator_new, aRepo, GIT_BRANCH_LOCAL ) < 0 )
        return std::nullopt;

    git_reference* rawBranch = nullptr;
    git_branch_t   type;
    // One step of the iterator is enough: 0 means that a local branch exists, GIT_ITEROVER that
    // there is none. Only the code matters, so the reference is released at once; it is still null
    // when nothing was found, which git_reference_free accepts.
    const int      next = git_branch_next( &rawBranch, &type, branches.get() );
    git_reference_free( rawBranch );

    // Any other negative code is a real read error. It must not pass for "no branches", or a
    // repository in use could be taken for a new one.
    if( next < 0 && next != GIT_ITEROVER )
        return std::nullopt;

    OWNED_HANDLE<git_reflog> reflog;

    // libgit2 hands out an empty reflog when HEAD has no log file yet, so a new repository does
    // not fail here.
    if( Fill( reflog, git_reflog_read, aRepo, "HEAD" ) < 0 )
        return std::nullopt;

    // Both tests are needed: a repository whose branches were all deleted, or that only ever had a
    // detached HEAD, has no local branch, yet its reflog can still show that it was used.
    return next == GIT_ITEROVER && git_reflog_entrycount( reflog.get() ) == 0;
}


// Sets the remote's branch as the upstream of the local branch of the same
// name, in one transaction of the repository's own configuration, and points
// the unborn HEAD at that branch.
bool moveUnbornBranch( git_repository* aRepo, git_config* aLocal, const wxString& aRemoteName,
                       const wxString& aBranch )
{
    // From the lock until the commit, the settings written through aLocal are held back. Returning
    // early frees the transaction uncommitted, which drops them, so the configuration never gets a
    // remote without its merge entry.
    OWNED_HANDLE<git_transaction> transaction;

    if( Fill( transaction, git_config_lock, aLocal ) < 0 )
        return false;

    // For branch "main" of remote "origin" this writes branch.main.remote = origin and
    // branch.main.merge = refs/heads/main. The merge entry holds the name the branch has on the
    // remote, not the tracking name under refs/remotes. The keys are written directly because
    // git_branch_set_upstream needs an existing branch reference, and there is none yet.
    const wxString section = wxS( "branch." ) + aBranch;
    const wxString reference = wxS( "refs/heads/" ) + aBranch;

    if( git_config_set_string( aLocal, ( section + wxS( ".remote" ) ).utf8_str(),
                               aRemoteName.utf8_str() )
                < 0
        || git_config_set_string( aLocal, ( section + wxS( ".merge" ) ).utf8_str(),
                                  reference.utf8_str() )
                   < 0
        || git_transaction_commit( transaction.get() ) < 0 )
    {
        return false;
    }

    // HEAD moves last, and may name a branch that does not exist yet: it then stays unborn under
    // the new name. If this step fails, the upstream settings are already stored, but the caller
    // keeps the marker, so a later fetch can write the same values again and retry.
    return git_repository_set_head( aRepo, reference.utf8_str() ) == 0;
}


// Gives a repository that InitializeRepository made, and that nothing has been
// committed to since, the remote's only branch in place of the branch it was
// made with, so that its first commit does not start a second branch. True
// when there was nothing to do or the branch was adopted.
bool adoptRemoteBranch( git_repository* aRepo, const wxString& aRemoteName,
                        const std::vector<wxString>& aBranches )
{
    OWNED_HANDLE<git_config>       local = localConfigLevel( aRepo );
    OWNED_HANDLE<git_config_entry> marker;

    // No marker is the usual case for a repository that isn't waiting for adoption, so it counts
    // as success and the fetch goes on.
    if( !local
        || Fill( marker, git_config_get_entry, local.get(), VEGIT::ADOPT_REMOTE_BRANCH_KEY ) < 0 )
    {
        return true;
    }

    const wxString            unborn = VEGIT::unbornBranchName( aRepo );
    const std::optional<bool> untouched = untouchedSinceInit( aRepo );

    // Unknown is not the same as touched: the marker stays in place, so the next fetch can decide
    // again.
    if( !untouched )
        return false;

    // The marker holds the name of the branch the repository was made with. Once something was
    // committed, HEAD is no longer unborn, or HEAD names another unborn branch, the choice is no
    // longer open, and the marker goes without any change to HEAD.
    if( !*untouched || unborn.IsEmpty() || wxString::FromUTF8( marker->value ) != unborn )
    {
        deleteAdoptionMarker( local.get() );
        return true;
    }

    // An empty remote: a later fetch tries again.
    if( aBranches.empty() )
        return true;

    // With "master" unborn, a remote holding just "main" moves HEAD to "main". A remote with
    // "main" and "dev" gives no single answer, and one with just "master" needs no move; both fall
    // through to the end, where the marker is deleted and the name stays.
    if( aBranches.size() == 1 && aBranches.front() != unborn )
    {
        const wxString& remoteBranch = aBranches.front();

        if( !moveUnbornBranch( aRepo, local.get(), aRemoteName, remoteBranch ) )
        {
            wxLogTrace( VEGIT_TRACE_MASK, "adoptRemoteBranch: could not move %s to %s: %s", unborn,
                        remoteBranch, VEGIT_COMMON::GetLastGitError() );
            return false;
        }

        // Deleted only after the move succeeded; deleting it earlier would leave a failed move
        // with no second attempt.
        deleteAdoptionMarker( local.get() );
        wxLogTrace( VEGIT_TRACE_MASK, "adoptRemoteBranch: first commit goes to %s instead of %s",
                    remoteBranch, unborn );
        return true;
    }

    deleteAdoptionMarker( local.get() );
    return true;
}


// The fetch of the current remote. Without aAlreadyLocked it takes the action
// lock and the cancel scope itself. aHasBranches (may be null) tells whether
// the remote advertised any branch.
bool fetchRemote( VEGIT_REPO_MIXIN& aHandler, bool aAlreadyLocked, bool* aHasBranches )
{
    // Both are declared outside the block below so that they last until the function returns. They
    // are destroyed in reverse order, so the cancel scope ends before the lock is released.
    VEGIT::ACTION_LOCK                lock;
    std::optional<CANCEL_TOKEN_SCOPE> scope;

    // PerformPull already holds the lock and a cancel scope of its own, and keeps them through the
    // merge that follows the fetch, so it passes true here.
    if( !aAlreadyLocked )
    {
        lock = aHandler.GetActionLock();

        if( !lock.Taken() )
        {
            wxLogTrace( VEGIT_TRACE_MASK,
                        "GIT_PULL_HANDLER::PerformFetch() - Could not lock mutex" );
            aHandler.AddError( VEGIT::BusyMessage(), wxString() );
            return false;
        }

        scope.emplace( *aHandler.GetCommon(), aHandler.CancelToken() );
    }

    git_repository* repo = aHandler.GetRepo();

    // Cancellation and a missing repository return false without adding an error, unlike the
    // failures further down.
    if( aHandler.IsThisOperationCancelled() || !repo )
        return false;

    const wxString           remoteName = aHandler.GetCommon()->GetRemoteNameOrDefault();
    OWNED_HANDLE<git_remote> remote;

    if( int rc = Fill( remote, git_remote_lookup, repo, remoteName.utf8_str() ); rc < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK,
                    "GIT_PULL_HANDLER::PerformFetch() - Failed to lookup remote '%s'", remoteName );
        VEGIT::reportRemoteLookupFailure( aHandler, rc, remoteName );
        return false;
    }

    if( aHandler.IsThisOperationCancelled() )
        return false;

    VEGIT::REMOTE_TRANSPORT transport( &aHandler, remote.get(), true );
    std::vector<wxString>   branches;

    if( transport.Fetch( &branches ) != 0 )
    {
        aHandler.ReportTransferFailure( transport.Error(), VEGIT_OP_GET_CHANGES, remoteName );
        return false;
    }

    // Written only after a successful transfer, and before the adoption, so a caller may read it
    // only when the fetch got this far.
    if( aHasBranches )
        *aHasBranches = !branches.empty();

    // The fetched commits stay in the repository even when the adoption fails. The result is still
    // false, which also keeps a pull from going on with HEAD on the wrong branch.
    if( !adoptRemoteBranch( repo, remoteName, branches ) )
    {
        aHandler.AddGitError( wxString::Format( tr( "Fetched from '%s', but could not switch the "
                                                    "new repository to the remote's branch." ),
                                                remoteName ) );
        return false;
    }

    wxLogTrace( VEGIT_TRACE_MASK,
                "GIT_PULL_HANDLER::PerformFetch() - Fetch completed successfully" );
    return true;
}

} // namespace


// Called once for each FETCH_HEAD entry. aPayload must point to a git_oid, which is left alone
// unless an entry is marked for merge; with several such entries the last one wins. Returning 0
// keeps the iteration going.
extern "C" int fetchhead_foreach_cb( const char*, const char*, const git_oid* aId,
                                     unsigned int aIsMerge, void* aPayload )
{
    if( aIsMerge )
        git_oid_cpy( static_cast<git_oid*>( aPayload ), aId );

    return 0;
}


namespace
{

// The commit a pull integrates: FETCH_HEAD's entry marked for merge, else the
// remote's branch of the current branch's name, which then becomes the
// branch's upstream. Zero when there is neither; empty when FETCH_HEAD cannot
// be read.
std::optional<git_oid> fetchedCommit( VEGIT_REPO_MIXIN& aHandler )
{
    git_repository* repo = aHandler.GetRepo();
    // Starts as the zero id, which no commit has, so that a value still zero after the loop means
    // that no entry was marked for merge.
    git_oid         fetched{};

    // libgit2 also reports a FETCH_HEAD that does not exist as an error, so this must run after a
    // fetch.
    if( git_repository_fetchhead_foreach( repo, fetchhead_foreach_cb, &fetched ) < 0 )
    {
        aHandler.AddGitError( tr( "Could not read the fetched changes." ) );
        return std::nullopt;
    }

    if( !git_oid_is_zero( &fetched ) )
        return fetched;

    // No entry is marked for merge when the branch has no upstream yet.
    OWNED_HANDLE<git_reference> head;
    // Three cases come out of this: a normal branch gives its short name, an unborn one is named
    // through HEAD, and a detached HEAD or any other failure leaves the name empty, so the zero id
    // is returned.
    const int                   headRc = Fill( head, git_repository_head, repo );
    const bool                  onBranch = headRc == 0 && git_reference_is_branch( head.get() );
    wxString                    branch;

    if( onBranch )
        branch = wxString::FromUTF8( git_reference_shorthand( head.get() ) );
    else if( headRc == GIT_EUNBORNBRANCH )
        branch = VEGIT::unbornBranchName( repo );

    if( branch.IsEmpty() )
        return fetched;

    const wxString remoteName = aHandler.GetCommon()->GetRemoteNameOrDefault();
    const wxString tracking = wxString::Format( wxS( "refs/remotes/%s/%s" ), remoteName, branch );

    // With remote "origin" and branch "main" this looks up refs/remotes/origin/main. A missing
    // tracking reference is not an error here; the zero id lets PerformPull choose the message.
    if( git_reference_name_to_id( &fetched, repo, tracking.utf8_str() ) < 0 )
        return git_oid{};

    // An unborn branch has no reference to configure yet, so pullIntoUnbornBranch sets its
    // upstream after creating it. A failure is only traced, since the commit is known already and
    // the next pull can find it by name again.
    if( onBranch
        && git_branch_set_upstream( head.get(), ( remoteName + wxS( "/" ) + branch ).utf8_str() )
                   < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "PerformPull: could not set the upstream of %s: %s", branch,
                    VEGIT_COMMON::GetLastGitError() );
    }

    return fetched;
}


// Creates the unborn branch HEAD names at the fetched commit and checks that
// commit out, provided no untracked file stands where it has one.
PullResult pullIntoUnbornBranch( GIT_PULL_HANDLER* aHandler, const git_oid& aFetched )
{
    git_repository*             repo = aHandler->GetRepo();
    OWNED_HANDLE<git_reference> symbolicHead;
    wxString                    target;

    // HEAD is looked up without being resolved, because resolving it fails while its branch does
    // not exist. The symbolic target gives the full name, such as refs/heads/main.
    if( Fill( symbolicHead, git_reference_lookup, repo, "HEAD" ) == 0
        && git_reference_type( symbolicHead.get() ) == GIT_REFERENCE_SYMBOLIC )
    {
        target = wxString::FromUTF8( git_reference_symbolic_target( symbolicHead.get() ) );
    }

    if( target.IsEmpty() )
    {
        aHandler->AddError( tr( "Could not get the repository head." ), wxString() );
        return PullResult::Error;
    }

    OWNED_HANDLE<git_commit> commit;
    OWNED_HANDLE<git_tree>   tree;

    if( Fill( commit, git_commit_lookup, repo, &aFetched ) < 0
        || !( tree = VEGIT::commitTree( commit.get() ) ) )
    {
        aHandler->AddGitError( tr( "Could not read the fetched commit." ) );
        return PullResult::Error;
    }

    if( auto refused = VEGIT::untrackedInTheWay( aHandler, tree.get() ) )
        return *refused;

    // Turns refs/heads/main into main for messages and the upstream name; a target without that
    // prefix is kept whole.
    wxString shortName = target;
    shortName.StartsWith( wxS( "refs/heads/" ), &shortName );

    OWNED_HANDLE<git_reference> branch;

    // The 0 forbids overwriting, so a branch that has appeared in the meantime makes this fail
    // instead of losing its commit. HEAD already names this reference, so creating it is what ends
    // the unborn state.
    if( Fill( branch, git_reference_create, repo, target.utf8_str(), &aFetched, 0,
              "pull: adopt remote history" )
        < 0 )
    {
        aHandler->AddGitError(
                wxString::Format( tr( "Could not create the branch '%s'." ), shortName ) );
        return PullResult::Error;
    }

    // HEAD names the new commit already, so files its tree has and the folder
    // lacks count as deleted here unless they are recreated.
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING;

    if( git_checkout_tree( repo, reinterpret_cast<git_object*>( tree.get() ), &options ) < 0 )
    {
        // The error text is taken first, because the clean-up calls below may replace libgit2's
        // last error.
        const wxString error = VEGIT_COMMON::GetLastGitError();
        // Without its reference the branch is unborn again, so a later pull can take this same
        // path. Whether this worked decides which of the two messages the user sees.
        const bool     removed = git_reference_delete( branch.get() ) == 0;
        VEGIT::rereadIndex( repo );
        aHandler->AddError( removed ? tr( "Could not check out the remote branch, so nothing was "
                                          "changed." )
                                    : tr( "Could not check out the remote branch, and the project "
                                          "may be partly changed." ),
                            error );
        return PullResult::Error;
    }

    const wxString upstream =
            aHandler->GetCommon()->GetRemoteNameOrDefault() + wxS( "/" ) + shortName;

    // The files are in place by now, so a missing upstream doesn't fail the pull; the next one
    // falls back to the branch name in fetchedCommit.
    if( git_branch_set_upstream( branch.get(), upstream.utf8_str() ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "pullIntoUnbornBranch: could not set the upstream %s: %s",
                    upstream, VEGIT_COMMON::GetLastGitError() );
    }

    return PullResult::FastForwarded;
}

} // namespace


bool LIBGIT_BACKEND::PerformFetch( GIT_PULL_HANDLER* aHandler, bool aAlreadyLocked )
{
    return fetchRemote( *aHandler, aAlreadyLocked, nullptr );
}


// Holds one lock and one cancel scope from the fetch to the end of the integration. The steps are
// fetch, choice of the commit, LFS check and merge analysis, which then selects the unborn,
// fast-forward, rebase or merge path.
PullResult LIBGIT_BACKEND::PerformPull( GIT_PULL_HANDLER* aHandler )
{
    VEGIT::ACTION_LOCK lock = aHandler->GetActionLock();

    if( !lock.Taken() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "GIT_PULL_HANDLER::PerformPull() - Could not lock mutex" );
        aHandler->AddError( VEGIT::BusyMessage(), wxString() );
        return PullResult::Error;
    }

    CANCEL_TOKEN_SCOPE scope( *aHandler->GetCommon(), aHandler->CancelToken() );
    git_repository*    repo = aHandler->GetRepo();

    if( aHandler->IsThisOperationCancelled() || !repo )
        return PullResult::Error;

    bool remoteHasBranches = true;

    if( !fetchRemote( *aHandler, true, &remoteHasBranches ) )
        return PullResult::Error;

    const std::optional<git_oid> fetched = fetchedCommit( *aHandler );

    if( !fetched )
        return PullResult::Error;

    // No commit was found, which has two meanings. An empty remote simply has nothing to give yet,
    // so the pull is up to date; a remote with only "main" while "feature" is checked out is an
    // error the user must hear about.
    if( git_oid_is_zero( &*fetched ) )
    {
        if( !remoteHasBranches )
            return PullResult::UpToDate;

        aHandler->AddError( tr( "Nothing to pull: the remote has no branch matching the current "
                                "local branch." ),
                            wxString() );
        return PullResult::Error;
    }

    wxString lfsPath;

    // Checks the fetched commit, not the current one, and does so before any path that integrates
    // it, so a refusal leaves the branch and the files as they were.
    if( VEGIT::PROJECT_GIT_UTILS::ProjectUsesGitLfs( *aHandler->GetCommon(), &lfsPath, &*fetched ) )
    {
        aHandler->AddError( wxString::Format( tr( "The changes being fetched keep '%s' in Git LFS, "
                                                  "which Ostrel cannot read or write. Use git on "
                                                  "the command line for this repository." ),
                                              lfsPath ),
                            wxString() );
        return PullResult::Error;
    }

    OWNED_HANDLE<git_annotated_commit> incoming;

    if( Fill( incoming, git_annotated_commit_lookup, repo, &*fetched ) < 0 )
    {
        aHandler->AddGitError( tr( "Could not read the fetched commit." ) );
        return PullResult::Error;
    }

    // Borrows the pointer from incoming, which must therefore outlive the rebase or merge call
    // that gets this array.
    const git_annotated_commit* heads[] = { incoming.get() };
    git_merge_analysis_t        analysis = GIT_MERGE_ANALYSIS_NONE;
    git_merge_preference_t      preference = GIT_MERGE_PREFERENCE_NONE;

    if( git_merge_analysis( &analysis, &preference, repo, heads, 1 ) < 0 )
    {
        aHandler->AddGitError( tr( "Could not compare the fetched changes with this branch." ) );
        return PullResult::Error;
    }

    // The analysis is a set of flags, so the order of the tests matters. libgit2 sets the
    // fast-forward flag together with the unborn one; tested later, an unborn branch would go to
    // handleFastForward.
    if( analysis & GIT_MERGE_ANALYSIS_UNBORN )
        return pullIntoUnbornBranch( aHandler, *fetched );

    if( analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE )
    {
        wxLogTrace( VEGIT_TRACE_MASK,
                    "GIT_PULL_HANDLER::PerformPull() - Repository is up to date" );
        git_repository_state_cleanup( repo );
        return PullResult::UpToDate;
    }

    // Must come before the test for a normal merge, because libgit2 sets that flag as well when a
    // fast-forward is possible.
    if( analysis & GIT_MERGE_ANALYSIS_FASTFORWARD )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "GIT_PULL_HANDLER::PerformPull() - Fast-forward merge" );
        return handleFastForward( aHandler );
    }

    if( !( analysis & GIT_MERGE_ANALYSIS_NORMAL ) )
    {
        aHandler->AddError( tr( "Could not compare the fetched changes with this branch." ),
                            wxString() );
        return PullResult::Error;
    }

    wxLogTrace( VEGIT_TRACE_MASK, "GIT_PULL_HANDLER::PerformPull() - Normal merge" );
    OWNED_HANDLE<git_config> config;

    // The full configuration is read here, unlike in localConfigLevel, so a pull.rebase from the
    // user's global settings counts too.
    if( Fill( config, git_repository_config, repo ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK,
                    "GIT_PULL_HANDLER::PerformPull() - Failed to get repository config" );
        aHandler->AddGitError( tr( "Could not read the repository settings." ) );
        return PullResult::Error;
    }

    int rebase = 0;

    // When the key is not set the call fails and rebase stays 0, so merging is the default.
    if( git_config_get_bool( &rebase, config.get(), "pull.rebase" ) == 0 && rebase )
    {
        wxLogTrace( VEGIT_TRACE_MASK,
                    "GIT_PULL_HANDLER::PerformPull() - Using rebase based on config" );
        return handleRebase( aHandler, heads, 1 );
    }

    wxLogTrace( VEGIT_TRACE_MASK, "GIT_PULL_HANDLER::PerformPull() - Using merge based on config" );
    return handleMerge( aHandler, heads, 1 );
}


// Refines the map in place and changes only entries that are still UNCHANGED, so a file with a
// status of its own in the working folder keeps it.
void LIBGIT_BACKEND::UpdateRemoteStatus( GIT_STATUS_HANDLER*             aHandler,
                                         const std::set<wxString>&       aLocalChanged,
                                         const std::set<wxString>&       aRemoteChanged,
                                         std::map<wxString, FileStatus>& aStatus )
{
    if( !aHandler->GetRepo() )
        return;

    const wxString projectDir = aHandler->GetProjectDir();

    for( auto& [path, status] : aStatus )
    {
        if( status.status != VEGIT_COMMON::GIT_STATUS::UNCHANGED )
            continue;

        // The sets hold paths relative to the project folder with "/"
        // separators; the map's keys begin with the project folder.
        wxString relative = path;

        // StartsWith stores the rest only on a match; otherwise relative remains the full path.
        // With the project folder C:\board\, the key C:\board\sub\a.txt becomes sub/a.txt, the
        // form the sets use.
        if( path.StartsWith( projectDir, &relative ) )
            relative.Replace( wxS( "\\" ), wxS( "/" ) );

        // The local side is tested first, so a file that both sides changed is shown as AHEAD, not
        // BEHIND.
        if( aLocalChanged.count( relative ) )
            status.status = VEGIT_COMMON::GIT_STATUS::AHEAD;
        else if( aRemoteChanged.count( relative ) )
            status.status = VEGIT_COMMON::GIT_STATUS::BEHIND;
    }
}
