#pragma once
// The host application's settings as far as the git layer carries them.

#include <vector>

#include <wx/string.h>

struct COMMON_SETTINGS
{
    // One repository entry of the host's git settings (five texts).
    struct GIT_REPOSITORY
    {
        wxString name;
        wxString path;
        wxString url;
        wxString username;
        wxString sshKey;
    };

    struct GIT
    {
        std::vector<GIT_REPOSITORY> repositories;
        bool                        enableGit = true;
        int                         updateInterval = 0;
        bool                        useGitIdentity = false; // ignore the author below
        wxString                    authorName;
        wxString                    authorEmail;
    };
};
