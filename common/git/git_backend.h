#pragma once
// The one abstract interface through which the system does git work, and the
// process-wide instance of it.

#include <optional>
#include <string>
#include <vector>

#include "common/git/vegit_orphan_registry.h"
#include "common/git/vegit_primitive_records.h"

struct git_repository;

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

private:
    VEGIT_ORPHAN_REGISTRY m_orphanRegistry;
};


// The process-wide back end: not owned here; installed at start, cleared
// before the object is deleted.
void         SetGitBackend( GIT_BACKEND* aBackend );
GIT_BACKEND* GetGitBackend();
