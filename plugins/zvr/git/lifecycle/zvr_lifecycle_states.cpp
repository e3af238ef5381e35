/*
 * Keeps the built-in lifecycle states in one table and turns a stored git release into the
 * revision that clients receive. The full list and the lookup by id both read that table, so a
 * state added there appears in both. Building a revision looks up the release's state id and falls
 * back to the released state when the table does not know it.
 */
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"

#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "plugins/zvr/git/records/zvr_records.h"

namespace
{

struct STATE_ROW
{
    const char*                         id;
    const char*                         name;
    const char*                         description;
    veapi::workspace::LifecycleCategory category;
    bool                                notForNewDesigns;
};

// The order of the rows is the order in which clients get the states. "released" and
// "not_for_new_designs" share one category, so only the flag tells them apart.
constexpr STATE_ROW STATE_ROWS[] = {
    { "released", "Released", "Tagged as a numbered release the team shares",
      veapi::workspace::LIFECYCLE_CATEGORY_RELEASED, false },
    { "not_for_new_designs", "Not for New Designs", "Released, but not for use in new designs",
      veapi::workspace::LIFECYCLE_CATEGORY_RELEASED, true },
    { "obsolete", "Obsolete", "Withdrawn from use", veapi::workspace::LIFECYCLE_CATEGORY_OBSOLETE,
      false },
};

} // namespace


std::vector<veapi::workspace::CustomState> ZvrBuiltInStates()
{
    std::vector<veapi::workspace::CustomState> states;

    for( const STATE_ROW& row : STATE_ROWS )
    {
        veapi::workspace::CustomState& state = states.emplace_back();
        state.set_state_id( row.id );
        state.set_display_name( row.name );
        state.set_description( row.description );
        state.set_category( row.category );
        state.set_not_for_new_designs( row.notForNewDesigns );
    }

    return states;
}


// The id must match exactly, including case. The result leaves out the display name and
// description, which only ZvrBuiltInStates carries.
std::optional<veapi::workspace::LifecycleState> ZvrBuiltInState( const std::string& aStateId )
{
    for( const STATE_ROW& row : STATE_ROWS )
    {
        if( aStateId != row.id )
            continue;

        veapi::workspace::LifecycleState state;
        state.set_state_id( row.id );
        state.set_category( row.category );
        state.set_not_for_new_designs( row.notForNewDesigns );
        return state;
    }

    return std::nullopt;
}


veapi::workspace::LifecycleState ZvrReleasedState()
{
    // Dereferenced without a check, so STATE_ROWS must keep a row with the id "released".
    // ZvrRevisionOfRelease evaluates this for each release, even when the release's own state is
    // found.
    return *ZvrBuiltInState( "released" );
}


std::string releaseField( const ZVR_GIT_RELEASE& aRelease, const std::string& aKey )
{
    return recordString( aRelease.record, aKey );
}


// Number 7 becomes the label "7" and the ordinal 7. Tagger and comment are free text from git, and
// protobuf strings must be valid UTF-8, so both pass through ZvrValidUtf8 first.
veapi::workspace::Revision ZvrRevisionOfRelease( const ZVR_GIT_RELEASE& aRelease )
{
    veapi::workspace::Revision revision;
    revision.set_revision_id( aRelease.revisionId );
    revision.set_label( std::to_string( aRelease.number ) );
    revision.set_ordinal( aRelease.number );
    revision.set_kind( veapi::workspace::REVISION_KIND_RELEASE );
    revision.set_author( ZvrValidUtf8( aRelease.tagger ) );
    revision.set_timestamp_unix( aRelease.tagTime );
    revision.set_comment( ZvrValidUtf8( releaseField( aRelease, "comment" ) ) );
    revision.set_content_digest( releaseField( aRelease, "content_digest" ) );
    revision.set_member_digest( releaseField( aRelease, "member_digest" ) );
    *revision.mutable_state() = ZvrBuiltInState( aRelease.stateId ).value_or( ZvrReleasedState() );
    return revision;
}


// Number 4 gives "Baseline 4", whereas the label of a revision is the bare "4".
std::string ZvrBaselineLabel( int32_t aNumber )
{
    return "Baseline " + std::to_string( aNumber );
}
