#include "common/git/vegit_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>
#include <wx/log.h>

namespace VEGIT
{

std::string NativePath( const wxString& aPath )
{
    const wxScopedCharBuffer utf8 = aPath.utf8_str();
    return std::string( utf8.data(), utf8.length() );
}


bool ReadFileBytes( const wxString& aPath, std::string& aBytes )
{
    return ReadFileStart( aPath, std::string::npos, aBytes );
}


bool ReadFileStart( const wxString& aPath, size_t aLimit, std::string& aBytes )
{
    aBytes.clear();

    if( aPath.IsEmpty() )
        return false;

    // stdio rather than streams: a folder or a read error is a plain failure
    // here, never an exception.
    std::unique_ptr<FILE, int ( * )( FILE* )> file( std::fopen( NativePath( aPath ).c_str(), "rb" ),
                                                    &std::fclose );

    if( !file )
        return false;

    char buffer[65536];

    while( aBytes.size() < aLimit )
    {
        const size_t wanted = std::min( sizeof( buffer ), aLimit - aBytes.size() );
        const size_t got = std::fread( buffer, 1, wanted, file.get() );

        aBytes.append( buffer, got );

        if( got < wanted )
            break;
    }

    if( std::ferror( file.get() ) )
    {
        aBytes.clear();
        return false;
    }

    return true;
}


bool ReplaceFileContent( const wxString& aPath, const std::string& aBytes )
{
    return !WriteFileAtomic( NativePath( aPath ), aBytes );
}


std::error_code WriteFileAtomic( const std::string& aPath, std::string_view aBytes,
                                 std::optional<unsigned> aMode )
{
    auto lastError = [] { return std::error_code( errno, std::system_category() ); };

    if( aPath.empty() )
        return std::make_error_code( std::errc::invalid_argument );

    const mode_t       createMode = static_cast<mode_t>( aMode.value_or( 0666 ) & 07777 );
    std::string        temp;
    int                fd = -1;
    std::random_device random;

    for( int attempt = 0; attempt < 100 && fd < 0; ++attempt )
    {
        char suffix[32];
        std::snprintf( suffix, sizeof( suffix ), ".%08x%08x.tmp", random(), random() );
        temp = aPath + suffix;
        fd = open( temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode );

        if( fd < 0 && errno != EEXIST )
            return lastError();
    }

    if( fd < 0 )
        return std::make_error_code( std::errc::file_exists );

    std::error_code error;
    struct stat     existing;

    // A file that is rewritten keeps its permissions unless the caller names
    // them; a private file must not become readable by others on the way.
    if( !aMode && stat( aPath.c_str(), &existing ) == 0 && S_ISREG( existing.st_mode )
        && fchmod( fd, existing.st_mode & 07777 ) != 0 )
    {
        error = lastError();
    }

    for( size_t done = 0; !error && done < aBytes.size(); )
    {
        const ssize_t written = write( fd, aBytes.data() + done, aBytes.size() - done );

        if( written < 0 && errno == EINTR )
            continue;

        if( written <= 0 )
            error = written < 0 ? lastError() : std::make_error_code( std::errc::io_error );
        else
            done += static_cast<size_t>( written );
    }

    if( !error && fsync( fd ) != 0 )
        error = lastError();

    if( close( fd ) != 0 && !error )
        error = lastError();

    // rename replaces the target in one step: a reader finds the old file or
    // the new one, never none (removing the old file first would leave a gap).
    if( !error && std::rename( temp.c_str(), aPath.c_str() ) != 0 )
        error = lastError();

    if( error )
        unlink( temp.c_str() );

    return error;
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

} // namespace VEGIT
