#include "common/git/vegit_index_edit.h"

// Index rewrites that git and other tools can never see half-written.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include <git2/sys/errors.h>

#include "common/git/libgit_primitives.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"

namespace VEGIT
{

namespace fs = std::filesystem;

namespace
{

void setGitError( int aClass, const std::string& aText )
{
    git_error_set_str( aClass, aText.c_str() );
}


void setSystemError( int aErrno )
{
    setGitError( GIT_ERROR_OS, std::strerror( aErrno ) );
}


void removeQuietly( const fs::path& aPath )
{
    std::error_code ignored;
    fs::remove( aPath, ignored );
}

} // namespace


// git's own lock on a file: "<file>.lock", created exclusively, which every
// git writer of that file respects. The lock file is removed again unless it
// has been moved over the file.
class INDEX_LOCK_FILE
{
public:
    explicit INDEX_LOCK_FILE( const fs::path& aTarget ) :
            m_target( aTarget ),
            m_lockPath( aTarget.string() + ".lock" )
    {
        m_fd = ::open( m_lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600 );

        if( m_fd >= 0 )
            return;

        if( errno == EEXIST )
        {
            m_errorCode = GIT_ELOCKED;
            setGitError( GIT_ERROR_OS, "cannot create the lock file" );
        }
        else
        {
            m_errorCode = -1;
            setGitError( GIT_ERROR_FILESYSTEM, "cannot create the lock file" );
        }
    }

    ~INDEX_LOCK_FILE() { Finish(); }

    INDEX_LOCK_FILE( const INDEX_LOCK_FILE& ) = delete;
    INDEX_LOCK_FILE& operator=( const INDEX_LOCK_FILE& ) = delete;

    // 0 when the lock file was created, -14 when it existed, -1 otherwise.
    int ErrorCode() const { return m_errorCode; }

    // Moves the finished file into place: first onto the lock path, then the
    // lock onto the target, as git itself commits a lock.
    int Commit( const fs::path& aScratch )
    {
        if( m_errorCode != 0 || m_committed )
        {
            setGitError( GIT_ERROR_INVALID, "the lock is not held" );
            return -1;
        }

        closeFd();

        if( std::rename( aScratch.c_str(), m_lockPath.c_str() ) != 0
            || std::rename( m_lockPath.c_str(), m_target.c_str() ) != 0 )
        {
            setSystemError( errno );
            return -1;
        }

        m_committed = true;
        return 0;
    }

    // Closes the lock file and removes it unless it was committed; a lock
    // this object did not create is never touched.
    void Finish()
    {
        closeFd();

        if( m_errorCode == 0 && !m_committed && !m_finished )
            removeQuietly( m_lockPath );

        m_finished = true;
    }

private:
    void closeFd()
    {
        if( m_fd >= 0 )
            ::close( m_fd );

        m_fd = -1;
    }

    fs::path m_target;
    fs::path m_lockPath;
    int      m_fd = -1;
    int      m_errorCode = 0;
    bool     m_committed = false;
    bool     m_finished = false;
};


namespace
{

// Prepares the scratch file as a copy of the index (or as nothing when there
// is no index yet) and reads the index's time. 0 or -1 with the git error set.
int prepareScratch( const fs::path& aIndex, const fs::path& aScratch,
                    std::optional<int64_t>& aIndexSeconds )
{
    // Only the holder of git's index lock writes the scratch, so a lock of
    // the scratch's own is what a killed run left; it would refuse every
    // later write of the scratch.
    removeQuietly( aScratch.string() + ".lock" );

    struct stat status;

    if( ::stat( aIndex.c_str(), &status ) != 0 )
    {
        const int statErrno = errno;

        // A scratch left by an earlier run must not become the new index.
        removeQuietly( aScratch );

        if( statErrno != ENOENT )
        {
            setSystemError( statErrno );
            return -1;
        }

        return 0;
    }

    aIndexSeconds = static_cast<int64_t>( status.st_mtime );

    std::error_code ec;
    fs::copy_file( aIndex, aScratch, fs::copy_options::overwrite_existing, ec );

    if( ec )
    {
        setGitError( GIT_ERROR_OS, ec.message() );
        removeQuietly( aScratch );
        return -1;
    }

    return 0;
}


// The scratch index object of the last successful rewrite, with the bytes
// it wrote. Parsing a large index costs far more than reading and comparing
// its bytes, so the next rewrite of the same index starts from this object
// whenever the index file still holds exactly those bytes. One slot for the
// whole process: an edit takes the object out and only a committed rewrite
// puts one back, so no two edits ever share it.
class WARM_SCRATCH
{
public:
    // The kept object when `aScratchBytes` are the bytes it wrote for
    // `aTarget`, null otherwise; the slot is empty afterwards either way.
    OWNED_HANDLE<git_index> Take( const fs::path& aTarget, const std::string& aScratchBytes )
    {
        std::lock_guard         lock( m_mutex );
        OWNED_HANDLE<git_index> index = std::move( m_index );
        std::string             bytes = std::move( m_bytes );
        m_bytes.clear();

        if( index && m_target == aTarget && bytes == aScratchBytes )
            return index;

        return nullptr;
    }

    void Keep( const fs::path& aTarget, OWNED_HANDLE<git_index> aIndex, std::string aBytes )
    {
        std::lock_guard lock( m_mutex );
        m_target = aTarget;
        m_index = std::move( aIndex );
        m_bytes = std::move( aBytes );
    }

    // Not destroyed at exit: libgit2 may be shut down by then.
    static WARM_SCRATCH& Instance()
    {
        static WARM_SCRATCH* instance = new WARM_SCRATCH;
        return *instance;
    }

private:
    std::mutex              m_mutex;
    fs::path                m_target;
    OWNED_HANDLE<git_index> m_index;
    std::string             m_bytes;
};


// The scratch as an index object: the kept one when the scratch copy holds
// the very bytes that object wrote, else a fresh parse of the copy.
int openScratch( OWNED_HANDLE<git_index>& aIndex, const fs::path& aTarget,
                 const fs::path& aScratch )
{
    std::string bytes;

    if( !ReadFile( aScratch.string(), bytes ) )
        aIndex = WARM_SCRATCH::Instance().Take( aTarget, bytes );

    if( aIndex )
        return 0;

    return Fill( aIndex, git_index_open, aScratch.c_str() );
}


// An open scratch index and what has to happen once it is done with, on
// every way out, also when the edit raises: the scratch goes, a lock that
// was not committed goes, and the repository's own index object must not
// keep serving what it read before the rewrite (or before a failed one).
struct SCRATCH_EDIT
{
    ~SCRATCH_EDIT()
    {
        scratchIndex.reset();
        removeQuietly( scratch );
        lock.Finish();
        git_index_read( repoIndex, 1 );
    }

    OWNED_HANDLE<git_index> scratchIndex;
    const fs::path&         scratch;
    INDEX_LOCK_FILE&        lock;
    git_index*              repoIndex;
};


int editAndWrite( git_index* aScratchIndex, const std::function<int( git_index* )>& aEdit,
                  const std::optional<int64_t>& aIndexSeconds )
{
    if( int rc = aEdit( aScratchIndex ); rc != 0 )
        return rc;

    if( aIndexSeconds )
    {
        if( int rc = SmudgeRacyEntries( aScratchIndex, *aIndexSeconds ); rc != 0 )
            return rc;
    }

    return git_index_write( aScratchIndex );
}

} // namespace


int EditIndexUnderLock( git_repository* aRepo, const std::function<int( git_index* )>& aEdit )
{
    if( !aRepo )
        return GIT_EINVALIDSPEC;

    OWNED_HANDLE<git_index> repoIndex;

    if( int rc = Fill( repoIndex, git_repository_index, aRepo ); rc != 0 )
        return rc;

    const char* indexPath = git_index_path( repoIndex.get() );

    if( !indexPath )
        return GIT_ENOTFOUND;

    const fs::path  target( indexPath );
    INDEX_LOCK_FILE lock( target );

    if( lock.ErrorCode() != 0 )
        return lock.ErrorCode();

    const fs::path         scratch( target.string() + ".ostrel-new" );
    std::optional<int64_t> indexSeconds;

    if( prepareScratch( target, scratch, indexSeconds ) != 0 )
        return -1;

    OWNED_HANDLE<git_index> scratchIndex;

    if( int rc = openScratch( scratchIndex, target, scratch ); rc != 0 )
    {
        removeQuietly( scratch );
        return rc;
    }

    SCRATCH_EDIT edit{ std::move( scratchIndex ), scratch, lock, repoIndex.get() };
    int          result = editAndWrite( edit.scratchIndex.get(), aEdit, indexSeconds );
    std::string  written;

    // The object is kept only with the bytes it wrote, read back before
    // they become the index.
    const bool keep = result == 0 && !ReadFile( scratch.string(), written );

    if( result == 0 )
        result = lock.Commit( scratch );

    if( result == 0 && keep )
        WARM_SCRATCH::Instance().Keep( target, std::move( edit.scratchIndex ),
                                       std::move( written ) );

    return result;
}


int SmudgeRacyEntries( git_index* aIndex, int64_t aIndexSeconds )
{
    struct RACY_ENTRY
    {
        git_index_entry entry;
        std::string     path;
    };

    std::vector<RACY_ENTRY> racy;
    const size_t            count = git_index_entrycount( aIndex );

    for( size_t i = 0; i < count; ++i )
    {
        const git_index_entry* entry = git_index_get_byindex( aIndex, i );

        if( !entry || GIT_INDEX_ENTRY_STAGE( entry ) != 0 || entry->mode == GIT_FILEMODE_COMMIT )
            continue;

        if( static_cast<int32_t>( entry->mtime.seconds ) < aIndexSeconds )
            continue;

        racy.push_back( { *entry, entry->path } );
    }

    // The paths are owned here: re-adding replaces the entries they came from.
    for( RACY_ENTRY& item : racy )
    {
        item.entry.path = item.path.c_str();
        item.entry.file_size = 0;
        item.entry.mtime.seconds = 0;
        item.entry.mtime.nanoseconds = 0;

        if( int rc = git_index_add( aIndex, &item.entry ); rc != 0 )
            return rc;
    }

    return 0;
}

} // namespace VEGIT
