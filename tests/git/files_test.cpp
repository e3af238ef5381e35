// The git layer's file layer on real files: reads, appends, temporary files
// and the atomic replace, with short and interrupted calls made real through
// a FIFO and a signal.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/git/vegit_files.h"
#include "tests/support/test_support.h"

namespace
{

namespace fs = std::filesystem;
using ostrel_test::TEMP_DIR;

// A fixed umask for the test's life, so that expected modes are exact.
class UMASK
{
public:
    // umask() hands back the mask it replaces, so one call both sets the new mask and saves the
    // old one for the destructor. The mask belongs to the whole process, not to a thread, so a
    // guard left alive would change the modes of files made elsewhere.
    explicit UMASK( mode_t aMask ) :
            m_old( ::umask( aMask ) )
    {
    }
    ~UMASK() { ::umask( m_old ); }

private:
    mode_t m_old;
};


// SIGUSR1 interrupts blocking calls (no automatic restart) while this lives.
class INTERRUPTING_SIGNAL
{
public:
    // Must be in place before SIGUSR1 is sent, because that signal's default action ends the
    // process.
    INTERRUPTING_SIGNAL()
    {
        struct sigaction action
        {};
        // An empty handler rather than SIG_IGN: an ignored signal does not interrupt a blocking
        // call, while a handled one makes it return early.
        action.sa_handler = []( int ) {};
        sigemptyset( &action.sa_mask );
        // Leaving out SA_RESTART lets a blocked read or write fail with EINTR instead of being
        // resumed by the system.
        action.sa_flags = 0;
        ::sigaction( SIGUSR1, &action, &m_old );
    }

    ~INTERRUPTING_SIGNAL() { ::sigaction( SIGUSR1, &m_old, nullptr ); }

private:
    struct sigaction m_old
    {};
};


TEST( VEGIT_FILES, ReadFileAnswersTheBytesOrTheSystemsReason )
{
    TEMP_DIR          dir;
    // The explicit length of 6 keeps the NUL and what follows it; built from the literal alone,
    // the string would stop after "a".
    const std::string binary( "a\0b\r\n\xff", 6 );
    ostrel_test::WriteFile( dir / "binary", binary );
    ostrel_test::WriteFile( dir / "empty", "" );
    fs::create_directories( dir / "folder" );

    const struct
    {
        const char*     name;
        fs::path        path;
        size_t          limit;
        std::string     bytes;
        std::error_code error;
    } cases[] = {
        { "whole file", dir / "binary", std::string::npos, binary, {} },
        { "empty file", dir / "empty", std::string::npos, "", {} },
        { "start of a file", dir / "binary", 3, binary.substr( 0, 3 ), {} },
        { "limit past the end", dir / "binary", 100, binary, {} },
        { "missing", dir / "missing", std::string::npos, "",
          std::error_code( ENOENT, std::system_category() ) },
        { "folder", dir / "folder", std::string::npos, "",
          std::error_code( EISDIR, std::system_category() ) },
    };

    for( const auto& c : cases )
    {
        SCOPED_TRACE( c.name );
        // Old content in the output string shows that ReadFile replaces rather than appends, and
        // that it leaves the string empty when it fails, as the "missing" and "folder" cases
        // expect.
        std::string     bytes = "left over";
        std::error_code error = VEGIT::ReadFile( c.path.string(), bytes, c.limit );
        // Two error codes are equal when both value and category match, so the right errno in
        // another category fails here too.
        EXPECT_EQ( c.error, error ) << error.message();
        EXPECT_EQ( c.bytes, bytes );
    }
}


TEST( VEGIT_FILES, WriteFileAtomicCreatesAndReplacesFilesOfAnySize )
{
    // 3145745 bytes: the odd 17 keep the size from being a whole number of blocks, so a lost tail
    // would show.
    const std::string large( 3 * 1048576 + 17, 'x' );

    const struct
    {
        const char* name;
        std::string before; // empty: no file yet
        std::string bytes;
    } cases[] = {
        { "new file", "", "hello" },
        { "empty content", "", "" },
        { "replaced by nothing", "old", "" },
        { "replaced by more", "old", large },
        { "large replaced by little", large, "little" },
    };

    for( const auto& c : cases )
    {
        SCOPED_TRACE( c.name );
        TEMP_DIR       dir;
        const fs::path target = dir / "file";

        if( !c.before.empty() )
            ostrel_test::WriteFile( target, c.before );

        // A false error code means success, here and in the other checks of this kind.
        EXPECT_FALSE( VEGIT::WriteFileAtomic( target.string(), c.bytes ) );
        EXPECT_EQ( c.bytes, ostrel_test::ReadFile( target ) );
        // The target must be the sole name left in the folder, so a temporary file that outlived
        // the replace fails the case.
        EXPECT_EQ( std::vector<std::string>{ "file" }, ostrel_test::NamesIn( dir.Path() ) );
    }
}


TEST( VEGIT_FILES, WriteFileAtomicKeepsOrSetsThePermissions )
{
    // With this mask a file asked for as 0666 comes out as 0644, the value the "new file" case
    // expects.
    UMASK guard( 022 );

    const struct
    {
        const char*             name;
        int                     before; // -1: no file yet
        // Without a value, an existing file's mode is carried over and a new file follows the
        // umask; with one, the given mode wins over both.
        std::optional<unsigned> mode;
        unsigned                after;
    } cases[] = {
        { "new file", -1, std::nullopt, 0644 },
        { "replaced file keeps its own", 0640, std::nullopt, 0640 },
        { "replaced secret stays secret", 0600, std::nullopt, 0600 },
        { "new file with a mode", -1, 0600u, 0600 },
        { "replaced file with a mode", 0644, 0600u, 0600 },
    };

    for( const auto& c : cases )
    {
        SCOPED_TRACE( c.name );
        TEMP_DIR       dir;
        const fs::path target = dir / "file";

        if( c.before >= 0 )
        {
            ostrel_test::WriteFile( target, "old" );
            // chmod() is not subject to the umask, so the starting mode is exactly the one in the
            // table.
            ASSERT_EQ( 0, ::chmod( target.c_str(), static_cast<mode_t>( c.before ) ) );
        }

        ASSERT_FALSE( VEGIT::WriteFileAtomic( target.string(), "new", c.mode ) );
        EXPECT_EQ( c.after, ostrel_test::PermissionBits( target ) );
        EXPECT_EQ( "new", ostrel_test::ReadFile( target ) );
    }
}


TEST( VEGIT_FILES, WriteFileAtomicReplacesALinkWithoutFollowingIt )
{
    TEMP_DIR       dir;
    const fs::path elsewhere = dir / "elsewhere";
    const fs::path target = dir / "file";
    ostrel_test::WriteFile( elsewhere, "not to be touched" );
    fs::create_symlink( elsewhere, target );

    ASSERT_FALSE( VEGIT::WriteFileAtomic( target.string(), "new", 0600u ) );

    // is_symlink() looks at the name itself, so this tells a regular file put in the link's place
    // from a write that went through the link.
    EXPECT_FALSE( fs::is_symlink( target ) );
    EXPECT_EQ( "new", ostrel_test::ReadFile( target ) );
    EXPECT_EQ( "not to be touched", ostrel_test::ReadFile( elsewhere ) );
}


// The size limit makes the kernel take only part of the first write and
// refuse the next: the short write is carried on, the refusal ends it.
TEST( VEGIT_FILES, FailedReplaceLeavesTheOldContentAndNoTemporaryFile )
{
    TEMP_DIR          dir;
    const fs::path    target = dir / "file";
    const std::string old = "the old content";
    ostrel_test::WriteFile( target, old );

    std::error_code tooLarge;
    {
        // The inner scope lifts the limit before the later steps write files of their own. The
        // 2097152 bytes offered are far above the 4096 allowed.
        ostrel_test::FILE_SIZE_LIMIT limit( 4096 );
        tooLarge = VEGIT::WriteFileAtomic( target.string(), std::string( 2 * 1048576, 'n' ) );
    }
    EXPECT_EQ( std::error_code( EFBIG, std::system_category() ), tooLarge ) << tooLarge.message();
    EXPECT_EQ( old, ostrel_test::ReadFile( target ) );

    // A folder with something in it cannot be replaced by a file. Any error will do here, as long
    // as the content survives.
    fs::create_directories( dir / "folder" / "inside" );
    std::error_code overFolder = VEGIT::WriteFileAtomic( ( dir / "folder" ).string(), "bytes" );
    EXPECT_TRUE( overFolder );
    EXPECT_TRUE( fs::is_directory( dir / "folder" / "inside" ) );

    EXPECT_EQ( std::error_code( ENOENT, std::system_category() ),
               VEGIT::WriteFileAtomic( ( dir / "no" / "file" ).string(), "bytes" ) );
    // This one is expected in the generic category, unlike the system errors above, and the
    // comparison takes the category into account.
    EXPECT_EQ( std::make_error_code( std::errc::invalid_argument ),
               VEGIT::WriteFileAtomic( "", "bytes" ) );

    // Checked once after all four failed calls, so a temporary file left by any of them shows up
    // here.
    EXPECT_EQ( ( std::vector<std::string>{ "file", "folder" } ),
               ostrel_test::NamesIn( dir.Path() ) );
}


TEST( VEGIT_FILES, ReadersSeeTheOldOrTheNewContentNeverAPart )
{
    TEMP_DIR          dir;
    const std::string target = ( dir / "file" ).string();
    // The two contents differ in both length and letter, so a cut-off or mixed read equals neither
    // of them.
    const std::string first( 1048576 + 5, 'a' );
    const std::string second( 2 * 1048576 + 3, 'b' );
    // The file has to exist before the reader starts, since a failed read counts as torn.
    ASSERT_FALSE( VEGIT::WriteFileAtomic( target, first ) );

    std::atomic<bool> done{ false };
    std::atomic<int>  torn{ 0 };
    std::thread       reader( [&] {
        std::string bytes;

        while( !done )
        {
            // An error counts as well as wrong bytes: the name must lead to a complete file at
            // every moment, with no gap between old and new.
            if( VEGIT::ReadFile( target, bytes ) || ( bytes != first && bytes != second ) )
                ++torn;
        }
    } );

    // Round 0 writes the second content over the first, and the two alternate from there, so every
    // round changes the file. EXPECT rather than ASSERT, because returning early would destroy a
    // thread not yet joined and end the process.
    for( int i = 0; i < 20; ++i )
        EXPECT_FALSE( VEGIT::WriteFileAtomic( target, i % 2 ? first : second ) );

    done = true;
    reader.join();
    EXPECT_EQ( 0, torn );
}


// The test's own end of a FIFO, opened for reading and writing without
// waiting, so that it never blocks the layer's open nor waits for ever when
// the layer gives up early. It goes a little at a time, with pauses, so that
// the layer's end keeps waiting on it.
class SLOW_FIFO_END
{
public:
    // On Linux, opening a FIFO for both directions succeeds at once and counts as reader and
    // writer, so the layer finds a partner whichever way it opens its end.
    explicit SLOW_FIFO_END( const std::string& aFifo ) :
            m_fd( ::open( aFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC ) )
    {
        EXPECT_LE( 0, m_fd ) << aFifo;
    }

    ~SLOW_FIFO_END() { Close(); }

    // May be called more than once: the test closes after sending and the destructor closes again.
    // Setting the descriptor to -1 keeps a reused number from being closed by mistake.
    void Close()
    {
        if( m_fd >= 0 )
            ::close( m_fd );

        m_fd = -1;
    }

    // Until every byte is in, or the layer has stopped reading.
    void Send( const std::string& aBytes, const std::atomic<bool>& aLayerDone )
    {
        // A full FIFO makes the write fail at once, and the same offset is tried again after the
        // pause. As this end is also a reader, the write gets no broken-pipe error when the layer
        // leaves, hence the flag.
        for( size_t done = 0; done < aBytes.size() && !aLayerDone; pause() )
        {
            const size_t  piece = std::min<size_t>( PIECE, aBytes.size() - done );
            const ssize_t n = ::write( m_fd, aBytes.data() + done, piece );

            if( n > 0 )
                done += static_cast<size_t>( n );
        }
    }

    // Until the layer has stopped writing and nothing is left.
    std::string Receive( const std::atomic<bool>& aLayerDone )
    {
        std::string bytes;
        char        buffer[PIECE];

        for( ;; pause() )
        {
            // The flag is read before the FIFO. The other way round, the layer could write its
            // last bytes and finish between an empty read and the check, and those bytes would be
            // lost.
            const bool    last = aLayerDone;
            const ssize_t n = ::read( m_fd, buffer, sizeof( buffer ) );

            if( n > 0 )
                bytes.append( buffer, static_cast<size_t>( n ) );
            else if( last )
                return bytes;
        }
    }

private:
    static constexpr size_t PIECE = 4096;

    static void pause() { std::this_thread::sleep_for( std::chrono::microseconds( 50 ) ); }

    int m_fd;
};


// A FIFO whose other end is slow keeps the file layer's call waiting, and a
// signal without automatic restart interrupts the waiting call, or ends it
// early with part of the bytes: every byte must still pass exactly once.
TEST( VEGIT_FILES, AppendAndReadCarryOnAfterShortAndInterruptedCalls )
{
    // 512 KiB is well above the usual 64 KiB a Linux FIFO holds, so the layer cannot hand over or
    // collect everything in one go.
    std::string sent( 512 * 1024, '\0' );

    for( size_t i = 0; i < sent.size(); ++i )
        sent[i] = static_cast<char>( i * 7 + i / 4096 );

    INTERRUPTING_SIGNAL interrupting;

    for( const bool layerWrites : { true, false } )
    {
        SCOPED_TRACE( layerWrites ? "the layer appends" : "the layer reads" );
        TEMP_DIR          dir;
        const std::string fifo = ( dir / "fifo" ).string();
        ASSERT_EQ( 0, ::mkfifo( fifo.c_str(), 0600 ) );

        // Opened before the layer's thread starts, so that the layer's own open does not wait for
        // a partner.
        SLOW_FIFO_END     slow( fifo );
        std::atomic<bool> done{ false };
        std::error_code   error;
        std::string       received;

        std::thread layer( [&] {
            error = layerWrites ? VEGIT::AppendToFile( fifo, sent )
                                : VEGIT::ReadFile( fifo, received );
            // Set after the result is stored, since the other thread and the signal loop both take
            // it as the end of the layer's work.
            done = true;
        } );
        std::thread other( [&] {
            if( layerWrites )
            {
                received = slow.Receive( done );
            }
            else
            {
                // The layer reads to the end: the last writer closing it.
                slow.Send( sent, done );
                slow.Close();
            }
        } );

        // The signal goes to the layer's thread alone. Its handle stays valid until join(), even
        // if the function has just returned, so the joins must come after this loop.
        while( !done )
        {
            ::pthread_kill( layer.native_handle(), SIGUSR1 );
            std::this_thread::sleep_for( std::chrono::microseconds( 100 ) );
        }

        layer.join();
        other.join();

        EXPECT_FALSE( error ) << error.message();
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes rather than half a
        // megabyte of bytes.
        EXPECT_TRUE( received == sent ) << "received " << received.size() << " of " << sent.size();
    }
}


TEST( VEGIT_FILES, AppendToFileCreatesTheFileAndAddsAtItsEnd )
{
    UMASK          guard( 022 );
    TEMP_DIR       dir;
    const fs::path file = dir / "log";

    ASSERT_FALSE( VEGIT::AppendToFile( file.string(), "one\n" ) );
    ASSERT_FALSE( VEGIT::AppendToFile( file.string(), "two\n" ) );

    EXPECT_EQ( "one\ntwo\n", ostrel_test::ReadFile( file ) );
    // 0666 less the mask 022. The second append must leave the mode as it was.
    EXPECT_EQ( 0644u, ostrel_test::PermissionBits( file ) );
    EXPECT_EQ( std::error_code( ENOENT, std::system_category() ),
               VEGIT::AppendToFile( ( dir / "no" / "log" ).string(), "x" ) );
}


TEST( VEGIT_FILES, TemporaryFileIsPrivateBesideItsPrefixAndGoesWithItsOwner )
{
    // With nothing masked off, the 0600 checked below has to come from Create itself.
    UMASK          guard( 0 );
    TEMP_DIR       dir;
    const fs::path prefix = dir / "index.snapshot";
    std::string    first;
    std::string    second;

    {
        // Both live at once with the same prefix, so their names must differ by the part Create
        // adds.
        VEGIT::TEMPORARY_FILE one;
        VEGIT::TEMPORARY_FILE two;
        ASSERT_FALSE( one.Create( prefix.string(), "bytes" ) );
        ASSERT_FALSE( two.Create( prefix.string(), "" ) );
        first = one.Path();
        second = two.Path();

        EXPECT_NE( first, second );
        EXPECT_EQ( "bytes", ostrel_test::ReadFile( first ) );
        EXPECT_EQ( 0600u, ostrel_test::PermissionBits( first ) );

        const std::string name = fs::path( first ).filename().string();
        const std::string start = "index.snapshot.";
        // 15 + 16 + 4 = 35 characters, as in "index.snapshot.0123456789abcdef.tmp".
        ASSERT_EQ( start.size() + 16 + 4, name.size() ) << name;
        // Searching backwards from position 0 can match at the very start or not at all, which
        // makes this a prefix check.
        EXPECT_EQ( 0u, name.rfind( start, 0 ) ) << name;
        EXPECT_EQ( std::string::npos,
                   name.substr( start.size(), 16 ).find_first_not_of( "0123456789abcdef" ) )
                << name;
        EXPECT_EQ( ".tmp", name.substr( name.size() - 4 ) );

        // A second Create replaces the first file.
        ASSERT_FALSE( one.Create( prefix.string(), "again" ) );
        EXPECT_FALSE( fs::exists( first ) );
        // Taken again because the second Create chose a new name; the check after the scope then
        // covers the file the owner held last.
        first = one.Path();
    }

    EXPECT_FALSE( fs::exists( first ) );
    EXPECT_FALSE( fs::exists( second ) );
    // Catches leftovers under any name, beyond the two paths remembered above.
    EXPECT_TRUE( ostrel_test::NamesIn( dir.Path() ).empty() );

    VEGIT::TEMPORARY_FILE nowhere;
    EXPECT_EQ( std::error_code( ENOENT, std::system_category() ),
               nowhere.Create( ( dir / "no" / "x" ).string(), "bytes" ) );
    // After a failed Create the object owns no file and its path is empty.
    EXPECT_EQ( "", nowhere.Path() );
}

} // namespace
