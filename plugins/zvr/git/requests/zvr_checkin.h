#pragma once
// What a check-in needs besides the backend: the holder of the working
// file's old content while a client's local copy stands in for it, and the
// texts of a check-in's commit (its message and the operation token that
// lets an interrupted check-in be found again).

#include <filesystem>
#include <functional>
#include <string>

#include "veapi/workspace_requests.pb.h"

// The key of the trailer that ends the message of a check-in made with an
// idempotency id.
constexpr const char* ZVR_OPERATION_TRAILER = "Ostrel-ZVR-Operation";

// The prefix of the set-aside copies in the git folder.
constexpr const char* ZVR_SET_ASIDE_PREFIX = "ostrel-zvr-checkin-";


// One check-in's copy of the working file's content from before the
// check-in wrote over it. While a copy is remembered it holds exactly that
// old content. Destroying the holder puts the old content back (Restore) and
// ignores the answer.
class ZVR_SET_ASIDE
{
public:
    ZVR_SET_ASIDE() = default;
    ~ZVR_SET_ASIDE();
    ZVR_SET_ASIDE( const ZVR_SET_ASIDE& ) = delete;
    ZVR_SET_ASIDE& operator=( const ZVR_SET_ASIDE& ) = delete;

    // Copies the working file into the git folder as ZVR_SET_ASIDE_PREFIX +
    // a random UUID and remembers it with the bytes the check-in is about to
    // write; false, remembering nothing, when the copy cannot be made (a file
    // of that name already there included).
    bool Take( const std::filesystem::path& aWorkingFile, const std::filesystem::path& aGitFolder,
               const std::string& aWrittenBytes );

    // Puts the old content back: true when nothing is set aside, or when the
    // working file still holds exactly the written bytes and the copy could
    // be read and written over it (the copy is then removed). False in every
    // other case, with nothing written and the copy kept: a working file
    // somebody changed since is never overwritten.
    bool Restore();

    // Removes the copy (a failure to remove is ignored) and forgets it.
    void Discard();

    // The remembered copy; empty while nothing is set aside.
    const std::filesystem::path& Copy() const { return m_copy; }

private:
    std::filesystem::path m_workingFile;
    std::filesystem::path m_copy;
    std::string           m_writtenBytes;
};


// The operation token of a check-in: every byte of the idempotency id as two
// lower-case hexadecimal digits, "-", and the 64-bit FNV-1a hash (stored
// offset basis) of the whole request's serialisation in 16 lower-case
// hexadecimal digits. The same request gives the same token; another request
// with the same id the same text up to the "-" only.
std::string ZvrCheckinToken( const veapi::zvr::CheckinRequest& aRequest );

// The commit message of the check-in: the comment when it holds a byte other
// than space, tab, carriage return and line feed, else "Check in " + the item
// id; with an idempotency id, a blank line and the one trailer line
// ZVR_OPERATION_TRAILER + ": " + the token follow, without a line feed.
std::string ZvrCheckinMessage( const veapi::zvr::CheckinRequest& aRequest );

// Runs the callable right after each check-in's commit is made, before its
// answer exists; an empty callable (the default) runs nothing. Only the test
// build of the program sets one, to end the process at that moment.
void ZvrSetCheckinCommittedHook( std::function<void()> aHook );
