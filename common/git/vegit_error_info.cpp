#include "common/git/vegit_error_info.h"

#include <git2.h>

namespace VEGIT
{

VEGIT_ERROR_INFO GetLastGitErrorInfo( int aCode )
{
    VEGIT_ERROR_INFO info;
    info.code = aCode;

    // libgit2 answers a static "no error" of class 0 rather than null when
    // nothing failed; that is no error at all.
    const git_error* last = git_error_last();

    if( last && last->klass != GIT_ERROR_NONE )
    {
        info.errorClass = last->klass;

        if( last->message )
            info.message = wxString::FromUTF8( last->message );
    }

    return info;
}

} // namespace VEGIT
