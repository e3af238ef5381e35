#pragma once
// Small functions the workspace requests, the workspace records and the team
// libraries share: error values, the author of commits and records, the
// repository action lock, random identifiers and a few text functions. None
// keeps state between calls; all may run on any thread.

#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ostrel_fnv1a.h"
#include "plugins/zvr/server/zvr_types.h"
#include "veapi/workspace.pb.h"

struct git_repository;

namespace VEGIT
{
class REPO_ACTION_LOCK;
}

// CANCELLED "Cancelled".
veapi::workspace::WorkspaceError ZvrCancelledError();

// NOT_SUPPORTED "The repository has no remote to share editing through".
veapi::workspace::WorkspaceError noRemoteError();

// The server refused the session: CREDENTIALS_REQUIRED, CREDENTIALS_REJECTED,
// REFUSED_BY_SERVER or HOST_KEY_UNTRUSTED. Signing in again or trusting the key
// may help; trying again alone does not.
bool ZvrIsRefusal( const veapi::workspace::WorkspaceError& aError );


// The author of the workspace's commits and records. Either text may be
// empty; the two readers give the fallbacks git needs.
struct ZVR_AUTHOR
{
    std::string name;
    std::string email;

    // `name`, or "Ostrel" when it is empty.
    std::string DisplayName() const;

    // `email`, or "local" when it is empty.
    std::string Email() const;
};

// Resolves the author from, for the name: the repository's own "user.name",
// the account's display name, the first "user.name" of the global, XDG,
// system and program-data levels, the remote's user name; for the e-mail:
// the repository's own "user.email", the account's e-mail, the first such
// global "user.email". Every candidate is trimmed, and a blank one does not
// count. A null repository reads the default configuration (no own level);
// an unreadable configuration only empties its candidates.
ZVR_AUTHOR ZvrCommitAuthor( git_repository* aRepo, const veapi::workspace::Account& aAccount,
                            const std::string& aRemoteUser );


// Acquires the lock (made with VEGIT::RepoActionLock on "ostrel-action"),
// waiting up to 5000 ms; the lock is held afterwards exactly when the answer is
// OK. A null lock (no git folder): INTERNAL_ERROR "The repository has no git
// directory"; still held elsewhere: BUSY "Another git operation is running; try
// again"; the lock file cannot be opened or locked: INTERNAL_ERROR "Cannot lock
// the repository: " + the reason. The wait leaves the repository mutex
// (ZVR_REPO_HOLD::AWAY): nothing read under it before may be trusted after.
veapi::workspace::WorkspaceError ZvrAcquireActionLock( VEGIT::REPO_ACTION_LOCK* aLock );

// The calling thread's last git error as UTF-8, made safe to show: no user
// names or passwords of addresses, no control or terminal characters; "git
// error" when there is none. Call it on the thread of the failed call,
// before any other git call.
std::string ZvrGitErrorText();


// The offset bases of the 64-bit FNV-1a hash: the published one (listing
// fingerprints), and the one the journal, check-in tokens and baseline keys
// were first made with, which stored names depend on.
constexpr uint64_t ZVR_FNV_PUBLISHED_BASIS = OSTREL_FNV1A_BASIS;
constexpr uint64_t ZVR_FNV_STORED_BASIS = 0x14650fb0739d0383ULL;

// 64-bit FNV-1a (prime 0x100000001b3) of the bytes, continuing from aHash;
// start with one of the bases above.
uint64_t ZvrFnv1a64( std::string_view aBytes, uint64_t aHash );

// ZvrFnv1a64 of a NUL byte and then the field: one more field of a hash over
// a sequence of texts, so that no two sequences run together into one.
uint64_t ZvrFnv1aField( std::string_view aField, uint64_t aHash );

// INVALID_ARGUMENT "<path> lies in a git folder, where nothing is copied": a
// file written into a git folder could be a hook or configuration git obeys.
veapi::workspace::WorkspaceError ZvrGitFolderRefusal( const std::string& aLocalPath );

// A new random version-4 UUID in its 36-character text form (lower-case
// hexadecimal in the groups 8-4-4-4-12), drawn from a ChaCha12 keystream
// keyed by the system's random source.
std::string ZvrRandomUuid();

// The text when it is valid UTF-8, else the empty text.
std::string ZvrValidUtf8( const std::string& aText );

// The text after the last "/"; the whole text when it holds none.
std::string ZvrLeafName( const std::string& aPath );
// ZvrLeafName as a view of aPath.
std::string_view ZvrLeafNameView( std::string_view aPath );

// The document kind by file ending (case-sensitive): ".ostrel_pro" PROJECT,
// ".ostrel_sch" SCHEMATIC, ".ostrel_pcb" BOARD, ".ostrel_sym" SYMBOL,
// ".ostrel_mod" and ".ostrel_fpdir" FOOTPRINT, anything else OTHER (each name
// after DOCUMENT_KIND_).
veapi::workspace::DocumentKind ZvrDocumentKind( const std::string& aPath );
