#pragma once
// Who the author of a commit is: "user.name" and "user.email" of the git
// configuration levels, the application's settings and a fallback.

#include <git2.h>
#include <wx/string.h>

#include "common/git/common_settings.h"

// An author identity; the flags always tell whether the texts are non-empty.
struct GitUserConfig
{
    wxString name;
    wxString email;
    bool     hasName = false;
    bool     hasEmail = false;
};

namespace VEGIT
{

// The key's value across all levels of the configuration; false (and the
// out text untouched) when the key is not set.
bool ReadConfigString( git_config* aConfig, const char* aKey, wxString& aValue );

// The identity of the repository's own level, and the one of the user's and
// the system's levels (global, XDG, system, program data: the first level
// naming each part wins). Without a repository only the latter are read.
void ReadAuthorConfig( git_repository* aRepo, GitUserConfig& aLocal, GitUserConfig& aGlobal );

// Each part from the first that has it: the repository's own level, the
// settings (unless they defer to the git identity), the user's levels, the
// fallback.
GitUserConfig ResolveAuthor( const COMMON_SETTINGS::GIT& aSettings, const GitUserConfig& aLocal,
                             const GitUserConfig& aGlobal, const wxString& aFallbackName,
                             const wxString& aFallbackEmail );

// Whether a change of the settings changes which author they give.
bool AuthorPreferenceChanged( const COMMON_SETTINGS::GIT& aOld, const COMMON_SETTINGS::GIT& aNew );

} // namespace VEGIT
