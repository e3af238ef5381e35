// Commit, amend and undo behind GIT_COMMIT_HANDLER.
//
// Only the selected paths change: the commit's tree is HEAD's tree with the
// selected files laid onto it, as they are staged in the repository's index
// object in memory. The index file is never written directly; afterwards
// only the selected entries are put into it under git's index lock, and only
// while it still is what it was when the attempt began, so whatever else the
// user staged survives. Another program's work is detected by comparison (HEAD, the
// selected entries and the whole index file) and makes the attempt stand
// back; with a lock-retry time the attempt is redone from a fresh reading.

#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>

#include <git2.h>
#include <git2/sys/errors.h>
#include <wx/intl.h>

#include "common/git/git_commit_handler.h"
#include "common/git/libgit_backend.h"
#include "common/git/libgit_primitives.h"
#include "common/git/project_git_utils.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_index_edit.h"
#include "common/git/vegit_repo_lock.h"
#include "common/git/vegit_translate.h"
#include "common/git/vegit_utf8.h"

using VEGIT::Fill;
using VEGIT::FillObject;
using VEGIT::oidHex;
using VEGIT::OWNED_HANDLE;

using VEGIT::tr;

namespace
{

// What the republication answers when the index file changed meanwhile.
constexpr int CHANGED_OUTSIDE = -1000;


// What is compared of one path of an index; stat data is not, so a program
// that only refreshes the index's stat data changes nothing here.
struct SELECTED_STATE
{
    bool     present = false;
    git_oid  id{};
    uint32_t mode = 0;

    bool operator==( const SELECTED_STATE& aOther ) const
    {
        return present == aOther.present && mode == aOther.mode
               && ( !present || git_oid_equal( &id, &aOther.id ) );
    }
};

using INDEX_STATES = std::map<std::string, SELECTED_STATE>;


struct STAGED_ENTRY
{
    std::string     path;
    git_index_entry entry;
};


// One attempt's reading of the repository. Whatever the attempt did to the
// repository's in-memory index is dropped at its end unless the
// republication succeeded.
struct COMMIT_STAGING
{
    ~COMMIT_STAGING()
    {
        if( index && reread )
            git_index_read( index.get(), 1 );
    }

    OWNED_HANDLE<git_index> index;
    std::set<std::string>   selected;
    INDEX_STATES            selectedStates;

    // The index file as the attempt began: its states, or, cheaper, its
    // bytes, from which the states are worked out only when the file
    // differs later.
    bool                        snapshotTaken = false;
    std::optional<INDEX_STATES> snapshot;
    std::optional<std::string>  snapshotBytes;
    git_oid                     headId{};
    bool                        headExists = false;

    // The tree the commit starts from; null on an unborn branch, where the
    // index object itself holds what is committed.
    OWNED_HANDLE<git_tree>    baseTree;
    bool                      reread = true;
    std::vector<STAGED_ENTRY> staged;
    bool                      retry = false;
};


VEGIT_ERROR_MESSAGE gitFailure( const char* aText )
{
    return { tr( aText ), VEGIT::LastGitErrorText() };
}


VEGIT_ERROR_MESSAGE plainFailure( const wxString& aText )
{
    return { aText, wxString() };
}


SELECTED_STATE stateOf( const git_index_entry* aEntry )
{
    SELECTED_STATE state;

    if( aEntry )
    {
        state.present = true;
        git_oid_cpy( &state.id, &aEntry->id );
        state.mode = aEntry->mode;
    }

    return state;
}


INDEX_STATES selectedStatesOf( git_index* aIndex, const std::set<std::string>& aSelected )
{
    INDEX_STATES states;

    for( const std::string& path : aSelected )
        states[path] = stateOf( git_index_get_bypath( aIndex, path.c_str(), 0 ) );

    return states;
}


// Every entry of every stage; a later stage of a path overwrites an earlier.
INDEX_STATES indexStatesOf( git_index* aIndex )
{
    INDEX_STATES states;
    const size_t count = git_index_entrycount( aIndex );

    for( size_t i = 0; i < count; ++i )
    {
        const git_index_entry* entry = git_index_get_byindex( aIndex, i );
        states[entry->path] = stateOf( entry );
    }

    return states;
}


// A second, independent reading of the index file, which the repository's
// index object may no longer match.
OWNED_HANDLE<git_index> openIndexFile( git_index* aIndex )
{
    const char* path = git_index_path( aIndex );

    if( !path )
        return nullptr;

    OWNED_HANDLE<git_index> second;

    if( Fill( second, git_index_open, path ) < 0 )
        return nullptr;

    // A missing index file reads as empty.
    if( int rc = git_index_read( second.get(), 1 ); rc < 0 && rc != GIT_ENOTFOUND )
        return nullptr;

    return second;
}


std::optional<INDEX_STATES> snapshotIndexFile( git_index* aIndex )
{
    OWNED_HANDLE<git_index> second = openIndexFile( aIndex );

    if( !second )
        return std::nullopt;

    return indexStatesOf( second.get() );
}


// The bytes of an index object's file; absent when there is none or it
// cannot be read (the comparisons then take the slow road). git replaces the
// file by a rename, so one reading is one version of it.
std::optional<std::string> readIndexBytes( git_index* aIndex )
{
    const char* path = git_index_path( aIndex );
    std::string bytes;

    if( !path || VEGIT::ReadFile( path, bytes ) )
        return std::nullopt;

    return bytes;
}


// Identical bytes hold identical states, so an index file nobody touched is
// recognised without parsing it.
bool sameBytesAsSnapshot( const COMMIT_STAGING& aStaging, const std::optional<std::string>& aNow )
{
    return aStaging.snapshotBytes && aNow && *aNow == *aStaging.snapshotBytes;
}


// The snapshot's states, worked out from its bytes on first need. libgit2
// parses an index only from a file, so the bytes go into a private file
// beside the index: that folder is writable whenever a commit can be made,
// which the system's temporary folder need not be.
const INDEX_STATES* snapshotStates( COMMIT_STAGING& aStaging )
{
    if( aStaging.snapshot )
        return &*aStaging.snapshot;

    const char* indexPath = git_index_path( aStaging.index.get() );

    if( !aStaging.snapshotBytes || !indexPath )
        return nullptr;

    VEGIT::TEMPORARY_FILE   copy;
    OWNED_HANDLE<git_index> snapshot;

    if( copy.Create( std::string( indexPath ) + ".ostrel-snapshot", *aStaging.snapshotBytes ) )
        return nullptr;

    if( Fill( snapshot, git_index_open, copy.Path().c_str() ) == 0
        && git_index_read( snapshot.get(), 1 ) == 0 )
    {
        aStaging.snapshot = indexStatesOf( snapshot.get() );
    }

    return aStaging.snapshot ? &*aStaging.snapshot : nullptr;
}


bool matchesSnapshot( COMMIT_STAGING& aStaging, const std::optional<INDEX_STATES>& aNow )
{
    const INDEX_STATES* before = snapshotStates( aStaging );
    return before && aNow && *aNow == *before;
}


bool selectedChangedOnDisk( const COMMIT_STAGING& aStaging )
{
    OWNED_HANDLE<git_index> second = openIndexFile( aStaging.index.get() );

    return !second
           || selectedStatesOf( second.get(), aStaging.selected ) != aStaging.selectedStates;
}


std::optional<wxString> refuseWhileBusy( git_index* aIndex, git_repository* aRepo )
{
    if( git_index_has_conflicts( aIndex ) )
    {
        return tr( "This project has conflicts that are not resolved yet. Finish or abort the "
                   "merge with git, then commit here." );
    }

    const char* operation = nullptr;

    switch( git_repository_state( aRepo ) )
    {
        case GIT_REPOSITORY_STATE_NONE:
            return std::nullopt;
        case GIT_REPOSITORY_STATE_MERGE:
            operation = "merge";
            break;
        case GIT_REPOSITORY_STATE_REVERT:
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
            operation = "revert";
            break;
        case GIT_REPOSITORY_STATE_CHERRYPICK:
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
            operation = "cherry-pick";
            break;
        case GIT_REPOSITORY_STATE_BISECT:
            operation = "bisect";
            break;
        default:
            operation = "rebase";
            break;
    }

    return wxString::Format( tr( "This project is in the middle of a %s. Finish or abort it with "
                                 "git, then commit here." ),
                             tr( operation ) );
}


wxString branchMovedText()
{
    return tr( "The branch moved while this was running, so nothing was committed. Review the "
               "changes and try again." );
}


std::optional<git_oid> headCommitId( git_repository* aRepo )
{
    git_oid id;

    if( git_reference_name_to_id( &id, aRepo, "HEAD" ) < 0 )
        return std::nullopt;

    return id;
}


bool readStaging( git_repository* aRepo, const std::vector<wxString>& aPaths,
                  COMMIT_STAGING& aStaging, VEGIT_ERROR_MESSAGE& aError )
{
    if( Fill( aStaging.index, git_repository_index, aRepo ) < 0 )
    {
        aError = gitFailure( "Could not read the list of staged files." );
        return false;
    }

    git_index*                       index = aStaging.index.get();
    const std::optional<std::string> before = readIndexBytes( index );

    // libgit2 reads the file again whenever its time, size or checksum
    // differs from what the object holds; every step here that changes the
    // object in memory without writing it reads the file back afterwards, so
    // an unchanged file need not be parsed again (a tree of many files costs
    // a whole parse).
    if( git_index_read( index, 0 ) < 0 )
    {
        aError = gitFailure( "Could not read the list of staged files." );
        return false;
    }

    if( std::optional<wxString> refusal = refuseWhileBusy( index, aRepo ) )
    {
        aError = plainFailure( *refusal );
        return false;
    }

    for( const wxString& path : aPaths )
        aStaging.selected.insert( std::string( path.utf8_str() ) );

    aStaging.selectedStates = selectedStatesOf( index, aStaging.selected );

    // When the file did not change around the read, the index object holds
    // exactly those bytes and they stand for the snapshot.
    if( std::optional<std::string> after = readIndexBytes( index );
        before && after && *before == *after )
        aStaging.snapshotBytes = after;
    else
        aStaging.snapshot = snapshotIndexFile( index );

    aStaging.snapshotTaken = aStaging.snapshotBytes || aStaging.snapshot;

    if( std::optional<git_oid> head = headCommitId( aRepo ) )
    {
        aStaging.headExists = true;
        aStaging.headId = *head;
    }

    return true;
}


bool pathExists( const char* aWorkdir, const std::string& aPath, bool& aIsFolder )
{
    struct stat status;

    if( !aWorkdir || lstat( ( std::string( aWorkdir ) + aPath ).c_str(), &status ) != 0 )
        return false;

    aIsFolder = S_ISDIR( status.st_mode );
    return true;
}


// A selected path that is gone (or a transient nested repository) leaves
// the index; any other is added from the working folder.
bool stageSelectedPaths( git_repository* aRepo, git_index* aIndex,
                         const std::vector<wxString>& aPaths )
{
    const char* workdir = git_repository_workdir( aRepo );

    // Without working files every chosen path would look deleted.
    if( !workdir && !aPaths.empty() )
    {
        git_error_set_str( GIT_ERROR_REPOSITORY, "the repository has no working folder" );
        return false;
    }

    for( const wxString& path : aPaths )
    {
        const std::string utf8( path.utf8_str() );
        bool              isFolder = false;
        const bool        exists = pathExists( workdir, utf8, isFolder );
        const bool        noise =
                exists && isFolder && VEGIT::PROJECT_GIT_UTILS::IsTransientGitlink( aRepo, path );

        int rc = ( !exists || noise ) ? git_index_remove_bypath( aIndex, utf8.c_str() )
                                      : git_index_add_bypath( aIndex, utf8.c_str() );

        if( rc < 0 )
            return false;
    }

    return true;
}


// The commit's tree: the base tree with the selected paths as staged (a
// selected file that is gone leaves it), so that only the folders on their
// way are written and the rest of the tree is never read; without a base,
// the index object's own tree.
int writeStagedTree( git_oid& aTreeId, git_repository* aRepo, COMMIT_STAGING& aStaging )
{
    if( !aStaging.baseTree )
        return git_index_write_tree( &aTreeId, aStaging.index.get() );

    std::map<std::string, const git_index_entry*> staged;

    for( const STAGED_ENTRY& entry : aStaging.staged )
        staged[entry.path] = &entry.entry;

    std::vector<git_tree_update> updates;

    for( const std::string& path : aStaging.selected )
    {
        git_tree_update update{};
        update.path = path.c_str();

        if( auto found = staged.find( path ); found != staged.end() )
        {
            update.action = GIT_TREE_UPDATE_UPSERT;
            git_oid_cpy( &update.id, &found->second->id );
            update.filemode = static_cast<git_filemode_t>( found->second->mode );
            updates.push_back( update );
            continue;
        }

        // Only a file of the base leaves it: the index dropped the path
        // alone, never a folder of that name with what it holds.
        OWNED_HANDLE<git_tree_entry> inBase;

        if( Fill( inBase, git_tree_entry_bypath, aStaging.baseTree.get(), path.c_str() ) == 0
            && git_tree_entry_type( inBase.get() ) != GIT_OBJECT_TREE )
        {
            update.action = GIT_TREE_UPDATE_REMOVE;
            updates.push_back( update );
        }
    }

    return git_tree_create_updated( &aTreeId, aRepo, aStaging.baseTree.get(), updates.size(),
                                    updates.data() );
}


OWNED_HANDLE<git_tree> buildStagedTree( COMMIT_STAGING& aStaging, git_repository* aRepo,
                                        const std::vector<wxString>& aPaths,
                                        VEGIT_ERROR_MESSAGE&         aError )
{
    git_index* index = aStaging.index.get();

    if( !stageSelectedPaths( aRepo, index, aPaths ) )
    {
        aError = gitFailure( "Could not stage the selected files." );
        return nullptr;
    }

    for( const std::string& path : aStaging.selected )
    {
        if( const git_index_entry* entry = git_index_get_bypath( index, path.c_str(), 0 ) )
            aStaging.staged.push_back( { path, *entry } );
    }

    git_oid                treeId;
    OWNED_HANDLE<git_tree> tree;

    if( writeStagedTree( treeId, aRepo, aStaging ) < 0
        || Fill( tree, git_tree_lookup, aRepo, &treeId ) < 0 )
    {
        aError = gitFailure( "Could not prepare the commit." );
        return nullptr;
    }

    const std::optional<git_oid> head = headCommitId( aRepo );

    if( head.has_value() != aStaging.headExists
        || ( head && !git_oid_equal( &*head, &aStaging.headId ) ) )
    {
        aStaging.retry = true;
        aError = plainFailure( branchMovedText() );
        return nullptr;
    }

    bool changed = false;

    if( !sameBytesAsSnapshot( aStaging, readIndexBytes( index ) ) )
    {
        changed = selectedChangedOnDisk( aStaging )
                  || ( aStaging.snapshotTaken
                       && !matchesSnapshot( aStaging, snapshotIndexFile( index ) ) );
    }

    if( changed )
    {
        aStaging.retry = true;
        aError =
                plainFailure( tr( "The staged files changed outside Ostrel while this ran. Nothing "
                                  "was committed. Review the changes and try again." ) );
        return nullptr;
    }

    return tree;
}


// Puts only the selected entries into the index file, and only while it
// still holds what the attempt began with.
int republishIndex( git_repository* aRepo, COMMIT_STAGING& aStaging )
{
    return VEGIT::EditIndexUnderLock( aRepo, [&]( git_index* aScratch ) {
        // The scratch is a byte copy of the index file taken under
        // the lock.
        if( !sameBytesAsSnapshot( aStaging, readIndexBytes( aScratch ) ) )
        {
            if( selectedStatesOf( aScratch, aStaging.selected ) != aStaging.selectedStates )
                return CHANGED_OUTSIDE;

            if( aStaging.snapshotTaken && !matchesSnapshot( aStaging, indexStatesOf( aScratch ) ) )
            {
                return CHANGED_OUTSIDE;
            }
        }

        for( const std::string& path : aStaging.selected )
            git_index_remove_bypath( aScratch, path.c_str() );

        for( STAGED_ENTRY& staged : aStaging.staged )
        {
            staged.entry.path = staged.path.c_str();

            if( int rc = git_index_add( aScratch, &staged.entry ); rc < 0 )
                return rc;
        }

        return 0;
    } );
}


struct REPUBLISH_TEXTS
{
    const char* changedOutside;
    const char* contention;
    const char* failed;
};

const REPUBLISH_TEXTS COMMIT_TEXTS = {
    "The commit was created, but the list of staged files was left alone, because the staged "
    "files changed outside Ostrel while this ran.",
    "The commit was created, but the list of staged files was left alone, because another "
    "program kept changing it.",
    "The commit was created, but the list of staged files could not be updated."
};

const REPUBLISH_TEXTS AMEND_TEXTS = {
    "The commit was amended, but the list of staged files was left alone, because the staged "
    "files changed outside Ostrel while this ran.",
    "The commit was amended, but the list of staged files was left alone, because another "
    "program kept changing it.",
    "The commit was amended, but the list of staged files could not be updated."
};


// The commit exists by now, so a republication problem is never retried.
CommitResult answerRepublication( GIT_COMMIT_HANDLER* aHandler, git_repository* aRepo,
                                  COMMIT_STAGING& aStaging, const REPUBLISH_TEXTS& aTexts )
{
    int rc = republishIndex( aRepo, aStaging );

    if( rc == 0 )
    {
        aStaging.reread = false;
        return CommitResult::Committed;
    }

    if( rc == CHANGED_OUTSIDE )
        aHandler->AddError( plainFailure( tr( aTexts.changedOutside ) ) );
    else if( VEGIT::IsLockContention( rc ) )
        aHandler->AddError( plainFailure( tr( aTexts.contention ) ) );
    else
        aHandler->AddError( gitFailure( aTexts.failed ) );

    return CommitResult::CommittedIndexStale;
}


// One call of Commit or Amend: what the caller asked, as UTF-8, and what the
// last attempt reports back.
struct COMMIT_REQUEST
{
    GIT_COMMIT_HANDLER*          handler;
    const std::vector<wxString>& paths;
    std::string                  message;
    std::string                  authorName;
    std::string                  authorEmail;

    // The attempt stood back for a lock or a concurrent change, so a retry
    // may succeed.
    bool contention = false;
};

using COMMIT_BODY = std::function<CommitResult( COMMIT_REQUEST& )>;


// A failed step of an attempt: its message goes to the handler.
CommitResult failedWith( GIT_COMMIT_HANDLER* aHandler, const VEGIT_ERROR_MESSAGE& aError )
{
    aHandler->AddError( aError );
    return CommitResult::Error;
}


// Takes the tree the commit starts from. The index object keeps what the
// user staged: the selected paths are staged over it and then laid onto
// this tree, so a commit costs the selected files, not the whole tree.
bool loadBaseTree( git_commit* aCommit, COMMIT_STAGING& aStaging, VEGIT_ERROR_MESSAGE& aError )
{
    if( Fill( aStaging.baseTree, git_commit_tree, aCommit ) < 0 )
    {
        aError = gitFailure( "Could not read the current commit." );
        return false;
    }

    return true;
}


// The base of a new commit: HEAD's commit (into aHead) and its tree, or on an
// unborn branch no tree at all, so the first commit holds only the selected
// files.
bool loadCommitBase( git_repository* aRepo, COMMIT_STAGING& aStaging,
                     OWNED_HANDLE<git_commit>& aHead, VEGIT_ERROR_MESSAGE& aError )
{
    if( !aStaging.headExists )
    {
        if( git_index_clear( aStaging.index.get() ) < 0 )
        {
            aError = gitFailure( "Could not prepare the commit." );
            return false;
        }

        return true;
    }

    if( Fill( aHead, git_commit_lookup, aRepo, &aStaging.headId ) < 0 )
    {
        aError = gitFailure( "Could not read the current commit." );
        return false;
    }

    return loadBaseTree( aHead.get(), aStaging, aError );
}


// What a new or amended commit is made of besides its message and parents.
struct COMMIT_PARTS
{
    OWNED_HANDLE<git_tree>      tree;
    OWNED_HANDLE<git_signature> signature; // author and committer
};


// Stages the selected paths over the loaded base and makes the signature.
// Empty when both parts are made; otherwise the answer that ends the attempt:
// Error with its message on the handler (and the request's contention set
// when a redone attempt may succeed), or NothingToCommit when aUnchangedFrom
// is given and has the same tree.
std::optional<CommitResult> prepareCommitParts( COMMIT_REQUEST& aRequest, COMMIT_STAGING& aStaging,
                                                git_repository*   aRepo,
                                                const git_commit* aUnchangedFrom,
                                                COMMIT_PARTS&     aParts )
{
    VEGIT_ERROR_MESSAGE error;
    aParts.tree = buildStagedTree( aStaging, aRepo, aRequest.paths, error );

    if( !aParts.tree )
    {
        aRequest.contention = aStaging.retry;
        return failedWith( aRequest.handler, error );
    }

    if( aUnchangedFrom
        && git_oid_equal( git_tree_id( aParts.tree.get() ), git_commit_tree_id( aUnchangedFrom ) ) )
    {
        return CommitResult::NothingToCommit;
    }

    if( VEGIT::makeSignature( aParts.signature, aRequest.authorName, aRequest.authorEmail ) < 0 )
        return failedWith( aRequest.handler, gitFailure( "Could not record the commit author." ) );

    return std::nullopt;
}


// libgit2 moves the reference HEAD names only while it still points at the
// parent given here, so a commit another program made meanwhile is kept.
CommitResult writeCommit( COMMIT_REQUEST& aRequest, git_repository* aRepo, COMMIT_STAGING& aStaging,
                          const COMMIT_PARTS& aParts, const git_commit* aHead )
{
    git_oid id;

    if( int rc = VEGIT::createCommit( id, aRepo, "HEAD", aParts.signature.get(), aRequest.message,
                                      aParts.tree.get(), aHead );
        rc < 0 )
    {
        aRequest.contention = VEGIT::IsLockContention( rc );
        return failedWith( aRequest.handler, gitFailure( "Could not create the commit." ) );
    }

    aRequest.handler->SetCreatedCommit( oidHex( id ) );
    return answerRepublication( aRequest.handler, aRepo, aStaging, COMMIT_TEXTS );
}


CommitResult commitSelected( COMMIT_REQUEST& aRequest )
{
    GIT_COMMIT_HANDLER* handler = aRequest.handler;
    aRequest.contention = false;
    handler->SetCreatedCommit( std::string() );
    git_repository* repo = handler->GetRepo();

    if( !repo )
        return CommitResult::Error;

    if( handler->CommitCancelled() )
        return CommitResult::Cancelled;

    COMMIT_STAGING           staging;
    OWNED_HANDLE<git_commit> head;
    COMMIT_PARTS             parts;
    VEGIT_ERROR_MESSAGE      error;

    if( !readStaging( repo, aRequest.paths, staging, error )
        || !loadCommitBase( repo, staging, head, error ) )
    {
        return failedWith( handler, error );
    }

    const git_commit* unchangedFrom = handler->SkipUnchanged() ? head.get() : nullptr;

    if( std::optional<CommitResult> ended =
                prepareCommitParts( aRequest, staging, repo, unchangedFrom, parts ) )
    {
        return *ended;
    }

    if( handler->CommitCancelled() )
        return CommitResult::Cancelled;

    return writeCommit( aRequest, repo, staging, parts, head.get() );
}


// The reference HEAD names (or HEAD itself when detached).
std::string headReferenceName( git_repository* aRepo )
{
    OWNED_HANDLE<git_reference> head;

    if( Fill( head, git_reference_lookup, aRepo, "HEAD" ) < 0 )
        return "HEAD";

    if( git_reference_type( head.get() ) == GIT_REFERENCE_SYMBOLIC )
        return git_reference_symbolic_target( head.get() );

    return "HEAD";
}


// libgit2's amend moves the branch without looking at where it points; the
// move here happens only while it still names the amended commit, so a
// commit another program added meanwhile is never dropped.
int amendCommit( git_oid& aId, git_repository* aRepo, git_commit* aAmended,
                 const COMMIT_PARTS& aParts, const std::string& aMessage )
{
    const git_signature* signature = aParts.signature.get();

    if( int rc = git_commit_amend( &aId, aAmended, nullptr, signature, signature, nullptr,
                                   aMessage.c_str(), aParts.tree.get() );
        rc < 0 )
    {
        return rc;
    }

    const std::string reflog = "commit (amend): " + aMessage.substr( 0, aMessage.find( '\n' ) );
    OWNED_HANDLE<git_reference> moved;

    return Fill( moved, git_reference_create_matching, aRepo, headReferenceName( aRepo ).c_str(),
                 &aId, 1, git_commit_id( aAmended ), reflog.c_str() );
}


// The commit to amend: HEAD's. aAmended is the commit the first attempt set
// out to amend; once HEAD names another, amending it would replace a commit
// someone else made, so the amend stands back for good. Empty when aHead is
// set; otherwise Error, with its message on the handler.
std::optional<CommitResult> readAmendedCommit( GIT_COMMIT_HANDLER* aHandler, git_repository* aRepo,
                                               const std::optional<git_oid>& aAmended,
                                               OWNED_HANDLE<git_commit>&     aHead )
{
    if( git_repository_head_unborn( aRepo ) != 0 )
    {
        return failedWith( aHandler,
                           plainFailure( tr( "Cannot amend: the branch has no commits yet." ) ) );
    }

    OWNED_HANDLE<git_reference> headRef;

    if( Fill( headRef, git_repository_head, aRepo ) < 0 )
        return failedWith( aHandler, gitFailure( "Could not read the current commit." ) );

    if( FillObject( aHead, git_reference_peel, headRef.get(), GIT_OBJECT_COMMIT ) < 0 )
        return failedWith( aHandler, gitFailure( "Could not read the current commit." ) );

    if( aAmended && !git_oid_equal( &*aAmended, git_commit_id( aHead.get() ) ) )
        return failedWith( aHandler, plainFailure( branchMovedText() ) );

    return std::nullopt;
}


CommitResult amendSelected( COMMIT_REQUEST& aRequest, std::optional<git_oid>& aAmended )
{
    GIT_COMMIT_HANDLER* handler = aRequest.handler;
    aRequest.contention = false;
    git_repository* repo = handler->GetRepo();

    if( !repo )
        return CommitResult::Error;

    OWNED_HANDLE<git_commit> head;

    if( std::optional<CommitResult> refused = readAmendedCommit( handler, repo, aAmended, head ) )
        return *refused;

    aAmended = *git_commit_id( head.get() );

    COMMIT_STAGING      staging;
    COMMIT_PARTS        parts;
    VEGIT_ERROR_MESSAGE error;

    if( !readStaging( repo, aRequest.paths, staging, error )
        || !loadBaseTree( head.get(), staging, error ) )
    {
        return failedWith( handler, error );
    }

    if( std::optional<CommitResult> ended =
                prepareCommitParts( aRequest, staging, repo, nullptr, parts ) )
    {
        return *ended;
    }

    git_oid amendedId;

    if( int rc = amendCommit( amendedId, repo, head.get(), parts, aRequest.message ); rc < 0 )
    {
        aRequest.contention = VEGIT::IsLockContention( rc );
        return failedWith( handler, gitFailure( "Could not amend the commit." ) );
    }

    return answerRepublication( handler, repo, staging, AMEND_TEXTS );
}


CommitResult attemptWithRetry( const COMMIT_BODY& aBody, COMMIT_REQUEST& aRequest )
{
    GIT_COMMIT_HANDLER* handler = aRequest.handler;
    const long long     retryMs = handler->LockRetry().count();

    if( retryMs <= 0 )
        return aBody( aRequest );

    // Only the last attempt's errors are kept.
    const size_t noted = handler->GetErrorStrings().size();
    CommitResult result = CommitResult::Error;

    VEGIT::WithLockRetry( static_cast<int>( std::min<long long>( retryMs, INT32_MAX ) ), [&] {
        while( handler->GetErrorStrings().size() > noted )
            handler->PopError();

        result = aBody( aRequest );
        return aRequest.contention ? GIT_ELOCKED : 0;
    } );

    return aRequest.contention ? CommitResult::LockTimeout : result;
}


// 1 with the short name of the first remote-tracking reference the commit
// is reachable from, 0 when none has it, or a negative libgit2 code.
int pushedRemoteRef( git_repository* aRepo, const git_oid& aCommit, wxString& aName )
{
    OWNED_HANDLE<git_reference_iterator> iter;

    if( int rc = Fill( iter, git_reference_iterator_glob_new, aRepo, "refs/remotes/*" ); rc < 0 )
        return rc;

    std::vector<std::pair<git_oid, wxString>> tips;
    OWNED_HANDLE<git_reference>               ref;
    int                                       rc;

    while( ( rc = Fill( ref, git_reference_next, iter.get() ) ) == 0 )
    {
        if( git_reference_type( ref.get() ) == GIT_REFERENCE_SYMBOLIC )
            continue;

        OWNED_HANDLE<git_object> peeled;

        if( int peelRc = Fill( peeled, git_reference_peel, ref.get(), GIT_OBJECT_COMMIT );
            peelRc < 0 )
            return peelRc;

        tips.emplace_back( *git_object_id( peeled.get() ),
                           wxString::FromUTF8( git_reference_shorthand( ref.get() ) ) );
    }

    if( rc != GIT_ITEROVER )
        return rc;

    if( tips.empty() )
        return 0;

    std::vector<git_oid> ids;

    for( const auto& [id, name] : tips )
        ids.push_back( id );

    if( int reachable = git_graph_reachable_from_any( aRepo, &aCommit, ids.data(), ids.size() );
        reachable < 1 )
    {
        return reachable;
    }

    for( const auto& [id, name] : tips )
    {
        int reachable = git_graph_reachable_from_any( aRepo, &aCommit, &id, 1 );

        if( reachable < 0 )
            return reachable;

        if( reachable == 1 )
        {
            aName = name;
            return 1;
        }
    }

    return 0;
}


// The branch becomes unborn, but only while it still names the commit.
int removeBranchMatching( git_repository* aRepo, const char* aBranch, const git_oid& aExpected )
{
    OWNED_HANDLE<git_transaction> tx;

    if( int rc = Fill( tx, git_transaction_new, aRepo ); rc < 0 )
        return rc;

    if( int rc = git_transaction_lock_ref( tx.get(), aBranch ); rc < 0 )
        return rc;

    git_oid current;

    if( int rc = git_reference_name_to_id( &current, aRepo, aBranch ); rc < 0 )
        return rc == GIT_ENOTFOUND ? GIT_EMODIFIED : rc;

    if( !git_oid_equal( &current, &aExpected ) )
        return GIT_EMODIFIED;

    if( int rc = git_transaction_remove( tx.get(), aBranch ); rc < 0 )
        return rc;

    return git_transaction_commit( tx.get() );
}


// Why an undo stops before it changes anything: Error with its message on
// the handler.
UndoCommitResult undoFailedWith( GIT_COMMIT_HANDLER* aHandler, const VEGIT_ERROR_MESSAGE& aError )
{
    aHandler->AddError( aError );
    return UndoCommitResult::Error;
}


// Empty while HEAD names the branch and the branch points at the commit;
// otherwise why the undo stops.
std::optional<UndoCommitResult> checkBranchTip( GIT_COMMIT_HANDLER* aHandler, git_repository* aRepo,
                                                const std::string& aBranch, const git_oid& aCommit )
{
    OWNED_HANDLE<git_reference> head;

    if( Fill( head, git_reference_lookup, aRepo, "HEAD" ) < 0 )
        return undoFailedWith( aHandler, gitFailure( "Could not read the current commit." ) );

    if( git_reference_type( head.get() ) != GIT_REFERENCE_SYMBOLIC || aBranch.empty()
        || aBranch != git_reference_symbolic_target( head.get() ) )
    {
        return UndoCommitResult::BranchMoved;
    }

    OWNED_HANDLE<git_reference> branch;

    if( int rc = Fill( branch, git_reference_lookup, aRepo, aBranch.c_str() ); rc < 0 )
    {
        if( rc == GIT_ENOTFOUND )
            return UndoCommitResult::NoSuchBranch;

        return undoFailedWith( aHandler, gitFailure( "Could not read the current commit." ) );
    }

    const git_oid* target = git_reference_target( branch.get() );

    if( !target || !git_oid_equal( target, &aCommit ) )
        return UndoCommitResult::BranchMoved;

    return std::nullopt;
}


// Empty when no remote-tracking branch has the commit; AlreadyOnRemote with
// that branch's short name in aName, or Error.
std::optional<UndoCommitResult> refuseWhenPushed( GIT_COMMIT_HANDLER* aHandler,
                                                  git_repository* aRepo, const git_oid& aCommit,
                                                  wxString& aName )
{
    const int pushed = pushedRemoteRef( aRepo, aCommit, aName );

    if( pushed < 0 )
    {
        return undoFailedWith( aHandler, gitFailure( "Could not check whether the commit was "
                                                     "already sent to a remote." ) );
    }

    if( pushed == 1 )
        return UndoCommitResult::AlreadyOnRemote;

    return std::nullopt;
}


// The branch goes back to the commit's first parent, or becomes unborn for a
// root commit, only while it still names the commit: -15 when it moved.
int moveBranchBack( git_repository* aRepo, const std::string& aBranch, git_commit* aCommit )
{
    if( git_commit_parentcount( aCommit ) == 0 )
        return removeBranchMatching( aRepo, aBranch.c_str(), *git_commit_id( aCommit ) );

    OWNED_HANDLE<git_reference> moved;

    return Fill( moved, git_reference_create_matching, aRepo, aBranch.c_str(),
                 git_commit_parent_id( aCommit, 0 ), 1, git_commit_id( aCommit ),
                 "undo: moving to parent" );
}

} // namespace


CommitResult LIBGIT_BACKEND::Commit( GIT_COMMIT_HANDLER*          aHandler,
                                     const std::vector<wxString>& aPaths, const wxString& aMessage,
                                     const wxString& aAuthorName, const wxString& aAuthorEmail )
{
    COMMIT_REQUEST request{ aHandler, aPaths, VEGIT::ToUtf8( aMessage ),
                            VEGIT::ToUtf8( aAuthorName ), VEGIT::ToUtf8( aAuthorEmail ) };

    return attemptWithRetry( commitSelected, request );
}


CommitResult LIBGIT_BACKEND::Amend( GIT_COMMIT_HANDLER*          aHandler,
                                    const std::vector<wxString>& aPaths, const wxString& aMessage,
                                    const wxString& aAuthorName, const wxString& aAuthorEmail )
{
    COMMIT_REQUEST         request{ aHandler, aPaths, VEGIT::ToUtf8( aMessage ),
                            VEGIT::ToUtf8( aAuthorName ), VEGIT::ToUtf8( aAuthorEmail ) };
    std::optional<git_oid> amended;

    return attemptWithRetry(
            [&]( COMMIT_REQUEST& aAttempt ) { return amendSelected( aAttempt, amended ); },
            request );
}


UndoCommitResult LIBGIT_BACKEND::UndoLastCommit( GIT_COMMIT_HANDLER* aHandler,
                                                 const wxString&     aExpectedBranch,
                                                 const git_oid&      aExpectedCommit,
                                                 wxString&           aMessage )
{
    git_repository* repo = aHandler->GetRepo();

    if( !repo )
        return UndoCommitResult::Error;

    const std::string branch = VEGIT::ToUtf8( aExpectedBranch );

    if( std::optional<UndoCommitResult> stop =
                checkBranchTip( aHandler, repo, branch, aExpectedCommit ) )
    {
        return *stop;
    }

    if( git_repository_state( repo ) != GIT_REPOSITORY_STATE_NONE )
    {
        return undoFailedWith( aHandler,
                               plainFailure( tr( "Finish or abandon the current Git "
                                                 "operation before undoing a commit." ) ) );
    }

    OWNED_HANDLE<git_commit> commit;

    if( Fill( commit, git_commit_lookup, repo, &aExpectedCommit ) < 0 )
        return undoFailedWith( aHandler, gitFailure( "Could not read the current commit." ) );

    if( std::optional<UndoCommitResult> stop =
                refuseWhenPushed( aHandler, repo, aExpectedCommit, aMessage ) )
    {
        return *stop;
    }

    const int rc = moveBranchBack( repo, branch, commit.get() );

    if( rc == GIT_EMODIFIED )
        return UndoCommitResult::BranchMoved;

    if( rc < 0 )
        return undoFailedWith( aHandler, gitFailure( "Could not undo the commit." ) );

    aMessage = wxString::FromUTF8( git_commit_message( commit.get() ) );
    return UndoCommitResult::Undone;
}
