#pragma once
// The git layer's one file layer: every read, write, temporary file and
// atomic replace of the layer's logic goes through here, so short writes,
// interrupted calls and durable replacement are handled in one place.
//
// Paths are native (the file system's bytes, UTF-8 on this platform). The
// functions answer the system's error (zero on success); its message() is
// the text. None sets libgit2's last error: a caller that reports a failure
// through libgit2 sets its own text with the path it knows.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <wx/string.h>

namespace VEGIT
{

// The path as the file system's bytes (UTF-8 on this platform).
std::string NativePath( const wxString& aPath );

// At most `aLimit` bytes from the start of the file (all of it by default)
// into `aBytes`; an empty file gives an empty string. On failure `aBytes` is
// empty and the error says why (ENOENT missing, EISDIR a folder).
std::error_code ReadFile( const std::string& aPath, std::string& aBytes,
                          size_t aLimit = std::string::npos );

// Replaces the file's content so that a reader sees the old bytes or the new
// ones, never a part, and the new ones survive a crash once this answers:
// a temporary file beside the target is written, flushed and renamed over
// it, then the folder is flushed. Without `aMode` a new file gets 0666 and a
// replaced regular file keeps its permission bits; with it the file gets
// `aMode` either way (both less the umask). A link at the target is replaced,
// never followed. On failure the target is untouched and no temporary file is
// left. A failed flush of the folder after the rename is traced, not an error:
// the new content is in place by then.
std::error_code WriteFileAtomic( const std::string& aPath, std::string_view aBytes,
                                 std::optional<unsigned> aMode = std::nullopt );

// WriteFileAtomic without the flushes: readers still see the old bytes or
// the new ones, and a program killed at any point leaves one or the other,
// but a crash of the system may lose the new ones.
std::error_code WriteFileAtomicUnflushed( const std::string& aPath, std::string_view aBytes );

// Appends the bytes at the end of the file, creating it (0666 less the umask)
// when it is missing. Not flushed to the disk.
std::error_code AppendToFile( const std::string& aPath, std::string_view aBytes );

// A file of the caller's own for the life of the object: made exclusively
// under a fresh name, readable and writable by its owner only, and removed
// again when the object goes.
class TEMPORARY_FILE
{
public:
    TEMPORARY_FILE() = default;
    ~TEMPORARY_FILE();

    TEMPORARY_FILE( const TEMPORARY_FILE& ) = delete;
    TEMPORARY_FILE& operator=( const TEMPORARY_FILE& ) = delete;

    // Makes "<aPrefix>.<16 hexadecimal digits>.tmp" holding the bytes; the
    // prefix names the folder, which must exist. A second call replaces the
    // first file. On failure no file is left and Path() is empty.
    std::error_code Create( const std::string& aPrefix, std::string_view aBytes );

    const std::string& Path() const { return m_path; }

private:
    void remove();

    std::string m_path;
};

// The same steps for wx paths, answering true on success.
bool ReadFileBytes( const wxString& aPath, std::string& aBytes );
bool ReadFileStart( const wxString& aPath, size_t aLimit, std::string& aBytes );
bool ReplaceFileContent( const wxString& aPath, const std::string& aBytes );

// Creates the folder with its missing parents (permissions less the umask).
bool EnsureFolder( const wxString& aFolder, int aPermissions = 0777 );

// Whether anything (file, folder or link, even a dangling one) is at the
// path; false also when the path cannot be examined.
bool PathEntryExists( const wxString& aPath );

// Whether anything may be at the path (a link counts, dangling or not):
// false only when the system says nothing is there, that is no such entry or
// a part of the way that is no folder. A path that cannot be examined may
// hold something.
bool PathMayExist( const std::string& aPath );

// Removes the folder with everything below it, or with `aKeepFolder` only
// what is inside it. Links are removed themselves, never followed. Goes on
// past entries it cannot remove; false when anything stayed.
bool RemoveTree( const wxString& aPath, bool aKeepFolder );

} // namespace VEGIT
