// Releasing repository handles that another thread may still use, and
// exporting committed content to the file system.

#include <git2/sys/errors.h>
#include <wx/filename.h>

#include "common/git/git_backend.h"
#include "common/git/libgit_primitives.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/project_git_utils.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"

namespace VEGIT
{

void PROJECT_GIT_UTILS::SafeFreeRepository( std::shared_ptr<VEGIT_COMMON> aCommon,
                                            const std::string&            aName )
{
    if( !aCommon )
        return;

    aCommon->SetShuttingDown( true );
    git_repository* repo = aCommon->GetRepo();

    if( !repo )
        return;

    GIT_BACKEND* backend = GetGitBackend();

    if( !backend )
    {
        aCommon->SetRepo( nullptr );
        return;
    }

    // A second call, or one racing the release of an earlier call, may hold
    // the same handle: only the release that takes it out of the common
    // frees it.
    if( ACTION_LOCK lock = aCommon->TryLockActionLocal(); lock.OwnsMutex() )
    {
        if( aCommon->TakeRepo( repo ) )
            git_repository_free( repo );

        return;
    }

    // An operation still runs on the handle: free it once that lets go.
    auto release = [aCommon, repo] {
        ACTION_LOCK lock = aCommon->LockActionLocal();

        if( aCommon->TakeRepo( repo ) )
            git_repository_free( repo );
    };

    if( !backend->OrphanRegistry().Register( aName, release ) )
        release();
}


bool PROJECT_GIT_UTILS::WriteBlobToFile( git_repository* aRepo, const wxString& aReference,
                                         const wxString& aPathInTree, const wxString& aFile )
{
    if( !aRepo || aReference.empty() || aPathInTree.empty() )
        return false;

    OWNED_HANDLE<git_tree> tree( ResolveRefToTree( aRepo, aReference ) );

    if( !tree )
        return false;

    OWNED_HANDLE<git_tree_entry> entry;
    OWNED_HANDLE<git_blob>       blob;

    if( Fill( entry, git_tree_entry_bypath, tree.get(), aPathInTree.utf8_str() ) < 0 )
        return false;

    if( git_tree_entry_type( entry.get() ) != GIT_OBJECT_BLOB
        || Fill( blob, git_blob_lookup, aRepo, git_tree_entry_id( entry.get() ) ) < 0 )
    {
        return false;
    }

    const std::string      path = NativePath( aFile );
    const std::string_view bytes( static_cast<const char*>( git_blob_rawcontent( blob.get() ) ),
                                  static_cast<size_t>( git_blob_rawsize( blob.get() ) ) );

    // Replaced rather than written through, so a link lying there is not
    // followed and no reader sees half the content.
    if( std::error_code error = WriteFileAtomic( path, bytes, 0600 ) )
    {
        git_error_set_str( GIT_ERROR_OS,
                           ( "cannot write '" + path + "': " + error.message() ).c_str() );
        return false;
    }

    return true;
}


bool PROJECT_GIT_UTILS::WriteTreeToDir( git_repository* aRepo, const wxString& aReference,
                                        const wxString& aFolder )
{
    if( !aRepo || aReference.empty() || aFolder.empty() )
        return false;

    OWNED_HANDLE<git_tree> tree( ResolveRefToTree( aRepo, aReference ) );

    if( !tree || !wxFileName::Mkdir( aFolder, 0700, wxPATH_MKDIR_FULL ) )
        return false;

    const std::string    folder( aFolder.utf8_str() );
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy =
            GIT_CHECKOUT_FORCE | GIT_CHECKOUT_RECREATE_MISSING | GIT_CHECKOUT_DONT_UPDATE_INDEX;
    options.target_directory = folder.c_str();

    return git_checkout_tree( aRepo, reinterpret_cast<git_object*>( tree.get() ), &options ) == 0;
}

} // namespace VEGIT
