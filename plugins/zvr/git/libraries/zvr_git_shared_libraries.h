#pragma once
// The service of team libraries: the one object through which the workspace
// backend and the lifecycle store reach team-library members. It knows the
// identity of a library source (its canonical URL and whether a folder is a
// copy of it) and holds the hooks that do the work on members; the backend
// installs hook 0, Register the others. A hook that is not installed, and every
// hook in a design session (whose Hello names no locator), answers
// NOT_SUPPORTED "This session is not a library source".
//
// The hooks run under the workspace's repository mutex, held by their callers
// (the backend's handler wrapper, the lifecycle store's access). The fetches
// of the library and the pushes of check-ins and releases leave it for their
// span, on the copy's handle, which is the operation's alone; the operations
// that change a copy take turns in the process meanwhile.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/git/vegit_handles.h"
#include "common/git/vegit_repo_lock.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/shared/zvr_repo_hold.h"
#include "plugins/zvr/git/libraries/zvr_library_fill.h"
#include "plugins/zvr/git/lifecycle/zvr_git_lifecycle.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "veapi/libraries.pb.h"
#include "veapi/lifecycle.pb.h"
#include "veapi/workspace.pb.h"
#include "veapi/workspace_requests.pb.h"

struct git_repository;
struct CONTENT;
struct RELEASE_EDIT;
struct WORKING_FILE;
class ZVR_BACKEND_SERVER;
class ZVR_GIT_REMOTE;

// The trailer a check-in that upgraded the library's file format ends with.
extern const std::string ZVR_FORMAT_UPGRADE_TRAILER;

// The prefix of the trailer lines that name the members a check-in
// reformatted.
extern const std::string ZVR_REFORMATTED_TRAILER_PREFIX;

// The advice that goes with refusals of a library file's format.
extern const std::string ZVR_FORMAT_ADVICE;

class ZVR_GIT_SHARED_LIBRARIES : public ZVR_LIBRARY_MEMBER_LIFECYCLE
{
public:
    using WorkspaceError = veapi::workspace::WorkspaceError;

    // An opened library copy (a working tree of the library repository in a
    // folder the user chose) or the library cache (a bare clone in the data
    // folder), owned by the request operation that opened it. Its remote is
    // always REMOTE.
    struct COPY
    {
        static constexpr const char* REMOTE = "origin";

        VEGIT::OWNED_HANDLE<git_repository> repository;
        std::filesystem::path               root;
        std::string                         branch;          // the branch the library is shared on
        bool                                created = false; // made by this operation's fill

        // "ostrel-action" in the copy's git folder, once lockForChange ran.
        std::unique_ptr<VEGIT::REPO_ACTION_LOCK> lock;

        // "refs/remotes/origin/" + branch: the library's tip as last fetched.
        std::string trackingRef() const;

        // The id of trackingRef; none when it is missing.
        std::optional<std::string> trackingTip() const;

        // The id HEAD resolves to; none when it does not resolve.
        std::optional<std::string> headId() const;

        // HEAD is detached: the copy is pinned at a snapshot.
        bool isPinned() const;

        // Takes the copy's "ostrel-action" lock, waiting at most 5000 ms, since
        // callers hold the workspace's repository mutex (BUSY "Another git
        // operation is running; try again" after that, INTERNAL_ERROR when it
        // cannot be taken at all); then CONFLICT "The copy is switched away
        // from its branch " + branch when HEAD is on another branch (a pinned
        // copy passes); then keepCommittedBytes. Once taken, the lock stays
        // held by the record whatever the answer, until the record ends.
        WorkspaceError lockForChange();

        // Makes the copy keep exactly the committed bytes whatever the user's
        // line-ending settings: OK at once when the copy's settings already are
        // byte-exact; otherwise every file whose checkout form differs from its
        // committed bytes and which still holds that checkout form is rewritten
        // with the committed bytes (files the user changed or removed are left
        // alone), git is told to compare the rewritten files by content again,
        // then the byte-exact settings are written at the copy's own level and
        // the repository is reopened into the record. CANCELLED when the
        // request is cancelled during the walk, BUSY while git's index is
        // locked, INTERNAL_ERROR "Cannot read <path> as checked out: ...",
        // "Cannot write <path> as committed: ...", "cannot list the copy: ...",
        // "cannot refresh the copy's index: ...", "cannot set the copy's line
        // endings: ..." or "cannot reopen the copy: ..." (the record then has
        // no repository). Settings are written only after a whole walk, so a
        // failed attempt is walked again at the next opening.
        WorkspaceError keepCommittedBytes();
    };

    // The member revisions found by history walks: (unit path, commit id) to
    // member id to revision id; emptied by fetchLibrary when the library's
    // tip moved. Guarded by the workspace's repository mutex.
    using REVISION_CACHE =
            std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>>;

    REVISION_CACHE revisionCache;

    // Keeps the four; does no input or output. Every hook starts empty.
    ZVR_GIT_SHARED_LIBRARIES( ZVR_BACKEND_SERVER& aServer, ZVR_GIT_REMOTE* aRemote,
                              std::mutex* aRepoMutex, std::filesystem::path aCacheFolder );
    ZVR_GIT_SHARED_LIBRARIES( const ZVR_GIT_SHARED_LIBRARIES& ) = delete;
    ZVR_GIT_SHARED_LIBRARIES& operator=( const ZVR_GIT_SHARED_LIBRARIES& ) = delete;

    // Hook 0, installed by the workspace backend: whether the workspace holds
    // the claim of an item. It has no forwarder; it is handed on as it is.
    std::function<bool( const std::string& )> isClaimed;

    // Installs the member hooks and registers the team-library requests;
    // called once, as the backend's last registration, so that these stand
    // over any earlier registration of the same request types.
    void Register();

    // The forwarders of hooks 1 to 7: NOT_SUPPORTED "This session is not a
    // library source" when the hook is not installed or the session is a design
    // session; otherwise the hook's answer.

    // The member's text at the revision (which the hook may complete); none,
    // with `aError` set, on failure.
    std::optional<std::string> MemberContent( const std::string& aItemId, std::string& aRevisionId,
                                              WorkspaceError& aError );

    // Releases the member as edited in the request's local file.
    WorkspaceError ReleaseMember( const ZVR_LIFECYCLE_STORE&                aStore,
                                  const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                  veapi::zvr::ReleaseRevisionReply&         aReply ) override;

    // The releases of each member, in rising number, each with its state id.
    WorkspaceError
    MemberReleases( const std::set<std::string>&                         aItemIds,
                    std::map<std::string, std::vector<ZVR_GIT_RELEASE>>& aOut ) override;

    // The member's item information and the path of its file in the copy.
    WorkspaceError MemberInfo( const std::string& aItemId, veapi::workspace::ItemInfo& aInfo,
                               std::string& aLocalPath );

    // The member's revisions.
    WorkspaceError MemberRevisions( const std::string&                       aItemId,
                                    std::vector<veapi::workspace::Revision>& aRevisions );

    // The state moves offered for a member release.
    WorkspaceError MemberTransitions( const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
                                      veapi::zvr::GetAvailableTransitionsReply& aReply ) override;

    // Moves a member release to another state.
    WorkspaceError TransitionMember( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                     veapi::zvr::TransitionLifecycleReply& aReply ) override;

    // IsMemberId, and a source that is empty or has the locator's canonical
    // form.
    bool IsMemberOf( const veapi::workspace::ItemRef& aItem,
                     const std::string&               aLocator ) const override;

    // Member content, revisions and states.

    // One member's text in the library repository (a library copy or cache, or
    // a workspace that is a copy) at the revision: a footprint's file as it is,
    // a symbol after the head of the file that holds it and before "\n)\n". An
    // empty revision stands for the library's tip as last fetched
    // ("refs/remotes/origin/" + "ostrel.zvrlibrarybranch"), which is written
    // back into `aRevisionId`. None, with `aError` set, on failure:
    // NO_SUCH_REVISION "No such revision of " + id when the id is no member id
    // or the revision is not the full id of a commit of the repository (an
    // empty revision that does not resolve included); INVALID_ARGUMENT for a
    // member id that would lead out of the library; INTERNAL_ERROR with the
    // scan's text when the scan failed or two files hold the member;
    // NO_SUCH_REVISION id + " is not in revision " + revision when the member
    // is not there; NOT_SUPPORTED id + " is derived, and this backend cannot
    // flatten it" for a symbol that extends another. On success `aError` is
    // left as it was.
    static std::optional<std::string> MemberTextAt( git_repository*    aRepo,
                                                    const std::string& aItemId,
                                                    std::string&       aRevisionId,
                                                    WorkspaceError&    aError );

    // The URL without user information and trailing "/" or "\", and without
    // a trailing ".git" for web, SSH and "git://" URLs; two spellings of one
    // library repository give one text.
    static std::string CanonicalSourceUrl( const std::string& aUrl );

    // The item id names a member: a library path, "#" and a member name.
    static bool IsMemberId( const std::string& aItemId );

    // The bound session names a library source, a repository with a working
    // tree opens at exactly this folder, and its "ostrel.zvrlibrary" is the
    // canonical form of the session's locator. False on every failure.
    bool IsCopyOfSource( const std::string& aFolder ) const;

    // A tip of the team library that the session's copy does not hold yet, for
    // the poll thread: `aTip` is emptied; when the session's local root is a
    // copy of its library source that follows its branch (HEAD not detached),
    // the id the library repository advertises for that branch is read without
    // the repository mutex (one listing, nothing downloaded) and kept when it
    // is not HEAD and HEAD does not descend from it (judged under the mutex).
    // OK when there is nothing to look at, so a pinned copy costs no network
    // access; otherwise the transfer's answer, also when the repository lacks
    // the branch (then without a tip).
    WorkspaceError UnheldTip( std::string& aTip );

    // The operations on copies and the cache run under the workspace's
    // repository mutex, held by their callers.

    // Opens the copy at the local root (absolute, as the caller gave it) into
    // the record. When `aCreate` is set and the folder is absent or empty, it
    // is first filled with a clone of the session's library moved to `aPin` (""
    // for the library's branch) and `created` is set. NOT_SUPPORTED in a design
    // session; INVALID_ARGUMENT "The copy needs an absolute folder" for an
    // empty or relative root (nothing on disk touched); NOT_FOUND root + "
    // holds no copy yet" for an absent or empty folder without `aCreate`;
    // INVALID_ARGUMENT root + " is not empty and is not a copy of this library
    // repository, so it is left alone" for anything else there that is not a
    // marked copy of the session's source (it is not touched); the fill's
    // answer when it fails; INTERNAL_ERROR "cannot open " + root when the
    // repository does not open.
    WorkspaceError openCopy( const std::string& aLocalRoot, bool aCreate, COPY& aCopy,
                             const std::string& aPin );

    // Opens the library cache of the session's source into the record, cloning
    // it (bare) when missing: <cache folder>/<first 16 digits of the blob id of
    // the canonical URL>. NOT_SUPPORTED in a design session; INTERNAL_ERROR
    // "There is no folder to keep the library cache in" when the cache folder
    // is not absolute; the fill's answer when it fails, except for CONFLICT
    // after another process filled the cache meanwhile, which is opened;
    // INTERNAL_ERROR "cannot open the library cache: ..." or "the library cache
    // belongs to another repository: ..." when it does not open as a marked
    // cache of the source.
    WorkspaceError openLibraryCache( COPY& aCopy );

    // Opens the library source for a reading request: the session's copy
    // when its local root is one (as it stands, never created), else the
    // library cache; their answers.
    WorkspaceError openLibrarySource( COPY& aCopy );

    // The library source opened for reading a member's releases, once the
    // requested id is checked (16 for an id that leaves its library).
    WorkspaceError openMemberSource( const std::string& aItemId, COPY& aSource );

    // Readies a copy for a change of its files: opens it (filled first when
    // absent or empty, moved to `aPin`), fetches the library and takes the
    // copy's lock, telling the client of the index step before the lock.
    // The first failing step's answer.
    WorkspaceError openCopyForChange( const std::string& aLocalRoot, const std::string& aPin,
                                      COPY& aCopy );

    // Brings the copy or cache up to date with the library repository: its
    // branches into "refs/remotes/origin/*" and its "rel" and "state" release
    // tags, pruning what the repository no longer has, then the release tags
    // adopted locally. OK without any network access for a record this
    // operation created; otherwise the transfer's answer (CREDENTIALS_REQUIRED,
    // CREDENTIALS_REJECTED, REFUSED_BY_SERVER, REMOTE_UNREACHABLE, CANCELLED or
    // HOST_KEY_UNTRUSTED on failure, nothing adopted). The revision cache is
    // emptied when the tracking tip moved, also after a failure.
    WorkspaceError fetchLibrary( COPY& aCopy );

    // The library's tip as last fetched into `aTip`; NOT_FOUND "The library
    // repository has no branch " + branch when there is none.
    static WorkspaceError libraryTip( const COPY& aCopy, std::string& aTip );

    // The changed members of the copy at the request's local root (which the
    // caller found to be a copy of the source), against the copy's HEAD, in
    // pages: each with its kind of change, files, revision at HEAD, format
    // version and whether it may be checked in now (not when it changes a
    // published release the workspace does not hold the claim of). Nothing is
    // written and no lock of the copy is taken. INTERNAL_ERROR "cannot open " +
    // root + ": ..." when no repository is at exactly that folder; CANCELLED
    // "Cancelled"; INTERNAL_ERROR with the text of a scan that failed or of a
    // member two files hold; CONFLICT for a link in the copy where the library
    // keeps members; INVALID_ARGUMENT and CONFLICT for page tokens of another
    // query or of an earlier state of the changes.
    veapi::workspace::WorkspaceError
    ListLocalChanges( const veapi::zvr::ListLocalChangesRequest& aRequest,
                      veapi::zvr::ListLocalChangesReply&         aReply );

    // Listing and materialising libraries.

    // Appends one member record per id, in id order: its id and parts, kind and
    // file at the commit, its newest release, every release with its state, its
    // revision (the commit that last changed it, when known) and the state of
    // that revision. INTERNAL_ERROR with the scan's error when the content
    // recorded one (nothing appended); CANCELLED "Cancelled" when the request
    // is cancelled while revisions are read.
    WorkspaceError
    addLibraryMembers( const COPY& aCopy, const std::string& aCommitId, const CONTENT& aContent,
                       const std::set<std::string>&                                   aMemberIds,
                       google::protobuf::RepeatedPtrField<veapi::zvr::LibraryMember>& aOut );

    // The author of team-library commits and tags in that repository (a
    // library copy): its git author configuration, the session's author and
    // the signed-in user name.
    ZVR_AUTHOR sessionAuthor( git_repository* aRepo ) const;

private:
    // The handlers of the listing requests; each holds the repository mutex
    // for its whole run.
    WorkspaceError listSharedLibraries( const veapi::zvr::ListSharedLibrariesRequest& aRequest,
                                        veapi::zvr::ListSharedLibrariesReply&         aReply );
    WorkspaceError listMembers( const veapi::zvr::ListMembersRequest& aRequest,
                                veapi::zvr::ListMembersReply&         aReply );
    WorkspaceError
    materializeSharedLibraries( const veapi::zvr::MaterializeSharedLibrariesRequest& aRequest,
                                veapi::zvr::MaterializeSharedLibrariesReply&         aReply );

    // Updating library copies.

    // UpdateSharedLibrariesRequest: brings the copy at `local_root` (made
    // when absent or empty) up to its library's tip, fast-forward or
    // three-way with the client's answers; see zvr_library_update.h.
    WorkspaceError updateSharedLibraries( const veapi::zvr::UpdateSharedLibrariesRequest& aRequest,
                                          veapi::zvr::UpdateSharedLibrariesReply&         aReply );

    // The copy is at the tip or behind it and has no work of its own:
    // the changed members are listed and the copy checked out at the tip.
    WorkspaceError fastForward( COPY& aCopy, const std::string& aHead, const std::string& aTip,
                                bool aForward, veapi::zvr::UpdateSharedLibrariesReply& aReply );

    WorkspaceError updateThreeWay( COPY& aCopy, const std::string& aHead, const std::string& aTip,
                                   const veapi::zvr::UpdateSharedLibrariesRequest& aRequest,
                                   veapi::zvr::UpdateSharedLibrariesReply&         aReply );

    // Converts the new files to their working-tree form and writes them,
    // keeping the copy's own commits under a pre-update reference, then
    // moves the index and branch to the tip; puts back what was written
    // when a step fails.
    WorkspaceError writeUpdate( COPY& aCopy, const std::string& aHead, const std::string& aBase,
                                const std::string&                                  aTip,
                                std::map<std::string, std::optional<WORKING_FILE>>& aFiles );

    // Kept references for the answers made against the tip's revision.
    void keepAnsweredRevisions( git_repository* aRepo, const std::string& aTip,
                                const CONTENT&                                  aTipContent,
                                const veapi::zvr::UpdateSharedLibrariesRequest& aRequest );

    // The member revisions at the commit, through the revision cache.
    std::map<std::string, std::string> revisionsAt( git_repository*              aRepo,
                                                    const std::string&           aCommitId,
                                                    const std::set<std::string>& aMemberIds,
                                                    const CONTENT&               aContent );

    // NOT_SUPPORTED "This session is not a library source".
    static WorkspaceError notLibrarySource();

    // The hook may run: it is installed and the session names a locator.
    template<typename HOOK>
    bool mayRun( const HOOK& aHook ) const;

    // The session's locator; "" in a design session.
    std::string locator() const;

    // A clone of the session's library (a working tree moved to the pin)
    // into the folder the fill gives it.
    ZVR_LIBRARY_FILL copyFill( const std::string& aPin ) const;

    // A bare clone of the session's library into the folder given.
    ZVR_LIBRARY_FILL cacheFill() const;

    // ZvrFillLibraryCopy of the folder, away from the repository mutex and in
    // turn with the library fetches of this process.
    WorkspaceError fillAway( const std::filesystem::path& aFolder, ZVR_LIBRARY_FILL aFill );

    // Copies and the cache are cloned from the locator without its password
    // and fetched through their stored URL, which has none either: a
    // password the locator carries becomes the remote's sign-in, once, and
    // only while nobody signed in.
    void lendLocatorCredentials();

    // Member content, revisions and states: the bodies of hooks 1, 5, 6
    // and 7, under the workspace's repository mutex held by their callers.

    // MemberTextAt on the session's library source (its copy, else the cache);
    // the opening's failure in `aError`, or OK on success.
    std::optional<std::string> memberContent( const std::string& aItemId, std::string& aRevisionId,
                                              WorkspaceError& aError );

    // The member's published, uncontested releases, newest first, each with its
    // state. NOT_FOUND id + " is not a library member" for another id;
    // INVALID_ARGUMENT for a member id that would lead out of the library; the
    // opening's failure; else OK, also when there is no release.
    WorkspaceError memberRevisions( const std::string&                       aItemId,
                                    std::vector<veapi::workspace::Revision>& aRevisions );

    // The built-in states other than the current one of the member's newest
    // release, in table order, from the tags the source already holds (nothing
    // fetched, no lock taken); none without a release or when the request names
    // another revision. NOT_FOUND id + " is not a library member",
    // INVALID_ARGUMENT for an unsafe member id, the opening's failure, else OK.
    WorkspaceError memberTransitions( const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
                                      veapi::zvr::GetAvailableTransitionsReply&         aReply );

    // Records a state move of the member's newest release as a "state" tag and
    // publishes it, under the copy's "ostrel-action" lock after a fetch.
    // NOT_FOUND id + " is not a library member" or "The library has no copy to
    // change states from"; INVALID_ARGUMENT for an unsafe member id;
    // INVALID_STATE "Git has no state " + id, member + " has no release to
    // change the state of", or "Rev " + n + " of " + member + " is already " +
    // state; CONFLICT "Only the newest release of " + member + " changes
    // state"; the opening's, lock's, fetch's or publication's failure. A rerun
    // with the same idempotency id publishes or reuses the first attempt's tag
    // instead of making another.
    WorkspaceError transitionMember( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                     veapi::zvr::TransitionLifecycleReply&         aReply );

    // Check-ins and member releases: the bodies of the check-in request and
    // of hooks 2 to 4.

    // The check-in request: one commit of the named members (or of every
    // changed member) and whole files, one push, a result per member and a
    // skip per whole file left out; the handler's own error only for what
    // stops the request as a whole.
    WorkspaceError checkInSharedLibrary( const veapi::zvr::CheckInSharedLibraryRequest& aRequest,
                                         veapi::zvr::CheckInSharedLibraryReply&         aReply );

    // Releases the member as the request's local file holds it: checked in and
    // pushed first when the library lacks that text, then tagged and published
    // as the next "rel" release; a release of the same content is answered
    // instead of making another. NOT_FOUND for an id that is no member or a
    // session without a copy of the source, INVALID_ARGUMENT for an unsafe
    // member id, a missing digest, an unreadable local file or one without the
    // member, NOT_SUPPORTED for a derived symbol, CONFLICT for an edit that
    // began before the newest release or would drop a teammate's check-in,
    // LIBRARY_CHANGED when the library moved on; the copy's, fetch's, push's
    // and tag's failures.
    WorkspaceError releaseMember( const ZVR_LIFECYCLE_STORE&                aStore,
                                  const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                  veapi::zvr::ReleaseRevisionReply&         aReply );

    // The steps of releaseMember. openReleaseEdit checks the request, opens
    // and locks the copy and reads the member from the local file;
    // commitNewRelease makes sure the library's history holds the edited
    // text (refusing a stale edit, committing and pushing it when needed)
    // and leaves in `aRevision` the commit to tag; pushRelease pushes the
    // copy's branch and moves its tracking reference, refusing the edit
    // when the library moved on past a change of the member.
    WorkspaceError openReleaseEdit( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                    RELEASE_EDIT&                             aEdit );
    WorkspaceError commitNewRelease( const ZVR_LIFECYCLE_STORE&                aStore,
                                     const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                     RELEASE_EDIT& aEdit, ZVR_GIT_RELEASES& aBook,
                                     const std::optional<ZVR_GIT_RELEASE>& aNewest,
                                     const ZVR_AUTHOR& aAuthor, std::string& aRevision );
    WorkspaceError pushRelease( RELEASE_EDIT& aEdit, const std::string& aItemId );

    // The releases of each member id, each with its state id, after a
    // fetch of the release tags; a member without releases gets an empty
    // list while the library's tip holds it, and no entry otherwise (nor
    // does an id that is no safe member id). The opening's and the fetch's
    // failures.
    WorkspaceError memberReleases( const std::set<std::string>&                         aItemIds,
                                   std::map<std::string, std::vector<ZVR_GIT_RELEASE>>& aOut );

    // The member's item information at the library source's HEAD, and the path
    // of its file in the session's copy ("" without a copy, or when that is no
    // regular file inside it). NOT_FOUND id + " is not a library member" or "No
    // member " + id, INVALID_ARGUMENT for an unsafe member id, the opening's
    // failure.
    WorkspaceError memberInfo( const std::string& aItemId, veapi::workspace::ItemInfo& aInfo,
                               std::string& aLocalPath );

    ZVR_BACKEND_SERVER&   m_server;
    ZVR_GIT_REMOTE*       m_remote;
    std::mutex*           m_repoMutex;
    std::filesystem::path m_cacheFolder;
    std::atomic<bool>     m_locatorCredentialsLent{ false };

    // The operations of this process that change a copy (check-ins, member
    // releases, state moves, updates, materialising) take turns from start to
    // answer, since their exchanges with the library repository leave the
    // repository mutex; so do the fetches of the library, among themselves.
    // Both are waited for away from the mutex.
    std::mutex m_changeTurn;
    std::mutex m_fetchTurn;

    // Hooks 1 to 7, installed by Register.
    std::function<std::optional<std::string>( const std::string&, std::string&, WorkspaceError& )>
            m_memberContent;
    std::function<WorkspaceError( const ZVR_LIFECYCLE_STORE&,
                                  const veapi::zvr::ReleaseRevisionRequest&,
                                  veapi::zvr::ReleaseRevisionReply& )>
            m_releaseMember;
    std::function<WorkspaceError( const std::set<std::string>&,
                                  std::map<std::string, std::vector<ZVR_GIT_RELEASE>>& )>
            m_memberReleases;
    std::function<WorkspaceError( const std::string&, veapi::workspace::ItemInfo&, std::string& )>
            m_memberInfo;
    std::function<WorkspaceError( const std::string&, std::vector<veapi::workspace::Revision>& )>
            m_memberRevisions;
    std::function<WorkspaceError( const veapi::zvr::GetAvailableTransitionsRequest&,
                                  veapi::zvr::GetAvailableTransitionsReply& )>
            m_memberTransitions;
    std::function<WorkspaceError( const veapi::zvr::TransitionLifecycleRequest&,
                                  veapi::zvr::TransitionLifecycleReply& )>
            m_transitionMember;
};


// INTERNAL_ERROR with the text, ": " and git's last error text ("git error"
// when there is none): the team-library form of a git failure. Call it on the
// thread of the failed call, before any other git call.
veapi::workspace::WorkspaceError gitFailure( const std::string& aText );

// The string at the key in the repository's configuration (all levels, the
// most specific winning); "" when it is missing or cannot be read.
std::string readConfig( git_repository* aRepo, const std::string& aKey );

// Writes the string at the repository's own level; false when it cannot.
bool writeConfig( git_repository* aRepo, const std::string& aKey, const std::string& aValue );
