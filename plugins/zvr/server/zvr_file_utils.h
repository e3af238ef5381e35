#pragma once
// File services shared by the server and the workspace parts: an exclusive
// lock file, whole-file reads and atomic replacement of a file's contents.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

// An exclusive lock on a lock file, held from construction to destruction.
// Each object opens its own descriptor, so it excludes other holders in this
// process as well as in other processes. The lock file stays on disk.
class ZVR_FILE_LOCK
{
public:
    // With `wait` the call blocks until the lock is granted; without it, it
    // fails at once when another holder has the lock.
    ZVR_FILE_LOCK( const std::filesystem::path& path, bool wait );
    ~ZVR_FILE_LOCK();
    ZVR_FILE_LOCK( const ZVR_FILE_LOCK& ) = delete;
    ZVR_FILE_LOCK& operator=( const ZVR_FILE_LOCK& ) = delete;

    // True while this object holds the lock.
    bool Locked() const { return m_locked; }
    // True when the attempt failed because another holder has the lock.
    bool Busy() const { return m_busy; }

private:
    int  m_fd = -1;
    bool m_locked = false;
    bool m_busy = false;
};

// The whole file as bytes; empty when it cannot be opened or read, and when
// it is not a regular file (a FIFO, socket or device is never opened for
// good). An empty file gives an empty string, not an empty optional.
std::optional<std::string> ZvrReadFile( const std::filesystem::path& path );

// Replaces the file's contents so that readers see the old or the new bytes,
// never a part: a temporary file beside the target is written, flushed and
// moved over it. A new file gets `mode` (less the umask); a replaced one keeps
// its permission bits. Zero on success; otherwise the system error, or
// std::errc::file_exists when the temporary name was taken. Once the move has
// happened the write counts as done: a folder that then cannot be flushed is
// traced on standard error, not answered.
std::error_code ZvrWriteFileAtomic( const std::filesystem::path& path, const std::string& bytes,
                                    unsigned mode );

// The same, but `stillValid` runs once the temporary file is complete and
// before it replaces the target; false leaves the target untouched and gives
// std::errc::operation_canceled. An empty check counts as true.
std::error_code ZvrWriteFileAtomicChecked( const std::filesystem::path& path,
                                           const std::string&           bytes,
                                           const std::function<bool()>& stillValid, unsigned mode );

// Files of a git working tree, written as git's checkout writes them: with
// the type and mode a commit gives them, and not flushed to disk (a flush
// per file costs a disk round trip each, which git's checkout does not pay
// either; a replace is still all or nothing for readers).

// ZvrWriteFileAtomic without the flushes, and the execute bits follow
// `executable` as git's checkout sets them: given to whoever may read the
// file, or all taken. The bits are set on the temporary file, so the file
// never shows the wrong ones.
std::error_code ZvrWriteFileAtomicUnflushed( const std::filesystem::path& path,
                                             const std::string& bytes, bool executable );

// Makes the path a symbolic link to `target` in one move: the link is made
// beside it under a temporary name, then moved over what the path names (a
// file or a link; a folder refuses the move). Zero on success, else the
// system error.
std::error_code ZvrWriteLinkAtomic( const std::filesystem::path& path, const std::string& target );

// The target of the symbolic link at the path, as stored; none when the path
// is no link or cannot be read.
std::optional<std::string> ZvrReadLink( const std::filesystem::path& path );

// For tests only: every flush of a folder after a move fails with the error
// number given; 0 gives back the real flush.
void ZvrInjectFolderFlushFailure( int error );
