#pragma once
// What to tell the user when libgit2 refuses a repository because its folder
// belongs to another user, and the git command that would trust it.

#include <wx/string.h>

struct VEGIT_OWNERSHIP_REFUSAL
{
    wxString message;      // empty when holdsHomeFolder
    wxString trustCommand; // empty when no command can be given safely
    bool     holdsHomeFolder = false;
};

namespace VEGIT
{

// The folder git checks for ownership (the working folder, not the git
// folder) and how to trust it. A folder that is a home folder or holds one is
// never offered (both texts empty, the flag set); the command is given only
// when every character of the folder is harmless on a command line.
VEGIT_OWNERSHIP_REFUSAL DescribeOwnershipRefusal( const wxString& aPath,
                                                  const wxString& aGitFolder );

} // namespace VEGIT
