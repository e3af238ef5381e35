#pragma once
// The workspace records between teammates: two working clones, A and B, of
// one bare repository served by `git daemon --enable=receive-pack` (so the
// remote's compare-and-swap is git's own), each with the remote access and
// the claims store its workspace backend would give it. The git command line
// forges records on the remote and judges what the stores wrote.

#include <memory>
#include <string>
#include <vector>

#include "plugins/zvr/git/records/zvr_git_checkouts.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "tests/zvr_remote/remote_fixture.h"

namespace zvr_records_test
{

namespace fs = std::filesystem;
using CHECKOUTS = ZVR_GIT_CHECKOUTS;
using RESULT = ZVR_GIT_CHECKOUTS::RESULT;

// A result by name, for messages.
const char* ResultName( RESULT aResult );

// The store's answer is the expected one; otherwise both by name, with the
// store's last error.
::testing::AssertionResult ResultIs( const char* aStoreExpr, const char* aExpr,
                                     const char* aExpectedExpr, const CHECKOUTS* aStore,
                                     RESULT aResult, RESULT aExpected );

class TWO_CLONES : public zvr_remote_test::REMOTE_TEST
{
protected:
    void SetUp() override;

    // One teammate's clone: its folder, repository, remote access and store.
    struct CLONE
    {
        fs::path                       work;
        git_repository*                repo = nullptr;
        ZVR_GIT_REMOTE*                remote = nullptr;
        std::unique_ptr<CHECKOUTS>     store;
        std::vector<CHECKOUTS::CHANGE> heard; // what its listener was told
    };

    // Lets the clone's store tell its changes into `heard`.
    void Listen( CLONE& aClone );

    // The empty tree, written into the bare repository.
    std::string EmptyTree();

    // A record commit made by git in the bare repository with that message
    // and author name; its id.
    std::string ForgeCommit( const std::string& aMessage, const std::string& aAuthor = "Forger" );

    // A claim commit put on the remote under "refs/ostrel/checkouts/" + the
    // encoded name with git commit-tree and git update-ref; its id.
    std::string ForgeRemoteClaim( const std::string& aEncodedName, const std::string& aMessage,
                                  const std::string& aAuthor = "Forger" );

    // What the bare repository / a clone holds under a reference ("" none).
    std::string OnRemote( const std::string& aRef ) const { return RefIn( m_served.bare, aRef ); }
    std::string InClone( const CLONE& aClone, const std::string& aRef ) const
    {
        return RefIn( aClone.work, aRef );
    }

    // The names of the bare repository's references under a prefix.
    std::vector<std::string> RemoteRefsUnder( const std::string& aPrefix ) const;

    static CHECKOUTS::CLAIMANT Claimant( const std::string& aName );

    CLONE          a;
    CLONE          b;
    ZVR_GIT_REMOTE remoteB;
};

} // namespace zvr_records_test

// `clone` is a TWO_CLONES::CLONE; `expected` a RESULT name such as DONE.
#define EXPECT_CLAIMS( clone, expr, expected )                                                     \
    EXPECT_PRED_FORMAT3( ::zvr_records_test::ResultIs, ( clone ).store.get(), expr,                \
                         ::zvr_records_test::RESULT::expected )
#define ASSERT_CLAIMS( clone, expr, expected )                                                     \
    ASSERT_PRED_FORMAT3( ::zvr_records_test::ResultIs, ( clone ).store.get(), expr,                \
                         ::zvr_records_test::RESULT::expected )
