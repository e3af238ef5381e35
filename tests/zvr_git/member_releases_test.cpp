// Member releases through the real program: the user's copy of a library
// served by git daemon releases a member as edited in a local file, checking
// it in first when the library lacks that text; numbered release tags with
// their records on the library repository, releases found again, stale
// edits, claims given back, and placed parts graded against the releases.

#include "plugins/zvr/git/records/zvr_records.h"
#include "plugins/zvr/git/libraries/zvr_member_releases.h"
#include "tests/zvr_git/library_history_fixture.h"
#include "tests/zvr_git/library_team_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;
using nlohmann::json;

// Differs from the "(symbol A (pin 1))" that the library starts with, so releasing this text needs
// a check-in first. Tests that expect no new commit write the pin 1 text instead.
const std::string A_EDITED = "(symbol A (pin 9))";


// Tests write the user's edit with LocalFile, wrap its path and a digest in Request, and send it.
// Release is for requests that must succeed, while refusals go through Call so that the error can
// be read. What was published is then read from the bare library repository, not just from the
// reply. The digests are made-up words such as "sha256:a9"; the program records them as given.
class MEMBER_RELEASES : public LIBRARY_TEAM
{
protected:
    // The local file the user edited the member in.
    fs::path LocalFile( const std::string& aText ) const
    {
        // There is one fixed path, so a later call replaces the text that an earlier request still
        // points to. A test that builds several requests must write the file again before sending
        // them.
        const fs::path file = m_dir / "edit" / TEAM_SYMBOLS;
        // Succeeds when the directory is already there, which lets a test call this more than
        // once.
        fs::create_directories( file.parent_path() );
        WriteFile( file, aText );
        return file;
    }

    // An empty aBase means the edit names no release it began from. The member digest, requested
    // label and idempotency id stay unset, and tests that need them add them afterwards. The fixed
    // comment "first cut" is what the tag message and its record are compared with.
    static zvr::ReleaseRevisionRequest Request( const std::string& aItemId, const fs::path& aLocal,
                                                const std::string& aDigest,
                                                const std::string& aBase = "" )
    {
        zvr::ReleaseRevisionRequest request;
        request.set_item_id( aItemId );
        request.set_local_path( aLocal.string() );
        request.set_content_digest( aDigest );
        request.set_base_revision_id( aBase );
        request.set_comment( "first cut" );
        return request;
    }

    // A failed call is reported here and gives back an empty reply, so the caller's comparisons
    // fail on empty fields instead of reading an optional without a value.
    zvr::ReleaseRevisionReply Release( const zvr::ReleaseRevisionRequest& aRequest )
    {
        const zvr::ZvrResponse response = Call( aRequest );
        EXPECT_ZVR_OK( response );
        return ZvrReplyOf<zvr::ReleaseRevisionReply>( response )
                .value_or( zvr::ReleaseRevisionReply{} );
    }

    // Release 1 of A is "refs/tags/ostrel/rel/", the encoded id of A, then "/1". The number is the
    // last part of the name, so a member's releases sit together under one prefix.
    static std::string TagRef( const std::string& aItemId, int aNumber )
    {
        return "refs/tags/ostrel/rel/" + ZvrEncodeItemId( aItemId ) + "/"
               + std::to_string( aNumber );
    }

    // Reads the bare repository, so a tag that exists just in the copy does not show. Names come
    // one to a line in ref name order, which puts release 1 before release 2, and the result is
    // empty when nothing is released.
    std::string LibraryTags() const
    {
        return GitOut( m_bare, { "for-each-ref", "--format=%(refname)", "refs/tags/ostrel/rel/" } );
    }
};


TEST_F( MEMBER_RELEASES, AReleaseChecksTheEditInAndTagsItOnceWithItsRecord )
{
    zvr::ReleaseRevisionRequest request = Request(
            ID_A, LocalFile( SymbolFile( { A_EDITED, "(symbol B (pin 2))" } ) ), "sha256:a9" );
    // Differs from the content digest on purpose, so the record comparison below would show the
    // two being swapped.
    request.set_member_digest( "member:a9" );

    const zvr::ReleaseRevisionReply reply = Release( request );

    // The edit was committed and pushed, then tagged.
    EXPECT_EQ( LibraryCommits(), 2 );
    // Read after the release, since the check-in moved the library's main branch. The tag, its
    // record, the reply and the copy's HEAD must all name this commit.
    const std::string tip = LibraryTip();
    EXPECT_EQ( GitOut( m_bare, { "log", "-1", "--format=%s|%an", "main" } ),
               "Release " + ID_A + "|Ada" );
    EXPECT_EQ( LibraryFile( TEAM_SYMBOLS ), SymbolFile( { A_EDITED, "(symbol B (pin 2))" } ) );
    EXPECT_EQ( LibraryTags(), TagRef( ID_A, 1 ) );
    // The suffix peels the annotated tag to its commit. Without it rev-parse would print the id of
    // the tag object, which can't equal the tip.
    EXPECT_EQ( GitOut( m_bare, { "rev-parse", TagRef( ID_A, 1 ) + "^{commit}" } ), tip );

    const std::string tag = GitOut( m_bare, { "cat-file", "-p", TagRef( ID_A, 1 ) } );
    // The blank line before the subject is the one that ends the tag's header, so this pins the
    // subject to the start of the message. The comment must be a paragraph of its own, with the
    // record after it.
    EXPECT_NE( tag.find( "\n\nRelease 1 of A\n\nfirst cut\n\n" ), std::string::npos ) << tag;
    json record = ZvrReadRecordTrailer( tag );
    ASSERT_TRUE( record.is_object() ) << tag;
    // The date changes from run to run, so its type is checked alone and the key is then erased.
    // The rest can be compared as one object, which also fails on a key that was added or lost.
    EXPECT_TRUE( record["date"].is_number_integer() );
    record.erase( "date" );
    EXPECT_EQ( record, json( { { "comment", "first cut" },
                               { "content_digest", "sha256:a9" },
                               { "dependency_digests", json::array() },
                               { "item_id", ID_A },
                               { "member", "A" },
                               { "member_digest", "member:a9" },
                               { "released_by", "Ada" },
                               { "revision", 1 },
                               { "revision_id", tip } } ) );

    EXPECT_EQ( reply.outcome(), ws::CHANGE_OUTCOME_MADE );
    EXPECT_EQ( reply.revision().revision_id(), tip );
    EXPECT_EQ( reply.revision().label(), "1" );
    EXPECT_EQ( reply.revision().kind(), ws::REVISION_KIND_RELEASE );
    EXPECT_EQ( reply.revision().content_digest(), "sha256:a9" );
    // This is the head the copy had before the release, while the snapshot id and the copy's HEAD
    // checked below are already the new commit.
    EXPECT_EQ( reply.copy_head_id(), m_first );
    EXPECT_EQ( reply.snapshot().snapshot_id(), tip );
    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", "HEAD" } ), tip );

    // The same content released again is the release made: no commit, no
    // tag.
    const zvr::ReleaseRevisionReply again = Release( request );
    // The request still names no base release although release 1 exists by now. It is not refused
    // as a stale edit, because its content is what release 1 holds.
    EXPECT_EQ( again.revision().revision_id(), tip );
    EXPECT_EQ( again.revision().label(), "1" );
    EXPECT_EQ( LibraryCommits(), 2 );
    EXPECT_EQ( LibraryTags(), TagRef( ID_A, 1 ) );
    EXPECT_EQ( Git( m_bare, { "fsck", "--no-progress" } ).exitCode, 0 );
}


TEST_F( MEMBER_RELEASES, ALocalReleaseOfACommitTheLibraryHoldsIsPublishedNotMadeAgain )
{
    // An earlier attempt tagged the library's commit but never pushed the
    // tag; its record's digest is "sha256:1".
    const std::string tag = TagMemberRelease( CopyPath(), ID_A, 1, m_first );
    // Without peeling, this is the id of the tag object itself. Finding the same id in the library
    // below proves that this very tag was pushed; a new tag with the same name and commit could
    // have another id.
    const std::string local = GitOut( CopyPath(), { "rev-parse", tag } );

    const zvr::ReleaseRevisionReply reply = Release( Request(
            ID_A, LocalFile( SymbolFile( { "(symbol A (pin 1))", "(symbol B (pin 2))" } ) ),
            "sha256:1" ) );

    EXPECT_EQ( reply.revision().label(), "1" );
    EXPECT_EQ( reply.revision().revision_id(), m_first );
    EXPECT_EQ( GitOut( m_bare, { "rev-parse", TagRef( ID_A, 1 ) } ), local );
    EXPECT_EQ( LibraryTags(), TagRef( ID_A, 1 ) );
    EXPECT_EQ( LibraryCommits(), 1 );
}


TEST_F( MEMBER_RELEASES, AnEditThatBeganBeforeATeammatesReleaseIsRefusedNamingTheTagger )
{
    MateReleases( ID_A, 1, m_first );
    // The refusal names whoever tagged the release, so the expected name is taken from the
    // published tag.
    const std::string tagger =
            GitOut( m_bare, { "for-each-ref", "--format=%(taggername)", TagRef( ID_A, 1 ) } );
    const fs::path local = LocalFile( SymbolFile( { A_EDITED, "(symbol B (pin 2))" } ) );

    // No base is given, so the edit counts as begun before release 1. The text also differs from
    // that release, so it can't be answered with the release already made.
    const zvr::ZvrResponse stale = Call( Request( ID_A, local, "sha256:a9" ) );
    EXPECT_ZVR_CODE( stale, CONFLICT );
    EXPECT_EQ( stale.error().message(),
               "Rev 1 of A was released by " + tagger + " since this edit began" );
    // Still the single first commit, so the refusal came before the edit was checked in.
    EXPECT_EQ( LibraryCommits(), 1 );

    // Begun from that release, the edit becomes the next one.
    const zvr::ReleaseRevisionReply next = Release( Request( ID_A, local, "sha256:a9", m_first ) );
    EXPECT_EQ( next.revision().label(), "2" );
    EXPECT_EQ( LibraryTags(), TagRef( ID_A, 1 ) + "\n" + TagRef( ID_A, 2 ) );
}


TEST_F( MEMBER_RELEASES, AnEditThatWouldDropATeammatesCheckInIsRefused )
{
    // The teammate changed A since the release the edit began from; the
    // copy is up to date with that, but the local file still holds A's old
    // pins and a change of its own.
    MateReleases( ID_A, 1, m_first );
    // The teammate adds pin 3, while the local text adds pin 7 to the old pin 1. Checking in the
    // local text as it stands would silently remove pin 3.
    MatePushes( TEAM_SYMBOLS,
                SymbolFile( { "(symbol A (pin 1) (pin 3))", "(symbol B (pin 2))" } ) );
    Git( CopyPath(), { "pull", "-q", "--ff-only" } );
    const fs::path local =
            LocalFile( SymbolFile( { "(symbol A (pin 7) (pin 1))", "(symbol B (pin 2))" } ) );

    // The base names the newest release, so the check for a newer release has nothing to object
    // to. What remains is the teammate's commit made after it, and the message accordingly says
    // "checked in" and not "released".
    const zvr::ZvrResponse refused = Call( Request( ID_A, local, "sha256:a7", m_first ) );
    EXPECT_ZVR_CODE( refused, CONFLICT );
    EXPECT_EQ( refused.error().message(),
               std::string( "A was checked in by " ) + TEAMMATE_NAME + " since this edit began" );
    EXPECT_EQ( LibraryTags(), TagRef( ID_A, 1 ) );
}


TEST_F( MEMBER_RELEASES, ReleasesThatCannotBeMadeAreRefusedBeforeAnythingIsWritten )
{
    // E extends A, which makes it a derived symbol. The same file also holds a plain A, so the
    // other cases don't fail for lack of the member.
    const fs::path withE = LocalFile(
            SymbolFile( { "(symbol A (pin 1))", "(symbol E (extends \"A\") (pin 2))" } ) );
    zvr::ReleaseRevisionRequest labelled = Request( ID_A, withE, "sha256:a" );
    // A has no release yet, so its next number would be 1 and a request for 5 can't be met.
    labelled.set_requested_label( "5" );

    const struct
    {
        std::string                 name;
        zvr::ReleaseRevisionRequest request;
        ws::ErrorCode               code;
        // An empty message means that just the error code is compared.
        std::string                 message;
    } cases[] = {
        { "no member id", Request( "lib.ostrel_sym", withE, "sha256:a" ), ws::NOT_FOUND,
          "lib.ostrel_sym is not a library member" },
        { "a member id that leaves its library",
          Request( "../up.ostrel_fpdir#F", withE, "sha256:a" ), ws::INVALID_ARGUMENT,
          "../up.ostrel_fpdir#F is not a valid member id" },
        { "no digest", Request( ID_A, withE, "" ), ws::INVALID_ARGUMENT,
          "A release needs the content's digest" },
        { "a derived symbol", Request( TEAM_SYMBOLS + "#E", withE, "sha256:e" ), ws::NOT_SUPPORTED,
          TEAM_SYMBOLS + "#E extends another symbol, and derived symbols cannot be released" },
        { "a local file without the member", Request( ID_B, LocalFile( SymbolFile( {} ) ), "x" ),
          ws::INVALID_ARGUMENT, ( m_dir / "edit" / TEAM_SYMBOLS ).string() + " does not hold B" },
        { "no local file", Request( ID_A, m_dir / "absent", "x" ), ws::INVALID_ARGUMENT,
          "Cannot read " + ( m_dir / "absent" ).string() },
        { "a relative local file", Request( ID_A, "edit/lib.ostrel_sym", "x" ),
          ws::INVALID_ARGUMENT, "Cannot read edit/lib.ostrel_sym" },
        { "another number asked for", labelled, ws::INVALID_ARGUMENT, "" },
    };

    for( const auto& c : cases )
    {
        SCOPED_TRACE( c.name );

        // The requests share one local path, and building the table has already overwritten that
        // file with an empty library. The right text is therefore written before each call. The
        // case is picked by its name, so renaming it in the table means renaming it here too.
        if( c.name == "a local file without the member" )
            LocalFile( SymbolFile( {} ) );
        else
            LocalFile(
                    SymbolFile( { "(symbol A (pin 1))", "(symbol E (extends \"A\") (pin 2))" } ) );

        const zvr::ZvrResponse response = Call( c.request );
        EXPECT_ZVR_CODE_IS( response, c.code );

        if( !c.message.empty() )
        {
            EXPECT_EQ( response.error().message(), c.message );
        }
    }

    // Checked once after the loop: one commit, no release tags and an unmoved copy show that none
    // of the refused requests left a trace.
    EXPECT_EQ( LibraryCommits(), 1 );
    EXPECT_EQ( LibraryTags(), "" );
    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", "HEAD" } ), m_first );
}


TEST_F( MEMBER_RELEASES, AJournaledReleaseGivesTheMembersClaimBack )
{
    ClaimInCopy( ID_A );
    const std::string claim = "refs/ostrel/checkouts/" + ZvrEncodeItemId( ID_A );
    // The claim must be on the library before the release, or its absence afterwards would prove
    // nothing.
    ASSERT_EQ( Git( m_bare, { "rev-parse", "--verify", "-q", claim } ).exitCode, 0 );

    zvr::ReleaseRevisionRequest request = Request(
            ID_A, LocalFile( SymbolFile( { A_EDITED, "(symbol B (pin 2))" } ) ), "sha256:a9" );
    // The other releases in these tests leave this id empty. Here it is set, so the request is one
    // the program can recognise as the same operation.
    request.set_idempotency_id( "release-a-1" );
    EXPECT_EQ( Release( request ).revision().label(), "1" );

    // With --verify and -q, rev-parse exits with an error and prints nothing when the ref is
    // missing, so a nonzero exit code means the claim is gone.
    EXPECT_NE( Git( m_bare, { "rev-parse", "--verify", "-q", claim }, false ).exitCode, 0 );
    EXPECT_EQ( LibraryTags(), TagRef( ID_A, 1 ) );
}


TEST_F( MEMBER_RELEASES, PlacedPartsAreGradedAgainstTheMembersReleases )
{
    // A is released as it stands, so no commit is needed; N has no release.
    const zvr::ReleaseRevisionReply released = Release( Request(
            ID_A, LocalFile( SymbolFile( { "(symbol A (pin 1))", "(symbol B (pin 2))" } ) ),
            "sha256:a1" ) );
    EXPECT_EQ( released.revision().revision_id(), m_first );
    EXPECT_EQ( LibraryCommits(), 1 );

    const auto part = []( const std::string& aItemId, const std::string& aDigest ) {
        zvr::PlacedPart placed;
        placed.mutable_item()->set_item_id( aItemId );
        placed.set_content_digest( aDigest );
        return placed;
    };

    // The facts are read back by position, so the order here must match the expected table:
    // released content of A, other content of A, N without releases, and last a symbol Z that the
    // library lacks.
    zvr::CheckPlacedPartsRequest request;
    *request.add_parts() = part( ID_A, "sha256:a1" );
    *request.add_parts() = part( ID_A, "sha256:other" );
    *request.add_parts() = part( ID_N, "sha256:n" );
    *request.add_parts() = part( TEAM_SYMBOLS + "#Z", "sha256:z" );

    const zvr::ZvrResponse response = Call( request );
    ASSERT_ZVR_OK( response );
    const auto reply = ZvrReplyOf<zvr::CheckPlacedPartsReply>( response );
    ASSERT_EQ( reply->facts_size(), 4 );

    const struct
    {
        std::string           name;
        zvr::PlacedPartStatus status;
    } expected[] = { { "the released content", zvr::PLACED_PART_STATUS_CURRENT },
                     { "other content", zvr::PLACED_PART_STATUS_UNRELEASED_CONTENT },
                     { "a member without releases", zvr::PLACED_PART_STATUS_NO_RELEASES } };

    // Covers the first three parts. The fourth is checked by its note below, as it has no entry in
    // the table.
    for( int i = 0; i < 3; ++i )
    {
        SCOPED_TRACE( expected[i].name );
        // Guards the read of the first status. More statuses may follow it, and they are not
        // compared.
        ASSERT_GE( reply->facts( i ).statuses_size(), 1 );
        EXPECT_EQ( reply->facts( i ).statuses( 0 ), expected[i].status );
    }

    // A member the library does not hold is no item at all.
    EXPECT_EQ( reply->facts( 3 ).note(), "Git holds no such item" );
    // The digest sent for the first part is the one recorded by the release above, and this match
    // yields the label and commit of that release.
    EXPECT_EQ( reply->facts( 0 ).matched_revision_label(), "1" );
    EXPECT_EQ( reply->facts( 0 ).matched_revision_id(), m_first );
}


TEST_F( MEMBER_RELEASES, ItemInfoShowsAReleaseOnlyWhileItHoldsTheMembersLastChange )
{
    // The text is what the library already holds, so the release tags the first commit and A's
    // last change and its release are the same revision.
    Release( Request( ID_A,
                      LocalFile( SymbolFile( { "(symbol A (pin 1))", "(symbol B (pin 2))" } ) ),
                      "sha256:a1" ) );

    const auto info = [this]( const std::string& aItemId ) {
        zvr::GetItemInfoRequest request;
        request.set_item_id( aItemId );
        const zvr::ZvrResponse response = Call( request );
        EXPECT_ZVR_OK( response );
        return ZvrReplyOf<zvr::GetItemInfoReply>( response )
                .value_or( zvr::GetItemInfoReply{} )
                .item();
    };

    const ws::ItemInfo released = info( ID_A );
    EXPECT_EQ( released.item_id(), ID_A );
    EXPECT_EQ( released.display_name(), "A" );
    EXPECT_EQ( released.folder_id(), TEAM_SYMBOLS );
    EXPECT_EQ( released.file_path(), TEAM_SYMBOLS );
    EXPECT_EQ( released.kind(), ws::DOCUMENT_KIND_SYMBOL );
    EXPECT_EQ( released.revision_id(), m_first );
    EXPECT_EQ( released.revision_label(), "1" );
    EXPECT_EQ( released.revision_kind(), ws::REVISION_KIND_RELEASE );
    EXPECT_EQ( released.state().state_id(), "released" );

    // G has no release, so its revision is a plain commit with an empty label. Its file path is
    // its own file, whereas A's is the symbol library that it shares with B.
    const ws::ItemInfo footprint = info( ID_G );
    EXPECT_EQ( footprint.kind(), ws::DOCUMENT_KIND_FOOTPRINT );
    EXPECT_EQ( footprint.file_path(), TEAM_G );
    EXPECT_EQ( footprint.revision_kind(), ws::REVISION_KIND_COMMIT );
    EXPECT_EQ( footprint.revision_label(), "" );

    // A teammate's later change of A is its revision now, in work.
    const std::string changed = MatePushes(
            TEAM_SYMBOLS, SymbolFile( { "(symbol A (pin 3))", "(symbol B (pin 2))" } ) );
    Git( CopyPath(), { "pull", "-q", "--ff-only" } );
    // Release 1 still exists but no longer holds A's last change. The item therefore moves to the
    // teammate's commit and loses the label, and its state becomes one that is in work.
    const ws::ItemInfo inWork = info( ID_A );
    EXPECT_EQ( inWork.revision_id(), changed );
    EXPECT_EQ( inWork.revision_label(), "" );
    EXPECT_EQ( inWork.revision_kind(), ws::REVISION_KIND_COMMIT );
    EXPECT_EQ( inWork.state().category(), ws::LIFECYCLE_CATEGORY_IN_WORK );

    zvr::GetItemInfoRequest missing;
    missing.set_item_id( TEAM_SYMBOLS + "#Z" );
    const zvr::ZvrResponse none = Call( missing );
    EXPECT_ZVR_CODE( none, NOT_FOUND );
    EXPECT_EQ( none.error().message(), "No member " + TEAM_SYMBOLS + "#Z" );
}


TEST( MEMBER_RELEASE_TEXTS, AnEditIncludesAnotherChangeOnlyWhenMergingItChangesNothing )
{
    // The lines changed below, b and e, have two unchanged lines between them, so changes to both
    // can merge without touching. A conflict arises just where both sides change b.
    const std::string base = "a\nb\nc\nd\ne\n";
    const struct
    {
        std::string name;
        std::string edited;
        std::string other;
        bool        included;
    } cases[] = {
        { "the other side made no change", "a\nB\nc\nd\ne\n", base, true },
        { "the edit is the other side", "a\nB\nc\nd\ne\n", "a\nB\nc\nd\ne\n", true },
        { "the edit holds the other change and one of its own", "a\nB\nc\nd\nE\n",
          "a\nB\nc\nd\ne\n", true },
        { "the other change is elsewhere", "a\nB\nc\nd\ne\n", "a\nb\nc\nd\nE\n", false },
        { "both changed one line differently", "a\nB\nc\nd\ne\n", "a\nX\nc\nd\ne\n", false },
    };

    for( const auto& c : cases )
    {
        SCOPED_TRACE( c.name );
        // An edit includes the other change when a three-way merge would give back the edit
        // itself. With edit "a B c d E" and other "a B c d e" the merge is the edit, so true. With
        // edit "a B c d e" and other "a b c d E" the merge gains E and differs, so false. Two
        // different texts for line b don't merge at all, which is false too.
        EXPECT_EQ( includesChanges( base, c.edited, c.other ), c.included );
    }
}

} // namespace
} // namespace zvr_git_test
