/*
 * Holds the process-wide hook table and passes credentials to the host's secret store. A save
 * asked for on another thread is first queued to the application object; the store's callback then
 * tells the host's hooks of a success before it calls the caller's own.
 */
#include "common/git/vegit_platform_services.h"

#include <wx/app.h>
#include <wx/thread.h>

#include "common/git/vegit_remote_url.h"

namespace VEGIT
{

PLATFORM_SERVICES& PlatformServices()
{
    static PLATFORM_SERVICES services;
    return services;
}


void SaveCredentialAsync( const wxString& aUrl, const wxString& aUser, const wxString& aSecret,
                          PLATFORM_SERVICES::DONE_SAVE aDone )
{
    // A host with an application object keeps its secret store on the main
    // thread.
    if( wxTheApp && !wxIsMainThread() )
    {
        // The lambda runs after this call has returned, so it owns copies of the texts. It is
        // mutable because a constant capture could not be moved onward.
        wxTheApp->CallAfter(
                [url = aUrl, user = aUser, secret = aSecret, done = std::move( aDone )]() mutable {
                    SaveCredentialAsync( url, user, secret, std::move( done ) );
                } );
        return;
    }

    const PLATFORM_SERVICES& services = PlatformServices();
    const wxString           realm = CredentialRealm( aUrl );
    const wxString           plainUrl = ParseRemoteURL( aUrl ).url;

    if( !services.saveSecret )
        return;

    if( !realm.IsEmpty() && services.rememberUsername )
        services.rememberUsername( realm, aUser );

    // The realm is the preferred key; the URL without user information serves only when no realm
    // can be derived.
    services.saveSecret( realm.IsEmpty() ? plainUrl : realm, aUser, aSecret,
                         [realm, plainUrl, user = aUser, done = std::move( aDone )]( bool aOk ) {
                             const PLATFORM_SERVICES& hooks = PlatformServices();

                             if( aOk && !realm.IsEmpty() )
                             {
                                 if( hooks.secretSaved )
                                     hooks.secretSaved( plainUrl, user );

                                 if( hooks.realmSecretSaved )
                                     hooks.realmSecretSaved( realm );
                             }

                             if( done )
                                 done( aOk );
                         } );
}

} // namespace VEGIT
