// The primitives that open repositories and write the working tree or the
// staging area: checkouts with a rollback, index resets, restoring files
// from the index, carrying staged entries between commits, and committing
// file contents onto a branch with compare-and-swap.

#include <sys/stat.h>

#include <git2.h>
#include <git2/sys/errors.h>

#include "common/git/libgit_backend.h"
#include "common/git/libgit_primitives.h"
#include "common/git/project_git_utils.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_index_edit.h"

using VEGIT::Fill;
using VEGIT::oidHex;
using VEGIT::OWNED_HANDLE;
using VEGIT::parseWriteId;

namespace
{

// The message of a failed step, put back after cleanup calls that may
// overwrite libgit2's last error.
class SAVED_GIT_ERROR
{
public:
    SAVED_GIT_ERROR()
    {
        const git_error* error = git_error_last();
        m_class = error->klass;
        m_message = error->message ? error->message : "";
    }

    void Restore() const
    {
        if( m_class != GIT_ERROR_NONE )
            git_error_set_str( m_class, m_message.c_str() );
    }

private:
    int         m_class = GIT_ERROR_NONE;
    std::string m_message;
};


OWNED_HANDLE<git_tree> commitTree( git_commit* aCommit )
{
    OWNED_HANDLE<git_tree> tree;
    Fill( tree, git_commit_tree, aCommit );
    return tree;
}


OWNED_HANDLE<git_tree_entry> treeEntryAt( git_tree* aTree, const std::string& aPath, int& aCode )
{
    OWNED_HANDLE<git_tree_entry> entry;
    aCode = Fill( entry, git_tree_entry_bypath, aTree, aPath.c_str() );
    return entry;
}


// The commit with the id and its tree; the first failing code, or 0.
int commitAndTree( git_repository* aRepo, const git_oid& aId, OWNED_HANDLE<git_commit>& aCommit,
                   OWNED_HANDLE<git_tree>& aTree )
{
    if( int rc = Fill( aCommit, git_commit_lookup, aRepo, &aId ); rc < 0 )
        return rc;

    return Fill( aTree, git_commit_tree, aCommit.get() );
}


// libgit2 keeps collecting conflicts after this answers 0 and fails the
// checkout at the end; only the first path is kept for the message.
int firstConflictPath( git_checkout_notify_t, const char* aPath, const git_diff_file*,
                       const git_diff_file*, const git_diff_file*, void* aPayload )
{
    auto* first = static_cast<std::string*>( aPayload );

    if( first->empty() && aPath )
        *first = aPath;

    return 0;
}


// Local changes are never overwritten, nor ignored files in the way.
git_checkout_options safeCheckoutOptions()
{
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_DONT_OVERWRITE_IGNORED;
    return options;
}


int resetIndexTo( git_repository* aRepo, const git_oid& aCommitId )
{
    OWNED_HANDLE<git_commit> commit;
    OWNED_HANDLE<git_tree>   tree;
    OWNED_HANDLE<git_index>  index;

    if( int rc = commitAndTree( aRepo, aCommitId, commit, tree ); rc < 0 )
        return rc;

    if( int rc = Fill( index, git_repository_index, aRepo ); rc < 0 )
        return rc;

    if( int rc = git_index_read_tree( index.get(), tree.get() ); rc < 0 )
        return rc;

    return git_index_write( index.get() );
}


// The branch moves only from the id it held before the checkout began
// (absent: it must still be absent), so a commit another program put on it
// meanwhile is never dropped.
int pointHead( LIBGIT_BACKEND& aBackend, git_repository* aRepo, const git_oid& aCommitId,
               const std::string& aBranch, const std::optional<std::string>& aBranchBefore )
{
    if( aBranch.empty() )
        return git_repository_set_head_detached( aRepo, &aCommitId );

    const std::string refName = "refs/heads/" + aBranch;

    if( int rc = aBackend.SetReference( aRepo, refName, oidHex( aCommitId ),
                                        aBranchBefore.value_or( std::string() ), "checkout" );
        rc < 0 )
    {
        return rc;
    }

    return git_repository_set_head( aRepo, refName.c_str() );
}


// Puts the files the checkout wrote back to HEAD's version, keeping what the
// user changed. That checkout also puts back the index entries of exactly
// those files, so what the user had staged elsewhere survives; only when it
// cannot run is the whole index set to HEAD's tree.
void rollBackCheckout( git_repository* aRepo, git_commit* aTarget )
{
    OWNED_HANDLE<git_object> head;

    if( Fill( head, git_revparse_single, aRepo, "HEAD^{commit}" ) < 0 )
        return;

    if( OWNED_HANDLE<git_tree> targetTree = commitTree( aTarget ) )
    {
        git_checkout_options options = safeCheckoutOptions();
        options.baseline = targetTree.get();

        if( git_checkout_tree( aRepo, head.get(), &options ) == 0 )
            return;
    }

    resetIndexTo( aRepo, *git_object_id( head.get() ) );
}


// The mode git itself would record for new content at the path: the
// working file's kind (a link, an executable when file modes are trusted),
// else the mode the parent commit had for it, else a plain file.
git_filemode_t commitModeFor( git_repository* aRepo, git_tree* aParentTree,
                              const std::string& aPath )
{
    git_filemode_t parentMode = GIT_FILEMODE_BLOB;
    int            rc = 0;

    if( OWNED_HANDLE<git_tree_entry> entry = treeEntryAt( aParentTree, aPath, rc ) )
    {
        git_filemode_t mode = git_tree_entry_filemode( entry.get() );

        if( mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK )
            parentMode = mode;
    }

    const char* workdir = git_repository_workdir( aRepo );
    struct stat status;

    if( !workdir || lstat( ( std::string( workdir ) + aPath ).c_str(), &status ) != 0 )
        return parentMode;

    if( S_ISLNK( status.st_mode ) )
        return GIT_FILEMODE_LINK;

    if( !S_ISREG( status.st_mode ) )
        return parentMode;

    git_config* rawConfig = nullptr;
    int         trustModes = 1;

    if( git_repository_config_snapshot( &rawConfig, aRepo ) == 0 )
    {
        if( git_config_get_bool( &trustModes, rawConfig, "core.filemode" ) < 0 )
            trustModes = 1;

        git_config_free( rawConfig );
    }

    git_error_clear();

    if( !trustModes )
        return parentMode == GIT_FILEMODE_LINK ? GIT_FILEMODE_BLOB : parentMode;

    return ( status.st_mode & S_IXUSR ) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}


// Entries added with zero stat data make git compare the working file's
// content on its next status.
int moveStagedEntries( git_index* aIndex, git_tree* aFromTree, git_tree* aToTree,
                       const std::vector<std::string>& aPaths )
{
    for( const std::string& path : aPaths )
    {
        const git_index_entry*       staged = git_index_get_bypath( aIndex, path.c_str(), 0 );
        int                          rc = 0;
        OWNED_HANDLE<git_tree_entry> from = treeEntryAt( aFromTree, path, rc );

        if( rc < 0 && rc != GIT_ENOTFOUND )
            return rc;

        const bool untouched =
                ( !from && !staged )
                || ( from && staged && staged->mode == git_tree_entry_filemode( from.get() )
                     && git_oid_equal( &staged->id, git_tree_entry_id( from.get() ) ) );

        // Someone staged something else for this path: theirs stays.
        if( !untouched )
            continue;

        OWNED_HANDLE<git_tree_entry> to = treeEntryAt( aToTree, path, rc );

        if( rc == GIT_ENOTFOUND )
        {
            git_index_remove_bypath( aIndex, path.c_str() );
            continue;
        }

        if( rc < 0 )
            return rc;

        git_index_entry entry{};
        entry.mode = git_tree_entry_filemode( to.get() );
        git_oid_cpy( &entry.id, git_tree_entry_id( to.get() ) );
        entry.path = path.c_str();

        if( rc = git_index_add( aIndex, &entry ); rc < 0 )
            return rc;
    }

    return 0;
}


// The parent's tree with the files written (content) or removed (none),
// folders made and dropped as needed; 0 or the first failing code. Blobs
// written before a failure stay as loose objects.
int treeWithFiles( git_repository* aRepo, git_tree* aParentTree,
                   const std::map<std::string, std::optional<std::string>>& aFiles,
                   OWNED_HANDLE<git_tree>&                                  aTree )
{
    std::vector<git_tree_update> updates;

    for( const auto& [path, content] : aFiles )
    {
        git_tree_update update{};
        update.path = path.c_str();
        update.action = content ? GIT_TREE_UPDATE_UPSERT : GIT_TREE_UPDATE_REMOVE;

        if( content )
        {
            if( int rc = git_blob_create_from_buffer( &update.id, aRepo, content->data(),
                                                      content->size() );
                rc < 0 )
            {
                return rc;
            }

            update.filemode = commitModeFor( aRepo, aParentTree, path );
        }

        updates.push_back( update );
    }

    git_oid treeId;

    if( int rc = git_tree_create_updated( &treeId, aRepo, aParentTree, updates.size(),
                                          updates.data() );
        rc < 0 )
    {
        return rc;
    }

    return Fill( aTree, git_tree_lookup, aRepo, &treeId );
}

} // namespace


git_repository* LIBGIT_BACKEND::OpenRepositoryAt( const std::string& aPath )
{
    git_repository* repo = nullptr;

    if( git_repository_open_ext( &repo, aPath.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr )
        < 0 )
        return nullptr;

    VEGIT::PROJECT_GIT_UTILS::AttachLongPaths( repo );
    return repo;
}


int LIBGIT_BACKEND::FindRepository( const std::string& aPath, git_repository*& aRepo )
{
    aRepo = nullptr;
    git_repository* repo = nullptr;

    if( int rc = git_repository_open_ext( &repo, aPath.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS,
                                          nullptr );
        rc < 0 )
    {
        return rc;
    }

    VEGIT::PROJECT_GIT_UTILS::AttachLongPaths( repo );
    aRepo = repo;
    return 0;
}


int LIBGIT_BACKEND::CheckoutCommit( git_repository* aRepo, const std::string& aCommitId,
                                    const std::string& aBranch )
{
    git_oid id;

    if( !aRepo || !parseWriteId( aCommitId, id ) )
        return GIT_EINVALIDSPEC;

    OWNED_HANDLE<git_commit> commit;

    if( int rc = Fill( commit, git_commit_lookup, aRepo, &id ); rc < 0 )
        return rc;

    const std::optional<std::string> branchBefore =
            aBranch.empty() ? std::nullopt : ReadReference( aRepo, "refs/heads/" + aBranch );

    std::string          conflictPath;
    git_checkout_options options = safeCheckoutOptions();
    options.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
    options.notify_cb = firstConflictPath;
    options.notify_payload = &conflictPath;

    int rc = git_checkout_tree( aRepo, reinterpret_cast<git_object*>( commit.get() ), &options );

    if( rc == GIT_ECONFLICT && !conflictPath.empty() )
    {
        git_error_set_str( GIT_ERROR_CHECKOUT, ( "'" + conflictPath + "' is in the way" ).c_str() );
        return GIT_ECONFLICT;
    }

    if( rc < 0 )
        return rc;

    rc = pointHead( *this, aRepo, id, aBranch, branchBefore );

    if( rc == 0 )
        return 0;

    SAVED_GIT_ERROR headError;
    rollBackCheckout( aRepo, commit.get() );
    headError.Restore();
    return rc;
}


int LIBGIT_BACKEND::ResetIndex( git_repository* aRepo, const std::string& aCommitId )
{
    git_oid id;

    if( !aRepo || !parseWriteId( aCommitId, id ) )
        return GIT_EINVALIDSPEC;

    return resetIndexTo( aRepo, id );
}


int LIBGIT_BACKEND::CheckoutFromIndex( git_repository*                 aRepo,
                                       const std::vector<std::string>& aPaths )
{
    if( !aRepo )
        return GIT_EINVALIDSPEC;

    if( aPaths.empty() )
        return 0;

    OWNED_HANDLE<git_index> index;

    if( int rc = Fill( index, git_repository_index, aRepo ); rc < 0 )
        return rc;

    if( int rc = git_index_read( index.get(), 1 ); rc < 0 )
        return rc;

    for( const std::string& path : aPaths )
    {
        if( !git_index_get_bypath( index.get(), path.c_str(), 0 ) )
        {
            git_error_set_str( GIT_ERROR_INDEX, ( path + " is not staged" ).c_str() );
            return GIT_ENOTFOUND;
        }
    }

    std::vector<char*> pointers;

    for( const std::string& path : aPaths )
        pointers.push_back( const_cast<char*>( path.c_str() ) );

    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DONT_UPDATE_INDEX
                                | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    options.paths = { pointers.data(), pointers.size() };
    options.baseline_index = index.get();

    return git_checkout_index( aRepo, index.get(), &options );
}


int LIBGIT_BACKEND::MoveStaging( git_repository* aRepo, const std::string& aFromId,
                                 const std::string& aToId, const std::vector<std::string>& aPaths )
{
    git_oid fromId, toId;

    if( !aRepo || !parseWriteId( aFromId, fromId ) || !parseWriteId( aToId, toId ) )
        return GIT_EINVALIDSPEC;

    OWNED_HANDLE<git_commit> from;
    OWNED_HANDLE<git_commit> to;
    OWNED_HANDLE<git_tree>   fromTree;
    OWNED_HANDLE<git_tree>   toTree;

    if( int rc = commitAndTree( aRepo, fromId, from, fromTree ); rc < 0 )
        return rc;

    if( int rc = commitAndTree( aRepo, toId, to, toTree ); rc < 0 )
        return rc;

    return VEGIT::EditIndexUnderLock( aRepo, [&]( git_index* aIndex ) {
        return moveStagedEntries( aIndex, fromTree.get(), toTree.get(), aPaths );
    } );
}


int LIBGIT_BACKEND::CommitFiles( git_repository* aRepo, const std::string& aBranch,
                                 const std::string&                                       aParentId,
                                 const std::map<std::string, std::optional<std::string>>& aFiles,
                                 const std::string& aMessage, const std::string& aAuthorName,
                                 const std::string& aAuthorEmail, std::string& aNewId )
{
    git_oid parentId;

    if( !aRepo || aBranch.empty() || !parseWriteId( aParentId, parentId ) )
        return GIT_EINVALIDSPEC;

    OWNED_HANDLE<git_commit>    parent;
    OWNED_HANDLE<git_tree>      parentTree;
    OWNED_HANDLE<git_tree>      tree;
    OWNED_HANDLE<git_signature> signature;
    git_oid                     commitId;

    if( int rc = commitAndTree( aRepo, parentId, parent, parentTree ); rc < 0 )
        return rc;

    if( int rc = treeWithFiles( aRepo, parentTree.get(), aFiles, tree ); rc < 0 )
        return rc;

    if( int rc = VEGIT::makeSignature( signature, aAuthorName, aAuthorEmail ); rc < 0 )
        return rc;

    if( int rc = VEGIT::createCommit( commitId, aRepo, nullptr, signature.get(), aMessage,
                                      tree.get(), parent.get() );
        rc < 0 )
    {
        return rc;
    }

    const std::string newId = oidHex( commitId );

    if( int rc = SetReference( aRepo, "refs/heads/" + aBranch, newId, aParentId, aMessage );
        rc < 0 )
    {
        return rc;
    }

    aNewId = newId;
    std::vector<std::string> paths;

    for( const auto& [path, content] : aFiles )
        paths.push_back( path );

    // The commit stands either way, but a staging area left behind is worth
    // reporting: the caller learns the commit from the out id.
    return MoveStaging( aRepo, aParentId, newId, paths );
}
