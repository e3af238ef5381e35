// The primitives that write the working tree and the staging area, judged
// by the git command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/git/git_assert.h"
#include "tests/git/git_file_hook.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

namespace
{

std::string lastGitError()
{
    const git_error* error = git_error_last();
    return error->message ? error->message : "";
}

} // namespace


class WORKING_TREE_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        m_first = GitOut( m_path, { "rev-parse", "HEAD" } );
        WriteFile( m_path / "b.txt", "b\n" );
        Git( m_path, { "add", "b.txt" } );
        m_second = CommitFile( "a.txt", "a2\n" );
    }

    std::string status() { return Git( m_path, { "status", "--porcelain" } ).out; }
    std::string head() { return GitRef( "HEAD" ); }

    // "mode path" lines of a commit's tree, recursively.
    std::string treeModes( const std::string& aCommit )
    {
        return GitOut( m_path, { "ls-tree", "-r", "--format=%(objectmode) %(path)", aCommit } );
    }

    std::string m_first, m_second;
};


TEST_F( WORKING_TREE_TEST, OpenRepositoryAtNeedsTheTopFolderAndFindRepositorySearchesUp )
{
    fs::create_directories( m_path / "sub" / "deeper" );
    ostrel_test::TEMP_DIR outside;

    EXPECT_EQ( nullptr, m_backend.OpenRepositoryAt( ( m_path / "sub" ).string() ) );

    git_repository* top = m_backend.OpenRepositoryAt( m_path.string() );
    ASSERT_NE( nullptr, top );
    git_repository_free( top );

    git_repository* found = reinterpret_cast<git_repository*>( 1 );
    EXPECT_GIT_OK( m_backend.FindRepository( ( m_path / "sub" / "deeper" ).string(), found ) );
    ASSERT_NE( nullptr, found );
    EXPECT_EQ( fs::path( git_repository_workdir( found ) ), fs::path( m_path.string() + "/" ) );
    git_repository_free( found );

    found = reinterpret_cast<git_repository*>( 1 );
    EXPECT_GIT_RESULT( m_backend.FindRepository( outside.Path().string(), found ), GIT_ENOTFOUND );
    EXPECT_EQ( nullptr, found );
}


TEST_F( WORKING_TREE_TEST, OpenedRepositoriesReadLongPathsAsTrue )
{
    Git( m_path, { "config", "core.longpaths", "false" } );

    for( bool search : { false, true } )
    {
        git_repository* repo = nullptr;

        if( search )
            ASSERT_GIT_OK( m_backend.FindRepository( m_path.string(), repo ) );
        else
            repo = m_backend.OpenRepositoryAt( m_path.string() );

        ASSERT_NE( nullptr, repo );
        git_config* config = nullptr;
        ASSERT_GIT_OK( git_repository_config_snapshot( &config, repo ) );
        int value = 0;
        EXPECT_GIT_OK( git_config_get_bool( &value, config, "core.longpaths" ) );
        EXPECT_EQ( 1, value ) << "search " << search;
        git_config_free( config );
        git_repository_free( repo );
    }

    // The file keeps what the user wrote.
    EXPECT_EQ( "false", GitOut( m_path, { "config", "core.longpaths" } ) );
}


TEST_F( WORKING_TREE_TEST, CheckoutCommitRewritesFilesAndMovesHead )
{
    struct CASE
    {
        const char* branch;
        const char* headTarget; // "" detached
    };

    const CASE cases[] = { { "", "" },
                           { "topic", "refs/heads/topic" },
                           { "main", "refs/heads/main" } };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.branch );
        Git( m_path, { "checkout", "-q", "-f", "main" } );
        Git( m_path, { "reset", "-q", "--hard", m_second } );
        Git( m_path, { "branch", "-D", "topic" }, false );

        ASSERT_GIT_OK( m_backend.CheckoutCommit( m_repo, m_first, c.branch ) );

        EXPECT_EQ( "a\n", ReadFile( m_path / "a.txt" ) );
        EXPECT_FALSE( fs::exists( m_path / "b.txt" ) );
        EXPECT_EQ( "", status() );
        EXPECT_EQ( m_first, head() );

        ostrel_test::COMMAND_RESULT symbolic =
                Git( m_path, { "symbolic-ref", "-q", "HEAD" }, false );
        EXPECT_EQ( c.headTarget, symbolic.out.substr( 0, symbolic.out.find( '\n' ) ) );

        if( *c.branch )
        {
            EXPECT_EQ( "checkout", GitOut( m_path, { "reflog", "show", "-1", "--format=%gs",
                                                     std::string( "refs/heads/" ) + c.branch } ) );
        }
    }

    ExpectFsckClean();
}


TEST_F( WORKING_TREE_TEST, CheckoutCommitRefusesToOverwriteAndNamesThePath )
{
    struct CASE
    {
        const char*           name;
        const char*           path;
        std::function<void()> prepare;
    };

    const CASE cases[] = {
        { "modified file", "a.txt", [&] { WriteFile( m_path / "a.txt", "mine\n" ); } },
        { "ignored file in the way", "x.log",
          [&] {
              // The target has x.log; here it is an ignored, untracked file.
              WriteFile( m_path / ".gitignore", "*.log\n" );
              WriteFile( m_path / "x.log", "tracked\n" );
              Git( m_path, { "add", "-f", ".gitignore", "x.log" } );
              Git( m_path, { "commit", "-q", "-m", "log" } );
              m_first = head();
              Git( m_path, { "rm", "-q", "--cached", "x.log" } );
              Git( m_path, { "commit", "-q", "-m", "untrack" } );
              WriteFile( m_path / "x.log", "ignored\n" );
          } },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        c.prepare();
        const std::string before = head();
        const std::string local = ReadFile( m_path / c.path );
        const std::string statusBefore = status();

        EXPECT_GIT_RESULT( m_backend.CheckoutCommit( m_repo, m_first, "" ), GIT_ECONFLICT );
        EXPECT_EQ( std::string( "'" ) + c.path + "' is in the way", lastGitError() );
        EXPECT_EQ( local, ReadFile( m_path / c.path ) );
        EXPECT_EQ( before, head() );
        EXPECT_EQ( statusBefore, status() );

        Git( m_path, { "checkout", "-q", "-f", "main" } );
    }
}


TEST_F( WORKING_TREE_TEST, CheckoutCommitRollsBackWhenHeadCannotMove )
{
    WriteFile( m_path / "untracked.txt", "keep\n" );

    EXPECT_GT( 0, m_backend.CheckoutCommit( m_repo, m_first, "bad..name" ) );

    EXPECT_EQ( m_second, head() );
    EXPECT_EQ( "a2\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "b\n", ReadFile( m_path / "b.txt" ) );
    EXPECT_EQ( "?? untracked.txt\n", status() );
    EXPECT_EQ( "", GitRef( "refs/heads/bad..name" ) );
}


TEST_F( WORKING_TREE_TEST, CheckoutCommitRollbackKeepsWhatTheUserStaged )
{
    // c.txt is the same in both commits; new.txt is in neither.
    WriteFile( m_path / "c.txt", "c\n" );
    Git( m_path, { "add", "c.txt" } );
    Git( m_path, { "commit", "-q", "-m", "c" } );
    const std::string withC = head();
    WriteFile( m_path / "a.txt", "a3\n" );
    Git( m_path, { "commit", "-q", "-am", "a3" } );
    const std::string tip = head();

    WriteFile( m_path / "c.txt", "c staged\n" );
    WriteFile( m_path / "new.txt", "new staged\n" );
    Git( m_path, { "add", "c.txt", "new.txt" } );
    WriteFile( m_path / "c.txt", "c staged, then edited\n" );
    const std::string index = GitOut( m_path, { "ls-files", "-s" } );

    EXPECT_GT( 0, m_backend.CheckoutCommit( m_repo, withC, "bad..name" ) );

    EXPECT_EQ( tip, head() );
    EXPECT_EQ( "a3\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( index, GitOut( m_path, { "ls-files", "-s" } ) );
    EXPECT_EQ( "MM c.txt\nA  new.txt\n", status() );
}


TEST_F( WORKING_TREE_TEST, CheckoutCommitKeepsACommitAnotherProgramPutOnTheBranch )
{
    Git( m_path, { "branch", "topic", m_second } );
    std::string theirs;

    // Another program commits on the branch while the files are written.
    GIT_FILE_HOOK hook( [&]( const std::string& ) {
        if( !theirs.empty() )
            return;

        theirs = GitOut( m_path,
                         { "commit-tree", "-p", m_second, "-m", "theirs", m_second + "^{tree}" } );
        Git( m_path, { "update-ref", "refs/heads/topic", theirs } );
    } );

    EXPECT_GIT_RESULT( m_backend.CheckoutCommit( m_repo, m_first, "topic" ), GIT_EMODIFIED );

    ASSERT_FALSE( theirs.empty() );
    EXPECT_EQ( theirs, GitRef( "refs/heads/topic" ) );
    EXPECT_EQ( m_second, head() );
    EXPECT_EQ( "a2\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "", status() );
}


TEST_F( WORKING_TREE_TEST, WritingPrimitivesRefuseBadArguments )
{
    std::string       out = "untouched";
    const std::string shortId = m_first.substr( 0, 39 );

    EXPECT_GIT_RESULT( m_backend.CheckoutCommit( nullptr, m_first, "" ), GIT_EINVALIDSPEC );
    EXPECT_GIT_RESULT( m_backend.CheckoutCommit( m_repo, shortId, "" ), GIT_EINVALIDSPEC );
    EXPECT_GIT_RESULT( m_backend.ResetIndex( m_repo, "z" + shortId ), GIT_EINVALIDSPEC );
    EXPECT_GIT_RESULT( m_backend.CheckoutFromIndex( nullptr, { "a.txt" } ), GIT_EINVALIDSPEC );
    EXPECT_GIT_RESULT( m_backend.MoveStaging( m_repo, m_first, shortId, {} ), GIT_EINVALIDSPEC );
    EXPECT_GIT_RESULT( m_backend.CommitFiles( m_repo, "", m_second, {}, "m", "A", "a@x", out ),
                       GIT_EINVALIDSPEC );
    EXPECT_GIT_RESULT( m_backend.CommitFiles( m_repo, "main", shortId, {}, "m", "A", "a@x", out ),
                       GIT_EINVALIDSPEC );
    EXPECT_EQ( "untouched", out );
    EXPECT_EQ( m_second, head() );
}


TEST_F( WORKING_TREE_TEST, ResetIndexSetsTheIndexAndLeavesFilesAlone )
{
    WriteFile( m_path / "a.txt", "edited\n" );
    Git( m_path, { "add", "a.txt" } );

    ASSERT_GIT_OK( m_backend.ResetIndex( m_repo, m_first ) );

    EXPECT_EQ( GitOut( m_path, { "rev-parse", m_first + "^{tree}" } ),
               GitOut( m_path, { "write-tree" } ) );
    EXPECT_EQ( "edited\n", ReadFile( m_path / "a.txt" ) );
}


TEST_F( WORKING_TREE_TEST, ResetIndexAnswersLockedWhileGitHoldsTheIndex )
{
    WriteFile( m_path / ".git" / "index.lock", "" );
    const std::string indexBefore = ReadFile( m_path / ".git" / "index" );

    EXPECT_GIT_RESULT( m_backend.ResetIndex( m_repo, m_first ), GIT_ELOCKED );

    EXPECT_EQ( indexBefore, ReadFile( m_path / ".git" / "index" ) );
    EXPECT_TRUE( fs::exists( m_path / ".git" / "index.lock" ) );
}


TEST_F( WORKING_TREE_TEST, CheckoutFromIndexOverwritesOnlyTheListedFiles )
{
    WriteFile( m_path / "a.txt", "staged\n" );
    Git( m_path, { "add", "a.txt" } );
    WriteFile( m_path / "a.txt", "local a\n" );
    WriteFile( m_path / "b.txt", "local b\n" );
    WriteFile( m_path / "new.txt", "new\n" );
    const std::string index = GitOut( m_path, { "ls-files", "-s" } );

    EXPECT_GIT_RESULT( m_backend.CheckoutFromIndex( m_repo, { "a.txt", "new.txt", "b.txt" } ),
                       GIT_ENOTFOUND );
    EXPECT_EQ( "new.txt is not staged", lastGitError() );
    EXPECT_EQ( "local a\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "local b\n", ReadFile( m_path / "b.txt" ) );

    EXPECT_GIT_OK( m_backend.CheckoutFromIndex( m_repo, {} ) );

    // A pattern character is taken literally.
    ASSERT_GIT_OK( m_backend.CheckoutFromIndex( m_repo, { "a.txt" } ) );
    EXPECT_EQ( "staged\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "local b\n", ReadFile( m_path / "b.txt" ) );
    EXPECT_EQ( index, GitOut( m_path, { "ls-files", "-s" } ) );

    WriteFile( m_path / "*.txt", "star\n" );
    Git( m_path, { "add", "--", "*.txt" } );
    WriteFile( m_path / "*.txt", "local star\n" );
    WriteFile( m_path / "a.txt", "local a\n" );
    ASSERT_GIT_OK( m_backend.CheckoutFromIndex( m_repo, { "*.txt" } ) );
    EXPECT_EQ( "star\n", ReadFile( m_path / "*.txt" ) );
    EXPECT_EQ( "local a\n", ReadFile( m_path / "a.txt" ) );
}


TEST_F( WORKING_TREE_TEST, MoveStagingCarriesOnlyEntriesNobodyChanged )
{
    // from: a, b, p, q.  to: p changed, q removed, r added.
    WriteFile( m_path / "p.txt", "p\n" );
    WriteFile( m_path / "q.txt", "q\n" );
    Git( m_path, { "add", "p.txt", "q.txt" } );
    Git( m_path, { "commit", "-q", "-m", "from" } );
    const std::string from = head();

    WriteFile( m_path / "p.txt", "p2\n" );
    WriteFile( m_path / "r.txt", "r\n" );
    Git( m_path, { "rm", "-q", "q.txt" } );
    Git( m_path, { "add", "p.txt", "r.txt" } );
    Git( m_path, { "commit", "-q", "-m", "to" } );
    const std::string to = head();

    // Back to the from commit's staging, then the user stages b.
    Git( m_path, { "reset", "-q", "--soft", from } );
    Git( m_path, { "read-tree", from } );
    WriteFile( m_path / "b.txt", "user b\n" );
    Git( m_path, { "add", "b.txt" } );
    const std::string userB = GitOut( m_path, { "rev-parse", ":b.txt" } );

    ASSERT_GIT_OK( m_backend.MoveStaging( m_repo, from, to,
                                          { "p.txt", "q.txt", "r.txt", "b.txt", "a.txt" } ) );

    EXPECT_EQ( GitOut( m_path, { "rev-parse", to + ":p.txt" } ),
               GitOut( m_path, { "rev-parse", ":p.txt" } ) );
    EXPECT_EQ( GitOut( m_path, { "rev-parse", to + ":r.txt" } ),
               GitOut( m_path, { "rev-parse", ":r.txt" } ) );
    EXPECT_EQ( userB, GitOut( m_path, { "rev-parse", ":b.txt" } ) );
    EXPECT_EQ( "a.txt\nb.txt\np.txt\nr.txt", GitOut( m_path, { "ls-files" } ) );
    EXPECT_FALSE( fs::exists( m_path / ".git" / "index.lock" ) );
}


TEST_F( WORKING_TREE_TEST, CommitFilesCommitsContentsAndMovesTheStaging )
{
    std::string newId;

    ASSERT_GIT_OK( m_backend.CommitFiles(
            m_repo, "main", m_second,
            { { "lib/new/part.txt", "part\n" }, { "a.txt", "a3\n" }, { "b.txt", std::nullopt } },
            "Update parts\n", "Ann", "ann@example.invalid", newId ) );

    EXPECT_EQ( newId, GitRef( "refs/heads/main" ) );
    EXPECT_EQ( m_second, GitOut( m_path, { "rev-parse", newId + "^@" } ) );
    EXPECT_EQ( "100644 a.txt\n100644 lib/new/part.txt", treeModes( newId ) );
    EXPECT_EQ( "a3\n", GitOut( m_path, { "show", newId + ":a.txt" } ) + "\n" );
    EXPECT_EQ( "Ann <ann@example.invalid>",
               GitOut( m_path, { "log", "-1", "--format=%an <%ae>" } ) );
    EXPECT_EQ( "Update parts",
               GitOut( m_path, { "reflog", "show", "-1", "--format=%gs", "main" } ) );

    // The staging of the committed paths follows the new commit.
    EXPECT_EQ( "", GitOut( m_path, { "diff", "--cached", "--name-only", newId } ) );
    ExpectFsckClean();
}


TEST_F( WORKING_TREE_TEST, CommitFilesLosesToAnotherProgramsCommit )
{
    const std::string theirs = CommitFile( "c.txt", "c\n" );
    std::string       newId = "untouched";

    EXPECT_GIT_RESULT( m_backend.CommitFiles( m_repo, "main", m_second, { { "a.txt", "mine\n" } },
                                              "m", "A", "a@x", newId ),
                       GIT_EMODIFIED );
    EXPECT_EQ( "untouched", newId );
    EXPECT_EQ( theirs, GitRef( "refs/heads/main" ) );

    EXPECT_GIT_RESULT( m_backend.CommitFiles( m_repo, "nobranch", m_second,
                                              { { "a.txt", "mine\n" } }, "m", "A", "a@x", newId ),
                       GIT_ENOTFOUND );
    EXPECT_EQ( "", GitRef( "refs/heads/nobranch" ) );
}


TEST_F( WORKING_TREE_TEST, CommitFilesKeepsExecutableAndLinkModes )
{
    WriteFile( m_path / "run.sh", "#!/bin/sh\n" );
    fs::permissions( m_path / "run.sh", fs::perms::owner_exec, fs::perm_options::add );
    fs::create_symlink( "a.txt", m_path / "link" );
    Git( m_path, { "add", "run.sh", "link" } );
    Git( m_path, { "commit", "-q", "-m", "modes" } );
    const std::string parent = head();
    std::string       newId;

    ASSERT_GIT_OK( m_backend.CommitFiles(
            m_repo, "main", parent, { { "run.sh", "#!/bin/sh\necho hi\n" }, { "link", "b.txt" } },
            "m", "A", "a@x", newId ) );

    EXPECT_EQ( "100644 a.txt\n100644 b.txt\n120000 link\n100755 run.sh", treeModes( newId ) );
    ExpectFsckClean();
}


TEST_F( WORKING_TREE_TEST, CommitFilesAnswersAStagingMoveThatFailed )
{
    WriteFile( m_path / ".git" / "index.lock", "" );
    std::string newId;

    EXPECT_GIT_RESULT( m_backend.CommitFiles( m_repo, "main", m_second, { { "a.txt", "a3\n" } },
                                              "m", "A", "a@x", newId ),
                       GIT_ELOCKED );

    // The commit stands and the caller learns it.
    EXPECT_EQ( 40u, newId.size() );
    EXPECT_EQ( newId, GitRef( "refs/heads/main" ) );
    fs::remove( m_path / ".git" / "index.lock" );
    // The staging was left where it was.
    EXPECT_EQ( "a.txt", GitOut( m_path, { "diff", "--cached", "--name-only", newId } ) );
}
