#pragma once
// What to tell the user when libgit2 refuses a repository that belongs to
// another user, and the git command that trusts it when one can be given
// safely.

#include <wx/string.h>

struct VEGIT_OWNERSHIP_REFUSAL
{
    wxString message;      // translated; empty when holdsHomeFolder
    wxString trustCommand; // "git config --global --add safe.directory ..." or empty
    bool     holdsHomeFolder = false;
};

namespace VEGIT
{

// `aPath` is the file or folder whose repository was being opened and
// `aGitFolder` that repository's git folder as git_repository_discover names
// it. The folder to trust is the working folder (the one holding ".git", or a
// configured "core.worktree"), else the git folder. A folder that is a home
// folder or holds one is never described (holdsHomeFolder). The command is
// given only when every character of the folder is harmless on a command
// line, and never for a folder named "*" (git reads it as a wildcard).
VEGIT_OWNERSHIP_REFUSAL DescribeOwnershipRefusal( const wxString& aPath,
                                                  const wxString& aGitFolder );

} // namespace VEGIT
