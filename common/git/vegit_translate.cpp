/*
 * Looks up catalogue keys through wx; PrepareTranslations() uses an empty key just to trigger the
 * first lookup.
 */
#include "common/git/vegit_translate.h"

#include <wx/translation.h>

namespace VEGIT
{

wxString tr( const char* aKey )
{
    return wxGetTranslation( wxString::FromUTF8( aKey ) );
}


wxString tr( const wchar_t* aKey )
{
    return wxGetTranslation( aKey );
}


void PrepareTranslations()
{
    tr( "" );
}

} // namespace VEGIT
