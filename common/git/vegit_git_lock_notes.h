#pragma once
// Notes that tell a lock file git's own locking left behind by a killed run
// of this program from one that a live program holds.
//
// git takes a lock by creating "<file>.lock" exclusively and removes it by
// renaming it over the file; a process killed in between leaves the lock
// file, and every later writer of that file fails until someone deletes it.
// Before this program starts work that may take such locks it writes a
// note, in the repository's common folder, naming itself (boot, process id
// and start time) and the lock files; the note goes when the work ends. A
// note whose writer is gone names lock files that may be stale: those made
// after the note and open in no live process are removed.

#include <filesystem>
#include <string>
#include <vector>

struct git_repository;

namespace VEGIT
{

// The folder of the notes inside the repository's common folder.
constexpr const char* GIT_LOCK_NOTES_FOLDER = "ostrel-git-lock-notes";


// The note of one piece of work, written by the constructor and removed by
// the destructor. A note that cannot be written leaves Written() false; the
// work may go on, it just cannot be told apart later.
class GIT_LOCK_NOTE
{
public:
    // Names the index's, HEAD's and packed-refs' lock files and the lock
    // file of the branch HEAD names (when it names one).
    explicit GIT_LOCK_NOTE( git_repository* aRepo );
    ~GIT_LOCK_NOTE();

    GIT_LOCK_NOTE( const GIT_LOCK_NOTE& ) = delete;
    GIT_LOCK_NOTE& operator=( const GIT_LOCK_NOTE& ) = delete;

    bool Written() const { return !m_path.empty(); }

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};


// The lock files a note for the repository's current state would name.
std::vector<std::filesystem::path> GitLockFilesOf( git_repository* aRepo );

// Whether any note (of a running writer or not) is in the repository;
// looks without creating anything.
bool GitLockNotesLeft( git_repository* aRepo );

// For every note whose writer is no longer running: removes each lock file
// it names that exists, was made no earlier than the note and is open in no
// running process, then removes the note. Notes of running processes, and
// every lock file that might be another program's, are left alone. Answers
// the lock files removed. Call it while holding the repository's action
// lock, so that no other copy of this program is between note and lock.
std::vector<std::filesystem::path> ClearStaleGitLocks( git_repository* aRepo );

} // namespace VEGIT
