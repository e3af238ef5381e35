#pragma once
// Steps that the local history-changing operations of the libgit2 back end
// share beyond those of libgit_shared_steps.h: comparing local changes with
// incoming ones, and leaving a rebase without moving its branch. They take
// no lock and run under whatever the calling operation holds.

#include <optional>
#include <string>
#include <vector>

#include <git2.h>
#include <wx/string.h>

#include "common/git/vegit_handles.h"

class GIT_PULL_HANDLER;
enum class PullResult : int;

namespace VEGIT
{

// Appends, in ascending order and each once, the local path of every change
// of the index or the working tree (untracked and ignored files aside) at a
// path that differs between the base tree (null: empty) and the incoming
// tree; with "core.ignorecase" the paths meet whatever their letter case.
// False when the status, the configuration or the comparison cannot be read.
bool collectLocalChangeClashes( git_repository* aRepo, git_tree* aBase, git_tree* aIncoming,
                                std::vector<wxString>& aClashes );

// Ends the rebase of the "rebase-merge" kind in progress (libgit2's own or
// the git command line's, interactive or not): the index and the working
// tree get the commit of the rebased branch back and HEAD points at that
// branch again (or, for a rebase of a detached HEAD, at the commit it left).
// The branch itself is never moved, so a commit another program put on it
// meanwhile stays, and is what the files are set to. 0, or a libgit2 code
// with its text: GIT_ENOTFOUND when the rebase's state cannot be read,
// GIT_EEXISTS when the rebase keeps a stash of local changes of its own,
// which ending it here would lose.
int abortRebase( git_repository* aRepo );

// HEAD's commit; null when HEAD is unborn or unreadable.
OWNED_HANDLE<git_commit> headCommit( git_repository* aRepo );

// Raw pointers to the strings' texts, for libgit2's path lists; valid while
// the strings are.
std::vector<char*> pathPointers( const std::vector<std::string>& aPaths );

// Refuses (LocalChangesInTheWay) when an untracked working file stands at a
// path the incoming tree holds, naming the files; Error when the status
// cannot be read. Empty lets the pull go on. Both refusals go to the
// handler's errors.
std::optional<PullResult> untrackedInTheWay( GIT_PULL_HANDLER* aHandler, git_tree* aIncoming );

} // namespace VEGIT
