// Whether a clone's checkout may leave libgit2's filters out.
//
// libgit2 looks up the attributes of every file it checks out, once for each
// filter that has any (line ends, ident). Every lookup resolves the file's
// whole path through the file system (a readlink for each folder on the way)
// and examines the path again: in a clone of 5,000 small files that was ten
// readlinks and two stats a file, some 40% of the checkout. Where no file of
// attributes exists in any place libgit2 reads one, every file has none, so
// every file gets the filters of a file without attributes, and libgit2
// itself says which those are.

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_transport_internal.h"

namespace VEGIT
{

namespace
{

constexpr std::string_view ATTRIBUTES_FILE = ".gitattributes";


// Any case, as a file system that ignores case would open it.
bool isAttributesFile( std::string_view aPath )
{
    const size_t     slash = aPath.rfind( '/' );
    std::string_view name = slash == std::string_view::npos ? aPath : aPath.substr( slash + 1 );

    return std::equal( name.begin(), name.end(), ATTRIBUTES_FILE.begin(), ATTRIBUTES_FILE.end(),
                       []( char aOne, char aOther ) {
                           return std::tolower( static_cast<unsigned char>( aOne ) ) == aOther;
                       } );
}


// The folders of a list libgit2 answered with `aRc`. No value when it could
// not be read or holds a backslash, with which libgit2 escapes a separator
// inside a folder's name.
std::optional<std::vector<std::string>> folderList( int aRc, const git_buf& aList )
{
    const std::string list( aList.ptr ? aList.ptr : "", aRc == 0 ? aList.size : 0 );

    if( aRc != 0 || list.find( '\\' ) != std::string::npos )
        return std::nullopt;

    std::vector<std::string> folders;

    for( size_t from = 0; from <= list.size(); )
    {
        const size_t stop = std::min( list.find( GIT_PATH_LIST_SEPARATOR, from ), list.size() );

        if( stop > from )
            folders.push_back( list.substr( from, stop - from ) );

        from = stop + 1;
    }

    return folders;
}


std::optional<std::vector<std::string>> searchPath( git_config_level_t aLevel )
{
    git_buf                     list = GIT_BUF_INIT;
    const OWNED_HANDLE<git_buf> owner( &list );
    return folderList( git_libgit2_opts( GIT_OPT_GET_SEARCH_PATH, aLevel, &list ), list );
}


std::optional<std::vector<std::string>> homeFolders()
{
    git_buf                     list = GIT_BUF_INIT;
    const OWNED_HANDLE<git_buf> owner( &list );
    return folderList( git_libgit2_opts( GIT_OPT_GET_HOMEDIR, &list ), list );
}


// Whether a file of that name may be in one of the folders; true when they
// are not known.
bool mayBeInAny( const std::optional<std::vector<std::string>>& aFolders, const std::string& aName )
{
    return !aFolders
           || std::any_of( aFolders->begin(), aFolders->end(), [&]( const auto& aFolder ) {
                  return PathMayExist( aFolder + "/" + aName );
              } );
}


// The top folder ("") and every folder that holds one of the entries, each
// with its "/" at the end.
std::set<std::string> foldersOf( const std::vector<CHECKOUT_ENTRY>& aEntries )
{
    std::set<std::string> folders{ "" };

    for( const CHECKOUT_ENTRY& entry : aEntries )
    {
        const std::string& path = entry.path;

        // Up from the file's folder until one already seen.
        for( size_t slash = path.rfind( '/' ); slash != std::string::npos && slash > 0;
             slash = path.rfind( '/', slash - 1 ) )
        {
            if( !folders.insert( path.substr( 0, slash + 1 ) ).second )
                break;
        }
    }

    return folders;
}


// ".gitattributes" at the top of the working folder, in any folder a file of
// the checkout goes to, or anywhere in the index (a clone's is empty before
// its checkout).
bool workingAttributesMayExist( git_repository* aRepo, const std::vector<CHECKOUT_ENTRY>& aEntries )
{
    const char* workdir = git_repository_workdir( aRepo );

    if( !workdir )
        return true;

    for( const std::string& folder : foldersOf( aEntries ) )
    {
        if( PathMayExist( workdir + folder + std::string( ATTRIBUTES_FILE ) ) )
            return true;
    }

    OWNED_HANDLE<git_index> index;

    if( Fill( index, git_repository_index, aRepo ) < 0 )
    {
        git_error_clear();
        return true;
    }

    const size_t count = git_index_entrycount( index.get() );

    for( size_t i = 0; i < count; ++i )
    {
        if( isAttributesFile( git_index_get_byindex( index.get(), i )->path ) )
            return true;
    }

    return false;
}


// A file of attributes in the tree in a folder that holds one of the
// entries; true when a folder cannot be read.
bool treeAttributesMayExist( git_tree* aTree, const std::vector<CHECKOUT_ENTRY>& aEntries )
{
    for( const std::string& folder : foldersOf( aEntries ) )
    {
        OWNED_HANDLE<git_tree_entry> entry;
        OWNED_HANDLE<git_tree>       subtree;
        git_tree*                    listed = aTree;

        if( !folder.empty() )
        {
            const std::string path = folder.substr( 0, folder.size() - 1 );
            const int         found = Fill( entry, git_tree_entry_bypath, aTree, path.c_str() );

            // A folder the tree lacks holds no attributes.
            if( found == GIT_ENOTFOUND )
            {
                git_error_clear();
                continue;
            }

            if( found < 0 || git_tree_entry_type( entry.get() ) != GIT_OBJECT_TREE
                || Fill( subtree, git_tree_lookup, git_tree_owner( aTree ),
                         git_tree_entry_id( entry.get() ) )
                           < 0 )
            {
                git_error_clear();
                return true;
            }

            listed = subtree.get();
        }

        const size_t count = git_tree_entrycount( listed );

        for( size_t i = 0; i < count; ++i )
        {
            if( isAttributesFile( git_tree_entry_name( git_tree_entry_byindex( listed, i ) ) ) )
                return true;
        }
    }

    return false;
}


// info/attributes: libgit2 reads that of the common folder; both are looked at.
bool infoAttributesMayExist( git_repository* aRepo )
{
    for( const char* folder : { git_repository_path( aRepo ), git_repository_commondir( aRepo ) } )
    {
        if( !folder || PathMayExist( std::string( folder ) + "/info/attributes" ) )
            return true;
    }

    return false;
}


// The file core.attributesFile names, "~/" being the home folder and any
// other name taken as it is (relative to the process's folder), else
// "attributes" in git's folder of the user's settings: as libgit2 finds it.
bool userAttributesMayExist( git_repository* aRepo )
{
    OWNED_HANDLE<git_config>       config;
    OWNED_HANDLE<git_config_entry> entry;

    if( Fill( config, git_repository_config_snapshot, aRepo ) < 0 )
    {
        git_error_clear();
        return true;
    }

    const int rc = Fill( entry, git_config_get_entry, config.get(), "core.attributesFile" );

    if( rc < 0 )
        git_error_clear();

    if( rc == GIT_ENOTFOUND )
        return mayBeInAny( searchPath( GIT_CONFIG_LEVEL_XDG ), "attributes" );

    if( rc < 0 )
        return true;

    const std::string value = entry->value ? entry->value : "";

    if( value.starts_with( "~/" ) )
        return mayBeInAny( homeFolders(), value.substr( 2 ) );

    return PathMayExist( value );
}


// With no attributes anywhere, the filters a file gets depend only on the
// settings (core.autocrlf) and on what filters exist.
bool noFilterWithoutAttributes( git_repository* aRepo, const std::string& aPath )
{
    OWNED_HANDLE<git_filter_list> filters;

    if( Fill( filters, git_filter_list_load, aRepo, nullptr, aPath.c_str(), GIT_FILTER_TO_WORKTREE,
              GIT_FILTER_DEFAULT )
        < 0 )
    {
        git_error_clear();
        return false;
    }

    return !filters;
}

} // namespace


bool CheckoutFiltersChangeNothing( git_repository*                    aRepo,
                                   const std::vector<CHECKOUT_ENTRY>& aEntries )
{
    if( aEntries.empty() )
        return false;

    if( std::any_of( aEntries.begin(), aEntries.end(), []( const CHECKOUT_ENTRY& aEntry ) {
            return isAttributesFile( aEntry.path );
        } ) )
    {
        return false;
    }

    if( workingAttributesMayExist( aRepo, aEntries ) || infoAttributesMayExist( aRepo )
        || userAttributesMayExist( aRepo )
        || mayBeInAny( searchPath( GIT_CONFIG_LEVEL_SYSTEM ), "gitattributes" ) )
    {
        return false;
    }

    return noFilterWithoutAttributes( aRepo, aEntries.front().path );
}


bool CommitFiltersChangeNothing( git_repository* aRepo, git_tree* aTree,
                                 const std::vector<CHECKOUT_ENTRY>& aEntries )
{
    return aTree && !treeAttributesMayExist( aTree, aEntries )
           && CheckoutFiltersChangeNothing( aRepo, aEntries );
}

} // namespace VEGIT
