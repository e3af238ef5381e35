#pragma once
// The callback side of one workspace transfer: the git layer's repository
// session, answering with the client's sign-in instead of what the remote
// address carries, refusing to authenticate at all after a refusal, stopping
// when the request (or a timed check) is cancelled, and turning the
// transport's steps into the request's progress reports.

#include <string>

#include "common/git/git_repo_mixin.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/server/zvr_request_context.h"

class ZVR_GIT_SESSION : public VEGIT_REPO_MIXIN
{
public:
    // The repository state is borrowed and must outlive the session. The
    // cancel flag may be null (then only the session's own token counts), the
    // progress function empty (then no step is reported).
    ZVR_GIT_SESSION( VEGIT_COMMON* aCommon, ZVR_GIT_REMOTE::CREDENTIALS aCredentials,
                     bool aMayAuthenticate, ZVR_CANCEL_FLAG aCancel,
                     ZVR_PROGRESS_REPORTER aProgress );
    ~ZVR_GIT_SESSION() override = default;

    // Takes the address over into the repository state, then puts the
    // sign-in's user name and password (for SSH the key passphrase, when one
    // was given) in place of the address's own; empty sign-in texts leave the
    // address's. Remembers whether a web address carried user information.
    void SyncRemoteUrl( const wxString& aUrl ) override;
    void FollowRewrittenUrl( const wxString& aUrl ) override { SyncRemoteUrl( aUrl ); }

    // The operation's cancel flag or the session's own token is set.
    bool IsThisOperationCancelled() const override;

    bool MayAuthenticate() const override { return mayAuthenticate; }

    // Both a user name and a password were signed in.
    bool HasOwnCredentials() const override;

    // Reports (done, total) as phase "receive" for received objects and
    // "checkout" for any other step; nothing without a progress function.
    void UpdateStep( VEGIT::TRANSFER_STEP aStep, uint64_t aDone, uint64_t aTotal ) override;

    // A web address seen during this session carried a user name or password.
    bool UrlCarriedCredentials() const { return urlCarriedCredentials; }

private:
    ZVR_GIT_REMOTE::CREDENTIALS credentials;
    bool                        mayAuthenticate;
    bool                        urlCarriedCredentials = false;
    ZVR_CANCEL_FLAG             cancel;
    ZVR_PROGRESS_REPORTER       progress;
};
