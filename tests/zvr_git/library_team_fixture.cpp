/*
 * Builds the stage for team-library tests: a bare library served by the git daemon, a teammate's
 * clone of it, and the user's copy, which the program is bound to. SetUp makes them in that order,
 * since both working copies are taken from the library's first commit, and starts the program
 * last. Helpers named for the mate act through the clone and push, while the Library readers ask
 * the served repository itself, so they see only what has been pushed.
 */
#include "tests/zvr_git/library_team_fixture.h"

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/records/zvr_git_checkouts.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/library_history_fixture.h"

namespace zvr_git_test
{

using namespace ostrel_test;

namespace
{

// Claims the member through the claims store of the clone, pushed to the
// library repository.
void ClaimIn( const fs::path& aClone, const std::string& aMemberId,
              const ZVR_GIT_CHECKOUTS::CLAIMANT& aClaimant )
{
    VEGIT::OWNED_HANDLE<git_repository> repo(
            GetGitBackend()->OpenRepositoryAt( aClone.string() ) );
    // A fatal assertion leaves only this helper, so the calling test runs on without the claim,
    // though marked as failed.
    ASSERT_TRUE( repo );
    ZVR_GIT_REMOTE    remote;
    ZVR_GIT_CHECKOUTS claims( repo.get(), &remote, "origin" );
    ASSERT_EQ( claims.Take( aMemberId, aClaimant, nullptr ), ZVR_GIT_CHECKOUTS::RESULT::DONE );
}

} // namespace


// One symbol gives four lines: "(lib", the version, the symbol indented by two spaces, and ")". An
// empty list still gives a closed library.
std::string SymbolFile( const std::vector<std::string>& aSymbols, const std::string& aVersion )
{
    std::string text = "(lib\n  (version " + aVersion + ")\n";

    for( const std::string& symbol : aSymbols )
        text += "  " + symbol + "\n";

    return text + ")\n";
}


void LIBRARY_TEAM::SetUp()
{
    m_bare = GIT_DAEMON::Shared().Root() / RepoName();
    MakeBareRepo( m_bare,
                  { { TEAM_SYMBOLS, SymbolFile( { "(symbol A (pin 1))", "(symbol B (pin 2))" } ) },
                    { TEAM_ONE, SymbolFile( { "(symbol M (pin 1))" } ) },
                    { TEAM_TWO, SymbolFile( { "(symbol N (pin 1))" } ) },
                    { TEAM_F, "(footprint F (pad 1))\n" },
                    { TEAM_G, "(footprint G (pad 1))\n" } } );
    m_url = GIT_DAEMON::Shared().Url( RepoName() );
    // Read before anything else is pushed, so it names the commit that holds all five starting
    // files.
    m_first = LibraryTip();

    Git( m_dir.Path(), { "clone", "-q", m_url, MatePath().string() } );
    Git( MatePath(), { "config", "user.name", TEAMMATE_NAME } );
    Git( MatePath(), { "config", "user.email", "tina@example.org" } );

    MakeLibraryCopy( m_dir.Path(), CopyPath(), m_url );
    Serve();
}


void LIBRARY_TEAM::Serve()
{
    Start();
    veapi::zvr::Hello hello = MakeHello( CopyPath().string(), m_url );
    hello.mutable_author()->set_display_name( "Ada" );
    hello.mutable_author()->set_email( "ada@example.org" );
    ASSERT_ZVR_OK( Call( hello ) );
}


// Changes the working file only; nothing is committed or pushed.
void LIBRARY_TEAM::Edit( const std::string& aPath, const std::string& aText ) const
{
    WriteFile( CopyPath() / aPath, aText );
}


std::string LIBRARY_TEAM::MatePushes( const std::string& aPath, const std::string& aText ) const
{
    // The push below is accepted only on top of the library's tip, so commits made by others are
    // taken in first.
    Git( MatePath(), { "pull", "-q", "--ff-only" } );
    WriteFile( MatePath() / aPath, aText );
    Git( MatePath(), { "add", "-A" } );
    // Git refuses an empty commit, so the text must differ from what the library holds.
    Git( MatePath(), { "commit", "-qm", "Change " + aPath, "--author",
                       std::string( TEAMMATE_NAME ) + " <tina@example.org>" } );
    Git( MatePath(), { "push", "-q", "origin", "main" } );
    return GitOut( MatePath(), { "rev-parse", "HEAD" } );
}


std::string LIBRARY_TEAM::LibraryTip() const
{
    return GitOut( m_bare, { "rev-parse", "main" } );
}


// A missing file and an empty one both give an empty string.
std::string LIBRARY_TEAM::LibraryFile( const std::string& aPath ) const
{
    const COMMAND_RESULT shown = Git( m_bare, { "show", "main:" + aPath } );
    return shown.exitCode == 0 ? shown.out : std::string();
}


int LIBRARY_TEAM::LibraryCommits() const
{
    return std::stoi( GitOut( m_bare, { "rev-list", "--count", "main" } ) );
}


void LIBRARY_TEAM::MateReleases( const std::string& aMemberId, int aNumber,
                                 const std::string& aCommit ) const
{
    PushTag( MatePath(), TagMemberRelease( MatePath(), aMemberId, aNumber, aCommit ) );
}


void LIBRARY_TEAM::ClaimInCopy( const std::string& aMemberId )
{
    ClaimIn( CopyPath(), aMemberId, { "ada@example.org", "Ada", "ada@example.org" } );
}


void LIBRARY_TEAM::MateClaims( const std::string& aMemberId )
{
    ClaimIn( MatePath(), aMemberId, { "tina@example.org", TEAMMATE_NAME, "tina@example.org" } );
}


std::string LIBRARY_TEAM::LibraryClaim( const std::string& aMemberId ) const
{
    const std::string listed = GitOut(
            m_dir.Path(), { "ls-remote", m_url, ZVR_GIT_CHECKOUTS::LocalClaimRef( aMemberId ) } );
    // The output is the hash, a tab and the ref name. With no claim it is empty, find gives npos,
    // and the result is an empty string.
    return listed.substr( 0, listed.find( '\t' ) );
}

} // namespace zvr_git_test
