/*
 * Compares each placed part's content digest with the releases of its library item and turns the
 * outcome into facts, graded checks or a verdict on a baseline. gatherPartFacts is the common
 * root: it fetches the releases, then partFacts reduces them to rows for ZvrPlacedPartStatuses,
 * which needs no store. ZvrCheckPlacedParts returns those facts ungraded, while ZvrCheckBaseline
 * and ZvrAdmitBaseline go through checkPlacedParts, which adds a severity. A part's position in
 * the request ties its facts, its check and its exceptions together, so no step may skip or
 * reorder parts. The entry points fill their output only after their last step that can fail.
 */
#include "plugins/zvr/git/lifecycle/zvr_placed_parts.h"

#include <algorithm>
#include <map>
#include <set>

using veapi::workspace::WorkspaceError;
using veapi::zvr::PlacedPartStatus;
using veapi::zvr::Severity;

namespace
{

using RELEASES = std::map<std::string, std::vector<ZVR_RELEASE_FACTS>>;

// How much each status weighs; a status not named here (a value a newer
// owner may send) is a warning.
struct GRADE
{
    PlacedPartStatus status;
    Severity         severity;
};

// NOT_NEWEST, NOT_FOR_NEW_DESIGNS and UNSPECIFIED are left out and so weigh as warnings. A row
// added as blocking also makes ZvrAdmitBaseline ask for an exception for such parts.
constexpr GRADE GRADES[] = {
    { veapi::zvr::PLACED_PART_STATUS_CURRENT, veapi::zvr::SEVERITY_FINE },
    { veapi::zvr::PLACED_PART_STATUS_NO_RELEASES, veapi::zvr::SEVERITY_BLOCKING },
    { veapi::zvr::PLACED_PART_STATUS_UNRELEASED_CONTENT, veapi::zvr::SEVERITY_BLOCKING },
    { veapi::zvr::PLACED_PART_STATUS_NOT_RELEASED, veapi::zvr::SEVERITY_BLOCKING },
    { veapi::zvr::PLACED_PART_STATUS_NOT_PUBLISHED, veapi::zvr::SEVERITY_BLOCKING },
    { veapi::zvr::PLACED_PART_STATUS_WITHDRAWN, veapi::zvr::SEVERITY_BLOCKING },
};


// Takes an int because protobuf hands out repeated enum values as int, which lets a number outside
// the known statuses reach the fallback.
Severity severityOf( int aStatus )
{
    for( const GRADE& grade : GRADES )
    {
        if( grade.status == aStatus )
            return grade.severity;
    }

    return veapi::zvr::SEVERITY_WARNING;
}


// The worst of the statuses' weights; facts without any status are a
// warning, since nothing vouches for the part.
Severity severityOf( const veapi::zvr::PartFacts& aFacts )
{
    // std::max picks the worst only while the numbers of Severity rise from fine through warning
    // to blocking. NOT_NEWEST with NOT_RELEASED gives warning, then blocking, and stays blocking.
    Severity worst =
            aFacts.statuses().empty() ? veapi::zvr::SEVERITY_WARNING : veapi::zvr::SEVERITY_FINE;

    for( const int status : aFacts.statuses() )
        worst = std::max( worst, severityOf( status ) );

    return worst;
}


// A null list and an empty one differ: null means the store does not answer for the item and ends
// as UNSPECIFIED, a warning, while an empty list ends as NO_RELEASES, which blocks.
veapi::zvr::PartFacts partFacts( const ZVR_LIFECYCLE_STORE&            aStore,
                                 const std::vector<ZVR_RELEASE_FACTS>* aReleases,
                                 const std::string&                    aPlacedDigest )
{
    veapi::zvr::PartFacts facts;

    if( !aReleases )
    {
        facts.add_statuses( veapi::zvr::PLACED_PART_STATUS_UNSPECIFIED );
        facts.set_note( aStore.Name() + " holds no such item" );
        return facts;
    }

    std::vector<ZVR_RELEASE_ROW> rows;

    // One row per release in the same order, so that the matched row index can be used on
    // aReleases below.
    for( const ZVR_RELEASE_FACTS& release : *aReleases )
    {
        rows.push_back( ZVR_RELEASE_ROW{
                release.contentDigest,
                release.state.category() == veapi::workspace::LIFECYCLE_CATEGORY_RELEASED,
                release.published, !release.state.not_for_new_designs() } );
    }

    const ZVR_PART_STATUSES found = ZvrPlacedPartStatuses( rows, aPlacedDigest );

    // Set whether or not a release matches, so a part with unreleased content still shows which
    // release is the latest.
    if( !aReleases->empty() )
        facts.set_latest_revision_label( aReleases->back().label );

    // front() needs at least one status, which each return of ZvrPlacedPartStatuses supplies.
    // UNSPECIFIED can only mean an empty digest here, as an item without releases is answered with
    // NO_RELEASES first.
    if( found.statuses.front() == veapi::zvr::PLACED_PART_STATUS_UNSPECIFIED )
        facts.set_note( "The placed part carries no content digest" );

    // Row 0, the oldest release, is a valid match; only -1 means none.
    if( found.matched >= 0 )
    {
        const ZVR_RELEASE_FACTS& match = ( *aReleases )[found.matched];
        facts.set_matched_revision_id( match.revisionId );
        facts.set_matched_revision_label( match.label );
        *facts.mutable_matched_state() = match.state;
    }

    for( const PlacedPartStatus status : found.statuses )
        facts.add_statuses( status );

    return facts;
}


// The facts of every part, in order; the store is asked for releases once.
WorkspaceError
gatherPartFacts( ZVR_LIFECYCLE_STORE&                                              aStore,
                 const google::protobuf::RepeatedPtrField<veapi::zvr::PlacedPart>& aParts,
                 std::vector<veapi::zvr::PartFacts>&                               aFacts )
{
    // One entry for each part, also for those with owner facts, so that the second loop can index
    // it by part position.
    std::vector<bool>     releasable;
    std::set<std::string> itemIds;

    for( const veapi::zvr::PlacedPart& part : aParts )
    {
        // The owner facts are tested first, so the store is not asked about parts that bring their
        // own.
        const bool judged = !part.has_owner_facts() && aStore.IsReleasable( part.item() );
        releasable.push_back( judged );

        if( judged )
            itemIds.insert( part.item().item_id() );
    }

    RELEASES releases;

    // Several placements of one item share one id in the set. The call is made even for an empty
    // set, so its error ends the check even when all parts carry owner facts.
    if( WorkspaceError listed = aStore.ReleasesOf( itemIds, releases );
        listed.code() != veapi::workspace::OK )
    {
        return listed;
    }

    for( int i = 0; i < aParts.size(); ++i )
    {
        const veapi::zvr::PlacedPart& part = aParts[i];

        if( part.has_owner_facts() )
        {
            // Copied unchanged, but graded later like the store's own facts: a blocking status
            // sent by an owner holds up a baseline too.
            aFacts.push_back( part.owner_facts() );
            continue;
        }

        // A part that is not releasable and an item missing from the store's answer both become a
        // null list, and so get the same status and note.
        const auto found = releasable[i] ? releases.find( part.item().item_id() ) : releases.end();
        aFacts.push_back( partFacts( aStore, found == releases.end() ? nullptr : &found->second,
                                     part.content_digest() ) );
    }

    return ZvrOk();
}


WorkspaceError
checkPlacedParts( ZVR_LIFECYCLE_STORE&                                              aStore,
                  const google::protobuf::RepeatedPtrField<veapi::zvr::PlacedPart>& aParts,
                  std::vector<veapi::zvr::PlacedPartCheck>&                         aChecks )
{
    std::vector<veapi::zvr::PartFacts> facts;

    if( WorkspaceError gathered = gatherPartFacts( aStore, aParts, facts );
        gathered.code() != veapi::workspace::OK )
    {
        return gathered;
    }

    // gatherPartFacts yields exactly one entry per part, which makes i the part's index in the
    // request.
    for( size_t i = 0; i < facts.size(); ++i )
    {
        veapi::zvr::PlacedPartCheck& check = aChecks.emplace_back();
        check.set_part_index( static_cast<uint32_t>( i ) );
        // The severity must be computed before the next line moves the facts away.
        check.set_severity( severityOf( facts[i] ) );
        *check.mutable_facts() = std::move( facts[i] );
    }

    return ZvrOk();
}

} // namespace


ZVR_PART_STATUSES ZvrPlacedPartStatuses( const std::vector<ZVR_RELEASE_ROW>& aRows,
                                         const std::string&                  aPlacedDigest )
{
    // Tested before the digest, so a part without a digest whose item has no releases is reported
    // as NO_RELEASES and blocks, rather than as a mere warning.
    if( aRows.empty() )
        return { { veapi::zvr::PLACED_PART_STATUS_NO_RELEASES }, -1 };

    if( aPlacedDigest.empty() )
        return { { veapi::zvr::PLACED_PART_STATUS_UNSPECIFIED }, -1 };

    // The newest release with that content is the one the part stands for.
    int matched = static_cast<int>( aRows.size() ) - 1;

    // With row digests a, b, a, c and a placed digest a, the search starts at index 3, passes c
    // and stops at 2, not at 0.
    while( matched >= 0 && aRows[matched].contentDigest != aPlacedDigest )
        --matched;

    if( matched < 0 )
        return { { veapi::zvr::PLACED_PART_STATUS_UNRELEASED_CONTENT }, -1 };

    const ZVR_RELEASE_ROW& row = aRows[matched];
    ZVR_PART_STATUSES      result{ {}, matched };

    // Any later row counts, even one that is unpublished or not released. In the example above 2 +
    // 1 differs from 4, so the part is NOT_NEWEST.
    if( matched + 1 != static_cast<int>( aRows.size() ) )
        result.statuses.push_back( veapi::zvr::PLACED_PART_STATUS_NOT_NEWEST );

    if( !row.released )
        result.statuses.push_back( veapi::zvr::PLACED_PART_STATUS_NOT_RELEASED );

    if( !row.published )
        result.statuses.push_back( veapi::zvr::PLACED_PART_STATUS_NOT_PUBLISHED );

    // Asked only of released rows, so an obsolete release is reported once, as NOT_RELEASED. The
    // findings otherwise add up: an older, obsolete, unpublished match gives NOT_NEWEST,
    // NOT_RELEASED and NOT_PUBLISHED.
    if( row.released && !row.fitForNewDesigns )
        result.statuses.push_back( veapi::zvr::PLACED_PART_STATUS_NOT_FOR_NEW_DESIGNS );

    if( result.statuses.empty() )
        result.statuses.push_back( veapi::zvr::PLACED_PART_STATUS_CURRENT );

    return result;
}


WorkspaceError ZvrCheckPlacedParts( ZVR_LIFECYCLE_STORE&                       aStore,
                                    const veapi::zvr::CheckPlacedPartsRequest& aRequest,
                                    veapi::zvr::CheckPlacedPartsReply&         aReply )
{
    std::vector<veapi::zvr::PartFacts> facts;

    if( WorkspaceError gathered = gatherPartFacts( aStore, aRequest.parts(), facts );
        gathered.code() != veapi::workspace::OK )
    {
        return gathered;
    }

    for( veapi::zvr::PartFacts& one : facts )
        *aReply.add_facts() = std::move( one );

    return ZvrOk();
}


WorkspaceError ZvrCheckBaseline( ZVR_LIFECYCLE_STORE&                    aStore,
                                 const veapi::zvr::CheckBaselineRequest& aRequest,
                                 veapi::zvr::CheckBaselineReply&         aReply )
{
    ZVR_BASELINE_RESOLUTION resolution;

    if( WorkspaceError resolved = aStore.ResolveBaseline(
                aRequest.item_id(), aRequest.revision_id(), false, resolution );
        resolved.code() != veapi::workspace::OK )
    {
        return resolved;
    }

    std::vector<veapi::zvr::PlacedPartCheck> checks;

    if( WorkspaceError checked = checkPlacedParts( aStore, aRequest.parts(), checks );
        checked.code() != veapi::workspace::OK )
    {
        return checked;
    }

    // Blocking parts are no error here; they are returned with their severity, and a hold likewise
    // comes back with OK.
    for( veapi::zvr::PlacedPartCheck& check : checks )
        *aReply.add_parts() = std::move( check );

    aReply.set_hold( resolution.hold );
    aReply.set_summary( std::string() );
    return ZvrOk();
}


WorkspaceError ZvrAdmitBaseline( ZVR_LIFECYCLE_STORE&                     aStore,
                                 const veapi::zvr::CreateBaselineRequest& aRequest,
                                 ZVR_BASELINE_RESOLUTION&                 aResolution )
{
    // Kept local so that the caller's aResolution stays untouched on each early return.
    ZVR_BASELINE_RESOLUTION resolution;

    if( WorkspaceError resolved = aStore.ResolveBaseline(
                aRequest.item_id(), aRequest.revision_id(), true, resolution );
        resolved.code() != veapi::workspace::OK )
    {
        return resolved;
    }

    // Needs the label the resolution assigned, and comes before the refusal: a wrong label is
    // reported even when the baseline would be refused anyway.
    if( std::optional<WorkspaceError> refused = ZvrCheckRequestedLabel(
                aStore, "baseline", aRequest.requested_label(), resolution.label ) )
    {
        return *refused;
    }

    if( resolution.refusal )
        return *resolution.refusal;

    // Checked before any release is looked up: an exception for a part the
    // request lacks is the client's mistake, whatever the parts hold.
    std::set<uint32_t> excepted;

    for( const veapi::zvr::BaselineException& exception : aRequest.exceptions() )
    {
        // Indexes count from 0, so with two parts 1 is the last one accepted and 2 is an error.
        if( exception.part_index() >= static_cast<uint32_t>( aRequest.parts_size() ) )
            return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                             "An exception names a part the request lacks" );

        // Naming a part twice has no further effect, nor has an exception for a part that does not
        // block.
        excepted.insert( exception.part_index() );
    }

    std::vector<veapi::zvr::PlacedPartCheck> checks;

    if( WorkspaceError checked = checkPlacedParts( aStore, aRequest.parts(), checks );
        checked.code() != veapi::workspace::OK )
    {
        return checked;
    }

    std::string blocking;

    for( const veapi::zvr::PlacedPartCheck& check : checks )
    {
        // Warnings pass without an exception; they remain visible to the caller in the checks.
        if( check.severity() != veapi::zvr::SEVERITY_BLOCKING
            || excepted.contains( check.part_index() ) )
        {
            continue;
        }

        if( !blocking.empty() )
            blocking += "; ";

        blocking += describePlacedPart( aRequest.parts( static_cast<int>( check.part_index() ) ) );
    }

    if( !blocking.empty() )
        return ZvrError( veapi::workspace::INVALID_STATE,
                         "These parts are not released as placed: " + blocking );

    // The whole resolution is assigned first, since it would overwrite checks that were stored
    // before it.
    aResolution = std::move( resolution );
    aResolution.checks = std::move( checks );
    return ZvrOk();
}


std::optional<WorkspaceError> ZvrCheckRequestedLabel( const ZVR_LIFECYCLE_STORE& aStore,
                                                      const std::string&         aWhat,
                                                      const std::string&         aRequested,
                                                      const std::string&         aAssigned )
{
    // An empty request accepts whatever number comes next. Asking for "4" when "5" is assigned is
    // an error that names "5".
    if( aRequested.empty() || aRequested == aAssigned )
        return std::nullopt;

    return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                     aStore.Name() + " numbers revisions, so this " + aWhat + " can only be "
                             + aAssigned );
}


std::string describePlacedPart( const veapi::zvr::PlacedPart& aPart )
{
    // Refers to a string inside aPart without copying it, so it is valid only as long as aPart is.
    const std::string& name = aPart.lib_id().empty() ? aPart.item().item_id() : aPart.lib_id();
    std::string        references;

    for( const std::string& reference : aPart.references() )
    {
        if( !references.empty() )
            references += ", ";

        references += reference;
    }

    if( references.empty() )
        return name;

    return name.empty() ? references : name + " (" + references + ")";
}
