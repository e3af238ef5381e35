#pragma once
// The callback side of one network operation: the transport asks the session
// for credentials, keys and cancellation and tells it what happened. The slot
// order is part of the git layer's exported interface.

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

#include "common/git/vegit_failure.h"
#include "common/git/vegit_known_hosts.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_transport.h"

namespace VEGIT
{

enum TRANSFER_STEP : int
{
    TRANSFER_STEP_RECEIVING = 0,
    TRANSFER_STEP_CHECKOUT = 1
};


class TRANSPORT_SESSION
{
public:
    TRANSPORT_SESSION() = default;
    TRANSPORT_SESSION( const TRANSPORT_SESSION& ) {}
    TRANSPORT_SESSION& operator=( const TRANSPORT_SESSION& ) { return *this; }

    virtual ~TRANSPORT_SESSION() = default;

    // The URL about to be connected (a push's push URL when one is set).
    virtual void SyncRemoteUrl( const wxString& aUrl ) = 0;

    // A clone's rewritten URL; the caller's user name and password stay.
    virtual void FollowRewrittenUrl( const wxString& aUrl ) = 0;

    virtual GIT_CONN_TYPE GetConnType() const = 0;
    virtual wxString      GetUsername() const = 0;

    // The web password, and the passphrase of SSH keys.
    virtual wxString GetPassword() = 0;

    // The next offerable private key, "" when there is none left.
    virtual wxString GetNextPublicKey() = 0;

    // The port to check the host key for; -1 when the host is not the remote's.
    virtual int SSHPortFor( const wxString& aHost ) const = 0;

    virtual bool IsThisOperationCancelled() const = 0;
    virtual bool MayAuthenticate() const { return true; }
    virtual bool HasOwnCredentials() const { return false; }

    // Forgets all an earlier operation left and restarts the key sequence.
    virtual void ResetTransferState() = 0;

    virtual VEGIT_AUTH_ATTEMPT& AuthAttempt() = 0;
    virtual void                SetAuthFailure() = 0;
    virtual void                SetHostKeyFailure( const HOST_KEY_FAILURE& aFailure ) = 0;
    virtual void                SetHostKeyRefusal( const wxString& aText ) = 0;

    virtual void UpdateProgress( int aCurrent, int aTotal, const wxString& aMessage ) {}
    virtual void UpdateStep( TRANSFER_STEP aStep, uint64_t aDone, uint64_t aTotal ) {}
    virtual void ReceiveSideband( const char* aText, size_t aLength ) {}
    virtual void SetPushRefusal( const wxString& aText ) {}
    virtual void RememberWorkingCredential() {}
};

} // namespace VEGIT
