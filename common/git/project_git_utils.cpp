/*
 * Decides which names in a repository are throwaway files, which paths carry a git filter, and how
 * two folder paths nest. The transient checks share one lazily built pair of compiled libgit2
 * pathspecs: a status entry is first screened by its bits and root, then its remaining path is
 * tested name by name. The gitlink check adds a submodule lookup to the same name test. Path
 * comparisons ignore letter case and treat both slash kinds alike. libgit2 must be initialised
 * before the first transient query, since that query compiles the patterns.
 */
#include "common/git/project_git_utils.h"

#include <mutex>

#include <git2.h>
#include <git2/sys/errors.h>


namespace VEGIT
{

namespace
{

// Both pathspecs live for the process; a pattern set libgit2 refuses stays
// null and matches nothing.
struct TRANSIENT_SPECS
{
    std::vector<wxString> patterns;
    git_pathspec*         files = nullptr;
    git_pathspec*         folders = nullptr;
};


git_pathspec* makePathspec( const std::vector<std::string>& aPatterns )
{
    // git_strarray wants mutable char pointers, hence the const_cast. They borrow from aPatterns,
    // which has to outlive only this function because libgit2 parses the patterns into its own
    // storage.
    std::vector<char*> pointers;

    for( const std::string& pattern : aPatterns )
        pointers.push_back( const_cast<char*>( pattern.c_str() ) );

    git_strarray  array{ pointers.data(), pointers.size() };
    git_pathspec* spec = nullptr;

    if( git_pathspec_new( &spec, &array ) < 0 )
        return nullptr;

    return spec;
}


const TRANSIENT_SPECS& transientSpecs()
{
    static TRANSIENT_SPECS specs;
    static std::once_flag  once;

    // Concurrent first callers wait here until the lists and both pathspecs are complete; later
    // calls only read them.
    std::call_once( once, [] {
        specs.patterns = { wxS( ".history/" ),
                           wxS( "*-backups/" ),
                           wxS( "_autosave-*" ),
                           wxS( "fp-info-cache" ),
                           wxS( "~*" ),
                           wxS( "*.[lL][cC][kK]" ),
                           wxS( "*-bak" ),
                           wxS( "*.bak" ),
                           wxS( "*.[oO][sS][tT][rR][eE][lL]_[pP][rR][lL]" ),
                           wxS( "*.mine" ),
                           wxS( "*.mine.[0-9]" ),
                           wxS( "*.mine.[0-9][0-9]" ),
                           wxS( "*.theirs" ),
                           wxS( "*.theirs.[0-9]" ),
                           wxS( "*.theirs.[0-9][0-9]" ) };

        std::vector<std::string> filePatterns;
        std::vector<std::string> folderPatterns;

        for( const wxString& pattern : specs.patterns )
        {
            std::string text( pattern.utf8_str() );

            // A trailing slash marks a folder-only pattern. ".history/" goes into the folder set
            // as ".history" and stays out of the file set, while "*.bak" enters both, so a folder
            // named "old.bak" matches too.
            if( text.ends_with( '/' ) )
            {
                text.pop_back();
            }
            else
            {
                filePatterns.push_back( text );
            }

            folderPatterns.push_back( text );
        }

        specs.files = makePathspec( filePatterns );
        specs.folders = makePathspec( folderPatterns );
    } );

    return specs;
}


bool matches( git_pathspec* aSpec, const wxString& aName )
{
    // Flags of 0 keep matching case-sensitive, which is why patterns such as "*.[lL][cC][kK]"
    // spell out both cases.
    return aSpec && git_pathspec_matches_path( aSpec, 0, aName.utf8_str() ) == 1;
}


// The closing slash stops a prefix test from ending inside a name: "/a/proj" becomes "/a/proj/",
// which "/a/project/" does not start with.
wxString slashed( wxString aPath )
{
    aPath.Replace( wxS( "\\" ), wxS( "/" ) );

    if( !aPath.EndsWith( wxS( "/" ) ) )
        aPath += wxS( "/" );

    return aPath;
}


// The rest of the path below the base, in the path's own letter case.
std::optional<wxString> relative( const wxString& aBase, const wxString& aPath )
{
    const wxString base = slashed( aBase );
    const wxString path = slashed( aPath );

    if( !path.Lower().StartsWith( base.Lower() ) )
        return std::nullopt;

    return path.Mid( base.length() );
}

} // namespace


// Returns nullopt when there is no repository or the lookup fails, and an empty string when the
// filter attribute is unspecified or merely set or unset. Only a string value such as "lfs" comes
// back as text.
std::optional<wxString> PROJECT_GIT_UTILS::FilterDriver( git_repository* aRepo,
                                                         const wxString& aPath )
{
    if( !aRepo )
        return std::nullopt;

    const char* value = nullptr;

    if( git_attr_get( &value, aRepo, GIT_ATTR_CHECK_FILE_THEN_INDEX, aPath.utf8_str(), "filter" )
        < 0 )
    {
        return std::nullopt;
    }

    if( git_attr_value( value ) == GIT_ATTR_VALUE_STRING )
        return wxString::FromUTF8( value );

    return wxString();
}


bool PROJECT_GIT_UTILS::PathUsesGitLfs( git_repository* aRepo, const wxString& aPath,
                                        const git_oid* aCommit )
{
    if( !aRepo || aPath.empty() )
        return false;

    git_attr_options options{};
    options.version = GIT_ATTR_OPTIONS_VERSION;
    options.flags = GIT_ATTR_CHECK_INDEX_THEN_FILE;

    // With a commit given, its attributes are consulted as well as those of the index and working
    // folder.
    if( aCommit )
    {
        options.flags |= GIT_ATTR_CHECK_INCLUDE_COMMIT;
        git_oid_cpy( &options.attr_commit_id, aCommit );
    }

    const char* value = nullptr;

    if( git_attr_get_ext( &value, aRepo, &options, aPath.utf8_str(), "filter" ) < 0 )
        return false;

    return git_attr_value( value ) == GIT_ATTR_VALUE_STRING && std::string( value ) == "lfs";
}


const std::vector<wxString>& PROJECT_GIT_UTILS::TransientGitIgnorePatterns()
{
    return transientSpecs().patterns;
}


bool PROJECT_GIT_UTILS::IsTransientGitFile( const wxFileName& aFile, bool aIsFolder )
{
    const TRANSIENT_SPECS& specs = transientSpecs();

    if( matches( specs.files, aFile.GetFullName() ) )
        return true;

    // One matching parent folder is enough, so "x-backups/a.txt" is transient although "a.txt"
    // matches nothing.
    for( const wxString& folder : aFile.GetDirs() )
    {
        if( matches( specs.folders, folder ) )
            return true;
    }

    return aIsFolder && matches( specs.folders, aFile.GetFullName() );
}


bool PROJECT_GIT_UTILS::IsHiddenTransient( const wxString& aPath, const wxString& aRoot,
                                           unsigned aStatusBits, bool aIsFolder )
{
    // Only what is new in the working folder and unknown to the index.
    if( ( aStatusBits & ( GIT_STATUS_WT_NEW | GIT_STATUS_INDEX_NEW ) ) != GIT_STATUS_WT_NEW )
        return false;

    if( aPath.length() < aRoot.length() || !aPath.Left( aRoot.length() ).IsSameAs( aRoot, false ) )
        return false;

    // Removing the root first keeps folders above it out of the test; a root that itself lies
    // under "x-backups" does not make its contents transient.
    return IsTransientGitFile( wxFileName( aPath.Mid( aRoot.length() ) ), aIsFolder );
}


// True for a transient-looking name that has no submodule configuration. Only the last path
// component is tested, not its parents.
bool PROJECT_GIT_UTILS::IsTransientGitlink( git_repository* aRepo, const wxString& aPath )
{
    const wxString name = aPath.AfterLast( '/' );

    if( !IsTransientGitFile( wxFileName( name ), true ) )
        return false;

    git_submodule* submodule = nullptr;
    int            rc = git_submodule_lookup( &submodule, aRepo, aPath.utf8_str() );

    // Both codes mean that no submodule is registered at this path, an expected answer here, so
    // the stored libgit2 error is cleared.
    if( rc == GIT_ENOTFOUND || rc == GIT_EEXISTS )
    {
        git_error_clear();
        return true;
    }

    if( rc < 0 )
        return false;

    unsigned location = 0;
    // A location that can't be read counts as configured, so doubt leads to false.
    bool     configured = git_submodule_location( &location, submodule ) < 0
                      || ( location & GIT_SUBMODULE_STATUS_IN_CONFIG );

    git_submodule_free( submodule );
    return !configured;
}


// The order of the arguments doesn't matter: "/repo" and "/repo/hw" give "hw/" either way. Equal
// folders give an empty string, and nullopt means that neither contains the other.
std::optional<wxString> PROJECT_GIT_UTILS::ProjectPrefix( const wxString& aFirst,
                                                          const wxString& aSecond )
{
    if( aFirst.empty() || aSecond.empty() )
        return std::nullopt;

    if( std::optional<wxString> prefix = relative( aFirst, aSecond ) )
        return prefix;

    return relative( aSecond, aFirst );
}


bool PROJECT_GIT_UTILS::IsWithinProjectPath( const wxString& aPath, const wxString& aProject )
{
    if( aProject.empty() )
        return false;

    wxString path = aPath;
    path.Replace( wxS( "\\" ), wxS( "/" ) );

    // Only the project side gains a closing slash, so for project "/a/proj" the path "/a/proj/x"
    // is inside but "/a/proj" itself is not.
    return path.Lower().StartsWith( slashed( aProject ).Lower() );
}


wxString PROJECT_GIT_UTILS::ComputeSymlinkPreservingWorkDir( const wxString& aWorkDir,
                                                             const wxString& aPath )
{
    return aPath;
}

} // namespace VEGIT
