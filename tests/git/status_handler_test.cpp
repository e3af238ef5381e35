// The status, push and clone front objects: the status mapping and the
// push expectations.

#include <map>

#include "common/git/git_clone_handler.h"
#include "common/git/git_push_handler.h"
#include "common/git/git_status_handler.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::WriteFile;

struct GIT_STATUS_HANDLER_TEST_ACCESS
{
    static VEGIT_COMMON::GIT_STATUS Convert( unsigned aBits )
    {
        return GIT_STATUS_HANDLER::ConvertStatus( aBits );
    }
};


TEST( STATUS_HANDLER, ConvertStatusTakesTheFirstTestThatHolds )
{
    struct CASE
    {
        unsigned                 bits;
        VEGIT_COMMON::GIT_STATUS status;
    };

    const CASE cases[] = {
        { 0x4000 | 0x0100, VEGIT_COMMON::GIT_STATUS::IGNORED }, // ignored wins over modified
        { 0x0081, VEGIT_COMMON::GIT_STATUS::ADDED },
        { 0x0080, VEGIT_COMMON::GIT_STATUS::ADDED }, // only in the working folder
        { 0x0001, VEGIT_COMMON::GIT_STATUS::ADDED },
        { 0x0002, VEGIT_COMMON::GIT_STATUS::MODIFIED },
        { 0x0100, VEGIT_COMMON::GIT_STATUS::MODIFIED },
        { 0x0102 | 0x0004, VEGIT_COMMON::GIT_STATUS::MODIFIED }, // modified before deleted
        { 0x0081 | 0x0200, VEGIT_COMMON::GIT_STATUS::ADDED },    // new before deleted
        { 0x8000 | 0x0004, VEGIT_COMMON::GIT_STATUS::DELETED },  // deleted before conflict
        { 0x0200, VEGIT_COMMON::GIT_STATUS::DELETED },
        { 0x8000, VEGIT_COMMON::GIT_STATUS::CONFLICTED },
        { 0x8000 | 0x0010, VEGIT_COMMON::GIT_STATUS::CONFLICTED }, // conflict before type change
        { 0x0010, VEGIT_COMMON::GIT_STATUS::MODIFIED },
        { 0x0400, VEGIT_COMMON::GIT_STATUS::MODIFIED },
        { 0x0008, VEGIT_COMMON::GIT_STATUS::UNCHANGED }, // a rename in the index
        { 0x0800, VEGIT_COMMON::GIT_STATUS::UNCHANGED }, // unreadable
        { 0x0000, VEGIT_COMMON::GIT_STATUS::UNCHANGED },
    };

    for( const CASE& c : cases )
    {
        EXPECT_EQ( c.status, GIT_STATUS_HANDLER_TEST_ACCESS::Convert( c.bits ) )
                << std::hex << "bits 0x" << c.bits;
    }
}


class STATUS_HANDLER_REPO : public GIT_REPO_TEST
{};


TEST_F( STATUS_HANDLER_REPO, ConvertStatusOfWhatLibgit2Reports )
{
    WriteFile( m_path / ".gitignore", "*.log\n" );
    WriteFile( m_path / "b.txt", "b\n" );
    WriteFile( m_path / "gone.txt", "g\n" );
    Git( m_path, { "add", ".gitignore", "b.txt", "gone.txt" } );
    Git( m_path, { "commit", "-q", "-m", "more" } );

    WriteFile( m_path / "a.txt", "changed\n" );
    fs::remove( m_path / "gone.txt" );
    WriteFile( m_path / "new.txt", "new\n" );
    WriteFile( m_path / "staged.txt", "staged\n" );
    Git( m_path, { "add", "staged.txt" } );
    WriteFile( m_path / "x.log", "ignored\n" );

    std::map<std::string, VEGIT_COMMON::GIT_STATUS> seen;
    git_status_options                              options = GIT_STATUS_OPTIONS_INIT;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED;

    ASSERT_GIT_OK( git_status_foreach_ext(
            m_repo, &options,
            []( const char* aPath, unsigned aBits, void* aSeen ) {
                ( *static_cast<std::map<std::string, VEGIT_COMMON::GIT_STATUS>*>( aSeen ) )[aPath] =
                        GIT_STATUS_HANDLER_TEST_ACCESS::Convert( aBits );
                return 0;
            },
            &seen ) );

    const std::map<std::string, VEGIT_COMMON::GIT_STATUS> expected = {
        { "a.txt", VEGIT_COMMON::GIT_STATUS::MODIFIED },
        { "gone.txt", VEGIT_COMMON::GIT_STATUS::DELETED },
        { "new.txt", VEGIT_COMMON::GIT_STATUS::ADDED },
        { "staged.txt", VEGIT_COMMON::GIT_STATUS::ADDED },
        { "x.log", VEGIT_COMMON::GIT_STATUS::IGNORED },
    };
    EXPECT_EQ( expected, seen );
}


TEST( PUSH_HANDLER, ExpectationsMatchExactly )
{
    VEGIT_COMMON     common( nullptr, wxString() );
    GIT_PUSH_HANDLER push( &common );

    EXPECT_FALSE( push.HasExpectedTarget() );
    EXPECT_TRUE( push.MatchesExpectedTarget( "anything", "at all" ) );
    EXPECT_TRUE( push.MatchesExpectedDestination( "any", "where" ) );

    push.SetExpectedTarget( "main", "abc123" );
    EXPECT_TRUE( push.HasExpectedTarget() );
    EXPECT_TRUE( push.MatchesExpectedTarget( "main", "abc123" ) );
    EXPECT_FALSE( push.MatchesExpectedTarget( "Main", "abc123" ) );
    EXPECT_FALSE( push.MatchesExpectedTarget( "main", "ABC123" ) );
    EXPECT_TRUE( push.MatchesExpectedDestination( "any", "where" ) );

    push.SetExpectedDestination( "origin", "https://example.invalid/r.git" );
    EXPECT_TRUE( push.HasExpectedDestination() );
    EXPECT_TRUE( push.MatchesExpectedDestination( "origin", "https://example.invalid/r.git" ) );
    EXPECT_FALSE( push.MatchesExpectedDestination( "Origin", "https://example.invalid/r.git" ) );
    EXPECT_FALSE( push.MatchesExpectedDestination( "origin", "https://example.invalid/R.git" ) );
}


TEST( CLONE_HANDLER, KeepsItsPathAndSetsTheRemote )
{
    VEGIT_COMMON      common( nullptr, wxString() );
    GIT_CLONE_HANDLER clone( &common );

    clone.SetClonePath( "/tmp/somewhere" );
    EXPECT_EQ( "/tmp/somewhere", clone.GetClonePath() );

    clone.SetRemote( "https://user:secret@example.invalid/r.git" );
    EXPECT_EQ( "https://example.invalid/r.git", common.GetRemote() );
    EXPECT_EQ( "user", common.GetUsername() );
}


// The sets name paths relative to the project folder with "/"; the map's keys
// begin with the project folder.
TEST_F( STATUS_HANDLER_REPO, UpdateRemoteStatusMarksOnlyUnchangedFilesAndTheLocalSideWins )
{
    using STATE = VEGIT_COMMON::GIT_STATUS;
    VEGIT_COMMON       common( m_repo, W( m_path ) );
    GIT_STATUS_HANDLER handler( &common );
    const wxString     project = common.GetProjectDir();
    SetGitBackend( &m_backend );

    struct CASE
    {
        wxString key;
        STATE    before;
        STATE    after;
    };

    const CASE cases[] = {
        { project + wxS( "both.txt" ), STATE::UNCHANGED, STATE::AHEAD },
        { project + wxS( "sub/local.txt" ), STATE::UNCHANGED, STATE::AHEAD },
        { project + wxS( "sub\\remote.txt" ), STATE::UNCHANGED, STATE::BEHIND },
        { project + wxS( "neither.txt" ), STATE::UNCHANGED, STATE::UNCHANGED },
        { project + wxS( "modified.txt" ), STATE::MODIFIED, STATE::MODIFIED },
        { wxS( "/elsewhere/remote.txt" ), STATE::UNCHANGED, STATE::UNCHANGED },
        { wxS( "remote.txt" ), STATE::UNCHANGED, STATE::BEHIND }, // outside: taken as it is
    };

    std::map<wxString, FileStatus> status;

    for( const CASE& c : cases )
        status[c.key].status = c.before;

    handler.UpdateRemoteStatus(
            { wxS( "both.txt" ), wxS( "sub/local.txt" ), wxS( "modified.txt" ) },
            { wxS( "both.txt" ), wxS( "sub/remote.txt" ), wxS( "remote.txt" ),
              wxS( "modified.txt" ) },
            status );

    for( const CASE& c : cases )
        EXPECT_EQ( c.after, status[c.key].status ) << U8( c.key );

    // Without a repository nothing is touched.
    VEGIT_COMMON                   none( nullptr, wxString() );
    GIT_STATUS_HANDLER             noRepo( &none );
    std::map<wxString, FileStatus> untouched;
    untouched[wxS( "both.txt" )].status = STATE::UNCHANGED;
    noRepo.UpdateRemoteStatus( { wxS( "both.txt" ) }, {}, untouched );
    EXPECT_EQ( STATE::UNCHANGED, untouched[wxS( "both.txt" )].status );

    SetGitBackend( nullptr );
}


TEST_F( STATUS_HANDLER_REPO, StatusQueriesOfTheHandlerAnswerWhatTheBackEndAnswersForIt )
{
    VEGIT_COMMON       common( m_repo, W( m_path ) );
    GIT_STATUS_HANDLER handler( &common );
    ostrel_test::WriteFile( m_path / "new.txt", "new\n" );
    SetGitBackend( &m_backend );

    bool                                 listed = false;
    const std::map<wxString, FileStatus> status =
            handler.GetFileStatus( wxString(), true, &listed );
    EXPECT_TRUE( listed );
    ASSERT_EQ( 1u, status.count( common.GetProjectDir() + wxS( "new.txt" ) ) );
    EXPECT_EQ( m_backend.GetFileStatus( &handler, wxString(), true, nullptr ).size(),
               status.size() );

    EXPECT_EQ( ostrel_test::GitOut( m_path, { "branch", "--show-current" } ),
               U8( handler.GetCurrentBranchName() ) );
    EXPECT_EQ( common.GetProjectDir(), handler.GetWorkingDirectory() );

    SetGitBackend( nullptr );
}
