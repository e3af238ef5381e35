#pragma once
// Steps shared by the repository primitives of the libgit2 back end: id
// rules and the commit lookup of every primitive that reads a commit.

#include <string>

#include <git2.h>

#include "common/git/vegit_errors.h"

namespace VEGIT
{

// 40 lower-case hexadecimal digits.
std::string oidHex( const git_oid& aId );

// Ids given to writing primitives: exactly 40 characters that libgit2
// parses (either letter case).
bool parseWriteId( const std::string& aText, git_oid& aId );

// 4 to 40 lower-case hexadecimal digits naming one object by a unique prefix,
// peeled to a commit; null for anything else (trees, blobs, ambiguous or
// unknown prefixes, upper-case digits, no repository).
OWNED_HANDLE<git_commit> lookupCommit( git_repository* aRepo, const std::string& aId );

// The author signature of a commit in the repository, with the current time:
// "user.name" and "user.email" of the repository's own level, the host's
// settings, then the user's levels. 0 with a signature the caller frees;
// GIT_ENOTFOUND (with a text) when no name or no e-mail is configured;
// otherwise libgit2's code.
int makeSignature( git_signature** aOut, git_repository* aRepo );

// The commit's tree; null for a null commit or an unreadable tree.
OWNED_HANDLE<git_tree> commitTree( git_commit* aCommit );

// The repository's index as its file holds it now; libgit2 reads the file
// again only when it changed since the handle last read it.
OWNED_HANDLE<git_index> currentIndex( git_repository* aRepo );

} // namespace VEGIT
