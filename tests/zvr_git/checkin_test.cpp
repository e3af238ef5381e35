// CheckinRequest through the real program over nng on repositories made with
// the git command line, which also judges what the check-in left: the
// commit, the index, the working files and the git folder. Interrupted
// check-ins are killed with SIGKILL and retried by the program started
// again on the same data folder.

#include <chrono>
#include <regex>
#include <thread>

#include "plugins/zvr/git/requests/zvr_checkin.h"
#include "tests/support/test_support.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace zvr = veapi::zvr;
namespace ws = veapi::workspace;

const std::map<std::string, std::optional<std::string>> KILL_AFTER_COMMIT = {
    { "OSTREL_ZVR_TEST_KILL_AFTER_CHECKIN_COMMIT", "1" }
};


zvr::CheckinRequest CheckinOf( const std::string& aItemId, const std::string& aComment = "",
                               const std::string& aIdempotencyId = "",
                               const std::string& aLocalPath = "" )
{
    zvr::CheckinRequest request;
    request.set_item_id( aItemId );
    request.set_comment( aComment );
    request.set_idempotency_id( aIdempotencyId );
    request.set_local_path( aLocalPath );
    return request;
}


ws::Revision RevisionIn( const zvr::ZvrResponse& aResponse )
{
    const std::optional<zvr::CheckinReply> reply = ZvrReplyOf<zvr::CheckinReply>( aResponse );
    return reply ? reply->revision() : ws::Revision{};
}


class CHECKIN : public WORKSPACE_PROGRAM
{
protected:
    void SetUp() override
    {
        m_repo = m_dir / "repo";
        MakeRepo( m_repo, { { "a.txt", "a\n" },
                            { "b.txt", "b\n" },
                            { "c.txt", "c\n" },
                            { "big.bin", "lfs pointer\n" },
                            { ".gitattributes", "*.bin filter=lfs\n" } } );
        m_initial = Head();
        StartServing();
    }

    void StartServing( const std::map<std::string, std::optional<std::string>>& aEnvironment = {},
                       const std::string& aProgram = ProgramPath() )
    {
        m_process = std::make_unique<WORKSPACE_PROCESS>( DataDir(), aEnvironment, aProgram );
        m_process->Start();
        zvr::Hello hello = MakeHello( m_repo.string() );
        hello.mutable_author()->set_display_name( "Ada" );
        hello.mutable_author()->set_email( "ada@example.org" );
        ASSERT_ZVR_OK( Call( hello ) );
    }

    // Sends the request to a program that kills itself (SIGKILL) once the
    // check-in's commit is made, before the journal holds the answer.
    void KilledAfterCommit( const zvr::CheckinRequest& aRequest )
    {
        m_process.reset();
        StartServing( KILL_AFTER_COMMIT, TestProgramPath() );
        m_process->SendOnly( aRequest, "doomed" );
        ASSERT_TRUE( m_process->Program().Wait( std::chrono::seconds( 20 ) ).has_value() );
        EXPECT_EQ( SIGKILL, m_process->Program().TermSignal() );
    }

    std::string Head() const { return GitOut( m_repo, { "rev-parse", "HEAD" } ); }

    // Untrimmed: the first column matters.
    std::string Porcelain() const
    {
        return ostrel_test::Run( { "git", "-C", m_repo.string(), "status", "--porcelain" } ).out;
    }

    // The commits since the repository was made, newest first.
    std::vector<std::string> NewCommits() const
    {
        std::vector<std::string> commits;
        std::istringstream       lines( GitOut( m_repo, { "rev-list", m_initial + "..HEAD" } ) );

        for( std::string line; std::getline( lines, line ); )
            commits.push_back( line );

        return commits;
    }

    // The commits whose message carries the check-in's operation token.
    size_t CommitsWithToken( const zvr::CheckinRequest& aRequest ) const
    {
        const std::string log = GitOut( m_repo, { "log", "--format=%B%x00" } );
        const std::string line =
                std::string( ZVR_OPERATION_TRAILER ) + ": " + ZvrCheckinToken( aRequest );
        size_t count = 0;

        for( size_t at = log.find( line ); at != std::string::npos; at = log.find( line, at + 1 ) )
            ++count;

        return count;
    }

    // Set-aside copies the check-ins left in the git folder.
    size_t SetAsideCopies() const
    {
        size_t count = 0;

        for( const std::string& name : NamesIn( m_repo / ".git" ) )
            count += name.starts_with( ZVR_SET_ASIDE_PREFIX );

        return count;
    }

    // The git folder's files and contents, but for the action lock file,
    // which the first check-in creates.
    std::map<std::string, std::string> GitFolder() const
    {
        std::map<std::string, std::string> files = Snapshot( m_repo / ".git" );
        files.erase( ( m_repo / ".git" / "ostrel-action" ).string() );
        return files;
    }

    size_t Intents() const
    {
        size_t count = 0;

        for( const auto& entry : fs::recursive_directory_iterator( DataDir() ) )
            count += entry.path().extension() == ".intent";

        return count;
    }

    // A file outside the repository for the request's local path.
    std::string LocalFile( const std::string& aName, const std::string& aContent )
    {
        const fs::path path = m_dir / "local" / aName;
        fs::create_directories( path.parent_path() );
        WriteFile( path, aContent );
        return path.string();
    }

    fs::path    m_repo;
    std::string m_initial;
};


TEST_F( CHECKIN, CommitsOnlyTheItemWithItsTrailerAndLeavesTheOtherStagingAsItWas )
{
    WriteFile( m_repo / "a.txt", "a edited\n" );
    WriteFile( m_repo / "b.txt", "b staged\n" );
    Git( m_repo, { "add", "b.txt" } );
    WriteFile( m_repo / "c.txt", "c edited\n" );
    ASSERT_EQ( " M a.txt\nM  b.txt\n M c.txt\n", Porcelain() );

    const zvr::ZvrResponse response = Call( CheckinOf( "a.txt", "Fix a", "ci-1" ) );
    ASSERT_ZVR_OK( response );
    EXPECT_EQ( "", response.error().detail() );

    const ws::Revision revision = RevisionIn( response );
    EXPECT_EQ( Head(), revision.revision_id() );
    EXPECT_EQ( Head().substr( 0, 8 ), revision.label() );
    EXPECT_EQ( ws::REVISION_KIND_COMMIT, revision.kind() );
    EXPECT_EQ( "Ada", revision.author() );
    EXPECT_EQ( "Fix a", revision.comment() );
    EXPECT_EQ( ws::LIFECYCLE_CATEGORY_IN_WORK, revision.state().category() );

    // "ci-1" in hexadecimal, then the hash of the whole request.
    const std::string message = GitOut( m_repo, { "log", "-1", "--format=%B" } );
    EXPECT_TRUE( std::regex_match(
            message, std::regex( "Fix a\n\nOstrel-ZVR-Operation: 63692d31-[0-9a-f]{16}" ) ) )
            << message;
    EXPECT_EQ( "a.txt", GitOut( m_repo, { "show", "--format=", "--name-only", "HEAD" } ) );
    EXPECT_EQ( "Ada <ada@example.org>", GitOut( m_repo, { "log", "-1", "--format=%an <%ae>" } ) );
    EXPECT_EQ( "a edited\n", GitOut( m_repo, { "show", "HEAD:a.txt" } ) + "\n" );
    EXPECT_EQ( "M  b.txt\n M c.txt\n", Porcelain() );
    EXPECT_EQ( 1u, NewCommits().size() );
    Git( m_repo, { "fsck", "--strict" } );

    // The same request again is answered from the journal; the same id
    // with other content is refused, and neither commits anything.
    const zvr::ZvrResponse again = Call( CheckinOf( "a.txt", "Fix a", "ci-1" ) );
    ASSERT_ZVR_OK( again );
    EXPECT_EQ( revision.revision_id(), RevisionIn( again ).revision_id() );

    WriteFile( m_repo / "c.txt", "c edited again\n" );
    EXPECT_ZVR_CODE( Call( CheckinOf( "c.txt", "Fix c", "ci-1" ) ), INVALID_ARGUMENT );
    EXPECT_EQ( 1u, NewCommits().size() );
    Stop();
}


TEST_F( CHECKIN, ALocalCopyIsCommittedInPlaceAndABlankCommentNamesTheItem )
{
    const std::string         local = LocalFile( "a copy.txt", "from the client\n" );
    const zvr::CheckinRequest request = CheckinOf( "a.txt", " \t\r\n", "x", local );

    const zvr::ZvrResponse response = Call( request );
    ASSERT_ZVR_OK( response );
    EXPECT_EQ( " \t\r\n", RevisionIn( response ).comment() );
    EXPECT_EQ( "from the client\n", ReadFile( m_repo / "a.txt" ) );
    EXPECT_EQ( "from the client\n", ReadFile( local ) );
    EXPECT_EQ( "", Porcelain() );
    EXPECT_EQ( 0u, SetAsideCopies() );

    const std::string message = GitOut( m_repo, { "log", "-1", "--format=%B" } );
    EXPECT_TRUE( std::regex_match(
            message, std::regex( "Check in a.txt\n\nOstrel-ZVR-Operation: 78-[0-9a-f]{16}" ) ) )
            << message;

    // Without an id there is no trailer; a local path that is the working
    // file itself commits it as it is.
    WriteFile( m_repo / "b.txt", "b edited\n" );
    ASSERT_ZVR_OK( Call( CheckinOf( "b.txt", "", "", ( m_repo / "b.txt" ).string() ) ) );
    EXPECT_EQ( "Check in b.txt", GitOut( m_repo, { "log", "-1", "--format=%B" } ) );
    EXPECT_EQ( 2u, NewCommits().size() );
    EXPECT_EQ( 0u, SetAsideCopies() );
    Stop();
}


// Every refusal leaves HEAD, the working file and the git folder as they
// were before the check-in.
TEST_F( CHECKIN, ACheckinThatCommitsNothingPutsTheEarlierContentBack )
{
    struct CASE
    {
        const char*           name;
        std::function<void()> arrange;
        zvr::CheckinRequest   request;
        ws::ErrorCode         code;
        std::string           message;
        std::string           itemAfter; // the item's working file afterwards
    };

    const fs::path mergeHead = m_repo / ".git" / "MERGE_HEAD";
    const CASE     cases[] = {
            { "a local copy equal to HEAD",
              [&] { WriteFile( m_repo / "a.txt", "uncommitted edit\n" ); },
          CheckinOf( "a.txt", "", "", LocalFile( "same.txt", "a\n" ) ), ws::NOTHING_TO_COMMIT,
          "Nothing to commit", "uncommitted edit\n" },
        { "an unchanged file", [] {}, CheckinOf( "c.txt" ), ws::NOTHING_TO_COMMIT,
          "Nothing to commit", "c\n" },
        { "a merge in progress", [&] { WriteFile( mergeHead, m_initial + "\n" ); },
          CheckinOf( "b.txt", "", "", LocalFile( "b.txt", "new b\n" ) ), ws::CONFLICT,
          "finish the merge, rebase or other git operation in progress before checking in", "b\n" },
        { "a file that passes through LFS", [] {},
          CheckinOf( "big.bin", "", "", LocalFile( "big.bin", "real content\n" ) ),
          ws::NOT_SUPPORTED,
          "big.bin uses the git filter \"lfs\", which Ostrel cannot run. Check it in with git "
          "directly.",
          "lfs pointer\n" },
        { "an untracked file", [&] { WriteFile( m_repo / "new.txt", "new\n" ); },
          CheckinOf( "new.txt" ), ws::NOT_FOUND, "No such tracked file", "new\n" },
        { "a relative local path", [] {}, CheckinOf( "c.txt", "", "", "local/c.txt" ),
          ws::INVALID_ARGUMENT, "No file at local/c.txt", "c\n" },
        { "a missing local file", [] {},
          CheckinOf( "c.txt", "", "", ( m_dir / "nowhere.txt" ).string() ), ws::INVALID_ARGUMENT,
          "No file at " + ( m_dir / "nowhere.txt" ).string(), "c\n" },
        { "a path outside the tree", [] {}, CheckinOf( "../outside.txt" ), ws::NOT_FOUND,
          "No such tracked file", "" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        c.arrange();
        const std::map<std::string, std::string> before = GitFolder();

        const zvr::ZvrResponse response = Call( c.request );
        EXPECT_ZVR_CODE_IS( response, c.code );
        EXPECT_EQ( c.message, response.error().message() );

        EXPECT_EQ( m_initial, Head() );
        EXPECT_EQ( before, GitFolder() );

        if( !c.itemAfter.empty() )
        {
            EXPECT_EQ( c.itemAfter, ReadFile( m_repo / c.request.item_id() ) );
        }

        Git( m_repo, { "checkout", "-q", "--", "." } );
        fs::remove( mergeHead );
        fs::remove( m_repo / "new.txt" );
    }

    Stop();
}


// Another program holds git's index lock through the check-in: the commit
// stands, but the index would stage its undoing, so the answer is no
// success and names the commit; the next check-in that can take the lock
// puts the entry right.
TEST_F( CHECKIN, ACommitWhoseIndexIsLockedByAnotherProgramIsNoSuccessUntilTheEntryIsPutRight )
{
    WriteFile( m_repo / "a.txt", "a edited\n" );
    const fs::path indexLock = m_repo / ".git" / "index.lock";
    WriteFile( indexLock, "" );

    const zvr::CheckinRequest request = CheckinOf( "a.txt", "Fix a", "ci-locked" );
    const zvr::ZvrResponse    response = Call( request );
    EXPECT_ZVR_CODE( response, BUSY );
    const std::string committed = Head();
    EXPECT_EQ( "Checked in as " + committed.substr( 0, 8 )
                       + ", but another program keeps git's index locked ("
                       + fs::canonical( indexLock ).string()
                       + "), so git would stage undoing the check-in; the next check-in puts the "
                         "index right once that program is done",
               response.error().message() );
    EXPECT_EQ( "a edited\n", GitOut( m_repo, { "show", "HEAD:a.txt" } ) + "\n" );
    EXPECT_EQ( 1u, NewCommits().size() );
    EXPECT_TRUE( fs::exists( indexLock ) ) << "another program's lock is never taken away";

    // That program is done: the retry puts a.txt's entry right, so git
    // stages nothing, and answers the commit without making another.
    fs::remove( indexLock );
    const zvr::ZvrResponse retried = Call( request );
    ASSERT_ZVR_OK( retried );
    EXPECT_EQ( committed, RevisionIn( retried ).revision_id() );
    EXPECT_EQ( 1u, NewCommits().size() );
    EXPECT_EQ( "", Porcelain() );
    EXPECT_EQ( GitOut( m_repo, { "rev-parse", "HEAD:a.txt" } ),
               GitOut( m_repo, { "rev-parse", ":a.txt" } ) );
    Stop();
}


// The program users run has no kill switch: the test build's variable
// changes nothing there.
TEST_F( CHECKIN, TheProgramUsersRunIgnoresTheTestKillSwitch )
{
    m_process.reset();
    StartServing( KILL_AFTER_COMMIT );
    WriteFile( m_repo / "a.txt", "a edited\n" );
    ASSERT_ZVR_OK( Call( CheckinOf( "a.txt", "Fix a", "ci-live" ) ) );
    EXPECT_EQ( 1u, NewCommits().size() );
    Stop();
}


TEST_F( CHECKIN, ACheckinKilledAfterItsCommitIsAnsweredWithThatCommitOnRetry )
{
    WriteFile( m_repo / "a.txt", "a edited\n" );
    const zvr::CheckinRequest request = CheckinOf( "a.txt", "Fix a", "ci-kill" );
    ASSERT_NO_FATAL_FAILURE( KilledAfterCommit( request ) );
    ASSERT_EQ( 1u, NewCommits().size() );
    const std::string committed = Head();
    EXPECT_EQ( 1u, Intents() );

    StartServing();
    const zvr::ZvrResponse retried = Call( request );
    ASSERT_ZVR_OK( retried );
    EXPECT_EQ( committed, RevisionIn( retried ).revision_id() );
    EXPECT_EQ( committed.substr( 0, 8 ), RevisionIn( retried ).label() );
    EXPECT_EQ( "Fix a", RevisionIn( retried ).comment() );
    EXPECT_EQ( std::vector<std::string>{ committed }, NewCommits() );
    EXPECT_EQ( 1u, CommitsWithToken( request ) );

    // The same id with other content is refused by the journal.
    WriteFile( m_repo / "b.txt", "b edited\n" );
    EXPECT_ZVR_CODE( Call( CheckinOf( "b.txt", "Fix b", "ci-kill" ) ), INVALID_ARGUMENT );
    EXPECT_EQ( std::vector<std::string>{ committed }, NewCommits() );
    Stop();
}


// A check-in killed at points spread over its whole run, in a tree whose
// index takes a while to write, then retried with its id by the program
// started again, then followed by an ordinary check-in: whatever the kill
// hit, no git lock file stays, the item's index entry is HEAD's, and a
// user's plain `git commit` finds nothing to commit.
TEST_F( CHECKIN, AKillAnywhereInACheckinLeavesNoLockAndAnIndexThatFollowsTheCommit )
{
    m_process.reset();

    for( int folder = 0; folder < 120; ++folder )
    {
        for( int file = 0; file < 100; ++file )
            WriteFile( m_repo / "many" / std::to_string( folder )
                               / ( std::to_string( file ) + ".txt" ),
                       std::to_string( folder * 100 + file ) + "\n" );
    }

    // So many loose objects would start git's automatic repacking in the
    // background of the plain commits below, under the feet of fsck.
    Git( m_repo, { "config", "gc.auto", "0" } );
    Git( m_repo, { "add", "-A" } );
    Git( m_repo, { "commit", "-qm", "many files" } );
    StartServing();

    // One check-in's duration here, to spread the kill points over it.
    WriteFile( m_repo / "a.txt", "timed\n" );
    const auto started = std::chrono::steady_clock::now();
    ASSERT_ZVR_OK( Call( CheckinOf( "a.txt", "timed" ) ) );
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started );

    constexpr int  POINTS = 16;
    const fs::path git = m_repo / ".git";

    for( int point = 0; point < POINTS; ++point )
    {
        const auto delay = span * point / ( POINTS - 2 );
        SCOPED_TRACE( "killed after " + std::to_string( delay.count() ) + " us" );

        WriteFile( m_repo / "a.txt", "round " + std::to_string( point ) + "\n" );
        const zvr::CheckinRequest request = CheckinOf( "a.txt", "round " + std::to_string( point ),
                                                       "sweep-" + std::to_string( point ) );
        m_process->SendOnly( request, "doomed" );
        std::this_thread::sleep_for( delay );
        m_process->Kill();

        StartServing();
        const zvr::ZvrResponse retried = Call( request );

        if( retried.error().code() == ws::OK )
        {
            EXPECT_EQ( 1u, CommitsWithToken( request ) );
            EXPECT_EQ( Head(), RevisionIn( retried ).revision_id() );
        }
        else
        {
            EXPECT_ZVR_CODE( retried, CONFLICT );
            EXPECT_EQ( 0u, CommitsWithToken( request ) );
        }

        WriteFile( m_repo / "a.txt", "ordinary " + std::to_string( point ) + "\n" );
        ASSERT_ZVR_OK( Call( CheckinOf( "a.txt" ) ) );

        for( const char* lock :
             { "index.lock", "HEAD.lock", "packed-refs.lock", "refs/heads/main.lock" } )
            EXPECT_FALSE( fs::exists( git / lock ) ) << lock;

        EXPECT_EQ( GitOut( m_repo, { "rev-parse", "HEAD:a.txt" } ),
                   GitOut( m_repo, { "rev-parse", ":a.txt" } ) );
        EXPECT_EQ( "", Porcelain() );
        Git( m_repo, { "fsck", "--strict", "--no-progress" } );

        const std::string head = Head();
        EXPECT_NE( 0, Git( m_repo, { "commit", "-qm", "plain" }, false ).exitCode );
        EXPECT_EQ( head, Head() );
    }

    EXPECT_FALSE( fs::exists( git / "ostrel-zvr-checkin-index" ) );
    EXPECT_EQ( std::vector<std::string>{}, NamesIn( git / "ostrel-git-lock-notes" ) );
    Stop();
}


TEST_F( CHECKIN, ARetryRefusesWhenAnotherRequestCommittedWithTheSameId )
{
    WriteFile( m_repo / "a.txt", "a edited\n" );
    const zvr::CheckinRequest request = CheckinOf( "a.txt", "Fix a", "shared-id" );
    ASSERT_NO_FATAL_FAILURE( KilledAfterCommit( request ) );

    // Another program with a journal of its own checks in another request
    // under the same id after it.
    {
        WORKSPACE_PROCESS other( m_dir / "other-data" );
        other.Start();
        ASSERT_ZVR_OK( other.Call( MakeHello( m_repo.string() ) ) );
        WriteFile( m_repo / "b.txt", "b edited\n" );
        ASSERT_ZVR_OK( other.Call( CheckinOf( "b.txt", "Fix b", "shared-id" ) ) );
        other.Stop();
    }

    StartServing();
    const zvr::ZvrResponse retried = Call( request );
    EXPECT_ZVR_CODE( retried, INVALID_ARGUMENT );
    EXPECT_EQ( "idempotency_id was already used for a different request",
               retried.error().message() );
    EXPECT_EQ( 2u, NewCommits().size() );
    Stop();
}


TEST_F( CHECKIN, ACheckinKilledBeforeItsCommitNeedsReconciliation )
{
    WriteFile( m_repo / "a.txt", "a edited\n" );
    const zvr::CheckinRequest request = CheckinOf( "a.txt", "Fix a", "ci-early" );

    {
        LOCK_HOLDER holder( m_repo / ".git" / "ostrel-action" );
        ASSERT_TRUE( holder.WaitReady() );
        m_process->SendOnly( request, "doomed" );
        ASSERT_TRUE( WaitUntil( [&] { return Intents() == 1; } ) );
        m_process->Kill();
        holder.LetGo();
    }

    StartServing();
    const zvr::ZvrResponse retried = Call( request );
    EXPECT_ZVR_CODE( retried, CONFLICT );
    EXPECT_EQ( "An interrupted check-in needs reconciliation", retried.error().message() );
    EXPECT_EQ( m_initial, Head() );
    EXPECT_EQ( "a edited\n", ReadFile( m_repo / "a.txt" ) );
    Stop();
}

// The holder of the old content on its own: it never overwrites a working
// file somebody changed after the check-in wrote it.
TEST( SET_ASIDE, PutsTheOldContentBackOnlyOverWhatTheCheckinWrote )
{
    TEMP_DIR       dir;
    const fs::path working = dir / "work.txt";
    const fs::path gitFolder = dir / "git";
    fs::create_directories( gitFolder );

    struct CASE
    {
        const char* name;
        const char* afterWrite; // the working file once the check-in wrote it
        bool        restored;
        const char* workingAfter;
    };

    const CASE cases[] = {
        { "untouched since", "new\n", true, "old\n" },
        { "changed by somebody", "somebody's\n", false, "somebody's\n" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        WriteFile( working, "old\n" );

        {
            ZVR_SET_ASIDE setAside;
            ASSERT_TRUE( setAside.Take( working, gitFolder, "new\n" ) );
            ASSERT_TRUE( setAside.Copy().filename().string().starts_with( ZVR_SET_ASIDE_PREFIX ) );
            EXPECT_EQ( "old\n", ReadFile( setAside.Copy() ) );
            WriteFile( working, c.afterWrite );

            EXPECT_EQ( c.restored, setAside.Restore() );
            EXPECT_EQ( c.workingAfter, ReadFile( working ) );
            EXPECT_EQ( c.restored ? 0u : 1u, NamesIn( gitFolder ).size() );
        }

        // The holder's end tries once more and still leaves a changed file.
        EXPECT_EQ( c.workingAfter, ReadFile( working ) );
        fs::remove_all( gitFolder );
        fs::create_directories( gitFolder );
    }

    // Nothing set aside: nothing to put back; a copy that cannot be made is
    // not remembered.
    ZVR_SET_ASIDE empty;
    EXPECT_TRUE( empty.Restore() );
    EXPECT_FALSE( empty.Take( dir / "missing.txt", gitFolder, "x" ) );
    EXPECT_TRUE( empty.Copy().empty() );
    EXPECT_TRUE( NamesIn( gitFolder ).empty() );
}


TEST( CHECKIN_TOKEN, TheIdIsSpeltOutAndTheHashTellsRequestsApart )
{
    const zvr::CheckinRequest first = CheckinOf( "a.txt", "Fix a", "ab" );
    const zvr::CheckinRequest other = CheckinOf( "a.txt", "Fix a differently", "ab" );
    const std::string         token = ZvrCheckinToken( first );

    EXPECT_TRUE( std::regex_match( token, std::regex( "6162-[0-9a-f]{16}" ) ) ) << token;
    EXPECT_EQ( token, ZvrCheckinToken( first ) );
    EXPECT_NE( token, ZvrCheckinToken( other ) );
    EXPECT_EQ( "6162-", ZvrCheckinToken( other ).substr( 0, 5 ) );
    EXPECT_EQ( "Fix a\n\nOstrel-ZVR-Operation: " + token, ZvrCheckinMessage( first ) );
    EXPECT_EQ( "Check in a.txt", ZvrCheckinMessage( CheckinOf( "a.txt", "\t \r\n" ) ) );
}

} // namespace
} // namespace zvr_git_test
