#pragma once
// Histories with exact commit times, merges, renames and mode changes,
// written by `git fast-import` into a repository made with the command line.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vegit_test
{

class HISTORY_BUILDER
{
public:
    // One change of a commit: a file written (mode "100644", "100755",
    // "120000"), removed, or renamed.
    struct CHANGE
    {
        std::string line; // fast-import file command, data included
    };

    static CHANGE Write( const std::string& aPath, const std::string& aContent,
                         const std::string& aMode = "100644" );
    static CHANGE Remove( const std::string& aPath );
    static CHANGE Rename( const std::string& aFrom, const std::string& aTo );

    // A commit on the branch at the time (seconds since 1970); the first
    // parent is the branch's tip unless `aParents` names the parents by the
    // names of earlier commits. Answers nothing: ids come from Import.
    void Commit( const std::string& aName, const std::string& aBranch, long long aTime,
                 const std::vector<CHANGE>&      aChanges,
                 const std::vector<std::string>& aParents = {} );

    // Runs fast-import in the repository and answers each commit's id by name.
    std::map<std::string, std::string> Import( const std::filesystem::path& aRepo ) const;

private:
    std::string                m_script;
    std::map<std::string, int> m_marks;
};

} // namespace vegit_test
