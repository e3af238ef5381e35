#pragma once
// The back end's fetch, pull, clone and push against a bare repository on a
// real server, with the git command line as the teammate on the other side
// and as the judge.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/git/git_clone_handler.h"
#include "common/git/git_init_handler.h"
#include "common/git/git_pull_handler.h"
#include "common/git/git_push_handler.h"
#include "common/git/libgit_backend.h"
#include "tests/transport/transport_fixture.h"

namespace transport_test
{

class REMOTE_OPS_TEST : public TRANSPORT_TEST
{
protected:
    // The back end is installed process-wide while the test runs.
    void SetUp() override;
    void TearDown() override;

    // The server Serve() puts repositories on (the git daemon at first); an
    // SSH server lets in a key of the test's home and is known to it.
    void UseServer( SERVER aServer );

    // A bare repository on the server in use, under a name no other test of
    // the program takes; with files, one commit on "main" holding them.
    SERVED_REPO Serve( const std::string&                        aName,
                       const std::map<std::string, std::string>& aFiles = {} );

    // A teammate's clone of the bare repository (by its path).
    fs::path Teammate( const SERVED_REPO& aServed, const std::string& aName = "theirs" );

    // A commit of the file by the teammate, pushed as the server's branch;
    // answers its id.
    std::string TheirPush( const fs::path& aTheirs, const std::string& aFile,
                           const std::string& aContent, const std::string& aBranch = "main" );

    // A repository made by the back end's InitializeRepository in m_dir /
    // aName whose "origin" SetupRemote points at the URL; freed with the
    // fixture.
    git_repository* FreshRepository( const std::string& aName, const std::string& aUrl );

    // The repository state over a repository, its working folder being the
    // project's folder.
    static std::unique_ptr<VEGIT_COMMON> State( git_repository* aRepo );

    // The working folder of a repository.
    static fs::path WorkingFolder( git_repository* aRepo );

    // A key of the repository's own configuration, "" when unset.
    static std::string LocalConfig( const fs::path& aRepo, const std::string& aKey );

    // The newest message of a front object, "" when there is none.
    static std::string NewestError( const VEGIT_ERRORS& aErrors );

    // "<id> <subject>" lines of `git log` of a revision, newest first.
    static std::vector<std::string> Log( const fs::path& aRepo, const std::string& aRevision );

    LIBGIT_BACKEND m_backend;

private:
    SERVER                       m_server = SERVER::GIT_DAEMON;
    std::vector<git_repository*> m_owned;
};


// The same over each server of the parameter.
class SERVER_PARAM_TEST : public REMOTE_OPS_TEST, public ::testing::WithParamInterface<SERVER>
{
protected:
    void SetUp() override
    {
        REMOTE_OPS_TEST::SetUp();
        UseServer( GetParam() );
    }
};

} // namespace transport_test
