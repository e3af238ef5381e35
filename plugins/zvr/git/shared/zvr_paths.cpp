/*
 * Judges path text component by component and, for a path below a root, checks on disk what its
 * components are. The text checks come first: the two resolving functions refuse an unsafe path
 * with an empty result, then hand the rest to one shared walk with their own rule for folders,
 * files and links. The remaining functions compare, shorten or join paths as text, except the
 * search for an existing folder, which also asks the disk. Views returned here point into the
 * caller's text and must not outlive it.
 */
#include "plugins/zvr/git/shared/zvr_paths.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "plugins/zvr/git/shared/zvr_git_helpers.h"

namespace fs = std::filesystem;

namespace
{

// Empty parts are kept, which the safety check relies on: "a//b" gives "a", "", "b", and "a/"
// gives "a", "". Empty text gives one empty part.
std::vector<std::string_view> splitAt( std::string_view aText, char aSeparator )
{
    std::vector<std::string_view> parts;
    size_t                        start = 0;

    for( ;; )
    {
        const size_t end = aText.find( aSeparator, start );
        parts.push_back( aText.substr( start, end == std::string_view::npos ? end : end - start ) );

        if( end == std::string_view::npos )
            return parts;

        start = end + 1;
    }
}


// Leaves bytes outside A-Z alone whatever the locale, so multi-byte UTF-8 characters stay whole.
char lowerAscii( char aChar )
{
    return aChar >= 'A' && aChar <= 'Z' ? static_cast<char>( aChar - 'A' + 'a' ) : aChar;
}


bool isSeparator( char aChar )
{
    return aChar == '/' || aChar == '\\';
}


// MISSING is kept apart from UNREADABLE because a caller may accept a path yet to be created,
// while one that cannot be examined is refused.
enum class ENTRY
{
    MISSING,
    UNREADABLE,
    LINK,
    MOUNT,
    FOLDER,
    FILE,
    // A FIFO, socket or device: opening one may wait for ever.
    SPECIAL
};


// What one path component is, read without following a link. A mount
// point (a bind mount included) stands for what a junction is elsewhere:
// a door to another tree.
ENTRY entryAt( const fs::path& aPath )
{
    struct statx status
    {};

    if( statx( AT_FDCWD, aPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status ) != 0 )
        return errno == ENOENT ? ENTRY::MISSING : ENTRY::UNREADABLE;

    if( S_ISLNK( status.stx_mode ) )
        return ENTRY::LINK;

    // The mask says whether the attribute is reported at all; without this test, an unset bit
    // could mean either "no mount" or "not known".
    if( status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT )
    {
        if( status.stx_attributes & STATX_ATTR_MOUNT_ROOT )
            return ENTRY::MOUNT;
    }
    else
    {
        // A kernel that cannot tell mount roots: another device is another tree.
        struct stat self
        {};
        struct stat parent
        {};

        if( ::lstat( aPath.c_str(), &self ) != 0
            || ::stat( aPath.parent_path().c_str(), &parent ) != 0 )
            return ENTRY::UNREADABLE;

        if( self.st_dev != parent.st_dev )
            return ENTRY::MOUNT;
    }

    if( S_ISDIR( status.stx_mode ) )
        return ENTRY::FOLDER;

    return S_ISREG( status.stx_mode ) ? ENTRY::FILE : ENTRY::SPECIAL;
}

} // namespace


fs::path ZvrNativePath( const std::string& aUtf8 )
{
    // An empty answer from the check marks bad text, so empty input has to be let through
    // beforehand. Callers that pass text on to here can throw as well.
    if( !aUtf8.empty() && ZvrValidUtf8( aUtf8 ).empty() )
        throw std::invalid_argument( "a path is not valid UTF-8" );

    return fs::path( aUtf8 );
}


bool ZvrIsSafeRelativePath( const std::string& aPath )
{
    if( aPath.empty() || aPath.front() == '/' )
        return false;

    // The explicit length 3 keeps the NUL in the set; taken as a plain C string, the literal would
    // end before it.
    if( aPath.find_first_of( std::string_view( "\\:\0", 3 ) ) != std::string::npos )
        return false;

    for( std::string_view component : splitAt( aPath, '/' ) )
    {
        if( component.empty() || component == "." || component == ".." )
            return false;
    }

    return true;
}


// Compares a reduced copy of one component: ".GIT. " loses its trailing space and dot and folds to
// ".git". "git~1" is the short name that Windows file systems can give that folder.
bool ZvrNamesGitFolder( std::string_view aComponent )
{
    // Names that git, or a file system that cuts trailing dots and spaces or
    // folds case, would take for git's own folder.
    while( !aComponent.empty() && ( aComponent.back() == '.' || aComponent.back() == ' ' ) )
        aComponent.remove_suffix( 1 );

    std::string reduced;

    for( char c : aComponent )
        reduced += lowerAscii( c );

    return reduced == ".git" || reduced == "git~1";
}


bool ZvrHasGitFolderComponent( const fs::path& aPath )
{
    for( const fs::path& component : aPath )
    {
        if( ZvrNamesGitFolder( component.native() ) )
            return true;
    }

    return false;
}


bool ZvrIsSafeWorkspacePath( const std::string& aPath )
{
    if( !ZvrIsSafeRelativePath( aPath ) )
        return false;

    for( std::string_view component : splitAt( aPath, '/' ) )
    {
        if( ZvrNamesGitFolder( component ) )
            return false;
    }

    return true;
}


// Walks the components of the relative path below the root, each read
// without following a link, and asks `aJudge` (entry kind, whether it is
// the last component) what each one means: an answer ends the walk with
// it, none goes on. A missing component ends the walk with `aMissing`;
// the whole path is the answer when every component passed.
template<typename JUDGE>
fs::path walkInside( const fs::path& aRoot, const std::string& aRelative, const fs::path& aMissing,
                     JUDGE aJudge )
{
    // For "src/a.c" the judge sees root/src as not last, then root/src/a.c as last. The root
    // itself is not examined, so it may be a link.
    const auto components = splitAt( aRelative, '/' );
    fs::path   candidate = aRoot;

    for( size_t i = 0; i < components.size(); ++i )
    {
        candidate /= fs::path( std::string( components[i] ) );
        const ENTRY entry = entryAt( candidate );

        if( entry == ENTRY::MISSING )
            return aMissing;

        if( std::optional<fs::path> answer = aJudge( entry, i + 1 == components.size() ) )
            return *answer;
    }

    return candidate;
}


fs::path ZvrResolveInside( const fs::path& aRoot, const std::string& aRelative, bool aAllowMissing )
{
    if( aRoot.empty() || !ZvrIsSafeWorkspacePath( aRelative ) )
        return {};

    // Built before the walk, so that text that is not UTF-8 throws before the disk is read.
    const fs::path whole = aRoot / ZvrNativePath( aRelative );

    return walkInside( aRoot, aRelative, aAllowMissing ? whole : fs::path(),
                       []( ENTRY aEntry, bool aLast ) -> std::optional<fs::path> {
                           // Folders pass only on the way and a file only at the end. Links,
                           // mounts, special files and unreadable entries give an empty path, as
                           // does a path that ends at a folder.
                           const bool passes = aEntry == ENTRY::FOLDER
                                                       ? !aLast
                                                       : aEntry == ENTRY::FILE && aLast;
                           return passes ? std::nullopt : std::optional<fs::path>( fs::path() );
                       } );
}


// Unlike ZvrResolveInside, this answers with the whole path even when a folder or file stands in
// the way, leaving the write to fail there. An empty path means refused.
fs::path ZvrResolveForReplace( const fs::path& aRoot, const std::string& aRelative,
                               bool aFinalLinkMayGo )
{
    if( aRoot.empty() || !ZvrIsSafeWorkspacePath( aRelative ) )
        return {};

    const fs::path whole = aRoot / ZvrNativePath( aRelative );

    return walkInside( aRoot, aRelative, whole,
                       [&]( ENTRY aEntry, bool aLast ) -> std::optional<fs::path> {
                           switch( aEntry )
                           {
                               case ENTRY::FOLDER:
                                   return aLast ? std::optional<fs::path>( whole ) : std::nullopt;
                               case ENTRY::FILE:
                                   // Nothing lies below a file: the write fails on it.
                                   return whole;
                               case ENTRY::LINK:
                                   // A link on the way is refused whatever the flag says, since
                                   // the write would land behind it. At the end, the path names
                                   // the link itself, not its target.
                                   return aLast && aFinalLinkMayGo ? whole : fs::path();
                               default:
                                   return fs::path();
                           }
                       } );
}


// Makes a key for comparing, not a path to open, because case is folded. "//Srv\Share/./A/"
// becomes "//srv/share/a": leading separators keep their number, while later empty and "."
// components go. A ".." stays as it is.
std::string ZvrNormalPath( const std::string& aPath )
{
    const std::string text = ZvrNativePath( aPath ).string();
    size_t            rootEnd = 0;

    while( rootEnd < text.size() && isSeparator( text[rootEnd] ) )
        ++rootEnd;

    std::string normal = text.substr( 0, rootEnd );
    size_t      start = rootEnd;

    while( start < text.size() )
    {
        size_t end = start;

        while( end < text.size() && !isSeparator( text[end] ) )
            ++end;

        const std::string_view component( text.data() + start, end - start );

        if( !component.empty() && component != "." )
        {
            // The root's own separators already end the text, so the first component after them
            // gets no further one.
            if( !normal.empty() && !isSeparator( normal.back() ) )
                normal += '/';

            normal += component;
        }

        start = end + 1;
    }

    for( char& c : normal )
        c = c == '\\' ? '/' : lowerAscii( c );

    return normal;
}


bool ZvrSamePath( const std::string& aFirst, const std::string& aSecond )
{
    // Empty paths match nothing, not even each other.
    return !aFirst.empty() && !aSecond.empty()
           && ZvrNormalPath( aFirst ) == ZvrNormalPath( aSecond );
}


// Starts at the parent, so the path itself is not considered, even if it is a folder. With only
// /data/x on disk, /data/x/new/f.txt gives /data/x.
fs::path ZvrNearestExistingFolder( const fs::path& aPath )
{
    std::error_code ec;
    fs::path        current = fs::weakly_canonical( aPath.parent_path(), ec );

    if( ec )
        current = aPath.parent_path();

    while( !fs::is_directory( current, ec ) )
    {
        // The parent of a root is that root again, so without this stop the loop would not end.
        // The result can therefore be empty or a root that is no folder.
        if( current.empty() || current == current.root_path() )
            break;

        current = current.parent_path();
    }

    return current;
}


std::string_view ZvrParentFolderView( std::string_view aPath )
{
    const size_t slash = aPath.rfind( '/' );
    return slash == std::string_view::npos ? std::string_view() : aPath.substr( 0, slash );
}


std::string ZvrParentFolder( const std::string& aPath )
{
    return std::string( ZvrParentFolderView( aPath ) );
}


// An empty result means "not inside", which includes the folder itself.
std::string_view ZvrPathInFolderView( std::string_view aFolder, std::string_view aPath )
{
    if( aPath.find( '\\' ) != std::string_view::npos )
        return {};

    if( aFolder.empty() )
        return aPath;

    // The size test makes the index valid, and the "/" test keeps "srcs/a.c" out of the folder
    // "src".
    if( aPath.size() > aFolder.size() && aPath.starts_with( aFolder )
        && aPath[aFolder.size()] == '/' )
        return aPath.substr( aFolder.size() + 1 );

    return {};
}


std::string ZvrPathInFolder( const std::string& aFolder, const std::string& aPath )
{
    return std::string( ZvrPathInFolderView( aFolder, aPath ) );
}


// The file must lie directly in the workspace folder, and both comparisons respect case.
bool ZvrIsProjectFile( const std::string& aWorkspaceFolder, const std::string& aPath )
{
    return std::string_view( aPath ).ends_with( ".ostrel_pro" )
           && ZvrParentFolderView( aPath ) == aWorkspaceFolder;
}


// Joins a workspace-relative path, which may climb, to the workspace's folder in the repository.
// From "hw/board", "../lib/a" climbs once to "hw" and gives "hw/lib/a". No value means the path
// was refused, which differs from an empty string.
std::optional<std::string> ZvrRepositoryPath( const std::string& aWorkspaceFolder,
                                              const std::string& aRelative )
{
    std::string_view rest = aRelative;
    size_t           climbs = 0;

    while( rest.starts_with( "../" ) )
    {
        rest.remove_prefix( 3 );
        ++climbs;
    }

    // A last ".." has no slash for the loop to match: "../.." loses one "../" there and is counted
    // to two here.
    if( rest == ".." )
    {
        rest = {};
        ++climbs;
    }

    // Climbs count only at the front; a later one, as in "a/../b", is refused here.
    if( !rest.empty() && !ZvrIsSafeRelativePath( std::string( rest ) ) )
        return std::nullopt;

    if( rest.empty() && climbs == 0 )
        return std::nullopt;

    std::string base = aWorkspaceFolder;

    for( size_t i = 0; i < climbs; ++i )
    {
        if( base.empty() )
            return std::string();

        base = ZvrParentFolder( base );
    }

    if( rest.empty() )
        return std::string();

    // An empty base is the repository's top, where a joining "/" would make the path absolute.
    return base.empty() ? std::string( rest ) : base + "/" + std::string( rest );
}
