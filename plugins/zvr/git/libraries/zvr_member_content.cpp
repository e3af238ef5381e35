// A team-library member served as a file item: its text at a revision, cut
// out of the library file that holds it, and its history of releases.

#include "common/git/git_backend.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/libraries/zvr_library_copy.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/git/libraries/zvr_library_states.h"
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"

using veapi::workspace::WorkspaceError;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

namespace
{

// A symbol-library file holds the symbols between its head and the closing
// parenthesis of the library.
constexpr const char* LIBRARY_CLOSE = "\n)\n";

} // namespace


// Each failure sets aError and returns nothing; success leaves aError as it came. aRevisionId
// works both ways: when it comes in empty, the commit chosen here is written back, so the caller
// learns which revision the text belongs to.
std::optional<std::string> ZVR_GIT_SHARED_LIBRARIES::MemberTextAt( git_repository*    aRepo,
                                                                   const std::string& aItemId,
                                                                   std::string&       aRevisionId,
                                                                   WorkspaceError&    aError )
{
    // An empty revision stands for the tip of the library branch as last fetched. With no branch
    // configured, or no such reference, it stays empty and goes to the commit check below like any
    // other id.
    if( aRevisionId.empty() )
    {
        const std::string branch = readConfig( aRepo, "ostrel.zvrlibrarybranch" );

        if( !branch.empty() )
        {
            aRevisionId = GetGitBackend()
                                  ->ReadReference( aRepo, std::string( "refs/remotes/" )
                                                                  + COPY::REMOTE + "/" + branch )
                                  .value_or( std::string() );
        }
    }

    std::string library;
    std::string member;

    if( !splitMemberId( aItemId, library, member ) )
    {
        aError = ZvrError( veapi::workspace::NO_SUCH_REVISION, "No such revision of " + aItemId );
        return std::nullopt;
    }

    if( WorkspaceError checked = checkMemberId( aItemId ); checked.code() != veapi::workspace::OK )
    {
        aError = std::move( checked );
        return std::nullopt;
    }

    // Only a full id names one commit for good: an abbreviation may come to
    // name two.
    if( !isKnownCommit( aRepo, aRevisionId ) )
    {
        aError = ZvrError( veapi::workspace::NO_SUCH_REVISION, "No such revision of " + aItemId );
        return std::nullopt;
    }

    // The scan is checked for problems before the member is looked up, so that content with a
    // problem is reported as such and not as a member missing from the revision.
    const CONTENT content = memberContentAt( aRepo, aRevisionId, aItemId );

    if( WorkspaceError problem = contentProblem( { &content } );
        problem.code() != veapi::workspace::OK )
    {
        aError = std::move( problem );
        return std::nullopt;
    }

    const std::optional<std::string> text = content.textOf( aItemId );

    if( !text )
    {
        aError = ZvrError( veapi::workspace::NO_SUCH_REVISION,
                           aItemId + " is not in revision " + aRevisionId );
        return std::nullopt;
    }

    // This test follows the lookup, so a member absent from the revision gives NO_SUCH_REVISION. A
    // derived symbol extends another one, so its text alone would not be a complete symbol to
    // serve.
    if( content.derived.contains( aItemId ) )
    {
        aError = ZvrError( veapi::workspace::NOT_SUPPORTED,
                           aItemId + " is derived, and this backend cannot flatten it" );
        return std::nullopt;
    }

    // A footprint file holds its member alone, so the text already is a whole file. A symbol is a
    // fragment of its library and needs the wrapping below before it can be read as a file.
    if( isFootprintLibrary( library ) )
        return text;

    const auto head = content.heads.find( content.fileOf( aItemId ) );
    // With head "H" and symbol text "S" the result is "HS\n)\n": a library of one symbol under the
    // head of the file it came from. A file without a recorded head contributes an empty one.
    return ( head == content.heads.end() ? std::string() : head->second ) + *text + LIBRARY_CLOSE;
}


std::optional<std::string> ZVR_GIT_SHARED_LIBRARIES::memberContent( const std::string& aItemId,
                                                                    std::string&       aRevisionId,
                                                                    WorkspaceError&    aError )
{
    // The source owns the repository that MemberTextAt borrows as a bare pointer, so it has to
    // live until that call returns.
    COPY source;
    aError = openLibrarySource( source );

    if( aError.code() != veapi::workspace::OK )
        return std::nullopt;

    return MemberTextAt( source.repository.get(), aItemId, aRevisionId, aError );
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::memberRevisions( const std::string&                       aItemId,
                                           std::vector<veapi::workspace::Revision>& aRevisions )
{
    COPY source;

    if( WorkspaceError opened = openMemberSource( aItemId, source );
        opened.code() != veapi::workspace::OK )
        return opened;

    const ZVR_LIBRARY_BOOKS books( source.repository.get(), m_remote, COPY::REMOTE );

    // The list runs from oldest to newest and gets its states before any entry is converted. The
    // loop below walks it backwards: of releases 1, 2 and 3, with 2 unpublished, it appends 3 and
    // then 1.
    std::vector<ZVR_GIT_RELEASE> listed =
            books.releases.List( releasePath( aItemId ), partRelease( aItemId ) );
    setReleaseStates( books.states, aItemId, listed );

    // The history shows what the team shares: a release not yet published,
    // or one whose number another writer took too, is left out.
    for( auto it = listed.rbegin(); it != listed.rend(); ++it )
    {
        if( it->published && !it->conflicting )
            aRevisions.push_back( ZvrRevisionOfRelease( *it ) );
    }

    return ZvrOk();
}
