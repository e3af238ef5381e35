// The steps of a pull once the fetched commit is known to be new to a
// branch with history: fast-forward, merge or rebase. Each refuses first,
// changing nothing, when local work is in the way; a step that fails later
// puts back what it can and says whether anything may have changed. The
// branch only ever moves from the commit it was read at.

#include <optional>

#include <git2/sys/errors.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "common/git/git_pull_handler.h"
#include "common/git/libgit_backend.h"
#include "common/git/libgit_history_steps.h"
#include "common/git/libgit_primitives.h"
#include "common/git/libgit_shared_steps.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_translate.h"

using VEGIT::OWNED_HANDLE;

using VEGIT::tr;

namespace
{


// libgit2's text of a failed step, kept across the clean-up that follows.
wxString keptGitError()
{
    return VEGIT_COMMON::GetLastGitError();
}


wxString statusUnreadableText()
{
    return tr( "Could not read the status of the project files, so getting changes was stopped." );
}


wxString untrackedUnreadableText()
{
    return tr( "Could not read the status of the project files, so getting changes was stopped. "
               "Files that were never committed could have been overwritten." );
}


// Refuses a merge or rebase while tracked changes are uncommitted; an empty optional means go on.
// handleMerge passes true, since its commit is written from the whole index and would take staged
// changes along, and leaves unstaged edits to localChangesInTheWay. handleRebase passes false and
// so needs the working files committed as well.
std::optional<PullResult> requireCommittedChanges( GIT_PULL_HANDLER* aHandler, bool aStagedOnly )
{
    const int state = VEGIT::trackedChangeState( aHandler->GetRepo(),
                                                 aStagedOnly ? GIT_STATUS_SHOW_INDEX_ONLY
                                                             : GIT_STATUS_SHOW_INDEX_AND_WORKDIR );

    if( state == VEGIT::NO_TRACKED_CHANGE )
        return std::nullopt;

    // An unreadable status is an error of its own and must not pass for "no changes", or the pull
    // would go on without knowing what it may overwrite.
    if( state == VEGIT::STATUS_UNREADABLE )
    {
        aHandler->AddGitError( statusUnreadableText() );
        return PullResult::Error;
    }

    aHandler->AddError(
            aStagedOnly ? tr( "Combining the incoming changes with your own commits would also "
                              "commit the changes staged for your next commit. Commit them, then "
                              "get changes again." )
                        : tr( "Combining the incoming changes with your own commits needs every "
                              "change committed first. Commit them, then get changes again." ),
            wxString() );
    return PullResult::LocalChangesInTheWay;
}


// Names the uncommitted changes that clash with the incoming version; an empty optional means go
// on. A fast-forward passes HEAD's tree as aBase, a merge passes the tree of the merge base, which
// is null for unrelated histories.
std::optional<PullResult> localChangesInTheWay( GIT_PULL_HANDLER* aHandler, git_tree* aBase,
                                                git_tree* aIncoming )
{
    std::vector<wxString> clashes;

    // A false answer means the status could not be read, so an empty list then says nothing about
    // clashes.
    if( !VEGIT::collectLocalChangeClashes( aHandler->GetRepo(), aBase, aIncoming, clashes ) )
    {
        aHandler->AddGitError( statusUnreadableText() );
        return PullResult::Error;
    }

    if( clashes.empty() )
        return std::nullopt;

    aHandler->AddError( wxString::Format( tr( "The incoming changes would run over changes that "
                                              "are not committed yet:%s\n\nCommit them first." ),
                                          VEGIT::indentedPathList( clashes ) ),
                        wxString() );
    return PullResult::LocalChangesInTheWay;
}


} // namespace


// The counterpart of localChangesInTheWay for files git does not track. It takes no base tree,
// since such a file has no committed version to compare with. It stands outside the unnamed
// namespace so that other sources can call it too.
std::optional<PullResult> VEGIT::untrackedInTheWay( GIT_PULL_HANDLER* aHandler,
                                                    git_tree*         aIncoming )
{
    std::vector<wxString> inTheWay;

    if( !VEGIT::untrackedFilesInTheWay( aHandler->GetRepo(), aIncoming, inTheWay ) )
    {
        aHandler->AddError( untrackedUnreadableText(), wxString() );
        return PullResult::Error;
    }

    if( inTheWay.empty() )
        return std::nullopt;

    aHandler->AddError( VEGIT::untrackedFilesMessage( inTheWay ), wxString() );
    return PullResult::LocalChangesInTheWay;
}


namespace
{

// The reference to fast-forward to: the branch's upstream, else the
// remote's branch of the same name.
wxString incomingReferenceName( GIT_PULL_HANDLER* aHandler, git_reference* aHead )
{
    git_buf upstream = GIT_BUF_INIT;

    // The full name of the local branch goes in, such as refs/heads/main, and its configured
    // upstream comes out as a full reference name.
    if( git_branch_upstream_name( &upstream, aHandler->GetRepo(), git_reference_name( aHead ) )
        == 0 )
    {
        // The owner frees the buffer when the block ends, which is after the return value has been
        // converted from it.
        OWNED_HANDLE<git_buf> owner( &upstream );
        return wxString::FromUTF8( upstream.ptr );
    }

    // With no upstream, remote "origin" and branch refs/heads/main give refs/remotes/origin/main.
    // That reference may not exist; handleFastForward finds out when it asks for the id.
    return wxString::Format( wxS( "refs/remotes/%s/%s" ), aHandler->GetRemotename(),
                             wxString::FromUTF8( git_reference_shorthand( aHead ) ) );
}


// After a failed fast-forward step: the files go back to what the branch
// holds now (another program may have committed meanwhile), where they are
// still a committed version.
bool putFilesBack( git_repository* aRepo, const char* aBranch, git_commit* aOld,
                   git_tree* aIncoming )
{
    // The index is read again whether or not the restore worked, and the result speaks for the
    // restore alone.
    const bool restored = VEGIT::restoreToBranchTip( aRepo, aBranch, aOld, aIncoming );
    VEGIT::rereadIndex( aRepo );
    return restored;
}


// Common end of a rebase that cannot go on: abort first, then report. A failed abort adds a
// message ahead of aMessage but does not change aResult. Callers pass libgit2's text as an
// argument, so it is copied before the abort can replace it.
PullResult abortedRebase( VEGIT_ERRORS& aErrors, git_repository* aRepo, PullResult aResult,
                          const wxString& aMessage, const wxString& aDetail )
{
    if( VEGIT::abortRebase( aRepo ) < 0 )
    {
        aErrors.AddGitError( tr( "Could not undo the rebase, so the project may be left part way "
                                 "rebased." ) );
    }

    aErrors.AddError( aMessage, aDetail );
    return aResult;
}


// Replays the current branch's own commits on top of aOnto. The init call checks out the target,
// the loop applies and commits one change at a time, and the finish call moves the branch. The
// branch keeps its old commit until that last call, which is why a failure on the way can be
// answered with an abort.
PullResult rebaseOnto( VEGIT_ERRORS& aErrors, git_repository* aRepo,
                       const git_annotated_commit* aOnto )
{
    OWNED_HANDLE<git_signature> committer;

    // Resolved before the rebase starts, so a missing name or e-mail ends here with nothing to
    // undo.
    if( int rc = VEGIT::makeSignature( committer, aRepo ); rc < 0 )
    {
        aErrors.AddError( VEGIT::signatureError( rc ) );
        return PullResult::Error;
    }

    // Tells a rebase recorded by git_rebase_init below from an operation that was already under
    // way, which must not be aborted here.
    const int          stateBefore = git_repository_state( aRepo );
    git_rebase_options options = GIT_REBASE_OPTIONS_INIT;
    options.checkout_options.checkout_strategy = GIT_CHECKOUT_SAFE;
    git_rebase* rawRebase = nullptr;

    // The null branch stands for the current HEAD. The null after aOnto makes aOnto both the limit
    // and the new base, so the commits replayed are those HEAD has and aOnto lacks.
    if( git_rebase_init( &rawRebase, aRepo, nullptr, aOnto, nullptr, &options ) < 0 )
    {
        const wxString error = keptGitError();

        // libgit2 records the rebase before its first checkout; one that
        // failed there must not stay behind as a rebase in progress.
        if( stateBefore == GIT_REPOSITORY_STATE_NONE
            && git_repository_state( aRepo ) != GIT_REPOSITORY_STATE_NONE )
        {
            return abortedRebase( aErrors, aRepo, PullResult::Error,
                                  tr( "Could not start the rebase." ), error );
        }

        aErrors.AddError( tr( "Could not start the rebase." ), error );
        return PullResult::Error;
    }

    OWNED_HANDLE<git_rebase> rebase( rawRebase );
    git_rebase_operation*    operation = nullptr;
    int                      rc = 0;

    // git_rebase_next applies the next commit's changes and answers GIT_ITEROVER after the last
    // one. With three commits of which the second is already in the fetched history, the commit
    // step gives 0, GIT_EAPPLIED and 0; then git_rebase_next gives GIT_ITEROVER and the loop ends
    // normally.
    while( ( rc = git_rebase_next( &operation, rebase.get() ) ) == 0 )
    {
        git_oid committed;
        // The null author and null message keep those of the original commit; only the committer
        // is new.
        rc = git_rebase_commit( &committed, rebase.get(), nullptr, committer.get(), nullptr,
                                nullptr );

        // Conflicts surface at this step and not in git_rebase_next, because an index with
        // unmerged entries cannot be committed.
        if( rc == GIT_EUNMERGED )
        {
            return abortedRebase( aErrors, aRepo, PullResult::Conflicts,
                                  tr( "The rebase ran into conflicts.  This is best resolved "
                                      "from a git command line." ),
                                  wxString() );
        }

        // A commit whose changes the fetched history already holds is dropped.
        if( rc < 0 && rc != GIT_EAPPLIED )
            break;
    }

    // rc holds the code of the step that ended the loop, so a failed git_rebase_next and a failed
    // commit both arrive here.
    if( rc != GIT_ITEROVER )
    {
        return abortedRebase( aErrors, aRepo, PullResult::Error,
                              tr( "Could not rebase your commits onto the fetched changes." ),
                              keptGitError() );
    }

    // libgit2 moves the branch only while it still holds the commit the
    // rebase started from.
    if( git_rebase_finish( rebase.get(), committer.get() ) < 0 )
    {
        return abortedRebase( aErrors, aRepo, PullResult::Error,
                              tr( "Could not finish the rebase." ), keptGitError() );
    }

    return PullResult::Merged;
}

} // namespace


// Works in a fixed order: find the incoming commit, refuse if local work is in the way, check out
// the files, then move the branch. Because the branch moves last, a failed checkout or move still
// finds a committed version on the branch to put the files back to.
PullResult LIBGIT_BACKEND::handleFastForward( GIT_PULL_HANDLER* aHandler )
{
    git_repository* repo = aHandler->GetRepo();
    git_reference*  rawHead = nullptr;

    if( git_repository_head( &rawHead, repo ) < 0 )
    {
        aHandler->AddError( tr( "Could not get the repository head." ), wxString() );
        return PullResult::Error;
    }

    OWNED_HANDLE<git_reference> head( rawHead );
    const wxString              incomingName = incomingReferenceName( aHandler, head.get() );
    git_oid                     incomingId;

    if( int rc = git_reference_name_to_id( &incomingId, repo, incomingName.utf8_str() ); rc < 0 )
    {
        wxString shown = incomingName;
        // Shortens the name for the message: refs/remotes/origin/main is shown as origin/main, and
        // a name without the prefix stays whole.
        shown.StartsWith( wxS( "refs/remotes/" ), &shown );
        aHandler->AddGitError( wxString::Format( rc == GIT_ENOTFOUND
                                                         ? tr( "Could not find the remote branch "
                                                               "'%s'." )
                                                         : tr( "Could not read the remote branch "
                                                               "'%s'." ),
                                                 shown ) );
        return PullResult::Error;
    }

    git_commit* rawIncoming = nullptr;

    if( git_commit_lookup( &rawIncoming, repo, &incomingId ) < 0 )
    {
        aHandler->AddGitError( tr( "Could not read the fetched commit." ) );
        return PullResult::Error;
    }

    OWNED_HANDLE<git_commit> incoming( rawIncoming );
    OWNED_HANDLE<git_tree>   incomingTree = VEGIT::commitTree( incoming.get() );

    if( !incomingTree )
    {
        aHandler->AddGitError( tr( "Could not read the fetched commit." ) );
        return PullResult::Error;
    }

    OWNED_HANDLE<git_tree> headTree( VEGIT::ResolveRefToTree( repo, wxS( "HEAD" ) ) );

    if( !headTree )
    {
        aHandler->AddError( tr( "Could not read the current commit." ), wxString() );
        return PullResult::Error;
    }

    // This check and the next come before the checkout, so a refusal leaves files, index and
    // branch as they were.
    if( auto refused = localChangesInTheWay( aHandler, headTree.get(), incomingTree.get() ) )
        return *refused;

    if( auto refused = VEGIT::untrackedInTheWay( aHandler, incomingTree.get() ) )
        return *refused;

    // The old commit is needed twice: for putting the files back after a failure, and as the id
    // the branch must still hold when it is moved.
    git_object* rawOld = nullptr;

    if( git_reference_peel( &rawOld, head.get(), GIT_OBJECT_COMMIT ) < 0 )
    {
        aHandler->AddError( tr( "Could not read the current commit." ), wxString() );
        return PullResult::Error;
    }

    OWNED_HANDLE<git_commit> old( reinterpret_cast<git_commit*>( rawOld ) );
    git_checkout_options     options = GIT_CHECKOUT_OPTIONS_INIT;
    // The safe strategy does not overwrite modified files, which also covers an edit made after
    // the checks above.
    options.checkout_strategy = GIT_CHECKOUT_SAFE;
    options.notify_flags = GIT_CHECKOUT_NOTIFY_ALL;
    options.notify_cb = VEGIT::traceCheckoutNotification;

    // Changes the files and the index but no reference; HEAD still names the old commit until the
    // move below.
    if( git_checkout_tree( repo, reinterpret_cast<git_object*>( incomingTree.get() ), &options )
        < 0 )
    {
        // Copied before putFilesBack, whose own libgit2 calls can replace the last error.
        const wxString error = keptGitError();
        const bool     restored = putFilesBack( repo, git_reference_name( head.get() ), old.get(),
                                                incomingTree.get() );
        aHandler->AddError( restored ? tr( "Could not update the project files, so nothing was "
                                           "changed." )
                                     : tr( "Could not update the project files, and they may be "
                                           "partly changed." ),
                            error );
        return PullResult::Error;
    }

    git_reference* rawMoved = nullptr;
    // The 1 allows an existing reference to be overwritten, and the id of the old commit limits
    // that to a branch still holding it. If another program has committed meanwhile, the call
    // fails and that commit stays.
    const int      moved =
            git_reference_create_matching( &rawMoved, repo, git_reference_name( head.get() ),
                                           &incomingId, 1, git_commit_id( old.get() ), nullptr );
    // Only the code is of interest. After a failure the handle is still null, which
    // git_reference_free accepts.
    git_reference_free( rawMoved );

    if( moved < 0 )
    {
        const wxString error = keptGitError();
        const bool     restored = putFilesBack( repo, git_reference_name( head.get() ), old.get(),
                                                incomingTree.get() );
        aHandler->AddError( restored ? tr( "Could not move the branch, so nothing was changed." )
                                     : tr( "Could not move the branch, and the project files may "
                                           "be left at the incoming version while the branch is "
                                           "not." ),
                            error );
        return PullResult::Error;
    }

    // Files and branch are already at the fetched commit, so a failure here is only traced and the
    // result stays FastForwarded.
    if( git_repository_state_cleanup( repo ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK,
                    "handleFastForward: state cleanup failed after a completed fast-forward: %s",
                    keptGitError() );
    }

    return PullResult::FastForwarded;
}


// Merges the fetched commit into the current branch and commits the result. Refusals before
// git_merge simply return, since nothing has changed yet. Once git_merge has succeeded, files and
// index hold the merge, so a later failure has to leave through fail or undo.
PullResult LIBGIT_BACKEND::handleMerge( GIT_PULL_HANDLER*            aHandler,
                                        const git_annotated_commit** aHeads, size_t aCount )
{
    git_repository* repo = aHandler->GetRepo();

    if( aCount == 0 )
        return PullResult::Error;

    if( auto refused = requireCommittedChanges( aHandler, true ) )
        return *refused;

    OWNED_HANDLE<git_signature> signature;

    // Asked for here so that a missing name or e-mail is refused before the merge touches a file.
    // The signature is made again just before the commit and then carries that moment's time.
    if( int rc = VEGIT::makeSignature( signature, repo ); rc < 0 )
    {
        aHandler->AddError( VEGIT::signatureError( rc ) );
        return PullResult::MergeFailed;
    }


    const git_oid*           incomingId = git_annotated_commit_id( aHeads[0] );
    git_commit*              rawIncoming = nullptr;
    // The condition runs the lookup before rawIncoming is read. A failed lookup leaves this owner
    // and then the tree empty, which the check below reports.
    OWNED_HANDLE<git_commit> incoming(
            git_commit_lookup( &rawIncoming, repo, incomingId ) == 0 ? rawIncoming : nullptr );
    OWNED_HANDLE<git_tree> incomingTree = VEGIT::commitTree( incoming.get() );

    // The merge commit's first parent is HEAD as read here: a commit another
    // program makes on the branch meanwhile fails the commit and stays.
    git_oid                headId;
    bool                   headRead = git_reference_name_to_id( &headId, repo, "HEAD" ) == 0;
    bool                   unrelated = false;
    OWNED_HANDLE<git_tree> baseTree;

    if( headRead )
    {
        git_oid   baseId;
        // If HEAD and the fetched commit both grew from commit B, this finds B, and its tree
        // becomes the base of the clash check.
        const int rc = git_merge_base( &baseId, repo, &headId, incomingId );

        if( rc == GIT_ENOTFOUND )
        {
            // Having no common commit is a valid answer here, so libgit2's error is cleared and
            // cannot turn up in a later message.
            git_error_clear();
            unrelated = true;
        }
        else if( rc == 0 )
        {
            git_commit* rawBase = nullptr;

            if( git_commit_lookup( &rawBase, repo, &baseId ) == 0 )
            {
                OWNED_HANDLE<git_commit> base( rawBase );
                baseTree = VEGIT::commitTree( base.get() );
            }
        }
    }

    // A null baseTree passes only for unrelated histories. When HEAD, the merge base or its tree
    // could not be read, unrelated is still false and the merge stops here.
    if( !incomingTree || ( !baseTree && !unrelated ) )
    {
        aHandler->AddGitError( tr( "Could not read the fetched commit." ) );
        return PullResult::Error;
    }

    if( auto refused = localChangesInTheWay( aHandler, baseTree.get(), incomingTree.get() ) )
        return *refused;

    if( auto refused = VEGIT::untrackedInTheWay( aHandler, incomingTree.get() ) )
        return *refused;

    git_merge_options    mergeOptions = GIT_MERGE_OPTIONS_INIT;
    git_checkout_options checkoutOptions = GIT_CHECKOUT_OPTIONS_INIT;
    checkoutOptions.checkout_strategy = GIT_CHECKOUT_SAFE;

    // Writes the merged content to the index and the files and marks the repository as merging,
    // but makes no commit.
    if( git_merge( repo, aHeads, aCount, &mergeOptions, &checkoutOptions ) < 0 )
    {
        aHandler->AddGitError( tr( "Could not merge the fetched changes." ) );
        return PullResult::MergeFailed;
    }

    // Answers whether the merge was taken back. A failure is reported right here, so callers only
    // have to choose their result.
    auto undo = [&]() {
        wxString error;

        if( AbandonOperation( repo, error ) )
            return true;

        aHandler->AddError( tr( "Could not undo the merge, so the project files may be left part "
                                "way merged." ),
                            error );
        return false;
    };

    // The failure's texts are taken before the undo can replace libgit2's.
    auto fail = [&]( const wxString& aMessage, const wxString& aDetail ) {
        // The answer is not needed: a failed undo has already added its message, and the failure's
        // own message follows it.
        undo();
        aHandler->AddError( aMessage, aDetail );
        return PullResult::MergeFailed;
    };

    OWNED_HANDLE<git_index> index = VEGIT::currentIndex( repo );

    if( !index )
        return fail( tr( "Could not read repository index after merge." ), wxString() );

    // Conflicts is answered only once the merge is undone; if the undo fails, the result is
    // MergeFailed. The test has to precede git_index_write_tree, which cannot write an index with
    // conflicts.
    if( git_index_has_conflicts( index.get() ) )
        return undo() ? PullResult::Conflicts : PullResult::MergeFailed;

    git_oid   treeId;
    git_tree* rawTree = nullptr;

    if( git_index_write_tree( &treeId, index.get() ) < 0
        || git_tree_lookup( &rawTree, repo, &treeId ) < 0 )
    {
        return fail( tr( "Could not write the merge result." ), wxString() );
    }

    OWNED_HANDLE<git_tree> tree( rawTree );
    git_reference*         rawHead = nullptr;

    // This reference only supplies the branch name for the commit message; the parent comes from
    // the headId read earlier.
    if( !headRead || git_repository_head( &rawHead, repo ) < 0 )
        return fail( tr( "Could not get the repository head." ), wxString() );

    OWNED_HANDLE<git_reference> head( rawHead );
    git_commit*                 rawHeadCommit = nullptr;

    if( git_commit_lookup( &rawHeadCommit, repo, &headId ) < 0 || !incoming )
        return fail( tr( "Could not look up the commits to merge." ), wxString() );

    OWNED_HANDLE<git_commit> headCommit( rawHeadCommit );

    if( int rc = VEGIT::makeSignature( signature, repo ); rc < 0 )
    {
        const VEGIT_ERROR_MESSAGE error = VEGIT::signatureError( rc );
        return fail( error.message, error.detail );
    }

    const wxString message =
            wxString::Format( tr( "Merge remote-tracking branch into %s" ),
                              wxString::FromUTF8( git_reference_shorthand( head.get() ) ) );
    // The order is recorded in the history: the own branch first, the fetched commit second. The 2
    // passed below is the length of this array.
    const git_commit* parents[] = { headCommit.get(), incoming.get() };
    git_oid           mergeId;

    if( git_commit_create( &mergeId, repo, "HEAD", signature.get(), signature.get(), nullptr,
                           message.utf8_str(), tree.get(), 2, parents )
        < 0 )
    {
        return fail( tr( "Could not create the merge commit." ), keptGitError() );
    }

    // Removes the merge marks such as MERGE_HEAD, without which step the repository would still
    // count as being in a merge.
    git_repository_state_cleanup( repo );
    return PullResult::Merged;
}


PullResult LIBGIT_BACKEND::handleRebase( GIT_PULL_HANDLER*            aHandler,
                                         const git_annotated_commit** aHeads, size_t aCount )
{
    // A rebase replaces the project files while it replays commits, so unstaged changes stand in
    // its way as much as staged ones.
    if( auto refused = requireCommittedChanges( aHandler, false ) )
        return *refused;

    if( aCount == 0 )
        return PullResult::Error;

    return rebaseOnto( *aHandler, aHandler->GetRepo(), aHeads[0] );
}
