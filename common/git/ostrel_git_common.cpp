#include "common/git/ostrel_git_common.h"

#include <git2.h>

std::mutex& VEGIT_COMMON::liveInstancesMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}


std::set<VEGIT_COMMON*>& VEGIT_COMMON::liveInstances()
{
    static std::set<VEGIT_COMMON*>* instances = new std::set<VEGIT_COMMON*>;
    return *instances;
}


void VEGIT_COMMON::registerLive()
{
    std::lock_guard<std::mutex> lock( liveInstancesMutex() );
    liveInstances().insert( this );
}


VEGIT_COMMON::VEGIT_COMMON( git_repository* aRepo, const wxString& aSecondPath ) :
        m_repo( aRepo ),
        m_secondPath( aSecondPath )
{
    registerLive();
}


// The caller copies an object that its own threads leave alone, but every
// live object can be reached by CredentialSaved on any thread, so the
// credentials are read under the source's credentials mutex (released again
// before this object joins the live ones).
VEGIT_COMMON::VEGIT_COMMON( const VEGIT_COMMON& aOther ) :
        m_repo( aOther.GetRepo() ),
        m_projectDir( aOther.m_projectDir ),
        m_secondPath( aOther.m_secondPath )
{
    {
        std::lock_guard<std::mutex> lock( aOther.m_credentialsMutex );

        m_connType = aOther.m_connType;
        m_remote = aOther.m_remote;
        m_urlUser = aOther.m_urlUser;
        m_host = aOther.m_host;
        m_port = aOther.m_port;
        m_username = aOther.m_username;
        m_password = aOther.m_password;
        m_keyCandidates = aOther.m_keyCandidates;
        m_offerList = aOther.m_offerList;
        m_keyHost = aOther.m_keyHost;
        m_chosenSSHKey = aOther.m_chosenSSHKey;
        m_acceptedSSHKey = aOther.m_acceptedSSHKey;
        m_nextKeyIndex = aOther.m_nextKeyIndex;
        m_passwordKnown = aOther.m_passwordKnown;
    }

    registerLive();
}


VEGIT_COMMON::~VEGIT_COMMON()
{
    // Leave the set before any member goes, so that a walk over the live
    // objects on another thread never meets a half-destroyed one.
    std::lock_guard<std::mutex> lock( liveInstancesMutex() );
    liveInstances().erase( this );
}


wxString VEGIT_COMMON::GetProjectDir() const
{
    if( !m_projectDir.IsEmpty() )
        return m_projectDir;

    if( git_repository* repo = GetRepo() )
    {
        if( const char* workdir = git_repository_workdir( repo ) )
            return wxString::FromUTF8( workdir );
    }

    return wxString();
}


void VEGIT_COMMON::SetAttachError( const wxString& aError, const wxString& aTrustCommand )
{
    m_attachError = aError;
    m_attachTrustCommand = aTrustCommand;
}


wxString VEGIT_COMMON::GetRemote() const
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    return m_remote;
}


wxString VEGIT_COMMON::GetUsername() const
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    return m_username;
}


VEGIT::GIT_CONN_TYPE VEGIT_COMMON::GetConnType() const
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    return m_connType;
}


void VEGIT_COMMON::SetConnType( VEGIT::GIT_CONN_TYPE aType )
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    m_connType = aType;
}


VEGIT::REMOTE_URL VEGIT_COMMON::ParseRemoteURL( const wxString& aUrl )
{
    return VEGIT::ParseRemoteURL( aUrl );
}


void VEGIT_COMMON::updateConnectionTypeUnlocked()
{
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( m_remote );

    m_connType = parsed.kind;
    m_remote = parsed.url;
    m_urlUser = parsed.user;
    m_host = parsed.host;
    m_port = parsed.port;

    // A URL without user information leaves what the user gave alone.
    if( !parsed.user.IsEmpty() )
        m_username = parsed.user;

    if( !parsed.password.IsEmpty() )
        m_password = parsed.password;

    m_passwordKnown = !m_password.IsEmpty();
}


void VEGIT_COMMON::updateConnectionType()
{
    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    updateConnectionTypeUnlocked();
}


void VEGIT_COMMON::SetRemote( const wxString& aUrl )
{
    {
        std::lock_guard<std::mutex> lock( m_credentialsMutex );
        m_remote = aUrl;
        m_password.clear();
        m_passwordKnown = false;
        m_acceptedSSHKey.clear();
        updateConnectionTypeUnlocked();
    }

    // The parsed URL is stored already, so this keeps the credentials and
    // only gathers SSH keys when the host is new.
    SyncRemoteUrl( aUrl );
}


void VEGIT_COMMON::SyncRemoteUrl( const wxString& aUrl )
{
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( aUrl );
    bool                    newHost = false;

    {
        std::lock_guard<std::mutex> lock( m_credentialsMutex );

        if( parsed.url != m_remote || parsed.user != m_urlUser )
        {
            m_remote = parsed.url;
            m_urlUser = parsed.user;
            m_connType = parsed.kind;
            m_host = parsed.host;
            m_port = parsed.port;

            // Credentials of another remote must not travel to this one.
            m_username = parsed.user;
            m_password = parsed.password;
            m_passwordKnown = !m_password.IsEmpty();
            m_acceptedSSHKey.clear();
            rebuildPublicKeysUnlocked();
        }

        newHost = m_host != m_keyHost;
    }

    if( newHost )
        updatePublicKeys();
}


void VEGIT_COMMON::FollowRewrittenUrl( const wxString& aUrl )
{
    wxString username;
    wxString password;
    bool     passwordKnown = false;

    {
        std::lock_guard<std::mutex> lock( m_credentialsMutex );
        username = m_username;
        password = m_password;
        passwordKnown = m_passwordKnown;
    }

    SyncRemoteUrl( aUrl );

    std::lock_guard<std::mutex> lock( m_credentialsMutex );
    m_username = username;
    m_password = password;
    m_passwordKnown = passwordKnown;
}


namespace VEGIT
{

wxWindow*& ActiveAdvancedGitWindow()
{
    static wxWindow* window = nullptr;
    return window;
}

} // namespace VEGIT
