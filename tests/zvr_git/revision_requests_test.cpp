// GetRevisionHistoryRequest and DownloadRevisionRequest through the real
// program over nng, in a clone of a repository served by git daemon (so
// that a design baseline can be pushed), judged by the git command line.

#include "tests/support/git_servers.h"
#include "tests/zvr_git/zvr_git_fixture.h"
#include "veapi/lifecycle.pb.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace zvr = veapi::zvr;
namespace ws = veapi::workspace;

// The project file lies at the top of the repository and is never changed after the first commit,
// while board and notes change in turn. That way the history of one file and the history of the
// workspace give different lists.
const std::string PROJECT = "amp.ostrel_pro";
const std::string BOARD = "boards/amp.ostrel_pcb";
const std::string NOTES = "notes.txt";


// Splits at whitespace. Empty text gives an empty vector, which is what the first commit's list of
// parents has to equal.
std::vector<std::string> Words( const std::string& aText )
{
    std::vector<std::string> words;
    std::istringstream       in( aText );

    for( std::string word; in >> word; )
        words.push_back( word );

    return words;
}


// Gives each test a clone with four commits and a session bound to it. The commits exist before
// the program starts, and the tests refer to them by their index in m_commits.
class REVISIONS : public WORKSPACE_PROGRAM
{
protected:
    void SetUp() override
    {
        const fs::path bare = GIT_DAEMON::Shared().Root() / RepoName();
        // The file crlf.txt is stored with LF, but its attribute makes git check it out with CRLF.
        // A download taken from the working tree would therefore differ from the stored bytes.
        MakeBareRepo( bare, { { PROJECT, "project\n" },
                              { BOARD, "board 1\n" },
                              { NOTES, "notes 1\n" },
                              { "crlf.txt", "one\ntwo\n" },
                              { ".gitattributes", "crlf.txt text eol=crlf\n" } } );
        Git( m_dir.Path(), { "clone", "-q", GIT_DAEMON::Shared().Url( RepoName() ), "work" } );
        m_work = m_dir / "work";
        // Index 0 is the first commit, which adds every file, 1 changes the notes, 2 the board and
        // 3 the notes again. Index 3 is also HEAD when the session starts.
        m_commits.push_back( Head() );
        m_commits.push_back( Commit( NOTES, "notes 2\n" ) );
        m_commits.push_back( Commit( BOARD, "board 2\n" ) );
        m_commits.push_back( Commit( NOTES, "notes 3\n" ) );

        Start();
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // session that was not bound.
        ASSERT_ZVR_OK( Call( MakeHello( m_work.string() ) ) );
    }

    std::string Head() const { return GitOut( m_work, { "rev-parse", "HEAD" } ); }

    // Commits a change to a tracked file and returns the new commit's id. The -a option does not
    // pick up untracked files, so a new file has to be added by the caller first. The message has
    // a body so that a test can tell the subject from the whole message.
    std::string Commit( const std::string& aPath, const std::string& aText )
    {
        WriteFile( m_work / aPath, aText );
        Git( m_work, { "commit", "-qam", "change " + aPath + "\n\nwith a body" } );
        return Head();
    }

    // Returns the revisions in the order of the reply. A refused request is recorded as a failure
    // and gives an empty list, so callers check the size before they use an index.
    std::vector<ws::Revision> History( const std::string& aItemId )
    {
        zvr::GetRevisionHistoryRequest request;
        request.set_item_id( aItemId );
        const zvr::ZvrResponse response = Call( request );
        EXPECT_ZVR_OK( response );
        const auto reply = ZvrReplyOf<zvr::GetRevisionHistoryReply>( response );
        return reply ? std::vector<ws::Revision>( reply->revisions().begin(),
                                                  reply->revisions().end() )
                     : std::vector<ws::Revision>{};
    }

    // Returns the raw response, because some tests expect a refusal. An empty revision id asks for
    // HEAD.
    zvr::ZvrResponse Download( const std::string& aItemId, const std::string& aRevisionId,
                               const std::string& aLocalPath )
    {
        zvr::DownloadRevisionRequest request;
        request.set_item_id( aItemId );
        request.set_revision_id( aRevisionId );
        request.set_local_path( aLocalPath );
        return Call( request );
    }

    // The bytes git stores for the path at the revision.
    std::string Stored( const std::string& aRevision, const std::string& aPath ) const
    {
        // The qualified name is needed: googletest's Test class has a private member called Run,
        // which an unqualified call would find first. The output is used as it comes, since the
        // final newline belongs to the stored bytes.
        return ostrel_test::Run( { "git", "-C", m_work.string(), "show", aRevision + ":" + aPath } )
                .out;
    }

    fs::path                 m_work;
    std::vector<std::string> m_commits; // oldest first
};


// Commit 2 touched only the board, so the notes list 3, 1 and 0. Each field is compared with what
// git log prints for the same commit.
TEST_F( REVISIONS, TheHistoryOfAFileListsTheCommitsThatChangedItNewestFirst )
{
    const std::vector<ws::Revision> revisions = History( NOTES );
    const std::vector<std::string>  expected = { m_commits[3], m_commits[1], m_commits[0] };
    // Fatal, because the loop indexes revisions by the length of expected.
    ASSERT_EQ( expected.size(), revisions.size() );

    for( size_t i = 0; i < expected.size(); ++i )
    {
        SCOPED_TRACE( i );
        const ws::Revision& revision = revisions[i];
        const std::string&  id = expected[i];
        EXPECT_EQ( id, revision.revision_id() );
        EXPECT_EQ( id.substr( 0, 8 ), revision.label() );
        EXPECT_EQ( ws::REVISION_KIND_COMMIT, revision.kind() );
        EXPECT_EQ( GitOut( m_work, { "log", "-1", "--format=%an", id } ), revision.author() );
        // The format %s prints the subject alone, here "change notes.txt" for the later commits,
        // so the body "with a body" must not turn up in the comment.
        EXPECT_EQ( GitOut( m_work, { "log", "-1", "--format=%s", id } ), revision.comment() );
        EXPECT_EQ( std::stoll( GitOut( m_work, { "log", "-1", "--format=%ct", id } ) ),
                   revision.timestamp_unix() );
        EXPECT_EQ( ws::LIFECYCLE_CATEGORY_IN_WORK, revision.state().category() );
        EXPECT_EQ( "", revision.state().state_id() );
        // The parents are those of the commit itself and not the next entry of the filtered list.
        // The parent of commit 3 is commit 2, although commit 2 is not listed. The first commit
        // has none, and both sides are empty.
        EXPECT_EQ( Words( GitOut( m_work, { "log", "-1", "--format=%P", id } ) ),
                   std::vector<std::string>( revision.parent_revision_ids().begin(),
                                             revision.parent_revision_ids().end() ) );
    }

    // A path that git does not track is refused with an error; it does not get an empty history.
    zvr::GetRevisionHistoryRequest untracked;
    untracked.set_item_id( "boards/none.ostrel_pcb" );
    const zvr::ZvrResponse refused = Call( untracked );
    EXPECT_ZVR_CODE( refused, NOT_FOUND );
    EXPECT_EQ( "No such tracked file", refused.error().message() );
    Stop();
}


// The project file was changed by the first commit only, yet its history holds all four, because
// it stands for the whole workspace. It is also the item that shows the baselines.
TEST_F( REVISIONS, TheProjectFileListsEveryCommitOfTheWorkspaceWithItsBaselines )
{
    zvr::CreateBaselineRequest baseline;
    baseline.set_item_id( PROJECT );
    baseline.set_comment( "first cut" );
    baseline.set_idempotency_id( "baseline-1" );
    ASSERT_ZVR_OK( Call( baseline ) );

    const std::vector<ws::Revision> revisions = History( PROJECT );
    // Still four after the baseline, which marks the current HEAD and adds no commit of its own.
    ASSERT_EQ( 4u, revisions.size() );

    // The commits are kept oldest first and the history comes newest first, so entry i is
    // m_commits[3 - i]; entry 0 is commit 3.
    for( size_t i = 0; i < revisions.size(); ++i )
        EXPECT_EQ( m_commits[3 - i], revisions[i].revision_id() );

    // The baseline changes how the newest entry is shown: kind, label and state are those of the
    // baseline, while the revision id checked above is still the commit's.
    EXPECT_EQ( ws::REVISION_KIND_BASELINE, revisions[0].kind() );
    EXPECT_EQ( "Baseline 1", revisions[0].label() );
    EXPECT_EQ( "released", revisions[0].state().state_id() );
    EXPECT_EQ( ws::LIFECYCLE_CATEGORY_RELEASED, revisions[0].state().category() );

    // Starts at 1, since the older commits carry no baseline and keep the eight-character label.
    for( size_t i = 1; i < revisions.size(); ++i )
    {
        EXPECT_EQ( ws::REVISION_KIND_COMMIT, revisions[i].kind() );
        EXPECT_EQ( m_commits[3 - i].substr( 0, 8 ), revisions[i].label() );
    }

    // Another file's history shows no baseline, even for the same commit.
    EXPECT_EQ( ws::REVISION_KIND_COMMIT, History( NOTES )[0].kind() );
    Stop();
}


// Covers HEAD by an empty id, an older commit by its id, a file whose checked-out form differs
// from the stored one, and a target that already exists.
TEST_F( REVISIONS, ADownloadWritesTheStoredBytesOfTheRevision )
{
    const fs::path out = m_dir / "out";
    fs::create_directories( out );

    const zvr::ZvrResponse head = Download( NOTES, "", ( out / "head.txt" ).string() );
    ASSERT_ZVR_OK( head );
    EXPECT_EQ( "notes 3\n", ReadFile( out / "head.txt" ) );
    const auto headReply = ZvrReplyOf<zvr::DownloadRevisionReply>( head );
    ASSERT_TRUE( headReply );
    // The request left the revision empty, but the reply names the commit that HEAD stood for.
    EXPECT_EQ( m_commits[3], headReply->revision().revision_id() );
    EXPECT_EQ( m_commits[3].substr( 0, 8 ), headReply->revision().label() );

    ASSERT_ZVR_OK( Download( NOTES, m_commits[1], ( out / "old.txt" ).string() ) );
    // Compared both with git's own output and with the literal text. If git show failed and
    // printed nothing, the first check alone could pass on an empty file.
    EXPECT_EQ( Stored( m_commits[1], NOTES ), ReadFile( out / "old.txt" ) );
    EXPECT_EQ( "notes 2\n", ReadFile( out / "old.txt" ) );

    // As the repository stores it, not as the working tree shows it.
    ASSERT_ZVR_OK( Download( "crlf.txt", "", ( out / "crlf.txt" ).string() ) );
    EXPECT_EQ( Stored( "HEAD", "crlf.txt" ), ReadFile( out / "crlf.txt" ) );
    // Confirms that the attribute took effect in the clone. Without this difference the check
    // above could not tell stored bytes from working tree bytes.
    EXPECT_EQ( "one\r\ntwo\r\n", ReadFile( m_work / "crlf.txt" ) );

    // An existing file is replaced whole.
    WriteFile( out / "head.txt", "a much longer text than the download\n" );
    // The old text is longer than the eight bytes of "notes 1\n", so writing over it without
    // cutting the file would leave a tail behind.
    ASSERT_ZVR_OK( Download( NOTES, m_commits[0], ( out / "head.txt" ).string() ) );
    EXPECT_EQ( "notes 1\n", ReadFile( out / "head.txt" ) );
    Stop();
}


// Runs all refusals in one session and looks at the disk once at the end. Each case must fail with
// its exact code and message, and neither the output folder nor the other repository may change.
TEST_F( REVISIONS, ADownloadThatCannotBeServedWritesNothing )
{
    const fs::path victim = m_dir / "victim";
    MakeRepo( victim, { { "v.txt", "v\n" } } );
    // Lies outside any folder called .git, so the path through it shows nothing of a git folder
    // until the link is followed.
    fs::create_symlink( victim / ".git", m_dir / "link-to-git-folder" );
    const fs::path out = m_dir / "out";
    fs::create_directories( out );

    struct CASE
    {
        std::string   name;
        std::string   itemId;
        std::string   revisionId;
        std::string   localPath;
        ws::ErrorCode code;
        std::string   message;
    };

    // Has the form of a full commit id, but no commit in the repository has it.
    const std::string unknown( 40, '7' );
    // The message quotes the path as it was sent. For the case of the link it therefore names the
    // link and not the folder behind it.
    const auto        inGitFolder = []( const fs::path& aPath ) {
        return aPath.string() + " lies in a git folder, where nothing is copied";
    };
    const fs::path hook = victim / ".git" / "hooks" / "post-checkout";
    // Differs from ".git" in case and by a trailing dot and space. Some file systems ignore case
    // and Windows drops such endings, so the name can lead to the same folder. It is refused even
    // where the file system treats it as another name.
    const fs::path otherwise = victim / ".GIT. " / "hooks" / "post-checkout";
    const fs::path throughLink = m_dir / "link-to-git-folder" / "hooks" / "post-checkout";
    // The first five cases have a usable target and an item or revision that cannot be found. The
    // next two have a good item but no absolute target. The last three have an absolute target
    // that leads into a git folder. With the revision left empty, the library case names HEAD,
    // commit 3, in its message.
    const CASE     cases[] = {
            { "an unknown revision", NOTES, unknown, ( out / "x" ).string(), ws::NO_SUCH_REVISION,
              "No such revision of the item" },
            { "a revision without the file", "boards/later.txt", m_commits[3], ( out / "x" ).string(),
              ws::NO_SUCH_REVISION, "No such revision of the item" },
            { "a folder", "boards", "", ( out / "x" ).string(), ws::NO_SUCH_REVISION,
              "No such revision of the item" },
            { "a path outside the tree", "../secret", "", ( out / "x" ).string(), ws::NO_SUCH_REVISION,
              "No such revision of the item" },
            { "a library member the workspace lacks", "lib.ostrel_sym#R", "", ( out / "x" ).string(),
              ws::NO_SUCH_REVISION, "lib.ostrel_sym#R is not in revision " + m_commits[3] },
            { "an empty local path", NOTES, "", "", ws::INVALID_ARGUMENT,
              "Local path must be absolute" },
            { "a relative local path", NOTES, "", "out/x", ws::INVALID_ARGUMENT,
              "Local path must be absolute" },
            { "a hook of another repository", NOTES, "", hook.string(), ws::INVALID_ARGUMENT,
              inGitFolder( hook ) },
            { "a git folder spelt otherwise", NOTES, "", otherwise.string(), ws::INVALID_ARGUMENT,
              inGitFolder( otherwise ) },
            { "a link into a git folder", NOTES, "", throughLink.string(), ws::INVALID_ARGUMENT,
              inGitFolder( throughLink ) },
    };

    // Taken after the repository is complete and before the first request, so any difference at
    // the end comes from the downloads.
    const std::map<std::string, std::string> victimBefore = Snapshot( victim );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        const zvr::ZvrResponse response = Download( c.itemId, c.revisionId, c.localPath );
        EXPECT_ZVR_CODE_IS( response, c.code );
        EXPECT_EQ( c.message, response.error().message() );
    }

    // The first five cases all aim at out/x, so one look at the folder covers them together.
    EXPECT_TRUE( NamesIn( out ).empty() );
    EXPECT_EQ( victimBefore, Snapshot( victim ) );
    Stop();
}

// A member id is the library's path, "#" and the symbol's name. The session here is bound to a
// design workspace, and the library is a tracked file in the same repository.
TEST_F( REVISIONS, ADesignSessionDownloadsALibraryMemberOfItsOwnRepository )
{
    const std::string library = "lib.ostrel_sym";
    // The library is a new file, so it is added by hand; Commit would leave it out.
    WriteFile( m_work / library,
               "(lib\n  (version 1)\n  (symbol R (pin 1))\n  (symbol C (pin 2))\n)\n" );
    Git( m_work, { "add", library } );
    Git( m_work, { "commit", "-qm", "add the library" } );
    const std::string added = Head();
    // Only the pin of R changes, from 1 to 9, so the text of R tells which revision was read.
    const std::string changed = Commit(
            library, "(lib\n  (version 1)\n  (symbol R (pin 9))\n  (symbol C (pin 2))\n)\n" );

    const fs::path out = m_dir / "out";
    fs::create_directories( out );

    struct CASE
    {
        std::string name;
        std::string revision;
        std::string text;
    };

    // The expected text is a whole library reduced to the member asked for: the opening and the
    // version line stay, R stays, and C is gone. The first and third case agree because the commit
    // that changed the library is HEAD.
    const CASE cases[] = {
        { "HEAD", "", "(lib\n  (version 1)\n  (symbol R (pin 9))\n)\n" },
        { "the commit that added it", added, "(lib\n  (version 1)\n  (symbol R (pin 1))\n)\n" },
        { "the commit that changed it", changed, "(lib\n  (version 1)\n  (symbol R (pin 9))\n)\n" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        const fs::path         target = out / ( c.name + ".ostrel_sym" );
        const zvr::ZvrResponse response = Download( library + "#R", c.revision, target.string() );
        ASSERT_ZVR_OK( response );
        EXPECT_EQ( c.text, ReadFile( target ) );

        // The reply names the revision as asked.
        const auto reply = ZvrReplyOf<zvr::DownloadRevisionReply>( response );
        ASSERT_TRUE( reply );
        // An empty id stays empty here, unlike the download of a plain file, where the reply names
        // HEAD's commit.
        EXPECT_EQ( c.revision, reply->revision().revision_id() );
    }

    // A revision the repository does not have is no revision of the member.
    const zvr::ZvrResponse unknown =
            Download( library + "#R", std::string( 40, '7' ), ( out / "x" ).string() );
    EXPECT_ZVR_CODE( unknown, NO_SUCH_REVISION );
    EXPECT_FALSE( fs::exists( out / "x" ) );
    Stop();
}


// A workspace in a folder of its repository: its project file stands for
// that folder alone, and a project file deeper down is an ordinary item.
class WORKSPACE_IN_A_FOLDER : public WORKSPACE_PROGRAM
{};


// The commits alternate between files inside and outside the design folder, so a history that
// ignored the folder would be too long at both ends.
TEST_F( WORKSPACE_IN_A_FOLDER, TheProjectFileListsTheCommitsOfThatFolder )
{
    const fs::path repo = m_dir / "repo";
    // The first commit touches every folder, so it belongs to both histories checked below.
    MakeRepo( repo, { { "design/amp.ostrel_pro", "project\n" },
                      { "design/sub/old.ostrel_pro", "old\n" },
                      { "other/x.txt", "x\n" } } );
    // Adds the path before it commits, because the board does not exist in the first commit. It
    // returns the new id, which the two changes outside the folder have no use for.
    auto commit = [&]( const std::string& aPath, const std::string& aText ) {
        WriteFile( repo / aPath, aText );
        Git( repo, { "add", aPath } );
        Git( repo, { "commit", "-qm", "change " + aPath } );
        return GitOut( repo, { "rev-parse", "HEAD" } );
    };
    const std::string initial = GitOut( repo, { "rev-parse", "HEAD" } );
    commit( "other/x.txt", "x 2\n" );
    const std::string board = commit( "design/board.ostrel_pcb", "board\n" );
    const std::string sub = commit( "design/sub/old.ostrel_pro", "old 2\n" );
    commit( "other/x.txt", "x 3\n" );

    Start();
    // The Hello names the design folder, but the item ids below still start at the top of the
    // repository, as in "design/amp.ostrel_pro".
    ASSERT_ZVR_OK( Call( MakeHello( ( repo / "design" ).string() ) ) );

    auto history = [&]( const std::string& aItemId ) {
        zvr::GetRevisionHistoryRequest request;
        request.set_item_id( aItemId );
        const zvr::ZvrResponse response = Call( request );
        EXPECT_ZVR_OK( response );
        std::vector<std::string> ids;

        if( auto reply = ZvrReplyOf<zvr::GetRevisionHistoryReply>( response ) )
        {
            for( const ws::Revision& revision : reply->revisions() )
                ids.push_back( revision.revision_id() );
        }

        return ids;
    };

    // The board and the change in design/sub both count for the folder, though neither touched the
    // project file itself. The two later commits to other/x.txt do not appear.
    EXPECT_EQ( ( std::vector<std::string>{ sub, board, initial } ),
               history( "design/amp.ostrel_pro" ) );
    // The deeper project file lists just the commits that changed it, so the board commit, which
    // lies in the folder above, is absent.
    EXPECT_EQ( ( std::vector<std::string>{ sub, initial } ),
               history( "design/sub/old.ostrel_pro" ) );
    Stop();
}

} // namespace
} // namespace zvr_git_test
