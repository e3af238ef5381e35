#pragma once
// Working clones of server repositories, opened through libgit2 with a
// transfer session over them, in a home folder of the test's own (keys,
// known_hosts, no agent).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <git2.h>
#include <gtest/gtest.h>

#include "common/git/git_repo_mixin.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_remembered_keys.h"
#include "common/git/vegit_ssh_keys.h"
#include "common/git/vegit_transport.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/ssh_test_keys.h"
#include "tests/support/git_servers.h"

namespace transport_test
{

namespace fs = std::filesystem;
using vegit_test::W;

inline std::string U( const wxString& aText )
{
    return std::string( aText.utf8_str() );
}


// The repository session of the git layer, with what the tests need to see
// and to steer: progress steps, the moments it was asked about cancelling,
// and its authentication answers.
class TEST_SESSION : public VEGIT_REPO_MIXIN
{
public:
    struct STEP
    {
        VEGIT::TRANSFER_STEP step;
        uint64_t             done;
        uint64_t             total;
    };

    explicit TEST_SESSION( VEGIT_COMMON* aCommon ) :
            VEGIT_REPO_MIXIN( aCommon )
    {
    }

    bool MayAuthenticate() const override { return mayAuthenticate; }

    // A signed-in session: its own user name and password win over those of
    // any address it is told about.
    bool HasOwnCredentials() const override { return !ownUser.IsEmpty() && !ownPassword.IsEmpty(); }

    void SyncRemoteUrl( const wxString& aUrl ) override;
    void FollowRewrittenUrl( const wxString& aUrl ) override { SyncRemoteUrl( aUrl ); }

    void UpdateStep( VEGIT::TRANSFER_STEP aStep, uint64_t aDone, uint64_t aTotal ) override;
    void UpdateProgress( int aCurrent, int aTotal, const wxString& aMessage ) override;
    bool IsThisOperationCancelled() const override;
    void SetHostKeyFailure( const VEGIT::HOST_KEY_FAILURE& aFailure ) override;

    // The checkout progress the session had seen each time it was asked
    // whether to stop, once the checkout had begun.
    std::vector<uint64_t> CheckoutMarks() const { return m_checkoutMarks; }

    bool                     mayAuthenticate = true;
    wxString                 ownUser;
    wxString                 ownPassword;
    std::vector<STEP>        steps;
    std::vector<std::string> progress; // "current/total message"
    int                      hostKeyFailures = 0;

    // Asked at every step; true cancels the operation.
    std::function<bool( const STEP& )> cancelWhen;

private:
    mutable std::vector<uint64_t> m_checkoutMarks;
    bool                          m_checkoutBegun = false;
    uint64_t                      m_checkoutDone = 0;
};


// A repository state with its session, for one remote.
struct CLIENT
{
    explicit CLIENT( git_repository* aRepo ) :
            common( aRepo, wxEmptyString ),
            session( &common )
    {
    }

    VEGIT_COMMON common;
    TEST_SESSION session;
};


class TRANSPORT_TEST : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    const fs::path& Home() const { return m_home; }

    // A working clone (made by git from the bare repository's path) whose
    // "origin" is then pointed at `aUrl`; opened through libgit2 and freed
    // with the fixture.
    git_repository* WorkingClone( const fs::path& aBare, const std::string& aUrl,
                                  const std::string& aName );

    // The repository's "origin", freed with the fixture.
    git_remote* Origin( git_repository* aRepo );

    // A transport over a detached remote of the URL, with its own client.
    struct CONNECTION
    {
        std::unique_ptr<CLIENT>                  client;
        git_remote*                              remote = nullptr;
        std::unique_ptr<VEGIT::REMOTE_TRANSPORT> transport;

        ~CONNECTION()
        {
            transport.reset();
            git_remote_free( remote );
        }
    };

    std::unique_ptr<CONNECTION> ConnectTo( const std::string& aUrl );

    // A client whose state has the remote set and, for a web remote, the HTTP
    // server's user name and password.
    std::unique_ptr<CLIENT> Client( git_repository* aRepo, const std::string& aUrl );

    // An ed25519 key in the home's ".ssh" (or elsewhere), let in by the SSH
    // server when `aAuthorize`.
    fs::path SSHKey( const std::string& aName, bool aAuthorize,
                     const std::string& aPassphrase = "" );

    // known_hosts names the SSH server's key for 127.0.0.1 at its port.
    void TrustSSHServer();

    // A commit on the working clone's "main" made by git; answers its id.
    std::string CommitIn( const fs::path& aWork, const std::string& aFile,
                          const std::string& aContent );

    // The id of a reference in a repository as git sees it, "" when absent.
    static std::string RefIn( const fs::path& aRepo, const std::string& aRef );

    ostrel_test::TEMP_DIR m_dir;

private:
    fs::path                                  m_home;
    std::unique_ptr<vegit_test::SCOPED_HOME>  m_scopedHome;
    std::unique_ptr<vegit_test::LIBGIT2_HOME> m_libgit2Home;
    std::vector<git_repository*>              m_repos;
    std::vector<git_remote*>                  m_remotes;
};


// The kinds of server a remote can be reached through.
enum class SERVER
{
    PATH,
    FILE_URL,
    GIT_DAEMON,
    SSH,
    HTTP
};

const char* ServerName( SERVER aServer );

// "GitDaemon", "Ssh" and the like, for the names of parameterised tests.
std::string ServerParamName( const ::testing::TestParamInfo<SERVER>& aInfo );

// A new bare repository on that server (under its root) with the files, and
// the URL a client reaches it by.
struct SERVED_REPO
{
    fs::path    bare;
    std::string url;
};

SERVED_REPO ServeRepo( SERVER aServer, const fs::path& aLocalRoot, const std::string& aName,
                       const std::map<std::string, std::string>& aFiles );

// The requests the shared HTTP server saw for the repository of that name.
std::vector<ostrel_test::HTTP_GIT_SERVER::REQUEST> SharedHttpRequests( const std::string& aName );

} // namespace transport_test
