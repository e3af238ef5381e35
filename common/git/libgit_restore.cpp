// Restore, discard and abandon: bringing files back to a committed state.
// A restore records a new commit on top of HEAD and never rewrites history;
// discarding and abandoning throw away exactly the changes they name.

#include <set>

#include <git2/sys/errors.h>
#include <wx/intl.h>

#include "common/git/libgit_backend.h"
#include "common/git/libgit_history_steps.h"
#include "common/git/libgit_primitives.h"
#include "common/git/libgit_shared_steps.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_index_edit.h"
#include "common/git/vegit_translate.h"

using VEGIT::OWNED_HANDLE;

using VEGIT::tr;

namespace
{


// Shared by the entry points below that report a null repository.
wxString noRepositoryText()
{
    return tr( "The project has no git repository." );
}


// Tracked changes anywhere block a restore; an untracked file only where
// the restore would write over it. Empty when the status cannot be read.
std::optional<bool> localChangesBlockRestore( git_repository* aRepo, git_tree* aRestored )
{
    // Index and working folder are both compared, so a change that is only staged blocks a restore
    // as much as an unsaved-to-git edit does. Recursing matters because libgit2 would otherwise
    // report a wholly untracked folder as one entry, and its files could not be looked up one by
    // one in the restored tree.
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;

    git_status_list* raw = nullptr;

    if( git_status_list_new( &raw, aRepo, &options ) < 0 )
        return std::nullopt;

    OWNED_HANDLE<git_status_list> status( raw );
    const size_t                  count = git_status_list_entrycount( status.get() );

    for( size_t i = 0; i < count; ++i )
    {
        const git_status_entry* entry = git_status_byindex( status.get(), i );

        // An exact comparison, not a bit test: an entry is an untracked file just when WT_NEW is
        // its sole flag. A file staged as deleted but present on disk again carries INDEX_DELETED
        // together with WT_NEW and so blocks as a tracked change.
        if( entry->status != GIT_STATUS_WT_NEW )
            return true;

        const char* path =
                entry->index_to_workdir ? entry->index_to_workdir->new_file.path : nullptr;

        // For an untracked out/log.txt this is true when the restored tree holds that very path,
        // and also when it holds a plain file named out, which could not be written without
        // removing the folder.
        if( path && VEGIT::treeWouldReplace( aRestored, path ) )
            return true;
    }

    return false;
}


// The version's tree in place of the project's folder of HEAD's tree.
OWNED_HANDLE<git_tree> restoredTree( git_repository* aRepo, const wxString& aPrefix,
                                     git_tree* aVersionTree, git_tree* aHeadTree, wxString& aError )
{
    // An empty prefix means the project is the whole repository, so the version's tree is the
    // result as it stands. It is duplicated because the caller frees the result separately from
    // aVersionTree.
    if( aPrefix.IsEmpty() )
    {
        git_tree* copy = nullptr;
        git_tree_dup( &copy, aVersionTree );
        return OWNED_HANDLE<git_tree>( copy );
    }

    // The prefix is cut at its last slash: "boards/main/" becomes "boards/main", the form without
    // a trailing slash that the tree lookups take.
    const std::string folder( aPrefix.BeforeLast( '/' ).utf8_str() );
    git_tree_entry*   rawEntry = nullptr;

    if( git_tree_entry_bypath( &rawEntry, aVersionTree, folder.c_str() ) < 0 )
    {
        aError = tr( "That version does not contain this project's folder." );
        return nullptr;
    }

    OWNED_HANDLE<git_tree_entry> entry( rawEntry );

    // The same path may have been a file or a submodule in that version; putting either in as a
    // tree would give a broken entry, so it counts as the folder being absent.
    if( git_tree_entry_type( entry.get() ) != GIT_OBJECT_TREE )
    {
        aError = tr( "That version does not contain this project's folder." );
        return nullptr;
    }

    // The folder's subtree is swapped as one entry by its id, not merged. Files that HEAD has in
    // the folder and the version lacks therefore disappear, while everything outside the folder
    // keeps HEAD's content.
    git_tree_update update{};
    update.action = GIT_TREE_UPDATE_UPSERT;
    git_oid_cpy( &update.id, git_tree_entry_id( entry.get() ) );
    update.filemode = GIT_FILEMODE_TREE;
    update.path = folder.c_str();

    git_oid id;

    // This writes new tree objects for the root and the folders above the project, based on HEAD's
    // tree. Index, branch and working files are not touched yet.
    if( git_tree_create_updated( &id, aRepo, aHeadTree, 1, &update ) < 0 )
    {
        aError = wxString::Format( tr( "Could not build the restored content: %s" ),
                                   VEGIT_COMMON::GetLastGitError() );
        return nullptr;
    }

    git_tree* rawTree = nullptr;

    if( git_tree_lookup( &rawTree, aRepo, &id ) < 0 )
    {
        aError = tr( "Could not build the restored content." );
        return nullptr;
    }

    return OWNED_HANDLE<git_tree>( rawTree );
}


// Turns a failed outcome of VEGIT::checkoutAndMoveBranch into the text for the user. MOVED must be
// handled before the call, because the default case, meant for MOVE_FAILED_NOT_RESTORED, would
// describe it as a failure.
wxString checkoutAndMoveText( int aOutcome, const wxString& aError )
{
    const char* format = nullptr;

    switch( aOutcome )
    {
        case VEGIT::CHECKOUT_FAILED_RESTORED:
            format = "Could not update the working files, so nothing was changed: %s";
            break;
        case VEGIT::CHECKOUT_FAILED_NOT_RESTORED:
            format = "Could not update the working files, and they may be partially changed: %s";
            break;
        case VEGIT::MOVE_FAILED_RESTORED:
            format = "Could not record the restore commit, so nothing was changed: %s";
            break;
        default:
            format = "Could not record the restore commit, and the working files may have been "
                     "changed: %s";
            break;
    }

    // The chosen text is translated here and filled with aError, so a format added to the switch
    // needs exactly one %s.
    return wxString::Format( tr( format ), aError );
}


// Forced checkout of HEAD limited to exactly the paths: the index entries
// and the working files get HEAD's version.
int checkoutHeadPaths( git_repository* aRepo, git_object* aHeadTree,
                       const std::vector<std::string>& aPaths )
{
    // aPaths must not be empty: libgit2 takes an empty path list as no limit and would force
    // HEAD's version onto the whole working folder. Both callers test for that first.
    std::vector<char*>   pointers = VEGIT::pathPointers( aPaths );
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    // Force overwrites local edits in the named files. With pathspec matching disabled, a file
    // name containing * or [ stands for itself instead of acting as a pattern that catches other
    // files.
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    options.paths = { pointers.data(), pointers.size() };
    return git_checkout_tree( aRepo, aHeadTree, &options );
}


// Every path of a conflict and every path staged differently from HEAD.
bool conflictedAndStagedPaths( git_repository* aRepo, git_tree* aHeadTree, git_index* aIndex,
                               std::set<std::string>& aPaths )
{
    // Adds to aPaths without clearing it, and on failure may leave it partly filled, so the caller
    // must not use the set after false.
    git_index_conflict_iterator* rawIterator = nullptr;

    if( git_index_conflict_iterator_new( &rawIterator, aIndex ) < 0 )
        return false;

    OWNED_HANDLE<git_index_conflict_iterator> iterator( rawIterator );
    const git_index_entry*                    sides[3];

    while( git_index_conflict_next( &sides[0], &sides[1], &sides[2], iterator.get() ) == 0 )
    {
        // The three sides are ancestor, ours and theirs. A side is null where that version has no
        // such file, as the ancestor is when both sides added it.
        for( const git_index_entry* side : sides )
        {
            if( side )
                aPaths.insert( side->path );
        }
    }

    git_diff* rawDiff = nullptr;

    // Comparing HEAD with the index finds staged changes only. A file edited but not staged is not
    // listed here, which is how such an edit outlives abandoning an operation that did not involve
    // the file.
    if( git_diff_tree_to_index( &rawDiff, aRepo, aHeadTree, aIndex, nullptr ) < 0 )
        return false;

    OWNED_HANDLE<git_diff> diff( rawDiff );

    VEGIT::CollectDiffDeltas( diff.get(), [&]( const git_diff_delta& aDelta ) {
        if( aDelta.old_file.path )
            aPaths.insert( aDelta.old_file.path );

        if( aDelta.new_file.path )
            aPaths.insert( aDelta.new_file.path );
    } );

    return true;
}


// Takes back what an unfinished operation staged or left in conflict, then ends the operation. The
// recorded state is cleared last, so if the files cannot be restored the operation still counts as
// in progress and can be abandoned again.
bool restoreToHead( git_repository* aRepo, wxString& aError )
{
    git_object* rawTree = nullptr;

    if( git_revparse_single( &rawTree, aRepo, "HEAD^{tree}" ) < 0 )
    {
        aError = VEGIT_COMMON::GetLastGitError();
        return false;
    }

    OWNED_HANDLE<git_object> headTree( rawTree );
    OWNED_HANDLE<git_index>  index = VEGIT::currentIndex( aRepo );
    std::set<std::string>    paths;

    if( !index
        || !conflictedAndStagedPaths( aRepo, reinterpret_cast<git_tree*>( headTree.get() ),
                                      index.get(), paths ) )
    {
        aError = VEGIT_COMMON::GetLastGitError();
        return false;
    }

    // With nothing staged and no conflict the checkout is skipped, since an empty list would reset
    // every file; the state is still cleaned up.
    if( !paths.empty()
        && checkoutHeadPaths( aRepo, headTree.get(), { paths.begin(), paths.end() } ) < 0 )
    {
        aError = VEGIT_COMMON::GetLastGitError();
        return false;
    }

    // Removes git's records of the operation, such as MERGE_HEAD. If they stayed, the next commit
    // could be taken for the end of the merge.
    if( git_repository_state_cleanup( aRepo ) < 0 )
    {
        aError = VEGIT_COMMON::GetLastGitError();
        return false;
    }

    return true;
}

} // namespace


// Resolves the version and HEAD, builds the tree to restore, checks for local changes and writes
// the commit; until then at most new objects are added, so an early return leaves branch, index
// and files as they were. checkoutAndMoveBranch then changes all three. Only an Error result fills
// aError; BlockedByLocalChanges and NothingToRestore leave it as passed in.
RestoreResult LIBGIT_BACKEND::RestoreVersion( VEGIT_COMMON& aCommon, const wxString& aVersion,
                                              VEGIT_ERROR_MESSAGE& aError )
{
    git_repository* repo = aCommon.GetRepo();

    auto fail = [&]( const wxString& aText ) {
        aError.detail = aText;
        return RestoreResult::Error;
    };

    if( !repo )
        return fail( noRepositoryText() );

    // No value and an empty value differ: empty means the project fills the repository, no value
    // means its folder is unknown. Taking the second for the first would restore other projects'
    // files as well.
    const std::optional<wxString> prefix = aCommon.GetProjectPrefix();

    if( !prefix )
    {
        return fail( tr( "Could not work out which folder this project occupies in the "
                         "repository, so nothing was restored." ) );
    }

    git_object* rawVersion = nullptr;

    if( git_revparse_single( &rawVersion, repo, aVersion.utf8_str() ) < 0 )
        return fail( tr( "Could not find that version." ) );

    OWNED_HANDLE<git_object> version( rawVersion );
    git_commit*              rawCommit = nullptr;

    // The text may resolve to any kind of object. Only a commit itself is accepted: a tree, a blob
    // or an annotated tag ends here, since nothing peels the tag to its commit.
    if( git_object_type( version.get() ) != GIT_OBJECT_COMMIT
        || git_commit_lookup( &rawCommit, repo, git_object_id( version.get() ) ) < 0 )
    {
        return fail( tr( "Could not find that version." ) );
    }

    OWNED_HANDLE<git_commit> versionCommit( rawCommit );
    OWNED_HANDLE<git_tree>   versionTree = VEGIT::commitTree( versionCommit.get() );

    if( !versionTree )
        return fail( tr( "Could not read that version's contents." ) );

    git_reference* rawHead = nullptr;

    if( git_repository_head( &rawHead, repo ) < 0 )
        return fail( tr( "Could not get the repository head." ) );

    OWNED_HANDLE<git_reference> head( rawHead );
    git_object*                 rawHeadCommit = nullptr;

    if( git_reference_peel( &rawHeadCommit, head.get(), GIT_OBJECT_COMMIT ) < 0 )
        return fail( tr( "Could not get the repository head." ) );

    // The cast holds because the peel above asked for a commit and fails otherwise.
    OWNED_HANDLE<git_commit> headCommit( reinterpret_cast<git_commit*>( rawHeadCommit ) );
    OWNED_HANDLE<git_tree>   headTree = VEGIT::commitTree( headCommit.get() );

    if( !headTree )
        return fail( tr( "Could not get the repository head." ) );

    wxString               error;
    OWNED_HANDLE<git_tree> restored =
            restoredTree( repo, *prefix, versionTree.get(), headTree.get(), error );

    if( !restored )
        return fail( error );

    // This must come before the forced checkout, which would overwrite such changes. It also
    // precedes the comparison with HEAD, so pending edits give BlockedByLocalChanges even when the
    // version equals HEAD.
    const std::optional<bool> blocked = localChangesBlockRestore( repo, restored.get() );

    if( !blocked )
        return fail( tr( "Could not read the repository status." ) );

    if( *blocked )
        return RestoreResult::BlockedByLocalChanges;

    // Tree ids are hashes of the content, so equal ids mean identical files, and a restore would
    // only add an empty commit.
    if( git_oid_equal( git_tree_id( restored.get() ), git_tree_id( headTree.get() ) ) )
        return RestoreResult::NothingToRestore;

    OWNED_HANDLE<git_signature> signature;

    if( int rc = VEGIT::makeSignature( signature, repo ); rc < 0 )
    {
        aError = VEGIT::signatureError( rc );
        return RestoreResult::Error;
    }

    // The message names the version by the first 12 digits of its commit id, whatever form
    // aVersion had.
    const wxString message = wxString::Format(
            tr( "Restore version %s" ),
            wxString::FromUTF8(
                    VEGIT::oidHex( *git_commit_id( versionCommit.get() ) ).substr( 0, 12 ) ) );

    const git_commit* parents[] = { headCommit.get() };
    git_oid           newCommit;

    // The null reference name creates the commit without moving a branch, so the files can be
    // written first. HEAD's commit is the single parent, which keeps the history in place. If a
    // later step fails, the commit stays behind as an object no branch refers to.
    if( git_commit_create( &newCommit, repo, nullptr, signature.get(), signature.get(), nullptr,
                           message.utf8_str(), restored.get(), 1, parents )
        < 0 )
    {
        return fail( wxString::Format( tr( "Could not create the restore commit: %s" ),
                                       VEGIT_COMMON::GetLastGitError() ) );
    }

    // headCommit is passed as the commit the branch must still hold; if the branch has moved since
    // it was read above, the move fails.
    const int outcome = VEGIT::checkoutAndMoveBranch( repo, restored.get(), newCommit, head.get(),
                                                      headCommit.get(), "restore", error );

    if( outcome != VEGIT::MOVED )
        return fail( checkoutAndMoveText( outcome, error ) );

    return RestoreResult::Restored;
}


// Paths HEAD knows get HEAD's version in index and working folder. Other paths only lose their
// index entry, so a newly added file stays on disk as untracked. The index edit comes first and is
// not undone if the checkout then fails. An empty list succeeds without doing anything.
bool LIBGIT_BACKEND::DiscardChanges( git_repository* aRepo, const std::vector<wxString>& aPaths,
                                     wxString& aError )
{
    if( !aRepo )
    {
        aError = noRepositoryText();
        return false;
    }

    std::vector<std::string> inHead;
    std::vector<std::string> notInHead;

    // On a branch without commits IsPathInHead is false for every path, so all are merely unstaged
    // and the function returns before it needs HEAD's tree.
    for( const wxString& path : aPaths )
        ( IsPathInHead( aRepo, path ) ? inHead : notInHead ).emplace_back( path.utf8_str() );

    // Edited on a copy of what the index file holds now, under git's lock:
    // entries another program staged meanwhile stay.
    if( !notInHead.empty() && VEGIT::EditIndexUnderLock( aRepo, [&]( git_index* aIndex ) {
                                  // The result of each removal is ignored, because a path without
                                  // an index entry has nothing to unstage and must not keep the
                                  // others from being removed.
                                  for( const std::string& path : notInHead )
                                      git_index_remove_bypath( aIndex, path.c_str() );

                                  // Drops any error text the removals left, so that it is not
                                  // reported later as the cause of an unrelated failure.
                                  git_error_clear();
                                  return 0;
                              } ) < 0 )
    {
        aError = VEGIT_COMMON::GetLastGitError();
        return false;
    }

    // Also keeps an empty list away from checkoutHeadPaths, where it would mean every file.
    if( inHead.empty() )
        return true;

    git_object* rawTree = nullptr;

    if( git_revparse_single( &rawTree, aRepo, "HEAD^{tree}" ) < 0 )
    {
        aError = VEGIT_COMMON::GetLastGitError();
        return false;
    }

    OWNED_HANDLE<git_object> headTree( rawTree );

    if( checkoutHeadPaths( aRepo, headTree.get(), inHead ) < 0 )
    {
        aError = VEGIT_COMMON::GetLastGitError();
        return false;
    }

    return true;
}


// Asks the committed tree, not the index or the disk, for a path relative to the repository root.
// A folder's path counts too. A null repository, a branch without commits and an unreadable commit
// all answer false, the same as a missing path.
bool LIBGIT_BACKEND::IsPathInHead( git_repository* aRepo, const wxString& aPath )
{
    git_oid id;

    if( !aRepo || git_reference_name_to_id( &id, aRepo, "HEAD" ) < 0 )
        return false;

    git_commit* rawCommit = nullptr;

    if( git_commit_lookup( &rawCommit, aRepo, &id ) < 0 )
        return false;

    OWNED_HANDLE<git_commit> commit( rawCommit );
    OWNED_HANDLE<git_tree>   tree = VEGIT::commitTree( commit.get() );
    git_tree_entry*          rawEntry = nullptr;

    if( !tree || git_tree_entry_bypath( &rawEntry, tree.get(), aPath.utf8_str() ) < 0 )
        return false;

    git_tree_entry_free( rawEntry );
    return true;
}


// True means no operation is left in progress, which includes the case where there was none. The
// refused states return before anything is changed.
bool LIBGIT_BACKEND::AbandonOperation( git_repository* aRepo, wxString& aError )
{
    if( !aRepo )
    {
        aError = noRepositoryText();
        return false;
    }

    const wxString foreignRebase =
            tr( "This rebase was started by another program, and only that program can finish "
                "or abort it." );

    switch( git_repository_state( aRepo ) )
    {
        case GIT_REPOSITORY_STATE_NONE:
            return true;

        case GIT_REPOSITORY_STATE_BISECT:
            aError = tr( "This project is in the middle of a search through its history, started "
                         "by another program. Only that program can end the search and bring the "
                         "project back." );
            return false;

        case GIT_REPOSITORY_STATE_REBASE:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE:
            aError = foreignRebase;
            return false;

        // libgit2 opens only the rebases it started itself, and its abort
        // moves the branch back by force; this one opens the command line's
        // too and leaves the branch alone.
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
        case GIT_REPOSITORY_STATE_REBASE_MERGE:
            if( VEGIT::abortRebase( aRepo ) < 0 )
            {
                aError = foreignRebase;
                return false;
            }

            return true;

        // What remains are states such as merge, cherry-pick and revert. During a merge HEAD is
        // still the commit from before it, so going back to HEAD's content undoes the merge.
        default:
            return restoreToHead( aRepo, aError );
    }
}
