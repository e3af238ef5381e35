#pragma once
// Library copies on disk: the clone that fills a copy or the library cache,
// and the moves of a copy between its branch and pinned snapshots. The
// copies are opened into the team-library service's COPY records
// (zvr_git_shared_libraries.h); the bytes they keep are zvr_library_bytes.h's.

#include <filesystem>
#include <string>

#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "veapi/workspace.pb.h"

struct git_repository;
class ZVR_GIT_REMOTE;

// Clones the library at `aCloneUrl` into `aFolder` (an empty folder, as a
// fill gives it) through the remote's transfer session, which supplies the
// sign-in, the current request's cancellation and its progress. A password
// in the URL is never used for the clone, so that it cannot reach the
// stored "remote.origin.url" or a reflog: the sign-in provides it. The new
// repository gets the byte-exact line-ending settings before anything is
// checked out, a copy its HEAD branch checked out, both are marked with
// "ostrel.zvrlibrary" = `aCanonical` and "ostrel.zvrlibrarybranch" = the
// clone's branch, a copy with a pin gets HEAD detached there, and the "rel"
// and "state" release tags are fetched and adopted.
//
// OK on success; the transfer's codes when the clone fails (it then removes
// what it made); NOT_FOUND canonical + " has no branch to share libraries on"
// for a library without commits; NO_SUCH_REVISION pin + " is not a snapshot of
// this source" for a pin that is not the full lower-case id of one of its
// commits; INTERNAL_ERROR "cannot mark the copy: ..." or "cannot move the copy
// to the snapshot: ..."; the tag fetch's codes. On failure the folder is left
// to the fill, which removes it.
veapi::workspace::WorkspaceError cloneStaged( ZVR_GIT_REMOTE& aRemote, const std::string& aCloneUrl,
                                              const std::string& aCanonical, bool aBare,
                                              const std::string&           aPin,
                                              const std::filesystem::path& aFolder );

// Moves a copy to the commit: a checkout that keeps local changes, then HEAD on
// "refs/heads/" + `aBranch` (made or moved to the commit), or detached at the
// commit for an empty branch. OK; CONFLICT "Files in the copy would be
// overwritten: " + git's text when local changes are in the way (nothing
// written); INTERNAL_ERROR "cannot move the copy to the snapshot: ..."
// otherwise, the files back at HEAD's commit.
veapi::workspace::WorkspaceError moveCopyTo( git_repository* aRepo, const std::string& aCommitId,
                                             const std::string& aBranch );

// The text is exactly the full, lower-case id of a commit of the repository:
// abbreviated and upper-case ids do not count.
bool isKnownCommit( git_repository* aRepo, const std::string& aId );

// INVALID_ARGUMENT: root + " is not empty and is not a copy of this library
// repository, so it is left alone".
veapi::workspace::WorkspaceError notCopyOfSource( const std::string& aLocalRoot );
