#pragma once
// User-facing texts of the git layer are English catalogue keys, translated
// through the wx catalogue before their placeholders are filled.

#include <wx/string.h>

namespace VEGIT
{

// The translation of a UTF-8 or wide catalogue key; the key itself when the
// catalogue has none.
wxString tr( const char* aKey );
wxString tr( const wchar_t* aKey );

// wx sets up its per-thread data, where it keeps untranslated texts, on the
// first lookup of each thread, and the list of all such data on the first
// lookup of the process, without a lock. The program's start calls this
// once, before it starts any other thread, so that no two threads race that
// first lookup.
void PrepareTranslations();

} // namespace VEGIT
