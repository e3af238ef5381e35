// Filling a library copy through a staging folder: what the fill leaves on
// disk, the names it refuses, the sweep of leftovers, cancellation, fill
// functions that fail or raise, two fills of one copy in two threads or two
// processes, a filling process killed midway, and the bounded join of fills
// left running at shutdown.

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include <sys/file.h>

#include "common/git/vegit_handles.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/libraries/zvr_library_fill.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "plugins/zvr/server/zvr_types.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
using namespace std::chrono_literals;
namespace ws = veapi::workspace;

// Upper bound for waits that should normally end much sooner, so reaching it counts as a failure.
// It must stay longer than the time a fill waits on a held lock, because the busy test expects its
// answer within this limit.
constexpr auto LONG_WAIT = 20s;


// Where a fill function holds still until the test lets it go.
class GATE
{
public:
    // Called by the fill function once it runs.
    void Enter()
    {
        // The flag changes under the same mutex that WaitEntered checks it with. Without that, a
        // waiter could read false, miss the notification and sleep until its timeout.
        std::lock_guard guard( m_mutex );
        m_entered = true;
        m_condition.notify_all();
    }

    // Blocks the fill function until the test opens the gate.
    void Pass()
    {
        std::unique_lock guard( m_mutex );
        // The predicate covers spurious wake-ups and a gate opened early. If Open ran before Pass,
        // the wait returns at once, which the join test relies on for its prompt fill.
        m_condition.wait( guard, [&] { return m_open; } );
    }

    // Opening is one-way, since nothing sets m_open back to false. TearDown can therefore open a
    // gate again after a test has already opened it.
    void Open()
    {
        std::lock_guard guard( m_mutex );
        m_open = true;
        m_condition.notify_all();
    }

    // Returns false if the fill function has not arrived within LONG_WAIT. Callers assert on the
    // result, because the steps after it make sense only while the function is running.
    bool WaitEntered()
    {
        std::unique_lock guard( m_mutex );
        return m_condition.wait_for( guard, LONG_WAIT, [&] { return m_entered; } );
    }

private:
    std::mutex              m_mutex;
    std::condition_variable m_condition;
    // Arrival and release are separate flags, so a test can know that the function is running and
    // still keep it held.
    bool                    m_entered = false;
    bool                    m_open = false;
};


// One request's fill, run on a thread of its own with a cancellation flag of
// its own, as a request worker runs it.
class REQUEST
{
public:
    // Has to be spelled out, because the deleted copy constructor below suppresses the implicit
    // default constructor.
    REQUEST() = default;

    // A test that stops early must not wait for ever on a fill it left
    // running: the request gives up as a cancelled one does.
    ~REQUEST() { Cancel(); }

    // A copy would share the cancellation flag, and its destructor would cancel the fill of the
    // request that is still in use.
    REQUEST( const REQUEST& ) = delete;
    REQUEST& operator=( const REQUEST& ) = delete;

    // Call it once per request: the flag is never reset, so a second start after Cancel would
    // begin already cancelled. Locals that aFill captures by reference must be declared before the
    // request, so that they outlive the worker.
    void Start( const fs::path& aCopy, ZVR_LIBRARY_FILL aFill )
    {
        // The async policy forces a real thread instead of a deferred call. A future from
        // std::async blocks in its destructor until the task ends, which is why the destructor
        // cancels first: its body runs before m_result is destroyed.
        m_result = std::async( std::launch::async,
                               [cancel = m_cancel, aCopy, fill = std::move( aFill )]() mutable {
                                   // ZvrFillLibraryCopy takes no flag as an argument and finds it
                                   // through the thread's current request, so the scope must be in
                                   // place before the call and last until it returns.
                                   ZVR_CANCEL_SCOPE scope( cancel );
                                   return ZvrFillLibraryCopy( aCopy, std::move( fill ) );
                               } );
    }

    // Only sets the flag and does not wait. Tests call Answer afterwards to see how the fill
    // reacted.
    void Cancel() { m_cancel->store( true ); }

    // A poll that does not block. It is valid only between Start and Answer, since before the
    // first and after the second the future has no state to wait on.
    bool Ended() { return m_result.wait_for( 0s ) == std::future_status::ready; }

    // The answer; fails the test when the fill does not end.
    ws::WorkspaceError Answer()
    {
        // The bounded wait keeps a hanging fill from blocking right here. After a successful wait,
        // get empties the future, so Answer can be called once per Start.
        if( m_result.wait_for( LONG_WAIT ) != std::future_status::ready )
        {
            // A fatal ASSERT works only in functions that return void, so the failure is recorded
            // and a default answer is returned for the caller's own checks.
            ADD_FAILURE() << "the fill did not end";
            return ws::WorkspaceError();
        }

        return m_result.get();
    }

    // Lets a fill function cancel its own request from inside, at a moment the test could not hit
    // reliably from its own thread.
    const std::shared_ptr<std::atomic<bool>>& CancelFlag() const { return m_cancel; }

private:
    // Shared rather than held by value, because a fill function can go on running and reading the
    // flag after its request has answered and been destroyed.
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>( false );
    std::future<ws::WorkspaceError>    m_result;
};


// A fill function that writes the files and succeeds.
ZVR_LIBRARY_FILL Writes( std::map<std::string, std::string> aFiles )
{
    // The map is captured by value, since the function runs on another thread and may be called
    // after the argument has gone. Paths may name subfolders, as "symbols/b.ostrel_sym" does;
    // WriteFile is relied on to create them.
    return [aFiles]( const fs::path& aFolder ) {
        for( const auto& [path, content] : aFiles )
            WriteFile( aFolder / path, content );

        return ZvrOk();
    };
}


// A fill function that runs until its request is cancelled, then waits at
// the gate before it answers as a cancelled clone does.
ZVR_LIBRARY_FILL RunsUntilCancelled( std::shared_ptr<GATE> aGate )
{
    // The gate is captured as a shared pointer because this function outlives the call that
    // started it: the request answers as cancelled while the function is still held.
    return [aGate]( const fs::path& aFolder ) {
        WriteFile( aFolder / "partial.txt", "partial" );
        aGate->Enter();

        // Polls the request's flag through the thread's context, so the loop ends only if that
        // context was carried over to the fill's own thread.
        while( !ZvrCurrentRequestCancelled() )
            std::this_thread::sleep_for( 2ms );

        // The second stop lets a test look at the disk after the cancelled answer arrived but
        // before the fill cleans up.
        aGate->Pass();
        return ZvrCancelledError();
    };
}


// The staging folders beside a copy.
std::vector<std::string> StagingIn( const fs::path& aParent )
{
    std::vector<std::string> found;

    for( const std::string& name : NamesIn( aParent ) )
    {
        // Looser than the real naming rule on purpose: it checks neither the digits nor the copy's
        // name, so a leftover of a neighbouring copy or with an odd number is reported too.
        if( name.find( ".ostrel-zvr-" ) != std::string::npos && name.ends_with( ".staging" ) )
            found.push_back( name );
    }

    return found;
}


// Fixture that gives the test's own thread an uncancelled request context and a temporary folder.
// Gates made through NewGate are opened and parked fills joined before the members are destroyed,
// so no fill should still be writing when m_dir goes.
class LIBRARY_FILL : public ::testing::Test
{
protected:
    LIBRARY_FILL() :
            m_scope( m_cancel )
    {
    }

    // Every gate opens at the end, so that no fill stays parked past its test.
    void TearDown() override
    {
        // Gates must open before the join below, or a fill still held at one would use up the
        // whole limit and be counted as left over.
        for( const std::shared_ptr<GATE>& gate : m_gates )
            gate->Open();

        // The join returns how many fills were still running when the time was up, so anything but
        // zero means a fill outlived its test.
        EXPECT_EQ( ZvrJoinLibraryCopyThreadsWithin( LONG_WAIT ), 0u );
    }

    std::shared_ptr<GATE> NewGate()
    {
        // The fixture keeps its own reference, so the gate can still be opened in TearDown after
        // the test's local pointer is gone.
        m_gates.push_back( std::make_shared<GATE>() );
        return m_gates.back();
    }

    // A fill on the test's own thread, whose request is never cancelled.
    ws::WorkspaceError Fill( const fs::path& aCopy, ZVR_LIBRARY_FILL aFill )
    {
        return ZvrFillLibraryCopy( aCopy, std::move( aFill ) );
    }

    // Nothing creates "libs" up front, so a fill of this path has to create the parent too. The
    // extra level also keeps helper files placed in m_dir, such as ready markers, out of listings
    // of the copy's parent.
    fs::path Copy() const { return m_dir / "libs" / "team"; }

    TEMP_DIR                           m_dir;
    // Must stay declared before m_scope: members are initialised in declaration order, and the
    // scope is constructed from this flag.
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>( false );
    ZVR_CANCEL_SCOPE                   m_scope;
    std::vector<std::shared_ptr<GATE>> m_gates;
};


TEST_F( LIBRARY_FILL, FillsAnAbsentCopyAndLeavesOnlyItsLockBeside )
{
    // The progress object and its scope are set up before the fill starts, so that the fill
    // function can later compare what it sees on its own thread with this very object.
    auto               progress = std::make_shared<ZVR_REQUEST_PROGRESS>( nullptr, "ws", "fill" );
    ZVR_PROGRESS_SCOPE progressScope( progress );

    fs::path                 given;
    // Starts with a dummy entry, so the check for an empty folder cannot pass merely because the
    // fill function never ran.
    std::vector<std::string> namesWhenGiven{ "not read" };
    bool                     sawRequestContext = false;
    std::thread::id          fillThread;
    const std::thread::id    requestThread = std::this_thread::get_id();

    ws::WorkspaceError answer = Fill( Copy(), [&]( const fs::path& aFolder ) {
        given = aFolder;
        namesWhenGiven = NamesIn( aFolder );
        fillThread = std::this_thread::get_id();
        // Compares pointers, not values: the fill thread must see the request's own flag and
        // progress object, since a copy of the flag would never notice a later cancellation.
        sawRequestContext = ZvrCurrentRequestCancelToken() == m_cancel
                            && ZvrCurrentRequestProgress() == progress;
        return Writes( { { "a.txt", "A" }, { "symbols/b.ostrel_sym", "B" } } )( aFolder );
    } );

    ASSERT_ZVR_OK( answer );
    EXPECT_EQ( ReadFile( Copy() / "a.txt" ), "A" );
    EXPECT_EQ( ReadFile( Copy() / "symbols" / "b.ostrel_sym" ), "B" );

    // The fill was handed an empty folder "copy" in a staging folder beside
    // the copy, on a thread of its own that saw the request's context.
    EXPECT_EQ( given.filename(), "copy" );
    // Staging beside the copy keeps both under one parent folder, where moving the finished folder
    // into place can be a rename.
    EXPECT_EQ( given.parent_path().parent_path(), Copy().parent_path() );
    EXPECT_TRUE( std::regex_match( given.parent_path().filename().string(),
                                   std::regex( R"(team\.ostrel-zvr-[0-9a-f]{16}\.staging)" ) ) )
            << given;
    EXPECT_TRUE( namesWhenGiven.empty() );
    EXPECT_NE( fillThread, requestThread );
    EXPECT_TRUE( sawRequestContext );

    // The whole listing is compared, so a staging folder left behind would fail the test. Only the
    // copy and the folder for locks may remain.
    EXPECT_EQ( NamesIn( Copy().parent_path() ), ( std::vector<std::string>{ ".ostrel", "team" } ) );
    EXPECT_EQ( NamesIn( Copy().parent_path() / ".ostrel" ),
               std::vector<std::string>{ "team.ostrel-zvr.lock" } );
}


TEST_F( LIBRARY_FILL, SpellingsOfOnePathFillOneCopy )
{
    // Each tail names the folder "team" once trailing slashes and dots are dropped. Read
    // literally, the last component would be empty or a dot, which is no usable name for a copy.
    for( const char* tail : { "team/", "team/.", "team/./", "team//", "team/./." } )
    {
        SCOPED_TRACE( tail );
        // Each spelling gets a fresh parent, since a copy filled by the previous one would make
        // the next fill end in a conflict.
        TEMP_DIR parent;

        ASSERT_ZVR_OK(
                Fill( parent.Path().string() + "/" + tail, Writes( { { "a.txt", "A" } } ) ) );
        EXPECT_EQ( ReadFile( parent / "team" / "a.txt" ), "A" );
        EXPECT_EQ( NamesIn( parent.Path() ), ( std::vector<std::string>{ ".ostrel", "team" } ) );
        // The lock's name must come from the cleaned path. If "team/" and "team/." led to
        // different lock files, two fills of one copy would not wait for each other.
        EXPECT_EQ( NamesIn( parent / ".ostrel" ),
                   std::vector<std::string>{ "team.ostrel-zvr.lock" } );
    }
}


TEST_F( LIBRARY_FILL, RefusesNamesThatCannotHoldACopyWithoutTouchingTheDisk )
{
    struct CASE
    {
        std::string given; // "@" stands for the test's folder
        std::string tail;  // of the message, after the path as given
    };

    const std::string cannotHold = " cannot hold a library copy";
    const std::string temporary =
            " is named like a temporary folder and cannot hold a library copy";
    const std::string reserved = " is reserved and cannot hold a library copy";

    // The first five have no usable last name: they are empty, the root, or end in a step up. The
    // one with two marks shows that the last mark decides, since the text after the first,
    // "y.ostrel-zvr-fedcba9876543210", is not 16 hex digits.
    const std::vector<CASE> cases = {
        { "/", cannotHold },
        { "", cannotHold },
        { "//.", cannotHold },
        { "@/..", cannotHold },
        { "@/team/../", cannotHold },
        { "@/team.ostrel-zvr-0123456789abcdef.staging", temporary },
        { "@/team.ostrel-zvr-0123456789abcdef.staging/.", temporary },
        { "@/x.ostrel-zvr-y.ostrel-zvr-fedcba9876543210.staging", temporary },
        { "@/.ostrel", reserved },
        { "@/.ostrel/", reserved },
    };

    for( const CASE& c : cases )
    {
        std::string given = c.given;

        // Only the leading sign is replaced, so trailing parts survive: "@/.ostrel/" becomes the
        // test's folder followed by "/.ostrel/".
        if( given.starts_with( "@" ) )
            given = m_dir.Path().string() + given.substr( 1 );

        SCOPED_TRACE( given );
        bool called = false;

        const ws::WorkspaceError answer = Fill( given, [&]( const fs::path& ) {
            called = true;
            return ZvrOk();
        } );

        EXPECT_ZVR_CODE( answer, INVALID_ARGUMENT );
        // The message quotes the path exactly as the caller gave it, trailing slash or dot
        // included, not the cleaned form used for the decision.
        EXPECT_EQ( answer.message(), given + c.tail );
        EXPECT_FALSE( called );
        // Refusal has to come before any set-up, so not even the ".ostrel" folder for locks may
        // appear.
        EXPECT_TRUE( NamesIn( m_dir.Path() ).empty() );
    }
}


TEST_F( LIBRARY_FILL, NamesThatOnlyLookLikeStagingFoldersAreFilled )
{
    // Each name breaks one part of the staging pattern: a copy name, the mark, exactly 16
    // lower-case hex digits and the ending ".staging". A looser check would refuse legitimate
    // library names.
    for( const char* name : {
                 "team.ostrel-zvr-0123456789ABCDEF.staging",  // upper-case digits
                 "team.ostrel-zvr-0123456789abcde.staging",   // 15 digits
                 "team.ostrel-zvr-0123456789abcdef0.staging", // 17 digits
                 "team.ostrel-zvr-0123456789abcdeg.staging",  // not a digit
                 ".ostrel-zvr-0123456789abcdef.staging",      // no copy name before it
                 "team.ostrel-zvr-0123456789abcdef.stage",
         } )
    {
        SCOPED_TRACE( name );
        ASSERT_ZVR_OK( Fill( m_dir / name, Writes( { { "a.txt", name } } ) ) );
        EXPECT_EQ( ReadFile( m_dir / name / "a.txt" ), name );
    }
}


TEST_F( LIBRARY_FILL, SweepRemovesOnlyMarkedStagingFoldersOfTheSameCopy )
{
    const fs::path parent = Copy().parent_path();
    const fs::path outside = m_dir / "outside";
    // The outside folder carries a marker as well, so that a sweep following a link to it would
    // find a folder that looks ready for removal.
    WriteFile( outside / ".ostrel-zvr-staging", "" );
    WriteFile( outside / "precious.txt", "keep me" );

    struct LEFTOVER
    {
        std::string name;
        std::string marker; // "file", "folder", "link" or "" for none
        bool        swept;
    };

    // Only the first entry meets every condition: this copy's name, 16 lower-case hex digits and a
    // marker that is a regular file. The others each miss one; the last has 14 zeros and an "f",
    // which makes 15 digits.
    const std::vector<LEFTOVER> leftovers = {
        { "team.ostrel-zvr-00000000000000aa.staging", "file", true },
        { "team.ostrel-zvr-00000000000000bb.staging", "", false },
        { "team.ostrel-zvr-00000000000000cc.staging", "folder", false },
        { "team.ostrel-zvr-00000000000000dd.staging", "link", false },
        { "other.ostrel-zvr-00000000000000ee.staging", "file", false },
        { "team.ostrel-zvr-00000000000000FF.staging", "file", false },
        { "team.ostrel-zvr-00000000000000f.staging", "file", false },
    };

    for( const LEFTOVER& l : leftovers )
    {
        fs::create_directories( parent / l.name / "copy" );
        // Content inside "copy" means that a swept folder must be removed with everything in it;
        // removing an empty folder would not be enough.
        WriteFile( parent / l.name / "copy" / "half.txt", "half" );
        const fs::path marker = parent / l.name / ".ostrel-zvr-staging";

        if( l.marker == "file" )
            WriteFile( marker, "" );
        else if( l.marker == "folder" )
            fs::create_directory( marker );
        else if( l.marker == "link" )
            fs::create_symlink( outside / ".ostrel-zvr-staging", marker );
    }

    // A marked leftover whose clone holds a link out of it, and a link with a
    // staging name to a folder that looks like a staging folder.
    const std::string withLink = "team.ostrel-zvr-0000000000000011.staging";
    WriteFile( parent / withLink / ".ostrel-zvr-staging", "" );
    fs::create_directories( parent / withLink / "copy" );
    fs::create_directory_symlink( outside, parent / withLink / "copy" / "escape" );
    // This link passes the name check, and its target holds a marker file. Only looking at the
    // entry itself, without following it, shows that it is not a staging folder.
    fs::create_directory_symlink( outside, parent / "team.ostrel-zvr-0000000000000022.staging" );

    ASSERT_ZVR_OK( Fill( Copy(), Writes( { { "a.txt", "A" } } ) ) );

    for( const LEFTOVER& l : leftovers )
    {
        SCOPED_TRACE( l.name );
        EXPECT_EQ( fs::exists( parent / l.name ), !l.swept );
    }

    // Uses symlink_status because a plain exists follows links and would report a dangling link as
    // absent.
    EXPECT_FALSE( fs::exists( fs::symlink_status( parent / withLink ) ) );
    EXPECT_TRUE( fs::is_symlink( parent / "team.ostrel-zvr-0000000000000022.staging" ) );
    // The swept leftover held a link to this folder, so the file survives only if removal deletes
    // the link itself and does not descend through it.
    EXPECT_EQ( ReadFile( outside / "precious.txt" ), "keep me" );
    EXPECT_TRUE( fs::is_regular_file( outside / ".ostrel-zvr-staging" ) );
    EXPECT_EQ( ReadFile( Copy() / "a.txt" ), "A" );
}


TEST_F( LIBRARY_FILL, AFillErrorComesBackUnchangedAndTheStagingGoes )
{
    ws::WorkspaceError refusal = ZvrError( ws::NOT_FOUND, "No such library" );
    // Sets a second field besides code and message, so the comparison below also catches a fill
    // that rebuilds the error from those two.
    refusal.set_detail( "at the server" );

    const ws::WorkspaceError answer = Fill( Copy(), [&]( const fs::path& aFolder ) {
        WriteFile( aFolder / "half.txt", "half" );
        return refusal;
    } );

    EXPECT_ZVR_CODE( answer, NOT_FOUND );
    // Comparing the serialized form covers every field that is set, including the detail, without
    // naming each one.
    EXPECT_EQ( answer.SerializeAsString(), refusal.SerializeAsString() );
    EXPECT_FALSE( fs::exists( Copy() ) );
    EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );
}


TEST_F( LIBRARY_FILL, AFillExceptionIsRaisedAgainAfterTheStagingIsRemoved )
{
    // A local type not derived from std::exception. It can be caught below only if the original
    // exception is carried across from the fill's thread, not replaced by a general error.
    struct LIBRARY_FAULT
    {
        int id;
    };

    try
    {
        Fill( Copy(), [&]( const fs::path& aFolder ) -> ws::WorkspaceError {
            WriteFile( aFolder / "half.txt", "half" );
            throw LIBRARY_FAULT{ 42 };
        } );
        ADD_FAILURE() << "the exception did not come back";
    }
    catch( const LIBRARY_FAULT& fault )
    {
        EXPECT_EQ( fault.id, 42 );
        // Checked inside the handler, so the staging folder must already be gone when the
        // exception reaches the caller, not at some later time.
        EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );
    }

    EXPECT_FALSE( fs::exists( Copy() ) );

    // The copy's lock went with the failed fill.
    REQUEST next;
    // Runs as a separate request because Answer has a time limit: a lock still held would show up
    // as a failure here instead of blocking the test's own thread.
    next.Start( Copy(), Writes( { { "a.txt", "A" } } ) );
    EXPECT_ZVR_OK( next.Answer() );
}


TEST_F( LIBRARY_FILL, StagingRemovalNeverFollowsALinkOutOfTheStaging )
{
    const fs::path outside = m_dir / "outside";
    WriteFile( outside / "precious.txt", "keep me" );
    // The subfolder is named "copy" like the one in a staging folder. When the staging folder is
    // replaced by a link to outside, a removal by path of "copy" inside it would hit this file.
    WriteFile( outside / "copy" / "precious.txt", "keep me too" );

    struct CASE
    {
        const char*                                   name;
        std::function<void( const fs::path& folder )> prank;
    };

    const std::vector<CASE> cases = {
        { "a link inside the clone",
          [&]( const fs::path& aFolder ) {
              fs::create_directory_symlink( outside, aFolder / "escape" );
              fs::create_symlink( outside / "precious.txt", aFolder / "file-link" );
          } },
        { "the clone folder replaced by a link",
          [&]( const fs::path& aFolder ) {
              // A plain remove is enough because the folder is still empty when the fill function
              // receives it. The link then takes its exact path.
              fs::remove( aFolder );
              fs::create_directory_symlink( outside, aFolder );
          } },
        { "the staging folder replaced by a link",
          [&]( const fs::path& aFolder ) {
              const fs::path staging = aFolder.parent_path();
              // Takes away the marker and the clone folder too, so cleanup finds a link where it
              // created a folder and must remove just that link.
              fs::remove_all( staging );
              fs::create_directory_symlink( outside, staging );
          } },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );

        // Each prank runs once with a returned error and once with an exception, since cleanup
        // must hold on both ways out of a failed fill.
        for( bool raise : { false, true } )
        {
            const auto prank = [&]( const fs::path& aFolder ) -> ws::WorkspaceError {
                c.prank( aFolder );

                if( raise )
                    throw std::runtime_error( "prank" );

                return ZvrError( ws::NOT_FOUND, "No such library" );
            };

            if( raise )
                EXPECT_THROW( Fill( Copy(), prank ), std::runtime_error );
            else
                EXPECT_ZVR_CODE( Fill( Copy(), prank ), NOT_FOUND );

            EXPECT_EQ( ReadFile( outside / "precious.txt" ), "keep me" );
            EXPECT_EQ( ReadFile( outside / "copy" / "precious.txt" ), "keep me too" );
            EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );
            // The path is reused by the next round, so nothing may be left there, not even a
            // dangling link, which is why the link's own status is read.
            EXPECT_FALSE( fs::exists( fs::symlink_status( Copy() ) ) );
        }
    }
}


TEST_F( LIBRARY_FILL, AnEmptyFolderAtThePathTakesTheFillWithItsPermissions )
{
    fs::create_directories( Copy() );
    // 0550 has no write bit, even for the owner. It makes the final permissions distinguishable
    // and shows that an existing empty folder need not be writable itself.
    fs::permissions( Copy(), fs::perms( 0550 ), fs::perm_options::replace );
    unsigned bitsWhileFilling = 0;

    ASSERT_ZVR_OK( Fill( Copy(), [&]( const fs::path& aFolder ) {
        bitsWhileFilling = PermissionBits( aFolder );
        return Writes( { { "a.txt", "A" } } )( aFolder );
    } ) );

    // While filling, the owner has to be able to write. Giving the staging folder 0550 from the
    // start would make an ordinary user's writes fail, so the old permissions may be applied only
    // after the fill function is done.
    EXPECT_EQ( bitsWhileFilling, 0750u );
    EXPECT_EQ( PermissionBits( Copy() ), 0550u );
    EXPECT_EQ( ReadFile( Copy() / "a.txt" ), "A" );
    EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );
    // Gives the write bit back, because deleting a.txt when the temporary folder is cleaned up
    // needs write permission on the folder that holds it.
    fs::permissions( Copy(), fs::perms( 0750 ), fs::perm_options::replace );
}


TEST_F( LIBRARY_FILL, WhatIsAtThePathStaysUnlessItIsAnEmptyFolder )
{
    struct CASE
    {
        const char*                                 name;
        std::function<void( const fs::path& copy )> make;
        std::string                                 reason;
    };

    const std::vector<CASE> cases = {
        { "a folder with a file",
          []( const fs::path& aCopy ) { WriteFile( aCopy / "mine.txt", "mine" ); },
          "Directory not empty" },
        { "a file", []( const fs::path& aCopy ) { WriteFile( aCopy, "mine" ); },
          "Not a directory" },
        { "a link to an empty folder",
          []( const fs::path& aCopy ) {
              // The link's target is relative and so resolves beside the copy. Although the folder
              // it leads to is empty, the link itself is not a folder and must not be replaced.
              fs::create_directories( aCopy.parent_path() / "elsewhere" );
              fs::create_directory_symlink( "elsewhere", aCopy );
          },
          "Not a directory" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        TEMP_DIR       parent;
        const fs::path copy = parent / "team";
        c.make( copy );
        // Taken before the fill so the comparison covers names and contents alike, including the
        // folder behind the link.
        const auto before = Snapshot( parent.Path() );
        bool       called = false;

        const ws::WorkspaceError answer = Fill( copy, [&]( const fs::path& aFolder ) {
            called = true;
            return Writes( { { "a.txt", "A" } } )( aFolder );
        } );

        EXPECT_ZVR_CODE( answer, CONFLICT );
        EXPECT_EQ( answer.message(),
                   copy.string() + " changed while the copy was made: " + c.reason );
        // The fill function does run: the conflict is found when the finished folder is moved into
        // place, not by a check up front.
        EXPECT_TRUE( called );
        auto after = Snapshot( parent.Path() );
        // The folder for locks is the one lasting trace a fill may leave, so its entries are
        // dropped before comparing. Anything else new, such as a staging folder, still fails the
        // test.
        std::erase_if( after, [&]( const auto& entry ) {
            return entry.first.starts_with( ( parent / ".ostrel" ).string() );
        } );
        EXPECT_EQ( after, before );
    }
}


TEST_F( LIBRARY_FILL, FailuresToSetUpNameWhatFailed )
{
    const fs::path file = m_dir / "file";
    WriteFile( file, "not a folder" );
    // A link to itself cannot be resolved, which gives a failure in reading the copy's path that
    // does not depend on permissions.
    fs::create_symlink( "loop", m_dir / "loop" );
    // A folder sits where the lock file belongs, so the lock cannot be taken, however long the
    // fill would wait.
    fs::create_directories( m_dir / ".ostrel" / "locked.ostrel-zvr.lock" );

    struct CASE
    {
        fs::path    copy;
        std::string message;
    };

    // The three cases stop at successive kinds of set-up step: creating the folder for locks below
    // a regular file, reading the path itself, and taking the lock. Each message must name the
    // path that failed.
    const std::vector<CASE> cases = {
        { file / "team", "Cannot create " + ( file / ".ostrel" ).string() + ": Not a directory" },
        { m_dir / "loop",
          "Cannot read " + ( m_dir / "loop" ).string() + ": Too many levels of symbolic links" },
        { m_dir / "locked",
          "Cannot lock " + ( m_dir / ".ostrel" / "locked.ostrel-zvr.lock" ).string() },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.copy );
        bool called = false;

        const ws::WorkspaceError answer = Fill( c.copy, [&]( const fs::path& ) {
            called = true;
            return ZvrOk();
        } );

        EXPECT_ZVR_CODE( answer, INTERNAL_ERROR );
        EXPECT_EQ( answer.message(), c.message );
        EXPECT_FALSE( called );
    }

    EXPECT_TRUE( StagingIn( m_dir.Path() ).empty() );
    EXPECT_FALSE( fs::exists( m_dir / "locked" ) );
}


TEST_F( LIBRARY_FILL, CancellationWhileTheFillRunsAnswersAtOnceAndTheStagingGoesLater )
{
    // Once with nothing else after the copy, once with a new fill of the
    // copy waiting for the abandoned one.
    for( bool nextWaits : { false, true } )
    {
        SCOPED_TRACE( nextWaits ? "a new fill waits" : "nothing else" );
        TEMP_DIR       parent;
        const fs::path copy = parent / "team";
        auto           gate = NewGate();
        REQUEST        first;
        first.Start( copy, RunsUntilCancelled( gate ) );
        // Cancelling before the function has started would test another path, where the fill gives
        // up without ever calling it.
        ASSERT_TRUE( gate->WaitEntered() );

        first.Cancel();
        const ws::WorkspaceError answer = first.Answer();

        // The answer came while the fill function was still held at its gate.
        EXPECT_ZVR_CODE( answer, CANCELLED );
        EXPECT_EQ( answer.message(), "Cancelled" );
        // The folder has to stay while the function may still write into it. Removing it on the
        // request's thread would pull it away from under the running function.
        EXPECT_EQ( StagingIn( parent.Path() ).size(), 1u );
        EXPECT_FALSE( fs::exists( copy ) );

        if( !nextWaits )
        {
            // The abandoned fill removes its own staging folder once its fill
            // function returns, and frees the copy.
            gate->Open();
            // The request has already answered, so nothing signals the end of the abandoned fill
            // and the disk has to be polled.
            EXPECT_TRUE( WaitUntil( [&] { return StagingIn( parent.Path() ).empty(); } ) );
            EXPECT_ZVR_OK( Fill( copy, Writes( { { "a.txt", "A" } } ) ) );
            continue;
        }

        std::vector<std::string> stagingSeen{ "not read" };
        REQUEST                  next;
        next.Start( copy, [&]( const fs::path& aFolder ) {
            // Listed from inside the new fill, at a point where the abandoned fill must have
            // finished its cleanup and released the copy.
            stagingSeen = StagingIn( parent.Path() );
            return Writes( { { "a.txt", "A" } } )( aFolder );
        } );
        // Gives the second fill time to go ahead wrongly. A slow machine cannot break the check
        // that follows, because a correct fill cannot end before the gate opens.
        std::this_thread::sleep_for( 150ms );
        EXPECT_FALSE( next.Ended() );

        gate->Open();
        EXPECT_ZVR_OK( next.Answer() );
        EXPECT_EQ( stagingSeen.size(), 1u ) << "only its own staging folder";
        EXPECT_EQ( ReadFile( copy / "a.txt" ), "A" );
        EXPECT_TRUE( StagingIn( parent.Path() ).empty() );
        EXPECT_FALSE( fs::exists( copy / "partial.txt" ) );
    }
}


TEST_F( LIBRARY_FILL, AFillThatSucceedsForACancelledRequestMovesNothing )
{
    REQUEST request;
    auto    cancel = request.CancelFlag();

    request.Start( Copy(), [cancel]( const fs::path& aFolder ) {
        WriteFile( aFolder / "a.txt", "A" );
        // Sets the flag after the work is done but before success is returned. The fill must
        // therefore look at the flag again before it moves the folder, and not rely on the
        // function's result alone.
        cancel->store( true );
        return ZvrOk();
    } );

    EXPECT_ZVR_CODE( request.Answer(), CANCELLED );
    EXPECT_FALSE( fs::exists( Copy() ) );
    // Polled, because a cancelled request may answer before the fill's thread has removed the
    // staging folder.
    EXPECT_TRUE( WaitUntil( [&] { return StagingIn( Copy().parent_path() ).empty(); } ) );
}


TEST_F( LIBRARY_FILL, CancellationWhileAnotherHolderHasTheLockAnswersCancelledWithoutFilling )
{
    const fs::path lockFile = Copy().parent_path() / ".ostrel" / "team.ostrel-zvr.lock";
    // The holder locks the file before any fill has run, so the folder that a fill would otherwise
    // create must exist already.
    fs::create_directories( lockFile.parent_path() );

    for( bool otherProcess : { false, true } )
    {
        SCOPED_TRACE( otherProcess ? "another process" : "this process" );
        std::unique_ptr<CHILD_PROCESS> holder;
        std::unique_ptr<ZVR_FILE_LOCK> ownLock;

        if( otherProcess )
        {
            const fs::path ready = m_dir / "ready";
            holder = std::make_unique<CHILD_PROCESS>(
                    std::vector<std::string>{ HelperPath(), "flock", lockFile.string(),
                                              ready.string() },
                    std::map<std::string, std::optional<std::string>>{}, true );
            // Without this wait, the request could take the lock before the child does, and the
            // fill would simply succeed.
            ASSERT_TRUE( WaitUntil( [&] { return fs::exists( ready ); } ) );
        }
        else
        {
            // Declared inside the loop, so it is released at the end of this round, before the
            // next round's child asks for the same lock.
            ownLock = std::make_unique<ZVR_FILE_LOCK>( lockFile, false );
            ASSERT_TRUE( ownLock->Locked() );
        }

        bool    called = false;
        REQUEST request;
        request.Start( Copy(), [&]( const fs::path& ) {
            called = true;
            return ZvrOk();
        } );
        std::this_thread::sleep_for( 120ms );
        // Shows that the request is really waiting on the lock when it is cancelled, so the answer
        // below comes out of that wait.
        EXPECT_FALSE( request.Ended() );

        request.Cancel();
        EXPECT_ZVR_CODE( request.Answer(), CANCELLED );
        EXPECT_FALSE( called );
        EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );

        if( holder )
        {
            // The child keeps the lock until its standard input closes. It is let go only after
            // the checks, so the cancelled answer cannot come from a lock that became free.
            holder->CloseStdin();
            EXPECT_EQ( holder->Wait( LONG_WAIT ), 0 );
        }
    }
}


TEST_F( LIBRARY_FILL, AHolderThatNeverLetsGoOfTheLockMakesTheFillAnswerBusy )
{
    const fs::path lockFile = Copy().parent_path() / ".ostrel" / "team.ostrel-zvr.lock";
    fs::create_directories( lockFile.parent_path() );
    const fs::path ready = m_dir / "ready";
    CHILD_PROCESS  holder( { HelperPath(), "flock", lockFile.string(), ready.string() }, {}, true );
    ASSERT_TRUE( WaitUntil( [&] { return fs::exists( ready ); } ) );

    bool    called = false;
    REQUEST request;
    request.Start( Copy(), [&]( const fs::path& ) {
        called = true;
        return ZvrOk();
    } );

    // No cancellation is involved here: the fill must give up by itself while the child still
    // holds the lock, and Answer fails the test if that takes longer than LONG_WAIT.
    const ws::WorkspaceError answer = request.Answer();
    EXPECT_ZVR_CODE( answer, BUSY );
    EXPECT_EQ( answer.message(),
               "Another Ostrel is filling " + Copy().string() + "; try again in a moment" );
    EXPECT_FALSE( called );
    EXPECT_FALSE( fs::exists( Copy() ) );
    EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );

    holder.CloseStdin();
    EXPECT_EQ( holder.Wait( LONG_WAIT ), 0 );
}


TEST_F( LIBRARY_FILL, ASecondFillInAnotherThreadWaitsThenEndsWithConflictLeavingTheFirstCopy )
{
    auto    gate = NewGate();
    REQUEST first;
    first.Start( Copy(), [gate]( const fs::path& aFolder ) {
        WriteFile( aFolder / "owner.txt", "first" );
        gate->Enter();
        gate->Pass();
        return ZvrOk();
    } );
    // The first fill must be inside its function, and so hold the copy, before the second starts.
    // Otherwise either of them could win.
    ASSERT_TRUE( gate->WaitEntered() );

    std::string ownerSeen = "not read";
    REQUEST     second;
    second.Start( Copy(), [&]( const fs::path& aFolder ) {
        // Reads the final path, not the staging folder. It yields "first" only if the first copy
        // was moved into place before this function was called.
        ownerSeen = ReadFile( Copy() / "owner.txt" );
        return Writes( { { "owner.txt", "second" } } )( aFolder );
    } );
    std::this_thread::sleep_for( 150ms );
    EXPECT_FALSE( second.Ended() );

    gate->Open();
    EXPECT_ZVR_OK( first.Answer() );
    const ws::WorkspaceError answer = second.Answer();

    // Waiting its turn does not entitle the second fill to replace the result: its own function
    // succeeds, but the copy is no longer empty when it tries to move in.
    EXPECT_ZVR_CODE( answer, CONFLICT );
    EXPECT_EQ( answer.message(),
               Copy().string() + " changed while the copy was made: Directory not empty" );
    EXPECT_EQ( ownerSeen, "first" ) << "the second fill ran only after the first was in place";
    EXPECT_EQ( ReadFile( Copy() / "owner.txt" ), "first" );
    EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );
}


// Adds a helper program that fills the same copy from another process, so the lock, the sweep and
// the shutdown are tested where no memory is shared. The two sides meet only through files, pipes
// and signals.
class LIBRARY_FILL_PROCESS : public LIBRARY_FILL
{
protected:
    // The child filling the copy with "owner.txt" = "child", held once its
    // files are written until its standard input closes.
    std::unique_ptr<CHILD_PROCESS> StartHoldingChild()
    {
        const fs::path ready = m_dir / "child-ready";
        auto           child = std::make_unique<CHILD_PROCESS>(
                std::vector<std::string>{ OSTREL_FILL_CHILD_BINARY, "hold", Copy().string(),
                                                    ready.string(), "child" },
                std::map<std::string, std::optional<std::string>>{}, true );

        // Also stops when the child has died, so a crash at start is reported with its error
        // output at once instead of after the full wait.
        EXPECT_TRUE( WaitUntil( [&] { return fs::exists( ready ) || !child->Running(); } ) );
        EXPECT_TRUE( child->Running() ) << child->Stderr();
        return child;
    }
};


TEST_F( LIBRARY_FILL_PROCESS, ASecondFillInAnotherProcessWaitsThenEndsWithConflict )
{
    auto child = StartHoldingChild();

    std::string ownerSeen = "not read";
    REQUEST     second;
    second.Start( Copy(), [&]( const fs::path& aFolder ) {
        ownerSeen = ReadFile( Copy() / "owner.txt" );
        return Writes( { { "owner.txt", "test" } } )( aFolder );
    } );
    std::this_thread::sleep_for( 150ms );
    EXPECT_FALSE( second.Ended() );

    child->CloseStdin();
    EXPECT_EQ( child->Wait( LONG_WAIT ), 0 ) << child->Stderr();
    // The child prints the code, a space and the message, and success has an empty message. That
    // explains the blank before the line break; a cancelled fill prints "CANCELLED Cancelled".
    EXPECT_EQ( child->Stdout(), "OK \n" );

    const ws::WorkspaceError answer = second.Answer();
    EXPECT_ZVR_CODE( answer, CONFLICT );
    EXPECT_EQ( answer.message(),
               Copy().string() + " changed while the copy was made: Directory not empty" );
    EXPECT_EQ( ownerSeen, "child" );
    EXPECT_EQ( ReadFile( Copy() / "owner.txt" ), "child" );
    EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );
}


TEST_F( LIBRARY_FILL_PROCESS, AFillKilledMidwayIsSweptByTheNextFill )
{
    auto                           child = StartHoldingChild();
    const std::vector<std::string> left = StagingIn( Copy().parent_path() );
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ( left.size(), 1u );
    EXPECT_EQ( ReadFile( Copy().parent_path() / left[0] / "copy" / "owner.txt" ), "child" );

    // SIGKILL cannot be caught, so the child has no chance to clean up: its staging folder stays,
    // while the system closes its files and thereby drops its lock.
    child->Signal( SIGKILL );
    EXPECT_EQ( child->Wait( LONG_WAIT ), -1 );
    EXPECT_EQ( child->TermSignal(), SIGKILL );

    std::vector<std::string> stagingSeen{ "not read" };
    ASSERT_ZVR_OK( Fill( Copy(), [&]( const fs::path& aFolder ) {
        stagingSeen = StagingIn( Copy().parent_path() );
        return Writes( { { "owner.txt", "test" } } )( aFolder );
    } ) );

    EXPECT_EQ( stagingSeen.size(), 1u ) << "the killed fill's staging folder went first";
    // The one folder seen must be the new fill's own. Checking the number alone would also pass if
    // the old folder had been reused.
    EXPECT_NE( stagingSeen.at( 0 ), left[0] );
    EXPECT_EQ( NamesIn( Copy() ), std::vector<std::string>{ "owner.txt" } );
    EXPECT_EQ( ReadFile( Copy() / "owner.txt" ), "test" );
    EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );
}


TEST_F( LIBRARY_FILL, TheJoinOfParkedFillsLeavesAFillThatIgnoresCancellationBehind )
{
    // One abandoned fill ends as soon as it sees the cancellation; the other
    // ignores it and holds still at its gate.
    const fs::path prompt = m_dir / "prompt";
    const fs::path stuck = m_dir / "stuck";
    auto           promptGate = NewGate();
    auto           stuckGate = NewGate();
    // Opened in advance, so this fill is held by nothing but the wait for its cancellation.
    promptGate->Open();

    REQUEST promptRequest;
    promptRequest.Start( prompt, RunsUntilCancelled( promptGate ) );
    REQUEST stuckRequest;
    stuckRequest.Start( stuck, [stuckGate]( const fs::path& aFolder ) {
        WriteFile( aFolder / "partial.txt", "partial" );
        stuckGate->Enter();
        stuckGate->Pass();
        return ZvrOk();
    } );
    ASSERT_TRUE( promptGate->WaitEntered() );
    // Both functions must be running before the cancellations below. A request cancelled earlier
    // might never start its function, and the join would then have nothing to count.
    ASSERT_TRUE( stuckGate->WaitEntered() );

    promptRequest.Cancel();
    stuckRequest.Cancel();
    EXPECT_ZVR_CODE( promptRequest.Answer(), CANCELLED );
    EXPECT_ZVR_CODE( stuckRequest.Answer(), CANCELLED );

    ::testing::internal::CaptureStderr();
    // Returns after at most about this long. The prompt fill has time to finish, while the stuck
    // one waits at a gate that opens only later, so exactly one is left.
    const size_t      left = ZvrJoinLibraryCopyThreadsWithin( 300ms );
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ( left, 1u );
    EXPECT_NE( said.find( "1 library-copy fill(s) still running after 300 ms were left behind" ),
               std::string::npos )
            << said;
    EXPECT_EQ( StagingIn( m_dir.Path() ).size(), 1u ) << "only the stuck fill's staging folder";

    // The fill left behind still cleans up once it returns, and its copy is
    // free again.
    stuckGate->Open();
    // Giving up on the join must not cut the fill off from its cleanup: its thread still removes
    // the staging folder and releases the copy once the function returns.
    EXPECT_TRUE( WaitUntil( [&] { return StagingIn( m_dir.Path() ).empty(); } ) );
    EXPECT_ZVR_OK( Fill( stuck, Writes( { { "a.txt", "A" } } ) ) );
    EXPECT_FALSE( fs::exists( stuck / "partial.txt" ) );
}


// The fill left behind still runs while the process ends: the process must
// end at the shutdown work, not go on to take down what the fill may reach.
TEST_F( LIBRARY_FILL_PROCESS, AProgramWhoseFillNeverEndsStillExitsAfterItsJoinLimit )
{
    const fs::path ready = m_dir / "child-ready";
    CHILD_PROCESS child( { OSTREL_FILL_CHILD_BINARY, "abandon", Copy().string(), ready.string() } );

    // The child spends its whole join limit waiting for the stuck fill before it exits, so that
    // time is added to the usual bound. Exit code 0 shows that it ended in order and did not
    // crash.
    EXPECT_EQ( child.Wait( LONG_WAIT + ZVR_FILL_JOIN_LIMIT ), 0 ) << child.Stderr();
    // The file shows that the child's fill function really started, so the shutdown had a running
    // fill to deal with.
    EXPECT_TRUE( fs::exists( ready ) );
    EXPECT_EQ( child.Stdout(), "CANCELLED Cancelled\n" );
    EXPECT_NE( child.Stderr().find( "1 library-copy fill(s) still running after 5000 ms were left "
                                    "behind" ),
               std::string::npos )
            << child.Stderr();

    // The staging folder that went down with the process is swept by the
    // next fill.
    EXPECT_EQ( StagingIn( Copy().parent_path() ).size(), 1u );
    ASSERT_ZVR_OK( Fill( Copy(), Writes( { { "owner.txt", "test" } } ) ) );
    EXPECT_EQ( NamesIn( Copy() ), std::vector<std::string>{ "owner.txt" } );
    // The marker written by the ended process is enough for the sweep: the next fill needs no
    // knowledge of that process to recognise its folder.
    EXPECT_TRUE( StagingIn( Copy().parent_path() ).empty() );
}

} // namespace
} // namespace zvr_git_test
