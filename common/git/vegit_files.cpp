#include "common/git/vegit_files.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <wx/file.h>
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
    // wx reports its own failures through the log; the callers trace theirs.
    wxLogNull   quiet;
    wxTempFile  temp;

    if( !temp.Open( aPath ) )
        return false;

    if( !aBytes.empty() && !temp.Write( aBytes.data(), aBytes.size() ) )
    {
        temp.Discard();
        return false;
    }

    return temp.Commit();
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
