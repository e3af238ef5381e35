// The lifecycle requests of a design session, through the real program over
// nng, in a clone of a bare repository served by git daemon: the lifecycle
// definition, state moves and part releases a design session refuses, and
// design baselines pushed as numbered tags, judged by the git command line
// on the server. Teammates are played by git itself: a second clone, and
// hooks of the served repository that act while the program pushes.

#include <csignal>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "plugins/zvr/git/records/zvr_records.h"
#include "veapi/lifecycle.pb.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
using namespace std::chrono_literals;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;
using nlohmann::json;

// Item ids are paths inside the repository. The tag message names the item by its file name
// without the last extension only, so this one appears as "amp.rev2" and not as "amp".
const std::string BOARD = "boards/amp.rev2.ostrel_pcb";
const std::string PROJECT = "boards/amp.ostrel_pro";
// Ends with a slash so that a number can be appended, as in refs/tags/ostrel/design-rel/1, and so
// that git for-each-ref takes it as the prefix of every tag below it.
const std::string TAGS = "refs/tags/ostrel/design-rel/";


// Splits at newlines without making an empty last line for a trailing one. Empty text gives no
// lines at all, which is what lets TagsIn() be compared with an empty list when git prints
// nothing.
std::vector<std::string> Lines( const std::string& aText )
{
    std::vector<std::string> lines;
    size_t                   start = 0;

    while( start < aText.size() )
    {
        const size_t end = aText.find( '\n', start );
        // On the last line without a newline, end is npos and substr cuts the overlong count at
        // the end of the text. "a\nb" gives "a" from start 0 and end 1, then "b" from start 2,
        // after which start is 3 and the loop ends.
        lines.push_back( aText.substr( start, end - start ) );
        start = end == std::string::npos ? aText.size() : end + 1;
    }

    return lines;
}


// A part placed with facts of its own, so that a design session can judge it.
zvr::PlacedPart OwnedPart( const std::string& aLibId, std::vector<std::string> aReferences,
                           zvr::PlacedPartStatus aStatus = zvr::PLACED_PART_STATUS_CURRENT )
{
    zvr::PlacedPart part;
    // The id, the digest and the library id all derive from one argument: "Parts:Amp" becomes
    // "parts.ostrel_symdir#Parts:Amp" and "sha256:Parts:Amp". The record test spells these values
    // out, so a change here has to be made there too.
    part.mutable_item()->set_item_id( "parts.ostrel_symdir#" + aLibId );
    part.mutable_item()->set_source( "https://git.example.invalid/parts" );
    part.set_lib_id( aLibId );
    part.set_content_digest( "sha256:" + aLibId );

    for( const std::string& reference : aReferences )
        part.add_references( reference );

    // The status decides how the part is judged. The default one passes, NO_RELEASES blocks a
    // baseline in the refusal test, and NOT_NEWEST comes back as a warning from the baseline
    // check.
    part.mutable_owner_facts()->add_statuses( aStatus );
    return part;
}


// Gives each test a served repository and a clone that the program works in. The tests change both
// sides with plain git and compare the program's answers with what git reads from m_bare and
// m_work, so a wrong answer can't vouch for itself.
class BASELINES : public WORKSPACE_PROGRAM
{
protected:
    // A project on the shared git daemon, a clone of it with the program
    // serving it, and the Hello of its author.
    void SetUp() override
    {
        // The repository has to lie under the daemon's root, under the same name that the URL
        // below is built from, or the daemon would not find it.
        m_bare = GIT_DAEMON::Shared().Root() / RepoName();
        MakeBareRepo(
                m_bare,
                { { BOARD, "pcb 1\n" }, { PROJECT, "project\n" }, { "notes.txt", "notes\n" } } );
        m_url = GIT_DAEMON::Shared().Url( RepoName() );
        // Cloning needs the filled repository and its URL, and the program's Hello names the
        // clone, so these steps can't change places.
        m_work = Clone( "work" );
        StartServing();
    }

    // Kept apart from SetUp() so that a test whose program was killed can start a new one over the
    // same clone. The author given here is the one expected later as the tagger and in the
    // record's released_by.
    void StartServing()
    {
        Start();
        zvr::Hello hello = MakeHello( m_work.string() );
        hello.mutable_author()->set_display_name( "Ada" );
        hello.mutable_author()->set_email( "ada@example.org" );
        ASSERT_ZVR_OK( Call( hello ) );
    }

    // git clone names the remote origin and sets up the remote-tracking copy of main, and several
    // tests rely on both names.
    fs::path Clone( const std::string& aName )
    {
        Git( m_dir.Path(), { "clone", "-q", m_url, aName } );
        return m_dir / aName;
    }

    // A commit of a new text of the file in that clone; its id.
    std::string Commit( const fs::path& aClone, const std::string& aPath, const std::string& aText )
    {
        // The path must be tracked already, since commit -a leaves new files out, and the text
        // must differ from the current one, since git refuses an empty commit. Nothing is pushed
        // here, so the server stays behind until the program or the test pushes.
        WriteFile( aClone / aPath, aText );
        Git( aClone, { "commit", "-qam", "change " + aPath } );
        return GitOut( aClone, { "rev-parse", "HEAD" } );
    }

    // Two calls with the same id build equal requests, which is how the tests play a retry. An
    // empty id stands for a caller that sends none.
    zvr::CreateBaselineRequest Request( const std::string& aIdempotencyId = "op-1" )
    {
        zvr::CreateBaselineRequest request;
        request.set_item_id( BOARD );
        request.set_comment( "first cut" );
        request.set_idempotency_id( aIdempotencyId );
        *request.add_parts() = OwnedPart( "Parts:Amp", { "U1", "U2" } );
        return request;
    }

    // The baseline the reply carries; fails the test on another answer.
    ws::Revision Baseline( const zvr::CreateBaselineRequest& aRequest )
    {
        // Expectations that don't abort are used here because the fatal assertions of GoogleTest
        // work only in functions returning void. On failure the caller goes on with an empty
        // revision.
        const zvr::ZvrResponse response = Call( aRequest );
        EXPECT_ZVR_OK( response );
        const std::optional<zvr::CreateBaselineReply> reply =
                ZvrReplyOf<zvr::CreateBaselineReply>( response );

        if( !reply )
            return {};

        // A repeated request is checked by this line as well, so a baseline that is found again is
        // reported as made, just like a new one.
        EXPECT_EQ( reply->outcome(), ws::CHANGE_OUTCOME_MADE );
        return reply->baseline();
    }

    // The names of the baseline tags there, in git's order.
    std::vector<std::string> TagsIn( const fs::path& aRepo ) const
    {
        // Git sorts reference names as text, so 999999998 comes after 2, but 10 would come before
        // 2. The tests that compare whole lists stay with single digits and the nine-digit
        // numbers.
        return Lines( GitOut( aRepo, { "for-each-ref", "--format=%(refname)", TAGS } ) );
    }

    std::string TagObject( int aNumber ) const
    {
        // The tag is annotated, so this gives the id of the tag object and not of the commit it
        // points to. Tests that want the commit append ^{commit} to the name.
        return GitOut( m_bare, { "rev-parse", TAGS + std::to_string( aNumber ) } );
    }

    // The record of the baseline tag as the server holds it.
    json RecordOnServer( int aNumber ) const
    {
        return ZvrReadRecordTrailer(
                GitOut( m_bare, { "cat-file", "-p", TAGS + std::to_string( aNumber ) } ) );
    }

    // An executable hook of the served repository.
    void Hook( const std::string& aName, const std::string& aScript )
    {
        const fs::path hook = m_bare / "hooks" / aName;
        WriteFile( hook, aScript );
        // Git skips a hook that is not executable. A test that goes on using the repository
        // removes its hook afterwards, or later pushes would run it too.
        fs::permissions( hook, fs::perms::owner_all );
    }

    // The served repository as a path on disk, so that tests can read and change the server's
    // references without going through the daemon or the program.
    fs::path    m_bare;
    std::string m_url;
    fs::path    m_work;
};


// Covers the requests that a design session answers but never acts on: the fixed list of states,
// the empty list of transitions, the two refusals, and a part check without facts. The last line
// makes sure that none of them left a tag on the server.
TEST_F( BASELINES, ADesignSessionListsTheBuiltInStatesAndNeverMovesOrReleasesAnything )
{
    const zvr::ZvrResponse definitionResponse = Call( zvr::GetLifecycleDefinitionRequest{} );
    ASSERT_ZVR_OK( definitionResponse );
    const auto definition = ZvrReplyOf<zvr::GetLifecycleDefinitionReply>( definitionResponse );
    ASSERT_TRUE( definition );
    EXPECT_EQ( definition->definition().definition_id(), "git-tags" );
    EXPECT_EQ( definition->definition().display_name(), "Git releases" );
    std::vector<std::string> states;

    for( const ws::CustomState& state : definition->definition().states() )
        states.push_back( state.state_id() );

    EXPECT_EQ( states,
               ( std::vector<std::string>{ "released", "not_for_new_designs", "obsolete" } ) );

    // Asking for transitions succeeds with an empty list, while attempting one, as below, is an
    // error.
    zvr::GetAvailableTransitionsRequest transitionsRequest;
    transitionsRequest.set_item_id( BOARD );
    const zvr::ZvrResponse transitions = Call( transitionsRequest );
    ASSERT_ZVR_OK( transitions );
    EXPECT_EQ( ZvrReplyOf<zvr::GetAvailableTransitionsReply>( transitions )->transitions_size(),
               0 );

    // Each row holds a response already received: the calls run in order while the table is built,
    // and the loop only compares the outcomes.
    struct REFUSAL
    {
        std::string      name;
        zvr::ZvrResponse response;
        ws::ErrorCode    code;
        std::string      message;
    };

    zvr::TransitionLifecycleRequest move;
    move.set_item_id( BOARD );
    move.set_target_state_id( "obsolete" );
    move.set_idempotency_id( "move-1" );
    zvr::ReleaseRevisionRequest release;
    release.set_item_id( BOARD );
    release.set_content_digest( "sha256:x" );

    const std::vector<REFUSAL> refusals = {
        { "state move", Call( move ), ws::INVALID_STATE,
          "A design release is a tag and never changes state" },
        { "part release", Call( release ), ws::NOT_SUPPORTED,
          "Only a library source releases parts" },
    };

    for( const REFUSAL& r : refusals )
    {
        SCOPED_TRACE( r.name );
        EXPECT_ZVR_CODE_IS( r.response, r.code );
        EXPECT_EQ( r.response.error().message(), r.message );
        EXPECT_FALSE( r.response.has_payload() );
    }

    // A design session judges parts by the facts they bring alone.
    zvr::CheckPlacedPartsRequest parts;
    *parts.add_parts() = OwnedPart( "Parts:Amp", { "U1" } );
    // OwnedPart() always adds facts, so they are taken away again. The check then still succeeds
    // and returns one entry for the part, with an unspecified status and a note in place of an
    // error.
    parts.mutable_parts( 0 )->clear_owner_facts();
    const zvr::ZvrResponse checked = Call( parts );
    ASSERT_ZVR_OK( checked );
    const auto facts = ZvrReplyOf<zvr::CheckPlacedPartsReply>( checked );
    ASSERT_EQ( facts->facts_size(), 1 );
    EXPECT_EQ( facts->facts( 0 ).note(), "Git holds no such item" );
    ASSERT_EQ( facts->facts( 0 ).statuses_size(), 1 );
    EXPECT_EQ( facts->facts( 0 ).statuses( 0 ), zvr::PLACED_PART_STATUS_UNSPECIFIED );
    EXPECT_TRUE( TagsIn( m_bare ).empty() );
}


// Follows one baseline through three views that must agree: the reply, the raw tag object on the
// server and the JSON record at the end of the tag's message.
TEST_F( BASELINES, ABaselineIsATagOnTheServerWhoseRecordTellsWhatWasFrozen )
{
    const std::string          head = GitOut( m_work, { "rev-parse", "HEAD" } );
    zvr::CreateBaselineRequest request = Request();
    zvr::BaselineException*    exception = request.add_exceptions();
    // Index 0 is the request's only part, Parts:Amp at U1 and U2. The message resolves it to that
    // name and those references, while the record keeps the bare index.
    exception->set_part_index( 0 );
    exception->set_note( "prototype only" );
    exception->mutable_eco()->set_eco_id( "ECO-7" );

    const ws::Revision baseline = Baseline( request );
    ASSERT_EQ( TagsIn( m_bare ), std::vector<std::string>{ TAGS + "1" } );
    // A baseline is identified by its tag object, and the commit it froze is given as its only
    // parent. Callers must not take one id for the other.
    EXPECT_EQ( baseline.revision_id(), TagObject( 1 ) );
    EXPECT_EQ( baseline.label(), "Baseline 1" );
    EXPECT_EQ( baseline.ordinal(), 1 );
    EXPECT_EQ( baseline.kind(), ws::REVISION_KIND_BASELINE );
    EXPECT_EQ( std::vector<std::string>( baseline.parent_revision_ids().begin(),
                                         baseline.parent_revision_ids().end() ),
               std::vector<std::string>{ head } );
    EXPECT_EQ( baseline.author(), "Ada" );
    EXPECT_EQ( baseline.comment(), "first cut" );
    EXPECT_EQ( baseline.state().state_id(), "released" );

    const std::string shown = GitOut( m_bare, { "cat-file", "-p", TAGS + "1" } );
    // The raw tag starts with header lines, and the first empty line ends them. Matching
    // "\n\nBaseline 1" therefore proves that the message starts with that title.
    EXPECT_NE( shown.find( "object " + head + "\n" ), std::string::npos ) << shown;
    EXPECT_NE( shown.find( "tag ostrel/design-rel/1\ntagger Ada <ada@example.org>" ),
               std::string::npos )
            << shown;
    // Pins the order of the message: title, comment, one line for the exception, then the record.
    // The match stops at the opening brace because the JSON is parsed and compared by value below.
    EXPECT_NE( shown.find( "\n\nBaseline 1 of amp.rev2\n\nfirst cut\n"
                           "Exception for Parts:Amp (U1, U2): prototype only (ECO ECO-7)\n\n"
                           "Ostrel-ZVR-Record: {" ),
               std::string::npos )
            << shown;

    const json record = ZvrReadRecordTrailer( shown );
    EXPECT_EQ( record["design_revision"], 1 );
    EXPECT_EQ( record["item_id"], BOARD );
    EXPECT_EQ( record["revision_id"], head );
    EXPECT_EQ( record["released_by"], "Ada" );
    EXPECT_EQ( record["comment"], "first cut" );
    EXPECT_TRUE( record["date"].is_number_integer() );
    EXPECT_EQ( record["operation"].get<std::string>().substr( 0, 5 ), "op-1-" );
    // The operation is the idempotency id, a dash and 16 more characters, so "op-1" gives 5 + 16 =
    // 21. Only the prefix and the length are fixed here, not the last 16 characters.
    EXPECT_EQ( record["operation"].get<std::string>().size(), 5u + 16u );
    EXPECT_EQ( record["exceptions"],
               json::parse( R"([{"eco":"ECO-7","note":"prototype only","part_index":0}])" ) );
    // Comparing parsed JSON ignores spacing and key order but not the order within arrays. The
    // revision is empty because OwnedPart() sets none, and the fine severity goes with the part's
    // current status.
    EXPECT_EQ( record["parts"], json::parse( R"([{"content_digest":"sha256:Parts:Amp",
                                 "item_id":"parts.ostrel_symdir#Parts:Amp",
                                 "references":["U1","U2"],"revision":"",
                                 "severity":"SEVERITY_FINE",
                                 "source":"https://git.example.invalid/parts",
                                 "statuses":["PLACED_PART_STATUS_CURRENT"]}])" ) );

    // The clone knows the tag as published.
    EXPECT_EQ( GitOut( m_work, { "rev-parse", "refs/ostrel-remote/origin/design-rel/1" } ),
               TagObject( 1 ) );
}


// The project file has no revision of its own here: it shows the newest commit that touched the
// workspace folder. It counts as released just as long as that commit is the one the baseline
// froze.
TEST_F( BASELINES, TheProjectFileShowsItsBaselineWhileItsWorkspaceCommitIsTheBaselinedOne )
{
    // A session whose workspace is the project's folder, so that the project
    // file stands for it.
    Stop();
    // SetUp() has already started a session on the root of the clone, so a fresh program is
    // greeted with the boards folder. Item ids keep their path from the repository's root even so.
    Start();
    zvr::Hello hello = MakeHello( ( m_work / "boards" ).string() );
    hello.mutable_author()->set_display_name( "Ada" );
    hello.mutable_author()->set_email( "ada@example.org" );
    ASSERT_ZVR_OK( Call( hello ) );

    zvr::CreateBaselineRequest request = Request();
    request.set_item_id( PROJECT );
    Baseline( request );
    // Asked of git with the folder as a filter, so the expected value is the last commit that
    // changed something under boards, which need not be HEAD.
    const std::string baselined = GitOut( m_work, { "log", "-1", "--format=%H", "--", "boards" } );

    zvr::GetItemInfoRequest info;
    info.set_item_id( PROJECT );
    zvr::ListItemsRequest list;
    list.set_folder_id( "boards" );

    // Asks afresh on each call, once through the folder listing and once for the single item, so
    // that both answers are held to the same expectations.
    const auto projectItem = [&]() {
        const auto listed = ZvrReplyOf<zvr::ListItemsReply>( Call( list ) );
        const auto described = ZvrReplyOf<zvr::GetItemInfoReply>( Call( info ) );
        EXPECT_TRUE( listed && described );
        std::vector<ws::ItemInfo> items;

        for( const ws::ItemInfo& item : listed ? listed->items() : decltype( listed->items() ){} )
        {
            if( item.item_id() == PROJECT )
                items.push_back( item );
        }

        if( described )
            items.push_back( described->item() );

        // One entry from the list and one from the item request. A count of 1 means that one way
        // missed the project file, 3 that the list named it twice.
        EXPECT_EQ( 2u, items.size() );
        return items;
    };

    for( const ws::ItemInfo& item : projectItem() )
    {
        EXPECT_EQ( baselined, item.revision_id() );
        EXPECT_EQ( "Baseline 1", item.revision_label() );
        EXPECT_EQ( ws::REVISION_KIND_BASELINE, item.revision_kind() );
        EXPECT_EQ( "released", item.state().state_id() );
        EXPECT_EQ( ws::LIFECYCLE_CATEGORY_RELEASED, item.state().category() );
    }

    // A newer commit under the workspace is in work again.
    const std::string newer = Commit( m_work, BOARD, "pcb 2\n" );

    for( const ws::ItemInfo& item : projectItem() )
    {
        // The commit exists in the clone alone, so the state turns back to in work without any
        // push. The baseline's label must go as well, or the new commit would pass for the frozen
        // one.
        EXPECT_EQ( newer, item.revision_id() );
        EXPECT_EQ( "", item.revision_label() );
        EXPECT_EQ( ws::REVISION_KIND_COMMIT, item.revision_kind() );
        EXPECT_EQ( ws::LIFECYCLE_CATEGORY_IN_WORK, item.state().category() );
    }
}


// Shows what makes two requests the same baseline. Every field counts, the idempotency id
// included, and a number is used up only when a new tag is made.
TEST_F( BASELINES, TheSameRequestGivesOneBaselineAndAnyChangedFieldANewOne )
{
    // Without an idempotency id the store alone recognises its baseline.
    const ws::Revision first = Baseline( Request( "" ) );
    EXPECT_EQ( Baseline( Request( "" ) ).revision_id(), first.revision_id() );
    EXPECT_EQ( first.ordinal(), 1 );
    EXPECT_EQ( TagsIn( m_bare ).size(), 1u );

    // With one, the repeat is the journal's answer; a changed request under
    // a used id is refused and makes nothing.
    const ws::Revision journaled = Baseline( Request( "op-1" ) );
    // This request differs from the first one by its id alone and still gets number 2, because the
    // id is part of what the store compares.
    EXPECT_EQ( journaled.ordinal(), 2 );
    EXPECT_EQ( Baseline( Request( "op-1" ) ).revision_id(), journaled.revision_id() );
    zvr::CreateBaselineRequest reused = Request( "op-1" );
    reused.set_comment( "another comment" );
    const zvr::ZvrResponse refused = Call( reused );
    EXPECT_ZVR_CODE( refused, INVALID_ARGUMENT );
    EXPECT_EQ( TagsIn( m_bare ).size(), 2u );

    const std::string head = GitOut( m_work, { "rev-parse", "HEAD" } );

    struct CHANGE
    {
        std::string                                        name;
        std::function<void( zvr::CreateBaselineRequest& )> change;
    };

    // Each change is applied to a fresh request without an id, so rows don't add up. Their order
    // matters for the requested label: counting starts at 2, the rows before it make 3, 4, 5 and
    // 6, so "7" is the one label that the fifth row can ask for. The revision row names HEAD,
    // which is frozen anyway, and still counts as a change.
    const std::vector<CHANGE> changes = {
        { "comment", []( auto& r ) { r.set_comment( "second cut" ); } },
        { "idempotency id", []( auto& r ) { r.set_idempotency_id( "op-2" ); } },
        { "item", []( auto& r ) { r.set_item_id( PROJECT ); } },
        { "revision", [&]( auto& r ) { r.set_revision_id( head ); } },
        { "requested label", []( auto& r ) { r.set_requested_label( "7" ); } },
        { "another part", []( auto& r ) { *r.add_parts() = OwnedPart( "Parts:R", { "R1" } ); } },
        { "an exception", []( auto& r ) { r.add_exceptions()->set_note( "accepted" ); } },
    };

    int expected = 2;

    for( const CHANGE& c : changes )
    {
        SCOPED_TRACE( c.name );
        zvr::CreateBaselineRequest request = Request( "" );
        c.change( request );
        const ws::Revision made = Baseline( request );
        // The count goes up with each row, and a wrong number ends the test at once because every
        // later row would be off as well.
        ASSERT_EQ( made.ordinal(), ++expected );
        EXPECT_EQ( made.revision_id(), TagObject( expected ) );
        // Nothing is committed in this test, so all the baselines hang on the same commit and
        // differ in their tag objects only.
        ASSERT_EQ( made.parent_revision_ids_size(), 1 );
        EXPECT_EQ( made.parent_revision_ids( 0 ), head );
    }

    // Seven changes and the two baselines from before give 9 tags.
    EXPECT_EQ( TagsIn( m_bare ).size(), changes.size() + 2 );
    // The same names must stand in the clone, so no number was taken locally without reaching the
    // server.
    EXPECT_EQ( TagsIn( m_work ), TagsIn( m_bare ) );
}


// Both rounds end alike, with the teammate's tag as 1 and ours as 2. They differ in when the
// foreign tag appears: before the program looks, or after it has looked and found nothing.
TEST_F( BASELINES, ANumberATeammatePublishedFirstMakesOursTheNext )
{
    // The teammate's baseline 1, made by git in a clone of its own and sent
    // to the server aside.
    const fs::path    other = Clone( "other" );
    const std::string otherHead = GitOut( other, { "rev-parse", "HEAD" } );
    // The message carries a record in the program's own format, because a tag without one would
    // not count as a baseline. It goes through a file since it spans several lines.
    WriteFile( m_dir / "other-message",
               ZvrRecordMessage( "Baseline 1 of amp.rev2", "",
                                 { { "design_revision", 1 },
                                   { "item_id", BOARD },
                                   { "revision_id", otherHead },
                                   { "operation", "theirs-0000000000000000" } } ) );
    Git( other,
         { "tag", "-a", "-F", ( m_dir / "other-message" ).string(), "ostrel/design-rel/1" } );
    // Stored under refs/pending, the tag object is on the server but not among the baseline tags.
    // Either round can then publish it by just pointing a reference at it.
    Git( other, { "push", "-q", "origin", "refs/tags/ostrel/design-rel/1:refs/pending/1" } );
    const std::string theirs = GitOut( m_bare, { "rev-parse", "refs/pending/1" } );

    struct TIMING
    {
        std::string name;
        bool        whileOursIsMade;
    };

    for( const TIMING& timing :
         { TIMING{ "before our request", false }, TIMING{ "while ours is made", true } } )
    {
        SCOPED_TRACE( timing.name );
        // Numbers are remembered in three places: the server's tags, the clone's tags and the
        // clone's copies under refs/ostrel-remote. All are cleared so that each round starts
        // without a baseline. The last argument is false because the first round has nothing to
        // delete, and git tag -d fails then.
        Git( m_bare, { "update-ref", "-d", TAGS + "1" }, false );
        Git( m_bare, { "update-ref", "-d", TAGS + "2" }, false );
        Git( m_work, { "tag", "-d", "ostrel/design-rel/1", "ostrel/design-rel/2" }, false );
        Git( m_work, { "update-ref", "-d", "refs/ostrel-remote/origin/design-rel/1" }, false );
        Git( m_work, { "update-ref", "-d", "refs/ostrel-remote/origin/design-rel/2" }, false );

        if( timing.whileOursIsMade )
        {
            // Theirs lands while our branch is pushed, after our fetch saw
            // no baseline: our tag 1 is refused, and ours becomes 2.
            Hook( "update", "#!/bin/sh\n"
                            "if [ \"$1\" = refs/heads/main ]; then\n"
                            "  unset GIT_QUARANTINE_PATH\n"
                            "  git update-ref "
                                    + TAGS
                                    + "1 \"$(git rev-parse refs/pending/1)\" \"\"\n"
                                      "fi\n"
                                      "exit 0\n" );
            // Gives main something to push. Without a new commit the branch would match the server
            // and the hook would not run for it.
            Commit( m_work, BOARD, "pcb for " + timing.name + "\n" );
        }
        else
        {
            Git( m_bare, { "update-ref", TAGS + "1", theirs } );
        }

        // The round's name is part of the id, so the journal can't answer the second round with
        // the baseline of the first.
        const ws::Revision ours = Baseline( Request( "op-" + timing.name ) );
        EXPECT_EQ( ours.ordinal(), 2 );
        EXPECT_EQ( ours.revision_id(), TagObject( 2 ) );
        EXPECT_EQ( TagObject( 1 ), theirs );
        EXPECT_EQ( TagsIn( m_bare ), ( std::vector<std::string>{ TAGS + "1", TAGS + "2" } ) );

        // Our clone keeps their baseline 1, not a tag of its own by that name.
        EXPECT_EQ( GitOut( m_work, { "rev-parse", TAGS + "1" } ), theirs );
        // In the first round there is no hook, and removing a missing file is no error.
        fs::remove( m_bare / "hooks" / "update" );
    }
}


// Two sides of the number range: stray tags at its top must not push the count up to the ceiling,
// but a real baseline there must stop it.
TEST_F( BASELINES, StrayTagsAtTheTopTakeNoPartInNumbersAndTheLastNumberIsNamed )
{
    // Made on the server by hand, by another tool or by a hostile remote: a
    // lightweight tag at the last number a listing reads, an annotated one
    // without a record below it.
    const fs::path other = Clone( "other" );
    Git( other, { "tag", "ostrel/design-rel/999999999" } );
    Git( other, { "tag", "-a", "-m", "not a release", "ostrel/design-rel/999999998" } );
    Git( other, { "push", "-q", "origin", "--tags" } );
    // Sorted as text, so stray[0] is 999999998 and stray[1] is 999999999. Both sort after 1 and 2,
    // which the comparison below relies on.
    const std::vector<std::string> stray = TagsIn( m_bare );

    // Two baselines after them are 1 and 2, each found again by its retry.
    const ws::Revision first = Baseline( Request( "" ) );
    EXPECT_EQ( first.label(), "Baseline 1" );
    EXPECT_EQ( first.revision_id(), TagObject( 1 ) );
    // A request without an id finds its old baseline while the project stands still, so a new
    // commit is needed to get number 2.
    Commit( m_work, BOARD, "pcb 2\n" );
    const ws::Revision second = Baseline( Request( "" ) );
    EXPECT_EQ( second.label(), "Baseline 2" );
    EXPECT_EQ( second.revision_id(), TagObject( 2 ) );
    EXPECT_EQ( Baseline( Request( "" ) ).revision_id(), second.revision_id() );
    EXPECT_EQ( TagsIn( m_bare ),
               ( std::vector<std::string>{ TAGS + "1", TAGS + "2", stray[0], stray[1] } ) );

    // Someone clears the stray tags away and a real release stands at the
    // last number: no further number is made, and the answer names why.
    Git( other, { "push", "-q", "origin", ":refs/tags/ostrel/design-rel/999999999",
                  ":refs/tags/ostrel/design-rel/999999998" } );
    // The clone was taken before the stray tags existed, so they came into it with the program's
    // fetch. They have to go here too, since its tags are compared with the server's at the end.
    Git( m_work, { "tag", "-d", "ostrel/design-rel/999999999", "ostrel/design-rel/999999998" } );
    Git( other, { "fetch", "-q", "origin", "+refs/tags/*:refs/tags/*" } );
    // Copies the whole message of baseline 2 with its record, which is what makes the new tag
    // count as a real release.
    WriteFile( m_dir / "last-message",
               GitOut( other, { "for-each-ref", "--format=%(contents)", TAGS + "2" } ) + "\n" );
    // The force is needed because this clone still has its own stray tag by that name; only the
    // server's was deleted. The ^{} peels baseline 2 to its commit, so the new tag points to the
    // commit and not to another tag.
    Git( other, { "tag", "-f", "-a", "-F", ( m_dir / "last-message" ).string(),
                  "ostrel/design-rel/999999999", TAGS + "2^{}" } );
    Git( other, { "push", "-q", "origin", "refs/tags/ostrel/design-rel/999999999" } );
    const std::vector<std::string> before = TagsIn( m_bare );
    const std::string serverMain = GitOut( m_bare, { "rev-parse", "refs/heads/main" } );

    // With a new commit the request can't be answered by an existing baseline and has to ask for a
    // number above 999999999.
    Commit( m_work, BOARD, "pcb 3\n" );
    const zvr::ZvrResponse full = Call( Request( "" ) );
    EXPECT_ZVR_CODE( full, INVALID_STATE );
    EXPECT_EQ( full.error().message(),
               "The release numbers have reached their ceiling, 999999999" );
    EXPECT_EQ( TagsIn( m_bare ), before );
    EXPECT_EQ( TagsIn( m_work ), before );
    // The new commit has not reached the server either, so running out of numbers is noticed
    // before the branch is pushed.
    EXPECT_EQ( GitOut( m_bare, { "rev-parse", "refs/heads/main" } ), serverMain );
}


// Each side has a commit that the other lacks, so pushing our branch would drop the teammate's.
// The program must refuse before it makes a tag in either place.
TEST_F( BASELINES, ABranchMovedOnTheServerRefusesTheBaselineUntilItIsFetched )
{
    const fs::path other = Clone( "other" );
    // Another file than ours, so the refusal can't come from clashing edits: the moved branch
    // alone is enough.
    Commit( other, "notes.txt", "their notes\n" );
    Git( other, { "push", "-q", "origin", "main" } );
    const std::string theirMain = GitOut( m_bare, { "rev-parse", "refs/heads/main" } );

    Commit( m_work, BOARD, "pcb 2\n" );
    const zvr::ZvrResponse refused = Call( Request() );
    EXPECT_ZVR_CODE( refused, CONFLICT );
    EXPECT_EQ( refused.error().message(), "The project has newer changes; get them first" );
    EXPECT_TRUE( TagsIn( m_bare ).empty() );
    EXPECT_TRUE( TagsIn( m_work ).empty() );
    EXPECT_EQ( GitOut( m_bare, { "rev-parse", "refs/heads/main" } ), theirMain );
}


// The branch reached the server while the remote-tracking copy stayed old,
// as after a run killed between the push and the copy's move: the refused
// compare-and-swap is judged by what the server holds.
TEST_F( BASELINES, AStaleTrackingReferenceNeverRefusesABranchTheServerCanTake )
{
    struct CASE
    {
        const char* name;
        bool        headOnServer; // else the server holds a commit before HEAD
    };

    const CASE cases[] = {
        { "the server holds HEAD already", true },
        { "the server holds a commit before HEAD", false },
    };

    int number = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        const std::string tracked = GitOut( m_work, { "rev-parse", "refs/remotes/origin/main" } );
        Commit( m_work, BOARD, "pcb " + std::string( c.name ) + "\n" );
        // Pushed to the address and not to origin, so git leaves refs/remotes/origin/main where it
        // was. The assertion below makes sure that the copy is really stale before the program is
        // asked.
        Git( m_work, { "push", "-q", m_url, "main" } );

        // Made after the push, so the server is one commit behind HEAD and can still take the
        // branch as a plain fast-forward.
        if( !c.headOnServer )
            Commit( m_work, "notes.txt", std::string( c.name ) + "\n" );

        const std::string head = GitOut( m_work, { "rev-parse", "HEAD" } );
        ASSERT_EQ( tracked, GitOut( m_work, { "rev-parse", "refs/remotes/origin/main" } ) );

        const ws::Revision baseline = Baseline( Request( std::string( "stale-" ) + c.name ) );
        // The tags of earlier rounds stay, so the first case gives baseline 1 and the second
        // baseline 2.
        ++number;
        EXPECT_EQ( baseline.ordinal(), number );
        EXPECT_EQ( TagsIn( m_bare ).size(), static_cast<size_t>( number ) );
        EXPECT_EQ( GitOut( m_bare, { "rev-parse", TAGS + std::to_string( number ) + "^{commit}" } ),
                   GitOut( m_work, { "rev-parse", "HEAD" } ) );
        EXPECT_EQ( GitOut( m_bare, { "rev-parse", "refs/heads/main" } ), head );
        // The program also repairs the stale copy, and the next round starts from this repaired
        // value.
        EXPECT_EQ( GitOut( m_work, { "rev-parse", "refs/remotes/origin/main" } ), head );
    }

    // Lets git check the objects that the pushes brought to the server, the tag objects among
    // them, by its strict rules.
    Git( m_bare, { "fsck", "--strict" } );
}


// Each case breaks one precondition of an otherwise good request. The closing checks cover all
// cases together: no tag on either side, and the server's branch still without the second commit.
TEST_F( BASELINES, ARefusedBaselineLeavesNoTagAndPushesNothing )
{
    const std::string first = GitOut( m_work, { "rev-parse", "HEAD" } );
    // Changes the board itself, so that the first commit is an outdated revision of that item. It
    // stays unpushed, so a refusal that pushed the branch after all would show.
    const std::string second = Commit( m_work, BOARD, "pcb 2\n" );
    const std::string serverMain = GitOut( m_bare, { "rev-parse", "refs/heads/main" } );

    // The change edits the request, while before and after disturb and restore the clone around
    // the call.
    struct CASE
    {
        std::string                                        name;
        std::function<void( zvr::CreateBaselineRequest& )> change;
        std::function<void()>                              before;
        std::function<void()>                              after;
        ws::ErrorCode                                      code;
        std::string                                        message;
    };

    const auto              nothing = [] {};
    // The label case can name 1 as the only possible number because no refused case leaves a tag.
    // It asks for "Baseline 1", which is the label shown to people; the store takes the bare
    // number. The exception case names index 1 where the request has a single part, so only 0
    // would be valid.
    const std::vector<CASE> cases = {
        { "an item git does not track",
          []( auto& r ) { r.set_item_id( "boards/none.ostrel_pcb" ); }, nothing, nothing,
          ws::NOT_FOUND, "No such tracked file" },
        { "an older revision", [&]( auto& r ) { r.set_revision_id( first ); }, nothing, nothing,
          ws::CONFLICT, "A newer revision of " + BOARD + " exists; baseline that one instead" },
        { "a label the store cannot give", []( auto& r ) { r.set_requested_label( "Baseline 1" ); },
          nothing, nothing, ws::INVALID_ARGUMENT,
          "Git numbers revisions, so this baseline can only be 1" },
        { "an exception beyond the parts",
          []( auto& r ) { r.add_exceptions()->set_part_index( 1 ); }, nothing, nothing,
          ws::INVALID_ARGUMENT, "An exception names a part the request lacks" },
        { "a blocking part",
          []( auto& r ) {
              *r.mutable_parts( 0 ) =
                      OwnedPart( "Parts:Amp", { "U1", "U2" }, zvr::PLACED_PART_STATUS_NO_RELEASES );
          },
          nothing, nothing, ws::INVALID_STATE,
          "These parts are not released as placed: Parts:Amp (U1, U2)" },
        { "changes to commit", []( auto& ) {},
          [&] { WriteFile( m_work / "notes.txt", "edited\n" ); },
          [&] {
              Git( m_work, { "checkout", "--", "notes.txt" } );
          },
          ws::CONFLICT, "The project has changes to commit before releasing it" },
        { "a detached HEAD", []( auto& ) {},
          [&] {
              Git( m_work, { "checkout", "-q", "--detach" } );
          },
          [&] {
              Git( m_work, { "checkout", "-q", "main" } );
          },
          ws::INVALID_STATE, "The project is not on a branch" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // Each case has an id of its own, so no answer can come from the journal entry of another
        // case.
        zvr::CreateBaselineRequest request = Request( "refused-" + c.name );
        c.change( request );
        c.before();
        const zvr::ZvrResponse refused = Call( request );
        // Restored before anything is compared, so a failed expectation doesn't leave the clone
        // disturbed for the next case.
        c.after();
        EXPECT_ZVR_CODE_IS( refused, c.code );
        EXPECT_EQ( refused.error().message(), c.message );
    }

    EXPECT_TRUE( TagsIn( m_bare ).empty() );
    EXPECT_TRUE( TagsIn( m_work ).empty() );
    EXPECT_EQ( GitOut( m_bare, { "rev-parse", "refs/heads/main" } ), serverMain );

    // Once nothing holds it back, the same project is baselined, its branch
    // pushed first.
    EXPECT_EQ( Baseline( Request() ).parent_revision_ids( 0 ), second );
    EXPECT_EQ( GitOut( m_bare, { "rev-parse", "refs/heads/main" } ), second );
}


// The check reports as a hold what the baseline request refuses with an error, so a caller can
// learn of it beforehand. The request itself succeeds in all three cases.
TEST_F( BASELINES, TheBaselineCheckTellsWhatHoldsTheProjectBack )
{
    struct CASE
    {
        std::string           name;
        std::function<void()> before;
        std::function<void()> after;
        zvr::BaselineHold     hold;
    };

    const auto              nothing = [] {};
    // The file here is new and untracked, and still counts as a change to commit. The refusal test
    // edits a tracked file instead.
    const std::vector<CASE> cases = {
        { "nothing", nothing, nothing, zvr::BASELINE_HOLD_NONE },
        { "changes to commit", [&] { WriteFile( m_work / "new.txt", "new\n" ); },
          [&] { fs::remove( m_work / "new.txt" ); }, zvr::BASELINE_HOLD_UNCOMMITTED_CHANGES },
        { "a detached HEAD",
          [&] {
              Git( m_work, { "checkout", "-q", "--detach" } );
          },
          [&] {
              Git( m_work, { "checkout", "-q", "main" } );
          },
          zvr::BASELINE_HOLD_DETACHED_HEAD },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        zvr::CheckBaselineRequest request;
        request.set_item_id( BOARD );
        *request.add_parts() =
                OwnedPart( "Parts:Amp", { "U1" }, zvr::PLACED_PART_STATUS_NOT_NEWEST );
        c.before();
        const zvr::ZvrResponse response = Call( request );
        c.after();
        ASSERT_ZVR_OK( response );
        const auto reply = ZvrReplyOf<zvr::CheckBaselineReply>( response );
        EXPECT_EQ( reply->hold(), c.hold );
        ASSERT_EQ( reply->parts_size(), 1 );
        // The parts are judged whatever holds the project back, so both kinds of trouble arrive in
        // one reply.
        EXPECT_EQ( reply->parts( 0 ).severity(), zvr::SEVERITY_WARNING );
    }

    // An item that git doesn't track is an error of the request and not a hold.
    zvr::CheckBaselineRequest untracked;
    untracked.set_item_id( "boards/none.ostrel_pcb" );
    EXPECT_ZVR_CODE( Call( untracked ), NOT_FOUND );
}


// A request without an idempotency id is no retry: repeated while the
// project stands still it finds its own baseline, but once the project has
// moved on it must freeze the new revision, never answer with the old one.
TEST_F( BASELINES, WithoutAnIdempotencyIdANewCommitMakesANewBaseline )
{
    const std::string  first = GitOut( m_work, { "rev-parse", "HEAD" } );
    const ws::Revision one = Baseline( Request( "" ) );
    EXPECT_EQ( one.ordinal(), 1 );
    EXPECT_EQ( Baseline( Request( "" ) ).revision_id(), one.revision_id() );

    const std::string  second = Commit( m_work, BOARD, "pcb 2\n" );
    const ws::Revision two = Baseline( Request( "" ) );
    EXPECT_EQ( two.ordinal(), 2 );
    EXPECT_EQ( two.parent_revision_ids( 0 ), second );
    // The later baseline must not move the earlier one: tag 1 still peels to the commit it froze.
    EXPECT_EQ( GitOut( m_bare, { "rev-parse", TAGS + "1^{commit}" } ), first );
    EXPECT_EQ( GitOut( m_bare, { "rev-parse", TAGS + "2^{commit}" } ), second );
    EXPECT_EQ( GitOut( m_bare, { "rev-parse", "refs/heads/main" } ), second );
    EXPECT_EQ( TagsIn( m_bare ).size(), 2u );
}


// Whichever exchange of a baseline waits on a remote that never answers,
// the workspace's other requests are answered meanwhile, and the baseline
// leaves no tag behind once it fails.
TEST_F( BASELINES, RequestsThatNeedNoNetworkAreAnsweredWhileABaselineWaitsOnASilentRemote )
{
    // The cases are told apart by which address is silent and whether main is ahead of the server,
    // and together these decide which exchange gets stuck.
    struct CASE
    {
        std::string name;
        bool        fetchesToo; // else only the push address is silent
        bool        newCommit;  // the branch has something to push
    };

    const CASE cases[] = {
        { "the fetch of the baselines", true, false },
        { "the push of the tag", false, false },
        { "the push of the branch", false, true },
    };

    // The claims are read once, so that lock infos answer from them.
    ASSERT_ZVR_OK( Call( zvr::ListLocksRequest{} ) );

    zvr::ListItemsRequest items;
    items.set_folder_id( "boards" );
    zvr::ListLocalChangesRequest changes;
    changes.set_local_root( m_work.string() );
    zvr::GetLockInfoRequest info;
    info.set_item_id( BOARD );
    // The rows only point to the requests above, which therefore have to live as long as the loop.
    const std::vector<QUICK_REQUEST> quick = { { "list items", &items },
                                               { "local changes", &changes },
                                               { "lock info", &info } };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );

        // Only the last case has a commit to push. In the other two main already matches the
        // server, so the tag is all there is to send.
        if( c.newCommit )
            Commit( m_work, BOARD, "pcb for " + c.name + "\n" );

        const std::string serverMain = GitOut( m_bare, { "rev-parse", "refs/heads/main" } );
        auto              silent = std::make_unique<SILENT_SERVER>();
        const std::string silentUrl =
                "git://127.0.0.1:" + std::to_string( silent->Port() ) + "/x.git";
        // Setting only the push address leaves fetches going to the real server, so the program
        // gets past its fetch and waits in the push.
        Git( m_work, { "remote", "set-url", "--push", "origin", silentUrl } );

        if( c.fetchesToo )
            Git( m_work, { "remote", "set-url", "origin", silentUrl } );

        const std::optional<zvr::ZvrResponse> answer =
                AnsweredWhileWaiting( *m_process, Request( "silent-" + c.name ), quick, silent );
        // The clone is put right before the assertion that can end the test. The push address is
        // deleted and not rewritten, so pushes follow the normal address again.
        Git( m_work, { "remote", "set-url", "origin", m_url } );
        Git( m_work, { "remote", "set-url", "--delete", "--push", "origin", silentUrl } );

        ASSERT_TRUE( answer.has_value() );
        // Any error will do: what counts is that the baseline fails in the end and leaves the
        // server as it was.
        EXPECT_NE( answer->error().code(), ws::OK );
        EXPECT_TRUE( TagsIn( m_bare ).empty() );
        EXPECT_EQ( GitOut( m_bare, { "rev-parse", "refs/heads/main" } ), serverMain );
    }

    // Once the remote answers again, the request whose tag was made but
    // not published publishes that very tag.
    const std::string made = GitOut( m_work, { "rev-parse", TAGS + "1" } );
    // The last case has added a commit since that tag was made, so the retry must go by its
    // idempotency id and not by the current HEAD.
    EXPECT_EQ( Baseline( Request( "silent-the push of the tag" ) ).revision_id(), made );
    EXPECT_EQ( TagsIn( m_bare ), std::vector<std::string>{ TAGS + "1" } );
}


// The program is killed while the server receives its baseline tag: the
// tag exists in the clone alone. The same request after a restart is
// answered through the journal's recovery, which publishes that very tag.
TEST_F( BASELINES, ABaselineKilledAfterItsTagIsFinishedByTheRetryWithOneTag )
{
    // The process id is left in a file beside the hook, which finds it through the directory of
    // its own path. It has to be written before the request is sent.
    WriteFile( m_bare / "hooks" / "victim", std::to_string( m_process->Program().Pid() ) );
    // The hook reads one line of old id, new id and name for each pushed reference and acts on
    // baseline tags alone. Leaving with 1 rejects the push, so the server never holds the tag,
    // while a push of the branch alone would pass.
    Hook( "pre-receive",
          "#!/bin/sh\n"
          "while read old new ref; do\n"
          "  case \"$ref\" in "
                  + TAGS
                  + "*)\n"
                    "    kill -KILL \"$(cat \"$(dirname \"$0\")/victim\")\"; exit 1;;\n"
                    "  esac\n"
                    "done\n"
                    "exit 0\n" );

    // Sent on a socket of its own, left unanswered: a request socket would
    // send it again to the next program behind the test's back.
    m_process->SendOnly( Request( "crash-1" ), "doomed" );

    CHILD_PROCESS& program = m_process->Program();
    // The signal tells the intended kill from a program that ended for reasons of its own.
    EXPECT_EQ( program.Wait( 60s ), std::optional<int>( -1 ) ) << program.Stderr();
    EXPECT_EQ( program.TermSignal(), SIGKILL );
    // Removed before the restart, because it would reject the tag again when the retry publishes
    // it.
    fs::remove( m_bare / "hooks" / "pre-receive" );

    // Proves that the kill fell into the gap this test is about, after the tag was made and before
    // it was published. Otherwise the rest would test nothing, so it ends here.
    ASSERT_EQ( TagsIn( m_work ), std::vector<std::string>{ TAGS + "1" } );
    EXPECT_TRUE( TagsIn( m_bare ).empty() );
    const std::string tagged = GitOut( m_work, { "rev-parse", TAGS + "1" } );

    // The new program knows of the request only what the killed one left on disk.
    StartServing();
    const ws::Revision recovered = Baseline( Request( "crash-1" ) );
    EXPECT_EQ( recovered.ordinal(), 1 );
    // A tag object's id is a hash over its content, the tagger's time included. The same id
    // therefore means that the old tag was published, not a similar one made later.
    EXPECT_EQ( recovered.revision_id(), tagged );
    EXPECT_EQ( TagsIn( m_bare ), std::vector<std::string>{ TAGS + "1" } );
    EXPECT_EQ( TagObject( 1 ), tagged );

    // The answer is kept: asking once more changes nothing.
    EXPECT_EQ( Baseline( Request( "crash-1" ) ).revision_id(), tagged );
    EXPECT_EQ( TagsIn( m_bare ).size(), 1u );
    EXPECT_EQ( TagsIn( m_work ).size(), 1u );
}

} // namespace
} // namespace zvr_git_test
