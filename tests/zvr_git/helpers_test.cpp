// The shared workspace helpers: error values, the commit author, the action
// lock, git error texts, identifiers and the small text functions.

#include <set>

#include <git2.h>
#include <git2/sys/errors.h>

#include "common/git/vegit_repo_lock.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;

TEST( WORKSPACE_HELPERS, ErrorValuesCarryTheirCodeAndText )
{
    const ws::WorkspaceError empty = ZvrError( ws::INVALID_ARGUMENT, "" );
    EXPECT_ZVR_CODE( empty, INVALID_ARGUMENT );
    EXPECT_TRUE( empty.has_message() );
    EXPECT_EQ( empty.message(), "" );

    EXPECT_ZVR_OK( ZvrOk() );
    EXPECT_FALSE( ZvrOk().has_message() );

    EXPECT_ZVR_CODE( ZvrCancelledError(), CANCELLED );
    EXPECT_EQ( ZvrCancelledError().message(), "Cancelled" );
    EXPECT_ZVR_CODE( noRemoteError(), NOT_SUPPORTED );
    EXPECT_EQ( noRemoteError().message(), "The repository has no remote to share editing through" );
}


class COMMIT_AUTHOR : public ::testing::Test
{
protected:
    void TearDown() override { fs::remove( TestHome() / ".gitconfig" ); }

    static git_repository* open( const fs::path& aPath )
    {
        git_repository* repo = nullptr;
        EXPECT_EQ( git_repository_open( &repo, aPath.c_str() ), 0 );
        return repo;
    }

    TEMP_DIR m_dir;
};


TEST_F( COMMIT_AUTHOR, CandidatesAreTakenInTheirOrderAndBlankOnesDoNotCount )
{
    struct CASE
    {
        const char* name;
        std::string localName, localEmail;
        std::string globalName, globalEmail;
        std::string accountName, accountEmail;
        std::string remoteUser;
        std::string name_, email_; // resolved
    };

    const std::vector<CASE> cases = {
        { "NothingAnywhere", "", "", "", "", "", "", "", "", "" },
        { "LocalNameBeatsTheAccount", "Local", "", "", "", "Account", "", "", "Local", "" },
        { "AccountEmailBeatsGlobal", "", "", "", "g@x.invalid", "", "a@x.invalid", "", "",
          "a@x.invalid" },
        { "GlobalBeatsTheRemoteUser", "", "", "Global", "", "", "", "remote", "Global", "" },
        { "RemoteUserLast", "", "", "", "", "", "", "remote", "remote", "" },
        { "SpacesAreBlank", "   ", "  ", "", "", " \t", " ", " remote ", "remote", "" },
        { "Trimmed", "", "", "", "", "  Ann Lee ", " ann@x.invalid ", "", "Ann Lee",
          "ann@x.invalid" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        const fs::path repoPath = m_dir / c.name;
        MakeRepo( repoPath, {}, false );

        if( !c.localName.empty() )
            Git( repoPath, { "config", "user.name", c.localName } );

        if( !c.localEmail.empty() )
            Git( repoPath, { "config", "user.email", c.localEmail } );

        fs::remove( TestHome() / ".gitconfig" );

        if( !c.globalName.empty() )
            Git( repoPath, { "config", "--global", "user.name", c.globalName } );

        if( !c.globalEmail.empty() )
            Git( repoPath, { "config", "--global", "user.email", c.globalEmail } );

        ws::Account account;
        account.set_display_name( c.accountName );
        account.set_email( c.accountEmail );

        git_repository*  repo = open( repoPath );
        const ZVR_AUTHOR author = ZvrCommitAuthor( repo, account, c.remoteUser );
        git_repository_free( repo );

        EXPECT_EQ( author.name, c.name_ );
        EXPECT_EQ( author.email, c.email_ );
        EXPECT_EQ( author.DisplayName(), c.name_.empty() ? "Ostrel" : c.name_ );
        EXPECT_EQ( author.Email(), c.email_.empty() ? "local" : c.email_ );
    }
}


TEST_F( COMMIT_AUTHOR, WithoutARepositoryOnlyTheUsersLevelsCount )
{
    Git( m_dir.Path(), { "config", "--global", "user.name", "Global" } );
    ws::Account account;
    account.set_email( "a@x.invalid" );

    const ZVR_AUTHOR author = ZvrCommitAuthor( nullptr, account, "remote" );
    EXPECT_EQ( author.name, "Global" );
    EXPECT_EQ( author.email, "a@x.invalid" );
}


class ACTION_LOCK : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MakeRepo( m_dir / "repo", { { "a.txt", "a\n" } } );
        ASSERT_EQ( git_repository_open( &m_repo, ( m_dir / "repo" ).c_str() ), 0 );
    }

    void TearDown() override { git_repository_free( m_repo ); }

    TEMP_DIR        m_dir;
    git_repository* m_repo = nullptr;
};


TEST_F( ACTION_LOCK, FreeLockIsTakenAndHeld )
{
    auto lock = VEGIT::RepoActionLock( m_repo, "ostrel-action" );
    ASSERT_ZVR_OK( ZvrAcquireActionLock( lock.get() ) );
    EXPECT_TRUE( lock->Held() );
}


TEST_F( ACTION_LOCK, NoLockObjectMeansNoGitFolder )
{
    const ws::WorkspaceError error = ZvrAcquireActionLock( nullptr );
    EXPECT_ZVR_CODE( error, INTERNAL_ERROR );
    EXPECT_EQ( error.message(), "The repository has no git directory" );
}


TEST_F( ACTION_LOCK, LockFileThatCannotBeOpenedNamesTheReason )
{
    // A lock file that leads nowhere cannot be made.
    fs::create_symlink( m_dir / "missing" / "lock", m_dir / "repo" / ".git" / "ostrel-action" );
    auto                     lock = VEGIT::RepoActionLock( m_repo, "ostrel-action" );
    const ws::WorkspaceError error = ZvrAcquireActionLock( lock.get() );
    EXPECT_ZVR_CODE( error, INTERNAL_ERROR );
    EXPECT_TRUE( error.message().starts_with( "Cannot lock the repository: " ) ) << error.message();
    EXPECT_GT( error.message().size(), std::string( "Cannot lock the repository: " ).size() );
}


TEST_F( ACTION_LOCK, LockHeldByAnotherProcessIsBusy )
{
    const fs::path lockFile = m_dir / "repo" / ".git" / "ostrel-action";
    const fs::path ready = m_dir / "ready";
    CHILD_PROCESS  holder( { HelperPath(), "flock", lockFile.string(), ready.string() }, {}, true );
    ASSERT_TRUE( WaitUntil( [&] { return fs::exists( ready ); } ) );

    auto                     lock = VEGIT::RepoActionLock( m_repo, "ostrel-action" );
    const ws::WorkspaceError error = ZvrAcquireActionLock( lock.get() );
    EXPECT_ZVR_CODE( error, BUSY );
    EXPECT_EQ( error.message(), "Another git operation is running; try again" );
    EXPECT_FALSE( lock->Held() );
}


TEST( WORKSPACE_HELPERS, GitErrorTextShowsNoCredentialsOrControlCharacters )
{
    git_error_clear();
    EXPECT_EQ( ZvrGitErrorText(), "git error" );

    git_error_set_str(
            GIT_ERROR_NET,
            "cannot fetch https://ann:s3cret@git.example.invalid/x.git: \x1b[31mno\x07" );
    const std::string text = ZvrGitErrorText();
    EXPECT_EQ( text.find( "s3cret" ), std::string::npos ) << text;
    EXPECT_EQ( text.find( "ann:" ), std::string::npos ) << text;
    EXPECT_EQ( text.find( '\x1b' ), std::string::npos ) << text;
    EXPECT_EQ( text.find( '\x07' ), std::string::npos ) << text;
    EXPECT_NE( text.find( "git.example.invalid/x.git" ), std::string::npos ) << text;
    git_error_clear();
}


TEST( WORKSPACE_HELPERS, RandomUuidsAreVersion4AndDiffer )
{
    std::set<std::string> seen;

    for( int i = 0; i < 64; ++i )
    {
        const std::string uuid = ZvrRandomUuid();
        SCOPED_TRACE( uuid );
        ASSERT_EQ( uuid.size(), 36u );
        EXPECT_EQ( uuid[8], '-' );
        EXPECT_EQ( uuid[13], '-' );
        EXPECT_EQ( uuid[18], '-' );
        EXPECT_EQ( uuid[23], '-' );
        EXPECT_EQ( uuid[14], '4' );
        EXPECT_NE( std::string( "89ab" ).find( uuid[19] ), std::string::npos );
        EXPECT_EQ( uuid.find_first_not_of( "0123456789abcdef-" ), std::string::npos );
        seen.insert( uuid );
    }

    EXPECT_EQ( seen.size(), 64u );
}


TEST( WORKSPACE_HELPERS, TextFunctions )
{
    EXPECT_EQ( ZvrLeafName( "a/b/c" ), "c" );
    EXPECT_EQ( ZvrLeafName( "c" ), "c" );
    EXPECT_EQ( ZvrLeafName( "a/" ), "" );
    EXPECT_EQ( ZvrLeafName( "a\\b" ), "a\\b" );

    const std::vector<std::pair<std::string, ws::DocumentKind>> kinds = {
        { "p.ostrel_pro", ws::DOCUMENT_KIND_PROJECT },
        { "p.OSTREL_PRO", ws::DOCUMENT_KIND_OTHER },
        { "s.ostrel_sch", ws::DOCUMENT_KIND_SCHEMATIC },
        { "b.ostrel_pcb", ws::DOCUMENT_KIND_BOARD },
        { "l.ostrel_sym", ws::DOCUMENT_KIND_SYMBOL },
        { "f.ostrel_mod", ws::DOCUMENT_KIND_FOOTPRINT },
        { "lib.ostrel_fpdir", ws::DOCUMENT_KIND_FOOTPRINT },
        { "boards/amp", ws::DOCUMENT_KIND_OTHER },
        { "x.ostrel_pro.bak", ws::DOCUMENT_KIND_OTHER },
    };

    for( const auto& [path, kind] : kinds )
    {
        SCOPED_TRACE( path );
        EXPECT_EQ( ZvrDocumentKind( path ), kind );
    }

    EXPECT_EQ( ZvrValidUtf8( "plain" ), "plain" );
    EXPECT_EQ( ZvrValidUtf8( "\xc3\xa4" ), "\xc3\xa4" );
    EXPECT_EQ( ZvrValidUtf8( "a\x80"
                             "b" ),
               "" );
    EXPECT_EQ( ZvrValidUtf8( "\xff" ), "" );
    EXPECT_EQ( ZvrValidUtf8( "" ), "" );
}


TEST( WORKSPACE_HELPERS, CanonicalSourceUrlGivesOneTextPerLibrary )
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "https://ann:pw@git.example.invalid/team/lib.git/",
          "https://git.example.invalid/team/lib" },
        { "https://git.example.invalid/team/lib", "https://git.example.invalid/team/lib" },
        { "https://git.example.invalid/team/lib.git", "https://git.example.invalid/team/lib" },
        { "https://git.example.invalid/team/lib.GIT", "https://git.example.invalid/team/lib.GIT" },
        { "ssh://bob@git.example.invalid/lib.git", "ssh://bob@git.example.invalid/lib" },
        { "bob@git.example.invalid:team/lib.git", "bob@git.example.invalid:team/lib" },
        { "GIT://git.example.invalid/lib.git", "GIT://git.example.invalid/lib" },
        { "file:///srv/lib.git", "file:///srv/lib.git" },
        { "/srv/lib.git/", "/srv/lib.git" },
        { "C:\\libs\\lib.git\\", "C:\\libs\\lib.git" },
        { "///", "" },
    };

    for( const auto& [url, canonical] : cases )
    {
        SCOPED_TRACE( url );
        EXPECT_EQ( ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( url ), canonical );
    }
}

} // namespace
} // namespace zvr_git_test
