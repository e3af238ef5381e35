// The placed-part checks, the baseline check and the admission of a
// baseline over a store of the test's own, which holds the releases of a
// few items and says how a baseline would resolve.

#include <set>

#include "plugins/zvr/git/lifecycle/zvr_baselines.h"
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"
#include "plugins/zvr/git/lifecycle/zvr_placed_parts.h"
#include "tests/zvr_git/fake_lifecycle_store.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;
using STATUSES = std::vector<zvr::PlacedPartStatus>;

// A release in one of the states a release can be in; "in_work" stands for
// a state of category 1.
ZVR_RELEASE_FACTS Release( const std::string& aLabel, const std::string& aDigest,
                           const std::string& aStateId = "released", bool aPublished = true )
{
    ZVR_RELEASE_FACTS facts;
    // Built from the label, so a test can tell from an id such as "commit-2" which release was
    // matched.
    facts.revisionId = "commit-" + aLabel;
    facts.label = aLabel;
    facts.contentDigest = aDigest;
    facts.published = aPublished;

    // Ids that ZvrBuiltInState does not know fall through to the in-work state below. A misspelt
    // built-in id in a test would therefore become an in-work release without any error.
    if( std::optional<ws::LifecycleState> state = ZvrBuiltInState( aStateId ) )
    {
        facts.state = *state;
    }
    else
    {
        facts.state.set_state_id( aStateId );
        facts.state.set_category( ws::LIFECYCLE_CATEGORY_IN_WORK );
    }

    return facts;
}


// An empty digest stands for a part that carries none, and an empty library id makes messages fall
// back on the item id.
zvr::PlacedPart Part( const std::string& aItemId, const std::string& aDigest,
                      const std::string& aLibId = {}, std::vector<std::string> aReferences = {} )
{
    zvr::PlacedPart part;
    part.mutable_item()->set_item_id( aItemId );
    part.set_content_digest( aDigest );
    part.set_lib_id( aLibId );

    for( const std::string& reference : aReferences )
        part.add_references( reference );

    return part;
}


STATUSES StatusesOf( const zvr::PartFacts& aFacts )
{
    STATUSES statuses;

    // Protobuf hands out the members of a repeated enum field as plain ints, hence the cast back
    // to the enum.
    for( const int status : aFacts.statuses() )
        statuses.push_back( static_cast<zvr::PlacedPartStatus>( status ) );

    return statuses;
}


// Runs each part alone through the baseline check, which grades it, and then through the
// placed-part check, which must tell the same facts. A case fixes the statuses, the severity that
// follows from them, and the releases that were matched and found newest.
TEST( PLACED_PARTS, EachPartIsGradedByWhatItsReleasesSay )
{
    using namespace veapi::zvr;

    // Item "sym" has releases 1 and 2 (the newest), "twin" two releases of
    // one content, "bare" none; "odd" ends in a release that is neither
    // released nor published, "nfnd" in one not for new designs, "old" in
    // an obsolete one after an older release of the same content.
    FAKE_STORE store;
    // Releases are listed oldest first, so the last element is the newest. A part is matched to a
    // release by its content digest.
    store.held["lib#sym"] = { Release( "1", "d1" ), Release( "2", "d2" ) };
    // Digest "d" fits releases 1 and 2. The newer of them is the match, so the part is reported as
    // release 2 with 3 as the newest.
    store.held["lib#twin"] = { Release( "1", "d" ), Release( "2", "d" ), Release( "3", "e" ) };
    // An empty list is an item that the store holds but has not released, which blocks. An item
    // with no entry at all is unknown to the store and gives just a warning with a note.
    store.held["lib#bare"] = {};
    store.held["lib#odd"] = { Release( "1", "d1" ), Release( "2", "d2", "in_work", false ) };
    store.held["lib#nfnd"] = { Release( "4", "d4", "not_for_new_designs" ) };
    store.held["lib#old"] = { Release( "1", "d1" ), Release( "2", "d2", "obsolete" ) };

    struct CASE
    {
        std::string     name;
        zvr::PlacedPart part;
        STATUSES        statuses;
        Severity        severity;
        std::string     matched; // label of the matched release
        std::string     latest;  // label of the newest release
        std::string     note;
    };

    // Owner's facts are taken as they come, and the store's releases are not mixed in: the label
    // "as sent" comes back, and the newest label stays empty although the store holds "lib#sym".
    zvr::PlacedPart own = Part( "lib#sym", "d1" );
    own.mutable_owner_facts()->set_matched_revision_label( "as sent" );
    // By its digest this part would be the newest release and fine, so the blocking grade can come
    // from nothing but the owner's WITHDRAWN.
    zvr::PlacedPart ownBlocking = Part( "lib#sym", "d2" );
    ownBlocking.mutable_owner_facts()->add_statuses( PLACED_PART_STATUS_CURRENT );
    ownBlocking.mutable_owner_facts()->add_statuses( PLACED_PART_STATUS_WITHDRAWN );

    // The gravest status sets the severity: CURRENT together with WITHDRAWN is still blocking.
    // NOT_NEWEST and NOT_FOR_NEW_DESIGNS warn, while a missing, unreleased or unpublished release
    // blocks. An obsolete release counts as NOT_RELEASED. Owner's facts without a status are not
    // taken as fine but give a warning.
    const std::vector<CASE> cases = {
        { "the newest release, released and published",
          Part( "lib#sym", "d2" ),
          { PLACED_PART_STATUS_CURRENT },
          SEVERITY_FINE,
          "2",
          "2",
          "" },
        { "an older release",
          Part( "lib#sym", "d1" ),
          { PLACED_PART_STATUS_NOT_NEWEST },
          SEVERITY_WARNING,
          "1",
          "2",
          "" },
        { "the newer of two releases of one content",
          Part( "lib#twin", "d" ),
          { PLACED_PART_STATUS_NOT_NEWEST },
          SEVERITY_WARNING,
          "2",
          "3",
          "" },
        { "no content digest",
          Part( "lib#sym", "" ),
          { PLACED_PART_STATUS_UNSPECIFIED },
          SEVERITY_WARNING,
          "",
          "2",
          "The placed part carries no content digest" },
        { "an item the store does not hold",
          Part( "design.sch", "d2" ),
          { PLACED_PART_STATUS_UNSPECIFIED },
          SEVERITY_WARNING,
          "",
          "",
          "Vault holds no such item" },
        { "an item without releases",
          Part( "lib#bare", "d" ),
          { PLACED_PART_STATUS_NO_RELEASES },
          SEVERITY_BLOCKING,
          "",
          "",
          "" },
        { "content no release holds",
          Part( "lib#sym", "d9" ),
          { PLACED_PART_STATUS_UNRELEASED_CONTENT },
          SEVERITY_BLOCKING,
          "",
          "2",
          "" },
        { "the newest, in work and unpublished",
          Part( "lib#odd", "d2" ),
          { PLACED_PART_STATUS_NOT_RELEASED, PLACED_PART_STATUS_NOT_PUBLISHED },
          SEVERITY_BLOCKING,
          "2",
          "2",
          "" },
        { "not for new designs",
          Part( "lib#nfnd", "d4" ),
          { PLACED_PART_STATUS_NOT_FOR_NEW_DESIGNS },
          SEVERITY_WARNING,
          "4",
          "4",
          "" },
        { "an older content of an obsolete release",
          Part( "lib#old", "d2" ),
          { PLACED_PART_STATUS_NOT_RELEASED },
          SEVERITY_BLOCKING,
          "2",
          "2",
          "" },
        { "the owner's facts without statuses", own, {}, SEVERITY_WARNING, "as sent", "", "" },
        { "the owner's facts saying withdrawn",
          ownBlocking,
          { PLACED_PART_STATUS_CURRENT, PLACED_PART_STATUS_WITHDRAWN },
          SEVERITY_BLOCKING,
          "",
          "",
          "" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );

        // With a single part in the request the check is at index 0, and no other part can
        // influence the grade.
        zvr::CheckBaselineRequest baselineRequest;
        *baselineRequest.add_parts() = c.part;
        zvr::CheckBaselineReply baselineReply;
        ASSERT_ZVR_OK( ZvrCheckBaseline( store, baselineRequest, baselineReply ) );
        ASSERT_EQ( baselineReply.parts_size(), 1 );

        const zvr::PlacedPartCheck& check = baselineReply.parts( 0 );
        EXPECT_EQ( check.part_index(), 0u );
        EXPECT_EQ( check.severity(), c.severity );
        EXPECT_EQ( StatusesOf( check.facts() ), c.statuses );
        EXPECT_EQ( check.facts().matched_revision_label(), c.matched );
        EXPECT_EQ( check.facts().latest_revision_label(), c.latest );
        EXPECT_EQ( check.facts().note(), c.note );

        // Just a match made by the store has an id and a state to compare; the owner's facts in
        // these cases carry none.
        if( !c.matched.empty() && !c.part.has_owner_facts() )
        {
            EXPECT_EQ( check.facts().matched_revision_id(), "commit-" + c.matched );
            EXPECT_FALSE( check.facts().matched_state().state_id().empty() );
        }

        // The placed-part check tells the same facts, ungraded.
        zvr::CheckPlacedPartsRequest partsRequest;
        *partsRequest.add_parts() = c.part;
        zvr::CheckPlacedPartsReply partsReply;
        ASSERT_ZVR_OK( ZvrCheckPlacedParts( store, partsRequest, partsReply ) );
        ASSERT_EQ( partsReply.facts_size(), 1 );
        // Comparing the serialised messages covers fields that are not checked one by one above,
        // such as the matched state.
        EXPECT_EQ( partsReply.facts( 0 ).SerializeAsString(), check.facts().SerializeAsString() );
    }
}


TEST( PLACED_PARTS, TheStoreIsAskedOnceForTheReleasesOfAllItsItems )
{
    FAKE_STORE store;
    store.held["lib#a"] = { Release( "1", "a" ) };
    store.held["lib#b"] = { Release( "1", "b" ) };

    // Five parts: two name the same item, one an item that the store does not hold, and one brings
    // its owner's facts.
    zvr::CheckPlacedPartsRequest request;
    *request.add_parts() = Part( "lib#a", "a" );
    *request.add_parts() = Part( "board.pcb", "x" );
    *request.add_parts() = Part( "lib#b", "b" );
    *request.add_parts() = Part( "lib#a", "a" );
    zvr::PlacedPart owned = Part( "lib#c", "c" );
    owned.mutable_owner_facts()->add_statuses( zvr::PLACED_PART_STATUS_CURRENT );
    *request.add_parts() = owned;

    zvr::CheckPlacedPartsReply reply;
    ASSERT_ZVR_OK( ZvrCheckPlacedParts( store, request, reply ) );
    // Every part gets an answer of its own, also the repeated one and those the store was not
    // asked about.
    EXPECT_EQ( reply.facts_size(), 5 );
    // The store notes one set of item ids for each call, so the size counts the calls. The set
    // holds "lib#a" once although two parts name it, and leaves out "board.pcb" and "lib#c". One
    // call per part would show up here as several entries.
    ASSERT_EQ( store.asked.size(), 1u );
    EXPECT_EQ( store.asked[0], ( std::set<std::string>{ "lib#a", "lib#b" } ) );

    // A store that holds nothing is still asked once, with nothing.
    FAKE_STORE                 empty;
    zvr::CheckPlacedPartsReply nothingHeld;
    ASSERT_ZVR_OK( ZvrCheckPlacedParts( empty, request, nothingHeld ) );
    ASSERT_EQ( empty.asked.size(), 1u );
    EXPECT_TRUE( empty.asked[0].empty() );
}


TEST( PLACED_PARTS, AFailureToListReleasesIsTheAnswerWithNothingInTheReply )
{
    FAKE_STORE store;
    store.held["lib#a"] = { Release( "1", "a" ) };
    // The item is held and its digest fits, so without this error the part would get a normal
    // answer.
    store.releasesError = ZvrError( ws::REMOTE_UNREACHABLE, "The remote cannot be reached" );

    zvr::CheckPlacedPartsRequest partsRequest;
    *partsRequest.add_parts() = Part( "lib#a", "a" );
    zvr::CheckPlacedPartsReply partsReply;
    const ws::WorkspaceError   parts = ZvrCheckPlacedParts( store, partsRequest, partsReply );
    EXPECT_ZVR_CODE( parts, REMOTE_UNREACHABLE );
    EXPECT_EQ( parts.message(), "The remote cannot be reached" );
    // The reply stays empty on failure, so a caller cannot take half an answer for a full one.
    EXPECT_EQ( partsReply.facts_size(), 0 );

    zvr::CheckBaselineRequest baselineRequest;
    *baselineRequest.add_parts() = Part( "lib#a", "a" );
    zvr::CheckBaselineReply baselineReply;
    EXPECT_ZVR_CODE( ZvrCheckBaseline( store, baselineRequest, baselineReply ),
                     REMOTE_UNREACHABLE );
    EXPECT_EQ( baselineReply.parts_size(), 0 );
}


// A hold is information here and not an error: the check succeeds, names the hold and still grades
// the parts. A failed resolution does end the check, before any part is judged.
TEST( PLACED_PARTS, TheBaselineCheckResolvesLooselyAndTellsTheHold )
{
    FAKE_STORE store;
    store.resolution.hold = zvr::BASELINE_HOLD_UNCOMMITTED_CHANGES;

    zvr::CheckBaselineRequest request;
    request.set_item_id( "board.pcb" );
    *request.add_parts() = Part( "lib#x", "x" );
    zvr::CheckBaselineReply reply;
    ASSERT_ZVR_OK( ZvrCheckBaseline( store, request, reply ) );
    EXPECT_EQ( reply.hold(), zvr::BASELINE_HOLD_UNCOMMITTED_CHANGES );
    EXPECT_EQ( reply.summary(), "" );
    EXPECT_EQ( reply.parts_size(), 1 );
    // The store notes the strictness of each resolution; false is the loose kind. The admission
    // tests below expect true.
    EXPECT_EQ( store.strictness, std::vector<bool>{ false } );

    // The resolution comes before the reading of releases, so the count of calls to the store
    // stays at the one made by the first check.
    store.resolveError = ZvrError( ws::NOT_FOUND, "No such tracked file" );
    zvr::CheckBaselineReply refused;
    EXPECT_ZVR_CODE( ZvrCheckBaseline( store, request, refused ), NOT_FOUND );
    EXPECT_EQ( refused.parts_size(), 0 );
    EXPECT_EQ( store.asked.size(), 1u ) << "no releases are read after a failed resolution";
}


// A baseline request over an amplifier with no releases (blocking) and a
// resistor placed as its newest release (fine).
class ADMISSION : public ::testing::Test
{
protected:
    // As built, the request is refused because of the amplifier. Tests about later or other
    // answers first add an exception for part 0.
    ADMISSION()
    {
        store.held["lib#amp"] = {};
        store.held["lib#r"] = { Release( "1", "r1" ) };
        // Forty hex digits, the length of a full SHA-1 commit id.
        store.resolution.revisionId = std::string( 40, 'a' );
        // The label the store would give the new baseline, which is the one label a request may
        // ask for.
        store.resolution.label = "3";

        request.set_item_id( "board.pcb" );
        *request.add_parts() = Part( "lib#amp", "amp", "Parts:Amp", { "U1", "U2" } );
        *request.add_parts() = Part( "lib#r", "r1", "Parts:R", { "R1" } );
    }

    // The index counts the request's parts from 0 and is not checked here, so that a test can name
    // a part that does not exist. The returned message belongs to the request.
    zvr::BaselineException* Except( uint32_t aIndex, const std::string& aNote )
    {
        zvr::BaselineException* exception = request.add_exceptions();
        exception->set_part_index( aIndex );
        exception->set_note( aNote );
        return exception;
    }

    FAKE_STORE                 store;
    zvr::CreateBaselineRequest request;
    ZVR_BASELINE_RESOLUTION    resolution;
};


TEST_F( ADMISSION, ABlockingPartNoExceptionNamesRefusesTheBaselineByName )
{
    const ws::WorkspaceError refused = ZvrAdmitBaseline( store, request, resolution );
    EXPECT_ZVR_CODE( refused, INVALID_STATE );
    EXPECT_EQ( refused.message(), "These parts are not released as placed: Parts:Amp (U1, U2)" );
    // A refusal leaves the resolution unfilled, so the caller finds no revision to go on with.
    EXPECT_TRUE( resolution.revisionId.empty() );
    // Admission resolves strictly, unlike the check, which asks for the loose kind.
    EXPECT_EQ( store.strictness, std::vector<bool>{ true } );

    // Two blocking parts are both named, in request order.
    *request.add_parts() = Part( "lib#r", "r9", "", { "R2" } );
    // The new part has no library id, so the message names it by its item id. The amplifier comes
    // first because its part does.
    EXPECT_EQ( ZvrAdmitBaseline( store, request, resolution ).message(),
               "These parts are not released as placed: Parts:Amp (U1, U2); lib#r (R2)" );
}


TEST_F( ADMISSION, ABlockingPartAnExceptionNamesIsAdmittedWithTheChecks )
{
    // Index 0 is the amplifier, the part that blocks.
    Except( 0, "prototype only" );

    ASSERT_ZVR_OK( ZvrAdmitBaseline( store, request, resolution ) );
    EXPECT_EQ( resolution.revisionId, std::string( 40, 'a' ) );
    EXPECT_EQ( resolution.label, "3" );
    // The store can put a refusal into the resolution itself; an admitted baseline must come
    // without one.
    EXPECT_FALSE( resolution.refusal );
    ASSERT_EQ( resolution.checks.size(), 2u );
    // The exception lets the part through but does not change its grade: the check still says
    // blocking, so the result shows what was waved through. The checks stand in the order of the
    // request's parts.
    EXPECT_EQ( resolution.checks[0].severity(), zvr::SEVERITY_BLOCKING );
    EXPECT_EQ( resolution.checks[1].severity(), zvr::SEVERITY_FINE );
    EXPECT_EQ( resolution.checks[1].facts().matched_revision_label(), "1" );
}


TEST_F( ADMISSION, AnExceptionForAPartTheRequestLacksIsRefusedBeforeAnyReleaseIsRead )
{
    Except( 0, "fine" );
    // The parts are 0 and 1, so 2 is the first index beyond them. The valid exception before it
    // shows that one good entry does not end the search.
    Except( 2, "no such part" );

    const ws::WorkspaceError refused = ZvrAdmitBaseline( store, request, resolution );
    EXPECT_ZVR_CODE( refused, INVALID_ARGUMENT );
    EXPECT_EQ( refused.message(), "An exception names a part the request lacks" );
    // The indices are checked before the store is asked for releases, so a malformed request costs
    // no reading.
    EXPECT_TRUE( store.asked.empty() );
}


TEST_F( ADMISSION, OnlyTheLabelTheStoreWillAssignMayBeRequested )
{
    // Without this the blocked amplifier could be the answer, and the label would not be what is
    // tested.
    Except( 0, "prototype only" );

    // An empty label asks for none in particular; "3" is what the resolution will assign.
    for( const std::string accepted : { "", "3" } )
    {
        SCOPED_TRACE( "\"" + accepted + "\"" );
        request.set_requested_label( accepted );
        EXPECT_ZVR_OK( ZvrAdmitBaseline( store, request, resolution ) );
    }

    // Labels are compared as texts, not as numbers, so "03" does not pass for "3". The message
    // gives the label that would have been accepted.
    for( const std::string refused : { "Baseline 3", "03", "4" } )
    {
        SCOPED_TRACE( refused );
        request.set_requested_label( refused );
        const ws::WorkspaceError answer = ZvrAdmitBaseline( store, request, resolution );
        EXPECT_ZVR_CODE( answer, INVALID_ARGUMENT );
        EXPECT_EQ( answer.message(), "Vault numbers revisions, so this baseline can only be 3" );
    }

    // The kind of thing being numbered is an argument and goes into the message: "7" was asked
    // for, "8" is next. The helper returns an error that may be absent, hence the arrow.
    EXPECT_EQ( ZvrCheckRequestedLabel( store, "release", "7", "8" )->message(),
               "Vault numbers revisions, so this release can only be 8" );
}


TEST_F( ADMISSION, TheResolutionsErrorOrRefusalIsTheAnswer )
{
    Except( 0, "prototype only" );
    // Here the resolution itself succeeds and carries the reason why no baseline may be made.
    // Admission hands that reason on as it is.
    store.resolution.refusal =
            ZvrError( ws::CONFLICT, "The project has changes to commit before releasing it" );
    const ws::WorkspaceError refused = ZvrAdmitBaseline( store, request, resolution );
    EXPECT_ZVR_CODE( refused, CONFLICT );
    EXPECT_EQ( refused.message(), "The project has changes to commit before releasing it" );
    // The refusal is returned before the releases are read.
    EXPECT_TRUE( store.asked.empty() );

    // The refusal set above is still in the store, yet the error of the call is the answer, so a
    // failed resolution goes before what it contains.
    store.resolveError = ZvrError( ws::NO_SUCH_REVISION, "board.pcb has no commit yet" );
    EXPECT_ZVR_CODE( ZvrAdmitBaseline( store, request, resolution ), NO_SUCH_REVISION );
    EXPECT_TRUE( resolution.revisionId.empty() );
}


TEST( PLACED_PARTS, APartIsDescribedByItsNameAndReferences )
{
    struct CASE
    {
        zvr::PlacedPart part;
        std::string     text;
    };

    // The library id is the first choice for the name and the item id the second. References
    // follow in brackets, but stand alone without them when there is no name.
    const std::vector<CASE> cases = {
        { Part( "lib#amp", "d", "Parts:Amp", { "U1", "U2" } ), "Parts:Amp (U1, U2)" },
        { Part( "lib#amp", "d", "Parts:Amp" ), "Parts:Amp" },
        { Part( "lib#amp", "d", "", { "U3" } ), "lib#amp (U3)" },
        { Part( "lib#amp", "d" ), "lib#amp" },
        { Part( "", "d", "", { "R1", "R2" } ), "R1, R2" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( describePlacedPart( c.part ), c.text );
    }
}


TEST( BASELINE_TEXTS, TheTagBodyIsTheCommentAndOneLinePerException )
{
    zvr::CreateBaselineRequest request;
    *request.add_parts() = Part( "lib#amp", "d", "Parts:Amp", { "U1", "U2" } );
    *request.add_parts() = Part( "lib#r", "d" );

    zvr::BaselineException* withEco = request.add_exceptions();
    withEco->set_part_index( 0 );
    withEco->set_note( "prototype only" );
    withEco->mutable_eco()->set_eco_id( "ECO-7" );
    zvr::BaselineException* beyond = request.add_exceptions();
    // The request has parts 0 and 1, so this exception names no part and is left out of the text.
    // It stands between two valid ones to show that the loop goes on after it. Admission refuses
    // such a request, but the text must cope with it by itself.
    beyond->set_part_index( 2 );
    beyond->set_note( "passed over" );
    zvr::BaselineException* plain = request.add_exceptions();
    plain->set_part_index( 1 );
    plain->set_note( "fine" );

    // Lines are joined by line breaks with none at the end. The change order is added in brackets
    // just where the exception has one, so the second line ends with its note.
    EXPECT_EQ( ZvrBaselineExceptionText( request ),
               "Exception for Parts:Amp (U1, U2): prototype only (ECO ECO-7)\n"
               "Exception for lib#r: fine" );

    // The comment comes first on a line of its own. Without a comment, as above, no empty line is
    // left in its place.
    request.set_comment( "Rev B" );
    EXPECT_EQ( ZvrBaselineExceptionText( request ),
               "Rev B\nException for Parts:Amp (U1, U2): prototype only (ECO ECO-7)\n"
               "Exception for lib#r: fine" );

    // With no exceptions the body is the bare comment, without a line break after it.
    request.clear_exceptions();
    EXPECT_EQ( ZvrBaselineExceptionText( request ), "Rev B" );
}


// The keys that stored baseline records carry: they hash the serialised
// request, so these values change exactly when a field number or the hash
// does, which would orphan every baseline made before.
TEST( BASELINE_TEXTS, TheOperationKeyHashesTheSerialisedRequestAsStoredRecordsDo )
{
    const std::string newest( 40, 'b' );

    zvr::CreateBaselineRequest request;
    request.set_idempotency_id( "op-1" );
    // The key is the idempotency id, a dash and sixteen hex digits. With an id given, the newest
    // revision plays no part: the next line gets the same key without it, so a retry after a new
    // commit still finds its first run.
    EXPECT_EQ( ZvrBaselineOperationKey( request, newest ), "op-1-a9211a2c6a642014" );
    EXPECT_EQ( ZvrBaselineOperationKey( request, "" ), "op-1-a9211a2c6a642014" );

    // Fills more of the request, with a part and an exception, so that a change in how these
    // nested messages are serialised alters the expected key too.
    request.set_item_id( "board.pcb" );
    request.set_revision_id( "r" );
    request.set_comment( "c" );
    request.set_requested_label( "2" );
    *request.add_parts() = Part( "lib#a", "d", "A", { "U1" } );
    request.add_exceptions()->set_note( "n" );
    EXPECT_EQ( ZvrBaselineOperationKey( request, "" ), "op-1-14e51123e49d5275" );

    // Without an idempotency id the newest revision is part of the key.
    const zvr::CreateBaselineRequest empty;
    // With no id the key begins with the dash.
    EXPECT_EQ( ZvrBaselineOperationKey( empty, "" ), "-14650fb0739d0383" );
    // Two requests that look alike but were made at different newest revisions are different
    // operations, while a repeat at the same revision gets the same key.
    EXPECT_NE( ZvrBaselineOperationKey( empty, newest ), ZvrBaselineOperationKey( empty, "" ) );
    EXPECT_EQ( ZvrBaselineOperationKey( empty, newest ), ZvrBaselineOperationKey( empty, newest ) );
}


TEST( BASELINE_TEXTS, StoredEnumeratorNamesStayAsRecordsWroteThem )
{
    using namespace veapi::zvr;

    // The names are written out as text because stored records hold them as text. A renamed
    // enumerator would no longer match what older records say, even if its number stayed the same.
    const std::vector<std::pair<int, std::string>> statuses = {
        { PLACED_PART_STATUS_UNSPECIFIED, "PLACED_PART_STATUS_UNSPECIFIED" },
        { PLACED_PART_STATUS_CURRENT, "PLACED_PART_STATUS_CURRENT" },
        { PLACED_PART_STATUS_NO_RELEASES, "PLACED_PART_STATUS_NO_RELEASES" },
        { PLACED_PART_STATUS_UNRELEASED_CONTENT, "PLACED_PART_STATUS_UNRELEASED_CONTENT" },
        { PLACED_PART_STATUS_NOT_NEWEST, "PLACED_PART_STATUS_NOT_NEWEST" },
        { PLACED_PART_STATUS_NOT_RELEASED, "PLACED_PART_STATUS_NOT_RELEASED" },
        { PLACED_PART_STATUS_NOT_PUBLISHED, "PLACED_PART_STATUS_NOT_PUBLISHED" },
        { PLACED_PART_STATUS_WITHDRAWN, "PLACED_PART_STATUS_WITHDRAWN" },
        { PLACED_PART_STATUS_NOT_FOR_NEW_DESIGNS, "PLACED_PART_STATUS_NOT_FOR_NEW_DESIGNS" },
    };

    for( const auto& [number, name] : statuses )
    {
        SCOPED_TRACE( name );
        // The lookup gives null for a number without an enumerator, so this must end the test
        // before the next line uses the pointer.
        ASSERT_NE( PlacedPartStatus_descriptor()->FindValueByNumber( number ), nullptr );
        EXPECT_EQ( PlacedPartStatus_descriptor()->FindValueByNumber( number )->name(), name );
    }

    // The severities are held to the same rule as the statuses above.
    const std::vector<std::pair<int, std::string>> severities = {
        { SEVERITY_FINE, "SEVERITY_FINE" },
        { SEVERITY_WARNING, "SEVERITY_WARNING" },
        { SEVERITY_BLOCKING, "SEVERITY_BLOCKING" },
    };

    for( const auto& [number, name] : severities )
    {
        SCOPED_TRACE( name );
        ASSERT_NE( Severity_descriptor()->FindValueByNumber( number ), nullptr );
        EXPECT_EQ( Severity_descriptor()->FindValueByNumber( number )->name(), name );
    }
}

} // namespace
} // namespace zvr_git_test
