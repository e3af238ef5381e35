// Check-outs and cancelled check-outs through the real program over nng, in
// a clone of a bare repository served by git daemon, so that claims reach a
// remote the git command line can read. Another process holding a lock is
// played by the test helper program; a hook of the served repository holds
// a claim's push while the test acts.

#include <functional>
#include <memory>

#include <cstring>

#include <sys/stat.h>

#include "plugins/zvr/git/records/zvr_records.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
using namespace std::chrono_literals;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

// Checks what check-outs and their cancellations leave in three places: the working tree or copy,
// the claim refs of the served bare repository, and the clone's own claim refs. The fixture builds
// a bare repository, clones it, starts the program and says hello as Ada, and only then does a
// test send requests. The tests arrange files with plain git and file calls, send a request, then
// compare contents, inode numbers and refs. Where timing matters, an action lock held elsewhere or
// a waiting push hook fixes the order of steps, so the tests can tell which step a request had
// reached when it was refused or cancelled.
const std::string BOARD = "boards/amp.ostrel_pcb";
const std::string NOTES = "notes.txt";
// The trailing slash matters: an encoded item id is appended by plain concatenation to form the
// full ref name.
const std::string CLAIMS = "refs/ostrel/checkouts/";


// Bytes a text-minded copy would spoil, more than one write piece long.
std::string BinaryContent()
{
    // The bytes cover what text handling damages: index 0 gives NUL, index 38 gives 38 * 7 = 266,
    // & 0xff = 10, a line feed, and index 75 gives 525 & 0xff = 13, a carriage return.
    std::string bytes;

    // i * 7 alone would repeat every 256 bytes, so a piece written twice or out of place could go
    // unseen. Adding i / 251 shifts the pattern by one every 251 bytes: index 0 gives 0, but index
    // 256 gives 1792 + 1, & 0xff = 1. The whole is 1572864 bytes.
    for( size_t i = 0; i < 1536 * 1024; ++i )
        bytes += static_cast<char>( ( i * 7 + i / 251 ) & 0xff );

    return bytes;
}


// Tells a replaced file from one rewritten in place. stat follows links, so a link gives its
// target's number. A path that cannot be read gives 0, which also differs from a real inode, so
// the tests check the file's content as well.
ino_t InodeOf( const fs::path& aPath )
{
    struct stat st;
    return ::stat( aPath.c_str(), &st ) == 0 ? st.st_ino : 0;
}


// Holds the two ends of a claim: m_bare plays the remote and m_work is the clone the program works
// in. RemoteClaim asks origin and LocalClaim reads the clone's refs; both give "" when there is no
// claim.
class CHECKOUT : public WORKSPACE_PROGRAM
{
protected:
    void SetUp() override
    {
        // The bare repository has to lie under the daemon's root with the same name that Url()
        // gets below, or the clone would not find it.
        m_bare = GIT_DAEMON::Shared().Root() / RepoName();
        MakeBareRepo( m_bare, { { BOARD, "board\n" }, { NOTES, "notes\n" } } );
        Git( m_dir.Path(), { "clone", "-q", GIT_DAEMON::Shared().Url( RepoName() ), "work" } );
        m_work = m_dir / "work";
        Start();
        // The author sent here is what later answers show as a lock's owner: the name as
        // owner_display_name and the address as owner_id.
        zvr::Hello hello = MakeHello( m_work.string() );
        hello.mutable_author()->set_display_name( "Ada" );
        hello.mutable_author()->set_email( "ada@example.org" );
        ASSERT_ZVR_OK( Call( hello ) );
    }


    static zvr::CancelCheckoutRequest Cancel( const std::string& aItemId )
    {
        zvr::CancelCheckoutRequest request;
        request.set_item_id( aItemId );
        return request;
    }

    // The claim the remote holds for the item, as git ls-remote lists it
    // ("" none).
    std::string RemoteClaim( const std::string& aItemId = BOARD )
    {
        // ls-remote prints the hash, a tab and the ref name. With no such ref the output is empty,
        // find gives npos, and substr( 0, npos ) of an empty string is "", so no special case is
        // needed.
        const std::string listed =
                GitOut( m_work, { "ls-remote", "origin", CLAIMS + ZvrEncodeItemId( aItemId ) } );
        return listed.substr( 0, listed.find( '\t' ) );
    }

    std::string LocalClaim( const std::string& aItemId = BOARD )
    {
        // A missing ref is an expected result here: --verify with -q fails without printing, and
        // the false argument lets that exit code pass. The output is not trimmed, so a claim found
        // here ends in a line feed, unlike RemoteClaim's.
        return Git( m_work, { "rev-parse", "-q", "--verify", CLAIMS + ZvrEncodeItemId( aItemId ) },
                    false )
                .out;
    }

    // Holding this file through a LOCK_HOLDER makes the repository look busy with another
    // program's git operation.
    fs::path ActionLockOf( const fs::path& aRepo ) { return aRepo / ".git" / "ostrel-action"; }

    fs::path m_bare;
    fs::path m_work;
};


TEST_F( CHECKOUT, WithoutPathOrLockItAnswersTheWorkingFileAndTouchesNothing )
{
    // Taken after SetUp's hello, so whatever opening the workspace writes is already in it and a
    // difference can only come from the check-out.
    const auto before = Snapshot( m_work );

    const zvr::ZvrResponse response = Call( MakeCheckout( BOARD, "", false ) );
    ASSERT_ZVR_OK( response );
    const auto reply = ZvrReplyOf<zvr::CheckoutReply>( response );
    ASSERT_TRUE( reply.has_value() );
    // An empty local path in the request is answered with the working file's full path.
    EXPECT_EQ( ( m_work / BOARD ).string(), reply->local_path() );
    EXPECT_EQ( BOARD, reply->item().item_id() );
    EXPECT_EQ( GitOut( m_work, { "rev-parse", "HEAD" } ), reply->item().revision_id() );
    EXPECT_FALSE( reply->item().lock().is_locked() );

    EXPECT_EQ( before, Snapshot( m_work ) );
    EXPECT_EQ( "", RemoteClaim() );
}


TEST_F( CHECKOUT, ACopyGoesIntoNewFoldersByteForByteAndReplacesAnOldCopyWhole )
{
    const std::string bytes = BinaryContent();
    WriteFile( m_work / BOARD, bytes );
    // None of the folders out, deep and er exists yet, and the file name has a space in it.
    const fs::path target = m_dir / "out" / "deep" / "er" / "amp copy.ostrel_pcb";

    const zvr::ZvrResponse response = Call( MakeCheckout( BOARD, target.string(), false ) );
    ASSERT_ZVR_OK( response );
    const auto reply = ZvrReplyOf<zvr::CheckoutReply>( response );
    ASSERT_TRUE( reply.has_value() );
    EXPECT_EQ( target.string(), reply->local_path() );
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte and a half of binary
    // data twice, as EXPECT_EQ would.
    EXPECT_TRUE( ReadFile( target ) == bytes );
    // Exactly one name in the folder also shows that no temporary file was left beside the copy.
    EXPECT_EQ( std::vector<std::string>{ "amp copy.ostrel_pcb" }, NamesIn( target.parent_path() ) );

    // An old copy is replaced by a new file, never written into.
    WriteFile( m_work / BOARD, "second\n" );
    const ino_t old = InodeOf( target );
    ASSERT_ZVR_OK( Call( MakeCheckout( BOARD, target.string(), false ) ) );
    EXPECT_EQ( "second\n", ReadFile( target ) );
    // Truncating and rewriting the old copy would give the right content too, but would keep its
    // inode number.
    EXPECT_NE( old, InodeOf( target ) );
    EXPECT_EQ( std::vector<std::string>{ "amp copy.ostrel_pcb" }, NamesIn( target.parent_path() ) );
    EXPECT_EQ( "", RemoteClaim() );
}


TEST_F( CHECKOUT, WithLockItTakesAClaimTheRemoteShowsAndCopies )
{
    const fs::path target = m_dir / "copy" / "amp.ostrel_pcb";

    const zvr::ZvrResponse response = Call( MakeCheckout( BOARD, target.string(), true ) );
    ASSERT_ZVR_OK( response );
    const auto reply = ZvrReplyOf<zvr::CheckoutReply>( response );
    ASSERT_TRUE( reply.has_value() );

    const ws::LockInfo& lock = reply->item().lock();
    EXPECT_TRUE( lock.is_locked() );
    EXPECT_TRUE( lock.locked_by_me() );
    EXPECT_EQ( "Ada", lock.owner_display_name() );
    EXPECT_EQ( "ada@example.org", lock.owner_id() );
    EXPECT_EQ( "board\n", ReadFile( target ) );

    const std::string claim = RemoteClaim();
    EXPECT_FALSE( claim.empty() );
    // Both sides must name the same object. The line feed is added because LocalClaim returns
    // git's output as it came.
    EXPECT_EQ( claim + "\n", LocalClaim() );
    EXPECT_EQ( "", RemoteClaim( NOTES ) );

    // A second check-out keeps the one claim.
    ASSERT_ZVR_OK( Call( MakeCheckout( BOARD, target.string(), true ) ) );
    // The same hash means the second check-out kept the claim, rather than replacing it with a new
    // one for the same owner.
    EXPECT_EQ( claim, RemoteClaim() );
}


TEST_F( CHECKOUT, TheWorkingFileItselfOrALinkToItIsNotWritten )
{
    WriteFile( m_work / BOARD, "edited here\n" );
    const ino_t inode = InodeOf( m_work / BOARD );
    fs::create_directories( m_dir / "links" );
    fs::create_symlink( m_work / BOARD, m_dir / "links" / "board-link" );

    // The first round names the working file directly, the second reaches it through a link, which
    // a comparison of path strings alone would take for another file. The reply must give back the
    // path as asked, not the resolved one.
    for( const fs::path& target : { m_work / BOARD, m_dir / "links" / "board-link" } )
    {
        SCOPED_TRACE( target.string() );
        const zvr::ZvrResponse response = Call( MakeCheckout( BOARD, target.string(), false ) );
        ASSERT_ZVR_OK( response );
        const auto reply = ZvrReplyOf<zvr::CheckoutReply>( response );
        ASSERT_TRUE( reply.has_value() );
        EXPECT_EQ( target.string(), reply->local_path() );
        EXPECT_EQ( "edited here\n", ReadFile( m_work / BOARD ) );
        // Copying the file onto itself through a replacement would leave the same text, so only
        // the inode number shows that nothing was written.
        EXPECT_EQ( inode, InodeOf( m_work / BOARD ) );
    }

    // Renaming a finished copy over the link would have turned it into a regular file.
    EXPECT_TRUE( fs::is_symlink( m_dir / "links" / "board-link" ) );
}


TEST_F( CHECKOUT, RefusedCheckoutsClaimNothingAndWriteNothing )
{
    fs::create_directories( m_dir / "elsewhere" );
    // The link's own name says nothing of git, so a destination below it is known to be in a git
    // folder only once the link is resolved.
    fs::create_directory_symlink( m_work / ".git", m_dir / "elsewhere" / "git-link" );
    // A bare repository has no .git in its path, so its hooks folder has to be recognised by what
    // surrounds it.
    Git( m_dir.Path(), { "init", "-q", "--bare", "plain-bare" } );
    WriteFile( m_work / "untracked.txt", "u\n" );

    struct CASE
    {
        std::string   item;
        std::string   localPath;
        ws::ErrorCode code;
        std::string   message; // "" for any
    };

    // The rows go from relative paths to git folders to items that are not tracked files. ".GIT"
    // and ".git." stand for spellings that some file systems treat as .git; they lie under a
    // folder that does not exist, so the name alone must be enough to refuse them. The last three
    // have harmless destinations and fail on the item: an untracked file, a folder and a path
    // leading out of the tree.
    const std::vector<CASE> cases = {
        { BOARD, "copies/amp.ostrel_pcb", ws::INVALID_ARGUMENT, "Local path must be absolute" },
        { BOARD, "./amp.ostrel_pcb", ws::INVALID_ARGUMENT, "Local path must be absolute" },
        // Hooks and configuration planted in a git folder would run later.
        { BOARD, ( m_work / ".git" / "hooks" / "pre-commit" ).string(), ws::INVALID_ARGUMENT, "" },
        { BOARD, ( m_dir / "other" / ".GIT" / "config" ).string(), ws::INVALID_ARGUMENT, "" },
        { BOARD, ( m_dir / "other" / ".git." / "config" ).string(), ws::INVALID_ARGUMENT, "" },
        { BOARD, ( m_dir / "elsewhere" / "git-link" / "hooks" / "post-checkout" ).string(),
          ws::INVALID_ARGUMENT, "" },
        { BOARD, ( m_dir / "plain-bare" / "hooks" / "post-update" ).string(), ws::INVALID_ARGUMENT,
          "" },
        { BOARD, ( m_bare / "hooks" / "post-receive" ).string(), ws::INVALID_ARGUMENT, "" },
        { "untracked.txt", ( m_dir / "u.txt" ).string(), ws::NOT_FOUND, "No such tracked file" },
        { "boards", ( m_dir / "b" ).string(), ws::NOT_FOUND, "No such tracked file" },
        { "../x", ( m_dir / "x" ).string(), ws::NOT_FOUND, "No such tracked file" },
    };

    const auto workBefore = Snapshot( m_work );
    const auto bareBefore = Snapshot( m_dir / "plain-bare" );

    for( const CASE& c : cases )
    {
        // The round with a lock matters for the order inside the program: a refusal that came
        // after the claim was pushed could leave a ref, which the RemoteClaim check at the end
        // would find.
        for( bool lock : { false, true } )
        {
            SCOPED_TRACE( c.localPath + ( lock ? " with lock" : "" ) );
            const zvr::ZvrResponse reply = Call( MakeCheckout( c.item, c.localPath, lock ) );
            EXPECT_ZVR_CODE_IS( reply, c.code );

            if( !c.message.empty() )
            {
                EXPECT_EQ( c.message, reply.error().message() );
            }

            EXPECT_FALSE( fs::exists( fs::path( c.localPath ) ) );
        }
    }

    EXPECT_EQ( workBefore, Snapshot( m_work ) );
    EXPECT_EQ( bareBefore, Snapshot( m_dir / "plain-bare" ) );
    EXPECT_EQ( "", RemoteClaim() );
}


TEST_F( CHECKOUT, AWorkingFileThatIsNoRegularFileInsideTheTreeIsRefused )
{
    // The file outside has the item's own file name, so when boards becomes a link to this folder
    // the item's path leads to a real regular file, and only its place outside the tree can be the
    // reason to refuse.
    WriteFile( m_dir / "outside" / "amp.ostrel_pcb", "outside\n" );

    struct CASE
    {
        std::string           name;
        std::function<void()> arrange;
    };

    const std::vector<CASE> cases = {
        { "missing", [&] { fs::remove( m_work / BOARD ); } },
        { "a link to a file outside",
          [&] { fs::create_symlink( m_dir / "outside" / "amp.ostrel_pcb", m_work / BOARD ); } },
        { "in a folder that is a link",
          [&] {
              fs::remove_all( m_work / "boards" );
              fs::create_directory_symlink( m_dir / "outside", m_work / "boards" );
          } },
        { "a folder", [&] { fs::create_directory( m_work / BOARD ); } },
    };

    const fs::path target = m_dir / "copy.ostrel_pcb";

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // Each round starts from an empty boards folder, whatever the round before left there.
        // remove_all deletes a link itself and does not follow it, so the folder outside survives.
        // As the item is already gone, the links and the folder can be made at its path.
        fs::remove_all( m_work / "boards" );
        fs::create_directories( m_work / "boards" );
        c.arrange();

        // Both forms ask for a lock: the empty path would only answer the working file, the other
        // would copy it. Neither may get as far as a claim.
        for( const std::string& localPath : { std::string(), target.string() } )
        {
            const zvr::ZvrResponse reply = Call( MakeCheckout( BOARD, localPath, true ) );
            EXPECT_ZVR_CODE( reply, INVALID_ARGUMENT );
            EXPECT_EQ( "Item is not a regular file in the repository", reply.error().message() );
        }

        EXPECT_FALSE( fs::exists( target ) );
        EXPECT_EQ( "", RemoteClaim() );
    }
}


TEST_F( CHECKOUT, ADestinationOutsideEveryRepositoryTakesNoLock )
{
    // Another process holds the workspace's action lock; a copy outside every
    // repository does not wait for it.
    LOCK_HOLDER holder( ActionLockOf( m_work ) );
    ASSERT_TRUE( holder.WaitReady() );

    const auto     started = std::chrono::steady_clock::now();
    const fs::path target = m_dir / "outside" / "amp.ostrel_pcb";
    ASSERT_ZVR_OK( Call( MakeCheckout( BOARD, target.string(), false ) ) );
    // The holder keeps the lock until LetGo below, so a check-out that needed it could not have
    // succeeded by waiting for its release.
    EXPECT_LT( std::chrono::steady_clock::now() - started, 4s );
    EXPECT_EQ( "board\n", ReadFile( target ) );
    holder.LetGo();
}


TEST_F( CHECKOUT, ABusyDestinationRepositoryRefusesBeforeAnyClaim )
{
    MakeRepo( m_dir / "dest", { { "readme.txt", "r\n" } } );
    // Only the destination's repository is locked; the clone's own lock stays free. The copies
    // folder in the target does not exist yet, so the program has to find the repository from a
    // folder further up.
    LOCK_HOLDER holder( ActionLockOf( m_dir / "dest" ) );
    ASSERT_TRUE( holder.WaitReady() );

    const fs::path         target = m_dir / "dest" / "copies" / "amp.ostrel_pcb";
    const zvr::ZvrResponse reply = Call( MakeCheckout( BOARD, target.string(), true ) );
    EXPECT_ZVR_CODE( reply, BUSY );
    EXPECT_EQ( "Another git operation is running; try again", reply.error().message() );
    EXPECT_FALSE( fs::exists( target ) );
    EXPECT_EQ( "", RemoteClaim() );
    EXPECT_EQ( "", LocalClaim() );
    holder.LetGo();
}


TEST_F( CHECKOUT, ACopyThatFailsAfterTheClaimGivesTheClaimBack )
{
    // A file where the copy needs a folder.
    WriteFile( m_dir / "blocker", "not a folder\n" );
    // The parent of the target is a regular file, so creating anything below it fails with "Not a
    // directory". That happens only when the copy is written, after the claim was taken.
    const std::string target = ( m_dir / "blocker" / "amp.ostrel_pcb" ).string();

    const zvr::ZvrResponse reply = Call( MakeCheckout( BOARD, target, true ) );
    EXPECT_ZVR_CODE( reply, INTERNAL_ERROR );
    EXPECT_EQ( "Cannot write " + target + ": Not a directory", reply.error().message() );
    EXPECT_EQ( "", RemoteClaim() );
    EXPECT_EQ( "", LocalClaim() );

    // A claim held before the check-out is not the check-out's to give back.
    ASSERT_ZVR_OK( Call( MakeCheckout( BOARD, "", true ) ) );
    const std::string held = RemoteClaim();
    ASSERT_FALSE( held.empty() );
    EXPECT_ZVR_CODE( Call( MakeCheckout( BOARD, target, true ) ), INTERNAL_ERROR );
    EXPECT_EQ( held, RemoteClaim() );
}


TEST_F( CHECKOUT, ACancellationBetweenClaimAndCopyGivesTheClaimBack )
{
    MakeRepo( m_dir / "dest", { { "readme.txt", "r\n" } } );
    const fs::path target = m_dir / "dest" / "amp.ostrel_pcb";

    // The claim's push waits in the served repository until the test lets it
    // go; meanwhile the test takes the destination's lock, so that the copy
    // waits for it once the claim stands.
    const fs::path started = m_dir / "push-started";
    const fs::path go = m_dir / "push-go";
    // git runs pre-receive before it updates any ref, so while the script loops the remote does
    // not show the claim. The script creates push-started to tell the test it was reached and ends
    // once push-go exists.
    WriteFile( m_bare / "hooks" / "pre-receive", "#!/bin/sh\n: > '" + started.string()
                                                         + "'\nwhile [ ! -e '" + go.string()
                                                         + "' ]; do sleep 0.02; done\n" );
    // git skips a hook that is not executable, and the push would then go through without waiting.
    fs::permissions( m_bare / "hooks" / "pre-receive", fs::perms::owner_all );

    // The check-out blocks its caller until it is answered, so it runs on a client and a thread of
    // its own while the test sends the cancellation over the fixture's connection. The reply is
    // read only after join, so the two threads never touch it at once.
    std::unique_ptr<ZVR_CLIENT>            client = m_process->NewClient();
    std::optional<veapi::zvr::ZvrResponse> reply;
    std::thread                            request( [&] {
        reply = client->Call( MakeCheckout( BOARD, target.string(), true ), "checkout-1" );
    } );

    // The lock may be taken only once the push has begun: a destination that is busy earlier is
    // refused with BUSY before any claim, and the test would never reach the gap between claim and
    // copy.
    ASSERT_TRUE( WaitUntil( [&] { return fs::exists( started ); } ) );
    LOCK_HOLDER holder( ActionLockOf( m_dir / "dest" ) );
    ASSERT_TRUE( holder.WaitReady() );
    WriteFile( go, "" );

    // The claim stands once the clone's copy of the remote's claim is set.
    ASSERT_TRUE( WaitUntil( [&] {
        return !Git( m_work,
                     { "for-each-ref", "--format=%(refname)",
                       "refs/ostrel-remote/origin/checkouts/" },
                     false )
                        .out.empty();
    } ) );
    zvr::CancelRequestRequest cancel;
    // Must be the same id that the thread passed to Call, as this is how the program finds the
    // request to cancel.
    cancel.set_request_id( "checkout-1" );
    ASSERT_ZVR_OK( Call( cancel ) );
    // Let go only after the cancellation was accepted; released earlier, the copy could take the
    // lock and finish first.
    holder.LetGo();
    request.join();

    ASSERT_TRUE( reply.has_value() );
    EXPECT_ZVR_CODE( *reply, CANCELLED );
    EXPECT_FALSE( fs::exists( target ) );
    EXPECT_EQ( "", RemoteClaim() );
    EXPECT_EQ( "", LocalClaim() );
}


TEST_F( CHECKOUT, ACancelledCheckoutRestoresTheIndexVersionAndGivesTheClaimBack )
{
    ASSERT_ZVR_OK( Call( MakeCheckout( BOARD, "", true ) ) );
    ASSERT_FALSE( RemoteClaim().empty() );

    // The staged text is what comes back, not HEAD's.
    WriteFile( m_work / BOARD, "staged\n" );
    Git( m_work, { "add", BOARD } );
    WriteFile( m_work / BOARD, "edited\n" );

    ASSERT_ZVR_OK( Call( Cancel( BOARD ) ) );
    EXPECT_EQ( "staged\n", ReadFile( m_work / BOARD ) );
    EXPECT_EQ( "", RemoteClaim() );
    EXPECT_EQ( "", LocalClaim() );
}


TEST_F( CHECKOUT, ClaimingCheckoutsAndTheirCancellationsAreToldAsLockEvents )
{
    // Picks the events whose key equals a request's idempotency id, in the order they arrived. It
    // reads the list anew at each call, so it can be polled.
    const auto keyed = [&]( const std::string& aKey ) {
        std::vector<ws::EventEnvelope> found;

        for( const ws::EventEnvelope& event : m_process->Events() )
        {
            if( event.key() == aKey )
                found.push_back( event );
        }

        return found;
    };

    zvr::CheckoutRequest plain = MakeCheckout( BOARD, "", false );
    plain.set_idempotency_id( "plain-1" );
    ASSERT_ZVR_OK( Call( plain ) );

    zvr::CheckoutRequest claiming = MakeCheckout( BOARD, "", true );
    claiming.set_idempotency_id( "claim-1" );
    ASSERT_ZVR_OK( Call( claiming ) );
    // Events arrive separately from the reply, so an OK answer does not mean the event is already
    // here.
    ASSERT_TRUE( WaitUntil( [&] { return !keyed( "claim-1" ).empty(); } ) );
    EXPECT_EQ( ws::EVENT_ITEM_LOCKED, keyed( "claim-1" ).front().type() );
    EXPECT_EQ( BOARD, keyed( "claim-1" ).front().item_id() );
    EXPECT_EQ( "Ada", keyed( "claim-1" ).front().actor() );

    zvr::CancelCheckoutRequest cancel = Cancel( BOARD );
    cancel.set_idempotency_id( "cancel-1" );
    ASSERT_ZVR_OK( Call( cancel ) );
    ASSERT_TRUE( WaitUntil( [&] { return !keyed( "cancel-1" ).empty(); } ) );
    EXPECT_EQ( ws::EVENT_ITEM_UNLOCKED, keyed( "cancel-1" ).front().type() );
    EXPECT_EQ( BOARD, keyed( "cancel-1" ).front().item_id() );

    // Events go out in order: once the cancellation's is in, a check-out
    // without a claim would have been told before it.
    EXPECT_TRUE( keyed( "plain-1" ).empty() );
}


TEST_F( CHECKOUT, ACancelledCheckoutWithoutAClaimOnlyRestoresTheFile )
{
    // The claim on another item stays where it is.
    ASSERT_ZVR_OK( Call( MakeCheckout( NOTES, "", true ) ) );
    const std::string notesClaim = RemoteClaim( NOTES );
    // The whole ref list of the served repository is kept, so a ref added, moved or removed by the
    // cancellations would show, not just a change to one claim.
    const std::string refsBefore = GitOut( m_bare, { "for-each-ref" } );

    WriteFile( m_work / BOARD, "edited\n" );
    ASSERT_ZVR_OK( Call( Cancel( BOARD ) ) );
    EXPECT_EQ( "board\n", ReadFile( m_work / BOARD ) );

    // A working file that is gone comes back too.
    fs::remove( m_work / BOARD );
    ASSERT_ZVR_OK( Call( Cancel( BOARD ) ) );
    EXPECT_EQ( "board\n", ReadFile( m_work / BOARD ) );

    EXPECT_EQ( refsBefore, GitOut( m_bare, { "for-each-ref" } ) );
    EXPECT_EQ( notesClaim, RemoteClaim( NOTES ) );
}


TEST_F( CHECKOUT, ACancelledCheckoutRefusesAFilteredFileAndKeepsItsClaim )
{
    // info/attributes belongs to this clone alone, so the filter applies without a tracked file
    // being changed. The check-out below still succeeds, as with an empty path it copies no
    // content.
    WriteFile( m_work / ".git" / "info" / "attributes", "*.ostrel_pcb filter=crypt\n" );
    ASSERT_ZVR_OK( Call( MakeCheckout( BOARD, "", true ) ) );
    const std::string claim = RemoteClaim();
    WriteFile( m_work / BOARD, "edited\n" );

    const zvr::ZvrResponse reply = Call( Cancel( BOARD ) );
    EXPECT_ZVR_CODE( reply, NOT_SUPPORTED );
    EXPECT_NE( std::string::npos, reply.error().message().find( "crypt" ) );
    EXPECT_EQ( "edited\n", ReadFile( m_work / BOARD ) );
    // The refusal must leave the claim as well as the edit: giving the claim up while the edited
    // file stays would open the item to others with work still in it.
    EXPECT_EQ( claim, RemoteClaim() );
}


TEST_F( CHECKOUT, ACancelledCheckoutRefusesUntrackedAndEscapingItems )
{
    WriteFile( m_work / "untracked.txt", "u\n" );

    // The four ids are an existing file git does not track, a path out of the tree, a file inside
    // the git folder and a folder that holds tracked files. All get the same answer.
    for( const std::string& id : { std::string( "untracked.txt" ), std::string( "../notes.txt" ),
                                   std::string( ".git/config" ), std::string( "boards" ) } )
    {
        SCOPED_TRACE( id );
        const zvr::ZvrResponse reply = Call( Cancel( id ) );
        EXPECT_ZVR_CODE( reply, NOT_FOUND );
        EXPECT_EQ( "No such tracked file", reply.error().message() );
    }

    EXPECT_EQ( "u\n", ReadFile( m_work / "untracked.txt" ) );
}

TEST_F( CHECKOUT, AFifoAtATrackedItemIsRefusedAndTheWorkspaceKeepsAnswering )
{
    // Opening a FIFO waits for a writer that never comes: a request that
    // opened it would hold the workspace for good.
    fs::remove( m_work / BOARD );
    ASSERT_EQ( mkfifo( ( m_work / BOARD ).c_str(), 0600 ), 0 ) << strerror( errno );

    auto checkin = std::make_shared<zvr::CheckinRequest>();
    checkin->set_item_id( BOARD );
    checkin->set_comment( "through a FIFO" );
    // The requests have different types, so they are kept as pointers to their common protobuf
    // base, and one loop can send them all.
    const std::vector<std::pair<std::string, std::shared_ptr<google::protobuf::Message>>>
            refused = {
                { "check-out",
                  std::make_shared<zvr::CheckoutRequest>( MakeCheckout( BOARD, "", false ) ) },
                { "check-out to a copy", std::make_shared<zvr::CheckoutRequest>( MakeCheckout(
                                                 BOARD, ( m_dir / "copy" ).string(), false ) ) },
                { "check-out with a claim",
                  std::make_shared<zvr::CheckoutRequest>( MakeCheckout( BOARD, "", true ) ) },
                { "check-in", checkin },
            };
    for( const auto& [name, request] : refused )
    {
        SCOPED_TRACE( name );
        const auto             start = std::chrono::steady_clock::now();
        const zvr::ZvrResponse reply = Call( *request );
        // Gives the refusal a time limit as well: an answer that came only after a long wait on
        // the FIFO would fail here even with the right code.
        EXPECT_LT( std::chrono::steady_clock::now() - start, 10s );
        EXPECT_ZVR_CODE( reply, INVALID_ARGUMENT );
        EXPECT_EQ( "Item is not a regular file in the repository", reply.error().message() );
    }
    EXPECT_FALSE( fs::exists( m_dir / "copy" ) );
    EXPECT_EQ( "", RemoteClaim() );

    // The FIFO is still in place for these requests. Listing its folder and looking for changes
    // both come across it and must succeed, and the check-out of another item shows that the
    // workspace is not held up.
    zvr::ListItemsRequest list;
    list.set_folder_id( "boards" );
    EXPECT_ZVR_OK( Call( list ) );
    EXPECT_ZVR_OK( ListChanges( m_work.string() ) );
    EXPECT_ZVR_OK( Call( MakeCheckout( NOTES, "", false ) ) );
}

} // namespace
} // namespace zvr_git_test
