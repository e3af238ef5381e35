#pragma once
// The one abstract interface through which the system does git work, and the
// process-wide instance of it.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <git2.h>
#include <wx/string.h>

#include "common/git/vegit_errors.h"
#include "common/git/vegit_last_change_memo.h"
#include "common/git/vegit_orphan_registry.h"
#include "common/git/vegit_primitive_records.h"

class GIT_COMMIT_HANDLER;
class GIT_INIT_HANDLER;
class GIT_STATUS_HANDLER;
struct FileStatus;
class GIT_BRANCH_HANDLER;
class VEGIT_COMMON;
class GIT_PULL_HANDLER;
class GIT_CLONE_HANDLER;
class GIT_PUSH_HANDLER;

enum class CommitResult : int
{
    Committed = 0,
    CommittedIndexStale = 1,
    Error = 2,
    Cancelled = 3,
    NothingToCommit = 4,
    LockTimeout = 5
};

enum class UndoCommitResult : int
{
    Undone = 0,
    AlreadyOnRemote = 1,
    BranchMoved = 2,
    NoSuchBranch = 3,
    Error = 4
};

enum class PushResult : int
{
    Pushed = 0,
    RemoteHasChanges = 1,
    Busy = 2,
    Error = 3
};

enum class PullResult : int
{
    FastForwarded = 2,
    UpToDate = 1,
    Merged = 0,
    Error = -1,
    MergeFailed = -2,
    LocalChangesInTheWay = -3,
    Conflicts = -4
};

enum class BranchResult : int
{
    Switched = 0,
    NoSuchBranch = 1,
    CheckoutFailed = 2,
    WouldOverwriteChanges = 3,
    Error = 4
};

enum class InitResult : int
{
    Initialized = 0,
    AlreadyRepository = 1,
    Error = 2
};

enum class MergeCommitResult : int
{
    Committed = 0,
    FailedUnchanged = 1,
    FailedFilesMayHaveChanged = 2
};

enum class RestoreResult : int
{
    Restored = 0,
    NothingToRestore = 1,
    BlockedByLocalChanges = 2,
    Error = 3
};


// One conflicting path of a merge with the fetched commit, and the files its
// three sides were written to. A side that does not exist (a file added on
// both sides has no base) is written as an empty file and flagged absent.
struct VEGIT_CONFLICT_SIDES
{
    wxString path; // repository-relative, "/" separators
    wxString baseFile;
    wxString mineFile;
    wxString remoteFile;
    bool     hasBase = false;   // the common ancestor
    bool     hasMine = false;   // HEAD
    bool     hasRemote = false; // the incoming commit
};


// What SetupRemote makes "origin" of. The address may carry a user name and
// password; neither is stored with the remote.
struct RemoteConfig
{
    wxString url;
    wxString username;
    wxString password;
    wxString sshKey;
};


class GIT_BACKEND
{
public:
    GIT_BACKEND() = default;
    virtual ~GIT_BACKEND() = default;

    GIT_BACKEND( const GIT_BACKEND& ) = delete;
    GIT_BACKEND& operator=( const GIT_BACKEND& ) = delete;

    VEGIT_ORPHAN_REGISTRY& OrphanRegistry() { return m_orphanRegistry; }

    // Project operations.
    virtual void Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool IsLibraryAvailable() = 0;

    // Commits the chosen paths (relative to the working folder) on HEAD: every
    // other path comes from HEAD, and what else the user staged stays staged.
    // Messages go to the handler; with its lock-retry time an attempt that met
    // a lock or a concurrent change is redone, LockTimeout when time runs out.
    virtual CommitResult Commit( GIT_COMMIT_HANDLER* aHandler, const std::vector<wxString>& aPaths,
                                 const wxString& aMessage, const wxString& aAuthorName,
                                 const wxString& aAuthorEmail ) = 0;

    // Replaces the HEAD commit, keeping its parents, with one holding the
    // chosen paths, as Commit does. Error on an unborn branch, and once HEAD
    // names another commit than the one the first attempt set out to amend.
    virtual CommitResult Amend( GIT_COMMIT_HANDLER* aHandler, const std::vector<wxString>& aPaths,
                                const wxString& aMessage, const wxString& aAuthorName,
                                const wxString& aAuthorEmail ) = 0;

    // Moves aExpectedBranch (a full name) back to its commit's first parent, or
    // makes it unborn for a root commit, only while HEAD names that branch and
    // it points at aExpectedCommit; index and working files stay. aMessage gets
    // the undone message (Undone) or the remote-tracking branch (AlreadyOnRemote).
    virtual UndoCommitResult UndoLastCommit( GIT_COMMIT_HANDLER* aHandler,
                                             const wxString&     aExpectedBranch,
                                             const git_oid&      aExpectedCommit,
                                             wxString&           aMessage ) = 0;

    // Repository primitives: byte strings, 40-digit hexadecimal ids, libgit2
    // result codes or empty optionals. The handle is borrowed, and a null one
    // is refused (-12, GIT_EINVALIDSPEC, or the empty answer). Ids to write
    // must be exactly 40 hexadecimal digits (either case), else -12 before
    // anything is touched; ids answered are lower case. A failure's reason is
    // libgit2's last error: no primitive collects errors or traces. One handle
    // must not be used by two threads at once.

    // The id the reference resolves to through symbolic references; empty for
    // a missing or dangling reference and an unborn branch.
    virtual std::optional<std::string> ReadReference( git_repository*    aRepo,
                                                      const std::string& aName ) = 0;

    // HEAD's symbolic target as stored ("refs/heads/main", also while that
    // branch is unborn), "HEAD" when detached, "" when there is no HEAD.
    virtual std::string HeadTarget( git_repository* aRepo ) = 0;

    // Points the reference at aNewId: without aExpectedId whatever it held;
    // with a 40-digit one only while it holds exactly that; with an empty one
    // only while it does not exist. 0; -15 (GIT_EMODIFIED) when it holds
    // another value or exists already; -3 when a value was expected and the
    // reference is gone; -14 when another writer holds its lock.
    virtual int SetReference( git_repository* aRepo, const std::string& aName,
                              const std::string&                aNewId,
                              const std::optional<std::string>& aExpectedId,
                              const std::string&                aReflogMessage ) = 0;

    // Deletes the reference; one already gone answers 0 whatever was expected.
    // With aExpectedId only a direct reference whose target is exactly that
    // text (40 lower-case digits) goes, else -15, also when it changes in
    // between; -14 when its lock or the packed references' lock is held.
    virtual int DeleteReference( git_repository* aRepo, const std::string& aName,
                                 const std::optional<std::string>& aExpectedId ) = 0;

    // The references matching libgit2's glob ("refs/ostrel/*") with the ids
    // they resolve to, in the iterator's order, not sorted; one that does not
    // resolve is skipped. Empty when the glob is refused; what was found until
    // an error of the iteration.
    virtual std::vector<VEGIT_REFERENCE> ListReferences( git_repository*    aRepo,
                                                         const std::string& aGlob ) = 0;

    // Writes a commit of the empty tree with no parent and no reference, the
    // message byte for byte, author and committer (name, e-mail, now); its id.
    // Empty on failure, also for an empty name or e-mail or one holding angle
    // brackets. The same arguments within one second answer the same id.
    virtual std::optional<std::string> CreateRecordCommit( git_repository*    aRepo,
                                                           const std::string& aMessage,
                                                           const std::string& aAuthorName,
                                                           const std::string& aAuthorEmail ) = 0;

    // Writes an annotated tag of the commit aTargetId and publishes it as
    // "refs/tags/" + name only while that reference does not exist. 0 with
    // aTagId set; -4 (GIT_EEXISTS, never -15) when the tag exists, aTagId
    // untouched; -12 for an invalid tag name; -3 when no commit has that id.
    virtual int CreateAnnotatedTag( git_repository* aRepo, const std::string& aTagName,
                                    const std::string& aTargetId, const std::string& aMessage,
                                    const std::string& aTaggerName, const std::string& aTaggerEmail,
                                    std::string& aTagId ) = 0;

    // The annotated tag a full reference name points at directly; empty for a
    // missing or symbolic reference and a lightweight tag. A tag without a
    // tagger answers empty tagger texts and time 0.
    virtual std::optional<VEGIT_TAG_RECORD> ReadAnnotatedTag( git_repository*    aRepo,
                                                              const std::string& aRefName ) = 0;

    // Opens the repository whose working tree top or git folder is exactly
    // aPath (parents are not searched); null on failure. The caller owns and
    // frees the handle.
    virtual git_repository* OpenRepositoryAt( const std::string& aPath ) = 0;

    // Opens the repository holding aPath, searching its parents across file
    // systems: 0 with aRepo set (the caller owns it), else libgit2's code (-3
    // when there is none) with aRepo null.
    virtual int FindRepository( const std::string& aPath, git_repository*& aRepo ) = 0;

    // Checks the commit out without overwriting local changes or ignored files,
    // then detaches HEAD at it (empty aBranch) or moves "refs/heads/" + aBranch
    // there from where it was when the checkout began (-15 if another program
    // moved it) and names it in HEAD. -13 when a file is in the way, nothing
    // written, libgit2's error reading "'<path>' is in the way". When the HEAD
    // step fails, its code is answered and files and index go back to HEAD.
    virtual int CheckoutCommit( git_repository* aRepo, const std::string& aCommitId,
                                const std::string& aBranch ) = 0;

    // Sets the index to the commit's tree (no stat data); working files stay.
    // -3 for an unknown commit; -14 when git's index lock is held.
    virtual int ResetIndex( git_repository* aRepo, const std::string& aCommitId ) = 0;

    // Overwrites the working files of the paths (taken literally, not as
    // patterns) with their staged content, local changes included; the index
    // stays. 0 for no paths; -3 before any file is written when a path is not
    // staged, libgit2's error reading "<path> is not staged".
    virtual int CheckoutFromIndex( git_repository*                 aRepo,
                                   const std::vector<std::string>& aPaths ) = 0;

    // Under git's index lock, moves the index entries of the paths from
    // aFromId's version to aToId's where the index still holds aFromId's (or
    // both lack the path); other entries stay. The index file changes only
    // when every path succeeds. -14 when the index lock is held.
    virtual int MoveStaging( git_repository* aRepo, const std::string& aFromId,
                             const std::string& aToId, const std::vector<std::string>& aPaths ) = 0;

    // Commits the contents (absent: removed) onto aParentId's tree as its one
    // child, keeping a file's executable or link mode, and moves "refs/heads/"
    // + aBranch there only while it names aParentId: else -15, or -3 when the
    // branch is gone, aNewId untouched. Once moved, aNewId is set and the
    // answer is that of MoveStaging for the paths: the commit stands either way.
    virtual int CommitFiles( git_repository* aRepo, const std::string& aBranch,
                             const std::string&                                       aParentId,
                             const std::map<std::string, std::optional<std::string>>& aFiles,
                             const std::string& aMessage, const std::string& aAuthorName,
                             const std::string& aAuthorEmail, std::string& aNewId ) = 0;

    // Status, configuration and repository set-up (project operations).

    // Every changed entry under the literal prefix ("" for all), keyed by the
    // handler's project folder joined to git's relative path. Fast leaves out
    // ignored and unchanged entries. The out flag (may be null) turns true
    // once git produced a status list; empty map on any failure.
    virtual std::map<wxString, FileStatus> GetFileStatus( GIT_STATUS_HANDLER* aHandler,
                                                          const wxString& aPathPrefix, bool aFast,
                                                          bool* aListed ) = 0;

    // The branch HEAD is on, "HEAD" when detached, "" when unborn or unreadable.
    virtual wxString GetCurrentBranchName( GIT_STATUS_HANDLER* aHandler ) = 0;

    // The handler's project folder, else the working folder, else "".
    virtual wxString GetWorkingDirectory( GIT_STATUS_HANDLER* aHandler ) = 0;

    // The value of the level with the highest priority that sets the key;
    // false (value untouched) when no level sets it or there is no repository.
    virtual bool GetConfigString( git_repository* aRepo, const wxString& aKey,
                                  wxString& aValue ) = 0;

    // Writes the key into the repository's own configuration file only.
    virtual bool SetConfigString( git_repository* aRepo, const wxString& aKey,
                                  const wxString& aValue ) = 0;

    // Whether a repository opens at exactly this folder (no upward search); a
    // repository owned by another user still counts.
    virtual bool IsRepository( GIT_INIT_HANDLER* aHandler, const wxString& aPath ) = 0;

    // Creates a repository, makes it the handler's and marks its unborn
    // branch for adoption by the first fetch; 1 when one exists already.
    virtual InitResult InitializeRepository( GIT_INIT_HANDLER* aHandler,
                                             const wxString&   aPath ) = 0;

    // The repository holding the path, searching upwards; the caller frees it.
    // Null on failure; for a repository owned by another user the out texts
    // (either may be null) say why and how to trust it.
    virtual git_repository* GetRepositoryForFile( const char* aPath, wxString* aError,
                                                  wxString* aTrustCommand ) = 0;

    // Frees and clears the handle; with aRemoveFiles also removes the ".git"
    // folder through the host's hook (false, with the error, when it cannot).
    virtual bool RemoveVCS( git_repository*& aRepo, const wxString& aProjectPath, bool aRemoveFiles,
                            wxString* aError ) = 0;

    // "user.name", then "user.email" at the repository's own level; the
    // e-mail is not written when the name fails.
    virtual bool SetUserConfig( git_repository* aRepo, const wxString& aName,
                                const wxString& aEmail ) = 0;

    // Reading primitives: trees, blobs, filters and history. A null
    // repository answers the empty result (-12 for a code, -3 for WalkTree).

    // The stage-0 paths of the index in index order (the index is re-read when
    // its file changed); empty only when the index cannot be had.
    virtual std::optional<std::vector<std::string>> IndexedPaths( git_repository* aRepo ) = 0;

    // One record per asked path, in order: a blob at the path in HEAD's tree,
    // a stage-0 entry in the index. What cannot be read stays false.
    virtual std::vector<VEGIT_PATH_PLACE> LocatePaths( git_repository*                 aRepo,
                                                       const std::vector<std::string>& aPaths ) = 0;

    // For each path, the newest commit reached from HEAD through parents in
    // which it is unchanged that changed it (a folder: anything below it).
    // Paths never found, or not reached before the cancel check said stop,
    // have no entry; an unborn HEAD answers the empty map. With a memo of
    // the repository, paths whose search reaches a commit the memo knows them
    // at are answered from it, and the answers found are kept in it.
    virtual std::map<std::string, VEGIT_PATH_COMMIT>
    LastChanges( git_repository* aRepo, const std::vector<std::string>& aPaths,
                 const std::function<bool()>& aCancel,
                 VEGIT::LAST_CHANGE_MEMO*     aMemo = nullptr ) = 0;

    // LastChanges in the order of the paths: each one's change, null where
    // it has none; a listing of a large folder needs no map of its answers.
    virtual std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>
    LastChangesInOrder( git_repository* aRepo, const std::vector<std::string>& aPaths,
                        const std::function<bool()>& aCancel,
                        VEGIT::LAST_CHANGE_MEMO*     aMemo = nullptr ) = 0;

    // The commits that changed the path, newest first, following a parent in
    // which it is unchanged; a cancelled search answers a leading part.
    virtual std::vector<VEGIT_PATH_COMMIT> PathHistory( git_repository*              aRepo,
                                                        const std::string&           aPath,
                                                        const std::function<bool()>& aCancel ) = 0;

    // The entry at the path of a commit's tree ("" names the root tree);
    // empty when the commit or the path is not there.
    virtual std::optional<VEGIT_TREE_ENTRY> TreeEntryAt( git_repository*    aRepo,
                                                         const std::string& aCommitId,
                                                         const std::string& aPath ) = 0;

    // A blob's raw bytes by a unique id prefix of either case; empty for any
    // other object, an ambiguous prefix or an unknown id.
    virtual std::optional<std::string> ReadBlob( git_repository*    aRepo,
                                                 const std::string& aBlobId ) = 0;

    // Pre-order walk of a commit's tree or one folder of it; the visitor sees
    // full paths and may skip a folder or stop. 0 walked through, -7 stopped,
    // -3 no such commit or folder, else libgit2's code.
    virtual int
    WalkTree( git_repository* aRepo, const std::string& aCommitId, const std::string& aFolder,
              const std::function<VEGIT_WALK( const VEGIT_TREE_ENTRY& )>& aVisitor ) = 0;

    // The text as git's filters for the path make it (towards the object
    // database when aToOdb, else towards the working tree), with the working
    // tree's attributes; unchanged when no filter applies; empty on failure.
    virtual std::optional<std::string> FilterText( git_repository* aRepo, const std::string& aPath,
                                                   const std::string& aText, bool aToOdb ) = 0;

    // The same for many paths with the attributes of the given commit; every
    // path is answered, empty where its filtering or the set-up failed.
    virtual std::map<std::string, std::optional<std::string>>
    FilterTextsAt( git_repository* aRepo, const std::string& aCommitId,
                   const std::map<std::string, std::string>& aTexts, bool aToOdb ) = 0;

    // The merge base's id; empty when either commit is missing or they share
    // no history.
    virtual std::optional<std::string> MergeBase( git_repository* aRepo, const std::string& aFirst,
                                                  const std::string& aSecond ) = 0;

    // Old and new paths of every difference from one commit to another ("":
    // to the index), sorted, each once; empty when something is unreadable.
    virtual std::optional<std::vector<std::string>>
    ChangedPaths( git_repository* aRepo, const std::string& aFromId, const std::string& aToId ) = 0;

    // The id a blob of exactly these bytes has; "" when hashing fails.
    virtual std::string BlobId( const std::string& aText ) = 0;

    // Whether the commit descends from the ancestor (never from itself);
    // empty when either is missing.
    virtual std::optional<bool> IsDescendant( git_repository* aRepo, const std::string& aCommitId,
                                              const std::string& aAncestorId ) = 0;

    virtual std::optional<VEGIT_COMMIT_RECORD> ReadCommit( git_repository*    aRepo,
                                                           const std::string& aCommitId ) = 0;

    // The commits of a reference, no parent before its children, newest
    // first, without the hidden commit and its ancestors. 0 walked through,
    // -7 the visitor answered false, -3 no such reference or hidden commit.
    virtual int
    WalkCommits( git_repository* aRepo, const std::string& aRefName, const std::string& aHiddenId,
                 const std::function<bool( const VEGIT_COMMIT_RECORD& )>& aVisitor ) = 0;

    // History-changing project operations on the working tree, its branches,
    // tags and stashes. None takes a lock of its own: callers serialise them
    // with other work on the repository. Every checkout that is not called
    // forced keeps local changes and untracked files, and every branch move
    // is a compare-and-swap against the commit read before the step, so a
    // commit another program made meanwhile fails the step and stays.

    // Creates a local branch at the start point ("" means HEAD; any revision
    // git understands), never replacing one; HEAD stays where it is. 0, or
    // libgit2's code of the failing step (GIT_EEXISTS for an existing branch).
    virtual int CreateBranch( git_repository* aRepo, const wxString& aName,
                              const wxString& aStartPoint ) = 0;

    // Deletes a local branch; false without a repository or name, for an
    // unknown branch, and for the branch HEAD is on.
    virtual bool DeleteBranch( git_repository* aRepo, const wxString& aName ) = 0;

    // Checks out a local branch (full reference or short name) and points
    // HEAD at it. 1 when it does not exist; 3, with nothing changed and the
    // first ten files in the way named, when local changes or untracked files
    // would be overwritten; 2 when the checkout failed otherwise; 4 for no
    // repository, a remote-tracking branch, or a failure after the working
    // files were switched. The handler's errors say why.
    virtual BranchResult SwitchToBranch( GIT_BRANCH_HANDLER* aHandler,
                                         const wxString&     aBranch ) = 0;

    // Stashes the changes of tracked files (untracked and ignored files
    // stay), with the message unless it is empty, and brings those files
    // back to HEAD. False without an author, or when nothing is to stash.
    virtual bool StashSave( git_repository* aRepo, const wxString& aMessage ) = 0;

    // Applies the stash at the index (0 is the newest) onto a working tree
    // without tracked changes. A stash that conflicts is taken back, leaving
    // the files as before; false then, with libgit2's error explaining, as
    // for tracked changes found first. The stash stays in the list.
    virtual bool StashApply( git_repository* aRepo, uint64_t aIndex ) = 0;

    // StashApply, then drops that stash, provided the list still holds it at
    // the index; false when either step fails (a failed drop leaves the
    // changes applied and the stash listed).
    virtual bool StashPop( git_repository* aRepo, uint64_t aIndex ) = 0;

    virtual bool StashDrop( git_repository* aRepo, uint64_t aIndex ) = 0;

    // A tag on HEAD's commit: lightweight for an empty message, created only
    // while no tag of the name exists; else annotated, with the configured
    // author as tagger. False for an existing tag, an invalid name, no HEAD,
    // or (annotated) no author.
    virtual bool CreateTag( git_repository* aRepo, const wxString& aName,
                            const wxString& aMessage ) = 0;

    // Deletes the tag of this short name; false when there is none.
    virtual bool DeleteTag( git_repository* aRepo, const wxString& aName ) = 0;

    // Checks out the tagged commit keeping local changes, then detaches HEAD
    // there; false (nothing changed) when files are in the way.
    virtual bool CheckoutTag( git_repository* aRepo, const wxString& aName ) = 0;

    // Records a new commit on top of HEAD whose project folder is that of the
    // version ("Restore version <12 hex digits>"), and updates the working
    // files that change. 1 when nothing differs; 2 when a tracked file is
    // changed or an untracked file stands where the version has one; 3 on
    // errors, with the text in the detail (and, for a missing author, the
    // message); files and branch are put back when a late step fails.
    virtual RestoreResult RestoreVersion( VEGIT_COMMON& aCommon, const wxString& aVersion,
                                          VEGIT_ERROR_MESSAGE& aError ) = 0;

    // Throws away the uncommitted changes of the paths (relative to the
    // working folder): files in HEAD get HEAD's version back in the index and
    // the working folder; others leave the index and stay on disk. Stops at
    // the first failing step with libgit2's text.
    virtual bool DiscardChanges( git_repository* aRepo, const std::vector<wxString>& aPaths,
                                 wxString& aError ) = 0;

    // Whether HEAD's tree holds a file or folder at the path.
    virtual bool IsPathInHead( git_repository* aRepo, const wxString& aPath ) = 0;

    // Ends an interrupted merge, revert, cherry-pick or rebase: the conflicted
    // and staged files get HEAD's version back (a rebase returns to its
    // branch, which it never moves); changes never staged in other files
    // stay. True with nothing to end; false, with the reason, for a bisect,
    // a rebase of the apply kind or one holding a stash of its own.
    virtual bool AbandonOperation( git_repository* aRepo, wxString& aError ) = 0;

    // Merges HEAD with the fetched commit (FETCH_HEAD) in memory and writes
    // the base, mine and remote side of every conflicting file into the
    // folder (made private to the user, files readable by the user only) as
    // "c<n>_base_<name>" and the like. True when at least one conflict was
    // listed and every side written; the ids are those to hand to
    // CreateMergedCommit.
    virtual bool GetMergeConflicts( git_repository* aRepo, const wxString& aFolder,
                                    wxString& aOurId, wxString& aTheirId,
                                    std::vector<VEGIT_CONFLICT_SIDES>& aConflicts,
                                    wxString&                          aError ) = 0;

    // Redoes that merge with their commit ("" for FETCH_HEAD's), takes each
    // resolution (a file's content, or "" to leave the path out), and commits
    // the merge onto HEAD's branch while HEAD is still the expected commit.
    // 1 (nothing changed) when HEAD moved, a conflict is left unresolved, or
    // local changes or untracked files are in the way; 2 when the working
    // files could not all be put back after a late failure.
    virtual MergeCommitResult
    CreateMergedCommit( git_repository* aRepo, const wxString& aExpectedHead,
                        const wxString&                                   aTheirId,
                        const std::vector<std::pair<wxString, wxString>>& aResolutions,
                        VEGIT_ERROR_MESSAGE&                              aError ) = 0;

    // Getting changes, the remotes, clone and push. The transfers run on the
    // caller's thread under the repository's action lock, taken by the
    // handler's lock policy (busy: no wait beyond it), and stop once the
    // handler's cancellation flag is raised; what the user must know goes to
    // the handler's errors.

    // Fetches the current branch's remote (else the only one, else "origin");
    // a repository fresh from InitializeRepository moves its unborn branch
    // onto the remote's only branch. With aAlreadyLocked the caller holds the
    // action lock and cancel scope. False when busy, cancelled or failed.
    virtual bool PerformFetch( GIT_PULL_HANDLER* aHandler, bool aAlreadyLocked ) = 0;

    // Fetches, then makes an unborn branch, fast-forwards, merges or rebases
    // ("pull.rebase") onto the fetched commit. UpToDate also for a remote
    // without branches; LocalChangesInTheWay and Conflicts leave the project
    // as it was; Error when busy, cancelled, or the remote lacks the branch.
    virtual PullResult PerformPull( GIT_PULL_HANDLER* aHandler ) = 0;

    // Marks the unchanged entries whose path (relative to the project folder,
    // "/" separators) is in the local set as AHEAD, else in the remote set as
    // BEHIND; other entries stay. Nothing without a repository.
    virtual void UpdateRemoteStatus( GIT_STATUS_HANDLER*             aHandler,
                                     const std::set<wxString>&       aLocalChanged,
                                     const std::set<wxString>&       aRemoteChanged,
                                     std::map<wxString, FileStatus>& aStatus ) = 0;

    // Makes "origin" (fetching every branch) or points it at the address
    // without its user information; the user name and password go to the
    // handler's repository state only, the configuration's winning over the
    // address's password. True, with nothing done, for an empty address.
    virtual bool SetupRemote( GIT_INIT_HANDLER* aHandler, const RemoteConfig& aConfig ) = 0;

    // Plain edits of the remotes: true when libgit2 made the change; false,
    // without a message, for no repository or an empty name, and for a new
    // address of a remote that does not exist. A password written into the
    // address is not stored; the user name is.
    virtual bool AddRemote( git_repository* aRepo, const wxString& aName,
                            const wxString& aUrl ) = 0;
    virtual bool SetRemoteUrl( git_repository* aRepo, const wxString& aName,
                               const wxString& aUrl ) = 0;
    virtual bool RemoveRemote( git_repository* aRepo, const wxString& aName ) = 0;

    // Clones the address of the handler's state into its clone path, making
    // missing parent folders first; the new repository becomes the state's
    // handle, which the builder of the handler frees. False on failure, the
    // clone having removed what it made.
    virtual bool Clone( GIT_CLONE_HANDLER* aHandler ) = 0;

    // Pushes HEAD's commit to its branch on the current remote, forced or as a
    // fast-forward only (else RemoteHasChanges), then gives the branch an
    // upstream if it had none. Error before connecting when the handler's
    // expectations fail, and for a detached HEAD; Busy carries no message.
    virtual PushResult Push( GIT_PUSH_HANDLER* aHandler, bool aForce ) = 0;

private:
    VEGIT_ORPHAN_REGISTRY m_orphanRegistry;
};


// The process-wide back end: not owned here; installed at start, cleared
// before the object is deleted.
void         SetGitBackend( GIT_BACKEND* aBackend );
GIT_BACKEND* GetGitBackend();
