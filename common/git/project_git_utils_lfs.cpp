// Whether a project keeps files in Git LFS, which the git layer can neither
// read nor write.

#include <optional>

#include "common/git/libgit_primitives.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/project_git_utils.h"
#include "common/git/vegit_handles.h"

namespace VEGIT
{

namespace
{

struct LFS_SEARCH
{
    git_repository* repo = nullptr;
    const git_oid*  commit = nullptr; // whose attribute files count; may be null
    wxString        prefix;           // the project's folder, "" or ending in "/"
    wxString        found;
};


int visitForLfs( const char* aRoot, const git_tree_entry* aEntry, void* aPayload )
{
    LFS_SEARCH&    search = *static_cast<LFS_SEARCH*>( aPayload );
    const wxString path =
            wxString::FromUTF8( aRoot ) + wxString::FromUTF8( git_tree_entry_name( aEntry ) );

    if( git_tree_entry_type( aEntry ) == GIT_OBJECT_TREE )
    {
        // Only folders on the way to the project's folder, and those inside
        // it, are worth entering.
        const wxString folder = path + wxS( "/" );
        const bool enter = search.prefix.StartsWith( folder ) || folder.StartsWith( search.prefix );
        return enter ? 0 : 1;
    }

    if( git_tree_entry_type( aEntry ) == GIT_OBJECT_BLOB && path.StartsWith( search.prefix )
        && PROJECT_GIT_UTILS::PathUsesGitLfs( search.repo, path, search.commit ) )
    {
        search.found = path;
        return -1;
    }

    return 0;
}

} // namespace


bool PROJECT_GIT_UTILS::ProjectUsesGitLfs( const VEGIT_COMMON& aCommon, wxString* aPath,
                                           const git_oid* aCommit )
{
    const std::optional<wxString> prefix = aCommon.GetProjectPrefix();
    git_repository*               repo = aCommon.GetRepo();

    if( !prefix || !repo )
        return false;

    git_oid commitId;

    if( aCommit )
        git_oid_cpy( &commitId, aCommit );
    else if( git_reference_name_to_id( &commitId, repo, "HEAD" ) < 0 )
        return false;

    OWNED_HANDLE<git_commit> commit;

    if( Fill( commit, git_commit_lookup, repo, &commitId ) < 0 )
        return false;

    OWNED_HANDLE<git_tree> tree = commitTree( commit.get() );

    if( !tree )
        return false;

    LFS_SEARCH search{ repo, aCommit, *prefix, wxString() };

    // The visitor stops the walk at the first file found; a walk that fails
    // otherwise has found nothing.
    git_tree_walk( tree.get(), GIT_TREEWALK_PRE, visitForLfs, &search );

    if( aPath )
        *aPath = search.found;

    return !search.found.IsEmpty();
}

} // namespace VEGIT
