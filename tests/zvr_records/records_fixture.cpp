/*
 * Sets up two clones of one served bare repository, each with its own checkout store and remote,
 * so that tests can play two users who meet only through the server. SetUp must run first, because
 * the other helpers use the served repository or the stores it creates. The forging helpers write
 * commits and refs straight into the bare repository, bypassing both stores, and the listener
 * gathers the changes a store reports.
 */
#include "tests/zvr_records/records_fixture.h"

#include "tests/support/git_backend_environment.h"

namespace zvr_records_test
{

namespace
{

// The stores reach git through the process-wide back end, as the program does.
const auto* const backendEnvironment =
        ::testing::AddGlobalTestEnvironment( new ostrel_test::GIT_BACKEND_ENVIRONMENT );

} // namespace


const char* ResultName( RESULT aResult )
{
    // Indexed by the numeric value of the result, so the order must follow the enumerators: value
    // 3 prints CHANGED. A value outside 0 to 7 prints "?" instead of reading past the table.
    static const char* const names[] = { "DONE", "HELD",   "NOT_HELD", "CHANGED",
                                         "BUSY", "FAILED", "UNKNOWN",  "CANCELLED" };
    const int                value = static_cast<int>( aResult );
    return value >= 0 && value < 8 ? names[value] : "?";
}


::testing::AssertionResult ResultIs( const char* /*aStoreExpr*/, const char*         aExpr,
                                     const char* /*aExpectedExpr*/, const CHECKOUTS* aStore,
                                     RESULT aResult, RESULT aExpected )
{
    // The store is read only on a mismatch, for its last error, so it must be a valid pointer
    // whenever the results may differ.
    if( aResult == aExpected )
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure()
           << aExpr << " answered " << ResultName( aResult ) << ", expected "
           << ResultName( aExpected ) << " (last error \"" << aStore->LastErrorText() << "\")";
}


void TWO_CLONES::SetUp()
{
    // The base set-up and Serve come first, since the second clone is made from the served path
    // and URL.
    REMOTE_TEST::SetUp();
    Serve( zvr_remote_test::SERVER::GIT_DAEMON );

    a.work = m_work;
    a.repo = m_repo;
    a.remote = &remote;
    a.store = std::make_unique<CHECKOUTS>( a.repo, a.remote, "origin" );

    b.work = m_dir / "work-b";
    b.repo = WorkingClone( m_served.bare, m_served.url, "work-b" );
    b.remote = &remoteB;
    b.store = std::make_unique<CHECKOUTS>( b.repo, b.remote, "origin" );
}


void TWO_CLONES::Listen( CLONE& aClone )
{
    // The clone is captured by reference and must outlive the listener. Changes are appended, so
    // several notifications pile up in order until a test clears them.
    aClone.store->SetListener( [&aClone]( const std::vector<CHECKOUTS::CHANGE>& aChanges ) {
        aClone.heard.insert( aClone.heard.end(), aChanges.begin(), aChanges.end() );
    } );
}


std::string TWO_CLONES::EmptyTree()
{
    // Writing the tree, not just hashing it, gives forged commits a tree that exists in the bare
    // repository. Repeated calls yield the same id.
    return ostrel_test::GitOut( m_served.bare, { "hash-object", "-w", "-t", "tree", "/dev/null" } );
}


std::string TWO_CLONES::ForgeCommit( const std::string& aMessage, const std::string& aAuthor )
{
    // Written as a raw object, so that the message keeps its bytes exactly
    // (git commit-tree would mend a message that is not UTF-8).
    const std::string person = aAuthor + " <forger@example.invalid> 1700000000 +0000";
    // The fixed time in both headers makes the id depend on author and message alone, so equal
    // arguments give the same commit.
    const ostrel_test::COMMAND_RESULT made = ostrel_test::Run(
            { "git", "hash-object", "-t", "commit", "-w", "--stdin" }, m_served.bare, {},
            "tree " + EmptyTree() + "\nauthor " + person + "\ncommitter " + person + "\n\n"
                    + aMessage );
    EXPECT_EQ( made.exitCode, 0 ) << made.err;

    std::string id = made.out;

    // The id is later passed as a git argument, so the line feed that git prints must go.
    while( !id.empty() && id.back() == '\n' )
        id.pop_back();

    return id;
}


std::string TWO_CLONES::ForgeRemoteClaim( const std::string& aEncodedName,
                                          const std::string& aMessage, const std::string& aAuthor )
{
    const std::string id = ForgeCommit( aMessage, aAuthor );
    // No old value is given, so an existing claim under this name is replaced without a check. The
    // name is used as it stands and must already be encoded.
    ostrel_test::Git( m_served.bare,
                      { "update-ref", "refs/ostrel/checkouts/" + aEncodedName, id } );
    return id;
}


std::vector<std::string> TWO_CLONES::RemoteRefsUnder( const std::string& aPrefix ) const
{
    // Git matches the prefix up to a slash: "refs/a" finds "refs/a/x" but not "refs/ab".
    return vegit_test::Lines( ostrel_test::GitOut(
            m_served.bare, { "for-each-ref", "--format=%(refname)", aPrefix } ) );
}


CHECKOUTS::CLAIMANT TWO_CLONES::Claimant( const std::string& aName )
{
    // The three fields get different strings derived from one name, so a test can tell which of
    // them was stored or shown.
    return CHECKOUTS::CLAIMANT{ aName + "-login@git.example.org", aName, aName + "@example.org" };
}

} // namespace zvr_records_test
