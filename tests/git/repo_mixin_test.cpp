// The transfer callback side: server text, refusals, cancellation and the
// per-operation reset.

#include <gtest/gtest.h>

#include "common/git/git_repo_mixin.h"
#include "common/git/vegit_error_info.h"
#include "common/git/vegit_remote_url.h"
#include "tests/git/git_test_fixture.h"

namespace
{

// Records the progress lines it is shown and asks to stop when told to.
class RECORDING_REPORTER : public PROGRESS_REPORTER
{
public:
    // Keeps references, not copies: a test can change the stop flag after the mixin has taken over
    // the reporter, and can read the lines without access to the reporter.
    RECORDING_REPORTER( std::vector<std::string>& aLines, const bool& aStop ) :
            m_lines( aLines ),
            m_stop( aStop )
    {
    }

    void SetMessage( const wxString& aMessage ) override
    {
        m_lines.push_back( std::string( aMessage.utf8_str() ) );
    }
    void SetIndeterminate( bool ) override {}
    void SetFraction( double ) override {}
    bool KeepGoing( bool ) override { return !m_stop; }

private:
    std::vector<std::string>& m_lines;
    const bool&               m_stop;
};


class REPO_MIXIN_TEST : public ::testing::Test
{
protected:
    // No repository is opened; these tests need only the remote's address and the state of one
    // operation.
    REPO_MIXIN_TEST() :
            m_common( nullptr, wxEmptyString ),
            m_mixin( &m_common )
    {
        // The host in this address is the one named in the failure summaries.
        m_common.SetRemote( wxS( "ssh://git@git.example.com/r.git" ) );
        m_mixin.SetProgressReporter( std::make_unique<RECORDING_REPORTER>( m_progress, m_stop ) );
    }

    // Passes the length along, so the bytes may stop in the middle of a line, as pieces from a
    // network do.
    void Send( const std::string& aBytes )
    {
        m_mixin.ReceiveSideband( aBytes.data(), aBytes.size() );
    }

    // Must stay above m_mixin, which is given its address: members are built in this order and
    // destroyed in reverse.
    VEGIT_COMMON             m_common;
    VEGIT_REPO_MIXIN         m_mixin;
    std::vector<std::string> m_progress;
    bool                     m_stop = false;
};


TEST_F( REPO_MIXIN_TEST, ServerLinesAreReportedOnceWhenTheirEndArrives )
{
    Send( "Counting obj" );
    EXPECT_TRUE( m_progress.empty() );
    EXPECT_TRUE( m_mixin.ServerMessage().IsEmpty() );

    // The first bytes finish the pending "Counting obj". In the third line the colour codes
    // vanish, the tab becomes a space beside the existing one, and the trailing spaces are cut,
    // giving "red  text" with two spaces. ServerMessage() keeps the bytes as they came.
    Send( "ects: 5\rCompressing: 1\r\n\x1b[31mred\x1b[0m\t text  \n" );
    EXPECT_EQ( ( std::vector<std::string>{ "Counting objects: 5", "Compressing: 1", "red  text" } ),
               m_progress );

    // "\r\n" is two line ends; the empty line is kept but not shown.
    EXPECT_EQ( wxS( "Counting objects: 5\rCompressing: 1\r\n\x1b[31mred\x1b[0m\t text  \n" ),
               m_mixin.ServerMessage() );
}


TEST_F( REPO_MIXIN_TEST, AnOverlongLineIsDroppedUpToItsEnd )
{
    Send( std::string( 10000, 'a' ) );
    Send( std::string( 10000, 'b' ) ); // more than 16384 pending: given up
    // The 500 characters still belong to the abandoned line. They have to go as well, or its tail
    // would show up as a line of its own; recording resumes after the line end.
    Send( std::string( 500, 'c' ) + "\nnext line\n" );

    EXPECT_EQ( std::vector<std::string>{ "next line" }, m_progress );
    EXPECT_EQ( wxS( "next line\n" ), m_mixin.ServerMessage() );
}


TEST_F( REPO_MIXIN_TEST, ServerTextKeepsTheNewestWholeLinesWithinItsBound )
{
    // Starting at 1000 gives each line the same length of 34 characters, 17000 in all.
    for( int i = 0; i < 500; ++i )
        Send( "line " + std::to_string( 1000 + i ) + " of the server's chatter\n" );

    const wxString text = m_mixin.ServerMessage();
    EXPECT_LE( text.length(), 4096u );
    // At most 120 whole lines, 4080 characters, fit into 4096. A plain cut at the limit would
    // leave 16 characters of a broken line at the front.
    EXPECT_TRUE( text.StartsWith( wxS( "line " ) ) );
    EXPECT_TRUE( text.EndsWith( wxS( "line 1499 of the server's chatter\n" ) ) );
}


TEST_F( REPO_MIXIN_TEST, PushRefusalKeepsItsLastPrintableCharacters )
{
    // The ten control characters are removed before the newest 4096 are kept: 4000 y and 96 x.
    // Counting them first would leave only 86 x.
    m_mixin.SetPushRefusal( wxString( 'x', 6000 ) + wxString( '\a', 10 ) + wxString( 'y', 4000 ) );

    const VEGIT_FAILURE_REPORT report =
            m_mixin.ReportTransferFailure( VEGIT_ERROR_INFO(), VEGIT_OP_PUSH, wxS( "origin" ) );
    EXPECT_EQ( VEGIT_FAILURE_SERVER_REFUSED, report.kind );
    EXPECT_TRUE( report.details.Contains( wxString( 'x', 96 ) + wxString( 'y', 4000 ) ) );
    EXPECT_FALSE( report.details.Contains( wxString( 'x', 97 ) ) );
}


TEST_F( REPO_MIXIN_TEST, FailureReportUsesTheUnfinishedLastLineAndRecordsTheOutcome )
{
    // No line end follows, so this text is still pending when the report is made and must be taken
    // from there.
    Send( "remote: Permission to team/r.git denied to someone." );

    VEGIT::HOST_KEY_FAILURE hostKey;
    // The server's own words win over a changed host key: the report below is still a refusal by
    // the server.
    hostKey.state = VEGIT::KNOWN_HOST_CHANGED;
    hostKey.host = wxS( "git.example.com" );
    m_mixin.SetHostKeyFailure( hostKey );

    m_mixin.AuthAttempt().acceptedEncryptedKey = wxS( "/k/locked" );

    VEGIT_ERROR_INFO error;
    error.code = GIT_EEOF;
    error.errorClass = GIT_ERROR_SSH;
    error.message = wxS( "ERROR: Permission to team/r.git denied to someone." );

    const VEGIT_FAILURE_REPORT report =
            m_mixin.ReportTransferFailure( error, VEGIT_OP_GET_CHANGES, wxS( "origin" ) );
    EXPECT_EQ( VEGIT_FAILURE_SERVER_REFUSED, report.kind );
    EXPECT_EQ( wxS( "git.example.com refused the request: remote: Permission to team/r.git denied "
                    "to someone." ),
               report.summary );
    // The report hands the accepted key on to the common object; the attempt's own copy is cleared
    // by the next reset.
    EXPECT_EQ( wxS( "/k/locked" ), m_common.GetAcceptedSSHKey() );
    EXPECT_TRUE( m_mixin.GetHostKeyFailure().has_value() );
    // Being denied access to a repository does not count as failed credentials.
    EXPECT_FALSE( m_mixin.WasAuthFailure() );

    const std::vector<wxString> errors = m_mixin.GetErrorStrings();
    ASSERT_EQ( 1u, errors.size() );
    EXPECT_EQ( report.summary, errors[0] );

    // Everything of the operation goes at the next reset, the token stays.
    m_mixin.SetHostKeyRefusal( wxS( "refused" ) );
    m_mixin.SetPushRefusal( wxS( "no" ) );
    m_mixin.CancelThisOperation();
    m_mixin.ResetTransferState();

    EXPECT_FALSE( m_mixin.GetHostKeyFailure().has_value() );
    EXPECT_TRUE( m_mixin.GetHostKeyRefusal().IsEmpty() );
    EXPECT_TRUE( m_mixin.ServerMessage().IsEmpty() );
    EXPECT_FALSE( m_mixin.GetFailureKind().has_value() );
    EXPECT_EQ( VEGIT::GIT_CONN_LOCAL, m_mixin.AuthAttempt().kind );
    EXPECT_TRUE( m_mixin.AuthAttempt().acceptedEncryptedKey.IsEmpty() );
    EXPECT_TRUE( m_mixin.IsThisOperationCancelled() );
}


TEST_F( REPO_MIXIN_TEST, ACredentialFailureMarksAuthFailureUntilTheNextReset )
{
    m_common.SetRemote( wxS( "https://git.example.com/r.git" ) );
    // The reset has to come before the attempt is filled in, because it clears AuthAttempt().
    m_mixin.ResetTransferState();
    m_mixin.AuthAttempt().kind = VEGIT::GIT_CONN_HTTPS;
    m_mixin.AuthAttempt().passwordSent = true;

    VEGIT_ERROR_INFO error;
    error.code = GIT_EAUTH;
    error.errorClass = GIT_ERROR_HTTP;
    error.message = wxS( "too many redirects or authentication replays" );

    EXPECT_EQ( VEGIT_FAILURE_PASSWORD_REFUSED,
               m_mixin.ReportTransferFailure( error, VEGIT_OP_CONNECT, wxS( "origin" ) ).kind );
    // Set by ReportTransferFailure() as a side effect, so it has to be read before the next reset.
    EXPECT_TRUE( m_mixin.WasAuthFailure() );

    m_mixin.ResetTransferState();
    EXPECT_FALSE( m_mixin.WasAuthFailure() );
}


TEST_F( REPO_MIXIN_TEST, EveryWayOfCancellingIsSeenByTheCallbacks )
{
    // A reporter that asks to stop, through a progress line...
    EXPECT_FALSE( m_mixin.IsThisOperationCancelled() );
    m_stop = true;
    // The reporter's refusal in KeepGoing() is turned into a raised cancel token, which is what
    // the callbacks look at.
    m_mixin.UpdateProgress( 1, 2, wxS( "Receiving" ) );
    EXPECT_TRUE( m_mixin.IsThisOperationCancelled() );

    // ...or through a server line.
    VEGIT_REPO_MIXIN sideband( &m_common );
    sideband.SetProgressReporter( std::make_unique<RECORDING_REPORTER>( m_progress, m_stop ) );
    // All 10 bytes, including the line end: an unfinished line would not reach the reporter and so
    // could not cancel.
    sideband.ReceiveSideband( "remote: x\n", 10 );
    EXPECT_TRUE( sideband.IsThisOperationCancelled() );

    // A shared token raised from another thread.
    VEGIT_REPO_MIXIN           shared( &m_common );
    VEGIT_COMMON::CANCEL_TOKEN token = VEGIT_COMMON::NewCancelToken();
    shared.SetCancelToken( token );
    // Ignoring null keeps the token set before it, so the flag raised below is still the one being
    // read.
    shared.SetCancelToken( nullptr ); // ignored
    EXPECT_EQ( token, shared.CancelToken() );
    // The thread captures its own copy of the shared token, and the flag is changed atomically.
    std::thread( [token] { token->exchange( true ); } ).join();
    EXPECT_TRUE( shared.IsThisOperationCancelled() );

    // Its own, and never lowered by a reset.
    VEGIT_REPO_MIXIN own( &m_common );
    own.ResetTransferState();
    // Shows that the reset does not raise the flag itself before the cancel below is tried.
    EXPECT_FALSE( own.IsThisOperationCancelled() );
    own.CancelThisOperation();
    own.ResetTransferState();
    EXPECT_TRUE( own.IsThisOperationCancelled() );

    // Without a reporter progress never cancels.
    VEGIT_REPO_MIXIN quiet( &m_common );
    quiet.UpdateProgress( 0, 0, wxS( "x" ) );
    quiet.ReceiveSideband( "x\n", 2 );
    EXPECT_FALSE( quiet.IsThisOperationCancelled() );
}


TEST_F( REPO_MIXIN_TEST, TheTransportsSlotsReachTheRepositoryState )
{
    // Goes through the base class, so the calls take the same way as those of a transport.
    VEGIT::TRANSPORT_SESSION& session = m_mixin;

    // Replaces the ssh address from the fixture, and fills in the connection kind, the user, the
    // password and the port.
    session.SyncRemoteUrl( wxS( "https://mia:pw@git.example.com:8443/r.git" ) );
    EXPECT_EQ( VEGIT::GIT_CONN_HTTPS, session.GetConnType() );
    EXPECT_EQ( wxS( "mia" ), session.GetUsername() );
    EXPECT_EQ( wxS( "pw" ), session.GetPassword() );
    // The host is compared without regard to case.
    EXPECT_EQ( 8443, session.SSHPortFor( wxS( "GIT.example.com" ) ) );
    EXPECT_TRUE( session.MayAuthenticate() );
    // A name and password that came with the address do not count as own credentials.
    EXPECT_FALSE( session.HasOwnCredentials() );

    m_mixin.SetUsername( wxS( "ned" ) );
    m_mixin.SetPassword( wxS( "typed" ) );
    // This address names no user. Following it must change the remote but not wipe what was
    // entered by hand.
    session.FollowRewrittenUrl( wxS( "https://other.example.com/r.git" ) );
    EXPECT_EQ( wxS( "ned" ), session.GetUsername() );
    EXPECT_EQ( wxS( "typed" ), session.GetPassword() );
    EXPECT_EQ( wxS( "https://other.example.com/r.git" ), m_common.GetRemote() );
}

} // namespace
