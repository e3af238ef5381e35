// The history primitives over histories with merges, renames, deletions and
// mode-only changes, judged by `git log`, `git rev-list`, `git merge-base`
// and `git diff`.

#include <algorithm>
#include <sstream>

#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/history_builder.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using CHANGE = HISTORY_BUILDER::CHANGE;

namespace
{

std::vector<std::string> sorted( std::vector<std::string> aList )
{
    std::sort( aList.begin(), aList.end() );
    return aList;
}


std::vector<std::string> ids( const std::vector<VEGIT_PATH_COMMIT>& aCommits )
{
    std::vector<std::string> out;

    for( const VEGIT_PATH_COMMIT& commit : aCommits )
        out.push_back( commit.id );

    return out;
}

} // namespace


// main: C1 root, C2..C6 on main, side branched at C3 with S1 and S2, M7
// merging side into main, C8 on top. Every commit has a time of its own.
class HISTORY_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureLibgit2();
        m_path = m_dir / "repo";
        ostrel_test::MakeRepo( m_path, {}, false );

        HISTORY_BUILDER h;
        h.Commit( "C1", "main", 1000,
                  { HISTORY_BUILDER::Write( "a.txt", "a1\n" ),
                    HISTORY_BUILDER::Write( "dir/b.txt", "b1\n" ),
                    HISTORY_BUILDER::Write( "dir/sub/c.txt", "c1\n" ),
                    HISTORY_BUILDER::Write( "keep.txt", "keep\n" ),
                    HISTORY_BUILDER::Write( "gone.txt", "gone\n" ),
                    HISTORY_BUILDER::Write( "mode.sh", "echo\n" ),
                    HISTORY_BUILDER::Write( "old.txt", "moved\n" ),
                    HISTORY_BUILDER::Write( "dir-x", "sorts before dir/ in bytes\n" ) } );
        h.Commit( "C2", "main", 1010, { HISTORY_BUILDER::Write( "a.txt", "a2\n" ) } );
        h.Commit( "C3", "main", 1020, { HISTORY_BUILDER::Write( "dir/b.txt", "b3\n" ) } );
        h.Commit( "S1", "side", 1030, { HISTORY_BUILDER::Write( "dir/sub/c.txt", "c-side\n" ) },
                  { "C3" } );
        h.Commit( "C4", "main", 1040, { HISTORY_BUILDER::Remove( "gone.txt" ) } );
        h.Commit( "S2", "side", 1050, { HISTORY_BUILDER::Write( "side.txt", "side\n" ) } );
        h.Commit( "C5", "main", 1060, { HISTORY_BUILDER::Write( "mode.sh", "echo\n", "100755" ) } );
        h.Commit( "C6", "main", 1070, { HISTORY_BUILDER::Rename( "old.txt", "new.txt" ) } );
        h.Commit( "M7", "main", 1080,
                  { HISTORY_BUILDER::Write( "dir/sub/c.txt", "c-side\n" ),
                    HISTORY_BUILDER::Write( "side.txt", "side\n" ) },
                  { "C6", "S2" } );
        h.Commit( "C8", "main", 1090, { HISTORY_BUILDER::Write( "a.txt", "a8\n" ) } );
        h.Commit( "U1", "unrelated", 1100, { HISTORY_BUILDER::Write( "u.txt", "u\n" ) } );
        m_ids = h.Import( m_path );
        Git( m_path, { "reset", "-q", "--hard", "main" } );

        m_repo = OpenRepo( m_path );
        ASSERT_NE( nullptr, m_repo );
    }

    void TearDown() override { git_repository_free( m_repo ); }

    std::string gitLastChange( const std::string& aPath )
    {
        return GitOut( m_path, { "log", "-1", "--format=%H", "--", aPath } );
    }

    // A search with a memo answers every path as one without, and that is
    // what git log answers.
    void expectTheSameAsGit( const std::map<std::string, VEGIT_PATH_COMMIT>& aPlain,
                             const std::map<std::string, VEGIT_PATH_COMMIT>& aWithMemo )
    {
        ASSERT_EQ( aPlain.size(), aWithMemo.size() );

        for( const auto& [path, commit] : aPlain )
        {
            SCOPED_TRACE( path );
            ASSERT_EQ( 1u, aWithMemo.count( path ) );
            const VEGIT_PATH_COMMIT& other = aWithMemo.at( path );
            EXPECT_EQ( gitLastChange( path.empty() ? "." : path ), commit.id );
            EXPECT_EQ( commit.id, other.id );
            EXPECT_EQ( commit.parentIds, other.parentIds );
            EXPECT_EQ( commit.authorName, other.authorName );
            EXPECT_EQ( commit.time, other.time );
            EXPECT_EQ( commit.summary, other.summary );
        }
    }

    const std::string& id( const std::string& aName ) { return m_ids.at( aName ); }

    ostrel_test::TEMP_DIR              m_dir;
    fs::path                           m_path;
    git_repository*                    m_repo = nullptr;
    LIBGIT_BACKEND                     m_backend;
    std::map<std::string, std::string> m_ids;
};


TEST_F( HISTORY_TEST, LastChangesAnswersWhatGitLogAnswersForEachPath )
{
    // Where git's answer is not obvious from the names, the expected commit
    // is named too, so a fixture that stops making the point fails loudly.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "a.txt", "C8" },         // changed in HEAD
        { "dir/b.txt", "C3" },     // before the side branch, reached through the merge
        { "dir/sub/c.txt", "S1" }, // the merge takes it from its second parent
        { "dir", "S1" },           // a folder changes with anything below it
        { "dir/sub", "S1" },       //
        { "gone.txt", "C4" },      // the deleting commit
        { "mode.sh", "C5" },       // a mode-only change
        { "keep.txt", "C1" },      // only in the root commit
        { "old.txt", "C6" },       // renamed away
        { "new.txt", "C6" },       // renamed here
        { "side.txt", "S2" },      // added on the merged branch
        { "dir-x", "C1" },         // sorts between "dir" and "dir/..." in bytes
        { "never.txt", "" },       // never existed
        { "dir/never/deeper.txt", "" },
    };

    std::vector<std::string> paths;

    for( const auto& [path, name] : cases )
        paths.push_back( path );

    paths.push_back( "a.txt" ); // asked twice, answered once

    const std::map<std::string, VEGIT_PATH_COMMIT> found =
            m_backend.LastChanges( m_repo, paths, nullptr );

    for( const auto& [path, name] : cases )
    {
        SCOPED_TRACE( path );
        const std::string judged = gitLastChange( path );
        EXPECT_EQ( name.empty() ? "" : id( name ), judged ) << "the fixture changed";

        auto it = found.find( path );

        if( judged.empty() )
        {
            EXPECT_EQ( found.end(), it );
            continue;
        }

        ASSERT_NE( found.end(), it );
        EXPECT_EQ( judged, it->second.id );
    }

    EXPECT_EQ( cases.size() - 2, found.size() );

    const VEGIT_PATH_COMMIT& merge = found.at( "side.txt" );
    EXPECT_EQ( std::vector<std::string>{ id( "S1" ) }, merge.parentIds );
    EXPECT_EQ( "S2", merge.summary );
    EXPECT_EQ( "Hist Tester", merge.authorName );
    EXPECT_EQ( 1050, merge.time );
}


TEST_F( HISTORY_TEST, LastChangesOfTheEmptyPathIsTheNewestCommitThatChangedTheTree )
{
    const std::map<std::string, VEGIT_PATH_COMMIT> found =
            m_backend.LastChanges( m_repo, { "" }, nullptr );

    ASSERT_EQ( 1u, found.count( "" ) );
    EXPECT_EQ( id( "C8" ), found.at( "" ).id );

    // An empty commit on top does not change the tree: it is passed over.
    Git( m_path, { "commit", "-q", "--allow-empty", "-m", "empty" } );
    EXPECT_EQ( id( "C8" ), m_backend.LastChanges( m_repo, { "", "a.txt" }, nullptr ).at( "" ).id );
}


TEST_F( HISTORY_TEST, LastChangesAndPathHistoryAnswerNothingWhenCancelledAtOnceOrWithoutHistory )
{
    auto always = [] { return true; };

    EXPECT_TRUE( m_backend.LastChanges( m_repo, { "a.txt", "keep.txt" }, always ).empty() );
    EXPECT_TRUE( m_backend.PathHistory( m_repo, "a.txt", always ).empty() );

    EXPECT_TRUE( m_backend.LastChanges( nullptr, { "a.txt" }, nullptr ).empty() );
    EXPECT_TRUE( m_backend.PathHistory( nullptr, "a.txt", nullptr ).empty() );

    ostrel_test::TEMP_DIR fresh;
    ostrel_test::MakeRepo( fresh.Path(), {}, false );
    git_repository* unborn = OpenRepo( fresh.Path() );
    EXPECT_TRUE( m_backend.LastChanges( unborn, { "a.txt" }, nullptr ).empty() );
    EXPECT_TRUE( m_backend.PathHistory( unborn, "a.txt", nullptr ).empty() );
    git_repository_free( unborn );
}


TEST_F( HISTORY_TEST, LastChangesCancelledPartwayKeepsOnlyExactAnswers )
{
    const std::map<std::string, VEGIT_PATH_COMMIT> full =
            m_backend.LastChanges( m_repo, { "a.txt", "dir/b.txt", "keep.txt" }, nullptr );

    for( int allowed = 0; allowed < 12; ++allowed )
    {
        SCOPED_TRACE( allowed );
        int  calls = 0;
        auto cancel = [&] { return ++calls > allowed; };

        const std::map<std::string, VEGIT_PATH_COMMIT> partial =
                m_backend.LastChanges( m_repo, { "a.txt", "dir/b.txt", "keep.txt" }, cancel );

        for( const auto& [path, commit] : partial )
            EXPECT_EQ( full.at( path ).id, commit.id ) << path;
    }
}


// One memo follows HEAD forwards, backwards, across the merge from either
// side and to an unrelated history, with searches stopped partway between:
// every answer stays the one a search without memo gives, field by field.
TEST_F( HISTORY_TEST, LastChangesWithAMemoAnswerAsWithoutOneWhereverHeadMoves )
{
    const std::vector<std::string> paths = { "a.txt",    "dir/b.txt", "dir/sub/c.txt", "dir",
                                             "gone.txt", "mode.sh",   "keep.txt",      "new.txt",
                                             "old.txt",  "side.txt",  "u.txt",         "never.txt",
                                             "" };
    const std::vector<std::string> heads = { "C8", "C8", "C3", "C6", "M7", "S2", "C4",
                                             "M7", "U1", "C8", "C1", "S1", "C8" };

    VEGIT::LAST_CHANGE_MEMO memo;

    for( size_t step = 0; step < heads.size(); ++step )
    {
        SCOPED_TRACE( "step " + std::to_string( step ) + " at " + heads[step] );
        Git( m_path, { "reset", "-q", "--hard", id( heads[step] ) } );

        // Every other step is stopped after a few commits first, which must
        // leave nothing inexact in the memo.
        if( step % 2 == 1 )
        {
            int calls = 0;
            (void)m_backend.LastChanges(
                    m_repo, paths, [&] { return ++calls > 2; }, &memo );
        }

        const std::map<std::string, VEGIT_PATH_COMMIT> plain =
                m_backend.LastChanges( m_repo, paths, nullptr );
        const std::map<std::string, VEGIT_PATH_COMMIT> remembered =
                m_backend.LastChanges( m_repo, paths, nullptr, &memo );

        expectTheSameAsGit( plain, remembered );
    }
}


// A path whose line of commits reaches the commit the memo knows it at is
// answered there: the search from C8 after one from C6 visits C8, M7 and C6
// only, where keep.txt alone would take it down to the root.
TEST_F( HISTORY_TEST, LastChangesWithAMemoWalkOnlyTheCommitsMadeSince )
{
    const std::vector<std::string> paths = { "a.txt", "keep.txt", "mode.sh" };
    VEGIT::LAST_CHANGE_MEMO        memo;

    Git( m_path, { "reset", "-q", "--hard", id( "C6" ) } );
    (void)m_backend.LastChanges( m_repo, paths, nullptr, &memo );
    Git( m_path, { "reset", "-q", "--hard", id( "C8" ) } );

    int        calls = 0;
    const auto threeVisits = [&] { return ++calls > 3; };

    const std::map<std::string, VEGIT_PATH_COMMIT> found =
            m_backend.LastChanges( m_repo, paths, threeVisits, &memo );
    EXPECT_EQ( id( "C8" ), found.count( "a.txt" ) ? found.at( "a.txt" ).id : "" );
    EXPECT_EQ( id( "C1" ), found.count( "keep.txt" ) ? found.at( "keep.txt" ).id : "" );
    EXPECT_EQ( id( "C5" ), found.count( "mode.sh" ) ? found.at( "mode.sh" ).id : "" );

    // Without the memo the same three visits do not reach the root.
    calls = 0;
    EXPECT_EQ( 0u, m_backend.LastChanges( m_repo, paths, threeVisits ).count( "keep.txt" ) );
}


// The answers in the paths' own order, null where a path has none, the
// same as LastChanges's; asked again at the same HEAD with a memo, they come
// from it alone, even with a cancel check that stops any walk at once.
TEST_F( HISTORY_TEST, LastChangesInOrderAnswerInPlaceAndFromTheMemoAtTheSameHead )
{
    const std::vector<std::string> paths = { "side.txt", "a.txt", "never.txt", "dir",
                                             "",         "a.txt", "keep.txt" };
    const std::map<std::string, VEGIT_PATH_COMMIT> mapped =
            m_backend.LastChanges( m_repo, paths, nullptr );
    const auto              stopAtOnce = [] { return true; };
    VEGIT::LAST_CHANGE_MEMO memo;

    const auto plain = m_backend.LastChangesInOrder( m_repo, paths, nullptr );
    const auto first = m_backend.LastChangesInOrder( m_repo, paths, nullptr, &memo );
    const auto again = m_backend.LastChangesInOrder( m_repo, paths, stopAtOnce, &memo );

    for( const auto* answers : { &plain, &first, &again } )
    {
        ASSERT_EQ( paths.size(), answers->size() );

        for( size_t i = 0; i < paths.size(); ++i )
        {
            SCOPED_TRACE( paths[i] );
            const auto found = mapped.find( paths[i] );
            ASSERT_EQ( found != mapped.end(), ( *answers )[i] != nullptr );

            if( ( *answers )[i] )
            {
                EXPECT_EQ( found->second.id, ( *answers )[i]->id );
            }
        }
    }

    EXPECT_EQ( nullptr, plain[2] );
    EXPECT_EQ( id( "C8" ), plain[5]->id );

    // After a new commit the memo no longer answers for HEAD by itself.
    Git( m_path, { "reset", "-q", "--hard", id( "C6" ) } );
    const auto moved = m_backend.LastChangesInOrder( m_repo, paths, stopAtOnce, &memo );
    EXPECT_TRUE( std::all_of( moved.begin(), moved.end(), []( const auto& a ) { return !a; } ) );
}


// Answers kept again for paths the memo knows take no room from the others:
// a full memo asked again about some of its paths forgets none of the rest.
TEST_F( HISTORY_TEST, AFullMemoAskedAgainAboutItsOwnPathsKeepsTheOthers )
{
    VEGIT::LAST_CHANGE_MEMO memo( 4 );
    (void)m_backend.LastChanges( m_repo, { "a.txt", "keep.txt" }, nullptr, &memo );
    (void)m_backend.LastChanges( m_repo, { "mode.sh", "dir" }, nullptr, &memo );
    ASSERT_EQ( 4u, memo.Size() );

    Git( m_path, { "reset", "-q", "--hard", id( "C6" ) } );
    (void)m_backend.LastChanges( m_repo, { "mode.sh", "dir" }, nullptr, &memo );

    EXPECT_EQ( 4u, memo.Size() );
    const auto known = memo.Recall( { "a.txt", "keep.txt" } );
    EXPECT_TRUE( known[0] && known[1] );
}


// A memo taken back from its bytes, as a later run of the program takes it
// from its file, answers as the one that wrote them: the search from C8
// after one from C6 still visits three commits only. Bytes cut short
// anywhere, with any byte changed or with more after them are refused and
// leave the memo empty.
TEST_F( HISTORY_TEST, AMemoTakenBackFromItsBytesAnswersAsTheOneThatWroteThem )
{
    const std::vector<std::string> paths = { "a.txt", "keep.txt", "mode.sh", "never.txt", "" };
    VEGIT::LAST_CHANGE_MEMO        written;

    Git( m_path, { "reset", "-q", "--hard", id( "C6" ) } );
    (void)m_backend.LastChanges( m_repo, paths, nullptr, &written );
    const std::string bytes = written.Serialize();

    for( size_t cut = 0; cut < bytes.size(); ++cut )
    {
        VEGIT::LAST_CHANGE_MEMO refused;
        EXPECT_FALSE( refused.Restore( std::string_view( bytes ).substr( 0, cut ) ) ) << cut;
        EXPECT_EQ( 0u, refused.Size() );
    }

    for( size_t at = 0; at < bytes.size(); ++at )
    {
        std::string damaged = bytes;
        damaged[at] ^= 0x01;
        VEGIT::LAST_CHANGE_MEMO refused;
        EXPECT_FALSE( refused.Restore( damaged ) ) << at;
        EXPECT_EQ( 0u, refused.Size() );
    }

    VEGIT::LAST_CHANGE_MEMO longer;
    EXPECT_FALSE( longer.Restore( bytes + "x" ) );

    VEGIT::LAST_CHANGE_MEMO taken;
    ASSERT_TRUE( taken.Restore( bytes ) );
    EXPECT_EQ( written.Size(), taken.Size() );

    Git( m_path, { "reset", "-q", "--hard", id( "C8" ) } );
    int                                            calls = 0;
    const std::map<std::string, VEGIT_PATH_COMMIT> found = m_backend.LastChanges(
            m_repo, paths, [&] { return ++calls > 3; }, &taken );
    const std::map<std::string, VEGIT_PATH_COMMIT> plain =
            m_backend.LastChanges( m_repo, paths, nullptr );

    expectTheSameAsGit( plain, found );
}


// Both parents of the merge have the same commit time: the one with the
// greater raw id is visited first, which a cancellation right after that
// visit shows.
TEST( HISTORY_TIES, LastChangesVisitsCommitsOfEqualTimeGreaterIdFirst )
{
    EnsureLibgit2();
    ostrel_test::TEMP_DIR dir;
    ostrel_test::MakeRepo( dir.Path(), {}, false );

    HISTORY_BUILDER h;
    h.Commit( "B", "main", 1000,
              { HISTORY_BUILDER::Write( "x", "x0\n" ), HISTORY_BUILDER::Write( "y", "y0\n" ) } );
    h.Commit( "P1", "one", 2000, { HISTORY_BUILDER::Write( "x", "x1\n" ) }, { "B" } );
    h.Commit( "P2", "two", 2000, { HISTORY_BUILDER::Write( "y", "y2\n" ) }, { "B" } );
    h.Commit( "M", "main", 3000,
              { HISTORY_BUILDER::Write( "x", "x1\n" ), HISTORY_BUILDER::Write( "y", "y2\n" ) },
              { "P1", "P2" } );
    const std::map<std::string, std::string> ids = h.Import( dir.Path() );

    git_repository* repo = OpenRepo( dir.Path() );
    LIBGIT_BACKEND  backend;

    // M is popped first, then one parent; the third look at the check stops.
    int        calls = 0;
    const auto found = backend.LastChanges( repo, { "x", "y" }, [&] { return ++calls > 2; } );

    git_oid p1, p2;
    git_oid_fromstr( &p1, ids.at( "P1" ).c_str() );
    git_oid_fromstr( &p2, ids.at( "P2" ).c_str() );
    const bool        p1First = git_oid_cmp( &p1, &p2 ) > 0;
    const std::string answered = p1First ? "x" : "y";

    ASSERT_EQ( 1u, found.size() );
    ASSERT_EQ( 1u, found.count( answered ) );
    EXPECT_EQ( ids.at( p1First ? "P1" : "P2" ), found.at( answered ).id );

    const auto full = backend.LastChanges( repo, { "x", "y" }, nullptr );
    EXPECT_EQ( ids.at( "P1" ), full.at( "x" ).id );
    EXPECT_EQ( ids.at( "P2" ), full.at( "y" ).id );
    git_repository_free( repo );
}


TEST_F( HISTORY_TEST, PathHistoryListsWhatGitLogListsForEachPath )
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        { "a.txt", { "C8", "C2", "C1" } },
        { "keep.txt", { "C1" } },      // root-only
        { "mode.sh", { "C5", "C1" } }, // mode-only change
        { "dir/sub/c.txt", { "S1", "C1" } },
        { "dir", { "S1", "C3", "C1" } },
        { "gone.txt", { "C4", "C1" } },
        { "new.txt", { "C6" } },
        { "never.txt", {} },
    };

    for( const auto& [path, names] : cases )
    {
        SCOPED_TRACE( path );
        std::vector<std::string> expected;

        for( const std::string& name : names )
            expected.push_back( id( name ) );

        EXPECT_EQ( expected, Lines( Git( m_path, { "log", "--format=%H", "--", path } ).out ) )
                << "the fixture changed";
        EXPECT_EQ( expected, ids( m_backend.PathHistory( m_repo, path, nullptr ) ) );
    }
}


TEST_F( HISTORY_TEST, WalkCommitsGoesInDateOrderAndStopsWhereAsked )
{
    struct CASE
    {
        const char* name;
        std::string ref;
        std::string hidden;
        int         stopAfter; // -1: never
        int         code;
        std::string judge; // rev-list arguments after --date-order, "" for none
    };

    const std::vector<CASE> cases = {
        { "whole history", "refs/heads/main", "", -1, 0, "main" },
        { "hidden ancestors", "refs/heads/main", id( "C3" ), -1, 0, "main ^" + id( "C3" ) },
        { "hidden by prefix", "refs/heads/main", id( "C5" ).substr( 0, 8 ), -1, 0,
          "main ^" + id( "C5" ) },
        { "hidden tip", "refs/heads/main", id( "C8" ), -1, 0, "" },
        { "stopped at once", "refs/heads/main", "", 1, GIT_EUSER, "main -1" },
        { "missing branch", "refs/heads/missing", "", -1, GIT_ENOTFOUND, "" },
        { "missing hidden", "refs/heads/main", std::string( 40, 'e' ), -1, GIT_ENOTFOUND, "" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        std::vector<std::string> visited;

        const int rc = m_backend.WalkCommits( m_repo, c.ref, c.hidden,
                                              [&]( const VEGIT_COMMIT_RECORD& aCommit ) {
                                                  visited.push_back( aCommit.id );
                                                  return int( visited.size() ) != c.stopAfter;
                                              } );
        EXPECT_GIT_RESULT( rc, c.code );

        std::vector<std::string> args = { "rev-list", "--date-order" };
        std::istringstream       judge( c.judge );

        for( std::string word; judge >> word; )
            args.push_back( word );

        EXPECT_EQ( c.judge.empty() ? std::vector<std::string>() : Lines( Git( m_path, args ).out ),
                   visited );
    }

    EXPECT_GIT_RESULT( m_backend.WalkCommits( nullptr, "refs/heads/main", "",
                                              []( const VEGIT_COMMIT_RECORD& ) { return true; } ),
                       GIT_EINVALIDSPEC );
}


TEST_F( HISTORY_TEST, ReadCommitAnswersTheCommitAsGitShowsIt )
{
    const std::optional<VEGIT_COMMIT_RECORD> merge = m_backend.ReadCommit( m_repo, id( "M7" ) );
    ASSERT_TRUE( merge );
    EXPECT_EQ( id( "M7" ), merge->id );
    EXPECT_EQ( ( std::vector<std::string>{ id( "C6" ), id( "S2" ) } ), merge->parentIds );
    EXPECT_EQ( "Hist Tester", merge->authorName );
    EXPECT_EQ( "hist@example.invalid", merge->authorEmail );
    EXPECT_EQ( 1080, merge->time );
    EXPECT_EQ( "M7", merge->message ) << "fast-import stores the message without a newline";

    const std::optional<VEGIT_COMMIT_RECORD> root = m_backend.ReadCommit( m_repo, id( "C1" ) );
    ASSERT_TRUE( root );
    EXPECT_TRUE( root->parentIds.empty() );

    EXPECT_FALSE( m_backend.ReadCommit( m_repo, std::string( 40, 'e' ) ) );
    EXPECT_FALSE( m_backend.ReadCommit( nullptr, id( "C1" ) ) );
}


TEST_F( HISTORY_TEST, MergeBaseAndIsDescendantAgreeWithGit )
{
    struct CASE
    {
        std::string first, second;
    };

    for( const CASE& c :
         std::vector<CASE>{ { "C8", "S2" }, { "C6", "S1" }, { "C2", "C8" }, { "S2", "S2" } } )
    {
        SCOPED_TRACE( c.first + " " + c.second );
        EXPECT_EQ( GitOut( m_path, { "merge-base", id( c.first ), id( c.second ) } ),
                   m_backend.MergeBase( m_repo, id( c.first ), id( c.second ) ).value_or( "" ) );
    }

    EXPECT_FALSE( m_backend.MergeBase( m_repo, id( "C8" ), id( "U1" ) ) ) << "no shared history";
    EXPECT_FALSE( m_backend.MergeBase( m_repo, id( "C8" ), std::string( 40, 'e' ) ) );

    struct DESCENT
    {
        std::string         commit, ancestor;
        std::optional<bool> expected;
    };

    for( const DESCENT& c : std::vector<DESCENT>{ { "C2", "C1", true },
                                                  { "C1", "C2", false },
                                                  { "C8", "S1", true },
                                                  { "C8", "C8", false },
                                                  { "U1", "C1", false } } )
    {
        SCOPED_TRACE( c.commit + " of " + c.ancestor );
        EXPECT_EQ( c.expected, m_backend.IsDescendant( m_repo, id( c.commit ), id( c.ancestor ) ) );
    }

    EXPECT_FALSE( m_backend.IsDescendant( m_repo, id( "C8" ), std::string( 40, 'e' ) ) );
}


TEST_F( HISTORY_TEST, ChangedPathsAgreeWithGitDiffWithoutRenames )
{
    struct CASE
    {
        std::string from, to;
    };

    for( const CASE& c :
         std::vector<CASE>{ { "C1", "C8" }, { "C5", "C6" }, { "C8", "C1" }, { "C3", "M7" } } )
    {
        SCOPED_TRACE( c.from + ".." + c.to );
        const std::vector<std::string> judged = sorted( Lines(
                Git( m_path, { "diff", "--no-renames", "--name-only", id( c.from ), id( c.to ) } )
                        .out ) );
        EXPECT_EQ( judged, m_backend.ChangedPaths( m_repo, id( c.from ), id( c.to ) ) );
    }

    // A rename lists both paths.
    EXPECT_EQ( ( std::vector<std::string>{ "new.txt", "old.txt" } ),
               m_backend.ChangedPaths( m_repo, id( "C5" ), id( "C6" ) ) );

    // Against the index: nothing staged, then a staged change and a staged
    // deletion.
    const std::optional<std::vector<std::string>> clean =
            m_backend.ChangedPaths( m_repo, id( "C8" ), "" );
    ASSERT_TRUE( clean );
    EXPECT_TRUE( clean->empty() );

    ostrel_test::WriteFile( m_path / "a.txt", "staged\n" );
    Git( m_path, { "add", "a.txt" } );
    Git( m_path, { "rm", "-q", "--cached", "keep.txt" } );
    EXPECT_EQ( sorted( Lines( Git( m_path, { "diff", "--cached", "--no-renames", "--name-only",
                                             id( "C8" ) } )
                                      .out ) ),
               m_backend.ChangedPaths( m_repo, id( "C8" ), "" ) );

    EXPECT_FALSE( m_backend.ChangedPaths( m_repo, std::string( 40, 'e' ), "" ) );
    EXPECT_FALSE( m_backend.ChangedPaths( m_repo, id( "C1" ), std::string( 40, 'e' ) ) );
}
