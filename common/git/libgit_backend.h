/*
 * Declares the libgit2 side of GIT_BACKEND, which the handlers reach through GetGitBackend(). Some
 * calls take a handler, which brings the repository state and settings and collects errors; others
 * take a bare git_repository and answer through results and out parameters. Init has to come
 * before the repository calls and Shutdown after them, as these two start and stop libgit2. The
 * class has no data members, so what lasts between calls lives in the handlers, the repositories
 * and the libraries beneath.
 */
#pragma once
// The libgit2 implementation of the git back end.

#include "common/git/git_backend.h"

// A declaration is enough for the pointers below; code that uses the handler's members needs its
// header.
class GIT_PULL_HANDLER;

// GIT_STATUS_HANDLER names this class as a friend, which opens its private ConvertStatus to the
// status query here.
class LIBGIT_BACKEND : public GIT_BACKEND
{
public:
    // Neither the constructor nor the destructor touches libgit2: an object that was created but
    // not initialised has no library running on its account.
    LIBGIT_BACKEND() = default;
    ~LIBGIT_BACKEND() override = default;

    void Init() override;
    // Waits up to 5000 ms for orphan threads. With none left it balances the git_libgit2_init of
    // Init; with even one left it returns with libgit2 still up, as that thread may be freeing a
    // repository.
    void Shutdown() override;
    // Asks libgit2 for its version and nothing more, so true doesn't mean that Init has run.
    bool IsLibraryAvailable() override;

    // Skipping unchanged files, the lock retry time and the cancel check are no arguments here:
    // they travel in the handler, which also has the place for the created id.
    CommitResult Commit( GIT_COMMIT_HANDLER* aHandler, const std::vector<wxString>& aPaths,
                         const wxString& aMessage, const wxString& aAuthorName,
                         const wxString& aAuthorEmail ) override;

    CommitResult Amend( GIT_COMMIT_HANDLER* aHandler, const std::vector<wxString>& aPaths,
                        const wxString& aMessage, const wxString& aAuthorName,
                        const wxString& aAuthorEmail ) override;

    // The expected commit is a binary git_oid here, while the reference calls below take ids as
    // text.
    UndoCommitResult UndoLastCommit( GIT_COMMIT_HANDLER* aHandler, const wxString& aExpectedBranch,
                                     const git_oid& aExpectedCommit, wxString& aMessage ) override;

    // An optional is true in a condition even when it holds an empty text. HeadTarget, with its
    // plain string, has no such second state.
    std::optional<std::string> ReadReference( git_repository*    aRepo,
                                              const std::string& aName ) override;

    std::string HeadTarget( git_repository* aRepo ) override;

    // For aExpectedId, std::nullopt and an empty text are different arguments; don't pass one in
    // place of the other.
    int SetReference( git_repository* aRepo, const std::string& aName, const std::string& aNewId,
                      const std::optional<std::string>& aExpectedId,
                      const std::string&                aReflogMessage ) override;

    int DeleteReference( git_repository* aRepo, const std::string& aName,
                         const std::optional<std::string>& aExpectedId ) override;

    std::vector<VEGIT_REFERENCE> ListReferences( git_repository*    aRepo,
                                                 const std::string& aGlob ) override;

    std::optional<std::string> CreateRecordCommit( git_repository*    aRepo,
                                                   const std::string& aMessage,
                                                   const std::string& aAuthorName,
                                                   const std::string& aAuthorEmail ) override;

    // The int carries the outcome and aTagId the id, so test the result before using the id.
    int CreateAnnotatedTag( git_repository* aRepo, const std::string& aTagName,
                            const std::string& aTargetId, const std::string& aMessage,
                            const std::string& aTaggerName, const std::string& aTaggerEmail,
                            std::string& aTagId ) override;

    std::optional<VEGIT_TAG_RECORD> ReadAnnotatedTag( git_repository*    aRepo,
                                                      const std::string& aRefName ) override;

    // A raw libgit2 handle doesn't free itself: its owner has to call git_repository_free once,
    // and before Shutdown.
    git_repository* OpenRepositoryAt( const std::string& aPath ) override;

    // Takes the pointer by reference, so the caller's handle can be replaced. Pass a variable that
    // owns nothing, as overwriting a pointer doesn't free what it pointed at.
    int FindRepository( const std::string& aPath, git_repository*& aRepo ) override;

    int CheckoutCommit( git_repository* aRepo, const std::string& aCommitId,
                        const std::string& aBranch ) override;

    int ResetIndex( git_repository* aRepo, const std::string& aCommitId ) override;

    int CheckoutFromIndex( git_repository* aRepo, const std::vector<std::string>& aPaths ) override;

    int MoveStaging( git_repository* aRepo, const std::string& aFromId, const std::string& aToId,
                     const std::vector<std::string>& aPaths ) override;

    // The optional in aFiles keeps an empty text apart from no text at all. Being a map, it holds
    // a path once and is walked in sorted order, not in the order of insertion.
    int CommitFiles( git_repository* aRepo, const std::string& aBranch,
                     const std::string&                                       aParentId,
                     const std::map<std::string, std::optional<std::string>>& aFiles,
                     const std::string& aMessage, const std::string& aAuthorName,
                     const std::string& aAuthorEmail, std::string& aNewId ) override;

    // GIT_STATUS_HANDLER::GetFileStatus passes its own default on, so aListed can be null and must
    // be tested before it is written.
    std::map<wxString, FileStatus> GetFileStatus( GIT_STATUS_HANDLER* aHandler,
                                                  const wxString& aPathPrefix, bool aFast,
                                                  bool* aListed ) override;

    wxString GetCurrentBranchName( GIT_STATUS_HANDLER* aHandler ) override;

    wxString GetWorkingDirectory( GIT_STATUS_HANDLER* aHandler ) override;

    bool GetConfigString( git_repository* aRepo, const wxString& aKey, wxString& aValue ) override;

    bool SetConfigString( git_repository* aRepo, const wxString& aKey,
                          const wxString& aValue ) override;

    bool IsRepository( GIT_INIT_HANDLER* aHandler, const wxString& aPath ) override;

    InitResult InitializeRepository( GIT_INIT_HANDLER* aHandler, const wxString& aPath ) override;

    git_repository* GetRepositoryForFile( const char* aPath, wxString* aError,
                                          wxString* aTrustCommand ) override;

    // The pointer comes by reference, so the caller's variable can be changed along with the
    // repository. Copies of the handle held elsewhere, such as in a VEGIT_COMMON, don't follow.
    bool RemoveVCS( git_repository*& aRepo, const wxString& aProjectPath, bool aRemoveFiles,
                    wxString* aError ) override;

    bool SetUserConfig( git_repository* aRepo, const wxString& aName,
                        const wxString& aEmail ) override;

    // An index without entries gives an empty list, which is something else than std::nullopt;
    // test the optional first.
    std::optional<std::vector<std::string>> IndexedPaths( git_repository* aRepo ) override;

    std::vector<VEGIT_PATH_PLACE> LocatePaths( git_repository*                 aRepo,
                                               const std::vector<std::string>& aPaths ) override;

    // The map has one entry for a path named twice and is ordered by path, so positions in aPaths
    // don't carry over. Default arguments follow the static type: a call through GIT_BACKEND takes
    // the default for aMemo declared there, not this one, so the two should stay equal.
    std::map<std::string, VEGIT_PATH_COMMIT>
    LastChanges( git_repository* aRepo, const std::vector<std::string>& aPaths,
                 const std::function<bool()>& aCancel,
                 VEGIT::LAST_CHANGE_MEMO*     aMemo = nullptr ) override;

    // Shared pointers to const records let several positions, or other holders, use one record
    // without a copy and without changing it for each other.
    std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>
    LastChangesInOrder( git_repository* aRepo, const std::vector<std::string>& aPaths,
                        const std::function<bool()>& aCancel,
                        VEGIT::LAST_CHANGE_MEMO*     aMemo = nullptr ) override;

    std::vector<VEGIT_PATH_COMMIT> PathHistory( git_repository* aRepo, const std::string& aPath,
                                                const std::function<bool()>& aCancel ) override;

    std::optional<VEGIT_TREE_ENTRY> TreeEntryAt( git_repository*    aRepo,
                                                 const std::string& aCommitId,
                                                 const std::string& aPath ) override;

    std::optional<std::string> ReadBlob( git_repository*    aRepo,
                                         const std::string& aBlobId ) override;

    // The visitor steers the walk with a VEGIT_WALK value, where that of WalkCommits has just a
    // bool.
    int WalkTree( git_repository* aRepo, const std::string& aCommitId, const std::string& aFolder,
                  const std::function<VEGIT_WALK( const VEGIT_TREE_ENTRY& )>& aVisitor ) override;

    // libgit2 filters in two opposite directions. For a text file checked out with CRLF line ends,
    // "a\r\n" becomes "a\n" on the way to the object database and "a\r\n" again on the way to the
    // working tree, so a wrong aToOdb gives text that differs from the stored or the checked-out
    // one.
    std::optional<std::string> FilterText( git_repository* aRepo, const std::string& aPath,
                                           const std::string& aText, bool aToOdb ) override;

    // Each text has its own optional, so one path can be without a result while the others have
    // theirs.
    std::map<std::string, std::optional<std::string>>
    FilterTextsAt( git_repository* aRepo, const std::string& aCommitId,
                   const std::map<std::string, std::string>& aTexts, bool aToOdb ) override;

    // Two valid commits can still have no merge base, when their histories share no commit.
    std::optional<std::string> MergeBase( git_repository* aRepo, const std::string& aFirst,
                                          const std::string& aSecond ) override;

    std::optional<std::vector<std::string>> ChangedPaths( git_repository*    aRepo,
                                                          const std::string& aFromId,
                                                          const std::string& aToId ) override;

    // Needs no repository, since git derives a blob's id from its length and bytes alone: equal
    // texts have equal ids under whatever path, and an empty text has an id as well.
    std::string BlobId( const std::string& aText ) override;

    // Has three answers, and an optional holding false is still true in a condition. Test
    // has_value() first, then the value.
    std::optional<bool> IsDescendant( git_repository* aRepo, const std::string& aCommitId,
                                      const std::string& aAncestorId ) override;

    std::optional<VEGIT_COMMIT_RECORD> ReadCommit( git_repository*    aRepo,
                                                   const std::string& aCommitId ) override;

    int WalkCommits( git_repository* aRepo, const std::string& aRefName,
                     const std::string&                                       aHiddenId,
                     const std::function<bool( const VEGIT_COMMIT_RECORD& )>& aVisitor ) override;

    int CreateBranch( git_repository* aRepo, const wxString& aName,
                      const wxString& aStartPoint ) override;

    bool DeleteBranch( git_repository* aRepo, const wxString& aName ) override;

    BranchResult SwitchToBranch( GIT_BRANCH_HANDLER* aHandler, const wxString& aBranch ) override;

    bool StashSave( git_repository* aRepo, const wxString& aMessage ) override;
    // Stash indexes count from the newest, which is 0, and shift: once stash 0 is dropped, the
    // former stash 2 is number 1. To drop several by index, start with the highest.
    bool StashApply( git_repository* aRepo, uint64_t aIndex ) override;
    bool StashPop( git_repository* aRepo, uint64_t aIndex ) override;
    bool StashDrop( git_repository* aRepo, uint64_t aIndex ) override;

    bool CreateTag( git_repository* aRepo, const wxString& aName,
                    const wxString& aMessage ) override;

    bool DeleteTag( git_repository* aRepo, const wxString& aName ) override;
    bool CheckoutTag( git_repository* aRepo, const wxString& aName ) override;

    RestoreResult RestoreVersion( VEGIT_COMMON& aCommon, const wxString& aVersion,
                                  VEGIT_ERROR_MESSAGE& aError ) override;

    bool DiscardChanges( git_repository* aRepo, const std::vector<wxString>& aPaths,
                         wxString& aError ) override;

    bool IsPathInHead( git_repository* aRepo, const wxString& aPath ) override;

    bool AbandonOperation( git_repository* aRepo, wxString& aError ) override;

    bool GetMergeConflicts( git_repository* aRepo, const wxString& aFolder, wxString& aOurId,
                            wxString& aTheirId, std::vector<VEGIT_CONFLICT_SIDES>& aConflicts,
                            wxString& aError ) override;

    MergeCommitResult
    CreateMergedCommit( git_repository* aRepo, const wxString& aExpectedHead,
                        const wxString&                                   aTheirId,
                        const std::vector<std::pair<wxString, wxString>>& aResolutions,
                        VEGIT_ERROR_MESSAGE&                              aError ) override;

    bool PerformFetch( GIT_PULL_HANDLER* aHandler, bool aAlreadyLocked ) override;

    // Among the results of the private steps below, 2 and 0 are successes and the negative ones
    // failures, so a test for nonzero would take a fast-forward for a failure.
    PullResult PerformPull( GIT_PULL_HANDLER* aHandler ) override;

    void UpdateRemoteStatus( GIT_STATUS_HANDLER* aHandler, const std::set<wxString>& aLocalChanged,
                             const std::set<wxString>&       aRemoteChanged,
                             std::map<wxString, FileStatus>& aStatus ) override;

    bool SetupRemote( GIT_INIT_HANDLER* aHandler, const RemoteConfig& aConfig ) override;

    bool AddRemote( git_repository* aRepo, const wxString& aName, const wxString& aUrl ) override;

    bool SetRemoteUrl( git_repository* aRepo, const wxString& aName,
                       const wxString& aUrl ) override;

    bool RemoveRemote( git_repository* aRepo, const wxString& aName ) override;

    bool Clone( GIT_CLONE_HANDLER* aHandler ) override;

    // The handler's two Matches methods answer true when no expectation was set, so they can be
    // asked without looking at the Has methods first.
    PushResult Push( GIT_PUSH_HANDLER* aHandler, bool aForce ) override;

private:
    // Opens the private pull steps to this struct, so that they can be called without going
    // through PerformPull.
    friend struct LIBGIT_BACKEND_TEST_ACCESS;

    // The steps of a pull once the fetched commit is known to be new to a
    // branch that has history; they run under the pull's action lock and
    // cancel scope and report through the handler's errors. Each refuses
    // (-3), changing nothing, when local work is in the way.

    // Moves the branch forward to its upstream (without one, the remote's
    // branch of the same name): 2, or -1 with the files put back.
    PullResult handleFastForward( GIT_PULL_HANDLER* aHandler );

    // Merges the commits into the working tree and commits the merge on
    // HEAD's branch: 0; -4 with the merge undone when it conflicts; -2 when
    // it failed (undone where possible).
    PullResult handleMerge( GIT_PULL_HANDLER* aHandler, const git_annotated_commit** aHeads,
                            size_t aCount );

    // Replays the branch's own commits on top of the first commit, skipping
    // those already there: 0; -4 with the rebase aborted when a step
    // conflicts; -1 for other failures (aborted too).
    PullResult handleRebase( GIT_PULL_HANDLER* aHandler, const git_annotated_commit** aHeads,
                             size_t aCount );
};


// libgit2's FETCH_HEAD callback: copies the id of an entry marked for merge
// into the git_oid the payload points at, and always goes on, so that the
// last such entry wins.
extern "C" int fetchhead_foreach_cb( const char* aRefName, const char* aRemoteUrl,
                                     const git_oid* aId, unsigned int aIsMerge, void* aPayload );
