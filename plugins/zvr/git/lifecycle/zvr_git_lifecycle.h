#pragma once
// The lifecycle of the workspace: the store behind the lifecycle requests,
// its git implementation, and the serving of those requests.
//
// The requests reach a store only through ZVR_LIFECYCLE_STORE, so another kind
// of workspace could plug in a store of its own. The git store decides by the
// kind of session on every call: a library-source session (its Hello names a
// locator) works on team-library members through the hooks of the team-library
// service; any other session is a design session, whose releases are design
// baselines, numbered tags that never change state. The store keeps nothing
// between calls but what its owner lent it: everything it answers is read from
// git each time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/server/zvr_types.h"
#include "veapi/lifecycle.pb.h"
#include "veapi/workspace.pb.h"

class ZVR_BACKEND_SERVER;
class ZVR_GIT_CHECKOUTS;
class ZVR_GIT_RELEASES;
class ZVR_GIT_REMOTE;
class ZVR_GIT_REPO;
struct ZVR_GIT_RELEASE;

// What the placed-part checks learn of one release of an item.
struct ZVR_RELEASE_FACTS
{
    std::string                      revisionId;    // the released commit
    std::string                      label;         // the release number in decimal
    std::string                      contentDigest; // "" for a conflicting release
    veapi::workspace::LifecycleState state;
    bool                             published = false;
};

// What a store tells of a baseline to come: the commit it would tag and the
// number it would take ("" both when there is none), why it cannot be made
// now (set only by a strict resolution), what holds it back, and the graded
// part checks that the admission adds.
struct ZVR_BASELINE_RESOLUTION
{
    std::string                                     revisionId;
    std::string                                     label;
    std::optional<veapi::workspace::WorkspaceError> refusal;
    veapi::zvr::BaselineHold                        hold = veapi::zvr::BASELINE_HOLD_NONE;
    std::vector<veapi::zvr::PlacedPartCheck>        checks;
};


// What a lifecycle request works on. Every operation is called with the
// workspace's repository mutex held (see ZVR_LIFECYCLE_HOOKS) and answers a
// WorkspaceError, OK on success. The git store's exchanges with the remote
// leave the mutex for their span (ZVR_REPO_HOLD::AWAY).
class ZVR_LIFECYCLE_STORE
{
public:
    virtual ~ZVR_LIFECYCLE_STORE() = default;

    // The store's name, as messages to the user name it ("Git").
    virtual std::string Name() const = 0;

    virtual veapi::workspace::WorkspaceError
    GetLifecycleDefinition( const veapi::zvr::GetLifecycleDefinitionRequest& aRequest,
                            veapi::zvr::GetLifecycleDefinitionReply&         aReply ) = 0;

    virtual veapi::workspace::WorkspaceError
    GetAvailableTransitions( const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
                             veapi::zvr::GetAvailableTransitionsReply&         aReply ) = 0;

    virtual veapi::workspace::WorkspaceError
    TransitionLifecycle( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                         veapi::zvr::TransitionLifecycleReply&         aReply ) = 0;

    // `aState` is what SnapshotRelease captured for a journaled request, ""
    // for one that is not journaled.
    virtual veapi::workspace::WorkspaceError
    ReleaseRevision( const veapi::zvr::ReleaseRevisionRequest& aRequest, const std::string& aState,
                     veapi::zvr::ReleaseRevisionReply& aReply ) = 0;

    virtual veapi::workspace::WorkspaceError
    Baseline( const veapi::zvr::CreateBaselineRequest& aRequest,
              veapi::zvr::CreateBaselineReply&         aReply ) = 0;

    // Captures, before a journaled part release runs, what its recovery will
    // need; `aState` stays as it came when there is nothing to capture.
    virtual veapi::workspace::WorkspaceError
    SnapshotRelease( const veapi::zvr::ReleaseRevisionRequest& aRequest, std::string& aState ) = 0;

    // The recoveries of interrupted journaled requests: whether the earlier
    // attempt took effect (the reply filled), did not, or cannot be told
    // (`aOut` says why).
    virtual ZVR_RECOVERY RecoverTransition( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                            veapi::zvr::TransitionLifecycleReply&         aReply,
                                            veapi::workspace::WorkspaceError& aOut ) = 0;
    virtual ZVR_RECOVERY RecoverRelease( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                         const std::string&                        aState,
                                         veapi::zvr::ReleaseRevisionReply&         aReply,
                                         veapi::workspace::WorkspaceError&         aOut ) = 0;
    virtual ZVR_RECOVERY RecoverBaseline( const veapi::zvr::CreateBaselineRequest& aRequest,
                                          veapi::zvr::CreateBaselineReply&         aReply,
                                          veapi::workspace::WorkspaceError&        aOut ) = 0;

    // Whether the store can judge the item's releases.
    virtual bool IsReleasable( const veapi::workspace::ItemRef& aItem ) = 0;

    // The release facts of each item, in rising release number, appended to
    // `aOut` (entries made when missing).
    virtual veapi::workspace::WorkspaceError
    ReleasesOf( const std::set<std::string>&                           aItemIds,
                std::map<std::string, std::vector<ZVR_RELEASE_FACTS>>& aOut ) = 0;

    // Which revision a baseline of the item would take and what holds it back.
    // `aResolution` comes with BASELINE_HOLD_NONE and everything else empty.
    virtual veapi::workspace::WorkspaceError
    ResolveBaseline( const std::string& aItemId, const std::string& aRevisionId, bool aStrict,
                     ZVR_BASELINE_RESOLUTION& aResolution ) = 0;
};


// How the lifecycle requests reach the store: `withStore` either runs the
// function on the store and answers what it answers, or refuses without running
// it and answers its own error. The workspace backend's refuses with CANCELLED
// "Cancelled" when the current request is cancelled, and otherwise runs the
// function under its repository mutex.
struct ZVR_LIFECYCLE_HOOKS
{
    using STORE_FUNCTION = std::function<veapi::workspace::WorkspaceError( ZVR_LIFECYCLE_STORE& )>;

    std::function<veapi::workspace::WorkspaceError( const STORE_FUNCTION& )> withStore;
};


// What the git store asks of the team-library service for the members of a
// library-source session; the service answers each with NOT_SUPPORTED "This
// session is not a library source" in a design session.
class ZVR_LIBRARY_MEMBER_LIFECYCLE
{
public:
    // Releases the member as edited in the request's local file.
    virtual veapi::workspace::WorkspaceError
    ReleaseMember( const ZVR_LIFECYCLE_STORE&                aStore,
                   const veapi::zvr::ReleaseRevisionRequest& aRequest,
                   veapi::zvr::ReleaseRevisionReply&         aReply ) = 0;

    // The releases of each member, in rising number, each with its state id.
    virtual veapi::workspace::WorkspaceError
    MemberReleases( const std::set<std::string>&                         aItemIds,
                    std::map<std::string, std::vector<ZVR_GIT_RELEASE>>& aOut ) = 0;

    // The state moves offered for a member release.
    virtual veapi::workspace::WorkspaceError
    MemberTransitions( const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
                       veapi::zvr::GetAvailableTransitionsReply&         aReply ) = 0;

    // Moves a member release to another state.
    virtual veapi::workspace::WorkspaceError
    TransitionMember( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                      veapi::zvr::TransitionLifecycleReply&         aReply ) = 0;

    // The item names a member (its id a library path, "#" and a member name)
    // whose source is empty or names the library at the locator, both in
    // canonical form.
    virtual bool IsMemberOf( const veapi::workspace::ItemRef& aItem,
                             const std::string&               aLocator ) const = 0;

protected:
    ~ZVR_LIBRARY_MEMBER_LIFECYCLE() = default;
};


// The git store. Owned by the workspace backend, which lends it what it works
// with.
class ZVR_GIT_LIFECYCLE : public ZVR_LIFECYCLE_STORE
{
public:
    // What the store works with, all of it outliving the store and used only
    // with the workspace's repository mutex held. The repository, the folder
    // and the claims store mean something only once `open` answered true.
    struct WORKSPACE
    {
        ZVR_BACKEND_SERVER&           server;  // whose session Hello says the kind of session
        ZVR_GIT_REPO&                 repo;    // the workspace repository
        ZVR_GIT_REMOTE&               remote;  // the workspace's door to the network
        ZVR_LIBRARY_MEMBER_LIFECYCLE& members; // the team-library service

        // The workspace root relative to the working folder, "/"-separated.
        const std::string& folder;

        // The claims store, none when the repository has no remote.
        const std::unique_ptr<ZVR_GIT_CHECKOUTS>& claims;

        // Opens the session's working tree on first use; true once open.
        std::function<bool()> open;

        // The author of records made in that repository.
        std::function<ZVR_AUTHOR( const ZVR_GIT_REPO& )> author;

        // Whether the signed-in user may do the action to the session's library
        // source.
        std::function<veapi::workspace::Permission( const std::string& )> permissionFor;
    };

    explicit ZVR_GIT_LIFECYCLE( WORKSPACE aWorkspace );
    ZVR_GIT_LIFECYCLE( const ZVR_GIT_LIFECYCLE& ) = delete;
    ZVR_GIT_LIFECYCLE& operator=( const ZVR_GIT_LIFECYCLE& ) = delete;

    // "Git".
    std::string Name() const override;

    // "git-tags", "Git releases" and the built-in states in their order, in
    // every session; the request is not read.
    veapi::workspace::WorkspaceError
    GetLifecycleDefinition( const veapi::zvr::GetLifecycleDefinitionRequest& aRequest,
                            veapi::zvr::GetLifecycleDefinitionReply&         aReply ) override;

    // None in a design session. In a library-source session the moves the
    // team-library service offers, each with the "transition" permission of
    // the signed-in user; the service's failure unchanged.
    veapi::workspace::WorkspaceError
    GetAvailableTransitions( const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
                             veapi::zvr::GetAvailableTransitionsReply&         aReply ) override;

    // INVALID_STATE "A design release is a tag and never changes state" in a
    // design session; the team-library service's state move otherwise.
    veapi::workspace::WorkspaceError
    TransitionLifecycle( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                         veapi::zvr::TransitionLifecycleReply&         aReply ) override;

    // NOT_SUPPORTED "Only a library source releases parts" in a design session;
    // releasePart otherwise.
    veapi::workspace::WorkspaceError
    ReleaseRevision( const veapi::zvr::ReleaseRevisionRequest& aRequest, const std::string& aState,
                     veapi::zvr::ReleaseRevisionReply& aReply ) override;

    // Freezes the project's newest revision as the next design baseline, a
    // numbered tag "refs/tags/ostrel/design-rel/<n>" pushed to the remote after
    // the project's branch. Safe to repeat: a request that finds the baseline
    // it made earlier (by the record's operation key) answers with it,
    // publishing it first when its push never landed; a number that a teammate
    // published first is given up once for the next. NOT_SUPPORTED in a
    // library-source session or without a remote, NOT_FOUND without a working
    // tree, BUSY or INTERNAL_ERROR when the repository's action lock cannot be
    // had, the admission's refusals (ZvrAdmitBaseline), CONFLICT "The project
    // has newer changes; get them first" when the remote's branch moved, and
    // the transfers' and the tag's failures.
    veapi::workspace::WorkspaceError Baseline( const veapi::zvr::CreateBaselineRequest& aRequest,
                                               veapi::zvr::CreateBaselineReply& aReply ) override;

    // In a library-source session with an open repository and a claims store:
    // the commit of the item's local claim ("" when it has none). Leaves the
    // state alone otherwise. Always OK.
    veapi::workspace::WorkspaceError
    SnapshotRelease( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                     std::string&                              aState ) override;

    // Each runs its operation again (which recognises an attempt that took
    // effect) and answers ZVR_RECOVERY_APPLIED on OK, else
    // ZVR_RECOVERY_UNDECIDED with the error in `aOut`.
    ZVR_RECOVERY RecoverTransition( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                    veapi::zvr::TransitionLifecycleReply&         aReply,
                                    veapi::workspace::WorkspaceError&             aOut ) override;
    ZVR_RECOVERY RecoverRelease( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                 const std::string&                        aState,
                                 veapi::zvr::ReleaseRevisionReply&         aReply,
                                 veapi::workspace::WorkspaceError&         aOut ) override;
    ZVR_RECOVERY RecoverBaseline( const veapi::zvr::CreateBaselineRequest& aRequest,
                                  veapi::zvr::CreateBaselineReply&         aReply,
                                  veapi::workspace::WorkspaceError&        aOut ) override;

    // A library-source session, a member id, and a source that is empty or
    // names the session's library in canonical form.
    bool IsReleasable( const veapi::workspace::ItemRef& aItem ) override;

    // OK at once for no items; else the member releases the team-library
    // service lists (NOT_SUPPORTED "This session is not a library source" in a
    // design session), as facts.
    veapi::workspace::WorkspaceError
    ReleasesOf( const std::set<std::string>&                           aItemIds,
                std::map<std::string, std::vector<ZVR_RELEASE_FACTS>>& aOut ) override;

    // The project's newest commit under the workspace root as the revision, the
    // next baseline number as the label, and the hold:
    // BASELINE_HOLD_DETACHED_HEAD for a HEAD detached or unborn,
    // BASELINE_HOLD_UNCOMMITTED_CHANGES for changes to commit,
    // BASELINE_HOLD_NO_REMOTE without a remote, else BASELINE_HOLD_NONE. A
    // strict resolution turns these holds into a refusal: CONFLICT,
    // INVALID_STATE and NOT_SUPPORTED in that order. Loose resolutions accept
    // an empty item id and a project without commits, answering no revision.
    // NOT_SUPPORTED in a library-source session, NOT_FOUND without a working
    // tree or for an item that is no tracked file, CANCELLED when cancelled
    // during the history walk, NO_SUCH_REVISION (strict) when nothing was
    // committed yet, CONFLICT when the client's revision is not the newest,
    // INTERNAL_ERROR when the status cannot be read.
    veapi::workspace::WorkspaceError
    ResolveBaseline( const std::string& aItemId, const std::string& aRevisionId, bool aStrict,
                     ZVR_BASELINE_RESOLUTION& aResolution ) override;

    // The commits of the item's published baselines and their numbers; a
    // commit baselined more than once maps to its highest number. Reads the
    // local tags only; empty without an open repository.
    std::map<std::string, int32_t> BaselineNumbers( const std::string& aItemId );

    // The fetch refspec of the baseline tags of the workspace's remote.
    std::string BaselineRefspec() const;

    // The built-in lifecycle states, as the capabilities of a library-source
    // session announce them.
    static std::vector<veapi::workspace::CustomState> CustomStates();

private:
    // The member release of the team-library service; after it, when the
    // request was journaled with a claim captured, that claim is given back
    // unless it moved meanwhile. A claim that can be given back neither way
    // raises ZVR_OUTCOME_UNKNOWN, so that the journal keeps the intent.
    veapi::workspace::WorkspaceError
    releasePart( const veapi::zvr::ReleaseRevisionRequest& aRequest, const std::string& aState,
                 veapi::zvr::ReleaseRevisionReply& aReply );

    // The session's Hello names a library source.
    bool isLibrarySource() const;

    // The newest commit that changed anything under the workspace root;
    // CANCELLED when the request was cancelled during the walk.
    veapi::workspace::WorkspaceError
    newestProjectCommit( std::optional<std::string>& aNewest ) const;

    // The release book of the baselines over the workspace repository.
    ZVR_GIT_RELEASES baselineBook() const;

    // Pushes the project's branch unless its remote-tracking copy already
    // holds the revision. A refused push fetches the branch: a remote that
    // holds the revision (or a commit after it) counts as pushed, one behind
    // it gets the push once more; CONFLICT "The project has newer changes;
    // get them first" when the remote's branch holds other work.
    veapi::workspace::WorkspaceError pushBranch( const std::string& aRevisionId );

    WORKSPACE m_workspace;

    // The baseline of this process that may run: one at a time, from its
    // start to its answer.
    std::mutex m_baselineTurn;
};
