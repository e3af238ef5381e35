// The git:// transport of our own sockets, registered as the program's
// start registers it, against git daemon: every operation still reaches the
// server and every failure is still worded and classified as libgit2's own
// transport words it.

#include <git2/sys/transport.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

// A listening socket on 127.0.0.1 at a port the system chose.
int ListenOnLoopback( int& aPort )
{
    const int   listening = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t length = sizeof address;
    EXPECT_EQ( 0, bind( listening, reinterpret_cast<sockaddr*>( &address ), length ) );
    EXPECT_EQ( 0, listen( listening, 4 ) );
    getsockname( listening, reinterpret_cast<sockaddr*>( &address ), &length );
    aPort = ntohs( address.sin_port );
    return listening;
}


// One line of git's packet format: its length in four hex digits, then it.
std::string Packet( const std::string& aLine )
{
    char header[5];
    std::snprintf( header, sizeof header, "%04zx", aLine.size() + 4 );
    return header + aLine;
}


// A git:// server on 127.0.0.1 that answers a push with the advertisement of
// one reference and then never reads again.
class STALLING_RECEIVER
{
public:
    explicit STALLING_RECEIVER( const std::string& aMainId )
    {
        m_listen = ListenOnLoopback( m_port );

        m_thread = std::thread( [this, aMainId] {
            m_peer = accept( m_listen, nullptr, nullptr );
            if( m_peer < 0 )
                return;
            char request[4096];
            // The request line comes in one piece from a client on this host.
            if( recv( m_peer, request, sizeof request, 0 ) <= 0 )
                return;
            const std::string advertisement = Packet( aMainId + " refs/heads/main"
                                                      + std::string( 1, '\0' ) + "report-status\n" )
                                              + "0000";
            send( m_peer, advertisement.data(), advertisement.size(), MSG_NOSIGNAL );
        } );
    }

    ~STALLING_RECEIVER()
    {
        shutdown( m_listen, SHUT_RDWR );
        m_thread.join();
        if( m_peer >= 0 )
            close( m_peer );
        close( m_listen );
    }

    std::string Url() const { return "git://127.0.0.1:" + std::to_string( m_port ) + "/x.git"; }

private:
    int         m_listen = -1;
    int         m_peer = -1;
    int         m_port = 0;
    std::thread m_thread;
};


TEST_F( GIT_PROTOCOL_TEST, APushToAServerThatStopsReadingEndsAtTheServerTimeOut )
{
    const SERVED_REPO served =
            ServeRepo( SERVER::GIT_DAEMON, m_dir.Path(), "stall.git", { { "a.txt", "a\n" } } );
    const std::string first = RefIn( served.bare, "refs/heads/main" );
    STALLING_RECEIVER receiver( first );
    git_repository*   repo = WorkingClone( served.bare, receiver.Url(), "work" );

    // Far more than the socket buffers of both ends hold, and no compression
    // shrinks it.
    std::string     bytes( 48 << 20, '\0' );
    std::mt19937_64 random( 31 );
    for( size_t i = 0; i + 8 <= bytes.size(); i += 8 )
    {
        const uint64_t word = random();
        std::memcpy( bytes.data() + i, &word, 8 );
    }
    CommitIn( m_dir / "work", "big.bin", bytes );
    bytes.clear();

    int before = 0;
    ASSERT_GIT_OK( git_libgit2_opts( GIT_OPT_GET_SERVER_TIMEOUT, &before ) );
    ASSERT_GIT_OK( git_libgit2_opts( GIT_OPT_SET_SERVER_TIMEOUT, 2000 ) );

    std::unique_ptr<CLIENT> client = Client( repo, receiver.Url() );
    VEGIT::REMOTE_TRANSPORT transport( &client->session, Origin( repo ), true );
    const GIT_REF_UPDATE    main{ wxS( "refs/heads/main" ), wxS( "refs/heads/main" ), false, true,
                               wxString::FromUTF8( first ) };
    std::vector<GIT_REF_RESULT> results;
    const auto                  start = std::chrono::steady_clock::now();
    const RefPushResult         pushed = transport.PushRefs( { main }, results );
    const auto                  waited = std::chrono::steady_clock::now() - start;
    git_libgit2_opts( GIT_OPT_SET_SERVER_TIMEOUT, before );

    EXPECT_EQ( RefPushResult::Failed, pushed );
    EXPECT_NE( std::string::npos,
               U( transport.Error().message ).find( "could not write to socket: timed out" ) )
            << U( transport.Error().message );
    EXPECT_LT( waited, std::chrono::seconds( 60 ) );
}

// A git:// server on 127.0.0.1 whose first listings name a claim reference
// with the id of all zeros, as git's own server does for a reference it is
// deleting at that very moment; later listings name it with the id of main.
// A want of the zero id is refused as git's server refuses it.
class MID_UPDATE_SERVER
{
public:
    MID_UPDATE_SERVER( const std::string& aMainId, int aUnsettledListings ) :
            m_mainId( aMainId ),
            m_unsettledListings( aUnsettledListings )
    {
        m_listen = ListenOnLoopback( m_port );

        m_thread = std::thread( [this] {
            for( int peer; ( peer = accept( m_listen, nullptr, nullptr ) ) >= 0; )
            {
                serve( peer );
                close( peer );
            }
        } );
    }

    ~MID_UPDATE_SERVER()
    {
        shutdown( m_listen, SHUT_RDWR );
        m_thread.join();
        close( m_listen );
    }

    std::string Url() const { return "git://127.0.0.1:" + std::to_string( m_port ) + "/x.git"; }
    int         Listings() const { return m_listings; }
    int         ZeroWants() const { return m_zeroWants; }

private:
    static bool readExactly( int aPeer, char* aBuffer, size_t aLength )
    {
        for( size_t got = 0; got < aLength; )
        {
            const ssize_t n = recv( aPeer, aBuffer + got, aLength - got, 0 );

            if( n <= 0 )
                return false;

            got += static_cast<size_t>( n );
        }

        return true;
    }

    void serve( int aPeer )
    {
        char request[4096];

        // The request line comes in one piece from a client on this host.
        if( recv( aPeer, request, sizeof request, 0 ) <= 0 )
            return;

        const bool        unsettled = m_listings++ < m_unsettledListings;
        const std::string claimId = unsettled ? std::string( 40, '0' ) : m_mainId;
        const std::string advertisement =
                Packet( m_mainId + " refs/heads/main" + std::string( 1, '\0' ) + "ofs-delta\n" )
                + Packet( claimId + " refs/claims/x\n" ) + "0000";
        send( aPeer, advertisement.data(), advertisement.size(), MSG_NOSIGNAL );

        // A client that wants nothing says so with a flush; one that wants
        // the zero id is told what git's server tells it, after which the
        // server hangs up.
        char header[5] = {};

        if( !readExactly( aPeer, header, 4 ) || std::string( header ) == "0000" )
            return;

        std::string line( std::stoul( header, nullptr, 16 ) - 4, '\0' );

        if( !readExactly( aPeer, line.data(), line.size() )
            || !line.starts_with( "want " + std::string( 40, '0' ) ) )
        {
            return;
        }

        ++m_zeroWants;
        const std::string refusal =
                Packet( "ERR upload-pack: not our ref " + std::string( 40, '0' ) );
        send( aPeer, refusal.data(), refusal.size(), MSG_NOSIGNAL );
        shutdown( aPeer, SHUT_WR );

        while( recv( aPeer, request, sizeof request, 0 ) > 0 )
            ;
    }

    const std::string m_mainId;
    const int         m_unsettledListings;
    int               m_listen = -1;
    int               m_port = 0;
    std::atomic<int>  m_listings = 0;
    std::atomic<int>  m_zeroWants = 0;
    std::thread       m_thread;
};


// A listing caught in the middle of the server's update of a reference is
// asked for again, so that fetches, downloads and reads see the reference as
// it is once the update is over; a server that never settles is asked a few
// times only, and the fetch then fails.
TEST_F( GIT_PROTOCOL_TEST, AReferenceListedInMidUpdateIsListedAgainBeforeAnyoneWantsIt )
{
    const SERVED_REPO served =
            ServeRepo( SERVER::GIT_DAEMON, m_dir.Path(), "midupdate.git", { { "a.txt", "a\n" } } );
    const std::string main = RefIn( served.bare, "refs/heads/main" );
    const wxString    claims = wxS( "+refs/claims/*:refs/seen/*" );

    struct CASE
    {
        const char*                                                  name;
        std::function<int( VEGIT::REMOTE_TRANSPORT&, std::string& )> run;
    };

    const CASE cases[] = {
        { "fetch",
          [&]( VEGIT::REMOTE_TRANSPORT& aTransport, std::string& aSeen ) {
              const int rc = aTransport.FetchRefspecs( { claims }, true, false );
              aSeen = RefIn( m_dir / "fetch", "refs/seen/x" );
              return rc;
          } },
        { "download",
          [&]( VEGIT::REMOTE_TRANSPORT& aTransport, std::string& aSeen ) {
              std::map<wxString, wxString> advertised;
              const int rc = aTransport.DownloadRefspecs( { claims }, advertised );
              aSeen = U( advertised[wxS( "refs/claims/x" )] );
              return rc;
          } },
        { "read",
          [&]( VEGIT::REMOTE_TRANSPORT& aTransport, std::string& aSeen ) {
              const std::optional<wxString> read =
                      aTransport.ReadRemoteRef( wxS( "refs/claims/x" ) );
              aSeen = read ? U( *read ) : "";
              return read ? 0 : -1;
          } },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        MID_UPDATE_SERVER       server( main, 2 );
        git_repository*         repo = WorkingClone( served.bare, server.Url(), c.name );
        std::unique_ptr<CLIENT> client = Client( repo, server.Url() );
        VEGIT::REMOTE_TRANSPORT transport( &client->session, Origin( repo ), true );
        std::string             seen;

        EXPECT_GIT_OK( c.run( transport, seen ) ) << U( transport.Error().message );
        EXPECT_EQ( main, seen );
        EXPECT_EQ( 3, server.Listings() );
        EXPECT_EQ( 0, server.ZeroWants() );
    }

    MID_UPDATE_SERVER       unsettled( main, 1000 );
    git_repository*         repo = WorkingClone( served.bare, unsettled.Url(), "unsettled" );
    std::unique_ptr<CLIENT> client = Client( repo, unsettled.Url() );
    VEGIT::REMOTE_TRANSPORT transport( &client->session, Origin( repo ), true );

    EXPECT_GT( 0, transport.FetchRefspecs( { claims }, true, false ) );
    EXPECT_EQ( 5, unsettled.Listings() );
    EXPECT_EQ( 1, unsettled.ZeroWants() );
}

} // namespace
} // namespace transport_test
