#pragma once
// A real repository in a temporary folder, opened through libgit2, with the
// git command line as the judge of what the back end wrote.

#include <filesystem>
#include <string>
#include <vector>

#include <wx/string.h>

#include <git2.h>
#include <gtest/gtest.h>

#include "common/git/libgit_backend.h"
#include "tests/support/test_support.h"

namespace vegit_test
{

namespace fs = std::filesystem;

// libgit2 reads the home folder when it starts, so it must start only after
// the isolated test home is in place: the first fixture starts it.
void EnsureLibgit2();

git_repository* OpenRepo( const fs::path& aPath );

// A path as the git layer takes it, and wx lists back as UTF-8 texts.
inline wxString W( const fs::path& aPath )
{
    return wxString::FromUTF8( aPath.string() );
}

inline std::string U8( const wxString& aText )
{
    return std::string( aText.utf8_str() );
}

// The non-empty lines of a command's output.
std::vector<std::string> Lines( const std::string& aText );

// "Local Author" <local@example.invalid> in the repository's own
// configuration, where the git layer looks for the author of its commits.
void ConfigureAuthor( const fs::path& aRepo );

inline std::vector<std::string> utf8List( const std::vector<wxString>& aList )
{
    std::vector<std::string> out;

    for( const wxString& item : aList )
        out.push_back( std::string( item.utf8_str() ) );

    return out;
}

class GIT_REPO_TEST : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A commit on main made with the command line; answers its id.
    std::string CommitFile( const std::string& aFile, const std::string& aContent );

    // A commit on top of the parent that gives one file new content, as
    // another program would make it; no reference, index or working file of
    // the repository changes. Answers its id.
    std::string CommitBesideChanging( const std::string& aParent, const std::string& aFile,
                                      const std::string& aContent );

    // The id a reference holds according to git, "" when it does not exist.
    std::string GitRef( const std::string& aName );

    void ExpectFsckClean();

    ostrel_test::TEMP_DIR m_dir;
    fs::path              m_path;
    git_repository*       m_repo = nullptr;
    LIBGIT_BACKEND        m_backend;
};

} // namespace vegit_test
