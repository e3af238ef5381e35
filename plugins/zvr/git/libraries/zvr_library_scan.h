#pragma once
// Scans that build the picture of the team libraries in one tree (CONTENT):
// the library repository at a commit, or a library copy on disk with its
// edits not yet checked in; and single reads of tree entries.
//
// Paths in and out are relative to the repository (copy) root, with "/"
// separators. The functions keep no state, take no lock and run on the
// caller's thread with the caller's locks held, through the repository
// handle the caller gives and the process-wide git back end. Neither scan
// follows a link, enters a folder whose name begins with "." or a
// submodule; links where libraries are kept are recorded, never read.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "veapi/workspace.pb.h"

struct git_repository;

// The library files of a commit's tree, or of the folder at aSubtree ("" for
// the whole tree). An empty commit id gives an empty record. With aNamesOnly
// only the libraries and links are recorded and no blob is read. Records
// "cannot read " + path + ": " + the git error when a blob does not read
// (the walk stops there), and "cannot list the library repository: " + the
// git error when the walk fails (a subtree that is no folder included). The
// walk also stops, with no error, once the current request is cancelled;
// the caller looks at cancellation itself.
CONTENT contentAt( git_repository* aRepo, const std::string& aCommitId, const std::string& aSubtree,
                   bool aNamesOnly );

// The library files of a copy on disk, or of its folder aSubfolder ("" for
// the whole copy); paths stay relative to the copy root. Files are recorded
// in the form git would store them (readCommittedForm); where nothing
// converts files on their way in or out (storesFilesAsTheyAre, and no
// ".gitattributes" in the tree or the index), a file that git's stat test
// shows unchanged against the index is taken for its index blob unread, as
// git itself does. A link named like a library file or folder joins
// CONTENT::links; a folder that holds a ".git" entry (a submodule or nested
// repository) is not entered, as git does not look into it either.
// Records "cannot read " + path when a library file does not read, and
// "cannot list " + root + ": " + the system's message when a folder or an
// entry's status does not; either ends the scan. An unsafe aSubfolder (see
// ZvrIsSafeWorkspacePath), or one that passes through a link, is not
// walked: the first records "cannot list " + root + ": unsafe folder " +
// aSubfolder, the second records the link as the whole-copy scan would.
CONTENT copyContent( git_repository* aRepo, const std::filesystem::path& aRoot, bool aNamesOnly,
                     const std::string& aSubfolder );

// The working file aRelative of the folder aRoot as git would store it:
// read whole and put through the repository's filters towards the object
// store. Absent when the path is unsafe, passes through a link or is no
// regular file (ZvrResolveInside), or when reading or filtering fails.
std::optional<std::string> readCommittedForm( git_repository*              aRepo,
                                              const std::filesystem::path& aRoot,
                                              const std::string&           aRelative );

// One library at a commit: a symbol library file read whole, or every
// member file of a folder library (contentAt of the folder). Empty when
// the path is missing, is a link, a submodule or a folder that is no
// library, or lies in a folder whose name begins with ".". Records "cannot
// read " + library + ": " + the git error when the file does not read.
CONTENT libraryContentAt( git_repository* aRepo, const std::string& aCommitId,
                          const std::string& aLibrary );

// What can hold one member at a commit: every file of its symbol folder,
// else its one file (the footprint's ".ostrel_mod" file or the symbol
// library file). A missing or unreadable file, or an id that does not
// split, gives a record without the member and without an error.
CONTENT memberContentAt( git_repository* aRepo, const std::string& aCommitId,
                         const std::string& aMemberId );

// CONFLICT with L + " is a link in the copy, and links are not followed" for
// the first link L of the copy (in byte order) that is a library of aLibrary,
// or at or above one of aLibrary's member files; OK when there is none.
veapi::workspace::WorkspaceError checkCopyLinks( const CONTENT& aLibrary, const CONTENT& aCopy );

// The first problem of the scans, in order: a recorded error, else a member
// held by two files (CONTENT::duplicateText), as INTERNAL_ERROR with that text;
// OK when none has one.
veapi::workspace::WorkspaceError contentProblem( const std::vector<const CONTENT*>& aScans );

// The files of one unit and their blob ids at a commit: every member file
// directly in a symbol folder, else the unit's own file when it is one (no
// folder, link or submodule). Empty when nothing is there.
std::map<std::string, std::string> unitBlobs( git_repository* aRepo, const std::string& aCommitId,
                                              const std::string& aUnit );

// The object id of the tree entry at the path, whatever its kind; absent
// when there is none.
std::optional<std::string> objectIdAt( git_repository* aRepo, const std::string& aCommitId,
                                       const std::string& aPath );

// The bytes of the blob at the path (for a link, its stored target); absent
// when there is no entry, it is a folder or a submodule, or it does not
// read.
std::optional<std::string> fileAt( git_repository* aRepo, const std::string& aCommitId,
                                   const std::string& aPath );
