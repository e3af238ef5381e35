#include "plugins/zvr/git/zvr_git_checkouts.h"

#include "common/git/git_backend.h"

ZVR_GIT_CHECKOUTS::ZVR_GIT_CHECKOUTS( git_repository* aRepo, ZVR_GIT_REMOTE* aRemote,
                                      std::string aRemoteName ) :
        m_repo( aRepo ),
        m_remote( aRemote ),
        m_remoteName( std::move( aRemoteName ) )
{
}


std::string ZVR_GIT_CHECKOUTS::LocalClaimRef( const std::string& aItemId )
{
    return "refs/ostrel/checkouts/" + ZvrEncodeItemId( aItemId );
}


std::string ZVR_GIT_CHECKOUTS::LocalClaimCommit( const std::string& aItemId ) const
{
    return GetGitBackend()->ReadReference( m_repo, LocalClaimRef( aItemId ) ).value_or( "" );
}


std::string ZvrEncodeItemId( const std::string& aItemId )
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string           encoded;

    for( const char c : aItemId )
    {
        const unsigned char byte = static_cast<unsigned char>( c );

        if( ( byte >= 'A' && byte <= 'Z' ) || ( byte >= 'a' && byte <= 'z' )
            || ( byte >= '0' && byte <= '9' ) || byte == '_' || byte == '-' )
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

    return encoded;
}
