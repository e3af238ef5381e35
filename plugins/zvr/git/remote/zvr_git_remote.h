#pragma once
// The workspace's one door to the network. It keeps the client's sign-in,
// remembers when a server refused it, holds the one SSH host key waiting for
// the client's trust, and runs every network operation of the workspace (the
// claims store's, the lifecycle store's, the team libraries') in a transfer
// session of its own, answering in the protocol's error codes and texts.
// Every operation may be called from any thread; no lock of this object is
// held while the network is used.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/map.h>

#include "common/git/vegit_failure.h"
#include "common/git/vegit_known_hosts.h"
#include "common/git/vegit_transport.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "veapi/workspace.pb.h"

struct git_remote;
struct git_repository;
class ZVR_GIT_SESSION;

class ZVR_GIT_REMOTE
{
public:
    // A sign-in; an absent value is the empty text. Copied whole into every
    // transfer session.
    struct CREDENTIALS
    {
        std::string username;
        std::string password;
        std::string sshKeyPath;
        std::string sshPassphrase;
    };

    // What a timed check shares with the request that waits for it.
    struct CHECK_OUTCOME
    {
        std::mutex                                      mutex;
        std::condition_variable                         finished;
        std::optional<veapi::workspace::WorkspaceError> result;

        // Set once `result` is stored, for a look that takes no mutex.
        std::atomic<bool> done{ false };
    };

    // A check that ran out of time and still runs.
    struct PARKED_CHECK
    {
        std::thread                    thread;
        std::shared_ptr<CHECK_OUTCOME> outcome;
        std::string                    url;
        // The server answered later: this one waits on a connection of its
        // own and no longer holds new checks back.
        bool retired = false;
    };

    // An operation on the transport alone, answering a libgit2 code.
    using TRANSFER_OPERATION = std::function<int( VEGIT::REMOTE_TRANSPORT& )>;

    // An operation that also reads the session afterwards.
    using SESSION_OPERATION = std::function<int( VEGIT::REMOTE_TRANSPORT&, ZVR_GIT_SESSION& )>;

    // Told the updates of a push and whether the server allowed or denied it.
    using PUSH_OUTCOME_LISTENER = std::function<void( const std::vector<GIT_REF_UPDATE>&,
                                                      veapi::workspace::PermissionState )>;

    ZVR_GIT_REMOTE();

    // Joins the parked checks that have finished. One still stuck in the
    // network (the transport's own time-outs end it only minutes later) is
    // handed to the git back end's orphan threads, which the program joins
    // within a limit before libgit2 is shut down, or left running when there
    // is no back end; it owns all it touches, so it may outlive this object.
    ~ZVR_GIT_REMOTE();

    ZVR_GIT_REMOTE( const ZVR_GIT_REMOTE& ) = delete;
    ZVR_GIT_REMOTE& operator=( const ZVR_GIT_REMOTE& ) = delete;

    // Stores the sign-in of the keys "username", "password", "ssh_key_path"
    // and "ssh_passphrase" (a missing key is ""), replacing the whole set.
    // Every call counts as a new sign-in, so a refused set may be offered
    // again; the generation grows only when a text changed.
    void SetCredentials( const google::protobuf::Map<std::string, std::string>& aFields );

    // SetCredentials only while no sign-in has changed a text (generation 0),
    // judged under the same lock as the store, so that a client's sign-in
    // that comes meanwhile is never replaced. True when stored.
    bool LendCredentials( const google::protobuf::Map<std::string, std::string>& aFields );

    // Grows by one with every sign-in that changed any of the four texts.
    uint64_t CredentialsGeneration() const;

    // The signed-in user name, "" when none.
    std::string Username() const;

    // Appends the pending host key to known_hosts when the given key is it:
    // host, port, key type and fingerprint all equal, byte for byte. True
    // once written (nothing is pending then); false, the pending key kept,
    // when nothing is pending, the key differs or known_hosts cannot be
    // written.
    bool TrustPendingHostKey( const veapi::workspace::HostKey& aKey );

    // Runs the operation once on the named remote of the repository (a null
    // repository and any name: on no remote, as a clone wants) with the current
    // request's cancel flag and progress reporter. OK when it answers 0;
    // REMOTE_UNREACHABLE when the remote cannot be looked up (the operation
    // does not run); otherwise the failure in the client's terms: CANCELLED,
    // HOST_KEY_UNTRUSTED for a host key that may be trusted (then pending),
    // REFUSED_BY_SERVER for a changed or revoked host key, CREDENTIALS_REQUIRED
    // or CREDENTIALS_REJECTED (with a sign-in challenge; after
    // CREDENTIALS_REJECTED nothing is offered until the next sign-in),
    // REMOTE_UNREACHABLE for anything else. An exception of the operation
    // reaches the caller.
    veapi::workspace::WorkspaceError Transfer( git_repository*           aRepo,
                                               const std::string&        aRemoteName,
                                               const TRANSFER_OPERATION& aOperation );

    // What a push came to.
    struct PUSH_OUTCOME
    {
        // Updated: every reference updated (also for none). RemoteMoved: an
        // expectation failed before sending. Rejected: the server rejected a
        // reference. Failed: the connection or the push failed, or the remote
        // cannot be looked up.
        RefPushResult result = RefPushResult::Failed;

        // The answer in the client's terms: OK after Updated. After
        // RemoteMoved, CONFLICT. After Rejected, CONFLICT when the rejected
        // reference's remote value moved, REMOTE_UNREACHABLE "The push was
        // refused and the remote could not be read to tell why" when it could
        // not be read, else REFUSED_BY_SERVER with the server's reason. After
        // Failed, the codes of Transfer (REFUSED_BY_SERVER for a refused push),
        // or REMOTE_UNREACHABLE when the remote cannot be looked up.
        veapi::workspace::WorkspaceError error;

        // The server's verdict per reported reference.
        std::vector<GIT_REF_RESULT> references;

        // Whether the updates went out to the server at all: false after a push
        // that could not connect, was refused its credentials or host key, was
        // cancelled or met a moved reference before sending, so that the remote
        // is certainly unchanged; true when the server may have taken them.
        bool sent = false;
    };

    // Pushes the updates in one push with compare-and-swap on the remote side.
    // The listener hears "allowed" after Updated and "denied" after a branch
    // the server rejected although it had the expected value, or a push refused
    // for lack of write access; nothing otherwise.
    PUSH_OUTCOME Push( git_repository* aRepo, const std::string& aRemoteName,
                       const std::vector<GIT_REF_UPDATE>& aUpdates );

    // Push of "refs/heads/" + branch onto itself, only while the remote
    // branch is at the expected id, or does not exist when none is given.
    PUSH_OUTCOME PushBranch( git_repository* aRepo, const std::string& aRemoteName,
                             const std::string&                aBranch,
                             const std::optional<std::string>& aExpectedId );

    // Set once, before any push.
    void SetPushOutcomeListener( PUSH_OUTCOME_LISTENER aListener );

    // Whether the URL answers within the limit, signed in as stored. The check
    // runs on a thread of its own while the calling request's cancellation is
    // looked at every 50 ms. Its answer (OK, or the codes of Transfer;
    // REMOTE_UNREACHABLE when no remote can be made for the URL; INTERNAL_ERROR
    // with the text of an exception raised inside); otherwise the check is
    // cancelled and parked, and the answer is CANCELLED "Cancelled" for a
    // cancelled request, else REMOTE_TIMEOUT "The remote did not answer in
    // time". While MAX_PARKED_CHECKS parked checks of the URL still wait for
    // their server, no further check of it is started and the answer is
    // REMOTE_TIMEOUT at once; but once PROBE_INTERVAL has passed since the
    // last check was parked, one at a time may still ask. An answered check
    // or transfer shows the server answers again: the checks parked before it
    // no longer hold new ones back. However many URLs are checked, no more
    // than twice MAX_PARKED_CHECKS checks wait.
    veapi::workspace::WorkspaceError CheckWithin( const std::string&        aUrl,
                                                  std::chrono::milliseconds aLimit );

    // How many timed-out checks may wait for their servers at once.
    static constexpr size_t MAX_PARKED_CHECKS = 4;

    // How long after the last parked check one more may ask a server that
    // left MAX_PARKED_CHECKS checks waiting.
    static constexpr std::chrono::seconds PROBE_INTERVAL{ 30 };

private:
    // What every transfer session reads and what its failures change: the
    // sign-in and its counters, the refused mark and the host key waiting
    // for trust. Timed checks share it, so that one still running after
    // this object has gone reaches nothing that is gone.
    struct SIGN_IN_STATE;

    // Stores the sign-in; with `aOnlyFirst`, only while the generation is 0.
    bool storeCredentials( const google::protobuf::Map<std::string, std::string>& aFields,
                           bool                                                   aOnlyFirst );

    veapi::workspace::WorkspaceError runOnRemote( git_repository*          aRepo,
                                                  const std::string&       aRemoteName,
                                                  const SESSION_OPERATION& aOperation,
                                                  bool*                    aPushDenied );

    // Joins and drops the parked checks that have finished.
    void pruneParkedChecks();

    // Whether a check of the URL may start now; `aProbe` set when it starts
    // beyond MAX_PARKED_CHECKS of its URL.
    bool mayCheck( const std::string& aUrl, bool& aProbe );

    // After a check ends: the probe slot comes free, and when the server
    // answered, the parked checks are retired.
    void checkEnded( bool aProbe, bool aAnswered );

    void park( PARKED_CHECK aCheck );

    std::shared_ptr<SIGN_IN_STATE>        signIn;
    PUSH_OUTCOME_LISTENER                 pushOutcomeListener;
    std::mutex                            parkMutex;
    std::vector<PARKED_CHECK>             parkedChecks;
    bool                                  probeRunning = false;
    std::chrono::steady_clock::time_point lastParked;
};


// REMOTE_UNREACHABLE for a libgit2 failure before any transfer (a remote that
// cannot be looked up or made): the summary of the failure of that operation on
// the remote (named by the text, else by the address) and its details.
veapi::workspace::WorkspaceError ZvrGitFailureError( int aCode, VEGIT_OPERATION aOperation,
                                                     const std::string& aRemoteText,
                                                     const std::string& aUrl );

// The four fields of every sign-in challenge ("username", "password",
// "ssh_key_path", "ssh_passphrase"), the suggested user name, and the label
// "Passphrase" on the password when asked for; no realm.
veapi::workspace::AuthChallenge ZvrAuthChallenge( const std::string& aSuggestedUser,
                                                  bool               aPassphraseLabel );

// The report's details as UTF-8; "libgit2 gave no reason (error <code>)" when
// it has none.
std::string ZvrFailureDetailText( const VEGIT_FAILURE_REPORT& aReport, int aCode );
