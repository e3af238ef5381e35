#include "plugins/zvr/git/libraries/zvr_library_scan.h"

#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/libraries/zvr_library_bytes.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "plugins/zvr/server/zvr_types.h"

namespace fs = std::filesystem;

namespace
{

// The back end is installed before anything is served; a missing one is a
// fault of the program, which the dispatcher answers as an internal error.
GIT_BACKEND& gitBackend()
{
    GIT_BACKEND* backend = GetGitBackend();

    if( !backend )
        throw std::logic_error( "no git back end is installed" );

    return *backend;
}


std::string_view leafOf( std::string_view aPath )
{
    const size_t slash = aPath.rfind( '/' );
    return slash == std::string_view::npos ? aPath : aPath.substr( slash + 1 );
}


// A link of a copy that stands where a library file or folder would.
bool linkWorthRecording( const std::string& aRelative )
{
    return isLibraryFile( aRelative ) || isFolderLibrary( aRelative );
}


bool isRegularFileMode( int32_t aMode )
{
    return aMode == GIT_FILEMODE_BLOB || aMode == GIT_FILEMODE_BLOB_EXECUTABLE;
}


constexpr const char* ATTRIBUTES_FILE = ".gitattributes";


// The tracked regular files of the working tree whose stat data shows them
// unchanged since git recorded them in the index, with the index's blob
// ids; empty when the index or the tree cannot be read. Git takes such a
// file for its index blob without reading it, and so may the scan where
// nothing converts the file on its way in or out. libgit2's diff makes the
// test as git does: an entry written in the same instant as the index
// (racily clean), or one whose stat data was forgotten, is compared by
// content. Entries git is told to trust without looking (assume-unchanged),
// to leave out of the tree (skip-worktree) or that only announce a file
// (intent-to-add) are left out. `aAttributes` tells whether the index holds
// an attribute file anywhere.
std::map<std::string, std::string> statCleanFiles( git_repository* aRepo, bool& aAttributes )
{
    std::map<std::string, std::string> clean;
    VEGIT::OWNED_HANDLE<git_index>     index;

    aAttributes = false;

    if( VEGIT::Fill( index, git_repository_index, aRepo ) < 0 )
        return clean;

    if( git_index_read( index.get(), false ) < 0 )
        return clean;

    for( size_t i = 0, count = git_index_entrycount( index.get() ); i < count; ++i )
    {
        const git_index_entry* entry = git_index_get_byindex( index.get(), i );

        if( entry && leafOf( entry->path ) == ATTRIBUTES_FILE )
            aAttributes = true;
    }

    // Only the files that differ come out of the diff; every other tracked
    // entry is one the diff found unchanged. Asking for the unchanged ones
    // too made a record of each of the thousands of files of a library.
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_SKIP_BINARY_CHECK;
    options.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;

    VEGIT::OWNED_HANDLE<git_diff> diff;

    if( VEGIT::Fill( diff, git_diff_index_to_workdir, aRepo, index.get(), &options ) < 0 )
        return clean;

    std::set<std::string_view> changed;

    for( size_t i = 0, count = git_diff_num_deltas( diff.get() ); i < count; ++i )
    {
        if( const git_diff_delta* delta = git_diff_get_delta( diff.get(), i ) )
        {
            changed.insert( delta->old_file.path );
            changed.insert( delta->new_file.path );
        }
    }

    constexpr uint16_t untrusted = GIT_INDEX_ENTRY_SKIP_WORKTREE | GIT_INDEX_ENTRY_INTENT_TO_ADD;

    for( size_t i = 0, count = git_index_entrycount( index.get() ); i < count; ++i )
    {
        const git_index_entry* entry = git_index_get_byindex( index.get(), i );

        if( entry && git_index_entry_stage( entry ) == 0 && isRegularFileMode( entry->mode )
            && !( entry->flags & GIT_INDEX_ENTRY_VALID ) && !( entry->flags_extended & untrusted )
            && !changed.contains( entry->path ) )
        {
            char id[GIT_OID_MAX_HEXSIZE + 1];
            clean.emplace_hint( clean.end(), entry->path,
                                git_oid_tostr( id, sizeof id, &entry->id ) );
        }
    }

    return clean;
}


// The entry's own type, a link not followed. The directory listing tells
// it on most file systems, and asking the system again for each of the
// thousands of entries of a library copy took longer than the rest of the
// walk; where the listing does not tell, the entry's status is read.
fs::file_type ownType( const fs::directory_entry& aEntry, std::error_code& aError )
{
    if( aEntry.is_symlink( aError ) )
        return fs::file_type::symlink;

    if( !aError && aEntry.is_directory( aError ) )
        return fs::file_type::directory;

    if( !aError && aEntry.is_regular_file( aError ) )
        return fs::file_type::regular;

    return aError ? fs::file_type::none : fs::file_type::unknown;
}


// The walk of one copy folder, then the reading of what it found. Files are
// read only once the whole walk has shown whether an attribute file may
// convert them.
class COPY_SCAN
{
public:
    COPY_SCAN( git_repository* aRepo, const fs::path& aRoot, bool aNamesOnly ) :
            m_repo( aRepo ),
            m_root( aRoot ),
            m_rootPrefix( ( aRoot / "" ).generic_string() ),
            m_namesOnly( aNamesOnly )
    {
    }

    // Walks the folder and everything below it that the scan may enter.
    void Walk( const fs::path& aFolder )
    {
        std::error_code                        ec;
        fs::recursive_directory_iterator       it( aFolder, fs::directory_options::none, ec );
        const fs::recursive_directory_iterator end;

        for( ; !ec && it != end; it.increment( ec ) )
        {
            if( !visit( it ) )
                return;
        }

        if( ec )
            failListing( ec );
    }

    // Checks each component of the subfolder without following links; false
    // when the walk must not start (a link on the way was recorded). Notes
    // an attribute file in the folders above it, which reaches its files
    // too.
    bool ReachesFolder( const std::string& aSubfolder )
    {
        std::string rel;
        size_t      from = 0;

        noteAttributesIn( m_root );

        while( from <= aSubfolder.size() )
        {
            const size_t slash = aSubfolder.find( '/', from );
            const size_t stop = slash == std::string::npos ? aSubfolder.size() : slash;

            rel = aSubfolder.substr( 0, stop );

            std::error_code       ec;
            const fs::file_status status = fs::symlink_status( m_root / rel, ec );

            if( fs::is_directory( status ) )
                noteAttributesIn( m_root / rel );

            if( fs::is_symlink( status ) )
            {
                if( linkWorthRecording( rel ) )
                    m_found.push_back( { rel, true } );

                return false;
            }

            from = stop + 1;
        }

        return true;
    }

    void Fail( const std::string& aReason )
    {
        m_content.fail( "cannot list " + rootText() + ": " + aReason );
    }

    // Records what the walk found, in the order it found it, reading each
    // library file unless only names are asked for; the first file that
    // does not read ends the record, as it would have ended the walk.
    CONTENT Take()
    {
        std::map<std::string, std::string> clean;

        if( !m_namesOnly && !m_sawAttributes && m_repo && storesFilesAsTheyAre( m_repo, m_root ) )
        {
            bool tracked = false;
            clean = statCleanFiles( m_repo, tracked );

            if( tracked )
                clean.clear();
        }

        for( const FOUND& found : m_found )
        {
            if( found.link )
                m_content.links.insert( found.path );
            else if( m_namesOnly )
                m_content.noteLibrary( found.path );
            else if( std::optional<std::string> text = committedForm( found.path, clean ) )
                m_content.addFile( found.path, std::move( *text ) );
            else
            {
                m_content.fail( "cannot read " + found.path );
                return std::move( m_content );
            }
        }

        if( !m_walkError.empty() )
            m_content.fail( m_walkError );

        return std::move( m_content );
    }

private:
    struct FOUND
    {
        std::string path;
        bool        link = false;
    };

    // False when the walk ends here.
    bool visit( fs::recursive_directory_iterator& aIt )
    {
        const fs::directory_entry& entry = *aIt;
        const std::string          name = entry.path().filename().native();

        // Hidden entries are passed over unread; a hidden folder is not
        // entered (for anything else the call does nothing).
        if( name.starts_with( '.' ) )
        {
            m_sawAttributes = m_sawAttributes || name == ATTRIBUTES_FILE;
            aIt.disable_recursion_pending();
            return true;
        }

        std::error_code     ec;
        const fs::file_type type = ownType( entry, ec );

        if( ec )
        {
            failListing( ec );
            return false;
        }

        const std::string rel = relativeOf( entry.path() );

        if( type == fs::file_type::symlink )
        {
            if( linkWorthRecording( rel ) )
                m_found.push_back( { rel, true } );

            return true;
        }

        if( type == fs::file_type::directory )
        {
            // Git does not look into a nested repository, so neither does
            // the scan: its files are no part of the library's tree.
            if( fs::exists( fs::symlink_status( entry.path() / ".git", ec ) ) )
                aIt.disable_recursion_pending();

            return true;
        }

        if( type == fs::file_type::regular && isLibraryFile( rel ) )
            m_found.push_back( { rel, false } );

        return true;
    }

    void noteAttributesIn( const fs::path& aFolder )
    {
        std::error_code ec;

        if( fs::symlink_status( aFolder / ATTRIBUTES_FILE, ec ).type() != fs::file_type::not_found )
            m_sawAttributes = true;
    }

    // A file git's stat test shows unchanged is its index blob, as nothing
    // converts it; any other is read and put through git's filters.
    std::optional<std::string> committedForm( const std::string&                        aRelative,
                                              const std::map<std::string, std::string>& aClean )
    {
        if( const auto it = aClean.find( aRelative ); it != aClean.end() )
        {
            if( std::optional<std::string> blob = gitBackend().ReadBlob( m_repo, it->second ) )
                return blob;
        }

        return readCommittedForm( m_repo, m_root, aRelative );
    }

    // The entry's path from the copy root with "/" separators; the walk
    // builds every path from the root, so it begins with the root's text.
    // Only the platform's own separators change: elsewhere a backslash is
    // part of a name.
    std::string relativeOf( const fs::path& aPath ) const
    {
        return aPath.generic_string().substr( m_rootPrefix.size() );
    }

    // Recorded after whatever the walk found before it.
    void failListing( const std::error_code& aError )
    {
        m_walkError = "cannot list " + rootText() + ": " + aError.message();
    }

    std::string rootText() const { return m_root.string(); }

    git_repository*    m_repo;
    fs::path           m_root;
    std::string        m_rootPrefix;
    bool               m_namesOnly;
    std::vector<FOUND> m_found;
    bool               m_sawAttributes = false;
    std::string        m_walkError;
    CONTENT            m_content;
};

} // namespace


CONTENT contentAt( git_repository* aRepo, const std::string& aCommitId, const std::string& aSubtree,
                   bool aNamesOnly )
{
    CONTENT content;

    if( aCommitId.empty() )
        return content;

    GIT_BACKEND& git = gitBackend();

    const int rc = git.WalkTree(
            aRepo, aCommitId, aSubtree, [&]( const VEGIT_TREE_ENTRY& aEntry ) -> VEGIT_WALK {
                if( leafOf( aEntry.path ).starts_with( '.' ) )
                    return aEntry.isTree ? VEGIT_WALK_SKIP : VEGIT_WALK_CONTINUE;

                if( aEntry.isTree || aEntry.mode == GIT_FILEMODE_COMMIT
                    || !isLibraryFile( aEntry.path ) )
                    return VEGIT_WALK_CONTINUE;

                if( aEntry.mode == GIT_FILEMODE_LINK )
                {
                    content.links.insert( aEntry.path );
                    return VEGIT_WALK_CONTINUE;
                }

                if( aNamesOnly )
                {
                    content.noteLibrary( aEntry.path );
                    return VEGIT_WALK_CONTINUE;
                }

                std::optional<std::string> bytes = git.ReadBlob( aRepo, aEntry.id );

                if( !bytes )
                {
                    content.fail( "cannot read " + aEntry.path + ": " + ZvrGitErrorText() );
                    return VEGIT_WALK_STOP;
                }

                content.addFile( aEntry.path, std::move( *bytes ) );

                return ZvrCurrentRequestCancelled() ? VEGIT_WALK_STOP : VEGIT_WALK_CONTINUE;
            } );

    // A failed read has recorded its own error first; a cancelled walk
    // records none, as the caller looks at cancellation itself.
    if( rc < 0 && !ZvrCurrentRequestCancelled() )
        content.fail( "cannot list the library repository: " + ZvrGitErrorText() );

    return content;
}


CONTENT copyContent( git_repository* aRepo, const fs::path& aRoot, bool aNamesOnly,
                     const std::string& aSubfolder )
{
    COPY_SCAN scan( aRepo, aRoot, aNamesOnly );

    if( aSubfolder.empty() )
    {
        scan.Walk( aRoot );
        return scan.Take();
    }

    // The subfolder comes from a member id of a request: it must stay inside
    // the copy, and a link on its way is not followed.
    if( !ZvrIsSafeWorkspacePath( aSubfolder ) || ZvrValidUtf8( aSubfolder ).empty() )
    {
        scan.Fail( "unsafe folder " + ZvrValidUtf8( aSubfolder ) );
        return scan.Take();
    }

    if( scan.ReachesFolder( aSubfolder ) )
        scan.Walk( aRoot / ZvrNativePath( aSubfolder ) );

    return scan.Take();
}


std::optional<std::string> readCommittedForm( git_repository* aRepo, const fs::path& aRoot,
                                              const std::string& aRelative )
{
    fs::path file;

    try
    {
        file = ZvrResolveInside( aRoot, aRelative, false );
    }
    catch( const std::invalid_argument& )
    {
        return std::nullopt; // a name that is not UTF-8 cannot be a member's
    }

    if( file.empty() )
        return std::nullopt;

    std::optional<std::string> bytes = ZvrReadFile( file );

    if( !bytes )
        return std::nullopt;

    return gitBackend().FilterText( aRepo, aRelative, *bytes, true );
}


CONTENT libraryContentAt( git_repository* aRepo, const std::string& aCommitId,
                          const std::string& aLibrary )
{
    CONTENT                         content;
    GIT_BACKEND&                    git = gitBackend();
    std::optional<VEGIT_TREE_ENTRY> entry = git.TreeEntryAt( aRepo, aCommitId, aLibrary );

    if( !entry )
        return content;

    if( !entry->isTree && isRegularFileMode( entry->mode ) )
    {
        if( !isSymbolLibraryFile( aLibrary ) || !isLibraryFile( aLibrary ) )
            return content;

        if( std::optional<std::string> bytes = git.ReadBlob( aRepo, entry->id ) )
            content.addFile( aLibrary, *bytes );
        else
            content.fail( "cannot read " + aLibrary + ": " + ZvrGitErrorText() );

        return content;
    }

    // A folder library whose member files would count: no segment of its
    // path hides it.
    if( entry->isTree && isFolderLibrary( aLibrary )
        && isLibraryFile( aLibrary + "/member" + memberFileEnding( aLibrary ) ) )
    {
        return contentAt( aRepo, aCommitId, aLibrary, false );
    }

    return content;
}


CONTENT memberContentAt( git_repository* aRepo, const std::string& aCommitId,
                         const std::string& aMemberId )
{
    CONTENT     content;
    std::string library;
    std::string name;

    if( !splitMemberId( aMemberId, library, name ) )
        return content;

    if( isSymbolFolder( library ) )
        return libraryContentAt( aRepo, aCommitId, library );

    GIT_BACKEND&                    git = gitBackend();
    const std::string               file = memberFilePath( library, name );
    std::optional<VEGIT_TREE_ENTRY> entry = git.TreeEntryAt( aRepo, aCommitId, file );

    if( !entry || entry->isTree || entry->mode == GIT_FILEMODE_COMMIT )
        return content;

    if( std::optional<std::string> bytes = git.ReadBlob( aRepo, entry->id ) )
        content.addFile( file, *bytes );

    return content;
}


veapi::workspace::WorkspaceError checkCopyLinks( const CONTENT& aLibrary, const CONTENT& aCopy )
{
    for( const std::string& link : aCopy.links )
    {
        bool kept = aLibrary.libraries.count( link ) > 0;

        for( auto it = aLibrary.files.begin(); !kept && it != aLibrary.files.end(); ++it )
            kept = isUnder( link, it->second );

        if( kept )
        {
            return ZvrError( veapi::workspace::CONFLICT,
                             link + " is a link in the copy, and links are not followed" );
        }
    }

    return ZvrOk();
}


veapi::workspace::WorkspaceError contentProblem( const std::vector<const CONTENT*>& aScans )
{
    for( const CONTENT* scan : aScans )
    {
        if( !scan->error.empty() )
            return ZvrError( veapi::workspace::INTERNAL_ERROR, scan->error );

        if( std::string duplicate = scan->duplicateText( "" ); !duplicate.empty() )
            return ZvrError( veapi::workspace::INTERNAL_ERROR, duplicate );
    }

    return ZvrOk();
}


std::map<std::string, std::string> unitBlobs( git_repository* aRepo, const std::string& aCommitId,
                                              const std::string& aUnit )
{
    std::map<std::string, std::string> blobs;
    GIT_BACKEND&                       git = gitBackend();

    if( isSymbolFolder( aUnit ) )
    {
        // Only files directly in the folder are its members, so nothing
        // below a subfolder can count.
        git.WalkTree( aRepo, aCommitId, aUnit, [&]( const VEGIT_TREE_ENTRY& aEntry ) -> VEGIT_WALK {
            if( aEntry.isTree )
                return VEGIT_WALK_SKIP;

            if( aEntry.mode != GIT_FILEMODE_COMMIT && aEntry.mode != GIT_FILEMODE_LINK
                && isLibraryFile( aEntry.path ) )
            {
                blobs[aEntry.path] = aEntry.id;
            }

            return VEGIT_WALK_CONTINUE;
        } );

        return blobs;
    }

    std::optional<VEGIT_TREE_ENTRY> entry = git.TreeEntryAt( aRepo, aCommitId, aUnit );

    if( entry && !entry->isTree && entry->mode != GIT_FILEMODE_LINK
        && entry->mode != GIT_FILEMODE_COMMIT )
        blobs[aUnit] = entry->id;

    return blobs;
}


std::optional<std::string> objectIdAt( git_repository* aRepo, const std::string& aCommitId,
                                       const std::string& aPath )
{
    std::optional<VEGIT_TREE_ENTRY> entry = gitBackend().TreeEntryAt( aRepo, aCommitId, aPath );

    if( !entry )
        return std::nullopt;

    return entry->id;
}


std::optional<std::string> fileAt( git_repository* aRepo, const std::string& aCommitId,
                                   const std::string& aPath )
{
    GIT_BACKEND&                    git = gitBackend();
    std::optional<VEGIT_TREE_ENTRY> entry = git.TreeEntryAt( aRepo, aCommitId, aPath );

    if( !entry || entry->isTree || entry->mode == GIT_FILEMODE_COMMIT )
        return std::nullopt;

    return git.ReadBlob( aRepo, entry->id );
}
