// Release books between two clones of one remote: numbering, which tags
// count as releases, making, publishing and adopting release tags, and the
// one retry of a writer whose number a teammate took first.

#include <barrier>
#include <set>
#include <thread>

#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "tests/zvr_records/records_fixture.h"

namespace zvr_records_test
{
namespace
{

using nlohmann::json;

// Checks release books over clones a and b, whose releases are annotated tags named
// refs/tags/ostrel/, then the namespace, the path and a number. Tests put tags in place through a
// book or with plain git, then compare the book's answers with what git reads from the clones and
// the bare repository. Book() builds a book on one clone, Creator() supplies the step that
// CreateAndPublish runs for each new number, and ForgeTag and PublishByGit play the broken tag and
// the faster teammate. Records name m_commit, so SetUp must have run before a record is made.
class RELEASES : public TWO_CLONES
{
protected:
    void SetUp() override
    {
        TWO_CLONES::SetUp();
        // Read from clone a, but tests also tag this commit in clone b and in a third clone, so it
        // has to be one that the remote served to them all.
        m_commit = ostrel_test::GitOut( a.work, { "rev-parse", "HEAD" } );
    }

    // The namespace is the part of the tag name after "ostrel/": "rel" with path "A/" and number 3
    // stands for refs/tags/ostrel/rel/A/3.
    static ZVR_GIT_RELEASES Book( CLONE& aClone, const std::string& aNamespace = "rel" )
    {
        return ZVR_GIT_RELEASES( aClone.repo, aClone.remote, "origin", aNamespace );
    }

    // The revision_id has to equal the commit the tag points at; a tag whose record names another
    // commit does not count as a release.
    json Record() const { return json{ { "item_id", "lib#R1" }, { "revision_id", m_commit } }; }

    // A creator that takes the next number of the path, after running the
    // hook with that number.
    ZVR_GIT_RELEASES::CREATOR Creator( ZVR_GIT_RELEASES& aBook, const std::string& aPath,
                                       std::function<void( int32_t )> aBefore = {} )
    {
        // The book is held by reference and must outlive the creator; path and hook are copied.
        // The number is asked for anew on each call, so a second call after a fetch moves past a
        // number that a teammate took.
        return [this, &aBook, aPath, aBefore]( ZVR_GIT_RELEASE& aRelease ) {
            const int32_t number = aBook.NextNumber( aPath );

            // The hook runs in the gap between choosing a number and making its tag, which is
            // where a test lets a teammate step in. Calling an empty std::function would throw,
            // hence the check.
            if( aBefore )
                aBefore( number );

            return aBook.CreateTag( aPath, number, m_commit, "Release", "", Record(), "Tagger",
                                    "tagger@example.org", aRelease );
        };
    }

    // An annotated tag written by git mktag into the clone, byte for byte.
    void ForgeTag( const CLONE& aClone, const std::string& aRef, const std::string& aMessage,
                   const std::string& aTarget = "" )
    {
        // Tag name, tagger and time are fixed, so the same message and target give the same tag id
        // under whatever reference. The time, 1700000000, is the one the list test expects back.
        const ostrel_test::COMMAND_RESULT made = ostrel_test::Run(
                { "git", "mktag" }, aClone.work, {},
                "object " + ( aTarget.empty() ? m_commit : aTarget )
                        + "\ntype commit\ntag x\ntagger T <t@example.org> 1700000000 +0000\n\n"
                        + aMessage );
        // Leaves this helper before the first output line is read, as a failed mktag prints no id.
        // It does not end the calling test.
        ASSERT_EQ( made.exitCode, 0 ) << made.err;
        // mktag only writes the object and prints its id; the reference is set separately, so the
        // name in the tag need not match it.
        ostrel_test::Git( aClone.work, { "update-ref", aRef, vegit_test::Lines( made.out )[0] } );
    }

    // A release of that number put on the remote by a teammate's git.
    void PublishByGit( int32_t aNumber, const std::string& aPath )
    {
        const std::string name = "ostrel/rel/" + aPath + std::to_string( aNumber );
        // A second call within one test finds the folder there and git refuses to clone into it.
        // That failure has to be tolerated: the steps below then go on in the clone made before.
        ostrel_test::Git( m_dir.Path(), { "clone", "-q", m_served.bare.string(), "third" }, false );
        ostrel_test::Git( m_dir / "third",
                          { "tag", "-a", "-m", ZvrRecordMessage( "Release", "", Record() ), name,
                            m_commit } );
        ostrel_test::Git( m_dir / "third", { "push", "-q", "origin", "refs/tags/" + name } );
    }

    // Keeps the order of the list, so comparing the numbers also checks the order in which List
    // returned them.
    std::vector<int32_t> Numbers( const std::vector<ZVR_GIT_RELEASE>& aReleases )
    {
        std::vector<int32_t> numbers;

        for( const ZVR_GIT_RELEASE& release : aReleases )
            numbers.push_back( release.number );

        return numbers;
    }

    // A filter for List that turns no record away, for tests where only the tags themselves
    // matter.
    static bool Any( const json&, int32_t ) { return true; }

    std::string m_commit;
};


TEST_F( RELEASES, TheNextNumberFollowsTheLargestNumberOfThePathAlone )
{
    const std::string good = ZvrRecordMessage( "Release", "", Record() );
    ZVR_GIT_RELEASES  book = Book( a );
    EXPECT_EQ( book.NextNumber( "A/" ), 1 );

    for( const char* rest : { "1", "2", "7" } )
        ForgeTag( a, std::string( "refs/tags/ostrel/rel/A/" ) + rest, good );

    // One more than the largest, 7; the gap from 3 to 6 is not filled.
    EXPECT_EQ( book.NextNumber( "A/" ), 8 );

    // Not numbers of this path: a leading zero, ten digits, a deeper name,
    // another path, another namespace.
    for( const char* ref : { "refs/tags/ostrel/rel/A/01", "refs/tags/ostrel/rel/A/1234567890",
                             "refs/tags/ostrel/rel/A/5/2", "refs/tags/ostrel/rel/AB/9",
                             "refs/tags/ostrel/state/A/9" } )
    {
        ForgeTag( a, ref, good );
    }

    EXPECT_EQ( book.NextNumber( "A/" ), 8 );
    // The tag A/5/2 that was ignored for "A/" is number 2 of the path "A/5/", so 3 follows.
    EXPECT_EQ( book.NextNumber( "A/5/" ), 3 );
}


TEST_F( RELEASES, OnlyReleasesCountForTheNextNumberAndTheLastNumberIsNeverPassed )
{
    const std::string path = "refs/tags/ostrel/rel/A/";
    const std::string good = ZvrRecordMessage( "Release", "", Record() );
    // A commit of its own over the same tree, giving a tag target that the record in `good` does
    // not name.
    const std::string other = ostrel_test::GitOut(
            a.work, { "commit-tree", m_commit + "^{tree}", "-m", "another commit" } );
    ZVR_GIT_RELEASES book = Book( a );

    // Tags that are no releases, high up: lightweight, without a record, with
    // a record naming another commit. They neither count nor get collided
    // with: the stray tag at 1 and the remote-tracking copy at 2 are passed.
    ostrel_test::Git( a.work, { "update-ref", path + "999999999", m_commit } );
    ForgeTag( a, path + "999999998", "Release without a record\n" );
    ForgeTag( a, path + "999999997", good, other );
    ostrel_test::Git( a.work, { "update-ref", path + "1", m_commit } );
    ostrel_test::Git( a.work, { "update-ref", "refs/ostrel-remote/origin/rel/A/2", m_commit } );
    // No release counts yet, so the search starts at 1; the stray tag holds 1 and the
    // remote-tracking copy holds 2, which leaves 3.
    EXPECT_EQ( book.NextNumber( "A/" ), 3 );

    ForgeTag( a, path + "5", good );
    EXPECT_EQ( book.NextNumber( "A/" ), 6 );

    // A release at the last number leaves none: no tag is made beyond it.
    ostrel_test::Git( a.work, { "update-ref", "-d", path + "999999999" } );
    ForgeTag( a, path + "999999999", good );
    // NextNumber itself does not fail here: it answers 1000000000, whose ten digits could not be a
    // release number, and the refusal comes when a release is to be made.
    EXPECT_EQ( book.NextNumber( "A/" ), ZVR_LAST_RELEASE_NUMBER + 1 );

    // for-each-ref prints ids along with names, so equal output afterwards means no tag was added,
    // moved or deleted.
    const std::string tagsBefore = ostrel_test::GitOut( a.work, { "for-each-ref", path } );
    std::optional<ZVR_GIT_RELEASE>         release;
    const veapi::workspace::WorkspaceError made =
            book.CreateAndPublish( release, Creator( book, "A/" ) );
    EXPECT_ZVR_CODE( made, INVALID_STATE );
    EXPECT_EQ( made.message(), "The release numbers have reached their ceiling, 999999999" );
    EXPECT_FALSE( release );
    EXPECT_EQ( ostrel_test::GitOut( a.work, { "for-each-ref", path } ), tagsBefore );
    EXPECT_EQ( "", ostrel_test::GitOut( m_served.bare, { "for-each-ref", "refs/tags/" } ) );
}


TEST_F( RELEASES, AListHoldsTheTagsWhoseRecordNamesTheirCommitAndSaysWhichItSkipped )
{
    const std::string path = "refs/tags/ostrel/rel/A/";
    const std::string good = ZvrRecordMessage( "Release", "", Record() );
    const std::string other = ostrel_test::GitOut(
            a.work, { "commit-tree", m_commit + "^{tree}", "-m", "another commit" } );

    ForgeTag( a, path + "1", good );
    // The record names the right commit; it is the filter passed to List below that turns this one
    // away.
    ForgeTag( a, path + "2",
              ZvrRecordMessage( "Release", "",
                                json{ { "revision_id", m_commit }, { "skip", true } } ) );
    ostrel_test::Git( a.work, { "update-ref", path + "3", m_commit } );
    ForgeTag( a, path + "4", "Release without a record\n" );
    ForgeTag( a, path + "5", ZvrRecordMessage( "Release", "", json{ { "revision_id", m_commit } } ),
              other );
    // The revision_id is a JSON number instead of a string, which List has to pass over without
    // failing.
    ForgeTag( a, path + "6", ZvrRecordMessage( "Release", "", json{ { "revision_id", 6 } } ) );
    ForgeTag( a, path + "999999999", good );

    for( const char* rest : { "01", "1234567890", "8/2" } )
        ForgeTag( a, path + rest, good );

    const ZVR_GIT_RELEASES book = Book( a );

    // The skip messages go to stderr while List runs, so the capture has to enclose that call.
    testing::internal::CaptureStderr();
    const std::vector<ZVR_GIT_RELEASE> releases = book.List(
            "A/", []( const json& aRecord, int32_t ) { return !aRecord.contains( "skip" ); } );
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ( Numbers( releases ), ( std::vector<int32_t>{ 1, 999999999 } ) );

    const std::vector<std::string> lines = vegit_test::Lines( said );
    const std::set<std::string>    skipped( lines.begin(), lines.end() );
    // A tag refused by the filter (2) is reported just like a broken one (4, 5, 6). The
    // lightweight tag 3 and the names that are no release numbers are passed over silently.
    const std::set<std::string>    expected = {
           "ostrel-zvr-git: " + path + "2 is not a release, skipped",
           "ostrel-zvr-git: " + path + "4 is not a release, skipped",
           "ostrel-zvr-git: " + path + "5 is not a release, skipped",
           "ostrel-zvr-git: " + path + "6 is not a release, skipped",
    };
    EXPECT_EQ( skipped, expected );
    // The set would hide a message said twice; the line count shows that each was said once.
    EXPECT_EQ( lines.size(), expected.size() );

    ASSERT_FALSE( releases.empty() );
    const ZVR_GIT_RELEASE& first = releases[0];
    EXPECT_EQ( first.refName, path + "1" );
    EXPECT_EQ( first.tagId, ostrel_test::GitOut( a.work, { "rev-parse", path + "1" } ) );
    EXPECT_EQ( first.revisionId, m_commit );
    EXPECT_EQ( first.record, Record() );
    EXPECT_EQ( first.tagger, "T" );
    EXPECT_EQ( first.tagTime, 1700000000 );
    // Nothing was pushed or fetched for this path, so there is no remote copy to agree with the
    // tag or to contradict it.
    EXPECT_FALSE( first.published );
    EXPECT_FALSE( first.conflicting );
}


TEST_F( RELEASES, APathDoesNotSeeTheReleasesOfAPathThatMerelyBeginsLikeIt )
{
    const std::string good = ZvrRecordMessage( "Rev 1 is released", "", Record() );
    ForgeTag( a, "refs/tags/ostrel/state/A/1/1", good );
    ForgeTag( a, "refs/tags/ostrel/state/A/10/1", good );
    ForgeTag( a, "refs/tags/ostrel/state/A/10/2", good );

    const ZVR_GIT_RELEASES book = Book( a, "state" );
    // The path ends in a slash, so "A/1/" is no prefix of "A/10/1"; without it, tags of A/10 would
    // be taken for those of A/1.
    EXPECT_EQ( book.NextNumber( "A/1/" ), 2 );
    EXPECT_EQ( book.NextNumber( "A/10/" ), 3 );

    testing::internal::CaptureStderr();
    EXPECT_EQ( Numbers( book.List( "A/1/", Any ) ), ( std::vector<int32_t>{ 1 } ) );
    // The tags of A/10 are not even reported as skipped.
    EXPECT_EQ( testing::internal::GetCapturedStderr(), "" );
}


TEST_F( RELEASES, ATagIsMadeOnlyUnderAFreeNumber )
{
    ZVR_GIT_RELEASES book = Book( a, "design-rel" );
    ZVR_GIT_RELEASE  made;

    // An empty path puts the number directly under the namespace.
    ASSERT_ZVR_OK( book.CreateTag( "", 1, m_commit, "Baseline 1 of board", "why", Record(),
                                   "Tagger", "tagger@example.org", made ) );
    EXPECT_EQ( made.refName, "refs/tags/ostrel/design-rel/1" );
    EXPECT_EQ( made.number, 1 );
    EXPECT_EQ( made.tagId, ostrel_test::GitOut( a.work, { "rev-parse", made.refName } ) );
    EXPECT_EQ( made.revisionId, m_commit );
    EXPECT_EQ( made.record, Record() );
    // The time comes from the clock, so only its presence can be checked.
    EXPECT_NE( made.tagTime, 0 );
    EXPECT_FALSE( made.published );
    const std::string tagObject =
            ostrel_test::Git( a.work, { "cat-file", "tag", made.refName } ).out;
    // The header of a tag object ends at the first blank line; the two characters skipped are its
    // newlines, and the rest must equal the record message byte for byte.
    EXPECT_EQ( tagObject.substr( tagObject.find( "\n\n" ) + 2 ),
               ZvrRecordMessage( "Baseline 1 of board", "why", Record() ) );

    ZVR_GIT_RELEASE                        again;
    const veapi::workspace::WorkspaceError taken = book.CreateTag(
            "", 1, m_commit, "Other", "", Record(), "Tagger", "tagger@example.org", again );
    EXPECT_ZVR_CODE( taken, CONFLICT );
    EXPECT_EQ( taken.message(), "Release 1 is already taken" );
    // The refused attempt left the first tag as it was.
    EXPECT_EQ( ostrel_test::GitOut( a.work, { "rev-parse", made.refName } ), made.tagId );

    // Forty times "f" is a well-formed id of no existing commit. Number 2 is free, so the failure
    // comes from the target, and no reference may be left behind.
    EXPECT_ZVR_CODE( book.CreateTag( "", 2, std::string( 40, 'f' ), "No such commit", "", Record(),
                                     "Tagger", "tagger@example.org", again ),
                     INTERNAL_ERROR );
    EXPECT_EQ( RefIn( a.work, "refs/tags/ostrel/design-rel/2" ), "" );
}


TEST_F( RELEASES, APublishedReleaseIsAdoptedByTeammatesAndAPrunedOneIsNoLongerPublished )
{
    ZVR_GIT_RELEASES               mine = Book( a );
    std::optional<ZVR_GIT_RELEASE> release;
    ASSERT_ZVR_OK( mine.CreateAndPublish( release, Creator( mine, "R/" ) ) );
    ASSERT_TRUE( release );
    EXPECT_TRUE( release->published );
    // OnRemote answers with the commit behind the tag, while rev-parse below gives the id of the
    // tag object itself; both are checked.
    EXPECT_EQ( OnRemote( "refs/tags/ostrel/rel/R/1" ), m_commit );
    EXPECT_EQ( ostrel_test::GitOut( m_served.bare, { "rev-parse", "refs/tags/ostrel/rel/R/1" } ),
               release->tagId );
    // Publishing also leaves the remote-tracking copy in the publishing clone, with the same tag
    // id.
    EXPECT_EQ( ostrel_test::GitOut( a.work, { "rev-parse", "refs/ostrel-remote/origin/rel/R/1" } ),
               release->tagId );

    // A teammate's fetch adopts it; its own unpublished number 2 is then
    // conflicting once the remote has another 2.
    ZVR_GIT_RELEASES theirs = Book( b );
    ZVR_GIT_RELEASE  own;
    ASSERT_ZVR_OK( theirs.FetchOne() );
    ASSERT_ZVR_OK( theirs.CreateTag( "R/", 2, m_commit, "Mine", "", Record(), "Tagger",
                                     "tagger@example.org", own ) );
    std::optional<ZVR_GIT_RELEASE> second;
    // Clone a knows only number 1, since the teammate's 2 was never pushed, so it takes 2 as well.
    ASSERT_ZVR_OK( mine.CreateAndPublish( second, Creator( mine, "R/" ) ) );
    ASSERT_ZVR_OK( theirs.FetchOne() );

    std::vector<ZVR_GIT_RELEASE> listed = theirs.List( "R/", Any );
    ASSERT_EQ( Numbers( listed ), ( std::vector<int32_t>{ 1, 2 } ) );
    EXPECT_EQ( listed[0].tagId, release->tagId );
    EXPECT_TRUE( listed[0].published );
    // The fetch adopts tags for free numbers but does not overwrite the clone's own 2; that tag
    // differs from the remote's copy and is therefore conflicting.
    EXPECT_EQ( listed[1].tagId, own.tagId );
    EXPECT_TRUE( listed[1].conflicting );
    EXPECT_FALSE( listed[1].published );

    // Gone from the remote: the fetch prunes its copy.
    ostrel_test::Git( m_served.bare, { "update-ref", "-d", "refs/tags/ostrel/rel/R/1" } );
    ASSERT_ZVR_OK( theirs.FetchOne() );
    listed = theirs.List( "R/", Any );
    ASSERT_EQ( Numbers( listed ), ( std::vector<int32_t>{ 1, 2 } ) );
    // The adopted tag stays in the clone, but with no remote copy left it is neither published nor
    // conflicting.
    EXPECT_FALSE( listed[0].published );
    EXPECT_FALSE( listed[0].conflicting );

    // With no books to fetch for, the answer is OK.
    EXPECT_ZVR_OK( ZVR_GIT_RELEASES::Fetch( {} ) );
}


TEST_F( RELEASES, ANumberTakenOnTheRemoteIsWithdrawnAndTheNextOneIsPublished )
{
    PublishByGit( 1, "R/" );

    // Made before this clone knew of the teammate's release.
    ZVR_GIT_RELEASES book = Book( b );
    ZVR_GIT_RELEASE  stale;
    // CreateTag looks only at what the clone holds, and b has not fetched, so number 1 still seems
    // free.
    ASSERT_ZVR_OK( book.CreateTag( "R/", 1, m_commit, "Release", "", Record(), "Tagger",
                                   "tagger@example.org", stale ) );

    bool taken = false;
    EXPECT_NE( book.Publish( stale, taken ).code(), veapi::workspace::OK );
    EXPECT_TRUE( taken );
    // Publish alone reports the number as taken and keeps the local tag; withdrawing it is left to
    // CreateAndPublish.
    EXPECT_EQ( ostrel_test::GitOut( b.work, { "rev-parse", stale.refName } ), stale.tagId );

    // Handed in unpublished, it is published without the creator.
    std::optional<ZVR_GIT_RELEASE> release = stale;
    int                            created = 0;
    ASSERT_ZVR_OK( book.CreateAndPublish( release,
                                          Creator( book, "R/", [&]( int32_t ) { ++created; } ) ) );
    // The push of the handed-in tag 1 is refused, that tag is withdrawn, and only then does the
    // creator run, once, with number 2.
    EXPECT_EQ( created, 1 );
    ASSERT_TRUE( release );
    EXPECT_EQ( release->number, 2 );
    EXPECT_EQ( ostrel_test::GitOut( m_served.bare, { "rev-parse", "refs/tags/ostrel/rel/R/2" } ),
               release->tagId );

    // Its own tag 1 is gone; the teammate's stands in its place.
    EXPECT_EQ( ostrel_test::GitOut( b.work, { "rev-parse", stale.refName } ),
               ostrel_test::GitOut( m_served.bare, { "rev-parse", stale.refName } ) );
    // Shows that the equality above comes from adopting the teammate's tag, not from two tags that
    // happen to have one id.
    EXPECT_NE( ostrel_test::GitOut( b.work, { "rev-parse", stale.refName } ), stale.tagId );

    // Published already: nothing more happens, not even a push.
    ostrel_test::CutPushes( b.work );
    ASSERT_ZVR_OK( book.CreateAndPublish( release,
                                          Creator( book, "R/", [&]( int32_t ) { ++created; } ) ) );
    EXPECT_EQ( created, 1 );
}


TEST_F( RELEASES, ANumberTakenTwiceAnswersTheSecondPushAndLeavesNoTagOfEitherAttempt )
{
    ZVR_GIT_RELEASES               book = Book( b );
    std::optional<ZVR_GIT_RELEASE> release;
    std::vector<int32_t>           tried;

    // A teammate publishes each number just before this clone makes it.
    const veapi::workspace::WorkspaceError error =
            book.CreateAndPublish( release, Creator( book, "R/", [&]( int32_t aNumber ) {
                                       tried.push_back( aNumber );
                                       // By now NextNumber has answered but the tag is not made.
                                       // The clone does not see the teammate's release, so
                                       // CreateTag succeeds and the push is what fails.
                                       PublishByGit( aNumber, "R/" );
                                   } ) );

    EXPECT_NE( error.code(), veapi::workspace::OK );
    // Number 1 is refused, the fetch in between makes 2 the next one, and that is refused too;
    // there is no third attempt with 3.
    EXPECT_EQ( tried, ( std::vector<int32_t>{ 1, 2 } ) );
    EXPECT_FALSE( release );

    // Tag 1 is the teammate's, adopted by the fetch in between; of 2 none
    // is left.
    EXPECT_EQ( ostrel_test::GitOut( b.work, { "rev-parse", "refs/tags/ostrel/rel/R/1" } ),
               ostrel_test::GitOut( m_served.bare, { "rev-parse", "refs/tags/ostrel/rel/R/1" } ) );
    // No fetch follows the second refusal, so the teammate's 2 is not adopted here either.
    EXPECT_EQ( RefIn( b.work, "refs/tags/ostrel/rel/R/2" ), "" );
}


TEST_F( RELEASES, TwoClonesPublishingOnOnePathAtOnceGetTwoNumbers )
{
    for( int round = 0; round < 5; ++round )
    {
        SCOPED_TRACE( "round " + std::to_string( round ) );
        // A fresh path each round starts the numbering at 1 again, so the checks below hold for
        // every round.
        const std::string path = "item" + std::to_string( round ) + "/";

        // Each thread uses only the book, release and result at its own index, so these arrays
        // need no lock.
        ZVR_GIT_RELEASES                 books[2] = { Book( a ), Book( b ) };
        std::optional<ZVR_GIT_RELEASE>   releases[2];
        veapi::workspace::WorkspaceError results[2];
        std::barrier                     fetched( 2 );
        std::vector<std::thread>         threads;

        for( int i = 0; i < 2; ++i )
        {
            // The index is captured by value because the loop changes it while the threads run.
            threads.emplace_back( [&, i] {
                results[i] = books[i].FetchOne();
                // Both know the same releases, so both start with one number.
                fetched.arrive_and_wait();

                // The fetch result is looked at only after the barrier: a thread that left early
                // on a failed fetch would keep the other waiting forever.
                if( results[i].code() == veapi::workspace::OK )
                    results[i] =
                            books[i].CreateAndPublish( releases[i], Creator( books[i], path ) );
            } );
        }

        // Both threads must be joined before the assertions, since a failing ASSERT returns at
        // once and destroying a thread still joinable ends the program.
        for( std::thread& thread : threads )
            thread.join();

        ASSERT_ZVR_OK( results[0] );
        ASSERT_ZVR_OK( results[1] );
        ASSERT_TRUE( releases[0] && releases[1] );

        // If clone a did not get number 1, clone b is taken as the winner; the two checks below
        // then fail if both got the same number or one was skipped.
        const int winner = releases[0]->number == 1 ? 0 : 1;
        const int loser = 1 - winner;
        EXPECT_EQ( releases[winner]->number, 1 );
        EXPECT_EQ( releases[loser]->number, 2 );

        const std::string one = "refs/tags/ostrel/rel/" + path + "1";
        const std::string two = "refs/tags/ostrel/rel/" + path + "2";
        EXPECT_EQ( ostrel_test::GitOut( m_served.bare, { "rev-parse", one } ),
                   releases[winner]->tagId );
        EXPECT_EQ( ostrel_test::GitOut( m_served.bare, { "rev-parse", two } ),
                   releases[loser]->tagId );

        // The loser's own first tag was withdrawn for the winner's.
        CLONE& loserClone = loser == 0 ? a : b;
        EXPECT_EQ( ostrel_test::GitOut( loserClone.work, { "rev-parse", one } ),
                   releases[winner]->tagId );
    }
}

} // namespace
} // namespace zvr_records_test
