#pragma once
// The front object of status queries.

#include <cstdint>
#include <map>
#include <set>

#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/git_repo_mixin.h"

// One file as the status query answers it.
struct FileStatus
{
    wxString                 filePath; // the project folder followed by git's relative path
    VEGIT_COMMON::GIT_STATUS status = VEGIT_COMMON::GIT_STATUS::UNCHANGED;
    uint32_t                 gitStatus = 0; // libgit2's bits as reported
    bool                     isFolderOrGitlink = false;
};


class GIT_STATUS_HANDLER : public VEGIT_REPO_MIXIN
{
public:
    explicit GIT_STATUS_HANDLER( VEGIT_COMMON* aCommon ) :
            VEGIT_REPO_MIXIN( aCommon )
    {
    }
    ~GIT_STATUS_HANDLER() override = default;

    // Status queries report progress without a way to stop them.
    void UpdateProgress( int aCurrent, int aTotal, const wxString& aMessage ) override;

    // GIT_BACKEND::GetFileStatus, GetCurrentBranchName and GetWorkingDirectory
    // of the installed back end with this handler.
    std::map<wxString, FileStatus> GetFileStatus( const wxString& aPathPrefix, bool aFast,
                                                  bool* aListed = nullptr );
    wxString                       GetCurrentBranchName();
    wxString                       GetWorkingDirectory();

    // GIT_BACKEND::UpdateRemoteStatus of the installed back end.
    void UpdateRemoteStatus( const std::set<wxString>&       aLocalChanged,
                             const std::set<wxString>&       aRemoteChanged,
                             std::map<wxString, FileStatus>& aStatus );

private:
    friend class LIBGIT_BACKEND;
    friend struct GIT_STATUS_HANDLER_TEST_ACCESS;

    // The first test that holds decides: ignored, modified, new, deleted,
    // conflicted, type changed; anything else is unchanged.
    static VEGIT_COMMON::GIT_STATUS ConvertStatus( unsigned aGitStatus );
};
