/*
 * Reads the author's name and email from git's configuration and picks the identity a commit gets.
 * ReadAuthorConfig opens the repository's or the default configuration and sorts its levels into a
 * local and a global identity, which ResolveAuthor then weighs against the settings and the
 * fallback. Name and email travel separately throughout, so one identity may mix sources. An empty
 * text counts as missing at each step.
 */
#include "common/git/vegit_author_config.h"

#include <initializer_list>

#include "common/git/libgit_primitives.h"
#include "common/git/vegit_handles.h"

namespace VEGIT
{

namespace
{

// Fills only what is still empty, so the first level read wins each part.
void readLevelAuthor( git_config* aConfig, git_config_level_t aLevel, GitUserConfig& aIdentity )
{
    OWNED_HANDLE<git_config> level;

    // A level that cannot be opened leaves the identity as earlier levels filled it.
    if( Fill( level, git_config_open_level, aConfig, aLevel ) < 0 )
        return;

    if( aIdentity.name.empty() )
        ReadConfigString( level.get(), "user.name", aIdentity.name );

    if( aIdentity.email.empty() )
        ReadConfigString( level.get(), "user.email", aIdentity.email );

    aIdentity.hasName = !aIdentity.name.empty();
    aIdentity.hasEmail = !aIdentity.email.empty();
}


const wxString& firstNonEmpty( std::initializer_list<const wxString*> aTexts )
{
    // Static because the function returns a reference, which must outlive the call.
    static const wxString empty;

    for( const wxString* text : aTexts )
    {
        if( !text->empty() )
            return *text;
    }

    return empty;
}

} // namespace


bool ReadConfigString( git_config* aConfig, const char* aKey, wxString& aValue )
{
    OWNED_HANDLE<git_config_entry> entry;

    if( Fill( entry, git_config_get_entry, aConfig, aKey ) < 0 )
        return false;

    aValue = wxString::FromUTF8( entry->value ? entry->value : "" );
    return true;
}


void ReadAuthorConfig( git_repository* aRepo, GitUserConfig& aLocal, GitUserConfig& aGlobal )
{
    // The guard gives back this reference on return; declared before the configuration handle, it
    // is destroyed after it, while libgit2 is still up.
    git_libgit2_init();
    LIBGIT2_GUARD guard;

    // Cleared first, so a failed open leaves both identities empty rather than stale.
    aLocal = GitUserConfig();
    aGlobal = GitUserConfig();

    OWNED_HANDLE<git_config> config;

    if( ( aRepo ? Fill( config, git_repository_config, aRepo )
                : Fill( config, git_config_open_default ) )
        < 0 )
        return;

    readLevelAuthor( config.get(), GIT_CONFIG_LEVEL_LOCAL, aLocal );

    // The order is the precedence: a name from global and an email found only in system end up
    // together.
    for( git_config_level_t level : { GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG,
                                      GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_PROGRAMDATA } )
    {
        readLevelAuthor( config.get(), level, aGlobal );
    }
}


GitUserConfig ResolveAuthor( const COMMON_SETTINGS::GIT& aSettings, const GitUserConfig& aLocal,
                             const GitUserConfig& aGlobal, const wxString& aFallbackName,
                             const wxString& aFallbackEmail )
{
    const wxString  none;
    const wxString& settingsName = aSettings.useGitIdentity ? none : aSettings.authorName;
    const wxString& settingsEmail = aSettings.useGitIdentity ? none : aSettings.authorEmail;

    GitUserConfig author;
    // With only an email in the repository and a name in the settings, the author gets that name
    // and the repository's email.
    author.name = firstNonEmpty( { &aLocal.name, &settingsName, &aGlobal.name, &aFallbackName } );
    author.email =
            firstNonEmpty( { &aLocal.email, &settingsEmail, &aGlobal.email, &aFallbackEmail } );
    author.hasName = !author.name.empty();
    author.hasEmail = !author.email.empty();
    return author;
}


bool AuthorPreferenceChanged( const COMMON_SETTINGS::GIT& aOld, const COMMON_SETTINGS::GIT& aNew )
{
    if( aOld.useGitIdentity != aNew.useGitIdentity )
        return true;

    // Both settings defer to git here, so ResolveAuthor ignores their stored texts and edits to
    // those change nothing.
    if( aOld.useGitIdentity )
        return false;

    return aOld.authorName != aNew.authorName || aOld.authorEmail != aNew.authorEmail;
}

} // namespace VEGIT
