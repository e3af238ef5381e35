// The transfer session on its own: which user name and password the
// transport is given for an address, what it remembers of the address, its
// cancellation and the progress phases it reports.

#include "plugins/zvr/git/remote/zvr_git_session.h"
#include "tests/zvr_remote/remote_fixture.h"

namespace zvr_remote_test
{
namespace
{

// These tests never call Serve(): the session is asked directly and no connection is made.
class SESSION : public REMOTE_TEST
{
protected:
    std::unique_ptr<ZVR_GIT_SESSION> Make( ZVR_GIT_REMOTE::CREDENTIALS aCredentials,
                                           ZVR_CANCEL_FLAG             aCancel = nullptr,
                                           ZVR_PROGRESS_REPORTER       aProgress = nullptr )
    {
        return std::make_unique<ZVR_GIT_SESSION>( &m_common, std::move( aCredentials ), true,
                                                  std::move( aCancel ), std::move( aProgress ) );
    }

    VEGIT_COMMON m_common{ nullptr, wxEmptyString };
};


TEST_F( SESSION, TheSignInStandsInForTheCredentialsOfTheAddress )
{
    // What goes in is a sign-in and the addresses in turn; the last four fields are what the
    // session must answer after the last address.
    struct CASE
    {
        const char*                 name;
        ZVR_GIT_REMOTE::CREDENTIALS signIn;
        std::vector<std::string>    urls; // synced in this order
        std::string                 user;
        std::string                 password;
        bool                        ownCredentials;
        bool                        urlCarried;
    };

    // The second and fourth strings of a sign-in are its two secrets. A web address takes the
    // second, "pw"; an SSH address takes the fourth, "pp", and falls back to "pw" when that is
    // empty. With the name "me" alone, "me" replaces "u" but the address's "p" stays. Own
    // credentials are expected only where a web address meets both a name and a password.
    const CASE cases[] = {
        { "a web address with its own",
          { "me", "pw", "", "" },
          { "https://u:p@git.example.org/r.git" },
          "me",
          "pw",
          true,
          true },
        { "a web address with its own, then one without",
          { "", "", "", "" },
          { "https://u:p@git.example.org/r.git", "https://git.example.org/r.git" },
          "",
          "",
          false,
          true },
        { "a web address and a user name only",
          { "me", "", "", "" },
          { "https://u:p@git.example.org/r.git" },
          "me",
          "p",
          false,
          true },
        { "a web address and both secrets",
          { "me", "pw", "", "pp" },
          { "https://git.example.org/r.git" },
          "me",
          "pw",
          true,
          false },
        { "an SSH address and both secrets",
          { "", "pw", "/k", "pp" },
          { "ssh://git@git.example.org/r.git" },
          "git",
          "pp",
          false,
          false },
        { "an SSH address and the password only",
          { "", "pw", "/k", "" },
          { "ssh://git@git.example.org/r.git" },
          "git",
          "pw",
          false,
          false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // A fresh common and session for each case, so that no address of an earlier case is
        // remembered.
        VEGIT_COMMON    common( nullptr, wxEmptyString );
        ZVR_GIT_SESSION session( &common, c.signIn, true, nullptr, nullptr );

        for( const std::string& url : c.urls )
            session.SyncRemoteUrl( wxString::FromUTF8( url ) );

        EXPECT_EQ( c.user, U( session.GetUsername() ) );
        EXPECT_EQ( c.password, U( session.GetPassword() ) );
        EXPECT_EQ( c.ownCredentials, session.HasOwnCredentials() );
        // This one sticks: in the second case the later address carries nothing and empties name
        // and password, yet the session still knows that an earlier one did.
        EXPECT_EQ( c.urlCarried, session.UrlCarriedCredentials() );
    }
}


TEST_F( SESSION, CancellationFollowsTheOperationsFlagAndItsOwnToken )
{
    // Shared with the session, which has to look at it on each question: the same session answers
    // no before the store and yes after it.
    auto flag = std::make_shared<std::atomic<bool>>( false );
    auto session = Make( {}, flag );
    EXPECT_FALSE( session->IsThisOperationCancelled() );
    flag->store( true );
    EXPECT_TRUE( session->IsThisOperationCancelled() );

    // Without a flag the session depends on its own token alone, and the missing flag must not
    // count as cancelled.
    auto alone = Make( {} );
    EXPECT_FALSE( alone->IsThisOperationCancelled() );
    alone->CancelThisOperation();
    EXPECT_TRUE( alone->IsThisOperationCancelled() );
}


TEST_F( SESSION, StepsBecomeTheReceiveAndCheckoutPhases )
{
    std::vector<std::string> reports;
    auto                     session =
            Make( {}, nullptr, [&]( uint64_t aDone, uint64_t aTotal, const std::string& aPhase ) {
                // Joins phase and numbers into one text, so step 1 of 4 while receiving reads
                // "receive 1/4".
                reports.push_back( aPhase + " " + std::to_string( aDone ) + "/"
                                   + std::to_string( aTotal ) );
            } );

    session->UpdateStep( VEGIT::TRANSFER_STEP_RECEIVING, 1, 4 );
    session->UpdateStep( VEGIT::TRANSFER_STEP_CHECKOUT, 2, 3 );
    // Exactly one report for each step, in the order of the calls.
    EXPECT_EQ( ( std::vector<std::string>{ "receive 1/4", "checkout 2/3" } ), reports );

    // Without a reporter a step is simply not reported.
    Make( {} )->UpdateStep( VEGIT::TRANSFER_STEP_CHECKOUT, 1, 1 );
}

} // namespace
} // namespace zvr_remote_test
