#pragma once
// The rules a path from a request passes before it reaches git or the file
// system, and the small text functions of repository paths. A repository
// path is UTF-8, "/"-separated and relative to the working folder. Nothing
// here takes a lock, opens git or writes anything.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The UTF-8 text as a path of this platform; throws std::invalid_argument when
// the text is not valid UTF-8 (a request then ends with INTERNAL_ERROR).
std::filesystem::path ZvrNativePath( const std::string& aUtf8 );

// False for an empty text, a leading "/", a backslash, a colon or a NUL
// anywhere, and an empty, "." or ".." component; true for anything else
// (spaces, trailing dots and bytes that are not UTF-8 included).
bool ZvrIsSafeRelativePath( const std::string& aPath );

// The one path component names git's own folder: ".git" or "git~1" after
// trailing dots and spaces are cut and letters lowered.
bool ZvrNamesGitFolder( std::string_view aComponent );

// Some component of the path names git's own folder (ZvrNamesGitFolder): a
// file written there could be a hook or configuration that git obeys.
bool ZvrHasGitFolderComponent( const std::filesystem::path& aPath );

// ZvrIsSafeRelativePath, and no component names git's own folder: ".git"
// or "git~1" after trailing dots and spaces are cut and letters lowered.
bool ZvrIsSafeWorkspacePath( const std::string& aPath );

// The file the relative path names inside the root, reached through real
// folders only: empty when the path is unsafe, when any component that
// exists is a symbolic link or a mount point (a bind mount too), when a
// component before the last is not a folder or the last is not a regular
// file (a FIFO, socket or device included), and when the status of a component cannot be read for another
// reason than its absence. A missing component ends the walk: with
// aAllowMissing the answer is the root joined with the whole path, else
// empty. The root itself is not examined. Throws as ZvrNativePath does.
std::filesystem::path ZvrResolveInside( const std::filesystem::path& aRoot,
                                        const std::string& aRelative, bool aAllowMissing );

// The entry the relative path names inside the root, for a writer that
// replaces it whole (a move over it, or its removal), never writing through
// it: empty when the path is unsafe, when a folder on the way is a symbolic
// link or a mount point, when an entry on the way or at the end is a FIFO,
// socket or device, or a status cannot be read; with
// aFinalLinkMayGo the last component may itself be a link, which the move
// then replaces. A missing component, a folder at the end or a file on the
// way does not make it empty: the write meets it and fails with the
// system's reason. Throws as ZvrNativePath does.
std::filesystem::path ZvrResolveForReplace( const std::filesystem::path& aRoot,
                                            const std::string& aRelative, bool aFinalLinkMayGo );

// A local path in a form to compare: the root part as written, then the
// components with empty and "." ones dropped (".." kept, nothing resolved),
// "\" turned into "/" and only the letters A-Z lowered. Throws as
// ZvrNativePath does.
std::string ZvrNormalPath( const std::string& aPath );

// Both texts are non-empty and have the same ZvrNormalPath.
bool ZvrSamePath( const std::string& aFirst, const std::string& aSecond );

// The nearest existing folder at or above the path's parent (links
// followed, in canonical form as far as it exists), or a bare root when no
// folder exists.
std::filesystem::path ZvrNearestExistingFolder( const std::filesystem::path& aPath );

// The text before the last "/"; empty when there is none.
std::string ZvrParentFolder( const std::string& aPath );
// ZvrParentFolder as a view of aPath.
std::string_view ZvrParentFolderView( std::string_view aPath );

// The path relative to the folder ("" being the working folder); empty when
// it does not lie under the folder or holds a backslash.
std::string ZvrPathInFolder( const std::string& aFolder, const std::string& aPath );
// ZvrPathInFolder as a view of aPath.
std::string_view ZvrPathInFolderView( std::string_view aFolder, std::string_view aPath );

// The path is the project file (".ostrel_pro", case-sensitive) directly in
// the workspace folder.
bool ZvrIsProjectFile( const std::string& aWorkspaceFolder, const std::string& aPath );

// The repository path of a path written relative to the workspace root,
// which may climb out of it with leading "../": none when the rest is not a
// safe relative path or the whole text is empty; the empty text when it
// names only folders or leads above the working folder.
std::optional<std::string> ZvrRepositoryPath( const std::string& aWorkspaceFolder,
                                              const std::string& aRelative );
