// The reading primitives of trees, blobs and git's content filters: what the
// index stages, where paths are, one tree entry or a whole folder of a
// commit, a blob's bytes, and texts filtered as git would write or read them.
// None of them touches the working tree.

#include <exception>

#include <git2.h>
#include <git2/sys/errors.h>
#include <git2/sys/repository.h>

#include "common/git/libgit_backend.h"
#include "common/git/libgit_primitives.h"
#include "common/git/vegit_blob_memo.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_transport_internal.h"

using VEGIT::commitTree;
using VEGIT::currentIndex;
using VEGIT::lookupCommit;
using VEGIT::oidHex;
using VEGIT::OWNED_HANDLE;

namespace
{

// The mode git writes for a tree entry that is itself a tree.
constexpr int32_t TREE_MODE = 040000;


VEGIT_TREE_ENTRY entryRecord( std::string aPath, const git_tree_entry* aEntry )
{
    VEGIT_TREE_ENTRY record;
    record.path = std::move( aPath );
    record.id = oidHex( *git_tree_entry_id( aEntry ) );
    record.mode = static_cast<int32_t>( git_tree_entry_filemode( aEntry ) );
    record.isTree = git_tree_entry_type( aEntry ) == GIT_OBJECT_TREE;
    return record;
}


struct TREE_WALK
{
    const std::string&                                          prefix;
    const std::function<VEGIT_WALK( const VEGIT_TREE_ENTRY& )>& visitor;
    std::exception_ptr                                          raised;
};


// libgit2 skips a subtree on a positive answer and ends the walk with a
// negative one. An exception must not unwind through libgit2's frames: it
// stops the walk and is raised again once libgit2 has returned.
int visitTreeEntry( const char* aRoot, const git_tree_entry* aEntry, void* aPayload )
{
    auto* walk = static_cast<TREE_WALK*>( aPayload );

    try
    {
        std::string path = walk->prefix;
        path += aRoot;
        path += git_tree_entry_name( aEntry );

        switch( walk->visitor( entryRecord( std::move( path ), aEntry ) ) )
        {
            case VEGIT_WALK_SKIP:
                return 1;
            case VEGIT_WALK_STOP:
                return GIT_EUSER;
            default:
                return 0;
        }
    }
    catch( ... )
    {
        walk->raised = std::current_exception();
        return GIT_EUSER;
    }
}

} // namespace


std::optional<std::vector<std::string>> LIBGIT_BACKEND::IndexedPaths( git_repository* aRepo )
{
    if( !aRepo )
        return std::nullopt;

    OWNED_HANDLE<git_index> index = currentIndex( aRepo );

    if( !index )
        return std::nullopt;

    const size_t             count = git_index_entrycount( index.get() );
    std::vector<std::string> paths;
    paths.reserve( count );

    // Conflict stages (1 to 3) are not tracked content yet.
    for( size_t i = 0; i < count; ++i )
    {
        const git_index_entry* entry = git_index_get_byindex( index.get(), i );

        if( entry && ( entry->flags & GIT_INDEX_ENTRY_STAGEMASK ) == 0 )
            paths.emplace_back( entry->path );
    }

    return paths;
}


std::vector<VEGIT_PATH_PLACE> LIBGIT_BACKEND::LocatePaths( git_repository*                 aRepo,
                                                           const std::vector<std::string>& aPaths )
{
    std::vector<VEGIT_PATH_PLACE> places( aPaths.size() );

    if( !aRepo )
        return places;

    // An unborn branch or a broken HEAD has no tree: nothing is in HEAD.
    OWNED_HANDLE<git_object> headTree;

    if( Fill( headTree, git_revparse_single, aRepo, "HEAD^{tree}" ) != 0 )
        headTree.reset();

    OWNED_HANDLE<git_index> index = currentIndex( aRepo );

    for( size_t i = 0; i < aPaths.size(); ++i )
    {
        const std::string& path = aPaths[i];

        if( headTree )
        {
            OWNED_HANDLE<git_tree_entry> entry;

            if( Fill( entry, git_tree_entry_bypath, reinterpret_cast<git_tree*>( headTree.get() ),
                      path.c_str() )
                == 0 )
            {
                // Regular files, executables and links are blobs; folders
                // and submodules are not items.
                places[i].inHead = git_tree_entry_type( entry.get() ) == GIT_OBJECT_BLOB;
            }
        }

        if( index )
            places[i].inIndex = git_index_get_bypath( index.get(), path.c_str(), 0 ) != nullptr;
    }

    return places;
}


std::optional<VEGIT_TREE_ENTRY> LIBGIT_BACKEND::TreeEntryAt( git_repository*    aRepo,
                                                             const std::string& aCommitId,
                                                             const std::string& aPath )
{
    OWNED_HANDLE<git_commit> commit = lookupCommit( aRepo, aCommitId );
    OWNED_HANDLE<git_tree>   tree = commitTree( commit.get() );

    if( !tree )
        return std::nullopt;

    if( aPath.empty() )
        return VEGIT_TREE_ENTRY{ "", oidHex( *git_tree_id( tree.get() ) ), TREE_MODE, true };

    OWNED_HANDLE<git_tree_entry> entry;

    if( Fill( entry, git_tree_entry_bypath, tree.get(), aPath.c_str() ) < 0 )
        return std::nullopt;

    return entryRecord( aPath, entry.get() );
}


std::optional<std::string> LIBGIT_BACKEND::ReadBlob( git_repository*    aRepo,
                                                     const std::string& aBlobId )
{
    if( !aRepo )
        return std::nullopt;

    VEGIT::BLOB_MEMO* const memo = VEGIT::BLOB_MEMO::Of( aRepo );

    // Only whole ids are kept, so a prefix or an upper-case id reads anew.
    if( memo )
    {
        if( const auto kept = memo->blobs.find( aBlobId ); kept != memo->blobs.end() )
            return kept->second;
    }

    git_oid prefix;

    if( git_oid_fromstrn( &prefix, aBlobId.data(), aBlobId.size() ) < 0 )
        return std::nullopt;

    OWNED_HANDLE<git_blob> blob;

    if( Fill( blob, git_blob_lookup_prefix, aRepo, &prefix, aBlobId.size() ) < 0 )
        return std::nullopt;

    const auto* bytes = static_cast<const char*>( git_blob_rawcontent( blob.get() ) );
    std::string text( bytes, static_cast<size_t>( git_blob_rawsize( blob.get() ) ) );

    if( memo )
        memo->blobs.emplace( oidHex( *git_blob_id( blob.get() ) ), text );

    return text;
}


int LIBGIT_BACKEND::WalkTree( git_repository* aRepo, const std::string& aCommitId,
                              const std::string&                                          aFolder,
                              const std::function<VEGIT_WALK( const VEGIT_TREE_ENTRY& )>& aVisitor )
{
    OWNED_HANDLE<git_commit> commit = lookupCommit( aRepo, aCommitId );

    if( !commit )
        return GIT_ENOTFOUND;

    OWNED_HANDLE<git_tree> walked;

    if( int rc = Fill( walked, git_commit_tree, commit.get() ); rc < 0 )
        return rc;

    std::string prefix;

    if( !aFolder.empty() )
    {
        OWNED_HANDLE<git_tree_entry> entry;

        if( int rc = Fill( entry, git_tree_entry_bypath, walked.get(), aFolder.c_str() ); rc < 0 )
            return rc;

        if( git_tree_entry_type( entry.get() ) != GIT_OBJECT_TREE )
        {
            git_error_set_str( GIT_ERROR_TREE, ( aFolder + " is not a folder" ).c_str() );
            return GIT_ENOTFOUND;
        }

        if( int rc = Fill( walked, git_tree_lookup, aRepo, git_tree_entry_id( entry.get() ) );
            rc < 0 )
            return rc;

        prefix = aFolder + "/";
    }

    TREE_WALK walk{ prefix, aVisitor, nullptr };
    int       rc = git_tree_walk( walked.get(), GIT_TREEWALK_PRE, visitTreeEntry, &walk );

    if( walk.raised )
        std::rethrow_exception( walk.raised );

    return rc;
}


std::optional<std::string> LIBGIT_BACKEND::FilterText( git_repository*    aRepo,
                                                       const std::string& aPath,
                                                       const std::string& aText, bool aToOdb )
{
    if( !aRepo )
        return std::nullopt;

    git_filter_list* rawFilters = nullptr;

    if( git_filter_list_load( &rawFilters, aRepo, nullptr, aPath.c_str(),
                              aToOdb ? GIT_FILTER_TO_ODB : GIT_FILTER_TO_WORKTREE,
                              GIT_FILTER_DEFAULT )
        < 0 )
    {
        return std::nullopt;
    }

    if( !rawFilters )
        return aText;

    OWNED_HANDLE<git_filter_list> filters( rawFilters );
    git_buf                       buffer = GIT_BUF_INIT;
    OWNED_HANDLE<git_buf>         output( &buffer );

    if( git_filter_list_apply_to_buffer( &buffer, filters.get(), aText.data(), aText.size() ) < 0 )
        return std::nullopt;

    return std::string( buffer.ptr ? buffer.ptr : "", buffer.size );
}


namespace
{

// Where no attributes reach the texts and no filter applies without them,
// the filters leave them as they are, and the handle and the index of the
// whole tree that would tell each text's filters are not needed.
bool textsStayAsCommitted( git_repository* aRepo, git_tree* aTree,
                           const std::map<std::string, std::string>& aTexts )
{
    std::vector<VEGIT::CHECKOUT_ENTRY> entries;
    entries.reserve( aTexts.size() );

    for( const auto& [path, text] : aTexts )
        entries.push_back( VEGIT::CHECKOUT_ENTRY{ path, text.size() } );

    return VEGIT::CommitFiltersChangeNothing( aRepo, aTree, entries );
}

} // namespace


std::map<std::string, std::optional<std::string>>
LIBGIT_BACKEND::FilterTextsAt( git_repository* aRepo, const std::string& aCommitId,
                               const std::map<std::string, std::string>& aTexts, bool aToOdb )
{
    std::map<std::string, std::optional<std::string>> filtered;

    for( const auto& [path, text] : aTexts )
        filtered.emplace( path, std::nullopt );

    OWNED_HANDLE<git_commit> commit = lookupCommit( aRepo, aCommitId );
    OWNED_HANDLE<git_tree>   tree = commitTree( commit.get() );

    if( !tree )
        return filtered;

    if( !aToOdb && !aTexts.empty() && textsStayAsCommitted( aRepo, tree.get(), aTexts ) )
    {
        for( const auto& [path, text] : aTexts )
            filtered[path] = text;

        return filtered;
    }

    // A bare handle has no working tree, so libgit2 reads the attribute files
    // from its index, which is made to hold the commit's tree: the commit's
    // attributes apply, whatever the working tree holds. The configuration
    // stays the repository's.
    OWNED_HANDLE<git_repository> bare;

    if( Fill( bare, git_repository_open_bare, git_repository_path( aRepo ) ) < 0 )
        return filtered;

    OWNED_HANDLE<git_index> index;

    if( Fill( index, git_index_new ) < 0 )
        return filtered;

    if( git_index_read_tree( index.get(), tree.get() ) < 0
        || git_repository_set_index( bare.get(), index.get() ) < 0 )
    {
        return filtered;
    }

    for( const auto& [path, text] : aTexts )
        filtered[path] = FilterText( bare.get(), path, text, aToOdb );

    return filtered;
}


std::string LIBGIT_BACKEND::BlobId( const std::string& aText )
{
    git_oid id;

    if( git_odb_hash( &id, aText.data(), aText.size(), GIT_OBJECT_BLOB ) < 0 )
        return std::string();

    return oidHex( id );
}
