#pragma once
// The SSH key remembered for each remote: the one that worked last.

#include <wx/string.h>

namespace VEGIT
{

// Remembered keys: which key worked for a remote. With an empty store path
// (the default) they live in memory for the life of the process.
void     SetRememberedSSHKeyStore( const wxString& aPath );
wxString RememberedSSHKey( const wxString& aRemote );
void     RememberSSHKey( const wxString& aRemote, const wxString& aKey );

} // namespace VEGIT
