// Check-ins of team libraries through the real program: the user's copy of
// a library served by git daemon and a teammate's clone. One commit and one
// push per check-in, a result for every member named and a skip for every
// whole file left out, released members held back unless claimed, members
// that move or leave files, refusals, and pushes the library refuses.

#include <map>

#include "common/git/vegit_blob_digest.h"
#include "plugins/zvr/git/libraries/zvr_library_checkin.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "tests/zvr_git/library_history_fixture.h"
#include "tests/zvr_git/library_team_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

// The edit used throughout: the library starts with A at pin 1, so finding pin 9 there means the
// edit has arrived.
const std::string A_EDITED = "(symbol A (pin 9))";


// The library text with a symbol added as a check-in adds one: on a line of
// its own before the closing parenthesis, indented by a TAB.
std::string Inserted( const std::string& aLibrary, const std::string& aSymbol )
{
    // The last two characters are the closing parenthesis and its line break. They are cut off and
    // written again behind the new symbol, so the text handed in must end in exactly these two.
    return aLibrary.substr( 0, aLibrary.size() - 2 ) + "\t" + aSymbol + "\n)\n";
}


// The tests edit files in the copy, send one check-in and then look at three places: the reply,
// the library's repository, and the copy's branch and working files.
class LIBRARY_CHECKIN : public LIBRARY_TEAM
{
protected:
    // Builds the request from the copy as it is at this moment, so the edits have to be made
    // first. With no items and no whole files it stands for every local change in the copy.
    zvr::CheckInSharedLibraryRequest Request( const std::vector<std::string>& aItems,
                                              const std::vector<std::string>& aWholeFiles = {},
                                              const std::string&              aComment = "" ) const
    {
        zvr::CheckInSharedLibraryRequest request;
        request.set_local_root( CopyPath().string() );
        request.set_comment( aComment );

        for( const std::string& item : aItems )
            request.add_item_ids( item );

        // The digest ties the request to the bytes of the file now. The file must exist in the
        // copy.
        for( const std::string& path : aWholeFiles )
            ( *request.mutable_whole_files() )[path] =
                    VEGIT::BlobDigest( ReadFile( CopyPath() / path ) );

        return request;
    }

    // The reply of a check-in the program answered with code 1.
    zvr::CheckInSharedLibraryReply CheckIn( const zvr::CheckInSharedLibraryRequest& aRequest )
    {
        const zvr::ZvrResponse response = Call( aRequest );
        EXPECT_ZVR_OK( response );
        // A reply of another kind becomes an empty one, so the checks that follow fail on its
        // content.
        return ZvrReplyOf<zvr::CheckInSharedLibraryReply>( response )
                .value_or( zvr::CheckInSharedLibraryReply{} );
    }

    // Member id to the codes of its results in reply order (1 for a
    // committed member), so that every result counts.
    static std::map<std::string, std::vector<int>>
    Codes( const zvr::CheckInSharedLibraryReply& aReply )
    {
        // An id named twice collects two entries, so a missing or an extra result shows up. A
        // result with neither an error nor a made change counts as 0 and cannot pass for a commit.
        std::map<std::string, std::vector<int>> codes;

        for( const zvr::MemberResult& result : aReply.results() )
        {
            codes[result.item_id()].push_back(
                    result.has_error() ? result.error().code()
                                       : ( result.outcome() == ws::CHANGE_OUTCOME_MADE ? 1 : 0 ) );
        }

        return codes;
    }

    static std::map<std::string, std::string> Skips( const zvr::CheckInSharedLibraryReply& aReply )
    {
        // Keyed by path, so an unexpected skip makes the comparison fail just as a missing one
        // does.
        std::map<std::string, std::string> skips;

        for( const zvr::WholeFileSkip& skip : aReply.skipped_files() )
            skips[skip.path()] = skip.reason();

        return skips;
    }

    // Compared with m_first, the commit the copy starts from, to see whether a check-in moved the
    // branch.
    std::string CopyHead() const { return GitOut( CopyPath(), { "rev-parse", "HEAD" } ); }
};


TEST_F( LIBRARY_CHECKIN, OneCommitOnTheLibraryCarriesEveryMemberWithAResultForEachItemNamed )
{
    // A edited and B only laid out anew in the symbol library, checked in
    // whole; F edited; G untouched.
    const std::string library = SymbolFile( { A_EDITED, "(symbol B  (pin 2))" } );
    Edit( TEAM_SYMBOLS, library );
    Edit( TEAM_F, "(footprint F (pad 7))\n" );

    // A is named twice on purpose, G has no edit and the last id belongs to nothing. The second
    // whole file is the unchanged one.
    const zvr::CheckInSharedLibraryReply reply = CheckIn( Request(
            { ID_A, ID_F, ID_A, ID_G, "no-member-here" }, { TEAM_SYMBOLS, TEAM_TWO }, "Tidy" ) );

    EXPECT_EQ( Codes( reply ), ( std::map<std::string, std::vector<int>>{
                                       { ID_A, { 1, 1 } },
                                       { ID_F, { 1 } },
                                       { ID_G, { ws::NOT_FOUND } },
                                       { "no-member-here", { ws::NOT_FOUND } } } ) );
    EXPECT_TRUE( reply.skipped_files().empty() );

    // One commit, pushed, with the layout-only member named in a trailer.
    EXPECT_EQ( LibraryCommits(), 2 );
    // Read after the check-in, so the checks below compare the reply and the copy with the commit
    // that was really pushed.
    const std::string tip = LibraryTip();
    // Only B is in the trailer. A and F changed in content, so they are not called reformatted.
    EXPECT_EQ( GitOut( m_bare, { "log", "-1", "--format=%B", "main" } ),
               "Tidy\n\n" + ZVR_REFORMATTED_TRAILER_PREFIX + ID_B );
    EXPECT_EQ( GitOut( m_bare, { "log", "-1", "--format=%an <%ae>", "main" } ),
               "Ada <ada@example.org>" );
    // Checked in whole, the file arrives byte for byte, including the second space in B that a
    // check-in of A alone would have no reason to carry.
    EXPECT_EQ( LibraryFile( TEAM_SYMBOLS ), library );
    EXPECT_EQ( LibraryFile( TEAM_F ), "(footprint F (pad 7))\n" );
    // The unchanged whole file is neither committed nor skipped.
    EXPECT_EQ( GitOut( m_bare, { "show", "--format=", "--name-only", "main" } ),
               TEAM_F + "\n" + TEAM_SYMBOLS );

    for( const zvr::MemberResult& result : reply.results() )
    {
        SCOPED_TRACE( result.item_id() );

        // An id that belongs to no member leaves path and name empty. For G both are filled in,
        // although it has no change either.
        if( result.item_id() == "no-member-here" )
        {
            EXPECT_EQ( result.library_path(), "" );
            EXPECT_EQ( result.member_name(), "" );
            EXPECT_EQ( result.error().message(), "no-member-here has no local change" );
        }
        else if( result.item_id() == ID_G )
        {
            EXPECT_EQ( result.library_path(), TEAM_FOOTPRINTS );
            EXPECT_EQ( result.member_name(), "G" );
            EXPECT_EQ( result.error().message(), ID_G + " has no local change" );
        }
        else
        {
            // All committed members share the one commit, and its label is the first eight digits
            // of the id.
            EXPECT_EQ( result.revision().revision_id(), tip );
            EXPECT_EQ( result.revision().label(), tip.substr( 0, 8 ) );
            EXPECT_EQ( result.revision().kind(), ws::REVISION_KIND_COMMIT );
            EXPECT_EQ( result.revision().state().category(), ws::LIFECYCLE_CATEGORY_IN_WORK );
        }
    }

    // The copy, its branch and its view of the library agree afterwards.
    EXPECT_EQ( reply.snapshot().snapshot_id(), tip );
    // The library and the copy are reported separately. They agree here because the push succeeded
    // and nobody else has pushed since.
    EXPECT_EQ( reply.copy_snapshot().snapshot_id(), tip );
    EXPECT_EQ( CopyHead(), tip );
    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", "refs/remotes/origin/main" } ), tip );
    EXPECT_EQ( GitOut( CopyPath(), { "status", "--porcelain" } ), "" );
    EXPECT_EQ( Git( m_bare, { "fsck", "--no-progress" } ).exitCode, 0 );
}


TEST_F( LIBRARY_CHECKIN, AFormatUpgradeChecksInWholeFilesOnlyAndSaysSoInItsTrailer )
{
    // The second argument is the file format's version. "3" is newer than the team library's, so
    // only an upgrade can carry it.
    Edit( TEAM_ONE, SymbolFile( { "(symbol M (pin 1))" }, "3" ) );

    struct CASE
    {
        std::string                      name;
        zvr::CheckInSharedLibraryRequest request;
        std::string                      message;
    };

    // The requests are built after the edit, so their digests match the files and each refusal
    // comes from what was asked for, not from a stale file.
    std::vector<CASE> cases = { { "members named", Request( { ID_M }, { TEAM_ONE } ),
                                  "A format upgrade checks in whole files only" },
                                { "no whole file", Request( {} ),
                                  "A format upgrade checks in whole files only" },
                                { "a file that is no symbol library", Request( {}, { TEAM_F } ),
                                  TEAM_F + " is not a symbol library that keeps its symbols" } };

    for( CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        c.request.set_format_upgrade( true );
        const zvr::ZvrResponse refused = Call( c.request );
        EXPECT_ZVR_CODE( refused, INVALID_ARGUMENT );
        EXPECT_EQ( refused.error().message(), c.message );
    }

    EXPECT_EQ( LibraryCommits(), 1 );

    zvr::CheckInSharedLibraryRequest upgrade = Request( {}, { TEAM_ONE } );
    upgrade.set_format_upgrade( true );
    const zvr::CheckInSharedLibraryReply reply = CheckIn( upgrade );

    // A result answers a named member. An upgrade names none, so its outcome shows only in the
    // commit.
    EXPECT_TRUE( reply.results().empty() );
    EXPECT_EQ( LibraryCommits(), 2 );
    // With an empty comment the check-in supplies its own first line, and the trailer follows
    // after a blank line.
    EXPECT_EQ( GitOut( m_bare, { "log", "-1", "--format=%B", "main" } ),
               "Update library members\n\n" + ZVR_FORMAT_UPGRADE_TRAILER );
    EXPECT_EQ( LibraryFile( TEAM_ONE ), SymbolFile( { "(symbol M (pin 1))" }, "3" ) );
}


TEST_F( LIBRARY_CHECKIN, AReleasedMemberIsHeldBackUnlessTheCopyHoldsAClaimTeammatesCanSee )
{
    // A has a published release; D is new in the copy, although a release
    // of that id exists.
    MateReleases( ID_A, 1, m_first );
    MateReleases( TEAM_SYMBOLS + "#D", 1, m_first );
    Edit( TEAM_SYMBOLS, SymbolFile( { A_EDITED, "(symbol B (pin 2))", "(symbol D (pin 4))" } ) );

    // Checked in whole, the file would carry the released member's edit.
    const zvr::CheckInSharedLibraryReply whole = CheckIn( Request( { ID_A }, { TEAM_SYMBOLS } ) );
    // One edit to a released member holds back the whole file, since a whole file cannot be
    // committed without that edit. Nothing else was asked for, so there is no commit.
    EXPECT_EQ( Codes( whole ),
               ( std::map<std::string, std::vector<int>>{ { ID_A, { ws::REFUSED_BY_SERVER } } } ) );
    EXPECT_EQ( Skips( whole ),
               ( std::map<std::string, std::string>{
                       { TEAM_SYMBOLS, "It holds an edit to a released member. Revise the member "
                                       "to check it in." } } ) );
    EXPECT_EQ( LibraryCommits(), 1 );

    const zvr::CheckInSharedLibraryReply first =
            CheckIn( Request( { ID_A, TEAM_SYMBOLS + "#D" } ) );
    // D goes in although a release carries its id, because the library's file does not hold it
    // yet. The refusal of A does not stop it.
    EXPECT_EQ( Codes( first ),
               ( std::map<std::string, std::vector<int>>{ { ID_A, { ws::REFUSED_BY_SERVER } },
                                                          { TEAM_SYMBOLS + "#D", { 1 } } } ) );
    EXPECT_EQ( first.results( 0 ).error().message(), "Released; Revise it, then Release" );
    // The library's own text is the base, so A is still at pin 1 there and B is untouched. Only D
    // is added, although the copy's file also holds the edit of A.
    EXPECT_EQ( LibraryFile( TEAM_SYMBOLS ),
               Inserted( SymbolFile( { "(symbol A (pin 1))", "(symbol B (pin 2))" } ),
                         "(symbol D (pin 4))" ) );

    // A claim reference of the copy's own that never reached the library
    // is no claim.
    Git( CopyPath(), { "update-ref", "refs/ostrel/checkouts/" + ZvrEncodeItemId( ID_A ), "HEAD" } );
    // Same refusal as before: the reference exists only in the copy, where teammates cannot see
    // it.
    EXPECT_EQ( Codes( CheckIn( Request( { ID_A } ) ) ),
               ( std::map<std::string, std::vector<int>>{ { ID_A, { ws::REFUSED_BY_SERVER } } } ) );
    // Removed again so that the next check-in can succeed only through the claim made below.
    Git( CopyPath(), { "update-ref", "-d", "refs/ostrel/checkouts/" + ZvrEncodeItemId( ID_A ) } );

    ClaimInCopy( ID_A );
    EXPECT_EQ( Codes( CheckIn( Request( { ID_A } ) ) ),
               ( std::map<std::string, std::vector<int>>{ { ID_A, { 1 } } } ) );
    // A is replaced where it stands, while D remains at the end where the earlier check-in put it.
    EXPECT_EQ( LibraryFile( TEAM_SYMBOLS ),
               Inserted( SymbolFile( { A_EDITED, "(symbol B (pin 2))" } ), "(symbol D (pin 4))" ) );
}


TEST_F( LIBRARY_CHECKIN, MembersThatMoveOrLeaveChangeEveryFileTheyTouchAndEmptyFilesGo )
{
    // M moves to the folder's other file, leaving its file without a
    // symbol; footprint G is removed.
    Edit( TEAM_ONE, "(lib\n  (version 2)\n)\n" );
    // The member id is made of the folder and the name, not of the file, so M is the same member
    // after the move.
    Edit( TEAM_TWO, SymbolFile( { "(symbol N (pin 1))", "(symbol M (pin 1))" } ) );
    fs::remove( CopyPath() / TEAM_G );

    // A new file of the folder starts from the copy's head of it.
    const std::string three = TEAM_FOLDER + "/three.ostrel_sym";
    Edit( three, SymbolFile( { "(symbol P (pin 1))" }, "3" ) );

    const zvr::CheckInSharedLibraryReply reply = CheckIn( Request( {} ) );

    // M has one result although two files change for it. Nothing was named in the request, so the
    // results cover every local change found.
    EXPECT_EQ( Codes( reply ),
               ( std::map<std::string, std::vector<int>>{
                       { ID_G, { 1 } }, { ID_M, { 1 } }, { TEAM_FOLDER + "#P", { 1 } } } ) );
    EXPECT_EQ( LibraryCommits(), 2 );
    // Everything is in one commit, listed in path order. The file that M left is deleted from the
    // library, although the copy still holds it without a symbol.
    EXPECT_EQ( GitOut( m_bare, { "show", "--format=", "--name-status", "main" } ),
               "D\t" + TEAM_G + "\nD\t" + TEAM_ONE + "\nA\t" + three + "\nM\t" + TEAM_TWO );
    // The new file keeps version 3 from the copy's head, and its symbol is added on a line of its
    // own behind a TAB, in the way an existing file receives one.
    EXPECT_EQ( LibraryFile( three ), "(lib\n  (version 3)\n  \n\t(symbol P (pin 1))\n)\n" );
    EXPECT_EQ( LibraryFile( TEAM_TWO ),
               Inserted( SymbolFile( { "(symbol N (pin 1))" } ), "(symbol M (pin 1))" ) );
}


TEST_F( LIBRARY_CHECKIN, MembersOfAFileInAnotherFormatStayOutAndTheRestIsCheckedIn )
{
    // The version decides before the edit does. "3" is newer than the library's file and "1" is
    // older, and the two cases end in different codes.
    Edit( TEAM_SYMBOLS, SymbolFile( { A_EDITED, "(symbol B (pin 2))" }, "3" ) );
    Edit( TEAM_ONE, SymbolFile( { "(symbol M (pin 5))" }, "1" ) );
    Edit( TEAM_F, "(footprint F (pad 7))\n" );

    const zvr::CheckInSharedLibraryReply reply = CheckIn( Request( {} ) );

    // A newer format is answered as not supported and an older one as a conflict. Neither stops F,
    // which is in a file of its own.
    EXPECT_EQ( Codes( reply ),
               ( std::map<std::string, std::vector<int>>{ { ID_A, { ws::NOT_SUPPORTED } },
                                                          { ID_F, { 1 } },
                                                          { ID_M, { ws::CONFLICT } } } ) );

    const std::map<std::string, std::string> expected = {
        { ID_A, TEAM_SYMBOLS
                        + " is in a newer file format than the team library. Check in every "
                          "change in the file together." },
        { ID_M,
          TEAM_ONE + " is in an older file format than the team library. " + ZVR_FORMAT_ADVICE },
    };

    // Only the two refused members have a message to compare. That all three have a result was
    // settled by the codes above.
    for( const zvr::MemberResult& result : reply.results() )
    {
        if( expected.contains( result.item_id() ) )
        {
            EXPECT_EQ( result.error().message(), expected.at( result.item_id() ) );
        }
    }

    // Neither symbol library may be in the commit, not even with the unedited part of its text.
    EXPECT_EQ( GitOut( m_bare, { "show", "--format=", "--name-only", "main" } ), TEAM_F );
}


TEST_F( LIBRARY_CHECKIN, AWholeFileChangedSinceItWasListedStopsTheWholeCheckIn )
{
    Edit( TEAM_SYMBOLS, SymbolFile( { A_EDITED, "(symbol B (pin 2))" } ) );
    Edit( TEAM_ONE, SymbolFile( { "(symbol M (pin 5))" } ) );
    // Must be built between the two edits: the digest belongs to the text with pin 5, and the next
    // line changes the file to pin 6.
    const zvr::CheckInSharedLibraryRequest request = Request( { ID_A }, { TEAM_ONE } );
    Edit( TEAM_ONE, SymbolFile( { "(symbol M (pin 6))" } ) );

    const zvr::ZvrResponse response = Call( request );
    // The call as a whole is refused, so there are no results. The edit of A, which is not stale,
    // is not committed either.
    EXPECT_ZVR_CODE( response, CONFLICT );
    EXPECT_EQ( response.error().message(), TEAM_ONE + " changed since it was listed" );
    EXPECT_EQ( LibraryCommits(), 1 );
    EXPECT_EQ( CopyHead(), m_first );
}


TEST_F( LIBRARY_CHECKIN, CommentsThatWouldReadAsTheCheckInsOwnTrailersAreRefused )
{
    const std::string upgrade = ZVR_FORMAT_UPGRADE_TRAILER;
    const std::string reformatted = ZVR_REFORMATTED_TRAILER_PREFIX;
    // The upgrade trailer counts when it fills a line, in any paragraph and also before a carriage
    // return. The reformatted trailer counts as soon as a line begins with its prefix, even with
    // no id behind it. Text before either of them on the line, be it one space, makes it an
    // ordinary comment.
    const struct
    {
        std::string comment;
        std::string refusal; // "" when accepted
    } cases[] = {
        { upgrade, "The comment holds the format upgrade trailer" },
        { "Fix\n\n" + upgrade + "\r\n", "The comment holds the format upgrade trailer" },
        { "Fix\n" + upgrade + "\nmore", "The comment holds the format upgrade trailer" },
        { "Fix\n" + reformatted + ID_A, "The comment holds a reformatted member trailer" },
        { reformatted, "The comment holds a reformatted member trailer" },
        { upgrade + ", later", "" },
        { "Fix " + upgrade, "" },
        { "Fix\n " + reformatted + ID_A, "" },
    };

    for( const auto& c : cases )
    {
        SCOPED_TRACE( c.comment );
        // Nothing is edited in the copy, so an accepted comment ends in an empty check-in and the
        // commit count stays at 1.
        const zvr::ZvrResponse response = Call( Request( {}, {}, c.comment ) );

        if( c.refusal.empty() )
        {
            EXPECT_ZVR_OK( response );
        }
        else
        {
            EXPECT_ZVR_CODE( response, INVALID_ARGUMENT );
            EXPECT_EQ( response.error().message(), c.refusal );
        }
    }

    // Asked directly, the check treats a trailing space as part of the line, so that line is no
    // trailer.
    EXPECT_TRUE( holdsFormatUpgradeTrailer( "x\n" + upgrade ) );
    EXPECT_FALSE( holdsFormatUpgradeTrailer( "x\n" + upgrade + " " ) );
    EXPECT_EQ( LibraryCommits(), 1 );
}


TEST_F( LIBRARY_CHECKIN, ACheckInStoppedByAStaleEditTellsOfEveryMemberAndWholeFile )
{
    // The teammate changed A after the copy was made; the copy changed A,
    // B and, whole, the folder's first file.
    MatePushes( TEAM_SYMBOLS, SymbolFile( { "(symbol A (pin 3))", "(symbol B (pin 2))" } ) );
    Edit( TEAM_SYMBOLS, SymbolFile( { A_EDITED, "(symbol B (pin 8))" } ) );
    Edit( TEAM_ONE, SymbolFile( { "(symbol M (pin 5))" } ) );
    // Taken after the teammate's push, so a tip that is unchanged later means that this check-in
    // added nothing.
    const std::string tip = LibraryTip();

    const zvr::CheckInSharedLibraryReply reply = CheckIn( Request( { ID_A, ID_B }, { TEAM_ONE } ) );

    // The two codes tell the members apart. A was changed on both sides and is the conflict. The
    // teammate left B at pin 2, so B's edit is not stale; it is only stopped along with A.
    EXPECT_EQ( Codes( reply ),
               ( std::map<std::string, std::vector<int>>{ { ID_A, { ws::CONFLICT } },
                                                          { ID_B, { ws::LIBRARY_CHANGED } } } ) );
    EXPECT_EQ( reply.results( 0 ).error().message(),
               std::string( "A was changed by " ) + TEAMMATE_NAME + " since this edit began" );
    // The file has no conflict of its own. It is skipped because the check-in is one commit and
    // goes in as a whole or not at all.
    EXPECT_EQ( Skips( reply ),
               ( std::map<std::string, std::string>{
                       { TEAM_ONE, "It was not checked in, because a member of this check-in is "
                                   "not current." } } ) );
    EXPECT_FALSE( reply.has_snapshot() );
    EXPECT_EQ( LibraryTip(), tip );
    // The copy's branch stays at the commit it was made from and does not take up the teammate's
    // push.
    EXPECT_EQ( CopyHead(), m_first );
}


TEST_F( LIBRARY_CHECKIN, APushTheLibraryRefusesPutsTheCopyBackAndTellsOfEveryItem )
{
    const fs::path hook = m_bare / "hooks" / "pre-receive";
    // A pre-receive hook that exits with anything but 0 makes git reject the whole push.
    WriteFile( hook, "#!/bin/sh\necho 'checked in elsewhere only' >&2\nexit 1\n" );
    // git runs a hook only if it is executable.
    fs::permissions( hook, fs::perms::owner_all );

    Edit( TEAM_SYMBOLS, SymbolFile( { A_EDITED, "(symbol B (pin 2))" } ) );
    Edit( TEAM_ONE, SymbolFile( { "(symbol M (pin 5))" } ) );

    const zvr::CheckInSharedLibraryReply reply = CheckIn( Request( { ID_A }, { TEAM_ONE } ) );

    ASSERT_EQ( reply.results_size(), 1 );
    const ws::WorkspaceError& refused = reply.results( 0 ).error();
    EXPECT_EQ( refused.code(), ws::REFUSED_BY_SERVER );
    // The push failed for everything at once, so the whole file's reason is the very message the
    // member got.
    EXPECT_EQ( Skips( reply ),
               ( std::map<std::string, std::string>{ { TEAM_ONE, refused.message() } } ) );
    EXPECT_FALSE( reply.has_snapshot() );

    // Nothing reached the library; the branch and the staging are back and
    // the edits are local changes again.
    EXPECT_EQ( LibraryCommits(), 1 );
    EXPECT_EQ( CopyHead(), m_first );
    // The last entry of the branch's log shows that the commit had been made in the copy first and
    // was then taken back.
    EXPECT_EQ( GitOut( CopyPath(), { "reflog", "-1", "--format=%gs", "main" } ),
               "refused check-in" );
    // A space before the M means changed on disk and not staged. The raw output is compared
    // because that leading space matters.
    EXPECT_EQ( Git( CopyPath(), { "status", "--porcelain" } ).out,
               " M " + TEAM_SYMBOLS + "\n M " + TEAM_ONE + "\n" );

    // Listed through the program as well, so that the same check-in can be tried again without
    // editing anything.
    const zvr::ZvrResponse listed = ListChanges( CopyPath().string() );
    ASSERT_ZVR_OK( listed );
    const std::optional<zvr::ListLocalChangesReply> changes =
            ZvrReplyOf<zvr::ListLocalChangesReply>( listed );
    std::vector<std::string> changed;

    for( const zvr::LocalChange& change : changes->changes() )
    {
        changed.push_back( change.member().item_id() );
    }

    EXPECT_EQ( changed, ( std::vector<std::string>{ ID_A, ID_M } ) );
}

TEST_F( LIBRARY_CHECKIN, APushWhoseFateCannotBeToldKeepsTheCommitInTheCopy )
{
    // The library vanishes while it receives the push, so neither the push
    // nor the fetch after it can tell whether it took the commit.
    const fs::path hook = m_bare / "hooks" / "pre-receive";
    // The hook runs inside the library's folder. It renames that folder and then kills its parent,
    // the process receiving the push, so no verdict comes back and a later fetch finds no
    // repository.
    WriteFile( hook, "#!/bin/sh\nmv \"$(pwd)\" \"$(pwd).gone\"\nkill -9 $PPID\n" );
    fs::permissions( hook, fs::perms::owner_all );

    Edit( TEAM_SYMBOLS, SymbolFile( { A_EDITED, "(symbol B (pin 2))" } ) );
    Edit( TEAM_ONE, SymbolFile( { "(symbol M (pin 5))" } ) );

    const zvr::CheckInSharedLibraryReply reply = CheckIn( Request( { ID_A }, { TEAM_ONE } ) );

    ASSERT_EQ( reply.results_size(), 1 );
    const ws::WorkspaceError& failed = reply.results( 0 ).error();
    // Which error it is depends on how the connection breaks, so only success is ruled out.
    EXPECT_NE( failed.code(), ws::OK );
    EXPECT_EQ( Skips( reply ),
               ( std::map<std::string, std::string>{ { TEAM_ONE, failed.message() } } ) );

    // The commit stays on the branch, ahead of the library as last seen.
    const std::string head = CopyHead();
    // Unlike after a plain refusal, the branch is not put back: the library may have taken the
    // commit, and dropping it here could lose track of that. Exactly one commit lies on top of the
    // old one.
    EXPECT_NE( head, m_first );
    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", "HEAD~1" } ), m_first );
    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", "refs/remotes/origin/main" } ), m_first );
    // The edits are inside the kept commit, so the working files show no change against it.
    EXPECT_EQ( Git( CopyPath(), { "status", "--porcelain" } ).out, "" );
    // Undoes the hook's renaming, so the library is back in its place when the test ends.
    fs::rename( m_bare.string() + ".gone", m_bare );
}

} // namespace
} // namespace zvr_git_test
