#pragma once
// The one abstract interface through which the system does git work, and the
// process-wide instance of it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <git2.h>
#include <wx/string.h>

#include "common/git/vegit_orphan_registry.h"
#include "common/git/vegit_primitive_records.h"

class GIT_COMMIT_HANDLER;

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

    virtual CommitResult Commit( GIT_COMMIT_HANDLER* aHandler, const std::vector<wxString>& aPaths,
                                 const wxString& aMessage, const wxString& aAuthorName,
                                 const wxString& aAuthorEmail ) = 0;

    virtual CommitResult Amend( GIT_COMMIT_HANDLER* aHandler, const std::vector<wxString>& aPaths,
                                const wxString& aMessage, const wxString& aAuthorName,
                                const wxString& aAuthorEmail ) = 0;

    virtual UndoCommitResult UndoLastCommit( GIT_COMMIT_HANDLER* aHandler,
                                             const wxString&     aExpectedBranch,
                                             const git_oid&      aExpectedCommit,
                                             wxString&           aMessage ) = 0;

    // Repository primitives: byte strings, 40-digit hexadecimal ids, libgit2
    // result codes or empty optionals.
    virtual std::optional<std::string> ReadReference( git_repository*    aRepo,
                                                      const std::string& aName ) = 0;

    virtual std::string HeadTarget( git_repository* aRepo ) = 0;

    virtual int SetReference( git_repository* aRepo, const std::string& aName,
                              const std::string&                aNewId,
                              const std::optional<std::string>& aExpectedId,
                              const std::string&                aReflogMessage ) = 0;

    virtual int DeleteReference( git_repository* aRepo, const std::string& aName,
                                 const std::optional<std::string>& aExpectedId ) = 0;

    virtual std::vector<VEGIT_REFERENCE> ListReferences( git_repository*    aRepo,
                                                         const std::string& aGlob ) = 0;

    virtual std::optional<std::string> CreateRecordCommit( git_repository*    aRepo,
                                                           const std::string& aMessage,
                                                           const std::string& aAuthorName,
                                                           const std::string& aAuthorEmail ) = 0;

    virtual int CreateAnnotatedTag( git_repository* aRepo, const std::string& aTagName,
                                    const std::string& aTargetId, const std::string& aMessage,
                                    const std::string& aTaggerName, const std::string& aTaggerEmail,
                                    std::string& aTagId ) = 0;

    virtual std::optional<VEGIT_TAG_RECORD> ReadAnnotatedTag( git_repository*    aRepo,
                                                              const std::string& aRefName ) = 0;

    virtual git_repository* OpenRepositoryAt( const std::string& aPath ) = 0;

    virtual int FindRepository( const std::string& aPath, git_repository*& aRepo ) = 0;

    virtual int CheckoutCommit( git_repository* aRepo, const std::string& aCommitId,
                                const std::string& aBranch ) = 0;

    virtual int ResetIndex( git_repository* aRepo, const std::string& aCommitId ) = 0;

    virtual int CheckoutFromIndex( git_repository*                 aRepo,
                                   const std::vector<std::string>& aPaths ) = 0;

    virtual int MoveStaging( git_repository* aRepo, const std::string& aFromId,
                             const std::string& aToId, const std::vector<std::string>& aPaths ) = 0;

    virtual int CommitFiles( git_repository* aRepo, const std::string& aBranch,
                             const std::string&                                       aParentId,
                             const std::map<std::string, std::optional<std::string>>& aFiles,
                             const std::string& aMessage, const std::string& aAuthorName,
                             const std::string& aAuthorEmail, std::string& aNewId ) = 0;

private:
    VEGIT_ORPHAN_REGISTRY m_orphanRegistry;
};


// The process-wide back end: not owned here; installed at start, cleared
// before the object is deleted.
void         SetGitBackend( GIT_BACKEND* aBackend );
GIT_BACKEND* GetGitBackend();
