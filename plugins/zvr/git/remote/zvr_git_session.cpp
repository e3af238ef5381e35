#include "plugins/zvr/git/remote/zvr_git_session.h"

ZVR_GIT_SESSION::ZVR_GIT_SESSION( VEGIT_COMMON* aCommon, ZVR_GIT_REMOTE::CREDENTIALS aCredentials,
                                  bool aMayAuthenticate, ZVR_CANCEL_FLAG aCancel,
                                  ZVR_PROGRESS_REPORTER aProgress ) :
        VEGIT_REPO_MIXIN( aCommon ),
        credentials( std::move( aCredentials ) ),
        mayAuthenticate( aMayAuthenticate ),
        cancel( std::move( aCancel ) ),
        progress( std::move( aProgress ) )
{
}


void ZVR_GIT_SESSION::SyncRemoteUrl( const wxString& aUrl )
{
    VEGIT_REPO_MIXIN::SyncRemoteUrl( aUrl );

    // Once seen, the address's own credentials make a refusal a refusal of
    // credentials the user gave, even when a later address has none.
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( aUrl );

    if( parsed.kind == VEGIT::GIT_CONN_HTTPS && parsed.url != aUrl )
        urlCarriedCredentials = true;

    // An SSH key's passphrase travels where the key callback reads it: in
    // the password.
    const std::string& password =
            GetCommon()->GetConnType() == VEGIT::GIT_CONN_SSH && !credentials.sshPassphrase.empty()
                    ? credentials.sshPassphrase
                    : credentials.password;

    if( !credentials.username.empty() )
        GetCommon()->SetUsername( wxString::FromUTF8( credentials.username ) );

    if( !password.empty() )
        GetCommon()->SetPassword( wxString::FromUTF8( password ) );
}


bool ZVR_GIT_SESSION::IsThisOperationCancelled() const
{
    return ( cancel && cancel->load() ) || VEGIT_REPO_MIXIN::IsThisOperationCancelled();
}


bool ZVR_GIT_SESSION::HasOwnCredentials() const
{
    return !credentials.username.empty() && !credentials.password.empty();
}


void ZVR_GIT_SESSION::UpdateStep( VEGIT::TRANSFER_STEP aStep, uint64_t aDone, uint64_t aTotal )
{
    if( progress )
        progress( aDone, aTotal, aStep == VEGIT::TRANSFER_STEP_RECEIVING ? "receive" : "checkout" );
}
