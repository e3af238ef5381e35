#pragma once
// The workspace's handle on one git repository, and the status, history,
// attribute and index queries the workspace requests ask of it. Paths are
// repository paths (UTF-8, "/"-separated, relative to the working folder).
// The object has no lock: the backend's own handle is used only under its
// repository mutex, and short-lived ones belong to one call.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/git/vegit_handles.h"
#include "common/git/vegit_index_tree.h"
#include "common/git/vegit_last_change_memo.h"
#include "common/git/vegit_primitive_records.h"
#include "veapi/workspace.pb.h"

class VEGIT_COMMON;
struct ZVR_AUTHOR;

// How a changed file differs from HEAD.
enum ZVR_CHANGE
{
    ZVR_CHANGE_ADDED = 0,    // not in HEAD, present in the working tree
    ZVR_CHANGE_DELETED = 1,  // in HEAD, gone from the working tree
    ZVR_CHANGE_MODIFIED = 2, // in HEAD and present
};

// One changed file of the working tree.
struct ZVR_STATUS_ENTRY
{
    std::string path;
    ZVR_CHANGE  change = ZVR_CHANGE_ADDED;
    bool        tracked = false; // in HEAD or in the index
};

// How a check-in's commit went.
enum ZVR_COMMIT
{
    ZVR_COMMIT_DONE = 0,        // committed (also when the index could not be updated after)
    ZVR_COMMIT_NOTHING = 1,     // the file does not differ from HEAD
    ZVR_COMMIT_LOCKED = 2,      // the repository stayed locked
    ZVR_COMMIT_CANCELLED = 3,   // the cancel check said so
    ZVR_COMMIT_IN_PROGRESS = 4, // a merge, rebase or other git operation is under way
    ZVR_COMMIT_FAILED = 5,
};

// Where a repository path is tracked.
enum ZVR_ITEM_PLACE
{
    ZVR_ITEM_NOWHERE = 0,   // also an unsafe or empty path
    ZVR_ITEM_IN_INDEX = 1,  // added, never committed
    ZVR_ITEM_COMMITTED = 2, // a file of HEAD's tree
};


class ZVR_GIT_REPO
{
public:
    ZVR_GIT_REPO();
    ~ZVR_GIT_REPO();
    ZVR_GIT_REPO( const ZVR_GIT_REPO& ) = delete;
    ZVR_GIT_REPO& operator=( const ZVR_GIT_REPO& ) = delete;

    // Opens the repository that holds the path (searching its folders
    // upwards), replacing what was open. False, and closed, when none holds
    // it or it has no working folder (a bare repository never opens); the
    // working folder of an earlier success is kept then.
    bool Open( const std::filesystem::path& aPath );

    bool IsOpen() const { return m_repository != nullptr; }

    git_repository* Handle() const { return m_repository.get(); }
    VEGIT_COMMON*   Common() const { return m_common.get(); }

    // The working folder as git gives it: "/"-separated, ending in "/".
    const std::filesystem::path& WorkingFolder() const { return m_workingFolder; }

    // The remote the git layer would use, "origin" when it names none or the
    // repository is closed.
    std::string RemoteName() const;

    // That remote's URL as configured; empty when closed or it has none.
    std::string RemoteUrl() const;

    // The repository has a remote of that name.
    bool HasRemote() const;

    // HEAD's commit id; empty when closed or unborn.
    std::string HeadCommitId() const;

    // The files of the folder ("" the whole tree) that differ from HEAD,
    // sorted by path bytes: untracked files included, ignored ones and new
    // transient files (backups, locks and the like) left out. None when
    // closed or the status cannot be read.
    std::optional<std::vector<ZVR_STATUS_ENTRY>> LocalChanges( const std::string& aFolder ) const;

    // Keeps the last changes found in the file as well: read back by the
    // first search, replaced whole whenever a search learns something, so
    // that a later run of the program walks only the commits made since.
    // A file that is missing or not whole is passed over, and one that
    // cannot be written is left as it is. Opening forgets the file.
    void KeepLastChangesIn( const std::filesystem::path& aFile );

    // The newest commit reachable from HEAD that changed each path; unsafe
    // paths and paths without such a commit have no entry. The cancel check
    // is asked during the walk; what was found so far stands when it stops.
    // Answers are remembered for the life of the handle (and in the file of
    // KeepLastChangesIn), so that asking again after new commits walks only
    // those.
    std::map<std::string, VEGIT_PATH_COMMIT>
    LastChanges( const std::vector<std::string>& aPaths,
                 const std::function<bool()>&    aCancel ) const;

    // LastChanges in the order of the paths: each one's change, null where
    // it has none or is unsafe.
    std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>
    LastChangesInOrder( const std::vector<std::string>& aPaths,
                        const std::function<bool()>&    aCancel ) const;

    // The last change of one path ("" the whole tree); none for an unsafe
    // path, which git is not asked about.
    std::optional<VEGIT_PATH_COMMIT> LastChange( const std::string&           aPath,
                                                 const std::function<bool()>& aCancel ) const;

    // The commits that changed the path ("" any), newest first; empty for an
    // unsafe path.
    std::vector<VEGIT_PATH_COMMIT> PathHistory( const std::string&           aPath,
                                                const std::function<bool()>& aCancel ) const;

    // The path's "filter" attribute: empty for none, the value when it has
    // one, "unreadable" when it cannot be read.
    std::string FilterName( const std::string& aPath ) const;

    // The index's stage-0 paths in index order; none when closed or the
    // index cannot be read.
    std::optional<std::vector<std::string>> IndexedPaths() const;

    // The distinct non-empty parent folders of the index's stage-0 paths,
    // in byte order; none when closed or the index cannot be read. The list
    // is derived again only when the index file was replaced or changed
    // since the last call, so that browsing a large tree folder by folder
    // reads it once.
    std::shared_ptr<const std::vector<std::string>> IndexedFolders() const;

    // A safe path with a stage-0 index entry (HEAD does not matter).
    bool IsTracked( const std::string& aPath ) const;

    // The bytes of the file at the path in the commit; none for an unsafe
    // path, a missing path or commit, a folder, or an unreadable blob.
    std::optional<std::string> BlobAt( const std::string& aCommitId,
                                       const std::string& aPath ) const;

    // Where each path is tracked, in order.
    std::vector<ZVR_ITEM_PLACE> LocatePaths( const std::vector<std::string>& aPaths ) const;

    // Whether the path differs from HEAD, untracked content included; true
    // when closed or the status cannot be read.
    bool HasChanges( const std::string& aPath ) const;

    // Commits the one tracked file as it is in the working tree on the
    // current branch, leaving whatever else is staged as it was; waits up to
    // 5000 ms for git's locks and asks the cancel check along the way. On
    // ZVR_COMMIT_DONE `aCommitId` is the new commit, and `aError` is empty or
    // tells why the index was left alone although the commit was made. Any
    // other result but NOTHING, LOCKED and CANCELLED sets `aError`: "no
    // repository" (closed, or an unsafe path), "finish the merge, rebase or
    // other git operation in progress before checking in" (IN_PROGRESS),
    // path + " is not tracked", or the commit's own error.
    ZVR_COMMIT CommitCheckin( const std::string& aPath, const std::string& aMessage,
                              const ZVR_AUTHOR& aAuthor, const std::function<bool()>& aCancel,
                              std::string& aCommitId, std::string& aError ) const;

    // Notes, before a check-in's commit, the path and the commit HEAD holds
    // now, so that an index entry the check-in leaves at the old content (a
    // kill, or another program's index lock) can be put right later by
    // RepairCheckinIndex; false when the note cannot be written.
    bool NoteCheckinIndex( const std::string& aPath ) const;

    // Forgets the notes of the path: its index entry was updated with the
    // commit.
    void ForgetCheckinIndex( const std::string& aPath ) const;

    // For each note: when HEAD has moved on from the noted commit with
    // another version of the path, and the index entry still holds the noted
    // commit's version, the entry is set to HEAD's (a staged revert of the
    // check-in otherwise); an entry somebody staged otherwise is left alone.
    // A note is forgotten once settled. 0 when none is left; otherwise the
    // first failure of an index rewrite (GIT_ELOCKED while another program
    // holds git's index lock), the notes concerned staying.
    int RepairCheckinIndex() const;

    // Whether a note of the path is still unsettled.
    bool CheckinIndexPending( const std::string& aPath ) const;

    // Whether the index entry of the path holds HEAD's version of it.
    bool IndexHoldsHeadVersion( const std::string& aPath ) const;

private:
    // One changed file as git's status gives it.
    struct RAW_STATUS
    {
        std::string path; // repository path
        unsigned    bits = 0;
        bool        folder = false; // a folder reported whole, or a submodule
    };

    static std::optional<RAW_STATUS> rawStatus( const git_status_entry* aEntry );

    // The status of the folder: on several threads when it holds several
    // names, else (and after a failure there) one query on this thread,
    // whose failure leaves its text as this thread's last git error.
    std::optional<std::vector<RAW_STATUS>> statusOf( const std::string& aFolder ) const;

    // The same, each of the threads asking about its share of the names
    // directly in the folder on a repository handle of its own, all of them
    // reading one index.
    std::optional<std::vector<RAW_STATUS>> statusInParts( const std::string& aFolder ) const;

    // The status of each share of paths on the handle of the same place, all
    // at once, from the index the handles were given. Given HEAD's tree, which
    // that index makes, HEAD is left out.
    static std::optional<std::vector<RAW_STATUS>>
    statusOfShares( const std::vector<std::vector<std::string>>& aShares,
                    const std::vector<git_repository*>& aHandles, git_tree* aHead );

    // The index file the status threads share, read again when it changed
    // since; null when it cannot be read.
    git_index* statusIndex() const;

    // HEAD's tree when the index file's cache-tree, as of the index read
    // into aIndex, says that its entries make that tree; null otherwise.
    VEGIT::OWNED_HANDLE<git_tree> headMadeByIndex( git_index* aIndex ) const;

    // A path the status threads ask about, and its number of index entries
    // (its own or under it).
    struct STATUS_PART
    {
        std::string path;
        size_t      entries = 0;
    };

    // The names directly in the folder that may have a status: on disk, in
    // the index or in HEAD's tree.
    std::vector<STATUS_PART> statusParts( const std::string& aFolder, git_index* aIndex ) const;

    // The parts' paths in at least two and at most aMostShares shares of
    // about as many entries each, as few shares as that takes.
    static std::vector<std::vector<std::string>> shareParts( std::vector<STATUS_PART> aParts,
                                                             size_t                   aMostShares );

    // Up to aCount repository handles of the status threads' own, each
    // holding the index (always the same one, that of statusIndex).
    std::vector<git_repository*> statusHandles( git_index* aIndex, size_t aCount ) const;

    // LastChangesInOrder of paths already judged, through the memo, which is
    // read from its file first and written back when the search taught it
    // something.
    std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>
    searchLastChanges( const std::vector<std::string>& aPaths,
                       const std::function<bool()>&    aCancel ) const;

    // What identifies one state of the index file: its path, file identity,
    // size and change times.
    using INDEX_STAMP = std::vector<int64_t>;

    // The stamp of the index file now; none when it cannot be read.
    std::optional<INDEX_STAMP> indexStamp() const;

    VEGIT::OWNED_HANDLE<git_repository>                      m_repository;
    mutable std::optional<INDEX_STAMP>                       m_foldersStamp;
    mutable std::shared_ptr<const std::vector<std::string>>  m_folders;
    std::unique_ptr<VEGIT_COMMON>                            m_common;
    std::filesystem::path                                    m_workingFolder;
    mutable std::vector<VEGIT::OWNED_HANDLE<git_repository>> m_statusHandles;
    mutable VEGIT::OWNED_HANDLE<git_index>                   m_statusIndex;
    mutable VEGIT::LAST_CHANGE_MEMO                          m_lastChanges;
    std::filesystem::path                                    m_lastChangesFile;
    mutable bool                                             m_lastChangesRead = false;
    mutable uint64_t                                         m_lastChangesWritten = 0;
};


// NOT_SUPPORTED: the item passes through a git filter this program cannot run.
veapi::workspace::WorkspaceError ZvrFilterRefusal( const std::string& aItemId,
                                                   const std::string& aFilter );
