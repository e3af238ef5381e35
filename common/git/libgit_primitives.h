#pragma once
// Steps shared by the repository primitives and operations of the libgit2
// back end: id rules, the commit lookup of every primitive that reads a
// commit, the commit signature and the writing of a commit.

#include <functional>
#include <string>
#include <utility>

#include <git2.h>

#include "common/git/vegit_handles.h"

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
// settings, then the user's levels. 0 with the signature in the owner;
// GIT_ENOTFOUND (with a text) when no name or no e-mail is configured;
// otherwise libgit2's code.
int makeSignature( OWNED_HANDLE<git_signature>& aSignature, git_repository* aRepo );

// The commit's tree; null for a null commit or an unreadable tree.
OWNED_HANDLE<git_tree> commitTree( git_commit* aCommit );

// The signature of a commit made now: name and e-mail as UTF-8. 0 with the
// signature in the owner, or libgit2's code (-1 for an empty name or e-mail
// or one holding angle brackets), the owner then empty.
int makeSignature( OWNED_HANDLE<git_signature>& aSignature, const std::string& aName,
                   const std::string& aEmail );

// Writes a commit of the tree with the message byte for byte, one parent (none:
// a root commit), and the signature as both author and committer. With
// aUpdateRef ("HEAD" or a reference name) libgit2 also moves that reference,
// only while it still names the parent (-15 otherwise). 0 with aId set, or
// libgit2's code.
int createCommit( git_oid& aId, git_repository* aRepo, const char* aUpdateRef,
                  const git_signature* aSignature, const std::string& aMessage,
                  const git_tree* aTree, const git_commit* aParent );

// The repository's index as its file holds it now; libgit2 reads the file
// again only when it changed since the handle last read it.
OWNED_HANDLE<git_index> currentIndex( git_repository* aRepo );

// Hands each delta of the diff, in order, to the visitor with its patch; a
// delta whose patch cannot be made is passed over.
void forEachPatch( git_diff*                                                       aDiff,
                   const std::function<void( const git_diff_delta&, git_patch* )>& aVisit );

} // namespace VEGIT
