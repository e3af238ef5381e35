#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;

namespace
{

const std::string REF = "refs/ostrel/checkouts/item";

std::string upper( std::string aText )
{
    std::transform( aText.begin(), aText.end(), aText.begin(),
                    []( unsigned char c ) { return std::toupper( c ); } );
    return aText;
}

} // namespace


class SET_REFERENCE_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        m_first = GitOut( m_path, { "rev-parse", "HEAD" } );
        m_second = CommitFile( "b.txt", "b\n" );
        m_third = CommitFile( "c.txt", "c\n" );
    }

    std::string m_first, m_second, m_third;
};


TEST_F( SET_REFERENCE_TEST, ComparesAndSwapsAsTabled )
{
    enum START
    {
        ABSENT,
        AT_FIRST
    };

    struct CASE
    {
        const char*                                 name;
        START                                       start;
        std::function<std::string()>                newId;
        std::function<std::optional<std::string>()> expected;
        int                                         code;
        // What the reference holds afterwards: "" absent.
        std::function<std::string()> after;
    };

    auto first = [this] { return m_first; };
    auto second = [this] { return m_second; };
    auto none = [] { return std::string(); };
    auto noExpectation = [] { return std::optional<std::string>(); };
    auto mustBeAbsent = [] { return std::optional<std::string>( "" ); };
    auto expectFirst = [this] { return std::optional<std::string>( m_first ); };

    const CASE cases[] = {
        { "create when absent", ABSENT, second, mustBeAbsent, 0, second },
        { "create when present loses", AT_FIRST, second, mustBeAbsent, GIT_EMODIFIED, first },
        { "no expectation moves anyway", AT_FIRST, second, noExpectation, 0, second },
        { "no expectation creates", ABSENT, second, noExpectation, 0, second },
        { "matching expectation moves", AT_FIRST, second, expectFirst, 0, second },
        { "stale expectation loses", AT_FIRST, second,
          [this] { return std::optional<std::string>( m_third ); }, GIT_EMODIFIED, first },
        { "expectation on a missing reference", ABSENT, second, expectFirst, GIT_ENOTFOUND, none },
        { "new id of 39 digits", AT_FIRST, [this] { return m_second.substr( 0, 39 ); }, expectFirst,
          GIT_EINVALIDSPEC, first },
        { "new id of 41 digits", ABSENT, [this] { return m_second + "0"; }, noExpectation,
          GIT_EINVALIDSPEC, none },
        { "expected id of 41 digits", AT_FIRST, second,
          [this] { return std::optional<std::string>( m_first + "0" ); }, GIT_EINVALIDSPEC, first },
        { "expected id of 39 digits", AT_FIRST, second,
          [this] { return std::optional<std::string>( m_first.substr( 0, 39 ) ); },
          GIT_EINVALIDSPEC, first },
        { "new id not hexadecimal", ABSENT, [] { return std::string( 40, 'g' ); }, noExpectation,
          GIT_EINVALIDSPEC, none },
        { "upper-case new id", ABSENT, [this] { return upper( m_second ); }, mustBeAbsent, 0,
          second },
        { "upper-case expected id", AT_FIRST, second,
          [this] { return std::optional<std::string>( upper( m_first ) ); }, 0, second },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        Git( m_path, { "update-ref", "-d", REF }, false );

        if( c.start == AT_FIRST )
            Git( m_path, { "update-ref", REF, m_first } );

        EXPECT_EQ( c.code, m_backend.SetReference( m_repo, REF, c.newId(), c.expected(), "test" ) );
        EXPECT_EQ( c.after(), GitRef( REF ) );
        EXPECT_EQ( c.after(), m_backend.ReadReference( m_repo, REF ).value_or( "" ) );
    }

    ExpectFsckClean();
}


TEST_F( SET_REFERENCE_TEST, RefusesWhatLibgit2Refuses )
{
    // An object that is not in the repository, and a malformed name.
    EXPECT_LT( m_backend.SetReference( m_repo, REF, std::string( 40, 'a' ), std::nullopt, "" ), 0 );
    EXPECT_GIT_RESULT(
            m_backend.SetReference( m_repo, "refs/ostrel/bad..name", m_first, std::nullopt, "" ),
            GIT_EINVALIDSPEC );
    EXPECT_GIT_RESULT( m_backend.SetReference( nullptr, REF, m_first, std::nullopt, "" ),
                       GIT_EINVALIDSPEC );
    EXPECT_EQ( "", GitRef( REF ) );
}


TEST_F( SET_REFERENCE_TEST, ExpectationNeverMatchesSymbolicReference )
{
    Git( m_path, { "symbolic-ref", REF, "refs/heads/main" } );

    EXPECT_GIT_RESULT( m_backend.SetReference( m_repo, REF, m_first, m_third, "" ), GIT_EMODIFIED );
    EXPECT_EQ( "refs/heads/main", GitOut( m_path, { "symbolic-ref", REF } ) );
}


TEST_F( SET_REFERENCE_TEST, ComparesAgainstPackedReference )
{
    Git( m_path, { "update-ref", REF, m_first } );
    Git( m_path, { "pack-refs", "--all" } );

    EXPECT_GIT_RESULT( m_backend.SetReference( m_repo, REF, m_second, m_third, "" ),
                       GIT_EMODIFIED );
    EXPECT_GIT_RESULT( m_backend.SetReference( m_repo, REF, m_second, "", "" ), GIT_EMODIFIED );
    EXPECT_GIT_OK( m_backend.SetReference( m_repo, REF, m_second, m_first, "" ) );
    EXPECT_EQ( m_second, GitRef( REF ) );
    ExpectFsckClean();
}


// Two writers start from the same value; the compare-and-swap must let exactly
// one of them through, and the reference must hold the winner's id.
TEST_F( SET_REFERENCE_TEST, RacingWritersExactlyOneWins )
{
    git_repository* other = OpenRepo( m_path );
    ASSERT_NE( nullptr, other );

    for( int round = 0; round < 200; ++round )
    {
        Git( m_path, { "update-ref", REF, m_first } );

        std::barrier start( 2 );
        int          codes[2] = { 1, 1 };

        auto writer = [&]( int aIndex, git_repository* aRepo, const std::string& aNewId ) {
            start.arrive_and_wait();
            codes[aIndex] = m_backend.SetReference( aRepo, REF, aNewId, m_first, "race" );
        };

        std::thread a( writer, 0, m_repo, m_second );
        std::thread b( writer, 1, other, m_third );
        a.join();
        b.join();

        const int winners = ( codes[0] == 0 ) + ( codes[1] == 0 );
        ASSERT_EQ( 1, winners ) << "round " << round << ": " << codes[0] << ", " << codes[1];

        const int loser = codes[0] == 0 ? codes[1] : codes[0];
        // The loser either saw the new value or met the winner's lock file.
        ASSERT_TRUE( loser == GIT_EMODIFIED || loser == GIT_ELOCKED ) << loser;
        ASSERT_EQ( codes[0] == 0 ? m_second : m_third, GitRef( REF ) ) << "round " << round;
    }

    git_repository_free( other );
    ExpectFsckClean();
}


// Another process (git itself) writing the reference holds "<ref>.lock": every
// write, with or without an expectation, answers locked and changes nothing.
TEST_F( SET_REFERENCE_TEST, AForeignReferenceLockMeansLocked )
{
    const fs::path lockFile = m_path / ".git" / ( REF + ".lock" );

    for( bool packed : { false, true } )
    {
        SCOPED_TRACE( packed ? "packed" : "loose" );
        Git( m_path, { "update-ref", REF, m_first } );

        if( packed )
            Git( m_path, { "pack-refs", "--all" } );

        ostrel_test::WriteFile( lockFile, "" );

        EXPECT_GIT_RESULT( m_backend.SetReference( m_repo, REF, m_second, m_first, "" ),
                           GIT_ELOCKED );
        EXPECT_GIT_RESULT( m_backend.SetReference( m_repo, REF, m_second, std::nullopt, "" ),
                           GIT_ELOCKED );
        EXPECT_GIT_RESULT( m_backend.DeleteReference( m_repo, REF, m_first ), GIT_ELOCKED );
        EXPECT_GIT_RESULT( m_backend.DeleteReference( m_repo, REF, std::nullopt ), GIT_ELOCKED );

        EXPECT_TRUE( fs::exists( lockFile ) ) << "another's lock is never removed";
        EXPECT_EQ( m_first, GitRef( REF ) );
        EXPECT_EQ( m_first, m_backend.ReadReference( m_repo, REF ).value_or( "" ) );

        fs::remove( lockFile );
    }

    // A new reference is locked the same way while it is being created.
    const std::string fresh = "refs/ostrel/checkouts/fresh";
    ostrel_test::WriteFile( m_path / ".git" / ( fresh + ".lock" ), "" );
    EXPECT_GIT_RESULT( m_backend.SetReference( m_repo, fresh, m_second, "", "" ), GIT_ELOCKED );
    EXPECT_EQ( "", GitRef( fresh ) );
}


// git packing or deleting another reference holds "packed-refs.lock": a
// deletion that must rewrite the pack answers locked, the reference stays both
// for git and for this repository handle, and once the lock is gone a deletion
// through the same handle really removes it.
TEST_F( SET_REFERENCE_TEST, APackedReferenceStaysWhileThePackIsLocked )
{
    Git( m_path, { "update-ref", REF, m_first } );
    Git( m_path, { "pack-refs", "--all" } );

    const fs::path packLock = m_path / ".git" / "packed-refs.lock";
    ostrel_test::WriteFile( packLock, "" );

    EXPECT_GIT_RESULT( m_backend.DeleteReference( m_repo, REF, m_first ), GIT_ELOCKED );
    EXPECT_NE( std::string::npos,
               std::string( git_error_last()->message ).find( "packed-refs.lock" ) )
            << "the caller reads why: " << git_error_last()->message;
    EXPECT_TRUE( fs::exists( packLock ) );
    EXPECT_EQ( m_first, GitRef( REF ) );
    EXPECT_EQ( m_first, m_backend.ReadReference( m_repo, REF ).value_or( "" ) );

    fs::remove( packLock );
    EXPECT_GIT_OK( m_backend.DeleteReference( m_repo, REF, m_first ) );
    EXPECT_EQ( "", GitRef( REF ) );
    ExpectFsckClean();
}


class DELETE_REFERENCE_TEST : public SET_REFERENCE_TEST
{};


TEST_F( DELETE_REFERENCE_TEST, DeletesOnlyWhatWasExpected )
{
    struct CASE
    {
        const char*                                 name;
        bool                                        present;
        std::function<std::optional<std::string>()> expected;
        int                                         code;
        bool                                        remains;
    };

    const CASE cases[] = {
        { "matching", true, [this] { return std::optional<std::string>( m_first ); }, 0, false },
        { "stale", true, [this] { return std::optional<std::string>( m_second ); }, GIT_EMODIFIED,
          true },
        { "upper case of the current id", true,
          [this] { return std::optional<std::string>( upper( m_first ) ); }, GIT_EMODIFIED, true },
        { "expected absent while present", true, [] { return std::optional<std::string>( "" ); },
          GIT_EMODIFIED, true },
        { "no expectation", true, [] { return std::optional<std::string>(); }, 0, false },
        { "absent with an expectation", false,
          [this] { return std::optional<std::string>( m_first ); }, 0, false },
        { "absent without one", false, [] { return std::optional<std::string>(); }, 0, false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        Git( m_path, { "update-ref", "-d", REF }, false );

        if( c.present )
            Git( m_path, { "update-ref", REF, m_first } );

        EXPECT_EQ( c.code, m_backend.DeleteReference( m_repo, REF, c.expected() ) );
        EXPECT_EQ( c.remains ? m_first : "", GitRef( REF ) );
    }

    EXPECT_GIT_RESULT( m_backend.DeleteReference( nullptr, REF, std::nullopt ), GIT_EINVALIDSPEC );
    ExpectFsckClean();
}


TEST_F( DELETE_REFERENCE_TEST, PackedReferenceIsDeletedFromThePackToo )
{
    Git( m_path, { "update-ref", REF, m_first } );
    Git( m_path, { "pack-refs", "--all" } );

    EXPECT_GIT_OK( m_backend.DeleteReference( m_repo, REF, m_first ) );
    EXPECT_EQ( "", GitOut( m_path, { "for-each-ref", REF } ) );
}


TEST_F( DELETE_REFERENCE_TEST, SymbolicReference )
{
    const std::string link = "refs/ostrel/link";
    Git( m_path, { "symbolic-ref", link, "refs/heads/main" } );

    // Its resolved id does not count as its value.
    EXPECT_GIT_RESULT( m_backend.DeleteReference( m_repo, link, m_third ), GIT_EMODIFIED );
    EXPECT_EQ( "refs/heads/main", GitOut( m_path, { "symbolic-ref", link } ) );

    EXPECT_GIT_OK( m_backend.DeleteReference( m_repo, link, std::nullopt ) );
    EXPECT_NE( 0, Git( m_path, { "symbolic-ref", "-q", link }, false ).exitCode );
    EXPECT_EQ( m_third, GitRef( "refs/heads/main" ) ) << "the target must stay";
}


TEST_F( GIT_REPO_TEST, ReadReferenceFollowsSymbolicReferences )
{
    const std::string head = GitOut( m_path, { "rev-parse", "HEAD" } );

    EXPECT_EQ( head, m_backend.ReadReference( m_repo, "HEAD" ) );
    EXPECT_EQ( head, m_backend.ReadReference( m_repo, "refs/heads/main" ) );
    EXPECT_EQ( std::nullopt, m_backend.ReadReference( m_repo, "refs/heads/none" ) );
    EXPECT_EQ( std::nullopt, m_backend.ReadReference( nullptr, "HEAD" ) );

    Git( m_path, { "symbolic-ref", "refs/ostrel/dangling", "refs/heads/none" } );
    EXPECT_EQ( std::nullopt, m_backend.ReadReference( m_repo, "refs/ostrel/dangling" ) );
}


TEST_F( GIT_REPO_TEST, HeadTarget )
{
    EXPECT_EQ( "refs/heads/main", m_backend.HeadTarget( m_repo ) );

    Git( m_path, { "checkout", "-q", "--detach" } );
    EXPECT_EQ( "HEAD", m_backend.HeadTarget( m_repo ) );
    EXPECT_EQ( "", m_backend.HeadTarget( nullptr ) );

    // An unborn branch still names its target.
    fs::path fresh = m_dir / "fresh";
    ostrel_test::MakeRepo( fresh, {}, false );
    Git( fresh, { "symbolic-ref", "HEAD", "refs/heads/trunk" } );
    git_repository* unborn = OpenRepo( fresh );
    EXPECT_EQ( "refs/heads/trunk", m_backend.HeadTarget( unborn ) );
    EXPECT_EQ( std::nullopt, m_backend.ReadReference( unborn, "HEAD" ) );
    git_repository_free( unborn );
}


TEST_F( GIT_REPO_TEST, ListReferencesAgreesWithForEachRef )
{
    const std::string head = GitOut( m_path, { "rev-parse", "HEAD" } );
    const std::string prefix = "refs/ostrel/checkouts/";

    for( int i = 0; i < 5; ++i )
        Git( m_path, { "update-ref", prefix + "packed" + std::to_string( i ), head } );

    Git( m_path, { "pack-refs", "--all" } );

    for( int i = 0; i < 5; ++i )
        Git( m_path, { "update-ref", prefix + "loose%2F" + std::to_string( i ), head } );

    // One reference both packed and loose, with the loose value newer.
    const std::string newer = CommitFile( "n.txt", "n\n" );
    Git( m_path, { "update-ref", prefix + "packed0", newer } );

    Git( m_path, { "update-ref", prefix + "deep/er", head } );
    Git( m_path, { "symbolic-ref", prefix + "link", "refs/heads/main" } );
    Git( m_path, { "symbolic-ref", prefix + "dangling", "refs/heads/none" } );
    Git( m_path, { "update-ref", "refs/ostrel/released/other", head } );

    std::vector<std::string> ours;

    for( const VEGIT_REFERENCE& ref : m_backend.ListReferences( m_repo, prefix + "*" ) )
        ours.push_back( ref.name + " " + ref.target );

    std::sort( ours.begin(), ours.end() );

    std::vector<std::string> theirs;
    std::string              listed =
            GitOut( m_path, { "for-each-ref", "--format=%(refname) %(objectname)", prefix } );
    std::stringstream lines( listed );

    for( std::string line; std::getline( lines, line ); )
        theirs.push_back( line );

    std::sort( theirs.begin(), theirs.end() );

    EXPECT_EQ( theirs, ours );
    EXPECT_EQ( 12u, ours.size() ) << "the dangling link is skipped, the other prefix left out";

    EXPECT_TRUE( m_backend.ListReferences( m_repo, "refs/nothing/*" ).empty() );
    EXPECT_TRUE( m_backend.ListReferences( nullptr, prefix + "*" ).empty() );
}
