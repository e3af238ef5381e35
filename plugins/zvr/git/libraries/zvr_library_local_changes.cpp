// The local changes of a library copy: the members whose text or file in
// the copy differs from the copy's HEAD, in pages, each with whether it may
// be checked in now.

#include "plugins/zvr/git/libraries/zvr_library_local_changes.h"

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/git/libraries/zvr_library_states.h"
#include "plugins/zvr/git/libraries/zvr_member_revisions.h"
#include "plugins/zvr/git/shared/zvr_page.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"
#include "plugins/zvr/server/zvr_request_context.h"

using veapi::workspace::WorkspaceError;

namespace
{

// The file format version of the committed file that holds (or would hold)
// the member; none when the committed scan has no head for that file.
std::optional<std::string> committedFormatVersion( const CONTENT&     aCommitted,
                                                   const std::string& aMemberId,
                                                   const std::string& aFile )
{
    // A member that only the copy holds has no committed file of its own, so the caller's file
    // stands in: a symbol newly added to "a.ostrel_sym" reports the version of the committed
    // "a.ostrel_sym". For a committed member its committed file decides, even when the copy now
    // holds it in another one.
    const std::string file =
            aCommitted.files.contains( aMemberId ) ? aCommitted.fileOf( aMemberId ) : aFile;
    const auto head = aCommitted.heads.find( file );

    // addText sends no footprint file through addSymbols, which records the heads, so a file added
    // that way as a footprint ends here without a version.
    if( head == aCommitted.heads.end() )
        return std::nullopt;

    return formatVersionOf( head->second );
}

} // namespace


bool sameMember( const CONTENT& aCommitted, const CONTENT& aCopy, const std::string& aMemberId )
{
    const std::optional<std::string> committed = aCommitted.textOf( aMemberId );

    // The optionals are compared, not just their texts: a member that one side lacks differs from
    // one whose text is empty.
    if( committed != aCopy.textOf( aMemberId ) )
        return false;

    // The files are compared only when both sides have a text, because fileOf also answers for a
    // member that is not held, with the path its id implies. A symbol moved unchanged from one
    // file of a symbol folder to another is thus a change.
    return !committed || aCommitted.fileOf( aMemberId ) == aCopy.fileOf( aMemberId );
}


std::vector<MEMBER_CHANGE> memberChanges( const CONTENT& aCommitted, const CONTENT& aCopy )
{
    std::set<std::string> ids;

    // The committed ids come in order, so the end is the right hint for each; the copy's ids fall
    // in between and are inserted without one.
    for( const auto& [id, text] : aCommitted.texts )
        ids.insert( ids.end(), id );

    for( const auto& [id, text] : aCopy.texts )
        ids.insert( id );

    std::vector<MEMBER_CHANGE> changes;

    for( const std::string& id : ids )
    {
        if( sameMember( aCommitted, aCopy, id ) )
            continue;

        const bool committed = aCommitted.texts.contains( id );
        const bool copied = aCopy.texts.contains( id );
        // An id comes from at least one of the scans, so being in both is all that is left for
        // MODIFIED; that includes a member with equal text in a different file.
        changes.push_back( { id, !committed ? veapi::workspace::CHANGE_TYPE_ADDED
                                 : !copied  ? veapi::workspace::CHANGE_TYPE_DELETED
                                            : veapi::workspace::CHANGE_TYPE_MODIFIED } );
    }

    return changes;
}


std::string localChangesFingerprint( const std::string&                aHeadId,
                                     const std::vector<MEMBER_CHANGE>& aChanges,
                                     const CONTENT&                    aCopy )
{
    // The hash depends on the order of the changes. memberChanges gives them in id order, so the
    // same state of HEAD and copy yields the same value on each call.
    uint64_t hash = ZvrFnv1a64( aHeadId, ZVR_FNV_PUBLISHED_BASIS );

    for( const MEMBER_CHANGE& change : aChanges )
    {
        hash = ZvrFnv1aField( change.memberId, hash );
        hash = ZvrFnv1aField( std::to_string( static_cast<int>( change.change ) ), hash );
        // A deleted member adds an empty text here; the change value hashed before it keeps it
        // apart from a member whose text in the copy is empty.
        hash = ZvrFnv1aField( aCopy.textOf( change.memberId ).value_or( "" ), hash );
        hash = ZvrFnv1aField( aCopy.fileOf( change.memberId ), hash );
    }

    return std::to_string( hash );
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::ListLocalChanges( const veapi::zvr::ListLocalChangesRequest& aRequest,
                                            veapi::zvr::ListLocalChangesReply&         aReply )
{
    const std::string&                        root = aRequest.local_root();
    const VEGIT::OWNED_HANDLE<git_repository> repo( GetGitBackend()->OpenRepositoryAt( root ) );

    if( !repo )
        return gitFailure( "cannot open " + root );

    // A HEAD that cannot be read becomes "", for which the revision lookup further down is skipped
    // and no change gets a base revision.
    const std::string head = GetGitBackend()->ReadReference( repo.get(), "HEAD" ).value_or( "" );
    const CONTENT     committed = contentAt( repo.get(), head, "", false );
    CONTENT           copy = copyContent( repo.get(), root, false, "" );

    // What lies at or under a link of the library is not the copy's to show.
    copy.forgetFiles( committed.links );

    // Asked before the scans' errors are looked at, so a cancelled request answers as cancelled
    // and not with a problem that a scan recorded.
    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    // This has to come before the comparison: members that a failed scan did not reach would
    // otherwise show up as added or deleted.
    if( WorkspaceError problem = contentProblem( { &committed, &copy } ); !ZvrIsOk( problem ) )
        return problem;

    if( WorkspaceError links = checkCopyLinks( committed, copy ); !ZvrIsOk( links ) )
        return links;

    const std::vector<MEMBER_CHANGE> changes = memberChanges( committed, copy );
    std::set<std::string>            inHead;

    // An added member has no text in HEAD, so no revision is asked for it and its base_revision_id
    // stays unset.
    for( const MEMBER_CHANGE& change : changes )
    {
        if( committed.texts.contains( change.memberId ) )
            inHead.insert( change.memberId );
    }

    const std::map<std::string, std::string> revisions =
            head.empty() ? std::map<std::string, std::string>()
                         : ::memberRevisions( repo.get(), head, inHead, revisionCache, &committed );

    size_t      begin = 0;
    size_t      end = 0;
    std::string nextToken;

    // The fingerprint takes the place that the snapshot id has in listMembers. HEAD alone would
    // not identify this list, since files of the copy can be edited between two pages while HEAD
    // stays the same.
    if( WorkspaceError paged =
                ZvrPage( aRequest.page(), changes.size(),
                         localChangesFingerprint( head, changes, copy ), begin, end, nextToken );
        !ZvrIsOk( paged ) )
        return paged;

    const ZVR_GIT_RELEASES releases( repo.get(), m_remote, COPY::REMOTE, ZVR_MEMBER_RELEASES );

    for( size_t i = begin; i < end; ++i )
    {
        const std::string& id = changes[i].memberId;
        std::string        library;
        std::string        name;
        splitMemberId( id, library, name );

        // A deleted member is in no file of the copy, so its row names the committed file it was
        // deleted from.
        const std::string file =
                copy.files.contains( id ) ? copy.fileOf( id ) : committed.fileOf( id );

        veapi::zvr::LocalChange* change = aReply.add_changes();
        change->mutable_member()->set_item_id( id );
        change->mutable_member()->set_source( file );
        change->set_library_path( library );
        change->set_member_name( name );
        change->set_change( changes[i].change );
        change->set_kind( memberDocumentKind( id ) );
        change->set_file_path( file );

        if( auto revision = revisions.find( id ); revision != revisions.end() )
            change->set_base_revision_id( revision->second );

        // Together with file_path this shows a move: the two paths differ when the copy holds the
        // member in another file than HEAD does.
        if( committed.files.contains( id ) )
            change->set_committed_file_path( committed.fileOf( id ) );

        if( auto version = committedFormatVersion( committed, id, file ) )
            change->set_format_version( *version );

        // The gate is asked only for the rows of this page. An empty answer allows the check-in;
        // any other text denies it and is handed on as the reason.
        const std::string refusal = gateMemberChange( releases, committed, copy, id, isClaimed );
        veapi::workspace::Permission* checkin = change->mutable_checkin();
        checkin->set_action( "checkin" );
        checkin->set_state( refusal.empty() ? veapi::workspace::PERMISSION_STATE_ALLOWED
                                            : veapi::workspace::PERMISSION_STATE_DENIED );

        if( !refusal.empty() )
            checkin->set_reason( refusal );
    }

    aReply.set_next_page_token( nextToken );
    return ZvrOk();
}
