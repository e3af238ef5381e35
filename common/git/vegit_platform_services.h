#pragma once
// What the git layer may ask of the program that hosts it: a secret store, a
// settings folder, git preferences and folder removal. Every hook may be
// empty, and every caller has a defined path for an empty hook; this program
// fills none of them.

#include <functional>

#include <wx/string.h>

#include "common/git/common_settings.h"

namespace VEGIT
{

struct PLATFORM_SERVICES
{
    using DONE_READ = std::function<void( bool aFound, const wxString& aSecret )>;
    using DONE_SAVE = std::function<void( bool aOk )>;

    // (key, user, out secret) -> found; the key is a remote URL or a realm.
    std::function<bool( const wxString&, const wxString&, wxString& )> readSecret;

    // (key, user, done): done is called once, on a thread of the host's choice.
    std::function<void( const wxString&, const wxString&, DONE_READ )> readSecretAsync;

    // Reserved; keeps the places of the hooks after it.
    std::function<void()> spareHook;

    // (key, user, secret, done).
    std::function<void( const wxString&, const wxString&, const wxString&, DONE_SAVE )> saveSecret;

    // (URL without user information, user).
    std::function<void( const wxString&, const wxString& )> secretSaved;

    // (realm).
    std::function<void( const wxString& )> realmSecretSaved;

    // (realm) -> the user name the store keeps for it.
    std::function<wxString( const wxString& )> storedUsername;

    // (realm, user).
    std::function<void( const wxString&, const wxString& )> rememberUsername;

    std::function<COMMON_SETTINGS::GIT()> gitSettings;

    std::function<wxString()> settingsFolder;

    // (folder without trailing separator, error text or null) -> removed.
    std::function<bool( const wxString&, wxString* )> removeFolder;
};

// The process-wide hook table, all hooks empty until a host fills them. Read
// without a lock: a host fills it before any git work begins.
PLATFORM_SERVICES& PlatformServices();

// Hands a credential to the host's secret store; done is called later, or
// never when the host has no store.
void SaveCredentialAsync( const wxString& aUrl, const wxString& aUser, const wxString& aSecret,
                          PLATFORM_SERVICES::DONE_SAVE aDone );

} // namespace VEGIT
