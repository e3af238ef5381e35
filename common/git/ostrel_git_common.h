#pragma once
// Per-repository state of the git layer: the borrowed repository handle, the
// remote with its parsed parts, credentials and SSH key choice, the action
// lock, cancellation of a running transfer and refresh listeners.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <wx/string.h>

#include "common/git/vegit_orphan_registry.h"
#include "common/git/vegit_query_records.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_repo_lock.h"
#include "common/git/vegit_transport.h"

struct git_reference;
struct git_repository;
struct VEGIT_AUTH_ATTEMPT;
class wxWindow;
class CANCEL_TOKEN_SCOPE;
enum class MergeCommitResult : int;
enum class RestoreResult : int;
struct VEGIT_CONFLICT_SIDES;
struct VEGIT_ERROR_MESSAGE;


class VEGIT_COMMON
{
public:
    // A cancellation flag: raised by whoever holds a copy, never lowered.
    using CANCEL_TOKEN = std::shared_ptr<std::atomic<bool>>;

    // Called with (URL, user name, secret) once a credential has worked.
    using SAVE_CALLBACK = std::function<void( const wxString&, const wxString&, const wxString& )>;

    // The state of one file as the status queries report it (scoped, so
    // that it never meets libgit2's GIT_STATUS_ names).
    enum class GIT_STATUS
    {
        UNCHANGED = 1,
        MODIFIED = 2, // content or type changed
        ADDED = 3,    // new in the index or in the working folder
        DELETED = 4,
        BEHIND = 5, // unchanged here, listed on the remote side
        AHEAD = 6,  // unchanged here, listed on the local side
        CONFLICTED = 7,
        IGNORED = 8
    };

    // How long callers wait for the action lock by default.
    static constexpr std::chrono::milliseconds ACTION_LOCK_WAIT{ 2000 };

    // The handle is borrowed: its owner frees it after this object is gone.
    VEGIT_COMMON( git_repository* aRepo, const wxString& aSecondPath );

    // Copies the repository, folders, remote, credentials and key state; the
    // copy has its own mutexes and no listeners, transfers or active token.
    VEGIT_COMMON( const VEGIT_COMMON& aOther );
    VEGIT_COMMON& operator=( const VEGIT_COMMON& ) = delete;

    ~VEGIT_COMMON();

    // Any thread may read the handle: a release left to an orphan thread
    // clears it while the owner's threads still look at it.
    git_repository* GetRepo() const { return m_repo.load(); }
    void            SetRepo( git_repository* aRepo ) { m_repo.store( aRepo ); }

    // Clears the handle only while it still is `aRepo`; true when this call
    // cleared it. Only the caller that gets true frees the handle, so two
    // releases of one handle free it once.
    bool TakeRepo( git_repository* aRepo )
    {
        return m_repo.compare_exchange_strong( aRepo, nullptr );
    }

    void     SetProjectDir( const wxString& aDir ) { m_projectDir = aDir; }
    wxString GetProjectDir() const;

    void            SetAttachError( const wxString& aError, const wxString& aTrustCommand );
    const wxString& GetAttachError() const { return m_attachError; }
    const wxString& GetAttachTrustCommand() const { return m_attachTrustCommand; }

    GIT_TRANSFER_BUSY& Transfers() { return m_transfers; }

    // Remote and connection kind.
    wxString             GetRemote() const;
    wxString             GetUsername() const;
    VEGIT::GIT_CONN_TYPE GetConnType() const;
    void                 SetConnType( VEGIT::GIT_CONN_TYPE aType );

    // A new remote: the password and the accepted key are forgotten.
    void SetRemote( const wxString& aUrl );

    // Makes the URL the remote; credentials stay when it is the same remote
    // (same address and same user in it) and are replaced by the URL's own
    // otherwise.
    void SyncRemoteUrl( const wxString& aUrl );

    // Follows a URL rewritten on the way (a clone's redirect) keeping the
    // user name and password the user gave.
    void FollowRewrittenUrl( const wxString& aUrl );

    static VEGIT::REMOTE_URL ParseRemoteURL( const wxString& aUrl );

    // Credentials.
    void     SetUsername( const wxString& aUsername );
    void     SetPassword( const wxString& aPassword );
    wxString GetPassword();

    // True when no secret-store read is needed before a transfer.
    bool SecretRead() const;

    // What a credential prompt was made for.
    struct CREDENTIAL_IDENTITY
    {
        wxString             remoteUrl;
        VEGIT::GIT_CONN_TYPE connType = VEGIT::GIT_CONN_LOCAL;
        wxString             username;
    };

    // What the user answered; an empty key path keeps the current choice.
    struct PROMPTED_CREDENTIALS
    {
        VEGIT::GIT_CONN_TYPE connType = VEGIT::GIT_CONN_LOCAL;
        wxString             username;
        bool                 usernameGiven = false;
        wxString             password;
        wxString             sshKeyPath;
    };

    CREDENTIAL_IDENTITY GetCredentialIdentity() const;

    // Takes the answer only when it was given for the current remote and
    // user; false (nothing changed) otherwise.
    bool ApplyPromptedCredentials( const CREDENTIAL_IDENTITY&  aIdentity,
                                   const PROMPTED_CREDENTIALS& aPrompted );

    // Called once with the credential when a transfer succeeds with a secret;
    // an empty callable drops a pending one.
    void SaveWhenAccepted( SAVE_CALLBACK aCallback );

    // After a successful connection: hands a secret that worked to the
    // pending save callback and remembers the SSH key that worked.
    void RememberWorkingCredential( const VEGIT_AUTH_ATTEMPT& aAttempt );

    // The host stored a credential for a realm: live objects of that realm
    // and user read their secret again.
    static void CredentialSaved( const wxString& aRealm, const wxString& aUsername );

    using SECRET_CALLBACK = std::function<void( bool aFound, const wxString& aSecret )>;

    // Looks the secret up under the URL, then its realm; without a host
    // store the callback answers (false, "") at once.
    static void ReadSecretAsync( const wxString& aUrl, const wxString& aUsername,
                                 SECRET_CALLBACK aCallback );

    // Starts reading the secret before an operation; true when the
    // continuation will be called once it has arrived.
    static bool DeferForSecret( const std::shared_ptr<VEGIT_COMMON>& aCommon,
                                std::weak_ptr<bool> aAlive, std::function<void()> aContinuation );

    // libgit2's last error without user information in URLs.
    static wxString GetLastGitError();

    // SSH keys. The offers are the chosen key, the key remembered for the
    // remote and the other candidates, each once.
    void     SetSSHKey( const wxString& aKeyPath );
    wxString GetSSHKey() const;
    wxString GetNextPublicKey();
    void     ResetNextKey();
    wxString GetFirstOfferedSSHKey() const;
    wxString GetAcceptedSSHKey() const;
    void     SetAcceptedSSHKey( const wxString& aKeyPath );

    // The port to check the host key of `aHost` for: the remote's (22 when it
    // names none) when it is the remote's host, else -1.
    int SSHPortFor( const wxString& aHost ) const;

    // Action lock: the action mutex together with the "ostrel-action" file
    // lock. Test Taken() on the result before acting.
    VEGIT::ACTION_LOCK LockAction();
    VEGIT::ACTION_LOCK TryLockAction();
    VEGIT::ACTION_LOCK TryLockActionFor( int aMilliseconds );
    VEGIT::ACTION_LOCK LockActionLocal();
    VEGIT::ACTION_LOCK TryLockActionLocal();

    // Cancellation.
    static CANCEL_TOKEN NewCancelToken();
    bool                IsShuttingDown() const;

    // Setting it also cancels the transfer that is running.
    void SetShuttingDown( bool aShuttingDown );

    // Listeners told that the repository changed; the owner is only a key
    // for removal.
    void AddRefreshListener( void* aOwner, std::function<void()> aListener );

    // Remotes and the current branch's upstream. Every query answers its
    // empty value when there is no repository or libgit2 fails.

    // The remote of the current branch's upstream ("" for a local upstream);
    // without an upstream, the only remote, else "origin" when it is among
    // several, else "".
    wxString GetRemotename() const;

    // (name, fetch URL without user name and password) of every remote that
    // can be looked up, in libgit2's order.
    std::vector<std::pair<wxString, wxString>> GetRemotes() const;

    // Whether the current branch's remote, "origin" or any remote has a URL.
    bool HasPushAndPullRemote() const;

    // The push URL when one is set, else the fetch URL, as configured.
    wxString GetPushUrl( const wxString& aRemoteName ) const;

    // Empty on a detached HEAD; {false, 0, 0} for a branch without upstream.
    std::optional<VEGIT_UPSTREAM_STATUS> UpstreamStatus() const;

    // A branch without upstream, or one ahead of it.
    bool HasLocalCommits() const;

    // Commits of the local branch that HEAD does not contain; empty when
    // there is no such branch.
    std::optional<uint64_t> GetUnmergedCommitCount( const wxString& aBranch ) const;

    // When FETCH_HEAD was written; invalid when never.
    wxDateTime GetLastFetchTime() const;

    // The remote of the current branch becomes this state's remote.
    void UpdateCurrentBranchInfo();

    // HEAD, branches, commits and tags.

    // The branch HEAD is on; empty when detached, unborn or unreadable.
    wxString GetCurrentBranchName() const;

    // HEAD's commit as 40 hexadecimal digits; empty when unborn.
    wxString GetHeadCommitId() const;

    bool IsHeadDetached() const;
    bool IsHeadUnborn() const;

    // A merge, rebase, cherry-pick, revert, bisect or the like is under way.
    bool         IsOperationInProgress() const;
    GitOperation OperationInProgress() const;

    // GetRemotename, or "origin" when that is empty.
    wxString GetRemoteNameOrDefault() const;

    // "pull.rebase" reads as the boolean true ("merges" and the like do not).
    bool IsPullRebaseConfigured() const;

    // Local and remote-tracking branches in libgit2's order, symbolic ones left out.
    std::vector<VEGIT_BRANCH_INFO> GetBranches() const;

    // A branch named as git resolves short names, with its upstream.
    VEGIT_BRANCH_DETAIL GetBranchDetail( const wxString& aName ) const;

    // Any revision that names a commit itself (a tag object is not peeled),
    // with what it changed against its first parent (renames and copies found).
    VEGIT_COMMIT_DETAIL GetCommitDetail( const wxString& aRevision ) const;

    wxString GetLastCommitMessage() const;

    // Up to aCount distinct messages of non-merge commits from HEAD, newest first.
    std::vector<wxString> GetRecentCommitMessages( uint64_t aCount ) const;

    // Up to aCount commits that pass the filter, newest first; stops early
    // when the active cancellation flag is raised or the state is closing.
    std::vector<VEGIT_COMMIT_INFO> GetRecentCommits( uint64_t                    aCount,
                                                     const VEGIT_HISTORY_FILTER& aFilter ) const;

    // Dated tags first, newest first; the rest in the listing's order.
    std::vector<VEGIT_TAG_INFO> GetTags() const;

    VEGIT_TAG_DETAIL GetTagDetail( const wxString& aName ) const;

    // Differences, stashes and project folders. Every query answers its
    // empty value when there is no repository or libgit2 fails.

    // (local side, remote side): the paths the current branch and its
    // upstream each changed since they parted that still differ between
    // their tips. Empty without an upstream, and once the state is closing.
    std::pair<std::set<wxString>, std::set<wxString>> GetDifferentFiles() const;

    // (added, deleted) lines of the listed paths, staged and unstaged
    // together, against HEAD (an empty tree before the first commit); an
    // untracked file counts every line as added.
    std::pair<int32_t, int32_t> GetWorkingTreeLineStats( const std::set<wxString>& aPaths ) const;

    // Whether a tracked file differs from HEAD in the index or the working
    // tree; the out flag (may be null) tells whether the status was read.
    bool HasUncommittedTrackedChanges( bool* aStatusRead = nullptr ) const;

    // Whether the index holds a conflict for the path ("/" separators).
    bool IsPathConflicted( const wxString& aPath ) const;

    // The stash list in libgit2's order, newest first.
    std::vector<VEGIT_STASH_INFO> GetStashes() const;

    // The stash of a full 40-digit id; not found for anything else.
    VEGIT_STASH_DETAIL GetStashDetail( const wxString& aStashId ) const;

    // The project files (".ostrel_pro", ".pro") of HEAD's tree, with the
    // platform's separators, those in fewer folders first.
    std::vector<wxString> GetProjectDirs();

    // The project's folder inside the working folder ("/" separators, ending
    // in "/"; "" for the working folder itself); none without a working
    // folder or when the two folders are unrelated.
    std::optional<wxString> GetProjectPrefix() const;

    // The working folder, or the git folder of a bare repository.
    wxString GetGitRootDirectory() const;

    // Project actions of the process-wide back end on this repository: each
    // answers what the back end's operation of the same name answers, takes
    // no lock and tells no refresh listener.
    bool AbandonOperation( wxString& aError );
    bool CheckoutTag( const wxString& aName );

    // False without calling the back end when there is no repository or the
    // name is not acceptable (VEGIT::BranchNameError says why); else whether
    // the back end made the branch.
    bool CreateBranch( const wxString& aName, const wxString& aStartPoint );

    MergeCommitResult
                  CreateMergedCommit( const wxString& aExpectedHead, const wxString& aTheirId,
                                      const std::vector<std::pair<wxString, wxString>>& aResolutions,
                                      VEGIT_ERROR_MESSAGE&                              aError );
    bool          CreateTag( const wxString& aName, const wxString& aMessage );
    bool          DeleteBranch( const wxString& aName );
    bool          DeleteTag( const wxString& aName );
    bool          DiscardChanges( const std::vector<wxString>& aPaths, wxString& aError );
    bool          GetMergeConflicts( const wxString& aFolder, wxString& aOurId, wxString& aTheirId,
                                     std::vector<VEGIT_CONFLICT_SIDES>& aConflicts, wxString& aError );
    bool          IsPathInHead( const wxString& aPath );
    RestoreResult RestoreVersion( const wxString& aVersion, VEGIT_ERROR_MESSAGE& aError );
    bool          SetUserConfig( const wxString& aName, const wxString& aEmail );
    bool          StashSave( const wxString& aMessage );
    bool          StashApply( uint64_t aIndex );
    bool          StashPop( uint64_t aIndex );
    bool          StashDrop( uint64_t aIndex );
    // The configuration gets the address without a password written into
    // it; for this state's own remote the password is kept in the state.
    bool AddRemote( const wxString& aName, const wxString& aUrl );
    bool SetRemoteUrl( const wxString& aName, const wxString& aUrl );
    bool RemoveRemote( const wxString& aName );

    // Points an unborn HEAD at another branch name before the first commit
    // (which then creates it); false once HEAD has a commit, or for a name
    // that is not acceptable.
    bool StartUnbornBranch( const wxString& aName );

    // Calls every refresh listener registered when it starts, in order,
    // skipping those removed meanwhile; listeners added meanwhile wait for
    // the next notification. A listener that notifies again is not obeyed.
    void NotifyRefreshListeners();

    // Removes every listener of the owner; may be called from a listener.
    void RemoveRefreshListener( void* aOwner );

protected:
    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> repoActionLock() const;

private:
    friend class CANCEL_TOKEN_SCOPE;

    CANCEL_TOKEN ActiveCancelToken() const;

    wxString remoteNameWithoutUpstream() const;

    // After a remote of the configuration got an address: syncs this state to
    // it when it is this state's remote. Answers `aStored`.
    bool keepRemoteCredentials( const wxString& aName, const wxString& aUrl, bool aStored );

    // Commits of the local reference that the upstream lacks, and the reverse.
    std::optional<VEGIT_AHEAD_BEHIND> compareRefs( git_reference* aLocal,
                                                   git_reference* aUpstream ) const;

    // Re-derives connection kind, host, port and URL user from the stored
    // remote URL; the caller holds the credentials mutex.
    void updateConnectionTypeUnlocked();
    void updateConnectionType();

    // The SSH keys to offer, in order; the caller holds the credentials mutex.
    void rebuildPublicKeysUnlocked();

    // Gathers the key candidates for the stored host and rebuilds the offers.
    void updatePublicKeys();

    bool secretReadLocked() const;

    // Every object between the end of its construction and the start of its
    // destruction. Never destroyed, so that late destructors still find them.
    static std::mutex&              liveInstancesMutex();
    static std::set<VEGIT_COMMON*>& liveInstances();

    void registerLive();

    std::atomic<git_repository*> m_repo{ nullptr };
    wxString                     m_projectDir;
    wxString                     m_secondPath;
    wxString                     m_attachError;
    wxString                     m_attachTrustCommand;

    // Guarded by m_credentialsMutex.
    VEGIT::GIT_CONN_TYPE m_connType = VEGIT::GIT_CONN_LOCAL;
    wxString             m_remote;
    wxString             m_urlUser;
    wxString             m_host;
    int32_t              m_port = 0;
    wxString             m_username;
    wxString             m_password;

    std::mutex         m_actionMutex;
    mutable std::mutex m_credentialsMutex;

    SAVE_CALLBACK m_saveWhenAccepted; // credentials mutex

    std::vector<std::pair<void*, std::function<void()>>> m_refreshListeners;
    bool                                                 m_notifying = false;

    GIT_TRANSFER_BUSY m_transfers;

    // Guarded by m_credentialsMutex.
    std::vector<wxString> m_keyCandidates;
    std::vector<wxString> m_offerList;
    wxString              m_keyHost;
    wxString              m_chosenSSHKey;
    wxString              m_acceptedSSHKey;
    int32_t               m_nextKeyIndex = 0;
    bool                  m_passwordKnown = false;

    mutable std::mutex m_cancelMutex;
    CANCEL_TOKEN       m_activeCancelToken;    // cancel mutex
    bool               m_shuttingDown = false; // cancel mutex
};


namespace VEGIT
{

// The host's active advanced git window; null at start. The git layer itself
// never reads or writes it.
wxWindow*& ActiveAdvancedGitWindow();

// References worth comparing on a branch comparison page: the default base
// (the first of "main", "master" and the upstream that is not the current
// branch and resolves), the current branch (or "HEAD"), then "main",
// "master", the upstream and "HEAD", each once and only when it resolves.
std::vector<wxString> CompareBranchRefs( git_repository* aRepo );

} // namespace VEGIT
