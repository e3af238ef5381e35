/*
 * Checks the helpers that turn repository bytes, messages and revisions into what the program
 * works with. The table-driven tests feed UTF-8 literals in and compare the results as UTF-8
 * bytes, with an empty string standing for "no text" or "no error". The tests on
 * REPO_FUNCTIONS_TEST run against the fixture's repository, where the git command line prepares
 * commits, tags and configuration and supplies the expected ids. Trees and diffs go into owning
 * handles, and trace lines are captured to tell one kind of failure from another.
 */
#include <string>
#include <utility>
#include <vector>

#include "common/git/libgit_primitives.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_handles.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"
#include "tests/git/trace_capture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;

namespace
{

// The bytes must be valid UTF-8, so the Latin-1 sample for DecodeRepoText is passed to it directly
// and not through here.
wxString utf8( const char* aText )
{
    return wxString::FromUTF8( aText );
}


// Going through UTF-8 keeps the comparison independent of the locale, which a plain narrow
// conversion of a wxString would depend on.
std::string toUtf8( const wxString& aText )
{
    return std::string( aText.utf8_str() );
}

} // namespace


TEST( DECODE_REPO_TEXT, ReadsUtf8ElseLatin1 )
{
    // Null and empty input both give an empty string.
    EXPECT_EQ( "", toUtf8( VEGIT::DecodeRepoText( nullptr ) ) );
    EXPECT_EQ( "", toUtf8( VEGIT::DecodeRepoText( "" ) ) );
    EXPECT_EQ( "plain", toUtf8( VEGIT::DecodeRepoText( "plain" ) ) );
    // The bytes c3 a9 are one valid UTF-8 sequence and give a single é; read as ISO 8859-1 they
    // would become two characters.
    EXPECT_EQ( "café", toUtf8( VEGIT::DecodeRepoText( "caf\xc3\xa9" ) ) );
    // A lone e9 starts a longer UTF-8 sequence that never continues, so the text is not UTF-8 and
    // the byte is taken as the Latin-1 é.
    EXPECT_EQ( "café", toUtf8( VEGIT::DecodeRepoText( "caf\xe9" ) ) ) << "ISO 8859-1";
}


TEST( BRANCH_NAME_ERROR, AppliesTheFirstRuleThatMatches )
{
    // An empty message means the name is accepted. The rules with their own wording come before
    // the general "is not a valid branch name", which quotes the name. The space rule covers the
    // space character only: a tab falls through to the general message.
    const std::pair<const char*, const char*> cases[] = {
        { "feature/x", "" },
        { "main", "" },
        { "", "Enter a name for the branch." },
        { "my branch", "A branch name cannot contain spaces." },
        // The space rule comes before the dash rule.
        { "-a b", "A branch name cannot contain spaces." },
        { "-x", "A branch name cannot start with a dash." },
        { "a..b", "A branch name cannot contain two dots in a row." },
        { "feature/", "A branch name cannot end with a slash." },
        { "a~b", "'a~b' is not a valid branch name." },
        { "a:b", "'a:b' is not a valid branch name." },
        { "x.lock", "'x.lock' is not a valid branch name." },
        { "tab\tname", "'tab\tname' is not a valid branch name." },
        { "HEAD", "'HEAD' is not a valid branch name." },
    };

    // libgit2 has to be initialised before its functions are used, and a plain TEST has no fixture
    // to do it.
    EnsureLibgit2();

    for( const auto& [name, message] : cases )
        EXPECT_EQ( message, toUtf8( VEGIT::BranchNameError( utf8( name ) ) ) ) << name;
}


TEST( COMPOSE_COMMIT_MESSAGE, NormalisesAndSignsOffOnce )
{
    struct CASE
    {
        const char* subject;
        const char* body;
        // Empty asks for no sign-off line.
        const char* identity;
        const char* message;
    };

    // Subject and body are trimmed, CRLF becomes LF and a blank line joins them; a lone CR stays.
    // With an empty subject the blank line is still written, so the body does not move up into the
    // subject's place. The sign-off is looked for among the lines of the whole body, as the row
    // ending in "More" shows, and one by somebody else does not count. A new sign-off gets a
    // paragraph of its own, even after another one.
    const CASE cases[] = {
        { "Fix\r\n", "  Details  ", "", "Fix\n\nDetails" },
        { "  Fix  ", "", "", "Fix" },
        { "", "Body only", "", "\n\nBody only" },
        { "Fix", "Line 1\r\nLine 2\r\n\r\n", "", "Fix\n\nLine 1\nLine 2" },
        { "Fix", "", "Ann <ann@example.org>", "Fix\n\nSigned-off-by: Ann <ann@example.org>" },
        { "Fix", "Details\n\nSigned-off-by: Ann <ann@example.org>", "Ann <ann@example.org>",
          "Fix\n\nDetails\n\nSigned-off-by: Ann <ann@example.org>" },
        // Trailing white space of the existing line does not matter...
        { "Fix", "Signed-off-by: Ann <ann@example.org>  \nMore", "Ann <ann@example.org>",
          "Fix\n\nSigned-off-by: Ann <ann@example.org>  \nMore" },
        // ...but letter case does.
        { "Fix", "signed-off-by: Ann <ann@example.org>", "Ann <ann@example.org>",
          "Fix\n\nsigned-off-by: Ann <ann@example.org>\n\nSigned-off-by: Ann <ann@example.org>" },
        { "Fix", "Signed-off-by: Bob <bob@example.org>", "Ann <ann@example.org>",
          "Fix\n\nSigned-off-by: Bob <bob@example.org>\n\nSigned-off-by: Ann <ann@example.org>" },
        { "Lone\rreturn", "", "", "Lone\rreturn" },
    };

    for( const CASE& c : cases )
    {
        EXPECT_EQ( c.message, toUtf8( VEGIT::ComposeCommitMessage(
                                      utf8( c.subject ), utf8( c.body ), utf8( c.identity ) ) ) )
                << c.subject << " / " << c.body;
    }

    // Composing an already composed message signs it only once.
    const wxString once = VEGIT::ComposeCommitMessage( wxS( "Fix" ), wxS( "Why" ), wxS( "Ann" ) );
    wxString       subject, body;
    // The composed text is "Fix\n\nWhy\n\nSigned-off-by: Ann". Splitting leaves the sign-off in
    // the body, where the second call finds it and adds nothing.
    VEGIT::SplitCommitMessage( once, subject, body );
    EXPECT_EQ( toUtf8( once ),
               toUtf8( VEGIT::ComposeCommitMessage( subject, body, wxS( "Ann" ) ) ) );
}


TEST( SPLIT_COMMIT_MESSAGE, SeparatesSubjectAndBody )
{
    struct CASE
    {
        const char* message;
        const char* subject;
        const char* body;
    };

    // The ends of the whole message are trimmed before the first line is cut off: "  Padded  \n"
    // becomes "Padded", but in "Subject  \nBody" the two spaces lie inside the message and stay.
    // The body loses its leading blank lines and the indent of its first line.
    const CASE cases[] = {
        { "Subject\r\n\r\nBody line\r\n", "Subject", "Body line" },
        { "One line", "One line", "" },
        { "  Padded  \n", "Padded", "" },
        { "Subject  \nBody", "Subject  ", "Body" },
        { "Subject\n\n\n  Indented body\nsecond", "Subject", "Indented body\nsecond" },
        { "", "", "" },
    };

    for( const CASE& c : cases )
    {
        // Both outputs start with old text, so the row with the empty message shows that they are
        // cleared and not merely left untouched.
        wxString subject = wxS( "stale" ), body = wxS( "stale" );
        VEGIT::SplitCommitMessage( utf8( c.message ), subject, body );
        EXPECT_EQ( c.subject, toUtf8( subject ) ) << c.message;
        EXPECT_EQ( c.body, toUtf8( body ) ) << c.message;
    }
}


TEST( MESSAGE_TRAILERS, ReadsTheLastParagraphAsGitDoes )
{
    using TRAILERS = std::vector<std::pair<std::string, std::string>>;

    // Trailers come back in message order, with their keys spelled as written. A lone subject line
    // or a last paragraph of plain prose yields none.
    const std::pair<const char*, TRAILERS> cases[] = {
        { "Subject\n\nJust a body.\n", {} },
        { "Subject\n", {} },
        { "", {} },
        { "Check in\n\nOstrel-ZVR-Operation: op-123\n", { { "Ostrel-ZVR-Operation", "op-123" } } },
        { "Check in\n\nBody\n\nOstrel-ZVR-Operation: op-1\nSigned-off-by: Ann <a@x>\n",
          { { "Ostrel-ZVR-Operation", "op-1" }, { "Signed-off-by", "Ann <a@x>" } } },
        // Only the last paragraph holds trailers.
        { "Subject\n\nOstrel-ZVR-Operation: early\n\nClosing words.\n", {} },
        { "Subject\n\nostrel-zvr-operation: lower\n", { { "ostrel-zvr-operation", "lower" } } },
    };

    EnsureLibgit2();

    for( const auto& [message, trailers] : cases )
        EXPECT_EQ( trailers, VEGIT::MessageTrailers( message ) ) << message;
}


TEST( IS_OSTREL_RECORD_REF, KnowsTheRecordNamespaces )
{
    // The match is by case-sensitive prefix including the slash: "refs/ostrel" lacks the slash and
    // "refs/ostrelx/item" has another letter in its place, so neither is a record.
    const std::pair<const char*, bool> cases[] = {
        { "refs/ostrel/checkouts/item%2Fa", true },
        { "refs/ostrel/released/item", true },
        { "refs/ostrel-remote/origin/checkouts/item", true },
        { "refs/tags/ostrel/rel/item/3", true },
        { "refs/heads/main", false },
        { "refs/tags/v1.0", false },
        { "refs/Ostrel/checkouts/item", false },
        { "REFS/TAGS/OSTREL/rel/item/1", false },
        { "refs/ostrel", false },
        { "refs/ostrelx/item", false },
    };

    for( const auto& [name, expected] : cases )
        EXPECT_EQ( expected, VEGIT::IsOstrelRecordRef( utf8( name ) ) ) << name;
}


class REPO_FUNCTIONS_TEST : public GIT_REPO_TEST
{};


TEST_F( REPO_FUNCTIONS_TEST, ConfiguredSSHCommandReadsTheRepositoryConfiguration )
{
    EXPECT_EQ( "", toUtf8( VEGIT::ConfiguredSSHCommand( m_repo ) ) );

    // Git writes the key after m_repo has already been asked for it, so the second read has to
    // notice a change made behind the open handle.
    Git( m_path, { "config", "core.sshCommand", "ssh -i ~/.ssh/clé -p 2222" } );
    EXPECT_EQ( "ssh -i ~/.ssh/clé -p 2222", toUtf8( VEGIT::ConfiguredSSHCommand( m_repo ) ) );
}


TEST_F( REPO_FUNCTIONS_TEST, ResolveRefToTreeFollowsAnyRevisionToItsTree )
{
    const std::string first = GitOut( m_path, { "rev-parse", "HEAD" } );
    CommitFile( "b.txt", "b\n" );
    // An annotated tag is an object of its own, so "v1" has to be followed from tag to commit and
    // then to the tree.
    Git( m_path, { "tag", "-a", "-m", "release", "v1", first } );

    struct CASE
    {
        const char* revision;
        std::string tree; // "" none
    };

    const std::string firstTree = GitOut( m_path, { "rev-parse", first + "^{tree}" } );
    const std::string headTree = GitOut( m_path, { "rev-parse", "HEAD^{tree}" } );

    const CASE cases[] = {
        { "HEAD", headTree },     { "main", headTree }, { "refs/heads/main", headTree },
        { "HEAD~1", firstTree },  { "v1", firstTree },  { "refs/tags/v1", firstTree },
        { "no-such-branch", "" },
    };

    for( const CASE& c : cases )
    {
        // The caller owns the returned tree, so it goes straight into a handle that frees it.
        VEGIT::OWNED_HANDLE<git_tree> tree( VEGIT::ResolveRefToTree( m_repo, utf8( c.revision ) ) );

        if( c.tree.empty() )
        {
            EXPECT_EQ( nullptr, tree ) << c.revision;
            continue;
        }

        ASSERT_NE( nullptr, tree ) << c.revision;
        EXPECT_EQ( c.tree, VEGIT::oidHex( *git_tree_id( tree.get() ) ) ) << c.revision;
    }

    EXPECT_EQ( nullptr, VEGIT::ResolveRefToTree( nullptr, wxS( "HEAD" ) ) );
}


TEST_F( REPO_FUNCTIONS_TEST, ResolveRefToTreeTracesWhyItFound )
{
    const fs::path fresh = m_dir / "fresh";
    // Without an initial commit HEAD names a branch that does not exist yet, so the lookup itself
    // fails.
    ostrel_test::MakeRepo( fresh, {}, false );
    git_repository* repo = OpenRepo( fresh );

    {
        TRACE_CAPTURE trace;
        EXPECT_EQ( nullptr, VEGIT::ResolveRefToTree( repo, wxS( "HEAD" ) ) );
        ASSERT_EQ( 1u, trace.Lines().size() );
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The reason that follows the prefix is left open.
        EXPECT_EQ( 0u, trace.Lines()[0].rfind( "git_revparse_single failed for ref 'HEAD': ", 0 ) )
                << trace.Lines()[0];
    }

    git_repository_free( repo );

    // A blob has no tree to peel to.
    const std::string blob = GitOut( m_path, { "rev-parse", "HEAD:a.txt" } );
    // A blob's id resolves without trouble, so this time the failure comes from the second step,
    // the peeling, and is traced in other words.
    TRACE_CAPTURE     trace;
    EXPECT_EQ( nullptr, VEGIT::ResolveRefToTree( m_repo, utf8( blob.c_str() ) ) );
    ASSERT_EQ( 1u, trace.Lines().size() );
    EXPECT_EQ( 0u,
               trace.Lines()[0].rfind( "git_object_peel to tree failed for '" + blob + "': ", 0 ) )
            << trace.Lines()[0];
}


TEST_F( REPO_FUNCTIONS_TEST, CollectDiffDeltasVisitsEveryDeltaInOrder )
{
    const std::string first = GitOut( m_path, { "rev-parse", "HEAD" } );
    CommitFile( "b.txt", "b\n" );
    CommitFile( "a.txt", "changed\n" );

    VEGIT::OWNED_HANDLE<git_tree> oldTree(
            VEGIT::ResolveRefToTree( m_repo, utf8( first.c_str() ) ) );
    VEGIT::OWNED_HANDLE<git_tree> newTree( VEGIT::ResolveRefToTree( m_repo, wxS( "HEAD" ) ) );

    git_diff* raw = nullptr;
    ASSERT_GIT_OK( git_diff_tree_to_tree( &raw, m_repo, oldTree.get(), newTree.get(), nullptr ) );
    VEGIT::OWNED_HANDLE<git_diff> diff( raw );

    std::vector<std::pair<std::string, git_delta_t>> seen;
    VEGIT::CollectDiffDeltas( diff.get(), [&]( const git_diff_delta& aDelta ) {
        // The path belongs to the diff, so it is copied into a string of the test's own.
        seen.emplace_back( aDelta.new_file.path, aDelta.status );
    } );

    // The two commits are compared as one change, sorted by path: a.txt comes first although b.txt
    // was committed before it.
    EXPECT_EQ( ( std::vector<std::pair<std::string, git_delta_t>>{ { "a.txt", GIT_DELTA_MODIFIED },
                                                                   { "b.txt", GIT_DELTA_ADDED } } ),
               seen );

    int calls = 0;
    VEGIT::CollectDiffDeltas( nullptr, [&]( const git_diff_delta& ) { ++calls; } );
    EXPECT_EQ( 0, calls );

    // The diff holds two deltas, so the empty callback does get called, and its exception must
    // reach the caller.
    EXPECT_THROW( VEGIT::CollectDiffDeltas( diff.get(), {} ), std::bad_function_call );
}
