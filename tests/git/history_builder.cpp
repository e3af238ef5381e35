/*
 * Builds a history as one `git fast-import` script and maps the ids git gives its commits back to
 * their names. Commit appends to the script in call order and numbers its commit with a mark, so a
 * parent has to be added before a commit that names it. Import feeds the whole script to git in
 * one run, then joins the exported marks with the names.
 */
#include "tests/git/history_builder.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace vegit_test
{

namespace
{

// The count covers the bytes alone, not the newline put after them: "a1" with its own newline is
// announced as "data 3".
std::string data( const std::string& aBytes )
{
    return "data " + std::to_string( aBytes.size() ) + "\n" + aBytes + "\n";
}

} // namespace


HISTORY_BUILDER::CHANGE HISTORY_BUILDER::Write( const std::string& aPath,
                                                const std::string& aContent,
                                                const std::string& aMode )
{
    return { "M " + aMode + " inline " + aPath + "\n" + data( aContent ) };
}


HISTORY_BUILDER::CHANGE HISTORY_BUILDER::Remove( const std::string& aPath )
{
    return { "D " + aPath + "\n" };
}


HISTORY_BUILDER::CHANGE HISTORY_BUILDER::Rename( const std::string& aFrom, const std::string& aTo )
{
    return { "R " + aFrom + " " + aTo + "\n" };
}


void HISTORY_BUILDER::Commit( const std::string& aName, const std::string& aBranch, long long aTime,
                              const std::vector<CHANGE>&      aChanges,
                              const std::vector<std::string>& aParents )
{
    // Marks count from 1, since fast-import reserves 0, and stay distinct as long as the names do.
    const int mark = int( m_marks.size() ) + 1;
    m_marks[aName] = mark;

    const std::string who =
            "Hist Tester <hist@example.invalid> " + std::to_string( aTime ) + " +0000\n";

    m_script += "commit refs/heads/" + aBranch + "\n";
    m_script += "mark :" + std::to_string( mark ) + "\n";
    m_script += "author " + who + "committer " + who;
    m_script += data( aName );

    // Parents must stand before the file changes. A name not added yet makes at() throw; without
    // parents, a new branch starts with a root commit.
    for( size_t i = 0; i < aParents.size(); ++i )
        m_script += ( i == 0 ? "from :" : "merge :" ) + std::to_string( m_marks.at( aParents[i] ) )
                    + "\n";

    for( const CHANGE& change : aChanges )
        m_script += change.line;

    m_script += "\n";
}


std::map<std::string, std::string>
HISTORY_BUILDER::Import( const std::filesystem::path& aRepo ) const
{
    const std::filesystem::path marks = aRepo / ".git" / "test-marks";
    ostrel_test::COMMAND_RESULT result = ostrel_test::Run(
            { "git", "fast-import", "--quiet", "--export-marks=" + marks.string() }, aRepo, {},
            m_script );
    EXPECT_EQ( 0, result.exitCode ) << result.err;

    std::map<int, std::string> byMark;
    std::istringstream         lines( ostrel_test::ReadFile( marks ) );

    for( std::string line; std::getline( lines, line ); )
    {
        // The shortest entry, ":1", a space and 40 hex digits, has 43 characters.
        if( line.size() > 42 && line[0] == ':' )
        {
            const size_t space = line.find( ' ' );
            byMark[std::stoi( line.substr( 1, space - 1 ) )] = line.substr( space + 1 );
        }
    }

    std::map<std::string, std::string> ids;

    // A mark that git did not export leaves an empty id under its name.
    for( const auto& [name, mark] : m_marks )
        ids[name] = byMark[mark];

    return ids;
}

} // namespace vegit_test
