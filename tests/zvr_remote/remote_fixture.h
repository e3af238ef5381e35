#pragma once
// The workspace's remote access against real servers: a working clone whose
// "origin" is served by git daemon, sshd or git http-backend, in a home
// folder of the test's own, and the remote access object the workspace
// reaches it through.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "tests/support/zvr_assert.h"
#include "tests/transport/transport_fixture.h"

namespace zvr_remote_test
{

namespace fs = std::filesystem;
using transport_test::SERVER;
using transport_test::U;

class REMOTE_TEST : public transport_test::TRANSPORT_TEST
{
protected:
    // A repository of one file on that server, and a working clone of it
    // whose "origin" reaches it there.
    void Serve( SERVER aServer );

    // A sign-in with exactly these fields.
    void SignIn( const std::map<std::string, std::string>& aFields );

    // Fetches the server's branches into the clone through the remote access.
    veapi::workspace::WorkspaceError Fetch();

    // What the push-outcome listener heard: the number of updates and the state.
    std::vector<std::pair<size_t, veapi::workspace::PermissionState>> Heard() const
    {
        return m_heard;
    }

    void ListenToPushOutcomes();

    ZVR_GIT_REMOTE              remote;
    transport_test::SERVED_REPO m_served;
    git_repository*             m_repo = nullptr;
    fs::path                    m_work;

private:
    std::vector<std::pair<size_t, veapi::workspace::PermissionState>> m_heard;
};


// The test's name with ".git": a bare repository of its own on a shared server.
std::string RepoName();

} // namespace zvr_remote_test
