// The lock file, the whole-file reader and the atomic writer, on real files
// and with a real second process.

#include <atomic>
#include <csignal>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "folder_flush_failure.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "tests/support/test_support.h"

namespace
{

using namespace ostrel_test;
using namespace std::chrono_literals;

// Every file in the folder: the writer must leave no temporary file behind.
std::vector<std::string> namesIn( const fs::path& folder )
{
    std::vector<std::string> names;
    for( const auto& entry : fs::directory_iterator( folder ) )
        names.push_back( entry.path().filename().string() );
    // The order in which a folder is walked is not specified, so the names are sorted before the
    // tests compare them with a fixed list.
    std::sort( names.begin(), names.end() );
    return names;
}

unsigned permissionBits( const fs::path& path )
{
    struct stat st
    {};
    EXPECT_EQ( ::stat( path.c_str(), &st ), 0 );
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a regular file's 0100640 becomes 0640. If stat fails, the zeroed struct makes the answer
    // 0 besides the failed expectation.
    return st.st_mode & 07777;
}

TEST( FileLock, ExcludesAnotherHolderInThisProcess )
{
    TEMP_DIR       dir;
    const fs::path file = dir / "a.lock";

    // Held through a pointer so that the test can let go of the lock half-way by destroying the
    // object. The second argument chooses between waiting for a holder (true) and giving up at
    // once (false).
    auto first = std::make_unique<ZVR_FILE_LOCK>( file, true );
    ASSERT_TRUE( first->Locked() );
    EXPECT_FALSE( first->Busy() );

    // Both objects live in one process, so the lock must belong to the object and not to the
    // process. POSIX record locks would let this second one in.
    ZVR_FILE_LOCK second( file, false );
    EXPECT_FALSE( second.Locked() );
    EXPECT_TRUE( second.Busy() );

    // The refused second object is still alive here. It holds nothing, so destroying the first is
    // enough for the third to succeed.
    first.reset();
    ZVR_FILE_LOCK third( file, false );
    EXPECT_TRUE( third.Locked() );
    EXPECT_FALSE( third.Busy() );
    EXPECT_TRUE( fs::exists( file ) ) << "the lock file stays on disk";
}

TEST( FileLock, WaitingLockIsGrantedWhenTheHolderLetsGo )
{
    TEMP_DIR       dir;
    const fs::path file = dir / "a.lock";
    auto           holder = std::make_unique<ZVR_FILE_LOCK>( file, true );
    ASSERT_TRUE( holder->Locked() );

    std::atomic<bool> granted{ false };
    std::thread       waiter( [&] {
        ZVR_FILE_LOCK lock( file, true );
        granted = lock.Locked();
    } );
    // The pause gives the waiter time to reach the lock. A thread that is slow to start leaves
    // granted false too, so the check fails only when the lock is granted too early.
    std::this_thread::sleep_for( 100ms );
    EXPECT_FALSE( granted ) << "a waiting lock must not be granted while another holds it";

    holder.reset();
    waiter.join();
    EXPECT_TRUE( granted );
}

TEST( FileLock, ExcludesAnotherProcess )
{
    TEMP_DIR       dir;
    const fs::path file = dir / "a.lock";
    const fs::path ready = dir / "ready";
    CHILD_PROCESS  holder( { HelperPath(), "flock", file.string(), ready.string() }, {}, true );
    // The ready file tells that the child has the lock. Without this wait the attempt below could
    // come first and take the lock itself.
    ASSERT_TRUE( WaitUntil( [&] { return fs::exists( ready ); } ) ) << holder.Stderr();

    {
        ZVR_FILE_LOCK busy( file, false );
        EXPECT_FALSE( busy.Locked() );
        EXPECT_TRUE( busy.Busy() );
    }

    std::atomic<bool> granted{ false };
    std::thread       waiter( [&] {
        ZVR_FILE_LOCK lock( file, true );
        granted = lock.Locked();
    } );
    // The end of its standard input is the child's cue to finish. The waiter may have started
    // waiting before or after that moment, and must be granted the lock either way.
    holder.CloseStdin();
    ASSERT_EQ( holder.Wait( 20s ), 0 );
    waiter.join();
    EXPECT_TRUE( granted );
}

TEST( FileLock, UnopenableFileIsNeitherLockedNorBusy )
{
    TEMP_DIR      dir;
    // The parent folder is missing, so the lock file cannot be created. Both answers are then
    // false, which lets a caller tell an error from a lock held elsewhere, and even a waiting lock
    // returns instead of waiting.
    ZVR_FILE_LOCK lock( dir / "missing-folder" / "a.lock", true );
    EXPECT_FALSE( lock.Locked() );
    EXPECT_FALSE( lock.Busy() );
}

TEST( ReadFile, ReadsWholeFilesAndTellsMissingFromEmpty )
{
    TEMP_DIR          dir;
    // The length is given because the text holds a zero byte; without it the string would end
    // after "a". The six bytes also cover a line ending and a byte that is not valid UTF-8, which
    // must come back unchanged.
    const std::string binary( "a\0b\r\n\xff", 6 );
    WriteFile( dir / "binary", binary );
    WriteFile( dir / "empty", "" );
    fs::create_directories( dir / "folder" );

    EXPECT_EQ( ZvrReadFile( dir / "binary" ), binary );
    // An empty file gives an optional that holds an empty string, while a missing file or a folder
    // gives no value.
    EXPECT_EQ( ZvrReadFile( dir / "empty" ), std::string() );
    EXPECT_EQ( ZvrReadFile( dir / "missing" ), std::nullopt );
    EXPECT_EQ( ZvrReadFile( dir / "folder" ), std::nullopt );
}

TEST( ReadFile, RefusesWhatIsNotARegularFileWithoutWaiting )
{
    // A FIFO nobody writes would hold an open for ever.
    TEMP_DIR dir;
    ASSERT_EQ( mkfifo( ( dir / "fifo" ).c_str(), 0600 ), 0 ) << strerror( errno );
    // The link checks that the refusal looks at what a path leads to and not just at the path
    // itself.
    fs::create_symlink( dir / "fifo", dir / "to-fifo" );
    EXPECT_EQ( ZvrReadFile( dir / "fifo" ), std::nullopt );
    EXPECT_EQ( ZvrReadFile( dir / "to-fifo" ), std::nullopt );
    // This device never reports an end, so reading it whole would not finish.
    EXPECT_EQ( ZvrReadFile( "/dev/zero" ), std::nullopt );
}

TEST( AtomicWriter, CreatesAndReplacesFilesOfAnySize )
{
    struct CASE
    {
        const char* name;
        std::string before; // empty: no target yet
        std::string bytes;
    };
    // The odd 17 bytes, 3145745 in all, keep the end of the data off a round boundary, so a short
    // last piece is covered as well.
    const std::string large( 3 * 1048576 + 17, 'x' ); // several write pieces
    const CASE        cases[] = {
               { "new file", "", "hello" },
               { "empty contents", "", "" },
               { "replace with empty", "old", "" },
               { "replace with larger", "old", large },
               { "replace large with small", large, "small" },
    };
    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        TEMP_DIR       dir;
        const fs::path target = dir / "file";
        if( !c.before.empty() )
            WriteFile( target, c.before );

        // An error code converts to true when it holds an error, so EXPECT_FALSE means that the
        // write succeeded. The same reading holds for the other writer tests.
        EXPECT_FALSE( ZvrWriteFileAtomic( target, c.bytes, 0666 ) );
        EXPECT_EQ( ZvrReadFile( target ), c.bytes );
        EXPECT_EQ( namesIn( dir.Path() ), std::vector<std::string>{ "file" } );
    }
}

TEST( AtomicWriter, NewFileGetsTheModeAndAReplacedFileKeepsItsOwn )
{
    TEMP_DIR       dir;
    const fs::path fresh = dir / "fresh";
    // 0600 has no group or other bits, so a usual umask takes nothing from it and the exact mode
    // can be checked.
    ASSERT_FALSE( ZvrWriteFileAtomic( fresh, "secret", 0600 ) );
    EXPECT_EQ( permissionBits( fresh ), 0600u );

    const fs::path existing = dir / "existing";
    WriteFile( existing, "old" );
    // chmod is not subject to the umask. The 0640 it sets differs from the 0600 passed below, so
    // the result shows which of the two modes won.
    ASSERT_EQ( ::chmod( existing.c_str(), 0640 ), 0 );
    ASSERT_FALSE( ZvrWriteFileAtomic( existing, "new", 0600 ) );
    EXPECT_EQ( permissionBits( existing ), 0640u );
    EXPECT_EQ( ZvrReadFile( existing ), "new" );
}

TEST( AtomicWriter, ExecuteBitsFollowGitOnNewAndReplacedFiles )
{
    struct CASE
    {
        std::optional<unsigned> before; // none: no file yet
        bool                    executable;
        unsigned                after;
    };

    // Making a file executable adds an execute bit wherever there is a read bit: 0640 has read
    // bits 0440, which give 0110 and so 0750. Making it plain clears all execute bits, so 0711
    // becomes 0600. A new file starts from 0666 or 0777 less the umask, here 0644 or 0755.
    const std::vector<CASE> cases = { { 0644, true, 0755 },         { 0644, false, 0644 },
                                      { 0755, false, 0644 },        { 0755, true, 0755 },
                                      { 0640, true, 0750 },         { 0600, true, 0700 },
                                      { 0444, true, 0555 },         { 0711, false, 0600 },
                                      { 0660, false, 0660 },        { std::nullopt, true, 0755 },
                                      { std::nullopt, false, 0644 } };

    // The mask belongs to the whole process and decides the two cases without a file, so it is
    // fixed for the loop and put back afterwards.
    const mode_t oldMask = ::umask( 022 );

    for( const CASE& c : cases )
    {
        // The trace shows the mode in decimal, so 0644 appears as 420, and 0 stands for no file
        // yet.
        SCOPED_TRACE( std::to_string( c.before.value_or( 0 ) ) + ( c.executable ? " x" : " -" ) );
        TEMP_DIR       dir;
        const fs::path file = dir / "file";

        if( c.before )
        {
            WriteFile( file, "old" );
            ASSERT_EQ( ::chmod( file.c_str(), *c.before ), 0 );
        }

        // The 0444 target can be replaced although it is not writable, because a move over it
        // needs write permission on the folder and not on the file.
        ASSERT_FALSE( ZvrWriteFileAtomicUnflushed( file, "new", c.executable ) );
        EXPECT_EQ( permissionBits( file ), c.after );
        EXPECT_EQ( ZvrReadFile( file ), "new" );
        EXPECT_EQ( namesIn( dir.Path() ), std::vector<std::string>{ "file" } );
    }

    ::umask( oldMask );
}

TEST( AtomicWriter, FailedWriteLeavesTheOldContentsAndNoTemporaryFile )
{
    TEMP_DIR          dir;
    const fs::path    target = dir / "file";
    const std::string old = "the old contents";
    WriteFile( target, old );

    std::error_code error;
    {
        // 2097152 bytes cannot fit under a limit of 4096, so the write fails while the temporary
        // file is being filled. The block lifts the limit before the checks, whose own output may
        // go to a file.
        FILE_SIZE_LIMIT limit( 4096 );
        error = ZvrWriteFileAtomic( target, std::string( 2 * 1048576, 'n' ), 0666 );
    }
    EXPECT_EQ( error, std::error_code( EFBIG, std::system_category() ) ) << error.message();
    EXPECT_EQ( ZvrReadFile( target ), old );
    EXPECT_EQ( namesIn( dir.Path() ), std::vector<std::string>{ "file" } );
}

TEST( AtomicWriter, FailedMoveLeavesTheTargetAndNoTemporaryFile )
{
    TEMP_DIR       dir;
    const fs::path target = dir / "busy";
    fs::create_directories( target / "inside" ); // a folder cannot be replaced by a file

    std::error_code error = ZvrWriteFileAtomic( target, "bytes", 0666 );
    EXPECT_TRUE( error );
    // The test fixes the category but not the number, as it does not depend on which error the
    // refused move reports.
    EXPECT_EQ( error.category(), std::system_category() );
    EXPECT_TRUE( fs::is_directory( target / "inside" ) );
    EXPECT_EQ( namesIn( dir.Path() ), std::vector<std::string>{ "busy" } );
}

TEST( AtomicWriter, FolderThatCannotBeFlushedAfterTheMoveIsNoFailedWriteButATrace )
{
    TEMP_DIR       dir;
    const fs::path target = dir / "file";
    WriteFile( target, "old" );

    FOLDER_FLUSH_FAILURE  failure( EIO );
    const std::error_code error = ZvrWriteFileAtomic( target, "new", 0666 );
    // Ends the failure and hands back the captured lines before the checks run.
    const std::string     traced = failure.End();

    // The move has already happened, so an error here would make a caller believe that the old
    // contents still stand. The trace is the one sign of the failed flush.
    EXPECT_FALSE( error ) << "the new contents are in place: " << error.message();
    EXPECT_EQ( ZvrReadFile( target ), "new" );
    EXPECT_EQ( namesIn( dir.Path() ), std::vector<std::string>{ "file" } );
    EXPECT_NE( traced.find( "ostrel-zvr: " + target.string() ), std::string::npos ) << traced;
    EXPECT_NE( traced.find( "could not be flushed" ), std::string::npos ) << traced;
}

TEST( AtomicWriter, MissingFolderIsAPlatformError )
{
    TEMP_DIR        dir;
    std::error_code error = ZvrWriteFileAtomic( dir / "no" / "file", "bytes", 0666 );
    // Error codes are equal only if their categories are too, so ENOENT in the generic category
    // would not pass. The result also shows that the writer does not create missing folders.
    EXPECT_EQ( error, std::error_code( ENOENT, std::system_category() ) );
}

TEST( AtomicWriter, CheckDecidesWhetherTheReplaceHappens )
{
    TEMP_DIR       dir;
    const fs::path target = dir / "file";
    WriteFile( target, "old" );

    bool            checkSawCompleteTemporary = false;
    std::error_code declined = ZvrWriteFileAtomicChecked(
            target, "new",
            [&] {
                // Inside the check the target still has its old contents, and any other name in
                // the folder is the temporary file. The flag stays false if there is none, so this
                // proves both that the file exists and that it is complete before the decision.
                for( const auto& name : namesIn( dir.Path() ) )
                    if( name != "file" )
                        checkSawCompleteTemporary = ReadFile( dir / name ) == "new";
                return false;
            },
            0666 );
    EXPECT_EQ( declined, std::make_error_code( std::errc::operation_canceled ) );
    EXPECT_TRUE( checkSawCompleteTemporary );
    EXPECT_EQ( ZvrReadFile( target ), "old" );
    EXPECT_EQ( namesIn( dir.Path() ), std::vector<std::string>{ "file" } );

    EXPECT_FALSE( ZvrWriteFileAtomicChecked(
            target, "new", [] { return true; }, 0666 ) );
    EXPECT_EQ( ZvrReadFile( target ), "new" );
    EXPECT_FALSE( ZvrWriteFileAtomicChecked( target, "newer", {}, 0666 ) )
            << "an empty check counts as true";
    EXPECT_EQ( ZvrReadFile( target ), "newer" );
}

TEST( AtomicWriter, TemporaryFileIsNamedBesideTheTarget )
{
    TEMP_DIR    dir;
    std::string seen;
    // There is no target yet and the check declines, so the temporary file is the one name to be
    // seen, and it is gone again after the call.
    ZvrWriteFileAtomicChecked(
            dir / "file", "x",
            [&] {
                for( const auto& name : namesIn( dir.Path() ) )
                    seen = name;
                return false;
            },
            0666 );
    const std::string prefix = ".ostrel-zvr-", suffix = ".tmp";
    // The strict comparison demands at least one character between prefix and suffix, and keeps
    // the lengths below from wrapping round. For ".ostrel-zvr-123.tmp" the middle is 19 - 12 - 4 =
    // 3 characters.
    ASSERT_GT( seen.size(), prefix.size() + suffix.size() ) << seen;
    EXPECT_EQ( seen.substr( 0, prefix.size() ), prefix );
    EXPECT_EQ( seen.substr( seen.size() - suffix.size() ), suffix );
    const std::string digits =
            seen.substr( prefix.size(), seen.size() - prefix.size() - suffix.size() );
    EXPECT_EQ( digits.find_first_not_of( "0123456789" ), std::string::npos ) << seen;
    EXPECT_TRUE( digits == "0" || digits[0] != '0' ) << "no leading zeros: " << seen;
}

TEST( AtomicWriter, ReadersSeeOldOrNewContentsNeverAPart )
{
    TEMP_DIR          dir;
    const fs::path    target = dir / "file";
    // The two contents differ in letter and in length, so a mixture or a cut-off copy equals
    // neither.
    const std::string first( 1048576 + 5, 'a' ), second( 2 * 1048576 + 3, 'b' );
    ASSERT_FALSE( ZvrWriteFileAtomic( target, first, 0666 ) );

    std::atomic<bool>        done{ false };
    std::atomic<int>         torn{ 0 };
    std::thread              reader( [&] {
        while( !done )
        {
            auto bytes = ZvrReadFile( target );
            // A missing file counts as torn too: the target exists before the reader starts, and a
            // replace must leave no moment without it.
            if( !bytes || ( *bytes != first && *bytes != second ) )
                ++torn;
        }
    } );
    std::vector<std::thread> writers;
    for( int w = 0; w < 3; ++w )
        writers.emplace_back( [&, w] {
            for( int i = 0; i < 10; ++i )
                EXPECT_FALSE( ZvrWriteFileAtomic( target, ( i + w ) % 2 ? second : first, 0666 ) );
        } );
    for( auto& writer : writers )
        writer.join();
    // Set after the writers are joined, so that the reader keeps checking until the last replace
    // is done.
    done = true;
    reader.join();

    EXPECT_EQ( torn, 0 );
    EXPECT_EQ( namesIn( dir.Path() ), std::vector<std::string>{ "file" } );
}

} // namespace
