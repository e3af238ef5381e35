#include "common/git/vegit_blob_digest.h"

#include <git2.h>

#include "common/git/vegit_handles.h"

namespace VEGIT
{

std::string BlobDigest( const std::string& aText )
{
    // Hashing needs libgit2's SHA-1 back end, which only an initialised
    // library has; the reference is ours, so callers need not care who else
    // holds one.
    if( git_libgit2_init() < 0 )
        return std::string();

    LIBGIT2_GUARD guard;
    git_oid       id;

    if( git_odb_hash( &id, aText.data(), aText.size(), GIT_OBJECT_BLOB ) < 0 )
        return std::string();

    char hex[GIT_OID_SHA1_HEXSIZE + 1] = {};
    git_oid_tostr( hex, sizeof( hex ), &id );
    return std::string( hex );
}

} // namespace VEGIT
