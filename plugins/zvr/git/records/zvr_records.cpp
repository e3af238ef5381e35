#include "plugins/zvr/git/records/zvr_records.h"

#include "common/git/git_backend.h"
#include "common/git/vegit_remote_url.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"

namespace
{

// Longer encodings do not fit comfortably into a reference name on every
// file system, so they give way to the hashed form.
constexpr size_t LONGEST_PLAIN_ENCODING = 200;


bool keepsItsByte( unsigned char aByte )
{
    return ( aByte >= 'A' && aByte <= 'Z' ) || ( aByte >= 'a' && aByte <= 'z' )
           || ( aByte >= '0' && aByte <= '9' ) || aByte == '_' || aByte == '-';
}

} // namespace


std::string ZvrRecordMessage( const std::string& aTitle, const std::string& aBody,
                              const nlohmann::json& aRecord )
{
    std::string message = aTitle + "\n\n";

    if( !aBody.empty() )
        message += aBody + "\n\n";

    // A record must never fail to be written for a stray byte of a name, and
    // escaped line feeds keep the trailer on one line.
    message += ZVR_RECORD_KEY;
    message += aRecord.dump( -1, ' ', false, nlohmann::json::error_handler_t::replace );
    message += '\n';
    return message;
}


nlohmann::json ZvrReadRecordTrailer( const std::string& aMessage )
{
    // The key counts only at the start of a line after the subject; a body
    // line quoting the key is overruled by the real trailer below it.
    const std::string key = std::string( "\n" ) + ZVR_RECORD_KEY;
    const size_t      found = aMessage.rfind( key );

    if( found == std::string::npos )
        return nullptr;

    const size_t      begin = found + key.size();
    const size_t      end = aMessage.find( '\n', begin );
    const std::string text =
            aMessage.substr( begin, end == std::string::npos ? std::string::npos : end - begin );

    nlohmann::json record = nlohmann::json::parse( text, nullptr, false, false );

    if( record.is_discarded() )
        return nullptr;

    return record;
}


std::string ZvrEncodeItemId( const std::string& aItemId )
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string           encoded;
    encoded.reserve( aItemId.size() );

    for( const char c : aItemId )
    {
        const unsigned char byte = static_cast<unsigned char>( c );

        if( keepsItsByte( byte ) )
        {
            encoded += c;
        }
        else
        {
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0f];
        }
    }

    if( encoded.size() > LONGEST_PLAIN_ENCODING )
        return "%H" + GetGitBackend()->BlobId( aItemId );

    return encoded;
}


std::string ZvrDecodeItemId( const std::string& aEncoded )
{
    return VEGIT::PercentDecodeBytes( aEncoded );
}


std::string recordString( const nlohmann::json& aRecord, const std::string& aKey )
{
    if( !aRecord.is_object() )
        return {};

    const auto member = aRecord.find( aKey );

    if( member == aRecord.end() || !member->is_string() )
        return {};

    return ZvrValidUtf8( member->get<std::string>() );
}
