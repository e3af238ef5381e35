#include "common/git/vegit_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>
#include <wx/log.h>

#include "common/git/vegit_trace.h"

namespace VEGIT
{

namespace
{

// Tries for a temporary name before the folder is taken to be unusable.
constexpr int NAME_ATTEMPTS = 100;


std::error_code lastError()
{
    return std::error_code( errno, std::system_category() );
}


// One generator per thread, seeded once from the system's random source:
// reading that source for every name would cost a system call each time.
uint64_t nextRandom()
{
    thread_local std::mt19937_64 engine{ std::random_device{}() };
    return engine();
}


// open, made again when a signal interrupts it (a FIFO's open waits for
// the other end).
int openRetrying( const char* aPath, int aFlags, mode_t aMode = 0 )
{
    int fd;

    do
    {
        fd = ::open( aPath, aFlags | O_CLOEXEC, aMode );
    } while( fd < 0 && errno == EINTR );

    return fd;
}


// Opens a file under "<aPrefix>.<16 hexadecimal digits>.tmp" that did not
// exist before, so no other writer and no link lying in wait is ever used.
std::error_code createFresh( const std::string& aPrefix, mode_t aMode, int& aFd,
                             std::string& aPath )
{
    for( int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt )
    {
        char suffix[32];
        std::snprintf( suffix, sizeof( suffix ), ".%016llx.tmp",
                       static_cast<unsigned long long>( nextRandom() ) );
        aPath = aPrefix + suffix;
        aFd = openRetrying( aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, aMode );

        if( aFd >= 0 )
            return {};

        if( errno != EEXIST )
            break;
    }

    std::error_code error =
            errno == EEXIST ? std::make_error_code( std::errc::file_exists ) : lastError();
    aPath.clear();
    return error;
}


// Every byte, however many calls the kernel takes for them; a call
// interrupted by a signal is made again.
std::error_code writeAll( int aFd, std::string_view aBytes )
{
    size_t done = 0;

    while( done < aBytes.size() )
    {
        const ssize_t written = ::write( aFd, aBytes.data() + done, aBytes.size() - done );

        if( written < 0 && errno == EINTR )
            continue;

        if( written < 0 )
            return lastError();

        if( written == 0 )
            return std::make_error_code( std::errc::io_error );

        done += static_cast<size_t>( written );
    }

    return {};
}


// Writes, flushes when asked and closes; the descriptor is closed in every
// case. close is not repeated after EINTR: the descriptor is gone either way.
std::error_code fillAndClose( int aFd, std::string_view aBytes, bool aFlush )
{
    std::error_code error = writeAll( aFd, aBytes );

    if( !error && aFlush && ::fsync( aFd ) != 0 )
        error = lastError();

    if( ::close( aFd ) != 0 && !error )
        error = lastError();

    return error;
}


std::string folderOf( const std::string& aPath )
{
    const size_t slash = aPath.rfind( '/' );

    if( slash == std::string::npos )
        return ".";

    return slash == 0 ? std::string( "/" ) : aPath.substr( 0, slash );
}


// Makes a rename durable: the folder's entry is flushed as the file was.
std::error_code flushFolder( const std::string& aFolder )
{
    const int fd = openRetrying( aFolder.c_str(), O_RDONLY | O_DIRECTORY );

    if( fd < 0 )
        return lastError();

    std::error_code error;

    // Some file systems cannot flush a folder; that is no failure.
    if( ::fsync( fd ) != 0 && errno != EINVAL && errno != ENOTSUP )
        error = lastError();

    ::close( fd );
    return error;
}

} // namespace


std::string NativePath( const wxString& aPath )
{
    const wxScopedCharBuffer utf8 = aPath.utf8_str();
    return std::string( utf8.data(), utf8.length() );
}


std::error_code ReadFile( const std::string& aPath, std::string& aBytes, size_t aLimit )
{
    aBytes.clear();
    const int fd = openRetrying( aPath.c_str(), O_RDONLY );

    if( fd < 0 )
        return lastError();

    struct stat status;

    if( ::fstat( fd, &status ) == 0 && S_ISREG( status.st_mode ) )
        aBytes.reserve( std::min( aLimit, static_cast<size_t>( status.st_size ) ) );

    char            buffer[65536];
    std::error_code error;

    while( aBytes.size() < aLimit )
    {
        const size_t  wanted = std::min( sizeof( buffer ), aLimit - aBytes.size() );
        const ssize_t got = ::read( fd, buffer, wanted );

        if( got > 0 )
            aBytes.append( buffer, static_cast<size_t>( got ) );
        else if( got == 0 )
            break;
        else if( errno != EINTR )
        {
            error = lastError();
            break;
        }
    }

    ::close( fd );

    if( error )
        aBytes.clear();

    return error;
}


namespace
{

std::error_code replaceFile( const std::string& aPath, std::string_view aBytes,
                             std::optional<unsigned> aMode, bool aFlush )
{
    if( aPath.empty() )
        return std::make_error_code( std::errc::invalid_argument );

    int         fd = -1;
    std::string temporary;

    if( std::error_code error = createFresh(
                aPath, static_cast<mode_t>( aMode.value_or( 0666 ) & 07777 ), fd, temporary ) )
    {
        return error;
    }

    std::error_code error;
    struct stat     existing;

    // A file that is rewritten keeps its permissions unless the caller names
    // them; a secret file must not become readable by others on the way.
    if( !aMode && ::stat( aPath.c_str(), &existing ) == 0 && S_ISREG( existing.st_mode )
        && ::fchmod( fd, existing.st_mode & 07777 ) != 0 )
    {
        error = lastError();
        ::close( fd );
    }
    else
    {
        error = fillAndClose( fd, aBytes, aFlush );
    }

    // rename replaces the target in one step: a reader finds the old file or
    // the new one, never none (removing the old file first would leave a gap).
    if( !error && ::rename( temporary.c_str(), aPath.c_str() ) != 0 )
        error = lastError();

    if( error )
    {
        ::unlink( temporary.c_str() );
        return error;
    }

    if( !aFlush )
        return {};

    // The new content is in place and readable: a folder that cannot be
    // flushed only leaves the rename less sure to survive a crash, which a
    // caller cannot mend by writing again.
    if( std::error_code flushed = flushFolder( folderOf( aPath ) ) )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Replaced %s, but its folder could not be flushed: %s",
                    wxString::FromUTF8( aPath ), wxString::FromUTF8( flushed.message() ) );
    }

    return {};
}

} // namespace


std::error_code WriteFileAtomic( const std::string& aPath, std::string_view aBytes,
                                 std::optional<unsigned> aMode )
{
    return replaceFile( aPath, aBytes, aMode, true );
}


std::error_code WriteFileAtomicUnflushed( const std::string& aPath, std::string_view aBytes )
{
    return replaceFile( aPath, aBytes, std::nullopt, false );
}


std::error_code AppendToFile( const std::string& aPath, std::string_view aBytes )
{
    const int fd = openRetrying( aPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666 );

    if( fd < 0 )
        return lastError();

    return fillAndClose( fd, aBytes, false );
}


TEMPORARY_FILE::~TEMPORARY_FILE()
{
    remove();
}


void TEMPORARY_FILE::remove()
{
    if( !m_path.empty() )
        ::unlink( m_path.c_str() );

    m_path.clear();
}


std::error_code TEMPORARY_FILE::Create( const std::string& aPrefix, std::string_view aBytes )
{
    remove();

    int         fd = -1;
    std::string path;

    if( std::error_code error = createFresh( aPrefix, 0600, fd, path ) )
        return error;

    if( std::error_code error = fillAndClose( fd, aBytes, false ) )
    {
        ::unlink( path.c_str() );
        return error;
    }

    m_path = std::move( path );
    return {};
}


bool ReadFileBytes( const wxString& aPath, std::string& aBytes )
{
    return !ReadFile( NativePath( aPath ), aBytes );
}


bool ReadFileStart( const wxString& aPath, size_t aLimit, std::string& aBytes )
{
    return !ReadFile( NativePath( aPath ), aBytes, aLimit );
}


bool ReplaceFileContent( const wxString& aPath, const std::string& aBytes )
{
    return !WriteFileAtomic( NativePath( aPath ), aBytes );
}


bool EnsureFolder( const wxString& aFolder, int aPermissions )
{
    if( aFolder.IsEmpty() )
        return false;

    if( wxFileName::DirExists( aFolder ) )
        return true;

    wxLogNull quiet;
    return wxFileName::Mkdir( aFolder, aPermissions, wxPATH_MKDIR_FULL );
}


bool PathEntryExists( const wxString& aPath )
{
    struct stat entry;
    return !aPath.IsEmpty() && lstat( NativePath( aPath ).c_str(), &entry ) == 0;
}


bool PathMayExist( const std::string& aPath )
{
    struct stat entry;
    return lstat( aPath.c_str(), &entry ) == 0 || ( errno != ENOENT && errno != ENOTDIR );
}


namespace
{

// Depth first; a link to a folder is an entry like any file, so nothing
// outside the tree is ever reached through it.
bool removeBelow( const std::filesystem::path& aFolder )
{
    namespace fs = std::filesystem;

    std::error_code       ec;
    std::vector<fs::path> entries;

    for( fs::directory_iterator it( aFolder, ec ); !ec && it != fs::directory_iterator();
         it.increment( ec ) )
    {
        entries.push_back( it->path() );
    }

    bool complete = !ec;

    for( const fs::path& entry : entries )
    {
        std::error_code statEc;

        if( fs::symlink_status( entry, statEc ).type() == fs::file_type::directory )
            complete = removeBelow( entry ) && complete;

        std::error_code removeEc;
        complete = fs::remove( entry, removeEc ) && complete;
    }

    return complete;
}

} // namespace


bool RemoveTree( const wxString& aPath, bool aKeepFolder )
{
    namespace fs = std::filesystem;

    const fs::path  root( NativePath( aPath ) );
    std::error_code ec;

    // The path itself is the caller's, link or not; only below it are links
    // left unfollowed.
    if( aPath.IsEmpty() || fs::status( root, ec ).type() != fs::file_type::directory )
        return false;

    bool complete = removeBelow( root );

    if( !aKeepFolder )
        complete = fs::remove( root, ec ) && complete;

    return complete;
}

} // namespace VEGIT
