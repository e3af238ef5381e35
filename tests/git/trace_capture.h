#pragma once
// Collects the git layer's trace lines logged on the calling thread while it lives.

#include <string>
#include <vector>

#include <wx/log.h>

#include "common/git/vegit_trace.h"

namespace vegit_test
{

class TRACE_CAPTURE : public wxLog
{
public:
    TRACE_CAPTURE()
    {
        wxLog::AddTraceMask( VEGIT_TRACE_MASK );
        m_previous = wxLog::SetActiveTarget( this );
    }

    ~TRACE_CAPTURE() override
    {
        wxLog::SetActiveTarget( m_previous );
        wxLog::RemoveTraceMask( VEGIT_TRACE_MASK );
    }

    // Lines queued by other threads reach the target only when flushed.
    const std::vector<std::string>& Lines()
    {
        wxLog::FlushActive();
        return m_lines;
    }

protected:
    void DoLogRecord( wxLogLevel aLevel, const wxString& aMessage, const wxLogRecordInfo& ) override
    {
        if( aLevel != wxLOG_Trace )
            return;

        // wx puts the mask in front of the text.
        wxString text = aMessage;
        text.StartsWith( wxString( wxS( "(" ) ) + VEGIT_TRACE_MASK + wxS( ") " ), &text );
        m_lines.push_back( std::string( text.utf8_str() ) );
    }

private:
    wxLog*                   m_previous = nullptr;
    std::vector<std::string> m_lines;
};

} // namespace vegit_test
