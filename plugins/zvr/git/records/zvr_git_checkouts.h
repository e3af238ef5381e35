#pragma once
// The claims store: who is editing which item of the workspace, kept inside
// the workspace's own git repository and shared through its remote, with no
// server of its own.
//
// A claim is a record commit (a parentless commit of the empty tree whose
// message holds the claim record) named by "refs/ostrel/checkouts/" + the
// encoded item id, locally and on the remote. Taking a claim pushes that
// reference with compare-and-swap, so it lands only while the remote has no
// claim on the item; giving it back pushes its deletion, again only while
// the remote still names the claim that was seen. Breaking someone's claim
// also leaves a released notice under "refs/ostrel/released/". What the
// remote holds is read from remote-tracking copies under
// "refs/ostrel-remote/" + remote name + "/checkouts/" and "/released/".
//
// Ownership is per clone: a claim is this clone's own ("shared") when the
// local claim reference and the remote-tracking copy name the same commit.
// The same user in a second clone is refused like anyone else.
//
// Every call but Fetch comes with the workspace backend's repository mutex
// held (through ZVR_REPO_HOLD). The exchanges with the remote leave that
// mutex for their span and run on a repository handle of their own, so that
// requests that need no network go on meanwhile; what they read is written
// back under the mutex, as the poller's staged fetch does. Take and the
// give-backs run one at a time in the process, and across processes under
// the repository's "ostrel-claims" file lock; the compare-and-swap of their
// pushes on the remote decides between teammates.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/git/vegit_transport.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "veapi/workspace.pb.h"

struct git_repository;
class ZVR_GIT_REMOTE;
struct ZVR_AUTHOR;

namespace VEGIT
{
class REPO_ACTION_LOCK;
}

// The root of the remote-tracking copies of claims, notices and releases.
inline constexpr const char* ZVR_REMOTE_TRACKING_ROOT = "refs/ostrel-remote/";

class ZVR_GIT_CHECKOUTS
{
public:
    // Keeps the three (the handle and the remote borrowed, the name copied);
    // touches neither the repository nor the network.
    ZVR_GIT_CHECKOUTS( git_repository* aRepo, ZVR_GIT_REMOTE* aRemote, std::string aRemoteName );
    ZVR_GIT_CHECKOUTS( const ZVR_GIT_CHECKOUTS& ) = delete;
    ZVR_GIT_CHECKOUTS& operator=( const ZVR_GIT_CHECKOUTS& ) = delete;

    // One claim as read back. Texts are "" where the record lacks them;
    // `since` is seconds since 1970, 0 when unknown.
    struct CLAIM
    {
        std::string commit;
        std::string item_id;
        std::string owner;
        std::string user;
        std::string email;
        int64_t     since = 0;
        bool        shared = false; // this clone's own claim
    };

    // Who takes a claim: the qualified user id, the display name, the e-mail.
    struct CLAIMANT
    {
        std::string owner;
        std::string user;
        std::string email;
    };

    // The claim a releaser means to break: its owner id (its e-mail when it
    // has none) and its time.
    struct EXPECTED
    {
        std::string owner;
        int64_t     since = 0;
    };

    // Who breaks a claim and why; a released notice read back has no
    // expectation.
    struct RELEASER
    {
        std::string             user;
        std::string             email;
        std::string             reason;
        std::string             owner;
        std::optional<EXPECTED> expected;
    };

    // A claim that appeared on the remote or vanished from it; a vanished
    // claim carries the released notice that names it, if any.
    struct CHANGE
    {
        CLAIM                   claim;
        bool                    appeared = false;
        std::optional<RELEASER> notice;
    };

    // A fetch staged for the poll thread: the (source, destination) prefixes
    // of the staged refspecs without their final "*", the remote-tracking
    // references that existed when it was prepared, what the remote
    // advertised for them, and the store's generation then.
    struct STAGE
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::map<std::string, std::string>               seen;
        std::map<std::string, std::string>               fetched;
        uint64_t                                         generation = 0;
    };

    // The outcome of the claim operations and of a refresh. After HELD,
    // NOT_HELD and CHANGED, Blocking() names the claim in the way; after
    // FAILED and UNKNOWN, Failure() says why.
    enum class RESULT : int
    {
        DONE = 0,      // taken, given back, broken, or nothing to do
        HELD = 1,      // another clone holds the claim
        NOT_HELD = 2,  // the remote's claim is not this clone's
        CHANGED = 3,   // the remote's claim is not the one the releaser expected
        BUSY = 4,      // another process holds the claims lock or git's reference locks
        FAILED = 5,    // the remote is certainly unchanged
        UNKNOWN = 6,   // the push went out but its outcome cannot be told
        CANCELLED = 7, // the current request was cancelled
    };

    using LISTENER = std::function<void( const std::vector<CHANGE>& )>;

    // Claims the item for this clone under the claims lock: writes a claim
    // record, sets the local claim reference and pushes it on condition that
    // the remote has no claim on the item; the claims are refreshed first
    // unless they were read before and showed none on the item, and where
    // this clone has no claim of the item's either, and after a refusal,
    // which is then weighed as if the refresh had come first. DONE after that
    // push, with the new commit id written to `aCommit` when given; DONE
    // without writing anything (`aCommit` untouched) when the claim is this
    // clone's already; HELD (the local reference removed) when another clone
    // holds it, also when it won a race for the remote; BUSY while another
    // process holds the claims lock; CANCELLED before the push (the local
    // reference removed); FAILED when the claims lock cannot be taken for
    // another reason, the record cannot be written or the push was refused
    // or never went out (no connection, refused credentials or host key,
    // refused by the server): the local reference is
    // removed then, so a claim that no teammate can see is no claim; UNKNOWN
    // when the push went out but failed, the local reference staying until a
    // refresh tells whether the remote took it. A failed refresh answers its
    // result.
    RESULT Take( const std::string& aItemId, const CLAIMANT& aClaimant, std::string* aCommit );

    // Without a releaser: gives this clone's claim back by pushing the
    // deletion of the remote claim while it names the local claim's commit.
    // With one: breaks whatever claim the remote holds (CHANGED, nothing
    // pushed, when its expectation no longer holds) and leaves a released
    // notice naming the releaser and the reason. DONE also when no claim
    // stands; NOT_HELD when someone else's claim stands and there is no
    // releaser, or took the item meanwhile; BUSY, CANCELLED; FAILED when the
    // claims lock or the notice failed locally. A refused deletion refreshes
    // first and answers by what the remote holds then: DONE when no claim
    // stands, NOT_HELD when another one does, FAILED when the claim it was
    // to delete still stands. FAILED also when the deletion never went out,
    // UNKNOWN when it went out but failed (the local reference staying in
    // these cases).
    RESULT Release( const std::string& aItemId, const std::optional<RELEASER>& aReleaser );

    // Gives the claim back only while the remote still names that commit
    // (undoing a claim this very operation took); no notice. An empty
    // commit id behaves as having no local claim.
    RESULT ReleaseIfUnchanged( const std::string& aItemId, const std::string& aExpectedCommit );

    // The remote's claim on the item as the remote-tracking copy has it,
    // with `shared` set; none when it shows none, whatever the local
    // reference holds.
    std::optional<CLAIM> Lookup( const std::string& aItemId ) const;

    // Whether this clone holds a claim on the item that teammates can see:
    // the remote-tracking copy shows a claim and it is this clone's own. A
    // local claim reference alone (a push that never landed) does not count.
    bool HoldsSharedClaim( const std::string& aItemId ) const;

    // The commit the item's local claim reference names; "" when none.
    std::string LocalClaimCommit( const std::string& aItemId ) const;

    // "refs/ostrel/checkouts/" + the encoded item id.
    static std::string LocalClaimRef( const std::string& aItemId );

    // The claim the reference names; none when it does not resolve. A
    // commit that cannot be read gives a claim with only its commit id; a
    // record without a user takes the commit's author name.
    std::optional<CLAIM> ReadClaim( const std::string& aRefName ) const;

    // The author's e-mail ("local" when none) and display name ("Ostrel"
    // when none), and as owner the remote user qualified by the remote
    // (ZvrQualifiedUser, the e-mail standing in for no user). A text that is
    // not valid UTF-8 becomes "".
    static CLAIMANT MakeClaimant( const ZVR_AUTHOR& aAuthor, const std::string& aRemoteUser,
                                  const std::string& aRemoteUrl );

    // Fetches the remote's claims and notices (and the extra refspecs) into
    // their remote-tracking copies with pruning, repeating for up to 5000 ms
    // while git's reference locks are held, then hands the listener the
    // claims that appeared and vanished. DONE, BUSY (still locked), CANCELLED
    // or FAILED (the transfer's message in LastErrorText, nothing reported).
    RESULT Refresh( const std::vector<std::string>& aExtraRefspecs );

    // Every claim the remote-tracking copies hold whose item id is known
    // (from its record, else from its reference name), with `shared` set,
    // in the order git lists the references.
    std::vector<CLAIM> RemoteClaims() const;

    // Notes the generation and, for each refspec that maps a wildcard to a
    // remote-tracking wildcard, the references it would move; no network.
    STAGE PrepareStage( const std::vector<std::string>& aExtraRefspecs ) const;

    // Lists the remote's references and downloads their objects on the given
    // handle (any handle of the same repository), filling the stage's
    // fetched map; no reference changes. Needs no repository mutex: it uses
    // only the remote and its name.
    veapi::workspace::WorkspaceError Fetch( git_repository* aRepo, STAGE& aStage ) const;

    // When the fetch succeeded and no claim operation or refresh ran since
    // the stage was prepared, moves the remote-tracking references with
    // compare-and-swap against what the stage saw; otherwise writes nothing.
    // Then answers and reports as Refresh does for that fetch outcome.
    RESULT ApplyStage( const veapi::workspace::WorkspaceError& aOutcome, STAGE& aStage );

    // The last transfer error when the server refused it (ZvrIsRefusal, with
    // its challenge or host key); none otherwise.
    std::optional<veapi::workspace::WorkspaceError> LastRefusal() const;

    // Told the changes of each refresh or applied stage that found any, on
    // the calling thread with the repository mutex (and inside Take and the
    // give-backs the claims lock) held.
    void SetListener( LISTENER aListener ) { listener = std::move( aListener ); }

    // The claim in the way of the last Take or give-back, if any.
    const std::optional<CLAIM>& Blocking() const { return blocking; }

    // Why the last FAILED or UNKNOWN came, in the protocol's terms: the
    // transfer's own error for a remote that refused (REFUSED_BY_SERVER, or
    // CREDENTIALS_REQUIRED, CREDENTIALS_REJECTED, HOST_KEY_UNTRUSTED with
    // their challenge or host key), moved (CONFLICT) or could not be reached
    // (REMOTE_UNREACHABLE); INTERNAL_ERROR with the system's reason for a
    // failure on this computer (a claims lock that cannot be taken, a record
    // or reference that cannot be written). ERROR_CODE_UNSPECIFIED before any
    // failure.
    const veapi::workspace::WorkspaceError& Failure() const { return failure; }

    // The text of the last failure.
    const std::string& LastErrorText() const { return failure.message(); }

    // The outcome of the last claim push, refresh or staged fetch.
    const veapi::workspace::WorkspaceError& LastTransferError() const { return lastTransferError; }

    // Grows with every claim reference write or delete and every refresh.
    uint64_t Generation() const { return generation; }

    const std::string& RemoteName() const { return remoteName; }

private:
    using CLAIM_SNAPSHOT = std::map<std::string, CLAIM>;

    // What one push of the store came to: the push result, and whether its
    // updates went out at all.
    struct PUSHED
    {
        RefPushResult result = RefPushResult::Failed;
        bool          sent = false;
    };

    // The turn of a claim operation: the process's own claim operations one
    // at a time, and other processes' through the claims file lock. Both are
    // waited for away from the repository mutex. DONE with the turn held;
    // BUSY when another process holds the claims lock throughout 5000 ms;
    // FAILED (a local failure) when its file cannot be opened or locked.
    struct TURN
    {
        std::unique_lock<std::mutex>             inProcess;
        std::unique_ptr<VEGIT::REPO_ACTION_LOCK> file;
    };

    RESULT takeTurn( TURN& aTurn );

    // Fetches the refspecs into their destinations on the given handle.
    veapi::workspace::WorkspaceError transfer( git_repository*                 aRepo,
                                               const std::vector<std::string>& aRefspecs ) const;

    RESULT take( const std::string& aItemId, const CLAIMANT& aClaimant, std::string* aCommit );

    // Writes a claim and pushes it where the remote has none. With aUnseen
    // (the remote's claims not looked at), a refusal answers nothing, the
    // claim undone, so that the caller looks at the remote and decides.
    std::optional<RESULT> pushClaim( const std::string& aItemId, const CLAIMANT& aClaimant,
                                     std::string* aCommit, bool aUnseen );
    RESULT give( const std::string& aItemId, const std::optional<RELEASER>& aReleaser,
                 const std::optional<std::string>& aExpectedCommit );

    // The claim record commit; none (last error set) when it cannot be written.
    std::optional<std::string> writeClaim( const std::string& aItemId, const CLAIMANT& aClaimant );
    std::optional<std::string> writeNotice( const std::string& aItemId, const CLAIM& aClaim,
                                            const RELEASER& aReleaser );

    // give's answer to a deletion the remote refused, after a refresh: DONE
    // (the local reference dropped) when no claim stands, NOT_HELD naming
    // the claim when another one stands, FAILED with the push's error when
    // the very claim it was to delete still stands.
    RESULT giveRefused( const std::string& aItemId, const std::string& aExpected,
                        const std::string& aTarget, const PUSHED& aPushed );

    // Take's answer to a push that did not land.
    RESULT takeNotPushed( const std::string& aItemId, const PUSHED& aPushed );

    // The notice of a break, pushed forced after the claim is gone; a failure
    // only leaves a trace line.
    void pushNotice( const std::string& aItemId, const std::string& aNoticeCommit );

    // Notes a failure on this computer (INTERNAL_ERROR, the text and git's
    // last error) and answers FAILED.
    RESULT localFailure( const std::string& aWhat );

    // Whether the record commit just written can be read back: libgit2
    // answers a write that a full disk refused as done, the object missing.
    bool stored( const std::string& aCommitId ) const;

    // Notes a record that was not kept (INTERNAL_ERROR) and answers FAILED.
    RESULT      unstoredFailure( const std::string& aWhat );
    PUSHED      push( const std::vector<GIT_REF_UPDATE>& aUpdates );
    bool        setRef( const std::string& aRefName, const std::string& aId );
    void        dropRef( const std::string& aRefName );
    bool        dropRefIf( const std::string& aRefName, const std::string& aExpectedId );
    std::string remoteClaimRef( const std::string& aItemId ) const;
    std::string remoteNoticeRef( const std::string& aItemId ) const;
    std::optional<RELEASER> releasedNotice( const CLAIM& aClaim ) const;

    // The claim the commit's record describes (item id as recorded, not
    // shared); only the commit id when the commit cannot be read.
    CLAIM claimOf( const std::string& aCommitId ) const;

    std::vector<std::string> refspecs( const std::vector<std::string>& aExtras ) const;

    // Packs the references of the repository once hundreds of remote-tracking
    // claim references are loose; a packing that fails leaves them loose.
    void           packTrackingClaims() const;
    CLAIM_SNAPSHOT snapshot() const;
    RESULT         settle( const veapi::workspace::WorkspaceError& aOutcome,
                           const CLAIM_SNAPSHOT&                   aBefore );

    git_repository*                  repository;
    ZVR_GIT_REMOTE*                  remote;
    std::string                      remoteName;
    uint64_t                         generation = 0;
    bool                             claimsSeen = false; // a fetch of the claims succeeded
    veapi::workspace::WorkspaceError lastTransferError;
    std::optional<CLAIM>             blocking;
    veapi::workspace::WorkspaceError failure;
    LISTENER                         listener;

    // The claims read from their commits, by commit id: those the remote
    // showed at the last listing and any read since.
    mutable std::unordered_map<std::string, CLAIM> records;
    std::mutex                                     turnMutex;
    std::mutex                                     refreshMutex;
};

// The fallback for an empty user; otherwise the user + "@" + the URL's
// credential realm (else its credential server), or the user alone when
// the URL names neither.
std::string ZvrQualifiedUser( const std::string& aUser, const std::string& aRemoteUrl,
                              const std::string& aFallback );
