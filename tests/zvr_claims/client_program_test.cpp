// The bundled client run as a user runs it, against two teammates' real
// programs: its exit codes, its list of claims, how it turns the paths a
// user types into item ids, and breaking a claim, through the client and
// with plain git.

#include <algorithm>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "plugins/zvr/git/records/zvr_records.h"
#include "tests/support/test_support.h"
#include "tests/zvr_claims/team_fixture.h"

namespace zvr_claims_test
{
namespace
{

using ostrel_test::COMMAND_RESULT;

// Runs the client binary as a separate process against Ada's and Bob's running programs and judges
// it by its exit code, its two output streams and the claims read straight from the bare
// repository. The fixture serves one repository and starts both programs, and Client puts together
// the command line and environment for a member. A member's hello goes before that member's first
// lock, either through Hello or as a case in a table. Two tests also read the messages of commits
// under refs/ostrel with plain git, where this prefix and the encoded item id name a claim.
const std::string CLAIMS = "refs/ostrel/checkouts/";

class CLIENT_PROGRAM : public TEAM
{
protected:
    void SetUp() override
    {
        TEAM::SetUp();
        // Has to come before the loop: fs::canonical throws for a path that does not exist, so the
        // working trees must be there by then.
        ASSERT_NO_FATAL_FAILURE( Serve( SERVER::GIT_DAEMON ) );

        for( MEMBER* member : { &ada, &bob } )
        {
            // The path the client makes of a relative root is free of links.
            member->work = fs::canonical( member->work );
            // A teammate's claim reaches the other member's list by polling, so a short interval
            // keeps the waiting in the list test short.
            member->program = std::make_unique<WORKSPACE_PROCESS>(
                    member->dataDir, std::map<std::string, std::optional<std::string>>{
                                             { "OSTREL_ZVR_POLL_INTERVAL_MS", "200" } } );
            ASSERT_NO_FATAL_FAILURE( member->program->Start() );
        }
    }

    // Runs the client from `aCwd` (the member's working tree when empty)
    // with the member's control address and workspace id; the working tree
    // is named only when `aRoot` is given. The token is left unset when
    // `aToken` is false.
    COMMAND_RESULT Client( const MEMBER& aMember, const std::vector<std::string>& aArgs,
                           const fs::path& aCwd = {}, const std::optional<std::string>& aRoot = {},
                           bool aToken = true )
    {
        // The connection options come first and the caller's arguments last, so a test can add
        // options of its own, such as --expect, ahead of its commands.
        std::vector<std::string> argv = { OSTREL_ZVR_CLIENT_BINARY,   "--control",
                                          aMember.program->Control(), "--workspace-id",
                                          aMember.workspaceId,        "--brief" };

        // Passed on exactly as given, relative or absolute. Without it the client has to find the
        // tree from the folder it runs in.
        if( aRoot )
            argv.insert( argv.end(), { "--workspace-root", *aRoot } );

        argv.insert( argv.end(), aArgs.begin(), aArgs.end() );
        const std::optional<std::string> token =
                aToken ? std::optional<std::string>( WORKSPACE_PROCESS::TOKEN ) : std::nullopt;
        return ostrel_test::Run( argv, aCwd.empty() ? aMember.work : aCwd,
                                 { { "OSTREL_ZVR_TOKEN", token } } );
    }

    // Binds the member's program to the clone through the client, with the
    // member's name and e-mail as the author: the clones have no git identity.
    void Hello( const MEMBER& aMember )
    {
        const COMMAND_RESULT r =
                Client( aMember, { "--author", aMember.name, "--email", aMember.email, "hello" } );
        ASSERT_EQ( 0, r.exitCode ) << r.out << r.err;
    }

    // The since of the claim record the remote holds for the item.
    int64_t RemoteClaimSince( const std::string& aItemId ) const
    {
        // The record is read from the claim commit's message on the server, so the value does not
        // depend on what a member's program reports.
        const std::string message = ostrel_test::GitOut(
                m_served.bare, { "log", "-1", "--format=%B", RemoteClaim( aItemId ) } );
        const nlohmann::json record = ZvrReadRecordTrailer( message + "\n" );
        // Answers 0 when the message has no record or the record has no since; Utc would show that
        // as 1970-01-01T00:00:00Z.
        return record.is_object() ? record.value( "since", int64_t( 0 ) ) : 0;
    }
};


// Splits at newlines. A final newline adds no empty line, while an empty line in the middle is
// kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines( const std::string& aText )
{
    std::vector<std::string> lines;
    size_t                   start = 0;

    while( start < aText.size() )
    {
        // With no newline left, find gives npos, the largest size_t, and min turns it into the end
        // of the text. The start then lies past the end and the loop stops.
        const size_t end = std::min( aText.find( '\n', start ), aText.size() );
        lines.push_back( aText.substr( start, end - start ) );
        start = end + 1;
    }

    return lines;
}


// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count( const std::string& aText, const std::string& aPart )
{
    size_t count = 0;

    for( size_t at = aText.find( aPart ); at != std::string::npos;
         at = aText.find( aPart, at + 1 ) )
        ++count;

    return count;
}


// Formats seconds since the epoch the way the client lists them, in UTC whatever the machine's
// time zone: 86400 gives 1970-01-02T00:00:00Z. The result has 20 characters, which fits the buffer
// with its terminator.
std::string Utc( int64_t aSeconds )
{
    const std::time_t seconds = static_cast<std::time_t>( aSeconds );
    std::tm           utc{};
    char              out[32];
    gmtime_r( &seconds, &utc );
    std::strftime( out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc );
    return out;
}


TEST_F( CLIENT_PROGRAM, TheExitCodeSaysWhetherEveryReplyCarriedTheExpectedCode )
{
    struct CASE
    {
        const char*              what;
        MEMBER*                  who;
        std::vector<std::string> args;
        bool                     token;
        int                      exitCode;
        std::string              inOut; // a text standard output holds
        std::string              inErr; // a text standard error holds
    };

    // The order matters, because the cases share the two programs: both hellos come before the
    // locks, and Ada's lock has to stand for Bob's refusals after it. In "force without item" the
    // one word after --force is taken as the reason, which leaves no item. The last case shows
    // that --expect works both ways: an OK reply fails the run when a refusal was expected.
    const CASE cases[] = {
        { "help", &ada, { "--help" }, true, 0, "unlock --force REASON ITEM", "" },
        { "no command", &ada, {}, true, 2, "", "no command given" },
        { "unknown command", &ada, { "frobnicate" }, true, 2, "", "unknown command" },
        { "missing argument", &ada, { "ping", "lock" }, true, 2, "", "lock needs 1 argument" },
        { "force without item", &ada, { "unlock", "--force", "gone" }, true, 2, "", "REASON" },
        { "unknown code", &ada, { "--expect", "NOPE", "ping" }, true, 2, "", "NOPE" },
        { "no token", &ada, { "ping" }, false, 3, "PROTOCOL_ERROR", "OSTREL_ZVR_TOKEN is not set" },
        { "Ada's hello",
          &ada,
          { "--author", "Ada", "--email", "ada@example.org", "hello" },
          true,
          0,
          "< OK HelloReply",
          "" },
        { "Bob's hello",
          &bob,
          { "--author", "Bob", "--email", "bob@example.org", "hello" },
          true,
          0,
          "< OK HelloReply",
          "" },
        { "Ada's lock", &ada, { "lock", ITEM }, true, 0, "locked_by_me: true", "" },
        { "Bob's refused lock",
          &bob,
          { "lock", ITEM },
          true,
          3,
          "LOCKED_BY_OTHER",
          "lock " + ITEM + ": LOCKED_BY_OTHER \"Being edited by Ada\"" },
        { "Bob's refusal expected",
          &bob,
          { "--expect", "LOCKED_BY_OTHER", "lock", ITEM },
          true,
          0,
          "\"Being edited by Ada\"",
          "" },
        { "Bob unlocks Ada's claim",
          &bob,
          { "unlock", ITEM },
          true,
          3,
          "NOT_LOCK_OWNER",
          "now being edited by Ada" },
        { "a refusal expected, OK got",
          &bob,
          { "--expect", "LOCKED_BY_OTHER", "ping" },
          true,
          3,
          "< OK",
          "expected LOCKED_BY_OTHER" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        const COMMAND_RESULT r = Client( *c.who, c.args, {}, {}, c.token );
        EXPECT_EQ( c.exitCode, r.exitCode ) << r.out << r.err;
        EXPECT_NE( std::string::npos, r.out.find( c.inOut ) ) << r.out;
        EXPECT_NE( std::string::npos, r.err.find( c.inErr ) ) << r.err;

        // A wrong command line sends nothing; help goes to standard output alone.
        if( c.exitCode == 2 )
        {
            // In "missing argument" a valid ping stands before the incomplete lock, so the empty
            // output shows that the whole command line is checked before the first request is
            // sent.
            EXPECT_EQ( "", r.out );
        }

        if( c.exitCode == 0 )
        {
            EXPECT_EQ( "", r.err );
        }
    }

    // The first refusal ends the run: the ping after it is never sent.
    const COMMAND_RESULT stopped = Client( bob, { "ping", "lock", ITEM, "ping" } );
    // Ada still holds the item from the table above, where Bob's unlock was refused, so his lock
    // is refused here too.
    EXPECT_EQ( 3, stopped.exitCode );
    // Two pings were asked for and one was sent, the one before the refused lock.
    EXPECT_EQ( 1u, Count( stopped.out, "> veapi.zvr.PingRequest" ) ) << stopped.out;

    // A backend that is not there.
    const COMMAND_RESULT gone =
            ostrel_test::Run( { OSTREL_ZVR_CLIENT_BINARY, "--control",
                                "ipc://" + ( m_dir / "none.ipc" ).string(), "ping" },
                              m_dir.Path() );
    // A backend that cannot be reached has its own code, apart from 2 for a wrong command line and
    // 3 for an unexpected reply.
    EXPECT_EQ( 1, gone.exitCode ) << gone.out << gone.err;
    EXPECT_NE( std::string::npos, gone.err.find( "cannot reach" ) ) << gone.err;
}


TEST_F( CLIENT_PROGRAM, LocksListsOneLinePerClaimWithItemHolderAndSince )
{
    Hello( ada );
    Hello( bob );

    const COMMAND_RESULT none = Client( ada, { "locks" } );
    ASSERT_EQ( 0, none.exitCode ) << none.out << none.err;
    // An empty list still prints two lines, the request and its status. Each claim adds one, which
    // is why the wait below looks for 4 lines with two claims.
    EXPECT_EQ( 2u, Lines( none.out ).size() ) << none.out;

    ASSERT_EQ( 0, Client( ada, { "lock", ITEM } ).exitCode );
    ASSERT_EQ( 0, Client( bob, { "lock", OTHER_ITEM } ).exitCode );

    for( MEMBER* member : { &ada, &bob } )
    {
        SCOPED_TRACE( member->name + "'s list" );

        // The teammate's claim shows once the member's backend has polled.
        COMMAND_RESULT r;
        // The wait also ends when the client fails, so the assertion after it reports that failure
        // at once with the output of the last run.
        ostrel_test::WaitUntil( [&] {
            r = Client( *member, { "locks" } );
            return r.exitCode != 0 || Lines( r.out ).size() == 4;
        } );
        ASSERT_EQ( 0, r.exitCode ) << r.out << r.err;

        const std::vector<std::string> lines = Lines( r.out );
        ASSERT_EQ( 4u, lines.size() ) << r.out;
        EXPECT_TRUE( lines[0].starts_with( "> veapi.zvr.ListLocksRequest (cli-" ) ) << lines[0];
        EXPECT_EQ( "< OK", lines[1] );

        // Compared as sets, so the order of the claims does not matter. A claim listed twice would
        // still be noticed, since four lines would then leave only one distinct claim.
        const std::set<std::string> claims( lines.begin() + 2, lines.end() );
        // The expected times come from the records on the remote and not from the test's clock, so
        // the comparison is exact to the second.
        const std::set<std::string> expected = {
            ITEM + "\tAda\t" + Utc( RemoteClaimSince( ITEM ) ),
            OTHER_ITEM + "\tBob\t" + Utc( RemoteClaimSince( OTHER_ITEM ) ),
        };
        EXPECT_EQ( expected, claims ) << r.out;
    }
}


TEST_F( CLIENT_PROGRAM, AnItemIsNamedByItsPathFromWhereTheUserStands )
{
    Hello( ada );
    const fs::path    work = ada.work;
    const fs::path    outside = fs::canonical( m_dir.Path() );
    // lexically_relative compares the text of the paths and follows no links, so both have to be
    // canonical already. With /t outside and /t/ada as the tree, the result is "ada".
    const std::string relativeWork = work.lexically_relative( outside ).string();

    struct CASE
    {
        const char*                what;
        fs::path                   cwd;
        std::optional<std::string> root;
        std::string                item;
        int                        exitCode;
    };

    // Each accepted spelling has to end up as ITEM. From docs, "../boards/main.ostrel_pcb" goes up
    // to the top of the tree and down into boards, while "../../elsewhere.ostrel_pcb" from boards
    // climbs one level above the tree and is refused. A root of ".." is taken from the folder the
    // client runs in.
    const CASE cases[] = {
        { "the item id from the tree's top", work, std::nullopt, ITEM, 0 },
        { "a name in its folder", work / "boards", work.string(), "main.ostrel_pcb", 0 },
        { "the tree found around the folder", work / "boards", std::nullopt, "main.ostrel_pcb", 0 },
        { "a relative root and a dotted name", work / "boards", "..", "./main.ostrel_pcb", 0 },
        { "up and down again", work / "docs", work.string(), "../boards/main.ostrel_pcb", 0 },
        { "from outside: the item id", outside, relativeWork, ITEM, 0 },
        { "from outside: an absolute path", outside, relativeWork, ( work / ITEM ).string(), 0 },
        { "above the tree", work / "boards", work.string(), "../../elsewhere.ostrel_pcb", 2 },
        { "absolute, outside the tree", outside, relativeWork,
          ( outside / "elsewhere.ostrel_pcb" ).string(), 2 },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );

        // The hello of a relative root binds the same workspace as the first one.
        const COMMAND_RESULT r = Client( ada, { "hello", "lock", c.item }, c.cwd, c.root );
        ASSERT_EQ( c.exitCode, r.exitCode ) << r.out << r.err;

        if( c.exitCode != 0 )
        {
            // The hello stands before the bad path on the command line, yet not even that is sent.
            EXPECT_EQ( "", r.out );
            EXPECT_NE( std::string::npos, r.err.find( "is not inside the working tree" ) ) << r.err;
            continue;
        }

        // The claim is looked up under ITEM whatever was typed, which proves that the path became
        // that item id.
        EXPECT_NE( "", RemoteClaim( ITEM ) ) << r.out;
        // Released after every accepted case; a claim left over would make the next case's check
        // pass whatever path its lock had used.
        ASSERT_EQ( 0, Client( ada, { "unlock", ITEM } ).exitCode );
        EXPECT_EQ( "", RemoteClaim( ITEM ) );
    }
}


TEST_F( CLIENT_PROGRAM, ChangingRequestsCarryIdempotencyIdsAndEveryRequestItsOwnId )
{
    Hello( ada );
    const COMMAND_RESULT first = Client( ada, { "ping", "lock", ITEM, "unlock", ITEM } );
    // The same commands again in a new process, so that ids repeated from one run to the next
    // would show up as smaller sets below.
    const COMMAND_RESULT second = Client( ada, { "ping", "lock", ITEM, "unlock", ITEM } );
    ASSERT_EQ( 0, first.exitCode ) << first.out << first.err;
    ASSERT_EQ( 0, second.exitCode ) << second.out << second.err;

    std::set<std::string> requestIds, idempotencyIds;
    size_t                requests = 0;

    for( const std::string& line : Lines( first.out + second.out ) )
    {
        if( !line.starts_with( "> " ) )
            continue;

        ++requests;
        // Steps over the space and the bracket to the request id, which runs up to the closing
        // bracket: "(cli-7)" gives "cli-7".
        const size_t open = line.find( " (" ) + 2;
        requestIds.insert( line.substr( open, line.find( ')', open ) - open ) );
        const size_t key = line.find( "idempotency_id: \"" );
        // The two sides must agree on each line: a ping has no idempotency id, and a lock or
        // unlock has one.
        EXPECT_EQ( line.find( "PingRequest" ) == std::string::npos, key != std::string::npos )
                << line;

        // The label with its opening quote is 17 characters long, so the search for the closing
        // quote starts inside the value. The label stays in the stored text, which does no harm as
        // it is the same for each entry.
        if( key != std::string::npos )
            idempotencyIds.insert( line.substr( key, line.find( '"', key + 17 ) - key ) );
    }

    // Two runs of three requests make 6, and the lock and unlock of both runs make the 4
    // idempotency ids.
    EXPECT_EQ( 6u, requests );
    EXPECT_EQ( 6u, requestIds.size() );
    EXPECT_EQ( 4u, idempotencyIds.size() );
}


TEST_F( CLIENT_PROGRAM, AForcedUnlockBreaksTheClaimItSawAndLeavesANoticeWithTheReason )
{
    Hello( ada );
    Hello( bob );
    ASSERT_EQ( 0, Client( ada, { "lock", ITEM } ).exitCode );

    const COMMAND_RESULT r = Client( bob, { "unlock", "--force", "Ada left the team", ITEM } );
    ASSERT_EQ( 0, r.exitCode ) << r.out << r.err;
    // The test never asks who holds the item; the client looks that up itself and sends what it
    // saw along with the forced unlock.
    EXPECT_NE( std::string::npos, r.out.find( "> veapi.zvr.GetLockInfoRequest" ) ) << r.out;
    EXPECT_NE( std::string::npos, r.out.find( "expected { is_locked: true" ) ) << r.out;
    EXPECT_EQ( "", RemoteClaim( ITEM ) );

    // The notice is the message of a commit under a reference of its own, named by the encoded
    // item id, so it can still be read once the claim's reference is gone.
    const std::string notice = ostrel_test::GitOut(
            m_served.bare,
            { "log", "-1", "--format=%B", "refs/ostrel/released/" + ZvrEncodeItemId( ITEM ) } );
    EXPECT_NE( std::string::npos, notice.find( "Bob released Ada's claim" ) ) << notice;
    EXPECT_NE( std::string::npos, notice.find( "Ada left the team" ) ) << notice;

    EXPECT_EQ( 0, Client( bob, { "lock", ITEM } ).exitCode );
}


TEST_F( CLIENT_PROGRAM, AClaimBrokenWithPlainGitIsGoneForTheNextTeammate )
{
    Hello( ada );
    Hello( bob );
    ASSERT_EQ( 0, Client( ada, { "lock", ITEM } ).exitCode );

    // What an administrator types in any clone: find the claim, read who
    // holds it, delete it only while it is still that claim.
    const fs::path    clone = m_dir / "admin";
    const std::string ref = CLAIMS + ZvrEncodeItemId( ITEM );
    // A plain clone fetches branches and tags but nothing under refs/ostrel, so the claim has to
    // be listed and fetched by name below.
    ostrel_test::Git( m_dir.Path(), { "clone", "-q", m_served.url, clone.string() } );
    const std::string listed =
            ostrel_test::GitOut( clone, { "ls-remote", "origin", "refs/ostrel/*" } );
    ASSERT_NE( std::string::npos, listed.find( ref ) ) << listed;
    // Each line of ls-remote starts with the object id, 40 hex digits for SHA-1. ITEM's claim is
    // the one claim made in this test, so the first line is taken.
    const std::string commit = listed.substr( 0, 40 );

    // Fetching by name brings the commit but makes no local reference for it, so the log below
    // goes by the commit id.
    ostrel_test::Git( clone, { "fetch", "-q", "origin", ref } );
    const std::string message =
            ostrel_test::GitOut( clone, { "log", "-1", "--format=%B", commit } );
    EXPECT_TRUE( message.starts_with( "Ada is editing main.ostrel_pcb" ) ) << message;

    // An empty source before the colon deletes the reference. The lease names the commit that was
    // read, so git refuses the push if the reference has moved to another claim since.
    ostrel_test::Git( clone, { "push", "-q", "--force-with-lease=" + ref + ":" + commit, "origin",
                               ":" + ref } );
    EXPECT_EQ( "", RemoteClaim( ITEM ) );

    const COMMAND_RESULT r = Client( bob, { "lock", ITEM } );
    EXPECT_EQ( 0, r.exitCode ) << r.out << r.err;
}

} // namespace
} // namespace zvr_claims_test
