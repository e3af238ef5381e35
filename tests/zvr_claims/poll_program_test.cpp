// The poll thread of the real program: it leaves the network alone until a
// request has opened the workspace, and announces a team library's new tip
// once per tip.

#include <chrono>
#include <thread>

#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "tests/support/test_support.h"
#include "tests/zvr_claims/team_fixture.h"

using namespace std::chrono_literals;

namespace zvr_claims_test
{
namespace
{

namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

size_t TipEvents( const TEAM::MEMBER& aMember )
{
    size_t count = 0;

    for( const ws::EventEnvelope& event : aMember.program->Events() )
    {
        if( event.type() == ws::EVENT_LIBRARY_TIP )
        {
            EXPECT_EQ( aMember.workspaceId, event.workspace_id() );
            EXPECT_EQ( "", event.item_id() );
            EXPECT_EQ( "", event.key() );
            EXPECT_EQ( "", event.detail_json() );
            ++count;
        }
    }

    return count;
}


TEST_F( TEAM, AWorkspaceNoRequestHasOpenedIsPolledWithoutTouchingTheServer )
{
    Serve( SERVER::HTTP );
    Start( ada, 50 );

    std::this_thread::sleep_for( 500ms );
    EXPECT_EQ( 0u, HttpRequests() );
    EXPECT_EQ( "", ada.program->Program().Stderr() );
}


TEST_F( TEAM, ANewTipOfTheTeamLibraryIsAnnouncedOncePerTip )
{
    Serve( SERVER::GIT_DAEMON );

    // Ada's clone is a copy of the library that follows "main".
    ostrel_test::Git( ada.work, { "config", "ostrel.zvrlibrary",
                                  ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( m_served.url ) } );
    ostrel_test::Git( ada.work, { "config", "ostrel.zvrlibrarybranch", "main" } );
    Start( ada, 50, m_served.url );

    // Bob moves the library on, twice.
    for( size_t tip = 1; tip <= 2; ++tip )
    {
        SCOPED_TRACE( "tip " + std::to_string( tip ) );
        CommitIn( bob.work, "symbols/new.ostrel_sym", "symbol " + std::to_string( tip ) + "\n" );
        ostrel_test::Git( bob.work, { "push", "-q", m_served.bare.string(), "main" } );

        EXPECT_TRUE( ostrel_test::WaitUntil( [&] { return TipEvents( ada ) >= tip; } ) )
                << ada.program->Program().Stderr();

        // Polls that find the same tip again say nothing more.
        std::this_thread::sleep_for( 300ms );
        EXPECT_EQ( tip, TipEvents( ada ) );
    }
}

} // namespace
} // namespace zvr_claims_test
