/*
 * Carries the state of one network transfer from the transport's callbacks to the final report.
 * ResetTransferState clears what an earlier attempt left, the callbacks then collect server text,
 * refusals and authentication results, and ReportTransferFailure turns these into one error.
 * Credentials, URLs and action locks come from the borrowed VEGIT_COMMON, while cancellation goes
 * through a token that can be shared.
 */
#include "common/git/git_repo_mixin.h"

#include <wx/debug.h>
#include <wx/log.h>

#include "common/git/vegit_error_info.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_trace.h"

namespace
{

// Bounds of what a server can make the mixin keep.
constexpr size_t SERVER_TEXT_LIMIT = 4096;
// Counted in characters of decoded text.
constexpr size_t PUSH_REFUSAL_LIMIT = 4096;
// Counted in raw bytes, as a line is decoded only once its end has arrived.
constexpr size_t PENDING_LINE_LIMIT = 16384;

} // namespace


VEGIT_REPO_MIXIN::VEGIT_REPO_MIXIN( VEGIT_COMMON* aCommon ) :
        m_common( aCommon ),
        m_cancelToken( VEGIT_COMMON::NewCancelToken() )
{
    // The methods below use m_common without a test, so a null state has to show up here.
    wxASSERT( aCommon != nullptr );
}


void VEGIT_REPO_MIXIN::SyncRemoteUrl( const wxString& aUrl )
{
    m_common->SyncRemoteUrl( aUrl );
}


void VEGIT_REPO_MIXIN::FollowRewrittenUrl( const wxString& aUrl )
{
    m_common->FollowRewrittenUrl( aUrl );
}


VEGIT::GIT_CONN_TYPE VEGIT_REPO_MIXIN::GetConnType() const
{
    return m_common->GetConnType();
}


wxString VEGIT_REPO_MIXIN::GetUsername() const
{
    return m_common->GetUsername();
}


wxString VEGIT_REPO_MIXIN::GetPassword()
{
    return m_common->GetPassword();
}


wxString VEGIT_REPO_MIXIN::GetNextPublicKey()
{
    return m_common->GetNextPublicKey();
}


int VEGIT_REPO_MIXIN::SSHPortFor( const wxString& aHost ) const
{
    return m_common->SSHPortFor( aHost );
}


bool VEGIT_REPO_MIXIN::IsThisOperationCancelled() const
{
    return m_cancelToken->load();
}


// Forgets the earlier attempt, so that the next report can't name an old cause. The cancel token
// stays as it is: a cancel asked for before the reset still holds.
void VEGIT_REPO_MIXIN::ResetTransferState()
{
    m_common->ResetNextKey();
    m_hostKeyFailure.reset();
    m_hostKeyRefusal.clear();
    m_authAttempt = VEGIT_AUTH_ATTEMPT();
    m_serverText.clear();
    m_pendingServerBytes.clear();
    // Belongs to the pending bytes: left set, it would drop the first line of the next transfer as
    // the rest of an old one.
    m_discarding = false;
    m_pushRefusal.clear();
    m_authFailure = false;
    m_failureKind.reset();
}


void VEGIT_REPO_MIXIN::SetAuthFailure()
{
    m_authFailure = true;

    // A refused credential must never be saved.
    m_common->SaveWhenAccepted( nullptr );
}


void VEGIT_REPO_MIXIN::SetHostKeyFailure( const VEGIT::HOST_KEY_FAILURE& aFailure )
{
    m_hostKeyFailure = aFailure;
}


void VEGIT_REPO_MIXIN::SetHostKeyRefusal( const wxString& aText )
{
    m_hostKeyRefusal = aText;
}


void VEGIT_REPO_MIXIN::UpdateProgress( int aCurrent, int aTotal, const wxString& aMessage )
{
    // A false answer means stop. The token is set but not lowered again by a later true answer;
    // the transport sees it through IsThisOperationCancelled.
    if( !ReportProgress( aCurrent, aTotal, aMessage ) )
        m_cancelToken->exchange( true );
}


// Splits the byte stream at "\r" or "\n" and decodes whole lines only, so a character cut in two
// by a chunk border is joined first. "Coun" followed by "ting\rDo" gives the line "Counting\r" and
// leaves "Do" pending.
void VEGIT_REPO_MIXIN::ReceiveSideband( const char* aText, size_t aLength )
{
    if( aText && aLength )
        m_pendingServerBytes.append( aText, aLength );

    size_t start = 0;

    for( size_t end = m_pendingServerBytes.find_first_of( "\r\n", start ); end != std::string::npos;
         end = m_pendingServerBytes.find_first_of( "\r\n", start ) )
    {
        // The length includes the line end, which trimServerText later needs to find where lines
        // stop: "ab\n" has end 2 and gives 3 bytes.
        const wxString line =
                VEGIT::DecodeServerText( m_pendingServerBytes.data() + start, end + 1 - start );
        // Moves on before the discard test, as its continue would otherwise find the same line end
        // forever.
        start = end + 1;

        // The rest of an overlong line was already given up on.
        if( m_discarding )
        {
            m_discarding = false;
            continue;
        }

        m_serverText += line;
        trimServerText();

        wxString shown = VEGIT::PrintableServerText( line );
        shown.Trim( true );

        // A "\r\n" pair yields a second line of just "\n"; a line with nothing left after trimming
        // reports no progress.
        if( !shown.IsEmpty() )
            UpdateProgress( 0, 0, shown );
    }

    m_pendingServerBytes.erase( 0, start );

    // Keeps a line without an end from growing without bound: 16384 bytes are still held, one more
    // drops them all, and the loop then skips up to the next line end.
    if( m_pendingServerBytes.size() > PENDING_LINE_LIMIT )
    {
        m_pendingServerBytes.clear();
        m_discarding = true;
    }
}


void VEGIT_REPO_MIXIN::SetPushRefusal( const wxString& aText )
{
    m_pushRefusal = VEGIT::PrintableServerText( aText );

    // The end is kept: a refusal of 5000 characters loses its first 904.
    if( m_pushRefusal.length() > PUSH_REFUSAL_LIMIT )
        m_pushRefusal = m_pushRefusal.Right( PUSH_REFUSAL_LIMIT );
}


void VEGIT_REPO_MIXIN::RememberWorkingCredential()
{
    m_common->RememberWorkingCredential( m_authAttempt );
}


void VEGIT_REPO_MIXIN::SetCancelToken( VEGIT_COMMON::CANCEL_TOKEN aToken )
{
    if( aToken )
        m_cancelToken = std::move( aToken );
}


void VEGIT_REPO_MIXIN::CancelThisOperation()
{
    m_cancelToken->exchange( true );
}


VEGIT::ACTION_LOCK VEGIT_REPO_MIXIN::GetActionLock() const
{
    // Waiting without limit outranks a set waiting time; a time of zero or less means a single
    // try.
    if( m_waitForActionLock )
        return m_common->LockAction();

    if( m_actionLockWait.count() > 0 )
        return m_common->TryLockActionFor( static_cast<int>( m_actionLockWait.count() ) );

    return m_common->TryLockAction();
}


void VEGIT_REPO_MIXIN::addServerLine( const wxString& aLine )
{
    m_serverText += aLine;
    trimServerText();
}


void VEGIT_REPO_MIXIN::trimServerText()
{
    // Whole lines go from the front, so what stays starts at a line.
    while( m_serverText.length() > SERVER_TEXT_LIMIT )
    {
        const size_t lineEnd = m_serverText.find_first_of( wxS( "\r\n" ) );

        // Without a line end there is no border to cut at, so the whole text goes. Otherwise 4200
        // characters with a first line of 150 shrink to 4050, which ends the loop.
        if( lineEnd == wxString::npos )
            m_serverText.clear();
        else
            m_serverText.erase( 0, lineEnd + 1 );
    }
}


VEGIT_FAILURE_REPORT VEGIT_REPO_MIXIN::ReportTransferFailure( const VEGIT_ERROR_INFO& aError,
                                                              VEGIT_OPERATION         aOperation,
                                                              const wxString&         aRemoteName )
{
    // The server's last words may lack their line end.
    if( !m_discarding && !m_pendingServerBytes.empty() )
        addServerLine( VEGIT::DecodeServerText( m_pendingServerBytes.data(),
                                                m_pendingServerBytes.size() ) );

    // Emptied after the flush above, so that a second report can't add the same last words again.
    m_pendingServerBytes.clear();
    m_discarding = false;

    VEGIT_FAILURE_CONTEXT context;
    context.operation = aOperation;
    context.remoteName = aRemoteName;
    context.remoteUrl = m_common->GetRemote();
    context.authFailed = m_authFailure;
    context.hostKeyFailure = m_hostKeyFailure;
    context.hostKeyRefusal = m_hostKeyRefusal;
    context.pushRefusal = m_pushRefusal;
    context.serverText = m_serverText;

    const VEGIT_FAILURE_REPORT report = VEGIT::DescribeGitFailure( aError, m_authAttempt, context );

    m_common->SetAcceptedSSHKey( m_authAttempt.acceptedEncryptedKey );

    wxLogTrace( VEGIT_TRACE_MASK, "Transfer failed with code %d, class %d, kind %d: %s",
                aError.code, aError.errorClass, static_cast<int>( report.kind ),
                VEGIT::PrintableServerText( aError.message ) );

    // Set after the context was filled: the wording gets what the transport reported, while
    // WasAuthFailure also covers a failure first recognised from the error itself.
    if( VEGIT::IsCredentialFailure( report.kind ) )
        m_authFailure = true;

    m_failureKind = report.kind;
    AddError( report.summary, report.details );
    return report;
}
