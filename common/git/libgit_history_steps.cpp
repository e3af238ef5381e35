/*
 * Finds local changes that an incoming tree would overwrite, and takes a repository out of a
 * merge-kind rebase. The clash check gathers the status paths under keys that may ignore letter
 * case, then looks up each path that differs between the two trees. The abort reads its state
 * files, settles on a target commit, forces the files to it, repoints HEAD and rewrites the index.
 * It clears the rebase state last, so a failure on the way leaves that state on disk for another
 * try.
 */
#include "common/git/libgit_history_steps.h"

#include <filesystem>
#include <map>
#include <set>

#include <git2/sys/errors.h>

#include "common/git/libgit_primitives.h"
#include "common/git/libgit_shared_steps.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"

namespace VEGIT
{

namespace
{

// The folder libgit2 and the git command line keep a merge-kind rebase in.
constexpr const char* REBASE_MERGE_FOLDER = "rebase-merge/";

// Decides between the two kinds of abort: a "head-name" that starts with this is a branch to
// return to, and any other text means a detached HEAD.
constexpr const char* HEADS_PREFIX = "refs/heads/";


// An unset key counts as false, not as a failure. On other errors aIgnoreCase keeps its value.
bool readIgnoreCase( git_repository* aRepo, bool& aIgnoreCase )
{
    OWNED_HANDLE<git_config> config;

    if( Fill( config, git_repository_config_snapshot, aRepo ) < 0 )
        return false;

    int       value = 0;
    const int rc = git_config_get_bool( &value, config.get(), "core.ignorecase" );

    if( rc < 0 && rc != GIT_ENOTFOUND )
        return false;

    // Looking up an unset key leaves an error text behind, which a later reader of the last error
    // would take for its own.
    git_error_clear();
    aIgnoreCase = rc == 0 && value;
    return true;
}


// One line of a rebase's state file, without its line end.
bool readStateLine( const std::string& aFolder, const char* aName, std::string& aLine )
{
    if( !ReadFileBytes( wxString::FromUTF8( aFolder + aName ), aLine ) )
        return false;

    // Handles both kinds of line end: "abc\r\n" becomes "abc".
    while( !aLine.empty() && ( aLine.back() == '\n' || aLine.back() == '\r' ) )
        aLine.pop_back();

    // An empty file counts as unreadable, so a caller that gets true has text to work with.
    return !aLine.empty();
}


// Puts the text where libgit2 keeps its own, so callers fetch it the same way for both kinds of
// failure.
int rebaseFailure( int aCode, const char* aText )
{
    git_error_set_str( GIT_ERROR_REBASE, aText );
    return aCode;
}


// The commit the rebase returns to: what its branch holds now (a branch
// that is gone meanwhile is made again where the rebase found it), or, for
// a detached HEAD, the commit the rebase started from.
int returnTarget( git_repository* aRepo, const std::string& aHeadName, const git_oid& aOrigHead,
                  git_oid& aTarget )
{
    git_oid_cpy( &aTarget, &aOrigHead );

    if( aHeadName.rfind( HEADS_PREFIX, 0 ) != 0 )
        return 0;

    const int rc = git_reference_name_to_id( &aTarget, aRepo, aHeadName.c_str() );

    if( rc != GIT_ENOTFOUND )
        return rc;

    // Set again so that the result does not depend on what the failed lookup did to aTarget.
    git_oid_cpy( &aTarget, &aOrigHead );
    git_reference* raw = nullptr;
    // The 0 forbids overwriting: if another program makes the branch in the meantime, this fails
    // instead of moving it.
    const int      created = git_reference_create( &raw, aRepo, aHeadName.c_str(), &aOrigHead, 0,
                                                   "rebase: aborting" );
    git_reference_free( raw );
    return created;
}

} // namespace


// aClashes is touched only after everything has been read, so a false return leaves it as it was.
bool collectLocalChangeClashes( git_repository* aRepo, git_tree* aBase, git_tree* aIncoming,
                                std::vector<wxString>& aClashes )
{
    // No flags are set. A null pointer instead would bring in libgit2's defaults, which list
    // untracked and ignored files too.
    git_status_options            options = GIT_STATUS_OPTIONS_INIT;
    OWNED_HANDLE<git_status_list> status;

    if( Fill( status, git_status_list_new, aRepo, &options ) < 0 )
        return false;

    bool ignoreCase = false;

    if( !readIgnoreCase( aRepo, ignoreCase ) )
        return false;

    // With ignoreCase, "Lib/A.txt" and "lib/a.txt" both get the key "lib/a.txt".
    auto keyOf = [&]( const char* aPath ) {
        const wxString path = wxString::FromUTF8( aPath );
        return ignoreCase ? path.Lower() : path;
    };

    // The first path seen for a key is the one the user is shown.
    std::map<wxString, std::string> local;
    const size_t                    count = git_status_list_entrycount( status.get() );

    for( size_t i = 0; i < count; ++i )
    {
        const git_status_entry* entry = git_status_byindex( status.get(), i );

        // A file that was staged and then edited again has both sides; a side without a difference
        // is null.
        for( const git_diff_delta* side : { entry->head_to_index, entry->index_to_workdir } )
        {
            if( !side )
                continue;

            for( const char* path : { side->old_file.path, side->new_file.path } )
            {
                if( path )
                    local.emplace( keyOf( path ), path );
            }
        }
    }

    if( local.empty() )
        return true;

    std::set<std::string> changed;

    if( !pathsChangedBetween( aRepo, aBase, aIncoming, changed ) )
        return false;

    // If the incoming tree drops "A.txt" and adds "a.txt", both can find the same local path; the
    // set reports it once, in its local spelling.
    std::set<std::string> clashes;

    for( const std::string& path : changed )
    {
        if( auto found = local.find( keyOf( path.c_str() ) ); found != local.end() )
            clashes.insert( found->second );
    }

    for( const std::string& path : clashes )
        aClashes.push_back( wxString::FromUTF8( path ) );

    return true;
}


int abortRebase( git_repository* aRepo )
{
    // git_repository_path ends with a slash, so the folder name can follow directly.
    const std::string folder = std::string( git_repository_path( aRepo ) ) + REBASE_MERGE_FOLDER;
    std::string       headName;
    std::string       origHeadText;
    git_oid           origHead;

    if( !readStateLine( folder, "head-name", headName )
        || !readStateLine( folder, "orig-head", origHeadText )
        || git_oid_fromstrn( &origHead, origHeadText.data(), origHeadText.size() ) < 0 )
    {
        return rebaseFailure( GIT_ENOTFOUND, "the state of the rebase cannot be read" );
    }

    // git keeps the changes it put aside before the rebase only in this
    // file; ending the rebase without putting them back would lose them.
    std::error_code error;

    // When the check itself fails, the stash is taken to exist, since a wrong "no" would cost the
    // user's changes.
    if( std::filesystem::exists( folder + "autostash", error ) || error )
    {
        return rebaseFailure( GIT_EEXISTS,
                              "the rebase holds local changes of its own that only the program "
                              "that started it puts back" );
    }

    git_oid target;

    if( int rc = returnTarget( aRepo, headName, origHead, target ); rc < 0 )
        return rc;

    OWNED_HANDLE<git_commit> commit;

    if( int rc = Fill( commit, git_commit_lookup, aRepo, &target ); rc < 0 )
        return rc;

    OWNED_HANDLE<git_tree> tree = commitTree( commit.get() );

    if( !tree )
        return -1;

    // As git's own abort: the files the rebase wrote go, whatever they hold.
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_FORCE;

    if( int rc = git_checkout_tree( aRepo, reinterpret_cast<git_object*>( tree.get() ), &options );
        rc < 0 )
    {
        return rc;
    }

    git_reference* rawHead = nullptr;
    // The 1 allows replacing the HEAD that exists already. The first form attaches it to the
    // branch, the second stores the commit id directly.
    const int      pointed =
            headName.rfind( HEADS_PREFIX, 0 ) == 0
                         ? git_reference_symbolic_create( &rawHead, aRepo, "HEAD", headName.c_str(), 1,
                                                          "rebase: aborting" )
                         : git_reference_create( &rawHead, aRepo, "HEAD", &target, 1,
                                                 "rebase: aborting" );
    git_reference_free( rawHead );

    if( pointed < 0 )
        return pointed;

    OWNED_HANDLE<git_index> index = currentIndex( aRepo );

    if( !index )
        return -1;

    // Replaces every entry, including conflict stages left by a stopped rebase step, but only in
    // memory until the write below.
    if( int rc = git_index_read_tree( index.get(), tree.get() ); rc < 0 )
        return rc;

    if( int rc = git_index_write( index.get() ); rc < 0 )
        return rc;

    // Must come last: it removes the folder whose files a repeated abort has to read.
    return git_repository_state_cleanup( aRepo );
}


OWNED_HANDLE<git_commit> headCommit( git_repository* aRepo )
{
    OWNED_HANDLE<git_commit> commit;

    if( FillObject( commit, git_revparse_single, aRepo, "HEAD^{commit}" ) < 0 )
        return nullptr;

    return commit;
}


// The cast is there because git_strarray holds plain char pointers; nothing may write through
// them.
std::vector<char*> pathPointers( const std::vector<std::string>& aPaths )
{
    std::vector<char*> pointers;

    for( const std::string& path : aPaths )
        pointers.push_back( const_cast<char*>( path.c_str() ) );

    return pointers;
}

} // namespace VEGIT
