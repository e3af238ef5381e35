// File status, current branch, configuration strings, the repository of a
// file and the set-up operations of the back end, judged by the git command
// line.

#include <unistd.h>

#include "common/git/git_init_handler.h"
#include "common/git/git_status_handler.h"
#include "common/git/vegit_platform_services.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/trace_capture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::WriteFile;

namespace
{

// The host's hooks for one test; the process-wide table is emptied again.
class PLATFORM_HOOKS
{
public:
    PLATFORM_HOOKS() = default;
    // Assigning a fresh table drops the hooks that a test has set, even when a failed ASSERT
    // leaves the test early. One of them refers to a local variable and must not outlive its test.
    ~PLATFORM_HOOKS() { VEGIT::PlatformServices() = VEGIT::PLATFORM_SERVICES(); }

    // Hands out the process-wide table itself, not a copy, so a hook assigned through it takes
    // effect at once.
    VEGIT::PLATFORM_SERVICES& operator*() { return VEGIT::PlatformServices(); }
};

} // namespace


// Puts a common object and a status handler on top of the fixture's repository, with the project
// folder as text for cutting absolute paths down to relative ones.
class STATUS_CONFIG_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        // The status handler is given a pointer to the common object, so the common object is
        // built first and outlives it.
        m_common = std::make_unique<VEGIT_COMMON>( m_repo, wxString() );
        m_status = std::make_unique<GIT_STATUS_HANDLER>( m_common.get() );
        m_project = U8( m_common->GetProjectDir() );
    }

    void TearDown() override
    {
        // Taken down in reverse order, the handler before the object it points to, and both before
        // the base class ends its part of the fixture.
        m_status.reset();
        m_common.reset();
        GIT_REPO_TEST::TearDown();
    }

    // Answers the back end's file status keyed by path relative to the working folder. On the way
    // it checks that each key equals the entry's own path and begins with the project folder:
    // "/x/repo/new/deep.txt" with the project "/x/repo/" becomes "new/deep.txt".
    std::map<std::string, FileStatus> status( const wxString& aPrefix, bool aFast,
                                              bool* aListed = nullptr )
    {
        std::map<std::string, FileStatus> byPath;

        for( auto& [key, file] :
             m_backend.GetFileStatus( m_status.get(), aPrefix, aFast, aListed ) )
        {
            EXPECT_EQ( key, file.filePath );
            EXPECT_EQ( m_project, U8( key ).substr( 0, m_project.size() ) );
            byPath[U8( key ).substr( m_project.size() )] = file;
        }

        return byPath;
    }

    std::unique_ptr<VEGIT_COMMON>       m_common;
    std::unique_ptr<GIT_STATUS_HANDLER> m_status;
    std::string                         m_project; // the working folder with its "/"
};


TEST_F( STATUS_CONFIG_TEST, GetFileStatusFastLeavesOutWhatTheFullStatusAdds )
{
    // Sets up one case for each status: kept.txt stays as committed, gone.txt is deleted later,
    // a.txt is modified, build/ is ignored, and the others are new, staged or not.
    CommitFile( "kept.txt", "kept\n" );
    CommitFile( "gone.txt", "gone\n" );
    WriteFile( m_path / ".gitignore", "build/\n" );
    WriteFile( m_path / "build" / "out.o", "o\n" );
    WriteFile( m_path / "a.txt", "changed\n" );
    WriteFile( m_path / "new" / "deep.txt", "n\n" );
    WriteFile( m_path / "staged.txt", "s\n" );
    Git( m_path, { "add", "staged.txt" } );
    fs::remove( m_path / "gone.txt" );

    using S = VEGIT_COMMON::GIT_STATUS;
    const std::map<std::string, S> changed = {
        { "a.txt", S::MODIFIED },   { "gone.txt", S::DELETED }, { "new/deep.txt", S::ADDED },
        { "staged.txt", S::ADDED }, { ".gitignore", S::ADDED },
    };

    // Starts as false so that the check below shows that the call itself set it.
    bool                                    listed = false;
    const std::map<std::string, FileStatus> fast = status( "", true, &listed );
    EXPECT_TRUE( listed );
    // The equal count shows that nothing extra came back, neither the unchanged kept.txt nor the
    // ignored folder; the loop then needs to look only for the expected paths.
    ASSERT_EQ( changed.size(), fast.size() );

    for( const auto& [path, expected] : changed )
    {
        SCOPED_TRACE( path );
        // An ASSERT, because at() throws for a path that is not there.
        ASSERT_EQ( 1u, fast.count( path ) );
        EXPECT_EQ( expected, fast.at( path ).status );
        EXPECT_FALSE( fast.at( path ).isFolderOrGitlink );
    }

    // Besides the simplified status, the entry carries libgit2's own flags; this one says that the
    // change is in the working folder and not staged.
    EXPECT_EQ( unsigned( GIT_STATUS_WT_MODIFIED ), fast.at( "a.txt" ).gitStatus );

    // The full status adds unchanged files and the ignored folder, once,
    // keyed without its "/".
    const std::map<std::string, FileStatus> full = status( "", false );
    // The two extra entries are kept.txt and build, so five changes become seven files.
    // build/out.o is not listed by itself.
    EXPECT_EQ( changed.size() + 2, full.size() );
    ASSERT_EQ( 1u, full.count( "build" ) );
    EXPECT_EQ( S::IGNORED, full.at( "build" ).status );
    EXPECT_TRUE( full.at( "build" ).isFolderOrGitlink );
    ASSERT_EQ( 1u, full.count( "kept.txt" ) );
    EXPECT_EQ( S::UNCHANGED, full.at( "kept.txt" ).status );
}


TEST_F( STATUS_CONFIG_TEST, GetFileStatusTakesThePrefixLiterallyAndMarksSubmodules )
{
    WriteFile( m_path / "sub" / "x.txt", "x\n" );
    // The asterisk is part of this folder's real name.
    WriteFile( m_path / "sub*" / "y.txt", "y\n" );
    WriteFile( m_path / "subway.txt", "w\n" );
    const std::string head = GitOut( m_path, { "rev-parse", "HEAD" } );
    // Writes a gitlink straight into the index: mode 160000 marks an entry that names a commit,
    // here the repository's own HEAD, so no second repository is needed.
    Git( m_path, { "update-index", "--add", "--cacheinfo", "160000," + head + ",module" } );

    std::map<std::string, FileStatus> files = status( wxS( "sub" ), true );
    ASSERT_EQ( 1u, files.size() );
    EXPECT_EQ( 1u, files.count( "sub/x.txt" ) );

    // Read as a pattern, "sub*" would match all three files; read literally, it names one folder.
    files = status( wxS( "sub*" ), true );
    ASSERT_EQ( 1u, files.size() ) << "an asterisk matches only an asterisk";
    EXPECT_EQ( 1u, files.count( "sub*/y.txt" ) );

    files = status( wxS( "module" ), true );
    ASSERT_EQ( 1u, files.count( "module" ) );
    EXPECT_TRUE( files.at( "module" ).isFolderOrGitlink );
}


TEST_F( STATUS_CONFIG_TEST, GetFileStatusWithoutARepositoryAnswersNothing )
{
    VEGIT_COMMON       none( nullptr, wxString() );
    GIT_STATUS_HANDLER handler( &none );
    // Starts as true, so the false expected below can come only from the call. It lets a caller
    // tell an empty answer that was never listed from a repository without changes.
    bool               listed = true;

    EXPECT_TRUE( m_backend.GetFileStatus( &handler, wxString(), true, &listed ).empty() );
    EXPECT_FALSE( listed );
}


TEST_F( STATUS_CONFIG_TEST, GetCurrentBranchNameAnswersTheBranchDetachedOrNothing )
{
    EXPECT_EQ( "main", U8( m_backend.GetCurrentBranchName( m_status.get() ) ) );
    EXPECT_EQ( m_project, U8( m_backend.GetWorkingDirectory( m_status.get() ) ) );

    Git( m_path, { "checkout", "-q", "--detach" } );
    // A detached HEAD has no branch name, and the literal "HEAD" is the answer.
    EXPECT_EQ( "HEAD", U8( m_backend.GetCurrentBranchName( m_status.get() ) ) );

    ostrel_test::TEMP_DIR fresh;
    // This repository has no commit yet, so HEAD names a branch that does not exist. The answer is
    // empty, unlike the "HEAD" of the detached case.
    ostrel_test::MakeRepo( fresh.Path(), {}, false );
    git_repository*    repo = OpenRepo( fresh.Path() );
    VEGIT_COMMON       common( repo, wxString() );
    GIT_STATUS_HANDLER handler( &common );

    // Created just before the call under test, so that the trace shows what this call reports.
    TRACE_CAPTURE trace;
    EXPECT_EQ( "", U8( m_backend.GetCurrentBranchName( &handler ) ) );
    EXPECT_TRUE( trace.Lines().empty() ) << "an unborn branch is no failure";
    git_repository_free( repo );
}


TEST_F( STATUS_CONFIG_TEST, SetConfigStringWritesOnlyTheRepositorysOwnFile )
{
    // The global file has a setting of its own, which serves twice: its text must stay the same
    // after a write, and its value must be found by a read.
    const fs::path globalFile = ostrel_test::TestHome() / ".gitconfig";
    WriteFile( globalFile, "[ostrel]\n\tfromglobal = yes\n" );

    EXPECT_TRUE( m_backend.SetConfigString( m_repo, wxS( "ostrel.zvrlibrary" ), wxS( "lib α" ) ) );
    EXPECT_EQ( "lib α", GitOut( m_path, { "config", "--local", "ostrel.zvrlibrary" } ) );
    EXPECT_EQ( "[ostrel]\n\tfromglobal = yes\n", ostrel_test::ReadFile( globalFile ) );

    wxString value;
    EXPECT_TRUE( m_backend.GetConfigString( m_repo, wxS( "ostrel.zvrlibrary" ), value ) );
    EXPECT_EQ( "lib α", U8( value ) );
    // Reading is wider than writing: a key missing from the repository's own file is still found
    // in the global one.
    EXPECT_TRUE( m_backend.GetConfigString( m_repo, wxS( "ostrel.fromglobal" ), value ) );
    EXPECT_EQ( "yes", U8( value ) );

    // The marker shows that a failed read leaves the caller's value as it was, so a default put
    // there beforehand survives.
    value = wxS( "untouched" );
    EXPECT_FALSE( m_backend.GetConfigString( m_repo, wxS( "ostrel.nothing" ), value ) );
    EXPECT_EQ( "untouched", U8( value ) );
    // A null repository is answered with false by both reading and writing.
    EXPECT_FALSE( m_backend.GetConfigString( nullptr, wxS( "ostrel.zvrlibrary" ), value ) );
    EXPECT_FALSE( m_backend.SetConfigString( nullptr, wxS( "ostrel.x" ), wxS( "y" ) ) );

    EXPECT_TRUE( m_backend.SetUserConfig( m_repo, wxS( "Name N" ), wxS( "n@example.invalid" ) ) );
    EXPECT_EQ( "Name N", GitOut( m_path, { "config", "--local", "user.name" } ) );
    EXPECT_EQ( "n@example.invalid", GitOut( m_path, { "config", "--local", "user.email" } ) );

    // The global file is not part of this test's repository, so it is removed here to keep its
    // setting out of later tests.
    fs::remove( globalFile );
}


TEST_F( STATUS_CONFIG_TEST, GetRepositoryForFileSearchesUpwardsAndLeavesTextsAloneOutside )
{
    WriteFile( m_path / "deep" / "er" / "file.txt", "f\n" );
    // The search starts from a file two folders down and has to climb to the top. The handle it
    // answers belongs to the caller, who frees it.
    git_repository* found = m_backend.GetRepositoryForFile(
            ( m_path / "deep" / "er" / "file.txt" ).c_str(), nullptr, nullptr );
    ASSERT_NE( nullptr, found );
    // canonical() evens out symbolic links and the "/" that libgit2 puts at the end of a working
    // folder.
    EXPECT_EQ( fs::canonical( m_path ), fs::canonical( git_repository_workdir( found ) ) );
    git_repository_free( found );

    ostrel_test::TEMP_DIR outside;
    wxString              error = wxS( "kept" ), command = wxS( "kept" );
    // Finding no repository is an ordinary answer and no error, so neither text is written.
    EXPECT_EQ( nullptr,
               m_backend.GetRepositoryForFile( outside.Path().c_str(), &error, &command ) );
    EXPECT_EQ( "kept", U8( error ) );
    EXPECT_EQ( "kept", U8( command ) );
}


// Root can hand a folder to another user, so libgit2's ownership check
// refuses it; nobody else can build that case.
TEST_F( STATUS_CONFIG_TEST, GetRepositoryForFileExplainsARepositoryOfAnotherUser )
{
    if( geteuid() != 0 )
        GTEST_SKIP() << "needs root to give the folder to another user";

    ostrel_test::TEMP_DIR dir;
    const fs::path        theirs = dir / "their repo";
    ostrel_test::MakeRepo( theirs, { { "sub/f.txt", "f\n" } } );
    // The owner is changed only after the repository is complete, and for the whole tree.
    ASSERT_EQ( 0, ostrel_test::Run( { "chown", "-R", "nobody", theirs.string() } ).exitCode );

    wxString error, command;
    EXPECT_EQ( nullptr, m_backend.GetRepositoryForFile( ( theirs / "sub" / "f.txt" ).c_str(),
                                                        &error, &command ) );
    // Only part of the message is compared. The path in it is the top of the repository, although
    // the search began at sub/f.txt.
    EXPECT_NE( std::string::npos, U8( error ).find( "The repository at '" + theirs.string()
                                                    + "' belongs to another user" ) )
            << U8( error );
    // The folder name "their repo" contains a space, so the command is usable in a shell only with
    // the path in quotes.
    EXPECT_EQ( "git config --global --add safe.directory \"" + theirs.string() + "\"",
               U8( command ) );

    // Only the message was asked for.
    error.clear();
    // Either text can be left out by passing null, and the other is still filled in. The search
    // starts at the top folder this time.
    EXPECT_EQ( nullptr, m_backend.GetRepositoryForFile( theirs.c_str(), &error, nullptr ) );
    EXPECT_FALSE( error.IsEmpty() );

    GIT_INIT_HANDLER handler( m_common.get() );
    EXPECT_TRUE( m_backend.IsRepository( &handler, W( theirs ) ) )
            << "a repository of another user still is one";
}


TEST_F( STATUS_CONFIG_TEST, IsRepositoryOpensOnlyTheTopFolder )
{
    GIT_INIT_HANDLER handler( m_common.get() );
    fs::create_directories( m_path / "inside" );

    EXPECT_TRUE( m_backend.IsRepository( &handler, W( m_path ) ) );
    // Unlike GetRepositoryForFile, this does not climb: a folder inside a repository is not one
    // itself, and a missing folder answers false.
    EXPECT_FALSE( m_backend.IsRepository( &handler, W( m_path / "inside" ) ) );
    EXPECT_FALSE( m_backend.IsRepository( &handler, W( m_dir / "missing" ) ) );
}


TEST_F( STATUS_CONFIG_TEST, InitializeRepositoryWritesItsSettingsOrLeavesAnExistingOneAlone )
{
    // Begins without a repository, so a handle found in it later can only come from
    // InitializeRepository.
    VEGIT_COMMON     common( nullptr, wxString() );
    GIT_INIT_HANDLER handler( &common );

    const std::string configBefore = ostrel_test::ReadFile( m_path / ".git" / "config" );
    EXPECT_EQ( InitResult::AlreadyRepository,
               m_backend.InitializeRepository( &handler, W( m_path ) ) );
    // The configuration must be the same to the last byte, and no handle is stored, so an existing
    // repository is neither rewritten nor taken over.
    EXPECT_EQ( configBefore, ostrel_test::ReadFile( m_path / ".git" / "config" ) );
    EXPECT_EQ( nullptr, common.GetRepo() );

    const fs::path fresh = m_dir / "fresh";
    fs::create_directories( fresh );
    // A default branch other than main shows that the name is read from the user's configuration;
    // it comes back as "trunk" in ostrel.adoptRemoteBranch.
    WriteFile( ostrel_test::TestHome() / ".gitconfig", "[init]\n\tdefaultBranch = trunk\n" );

    EXPECT_EQ( InitResult::Initialized, m_backend.InitializeRepository( &handler, W( fresh ) ) );
    // Removed before the checks, because a failing ASSERT returns at once and would leave the file
    // for later tests.
    fs::remove( ostrel_test::TestHome() / ".gitconfig" );

    ASSERT_NE( nullptr, common.GetRepo() );
    EXPECT_EQ( fs::canonical( fresh ),
               fs::canonical( git_repository_workdir( common.GetRepo() ) ) );
    EXPECT_EQ( "trunk", GitOut( fresh, { "config", "--local", "ostrel.adoptRemoteBranch" } ) );
    EXPECT_EQ( "true", GitOut( fresh, { "config", "--local", "core.longpaths" } ) );
    EXPECT_TRUE( handler.GetErrorStrings().empty() );
    // The new handle was left in the common object, and the test frees it once the checks are
    // done.
    git_repository_free( common.GetRepo() );
}


TEST_F( STATUS_CONFIG_TEST, RemoveVCSFreesTheHandleAndRemovesTheFolderOnlyThroughTheHook )
{
    PLATFORM_HOOKS hooks;
    wxString       error = wxS( "kept" );

    // No hook: nothing can be removed, and the answer says so.
    git_repository* repo = OpenRepo( m_path );
    // The handle is freed and the caller's pointer set to null even though the removal fails. The
    // old error text is cleared as well, so "kept" does not survive.
    EXPECT_FALSE( m_backend.RemoveVCS( repo, W( m_path ), true, &error ) );
    EXPECT_EQ( nullptr, repo );
    EXPECT_EQ( "", U8( error ) );
    EXPECT_TRUE( fs::is_directory( m_path / ".git" ) );

    std::vector<std::string> asked;
    ( *hooks ).removeFolder = [&]( const wxString& aFolder, wxString* aError ) {
        asked.push_back( U8( aFolder ) );
        *aError = wxS( "refused by the host" );
        return false;
    };

    // Opened again because the call before it set the pointer to null.
    repo = OpenRepo( m_path );
    EXPECT_FALSE( m_backend.RemoveVCS( repo, W( m_path ), true, &error ) );
    EXPECT_EQ( "refused by the host", U8( error ) );
    // The host is asked once, and for the .git folder only; the working folder around it is never
    // handed over for removal.
    EXPECT_EQ( std::vector<std::string>{ ( m_path / ".git" ).string() }, asked );

    // Without removing files only the handle goes.
    repo = OpenRepo( m_path );
    EXPECT_TRUE( m_backend.RemoveVCS( repo, W( m_path ), false, nullptr ) );
    EXPECT_EQ( nullptr, repo );
    // Still the one request from before, so this call did not reach the hook.
    EXPECT_EQ( 1u, asked.size() );

    ( *hooks ).removeFolder = []( const wxString& aFolder, wxString* ) {
        // This hook really deletes the folder, so the last call can be judged by what is left on
        // the disk.
        fs::remove_all( std::string( aFolder.utf8_str() ) );
        return true;
    };
    // The pointer is already null from the call before, so this also shows that the folder can be
    // removed without an open handle.
    EXPECT_TRUE( m_backend.RemoveVCS( repo, W( m_path ), true, nullptr ) );
    EXPECT_FALSE( fs::exists( m_path / ".git" ) );
}
