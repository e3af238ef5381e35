// Creating, deleting and switching branches, and creating, deleting and
// checking out tags, judged by the git command line.

#include "common/git/git_branch_handler.h"
#include "common/git/libgit_backend.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/trace_capture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

// Each test starts on main with two commits that differ in a.txt: "a\n" at m_first and "second\n"
// at m_second. The file's content therefore tells which commit is checked out.
class BRANCHES_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        // The repository's own identity is also the tagger that the annotated tag test expects.
        ConfigureAuthor( m_path );
        m_first = GitRef( "HEAD" );
        m_second = CommitFile( "a.txt", "second\n" );
        m_common = std::make_unique<VEGIT_COMMON>( m_repo, wxString() );
        m_handler = std::make_unique<GIT_BRANCH_HANDLER>( m_common.get() );
    }

    BranchResult switchTo( const std::string& aBranch )
    {
        return m_backend.SwitchToBranch( m_handler.get(), wxString::FromUTF8( aBranch ) );
    }

    // Streamed after an ASSERT, this runs only if the assertion fails, so a successful switch
    // never asks the handler for an error.
    std::string message() { return U8( m_handler->PopError().message ); }
    // Takes the raw output, since the leading space and the newline are part of what the tests
    // compare. An empty string means a clean working tree.
    std::string status() { return Git( m_path, { "status", "--porcelain" } ).out; }
    std::string headName() { return GitOut( m_path, { "symbolic-ref", "-q", "HEAD" } ); }

    std::string                         m_first;
    std::string                         m_second;
    std::unique_ptr<VEGIT_COMMON>       m_common;
    // Declared after m_common, whose raw pointer it was given, so it is destroyed first.
    std::unique_ptr<GIT_BRANCH_HANDLER> m_handler;
};


TEST_F( BRANCHES_TEST, CreateBranchStartsAtHeadOrTheGivenRevisionAndNeverReplacesOne )
{
    EXPECT_GIT_OK( m_backend.CreateBranch( m_repo, wxS( "at-head" ), wxString() ) );
    EXPECT_GIT_OK( m_backend.CreateBranch( m_repo, wxS( "earlier" ), wxS( "HEAD~1" ) ) );
    EXPECT_EQ( m_second, GitRef( "refs/heads/at-head" ) );
    EXPECT_EQ( m_first, GitRef( "refs/heads/earlier" ) );
    // Creating a branch does not switch to it.
    EXPECT_EQ( "refs/heads/main", headName() );

    TRACE_CAPTURE trace;
    // An empty start means HEAD, which is m_second by now. Had the existing branch been replaced,
    // it would have moved there from m_first.
    EXPECT_GIT_RESULT( m_backend.CreateBranch( m_repo, wxS( "earlier" ), wxString() ),
                       GIT_EEXISTS );
    EXPECT_EQ( m_first, GitRef( "refs/heads/earlier" ) );
    ASSERT_FALSE( trace.Lines().empty() );
    // rfind with position 0 matches only at the start of the line, so this checks the prefix and
    // leaves the library's own wording open.
    EXPECT_EQ( 0u, trace.Lines().back().rfind( "Failed to create branch: ", 0 ) )
            << trace.Lines().back();

    EXPECT_GIT_RESULT( m_backend.CreateBranch( m_repo, wxS( "x" ), wxS( "no-such-start" ) ),
                       GIT_ENOTFOUND );
}


TEST_F( BRANCHES_TEST, DeleteBranchDeletesOtherLocalBranchesOnly )
{
    Git( m_path, { "branch", "topic" } );

    EXPECT_TRUE( m_backend.DeleteBranch( m_repo, wxS( "topic" ) ) );
    EXPECT_EQ( "", GitRef( "refs/heads/topic" ) );
    EXPECT_FALSE( m_backend.DeleteBranch( m_repo, wxS( "topic" ) ) );
    // main is checked out, so it is refused although it exists; the next check shows that its ref
    // is still in place.
    EXPECT_FALSE( m_backend.DeleteBranch( m_repo, wxS( "main" ) ) );
    EXPECT_EQ( m_second, GitRef( "refs/heads/main" ) );
    EXPECT_FALSE( m_backend.DeleteBranch( m_repo, wxString() ) );
}


TEST_F( BRANCHES_TEST, SwitchToBranchFindsLocalBranchesAndRefusesOthers )
{
    Git( m_path, { "branch", "topic", m_first } );
    // Writes the remote-tracking ref directly, so the test needs neither a remote nor a fetch.
    Git( m_path, { "update-ref", "refs/remotes/origin/main", m_first } );

    // A tag of the same name must not stand in for the branch.
    Git( m_path, { "tag", "main", m_first } );

    ASSERT_EQ( BranchResult::Switched, switchTo( "topic" ) ) << message();
    EXPECT_EQ( "refs/heads/topic", headName() );
    EXPECT_EQ( "a\n", ReadFile( m_path / "a.txt" ) );

    // The tag main points to m_first, so following it would leave "a\n" in the file. The text
    // "second\n" and the symbolic HEAD show that the branch was taken.
    ASSERT_EQ( BranchResult::Switched, switchTo( "main" ) ) << message();
    EXPECT_EQ( "refs/heads/main", headName() );
    EXPECT_EQ( "second\n", ReadFile( m_path / "a.txt" ) );

    // A full ref name is accepted as well as the short one.
    ASSERT_EQ( BranchResult::Switched, switchTo( "refs/heads/topic" ) ) << message();
    EXPECT_EQ( "refs/heads/topic", headName() );
    EXPECT_EQ( "", status() );

    EXPECT_EQ( BranchResult::Error, switchTo( "origin/main" ) );
    EXPECT_EQ( "'origin/main' is a branch on the remote, so the project cannot be switched to "
               "it. Make a local branch from it instead.",
               message() );

    // Git refuses to delete the checked-out branch, so this relies on HEAD being on topic; -D is
    // needed because topic does not contain main's second commit.
    Git( m_path, { "branch", "-D", "main" } );
    EXPECT_EQ( BranchResult::NoSuchBranch, switchTo( "gone" ) );
    EXPECT_EQ( "The branch 'gone' no longer exists.", message() );
    EXPECT_EQ( "refs/heads/topic", headName() );
}


TEST_F( BRANCHES_TEST, SwitchToBranchKeepsLocalChangesBothBranchesAgreeOn )
{
    CommitFile( "b.txt", "b\n" );
    Git( m_path, { "branch", "topic", "HEAD~1" } );
    // Moves topic up to main's tip, so both branches hold the same b.txt. The commit of c.txt then
    // makes them differ in another file, and the switch has real work to do.
    Git( m_path, { "update-ref", "refs/heads/topic", GitRef( "HEAD" ) } );
    Git( m_path, { "checkout", "-q", "topic" } );
    CommitFile( "c.txt", "c\n" );
    Git( m_path, { "checkout", "-q", "main" } );
    WriteFile( m_path / "b.txt", "mine\n" );

    ASSERT_EQ( BranchResult::Switched, switchTo( "topic" ) ) << message();
    EXPECT_EQ( "mine\n", ReadFile( m_path / "b.txt" ) );
    // The space before M means that the edit is still unstaged, as it was before the switch.
    EXPECT_EQ( " M b.txt\n", status() );
}


// Twelve files the switch would overwrite: ten are named, the rest counted,
// and a file that was never committed is marked and chooses the longer
// advice. Nothing changes.
TEST_F( BRANCHES_TEST, SwitchToBranchNamesTenFilesInTheWayAndChangesNothing )
{
    Git( m_path, { "checkout", "-q", "-b", "topic" } );

    // Makes f10.txt to f20.txt. Two-digit numbers keep the order by text the same as the order by
    // number, which the expected message depends on.
    for( int i = 0; i < 11; ++i )
        WriteFile( m_path / ( "f" + std::to_string( 10 + i ) + ".txt" ), "topic\n" );

    WriteFile( m_path / "a0-new.txt", "topic\n" );
    Git( m_path, { "add", "-A" } );
    Git( m_path, { "commit", "-q", "-m", "topic files" } );
    // Going back to main removes the topic files from the working tree. Writing a0-new.txt later
    // thus makes an untracked file that collides with topic's version.
    Git( m_path, { "checkout", "-q", "main" } );

    for( int i = 0; i < 11; ++i )
        WriteFile( m_path / ( "f" + std::to_string( 10 + i ) + ".txt" ), "main\n" );

    Git( m_path, { "add", "-A" } );
    Git( m_path, { "commit", "-q", "-m", "main files" } );

    // Now each of the eleven files has three versions: topic's, main's and an uncommitted one, so
    // the switch cannot keep the edit.
    for( int i = 0; i < 11; ++i )
        WriteFile( m_path / ( "f" + std::to_string( 10 + i ) + ".txt" ), "mine\n" );

    WriteFile( m_path / "a0-new.txt", "never committed\n" );
    const std::string head = GitRef( "HEAD" );
    const std::string before = status();

    EXPECT_EQ( BranchResult::WouldOverwriteChanges, switchTo( "topic" ) );

    std::string expected = "Switching to branch 'topic' would overwrite:\n\n"
                           "a0-new.txt (never committed)\n";

    // a0-new.txt sorts first and takes one of the ten places; f10.txt to f18.txt take the other
    // nine. f19.txt and f20.txt remain, hence "and 2 more".
    for( int i = 0; i < 9; ++i )
        expected += "f" + std::to_string( 10 + i ) + ".txt\n";

    expected += "and 2 more\n\nCommit or stash your changes first. Files that were never "
                "committed are not included in a stash, so commit or discard those from the "
                "Version Control panel.";
    EXPECT_EQ( expected, message() );
    EXPECT_EQ( "refs/heads/main", headName() );
    EXPECT_EQ( head, GitRef( "HEAD" ) );
    EXPECT_EQ( before, status() );
    // f20.txt is one of the two files that the message only counts, so the unnamed ones are
    // checked to be untouched too.
    EXPECT_EQ( "mine\n", ReadFile( m_path / "f20.txt" ) );
    EXPECT_EQ( "never committed\n", ReadFile( m_path / "a0-new.txt" ) );
}


TEST_F( BRANCHES_TEST, SwitchToBranchWithOnlyCommittedFilesInTheWayGivesTheShortAdvice )
{
    // a.txt differs between topic and main, and the edit matches neither. It is a tracked file, so
    // the sentence about stashes leaving out uncommitted files does not appear.
    Git( m_path, { "branch", "topic", m_first } );
    WriteFile( m_path / "a.txt", "mine\n" );

    EXPECT_EQ( BranchResult::WouldOverwriteChanges, switchTo( "topic" ) );
    EXPECT_EQ( "Switching to branch 'topic' would overwrite:\n\na.txt\n\nCommit or stash your "
               "changes first.",
               message() );
}


TEST_F( BRANCHES_TEST, CreateTagMakesLightweightAndAnnotatedTagsOnHeadOnce )
{
    ASSERT_TRUE( m_backend.CreateTag( m_repo, wxS( "light" ), wxString() ) );
    EXPECT_EQ( m_second, GitRef( "refs/tags/light" ) );
    // An empty message makes a lightweight tag: the ref names the commit itself, with no tag
    // object between them.
    EXPECT_EQ( "commit", GitOut( m_path, { "cat-file", "-t", "refs/tags/light" } ) );
    EXPECT_FALSE( m_backend.CreateTag( m_repo, wxS( "light" ), wxString() ) );

    ASSERT_TRUE( m_backend.CreateTag( m_repo, wxS( "annotated" ), wxS( "Release one" ) ) );
    EXPECT_EQ( "tag|Local Author|local@example.invalid|Release one",
               GitOut( m_path, { "for-each-ref",
                                 "--format=%(objecttype)|%(taggername)|%(taggeremail:trim)|%("
                                 "contents:subject)",
                                 "refs/tags/annotated" } ) );
    // The annotated tag's ref names a tag object, so ^{commit} is needed to reach the commit that
    // it marks.
    EXPECT_EQ( m_second, GitRef( "annotated^{commit}" ) );
    EXPECT_FALSE( m_backend.CreateTag( m_repo, wxS( "annotated" ), wxS( "Again" ) ) );

    // Git does not allow two dots in a row in a ref name.
    EXPECT_FALSE( m_backend.CreateTag( m_repo, wxS( "bad..name" ), wxString() ) );
    EXPECT_FALSE( m_backend.CreateTag( m_repo, wxString(), wxString() ) );

    // An annotated tag records a tagger. Without a user name the call has to fail and must leave
    // no ref behind.
    Git( m_path, { "config", "--unset", "user.name" } );
    EXPECT_FALSE( m_backend.CreateTag( m_repo, wxS( "unsigned" ), wxS( "No tagger" ) ) );
    EXPECT_EQ( "", GitRef( "refs/tags/unsigned" ) );
    ExpectFsckClean();
}


TEST_F( BRANCHES_TEST, DeleteTagAndCheckoutTag )
{
    // v1 is annotated, so checking it out has to go through the tag object to the commit; HEAD is
    // compared with m_first below for that reason.
    Git( m_path, { "tag", "-a", "-m", "first", "v1", m_first } );
    Git( m_path, { "tag", "doomed" } );

    EXPECT_TRUE( m_backend.DeleteTag( m_repo, wxS( "doomed" ) ) );
    EXPECT_EQ( "", GitRef( "refs/tags/doomed" ) );
    EXPECT_FALSE( m_backend.DeleteTag( m_repo, wxS( "doomed" ) ) );

    // A change the tag's version would overwrite stops the checkout.
    WriteFile( m_path / "a.txt", "mine\n" );
    EXPECT_FALSE( m_backend.CheckoutTag( m_repo, wxS( "v1" ) ) );
    EXPECT_EQ( "refs/heads/main", headName() );
    EXPECT_EQ( "mine\n", ReadFile( m_path / "a.txt" ) );

    // Drops the edit that blocked the first attempt, so the same call can now succeed.
    Git( m_path, { "checkout", "-q", "--", "a.txt" } );
    ASSERT_TRUE( m_backend.CheckoutTag( m_repo, wxS( "v1" ) ) );
    // With -q, symbolic-ref exits with 1 and prints nothing when HEAD is detached, which is how a
    // checked-out tag leaves it.
    EXPECT_EQ( 1, Git( m_path, { "symbolic-ref", "-q", "HEAD" }, false ).exitCode );
    EXPECT_EQ( m_first, GitRef( "HEAD" ) );
    EXPECT_EQ( "a\n", ReadFile( m_path / "a.txt" ) );
    EXPECT_EQ( "", status() );
    EXPECT_FALSE( m_backend.CheckoutTag( m_repo, wxS( "no-such-tag" ) ) );
}
