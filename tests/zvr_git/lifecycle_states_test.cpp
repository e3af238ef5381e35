// The built-in lifecycle states and how a release is shown to the client.

#include "plugins/zvr/git/lifecycle/zvr_git_lifecycle.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

namespace ws = veapi::workspace;
using nlohmann::json;

// Rows and states are compared by index, so the order is part of what is checked as well as the
// texts. The first two states share the category RELEASED; only the notForNewDesigns flag tells a
// program which of them still welcomes new designs.
TEST( LIFECYCLE_STATES, BuiltInStatesComeNewlyMadeInTheirOrder )
{
    std::vector<ws::CustomState> first = ZvrBuiltInStates();
    // This has to stop the test on failure: the loop below indexes first by the size of rows, and
    // a shorter list would be read past its end.
    ASSERT_EQ( first.size(), 3u );

    struct ROW
    {
        std::string           id;
        std::string           name;
        std::string           description;
        ws::LifecycleCategory category;
        bool                  notForNewDesigns;
    };

    const std::vector<ROW> rows = {
        { "released", "Released", "Tagged as a numbered release the team shares",
          ws::LIFECYCLE_CATEGORY_RELEASED, false },
        { "not_for_new_designs", "Not for New Designs", "Released, but not for use in new designs",
          ws::LIFECYCLE_CATEGORY_RELEASED, true },
        { "obsolete", "Obsolete", "Withdrawn from use", ws::LIFECYCLE_CATEGORY_OBSOLETE, false },
    };

    for( size_t i = 0; i < rows.size(); ++i )
    {
        SCOPED_TRACE( rows[i].id );
        EXPECT_EQ( first[i].state_id(), rows[i].id );
        EXPECT_EQ( first[i].display_name(), rows[i].name );
        EXPECT_EQ( first[i].description(), rows[i].description );
        EXPECT_EQ( first[i].category(), rows[i].category );
        EXPECT_EQ( first[i].not_for_new_designs(), rows[i].notForNewDesigns );
    }

    // A caller that changes its copy changes nobody else's.
    first[0].set_display_name( "Changed" );
    EXPECT_EQ( ZvrBuiltInStates()[0].display_name(), "Released" );
    // CustomStates is held to the same number of states; only the count is compared here, not the
    // contents.
    EXPECT_EQ( ZVR_GIT_LIFECYCLE::CustomStates().size(), 3u );
}


// The lookup neither folds case nor trims: "Released" and "released " find nothing, just as the
// empty id and an id outside the table do.
TEST( LIFECYCLE_STATES, OnlyTheExactIdOfABuiltInStateNamesIt )
{
    struct CASE
    {
        std::string           id;
        bool                  found;
        ws::LifecycleCategory category;
        bool                  notForNewDesigns;
    };

    // The category of a row that is not found is a mere filler, since the loop goes on to the next
    // row before comparing it.
    const std::vector<CASE> cases = {
        { "released", true, ws::LIFECYCLE_CATEGORY_RELEASED, false },
        { "not_for_new_designs", true, ws::LIFECYCLE_CATEGORY_RELEASED, true },
        { "obsolete", true, ws::LIFECYCLE_CATEGORY_OBSOLETE, false },
        { "Released", false, {}, false },
        { "", false, {}, false },
        { "released ", false, {}, false },
        { "in_work", false, {}, false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( "\"" + c.id + "\"" );
        const std::optional<ws::LifecycleState> state = ZvrBuiltInState( c.id );
        // Stops the test on a mismatch, because the lines below read through the optional and need
        // it filled.
        ASSERT_EQ( state.has_value(), c.found );

        if( !c.found )
            continue;

        EXPECT_EQ( state->state_id(), c.id );
        EXPECT_EQ( state->category(), c.category );
        EXPECT_EQ( state->not_for_new_designs(), c.notForNewDesigns );
    }

    // Comparing the serialized bytes covers every field that is set, not just the id. The
    // unchecked access to the optional relies on the loop above, which has already asserted that
    // "released" is found.
    EXPECT_EQ( ZvrReleasedState().SerializeAsString(),
               ZvrBuiltInState( "released" )->SerializeAsString() );
}


// Builds a release with a fixed tagger and time that the tests can compare against. The two ids
// are filled with different letters, so a tag id shown in place of the revision id would be
// noticed. An empty aStateId stands for a release without a recorded state.
ZVR_GIT_RELEASE Release( int32_t aNumber, json aRecord, std::string aStateId = {} )
{
    ZVR_GIT_RELEASE release;
    release.number = aNumber;
    release.revisionId = std::string( 40, 'c' );
    release.tagId = std::string( 40, 't' );
    release.record = std::move( aRecord );
    release.tagger = "Ada";
    release.tagTime = 1700000000;
    release.stateId = std::move( aStateId );
    return release;
}


// The number 12 appears twice in the revision, as the text "12" in the label and as the ordinal
// 12. The comment and both digests come out of the JSON record, while author and time come from
// the tagger fields.
TEST( LIFECYCLE_STATES, AReleaseIsShownAsANumberedRevisionWithItsRecordAndState )
{
    const ZVR_GIT_RELEASE release = Release( 12,
                                             { { "comment", "first cut" },
                                               { "content_digest", "sha256:abc" },
                                               { "member_digest", "sha256:def" } },
                                             "obsolete" );

    const ws::Revision revision = ZvrRevisionOfRelease( release );
    EXPECT_EQ( revision.revision_id(), release.revisionId );
    EXPECT_EQ( revision.label(), "12" );
    EXPECT_EQ( revision.ordinal(), 12 );
    EXPECT_EQ( revision.kind(), ws::REVISION_KIND_RELEASE );
    EXPECT_EQ( revision.author(), "Ada" );
    EXPECT_EQ( revision.timestamp_unix(), 1700000000 );
    EXPECT_EQ( revision.comment(), "first cut" );
    EXPECT_EQ( revision.content_digest(), "sha256:abc" );
    EXPECT_EQ( revision.member_digest(), "sha256:def" );
    EXPECT_EQ( revision.state().state_id(), "obsolete" );
    // The release carries only the id "obsolete", so the category has to be looked up from it.
    EXPECT_EQ( revision.state().category(), ws::LIFECYCLE_CATEGORY_OBSOLETE );
    EXPECT_TRUE( revision.parent_revision_ids().empty() );
}


// Each field falls back on its own: a bad tagger empties the author but leaves the comment. A
// state id that is not exactly a built-in one, such as "Obsolete", reads as released, not as
// obsolete.
TEST( LIFECYCLE_STATES, OddRecordsAndStatesGiveEmptyTextsAndTheReleasedState )
{
    struct CASE
    {
        std::string name;
        json        record;
        std::string stateId;
        std::string tagger;
    };

    // The array row holds "comment" as an element, not as a key, so there is no comment to find. A
    // tagger with a byte that is not UTF-8 gives an empty author, not the readable part "Ad".
    const std::vector<CASE> cases = {
        { "no state", { { "comment", "c" } }, "", "Ada" },
        { "unknown state", { { "comment", "c" } }, "Obsolete", "Ada" },
        { "comment a number", { { "comment", 7 }, { "content_digest", nullptr } }, "", "Ada" },
        { "record an array", json::array( { "comment" } ), "", "Ada" },
        { "no record", json(), "", "Ada" },
        { "tagger not UTF-8", { { "comment", "c" } }, "", "Ad\xff" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        ZVR_GIT_RELEASE release = Release( 3, c.record, c.stateId );
        release.tagger = c.tagger;

        const ws::Revision revision = ZvrRevisionOfRelease( release );
        EXPECT_EQ( revision.state().state_id(), "released" );
        EXPECT_EQ( revision.state().category(), ws::LIFECYCLE_CATEGORY_RELEASED );
        EXPECT_EQ( revision.content_digest(), "" );
        EXPECT_EQ( revision.member_digest(), "" );

        // The order of these checks matters: reading a key with [] from a constant JSON value
        // needs an object that has the key.
        const bool commentIsText = c.record.is_object() && c.record.contains( "comment" )
                                   && c.record["comment"].is_string();
        EXPECT_EQ( revision.comment(), commentIsText ? "c" : "" );
        EXPECT_EQ( revision.author(), c.tagger == "Ada" ? "Ada" : "" );
        // The plain field reader has to agree with the revision: a comment of 7 gives an empty
        // text in both.
        EXPECT_EQ( releaseField( release, "comment" ), commentIsText ? "c" : "" );
    }
}


TEST( LIFECYCLE_STATES, BaselineLabelNamesTheNumber )
{
    EXPECT_EQ( ZvrBaselineLabel( 3 ), "Baseline 3" );
    EXPECT_EQ( ZvrBaselineLabel( 123456789 ), "Baseline 123456789" );
}

} // namespace
} // namespace zvr_git_test
