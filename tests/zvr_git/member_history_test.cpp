// Members of a team library as file items, in a library-source session of
// the team-library service against a library with a history served by git
// daemon: member revisions found by the history walk and its cache, the
// check-in trailers, the freshness check of an edit, a member's text at a
// revision, its history of releases with their states, the listing of its
// releases, and the lifecycle gate of a member change.

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "plugins/zvr/git/libraries/zvr_library_states.h"
#include "plugins/zvr/git/libraries/zvr_member_revisions.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/library_history_fixture.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;
using REVISIONS = std::map<std::string, std::string>;


// The trailer counts when it is the last line that is not blank and the line right above it is
// blank. Blank lines after it are skipped, so a message ending in "yes\n\n" still counts, while a
// line of text after it makes it part of the body. A message that is nothing but the trailer is
// refused, as that line is the subject and has no blank line above it.
TEST( MEMBER_TRAILERS, TheFormatUpgradeTrailerIsTheLastLineAfterABlankLine )
{
    struct CASE
    {
        std::string message;
        bool        upgrade;
    };

    const std::vector<CASE> cases = {
        { "Upgrade\n\nOstrel-Format-Upgrade: yes", true },
        { "Upgrade\n\nOstrel-Format-Upgrade: yes\n\n", true },
        { "Upgrade\n\nNotes\n\nOstrel-Format-Upgrade: yes\n", true },
        { "Upgrade\n\nOstrel-Format-Upgrade: yes\nmore text\n", false },
        { "Ostrel-Format-Upgrade: yes\n", false },
        { "Upgrade\nOstrel-Format-Upgrade: yes\n", false },
        { "Upgrade\n\nOstrel-Format-Upgrade: no\n", false },
        { "", false },
        { "\n\n\n", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.message );
        EXPECT_EQ( hasFormatUpgradeTrailer( c.message ), c.upgrade );
    }
}


// Unlike the upgrade trailer, these lines may stand anywhere after the subject, may repeat, and
// need no blank line above them: in the second case "Why" comes directly before one.
TEST( MEMBER_TRAILERS, ReformattedMembersAreTheTrailerLinesOfTheBody )
{
    struct CASE
    {
        std::string           message;
        std::set<std::string> members;
    };

    // The last case fixes what the subject is: the first line, even when it is empty. If leading
    // blank lines were skipped to find it, the trailer line itself would become the subject and
    // the result would be an empty set instead of x.ostrel_sym#Y.
    const std::vector<CASE> cases = {
        { "Tidy\n\nOstrel-Reformatted: a.ostrel_sym#R\nOstrel-Reformatted: b.ostrel_sym#C",
          { "a.ostrel_sym#R", "b.ostrel_sym#C" } },
        { "Tidy\n\nWhy\nOstrel-Reformatted: a.ostrel_sym#R\n\n", { "a.ostrel_sym#R" } },
        // The subject is no body, and a line must begin with the prefix.
        { "Ostrel-Reformatted: a.ostrel_sym#R\n\nbody", {} },
        { "Tidy\n\n Ostrel-Reformatted: a.ostrel_sym#R\n", {} },
        { "Ostrel-Reformatted: a.ostrel_sym#R", {} },
        { "\n", {} },
        { "\n\nOstrel-Reformatted: x.ostrel_sym#Y", { "x.ostrel_sym#Y" } },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.message );
        EXPECT_EQ( reformattedMembers( c.message ), c.members );
    }
}


// partRelease and stateMove each return a predicate over a JSON record and the number it was found
// under. The record has to repeat the item and the numbers it is filed under, so one that names
// another item or number is not counted.
TEST( MEMBER_RECORDS, OnlyRecordsOfThisMemberAndReleaseCountAsReleasesAndStateMoves )
{
    const std::string ID = "lib.ostrel_sym#R";
    using nlohmann::json;

    struct CASE
    {
        std::string name;
        json        record;
        bool        accepted;
    };

    // A brace list whose elements are all pairs beginning with a string becomes a JSON object in
    // nlohmann::json. The "no object" row therefore uses json::array to get a real array.
    const json release = { { "item_id", ID }, { "revision", 3 }, { "content_digest", "sha256:x" } };
    // Each refused row departs from the good record in what decides the answer: the item, the
    // number, the digest or the type. The rows with a number as item and with an array need a
    // plain false; an exception from a typed JSON access would fail the test.
    const std::vector<CASE> releases = {
        { "a release", release, true },
        { "another item",
          { { "item_id", "lib.ostrel_sym#S" }, { "revision", 3 }, { "content_digest", "d" } },
          false },
        { "another number",
          { { "item_id", ID }, { "revision", 4 }, { "content_digest", "d" } },
          false },
        { "no digest", { { "item_id", ID }, { "revision", 3 } }, false },
        { "an empty digest",
          { { "item_id", ID }, { "revision", 3 }, { "content_digest", "" } },
          false },
        { "a number as item",
          { { "item_id", 7 }, { "revision", 3 }, { "content_digest", "d" } },
          false },
        { "no object", json::array( { ID, 3 } ), false },
    };

    for( const CASE& c : releases )
    {
        SCOPED_TRACE( c.name );
        // The 3 passed here is the number the caller expects, so the record with revision 4 is
        // refused although it is well formed.
        EXPECT_EQ( partRelease( ID )( c.record, 3 ), c.accepted );
    }

    const json move = {
        { "item_id", ID }, { "revision", 3 }, { "sequence", 2 }, { "state", "obsolete" }
    };
    // A state move is checked against three numbers and names: the item and release 3 are bound
    // when the predicate is made, and sequence 2 is passed with the record. State ids are compared
    // with their case, so "Obsolete" is not "obsolete".
    const std::vector<CASE> moves = {
        { "a state move", move, true },
        { "another item",
          { { "item_id", "x.ostrel_sym#R" },
            { "revision", 3 },
            { "sequence", 2 },
            { "state", "obsolete" } },
          false },
        { "another release",
          { { "item_id", ID }, { "revision", 4 }, { "sequence", 2 }, { "state", "obsolete" } },
          false },
        { "another sequence",
          { { "item_id", ID }, { "revision", 3 }, { "sequence", 5 }, { "state", "obsolete" } },
          false },
        { "a state of another case",
          { { "item_id", ID }, { "revision", 3 }, { "sequence", 2 }, { "state", "Obsolete" } },
          false },
        { "no state", { { "item_id", ID }, { "revision", 3 }, { "sequence", 2 } }, false },
        { "a state that is no text",
          { { "item_id", ID }, { "revision", 3 }, { "sequence", 2 }, { "state", 1 } },
          false },
    };

    for( const CASE& c : moves )
    {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( stateMove( ID, 3 )( c.record, 2 ), c.accepted );
    }

    // The dot and the hash of the id are percent-encoded, to %2E and %23, and the underscore
    // stays. Both paths end in a slash to which the next number is added, so the path for release
    // 3 is no prefix of that for release 30.
    EXPECT_EQ( releasePath( ID ), "lib%2Eostrel_sym%23R/" );
    EXPECT_EQ( statePath( ID, 3 ), "lib%2Eostrel_sym%23R/3/" );
}


// A library-source session of the service, as the workspace backend builds
// it, on a library with a history served by git daemon.
class MEMBER_HISTORY : public ::testing::Test
{
protected:
    // The journal directory is the one Bind hands to the server, so it is made here, before a test
    // body can bind a session.
    MEMBER_HISTORY() { fs::create_directories( m_dir / "journal" ); }

    void SetUp() override
    {
        // RepoName() gives both the directory under the daemon's root and the URL, so the
        // repository just built is the one the daemon serves. The service is registered here,
        // before the test body calls Bind.
        m_history = MakeLibraryHistory( GIT_DAEMON::Shared().Root() / RepoName(), m_dir.Path() );
        m_url = GIT_DAEMON::Shared().Url( RepoName() );
        libraries.Register();
    }

    // Binds the session to the root (a copy, or "" to read the cache).
    void Bind( const std::string& aRoot )
    {
        server.SetDescriptor( ZVR_GIT_BACKEND::Descriptor() );
        server.setIdempotencyRoot( m_dir / "journal" );
        ASSERT_ZVR_OK( server.bindSession( MakeHello( aRoot, m_url ) ) );
    }

    // A copy of the library made by the service, the session bound to it.
    void MakeCopy()
    {
        // The session is bound to the path first and openCopy makes the copy there afterwards. A
        // test that needs releases or states in its copy pushes those tags before it calls
        // MakeCopy.
        Bind( CopyPath().string() );
        COPY copy;
        ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), true, copy, "" ) );
        // created tells a new copy from one that was already there. The COPY is local to this
        // helper, and gtest's fatal assertions need a function returning void, so a test that
        // wants the COPY calls openCopy again with false.
        ASSERT_TRUE( copy.created );
    }

    fs::path CopyPath() const { return m_dir / "libs" / "team"; }

    // The library repository itself, opened as the walks open a copy.
    VEGIT::OWNED_HANDLE<git_repository> OpenBare() const
    {
        // The handle owns the opened repository. A caller has to keep it for as long as it uses
        // the raw pointer from get(), and checks it for null before the first walk.
        return VEGIT::OWNED_HANDLE<git_repository>(
                GetGitBackend()->OpenRepositoryAt( m_history.bare.string() ) );
    }

    // The order of these members matters. C++ builds them from top to bottom and destroys them in
    // reverse, so the directory outlives everything that works in it, and libraries, which is
    // given the server, the remote, the mutex and a path in m_dir, is built last and goes first.
    TEMP_DIR                 m_dir;
    LIBRARY_HISTORY          m_history;
    std::string              m_url;
    ZVR_BACKEND_SERVER       server;
    ZVR_GIT_REMOTE           remote;
    std::mutex               repoMutex;
    ZVR_GIT_SHARED_LIBRARIES libraries{ server, &remote, &repoMutex, m_dir / "library-cache" };
};


// The maps are compared whole, so a member that does not exist at the commit has to be left out,
// not listed with an empty revision. C and G show this: they have a revision at the tip but no
// entry at changedA, before the upgrade added them.
TEST_F( MEMBER_HISTORY, EachMemberRevisionIsTheCommitThatLastChangedItsText )
{
    const auto repo = OpenBare();
    ASSERT_TRUE( repo );
    const std::set<std::string> members = { MEMBER_A,
                                            MEMBER_B,
                                            MEMBER_C,
                                            MEMBER_M,
                                            MEMBER_N,
                                            MEMBER_F,
                                            MEMBER_G,
                                            HISTORY_FOLDER + "#Gone",
                                            HISTORY_FOOTPRINTS + "#Gone",
                                            "docs/readme.txt" };

    struct CASE
    {
        std::string name;
        std::string commit;
        REVISIONS   revisions;
    };

    // A: changed alone, then changed in the reformatting commit; B: only
    // rewritten by the upgrade and the reformatting; C, G: added by the
    // upgrade; M: rewritten by the upgrade and moved to another file; N, F:
    // only rewritten by the upgrade. Members that are not there have none.
    const std::vector<CASE> cases = {
        { "at the tip",
          m_history.moved,
          { { MEMBER_A, m_history.reformatted },
            { MEMBER_B, m_history.added },
            { MEMBER_C, m_history.upgraded },
            { MEMBER_M, m_history.added },
            { MEMBER_N, m_history.added },
            { MEMBER_F, m_history.added },
            { MEMBER_G, m_history.upgraded } } },
        { "where only A changed",
          m_history.changedA,
          { { MEMBER_A, m_history.changedA },
            { MEMBER_B, m_history.added },
            { MEMBER_M, m_history.added },
            { MEMBER_N, m_history.added },
            { MEMBER_F, m_history.added } } },
        { "at the first commit",
          m_history.added,
          { { MEMBER_A, m_history.added },
            { MEMBER_B, m_history.added },
            { MEMBER_M, m_history.added },
            { MEMBER_N, m_history.added },
            { MEMBER_F, m_history.added } } },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // A new cache for each case makes every answer come from a walk of its own, not from units
        // stored by the case before.
        ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE cache;
        EXPECT_EQ( memberRevisions( repo.get(), c.commit, members, cache, nullptr ), c.revisions );
    }
}


// A cache key is a pair of a unit and the commit the walk started from. The unit is the symbol
// file for A, the whole folder for M and N, and the footprint's own file for F. Asking for A, M
// and F thus makes three units, and G, which was not asked for, adds none.
TEST_F( MEMBER_HISTORY, OneWalkFillsTheCacheForEveryMissingUnitAndTheCacheIsServedAfterwards )
{
    const auto repo = OpenBare();
    ASSERT_TRUE( repo );
    const std::string                        tip = m_history.moved;
    const std::string                        unitF = HISTORY_FOOTPRINTS + "/F.ostrel_mod";
    ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE cache;

    const REVISIONS found =
            memberRevisions( repo.get(), tip, { MEMBER_A, MEMBER_M, MEMBER_F }, cache, nullptr );
    // The result holds just the three members asked for, although the units stored along the way
    // also cover B, C and N.
    EXPECT_EQ( found.size(), 3u );

    // Every unit is stored with all the members it holds, also those not
    // asked for; a symbol that the folder does not hold adds no unit.
    std::set<std::pair<std::string, std::string>> keys;

    for( const auto& [key, revisions] : cache )
        keys.insert( key );

    EXPECT_EQ( keys,
               ( std::set<std::pair<std::string, std::string>>{
                       { HISTORY_FOLDER, tip }, { HISTORY_SYMBOLS, tip }, { unitF, tip } } ) );
    EXPECT_EQ( ( cache[{ HISTORY_SYMBOLS, tip }] ),
               ( REVISIONS{ { MEMBER_A, m_history.reformatted },
                            { MEMBER_B, m_history.added },
                            { MEMBER_C, m_history.upgraded } } ) );
    EXPECT_EQ( ( cache[{ HISTORY_FOLDER, tip }] ),
               ( REVISIONS{ { MEMBER_M, m_history.added }, { MEMBER_N, m_history.added } } ) );

    // Cached units are not walked again: what the cache says is the answer.
    const std::string marked( 40, 'e' );
    // Forty letters have the shape of a commit id but name no commit of this history. A walk would
    // give m_history.added for B, so getting the mark back shows that the cache answered. The
    // folder unit is cached too, so "#Gone" finds no entry there and starts no fourth unit.
    cache[{ HISTORY_SYMBOLS, tip }][MEMBER_B] = marked;
    EXPECT_EQ( memberRevisions( repo.get(), tip, { MEMBER_B, HISTORY_FOLDER + "#Gone" }, cache,
                                nullptr ),
               ( REVISIONS{ { MEMBER_B, marked } } ) );
    EXPECT_EQ( cache.size(), 3u );

    // The file a known record gives is taken without a scan.
    CONTENT known;
    // files maps a member id to the file that holds it. The file given here leads to the unit
    // cached by the first call, so A's answer has to be the same as the one found by a scan.
    known.files[MEMBER_A] = HISTORY_SYMBOLS;
    EXPECT_EQ( memberRevisions( repo.get(), tip, { MEMBER_A }, cache, &known ),
               ( REVISIONS{ { MEMBER_A, m_history.reformatted } } ) );
}


// A walk that stops early knows only part of the answer. Were that part cached, later calls would
// take it as complete, so both the result and the cache have to stay empty.
TEST_F( MEMBER_HISTORY, ACancelledWalkStoresNothingAndGivesNoRevision )
{
    const auto repo = OpenBare();
    ASSERT_TRUE( repo );
    ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE cache;

    {
        // The flag is already true when the walk starts. The braces end the scope before the next
        // call, which would otherwise be cancelled as well.
        ZVR_CANCEL_SCOPE scope( std::make_shared<std::atomic<bool>>( true ) );
        EXPECT_TRUE( memberRevisions( repo.get(), m_history.moved, { MEMBER_A }, cache, nullptr )
                             .empty() );
    }

    EXPECT_TRUE( cache.empty() );
    // The same cache is used again on purpose: the right answer shows that the cancelled call left
    // nothing behind that hides the real revision.
    EXPECT_EQ( memberRevisions( repo.get(), m_history.moved, { MEMBER_A }, cache, nullptr ),
               ( REVISIONS{ { MEMBER_A, m_history.reformatted } } ) );
}


TEST_F( MEMBER_HISTORY, AMembersTextIsCutOutOfTheLibraryAtTheRevision )
{
    // A symbol that extends another cannot be served alone.
    const std::string derivedTip = [&] {
        // This commit goes on top of m_history.moved, so in this test moved is no longer the tip.
        // It is pushed before Bind, so the daemon already serves it when the session first reads
        // the library.
        WriteFile( m_history.work / HISTORY_SYMBOLS,
                   HISTORY_HEAD + TIP_TEXT_A
                           + "\n  (symbol B (pin 2))\n  (symbol C (pin 5))\n"
                             "  (symbol D (extends A))\n)\n" );
        Git( m_history.work, { "commit", "-q", "-am", "Derive D" } );
        Git( m_history.work, { "push", "-q", "origin", "main" } );
        return GitOut( m_history.work, { "rev-parse", "HEAD" } );
    }();

    // No copy: the session reads the library cache.
    Bind( "" );

    struct CASE
    {
        std::string   itemId;
        std::string   revision;
        ws::ErrorCode code;
        std::string   answer; // the text, or the error's message
    };

    const std::string       tip = derivedTip;
    const std::string       id = MEMBER_A;
    // A member is served as a small library: the head of its file at that revision, the symbol and
    // the closing bracket. Head and symbol keep the text of their time, so A at the first commit
    // has version 1, and M at the tip keeps the two spaces the upgrade left. A footprint is its
    // whole file. A revision has to be a full commit id, so the first 12 characters of the tip are
    // refused. A commit that exists but lacks the member, as changedA lacks C, gets a message of
    // its own.
    const std::vector<CASE> cases = {
        { MEMBER_A, "", ws::OK, HISTORY_HEAD + TIP_TEXT_A + "\n)\n" },
        { MEMBER_A, m_history.added, ws::OK, "(lib\n  (version 1)\n  (symbol A (pin 1))\n)\n" },
        { MEMBER_M, m_history.added, ws::OK, "(lib\n  (symbol M (pin 3))\n)\n" },
        { MEMBER_M, tip, ws::OK, "(lib\n  (version 2)\n  (symbol M  (pin 3))\n)\n" },
        { MEMBER_F, tip, ws::OK, TIP_TEXT_F },
        { MEMBER_A, tip.substr( 0, 12 ), ws::NO_SUCH_REVISION, "No such revision of " + id },
        { MEMBER_A, std::string( 40, 'a' ), ws::NO_SUCH_REVISION, "No such revision of " + id },
        { "docs/readme.txt", tip, ws::NO_SUCH_REVISION, "No such revision of docs/readme.txt" },
        { MEMBER_C, m_history.changedA, ws::NO_SUCH_REVISION,
          MEMBER_C + " is not in revision " + m_history.changedA },
        { HISTORY_SYMBOLS + "#D", tip, ws::NOT_SUPPORTED,
          HISTORY_SYMBOLS + "#D is derived, and this backend cannot flatten it" },
        { "../lib.ostrel_sym#A", tip, ws::INVALID_ARGUMENT,
          "../lib.ostrel_sym#A is not a valid member id" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.itemId + " at " + c.revision );
        // MemberContent takes the revision by reference and may write to it, so each case passes a
        // copy of its own.
        std::string                      revision = c.revision;
        ws::WorkspaceError               error;
        const std::optional<std::string> text =
                libraries.MemberContent( c.itemId, revision, error );

        EXPECT_ZVR_CODE_IS( error, c.code );
        EXPECT_EQ( text.has_value(), c.code == ws::OK );
        // Either a text or an error comes back, so one column can hold the expected value of both.
        EXPECT_EQ( text ? *text : error.message(), c.answer );
    }

    // An empty revision stands for the tip, and the caller learns which.
    std::string        revision;
    ws::WorkspaceError error;
    ASSERT_TRUE( libraries.MemberContent( MEMBER_A, revision, error ).has_value() );
    EXPECT_EQ( revision, tip );

    // Without the library's branch there is no tip to stand for.
    const auto         repo = OpenBare();
    std::string        none;
    ws::WorkspaceError noTip;
    // MemberTextAt is static and reads the repository it is given, without a session. With no tip
    // found, the caller's revision has to stay empty, so it can't be mistaken for a resolved one.
    EXPECT_FALSE( ZVR_GIT_SHARED_LIBRARIES::MemberTextAt( repo.get(), MEMBER_A, none, noTip )
                          .has_value() );
    EXPECT_ZVR_CODE( noTip, NO_SUCH_REVISION );
    EXPECT_EQ( noTip.message(), "No such revision of " + MEMBER_A );
    EXPECT_EQ( none, "" );
}


TEST_F( MEMBER_HISTORY, HistoryShowsPublishedReleasesNewestFirstAndTheListingShowsThemAll )
{
    // Releases 1 and 3 of A are published, 2 is published by someone else
    // while the copy holds its own, 4 is made but not published; release 3
    // is obsolete, and a state tag of release 1 that names release 3 is no
    // state move of 1.
    const fs::path& work = m_history.work;
    // These tags are pushed before the copy is made, and the copy's own releases are made after
    // it. That order is what makes 1 and 3 published and leaves 4 in the copy alone.
    PublishReleasesOfA( m_history );
    // The tag is filed as move 1 of release 1, but its record names release 3. The check of
    // stateMove compares the two numbers, 3 against 1, and drops it, so release 1 is still
    // "released" below.
    PushTag( work, TagStateMove( work, MEMBER_A, 1, 1, m_history.added, "obsolete", 3 ) );

    MakeCopy();
    MakeOwnReleasesOfA( CopyPath(), m_history );

    std::vector<ws::Revision> history;
    ASSERT_ZVR_OK( libraries.MemberRevisions( MEMBER_A, history ) );
    // Numbers 2 and 4 are left out here, as neither counts as published; the listing further down
    // still shows them.
    ASSERT_EQ( history.size(), 2u );
    EXPECT_EQ( history[0].label(), "3" );
    EXPECT_EQ( history[0].revision_id(), m_history.reformatted );
    EXPECT_EQ( history[0].kind(), ws::REVISION_KIND_RELEASE );
    EXPECT_EQ( history[0].state().state_id(), "obsolete" );
    EXPECT_EQ( history[0].comment(), "release 3" );
    EXPECT_EQ( history[1].label(), "1" );
    EXPECT_EQ( history[1].revision_id(), m_history.added );
    // Release 1 has no valid state move, and a release without one is in the state "released".
    EXPECT_EQ( history[1].state().state_id(), "released" );
    EXPECT_EQ( history[1].state().category(), ws::LIFECYCLE_CATEGORY_RELEASED );
    EXPECT_FALSE( history[1].state().not_for_new_designs() );

    // A member without releases has an empty history.
    std::vector<ws::Revision> none;
    ASSERT_ZVR_OK( libraries.MemberRevisions( MEMBER_B, none ) );
    EXPECT_TRUE( none.empty() );

    std::vector<ws::Revision> notMember;
    const ws::WorkspaceError  refused = libraries.MemberRevisions( "docs/readme.txt", notMember );
    EXPECT_ZVR_CODE( refused, NOT_FOUND );
    EXPECT_EQ( refused.message(), "docs/readme.txt is not a library member" );

    VEGIT::OWNED_HANDLE<git_repository> repo(
            GetGitBackend()->OpenRepositoryAt( CopyPath().string() ) );
    // Releases and state moves are read by the same class from two families of tags, which the
    // last argument selects.
    const ZVR_GIT_RELEASES    releases( repo.get(), &remote, "origin", "rel" );
    const ZVR_GIT_RELEASES    states( repo.get(), &remote, "origin", "state" );
    veapi::zvr::LibraryMember listed;
    fillMemberReleases( releases, states, MEMBER_A, listed.mutable_releases() );

    struct ROW
    {
        std::string label;
        std::string digest;
        std::string state;
        bool        published;
    };

    // The listing runs from the oldest to the newest, the other way round from the history. Number
    // 2 is taken both by the copy and by someone else's published release, so its row stays but
    // has no digest and is not published.
    const std::vector<ROW> rows = { { "1", "sha256:1", "released", true },
                                    { "2", "", "released", false },
                                    { "3", "sha256:3", "obsolete", true },
                                    { "4", "sha256:4", "released", false } };
    // A wrong size has to end the test here, because the loop reads the listing by the index of
    // the expected rows.
    ASSERT_EQ( listed.releases_size(), static_cast<int>( rows.size() ) );

    for( size_t i = 0; i < rows.size(); ++i )
    {
        SCOPED_TRACE( "release " + rows[i].label );
        const veapi::zvr::MemberRelease& release = listed.releases( static_cast<int>( i ) );
        EXPECT_EQ( release.label(), rows[i].label );
        EXPECT_EQ( release.content_digest(), rows[i].digest );
        EXPECT_EQ( release.state().state_id(), rows[i].state );
        EXPECT_EQ( release.published(), rows[i].published );
    }

    // The newest release counts, and the state belongs to it alone.
    const std::optional<ZVR_GIT_RELEASE> newest = newestRelease( releases, MEMBER_A );
    ASSERT_TRUE( newest );
    // Release 4 has the higher number but exists only in the copy, so 3 is the newest.
    EXPECT_EQ( newest->number, 3 );
    EXPECT_EQ( revisionState( states, MEMBER_A, newest, m_history.reformatted ).state_id(),
               "obsolete" );
    // The state depends on the commit asked about. m_history.added is the commit of release 1, not
    // of the newest release 3, so it is in work with an empty state id, although release 1 was
    // made from it.
    const ws::LifecycleState older = revisionState( states, MEMBER_A, newest, m_history.added );
    EXPECT_EQ( older.state_id(), "" );
    EXPECT_EQ( older.category(), ws::LIFECYCLE_CATEGORY_IN_WORK );
}


// gateMemberChange compares the member in the library with the one in the copy and returns the
// reason for a refusal, or an empty string when the change may go on. A refusal takes three things
// together: the member is in the library with a release, its text differs or is gone, and no claim
// covers it.
TEST_F( MEMBER_HISTORY, AReleasedMemberMayChangeOnlyUnderARevisionsClaim )
{
    PushTag( m_history.work, TagMemberRelease( m_history.work, MEMBER_A, 1, m_history.moved ) );
    MakeCopy();
    VEGIT::OWNED_HANDLE<git_repository> repo(
            GetGitBackend()->OpenRepositoryAt( CopyPath().string() ) );
    const ZVR_GIT_RELEASES releases( repo.get(), &remote, "origin", "rel" );

    const std::string released = "(lib\n  (symbol A (pin 11))\n  (symbol B (pin 2))\n)\n";
    // Both symbols differ from the released text, so the same content serves for A, which has a
    // release and is refused, and for B, which has none and may change.
    const std::string edited = "(lib\n  (symbol A (pin 12))\n  (symbol B (pin 3))\n)\n";
    CONTENT           library;
    library.addFile( HISTORY_SYMBOLS, released );
    CONTENT same;
    same.addFile( HISTORY_SYMBOLS, released );
    CONTENT changed;
    changed.addFile( HISTORY_SYMBOLS, edited );
    const CONTENT empty;

    const auto        claimed = []( const std::string& ) { return true; };
    const auto        unclaimed = []( const std::string& ) { return false; };
    const std::string REFUSED = "Released; Revise it, then Release";

    struct CASE
    {
        std::string                               name;
        const CONTENT*                            library;
        const CONTENT*                            copy;
        std::string                               member;
        std::function<bool( const std::string& )> isClaimed;
        std::string                               answer;
    };

    // A missing claims hook counts as no claim. An empty std::function throws when called, so the
    // gate has to test it first. In the last case the release tag of A exists, but the library
    // content does not hold A, so there is nothing to protect.
    const std::vector<CASE> cases = {
        { "unchanged", &library, &same, MEMBER_A, unclaimed, "" },
        { "changed", &library, &changed, MEMBER_A, unclaimed, REFUSED },
        { "removed from the copy", &library, &empty, MEMBER_A, unclaimed, REFUSED },
        { "changed without a claims hook", &library, &changed, MEMBER_A, nullptr, REFUSED },
        { "changed under a claim", &library, &changed, MEMBER_A, claimed, "" },
        { "changed, never released", &library, &changed, MEMBER_B, unclaimed, "" },
        { "new in the copy", &empty, &changed, MEMBER_A, unclaimed, "" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( gateMemberChange( releases, *c.library, *c.copy, c.member, c.isClaimed ),
                   c.answer );
    }
}


// An edit is current when its base is the library's tip or a commit after it. When the base is
// behind, the member's own revision decides: changed since the base means a conflict, otherwise
// only the library as a whole has moved on.
TEST_F( MEMBER_HISTORY, AnEditMustStartFromTheLibrarysCurrentRevisionOfItsMember )
{
    MakeCopy();
    COPY copy;
    // The second argument is false because MakeCopy has already made the copy; this call fills the
    // COPY that the check needs.
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );

    // A commit of the copy's own on the tip, and one that shares no history.
    WriteFile( CopyPath() / "notes.txt", "mine\n" );
    Git( CopyPath(), { "add", "notes.txt" } );
    Git( CopyPath(), { "commit", "-q", "-m", "Mine" } );
    const std::string ahead = GitOut( CopyPath(), { "rev-parse", "HEAD" } );
    // Hashing empty input as a tree gives the id of the empty tree, which git knows without it
    // being stored. commit-tree without a parent then makes a root commit and moves no branch.
    const std::string emptyTree =
            GitOut( CopyPath(), { "hash-object", "-t", "tree", "/dev/null" } );
    const std::string unrelated =
            GitOut( CopyPath(), { "commit-tree", emptyTree, "-m", "Elsewhere" } );

    struct CASE
    {
        std::string   name;
        std::string   base;
        std::string   member;
        ws::ErrorCode code; // OK: no refusal
        std::string   message;
    };

    // A teammate's change is found by comparing revisions: A's revision at the tip is the
    // reformatting commit, which comes after the base upgraded, hence the conflict. M's revision
    // is still the first commit. The later move to another file does not count as a change of M,
    // so the base reformatted gives LIBRARY_CHANGED.
    const std::vector<CASE> cases = {
        { "begun at the tip", m_history.moved, MEMBER_A, ws::OK, "" },
        { "begun after the tip", ahead, MEMBER_A, ws::OK, "" },
        { "the member did not change upstream", m_history.reformatted, MEMBER_M,
          ws::LIBRARY_CHANGED, "The library changed since the copy was updated" },
        { "a teammate changed the member", m_history.upgraded, MEMBER_A, ws::CONFLICT,
          "A was changed by " + TEAMMATE + " since this edit began" },
        { "no shared history", unrelated, MEMBER_A, ws::INTERNAL_ERROR,
          "the copy shares no history with the library repository: " },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        const std::optional<ws::WorkspaceError> refusal =
                checkEditIsCurrent( copy, c.base, c.member, libraries.revisionCache );

        if( c.code == ws::OK )
        {
            EXPECT_FALSE( refusal.has_value() );
            continue;
        }

        ASSERT_TRUE( refusal.has_value() );
        EXPECT_EQ( refusal->code(), c.code );
        // Only the beginning is compared, because the message about the missing shared history
        // goes on with details after its colon.
        EXPECT_TRUE( refusal->message().starts_with( c.message ) ) << refusal->message();
    }
}

// Reading the states needs no copy, but moving one does. The offer is worked out from the tags
// pushed before the session is bound.
TEST_F( MEMBER_HISTORY, WithoutACopyStatesAreOfferedFromTheCacheButNeverMoved )
{
    PushTag( m_history.work, TagMemberRelease( m_history.work, MEMBER_A, 1, m_history.moved ) );
    PushTag( m_history.work, TagStateMove( m_history.work, MEMBER_A, 1, 1, m_history.moved,
                                           "not_for_new_designs" ) );
    Bind( "" );

    veapi::zvr::GetAvailableTransitionsRequest offer;
    offer.set_item_id( MEMBER_A );
    veapi::zvr::GetAvailableTransitionsReply offered;
    ASSERT_ZVR_OK( libraries.MemberTransitions( offer, offered ) );
    // Release 1 stands at not_for_new_designs after its first move, and the state it is already in
    // is not offered.
    ASSERT_EQ( offered.transitions_size(), 2 );
    EXPECT_EQ( offered.transitions( 0 ).target_state_id(), "released" );
    EXPECT_EQ( offered.transitions( 0 ).action_label(), "Mark Released" );
    EXPECT_EQ( offered.transitions( 1 ).target_state_id(), "obsolete" );

    veapi::zvr::TransitionLifecycleRequest move;
    move.set_item_id( MEMBER_A );
    move.set_target_state_id( "obsolete" );
    veapi::zvr::TransitionLifecycleReply moved;
    const ws::WorkspaceError             refused = libraries.TransitionMember( move, moved );
    EXPECT_ZVR_CODE( refused, NOT_FOUND );
    EXPECT_EQ( refused.message(), "The library has no copy to change states from" );
    // The name ends in release 1 and move 1. A move that reached the library despite the refusal
    // would add a second line to this output.
    EXPECT_EQ( GitOut( m_history.bare,
                       { "for-each-ref", "--format=%(refname)", "refs/tags/ostrel/state/" } ),
               "refs/tags/ostrel/state/" + ZvrEncodeItemId( MEMBER_A ) + "/1/1" );
}

} // namespace
} // namespace zvr_git_test
