#include "common/git/vegit_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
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
    if( aPath.IsEmpty() )
        return false;

    const std::string  target = NativePath( aPath );
    std::string        temp;
    int                fd = -1;
    std::random_device random;

    // The permissions a new file gets (0666 less the umask) come from open.
    for( int attempt = 0; attempt < 100 && fd < 0; ++attempt )
    {
        char suffix[32];
        std::snprintf( suffix, sizeof( suffix ), ".%08x%08x.tmp", random(), random() );
        temp = target + suffix;
        fd = open( temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 );

        if( fd < 0 && errno != EEXIST )
            return false;
    }

    if( fd < 0 )
        return false;

    bool        ok = true;
    struct stat existing;

    // A file that is rewritten keeps its permissions.
    if( stat( target.c_str(), &existing ) == 0 && S_ISREG( existing.st_mode ) )
        ok = fchmod( fd, existing.st_mode & 07777 ) == 0;

    for( size_t done = 0; ok && done < aBytes.size(); )
    {
        const ssize_t written = write( fd, aBytes.data() + done, aBytes.size() - done );

        if( written < 0 && errno == EINTR )
            continue;

        ok = written > 0;
        done += ok ? static_cast<size_t>( written ) : 0;
    }

    ok = ok && fsync( fd ) == 0;
    ok = close( fd ) == 0 && ok;

    // rename replaces the target in one step: a reader finds the old file or
    // the new one, never none (removing the old file first would leave a gap).
    ok = ok && std::rename( temp.c_str(), target.c_str() ) == 0;

    if( !ok )
        unlink( temp.c_str() );

    return ok;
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
