// Transfers through the remote access: a remote that cannot be looked up, a
// clone without a remote, the request's progress reports, the timed
// reachability check, and who the backend says takes claims.

#include <chrono>
#include <thread>

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_event_publisher.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "tests/zvr_git/zvr_git_fixture.h"
#include "tests/zvr_remote/remote_fixture.h"

using namespace std::chrono_literals;

namespace zvr_remote_test
{
namespace
{

namespace ws = veapi::workspace;
using ostrel_test::GIT_DAEMON;

// Not every test here calls Serve(): some need no clone, or make their own repository on the
// shared daemon.
class TRANSFER : public REMOTE_TEST
{};


TEST_F( TRANSFER, ARemoteThatCannotBeLookedUpIsUnreachableAndNothingRuns )
{
    Serve( SERVER::GIT_DAEMON );
    bool ran = false;

    const ws::WorkspaceError error =
            remote.Transfer( m_repo, "upstream", [&]( VEGIT::REMOTE_TRANSPORT& ) {
                // The operation would succeed if it ran, so the error can only come from looking
                // up the remote.
                ran = true;
                return 0;
            } );

    EXPECT_ZVR_CODE( error, REMOTE_UNREACHABLE );
    EXPECT_EQ( "Could not set up the remote upstream. The details below may help your "
               "administrator.",
               error.message() );
    EXPECT_NE( std::string::npos, error.detail().find( "upstream" ) ) << error.detail();
    EXPECT_FALSE( ran );
}


TEST_F( TRANSFER, AFailureOfAnyOtherKindIsUnreachable )
{
    Serve( SERVER::GIT_DAEMON );
    // The daemon itself answers but has no such repository, so this is a refusal by a live server
    // and not a failed connection.
    ostrel_test::Git(
            m_work, { "remote", "set-url", "origin", GIT_DAEMON::Shared().Url( "missing.git" ) } );

    const ws::WorkspaceError error = Fetch();
    EXPECT_ZVR_CODE( error, REMOTE_UNREACHABLE );
    EXPECT_EQ( GIT_DAEMON::Shared().Url( "missing.git" )
                       + " has no repository at this address, or your account cannot see it. "
                         "Check the repository address.",
               error.message() );
    EXPECT_NE( std::string::npos, error.detail().find( "missing.git" ) ) << error.detail();
    // The text mentions the account, but the client must not be made to ask for a sign-in.
    EXPECT_FALSE( error.has_auth_challenge() );
}


TEST_F( TRANSFER, AnOperationThatFailsWithoutAReasonSaysLibgit2GaveNone )
{
    Serve( SERVER::GIT_DAEMON );

    // Called with no repository and no remote name, as a clone does it, so there is nothing to
    // look up. The operation returns -1 without setting a libgit2 error, and the detail has to say
    // so instead of staying empty.
    const ws::WorkspaceError error =
            remote.Transfer( nullptr, "", []( VEGIT::REMOTE_TRANSPORT& ) { return -1; } );

    EXPECT_ZVR_CODE( error, REMOTE_UNREACHABLE );
    EXPECT_EQ( "libgit2 gave no reason (error 0)", error.detail() );
}


TEST_F( TRANSFER, ACloneReportsReceivingThenCheckoutToTheRequestsProgress )
{
    const std::string name = RepoName();
    // Put straight into the daemon's root instead of through Serve(), because the clone is what
    // this test is about and must not exist yet.
    ostrel_test::MakeBareRepoWithManyFiles( GIT_DAEMON::Shared().Root() / name, 300 );

    const std::string        events = "ipc://" + ( m_dir / "events.ipc" ).string();
    zvr_git_test::EVENT_SINK sink( events );
    ZVR_EVENT_PUBLISHER      publisher( "token" );
    ASSERT_TRUE( publisher.Start( events ) );

    git_repository* cloned = nullptr;

    {
        // Transfer() takes no reporter as an argument; it finds the one of the request through
        // this scope, which therefore has to surround the call.
        ZVR_PROGRESS_SCOPE scope(
                std::make_shared<ZVR_REQUEST_PROGRESS>( &publisher, "ws", "clone-key" ) );
        EXPECT_ZVR_OK( remote.Transfer( nullptr, "", [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
            return aTransport.Clone( wxString::FromUTF8( GIT_DAEMON::Shared().Url( name ) ),
                                     vegit_test::W( m_dir / "clone" ), &cloned, false, nullptr );
        } ) );
    }

    // The test owns the repository that Clone() hands out and frees it itself. The ASSERT stops
    // here if there is none.
    ASSERT_NE( nullptr, cloned );
    git_repository_free( cloned );
    EXPECT_EQ( ostrel_test::GitOut( GIT_DAEMON::Shared().Root() / name, { "rev-parse", "main" } ),
               ostrel_test::GitOut( m_dir / "clone", { "rev-parse", "HEAD" } ) );

    // The last report of each phase is its completion, and it always goes out.
    auto progressOf = [&] {
        std::vector<ws::ProgressNotice> notices;

        for( const ws::EventEnvelope& event : sink.Events() )
        {
            // Only notices with the key given to the request's progress count; other events in the
            // sink are passed over.
            if( event.type() == ws::EVENT_PROGRESS && event.key() == "clone-key" )
                notices.push_back( event.progress() );
        }

        return notices;
    };

    // The notices reach the sink on their own time, after Transfer() has returned. Waiting for the
    // finished checkout makes sure that the checks below see the full list.
    ASSERT_TRUE( ostrel_test::WaitUntil( [&] {
        const std::vector<ws::ProgressNotice> notices = progressOf();
        return !notices.empty() && notices.back().phase() == "checkout"
               && notices.back().done() == notices.back().total();
    } ) );

    std::vector<std::string> phases;
    uint64_t                 receivedTotal = 0;

    for( const ws::ProgressNotice& notice : progressOf() )
    {
        // Folds neighbouring notices of one phase into one entry: receive, receive, checkout
        // becomes receive, checkout. A phase that came back later would show up a second time and
        // fail the comparison below.
        if( phases.empty() || phases.back() != notice.phase() )
            phases.push_back( notice.phase() );

        if( notice.phase() == "receive" )
            receivedTotal = notice.total();
    }

    EXPECT_EQ( ( std::vector<std::string>{ "receive", "checkout" } ), phases );
    // Receiving counts git objects, so trees and the commit come on top of the 300 files. The
    // checkout below counts the files alone.
    EXPECT_GT( receivedTotal, 300u );
    EXPECT_EQ( 300u, progressOf().back().total() );
    publisher.Stop();
}


TEST_F( TRANSFER, ACheckAnswersWithTheRemotesAnswer )
{
    Serve( SERVER::GIT_DAEMON );

    // The limit is generous, so the answers here come from the remote and not from the clock: a
    // missing repository must give REMOTE_UNREACHABLE and not REMOTE_TIMEOUT.
    EXPECT_ZVR_OK( remote.CheckWithin( m_served.url, 5000ms ) );
    EXPECT_ZVR_CODE( remote.CheckWithin( GIT_DAEMON::Shared().Url( "missing.git" ), 5000ms ),
                     REMOTE_UNREACHABLE );

    // No connection can be made from an empty address, and even then the user needs a text to
    // read.
    const ws::WorkspaceError unmade = remote.CheckWithin( "", 5000ms );
    EXPECT_ZVR_CODE( unmade, REMOTE_UNREACHABLE );
    EXPECT_NE( "", unmade.message() );
}


TEST_F( TRANSFER, ACheckOfASilentRemoteRunsOutOfTimeOrIsCancelledAndIsParked )
{
    // A local of the test body, so it is destroyed before the fixture's remote. The end of this
    // test relies on that order.
    ostrel_test::SILENT_SERVER silent;
    const std::string url = "git://127.0.0.1:" + std::to_string( silent.Port() ) + "/repo.git";

    const ws::WorkspaceError late = remote.CheckWithin( url, 200ms );
    EXPECT_ZVR_CODE( late, REMOTE_TIMEOUT );
    EXPECT_EQ( "The remote did not answer in time", late.message() );

    // The request is cancelled long before the limit.
    auto        cancel = std::make_shared<std::atomic<bool>>( false );
    // The thread holds its own reference to the flag, so the flag lives as long as the thread
    // needs it.
    std::thread canceller( [cancel] {
        std::this_thread::sleep_for( 100ms );
        cancel->store( true );
    } );

    const auto         start = std::chrono::steady_clock::now();
    ws::WorkspaceError cancelled;

    {
        ZVR_CANCEL_SCOPE scope( cancel );
        // With a limit of 60 seconds only the cancellation, after about 100 ms, can end this call
        // early.
        cancelled = remote.CheckWithin( url, 60s );
    }

    // A std::thread that is destroyed while still joinable ends the whole process.
    canceller.join();
    EXPECT_ZVR_CODE( cancelled, CANCELLED );
    // Half the limit: far above the 100 ms for slow machines, yet low enough to show that the
    // limit was not what ended the check.
    EXPECT_LT( std::chrono::steady_clock::now() - start, 30s );

    // Both checks still wait for the silent server; it goes first and resets
    // them, and the remote then joins them.
}


// The threads of this process, as the kernel lists them.
size_t ThreadCount()
{
    size_t count = 0;

    // Linux keeps one directory here for each thread of the process, so counting the entries
    // counts the threads.
    for( [[maybe_unused]] const auto& entry : fs::directory_iterator( "/proc/self/task" ) )
        ++count;

    return count;
}


TEST_F( TRANSFER, ChecksASilentServerLeavesHangingPileUpNoFurtherThanTheBound )
{
    // Both the server and the remote are held by pointers, so the test can end the remote first
    // and the server after it, the reverse of the test before.
    auto              silent = std::make_unique<ostrel_test::SILENT_SERVER>();
    const std::string url = "git://127.0.0.1:" + std::to_string( silent->Port() ) + "/repo.git";
    auto              checker = std::make_unique<ZVR_GIT_REMOTE>();

    // Each check runs into its short limit and stays behind waiting, so the loop fills the bound
    // exactly and the next check is one too many.
    for( size_t i = 0; i < ZVR_GIT_REMOTE::MAX_PARKED_CHECKS; ++i )
        EXPECT_ZVR_CODE( checker->CheckWithin( url, 50ms ), REMOTE_TIMEOUT );

    // The server has not answered the earlier ones either: no new check
    // starts, and the answer does not wait for a limit it cannot change.
    const size_t             threadsParked = ThreadCount();
    const auto               start = std::chrono::steady_clock::now();
    // The long limit is the point: an answer within 30 seconds shows that the refusal came at once
    // and not from waiting.
    const ws::WorkspaceError refused = checker->CheckWithin( url, 60s );
    EXPECT_ZVR_CODE( refused, REMOTE_TIMEOUT );
    EXPECT_EQ( "The remote did not answer in time", refused.message() );
    EXPECT_LT( std::chrono::steady_clock::now() - start, 30s );
    // Not one thread more than before the refused check.
    EXPECT_LE( ThreadCount(), threadsParked );

    // The remote goes without waiting for them; they end when the server
    // does, after the remote, and touch nothing of it.
    const auto going = std::chrono::steady_clock::now();
    checker.reset();
    EXPECT_LT( std::chrono::steady_clock::now() - going, 30s );

    silent.reset();
    // The parked threads end some time after the server has gone, hence the wait instead of a
    // single look.
    EXPECT_TRUE( ostrel_test::WaitUntil( [&] {
        // The bound is added on the left because both counts are unsigned and a subtraction could
        // wrap. With 10 threads counted and a bound of 4, for example, this waits until at most 6
        // are left.
        return ThreadCount() + ZVR_GIT_REMOTE::MAX_PARKED_CHECKS <= threadsParked;
    } ) ) << ThreadCount()
          << " threads, " << threadsParked << " with the checks parked";
}


// Who takes claims, for a session whose Hello names the author and whose
// clone's remote is a web address.
TEST_F( TRANSFER, TheClaimantIsTheAuthorWithTheSignedInUserQualifiedByTheRemote )
{
    Serve( SERVER::GIT_DAEMON );
    // Only the clone's configuration changes; the claimant is worked out from the address as text,
    // so nobody has to answer there.
    ostrel_test::Git( m_work, { "remote", "set-url", "origin",
                                "https://git.example.org:8443/team/lib.git" } );

    struct CASE
    {
        const char* name;
        const char* helloName;
        const char* helloEmail;
        const char* user; // signed in; nullptr for no sign-in
        std::string owner;
        std::string displayName;
        std::string email;
    };

    // A signed-in user owns claims as the login plus scheme, host and port of the remote; the path
    // "/team/lib.git" is left out. Without a sign-in the author's email is the owner, and "local"
    // if there is none. The display name falls back from the author to the login and then to
    // "Ostrel", while a missing email becomes "local" even with a sign-in.
    const CASE cases[] = {
        { "no sign-in", "Ada Lovelace", "ada@example.org", nullptr, "ada@example.org",
          "Ada Lovelace", "ada@example.org" },
        { "a signed-in user", "Ada Lovelace", "ada@example.org", "ada-login",
          "ada-login@https://git.example.org:8443", "Ada Lovelace", "ada@example.org" },
        { "a signed-in user and no author", "", "", "ada-login",
          "ada-login@https://git.example.org:8443", "ada-login", "local" },
        { "nobody", "", "", nullptr, "local", "Ostrel", "local" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // New for each case, so that neither the author nor the sign-in of one case reaches the
        // next. The backend is built on the server and is therefore declared after it.
        ZVR_BACKEND_SERVER server;
        ZVR_GIT_BACKEND    backend( server, nullptr );
        server.SetDescriptor( ZVR_GIT_BACKEND::Descriptor() );
        server.setIdempotencyRoot( m_dir / "journal" );

        veapi::zvr::Hello hello = zvr_git_test::MakeHello( m_work.string() );
        hello.mutable_author()->set_display_name( c.helloName );
        hello.mutable_author()->set_email( c.helloEmail );
        // The author comes from the Hello of the bound session, so binding has to precede the
        // question for the claimant.
        ASSERT_ZVR_OK( server.bindSession( hello ) );

        // A null user skips the sign-in altogether, which is not the same as signing in with an
        // empty name.
        if( c.user )
        {
            veapi::zvr::Credentials credentials;
            ( *credentials.mutable_fields() )["username"] = c.user;
            backend.Remote().SetCredentials( credentials.fields() );
        }

        ZVR_GIT_REPO repo;
        ASSERT_TRUE( repo.Open( m_work ) );

        const ZVR_GIT_CHECKOUTS::CLAIMANT claimant = backend.claimant( repo );
        EXPECT_EQ( c.owner, claimant.owner );
        EXPECT_EQ( c.displayName, claimant.user );
        EXPECT_EQ( c.email, claimant.email );
    }
}

} // namespace
} // namespace zvr_remote_test
