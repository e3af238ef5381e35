#pragma once
// Questions about a design project inside a git repository, and the few jobs
// around it: long paths, filter attributes and Git LFS, transient files, the
// project's place in the working folder, releasing handles and exporting
// committed content to the file system.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include <git2.h>

class VEGIT_COMMON;

namespace VEGIT
{

class PROJECT_GIT_UTILS
{
public:
    PROJECT_GIT_UTILS() = delete;

    // Writes "core.longpaths" = true into the repository's own configuration
    // unless it already reads true.
    static int AllowLongPaths( git_repository* aRepo );

    // Attaches a read-only, in-memory configuration level above every file
    // level that answers "core.longpaths" = "true". Attaching twice is fine.
    static int AddLongPathsLevel( git_repository* aRepo );
    static int AttachLongPaths( git_repository* aRepo );

    // The "filter" attribute of a path: absent when it cannot be read, an
    // empty text when the attribute is not a string value.
    static std::optional<wxString> FilterDriver( git_repository* aRepo, const wxString& aPath );

    // Whether the path's "filter" attribute is "lfs", also reading the
    // attribute files of the given commit when there is one.
    static bool PathUsesGitLfs( git_repository* aRepo, const wxString& aPath,
                                const git_oid* aCommit );

    // Whether a file of the project's folder in the commit's tree (HEAD's
    // without one) is kept in Git LFS, the commit's own attribute files
    // counting when a commit is given; the first such path ("/" separators)
    // goes to aPath (may be null), "" when none. False also when the
    // project's folder or the commit cannot be worked out.
    static bool ProjectUsesGitLfs( const VEGIT_COMMON& aCommon, wxString* aPath,
                                   const git_oid* aCommit );

    // Backup, autosave, cache, lock, local-settings and merge-leftover names;
    // a pattern ending in "/" names folders only.
    static const std::vector<wxString>& TransientGitIgnorePatterns();

    static bool IsTransientGitFile( const wxFileName& aFile, bool aIsFolder );

    // A new, untracked path under the root whose name is transient.
    static bool IsHiddenTransient( const wxString& aPath, const wxString& aRoot,
                                   unsigned aStatusBits, bool aIsFolder );

    // A transient folder that git sees as a nested repository but that no
    // submodule configuration claims: noise rather than a submodule.
    static bool IsTransientGitlink( git_repository* aRepo, const wxString& aPath );

    // The folder of one path relative to the other (either way round), with
    // "/" separators and a trailing "/"; "" for one folder written two ways.
    static std::optional<wxString> ProjectPrefix( const wxString& aFirst, const wxString& aSecond );

    // Strictly inside the project folder (the folder itself is not).
    static bool IsWithinProjectPath( const wxString& aPath, const wxString& aProject );

    // Releases the common's repository handle: at once when no operation
    // holds its action mutex, else on a registered background thread as soon
    // as the running operation lets go. Marks the common as shutting down
    // first, which stops a transfer running on the handle. Calling it again
    // before the handle is gone frees the handle once all the same.
    static void SafeFreeRepository( std::shared_ptr<VEGIT_COMMON> aCommon,
                                    const std::string&            aName );

    // Writes one blob of a revision's tree into a file readable only by its
    // owner, replacing whatever was there in one step. False when the
    // revision has no blob at the path, or, with libgit2's last error naming
    // the file, when the file cannot be written.
    static bool WriteBlobToFile( git_repository* aRepo, const wxString& aReference,
                                 const wxString& aPathInTree, const wxString& aFile );

    // Writes a revision's whole tree into a folder; the repository's own
    // index and working folder are not touched.
    static bool WriteTreeToDir( git_repository* aRepo, const wxString& aReference,
                                const wxString& aFolder );

    static wxString ComputeSymlinkPreservingWorkDir( const wxString& aWorkDir,
                                                     const wxString& aPath );
};

} // namespace VEGIT
