/*
 * Finds the folder git must trust after libgit2 refused a repository for its owner, and words the
 * advice for the user. A walk up from the opened path gives a first answer, which the git folder's
 * own configuration may replace. The result then meets three tests in a fixed order: home folder,
 * a folder named '*', characters unfit for a quoted argument. The first that applies ends the
 * description without a command. Git's configuration is only read here; the command is handed back
 * as text.
 */
#include "common/git/vegit_ownership_refusal.h"

#include <filesystem>

#include <git2.h>
#include <wx/filename.h>
#include <wx/intl.h>

#include "common/git/vegit_errors.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_ssh_keys.h"

namespace VEGIT
{

namespace
{

// Characters that mean nothing to a shell between double quotes.
constexpr const wchar_t* HARMLESS = L" -_.,:/\\'()[]{}+=#@~";


// DirName takes the last part as a folder even when the path names a file, so for /r/src/a.txt the
// walk starts at /r/src/a.txt and reaches /r/src one step later.
wxFileName normalisedFolder( const wxString& aPath )
{
    wxFileName folder = wxFileName::DirName( aPath );
    folder.Normalize( wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG );
    return folder;
}


// symlink_status looks at the entry itself, so a .git file or a link with a missing target counts
// just as a .git folder does. An error counts as no entry, and the walk goes on upward.
bool holdsGitEntry( const wxFileName& aFolder )
{
    std::error_code error;
    const auto      status = std::filesystem::symlink_status(
                 std::filesystem::path( NativePath( aFolder.GetPath() ) ) / ".git", error );

    return !error && status.type() != std::filesystem::file_type::not_found;
}


// The nearest folder above the path that holds ".git", stopping at the git
// folder itself.
wxFileName walkUpToWorkingFolder( const wxString& aPath, const wxFileName& aGitFolder )
{
    wxFileName current = normalisedFolder( aPath );

    // The folders are compared as text. From /srv/x.git/hooks the walk steps up to /srv/x.git,
    // meets the git folder and ends, which is the normal outcome for a path inside a bare
    // repository.
    while( current.GetPath() != aGitFolder.GetPath() )
    {
        if( holdsGitEntry( current ) )
            return current;

        // At the root there is no level left to remove, so without this exit the loop would never
        // end.
        if( current.GetDirCount() == 0 )
            break;

        current.RemoveLastDir();
    }

    return aGitFolder;
}


// A git folder's own configuration may name the work tree elsewhere (a
// linked worktree's folder names it through "commondir" and is not asked).
void followConfiguredWorkTree( const wxFileName& aGitFolder, wxFileName& aFolder )
{
    const wxString gitFolder = aGitFolder.GetPath();

    if( wxFileName::FileExists( gitFolder + wxS( "/commondir" ) ) )
        return;

    git_config* raw = nullptr;

    // Opens this one file alone, so a core.worktree in the user's or the system's configuration
    // has no say.
    if( git_config_open_ondisk( &raw, NativePath( gitFolder + wxS( "/config" ) ).c_str() ) < 0 )
        return;

    OWNED_HANDLE<git_config> config( raw );
    int                      enabled = 0;

    if( git_config_get_bool( &enabled, config.get(), "extensions.worktreeConfig" ) == 0 && enabled )
    {
        const int rc = git_config_add_file_ondisk(
                config.get(), NativePath( gitFolder + wxS( "/config.worktree" ) ).c_str(),
                GIT_CONFIG_LEVEL_WORKTREE, nullptr, 0 );

        // The extension may be enabled with no config.worktree present, which is no error. When
        // the file is there, its higher level makes its values win over those in config.
        if( rc < 0 && rc != GIT_ENOTFOUND )
            return;
    }

    int bare = 0;

    if( git_config_get_bool( &bare, config.get(), "core.bare" ) == 0 && bare )
        return;

    git_config_entry* rawEntry = nullptr;

    if( git_config_get_entry( &rawEntry, config.get(), "core.worktree" ) < 0 )
        return;

    OWNED_HANDLE<git_config_entry> entry( rawEntry );
    wxString                       workTree = wxString::FromUTF8( entry->value );
    size_t                         start = 0;

    // Steps over a drive letter: "C:/work" gives start 2 and counts as absolute because of the
    // slash there. "../src" keeps start 0, is joined to the git folder /r/.git, and normalises to
    // /r/src.
    if( workTree.length() >= 2 && workTree[1] == ':' )
        start = 2;

    const bool absolute =
            workTree.length() > start && ( workTree[start] == '/' || workTree[start] == '\\' );

    if( !absolute )
        workTree = gitFolder + wxS( "/" ) + workTree;

    aFolder = normalisedFolder( workTree );
}


// canonical follows links and needs an existing path, so two spellings of one folder give equal
// lists. An empty list means the path could not be resolved.
std::vector<std::filesystem::path> canonicalElements( const wxString& aPath )
{
    std::error_code       error;
    std::filesystem::path canonical =
            std::filesystem::canonical( std::filesystem::path( NativePath( aPath ) ), error );

    if( error )
        return {};

    return std::vector<std::filesystem::path>( canonical.begin(), canonical.end() );
}


// The folder is a home folder or lies above one.
bool holdsHomeFolder( const wxFileName& aFolder )
{
    const std::vector<std::filesystem::path> folder = canonicalElements( aFolder.GetPath() );

    // An empty list would match the start of every candidate, so it must be turned away before the
    // comparison.
    if( folder.empty() )
        return false;

    for( const wxString& home : HomeDirCandidates() )
    {
        const std::vector<std::filesystem::path> candidate = canonicalElements( home );

        // Whole elements are compared, so /home/a is not taken to hold /home/ab. With the home
        // /home/u, the folder /home matches on its two elements, while /home/u/project has four
        // against three and fails the size test, which also keeps std::equal inside the candidate.
        if( candidate.size() >= folder.size()
            && std::equal( folder.begin(), folder.end(), candidate.begin() ) )
        {
            return true;
        }
    }

    return false;
}


// One character that is neither alphanumeric nor in HARMLESS fails the whole text. The dollar
// sign, backquote, double quote and percent sign are absent from that list, since shells can act
// on them even between double quotes.
bool quotable( const wxString& aText )
{
    for( wxUniChar c : aText )
    {
        if( !wxIsalnum( c ) && !wxStrchr( HARMLESS, static_cast<wchar_t>( c.GetValue() ) ) )
            return false;
    }

    return true;
}

} // namespace


VEGIT_OWNERSHIP_REFUSAL DescribeOwnershipRefusal( const wxString& aPath,
                                                  const wxString& aGitFolder )
{
    git_libgit2_init();
    LIBGIT2_GUARD guard;

    const wxFileName gitFolder = wxFileName::DirName( aGitFolder );
    wxFileName       folder = walkUpToWorkingFolder( aPath, gitFolder );
    followConfiguredWorkTree( gitFolder, folder );

    VEGIT_OWNERSHIP_REFUSAL refusal;

    if( holdsHomeFolder( folder ) )
    {
        refusal.holdsHomeFolder = true;
        return refusal;
    }

    const wxString native = folder.GetPath( wxPATH_GET_VOLUME );
    wxString       text = native;
    text.Replace( wxS( "\\" ), wxS( "/" ) );

    // Must come before the quotable test: '*' would fail there too, but that message tells the
    // user to add the folder to safe.directory, where git would read it as a wildcard.
    if( text.EndsWith( wxS( "/*" ) ) )
    {
        refusal.message = wxString::Format(
                wxGetTranslation( wxS( "The repository at '%s' belongs to another user, so git "
                                       "will not open it. git reads a folder named '*' as a "
                                       "wildcard, so rename the folder before trusting it." ) ),
                native );
        return refusal;
    }

    if( !quotable( text ) )
    {
        refusal.message = wxString::Format(
                wxGetTranslation( wxS( "The repository at '%s' belongs to another user, so git "
                                       "will not open it. To trust it, add its folder to git's "
                                       "safe.directory setting and reopen the project." ) ),
                native );
        return refusal;
    }

    refusal.message = wxString::Format(
            wxGetTranslation( wxS( "The repository at '%s' belongs to another user, so git will "
                                   "not open it. To trust it, run the command below and reopen "
                                   "the project." ) ),
            native );
    refusal.trustCommand =
            wxS( "git config --global --add safe.directory \"" ) + text + wxS( "\"" );
    return refusal;
}

} // namespace VEGIT
