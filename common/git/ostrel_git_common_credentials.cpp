// The credentials and SSH key offers of VEGIT_COMMON: user name, password and
// the host's secret store, and which SSH keys a transfer offers in what order.

#include "common/git/ostrel_git_common.h"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_errors.h"
#include "common/git/vegit_failure.h"
#include "common/git/vegit_platform_services.h"
#include "common/git/vegit_remembered_keys.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_ssh_keys.h"
#include "common/git/vegit_trace.h"

// Keeps the user name, password and SSH key choice for one remote behind m_credentialsMutex and
// fetches a missing secret from the host's store. m_passwordKnown steers this: while it is false
// for a non-local remote, GetPassword or DeferForSecret asks the store, first under the URL and
// then under its realm. A password that is set or prompted for raises the flag; a new user name or
// CredentialSaved lowers it. The store is read without the mutex, so an answer is taken only if
// remote and user are still the same. Key offers form a list that GetNextPublicKey walks and each
// rebuild restarts.
void VEGIT_COMMON::SetUsername( const wxString& aUsername )
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    m_username = aUsername;

    // A new user name needs its own secret.
    m_passwordKnown = false;
}


void VEGIT_COMMON::SetPassword( const wxString& aPassword )
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    m_password = aPassword;
    m_passwordKnown = true;
}


// The caller holds the credentials mutex, which is not recursive, so this must not lock it again.
// A local or empty remote counts as read because it needs no secret.
bool VEGIT_COMMON::secretReadLocked() const
{
    return m_passwordKnown || m_connType == VEGIT::GIT_CONN_LOCAL || m_remote.IsEmpty();
}


bool VEGIT_COMMON::SecretRead() const
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    return secretReadLocked();
}


wxString VEGIT_COMMON::GetPassword()
{
    wxString url;
    wxString username;

    {
        std::lock_guard<std::mutex> lock( m_credentialsMutex );

        if( m_passwordKnown )
            return m_password;

        if( m_connType == VEGIT::GIT_CONN_LOCAL || m_remote.IsEmpty() )
        {
            // Nothing has to be fetched for such a remote; raising the flag lets later calls
            // return at the first test.
            m_passwordKnown = true;
            return m_password;
        }

        url = m_remote;
        username = m_username;
    }

    // The store is asked without the mutex: a host's store may take its time.
    const VEGIT::PLATFORM_SERVICES& services = VEGIT::PlatformServices();
    const wxString                  realm = VEGIT::CredentialRealm( url );
    wxString                        secret;
    bool                            found = false;

    if( services.readSecret )
    {
        found = services.readSecret( url, username, secret );

        // The exact URL wins over the realm, so a secret stored for one repository takes
        // precedence over one shared by its realm.
        if( !found && !realm.IsEmpty() )
            found = services.readSecret( realm, username, secret );
    }

    std::lock_guard<std::mutex> lock( m_credentialsMutex );

    // A secret read for a remote or user that changed meanwhile is dropped.
    if( found && !m_passwordKnown && m_remote == url && m_username == username )
    {
        m_password = secret;
        m_passwordKnown = true;
    }

    // Read under the second lock, so a password set during the store read is the one returned.
    // When the store found nothing the flag stays false, and the next call asks again.
    return m_password;
}


VEGIT_COMMON::CREDENTIAL_IDENTITY VEGIT_COMMON::GetCredentialIdentity() const
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    return CREDENTIAL_IDENTITY{ m_remote, m_connType, m_username };
}


bool VEGIT_COMMON::ApplyPromptedCredentials( const CREDENTIAL_IDENTITY&  aIdentity,
                                             const PROMPTED_CREDENTIALS& aPrompted )
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );

    // All three parts must still match. If the prompt was opened for user "dev" and the state has
    // meanwhile moved to "ops", the answer is refused before anything is written.
    if( m_remote != aIdentity.remoteUrl || m_connType != aIdentity.connType
        || m_username != aIdentity.username )
    {
        return false;
    }

    m_connType = aPrompted.connType;

    if( aPrompted.usernameGiven )
        m_username = aPrompted.username;

    // Taken even when empty: the user's answer counts as known, so the store is not asked in its
    // place.
    m_password = aPrompted.password;
    m_passwordKnown = true;

    if( !aPrompted.sshKeyPath.IsEmpty() )
    {
        m_chosenSSHKey = aPrompted.sshKeyPath;
        rebuildPublicKeysUnlocked();
    }

    // The rebuild above resets the position too, but runs only when a key path was given. Without
    // this line, a retry with just a new password would go on behind the keys already offered.
    m_nextKeyIndex = 0;
    return true;
}


void VEGIT_COMMON::SaveWhenAccepted( SAVE_CALLBACK aCallback )
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    // There is one slot, so a later callback replaces a pending one.
    m_saveWhenAccepted = std::move( aCallback );
}


void VEGIT_COMMON::RememberWorkingCredential( const VEGIT_AUTH_ATTEMPT& aAttempt )
{
    SAVE_CALLBACK save;
    wxString      url, username, password;

    {
        std::lock_guard<std::mutex> lock( m_credentialsMutex );

        // Only a secret that was really sent is worth saving.
        if( aAttempt.passwordSent || aAttempt.passphraseSent )
        {
            // Moving the callback out under the mutex makes it fire at most once. The explicit
            // null is needed because a moved-from std::function is left in an unspecified state.
            save = std::move( m_saveWhenAccepted );
            m_saveWhenAccepted = nullptr;
            url = m_remote;
            username = m_username;
            password = m_password;
        }
    }

    // Runs after the mutex is released: a callback that stores the secret and reports it through
    // CredentialSaved would lock this same mutex again and deadlock.
    if( save )
    {
        // From a worker thread the call is queued for the main thread. The lambda holds copies, so
        // it does not depend on this object still existing by then.
        if( wxTheApp && !wxIsMainThread() )
            wxTheApp->CallAfter(
                    [save, url, username, password]() { save( url, username, password ); } );
        else
            save( url, username, password );
    }

    // Keys are offered one after another until one works, so after a successful connection the
    // last one offered is the accepted one: with a and then b offered, b is remembered.
    if( aAttempt.kind == VEGIT::GIT_CONN_SSH && !aAttempt.keysOffered.empty() )
        VEGIT::RememberSSHKey( GetRemote(), aAttempt.keysOffered.back() );
}


void VEGIT_COMMON::CredentialSaved( const wxString& aRealm, const wxString& aUsername )
{
    if( aRealm.IsEmpty() || aUsername.IsEmpty() )
        return;

    const VEGIT::PLATFORM_SERVICES& services = VEGIT::PlatformServices();
    // Asked before any mutex is taken, so the host's store never runs under these locks.
    const bool                      storedForUser =
            services.storedUsername && services.storedUsername( aRealm ) == aUsername;

    // Held through the whole loop so that no listed object can leave the set while it is being
    // used. The order is this mutex first, then an object's credentials mutex; taking them the
    // other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> liveLock( liveInstancesMutex() );

    for( VEGIT_COMMON* common : liveInstances() )
    {
        std::lock_guard<std::mutex> lock( common->m_credentialsMutex );

        if( VEGIT::CredentialRealm( common->m_remote ) != aRealm )
            continue;

        // An object without a user name adopts the saved one only if the store names that user for
        // the realm. It then also passes the next test, so its secret is read again.
        if( common->m_username.IsEmpty() && storedForUser )
            common->m_username = aUsername;

        // Only the flag is lowered; the old password stays in place until a read replaces it.
        if( common->m_username == aUsername )
            common->m_passwordKnown = false;
    }
}


// The callback is called once on each path through this function, provided the host's hook answers
// each request once. It may run before this function returns, so callers must not hold a mutex
// that it needs.
void VEGIT_COMMON::ReadSecretAsync( const wxString& aUrl, const wxString& aUsername,
                                    SECRET_CALLBACK aCallback )
{
    const VEGIT::PLATFORM_SERVICES& services = VEGIT::PlatformServices();
    const wxString                  realm = VEGIT::CredentialRealm( aUrl );

    if( !services.readSecretAsync )
    {
        aCallback( false, wxString() );
        return;
    }

    if( realm.IsEmpty() )
    {
        services.readSecretAsync( aUrl, aUsername, std::move( aCallback ) );
        return;
    }

    // The first answer decides: a hit under the URL ends the search, a miss starts a second read
    // under the realm. The callback travels inside the lambda, since this function has usually
    // returned by then.
    services.readSecretAsync( aUrl, aUsername,
                              [realm, username = aUsername, callback = std::move( aCallback )](
                                      bool aFound, const wxString& aSecret ) {
                                  if( aFound )
                                  {
                                      callback( true, aSecret );
                                      return;
                                  }

                                  // Fetched anew because the hooks may have changed between the
                                  // request and its answer.
                                  const VEGIT::PLATFORM_SERVICES& hooks = VEGIT::PlatformServices();

                                  if( hooks.readSecretAsync )
                                      hooks.readSecretAsync( realm, username, callback );
                                  else
                                      callback( false, wxString() );
                              } );
}


// aCommon must not be null. On false the continuation is dropped without being called, so the
// caller carries on by itself; on true the caller stops and leaves the rest to the continuation.
bool VEGIT_COMMON::DeferForSecret( const std::shared_ptr<VEGIT_COMMON>& aCommon,
                                   std::weak_ptr<bool> aAlive, std::function<void()> aContinuation )
{
    wxString url, username;

    {
        std::lock_guard<std::mutex> lock( aCommon->m_credentialsMutex );

        if( aCommon->m_passwordKnown || aCommon->m_connType == VEGIT::GIT_CONN_LOCAL
            || aCommon->m_remote.IsEmpty() )
        {
            return false;
        }

        if( !VEGIT::PlatformServices().readSecretAsync )
        {
            // No store to wait for: nothing will be read for this object until
            // something clears the flag again.
            aCommon->m_passwordKnown = true;
            return false;
        }

        url = aCommon->m_remote;
        username = aCommon->m_username;
    }

    // A weak reference keeps a slow store from prolonging the object's life.
    std::weak_ptr<VEGIT_COMMON> weakCommon = aCommon;

    ReadSecretAsync(
            url, username,
            [weakCommon, alive = std::move( aAlive ), url, username,
             continuation = std::move( aContinuation )]( bool aFound, const wxString& aSecret ) {
                // The shared pointer holds the object until the callback ends. If it is gone, or
                // aAlive has expired, the continuation is skipped; an empty aAlive counts as
                // expired, so callers have to pass one that is in use.
                std::shared_ptr<VEGIT_COMMON> common = weakCommon.lock();

                if( !common || alive.expired() )
                    return;

                {
                    std::lock_guard<std::mutex> lock( common->m_credentialsMutex );

                    // A password set meanwhile, or a changed remote or user, makes this answer
                    // stale; it is then ignored.
                    if( !common->m_passwordKnown && common->m_remote == url
                        && common->m_username == username )
                    {
                        if( aFound )
                            common->m_password = aSecret;

                        // Raised even when nothing was found, unlike in GetPassword, so the
                        // operation that continues does not ask the store a second time.
                        common->m_passwordKnown = true;
                    }
                }

                // Called outside the mutex because it may use this object's credentials, and also
                // when the answer was discarded as stale.
                continuation();
            } );

    return true;
}


wxString VEGIT_COMMON::GetLastGitError()
{
    return VEGIT::LastGitErrorText();
}


void VEGIT_COMMON::SetSSHKey( const wxString& aKeyPath )
{
    // An empty path leaves the choice as it is; it does not clear it.
    if( aKeyPath.IsEmpty() )
        return;

    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    m_chosenSSHKey = aKeyPath;
    rebuildPublicKeysUnlocked();
}


wxString VEGIT_COMMON::GetSSHKey() const
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );

    // The chosen path is returned without checking its file, whereas GetFirstOfferedSSHKey checks
    // each key it returns.
    if( !m_chosenSSHKey.IsEmpty() )
        return m_chosenSSHKey;

    return m_offerList.empty() ? wxString() : m_offerList.front();
}


wxString VEGIT_COMMON::GetNextPublicKey()
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );

    while( m_nextKeyIndex >= 0 && static_cast<size_t>( m_nextKeyIndex ) < m_offerList.size() )
    {
        // The position moves on before the check, so an unusable key is passed once and not
        // retried. With offers a, b, c and b's file gone, the calls give a, c and then an empty
        // string, which tells the caller that the keys are used up.
        const wxString key = m_offerList[m_nextKeyIndex++];

        // Looked at again: the file may have gone since the list was built.
        if( VEGIT::IsOfferableSSHKey( key ) )
            return key;
    }

    return wxString();
}


void VEGIT_COMMON::ResetNextKey()
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    // Rebuilds from the candidates already gathered; only updatePublicKeys collects them again.
    rebuildPublicKeysUnlocked();
}


wxString VEGIT_COMMON::GetFirstOfferedSSHKey() const
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );

    if( VEGIT::IsOfferableSSHKey( m_chosenSSHKey ) )
        return m_chosenSSHKey;

    for( const wxString& key : m_offerList )
    {
        if( VEGIT::IsOfferableSSHKey( key ) )
            return key;
    }

    return wxString();
}


wxString VEGIT_COMMON::GetAcceptedSSHKey() const
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    return m_acceptedSSHKey;
}


void VEGIT_COMMON::SetAcceptedSSHKey( const wxString& aKeyPath )
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    // Only recorded: the order of the offers depends on the chosen and remembered keys, not on
    // this one.
    m_acceptedSSHKey = aKeyPath;
}


// The host is compared without regard to case. A stored port of 0 means the URL names none and
// gives 22, while 2222 is returned as it is.
int VEGIT_COMMON::SSHPortFor( const wxString& aHost ) const
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );

    // No remote host matches nothing: a key is then never checked against
    // some default entry.
    if( m_port < 0 || m_host.IsEmpty() || !m_host.IsSameAs( aHost, false ) )
        return -1;

    return m_port == 0 ? 22 : m_port;
}


// Puts the chosen key first, then the remembered one, then the remaining candidates. With b
// chosen, c remembered and candidates a, b, c, the offers are b, c, a. The caller holds the
// credentials mutex, and the position returns to the start because the old index means nothing in
// a new list.
void VEGIT_COMMON::rebuildPublicKeysUnlocked()
{
    m_offerList.clear();
    m_nextKeyIndex = 0;

    if( VEGIT::IsOfferableSSHKey( m_chosenSSHKey ) )
    {
        m_offerList.push_back( m_chosenSSHKey );
    }
    else if( !m_chosenSSHKey.IsEmpty() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Not offering project SSH key %s, it or its .pub is missing",
                    m_chosenSSHKey );
    }

    // The remembered key goes early only when it is still one of the
    // candidates the user's configuration names.
    wxString remembered = VEGIT::RememberedSSHKey( m_remote );

    const bool rememberedIsCandidate =
            !remembered.IsEmpty()
            && std::any_of( m_keyCandidates.begin(), m_keyCandidates.end(),
                            [&]( const wxString& candidate ) {
                                return VEGIT::IsSameSSHKey( candidate, remembered );
                            } );

    // A remembered key that equals the chosen one was dealt with above and is not added twice.
    if( rememberedIsCandidate && !VEGIT::IsSameSSHKey( remembered, m_chosenSSHKey ) )
        m_offerList.push_back( remembered );
    else
        remembered.clear();

    // Candidates matching the chosen key are left out even when that key was not offerable, so it
    // does not return by this route.
    for( const wxString& candidate : m_keyCandidates )
    {
        if( !VEGIT::IsSameSSHKey( candidate, m_chosenSSHKey )
            && !VEGIT::IsSameSSHKey( candidate, remembered ) )
        {
            m_offerList.push_back( candidate );
        }
    }
}


void VEGIT_COMMON::updatePublicKeys()
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );

    // core.sshCommand is only read for the key files it names; it is never run.
    m_keyCandidates = VEGIT::DefaultSSHKeyCandidates( VEGIT::HomeDir(), m_host,
                                                      VEGIT::ConfiguredSSHCommand( GetRepo() ) );
    // Records which host the candidates were gathered for, since they depend on it.
    m_keyHost = m_host;
    rebuildPublicKeysUnlocked();
}
