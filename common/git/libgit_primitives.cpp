/*
 * Wraps libgit2 calls for ids, commits, signatures, trees, the index and diffs, keeping what they
 * hand out in owning handles. The lookups answer null on failure, while the signature and commit
 * steps pass on libgit2's code. The signature for a repository is first resolved from its
 * configuration and the host's settings, then built by the overload that takes a name and an
 * e-mail. Id texts are checked for length before libgit2 parses them.
 */
#include "common/git/libgit_primitives.h"

#include <git2/sys/errors.h>

#include "common/git/vegit_author_config.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_platform_services.h"

namespace VEGIT
{

std::string oidHex( const git_oid& aId )
{
    // Room for 40 digits and the closing NUL, 41 bytes; git_oid_tostr cuts the text to fit a
    // smaller buffer.
    char text[GIT_OID_SHA1_HEXSIZE + 1];
    git_oid_tostr( text, sizeof( text ), &aId );
    return std::string( text );
}


bool parseWriteId( const std::string& aText, git_oid& aId )
{
    // The length is compared first because git_oid_fromstrn also takes a short text and fills up
    // with zeros: "abcd" would parse as abcd followed by 36 zeros.
    return aText.size() == GIT_OID_SHA1_HEXSIZE
           && git_oid_fromstrn( &aId, aText.data(), aText.size() ) == 0;
}


OWNED_HANDLE<git_commit> lookupCommit( git_repository* aRepo, const std::string& aId )
{
    if( !aRepo )
        return nullptr;

    if( aId.size() < 4 || aId.size() > GIT_OID_SHA1_HEXSIZE
        || aId.find_first_not_of( "0123456789abcdef" ) != std::string::npos )
    {
        git_error_set_str( GIT_ERROR_INVALID, ( "'" + aId + "' is not a commit id" ).c_str() );
        return nullptr;
    }

    git_oid prefix;

    if( git_oid_fromstrn( &prefix, aId.data(), aId.size() ) < 0 )
        return nullptr;

    OWNED_HANDLE<git_object> object;
    OWNED_HANDLE<git_commit> commit;

    // Objects of other types are let through here so that the id of an annotated tag works too;
    // the peel below leads from the tag to its commit.
    if( Fill( object, git_object_lookup_prefix, aRepo, &prefix, aId.size(), GIT_OBJECT_ANY ) < 0 )
        return nullptr;

    if( FillObject( commit, git_object_peel, object.get(), GIT_OBJECT_COMMIT ) < 0 )
        return nullptr;

    return commit;
}


int makeSignature( OWNED_HANDLE<git_signature>& aSignature, const std::string& aName,
                   const std::string& aEmail )
{
    return Fill( aSignature, git_signature_now, aName.c_str(), aEmail.c_str() );
}


int createCommit( git_oid& aId, git_repository* aRepo, const char* aUpdateRef,
                  const git_signature* aSignature, const std::string& aMessage,
                  const git_tree* aTree, const git_commit* aParent )
{
    // For a root commit the array holds one null, which libgit2 does not read because the count
    // passed is 0.
    const git_commit* parents[] = { aParent };

    return git_commit_create( &aId, aRepo, aUpdateRef, aSignature, aSignature, nullptr,
                              aMessage.c_str(), aTree, aParent ? 1 : 0, parents );
}


int makeSignature( OWNED_HANDLE<git_signature>& aSignature, git_repository* aRepo )
{
    GitUserConfig local, global;
    ReadAuthorConfig( aRepo, local, global );

    const PLATFORM_SERVICES&   services = PlatformServices();
    const COMMON_SETTINGS::GIT settings =
            services.gitSettings ? services.gitSettings() : COMMON_SETTINGS::GIT();
    const GitUserConfig author = ResolveAuthor( settings, local, global, wxString(), wxString() );

    if( !author.hasName || !author.hasEmail )
    {
        // No libgit2 call has failed at this point, so the text is set by hand for callers that
        // read the last error.
        git_error_set_str( GIT_ERROR_CONFIG, "no author name or e-mail is configured" );
        return GIT_ENOTFOUND;
    }

    return makeSignature( aSignature, std::string( author.name.utf8_str() ),
                          std::string( author.email.utf8_str() ) );
}


OWNED_HANDLE<git_tree> commitTree( git_commit* aCommit )
{
    OWNED_HANDLE<git_tree> tree;

    if( !aCommit || Fill( tree, git_commit_tree, aCommit ) < 0 )
        return nullptr;

    return tree;
}


OWNED_HANDLE<git_index> currentIndex( git_repository* aRepo )
{
    OWNED_HANDLE<git_index> index;

    if( Fill( index, git_repository_index, aRepo ) < 0 )
        return nullptr;

    if( git_index_read( index.get(), 0 ) < 0 )
        return nullptr;

    return index;
}

void forEachPatch( git_diff*                                                       aDiff,
                   const std::function<void( const git_diff_delta&, git_patch* )>& aVisit )
{
    const size_t count = git_diff_num_deltas( aDiff );

    for( size_t i = 0; i < count; ++i )
    {
        OWNED_HANDLE<git_patch> patch;

        if( Fill( patch, git_patch_from_diff, aDiff, i ) < 0 || !patch )
            continue;

        // The patch owns the delta and is freed at the end of this turn, so the visitor must not
        // keep either pointer.
        aVisit( *git_patch_get_delta( patch.get() ), patch.get() );
    }
}

} // namespace VEGIT
