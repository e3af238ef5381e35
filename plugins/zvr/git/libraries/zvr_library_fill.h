#pragma once
// Filling a team-library copy without ever leaving a half-filled folder at
// its path: the content is made in a staging folder beside the copy, on a
// worker thread of its own, and moved into place by one rename. Fills of one
// copy are serialised between threads and processes by a lock file in the
// copy's parent folder, "<parent>/.ostrel/<name>.ostrel-zvr.lock"; staging
// folders that a crash or an abandoned fill left behind are swept by the
// next fill of the same copy.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

#include "veapi/workspace.pb.h"

// Fills the folder it is given (empty, and existing) with the copy's files; OK
// on success, any other error to give up. It runs on a worker thread with the
// request's cancellation flag and progress made current there.
using ZVR_LIBRARY_FILL =
        std::function<veapi::workspace::WorkspaceError( const std::filesystem::path& )>;

// Makes the folder at `aCopyPath` a freshly filled copy. Called on a request's
// thread, whose cancellation it watches every 50 ms. The path is first cut of
// trailing separators and "." elements. `aFill` is called once, on a worker
// thread, with "<staging>/copy", where <staging> is "<name>.ostrel-zvr-<16
// lower-case hex digits>.staging" beside the copy; on OK that folder replaces
// an absent or empty folder at the path, with the empty folder's permissions.
//
// Answers OK when the path now holds the filled folder; otherwise:
// INVALID_ARGUMENT for a root, an empty path or one ending in "..", a staging
// name or ".ostrel" (nothing on disk touched); CANCELLED "Cancelled" when the
// request is cancelled while it waits for the lock, while the fill runs (the
// worker is then parked and removes its staging folder when the fill function
// returns, keeping the copy locked until then) or when the fill succeeded
// meanwhile; the fill's own error unchanged; CONFLICT path + " changed while
// the copy was made: " + reason when the path is no longer absent or an empty
// folder at the end; BUSY when another fill of the copy holds its lock longer
// than ZVR_FILL_LOCK_LIMIT; INTERNAL_ERROR when the path cannot be read or the
// lock, the staging folder or the permissions cannot be set up. An exception
// that the fill function raises is raised again here. On every outcome but
// success the staging folder is removed and the path untouched; the lock folder
// and file stay.
veapi::workspace::WorkspaceError ZvrFillLibraryCopy( const std::filesystem::path& aCopyPath,
                                                     ZVR_LIBRARY_FILL             aFill );

// How long a fill waits for another fill of the same copy before it answers
// BUSY.
constexpr std::chrono::milliseconds ZVR_FILL_LOCK_LIMIT{ 5000 };

// Joins the worker threads of fills that cancelled requests left running.
// Called once, by the server's run function after the server has closed. A
// fill function that ignores cancellation must not hold the process for
// ever: threads still running after ZVR_FILL_JOIN_LIMIT are counted on
// standard error, and the process then ends at once with exit code 0, its
// standard streams flushed. A fill left behind still reaches objects of the
// program (the workspace's remote, libgit2) that the program's normal end
// would take down under it.
void ZvrJoinLibraryCopyThreads();

// How long ZvrJoinLibraryCopyThreads waits, in all, for parked fills.
constexpr std::chrono::milliseconds ZVR_FILL_JOIN_LIMIT{ 5000 };

// The same with a limit of the caller's; answers how many threads were left
// running.
size_t ZvrJoinLibraryCopyThreadsWithin( std::chrono::milliseconds aLimit );
