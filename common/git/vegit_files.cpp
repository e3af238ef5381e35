#include "common/git/vegit_files.h"

#include <fstream>
#include <iterator>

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
    aBytes.clear();

    if( aPath.IsEmpty() )
        return false;

    std::ifstream in( NativePath( aPath ), std::ios::binary );

    if( !in )
        return false;

    aBytes.assign( std::istreambuf_iterator<char>( in ), std::istreambuf_iterator<char>() );
    return !in.bad();
}


bool ReadFileStart( const wxString& aPath, size_t aLimit, std::string& aBytes )
{
    aBytes.clear();

    std::ifstream in( NativePath( aPath ), std::ios::binary );

    if( !in )
        return false;

    aBytes.resize( aLimit );
    in.read( aBytes.data(), static_cast<std::streamsize>( aLimit ) );
    aBytes.resize( static_cast<size_t>( in.gcount() ) );
    return !in.bad();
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
