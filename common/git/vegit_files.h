#pragma once
// Small file steps of the git layer's own files (known_hosts, key files,
// the remembered-key store).

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <wx/string.h>

namespace VEGIT
{

// The path as the file system's bytes (UTF-8 on this platform).
std::string NativePath( const wxString& aPath );

// All bytes of a file; false when it cannot be opened or read.
bool ReadFileBytes( const wxString& aPath, std::string& aBytes );

// At most `aLimit` bytes from the start of a file; false when unreadable.
bool ReadFileStart( const wxString& aPath, size_t aLimit, std::string& aBytes );

// Replaces the file's content through a temporary file beside it, so that a
// reader sees either the old or the new content; false leaves the old file.
bool ReplaceFileContent( const wxString& aPath, const std::string& aBytes );

// The same on a native path, answering the system's error (zero on
// success). Without `aMode` a new file gets 0666 and a replaced regular file
// keeps its permission bits; with it the file gets `aMode` either way (both
// less the umask), from its creation on. A link at the target is replaced,
// never followed.
std::error_code WriteFileAtomic( const std::string& aPath, std::string_view aBytes,
                                 std::optional<unsigned> aMode = std::nullopt );

// Creates the folder with its missing parents (permissions less the umask).
bool EnsureFolder( const wxString& aFolder, int aPermissions = 0777 );

} // namespace VEGIT
