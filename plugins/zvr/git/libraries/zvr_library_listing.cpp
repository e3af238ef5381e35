// Listing the libraries and members of the team library, and materialising
// a copy of it at the library's tip or pinned at a snapshot.

#include <git2.h>

#include "plugins/zvr/git/libraries/zvr_library_listing.h"

#include <algorithm>
#include <string_view>

#include "common/git/git_backend.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "plugins/zvr/git/libraries/zvr_library_copy.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"
#include "plugins/zvr/git/libraries/zvr_library_states.h"
#include "plugins/zvr/git/libraries/zvr_member_revisions.h"
#include "plugins/zvr/git/shared/zvr_page.h"
#include "plugins/zvr/server/zvr_request_context.h"

using veapi::workspace::WorkspaceError;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

namespace
{

constexpr size_t      SNAPSHOT_LABEL_DIGITS = 8;
constexpr const char* NOT_PUBLISHED_YET =
        "The copy holds check-ins the server does not have yet; get changes first";

// The commits of the branch are all in the tip: it names no commit, the tip
// itself, or an ancestor of the tip.
bool tipHoldsBranch( git_repository* aRepo, const std::optional<std::string>& aBranchHead,
                     const std::optional<std::string>& aTip )
{
    if( !aBranchHead || !aTip || *aBranchHead == *aTip )
        return true;

    return GetGitBackend()->IsDescendant( aRepo, *aTip, *aBranchHead ).value_or( false );
}


// A scan that failed, or that holds a member in two files, answers with its
// text rather than with what it found before it stopped.
WorkspaceError scanProblem( const CONTENT& aContent )
{
    return contentProblem( { &aContent } );
}


// The member names of a footprint library at the commit (its files' names
// without their ending), in member id order, told from the names in its
// folder alone: a footprint's id and file follow from its name, so a listing
// needs to make them, and read files, only for the page it answers. Empty
// where libraryContentAt would find no library; `aError` set when the folder
// cannot be walked.
std::vector<std::string> footprintNames( git_repository* aRepo, const std::string& aCommitId,
                                         const std::string& aLibrary, std::string& aError )
{
    std::vector<std::string>              names;
    const std::string                     ending = memberFileEnding( aLibrary );
    const std::optional<VEGIT_TREE_ENTRY> folder =
            GetGitBackend()->TreeEntryAt( aRepo, aCommitId, aLibrary );

    if( !folder || !folder->isTree || !isLibraryFile( aLibrary + "/member" + ending ) )
        return names;

    const size_t prefix = aLibrary.size() + 1;
    const int    walked = GetGitBackend()->WalkTree(
               aRepo, aCommitId, aLibrary, [&]( const VEGIT_TREE_ENTRY& aEntry ) -> VEGIT_WALK {
                // Member files lie directly in the folder, which holds no
                // hidden segment; links and submodules are never members.
                if( aEntry.isTree )
                    return VEGIT_WALK_SKIP;

                const std::string_view leaf = std::string_view( aEntry.path ).substr( prefix );

                if( aEntry.mode != GIT_FILEMODE_LINK && aEntry.mode != GIT_FILEMODE_COMMIT
                    && !leaf.starts_with( '.' ) && leaf.size() > ending.size()
                    && leaf.ends_with( ending ) )
                {
                    names.emplace_back( leaf.substr( 0, leaf.size() - ending.size() ) );
                }

                return VEGIT_WALK_CONTINUE;
            } );

    if( walked < 0 )
        aError = "cannot list the library repository: " + ZvrGitErrorText();

    // The ids share the library's prefix, so they sort as the names do. Git
    // orders a folder by file name, and an ending cut off can change the
    // order of two names; mostly it does not, and checking is cheaper than
    // sorting.
    if( !std::is_sorted( names.begin(), names.end() ) )
        std::sort( names.begin(), names.end() );

    return names;
}

} // namespace


void fillSnapshot( const COPY& aCopy, const std::string& aCommitId, const std::string& aLabel,
                   veapi::zvr::Snapshot& aSnapshot )
{
    aSnapshot.set_snapshot_id( aCommitId );
    aSnapshot.set_label( !aLabel.empty() ? aLabel
                                         : aCopy.branch + " "
                                                   + aCommitId.substr( 0, SNAPSHOT_LABEL_DIGITS ) );
}


void CONTENT::listLibraries(
        google::protobuf::RepeatedPtrField<veapi::zvr::SharedLibrary>& aOut ) const
{
    for( const auto& [path, kind] : libraries )
    {
        const size_t      slash = path.rfind( '/' );
        const std::string leaf = slash == std::string::npos ? path : path.substr( slash + 1 );
        const size_t      dot = leaf.rfind( '.' );

        veapi::zvr::SharedLibrary* library = aOut.Add();
        library->set_library_id( path );
        library->set_display_name( dot == std::string::npos ? leaf : leaf.substr( 0, dot ) );
        library->set_type( kind == LIBRARY_KIND_FOOTPRINTS ? veapi::zvr::SHARED_LIB_TYPE_FOOTPRINT
                                                           : veapi::zvr::SHARED_LIB_TYPE_SYMBOL );
        library->set_path( path );
    }
}


std::set<std::string> membersOfLibrary( const CONTENT& aContent, const std::string& aLibrary )
{
    std::set<std::string> ids;

    for( const auto& [id, text] : aContent.texts )
    {
        std::string library;
        std::string name;

        if( splitMemberId( id, library, name ) && ( aLibrary.empty() || library == aLibrary ) )
            ids.insert( ids.end(), id );
    }

    return ids;
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::addLibraryMembers(
        const COPY& aCopy, const std::string& aCommitId, const CONTENT& aContent,
        const std::set<std::string>&                                   aMemberIds,
        google::protobuf::RepeatedPtrField<veapi::zvr::LibraryMember>& aOut )
{
    if( !aContent.error.empty() )
        return ZvrError( veapi::workspace::INTERNAL_ERROR, aContent.error );

    git_repository*                          repo = aCopy.repository.get();
    const std::map<std::string, std::string> revisions =
            ::memberRevisions( repo, aCommitId, aMemberIds, revisionCache, &aContent );

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    const ZVR_LIBRARY_BOOKS     books( repo, m_remote, COPY::REMOTE );
    const std::set<std::string> released = books.releases.ReleasePaths();

    // The ids come in order, and so do the files and revisions kept by id.
    ORDERED_LOOKUP files( aContent.files );
    ORDERED_LOOKUP revised( revisions );

    for( const std::string& id : aMemberIds )
    {
        std::string library;
        std::string name;
        splitMemberId( id, library, name );

        veapi::zvr::LibraryMember* member = aOut.Add();
        member->set_item_id( id );
        member->set_library_path( library );
        member->set_member_name( name );
        member->set_kind( isFootprintLibrary( library ) ? veapi::zvr::MEMBER_KIND_FOOTPRINT
                                                        : veapi::zvr::MEMBER_KIND_SYMBOL );
        const std::string* const file = files.Find( id );
        member->set_file_path( file ? *file : aContent.fileOf( id ) );

        // A member without release tags skips the lookups of its releases;
        // a library without any skips making the tag paths too.
        const bool listed = !released.empty() && released.contains( releasePath( id ) );
        const std::optional<ZVR_GIT_RELEASE> newest =
                listed ? newestRelease( books.releases, id ) : std::nullopt;

        if( newest )
        {
            const veapi::workspace::Revision release = ZvrRevisionOfRelease( *newest );
            member->set_latest_release_revision_id( release.revision_id() );
            member->set_latest_release_label( release.label() );
            member->set_latest_release_content_digest( release.content_digest() );
        }

        if( listed )
            fillMemberReleases( books.releases, books.states, id, member->mutable_releases() );

        const std::string* const revision = revised.Find( id );

        if( !revision )
            continue;

        member->set_revision_id( *revision );

        // A member changed since its newest release is in work again.
        if( newest && newest->revisionId == *revision )
            *member->mutable_state() = currentState( books.states, id, *newest );
        else
            member->mutable_state()->set_category( veapi::workspace::LIFECYCLE_CATEGORY_IN_WORK );
    }

    return ZvrOk();
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::listSharedLibraries( const veapi::zvr::ListSharedLibrariesRequest&,
                                               veapi::zvr::ListSharedLibrariesReply& aReply )
{
    ZVR_REPO_HOLD hold( *m_repoMutex );
    COPY          source;
    std::string   tip;

    if( WorkspaceError opened = openLibrarySource( source ); !ZvrIsOk( opened ) )
        return opened;

    if( WorkspaceError fetched = fetchLibrary( source ); !ZvrIsOk( fetched ) )
        return fetched;

    if( WorkspaceError found = libraryTip( source, tip ); !ZvrIsOk( found ) )
        return found;

    const CONTENT names = contentAt( source.repository.get(), tip, "", true );

    if( WorkspaceError problem = scanProblem( names ); !ZvrIsOk( problem ) )
        return problem;

    names.listLibraries( *aReply.mutable_libraries() );
    fillSnapshot( source, tip, "", *aReply.mutable_latest() );
    return ZvrOk();
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::listMembers( const veapi::zvr::ListMembersRequest& aRequest,
                                       veapi::zvr::ListMembersReply&         aReply )
{
    ZVR_REPO_HOLD hold( *m_repoMutex );
    COPY          source;

    if( WorkspaceError opened = openLibrarySource( source ); !ZvrIsOk( opened ) )
        return opened;

    std::string snapshot = aRequest.snapshot();

    // A snapshot the client names is read as the source holds it: a commit
    // id never changes what it names, so there is nothing to fetch for it.
    if( snapshot.empty() )
    {
        if( WorkspaceError fetched = fetchLibrary( source ); !ZvrIsOk( fetched ) )
            return fetched;

        if( WorkspaceError found = libraryTip( source, snapshot ); !ZvrIsOk( found ) )
            return found;
    }

    git_repository* repo = source.repository.get();

    if( !isKnownCommit( repo, snapshot ) )
        return ZvrError( veapi::workspace::NO_SUCH_REVISION, snapshot + " is not a snapshot" );

    const std::string&       libraryId = aRequest.library_id();
    CONTENT                  content;
    std::vector<std::string> ids;
    std::vector<std::string> footprints;

    if( isFootprintLibrary( libraryId ) )
    {
        footprints = footprintNames( repo, snapshot, libraryId, content.error );

        if( !footprints.empty() )
            content.noteLibrary( memberFilePath( libraryId, footprints.front() ) );
    }
    else
    {
        content = libraryContentAt( repo, snapshot, libraryId );
        const std::set<std::string> members = membersOfLibrary( content, libraryId );
        ids.assign( members.begin(), members.end() );
    }

    if( !content.libraries.contains( libraryId ) && content.error.empty() )
        return ZvrError( veapi::workspace::NOT_FOUND, "No library " + libraryId );

    if( WorkspaceError problem = scanProblem( content ); !ZvrIsOk( problem ) )
        return problem;

    size_t      begin = 0;
    size_t      end = 0;
    std::string nextToken;

    const size_t count = footprints.empty() ? ids.size() : footprints.size();

    if( WorkspaceError paged = ZvrPage( aRequest.page(), count, snapshot, begin, end, nextToken );
        !ZvrIsOk( paged ) )
        return paged;

    std::set<std::string> page;

    if( footprints.empty() )
        page.insert( ids.begin() + begin, ids.begin() + end );

    // Only the footprints of the page are read.
    for( size_t i = begin; i < end && i < footprints.size(); ++i )
    {
        const std::string          path = memberFilePath( libraryId, footprints[i] );
        std::optional<std::string> bytes = fileAt( repo, snapshot, path );

        if( !bytes )
            return gitFailure( "cannot read " + path );

        content.addFile( path, *bytes );
        page.insert( page.end(), memberIdOf( libraryId, footprints[i] ) );
    }

    aReply.set_next_page_token( nextToken );
    return addLibraryMembers( source, snapshot, content, page, *aReply.mutable_members() );
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::materializeSharedLibraries(
        const veapi::zvr::MaterializeSharedLibrariesRequest& aRequest,
        veapi::zvr::MaterializeSharedLibrariesReply&         aReply )
{
    ZVR_REPO_HOLD                      hold( *m_repoMutex );
    const std::unique_lock<std::mutex> turn = ZvrTakeTurn( m_changeTurn );
    const std::string&                 pin = aRequest.pin();
    COPY                               copy;
    std::string                        snapshot;

    if( WorkspaceError ready = openCopyForChange( aRequest.local_root(), pin, copy );
        !ZvrIsOk( ready ) )
        return ready;

    if( WorkspaceError found = libraryTip( copy, snapshot ); !ZvrIsOk( found ) )
        return found;

    if( !pin.empty() )
        snapshot = pin;

    // Taking the lock may have reopened the repository.
    git_repository* repo = copy.repository.get();

    if( !isKnownCommit( repo, snapshot ) )
        return ZvrError( veapi::workspace::NO_SUCH_REVISION,
                         pin + " is not a snapshot of this source" );

    const std::optional<std::string> head = copy.headId();
    const std::optional<std::string> tip = copy.trackingTip();
    const bool                       pinned = copy.isPinned();

    // Moving the branch to the tip must not leave commits of the copy's own
    // behind: on the branch they are HEAD's; for a pinned copy that is
    // unpinned they are the branch's, which HEAD does not show.
    const std::optional<std::string> ownCommits =
            !pinned       ? head
            : pin.empty() ? GetGitBackend()->ReadReference( repo, "refs/heads/" + copy.branch )
                          : std::nullopt;

    if( !tipHoldsBranch( repo, ownCommits, tip ) )
        return ZvrError( veapi::workspace::CONFLICT, NOT_PUBLISHED_YET );

    const CONTENT content = contentAt( repo, snapshot, "", false );

    if( WorkspaceError problem = scanProblem( content ); !ZvrIsOk( problem ) )
        return problem;

    if( WorkspaceError listed =
                addLibraryMembers( copy, snapshot, content, membersOfLibrary( content, "" ),
                                   *aReply.mutable_members() );
        !ZvrIsOk( listed ) )
        return listed;

    // A copy this request made is already where it is asked to be.
    if( !( copy.created && head == snapshot && pinned == !pin.empty() ) )
    {
        if( WorkspaceError moved = moveCopyTo( repo, snapshot, pin.empty() ? copy.branch : "" );
            !ZvrIsOk( moved ) )
            return moved;
    }

    fillSnapshot( copy, snapshot, pin.substr( 0, SNAPSHOT_LABEL_DIGITS ),
                  *aReply.mutable_snapshot() );

    const CONTENT names = copyContent( repo, copy.root, true, "" );

    if( WorkspaceError problem = scanProblem( names ); !ZvrIsOk( problem ) )
        return problem;

    names.listLibraries( *aReply.mutable_libraries() );
    return ZvrOk();
}
