/*
 * Forwards progress to a reporter the object owns, and returns the reporter's answer on whether to
 * go on. A move takes the reporter and the last count along together.
 */
#include "common/git/vegit_progress.h"


GIT_PROGRESS::GIT_PROGRESS( GIT_PROGRESS&& aOther ) noexcept :
        m_previousProgress( aOther.m_previousProgress ),
        m_progressReporter( std::move( aOther.m_progressReporter ) )
{
}


GIT_PROGRESS& GIT_PROGRESS::operator=( GIT_PROGRESS&& aOther ) noexcept
{
    if( this != &aOther )
    {
        m_previousProgress = aOther.m_previousProgress;
        m_progressReporter = std::move( aOther.m_progressReporter );
    }

    return *this;
}


bool GIT_PROGRESS::ReportProgress( int aCurrent, int aTotal, const wxString& aMessage )
{
    if( !m_progressReporter )
        return true;

    m_progressReporter->SetIndeterminate( aTotal == 0 );

    // A total of 0 means an unknown amount and must not reach the division. Reporting 5 of 20
    // twice sets 0.25 once, though the message is renewed both times.
    if( aTotal != 0 && aCurrent != m_previousProgress )
        m_progressReporter->SetFraction( static_cast<double>( aCurrent ) / aTotal );

    m_progressReporter->SetMessage( aMessage );
    m_previousProgress = aCurrent;

    return m_progressReporter->KeepGoing( false );
}


void GIT_PROGRESS::SetProgressReporter( std::unique_ptr<PROGRESS_REPORTER> aReporter )
{
    m_progressReporter = std::move( aReporter );
}
