#pragma once
// A library repository with a history that tells member revisions apart
// from the commits that touched their files: a symbol library file, a
// symbol folder of two files and a footprint folder, changed over five
// commits on "main" (one symbol alone changed, a format upgrade that
// rewrote every file and added a symbol and a footprint, a check-in that
// reformatted one symbol and changed another, a symbol moved between the
// folder's files).
// Also release and state tags written as the backend writes them, made in a
// working clone of the library and pushed, or left local for a release
// that is not published yet.

#include <filesystem>
#include <string>

namespace zvr_git_test
{

namespace fs = std::filesystem;

// The libraries and members of the history.
inline const std::string HISTORY_SYMBOLS = "lib.ostrel_sym";
inline const std::string HISTORY_FOLDER = "syms.ostrel_symdir";
inline const std::string HISTORY_FOOTPRINTS = "fp.ostrel_fpdir";
inline const std::string MEMBER_A = HISTORY_SYMBOLS + "#A";
inline const std::string MEMBER_B = HISTORY_SYMBOLS + "#B";
inline const std::string MEMBER_C = HISTORY_SYMBOLS + "#C";
inline const std::string MEMBER_M = HISTORY_FOLDER + "#M";
inline const std::string MEMBER_N = HISTORY_FOLDER + "#N";
inline const std::string MEMBER_F = HISTORY_FOOTPRINTS + "#F";
inline const std::string MEMBER_G = HISTORY_FOOTPRINTS + "#G";

// The library file's head at the tip, and symbol A's and footprint F's
// texts there.
inline const std::string HISTORY_HEAD = "(lib\n  (version 2)\n  ";
inline const std::string TIP_TEXT_A = "(symbol A (pin 11))";
inline const std::string TIP_TEXT_F = "(footprint F  (pad 1))\n";

// The commits, oldest first, and a working clone of the library on "main"
// for more commits and tags.
struct LIBRARY_HISTORY
{
    fs::path    bare;
    fs::path    work;
    std::string added;       // A, B, M (in one.ostrel_sym), N (in two.ostrel_sym), F
    std::string changedA;    // only A's text changed
    std::string upgraded;    // format upgrade: every file rewritten, C and G added
    std::string reformatted; // B reformatted (named in the trailer), A changed, by a teammate
    std::string moved;       // M moved from one.ostrel_sym to two.ostrel_sym, text unchanged
};

// Makes the bare repository `aBare` (served by whoever serves its folder)
// and the working clone in `aScratch`/"library-work".
LIBRARY_HISTORY MakeLibraryHistory( const fs::path& aBare, const fs::path& aScratch );

// The author of the reformatting commit.
inline const std::string TEAMMATE = "Tina Teammate";

// Makes in the clone the member release tag "ostrel/rel/<encoded id>/<n>"
// on the commit, its message carrying the record a release writes; `aTitle`
// distinguishes two tags of one number. The tag's full reference name.
std::string TagMemberRelease( const fs::path& aRepo, const std::string& aMemberId, int aNumber,
                              const std::string& aCommit, const std::string& aTitle = "" );

// Makes in the clone the state tag of member release `aRelease` with the
// sequence number, as a state move writes it; a record release other than 0
// writes that release into the record instead, a tag no reader believes.
// The tag's full reference name.
std::string TagStateMove( const fs::path& aRepo, const std::string& aMemberId, int aRelease,
                          int aSequence, const std::string& aCommit, const std::string& aState,
                          int aRecordRelease = 0 );

// Pushes the tag (a full reference name) from the clone to its origin.
void PushTag( const fs::path& aRepo, const std::string& aTag );

// The releases of member A on the library: 1 (on "added"), 2 (on
// "changedA", titled " theirs") and 3 (on "reformatted"), with the state
// move that makes release 3 obsolete.
void PublishReleasesOfA( const LIBRARY_HISTORY& aHistory );

// The releases of member A a copy holds of its own: its release 2 (on
// "upgraded", titled " ours") in place of the library's, and release 4 (on
// "moved"), not published.
void MakeOwnReleasesOfA( const fs::path& aCopy, const LIBRARY_HISTORY& aHistory );

// Makes the copy of the library at `aUrl` in the folder `aCopy` as the
// team-library service makes copies, through a service of its own whose
// cache and journal lie below `aScratch`.
void MakeLibraryCopy( const fs::path& aScratch, const fs::path& aCopy, const std::string& aUrl );

} // namespace zvr_git_test
