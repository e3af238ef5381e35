// The git:// transport of our own sockets, registered as the program's
// start registers it, against git daemon: every operation still reaches the
// server and every failure is still worded and classified as libgit2's own
// transport words it.

#include <git2/sys/transport.h>

#include "common/git/vegit_git_protocol.h"
#include "tests/transport/transport_fixture.h"

namespace transport_test
{
namespace
{

class GIT_PROTOCOL_TEST : public TRANSPORT_TEST
{
protected:
    void SetUp() override
    {
        TRANSPORT_TEST::SetUp();
        ASSERT_GIT_OK( VEGIT::RegisterGitProtocolTransport() );
    }

    // The other tests of this program use libgit2's own.
    void TearDown() override
    {
        git_transport_unregister( "git" );
        TRANSPORT_TEST::TearDown();
    }
};


TEST_F( GIT_PROTOCOL_TEST, CloneFetchDownloadPushAndReadReachGitDaemon )
{
    const SERVED_REPO served = ServeRepo( SERVER::GIT_DAEMON, m_dir.Path(), "proto.git",
                                          { { "a.txt", "a\n" }, { "sub/b.txt", "b\n" } } );
    const std::string first = RefIn( served.bare, "refs/heads/main" );

    {
        CLIENT                  client( nullptr );
        VEGIT::REMOTE_TRANSPORT transport( &client.session, nullptr, true );
        git_repository*         cloned = nullptr;
        ASSERT_GIT_OK( transport.Clone( wxString::FromUTF8( served.url ), W( m_dir / "cloned" ),
                                        &cloned, false, nullptr ) );
        git_repository_free( cloned );
        EXPECT_EQ( "b\n", ostrel_test::ReadFile( m_dir / "cloned" / "sub" / "b.txt" ) );
    }

    git_repository*         repo = WorkingClone( served.bare, served.url, "work" );
    std::unique_ptr<CLIENT> client = Client( repo, served.url );
    VEGIT::REMOTE_TRANSPORT transport( &client->session, Origin( repo ), true );

    // A push of a new commit with its pack, and a compare-and-swap that
    // holds next to one that no longer does.
    const std::string    second = CommitIn( m_dir / "work", "c.txt", "c\n" );
    const GIT_REF_UPDATE main{ wxS( "refs/heads/main" ), wxS( "refs/heads/main" ), false, true,
                               wxString::FromUTF8( first ) };
    std::vector<GIT_REF_RESULT> results;
    EXPECT_EQ( RefPushResult::Updated, transport.PushRefs( { main }, results ) )
            << U( transport.Error().message );
    EXPECT_EQ( second, RefIn( served.bare, "refs/heads/main" ) );
    EXPECT_TRUE( transport.PushWasSent() );
    EXPECT_EQ( RefPushResult::RemoteMoved, transport.PushRefs( { main }, results ) );
    EXPECT_FALSE( transport.PushWasSent() );

    // Someone else moves main; a fetch and a download see it.
    const std::string theirs = CommitIn( m_dir / "cloned", "d.txt", "d\n" );
    ostrel_test::Git( m_dir / "cloned", { "push", "-q", "-f", served.bare.string(), "HEAD:main" } );

    const std::optional<wxString> read = transport.ReadRemoteRef( wxS( "refs/heads/main" ) );
    ASSERT_TRUE( read );
    EXPECT_EQ( theirs, U( *read ) );

    std::map<wxString, wxString> advertised;
    EXPECT_GIT_OK(
            transport.DownloadRefspecs( { wxS( "+refs/heads/*:refs/seen/*" ) }, advertised ) );
    EXPECT_EQ( theirs, U( advertised[wxS( "refs/heads/main" )] ) );
    EXPECT_EQ( "", RefIn( m_dir / "work", "refs/seen/main" ) );

    EXPECT_GIT_OK( transport.FetchRefspecs( { wxS( "+refs/heads/*:refs/seen/*" ) }, true, false ) );
    EXPECT_EQ( theirs, RefIn( m_dir / "work", "refs/seen/main" ) );
    EXPECT_EQ( "", ostrel_test::GitOut( m_dir / "work", { "fsck", "--no-dangling" } ) );

    // A push to an address where nobody listens sent nothing.
    ostrel_test::CutPushes( m_dir / "work" );
    VEGIT::REMOTE_TRANSPORT offline( &client->session, Origin( repo ), true );
    EXPECT_EQ( RefPushResult::Failed, offline.PushRefs( { main }, results ) );
    EXPECT_FALSE( offline.PushWasSent() );
}


TEST_F( GIT_PROTOCOL_TEST, FailuresAreWordedAndClassifiedAsLibgit2WordsThem )
{
    const SERVED_REPO served =
            ServeRepo( SERVER::GIT_DAEMON, m_dir.Path(), "failures.git", { { "a.txt", "a\n" } } );
    const std::string base = served.url.substr( 0, served.url.rfind( '/' ) );
    const std::string nobody =
            "git://127.0.0.1:" + std::to_string( ostrel_test::FreePort() ) + "/x.git";

    struct CASE
    {
        std::string   url;
        std::string   text;
        VEGIT_FAILURE kind;
    };

    const CASE cases[] = {
        { nobody, "failed to connect to 127.0.0.1: Connection refused", VEGIT_FAILURE_NO_ANSWER },
        { base + "/missing.git", "", VEGIT_FAILURE_NO_REPOSITORY },
        { "git://127.0.0.1", "malformed URL", VEGIT_FAILURE_UNEXPLAINED },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.url );
        std::unique_ptr<CONNECTION> connection = ConnectTo( c.url );

        EXPECT_GT( 0, connection->transport->Check() );

        if( !c.text.empty() )
        {
            EXPECT_EQ( c.text, U( connection->transport->Error().message ) );
        }

        EXPECT_EQ( c.kind, connection->client->session
                                   .ReportTransferFailure( connection->transport->Error(),
                                                           VEGIT_OP_CONNECT, wxS( "origin" ) )
                                   .kind );
    }
}

} // namespace
} // namespace transport_test
