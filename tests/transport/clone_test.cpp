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

class CLONE_TEST : public TRANSPORT_TEST
{
protected:
    // A repository of many files on the git daemon; answers its URL.
    std::string ServeManyFiles( const std::string& aName, int aCount,
                                const std::vector<REPO_ENTRY>& aExtra = {} )
    {
        ostrel_test::MakeBareRepoWithManyFiles( ostrel_test::GIT_DAEMON::Shared().Root() / aName,
                                                aCount, aExtra );
        return ostrel_test::GIT_DAEMON::Shared().Url( aName );
    }

    // Clones with a fresh client; the repository is freed at once.
    int Clone( CLIENT& aClient, const std::string& aUrl, const fs::path& aPath, bool aBare = false,
               const std::function<int( git_repository* )>& aHook = nullptr )
    {
        VEGIT::REMOTE_TRANSPORT transport( &aClient.session, nullptr, true );
        git_repository*         cloned = nullptr;
        const int               rc =
                transport.Clone( wxString::FromUTF8( aUrl ), W( aPath ), &cloned, aBare, aHook );
        m_error = transport.Error();

        EXPECT_EQ( rc == 0, cloned != nullptr );
        git_repository_free( cloned );
        return rc;
    }

    // Where a clone goes: a new folder, or an empty one made beforehand.
    fs::path Target( bool aExisted ) const
    {
        const fs::path target = m_dir / ( aExisted ? "existing" : "new" );

        if( aExisted )
            fs::create_directories( target );

        return target;
    }

    // A failed clone leaves the folder as it found it.
    static void ExpectAsFound( const fs::path& aTarget, bool aExisted )
    {
        EXPECT_EQ( aExisted, fs::exists( aTarget ) );
        EXPECT_TRUE( !aExisted || fs::is_empty( aTarget ) );
    }

    static size_t FilesBelow( const fs::path& aFolder )
    {
        size_t count = 0;

        for( auto it = fs::recursive_directory_iterator( aFolder );
             it != fs::recursive_directory_iterator(); ++it )
        {
            if( it->path().filename() == ".git" )
                it.disable_recursion_pending();
            else if( !it->is_directory() )
                ++count;
        }

        return count;
    }

    VEGIT_ERROR_INFO m_error;
};


TEST( CHECKOUT_BATCHES, AtMost2048PathsAndJustPast16MiBWithAttributesFirst )
{
    constexpr uint64_t MIB = 1024 * 1024;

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
    marks.erase( std::unique( marks.begin(), marks.end() ), marks.end() );
    EXPECT_EQ( ( std::vector<uint64_t>{ 2048, 4096, 5000 } ), marks );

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

    EXPECT_GT( checkoutSteps, 5000u );
    EXPECT_EQ( 5000u, done );

    // Every file is there, the index says so, and the attributes applied to
    // files of the first batch and of the last.
    const fs::path clone = m_dir / "many";
    EXPECT_EQ( 5000u, FilesBelow( clone ) );
    EXPECT_EQ( "", ostrel_test::GitOut( clone, { "status", "--porcelain" } ) );
    EXPECT_EQ( "content of file 0\r\n", ostrel_test::ReadFile( clone / "dir0" / "file0.txt" ) );
    EXPECT_EQ( "content of file 4998\r\n",
               ostrel_test::ReadFile( clone / "dir4" / "file4998.txt" ) );
    EXPECT_EQ( "true", ostrel_test::GitOut( clone, { "config", "--local", "core.longpaths" } ) );
}


TEST_F( CLONE_TEST, ACancellationBetweenBatchesLeavesTheFolderAsItWasAndNoLinkIsFollowed )
{
    const fs::path outside = m_dir / "outside";
    ostrel_test::WriteFile( outside / "keep.txt", "keep\n" );
    const std::string url =
            ServeManyFiles( "cancelled.git", 2100, { { "aaa-link", outside.string(), true } } );

    for( bool existed : { false, true } )
    {
        SCOPED_TRACE( existed ? "into an existing empty folder" : "into a new folder" );
        const fs::path target = Target( existed );

        CLIENT client( nullptr );
        client.session.cancelWhen = []( const TEST_SESSION::STEP& aStep ) {
            return aStep.step == VEGIT::TRANSFER_STEP_CHECKOUT && aStep.done >= 1;
        };

        EXPECT_EQ( GIT_EUSER, Clone( client, url, target ) );
        EXPECT_EQ( GIT_ERROR_CHECKOUT, m_error.errorClass );
        EXPECT_EQ( "the checkout was cancelled", U( m_error.message ) );

        // The first batch was written, the second never started.
        std::vector<uint64_t> marks = client.session.CheckoutMarks();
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
        EXPECT_EQ( 42, Clone( client, url, target, false, [&]( git_repository* aRepo ) {
                       ++calls;
                       EXPECT_FALSE( git_repository_is_bare( aRepo ) );
                       return 42;
                   } ) );
        EXPECT_EQ( 1, calls );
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

    EXPECT_EQ( 1, calls );
    EXPECT_TRUE( client.session.CheckoutMarks().empty() );
    EXPECT_EQ( "true",
               ostrel_test::GitOut( m_dir / "bare.git", { "rev-parse", "--is-bare-repository" } ) );
    EXPECT_FALSE( fs::exists( m_dir / "bare.git" / "dir0" ) );
    EXPECT_EQ( 1, ostrel_test::Git( m_dir / "bare.git", { "config", "--local", "core.longpaths" },
                                    false )
                          .exitCode );
    EXPECT_EQ( "dir0/file0.txt",
               ostrel_test::GitOut( m_dir / "bare.git", { "ls-tree", "-r", "--name-only", "main" } )
                       .substr( 0, 14 ) );
}


TEST_F( CLONE_TEST, AnEmptyRemoteClonesToAnEmptyWorkingFolder )
{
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
            std::unique_ptr<CLIENT> client = Client( repo, url );
            client->session.cancelWhen = []( const TEST_SESSION::STEP& aStep ) {
                return aStep.step == VEGIT::TRANSFER_STEP_RECEIVING && aStep.done >= 1;
            };

            VEGIT::REMOTE_TRANSPORT transport( &client->session, remote, true );
            EXPECT_EQ( GIT_EUSER,
                       transport.FetchRefspecs( { wxS( "+refs/heads/*:refs/remotes/origin/*" ) },
                                                false, true ) );
            EXPECT_EQ( GIT_EUSER, transport.Error().code );
        }

        EXPECT_EQ( "", RefIn( m_dir / "empty", "refs/remotes/origin/main" ) );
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
    EXPECT_FALSE( fs::exists( m_dir / "arriving" ) );

    VEGIT_FAILURE_CONTEXT context;
    context.remoteUrl = wxString::FromUTF8( url );
    EXPECT_EQ( VEGIT_FAILURE_CANCELLED,
               VEGIT::DescribeGitFailure( m_error, client.session.AuthAttempt(), context ).kind );
}

} // namespace
} // namespace transport_test
