// The small project operations that read a repository's state or set a
// repository up: file status, current branch, project folder, configuration
// strings, the repository holding a file, the author, and creating or
// leaving version control.

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "common/git/git_init_handler.h"
#include "common/git/git_status_handler.h"
#include "common/git/libgit_backend.h"
#include "common/git/libgit_shared_steps.h"
#include "common/git/project_git_utils.h"
#include "common/git/vegit_author_config.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_ownership.h"
#include "common/git/vegit_platform_services.h"
#include "common/git/vegit_trace.h"

using VEGIT::OWNED_HANDLE;

namespace
{

// Checks both sides, since an added submodule has the commit mode only on the new side and a
// removed one only on the old. A missing delta is no gitlink.
bool isGitlink( const git_diff_delta* aDelta )
{
    return aDelta
           && ( aDelta->old_file.mode == GIT_FILEMODE_COMMIT
                || aDelta->new_file.mode == GIT_FILEMODE_COMMIT );
}


// Null for a null repository as well as for a failed read, which spares the callers that write a
// check of their own.
OWNED_HANDLE<git_config> repositoryConfig( git_repository* aRepo )
{
    OWNED_HANDLE<git_config> config;

    if( !aRepo || Fill( config, git_repository_config, aRepo ) < 0 )
        return nullptr;

    return config;
}


// Writes through the local level alone, so the value lands in the repository's own configuration
// and the user's global settings stay as they are.
bool setLocalString( git_repository* aRepo, const char* aKey, const char* aValue )
{
    OWNED_HANDLE<git_config> config = repositoryConfig( aRepo );
    OWNED_HANDLE<git_config> local;

    if( !config || Fill( local, git_config_open_level, config.get(), GIT_CONFIG_LEVEL_LOCAL ) < 0 )
        return false;

    return git_config_set_string( local.get(), aKey, aValue ) == 0;
}


wxString setUpFailure( const wxString& aPath )
{
    return wxString::Format( wxGetTranslation( wxS( "Could not set up version control in %s." ) ),
                             aPath );
}

} // namespace


// Maps full paths to their status. An empty map can mean "nothing to report" or "could not be
// read"; only aListed tells them apart.
std::map<wxString, FileStatus> LIBGIT_BACKEND::GetFileStatus( GIT_STATUS_HANDLER* aHandler,
                                                              const wxString&     aPathPrefix,
                                                              bool aFast, bool* aListed )
{
    std::map<wxString, FileStatus> files;

    // Cleared first, so that each early return reports a failed listing; it turns true once
    // libgit2 has built the list, even one without entries.
    if( aListed )
        *aListed = false;

    git_repository* repo = aHandler->GetRepo();

    if( !repo )
        return files;

    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;

    // The fast listing holds only changed and untracked files. The full one adds unmodified and
    // ignored ones, with an ignored folder as a single entry because recursion into those isn't
    // asked for.
    if( !aFast )
        options.flags |= GIT_STATUS_OPT_INCLUDE_IGNORED | GIT_STATUS_OPT_INCLUDE_UNMODIFIED;

    // The prefix is a folder or file name, never a pattern.
    const wxScopedCharBuffer prefix = aPathPrefix.utf8_str();
    // libgit2's string array wants a non-const pointer. It points into the buffer above, which
    // must therefore live until the list has been made.
    char*                    prefixPath = const_cast<char*>( prefix.data() );

    // Without the flag, a folder named "board[1]" would be read as a pattern that matches "board1"
    // instead of itself.
    if( !aPathPrefix.IsEmpty() )
    {
        options.pathspec = { &prefixPath, 1 };
        options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    }

    OWNED_HANDLE<git_status_list> list;

    if( Fill( list, git_status_list_new, repo, &options ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to get git status list: %s",
                    VEGIT_COMMON::GetLastGitError() );
        return files;
    }

    if( aListed )
        *aListed = true;

    const wxString projectDir = aHandler->GetProjectDir();
    const size_t   count = git_status_list_entrycount( list.get() );

    for( size_t i = 0; i < count; ++i )
    {
        const git_status_entry* entry = git_status_byindex( list.get(), i );
        // A staged change has the HEAD-to-index delta, one only in the working folder has the
        // other. Rename detection isn't switched on, so the old path is the file's path on either
        // side.
        const git_diff_delta*   delta =
                entry->head_to_index ? entry->head_to_index : entry->index_to_workdir;

        if( !delta || !delta->old_file.path )
            continue;

        std::string path = delta->old_file.path;
        // Two signs lead to the same flag: "build/" loses its slash and becomes "build", while a
        // submodule listed as plain "lib" is recognised by its mode. Keys thus never end in the
        // slash git adds.
        bool        folderOrGitlink = false;

        // git names a folder it reports as a whole (an ignored folder) with a
        // trailing "/".
        if( !path.empty() && path.back() == '/' )
        {
            path.pop_back();
            folderOrGitlink = true;
        }
        else
        {
            folderOrGitlink =
                    isGitlink( entry->head_to_index ) || isGitlink( entry->index_to_workdir );
        }

        // libgit2's paths are relative to the working tree's root and are joined here without a
        // separator, so the project folder must be that root and end in one.
        const wxString key = projectDir + wxString::FromUTF8( path );

        FileStatus& file = files[key];
        file.filePath = key;
        // The converted status is a single value; the raw flags are kept beside it because they
        // can combine, such as staged and then modified again.
        file.status = GIT_STATUS_HANDLER::ConvertStatus( entry->status );
        file.gitStatus = entry->status;
        file.isFolderOrGitlink = folderOrGitlink;
    }

    return files;
}


// Empty without a repository, before the first commit and on failure. A detached HEAD gives
// "HEAD", since that is then the reference's own short name.
wxString LIBGIT_BACKEND::GetCurrentBranchName( GIT_STATUS_HANDLER* aHandler )
{
    git_repository* repo = aHandler->GetRepo();

    if( !repo )
        return wxString();

    OWNED_HANDLE<git_reference> head;
    const int                   rc = Fill( head, git_repository_head, repo );

    // A repository without commits is an ordinary state, so it returns without a trace, unlike the
    // real failures below.
    if( rc == GIT_EUNBORNBRANCH )
        return wxString();

    if( rc < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to lookup current branch: %s",
                    VEGIT_COMMON::GetLastGitError() );
        return wxString();
    }

    return wxString::FromUTF8( git_reference_shorthand( head.get() ) );
}


// Answers from the stored project folder without asking libgit2, so it needs no open repository.
wxString LIBGIT_BACKEND::GetWorkingDirectory( GIT_STATUS_HANDLER* aHandler )
{
    return aHandler->GetCommon()->GetProjectDir();
}


// Reads through all configuration levels, so a user name set only globally is found here, although
// SetConfigString writes just the local level.
bool LIBGIT_BACKEND::GetConfigString( git_repository* aRepo, const wxString& aKey,
                                      wxString& aValue )
{
    if( !aRepo )
        return false;

    OWNED_HANDLE<git_config> config = repositoryConfig( aRepo );

    if( !config )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to get repository config: %s",
                    VEGIT_COMMON::GetLastGitError() );
        return false;
    }

    return VEGIT::ReadConfigString( config.get(), aKey.utf8_str(), aValue );
}


bool LIBGIT_BACKEND::SetConfigString( git_repository* aRepo, const wxString& aKey,
                                      const wxString& aValue )
{
    return setLocalString( aRepo, aKey.utf8_str(), aValue.utf8_str() );
}


// Two separate writes: the address is tried only after the name was stored, so on false the name
// may already be the new one.
bool LIBGIT_BACKEND::SetUserConfig( git_repository* aRepo, const wxString& aName,
                                    const wxString& aEmail )
{
    if( !SetConfigString( aRepo, wxS( "user.name" ), aName ) )
        return false;

    return SetConfigString( aRepo, wxS( "user.email" ), aEmail );
}


// Searches from the path upwards through its parent folders. The caller owns the returned
// repository and has to free it; null means none could be opened, and the two texts are filled
// only for an ownership refusal.
git_repository* LIBGIT_BACKEND::GetRepositoryForFile( const char* aPath, wxString* aError,
                                                      wxString* aTrustCommand )
{
    git_repository* repo = nullptr;
    const int       rc = git_repository_open_ext( &repo, aPath, 0, nullptr );

    if( rc == 0 )
    {
        VEGIT::PROJECT_GIT_UTILS::AttachLongPaths( repo );
        return repo;
    }

    const wxString path = wxString::FromUTF8( aPath );
    wxLogTrace( VEGIT_TRACE_MASK, "Can't open repo for %s: %s", path,
                VEGIT_COMMON::GetLastGitError() );

    if( rc != GIT_EOWNER || !aError )
        return nullptr;

    git_buf               buffer = GIT_BUF_INIT;
    // Tied to the buffer before libgit2 fills it, so its memory is released on every return below.
    OWNED_HANDLE<git_buf> folder( &buffer );

    // The refused open gave no repository to ask for its folder; discovery finds the folder
    // without opening it.
    if( git_repository_discover( &buffer, aPath, 0, nullptr ) < 0 )
        return nullptr;

    const VEGIT_OWNERSHIP_REFUSAL refusal =
            VEGIT::DescribeOwnershipRefusal( path, wxString::FromUTF8( buffer.ptr ) );

    // In this case neither text is written, and the caller sees a plain null as for any other
    // failure.
    if( refusal.holdsHomeFolder )
        return nullptr;

    *aError = refusal.message;

    if( aTrustCommand )
        *aTrustCommand = refusal.trustCommand;

    return nullptr;
}


// Unlike GetRepositoryForFile, this open doesn't search parent folders, so a plain subfolder of a
// repository is not one and can be initialised by itself.
bool LIBGIT_BACKEND::IsRepository( GIT_INIT_HANDLER*, const wxString& aPath )
{
    OWNED_HANDLE<git_repository> repo;
    const int                    rc = Fill( repo, git_repository_open, aPath.utf8_str() );

    // A repository that belongs to another user still is one.
    return rc == 0 || rc == GIT_EOWNER;
}


InitResult LIBGIT_BACKEND::InitializeRepository( GIT_INIT_HANDLER* aHandler, const wxString& aPath )
{
    if( IsRepository( aHandler, aPath ) )
        return InitResult::AlreadyRepository;

    git_repository* raw = nullptr;

    if( git_repository_init( &raw, aPath.utf8_str(), 0 ) < 0 )
    {
        git_repository_free( raw );
        aHandler->AddError( setUpFailure( aPath ), VEGIT_COMMON::GetLastGitError() );
        return InitResult::Error;
    }

    VEGIT::PROJECT_GIT_UTILS::AllowLongPaths( raw );
    // From here on the handler's common object holds the repository, which is why the error return
    // below doesn't free it as the one above does.
    aHandler->GetCommon()->SetRepo( raw );

    // The first fetch moves the first commit onto the remote's branch when
    // the repository still starts on the branch it was made with.
    const wxString branch = VEGIT::unbornBranchName( raw );

    // For a repository that starts on "main", this stores "main" under the key in its local
    // configuration, where the first fetch can read it.
    if( branch.IsEmpty()
        || !setLocalString( raw, VEGIT::ADOPT_REMOTE_BRANCH_KEY, branch.utf8_str() ) )
    {
        aHandler->AddError( setUpFailure( aPath ), VEGIT_COMMON::GetLastGitError() );
        return InitResult::Error;
    }

    wxLogTrace( VEGIT_TRACE_MASK, "Successfully initialized Git repository at %s", aPath );
    return InitResult::Initialized;
}


// Closes the repository and, if asked, deletes its .git folder; the project's own files stay. The
// caller's pointer is null afterwards, even when the deletion fails.
bool LIBGIT_BACKEND::RemoveVCS( git_repository*& aRepo, const wxString& aProjectPath,
                                bool aRemoveFiles, wxString* aError )
{
    if( aRepo )
    {
        // Has to come before the deletion: an open repository can keep files in .git open, and
        // Windows refuses to delete those.
        git_repository_free( aRepo );
        aRepo = nullptr;
    }

    if( aRemoveFiles )
    {
        wxFileName gitFolder = wxFileName::DirName( aProjectPath );
        gitFolder.AppendDir( wxS( ".git" ) );
        const wxString folder = gitFolder.GetPath();

        // A folder that is already gone counts as removed, so a repeated call succeeds.
        if( wxFileName::DirExists( folder ) )
        {
            const VEGIT::PLATFORM_SERVICES& services = VEGIT::PlatformServices();
            wxString                        error;

            // A platform without a removal service is treated as a failed removal, with an empty
            // error text.
            if( !services.removeFolder || !services.removeFolder( folder, &error ) )
            {
                if( aError )
                    *aError = error;

                wxLogTrace( VEGIT_TRACE_MASK, "Failed to remove .git directory: %s", error );
                return false;
            }
        }
    }

    wxLogTrace( VEGIT_TRACE_MASK, "Successfully removed VCS from project" );
    return true;
}
