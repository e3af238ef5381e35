/*
 * Maps item ids to claim references and reads the commit such a reference names. An id is encoded
 * into a reference name first, then looked up through the git back end. Claimant identities are
 * built separately from an author and the remote's URL, without touching the repository.
 */
#include "plugins/zvr/git/zvr_git_checkouts.h"

#include "common/git/git_backend.h"
#include "common/git/vegit_transport.h"
#include "plugins/zvr/git/zvr_git_helpers.h"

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
    // A reference that yields no value becomes an empty string, so callers test for empty.
    return GetGitBackend()->ReadReference( m_repo, LocalClaimRef( aItemId ) ).value_or( "" );
}


ZVR_GIT_CHECKOUTS::CLAIMANT ZVR_GIT_CHECKOUTS::MakeClaimant( const ZVR_AUTHOR&  aAuthor,
                                                             const std::string& aRemoteUser,
                                                             const std::string& aRemoteUrl )
{
    CLAIMANT claimant;
    claimant.email = ZvrValidUtf8( aAuthor.Email() );
    // The e-mail must be set before this line, because it becomes the owner when the remote user
    // is empty.
    claimant.owner = ZvrValidUtf8( ZvrQualifiedUser( aRemoteUser, aRemoteUrl, claimant.email ) );
    claimant.user = ZvrValidUtf8( aAuthor.DisplayName() );
    return claimant;
}


std::string ZvrQualifiedUser( const std::string& aUser, const std::string& aRemoteUrl,
                              const std::string& aFallback )
{
    if( aUser.empty() )
        return aFallback;

    const wxString url = wxString::FromUTF8( aRemoteUrl );
    wxString       realm = VEGIT::CredentialRealm( url );

    // The realm is preferred; the server is asked for only when the URL gives no realm.
    if( realm.IsEmpty() )
        realm = VEGIT::CredentialServer( url );

    if( realm.IsEmpty() )
        return aUser;

    return aUser + "@" + std::string( realm.utf8_str() );
}


std::string ZvrEncodeItemId( const std::string& aItemId )
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string           encoded;

    for( const char c : aItemId )
    {
        // Where char is signed, a byte above 0x7F would be negative and the shift below would
        // index outside HEX.
        const unsigned char byte = static_cast<unsigned char>( c );

        if( ( byte >= 'A' && byte <= 'Z' ) || ( byte >= 'a' && byte <= 'z' )
            || ( byte >= '0' && byte <= '9' ) || byte == '_' || byte == '-' )
        {
            encoded += c;
        }
        else
        {
            // "%" is itself encoded, so different ids never share a reference name. For example,
            // "a/b.c" becomes "a%2Fb%2Ec".
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0f];
        }
    }

    return encoded;
}
