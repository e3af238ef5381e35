/*
 * Keeps messages and details in two parallel vectors and strips URL user information as texts go
 * in. The other add methods all end in the two-text AddError(), so the stripping happens in one
 * place and both vectors grow together. GetErrorString() and PopError() shrink both together as
 * well, which keeps equal indexes belonging to one error.
 */
#include "common/git/vegit_errors.h"

#include <wx/intl.h>

#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_error_info.h"


void VEGIT_ERRORS::AddError( const wxString& aMessage, const wxString& aDetail )
{
    m_messages.push_back( VEGIT::StripEmbeddedUserinfo( aMessage ) );
    m_details.push_back( VEGIT::StripEmbeddedUserinfo( aDetail ) );
}


void VEGIT_ERRORS::AddError( const VEGIT_ERROR_MESSAGE& aError )
{
    AddError( aError.message, aError.detail );
}


void VEGIT_ERRORS::AddErrorString( const wxString& aText )
{
    AddError( aText, wxString() );
}


void VEGIT_ERRORS::AddErrorString( const std::string& aText )
{
    // The git layer's narrow texts are UTF-8; the C locale would drop every
    // non-ASCII character.
    AddError( wxString::FromUTF8( aText.data(), aText.size() ), wxString() );
}


void VEGIT_ERRORS::AddGitError( const wxString& aMessage )
{
    // Call this straight after the failing libgit2 call, before another one replaces the last
    // error.
    AddError( aMessage, VEGIT::LastGitErrorText() );
}


wxString VEGIT_ERRORS::GetErrorString()
{
    if( m_messages.empty() )
        return wxGetTranslation( wxS( "No error" ) );

    wxString message = m_messages.back();
    m_messages.pop_back();
    m_details.pop_back();
    return message;
}


VEGIT_ERROR_MESSAGE VEGIT_ERRORS::PopError()
{
    if( m_messages.empty() )
        return {};

    VEGIT_ERROR_MESSAGE error{ m_messages.back(), m_details.back() };
    m_messages.pop_back();
    m_details.pop_back();
    return error;
}


namespace VEGIT
{

wxString LastGitErrorText()
{
    // Only the class and message are read here, so the code passed does not matter.
    const VEGIT_ERROR_INFO info = GetLastGitErrorInfo( 0 );

    if( info.errorClass == 0 )
        return wxS( "No error" );

    return StripEmbeddedUserinfo( info.message );
}

} // namespace VEGIT
