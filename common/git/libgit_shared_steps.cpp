/*
 * Finds what differs between two trees, decides which working files may be overwritten, and writes
 * files and moves a branch with a way back. checkoutAndMoveBranch checks out the changed paths,
 * then moves the branch if it still holds the old commit; on failure restoreToBranchTip rewrites
 * the files whose content matches a known committed version. That test hashes a working file as
 * git would store it and compares ids with tree entries. Status queries and messages support these
 * steps, and CANCEL_TOKEN_SCOPE registers an operation's cancel flag in the repository state under
 * its mutex.
 */
#include "common/git/libgit_shared_steps.h"

#include <filesystem>
#include <optional>

#include <wx/intl.h>
#include <wx/log.h>

#include "common/git/libgit_primitives.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_translate.h"

using VEGIT::tr;

namespace VEGIT
{

namespace
{


// A null tree and a missing path both give null, so callers can treat either as a version without
// this file.
OWNED_HANDLE<git_tree_entry> entryAt( git_tree* aTree, const std::string& aPath )
{
    OWNED_HANDLE<git_tree_entry> entry;

    if( !aTree || Fill( entry, git_tree_entry_bypath, aTree, aPath.c_str() ) < 0 )
        return nullptr;

    return entry;
}


// What git would store for the working file: a link's target text, a
// file's filtered content. Empty when it cannot be read.
std::optional<git_oid> workingFileId( git_repository* aRepo, const std::filesystem::path& aFile,
                                      const std::filesystem::file_status& aStatus )
{
    git_oid id;

    // Git stores a link as a blob holding its target text: a link to ../lib is hashed as those six
    // characters, not as what the target contains. aStatus must come from symlink_status, or the
    // link would look like its target.
    if( std::filesystem::is_symlink( aStatus ) )
    {
        std::error_code   error;
        const std::string target = std::filesystem::read_symlink( aFile, error ).string();

        if( error || git_odb_hash( &id, target.data(), target.size(), GIT_OBJECT_BLOB ) < 0 )
            return std::nullopt;

        return id;
    }

    // Folders and special files have no blob id, so they give no value. hashfile applies the
    // filters for the file's own path, so a file checked out with CRLF endings gets the id of its
    // LF blob where line endings are converted.
    if( !std::filesystem::is_regular_file( aStatus )
        || git_repository_hashfile( &id, aRepo, aFile.c_str(), GIT_OBJECT_BLOB, nullptr ) < 0 )
    {
        return std::nullopt;
    }

    return id;
}

} // namespace


// libgit2 answers GIT_ENOTFOUND when no name or email is configured, which the user can mend, so
// that case gets instructions. For other codes call this right after the failure, before another
// libgit2 call replaces the error text.
VEGIT_ERROR_MESSAGE signatureError( int aCode )
{
    if( aCode == GIT_ENOTFOUND )
    {
        return { tr( "Set your name and email before committing (gear menu > Set Author...)." ),
                 wxString() };
    }

    return { tr( "Could not record the commit author." ), VEGIT_COMMON::GetLastGitError() };
}


// Adds to aPaths without clearing it and leaves it alone on failure. libgit2 treats a null tree as
// empty, so every path of the other tree is then reported.
bool pathsChangedBetween( git_repository* aRepo, git_tree* aOld, git_tree* aNew,
                          std::set<std::string>& aPaths )
{
    OWNED_HANDLE<git_diff> diff;

    if( Fill( diff, git_diff_tree_to_tree, aRepo, aOld, aNew, nullptr ) < 0 )
        return false;

    // Both names of a delta are taken in case they differ; when they are equal the set keeps one.
    CollectDiffDeltas( diff.get(), [&]( const git_diff_delta& aDelta ) {
        if( aDelta.old_file.path )
            aPaths.insert( aDelta.old_file.path );

        if( aDelta.new_file.path )
            aPaths.insert( aDelta.new_file.path );
    } );

    return true;
}


// Whether writing the tree would remove or overwrite a file at aPath. For a/b/c.txt it looks up a,
// then a/b, then the full path: a missing parent means the tree has nothing there, while a parent
// that is not a folder would have to take the folder's place.
bool treeWouldReplace( git_tree* aTree, const std::string& aPath )
{
    if( !aTree )
        return false;

    for( size_t slash = aPath.find( '/' ); slash != std::string::npos;
         slash = aPath.find( '/', slash + 1 ) )
    {
        OWNED_HANDLE<git_tree_entry> folder;

        if( Fill( folder, git_tree_entry_bypath, aTree, aPath.substr( 0, slash ).c_str() ) < 0 )
            return false;

        if( git_tree_entry_type( folder.get() ) != GIT_OBJECT_TREE )
            return true;
    }

    git_tree_entry* raw = nullptr;

    // Existence is enough here. Even a folder at this path would replace the file.
    if( git_tree_entry_bypath( &raw, aTree, aPath.c_str() ) < 0 )
        return false;

    git_tree_entry_free( raw );
    return true;
}


// Null means the status could not be read and must not be taken for an empty list. Untracked
// folders are opened up, so each untracked file has its own entry and path.
OWNED_HANDLE<git_status_list> statusWithUntracked( git_repository* aRepo, git_status_show_t aShow )
{
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = aShow;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;

    OWNED_HANDLE<git_status_list> status;

    if( Fill( status, git_status_list_new, aRepo, &options ) < 0 )
        return nullptr;

    return status;
}


// The return value tells whether the status could be read, not whether files are in the way; for
// that the caller looks at aPaths, to which the paths are appended.
bool untrackedFilesInTheWay( git_repository* aRepo, git_tree* aIncoming,
                             std::vector<wxString>& aPaths )
{
    const OWNED_HANDLE<git_status_list> status =
            statusWithUntracked( aRepo, GIT_STATUS_SHOW_WORKDIR_ONLY );

    if( !status )
        return false;

    const size_t count = git_status_list_entrycount( status.get() );

    for( size_t i = 0; i < count; ++i )
    {
        const git_status_entry* entry = git_status_byindex( status.get(), i );

        if( !( entry->status & GIT_STATUS_WT_NEW ) || !entry->index_to_workdir
            || !entry->index_to_workdir->new_file.path )
        {
            continue;
        }

        const char* path = entry->index_to_workdir->new_file.path;

        if( treeWouldReplace( aIncoming, path ) )
            aPaths.push_back( wxString::FromUTF8( path ) );
    }

    return true;
}


// Each path brings its own line break and indent, so the list can follow a colon directly and an
// empty list adds nothing.
wxString indentedPathList( const std::vector<wxString>& aPaths )
{
    wxString list;

    for( const wxString& path : aPaths )
        list << wxS( "\n    " ) << path;

    return list;
}


wxString untrackedFilesMessage( const std::vector<wxString>& aPaths )
{
    return wxString::Format( tr( "Getting changes would overwrite files that were never "
                                 "committed:%s\n\nCommit or discard them first." ),
                             indentedPathList( aPaths ) );
}


// Three answers, so that an unreadable status is not mistaken for an unchanged project. aShow
// selects whether index, working folder or both are compared.
int trackedChangeState( git_repository* aRepo, git_status_show_t aShow )
{
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = aShow;
    // Without flags libgit2 leaves out untracked and ignored files, so a single entry is enough to
    // prove a tracked change.
    options.flags = 0;

    OWNED_HANDLE<git_status_list> status;

    if( Fill( status, git_status_list_new, aRepo, &options ) < 0 )
        return STATUS_UNREADABLE;

    return git_status_list_entrycount( status.get() ) > 0 ? TRACKED_CHANGE : NO_TRACKED_CHANGE;
}


// True when overwriting the file loses nothing: it is absent, or its content is already stored in
// one of the trees. If the trees hold ids X and Y, a file hashing to Y passes and an edited one
// hashing to Z does not. A bare repository or any doubt gives false.
bool workingFileHoldsNothingOr( git_repository* aRepo, const std::string& aPath,
                                std::initializer_list<git_tree*> aTrees )
{
    const char* workdir = git_repository_workdir( aRepo );

    if( git_repository_is_bare( aRepo ) || !workdir )
        return false;

    const std::filesystem::path file = std::filesystem::path( workdir ) / aPath;
    std::error_code             error;
    // The link itself is examined, not its target, so a link whose target is gone still counts as
    // a file that exists.
    const auto                  status = std::filesystem::symlink_status( file, error );

    // Tested before the error code, because the library may set that code for a missing file as
    // well, and a missing file is a yes here.
    if( status.type() == std::filesystem::file_type::not_found )
        return true;

    // Anything that cannot be read as one of the two versions (a folder, an
    // unreadable file) is the user's: it is not touched.
    if( error )
        return false;

    const std::optional<git_oid> id = workingFileId( aRepo, file, status );

    if( !id )
        return false;

    for( git_tree* tree : aTrees )
    {
        // A tree without this path cannot vouch for the content, so the next one is tried.
        if( OWNED_HANDLE<git_tree_entry> entry = entryAt( tree, aPath ) )
        {
            if( git_oid_equal( &*id, git_tree_entry_id( entry.get() ) ) )
                return true;
        }
    }

    return false;
}


// The two-version form, used when going back to the old commit: a checkout that stopped halfway
// leaves some files old and some new, and both are replaceable.
bool workingFileIsRestorable( git_repository* aRepo, const std::string& aPath, git_tree* aOld,
                              git_tree* aNew )
{
    return workingFileHoldsNothingOr( aRepo, aPath, { aNew, aOld } );
}


// Makes exactly these paths match the commit. An empty list returns early because libgit2 would
// read it as every path.
bool checkoutPathsFrom( git_repository* aRepo, git_commit* aCommit,
                        const std::vector<std::string>& aPaths )
{
    if( aPaths.empty() )
        return true;

    OWNED_HANDLE<git_tree> tree = commitTree( aCommit );

    if( !tree )
        return false;

    std::vector<char*> pointers;

    // git_strarray wants non-const pointers. They point into aPaths, which must stay unchanged
    // until the checkout returns.
    for( const std::string& path : aPaths )
        pointers.push_back( const_cast<char*>( path.c_str() ) );

    // A path the commit does not have must vanish, such as a file the failed checkout added;
    // removing untracked files does that, within the listed paths. As this deletes and overwrites
    // without asking, the callers here pass only paths that workingFileHoldsNothingOr has
    // accepted.
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED
                                | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    options.paths = { pointers.data(), pointers.size() };

    return git_checkout_tree( aRepo, reinterpret_cast<git_object*>( tree.get() ), &options ) == 0;
}


// Puts back the old commit's version of each path that differs between it and aNew. Files with
// other content are skipped and make the result false, but the rest are still restored.
bool restoreWorkingFiles( git_repository* aRepo, git_commit* aOld, git_tree* aNew )
{
    OWNED_HANDLE<git_tree> oldTree = commitTree( aOld );
    std::set<std::string>  changed;

    if( !oldTree || !pathsChangedBetween( aRepo, oldTree.get(), aNew, changed ) )
        return false;

    std::vector<std::string> restorable;
    bool                     complete = true;

    for( const std::string& path : changed )
    {
        if( workingFileIsRestorable( aRepo, path, oldTree.get(), aNew ) )
            restorable.push_back( path );
        else
            complete = false;
    }

    // The checkout stands first so that it runs even when some files had to be skipped.
    return checkoutPathsFrom( aRepo, aOld, restorable ) && complete;
}


// The branch is resolved again by its full name, because it may have moved since aOld was read.
// True means that every path where the tip and aNew differ now holds the tip's version.
bool restoreToBranchTip( git_repository* aRepo, const char* aBranch, git_commit* aOld,
                         git_tree* aNew )
{
    git_object* rawTip = nullptr;

    if( git_revparse_single( &rawTip, aRepo, ( std::string( aBranch ) + "^{commit}" ).c_str() )
        < 0 )
    {
        // Without a readable tip the old commit is the best state known, but the result stays
        // false because it may not be what the branch holds.
        restoreWorkingFiles( aRepo, aOld, aNew );
        return false;
    }

    OWNED_HANDLE<git_commit> tip( reinterpret_cast<git_commit*>( rawTip ) );
    OWNED_HANDLE<git_tree>   tipTree = commitTree( tip.get() );
    OWNED_HANDLE<git_tree>   oldTree = commitTree( aOld );
    std::set<std::string>    changed;

    // The comparison starts from the tip, not from aOld. If the branch went from A to B while a
    // tree based on A was checked out, this also covers files that B changed and that tree did
    // not. With an unmoved branch it equals the difference from aOld.
    if( !tipTree || !oldTree || !pathsChangedBetween( aRepo, tipTree.get(), aNew, changed ) )
        return false;

    std::vector<std::string> restorable;
    bool                     complete = true;

    // A working file that holds a committed version (the tip's, the old
    // commit's or the new tree's) loses nothing when the tip's is written;
    // anything else is the user's.
    for( const std::string& path : changed )
    {
        if( workingFileHoldsNothingOr( aRepo, path, { tipTree.get(), oldTree.get(), aNew } ) )
            restorable.push_back( path );
        else
            complete = false;
    }

    return checkoutPathsFrom( aRepo, tip.get(), restorable ) && complete;
}


// Files are written first and the branch moves last, so a failed checkout leaves the branch alone.
// aNewCommit must already exist and hold aNewTree, or files and branch would disagree afterwards.
// The failure codes tell whether the files could be put back; aError is set only on failure.
int checkoutAndMoveBranch( git_repository* aRepo, git_tree* aNewTree, const git_oid& aNewCommit,
                           git_reference* aBranch, git_commit* aOld, const char* aReflogMessage,
                           wxString& aError )
{
    OWNED_HANDLE<git_tree> oldTree = commitTree( aOld );
    std::set<std::string>  changed;

    // Nothing has been written yet, so the code that says the files are intact is the right one.
    if( !oldTree || !pathsChangedBetween( aRepo, oldTree.get(), aNewTree, changed ) )
    {
        aError = VEGIT_COMMON::GetLastGitError();
        return CHECKOUT_FAILED_RESTORED;
    }

    // Back to what the branch holds now: when another program committed
    // meanwhile, the old commit's files would stage a revert of its commit.
    auto rollBack = [&]( int aRestored, int aNotRestored ) {
        // The message is taken before the roll back, whose own libgit2 calls could replace it.
        aError = VEGIT_COMMON::GetLastGitError();
        const bool restored =
                restoreToBranchTip( aRepo, git_reference_name( aBranch ), aOld, aNewTree );
        // Makes the repository's index in memory match the index file again after the failed
        // attempt, whether or not every file could be restored.
        rereadIndex( aRepo );
        return restored ? aRestored : aNotRestored;
    };

    // A new commit with the same content as the old one changes no path. The checkout is then
    // skipped, as an empty list would force the whole tree, and the branch still moves.
    if( !changed.empty() )
    {
        std::vector<char*> pointers;

        for( const std::string& path : changed )
            pointers.push_back( const_cast<char*>( path.c_str() ) );

        git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
        // Local edits in the changed paths are overwritten, so the caller must have ruled them out
        // beforehand, as RestoreVersion does with localChangesBlockRestore. Edits in other files
        // are not touched.
        options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        options.paths = { pointers.data(), pointers.size() };

        if( git_checkout_tree( aRepo, reinterpret_cast<git_object*>( aNewTree ), &options ) < 0 )
            return rollBack( CHECKOUT_FAILED_RESTORED, CHECKOUT_FAILED_NOT_RESTORED );
    }

    // The branch moves only from the commit the working files were computed
    // from: a commit another program put on it meanwhile is never dropped.
    OWNED_HANDLE<git_reference> moved;
    // Force is 1 because the branch already exists; the protection lies in the expected id. If the
    // branch no longer points at aOld, libgit2 refuses with GIT_EMODIFIED and the files are rolled
    // back to the new tip.
    const int rc = Fill( moved, git_reference_create_matching, aRepo, git_reference_name( aBranch ),
                         &aNewCommit, 1, git_commit_id( aOld ), aReflogMessage );

    if( rc < 0 )
        return rollBack( MOVE_FAILED_RESTORED, MOVE_FAILED_NOT_RESTORED );

    return MOVED;
}


// The index object belongs to the repository and is shared, so the reread also reaches later users
// of it. A failure is ignored.
void rereadIndex( git_repository* aRepo )
{
    OWNED_HANDLE<git_index> index;

    if( Fill( index, git_repository_index, aRepo ) < 0 )
        return;

    // The 1 forces a read even if the file looks unchanged, and discards changes in memory that
    // were not written.
    git_index_read( index.get(), 1 );
}


// The branch the first commit will create: refs/heads/feature/x gives feature/x. Empty when HEAD
// has a commit, cannot be read, or does not name something under refs/heads/.
wxString unbornBranchName( git_repository* aRepo )
{
    if( git_repository_head_unborn( aRepo ) != 1 )
        return wxString();

    OWNED_HANDLE<git_reference> head;

    // HEAD is looked up as a plain reference, because resolving it to a commit fails while the
    // branch has none.
    if( Fill( head, git_reference_lookup, aRepo, "HEAD" ) < 0 )
        return wxString();

    if( git_reference_type( head.get() ) != GIT_REFERENCE_SYMBOLIC )
        return wxString();

    const std::string target = git_reference_symbolic_target( head.get() );
    const std::string branches = "refs/heads/";

    if( target.compare( 0, branches.size(), branches ) != 0 )
        return wxString();

    return wxString::FromUTF8( target.substr( branches.size() ) );
}


// A notification callback for git_checkout_options that only logs. It must return 0, since another
// value would cancel the checkout.
int traceCheckoutNotification( git_checkout_notify_t aWhy, const char* aPath, const git_diff_file*,
                               const git_diff_file*, const git_diff_file*, void* )
{
    const char* format = nullptr;

    switch( aWhy )
    {
        case GIT_CHECKOUT_NOTIFY_CONFLICT:
            format = "Checkout conflict: %s";
            break;
        case GIT_CHECKOUT_NOTIFY_DIRTY:
            format = "Checkout dirty: %s";
            break;
        case GIT_CHECKOUT_NOTIFY_UPDATED:
            format = "Checkout updated: %s";
            break;
        case GIT_CHECKOUT_NOTIFY_UNTRACKED:
            format = "Checkout untracked: %s";
            break;
        case GIT_CHECKOUT_NOTIFY_IGNORED:
            format = "Checkout ignored: %s";
            break;
        default:
            return 0;
    }

    wxLogTrace( VEGIT_TRACE_MASK, format, aPath ? wxString::FromUTF8( aPath ) : wxS( "unknown" ) );
    return 0;
}


// A missing remote is something the user can add, so it gets advice and no detail. Other codes
// take libgit2's last error, so call this before any further libgit2 call.
void reportRemoteLookupFailure( VEGIT_ERRORS& aErrors, int aCode, const wxString& aRemoteName )
{
    if( aCode == GIT_ENOTFOUND )
    {
        aErrors.AddError( wxString::Format( tr( "There is no remote named '%s'. Add it on the "
                                                "Remotes page of the Advanced Git window." ),
                                            aRemoteName ),
                          wxString() );
        return;
    }

    aErrors.AddError( wxString::Format( tr( "Could not read the remote '%s'." ), aRemoteName ),
                      VEGIT_COMMON::GetLastGitError() );
}

} // namespace VEGIT


// Makes the token the repository's active one for the life of this object. Registering it and
// checking for shutdown happen under one lock, so nothing else holding that mutex can come between
// them. A null token is accepted and leaves no active token.
CANCEL_TOKEN_SCOPE::CANCEL_TOKEN_SCOPE( VEGIT_COMMON& aCommon, VEGIT_COMMON::CANCEL_TOKEN aToken ) :
        m_common( aCommon ),
        m_token( std::move( aToken ) )
{
    std::lock_guard<std::mutex> lock( m_common.m_cancelMutex );
    m_common.m_activeCancelToken = m_token;

    // An operation that starts after the repository began to close stops at
    // its first look at the flag.
    if( m_token && m_common.m_shuttingDown )
        m_token->exchange( true );
}


CANCEL_TOKEN_SCOPE::~CANCEL_TOKEN_SCOPE()
{
    std::lock_guard<std::mutex> lock( m_common.m_cancelMutex );

    // Another scope may have registered its own token since. Clearing that one would cut a running
    // operation off from cancellation, so only this scope's token is removed.
    if( m_common.m_activeCancelToken == m_token )
        m_common.m_activeCancelToken.reset();
}
