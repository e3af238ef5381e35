#pragma once
// The rule that a library copy keeps exactly the bytes committed in the
// library repository, whatever the user's line-ending settings say: the
// byte-exact settings, the walk that restores committed bytes, and the line
// ends of new texts.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/git/vegit_primitive_records.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"

struct git_repository;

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
