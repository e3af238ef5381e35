// Resolving the conflicts of a pull outside the working tree: the merge
// with the fetched commit is made in memory, its conflicting sides are
// written into files of the caller's folder, and the merge is committed
// once the caller has resolved them, provided nothing changed meanwhile.

#include <wx/filename.h>
#include <wx/intl.h>

#include "common/git/libgit_backend.h"
#include "common/git/libgit_history_steps.h"
#include "common/git/libgit_primitives.h"
#include "common/git/libgit_shared_steps.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_translate.h"

using VEGIT::OWNED_HANDLE;

using VEGIT::tr;

namespace
{

// Side files and their folder are the user's alone: they hold project
// content that may not be shared with other users of the machine.
constexpr unsigned SIDE_FILE_MODE = 0600;
constexpr int      SIDE_FOLDER_MODE = 0700;


// What mergeWithIncoming produces. The index has no file behind it and is separate from the
// repository's own, so resolving conflicts in it leaves the user's staging area alone. The two
// commits are kept because callers report their ids and use them as parents of the merge commit.
struct INCOMING_MERGE
{
    OWNED_HANDLE<git_index>  index;
    OWNED_HANDLE<git_commit> ours;
    OWNED_HANDLE<git_commit> theirs;
};


// An empty id means whatever FETCH_HEAD names now. Passing the id that GetMergeConflicts reported
// instead keeps a later merge on the same commit, even if another fetch has rewritten FETCH_HEAD
// since.
bool resolveTheirs( git_repository* aRepo, const wxString& aTheirId, git_oid& aId )
{
    if( aTheirId.IsEmpty() )
    {
        git_object* raw = nullptr;

        if( git_revparse_single( &raw, aRepo, "FETCH_HEAD" ) < 0 )
            return false;

        // The id lies inside the object, so it has to be copied before the object is freed.
        git_oid_cpy( &aId, git_object_id( raw ) );
        git_object_free( raw );
        return true;
    }

    const std::string text( aTheirId.utf8_str() );
    return VEGIT::parseWriteId( text, aId );
}


OWNED_HANDLE<git_commit> lookupCommit( git_repository* aRepo, const git_oid& aId )
{
    OWNED_HANDLE<git_commit> commit;

    if( Fill( commit, git_commit_lookup, aRepo, &aId ) < 0 )
        return nullptr;

    return commit;
}


// HEAD merged with their commit ("" for FETCH_HEAD's) into an index that
// lives only in memory.
bool mergeWithIncoming( git_repository* aRepo, const wxString& aTheirId, INCOMING_MERGE& aMerge,
                        wxString& aError )
{
    git_oid headId;
    git_oid theirId;

    // Follows HEAD through its branch to a commit id, so it fails on a branch that has no commit
    // yet.
    if( git_reference_name_to_id( &headId, aRepo, "HEAD" ) < 0 )
    {
        aError = tr( "Could not get the repository head." );
        return false;
    }

    if( !resolveTheirs( aRepo, aTheirId, theirId ) )
    {
        aError = tr( "Could not find the fetched remote commit." );
        return false;
    }

    aMerge.ours = lookupCommit( aRepo, headId );
    aMerge.theirs = lookupCommit( aRepo, theirId );

    if( !aMerge.ours || !aMerge.theirs )
    {
        aError = tr( "Could not look up the commits to merge." );
        return false;
    }

    OWNED_HANDLE<git_tree> ourTree = VEGIT::commitTree( aMerge.ours.get() );
    OWNED_HANDLE<git_tree> theirTree = VEGIT::commitTree( aMerge.theirs.get() );

    if( !ourTree || !theirTree )
    {
        aError = tr( "Could not read the commit trees." );
        return false;
    }

    // Stays null when the histories share no commit. The merge then runs without an ancestor, and
    // a file that both sides added with different content becomes a conflict with no base.
    OWNED_HANDLE<git_tree> baseTree;
    git_oid                baseId;

    if( git_merge_base( &baseId, aRepo, &headId, &theirId ) == 0 )
        baseTree = VEGIT::commitTree( lookupCommit( aRepo, baseId ).get() );

    git_index* raw = nullptr;

    // Conflicts do not make this call fail: they come back as entries of the index, and callers
    // test for them with git_index_has_conflicts.
    if( git_merge_trees( &raw, aRepo, baseTree.get(), ourTree.get(), theirTree.get(), nullptr )
        < 0 )
    {
        aError = wxString::Format( tr( "Merge failed: %s" ), VEGIT_COMMON::GetLastGitError() );
        return false;
    }

    aMerge.index.reset( raw );
    return true;
}


// A null entry, meaning the side does not have the file, still produces an empty file. Each listed
// conflict thus has three files, and only the has flags tell an absent side from an empty one.
bool writeConflictSide( git_repository* aRepo, const git_index_entry* aEntry,
                        const wxString& aFile )
{
    std::string bytes;

    if( aEntry )
    {
        OWNED_HANDLE<git_blob> blob;

        if( Fill( blob, git_blob_lookup, aRepo, &aEntry->id ) < 0 )
            return false;

        // The content goes out as stored in the repository, without the line-end or other filters
        // a checkout would apply.
        bytes.assign( static_cast<const char*>( git_blob_rawcontent( blob.get() ) ),
                      static_cast<size_t>( git_blob_rawsize( blob.get() ) ) );
    }

    return !VEGIT::WriteFileAtomic( VEGIT::NativePath( aFile ), bytes, SIDE_FILE_MODE );
}


// The number keeps files of the same name apart: "a/x.txt" as conflict 0 and "b/x.txt" as conflict
// 1 give "c0_mine_x.txt" and "c1_mine_x.txt" in the one flat folder.
wxString sideFile( const wxString& aFolder, const char* aSide, int aNumber, const wxString& aPath )
{
    return wxFileName( aFolder, wxString::Format( wxS( "c%d_%s_%s" ), aNumber, aSide,
                                                  aPath.AfterLast( '/' ) ) )
            .GetFullPath();
}


// Stores the resolved file through git's filters for the path, as adding
// the working file would.
bool storeResolvedFile( git_repository* aRepo, const std::string& aPath, const std::string& aBytes,
                        git_oid& aId )
{
    git_writestream* stream = nullptr;

    if( git_blob_create_from_stream( &stream, aRepo, aPath.c_str() ) < 0 )
        return false;

    if( stream->write( stream, aBytes.data(), aBytes.size() ) < 0 )
    {
        // Only this path frees the stream by hand, because the commit call below closes and frees
        // it itself.
        stream->free( stream );
        return false;
    }

    return git_blob_create_from_stream_commit( &aId, stream ) == 0;
}


// Applies one resolution to the merged index; the failure's text otherwise.
bool applyResolution( git_repository* aRepo, git_index* aIndex, const wxString& aPath,
                      const wxString& aResolvedFile, wxString& aError )
{
    const std::string      path( aPath.utf8_str() );
    // In libgit2's order: ancestor, ours, theirs. A side that lacks the file stays null.
    const git_index_entry* sides[3] = { nullptr, nullptr, nullptr };
    git_index_conflict_get( &sides[0], &sides[1], &sides[2], aIndex, path.c_str() );

    const wxString notResolved =
            wxString::Format( tr( "Could not mark '%s' as resolved." ), aPath );

    // No resolved file means the resolution is to delete: the conflict entries go and nothing
    // replaces them, so the path is missing from the merged tree.
    if( aResolvedFile.IsEmpty() )
    {
        if( git_index_conflict_remove( aIndex, path.c_str() ) < 0 )
        {
            aError = notResolved;
            return false;
        }

        return true;
    }

    std::string bytes;

    if( !VEGIT::ReadFileBytes( aResolvedFile, bytes ) )
    {
        aError = wxString::Format( tr( "Could not read the resolved file for '%s'." ), aPath );
        return false;
    }

    git_oid blobId;

    if( !storeResolvedFile( aRepo, path, bytes, blobId ) )
    {
        aError = wxString::Format( tr( "Could not store the resolved file for '%s'." ), aPath );
        return false;
    }

    // Our mode wins, so a script that is executable here stays so whatever the other side has;
    // theirs counts when we deleted the file. It is read now because the entries belong to the
    // index and do not outlive the removal below.
    uint32_t mode = GIT_FILEMODE_BLOB;

    if( sides[1] )
        mode = sides[1]->mode;
    else if( sides[2] )
        mode = sides[2]->mode;

    // Zeroed fields put the entry at stage 0, the stage of a resolved file.
    git_index_entry entry{};
    entry.path = path.c_str();
    entry.mode = mode;
    git_oid_cpy( &entry.id, &blobId );

    // Removing the conflict clears its stages, which would otherwise keep the index marked as
    // conflicted beside the new entry. The entry is added ready-made with its blob id, since this
    // index has no working folder to read the file from.
    if( git_index_conflict_remove( aIndex, path.c_str() ) < 0
        || git_index_add( aIndex, &entry ) < 0 )
    {
        aError = notResolved;
        return false;
    }

    return true;
}


// Sorts outcomes by what the user's files went through: where they were restored, the result is
// FailedUnchanged, otherwise FailedFilesMayHaveChanged.
MergeCommitResult checkoutAndMoveResult( int aOutcome, const wxString& aError,
                                         VEGIT_ERROR_MESSAGE& aOut )
{
    switch( aOutcome )
    {
        case VEGIT::MOVED:
            return MergeCommitResult::Committed;
        case VEGIT::CHECKOUT_FAILED_RESTORED:
            aOut.detail = wxString::Format(
                    tr( "Could not update the working files, so nothing was changed: %s" ),
                    aError );
            return MergeCommitResult::FailedUnchanged;
        case VEGIT::CHECKOUT_FAILED_NOT_RESTORED:
            aOut.detail = wxString::Format( tr( "Could not update the working files, and they may "
                                                "be partially changed: %s" ),
                                            aError );
            return MergeCommitResult::FailedFilesMayHaveChanged;
        case VEGIT::MOVE_FAILED_RESTORED:
            aOut.detail = wxString::Format(
                    tr( "Could not record the merge commit, so nothing was changed: %s" ), aError );
            return MergeCommitResult::FailedUnchanged;
        // Takes in every outcome not named above, so an unknown one gets the cautious answer.
        default:
            aOut.detail = wxString::Format( tr( "Could not record the merge commit, and the "
                                                "working files may have been changed: %s" ),
                                            aError );
            return MergeCommitResult::FailedFilesMayHaveChanged;
    }
}

} // namespace


// Returns the two commit ids along with the side files, because CreateMergedCommit keeps nothing
// from this call: it makes the merge anew and needs both ids to reach the same conflicts. After a
// failure midway, the files written so far remain in aFolder.
bool LIBGIT_BACKEND::GetMergeConflicts( git_repository* aRepo, const wxString& aFolder,
                                        wxString& aOurId, wxString& aTheirId,
                                        std::vector<VEGIT_CONFLICT_SIDES>& aConflicts,
                                        wxString&                          aError )
{
    aConflicts.clear();

    if( !aRepo )
    {
        aError = tr( "The project has no git repository." );
        return false;
    }

    INCOMING_MERGE merge;

    if( !mergeWithIncoming( aRepo, wxString(), merge, aError ) )
        return false;

    // Set before the test for conflicts, so the caller learns the fetched commit even when there
    // is nothing to resolve. aOurId is set only further down.
    aTheirId = wxString::FromUTF8( VEGIT::oidHex( *git_commit_id( merge.theirs.get() ) ) );

    if( !git_index_has_conflicts( merge.index.get() ) )
    {
        aError = tr( "The merge has no conflicts." );
        return false;
    }

    if( !VEGIT::EnsureFolder( aFolder, SIDE_FOLDER_MODE ) )
    {
        aError = tr( "Could not create a temporary directory." );
        return false;
    }

    aOurId = wxString::FromUTF8( VEGIT::oidHex( *git_commit_id( merge.ours.get() ) ) );

    OWNED_HANDLE<git_index_conflict_iterator> iterator;

    if( Fill( iterator, git_index_conflict_iterator_new, merge.index.get() ) < 0 )
    {
        aError = tr( "Could not list the merge conflicts." );
        return false;
    }

    const git_index_entry* ancestor = nullptr;
    const git_index_entry* ours = nullptr;
    const git_index_entry* theirs = nullptr;
    int                    number = 0;

    while( git_index_conflict_next( &ancestor, &ours, &theirs, iterator.get() ) == 0 )
    {
        // Any side may be missing. When we deleted a file that they changed, ours is null and
        // their entry supplies the path.
        const git_index_entry* named = ours ? ours : theirs ? theirs : ancestor;

        if( !named )
            continue;

        VEGIT_CONFLICT_SIDES sides;
        sides.path = wxString::FromUTF8( named->path );
        sides.baseFile = sideFile( aFolder, "base", number, sides.path );
        sides.mineFile = sideFile( aFolder, "mine", number, sides.path );
        sides.remoteFile = sideFile( aFolder, "remote", number, sides.path );
        sides.hasBase = ancestor != nullptr;
        sides.hasMine = ours != nullptr;
        sides.hasRemote = theirs != nullptr;
        ++number;

        if( !writeConflictSide( aRepo, ancestor, sides.baseFile )
            || !writeConflictSide( aRepo, ours, sides.mineFile )
            || !writeConflictSide( aRepo, theirs, sides.remoteFile ) )
        {
            aError = tr( "Could not extract the conflicting file versions." );
            return false;
        }

        aConflicts.push_back( sides );
    }

    return !aConflicts.empty();
}


// Makes the merge again, applies the resolutions and runs the checks before anything visible
// changes. Up to the final checkout it only adds objects to the repository, so each earlier exit
// can report FailedUnchanged.
MergeCommitResult
LIBGIT_BACKEND::CreateMergedCommit( git_repository* aRepo, const wxString& aExpectedHead,
                                    const wxString&                                   aTheirId,
                                    const std::vector<std::pair<wxString, wxString>>& aResolutions,
                                    VEGIT_ERROR_MESSAGE&                              aError )
{
    // Fits only the steps ahead of checkoutAndMoveBranch, since it promises that nothing was
    // changed.
    auto refuse = [&]( const wxString& aText ) {
        aError.detail = aText;
        return MergeCommitResult::FailedUnchanged;
    };

    if( !aRepo )
        return refuse( tr( "The project has no git repository." ) );

    INCOMING_MERGE merge;
    wxString       error;

    if( !mergeWithIncoming( aRepo, aTheirId, merge, error ) )
        return refuse( error );

    const git_oid ourId = *git_commit_id( merge.ours.get() );

    // Compares the very commit this merge was made from, not a fresh reading of HEAD, so the
    // resolutions cannot land on a merge with a different commit.
    if( wxString::FromUTF8( VEGIT::oidHex( ourId ) ) != aExpectedHead )
        return refuse( tr( "The repository changed while resolving. Get changes again." ) );

    for( const auto& [path, resolvedFile] : aResolutions )
    {
        if( !applyResolution( aRepo, merge.index.get(), path, resolvedFile, error ) )
            return refuse( error );
    }

    // Catches a conflict that aResolutions leaves out. Writing the tree would fail on it as well,
    // but with a less helpful message.
    if( git_index_has_conflicts( merge.index.get() ) )
        return refuse( tr( "Not every conflict was resolved." ) );

    git_oid                treeId;
    OWNED_HANDLE<git_tree> mergedTree;

    // The variant that names a repository is needed because an index held only in memory belongs
    // to none.
    if( git_index_write_tree_to( &treeId, merge.index.get(), aRepo ) < 0
        || Fill( mergedTree, git_tree_lookup, aRepo, &treeId ) < 0 )
    {
        return refuse( tr( "Could not write the merge result." ) );
    }

    OWNED_HANDLE<git_commit> headCommit = lookupCommit( aRepo, ourId );
    OWNED_HANDLE<git_tree>   headTree = VEGIT::commitTree( headCommit.get() );
    std::vector<wxString>    clashes;

    // Only paths that differ between HEAD and the merge result matter. If the merge alters
    // "a.txt", a local edit of "b.txt" does not stop it, while one of "a.txt" does.
    if( !headTree
        || !VEGIT::collectLocalChangeClashes( aRepo, headTree.get(), mergedTree.get(), clashes ) )
    {
        return refuse( tr( "Could not read the repository status." ) );
    }

    if( !clashes.empty() )
    {
        return refuse( tr( "Files changed while the conflicts were being resolved, and finishing "
                           "the merge would overwrite those changes. Get changes again to redo "
                           "the merge with the current files." ) );
    }

    std::vector<wxString> inTheWay;

    // A separate check, because the status read for the clashes leaves out untracked files.
    if( !VEGIT::untrackedFilesInTheWay( aRepo, mergedTree.get(), inTheWay ) )
        return refuse( tr( "Could not read the repository status." ) );

    if( !inTheWay.empty() )
        return refuse( VEGIT::untrackedFilesMessage( inTheWay ) );

    OWNED_HANDLE<git_signature> signature;

    // signatureError supplies the whole message, not just its detail, so this exit does not go
    // through refuse.
    if( int rc = VEGIT::makeSignature( signature, aRepo ); rc < 0 )
    {
        aError = VEGIT::signatureError( rc );
        return MergeCommitResult::FailedUnchanged;
    }

    OWNED_HANDLE<git_reference> head;

    if( Fill( head, git_repository_head, aRepo ) < 0 )
        return refuse( tr( "Could not get the repository head." ) );

    // The shorthand drops the prefix: on "refs/heads/main" the untranslated text reads "Merge
    // remote-tracking branch into main".
    const wxString message =
            wxString::Format( tr( "Merge remote-tracking branch into %s" ),
                              wxString::FromUTF8( git_reference_shorthand( head.get() ) ) );
    // Our commit comes first, so following first parents from the merge stays on the local
    // branch's own history.
    const git_commit* parents[] = { headCommit.get(), merge.theirs.get() };
    git_oid           mergeId;

    // The null reference name means that no branch moves yet. If the step below fails, the commit
    // is left as an object that no branch points to.
    if( git_commit_create( &mergeId, aRepo, nullptr, signature.get(), signature.get(), nullptr,
                           message.utf8_str(), mergedTree.get(), 2, parents )
        < 0 )
    {
        return refuse( wxString::Format( tr( "Could not create merge commit: %s" ),
                                         VEGIT_COMMON::GetLastGitError() ) );
    }

    // The first step that touches working files or the branch, which is why every refusal stands
    // above it.
    const int outcome = VEGIT::checkoutAndMoveBranch( aRepo, mergedTree.get(), mergeId, head.get(),
                                                      headCommit.get(), "merge", error );
    return checkoutAndMoveResult( outcome, error, aError );
}
