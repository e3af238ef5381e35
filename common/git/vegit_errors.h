#pragma once
// The errors an operation leaves on its front object, and libgit2's last
// error text as users may read it.

#include <string>
#include <vector>

#include <wx/string.h>

struct VEGIT_ERROR_MESSAGE
{
    wxString message;
    wxString detail;
};


// User-facing errors an operation leaves on its front object; the newest is
// last. Every text loses user names and passwords written into URLs.
class VEGIT_ERRORS
{
public:
    VEGIT_ERRORS() = default;
    VEGIT_ERRORS( const VEGIT_ERRORS& ) = default;
    VEGIT_ERRORS& operator=( const VEGIT_ERRORS& ) = default;
    virtual ~VEGIT_ERRORS() = default;

    void AddError( const wxString& aMessage, const wxString& aDetail );
    void AddError( const VEGIT_ERROR_MESSAGE& aError );
    void AddErrorString( const wxString& aText );
    void AddErrorString( const std::string& aText );
    void AddGitError( const wxString& aMessage );

    // Takes the newest error out and answers its message ("No error" when none).
    wxString GetErrorString();

    // Takes the newest error out and answers both texts (empty when none).
    VEGIT_ERROR_MESSAGE PopError();

    const std::vector<wxString>& GetErrorStrings() const { return m_messages; }

private:
    std::vector<wxString> m_messages;
    std::vector<wxString> m_details;
};


namespace VEGIT
{

// libgit2's last error text without URL user information; "No error" when
// libgit2 has none.
wxString LastGitErrorText();

} // namespace VEGIT
