#pragma once
// A team library shared by two teammates: a bare library repository served
// by git daemon holding a symbol library file, a symbol folder of two files
// and a footprint folder; the program serving a copy of it made as the
// team-library service makes copies (the user's copy); and a plain git
// clone of it for the teammate, who commits, tags and pushes with git.

#include <string>

#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{

inline const std::string TEAM_SYMBOLS = "lib.ostrel_sym";
inline const std::string TEAM_FOLDER = "syms.ostrel_symdir";
inline const std::string TEAM_FOOTPRINTS = "fp.ostrel_fpdir";
inline const std::string TEAM_ONE = TEAM_FOLDER + "/one.ostrel_sym";
inline const std::string TEAM_TWO = TEAM_FOLDER + "/two.ostrel_sym";
inline const std::string TEAM_F = TEAM_FOOTPRINTS + "/F.ostrel_mod";
inline const std::string TEAM_G = TEAM_FOOTPRINTS + "/G.ostrel_mod";

inline const std::string ID_A = TEAM_SYMBOLS + "#A";
inline const std::string ID_B = TEAM_SYMBOLS + "#B";
inline const std::string ID_M = TEAM_FOLDER + "#M";
inline const std::string ID_N = TEAM_FOLDER + "#N";
inline const std::string ID_F = TEAM_FOOTPRINTS + "#F";
inline const std::string ID_G = TEAM_FOOTPRINTS + "#G";

// A symbol library text of format version 2 holding the symbols, one per
// line, as the library's files are written.
std::string SymbolFile( const std::vector<std::string>& aSymbols,
                        const std::string&              aVersion = "2" );

class LIBRARY_TEAM : public WORKSPACE_PROGRAM
{
protected:
    static constexpr const char* TEAMMATE_NAME = "Tina Teammate";

    // The library, the user's copy with the program serving it, and the
    // teammate's clone.
    void SetUp() override;

    // Starts the program on the user's copy and says hello as Ada.
    void Serve();

    fs::path CopyPath() const { return m_dir / "libs" / "team"; }
    fs::path MatePath() const { return m_dir / "mate"; }

    // Writes the file of the user's copy.
    void Edit( const std::string& aPath, const std::string& aText ) const;

    // The teammate commits the file's new text and pushes; the new commit.
    std::string MatePushes( const std::string& aPath, const std::string& aText ) const;

    // The library's "main" as the server holds it.
    std::string LibraryTip() const;

    // The file at the library's "main"; "" when it is not there.
    std::string LibraryFile( const std::string& aPath ) const;

    // The number of commits on the library's "main".
    int LibraryCommits() const;

    // Makes and pushes, from the teammate's clone, release `aNumber` of the
    // member on the commit, as the backend writes releases.
    void MateReleases( const std::string& aMemberId, int aNumber,
                       const std::string& aCommit ) const;

    // Claims the member for the user's copy through its claims store, the
    // claim pushed to the library repository.
    void ClaimInCopy( const std::string& aMemberId );

    // The teammate claims the member from their clone, as their program
    // would.
    void MateClaims( const std::string& aMemberId );

    // The commit of the member's claim on the library repository, as git
    // ls-remote lists it; "" when there is none.
    std::string LibraryClaim( const std::string& aMemberId ) const;

    fs::path    m_bare;
    std::string m_url;
    std::string m_first; // the library's one commit
};

} // namespace zvr_git_test
