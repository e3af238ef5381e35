// Clone: the checkout in batches with one progress count, what a failed or
// cancelled clone leaves behind, bare clones and the caller's hook; and a
// transfer cancelled while objects arrive.

#include "common/git/vegit_error_info.h"
#include "common/git/vegit_failure.h"
#include "common/git/vegit_transport_internal.h"
#include "tests/transport/transport_fixture.h"

namespace transport_test
{
namespace
{

using ostrel_test::REPO_ENTRY;

// Each test serves a repository, clones it with Clone and looks at the return code, the steps the
// session recorded and the folder left on disk.
class CLONE_TEST : public TRANSPORT_TEST
{
protected:
    // A repository of many files on the git daemon; answers its URL.
    std::string ServeManyFiles( const std::string& aName, int aCount,
                                const std::vector<REPO_ENTRY>& aExtra = {} )
    {
        // The daemon and its root are shared, so every test has to choose a repository name no
        // other test uses.
        ostrel_test::MakeBareRepoWithManyFiles( ostrel_test::GIT_DAEMON::Shared().Root() / aName,
                                                aCount, aExtra );
        return ostrel_test::GIT_DAEMON::Shared().Url( aName );
    }

    // Clones with a fresh client; the repository is freed at once.
    int Clone( CLIENT& aClient, const std::string& aUrl, const fs::path& aPath, bool aBare = false,
               const std::function<int( git_repository* )>& aHook = nullptr )
    {
        // The null takes the place of the remote, which does not exist before a clone; the fetch
        // further down passes a real one.
        VEGIT::REMOTE_TRANSPORT transport( &aClient.session, nullptr, true );
        git_repository*         cloned = nullptr;
        const int               rc =
                transport.Clone( wxString::FromUTF8( aUrl ), W( aPath ), &cloned, aBare, aHook );
        // Copied out because the transport ends with this function, and tests read the error
        // afterwards.
        m_error = transport.Error();

        // A repository is handed out exactly when the clone succeeds. git_repository_free accepts
        // null, so the failed case needs no branch of its own.
        EXPECT_EQ( rc == 0, cloned != nullptr );
        git_repository_free( cloned );
        return rc;
    }

    // Where a clone goes: a new folder, or an empty one made beforehand.
    fs::path Target( bool aExisted ) const
    {
        // Two names, so that the two rounds of a test never meet in one folder.
        const fs::path target = m_dir / ( aExisted ? "existing" : "new" );

        if( aExisted )
            fs::create_directories( target );

        return target;
    }

    // A failed clone leaves the folder as it found it.
    static void ExpectAsFound( const fs::path& aTarget, bool aExisted )
    {
        EXPECT_EQ( aExisted, fs::exists( aTarget ) );
        // The first half guards the second: fs::is_empty throws for a path that does not exist.
        EXPECT_TRUE( !aExisted || fs::is_empty( aTarget ) );
    }

    // Counts everything that is not a folder, but neither .git nor what lies in it.
    static size_t FilesBelow( const fs::path& aFolder )
    {
        size_t count = 0;

        for( auto it = fs::recursive_directory_iterator( aFolder );
             it != fs::recursive_directory_iterator(); ++it )
        {
            // The iterator has reached .git but not yet entered it, so this call still keeps it
            // out.
            if( it->path().filename() == ".git" )
                it.disable_recursion_pending();
            else if( !it->is_directory() )
                ++count;
        }

        return count;
    }

    // Holds the error of the latest Clone only; the next call overwrites it.
    VEGIT_ERROR_INFO m_error;
};


// Points libgit2's search path of one level at a folder of the test's own for
// the life of the object, so that neither the user's nor the system's files
// reach a clone.
class SEARCH_PATH
{
public:
    // The search path belongs to the whole process and not to a repository, which is why the old
    // value is kept and put back.
    SEARCH_PATH( git_config_level_t aLevel, const fs::path& aFolder ) :
            m_level( aLevel )
    {
        git_buf previous = GIT_BUF_INIT;
        EXPECT_GIT_OK( git_libgit2_opts( GIT_OPT_GET_SEARCH_PATH, aLevel, &previous ) );
        // libgit2 may leave the pointer null, which assign must not be given. The bytes are
        // copied, so the buffer can be released right after.
        m_previous.assign( previous.ptr ? previous.ptr : "", previous.size );
        git_buf_dispose( &previous );

        fs::create_directories( aFolder );
        EXPECT_GIT_OK( git_libgit2_opts( GIT_OPT_SET_SEARCH_PATH, aLevel, aFolder.c_str() ) );
    }

    // Runs even when a failed assertion leaves the test early, so later tests get the old path
    // back.
    ~SEARCH_PATH() { git_libgit2_opts( GIT_OPT_SET_SEARCH_PATH, m_level, m_previous.c_str() ); }

    // A copy would put the old path back a second time, and possibly while the original is still
    // in use.
    SEARCH_PATH( const SEARCH_PATH& ) = delete;
    SEARCH_PATH& operator=( const SEARCH_PATH& ) = delete;

private:
    git_config_level_t m_level;
    std::string        m_previous;
};


// The user's, the user's default and the system's settings folders of
// libgit2, each an empty folder of its own.
struct OWN_SETTINGS
{
    explicit OWN_SETTINGS( const fs::path& aRoot ) :
            global( aRoot / "global" ),
            xdg( aRoot / "xdg" ),
            system( aRoot / "system" )
    {
    }

    // The three folders must stay declared before the SEARCH_PATH members. Members are initialised
    // in the order of declaration, and those below read these.
    fs::path    global;
    fs::path    xdg;
    fs::path    system;
    SEARCH_PATH globalPath{ GIT_CONFIG_LEVEL_GLOBAL, global };
    SEARCH_PATH xdgPath{ GIT_CONFIG_LEVEL_XDG, xdg };
    SEARCH_PATH systemPath{ GIT_CONFIG_LEVEL_SYSTEM, system };
};


// Every entry below the folder but git's own, by its "/"-separated path: a
// link by "link:" and its target, a file by its permission bits and bytes.
std::map<std::string, std::string> WorkingTree( const fs::path& aFolder )
{
    std::map<std::string, std::string> entries;

    for( auto it = fs::recursive_directory_iterator( aFolder );
         it != fs::recursive_directory_iterator(); ++it )
    {
        // Relative paths let two trees under different roots be compared directly.
        const std::string path = it->path().lexically_relative( aFolder ).generic_string();

        // Links are asked about before regular files, because is_regular_file follows a link and
        // would list it with its target's bytes. Folders get no entry, so an empty one goes
        // unnoticed.
        if( path == ".git" )
            it.disable_recursion_pending();
        else if( it->is_symlink() )
            entries[path] = "link:" + fs::read_symlink( it->path() ).string();
        else if( it->is_regular_file() )
            entries[path] = std::to_string( ostrel_test::PermissionBits( it->path() ) ) + ":"
                            + ostrel_test::ReadFile( it->path() );
    }

    return entries;
}


// A batch ends after the entry that brings it to 2048 paths or to 16 MiB. That entry stays in the
// batch, so a batch can exceed the size limit by almost one file.
TEST( CHECKOUT_BATCHES, AtMost2048PathsAndJustPast16MiBWithAttributesFirst )
{
    constexpr uint64_t MIB = 1024 * 1024;

    // Names follow the position, f0, f1 and so on; only the sizes matter to the cases.
    auto entries = []( std::initializer_list<uint64_t> aSizes ) {
        std::vector<VEGIT::CHECKOUT_ENTRY> list;

        for( uint64_t size : aSizes )
            list.push_back( { "f" + std::to_string( list.size() ), size } );

        return list;
    };

    struct CASE
    {
        const char*                        what;
        std::vector<VEGIT::CHECKOUT_ENTRY> entries;
        std::vector<size_t>                batches;
    };

    // 5000 files of 10 bytes stay far below 16 MiB, so the count alone splits them: 2048 + 2048 +
    // 904. Two of 10 MiB make 20 and close the batch after the second. A first file of 20 MiB
    // closes it alone, and 8 + 8 shows that reaching the limit exactly is enough.
    const CASE cases[] = {
        { "5000 small files",
          std::vector<VEGIT::CHECKOUT_ENTRY>( 5000, { "f", 10 } ),
          { 2048, 2048, 904 } },
        { "two of 10 MiB, then a small one", entries( { 10 * MIB, 10 * MIB, 1 } ), { 2, 1 } },
        { "one larger than the limit", entries( { 20 * MIB, 1, 1 } ), { 1, 2 } },
        { "exactly the limit ends the batch", entries( { 8 * MIB, 8 * MIB, 1 } ), { 2, 1 } },
        { "nothing", {}, {} },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( c.batches, VEGIT::CheckoutBatchSizes( c.entries ) );
    }

    std::vector<VEGIT::CHECKOUT_ENTRY> walk = { { "a.txt", 1 },
                                                { ".gitattributes", 1 },
                                                { "sub/b.txt", 1 },
                                                { "sub/.gitattributes", 1 },
                                                { "sub/x.gitattributes", 1 } };
    // Only a last path component that is exactly .gitattributes moves to the front, so
    // sub/x.gitattributes stays behind. Within both groups the order of the walk is kept.
    VEGIT::GitattributesFirst( walk );

    std::vector<std::string> order;

    for( const VEGIT::CHECKOUT_ENTRY& entry : walk )
        order.push_back( entry.path );

    EXPECT_EQ( ( std::vector<std::string>{ ".gitattributes", "sub/.gitattributes", "a.txt",
                                           "sub/b.txt", "sub/x.gitattributes" } ),
               order );
}


TEST_F( CLONE_TEST, FiveThousandFilesArriveInThreeBatchesWithProgressThatNeverGoesBack )
{
    // 4999 files and the attributes that apply to them all.
    const std::string url =
            ServeManyFiles( "many.git", 4999, { { ".gitattributes", "*.txt eol=crlf\n" } } );
    CLIENT client( nullptr );

    ASSERT_GIT_OK( Clone( client, url, m_dir / "many" ) );

    std::vector<uint64_t> marks = client.session.CheckoutMarks();
    // Drops only repeats that follow each other, so a mark that went back would remain and fail
    // the comparison. The marks are running totals: 2048, then 4096, then 4096 + 904 = 5000.
    marks.erase( std::unique( marks.begin(), marks.end() ), marks.end() );
    EXPECT_EQ( ( std::vector<uint64_t>{ 2048, 4096, 5000 } ), marks );

    // The count has to run on across the batches: it may stand still but not fall, and the total
    // is 5000 from the first checkout step on, not the size of a batch.
    uint64_t done = 0;
    size_t   checkoutSteps = 0;

    for( const TEST_SESSION::STEP& step : client.session.steps )
    {
        if( step.step != VEGIT::TRANSFER_STEP_CHECKOUT )
            continue;

        ++checkoutSteps;
        EXPECT_GE( step.done, done );
        EXPECT_EQ( 5000u, step.total );
        done = step.done;
    }

    // More steps than files means that progress is reported at least file by file and not only
    // once for each batch.
    EXPECT_GT( checkoutSteps, 5000u );
    EXPECT_EQ( 5000u, done );

    // Every file is there, the index says so, and the attributes applied to
    // files of the first batch and of the last.
    const fs::path clone = m_dir / "many";
    EXPECT_EQ( 5000u, FilesBelow( clone ) );
    // An empty status shows that the index agrees with the files although their line ends differ
    // from the committed ones.
    EXPECT_EQ( "", ostrel_test::GitOut( clone, { "status", "--porcelain" } ) );
    // file0 was written in the first batch and file4998 in the last. Both were committed with a
    // bare line feed, so the carriage return comes from the attributes.
    EXPECT_EQ( "content of file 0\r\n", ostrel_test::ReadFile( clone / "dir0" / "file0.txt" ) );
    EXPECT_EQ( "content of file 4998\r\n",
               ostrel_test::ReadFile( clone / "dir4" / "file4998.txt" ) );
    // Read with --local, so that only the clone's own configuration can answer. A bare clone is
    // expected not to have it.
    EXPECT_EQ( "true", ostrel_test::GitOut( clone, { "config", "--local", "core.longpaths" } ) );
}


TEST_F( CLONE_TEST, AFolderWithoutAttributesGetsGitsOwnFilesIndexAndObjects )
{
    // Without attributes none of these may change: "$Id$" is not expanded, the CRLF file keeps its
    // line ends, and the link stays a link.
    const std::string  url = ServeManyFiles( "plain.git", 30,
                                             { { "ident.txt", "$Id$\n" },
                                               { "crlf.txt", "one\r\ntwo\r\n" },
                                               { "deep/er/still/down.txt", "down\n" },
                                               { "link", "dir0/file0.txt", true } } );
    // Must exist before the clone and stay until the end, because the destructors switch the
    // search paths back.
    const OWN_SETTINGS settings( m_dir / "settings" );
    CLIENT             client( nullptr );
    const fs::path     ours = m_dir / "ours";
    const fs::path     theirs = m_dir / "theirs";

    ASSERT_GIT_OK( Clone( client, url, ours ) );
    // git's own clone of the same URL is the yardstick. The variables keep the system's
    // configuration and attributes from it, as the settings above do for libgit2.
    const ostrel_test::COMMAND_RESULT gitClone =
            ostrel_test::Run( { "git", "clone", "-q", url, theirs.string() }, m_dir.Path(),
                              { { "GIT_CONFIG_NOSYSTEM", "1" }, { "GIT_ATTR_NOSYSTEM", "1" } } );
    ASSERT_EQ( 0, gitClone.exitCode ) << gitClone.err;

    // 30 files and the 4 extra entries. The number also keeps the next comparison from passing on
    // two trees that are equally empty.
    EXPECT_EQ( 34u, WorkingTree( ours ).size() );
    EXPECT_EQ( WorkingTree( theirs ), WorkingTree( ours ) );
    // Compares mode, blob id and stage of every path, which the bytes on disk alone would not
    // show.
    EXPECT_EQ( ostrel_test::GitOut( theirs, { "ls-files", "--stage" } ),
               ostrel_test::GitOut( ours, { "ls-files", "--stage" } ) );
    EXPECT_EQ( 0,
               ostrel_test::Git( ours, { "diff-index", "--cached", "--quiet", "HEAD" } ).exitCode );
    EXPECT_EQ( "", ostrel_test::GitOut( ours, { "status", "--porcelain" } ) );
    // Checks the stored objects themselves, which a correct working folder does not vouch for.
    EXPECT_EQ( 0, ostrel_test::Git( ours, { "fsck", "--full", "--strict" } ).exitCode );
}


// Each place libgit2 takes attributes or line ends from outside the cloned
// tree, set up by its case. The attributes name a file other than the
// checkout's first, so that each place on its own must be seen.
TEST_F( CLONE_TEST, AttributesAndLineEndsFromOutsideTheTreeStillShapeTheCheckedOutFiles )
{
    const std::string url = ServeManyFiles( "filtered.git", 30, { { "ident.txt", "$Id$\n" } } );
    // Both attributes leave a visible mark on ident.txt: the line end changes and "$Id$" is
    // expanded. dir0/file0.txt is not named and must stay as committed.
    const std::string attributes = "ident.txt eol=crlf ident\n";

    // "{id}" stands for the blob's id.
    using FILES = std::map<std::string, std::string>;
    const FILES asCommitted = { { "dir0/file0.txt", "content of file 0\n" },
                                { "ident.txt", "$Id$\n" } };
    const FILES expanded = { { "dir0/file0.txt", "content of file 0\n" },
                             { "ident.txt", "$Id: {id} $\r\n" } };

    struct CASE
    {
        const char*                                name;
        std::function<void( const OWN_SETTINGS& )> setUp;
        std::function<int( git_repository* )>      hook;
        FILES                                      files;
    };

    // The returned hook runs after this call is over, so it captures both strings by value. Paths
    // start at the repository's .git folder, which is why "../dir0" reaches the working folder.
    // Returning 0 lets the clone go on.
    const auto writeInto = []( const std::string& aPath, const std::string& aBytes ) {
        return [=]( git_repository* aRepo ) {
            ostrel_test::WriteFile( fs::path( git_repository_path( aRepo ) ) / aPath, aBytes );
            return 0;
        };
    };

    // Each case uses one outside source and leaves the others empty, so a source that is
    // overlooked fails under its own name. core.autocrlf changes the line ends of both files but
    // does not expand "$Id$", since that needs the ident attribute.
    const std::vector<CASE> cases = {
        { "core.autocrlf of the user",
          [&]( const OWN_SETTINGS& aOwn ) {
              ostrel_test::WriteFile( aOwn.global / ".gitconfig", "[core]\n\tautocrlf = true\n" );
          },
          nullptr,
          { { "dir0/file0.txt", "content of file 0\r\n" }, { "ident.txt", "$Id$\r\n" } } },
        { "the user's default attributes",
          [&]( const OWN_SETTINGS& aOwn ) {
              ostrel_test::WriteFile( aOwn.xdg / "attributes", attributes );
          },
          nullptr, expanded },
        { "core.attributesFile in the home folder",
          [&]( const OWN_SETTINGS& aOwn ) {
              ostrel_test::WriteFile( aOwn.global / ".gitconfig",
                                      "[core]\n\tattributesFile = ~/my-attributes\n" );
              // The file goes where "~" is expected to lead, the test's home folder, and not
              // beside the .gitconfig that names it.
              ostrel_test::WriteFile( Home() / "my-attributes", attributes );
          },
          nullptr, expanded },
        { "core.attributesFile by its full path",
          [&]( const OWN_SETTINGS& aOwn ) {
              // This folder is on none of the search paths, so the file can be found only through
              // the configured path.
              const fs::path file = m_dir / "elsewhere" / "attributes";
              ostrel_test::WriteFile( aOwn.global / ".gitconfig",
                                      "[core]\n\tattributesFile = " + file.string() + "\n" );
              ostrel_test::WriteFile( file, attributes );
          },
          nullptr, expanded },
        { "the system's attributes",
          [&]( const OWN_SETTINGS& aOwn ) {
              ostrel_test::WriteFile( aOwn.system / "gitattributes", attributes );
          },
          nullptr, expanded },
        { "info/attributes the hook writes", nullptr, writeInto( "info/attributes", attributes ),
          expanded },
        { "a .gitattributes the hook writes where the files go",
          nullptr,
          writeInto( "../dir0/.gitattributes", "file1.txt eol=crlf\n" ),
          { { "dir0/file1.txt", "content of file 1\r\n" }, { "ident.txt", "$Id$\n" } } },
        { "nothing at all", nullptr, nullptr, asCommitted },
    };

    for( size_t i = 0; i < cases.size(); ++i )
    {
        const CASE& test = cases[i];
        SCOPED_TRACE( test.name );

        // Created before setUp, which writes into these folders, and ended with each round. The
        // number in the name keeps one case's settings from reaching the next.
        const OWN_SETTINGS settings( m_dir / ( "settings" + std::to_string( i ) ) );

        // Calling an empty std::function throws, and the cases that work through the hook have no
        // setUp.
        if( test.setUp )
            test.setUp( settings );

        CLIENT         client( nullptr );
        const fs::path clone = m_dir / ( "clone" + std::to_string( i ) );
        ASSERT_GIT_OK( Clone( client, url, clone, false, test.hook ) );

        // The id comes from the clone's own HEAD, since ident.txt is expected to carry the id of
        // its blob.
        const std::string id = ostrel_test::GitOut( clone, { "rev-parse", "HEAD:ident.txt" } );

        // Taken by value because the placeholder is replaced in the copy; the table itself is
        // const.
        for( auto [path, content] : test.files )
        {
            if( const size_t at = content.find( "{id}" ); at != std::string::npos )
                content.replace( at, 4, id );

            EXPECT_EQ( content, ostrel_test::ReadFile( clone / path ) ) << path;
        }
    }
}


TEST_F( CLONE_TEST, ACancellationBetweenBatchesLeavesTheFolderAsItWasAndNoLinkIsFollowed )
{
    // A folder outside the clone that a committed link points to. Clearing away the cancelled
    // checkout has to remove the link and must not go through it to keep.txt.
    const fs::path outside = m_dir / "outside";
    ostrel_test::WriteFile( outside / "keep.txt", "keep\n" );
    // 2100 files and the link make 2101 entries, so there is a second batch of 53 that the
    // cancellation can prevent.
    const std::string url =
            ServeManyFiles( "cancelled.git", 2100, { { "aaa-link", outside.string(), true } } );

    for( bool existed : { false, true } )
    {
        SCOPED_TRACE( existed ? "into an existing empty folder" : "into a new folder" );
        const fs::path target = Target( existed );

        CLIENT client( nullptr );
        // True from the first file on, yet the first batch is still written in full: a
        // cancellation takes effect only between batches.
        client.session.cancelWhen = []( const TEST_SESSION::STEP& aStep ) {
            return aStep.step == VEGIT::TRANSFER_STEP_CHECKOUT && aStep.done >= 1;
        };

        EXPECT_EQ( GIT_EUSER, Clone( client, url, target ) );
        // The class and the text tell this apart from a cancellation while objects arrive, which
        // the code GIT_EUSER alone would not.
        EXPECT_EQ( GIT_ERROR_CHECKOUT, m_error.errorClass );
        EXPECT_EQ( "the checkout was cancelled", U( m_error.message ) );

        // The first batch was written, the second never started.
        std::vector<uint64_t> marks = client.session.CheckoutMarks();
        // The last mark is 2048 and not 2101. It is looked at because the files themselves are
        // gone by now.
        EXPECT_EQ( 2048u, marks.back() );

        ExpectAsFound( target, existed );
        EXPECT_EQ( "keep\n", ostrel_test::ReadFile( outside / "keep.txt" ) );
    }
}


TEST_F( CLONE_TEST, AFailingHookFailsTheCloneWithItsValueAndLeavesNothing )
{
    const std::string url = ServeManyFiles( "hooked.git", 3 );

    for( bool existed : { false, true } )
    {
        SCOPED_TRACE( existed ? "into an existing empty folder" : "into a new folder" );
        const fs::path target = Target( existed );

        CLIENT client( nullptr );
        int    calls = 0;
        // 42 is no libgit2 code, so receiving it back shows that the hook's value is passed on as
        // it is. The repository must already be open, and not bare, when the hook runs.
        EXPECT_EQ( 42, Clone( client, url, target, false, [&]( git_repository* aRepo ) {
                       ++calls;
                       EXPECT_FALSE( git_repository_is_bare( aRepo ) );
                       return 42;
                   } ) );
        EXPECT_EQ( 1, calls );
        // A folder the caller had made beforehand must survive empty, while one made by the clone
        // must be gone.
        ExpectAsFound( target, existed );
    }
}


TEST_F( CLONE_TEST, ABareCloneRunsTheHookAndChecksNothingOut )
{
    const std::string url = ServeManyFiles( "bare.git", 10 );
    CLIENT            client( nullptr );
    int               calls = 0;

    ASSERT_GIT_OK( Clone( client, url, m_dir / "bare.git", true, [&]( git_repository* aRepo ) {
        ++calls;
        EXPECT_TRUE( git_repository_is_bare( aRepo ) );
        return 0;
    } ) );

    // The hook runs once for a bare clone too, although no checkout follows it.
    EXPECT_EQ( 1, calls );
    EXPECT_TRUE( client.session.CheckoutMarks().empty() );
    EXPECT_EQ( "true",
               ostrel_test::GitOut( m_dir / "bare.git", { "rev-parse", "--is-bare-repository" } ) );
    EXPECT_FALSE( fs::exists( m_dir / "bare.git" / "dir0" ) );
    // git config exits with 1 when a key is not set: core.longpaths is left out of a bare clone.
    EXPECT_EQ( 1, ostrel_test::Git( m_dir / "bare.git", { "config", "--local", "core.longpaths" },
                                    false )
                          .exitCode );
    // The listing names every file, so it is cut to the 14 characters of the first path. It shows
    // that the commit arrived although nothing was checked out.
    EXPECT_EQ( "dir0/file0.txt",
               ostrel_test::GitOut( m_dir / "bare.git", { "ls-tree", "-r", "--name-only", "main" } )
                       .substr( 0, 14 ) );
}


TEST_F( CLONE_TEST, AnEmptyRemoteClonesToAnEmptyWorkingFolder )
{
    // The remote has no commit, so there is nothing to check out. That must count as success and
    // leave a repository behind, not an error about a missing branch.
    ostrel_test::MakeBareRepo( ostrel_test::GIT_DAEMON::Shared().Root() / "empty.git" );
    CLIENT client( nullptr );

    ASSERT_GIT_OK( Clone( client, ostrel_test::GIT_DAEMON::Shared().Url( "empty.git" ),
                          m_dir / "empty" ) );
    EXPECT_EQ( 0u, FilesBelow( m_dir / "empty" ) );
    EXPECT_TRUE( fs::exists( m_dir / "empty" / ".git" ) );
}


TEST_F( CLONE_TEST, ACancellationWhileObjectsArriveStopsTheTransfer )
{
    const std::string url = ServeManyFiles( "arriving.git", 3000 );

    // A fetch into a repository that has none of it: no reference moves.
    {
        ostrel_test::MakeRepo( m_dir / "empty", {}, false );
        git_repository* repo = vegit_test::OpenRepo( m_dir / "empty" );
        git_remote*     remote = nullptr;
        ASSERT_GIT_OK( git_remote_create( &remote, repo, "origin", url.c_str() ) );

        {
            // The inner block ends the transport and its client before the remote and the
            // repository they work on are freed.
            std::unique_ptr<CLIENT> client = Client( repo, url );
            // Fires with the first object received, so the transfer is stopped part way and not
            // before it starts.
            client->session.cancelWhen = []( const TEST_SESSION::STEP& aStep ) {
                return aStep.step == VEGIT::TRANSFER_STEP_RECEIVING && aStep.done >= 1;
            };

            VEGIT::REMOTE_TRANSPORT transport( &client->session, remote, true );
            EXPECT_EQ( GIT_EUSER,
                       transport.FetchRefspecs( { wxS( "+refs/heads/*:refs/remotes/origin/*" ) },
                                                false, true ) );
            EXPECT_EQ( GIT_EUSER, transport.Error().code );
        }

        // An empty answer means that the reference was never created: a fetch that is cut short
        // must not move one.
        EXPECT_EQ( "", RefIn( m_dir / "empty", "refs/remotes/origin/main" ) );
        // The remote belongs to the repository and is therefore freed first.
        git_remote_free( remote );
        git_repository_free( repo );
    }

    // A clone: libgit2 takes away what it began.
    CLIENT client( nullptr );
    client.session.cancelWhen = []( const TEST_SESSION::STEP& aStep ) {
        return aStep.step == VEGIT::TRANSFER_STEP_RECEIVING && aStep.done >= 1;
    };

    EXPECT_EQ( GIT_EUSER, Clone( client, url, m_dir / "arriving" ) );
    EXPECT_EQ( GIT_EUSER, m_error.code );
    // The target was new, so the whole folder has to be gone, including the .git begun for the
    // transfer.
    EXPECT_FALSE( fs::exists( m_dir / "arriving" ) );

    VEGIT_FAILURE_CONTEXT context;
    context.remoteUrl = wxString::FromUTF8( url );
    // The user's own cancellation must be described as such, and not as a failed connection or
    // login.
    EXPECT_EQ( VEGIT_FAILURE_CANCELLED,
               VEGIT::DescribeGitFailure( m_error, client.session.AuthAttempt(), context ).kind );
}

} // namespace
} // namespace transport_test
