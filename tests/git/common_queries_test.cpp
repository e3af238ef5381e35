// The repository state's questions about remotes, upstreams, branches,
// commits and tags, over repositories with a bare "origin" made and fetched
// with the git command line.

#include <algorithm>

#include "common/git/git_repo_mixin.h"
#include "common/git/ostrel_git_common.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::WriteFile;

namespace
{

// git with a fixed identity and a fixed time for what it writes.
void gitAt( const fs::path& aRepo, long long aTime, const std::vector<std::string>& aArgs )
{
    // Options given with -c must stand before the subcommand and hold for this one call, so the
    // repository's configuration is left as it was.
    std::vector<std::string> argv = { "git", "-c", "user.name=Tagger", "-c",
                                      "user.email=tagger@example.invalid" };
    argv.insert( argv.end(), aArgs.begin(), aArgs.end() );
    // Git's raw date form is seconds since the epoch and a zone, for example "1700001000 +0000".
    const std::string           when = std::to_string( aTime ) + " +0000";
    // A commit takes both dates; an annotated tag takes the committer date as its own time.
    ostrel_test::COMMAND_RESULT r = ostrel_test::Run(
            argv, aRepo, { { "GIT_COMMITTER_DATE", when }, { "GIT_AUTHOR_DATE", when } } );
    // A failed ASSERT leaves just this helper. The calling test is marked as failed but carries
    // on.
    ASSERT_EQ( 0, r.exitCode ) << r.err;
}

} // namespace


// A repository whose main tracks origin/main of a bare "origin".
class COMMON_QUERIES_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        m_origin = m_dir / "origin.git";
        Git( m_dir.Path(), { "init", "-q", "--bare", m_origin.string() } );
        Git( m_path, { "remote", "add", "origin", m_origin.string() } );
        // Pushing with -u sets the upstream and also creates origin/main locally. No fetch has run
        // at this point, which the test of the last fetch time relies on.
        Git( m_path, { "push", "-q", "-u", "origin", "main" } );
        m_common = std::make_unique<VEGIT_COMMON>( m_repo, wxString() );
    }

    void TearDown() override
    {
        // The state goes before the base tears down the repository it refers to.
        m_common.reset();
        GIT_REPO_TEST::TearDown();
    }

    // Commits in a second copy of origin and pushes them.
    void pushFromElsewhere( int aCommits )
    {
        const fs::path other = m_dir / "other";

        // The clone is made on the first call and reused later without being updated. If main were
        // pushed from m_path between two calls, the push below would be rejected.
        if( !fs::exists( other ) )
            Git( m_dir.Path(), { "clone", "-q", m_origin.string(), other.string() } );

        for( int i = 0; i < aCommits; ++i )
        {
            // The counter gives the file new text each time; with unchanged text git would have
            // nothing to commit.
            WriteFile( other / "theirs.txt", std::to_string( m_theirs++ ) );
            Git( other, { "add", "theirs.txt" } );
            Git( other, { "commit", "-q", "-m", "theirs" } );
        }

        // The new commits reach origin only. The repository under test does not see them until it
        // fetches.
        Git( other, { "push", "-q", "origin", "main" } );
    }

    fs::path                      m_origin;
    std::unique_ptr<VEGIT_COMMON> m_common;
    int                           m_theirs = 0;
};


TEST( REMOTE_NAME, GetRemotenameChoosesAsTabled )
{
    // With no fixture behind it, this test must start libgit2 itself before a repository is
    // opened.
    EnsureLibgit2();

    struct CASE
    {
        const char*                           name;
        std::vector<std::vector<std::string>> setUp; // git commands
        // What GetRemotename gives; empty when no remote can be chosen.
        std::string                           expected;
        // What GetRemoteNameOrDefault gives: the same name, or "origin" where the first is empty.
        std::string                           orDefault;
    };

    // The current branch's upstream decides first, so "fork" wins over "origin". Without an
    // upstream, a sole remote is taken whatever its name, then "origin" among several, otherwise
    // nothing. An upstream in the repository itself, written as ".", yields an empty name even
    // though a sole remote exists. Nothing is fetched, so the configuration alone decides and the
    // made-up paths are not contacted.
    const std::vector<CASE> cases = {
        { "only remote, no upstream",
          { { "remote", "add", "mine", "/nowhere/a" } },
          "mine",
          "mine" },
        { "origin among several",
          { { "remote", "add", "zeta", "/nowhere/z" },
            { "remote", "add", "origin", "/nowhere/o" } },
          "origin",
          "origin" },
        { "several without origin",
          { { "remote", "add", "one", "/nowhere/1" }, { "remote", "add", "two", "/nowhere/2" } },
          "",
          "origin" },
        { "upstream is a local branch",
          { { "remote", "add", "mine", "/nowhere/a" },
            { "config", "branch.main.remote", "." },
            { "config", "branch.main.merge", "refs/heads/other" } },
          "",
          "origin" },
        { "upstream on a remote that is not origin",
          { { "remote", "add", "origin", "/nowhere/o" },
            { "remote", "add", "fork", "/nowhere/f" },
            { "config", "branch.main.remote", "fork" },
            { "config", "branch.main.merge", "refs/heads/main" } },
          "fork",
          "fork" },
        { "detached HEAD",
          { { "remote", "add", "mine", "/nowhere/a" }, { "checkout", "-q", "--detach" } },
          "mine",
          "mine" },
        { "no remote", {}, "", "origin" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // A new repository per case keeps the remotes and branch settings of one from affecting
        // the next.
        ostrel_test::TEMP_DIR dir;
        ostrel_test::MakeRepo( dir.Path(), { { "f", "f\n" } } );

        for( const std::vector<std::string>& command : c.setUp )
            Git( dir.Path(), command );

        git_repository* repo = OpenRepo( dir.Path() );
        VEGIT_COMMON    common( repo, wxString() );
        EXPECT_EQ( c.expected, U8( common.GetRemotename() ) );
        EXPECT_EQ( c.orDefault, U8( common.GetRemoteNameOrDefault() ) );

        // The mixin over the same state must give the same answer.
        VEGIT_REPO_MIXIN mixin( &common );
        EXPECT_EQ( c.expected, U8( mixin.GetRemotename() ) );
        git_repository_free( repo );
    }
}


TEST_F( COMMON_QUERIES_TEST, UpstreamStatusCountsBothWays )
{
    // There are two ways to have no counts: an empty optional when HEAD is on no branch, and
    // hasUpstream false when the branch has no upstream.
    std::optional<VEGIT_UPSTREAM_STATUS> status = m_common->UpstreamStatus();
    ASSERT_TRUE( status );
    EXPECT_TRUE( status->hasUpstream );
    EXPECT_EQ( 0u, status->ahead );
    EXPECT_EQ( 0u, status->behind );
    EXPECT_FALSE( m_common->HasLocalCommits() );

    pushFromElsewhere( 2 );
    CommitFile( "mine.txt", "mine\n" );
    // The counts are taken against the local copy of origin/main, so their two commits show up
    // only after this fetch.
    Git( m_path, { "fetch", "-q", "origin" } );

    status = m_common->UpstreamStatus();
    ASSERT_TRUE( status );
    // Git's own count is checked first: the left number is what main alone has, 1, and the right
    // what origin/main alone has, 2.
    EXPECT_EQ( "1\t2",
               GitOut( m_path, { "rev-list", "--left-right", "--count", "main...origin/main" } ) );
    EXPECT_EQ( 1u, status->ahead );
    EXPECT_EQ( 2u, status->behind );
    EXPECT_TRUE( m_common->HasLocalCommits() );

    // A branch started from a local one gets no upstream by default, so the counts are zero but
    // its commits still count as local.
    Git( m_path, { "checkout", "-q", "-b", "loose" } );
    status = m_common->UpstreamStatus();
    ASSERT_TRUE( status );
    EXPECT_FALSE( status->hasUpstream );
    // Both counts are unsigned, so a sum of zero means that each is zero.
    EXPECT_EQ( 0u, status->ahead + status->behind );
    EXPECT_TRUE( m_common->HasLocalCommits() ) << "nothing upstream has the branch";

    // On a detached HEAD there is no branch to compare, so there is no status and no local commits
    // are reported.
    Git( m_path, { "checkout", "-q", "--detach" } );
    EXPECT_FALSE( m_common->UpstreamStatus() );
    EXPECT_FALSE( m_common->HasLocalCommits() );
}


TEST_F( COMMON_QUERIES_TEST, RemotesAndTheirAddresses )
{
    // The listing drops the user name and password from this address, while GetPushUrl returns it
    // unchanged.
    Git( m_path, { "remote", "add", "secret", "https://user:pw@example.invalid/r.git" } );
    // Gives origin different addresses for fetching and pushing: the listing must show the first
    // and GetPushUrl the second.
    Git( m_path, { "remote", "set-url", "--push", "origin", "ssh://push.example.invalid/r.git" } );
    // This configures a remote with no address. The other two must still be listed in spite of it.
    Git( m_path, { "config", "remote.nourl.fetch", "+refs/heads/*:refs/remotes/nourl/*" } );

    std::vector<std::pair<std::string, std::string>> remotes;

    for( const auto& [name, url] : m_common->GetRemotes() )
        remotes.emplace_back( U8( name ), U8( url ) );

    const std::vector<std::pair<std::string, std::string>> expected = {
        { "origin", m_origin.string() }, { "secret", "https://example.invalid/r.git" }
    };

    // Looking up one entry at a time leaves the order of the remotes, and entries beyond these
    // two, out of the test.
    for( const auto& entry : expected )
        EXPECT_NE( remotes.end(), std::find( remotes.begin(), remotes.end(), entry ) )
                << entry.first;

    EXPECT_EQ( "ssh://push.example.invalid/r.git", U8( m_common->GetPushUrl( wxS( "origin" ) ) ) );
    // No push address was set for this remote, so its ordinary address is used.
    EXPECT_EQ( "https://user:pw@example.invalid/r.git",
               U8( m_common->GetPushUrl( wxS( "secret" ) ) ) )
            << "as configured";
    EXPECT_EQ( "", U8( m_common->GetPushUrl( wxS( "missing" ) ) ) );
    EXPECT_TRUE( m_common->HasPushAndPullRemote() );

    // The push made during set-up does not count as a fetch.
    EXPECT_FALSE( m_common->GetLastFetchTime().IsValid() ) << "never fetched";
    Git( m_path, { "fetch", "-q", "origin" } );
    EXPECT_TRUE( m_common->GetLastFetchTime().IsValid() );

    // GetRemote is read after this refresh and gives the address origin is fetched from, not its
    // push address.
    m_common->UpdateCurrentBranchInfo();
    EXPECT_EQ( m_origin.string(), U8( m_common->GetRemote() ) );
}


TEST_F( COMMON_QUERIES_TEST, UnmergedCommitCountOfABranch )
{
    Git( m_path, { "branch", "merged" } );
    Git( m_path, { "checkout", "-q", "-b", "ahead" } );
    CommitFile( "x.txt", "x\n" );
    CommitFile( "y.txt", "y\n" );
    // Back on main, the branch "ahead" has two commits that HEAD lacks and "merged" has none.
    Git( m_path, { "checkout", "-q", "main" } );

    EXPECT_EQ( std::optional<uint64_t>( 0 ), m_common->GetUnmergedCommitCount( wxS( "merged" ) ) );
    EXPECT_EQ( std::optional<uint64_t>( 2 ), m_common->GetUnmergedCommitCount( wxS( "ahead" ) ) );
    // An unknown branch gives no value, which a caller can tell from a count of 0.
    EXPECT_FALSE( m_common->GetUnmergedCommitCount( wxS( "missing" ) ) );
}


TEST_F( COMMON_QUERIES_TEST, CompareBranchRefsProposesBaseAndCurrent )
{
    // Asks again on each call, so the same line shows the effect of every checkout between the
    // checks.
    auto refs = [&] { return utf8List( VEGIT::CompareBranchRefs( m_repo ) ); };

    Git( m_path, { "fetch", "-q", "origin" } );
    // The upstream comes first as the base to compare with, then the current branch and HEAD.
    EXPECT_EQ( ( std::vector<std::string>{ "origin/main", "main", "HEAD" } ), refs() );

    Git( m_path, { "branch", "master" } );
    Git( m_path, { "checkout", "-q", "--detach" } );
    // Detached, there is no current branch and so no upstream: main becomes the base, and master
    // follows as a further candidate after HEAD.
    EXPECT_EQ( ( std::vector<std::string>{ "main", "HEAD", "master" } ), refs() );

    Git( m_path, { "branch", "-D", "master" } );
    Git( m_path, { "checkout", "-q", "-b", "feature" } );
    // The new branch has no upstream, so main is the base again. origin/main exists but is not
    // proposed, since it is not this branch's upstream.
    EXPECT_EQ( ( std::vector<std::string>{ "main", "feature", "HEAD" } ), refs() );

    EXPECT_TRUE( VEGIT::CompareBranchRefs( nullptr ).empty() );
}


TEST_F( COMMON_QUERIES_TEST, HeadQueriesOnAFreshDetachedAndBornRepository )
{
    EXPECT_EQ( "main", U8( m_common->GetCurrentBranchName() ) );
    EXPECT_EQ( GitRef( "HEAD" ), U8( m_common->GetHeadCommitId() ) );
    EXPECT_FALSE( m_common->IsHeadDetached() );
    // Seven characters are compared, so whatever follows "initial", such as a line end, does not
    // matter.
    EXPECT_EQ( "initial", U8( m_common->GetLastCommitMessage() ).substr( 0, 7 ) );

    Git( m_path, { "checkout", "-q", "--detach" } );
    EXPECT_EQ( "", U8( m_common->GetCurrentBranchName() ) );
    EXPECT_TRUE( m_common->IsHeadDetached() );
    // Detaching takes away the branch name but not the commit.
    EXPECT_EQ( GitRef( "HEAD" ), U8( m_common->GetHeadCommitId() ) );

    ostrel_test::TEMP_DIR fresh;
    // A repository without commits, where HEAD names a branch but leads to no commit. The queries
    // must answer with empty values instead of failing.
    ostrel_test::MakeRepo( fresh.Path(), {}, false );
    git_repository* repo = OpenRepo( fresh.Path() );
    VEGIT_COMMON    unborn( repo, wxString() );
    EXPECT_EQ( "", U8( unborn.GetCurrentBranchName() ) );
    EXPECT_EQ( "", U8( unborn.GetHeadCommitId() ) );
    EXPECT_TRUE( unborn.IsHeadUnborn() );
    EXPECT_TRUE( unborn.GetRecentCommitMessages( 5 ).empty() );
    EXPECT_EQ( "", U8( unborn.GetLastCommitMessage() ) );
    EXPECT_EQ( "origin", U8( unborn.GetRemoteNameOrDefault() ) );
    git_repository_free( repo );

    // With no repository at all, the answers are likewise "none", an empty list and "not found".
    VEGIT_COMMON none( nullptr, wxString() );
    EXPECT_EQ( GitOperation::None, none.OperationInProgress() );
    EXPECT_TRUE( none.GetBranches().empty() );
    EXPECT_FALSE( none.GetCommitDetail( wxS( "HEAD" ) ).found );
}


TEST_F( COMMON_QUERIES_TEST, OperationInProgressNamesTheOperation )
{
    EXPECT_FALSE( m_common->IsOperationInProgress() );

    Git( m_path, { "checkout", "-q", "-b", "other" } );
    // Both branches change the same file from the same starting commit, so the merge and the
    // rebase below each stop on a conflict.
    CommitFile( "a.txt", "other\n" );
    Git( m_path, { "checkout", "-q", "main" } );
    CommitFile( "a.txt", "main\n" );
    // The last argument accepts git's failure: the conflict is wanted, because it leaves the merge
    // unfinished.
    Git( m_path, { "merge", "-q", "other" }, false );
    EXPECT_EQ( GitOperation::Merge, m_common->OperationInProgress() );
    EXPECT_TRUE( m_common->IsOperationInProgress() );
    // The merge has to be ended first, as git refuses to start a rebase in the middle of one.
    Git( m_path, { "merge", "--abort" } );

    // The command "true" stands in for the editor and accepts the list of steps unchanged, so an
    // interactive rebase runs without a terminal until it meets the conflict.
    Git( m_path, { "-c", "sequence.editor=true", "rebase", "-q", "-i", "other" }, false );
    EXPECT_EQ( GitOperation::Rebase, m_common->OperationInProgress() );
    Git( m_path, { "rebase", "--abort" } );

    Git( m_path, { "bisect", "start" } );
    // A bisect is neither merge nor rebase. It gets the general value but still counts as an
    // operation in progress.
    EXPECT_EQ( GitOperation::Other, m_common->OperationInProgress() );
    EXPECT_TRUE( m_common->IsOperationInProgress() );
}


TEST_F( COMMON_QUERIES_TEST, PullRebaseReadsOnlyABooleanTrue )
{
    // For git, "merges" and "interactive" also turn a pull into a rebase, but this query reports
    // true for the plain boolean alone.
    for( const auto& [value, expected] :
         std::vector<std::pair<const char*, bool>>{ { "true", true },
                                                    { "false", false },
                                                    { "merges", false },
                                                    { "interactive", false } } )
    {
        SCOPED_TRACE( value );
        // The value is changed from outside under one state object, so the setting has to be read
        // afresh on each call.
        Git( m_path, { "config", "pull.rebase", value } );
        EXPECT_EQ( expected, m_common->IsPullRebaseConfigured() );
    }
}


TEST_F( COMMON_QUERIES_TEST, BranchesAndTheirDetails )
{
    Git( m_path, { "fetch", "-q", "origin" } );
    // This creates origin/HEAD, a symbolic ref that repeats origin/main and must not be listed as
    // a branch.
    Git( m_path, { "remote", "set-head", "origin", "main" } );
    Git( m_path, { "branch", "feature" } );

    std::map<std::string, VEGIT_BRANCH_INFO> byName;

    // Indexed by name, because the order of the listing is not what is tested here.
    for( const VEGIT_BRANCH_INFO& branch : m_common->GetBranches() )
        byName[U8( branch.name )] = branch;

    ASSERT_EQ( 3u, byName.size() ) << "origin/HEAD is left out";
    EXPECT_TRUE( byName.at( "main" ).head );
    EXPECT_FALSE( byName.at( "main" ).remote );
    EXPECT_FALSE( byName.at( "feature" ).head );
    EXPECT_TRUE( byName.at( "origin/main" ).remote );
    // origin/main points at the same commit as HEAD, yet it is not the branch checked out.
    EXPECT_FALSE( byName.at( "origin/main" ).head );
    // Short ids are the first 12 digits of the full one.
    EXPECT_EQ( GitRef( "HEAD" ).substr( 0, 12 ), U8( byName.at( "main" ).shortId ) );

    VEGIT_BRANCH_DETAIL main = m_common->GetBranchDetail( wxS( "main" ) );
    ASSERT_TRUE( main.found );
    EXPECT_EQ( "origin/main", U8( main.upstream ) );
    ASSERT_TRUE( main.aheadBehind );
    EXPECT_EQ( 0u, main.aheadBehind->ahead );
    EXPECT_EQ( "initial", U8( main.message ) );
    EXPECT_EQ( "Test User", U8( main.authorName ) );

    // A remote branch and a local one without an upstream are both found, but they have no
    // upstream name and no counts. The missing counts differ from main's, which are present and 0.
    for( const char* name : { "origin/main", "feature" } )
    {
        SCOPED_TRACE( name );
        VEGIT_BRANCH_DETAIL detail = m_common->GetBranchDetail( wxString::FromUTF8( name ) );
        EXPECT_TRUE( detail.found );
        EXPECT_EQ( "", U8( detail.upstream ) );
        EXPECT_FALSE( detail.aheadBehind );
    }

    EXPECT_FALSE( m_common->GetBranchDetail( wxS( "missing" ) ).found );
}


TEST_F( COMMON_QUERIES_TEST, CommitDetailListsChangesAndLabels )
{
    WriteFile( m_path / "old name.txt", "line 1\nline 2\nline 3\nline 4\n" );
    Git( m_path, { "add", "-A" } );
    Git( m_path, { "commit", "-q", "-m", "add" } );
    // The file moves with its text unchanged, so it can be recognised as one rename instead of a
    // deletion and an addition.
    Git( m_path, { "mv", "old name.txt", "new name.txt" } );
    // The file held the single line "a", so this makes two added lines and one deleted.
    WriteFile( m_path / "a.txt", "b\nmore\n" );
    Git( m_path, { "add", "-A" } );
    Git( m_path, { "commit", "-q", "-m", "rename\n\nbody text\n\n" } );
    // Moves origin/main to the new commit as well, so that it appears among the labels.
    Git( m_path, { "push", "-q", "origin", "main" } );
    Git( m_path, { "tag", "-a", "-m", "annotated", "v1" } );
    Git( m_path, { "tag", "light" } );

    VEGIT_COMMIT_DETAIL detail = m_common->GetCommitDetail( wxS( "HEAD" ) );
    ASSERT_TRUE( detail.found );
    EXPECT_EQ( GitRef( "HEAD" ), U8( detail.id ) );
    // The subject, the blank line and the body are kept; the line ends after them are not.
    EXPECT_EQ( "rename\n\nbody text", U8( detail.message ) );
    EXPECT_EQ( std::vector<std::string>{ GitRef( "HEAD~1" ).substr( 0, 12 ) },
               utf8List( detail.parents ) );

    std::vector<std::string> labels = utf8List( detail.labels );
    ASSERT_FALSE( labels.empty() );
    EXPECT_EQ( "HEAD", labels.front() );
    // HEAD must come first. The order of the others is not fixed here, so they are sorted from the
    // second on before comparing.
    std::sort( labels.begin() + 1, labels.end() );
    EXPECT_EQ( ( std::vector<std::string>{ "HEAD", "light", "main", "origin/main", "v1" } ),
               labels );

    ASSERT_EQ( 2u, detail.changes.size() );
    // The two changes may come in either order, so the rename is picked by its kind.
    const VEGIT_FILE_CHANGE& rename = detail.changes[0].kind == VEGIT_FILE_CHANGE::RENAMED
                                              ? detail.changes[0]
                                              : detail.changes[1];
    // Comparing addresses selects the entry that was not taken as the rename.
    const VEGIT_FILE_CHANGE& modify =
            &rename == &detail.changes[0] ? detail.changes[1] : detail.changes[0];
    EXPECT_EQ( VEGIT_FILE_CHANGE::RENAMED, rename.kind );
    EXPECT_EQ( "new name.txt", U8( rename.path ) );
    EXPECT_EQ( "old name.txt", U8( rename.oldPath ) );
    EXPECT_EQ( VEGIT_FILE_CHANGE::MODIFIED, modify.kind );
    // Git's own figures are the yardstick: added lines, deleted lines and the path, separated by
    // tabs.
    EXPECT_EQ( GitOut( m_path, { "diff", "--numstat", "HEAD~1", "HEAD", "--", "a.txt" } ),
               std::to_string( modify.addedLines ) + "\t" + std::to_string( modify.deletedLines )
                       + "\ta.txt" );
    // The commit's totals must equal the sums over its files.
    EXPECT_EQ( modify.addedLines + rename.addedLines, detail.addedLines );
    EXPECT_EQ( modify.deletedLines + rename.deletedLines, detail.deletedLines );

    // Two commits back is the root. It has no parent to compare with, so its file appears as
    // added.
    VEGIT_COMMIT_DETAIL root =
            m_common->GetCommitDetail( wxString::FromUTF8( GitRef( "HEAD~2" ) ) );
    ASSERT_TRUE( root.found );
    ASSERT_EQ( 1u, root.changes.size() );
    EXPECT_EQ( VEGIT_FILE_CHANGE::ADDED, root.changes[0].kind );
    EXPECT_TRUE( root.parents.empty() );

    // The annotated tag was a label of the commit above, but its name is not followed to the
    // commit here. The lightweight tag points straight at the commit, so it is found.
    EXPECT_FALSE( m_common->GetCommitDetail( wxS( "v1" ) ).found ) << "a tag object is no commit";
    EXPECT_TRUE( m_common->GetCommitDetail( wxS( "light" ) ).found );
}


TEST_F( COMMON_QUERIES_TEST, RecentCommitMessagesSkipRepeatsAndMerges )
{
    CommitFile( "1.txt", "1" );
    Git( m_path, { "commit", "-q", "--allow-empty", "-m", "Add" } );
    // Ends up as the same message as the next commit, since blank lines at the end do not count.
    Git( m_path, { "commit", "-q", "--allow-empty", "-m", "Fix\n\n" } );
    Git( m_path, { "commit", "-q", "--allow-empty", "-m", "Fix" } );

    // The newest two commits both say "Fix". The limit counts different messages, so the repeat is
    // skipped and "Add" takes the second place.
    EXPECT_EQ( ( std::vector<std::string>{ "Fix", "Add" } ),
               utf8List( m_common->GetRecentCommitMessages( 2 ) ) );
    EXPECT_TRUE( m_common->GetRecentCommitMessages( 0 ).empty() );
}


TEST_F( COMMON_QUERIES_TEST, RecentCommitsFilterByTextPathAndStart )
{
    CommitFile( "b.txt", "b\n" );
    Git( m_path, { "checkout", "-q", "-b", "side" } );
    Git( m_path, { "commit", "-q", "--allow-empty", "-m", "side work on the Widget" } );
    Git( m_path, { "checkout", "-q", "main" } );

    // The default of 10 is above the three commits made here, so a shorter list is the work of the
    // filter.
    auto summaries = [&]( const VEGIT_HISTORY_FILTER& aFilter, uint64_t aCount = 10 ) {
        std::vector<std::string> out;

        for( const VEGIT_COMMIT_INFO& commit : m_common->GetRecentCommits( aCount, aFilter ) )
            out.push_back( U8( commit.summary ) );

        return out;
    };

    EXPECT_EQ( ( std::vector<std::string>{ "side work on the Widget", "change b.txt", "initial" } ),
               summaries( {} ) )
            << "every branch is walked";
    // The filter's fields are the start, the text and the path, in that order. The text matches
    // without regard to case: "WIDGET" finds "Widget".
    EXPECT_EQ( ( std::vector<std::string>{ "side work on the Widget" } ),
               summaries( { wxString(), wxS( "WIDGET" ), wxString() } ) );
    EXPECT_EQ( ( std::vector<std::string>{ "initial" } ),
               summaries( { wxString(), wxString(), wxS( "a.txt" ) } ) )
            << "a file added in the root commit keeps the root commit";
    // Naming a start limits the walk to what main can reach, which leaves out the commit on the
    // side branch.
    EXPECT_EQ( ( std::vector<std::string>{ "change b.txt", "initial" } ),
               summaries( { wxS( "main" ), wxString(), wxString() } ) );
    EXPECT_EQ( ( std::vector<std::string>{ "side work on the Widget" } ), summaries( {}, 1 ) );
    // An unknown start gives no commits rather than falling back to the whole history.
    EXPECT_TRUE( summaries( { wxS( "missing" ), wxString(), wxString() } ).empty() );

    const std::vector<VEGIT_COMMIT_INFO> top = m_common->GetRecentCommits( 3, {} );
    ASSERT_EQ( 3u, top.size() );
    // The newest commit belongs to "side" alone. HEAD is on main, so the label HEAD leads on the
    // commit below it.
    EXPECT_EQ( std::vector<std::string>{ "side" }, utf8List( top[0].labels ) );
    EXPECT_EQ( "HEAD", U8( top[1].labels.at( 0 ) ) );

    // Once shutting down is set, a query that gave three commits before gives none.
    m_common->SetShuttingDown( true );
    EXPECT_TRUE( summaries( {} ).empty() );
}


TEST_F( COMMON_QUERIES_TEST, TagsComeNewestFirstWithUndatedLast )
{
    gitAt( m_path, 1700001000, { "commit", "-q", "--allow-empty", "-m", "at 1000" } );
    const std::string at1000 = GitRef( "HEAD" );
    // Without an explicit time both commits could fall in the same second, and the order of their
    // tags would prove nothing.
    gitAt( m_path, 1700002000, { "commit", "-q", "--allow-empty", "-m", "at 2000" } );

    Git( m_path, { "tag", "t-old", at1000 } );
    Git( m_path, { "tag", "a-same", at1000 } ); // equal times keep the listing's order
    Git( m_path, { "tag", "t-mid" } );
    // The tag is dated later than both commits but points at the older one, so its place at the
    // top shows that an annotated tag is sorted by its own time.
    gitAt( m_path, 1700003000, { "tag", "-a", "-m", "Newest\nsecond line", "t-new", at1000 } );
    // A tree carries no date, so this tag goes last although its name would put it near the front.
    Git( m_path, { "tag", "a-tree", "HEAD^{tree}" } );

    std::vector<std::string> order;

    for( const VEGIT_TAG_INFO& tag : m_common->GetTags() )
        order.push_back( U8( tag.name ) );

    // The times are 3000, 2000, 1000 and 1000 past the same base, then none. The two equal ones
    // stay in name order, a-same before t-old.
    EXPECT_EQ( ( std::vector<std::string>{ "t-new", "t-mid", "a-same", "t-old", "a-tree" } ),
               order );

    const VEGIT_TAG_INFO newest = m_common->GetTags().front();
    // The listing shows the first line of the message; the detail below has the whole text.
    EXPECT_EQ( "Newest", U8( newest.message ) );
    EXPECT_EQ( 1700003000, newest.time.GetTicks() );
    // The short id is that of the commit the tag points at, not of the tag object.
    EXPECT_EQ( at1000.substr( 0, 12 ), U8( newest.shortId ) );

    VEGIT_TAG_DETAIL detail = m_common->GetTagDetail( wxS( "t-new" ) );
    ASSERT_TRUE( detail.found );
    EXPECT_EQ( "Tagger", U8( detail.authorName ) );
    EXPECT_EQ( "Newest\nsecond line", U8( detail.message ) );

    // A lightweight tag has no author or time of its own, so both come from its commit.
    detail = m_common->GetTagDetail( wxS( "t-old" ) );
    ASSERT_TRUE( detail.found );
    EXPECT_EQ( "Tagger", U8( detail.authorName ) ) << "the commit's author";
    EXPECT_EQ( 1700001000, detail.time.GetTicks() );

    // The tag on a tree is listed above, but asking for its detail finds nothing.
    EXPECT_FALSE( m_common->GetTagDetail( wxS( "a-tree" ) ).found );
}
