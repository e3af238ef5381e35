// The index entries of check-ins that could not be updated with their
// commit: a check-in killed after its commit, or one whose index another
// program held locked. Left so, the entry keeps the old content and git
// stages a revert of the check-in, which the user's next plain commit would
// make. Each check-in notes its path and base commit before committing; the
// note is forgotten once the entry follows the commit, and until then every
// later chance (the next start, recovery or check-in) tries to put it right.

#include <optional>
#include <sstream>
#include <vector>

#include <git2.h>
#include <sys/stat.h>

#include "common/git/libgit_primitives.h"
#include "common/git/vegit_index_edit.h"
#include "common/git/vegit_repo_lock.h"
#include "plugins/zvr/git/shared/zvr_git_repo.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/server/zvr_file_utils.h"

namespace fs = std::filesystem;
using VEGIT::Fill;
using VEGIT::OWNED_HANDLE;

namespace
{

constexpr const char* NOTES_FILE = "ostrel-zvr-checkin-index";
constexpr unsigned    NOTES_MODE = 0666;


// One noted check-in: the commit HEAD held before it ("" on an unborn
// branch) and the path. Stored one to a line as the commit id, a blank and
// the path's bytes in hexadecimal, so that no path can break the format.
struct CHECKIN_NOTE
{
    std::string base;
    std::string path;
};


std::string hexOf( const std::string& aBytes )
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string           hex;

    for( unsigned char byte : aBytes )
    {
        hex += HEX[byte >> 4];
        hex += HEX[byte & 0xf];
    }

    return hex;
}


std::optional<std::string> bytesOf( const std::string& aHex )
{
    if( aHex.size() % 2 )
        return std::nullopt;

    std::string bytes;

    for( size_t at = 0; at < aHex.size(); at += 2 )
    {
        const int high = std::stoi( aHex.substr( at, 1 ), nullptr, 16 );
        const int low = std::stoi( aHex.substr( at + 1, 1 ), nullptr, 16 );
        bytes += static_cast<char>( high * 16 + low );
    }

    return bytes;
}


fs::path notesPath( git_repository* aRepo )
{
    return fs::path( git_repository_path( aRepo ) ) / NOTES_FILE;
}


std::vector<CHECKIN_NOTE> readNotes( git_repository* aRepo )
{
    std::vector<CHECKIN_NOTE>        notes;
    const std::optional<std::string> bytes = ZvrReadFile( notesPath( aRepo ) );
    std::istringstream               lines( bytes.value_or( "" ) );

    for( std::string line; std::getline( lines, line ); )
    {
        const size_t blank = line.find( ' ' );

        if( blank == std::string::npos
            || line.find_first_not_of( "0123456789abcdef ", 0 ) != std::string::npos )
        {
            continue;
        }

        if( std::optional<std::string> path = bytesOf( line.substr( blank + 1 ) ) )
            notes.push_back( { line.substr( 0, blank ), *path } );
    }

    return notes;
}


bool writeNotes( git_repository* aRepo, const std::vector<CHECKIN_NOTE>& aNotes )
{
    std::error_code ec;

    if( aNotes.empty() )
    {
        fs::remove( notesPath( aRepo ), ec );
        return !ec;
    }

    std::string text;

    for( const CHECKIN_NOTE& note : aNotes )
        text += note.base + " " + hexOf( note.path ) + "\n";

    return !ZvrWriteFileAtomic( notesPath( aRepo ), text, NOTES_MODE );
}


// The mode and blob of the path in the commit's tree; none when the commit
// is empty or unreadable or has no file there.
struct VERSION
{
    uint32_t mode = 0;
    git_oid  id{};
};

std::optional<VERSION> versionIn( git_repository* aRepo, const std::string& aCommit,
                                  const std::string& aPath )
{
    git_oid                      id;
    OWNED_HANDLE<git_commit>     commit;
    OWNED_HANDLE<git_tree>       tree;
    OWNED_HANDLE<git_tree_entry> entry;

    if( aCommit.empty() || git_oid_fromstr( &id, aCommit.c_str() ) < 0
        || Fill( commit, git_commit_lookup, aRepo, &id ) < 0
        || Fill( tree, git_commit_tree, commit.get() ) < 0
        || Fill( entry, git_tree_entry_bypath, tree.get(), aPath.c_str() ) < 0 )
    {
        return std::nullopt;
    }

    return VERSION{ static_cast<uint32_t>( git_tree_entry_filemode( entry.get() ) ),
                    *git_tree_entry_id( entry.get() ) };
}


bool sameVersion( const std::optional<VERSION>& aOne, const std::optional<VERSION>& aOther )
{
    if( !aOne || !aOther )
        return !aOne && !aOther;

    return aOne->mode == aOther->mode && git_oid_equal( &aOne->id, &aOther->id );
}


bool entryHolds( const git_index_entry* aEntry, const std::optional<VERSION>& aVersion )
{
    if( !aEntry || !aVersion )
        return !aEntry && !aVersion;

    return aEntry->mode == aVersion->mode && git_oid_equal( &aEntry->id, &aVersion->id );
}


// The index entry of HEAD's version; with the working file's stat data when
// the file holds exactly that version, so that git need not read it again.
git_index_entry entryFor( git_repository* aRepo, const fs::path& aWorkingFolder,
                          const std::string& aPath, const VERSION& aVersion )
{
    git_index_entry entry{};
    entry.path = aPath.c_str();
    entry.mode = aVersion.mode;
    entry.id = aVersion.id;

    git_oid     onDisk;
    struct stat file
    {};

    if( git_repository_hashfile( &onDisk, aRepo, aPath.c_str(), GIT_OBJECT_BLOB, nullptr ) == 0
        && git_oid_equal( &onDisk, &aVersion.id )
        && ::lstat( ( aWorkingFolder / aPath ).c_str(), &file ) == 0 )
    {
        entry.ctime = { static_cast<int32_t>( file.st_ctim.tv_sec ),
                        static_cast<uint32_t>( file.st_ctim.tv_nsec ) };
        entry.mtime = { static_cast<int32_t>( file.st_mtim.tv_sec ),
                        static_cast<uint32_t>( file.st_mtim.tv_nsec ) };
        entry.dev = static_cast<uint32_t>( file.st_dev );
        entry.ino = static_cast<uint32_t>( file.st_ino );
        entry.uid = file.st_uid;
        entry.gid = file.st_gid;
        entry.file_size = static_cast<uint32_t>( file.st_size );
    }

    return entry;
}


// Settles one note: 0 when nothing is left to do for it, else the failure
// of the index rewrite (lock contention among them).
int settle( git_repository* aRepo, const fs::path& aWorkingFolder, const std::string& aHead,
            const CHECKIN_NOTE& aNote )
{
    // The commit was never made, or nothing of the path changed since.
    if( aHead.empty() || aHead == aNote.base )
        return 0;

    const std::optional<VERSION> before = versionIn( aRepo, aNote.base, aNote.path );
    const std::optional<VERSION> now = versionIn( aRepo, aHead, aNote.path );

    if( sameVersion( before, now ) )
        return 0;

    return VEGIT::EditIndexUnderLock( aRepo, [&]( git_index* aIndex ) {
        const git_index_entry* entry = git_index_get_bypath( aIndex, aNote.path.c_str(), 0 );

        // Only the check-in's own leftover is put right: an entry somebody
        // staged since is theirs.
        if( !entryHolds( entry, before ) )
            return 0;

        if( !now )
            return git_index_remove_bypath( aIndex, aNote.path.c_str() );

        const git_index_entry updated = entryFor( aRepo, aWorkingFolder, aNote.path, *now );
        return git_index_add( aIndex, &updated );
    } );
}

} // namespace


bool ZVR_GIT_REPO::NoteCheckinIndex( const std::string& aPath ) const
{
    if( !m_repository )
        return false;

    std::vector<CHECKIN_NOTE> notes = readNotes( m_repository.get() );
    notes.push_back( { HeadCommitId(), aPath } );
    return writeNotes( m_repository.get(), notes );
}


void ZVR_GIT_REPO::ForgetCheckinIndex( const std::string& aPath ) const
{
    if( !m_repository )
        return;

    std::vector<CHECKIN_NOTE> notes = readNotes( m_repository.get() );
    std::erase_if( notes, [&]( const CHECKIN_NOTE& aNote ) { return aNote.path == aPath; } );
    writeNotes( m_repository.get(), notes );
}


int ZVR_GIT_REPO::RepairCheckinIndex() const
{
    if( !m_repository )
        return 0;

    const std::vector<CHECKIN_NOTE> notes = readNotes( m_repository.get() );

    if( notes.empty() )
        return 0;

    const std::string         head = HeadCommitId();
    std::vector<CHECKIN_NOTE> unsettled;
    int                       result = 0;

    for( const CHECKIN_NOTE& note : notes )
    {
        if( int rc = settle( m_repository.get(), m_workingFolder, head, note ); rc != 0 )
        {
            unsettled.push_back( note );

            if( result == 0 )
                result = rc;
        }
    }

    writeNotes( m_repository.get(), unsettled );
    return result;
}


bool ZVR_GIT_REPO::CheckinIndexPending( const std::string& aPath ) const
{
    if( !m_repository )
        return false;

    for( const CHECKIN_NOTE& note : readNotes( m_repository.get() ) )
    {
        if( note.path == aPath )
            return true;
    }

    return false;
}


bool ZVR_GIT_REPO::IndexHoldsHeadVersion( const std::string& aPath ) const
{
    OWNED_HANDLE<git_index> index;

    if( !m_repository || Fill( index, git_repository_index, m_repository.get() ) < 0
        || git_index_read( index.get(), 0 ) < 0 )
    {
        return false;
    }

    return entryHolds( git_index_get_bypath( index.get(), aPath.c_str(), 0 ),
                       versionIn( m_repository.get(), HeadCommitId(), aPath ) );
}
