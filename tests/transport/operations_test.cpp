// Every operation of the transport against each kind of server, judged by
// the git command line on the server's side.

#include "tests/transport/transport_fixture.h"

namespace transport_test
{
namespace
{

class OPERATIONS_TEST : public TRANSPORT_TEST, public ::testing::WithParamInterface<SERVER>
{};


TEST_P( OPERATIONS_TEST, CloneFetchDownloadAndPushReachTheServer )
{
    const SERVER      server = GetParam();
    const SERVED_REPO served = ServeRepo( server, m_dir.Path(), "ops.git",
                                          { { "a.txt", "a\n" }, { "sub/b.txt", "b\n" } } );

    if( server == SERVER::SSH )
    {
        SSHKey( "id_ed25519", true );
        TrustSSHServer();
    }

    const std::string first = RefIn( served.bare, "refs/heads/main" );

    // Clone.
    {
        CLIENT                  client( nullptr );
        VEGIT::REMOTE_TRANSPORT transport( &client.session, nullptr, true );
        client.common.SetRemote( wxString::FromUTF8( served.url ) );

        if( server == SERVER::HTTP )
        {
            client.common.SetUsername( wxS( "tester" ) );
            client.common.SetPassword( wxS( "s3cret-pass" ) );
        }

        git_repository* cloned = nullptr;
        ASSERT_GIT_OK( transport.Clone( wxString::FromUTF8( served.url ), W( m_dir / "cloned" ),
                                        &cloned, false, nullptr ) );
        git_repository_free( cloned );

        EXPECT_EQ( "b\n", ostrel_test::ReadFile( m_dir / "cloned" / "sub" / "b.txt" ) );
        EXPECT_EQ( first, RefIn( m_dir / "cloned", "HEAD" ) );
        EXPECT_EQ( "", ostrel_test::GitOut( m_dir / "cloned", { "status", "--porcelain" } ) );
    }

    git_repository*         repo = WorkingClone( served.bare, served.url, "work" );
    std::unique_ptr<CLIENT> client = Client( repo, served.url );
    VEGIT::REMOTE_TRANSPORT transport( &client->session, Origin( repo ), true );

    EXPECT_GIT_OK( transport.Check() );

    // Push with compare-and-swap: main from its known id, a new reference
    // from nothing.
    const std::string           second = CommitIn( m_dir / "work", "c.txt", "c\n" );
    std::vector<GIT_REF_RESULT> results;
    EXPECT_EQ( RefPushResult::Updated,
               transport.PushRefs( { { wxS( "refs/heads/main" ), wxS( "refs/heads/main" ), false,
                                       true, wxString::FromUTF8( first ) },
                                     { wxS( "refs/heads/main" ), wxS( "refs/ostrel/checkouts/x" ),
                                       false, true, wxString() } },
                                   results ) )
            << U( transport.Error().message );
    ASSERT_EQ( 2u, results.size() );
    EXPECT_TRUE( results[0].accepted && results[1].accepted );
    EXPECT_EQ(
            second + " refs/heads/main\n" + second + " refs/ostrel/checkouts/x",
            ostrel_test::GitOut( served.bare, { "for-each-ref", "--format=%(objectname) %(refname)",
                                                "refs/heads/main", "refs/ostrel" } ) );

    // Plain push through a refspec provider.
    EXPECT_GIT_OK( transport.Push(
            [] { return wxString( wxS( "refs/heads/main:refs/heads/other" ) ); } ) );
    EXPECT_EQ( second, RefIn( served.bare, "refs/heads/other" ) );

    // Someone else moves main on the server and tags it.
    WorkingClone( served.bare, served.url, "other" );
    const std::string third = CommitIn( m_dir / "other", "d.txt", "d\n" );
    ostrel_test::Git( m_dir / "other", { "tag", "-a", "-m", "release", "v1" } );
    ostrel_test::Git( m_dir / "other", { "push", "-q", served.bare.string(), "HEAD:refs/heads/main",
                                         "refs/tags/v1" } );

    EXPECT_EQ( wxString::FromUTF8( third ), transport.ReadRemoteRef( wxS( "refs/heads/main" ) ) );
    EXPECT_EQ( wxString(), transport.ReadRemoteRef( wxS( "refs/heads/none" ) ) );

    // Download: the objects arrive, no reference moves.
    std::map<wxString, wxString> advertised;
    EXPECT_GIT_OK( transport.DownloadRefspecs( { wxS( "refs/heads/main" ) }, advertised ) );
    EXPECT_EQ( wxString::FromUTF8( third ), advertised[wxS( "refs/heads/main" )] );
    EXPECT_EQ( wxString::FromUTF8( second ), advertised[wxS( "refs/ostrel/checkouts/x" )] );
    EXPECT_EQ( wxString::FromUTF8(
                       ostrel_test::GitOut( served.bare, { "rev-parse", "refs/tags/v1" } ) ),
               advertised[wxS( "refs/tags/v1" )] );

    for( const auto& [name, id] : advertised )
        EXPECT_FALSE( name.EndsWith( wxS( "^{}" ) ) ) << U( name );

    EXPECT_EQ( 0, ostrel_test::Git( m_dir / "work", { "cat-file", "-e", third }, false ).exitCode );
    EXPECT_EQ( second, RefIn( m_dir / "work", "refs/remotes/origin/main" ) );

    // Fetch of given refspecs, then of the configured ones with the branches.
    EXPECT_GIT_OK( transport.FetchRefspecs( { wxS( "+refs/ostrel/*:refs/ostrel-remote/origin/*" ) },
                                            false, false ) );
    EXPECT_EQ( second, RefIn( m_dir / "work", "refs/ostrel-remote/origin/checkouts/x" ) );

    std::vector<wxString> branches;
    EXPECT_GIT_OK( transport.Fetch( &branches ) );
    EXPECT_EQ( ( std::vector<std::string>{ "main", "other" } ), vegit_test::utf8List( branches ) );
    EXPECT_EQ( third, RefIn( m_dir / "work", "refs/remotes/origin/main" ) );

    EXPECT_EQ( "", ostrel_test::Git( served.bare, { "fsck", "--no-dangling" } ).err );
}


INSTANTIATE_TEST_SUITE_P( EachServer, OPERATIONS_TEST,
                          ::testing::Values( SERVER::PATH, SERVER::FILE_URL, SERVER::GIT_DAEMON,
                                             SERVER::SSH, SERVER::HTTP ),
                          ServerParamName );

} // namespace
} // namespace transport_test
