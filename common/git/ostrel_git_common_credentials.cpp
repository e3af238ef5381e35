// The credentials and SSH key offers of VEGIT_COMMON as far as the remote
// handling needs them. The secret store hooks and SSH key discovery plug in
// here: GetPassword consults no store yet, and updatePublicKeys gathers no
// candidates yet.

#include "common/git/ostrel_git_common.h"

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
    std::lock_guard<std::mutex> lock( m_credentialsMutex );

    if( !m_passwordKnown && ( m_connType == VEGIT::GIT_CONN_LOCAL || m_remote.IsEmpty() ) )
        m_passwordKnown = true;

    return m_password;
}


void VEGIT_COMMON::rebuildPublicKeysUnlocked()
{
    m_offerList.clear();
    m_nextKeyIndex = 0;

    if( !m_chosenSSHKey.IsEmpty() )
        m_offerList.push_back( m_chosenSSHKey );

    for( const wxString& candidate : m_keyCandidates )
    {
        if( candidate != m_chosenSSHKey )
            m_offerList.push_back( candidate );
    }
}


void VEGIT_COMMON::updatePublicKeys()
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    m_keyCandidates.clear();
    m_keyHost = m_host;
    rebuildPublicKeysUnlocked();
}
