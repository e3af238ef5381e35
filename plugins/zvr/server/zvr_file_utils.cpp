#include "plugins/zvr/server/zvr_file_utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugins/zvr/server/zvr_trace.h"

namespace fs = std::filesystem;

namespace
{

constexpr size_t MAX_WRITE_PIECE = 1048576;
constexpr int    MOVE_ATTEMPTS = 10;
constexpr auto   MOVE_RETRY_DELAY = std::chrono::milliseconds( 50 );

std::atomic<int> g_folderFlushFailure{ 0 };

std::error_code lastError()
{
    return std::error_code( errno, std::system_category() );
}

} // namespace

ZVR_FILE_LOCK::ZVR_FILE_LOCK( const fs::path& path, bool wait )
{
    m_fd = ::open( path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666 );
    if( m_fd < 0 )
        return;

    // flock locks belong to the open file description, so a second object of
    // this process conflicts with the first just as another process does.
    const int operation = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
    int       rc;
    do
    {
        rc = ::flock( m_fd, operation );
    } while( rc != 0 && errno == EINTR );

    m_locked = rc == 0;
    m_busy = rc != 0 && errno == EWOULDBLOCK;
}

ZVR_FILE_LOCK::~ZVR_FILE_LOCK()
{
    if( m_fd < 0 )
        return;
    if( m_locked )
        ::flock( m_fd, LOCK_UN );
    ::close( m_fd );
}

std::optional<std::string> ZvrReadFile( const fs::path& path )
{
    // Opened without waiting: a FIFO would otherwise hold the open until some
    // writer came, and a device may never end. Only a regular file is read.
    const int fd = ::open( path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK );
    if( fd < 0 )
        return std::nullopt;

    std::string bytes;
    struct stat st
    {};
    if( ::fstat( fd, &st ) != 0 || !S_ISREG( st.st_mode ) )
    {
        ::close( fd );
        return std::nullopt;
    }
    bytes.reserve( static_cast<size_t>( st.st_size ) );

    char buffer[65536];
    for( ;; )
    {
        const ssize_t n = ::read( fd, buffer, sizeof buffer );
        if( n > 0 )
        {
            bytes.append( buffer, static_cast<size_t>( n ) );
        }
        else if( n == 0 )
        {
            break;
        }
        else if( errno != EINTR )
        {
            ::close( fd );
            return std::nullopt;
        }
    }
    ::close( fd );
    return bytes;
}

namespace
{

uint64_t nextRandom()
{
    thread_local std::mt19937_64 engine{ std::random_device{}() };
    return engine();
}

std::error_code writeAll( int fd, const std::string& bytes )
{
    size_t written = 0;
    while( written < bytes.size() )
    {
        const size_t  piece = std::min( MAX_WRITE_PIECE, bytes.size() - written );
        const ssize_t n = ::write( fd, bytes.data() + written, piece );
        if( n < 0 && errno == EINTR )
            continue;
        if( n < 0 )
            return lastError();
        if( n == 0 )
            return std::make_error_code( std::errc::io_error );
        written += static_cast<size_t>( n );
    }
    return {};
}

// Writes, flushes and closes the temporary file; the descriptor is closed in
// every case.
std::error_code fillTemporary( int fd, const std::string& bytes, bool flush = true )
{
    std::error_code error = writeAll( fd, bytes );
    if( !error && flush && ::fsync( fd ) != 0 )
        error = lastError();
    if( ::close( fd ) != 0 && !error )
        error = lastError();
    return error;
}

// A replaced file keeps its access rights, as a reader of the old file expects.
void copyAccessRights( const struct stat& target, int fd )
{
    (void)::fchmod( fd, target.st_mode & 07777 );
    (void)::fchown( fd, target.st_uid, target.st_gid );
}

// Git gives a file it checks out as executable the execute bit wherever the
// read bit is, and takes every execute bit from one that is not.
mode_t withExecuteBits( mode_t aMode, bool aExecutable )
{
    const mode_t permissions = aMode & 07777;
    return aExecutable ? permissions | ( ( permissions & 0444 ) >> 2 ) : permissions & ~0111;
}

// The rights of the file that replaces `target` (none for a new file), with
// the execute bits `executable` asks for. A change of owner to the one the
// file already has, of a file without set-id bits, changes nothing, and the
// mode is set once and only when it differs: most replaced files take two
// system calls fewer.
void setAccessRights( int fd, const struct stat* target, std::optional<bool> executable )
{
    struct stat made
    {};
    const bool known = ::fstat( fd, &made ) == 0;

    if( target
        && ( !known || target->st_uid != made.st_uid || target->st_gid != made.st_gid
             || ( target->st_mode & ( S_ISUID | S_ISGID ) ) != 0 ) )
    {
        copyAccessRights( *target, fd );

        if( executable && ::fstat( fd, &made ) == 0 )
            (void)::fchmod( fd, withExecuteBits( made.st_mode, *executable ) );

        return;
    }

    if( !known )
        return;

    const mode_t base = target ? target->st_mode & 07777 : made.st_mode & 07777;
    const mode_t wanted = executable ? withExecuteBits( base, *executable ) : base;

    if( wanted != ( made.st_mode & 07777 ) )
        (void)::fchmod( fd, wanted );
}

// Makes the rename durable: the folder entry is flushed like the file was.
std::error_code flushFolder( const fs::path& folder )
{
    if( const int injected = g_folderFlushFailure.load() )
        return std::error_code( injected, std::system_category() );

    const int fd =
            ::open( folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC );
    if( fd < 0 )
        return lastError();
    std::error_code error;
    // Some file systems cannot flush a folder; that is no failure of the replace.
    if( ::fsync( fd ) != 0 && errno != EINVAL && errno != ENOTSUP )
        error = lastError();
    ::close( fd );
    return error;
}

bool isTransientMoveError( int error )
{
    return error == EBUSY || error == ETXTBSY;
}

std::error_code replaceFile( const fs::path& temporary, const fs::path& target, bool flush = true )
{
    for( int attempt = 1;; ++attempt )
    {
        if( ::rename( temporary.c_str(), target.c_str() ) == 0 )
        {
            // Readers see the new contents from here on, and the caller acts on
            // them (the journal runs a request once its intent is in place).
            // An unflushed folder only makes the move less sure to outlive a
            // crash of the machine; calling the write failed would be wrong.
            if( !flush )
                return {};
            if( std::error_code error = flushFolder( target.parent_path() ) )
                ZvrTrace( "%s was replaced, but its folder could not be flushed to disk: %s",
                          target.c_str(), error.message().c_str() );
            return {};
        }
        const int error = errno;
        if( !isTransientMoveError( error ) )
            return std::error_code( error, std::system_category() );
        std::this_thread::sleep_for( MOVE_RETRY_DELAY );
        if( attempt == MOVE_ATTEMPTS )
            return std::error_code( error, std::system_category() );
    }
}

std::error_code writeFileAtomic( const fs::path& path, const std::string& bytes,
                                 const std::function<bool()>& check, unsigned mode,
                                 std::optional<bool> executable = std::nullopt, bool flush = true )
{
    const uint64_t random = nextRandom();

    struct stat target
    {};
    const bool existed = ::stat( path.c_str(), &target ) == 0;

    fs::path temporary = path;
    temporary.replace_filename( ".ostrel-zvr-" + std::to_string( random ) + ".tmp" );

    const int fd = ::open( temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           static_cast<mode_t>( mode & 07777 ) );
    if( fd < 0 )
    {
        if( errno == EEXIST )
            return std::make_error_code( std::errc::file_exists );
        return lastError();
    }
    setAccessRights( fd, existed ? &target : nullptr, executable );

    if( std::error_code error = fillTemporary( fd, bytes, flush ) )
    {
        ::unlink( temporary.c_str() );
        return error;
    }
    if( check && !check() )
    {
        ::unlink( temporary.c_str() );
        return std::make_error_code( std::errc::operation_canceled );
    }
    std::error_code error = replaceFile( temporary, path, flush );
    if( error )
        ::unlink( temporary.c_str() );
    return error;
}

} // namespace

std::error_code ZvrWriteFileAtomic( const fs::path& path, const std::string& bytes, unsigned mode )
{
    return writeFileAtomic( path, bytes, {}, mode );
}

std::error_code ZvrWriteFileAtomicChecked( const fs::path& path, const std::string& bytes,
                                           const std::function<bool()>& stillValid, unsigned mode )
{
    return writeFileAtomic( path, bytes, stillValid, mode );
}

std::error_code ZvrWriteFileAtomicUnflushed( const fs::path& path, const std::string& bytes,
                                             bool executable )
{
    return writeFileAtomic( path, bytes, {}, 0666, executable, false );
}

std::error_code ZvrWriteLinkAtomic( const fs::path& path, const std::string& target )
{
    fs::path temporary = path;
    temporary.replace_filename( ".ostrel-zvr-" + std::to_string( nextRandom() ) + ".tmp" );

    if( ::symlink( target.c_str(), temporary.c_str() ) != 0 )
    {
        if( errno == EEXIST )
            return std::make_error_code( std::errc::file_exists );
        return lastError();
    }

    std::error_code error = replaceFile( temporary, path, false );
    if( error )
        ::unlink( temporary.c_str() );
    return error;
}

std::optional<std::string> ZvrReadLink( const fs::path& path )
{
    struct stat st
    {};
    if( ::lstat( path.c_str(), &st ) != 0 || !S_ISLNK( st.st_mode ) )
        return std::nullopt;

    std::string target( static_cast<size_t>( st.st_size ) + 1, '\0' );

    for( ;; )
    {
        const ssize_t n = ::readlink( path.c_str(), target.data(), target.size() );
        if( n < 0 )
            return std::nullopt;
        // A link that grew in between is read again with room to spare.
        if( static_cast<size_t>( n ) < target.size() )
        {
            target.resize( static_cast<size_t>( n ) );
            return target;
        }
        target.resize( target.size() * 2 );
    }
}

void ZvrInjectFolderFlushFailure( int error )
{
    g_folderFlushFailure.store( error );
}
