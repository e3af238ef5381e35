#pragma once
// Library copies on disk: the clone that fills a copy or the library cache,
// the moves of a copy between its branch and pinned snapshots, and the rule
// that a copy keeps exactly the bytes committed in the library repository,
// whatever the user's line-ending settings say. The copies are opened into
// the team-library service's COPY records (zvr_git_shared_libraries.h).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/git/vegit_primitive_records.h"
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


// Writes the byte-exact settings at the repository's own level:
// "core.autocrlf" false, "core.eol" "lf" and, unless bare,
// "core.attributesfile" ".git/ostrel-no-attributes" (a file that is never
// made, so the user's global attributes stay out). 0, or the code of the
// first setting that failed (the later ones are not written).
int ZvrSetByteExactConfig( git_repository* aRepo );

// The repository's configuration, all levels together, reads exactly
// "false", "lf" and (unless bare) ".git/ostrel-no-attributes" for the three
// settings; other spellings of the same values do not count.
bool isByteExact( git_repository* aRepo );

// Git stores every file of the copy exactly as it is and checks it out the
// same way, unless an attribute file inside its tree says otherwise: the
// settings are byte-exact, and none of the attribute files git reads from
// outside the tree exists (the system's, the global one the settings name,
// the repository's "info/attributes"). Looking for ".gitattributes" files
// in the tree and the index is the caller's part.
bool storesFilesAsTheyAre( git_repository* aRepo, const std::filesystem::path& aRoot );

// One entry of the walk of HEAD's tree that keepCommittedBytes makes: a
// regular file whose checkout form under the settings in force differs from
// its committed bytes, and whose file in the copy still holds exactly that
// checkout form, is rewritten with the committed bytes; the rewrite checks
// the file once more just before it replaces it and leaves a file the user
// changed meanwhile. Files are reached only through real folders inside the
// copy's root: a link, or a path through git's own folder, is left alone.
// Each such file that holds its committed bytes afterwards (rewritten now,
// or by an earlier walk) is appended to `aRestored`. A failure is written
// into `aError` and stops the walk; so does a cancelled request.
VEGIT_WALK restoreCommittedBytes( const VEGIT_TREE_ENTRY&               aEntry,
                                  const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, std::string& aError,
                                  std::vector<std::string>& aRestored );

// Makes git compare the content of these files with the index again instead
// of trusting the size and times it recorded (the index entry's size becomes
// 0, as git does for entries it cannot trust), under git's index lock.
// Entries that are not there are passed over. 0, or the failure's code
// (-14 while the index is locked).
int ZvrForgetFileStats( git_repository* aRepo, const std::vector<std::string>& aPaths );

// Gives every new text of the map (repository path to text, absent for a
// file to remove) the line ends of the file committed at that path in the
// commit: CRLF when the committed text holds a line feed and every line end
// in it is CRLF, else LF. An entry that then equals the committed file (both
// present with the same bytes, or both absent) is removed from the map, as
// there is nothing to write for it.
void matchCommittedLineEndings( git_repository* aRepo, const std::string& aCommitId,
                                std::map<std::string, std::optional<std::string>>& aFiles );
