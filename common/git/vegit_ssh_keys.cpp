#include "common/git/vegit_ssh_keys.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <pwd.h>
#include <unistd.h>

#include <wx/convauto.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "common/git/vegit_files.h"
#include "common/git/vegit_remote_url.h"
#include "common/ostrel_fnv1a.h"
#include "common/git/vegit_hash.h"
#include "common/git/vegit_trace.h"

namespace
{

// The folder scan only tops the list up to this many keys.
constexpr size_t SCAN_CAP = 4;

// Enough of a file to see a private key's begin marker.
constexpr size_t KEY_SNIFF_BYTES = 63;

const char       OPENSSH_BEGIN[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
const char       OPENSSH_END[] = "-----END OPENSSH PRIVATE KEY-----";
const char       OPENSSH_MAGIC[] = "openssh-key-v1"; // followed by a zero byte
constexpr size_t OPENSSH_MAGIC_SIZE = 15;


std::mutex& derivedFolderMutex()
{
    static std::mutex mutex;
    return mutex;
}


wxString& derivedFolder()
{
    static wxString folder;
    return folder;
}


wxString fullPath( const wxString& aPath )
{
    wxFileName name( aPath );
    name.Normalize( wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE );
    return name.GetFullPath();
}


wxString joinPath( const wxString& aFolder, const wxString& aName )
{
    wxFileName name;
    name.AssignDir( aFolder );
    name.SetFullName( aName );
    return name.GetFullPath();
}


wxString sshFolderOf( const wxString& aHome )
{
    wxFileName name;
    name.AssignDir( aHome );
    name.AppendDir( wxS( ".ssh" ) );
    return name.GetPath( wxPATH_GET_VOLUME );
}


bool fileExists( const wxString& aPath )
{
    return !aPath.IsEmpty() && wxFileName::FileExists( aPath );
}


wxString derivedPublicKeyPath( const wxString& aKey )
{
    wxString folder;

    {
        std::lock_guard<std::mutex> lock( derivedFolderMutex() );
        folder = derivedFolder();
    }

    if( folder.IsEmpty() || aKey.IsEmpty() )
        return wxString();

    const uint64_t hash = OstrelFnv1a64( VEGIT::NativePath( fullPath( aKey ) ) );
    return fullPath(
            joinPath( folder, wxString::Format( wxS( "%016llx.pub" ),
                                                static_cast<unsigned long long>( hash ) ) ) );
}


// Reads the SSH wire form: a 32-bit big-endian length and that many bytes.
class WIRE_READER
{
public:
    WIRE_READER( const std::string& aData, size_t aOffset ) :
            m_data( aData ),
            m_pos( aOffset )
    {
    }

    bool ReadUint32( uint32_t& aValue )
    {
        if( m_data.size() < m_pos || m_data.size() - m_pos < 4 )
            return false;

        const auto* b = reinterpret_cast<const unsigned char*>( m_data.data() + m_pos );
        aValue = ( uint32_t( b[0] ) << 24 ) | ( uint32_t( b[1] ) << 16 ) | ( uint32_t( b[2] ) << 8 )
                 | uint32_t( b[3] );
        m_pos += 4;
        return true;
    }

    bool ReadString( std::string& aValue )
    {
        uint32_t length = 0;

        if( !ReadUint32( length ) || m_data.size() - m_pos < length )
            return false;

        aValue = m_data.substr( m_pos, length );
        m_pos += length;
        return true;
    }

private:
    const std::string& m_data;
    size_t             m_pos;
};


bool hasOpenSSHMagic( const std::string& aData )
{
    return aData.size() >= OPENSSH_MAGIC_SIZE
           && aData.compare( 0, OPENSSH_MAGIC_SIZE,
                             std::string( OPENSSH_MAGIC, OPENSSH_MAGIC_SIZE ) )
                      == 0;
}


// "type base64\n" of the public key stored, unencrypted, in an OpenSSH
// private key file; empty for anything else.
std::string publicKeyLineFromPrivateKey( const std::string& aFile )
{
    const size_t begin = aFile.find( OPENSSH_BEGIN );

    if( begin == std::string::npos )
        return std::string();

    const size_t bodyStart = begin + sizeof( OPENSSH_BEGIN ) - 1;
    const size_t end = aFile.find( OPENSSH_END, bodyStart );

    if( end == std::string::npos )
        return std::string();

    std::string data;

    if( !VEGIT::DecodeBase64SkippingSpace( aFile.substr( bodyStart, end - bodyStart ), data )
        || !hasOpenSSHMagic( data ) )
    {
        return std::string();
    }

    WIRE_READER reader( data, OPENSSH_MAGIC_SIZE );
    std::string skipped, publicKey;
    uint32_t    count = 0;

    for( int i = 0; i < 3; ++i )
    {
        if( !reader.ReadString( skipped ) )
            return std::string();
    }

    if( !reader.ReadUint32( count ) || count == 0 || !reader.ReadString( publicKey )
        || publicKey.size() < 4 )
    {
        return std::string();
    }

    std::string type;
    WIRE_READER blob( publicKey, 0 );

    if( !blob.ReadString( type ) || type.empty() )
        return std::string();

    return type + " " + VEGIT::NativePath( VEGIT::Base64Encode( publicKey ) ) + "\n";
}


// Text with its encoding detected from a byte-order mark, else UTF-8, else
// 8-bit.
wxString decodeTextFile( const std::string& aBytes )
{
    if( aBytes.empty() )
        return wxString();

    return wxString( aBytes.data(), wxConvAuto( wxFONTENCODING_ISO8859_1 ), aBytes.size() );
}


// Shell-like words of an SSH command: quotes and backslashes as a POSIX
// shell reads them, nothing expanded.
std::vector<wxString> splitCommandWords( const wxString& aText )
{
    std::vector<wxString> words;
    wxString              word;
    bool                  begun = false;
    const size_t          n = aText.length();

    auto emit = [&]() {
        if( begun )
            words.push_back( word );

        word.clear();
        begun = false;
    };

    for( size_t i = 0; i < n; ++i )
    {
        const wxUniChar c = aText[i];

        if( c == ' ' || c == '\t' || c == '\n' )
        {
            emit();
        }
        else if( c == '\'' )
        {
            begun = true;
            const size_t close = aText.find( '\'', i + 1 );

            if( close == wxString::npos )
            {
                word += aText.Mid( i + 1 );
                break;
            }

            word += aText.Mid( i + 1, close - i - 1 );
            i = close;
        }
        else if( c == '"' )
        {
            begun = true;
            size_t j = i + 1;

            for( ; j < n && aText[j] != '"'; ++j )
            {
                if( aText[j] == '\\' && j + 1 < n
                    && wxString( wxS( "\"\\$`" ) ).Find( aText[j + 1] ) != wxNOT_FOUND )
                {
                    ++j;
                }

                word += aText[j];
            }

            i = j;

            if( j >= n )
                break;
        }
        else if( c == '\\' )
        {
            if( i + 1 >= n )
                break;

            begun = true;
            word += aText[++i];
        }
        else
        {
            begun = true;
            word += c;
        }
    }

    emit();
    return words;
}


// Words of an ssh config value: double quotes group, "#" starts a comment
// where no word has begun, backslashes are plain characters.
std::vector<wxString> splitConfigWords( const wxString& aValue )
{
    std::vector<wxString> words;
    wxString              word;
    bool                  begun = false;
    bool                  quoted = false;

    for( wxUniChar c : aValue )
    {
        if( !quoted && !begun && c == '#' )
            break;

        if( c == '"' )
        {
            quoted = !quoted;
            begun = true;
        }
        else if( !quoted && ( c == ' ' || c == '\t' ) )
        {
            if( begun )
                words.push_back( word );

            word.clear();
            begun = false;
        }
        else
        {
            word += c;
            begun = true;
        }
    }

    if( begun )
        words.push_back( word );

    return words;
}


// "~" and "%d" stand for the home folder; a path with any other "%" token
// is kept exactly as written.
wxString expandIdentityPath( const wxString& aPath, const wxString& aHome )
{
    for( size_t at = aPath.find( '%' ); at != wxString::npos; at = aPath.find( '%', at + 2 ) )
    {
        if( at + 1 >= aPath.length() || aPath[at + 1] != 'd' )
            return aPath;
    }

    wxString prefix;
    wxString rest = aPath;

    if( aPath == wxS( "~" ) || aPath.StartsWith( wxS( "~/" ) ) || aPath.StartsWith( wxS( "~\\" ) ) )
    {
        prefix = aHome;
        rest = aPath.Mid( 1 );
    }

    rest.Replace( wxS( "%d" ), aHome );
    return prefix + rest;
}


std::vector<wxString> scanKeyFolder( const wxString& aFolder )
{
    std::vector<wxString> keys;

    if( !wxDir::Exists( aFolder ) )
        return keys;

    wxLogNull quiet;
    wxDir     dir( aFolder );

    if( !dir.IsOpened() )
        return keys;

    wxString name;

    for( bool more = dir.GetFirst( &name, wxEmptyString, wxDIR_FILES ); more;
         more = dir.GetNext( &name ) )
    {
        if( name.EndsWith( wxS( ".pub" ) ) )
            continue;

        const wxString path = fullPath( joinPath( aFolder, name ) );
        std::string    start;

        if( !fileExists( path + wxS( ".pub" ) )
            || !VEGIT::ReadFileStart( path, KEY_SNIFF_BYTES, start ) )
        {
            continue;
        }

        if( start.size() > 10 && start.find( "PRIVATE KEY" ) != std::string::npos )
            keys.push_back( path );
    }

    std::sort( keys.begin(), keys.end() );
    return keys;
}


bool containsSameKey( const std::vector<wxString>& aKeys, const wxString& aKey )
{
    return std::any_of( aKeys.begin(), aKeys.end(),
                        [&]( const wxString& kept ) { return VEGIT::IsSameSSHKey( kept, aKey ); } );
}


// The variable's text. wx's own readers of the environment convert it in a
// buffer all threads share, and the transfers of several threads ask for the
// home folder at once.
std::optional<wxString> environmentText( const char* aName )
{
    const char* value = std::getenv( aName );
    return value ? std::optional<wxString>( wxString::FromUTF8( value ) ) : std::nullopt;
}


// $HOME ("/" when it is set empty), else the account's home folder, else "/".
wxString homeFolder()
{
    if( const std::optional<wxString> home = environmentText( "HOME" ) )
        return home->IsEmpty() ? wxString( wxS( "/" ) ) : *home;

    struct passwd  entry;
    struct passwd* found = nullptr;
    char           buffer[4096];

    if( getpwuid_r( getuid(), &entry, buffer, sizeof( buffer ), &found ) == 0 && found
        && found->pw_dir && *found->pw_dir )
    {
        return wxString::FromUTF8( found->pw_dir );
    }

    return wxS( "/" );
}


wxString readSSHConfig( const wxString& aHome )
{
    std::string bytes;

    if( !VEGIT::ReadFileBytes( joinPath( sshFolderOf( aHome ), wxS( "config" ) ), bytes ) )
        return wxString();

    if( bytes.compare( 0, 3, "\xEF\xBB\xBF" ) == 0 )
        bytes.erase( 0, 3 );

    return VEGIT::DecodeServerText( bytes.data(), bytes.size() );
}

} // namespace


namespace VEGIT
{

std::vector<wxString> HomeDirCandidates()
{
    std::vector<wxString> candidates{ homeFolder() };

    const std::optional<wxString> drive = environmentText( "HOMEDRIVE" );
    const std::optional<wxString> path = environmentText( "HOMEPATH" );

    if( drive && path && !drive->IsEmpty() )
        candidates.push_back( *drive + *path );

    if( const std::optional<wxString> profile = environmentText( "USERPROFILE" );
        profile && !profile->IsEmpty() )
    {
        candidates.push_back( *profile );
    }

    return candidates;
}


wxString HomeDir()
{
    const std::vector<wxString> candidates = HomeDirCandidates();

    for( const wxString& home : candidates )
    {
        if( !home.IsEmpty() && wxFileName::DirExists( sshFolderOf( home ) ) )
            return home;
    }

    return candidates.empty() ? wxString() : candidates.front();
}


wxString SSHKeyFolder()
{
    const wxString home = HomeDir();
    return home.IsEmpty() ? wxString() : sshFolderOf( home );
}


std::vector<wxString> DefaultSSHKeyCandidates( const wxString& aHome, const wxString& aHost,
                                               const wxString& aSSHCommand )
{
    std::vector<wxString> keys;

    if( aHome.IsEmpty() )
        return keys;

    std::vector<wxString> raw = ParseSSHCommandIdentityFiles( aSSHCommand, aHome );

    for( const wxString& path :
         ParseSSHConfigIdentityFiles( readSSHConfig( aHome ), aHost, aHome ) )
        raw.push_back( path );

    const wxString sshFolder = sshFolderOf( aHome );

    for( const wchar_t* name : { L"id_ed25519", L"id_ecdsa", L"id_rsa", L"id_dsa" } )
        raw.push_back( joinPath( sshFolder, name ) );

    for( const wxString& entry : raw )
    {
        if( !wxFileName( entry ).IsAbsolute() || !fileExists( entry )
            || containsSameKey( keys, entry ) || EnsurePublicKeyFile( entry ).IsEmpty() )
        {
            continue;
        }

        keys.push_back( fullPath( entry ) );
    }

    for( const wxString& found : scanKeyFolder( sshFolder ) )
    {
        if( keys.size() >= SCAN_CAP )
            break;

        if( !containsSameKey( keys, found ) )
            keys.push_back( found );
    }

    return keys;
}


std::vector<wxString> ParseSSHCommandIdentityFiles( const wxString& aSSHCommand,
                                                    const wxString& aHome )
{
    const std::vector<wxString> words = splitCommandWords( aSSHCommand );
    std::vector<wxString>       paths;

    for( size_t i = 0; i < words.size(); ++i )
    {
        if( words[i] == wxS( "-i" ) )
        {
            if( i + 1 < words.size() )
                paths.push_back( expandIdentityPath( words[++i], aHome ) );
        }
        else if( words[i].length() > 2 && words[i].StartsWith( wxS( "-i" ) ) )
        {
            paths.push_back( expandIdentityPath( words[i].Mid( 2 ), aHome ) );
        }
    }

    return paths;
}


std::vector<wxString> ParseSSHConfigIdentityFiles( const wxString& aConfig, const wxString& aHost,
                                                   const wxString& aHome )
{
    std::vector<wxString> paths;
    bool                  applies = true;

    for( wxString line : wxSplit( aConfig, '\n', '\0' ) )
    {
        line.Trim( true ).Trim( false );

        if( line.IsEmpty() || line.StartsWith( wxS( "#" ) ) )
            continue;

        const size_t   keywordEnd = line.find_first_of( wxS( " \t=" ) );
        const wxString keyword = line.Left( keywordEnd ).Lower();
        wxString       value;

        if( keywordEnd != wxString::npos )
        {
            size_t at = line.find_first_not_of( wxS( " \t" ), keywordEnd );

            if( at != wxString::npos && line[at] == '=' )
                at = line.find_first_not_of( wxS( " \t" ), at + 1 );

            if( at != wxString::npos )
                value = line.Mid( at );
        }

        if( keyword == wxS( "host" ) )
        {
            applies = false;

            for( wxString pattern : splitConfigWords( value ) )
            {
                const bool negated = pattern.StartsWith( wxS( "!" ), &pattern );

                if( !aHost.Matches( pattern ) )
                    continue;

                applies = !negated;

                if( negated )
                    break;
            }
        }
        else if( keyword == wxS( "match" ) )
        {
            applies = false;
        }
        else if( keyword == wxS( "identityfile" ) && applies )
        {
            const std::vector<wxString> words = splitConfigWords( value );

            if( !words.empty() )
                paths.push_back( expandIdentityPath( words.front(), aHome ) );
        }
    }

    return paths;
}


wxString EnsurePublicKeyFile( const wxString& aKey )
{
    if( aKey.IsEmpty() )
        return wxString();

    if( fileExists( aKey + wxS( ".pub" ) ) )
        return aKey + wxS( ".pub" );

    const wxString derived = derivedPublicKeyPath( aKey );
    std::string    keyBytes;

    if( derived.IsEmpty() || !ReadFileBytes( aKey, keyBytes ) )
        return wxString();

    const std::string line = publicKeyLineFromPrivateKey( keyBytes );

    if( line.empty() )
        return wxString();

    std::string existing;

    if( fileExists( derived ) && ReadFileBytes( derived, existing ) && existing == line )
        return derived;

    if( EnsureFolder( wxFileName( derived ).GetPath() ) && ReplaceFileContent( derived, line ) )
        return derived;

    wxLogTrace( VEGIT_TRACE_MASK, "Could not write the public key for %s to %s", aKey, derived );
    return wxString();
}


wxString PublicKeyPath( const wxString& aKey )
{
    if( aKey.IsEmpty() )
        return wxString();

    if( fileExists( aKey + wxS( ".pub" ) ) )
        return aKey + wxS( ".pub" );

    const wxString derived = derivedPublicKeyPath( aKey );
    return fileExists( derived ) ? derived : wxString();
}


wxString PrivateKeyPath( const wxString& aPath )
{
    return aPath.EndsWith( wxS( ".pub" ) ) ? aPath.Left( aPath.length() - 4 ) : aPath;
}


std::string PublicKeyBlob( const wxString& aKey )
{
    std::string bytes;

    if( !ReadFileBytes( PublicKeyPath( aKey ), bytes ) )
        return std::string();

    wxString line = decodeTextFile( bytes ).BeforeFirst( '\n' );
    line.Trim( true ).Trim( false );

    const wxArrayString fields = wxSplit( line, ' ', '\0' );
    std::string         blob;

    if( fields.size() < 2 || !DecodeStrictBase64( fields[1], blob ) )
        return std::string();

    return blob;
}


bool IsOfferableSSHKey( const wxString& aKey )
{
    return fileExists( aKey ) && !EnsurePublicKeyFile( aKey ).IsEmpty();
}


bool IsSameSSHKey( const wxString& aFirst, const wxString& aSecond )
{
    if( aFirst.IsEmpty() || aSecond.IsEmpty() )
        return aFirst == aSecond;

    const bool caseSensitive = wxFileName::IsCaseSensitive();
    return fullPath( aFirst ).IsSameAs( fullPath( aSecond ), caseSensitive );
}


bool IsPrivateKeyEncrypted( const wxString& aKeyText )
{
    const wxArrayString lines = wxSplit( aKeyText, '\n', '\0' );

    if( lines.empty() || !lines[0].Contains( wxS( "PRIVATE KEY" ) ) )
        return false;

    if( lines[0].Contains( wxS( "ENCRYPTED" ) ) )
        return true;

    for( size_t i = 1; i < lines.size(); ++i )
    {
        wxString header = lines[i];

        if( header.Trim( true ).IsEmpty() )
            break;

        if( lines[i].StartsWith( wxS( "Proc-Type:" ) ) && lines[i].Contains( wxS( "ENCRYPTED" ) ) )
            return true;
    }

    if( !lines[0].Contains( wxS( "OPENSSH PRIVATE KEY" ) ) )
        return false;

    std::string body;

    for( size_t i = 1; i < lines.size() && !lines[i].StartsWith( wxS( "-----" ) ); ++i )
        body += NativePath( lines[i] );

    std::string data;
    uint32_t    cipherLength = 0;

    if( !DecodeBase64SkippingSpace( body, data ) || data.size() < 19 || !hasOpenSSHMagic( data )
        || !WIRE_READER( data, OPENSSH_MAGIC_SIZE ).ReadUint32( cipherLength ) || cipherLength == 0
        || data.size() < size_t( cipherLength ) + 19 )
    {
        return false;
    }

    return data.compare( 19, cipherLength, "none" ) != 0;
}


bool IsPrivateKeyFileEncrypted( const wxString& aPath )
{
    std::string bytes;

    if( !fileExists( aPath ) || !ReadFileBytes( aPath, bytes ) )
        return false;

    return IsPrivateKeyEncrypted( decodeTextFile( bytes ) );
}


void SetDerivedPublicKeyFolder( const wxString& aFolder )
{
    std::lock_guard<std::mutex> lock( derivedFolderMutex() );
    derivedFolder() = aFolder;
}

} // namespace VEGIT
