#include "common/git/vegit_ownership.h"

#include <clocale>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include <locale.h>

#include <git2.h>
#include <wx/filename.h>
#include <wx/intl.h>

#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_ssh_keys.h"

namespace
{

namespace fs = std::filesystem;

wxFileName normalisedFolder( const wxString& aPath )
{
    wxFileName folder = wxFileName::DirName( aPath );
    folder.Normalize( wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG );
    return folder;
}


// The folder holding ".git" (folder, file or link) on the way up from the
// path, stopping at the git folder itself; the git folder when none does.
wxFileName workingFolderAbove( const wxString& aPath, const wxFileName& aGitFolder )
{
    for( wxFileName current = normalisedFolder( aPath ); !current.SameAs( aGitFolder );
         current.RemoveLastDir() )
    {
        if( VEGIT::PathEntryExists( current.GetPathWithSep() + wxS( ".git" ) ) )
            return current;

        if( current.GetDirCount() == 0 )
            break;
    }

    return aGitFolder;
}


bool isAbsoluteSetting( const wxString& aValue )
{
    wxString rest = aValue;

    if( rest.length() >= 2 && rest[1] == ':' )
        rest = rest.Mid( 2 );

    return rest.StartsWith( wxS( "/" ) ) || rest.StartsWith( wxS( "\\" ) );
}


// The work tree the git folder's configuration names, for a git folder that
// is not a linked worktree's; empty when it names none.
wxString configuredWorkTree( const wxFileName& aGitFolder )
{
    const wxString gitPath = aGitFolder.GetPathWithSep();

    if( VEGIT::PathEntryExists( gitPath + wxS( "commondir" ) ) )
        return wxString();

    VEGIT::OWNED_HANDLE<git_config> config;

    if( VEGIT::Fill( config, git_config_open_ondisk,
                     VEGIT::NativePath( gitPath + wxS( "config" ) ).c_str() )
        < 0 )
        return wxString();

    int enabled = 0;

    if( git_config_get_bool( &enabled, config.get(), "extensions.worktreeConfig" ) == 0 && enabled )
    {
        const int rc = git_config_add_file_ondisk(
                config.get(), VEGIT::NativePath( gitPath + wxS( "config.worktree" ) ).c_str(),
                GIT_CONFIG_LEVEL_WORKTREE, nullptr, 0 );

        if( rc < 0 && rc != GIT_ENOTFOUND )
            return wxString();
    }

    int bare = 0;

    if( git_config_get_bool( &bare, config.get(), "core.bare" ) == 0 && bare )
        return wxString();

    git_buf value = GIT_BUF_INIT;

    if( git_config_get_string_buf( &value, config.get(), "core.worktree" ) < 0 )
        return wxString();

    VEGIT::OWNED_HANDLE<git_buf> owner( &value );
    const wxString               workTree = wxString::FromUTF8( value.ptr );
    return isAbsoluteSetting( workTree ) ? workTree : gitPath + workTree;
}


fs::path canonicalForm( const wxString& aPath )
{
    std::error_code ec;
    fs::path        canonical = fs::canonical( VEGIT::NativePath( aPath ), ec );
    return ec ? fs::path() : canonical;
}


// The folder is the home folder or one of its ancestors.
bool holdsHomeFolder( const wxString& aFolder )
{
    const fs::path folder = canonicalForm( aFolder );

    if( folder.empty() )
        return false;

    for( const wxString& candidate : VEGIT::HomeDirCandidates() )
    {
        const fs::path home = canonicalForm( candidate );

        if( home.empty() )
            continue;

        auto homeIt = home.begin();
        bool prefix = true;

        for( auto it = folder.begin(); it != folder.end() && prefix; ++it, ++homeIt )
            prefix = homeIt != home.end() && *it == *homeIt;

        if( prefix )
            return true;
    }

    return false;
}


// A letter or digit of any script. The process's own locale is usually "C",
// which knows only ASCII letters, so the Unicode tables of C.UTF-8 decide.
bool isLetterOrDigit( wxUniChar aChar )
{
    static const locale_t UNICODE_CTYPE = newlocale( LC_CTYPE_MASK, "C.UTF-8", locale_t( 0 ) );
    const wint_t          c = static_cast<wint_t>( aChar.GetValue() );

    return UNICODE_CTYPE ? iswalnum_l( c, UNICODE_CTYPE ) != 0 : std::iswalnum( c ) != 0;
}


// Letters, digits and a few punctuation characters that no shell or git
// reads as anything but themselves inside double quotes.
bool quotable( const wxString& aText )
{
    static const wxString HARMLESS = wxS( " -_.,:/\\'()[]{}+=#@~" );

    for( wxUniChar c : aText )
    {
        if( !isLetterOrDigit( c ) && HARMLESS.Find( c ) == wxNOT_FOUND )
            return false;
    }

    return true;
}

} // namespace


namespace VEGIT
{

VEGIT_OWNERSHIP_REFUSAL DescribeOwnershipRefusal( const wxString& aPath,
                                                  const wxString& aGitFolder )
{
    git_libgit2_init();
    LIBGIT2_GUARD libgit2;

    const wxFileName gitFolder = wxFileName::DirName( aGitFolder );
    wxFileName       folder = workingFolderAbove( aPath, gitFolder );

    if( const wxString workTree = configuredWorkTree( gitFolder ); !workTree.IsEmpty() )
        folder = normalisedFolder( workTree );

    VEGIT_OWNERSHIP_REFUSAL refusal;
    const wxString          native = folder.GetPath( wxPATH_GET_VOLUME );

    // Trusting a home folder would trust every repository below it.
    if( holdsHomeFolder( native ) )
    {
        refusal.holdsHomeFolder = true;
        return refusal;
    }

    wxString text = native;
    text.Replace( wxS( "\\" ), wxS( "/" ) );

    // Each text names the folder in its native form.
    auto explain = [&]( const wxString& aText ) {
        return wxString::Format( wxGetTranslation( aText ), native );
    };

    if( text.EndsWith( wxS( "/*" ) ) )
    {
        refusal.message = explain( wxS( "The repository at '%s' belongs to another user, so git "
                                        "will not open it. git reads a folder named '*' as a "
                                        "wildcard, so rename the folder before trusting it." ) );
    }
    else if( quotable( text ) )
    {
        refusal.message = explain( wxS( "The repository at '%s' belongs to another user, so git "
                                        "will not open it. To trust it, run the command below and "
                                        "reopen the project." ) );
        refusal.trustCommand =
                wxS( "git config --global --add safe.directory \"" ) + text + wxS( "\"" );
    }
    else
    {
        refusal.message = explain( wxS( "The repository at '%s' belongs to another user, so git "
                                        "will not open it. To trust it, add its folder to git's "
                                        "safe.directory setting and reopen the project." ) );
    }

    return refusal;
}

} // namespace VEGIT
