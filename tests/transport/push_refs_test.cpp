// Pushes with compare-and-swap on the remote side, over git daemon: what the
// expected ids mean, a reference moved by someone else, a hook's refusal of
// one reference, and two clones racing for the same new reference.

#include <functional>
#include <thread>

#include "tests/transport/transport_fixture.h"

namespace transport_test
{
namespace
{

class PUSH_REFS_TEST : public TRANSPORT_TEST
{
protected:
    void SetUp() override
    {
        TRANSPORT_TEST::SetUp();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name()
                                 + std::string( ".git" );
        m_served = ServeRepo( SERVER::GIT_DAEMON, m_dir.Path(), name, { { "a.txt", "a\n" } } );
        m_first = RefIn( m_served.bare, "refs/heads/main" );
        m_repo = WorkingClone( m_served.bare, m_served.url, "work" );
        m_client = Client( m_repo, m_served.url );
        m_transport = std::make_unique<VEGIT::REMOTE_TRANSPORT>( &m_client->session,
                                                                 Origin( m_repo ), true );
    }

    void TearDown() override
    {
        m_transport.reset();
        TRANSPORT_TEST::TearDown();
    }

    static GIT_REF_UPDATE Update( const std::string& aDestination, const std::string& aExpected,
                                  bool aCheck = true )
    {
        return GIT_REF_UPDATE{ wxS( "refs/heads/main" ), wxString::FromUTF8( aDestination ), false,
                               aCheck, wxString::FromUTF8( aExpected ) };
    }

    // The server's references under the prefixes, "id name" a line.
    std::string ServerRefs() const
    {
        return ostrel_test::GitOut( m_served.bare,
                                    { "for-each-ref", "--format=%(objectname) %(refname)",
                                      "refs/heads", "refs/ostrel" } );
    }

    SERVED_REPO                              m_served;
    std::string                              m_first;
    git_repository*                          m_repo = nullptr;
    std::unique_ptr<CLIENT>                  m_client;
    std::unique_ptr<VEGIT::REMOTE_TRANSPORT> m_transport;
};


TEST_F( PUSH_REFS_TEST, ExpectedIdsMatchInAnyCaseAndAnEmptyOneMeansAbsent )
{
    const std::string second = CommitIn( m_dir / "work", "b.txt", "b\n" );
    std::string       upper = m_first;
    std::transform( upper.begin(), upper.end(), upper.begin(), ::toupper );

    struct CASE
    {
        const char*    what;
        GIT_REF_UPDATE update;
        RefPushResult  result;
        std::string    serverMain;
    };

    const CASE cases[] = {
        { "an existing reference is not absent", Update( "refs/heads/main", "" ),
          RefPushResult::RemoteMoved, m_first },
        { "another id", Update( "refs/heads/main", second ), RefPushResult::RemoteMoved, m_first },
        { "the id in upper case", Update( "refs/heads/main", upper ), RefPushResult::Updated,
          second },
        { "a new reference expected absent", Update( "refs/ostrel/checkouts/new", "" ),
          RefPushResult::Updated, second },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        std::vector<GIT_REF_RESULT> results( 3 ); // cleared by the push

        EXPECT_EQ( c.result, m_transport->PushRefs( { c.update }, results ) )
                << U( m_transport->Error().message );
        EXPECT_EQ( c.serverMain, RefIn( m_served.bare, "refs/heads/main" ) );

        if( c.result == RefPushResult::RemoteMoved )
        {
            EXPECT_TRUE( results.empty() );
            EXPECT_EQ( GIT_EUSER, m_transport->Error().code );
            EXPECT_EQ( "remote ref moved since it was read", U( m_transport->Error().message ) );
        }
    }

    EXPECT_EQ( second + " refs/heads/main\n" + second + " refs/ostrel/checkouts/new",
               ServerRefs() );
}


TEST_F( PUSH_REFS_TEST, AReferenceMovedAfterItWasReadStopsTheWholePush )
{
    const std::optional<wxString> read = m_transport->ReadRemoteRef( wxS( "refs/heads/main" ) );
    ASSERT_TRUE( read.has_value() );
    EXPECT_EQ( m_first, U( *read ) );

    // Another clone moves main meanwhile.
    WorkingClone( m_served.bare, m_served.url, "other" );
    const std::string theirs = CommitIn( m_dir / "other", "theirs.txt", "theirs\n" );
    ostrel_test::Git( m_dir / "other", { "push", "-q", m_served.url, "HEAD:refs/heads/main" } );

    CommitIn( m_dir / "work", "mine.txt", "mine\n" );
    std::vector<GIT_REF_RESULT> results;
    EXPECT_EQ( RefPushResult::RemoteMoved,
               m_transport->PushRefs( { Update( "refs/ostrel/checkouts/item", "" ),
                                        Update( "refs/heads/main", U( *read ) ) },
                                      results ) );

    // Neither reference went, not even the one whose expectation held.
    EXPECT_EQ( theirs + " refs/heads/main", ServerRefs() );
}


TEST_F( PUSH_REFS_TEST, OneReferenceRefusedByAHookGivesBothResultsAndTheHooksWords )
{
    ostrel_test::RejectReference( m_served.bare, "refs/ostrel/checkouts/held",
                                  "held by someone else\n", ostrel_test::REJECTION::ONE_REFERENCE );
    const std::string second = CommitIn( m_dir / "work", "b.txt", "b\n" );

    std::vector<GIT_REF_RESULT> results;
    EXPECT_EQ( RefPushResult::Rejected,
               m_transport->PushRefs( { Update( "refs/ostrel/checkouts/free", "" ),
                                        Update( "refs/ostrel/checkouts/held", "" ) },
                                      results ) );

    ASSERT_EQ( 2u, results.size() );
    std::sort( results.begin(), results.end(),
               []( const GIT_REF_RESULT& a, const GIT_REF_RESULT& b ) {
                   return a.refName < b.refName;
               } );
    EXPECT_EQ( "refs/ostrel/checkouts/free", U( results[0].refName ) );
    EXPECT_TRUE( results[0].accepted );
    EXPECT_EQ( "", U( results[0].message ) );
    EXPECT_EQ( "refs/ostrel/checkouts/held", U( results[1].refName ) );
    EXPECT_FALSE( results[1].accepted );
    EXPECT_EQ( "hook declined", U( results[1].message ) );
    EXPECT_NE( std::string::npos,
               U( m_client->session.ServerMessage() ).find( "held by someone else" ) );

    EXPECT_EQ( m_first + " refs/heads/main\n" + second + " refs/ostrel/checkouts/free",
               ServerRefs() );
}


TEST_F( PUSH_REFS_TEST, APushThatMayHaveReachedTheServerIsToldApartFromOneThatNeverWentOut )
{
    const std::string second = CommitIn( m_dir / "work", "b.txt", "b\n" );
    const fs::path    preReceive = m_served.bare / "hooks" / "pre-receive";

    struct CASE
    {
        const char*           what;
        std::function<void()> arrange;
        GIT_REF_UPDATE        update;
        RefPushResult         result;
        bool                  sent;
    };

    const CASE cases[] = {
        { "a reference that moved", [] {}, Update( "refs/heads/main", second ),
          RefPushResult::RemoteMoved, false },
        { "a reference refused by a hook",
          [&] {
              ostrel_test::RejectReference( m_served.bare, "refs/ostrel/checkouts/held", "no\n",
                                            ostrel_test::REJECTION::ONE_REFERENCE );
          },
          Update( "refs/ostrel/checkouts/held", "" ), RefPushResult::Rejected, true },
        { "a server that dies while it takes the push",
          [&] {
              ostrel_test::WriteFile( preReceive,
                                      "#!/bin/sh\ncat >/dev/null\nkill -9 $PPID\nexit 1\n" );
              fs::permissions( preReceive, fs::perms::owner_all );
          },
          Update( "refs/ostrel/checkouts/dies", "" ), RefPushResult::Failed, true },
        { "an update that lands", [&] { fs::remove( preReceive ); },
          Update( "refs/ostrel/checkouts/lands", "" ), RefPushResult::Updated, true },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        c.arrange();

        std::vector<GIT_REF_RESULT> results;
        EXPECT_EQ( c.result, m_transport->PushRefs( { c.update }, results ) )
                << U( m_transport->Error().message );
        EXPECT_EQ( c.sent, m_transport->PushWasSent() );
    }

    EXPECT_EQ( "", RefIn( m_served.bare, "refs/ostrel/checkouts/dies" ) );
    EXPECT_EQ( second, RefIn( m_served.bare, "refs/ostrel/checkouts/lands" ) );
}


TEST_F( PUSH_REFS_TEST, OfTwoClonesPushingTheSameNewReferenceExactlyOneWinsEveryRound )
{
    git_repository*         otherRepo = WorkingClone( m_served.bare, m_served.url, "other" );
    std::unique_ptr<CLIENT> other = Client( otherRepo, m_served.url );
    VEGIT::REMOTE_TRANSPORT otherTransport( &other->session, Origin( otherRepo ), true );

    const std::string mine = CommitIn( m_dir / "work", "mine.txt", "mine\n" );
    const std::string theirs = CommitIn( m_dir / "other", "theirs.txt", "theirs\n" );

    for( int round = 0; round < 20; ++round )
    {
        SCOPED_TRACE( "round " + std::to_string( round ) );
        const std::string ref = "refs/ostrel/checkouts/race" + std::to_string( round );

        std::vector<GIT_REF_RESULT> myResults, theirResults;
        RefPushResult               myResult{}, theirResult{};

        std::thread racer( [&] {
            theirResult = otherTransport.PushRefs( { Update( ref, "" ) }, theirResults );
        } );
        myResult = m_transport->PushRefs( { Update( ref, "" ) }, myResults );
        racer.join();

        const int winners = ( myResult == RefPushResult::Updated ? 1 : 0 )
                            + ( theirResult == RefPushResult::Updated ? 1 : 0 );
        ASSERT_EQ( 1, winners ) << int( myResult ) << " " << int( theirResult );

        const RefPushResult loser = myResult == RefPushResult::Updated ? theirResult : myResult;
        EXPECT_TRUE( loser == RefPushResult::Rejected || loser == RefPushResult::RemoteMoved )
                << int( loser );
        EXPECT_EQ( myResult == RefPushResult::Updated ? mine : theirs,
                   RefIn( m_served.bare, ref ) );
    }
}

} // namespace
} // namespace transport_test
