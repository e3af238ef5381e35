// The analysis of an update: the three sides are checked, the client's
// answers to earlier conflicts applied, and every member sorted into
// changed upstream, changed here and in conflict. An answer holds only
// while the member's library revision and the copy's text of it stay what
// they were when the conflict was reported.

#include <iterator>
#include <stdexcept>

#include "common/git/git_backend.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/git/libraries/zvr_library_update.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_request_context.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;

namespace
{

// Every member id any of the records holds a text for. The texts come in id
// order, so each goes in right after the one before: no search of the set
// for the thousands that every side holds.
void collectMembers( const CONTENT& aContent, std::set<std::string>& aIds )
{
    auto next = aIds.begin();

    for( const auto& [id, text] : aContent.texts )
        next = std::next( aIds.insert( next, id ) );
}


// Both absent, or both present with the same bytes.
bool sameBytes( const std::string* aFirst, const std::string* aSecond )
{
    return aFirst && aSecond ? *aFirst == *aSecond : aFirst == aSecond;
}


std::set<std::string> textsDiffer( const std::set<std::string>& aIds, const CONTENT& aFirst,
                                   const CONTENT& aSecond )
{
    std::set<std::string> differ;
    ORDERED_LOOKUP        first( aFirst.texts );
    ORDERED_LOOKUP        second( aSecond.texts );

    for( const std::string& id : aIds )
    {
        if( !sameBytes( first.Find( id ), second.Find( id ) ) )
            differ.insert( differ.end(), id );
    }

    return differ;
}


WorkspaceError checkSides( const CONTENT& aBase, const CONTENT& aTip, CONTENT& aCopy )
{
    aCopy.forgetFiles( aBase.links );

    for( const std::string& link : aTip.links )
    {
        if( !aBase.links.contains( link ) )
            return ZvrError( veapi::workspace::CONFLICT, link + " became a link upstream" );
    }

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    if( !aBase.error.empty() )
        return ZvrError( veapi::workspace::INTERNAL_ERROR, aBase.error );

    if( WorkspaceError tip = contentProblem( { &aTip } ); !ZvrIsOk( tip ) )
        return tip;

    // A member the copy holds in several files exactly as the base does is
    // the library's own doing and passes.
    if( !aCopy.error.empty() || !aCopy.SameDuplicates( aBase ) )
    {
        if( WorkspaceError copy = contentProblem( { &aCopy } ); !ZvrIsOk( copy ) )
            return copy;
    }

    return checkCopyLinks( aBase, aCopy );
}


// The answer was made against the copy's whole file as it still is.
bool wholeFileUnchanged( const fs::path& aCopyRoot, const std::string& aFile,
                         const std::string& aDigest )
{
    fs::path file;

    try
    {
        file = ZvrResolveInside( aCopyRoot, aFile, false );
    }
    catch( const std::invalid_argument& )
    {
        return false;
    }

    const std::optional<std::string> bytes = file.empty() ? std::nullopt : ZvrReadFile( file );
    return bytes && GetGitBackend()->BlobId( *bytes ) == aDigest;
}

} // namespace


std::string UPDATE_SIDES::MemberFile( const std::string& aMemberId ) const
{
    for( const CONTENT* side : { &S, &T, &B } )
    {
        if( auto it = side->files.find( aMemberId ); it != side->files.end() )
            return it->second;
    }

    return C.fileOf( aMemberId );
}


std::string oursToken( const CONTENT& aContent, const std::string& aMemberId )
{
    const std::optional<std::string> text = aContent.textOf( aMemberId );
    return text ? GetGitBackend()->BlobId( *text ) : std::string();
}


std::string memberRevision( const MEMBER_REVISIONS& aRevisions, const CONTENT& aContent,
                            const std::string& aMemberId )
{
    const auto it = aRevisions.find( aMemberId );

    if( it == aRevisions.end() || !aContent.textOf( aMemberId ) )
        return std::string();

    return it->second;
}


void CONFLICT_REPORT::Add( const std::string& aMemberId )
{
    std::string library;
    std::string name;
    splitMemberId( aMemberId, library, name );

    const std::string file = sides.MemberFile( aMemberId );

    veapi::zvr::UpdateConflict* conflict = reply.add_conflicts();
    conflict->mutable_item()->set_item_id( aMemberId );
    conflict->mutable_item()->set_source( file );
    conflict->set_kind( memberDocumentKind( aMemberId ) );
    conflict->set_base_revision_id( memberRevision( baseRevisions, sides.B, aMemberId ) );
    conflict->set_theirs_revision_id( memberRevision( tipRevisions, sides.T, aMemberId ) );
    conflict->set_file_path( file );
    conflict->set_member_name( name );
    conflict->set_ours_token( oursToken( sides.S, aMemberId ) );
}


namespace
{

// Every answer names a member its files may be written for; the ids of
// those that carry a merged text.
WorkspaceError takeAnswers( const veapi::zvr::UpdateSharedLibrariesRequest& aRequest,
                            UPDATE_ANALYSIS&                                aAnalysis )
{
    // An answer names a member whose files the update may write; one whose
    // id leads outside its library is refused before anything is read.
    for( const veapi::zvr::ConflictResolution& resolution : aRequest.resolutions() )
    {
        if( WorkspaceError valid = checkMemberId( resolution.item_id() ); !ZvrIsOk( valid ) )
            return valid;
    }

    for( const veapi::zvr::ConflictResolution& resolution : aRequest.resolutions() )
    {
        if( resolution.has_merged() )
            aAnalysis.mergedAnswers.insert( resolution.item_id() );
    }

    return ZvrOk();
}


// Applies each merged answer that still holds to the copy's record; one
// that no longer does is noted as stale.
WorkspaceError applyAnswers( const veapi::zvr::UpdateSharedLibrariesRequest& aRequest,
                             const fs::path& aCopyRoot, const CONTENT& aTip, CONTENT& aCopy,
                             const CONTENT& aBefore, const UPDATE_SIDES& aSides,
                             UPDATE_ANALYSIS& aAnalysis )
{
    UPDATE_ANALYSIS& an = aAnalysis;

    for( const veapi::zvr::ConflictResolution& resolution : aRequest.resolutions() )
    {
        const std::string& id = resolution.item_id();
        an.answers[id] = resolution.theirs_revision_id();

        // Without a merged text the answer keeps the copy's side.
        if( !resolution.has_merged() )
            continue;

        const std::string file = aSides.MemberFile( id );
        const bool        wholeFile = !resolution.whole_file_of().empty();
        bool              current =
                an.changedUpstream.contains( id )
                && memberRevision( an.tipRevisions, aTip, id ) == resolution.theirs_revision_id()
                && oursToken( aBefore, id ) == resolution.ours_token();

        if( current && wholeFile )
            current = wholeFileUnchanged( aCopyRoot, file, resolution.whole_file_of() );

        if( !current )
        {
            an.answers.erase( id );
            an.stale.insert( id );
            continue;
        }

        an.answered[id] = aBefore.textOf( id );

        const std::string failed = aCopy.applyMerged( id, resolution.merged(), file, wholeFile,
                                                      an.mergedAnswers, an.expected[id] );

        if( !failed.empty() )
            return ZvrError( veapi::workspace::INVALID_ARGUMENT, failed );

        an.changedHere.insert( id );
    }

    for( const auto& [id, text] : an.expected )
    {
        if( aCopy.textOf( id ) != text )
            return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                             "the answers in " + aSides.MemberFile( id ) + " disagree on " + id );
    }

    return ZvrOk();
}


// Sorts every member into changed here and in conflict.
void classifyMembers( const CONTENT& aBase, const CONTENT& aTip, const CONTENT& aCopy,
                      UPDATE_ANALYSIS& aAnalysis )
{
    UPDATE_ANALYSIS& an = aAnalysis;
    ORDERED_LOOKUP   base( aBase.texts );
    ORDERED_LOOKUP   tip( aTip.texts );
    ORDERED_LOOKUP   copy( aCopy.texts );

    for( const std::string& id : an.all )
    {
        const std::string* const b = base.Find( id );
        const std::string* const t = tip.Find( id );
        const std::string* const c = copy.Find( id );

        if( !sameContent( c, b ) )
        {
            an.changedHere.insert( id );

            if( !sameContent( t, b ) && !sameContent( c, t ) )
                an.conflicts.insert( id );
        }
        else if( !sameBytes( c, b ) && sameContent( t, b ) )
        {
            // The copy's own reformatting of a member the library left alone.
            an.changedHere.insert( id );
        }
    }
}


// Reports the conflicts no valid answer covers; a stale answer that is no
// conflict any more refuses the update.
WorkspaceError reportConflicts( const CONTENT& aTip, CONFLICT_REPORT& aReport,
                                UPDATE_ANALYSIS& aAnalysis )
{
    UPDATE_ANALYSIS& an = aAnalysis;

    for( const std::string& id : an.conflicts )
    {
        const auto answer = an.answers.find( id );

        if( answer != an.answers.end()
            && answer->second == memberRevision( an.tipRevisions, aTip, id ) )
        {
            continue;
        }

        aReport.Add( id );

        // Still in conflict, so it is reported afresh instead.
        an.stale.erase( id );
    }

    if( !an.stale.empty() )
        return ZvrError( veapi::workspace::CONFLICT,
                         *an.stale.begin()
                                 + " changed while its conflict was resolved; get the latest "
                                   "again" );

    return ZvrOk();
}

} // namespace


WorkspaceError analyseUpdate( const veapi::zvr::UpdateSharedLibrariesRequest& aRequest,
                              const fs::path& aCopyRoot, const std::string& aBaseId,
                              const std::string& aTipId, const CONTENT& aBase, const CONTENT& aTip,
                              CONTENT& aCopy, CONTENT& aBefore, const REVISION_LOOKUP& aRevisions,
                              UPDATE_ANALYSIS&                        aAnalysis,
                              veapi::zvr::UpdateSharedLibrariesReply& aReply )
{
    if( WorkspaceError checked = checkSides( aBase, aTip, aCopy ); !ZvrIsOk( checked ) )
        return checked;

    UPDATE_ANALYSIS& an = aAnalysis;

    if( WorkspaceError taken = takeAnswers( aRequest, an ); !ZvrIsOk( taken ) )
        return taken;

    // Only merged answers change the copy's record; without any it stays
    // what it was before them, and a copy of 5,000 texts would be waste.
    if( !an.mergedAnswers.empty() )
        aBefore = aCopy;

    const UPDATE_SIDES sides{ an.mergedAnswers.empty() ? aCopy : aBefore, aTip, aBase, aCopy };

    collectMembers( aBase, an.all );
    collectMembers( aTip, an.all );
    collectMembers( aCopy, an.all );
    an.changedUpstream = textsDiffer( an.all, aBase, aTip );
    an.tipRevisions = aRevisions( aTipId, an.changedUpstream, aTip );

    if( WorkspaceError applied =
                applyAnswers( aRequest, aCopyRoot, aTip, aCopy, aBefore, sides, an );
        !ZvrIsOk( applied ) )
    {
        return applied;
    }

    // An answered member may have left the copy or come into it.
    collectMembers( aCopy, an.all );
    classifyMembers( aBase, aTip, aCopy, an );

    std::set<std::string> baseMembers = an.changedUpstream;
    baseMembers.insert( an.changedHere.begin(), an.changedHere.end() );
    an.baseRevisions = aRevisions( aBaseId, baseMembers, aBase );

    CONFLICT_REPORT report{ aReply, sides, an.baseRevisions, an.tipRevisions };
    return reportConflicts( aTip, report, an );
}
