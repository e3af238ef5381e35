#include "plugins/zvr/git/libraries/zvr_library_bytes.h"

// Byte-exact library copies: whatever the user's git settings say about line
// endings, a copy's files hold exactly the committed bytes, and new member
// texts take the line ends of their committed versions.

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <git2.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_index_edit.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_request_context.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

namespace
{

constexpr const char* NO_ATTRIBUTES = ".git/ostrel-no-attributes";


bool isBare( git_repository* aRepo )
{
    return git_repository_is_bare( aRepo ) == 1;
}

} // namespace


int ZvrSetByteExactConfig( git_repository* aRepo )
{
    VEGIT::OWNED_HANDLE<git_config> config;

    if( const int rc = VEGIT::Fill( config, git_repository_config, aRepo ); rc < 0 )
        return rc;

    VEGIT::OWNED_HANDLE<git_config> local;

    if( const int rc =
                VEGIT::Fill( local, git_config_open_level, config.get(), GIT_CONFIG_LEVEL_LOCAL );
        rc < 0 )
    {
        return rc;
    }

    if( const int rc = git_config_set_bool( local.get(), "core.autocrlf", 0 ); rc < 0 )
        return rc;

    if( const int rc = git_config_set_string( local.get(), "core.eol", "lf" ); rc < 0 )
        return rc;

    if( !isBare( aRepo ) )
        return git_config_set_string( local.get(), "core.attributesfile", NO_ATTRIBUTES );

    return 0;
}


bool isByteExact( git_repository* aRepo )
{
    return readConfig( aRepo, "core.autocrlf" ) == "false"
           && readConfig( aRepo, "core.eol" ) == "lf"
           && ( isBare( aRepo ) || readConfig( aRepo, "core.attributesfile" ) == NO_ATTRIBUTES );
}


bool storesFilesAsTheyAre( git_repository* aRepo, const fs::path& aRoot )
{
    if( isBare( aRepo ) || !isByteExact( aRepo ) )
        return false;

    std::vector<fs::path> attributeFiles;

    // libgit2 takes a relative name of the global file from the program's
    // folder, and git from the top of the tree: either would do.
    attributeFiles.emplace_back( NO_ATTRIBUTES );
    attributeFiles.push_back( aRoot / NO_ATTRIBUTES );

    for( const char* folder : { git_repository_path( aRepo ), git_repository_commondir( aRepo ) } )
    {
        if( folder )
            attributeFiles.push_back( fs::path( folder ) / "info" / "attributes" );
    }

    git_buf                            rawSearch = GIT_BUF_INIT;
    const VEGIT::OWNED_HANDLE<git_buf> search( &rawSearch );

    if( git_libgit2_opts( GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, &rawSearch ) < 0 )
        return false;

    const std::string systemFolders( rawSearch.ptr ? rawSearch.ptr : "", rawSearch.size );

    for( size_t from = 0; from <= systemFolders.size(); )
    {
        const size_t stop = std::min( systemFolders.find( GIT_PATH_LIST_SEPARATOR, from ),
                                      systemFolders.size() );

        if( stop > from )
            attributeFiles.push_back( fs::path( systemFolders.substr( from, stop - from ) )
                                      / "gitattributes" );

        from = stop + 1;
    }

    for( const fs::path& file : attributeFiles )
    {
        std::error_code ec;

        // Anything there, or a name that cannot be looked at, may hold
        // attributes.
        if( fs::symlink_status( file, ec ).type() != fs::file_type::not_found )
            return false;
    }

    return true;
}


VEGIT_WALK restoreCommittedBytes( const VEGIT_TREE_ENTRY& aEntry, const COPY& aCopy,
                                  std::string& aError, std::vector<std::string>& aRestored )
{
    const VEGIT_WALK goOn = ZvrCurrentRequestCancelled() ? VEGIT_WALK_STOP : VEGIT_WALK_CONTINUE;

    if( aEntry.mode != GIT_FILEMODE_BLOB && aEntry.mode != GIT_FILEMODE_BLOB_EXECUTABLE )
        return goOn;

    git_repository* const            repo = aCopy.repository.get();
    const std::optional<std::string> committed = GetGitBackend()->ReadBlob( repo, aEntry.id );
    const std::optional<std::string> checkedOut =
            committed ? GetGitBackend()->FilterText( repo, aEntry.path, *committed, false )
                      : std::nullopt;

    if( !checkedOut )
    {
        aError = "Cannot read " + aEntry.path + " as checked out: " + ZvrGitErrorText();
        return VEGIT_WALK_STOP;
    }

    if( *checkedOut == *committed )
        return goOn;

    // Only real folders inside the copy lead to the file: a link, or a
    // library path through git's own folder, must not carry a write
    // anywhere else.
    fs::path file;

    try
    {
        file = ZvrResolveInside( aCopy.root, aEntry.path, false );
    }
    catch( const std::invalid_argument& )
    {
        // A name that is no UTF-8 cannot be named safely here; it stays.
        return goOn;
    }

    if( file.empty() )
        return goOn;

    const std::optional<std::string> present = ZvrReadFile( file );

    // Restored by an earlier walk that did not get as far as the settings.
    if( present == committed )
        aRestored.push_back( aEntry.path );

    if( present != checkedOut )
        return goOn;

    const std::error_code written = ZvrWriteFileAtomicChecked(
            file, *committed, [&] { return ZvrReadFile( file ) == checkedOut; },
            aEntry.mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0755 : 0644 );

    // A refused check means the user changed the file meanwhile: it stays.
    if( !written )
        aRestored.push_back( aEntry.path );
    else if( written != std::errc::operation_canceled )
    {
        aError = "Cannot write " + aEntry.path + " as committed: " + written.message();
        return VEGIT_WALK_STOP;
    }

    return goOn;
}


int ZvrForgetFileStats( git_repository* aRepo, const std::vector<std::string>& aPaths )
{
    if( aPaths.empty() )
        return 0;

    return VEGIT::EditIndexUnderLock( aRepo, [&]( git_index* aIndex ) {
        for( const std::string& path : aPaths )
        {
            const git_index_entry* entry = git_index_get_bypath( aIndex, path.c_str(), 0 );

            if( !entry )
                continue;

            // A size of 0 is what git itself gives an entry it cannot trust:
            // the file's content is compared again, which no stat can hide.
            git_index_entry forgotten = *entry;
            forgotten.file_size = 0;

            if( const int rc = git_index_add( aIndex, &forgotten ); rc < 0 )
                return rc;
        }

        return 0;
    } );
}


WorkspaceError COPY::keepCommittedBytes()
{
    if( isByteExact( repository.get() ) )
        return ZvrOk();

    std::string              error;
    std::vector<std::string> restored;
    int                      walked = 0;

    if( const std::optional<std::string> head = headId() )
    {
        walked = GetGitBackend()->WalkTree(
                repository.get(), *head, "", [&]( const VEGIT_TREE_ENTRY& aEntry ) {
                    return restoreCommittedBytes( aEntry, *this, error, restored );
                } );
    }

    if( !error.empty() )
        return ZvrError( veapi::workspace::INTERNAL_ERROR, error );

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    if( walked < 0 )
        return gitFailure( "cannot list the copy" );

    // The index still holds the sizes of the converted files, by which git
    // would take every restored file for a change of the user's, and a
    // later checkout would refuse to touch it.
    if( const int rc = ZvrForgetFileStats( repository.get(), restored ); rc == GIT_ELOCKED )
        return ZvrError( veapi::workspace::BUSY, "Another git operation is running; try again" );
    else if( rc != 0 )
        return gitFailure( "cannot refresh the copy's index" );

    // Written only after a whole walk: an interrupted one is walked again
    // at the next opening.
    if( ZvrSetByteExactConfig( repository.get() ) != 0 )
        return gitFailure( "cannot set the copy's line endings" );

    // libgit2 keeps the settings it read with the handle; a new one reads
    // the new settings.
    repository.reset( GetGitBackend()->OpenRepositoryAt( root.string() ) );

    if( !repository )
        return gitFailure( "cannot reopen the copy" );

    return ZvrOk();
}


void matchCommittedLineEndings( git_repository* aRepo, const std::string& aCommitId,
                                std::map<std::string, std::optional<std::string>>& aFiles )
{
    for( auto it = aFiles.begin(); it != aFiles.end(); )
    {
        const std::optional<VEGIT_TREE_ENTRY> entry =
                GetGitBackend()->TreeEntryAt( aRepo, aCommitId, it->first );
        const std::optional<std::string> committed =
                entry && !entry->isTree && entry->mode != GIT_FILEMODE_COMMIT
                        ? GetGitBackend()->ReadBlob( aRepo, entry->id )
                        : std::nullopt;
        std::optional<std::string>& text = it->second;

        if( text )
            text = normaliseLineEndings( *text, committed && endsLinesWithCrlf( *committed ) );

        it = text == committed ? aFiles.erase( it ) : std::next( it );
    }
}
