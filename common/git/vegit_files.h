#pragma once
// Small file steps of the git layer's own files (known_hosts, key files,
// the remembered-key store).

#include <string>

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

// Creates the folder with its missing parents (permissions less the umask).
bool EnsureFolder( const wxString& aFolder, int aPermissions = 0777 );

// Whether anything (file, folder or link, even a dangling one) is at the
// path; false also when the path cannot be examined.
bool PathEntryExists( const wxString& aPath );

// Removes the folder with everything below it, or with `aKeepFolder` only
// what is inside it. Links are removed themselves, never followed. Goes on
// past entries it cannot remove; false when anything stayed.
bool RemoveTree( const wxString& aPath, bool aKeepFolder );

} // namespace VEGIT
