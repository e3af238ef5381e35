#pragma once
// The repository-bound side of a network transfer: errors for the user,
// progress, and the answers to the transport's callbacks (credentials and
// keys from the repository state, cancellation, server text, host-key and
// push refusals) with the wording of a failure at the end.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <wx/string.h>

#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_error_info.h"
#include "common/git/vegit_errors.h"
#include "common/git/vegit_failure.h"
#include "common/git/vegit_progress.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_transport_session.h"

class VEGIT_REPO_MIXIN : public VEGIT_ERRORS, public GIT_PROGRESS, public VEGIT::TRANSPORT_SESSION
{
public:
    // The repository state is borrowed and must outlive the mixin.
    explicit VEGIT_REPO_MIXIN( VEGIT_COMMON* aCommon );
    ~VEGIT_REPO_MIXIN() override = default;

    // Transport callbacks.
    void                 SyncRemoteUrl( const wxString& aUrl ) override;
    void                 FollowRewrittenUrl( const wxString& aUrl ) override;
    VEGIT::GIT_CONN_TYPE GetConnType() const override;
    wxString             GetUsername() const override;
    wxString             GetPassword() override;
    wxString             GetNextPublicKey() override;
    int                  SSHPortFor( const wxString& aHost ) const override;
    bool                 IsThisOperationCancelled() const override;
    void                 ResetTransferState() override;
    VEGIT_AUTH_ATTEMPT&  AuthAttempt() override { return m_authAttempt; }
    void                 SetAuthFailure() override;
    void                 SetHostKeyFailure( const VEGIT::HOST_KEY_FAILURE& aFailure ) override;
    void                 SetHostKeyRefusal( const wxString& aText ) override;
    void                 ReceiveSideband( const char* aText, size_t aLength ) override;
    void                 SetPushRefusal( const wxString& aText ) override;
    void                 RememberWorkingCredential() override;

    // Both the progress source and the transport report through this; a
    // reporter that asks to stop cancels the transfer.
    void UpdateProgress( int aCurrent, int aTotal, const wxString& aMessage ) override;

    VEGIT_COMMON*   GetCommon() const { return m_common; }
    git_repository* GetRepo() const { return m_common->GetRepo(); }
    wxString        GetProjectDir() const { return m_common->GetProjectDir(); }
    wxString        GetRemotename() const { return m_common->GetRemotename(); }

    // The project files of HEAD's tree (VEGIT_COMMON::GetProjectDirs).
    std::vector<wxString> GetProjectDirs() { return m_common->GetProjectDirs(); }

    void SetUsername( const wxString& aUsername ) { m_common->SetUsername( aUsername ); }
    void SetPassword( const wxString& aPassword ) { m_common->SetPassword( aPassword ); }
    void SetSSHKey( const wxString& aKeyPath ) { m_common->SetSSHKey( aKeyPath ); }

    const VEGIT_COMMON::CANCEL_TOKEN& CancelToken() const { return m_cancelToken; }

    // Shares another token from now on; a null one is ignored.
    void SetCancelToken( VEGIT_COMMON::CANCEL_TOKEN aToken );
    void CancelThisOperation();

    void SetWaitForActionLock( bool aWait ) { m_waitForActionLock = aWait; }
    void SetActionLockWait( std::chrono::milliseconds aWait ) { m_actionLockWait = aWait; }

    // Per the lock policy: wait for it, try for a while, or try once. Test
    // Taken() on the result.
    VEGIT::ACTION_LOCK GetActionLock() const;

    std::optional<VEGIT::HOST_KEY_FAILURE> GetHostKeyFailure() const { return m_hostKeyFailure; }
    void                                   ClearHostKeyFailure() { m_hostKeyFailure.reset(); }
    const wxString&                        GetHostKeyRefusal() const { return m_hostKeyRefusal; }
    const wxString&                        ServerMessage() const { return m_serverText; }
    bool                                   WasAuthFailure() const { return m_authFailure; }

    std::optional<VEGIT_FAILURE> GetFailureKind() const { return m_failureKind; }

    // Words what the last operation left behind, adds it to the errors and
    // answers it.
    VEGIT_FAILURE_REPORT ReportTransferFailure( const VEGIT_ERROR_INFO& aError,
                                                VEGIT_OPERATION         aOperation,
                                                const wxString&         aRemoteName );

private:
    void addServerLine( const wxString& aLine );
    void trimServerText();

    VEGIT_COMMON*              m_common;
    VEGIT_COMMON::CANCEL_TOKEN m_cancelToken;
    bool                       m_waitForActionLock = false;
    std::chrono::milliseconds  m_actionLockWait{ 0 };

    std::optional<VEGIT::HOST_KEY_FAILURE> m_hostKeyFailure;
    wxString                               m_hostKeyRefusal;
    VEGIT_AUTH_ATTEMPT                     m_authAttempt;
    bool                                   m_authFailure = false;
    wxString                               m_serverText;
    std::string                            m_pendingServerBytes;
    bool                                   m_discarding = false;
    wxString                               m_pushRefusal;
    std::optional<VEGIT_FAILURE>           m_failureKind;
};
