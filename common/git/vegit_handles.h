#pragma once
// Owners of libgit2 handles, the adaptor through which libgit2 fills one,
// and the guard of libgit2's initialisation.

#include <memory>
#include <utility>

#include <git2.h>

namespace VEGIT
{

template<typename T>
struct HANDLE_FREE;

#define VEGIT_HANDLE_FREE( TYPE, FREE )                                                            \
    template<>                                                                                     \
    struct HANDLE_FREE<TYPE>                                                                       \
    {                                                                                              \
        void operator()( TYPE* aHandle ) const { FREE( aHandle ); }                                \
    }

VEGIT_HANDLE_FREE( git_commit, git_commit_free );
VEGIT_HANDLE_FREE( git_tree, git_tree_free );
VEGIT_HANDLE_FREE( git_tree_entry, git_tree_entry_free );
VEGIT_HANDLE_FREE( git_reference, git_reference_free );
VEGIT_HANDLE_FREE( git_reference_iterator, git_reference_iterator_free );
VEGIT_HANDLE_FREE( git_branch_iterator, git_branch_iterator_free );
VEGIT_HANDLE_FREE( git_object, git_object_free );
VEGIT_HANDLE_FREE( git_index, git_index_free );
VEGIT_HANDLE_FREE( git_index_conflict_iterator, git_index_conflict_iterator_free );
VEGIT_HANDLE_FREE( git_diff, git_diff_free );
VEGIT_HANDLE_FREE( git_patch, git_patch_free );
VEGIT_HANDLE_FREE( git_revwalk, git_revwalk_free );
VEGIT_HANDLE_FREE( git_config_entry, git_config_entry_free );
VEGIT_HANDLE_FREE( git_annotated_commit, git_annotated_commit_free );
VEGIT_HANDLE_FREE( git_blob, git_blob_free );
VEGIT_HANDLE_FREE( git_rebase, git_rebase_free );
VEGIT_HANDLE_FREE( git_signature, git_signature_free );
VEGIT_HANDLE_FREE( git_tag, git_tag_free );
VEGIT_HANDLE_FREE( git_treebuilder, git_treebuilder_free );
VEGIT_HANDLE_FREE( git_filter_list, git_filter_list_free );
VEGIT_HANDLE_FREE( git_repository, git_repository_free );
VEGIT_HANDLE_FREE( git_status_list, git_status_list_free );
VEGIT_HANDLE_FREE( git_remote, git_remote_free );
VEGIT_HANDLE_FREE( git_config, git_config_free );
VEGIT_HANDLE_FREE( git_odb, git_odb_free );
VEGIT_HANDLE_FREE( git_transaction, git_transaction_free );
VEGIT_HANDLE_FREE( git_reflog, git_reflog_free );

// A string array and a buffer are value structures: the owner points at one
// (usually on the stack) and frees only what it holds.
VEGIT_HANDLE_FREE( git_strarray, git_strarray_dispose );
VEGIT_HANDLE_FREE( git_buf, git_buf_dispose );

#undef VEGIT_HANDLE_FREE

// Unique owner of one libgit2 handle; frees a non-null handle at its end.
template<typename T>
using OWNED_HANDLE = std::unique_ptr<T, HANDLE_FREE<T>>;


// Matches a git_libgit2_init made by the caller with one shut-down.
class LIBGIT2_GUARD
{
public:
    LIBGIT2_GUARD() = default;
    ~LIBGIT2_GUARD() { git_libgit2_shutdown(); }

    LIBGIT2_GUARD( const LIBGIT2_GUARD& ) = delete;
    LIBGIT2_GUARD& operator=( const LIBGIT2_GUARD& ) = delete;
};


// Calls a libgit2 function that makes a handle through its first argument
// and gives the handle to the owner before answering the function's code, so
//     if( Fill( tree, git_commit_tree, commit ) < 0 )
// takes the place of a raw pointer, the call and a reset. A failed call
// leaves the owner empty.
template<typename T, typename FUNCTION, typename... ARGS>
int Fill( OWNED_HANDLE<T>& aOwner, FUNCTION aFunction, ARGS&&... aArgs )
{
    T*        raw = nullptr;
    const int rc = aFunction( &raw, std::forward<ARGS>( aArgs )... );
    aOwner.reset( raw );
    return rc;
}

// The same for functions that make a git_object (peel, revparse) kept in an
// owner of the object's own type, such as a commit.
template<typename T, typename FUNCTION, typename... ARGS>
int FillObject( OWNED_HANDLE<T>& aOwner, FUNCTION aFunction, ARGS&&... aArgs )
{
    git_object* raw = nullptr;
    const int   rc = aFunction( &raw, std::forward<ARGS>( aArgs )... );
    aOwner.reset( reinterpret_cast<T*>( raw ) );
    return rc;
}

} // namespace VEGIT
