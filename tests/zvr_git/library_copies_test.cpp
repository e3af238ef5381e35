// Library copies and the library cache of a library-source session, against
// a library repository served by git daemon (and by git http-backend where a
// password or the number of requests matters): opening and creating copies
// and what they refuse, pins, the copy's lock, moves, the cache and its
// fetches, the poll's look at an unheld tip, passwords kept out of stored
// files, and copies that keep exactly the committed bytes.

#include <chrono>
#include <thread>

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/libraries/zvr_library_bytes.h"
#include "plugins/zvr/git/libraries/zvr_library_copy.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

// SYMBOLS and README end their lines with LF and CRLF_NOTES with CRLF, and all three are committed
// as they stand. A checkout that converted line ends in either direction would therefore change at
// least one of the files made from them.
const std::string SYMBOLS = "(lib (symbol R))\n";
const std::string README = "line one\nline two\n";
const std::string CRLF_NOTES = "kept\r\nas is\r\n";
// In both tag names %23 is the percent-encoded "#". A fetch stores such a tag twice: under
// refs/tags/ with its full name, and under refs/ostrel-remote/origin/ without the leading
// "ostrel/", so that "ostrel/rel/x/1" becomes "refs/ostrel-remote/origin/rel/x/1".
const std::string RELEASE_TAG = "ostrel/rel/lib.ostrel_sym%23R/1";
const std::string STATE_TAG = "ostrel/state/lib.ostrel_sym%23R/1/1";


// The library repository of a test: a first commit made byte for byte, a
// second one on "main", and a "rel" and a "state" tag on the first.
struct LIBRARY
{
    fs::path    bare;
    std::string first;
    std::string tip;
};


// The second commit adds more.txt and changes nothing else. Whether more.txt exists thus tells a
// checkout of the tip from one of the first commit, and edits to the other files never collide
// with a move between the two.
LIBRARY MakeLibrary( const fs::path& aBare, const fs::path& aScratch )
{
    LIBRARY library{ aBare, "", "" };
    MakeBareRepo( aBare, { { "lib.ostrel_sym", SYMBOLS },
                           { "docs/readme.txt", README },
                           { "notes.txt", CRLF_NOTES } } );
    // Read before the push below moves "main" on; afterwards the name would give the second
    // commit.
    library.first = GitOut( aBare, { "rev-parse", "main" } );

    const fs::path work = aScratch / "library-work";
    Git( aScratch, { "clone", "-q", aBare.string(), work.string() } );
    WriteFile( work / "more.txt", "more\n" );
    Git( work, { "add", "more.txt" } );
    Git( work, { "commit", "-q", "-m", "More" } );
    // Both tags are annotated, so their references name tag objects and not commits; comparing one
    // with a commit id takes the "^{commit}" suffix. They sit on the first commit, away from the
    // tip of "main".
    Git( work, { "tag", "-a", RELEASE_TAG, "-m", "Release 1 of R", library.first } );
    Git( work, { "tag", "-a", STATE_TAG, "-m", "Rev 1 of R is released", library.first } );
    // Pushing "main" alone would leave the tags in the work clone, hence --tags.
    Git( work, { "push", "-q", "origin", "main", "--tags" } );
    library.tip = GitOut( aBare, { "rev-parse", "main" } );
    fs::remove_all( work );
    return library;
}


// Pushes one more commit onto the library's "main"; its id.
std::string PushLibraryCommit( const LIBRARY& aLibrary, const fs::path& aScratch,
                               const std::string& aFile )
{
    // The work folder and the commit both come from aFile, so a library needs a new file name for
    // each push: the same name again would write the same content and leave git nothing to commit.
    const fs::path work = aScratch / ( "push-" + aFile );
    Git( aScratch, { "clone", "-q", aLibrary.bare.string(), work.string() } );
    WriteFile( work / aFile, aFile + "\n" );
    Git( work, { "add", aFile } );
    Git( work, { "commit", "-q", "-m", "Add " + aFile } );
    Git( work, { "push", "-q", "origin", "main" } );
    fs::remove_all( work );
    return GitOut( aLibrary.bare, { "rev-parse", "main" } );
}


// Every file under the folder, by its path, for a look at all stored bytes.
std::string AllBytesUnder( const fs::path& aFolder )
{
    std::string bytes;

    // Paths are joined in along with the contents, so a search of the result also finds a text
    // that got into a file name.
    for( const auto& [path, content] : Snapshot( aFolder ) )
        bytes += path + "\n" + content + "\n";

    return bytes;
}


// The bound session of a library source, with the team-library service as
// the workspace backend builds it, and the library on git daemon.
class LIBRARY_COPIES : public ::testing::Test
{
protected:
    // The journal folder is made once, ahead of any binding, and every server bound through
    // BindServer() is given this same folder.
    LIBRARY_COPIES() { fs::create_directories( m_dir / "journal" ); }

    void SetUp() override
    {
        // The repository is made straight inside the daemon's root, so the test can reach it in
        // two ways: through m_url as the session does, and through m_library.bare with plain git
        // commands that bypass the session.
        m_library = MakeLibrary( GIT_DAEMON::Shared().Root() / RepoName(), m_dir.Path() );
        m_url = GIT_DAEMON::Shared().Url( RepoName() );
    }

    // The git configuration lies in a home folder outside m_dir, so it would outlive the test and
    // convert line ends in the next one. Removing a file that is not there is no error, so tests
    // that wrote none need no check.
    void TearDown() override { fs::remove( TestHome() / ".gitconfig" ); }

    void Bind( const std::string& aRoot, const std::string& aLocator )
    {
        BindServer( server, aRoot, aLocator );
    }

    // Another session, as another workspace of this process would bind it.
    void BindServer( ZVR_BACKEND_SERVER& aServer, const std::string& aRoot,
                     const std::string& aLocator )
    {
        aServer.SetDescriptor( ZVR_GIT_BACKEND::Descriptor() );
        aServer.setIdempotencyRoot( m_dir / "journal" );
        ASSERT_ZVR_OK( aServer.bindSession( MakeHello( aRoot, aLocator ) ) );
    }

    // A copy made by the service at the folder; fails the test when it is not.
    void MakeCopy( const fs::path& aFolder, const std::string& aPin = "" )
    {
        COPY copy;
        ASSERT_ZVR_OK( libraries.openCopy( aFolder.string(), true, copy, aPin ) );
        // A fatal assertion returns from this helper and not from the test that called it: the
        // test is marked as failed, but its body runs on. The local COPY ends here too, so a test
        // that wants to work with the copy opens the folder again.
        ASSERT_TRUE( copy.created );
    }

    // Neither "libs" nor "team" exists at the start. Making the copy has to make the parent as
    // well, which lets tests list the parent to see what was left beside the copy.
    fs::path CopyPath() const { return m_dir / "libs" / "team"; }

    // The order of the members matters. They are built from top to bottom, and libraries takes the
    // server, the remote, the mutex and a path below m_dir, so it stands last. Destruction runs
    // the other way, so libraries goes before anything it refers to and the folder goes after them
    // all.
    TEMP_DIR                 m_dir;
    LIBRARY                  m_library;
    std::string              m_url;
    ZVR_BACKEND_SERVER       server;
    ZVR_GIT_REMOTE           remote;
    std::mutex               repoMutex;
    ZVR_GIT_SHARED_LIBRARIES libraries{ server, &remote, &repoMutex, m_dir / "library-cache" };
};


// The session is bound with the copy's folder as its root and the library's URL as its locator.
// One opening with the create flag then does the clone, the marking and the settings, and the
// checks look at the result both through COPY and through the git command line.
TEST_F( LIBRARY_COPIES, ANewCopyIsACheckoutOfTheBranchMarkedByteExactAndHoldsTheReleaseTags )
{
    Bind( CopyPath().string(), m_url );
    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), true, copy, "" ) );

    EXPECT_TRUE( copy.created );
    EXPECT_EQ( copy.branch, "main" );
    EXPECT_EQ( copy.root, CopyPath() );
    // The tip is the second commit, so this also tells a checkout of the branch from one of the
    // tagged commit.
    EXPECT_EQ( copy.headId(), m_library.tip );
    EXPECT_EQ( copy.trackingRef(), "refs/remotes/origin/main" );
    EXPECT_EQ( copy.trackingTip(), m_library.tip );
    EXPECT_FALSE( copy.isPinned() );
    EXPECT_TRUE( libraries.IsCopyOfSource( CopyPath().string() ) );

    // The two files pull in opposite directions: notes.txt was committed with CRLF and readme.txt
    // with LF, so both can match only when nothing was converted.
    EXPECT_EQ( ReadFile( CopyPath() / "notes.txt" ), CRLF_NOTES );
    EXPECT_EQ( ReadFile( CopyPath() / "docs/readme.txt" ), README );
    EXPECT_EQ( GitOut( CopyPath(), { "status", "--porcelain" } ), "" );
    // Two settings mark a folder as a copy: the source and the branch. The source is kept in its
    // canonical spelling so that different spellings of one URL compare equal, while
    // remote.origin.url further down keeps the spelling that the session was given.
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "ostrel.zvrlibrary" } ),
               ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( m_url ) );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "ostrel.zvrlibrarybranch" } ), "main" );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "core.autocrlf" } ), "false" );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "core.eol" } ), "lf" );
    // The line-end settings alone would not do, as a user's global attributes file can ask for a
    // conversion by itself. A local value of this setting takes the place of the user's.
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "core.attributesfile" } ),
               ".git/ostrel-no-attributes" );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "remote.origin.url" } ), m_url );

    // The release tags come as remote-tracking copies and as local tags.
    EXPECT_EQ( GitOut( CopyPath(), { "for-each-ref", "--format=%(refname)",
                                     "refs/ostrel-remote/origin/", "refs/tags/ostrel/" } ),
               "refs/ostrel-remote/origin/rel/lib.ostrel_sym%23R/1\n"
               "refs/ostrel-remote/origin/state/lib.ostrel_sym%23R/1/1\n"
               "refs/tags/"
                       + RELEASE_TAG + "\nrefs/tags/" + STATE_TAG );
    // The checks above read references and files; fsck goes through the object store as well,
    // where a missing or broken object makes it exit with something other than 0.
    EXPECT_EQ( Git( CopyPath(), { "fsck", "--no-progress" } ).exitCode, 0 );

    // Nothing but the copy and the fill's lock folder is left beside it.
    EXPECT_EQ( NamesIn( CopyPath().parent_path() ),
               ( std::vector<std::string>{ ".ostrel", "team" } ) );

    // Opened again, it is the same copy and no new one.
    COPY again;
    // The create flag is set again, so it means "make it if it is missing": a folder that already
    // is a copy is opened, and created tells the caller which of the two happened.
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), true, again, "" ) );
    EXPECT_FALSE( again.created );
    EXPECT_EQ( again.branch, "main" );
}


TEST_F( LIBRARY_COPIES, ANewCopyHoldsTheCommittedBytesWhateverTheUsersLineEndingSettingsSay )
{
    // Both of the user's ways to convert line ends: the setting and a global
    // attributes file.
    WriteFile( m_dir / "crlf.attributes", "* text eol=crlf\n" );
    // With "* text eol=crlf" a plain checkout would turn the 18 bytes of readme.txt into 20, one
    // more for each of its two lines. Attributes take precedence over core.autocrlf and core.eol,
    // so switching those two off locally would still leave this conversion in force.
    WriteFile( TestHome() / ".gitconfig",
               "[core]\n\tautocrlf = true\n\teol = crlf\n\tattributesfile = "
                       + ( m_dir / "crlf.attributes" ).string() + "\n" );
    Bind( CopyPath().string(), m_url );
    MakeCopy( CopyPath() );

    for( const auto& [path, bytes] :
         std::vector<std::pair<std::string, std::string>>{ { "docs/readme.txt", README },
                                                           { "notes.txt", CRLF_NOTES },
                                                           { "lib.ostrel_sym", SYMBOLS },
                                                           { "more.txt", "more\n" } } )
    {
        SCOPED_TRACE( path );
        EXPECT_EQ( ReadFile( CopyPath() / path ), bytes );
    }

    // The user's configuration still stands while git runs here. It is the copy's local settings
    // that keep git from converting on the comparison and listing files as changed.
    EXPECT_EQ( GitOut( CopyPath(), { "status", "--porcelain" } ), "" );

    // Already byte-exact, the copy is taken for a change as it is.
    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
    ASSERT_ZVR_OK( copy.lockForChange() );
    EXPECT_EQ( ReadFile( CopyPath() / "docs/readme.txt" ), README );
}


// A pin is the last argument of openCopy(). It moves HEAD off the branch but leaves the branch
// mark in place, so a pinned copy still knows where it belongs and can later be moved onto that
// branch.
TEST_F( LIBRARY_COPIES, ACopyPinnedAtASnapshotHasItsHeadDetachedThereAndMayBeLockedForAChange )
{
    Bind( CopyPath().string(), m_url );
    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), true, copy, m_library.first ) );

    EXPECT_TRUE( copy.isPinned() );
    EXPECT_EQ( copy.headId(), m_library.first );
    // more.txt came with the second commit, so its absence means that the files, and not just
    // HEAD, are those of the first.
    EXPECT_FALSE( fs::exists( CopyPath() / "more.txt" ) );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "ostrel.zvrlibrarybranch" } ), "main" );
    // A detached HEAD passes here although a HEAD on a different branch does not, as
    // ACopySwitchedToAnotherBranchIsRefusedForAChange has it. The lock taken stays in copy.lock.
    ASSERT_ZVR_OK( copy.lockForChange() );
    EXPECT_TRUE( copy.lock && copy.lock->Held() );
}


// Several kinds of folder are set up first, then each is opened and its exact answer compared.
// What they share is that a refusal writes nothing, so one snapshot around the whole loop is
// enough.
TEST_F( LIBRARY_COPIES, OpeningRefusesWhatIsNoCopyOfTheSourceAndLeavesItAsItWas )
{
    const fs::path foreign = m_dir / "foreign";
    MakeRepo( foreign, { { "a.txt", "a\n" } } );

    const fs::path plain = m_dir / "plain";
    WriteFile( plain / "note.txt", "mine\n" );

    const fs::path otherSource = m_dir / "other-source";
    MakeRepo( otherSource, { { "lib.ostrel_sym", SYMBOLS } } );
    // This folder carries both marks, and only the value of the source differs from the session's.
    // The presence of the marks is therefore not enough; the source has to match.
    Git( otherSource, { "config", "ostrel.zvrlibrary", "git://elsewhere.invalid/lib" } );
    Git( otherSource, { "config", "ostrel.zvrlibrarybranch", "main" } );

    const fs::path unmarkedBranch = m_dir / "unmarked-branch";
    Bind( CopyPath().string(), m_url );
    MakeCopy( unmarkedBranch );
    // The reverse case: a real copy of the right source that has lost its branch mark. Without the
    // mark it is treated like any foreign folder, even when creating is allowed.
    Git( unmarkedBranch, { "config", "--unset", "ostrel.zvrlibrarybranch" } );

    const fs::path empty = m_dir / "empty";
    fs::create_directories( empty );

    struct CASE
    {
        std::string   root;
        bool          create;
        ws::ErrorCode code;
        std::string   message;
    };

    const auto leftAlone = []( const fs::path& aRoot ) {
        return aRoot.string()
               + " is not empty and is not a copy of this library repository, so it is left "
                 "alone";
    };

    // The create flag decides between the answers for folders with nothing in them: the empty and
    // the absent folder are NOT_FOUND because creating was not asked for. Folders with content are
    // refused although it was. The last case is a folder inside a copy's working tree: being
    // somewhere below a copy does not make it one.
    const std::vector<CASE> cases = {
        { "libs/team", true, ws::INVALID_ARGUMENT, "The copy needs an absolute folder" },
        { "", true, ws::INVALID_ARGUMENT, "The copy needs an absolute folder" },
        { empty.string(), false, ws::NOT_FOUND, empty.string() + " holds no copy yet" },
        { ( m_dir / "absent" ).string(), false, ws::NOT_FOUND,
          ( m_dir / "absent" ).string() + " holds no copy yet" },
        { foreign.string(), true, ws::INVALID_ARGUMENT, leftAlone( foreign ) },
        { plain.string(), true, ws::INVALID_ARGUMENT, leftAlone( plain ) },
        { otherSource.string(), true, ws::INVALID_ARGUMENT, leftAlone( otherSource ) },
        { unmarkedBranch.string(), true, ws::INVALID_ARGUMENT, leftAlone( unmarkedBranch ) },
        { ( unmarkedBranch / "docs" ).string(), true, ws::INVALID_ARGUMENT,
          leftAlone( unmarkedBranch / "docs" ) },
    };

    // Taken after all the folders are set up, so that any difference at the end comes from the
    // openings in the loop.
    const std::map<std::string, std::string> before = Snapshot( m_dir.Path() );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.root );
        COPY                     copy;
        const ws::WorkspaceError error = libraries.openCopy( c.root, c.create, copy, "" );
        EXPECT_EQ( error.code(), c.code ) << DescribeError( error );
        EXPECT_EQ( error.message(), c.message );
    }

    EXPECT_EQ( Snapshot( m_dir.Path() ), before );
    // The session's own root is below "libs". A refused opening of some other folder does not fall
    // back on making the copy there.
    EXPECT_FALSE( fs::exists( m_dir / "libs" ) );
}


// An empty locator binds a session without a library source. All three ways in answer
// NOT_SUPPORTED before anything is written: neither the copy's folder nor the cache's folder comes
// into being.
TEST_F( LIBRARY_COPIES, ADesignSessionOpensNoCopyAndNoCache )
{
    const fs::path work = m_dir / "work";
    MakeRepo( work, { { "a.txt", "a\n" } } );
    Bind( work.string(), "" );

    COPY copy;
    EXPECT_ZVR_CODE( libraries.openCopy( CopyPath().string(), true, copy, "" ), NOT_SUPPORTED );
    EXPECT_ZVR_CODE( libraries.openLibraryCache( copy ), NOT_SUPPORTED );
    EXPECT_ZVR_CODE( libraries.openLibrarySource( copy ), NOT_SUPPORTED );
    EXPECT_FALSE( fs::exists( CopyPath() ) );
    EXPECT_FALSE( fs::exists( m_dir / "library-cache" ) );
}


TEST_F( LIBRARY_COPIES, APinThatIsNoFullLowerCaseIdOfALibraryCommitIsRefusedAndNoCopyIsLeft )
{
    Bind( CopyPath().string(), m_url );
    std::string upper = m_library.first;

    for( char& c : upper )
        c = static_cast<char>( std::toupper( static_cast<unsigned char>( c ) ) );

    // The four pins fail for different reasons: a shortened id, the right id in upper case, a
    // well-formed id that names no commit, and a name that git itself would resolve. All are
    // opened at the same path, so each refusal also has to leave that path free for the next.
    for( const std::string& pin :
         { m_library.first.substr( 0, 12 ), upper, std::string( 40, 'a' ), std::string( "HEAD" ) } )
    {
        SCOPED_TRACE( pin );
        COPY                     copy;
        const ws::WorkspaceError error = libraries.openCopy( CopyPath().string(), true, copy, pin );
        EXPECT_ZVR_CODE( error, NO_SUCH_REVISION );
        EXPECT_EQ( error.message(), pin + " is not a snapshot of this source" );
        EXPECT_FALSE( fs::exists( CopyPath() ) );
        // The lock folder ".ostrel" in the parent stays behind after a refusal; a half-made copy
        // or a temporary folder would show up as a further name.
        EXPECT_EQ( NamesIn( CopyPath().parent_path() ), std::vector<std::string>{ ".ostrel" } );
    }
}


TEST_F( LIBRARY_COPIES, AnEmptyLibraryCannotBeCopied )
{
    const std::string name = "empty-" + RepoName();
    // Without a list of files the bare repository gets no commit, and so no branch that a copy
    // could follow.
    MakeBareRepo( GIT_DAEMON::Shared().Root() / name );
    const std::string url = GIT_DAEMON::Shared().Url( name );
    Bind( CopyPath().string(), url );

    COPY                     copy;
    const ws::WorkspaceError error = libraries.openCopy( CopyPath().string(), true, copy, "" );
    EXPECT_ZVR_CODE( error, NOT_FOUND );
    // The message names the source in its canonical spelling rather than in the one the session
    // was bound with.
    EXPECT_EQ( error.message(), ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( url )
                                        + " has no branch to share libraries on" );
    EXPECT_FALSE( fs::exists( CopyPath() ) );
}


TEST_F( LIBRARY_COPIES, AnEmptyFolderIsFilledWhenAskedTo )
{
    // An existing folder is no obstacle as long as it is empty. With a single file in it the same
    // call is refused, as for "plain" in OpeningRefusesWhatIsNoCopyOfTheSourceAndLeavesItAsItWas.
    fs::create_directories( CopyPath() );
    Bind( CopyPath().string(), m_url );
    MakeCopy( CopyPath() );
    EXPECT_EQ( ReadFile( CopyPath() / "lib.ostrel_sym" ), SYMBOLS );
}


TEST_F( LIBRARY_COPIES, ACopySwitchedToAnotherBranchIsRefusedForAChange )
{
    Bind( CopyPath().string(), m_url );
    MakeCopy( CopyPath() );
    // The new branch starts at the same commit, so the files and the id of HEAD stay as they were.
    // The refusal can rest on nothing but the branch that HEAD names.
    Git( CopyPath(), { "checkout", "-q", "-b", "mine" } );

    COPY copy;
    // Opening still succeeds, as it is enough for reading; the branch is checked when the copy is
    // locked for a change.
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
    const ws::WorkspaceError error = copy.lockForChange();
    EXPECT_ZVR_CODE( error, CONFLICT );
    EXPECT_EQ( error.message(), "The copy is switched away from its branch main" );
}


TEST_F( LIBRARY_COPIES, ACopyLockedByAnotherProcessIsBusyAfterTheBoundedWait )
{
    Bind( CopyPath().string(), m_url );
    MakeCopy( CopyPath() );
    LOCK_HOLDER holder( CopyPath() / ".git" / "ostrel-action" );
    // Without this wait the holder might not have the lock yet, and lockForChange() could take it
    // first and succeed.
    ASSERT_TRUE( holder.WaitReady() );

    COPY copy;
    // Opening takes no notice of the held lock. Only the step towards a change needs it, and its
    // failure leaves the COPY without a held lock.
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
    EXPECT_ZVR_CODE( copy.lockForChange(), BUSY );
    EXPECT_FALSE( copy.lock && copy.lock->Held() );
}


// moveCopyTo() takes a commit and a branch: with a branch name HEAD is attached to it, with an
// empty one HEAD is detached at the commit. The test goes both ways, first with a local edit that
// the move need not touch, then with one that it would destroy.
TEST_F( LIBRARY_COPIES, MovingACopyKeepsLocalChangesAndRefusesToOverwriteThem )
{
    Bind( CopyPath().string(), m_url );
    MakeCopy( CopyPath(), m_library.first );
    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );

    // Onto the branch at the tip, with an unrelated local edit carried along.
    WriteFile( CopyPath() / "docs/readme.txt", "edited\n" );
    ASSERT_ZVR_OK( moveCopyTo( copy.repository.get(), m_library.tip, "main" ) );
    // The move was given just the repository handle and not the COPY. That these answers follow it
    // at once means that isPinned() and headId() ask the repository and keep no value from the
    // opening.
    EXPECT_FALSE( copy.isPinned() );
    EXPECT_EQ( GitOut( CopyPath(), { "symbolic-ref", "HEAD" } ), "refs/heads/main" );
    EXPECT_EQ( copy.headId(), m_library.tip );
    EXPECT_EQ( ReadFile( CopyPath() / "docs/readme.txt" ), "edited\n" );

    // Back to the pin over a local edit of a file that the move removes.
    WriteFile( CopyPath() / "more.txt", "mine\n" );
    // The tip has more.txt and the first commit does not, so this move would delete the edited
    // file. It is refused as a whole: HEAD stays at the tip and the edit survives.
    const ws::WorkspaceError error = moveCopyTo( copy.repository.get(), m_library.first, "" );
    EXPECT_ZVR_CODE( error, CONFLICT );
    EXPECT_TRUE( error.message().starts_with( "Files in the copy would be overwritten: " ) )
            << error.message();
    EXPECT_EQ( copy.headId(), m_library.tip );
    EXPECT_EQ( ReadFile( CopyPath() / "more.txt" ), "mine\n" );

    // An id of a commit that the repository lacks is a different failure from files standing in
    // the way, so it is not answered as CONFLICT.
    EXPECT_ZVR_CODE( moveCopyTo( copy.repository.get(), std::string( 40, 'b' ), "" ),
                     INTERNAL_ERROR );
}


TEST_F( LIBRARY_COPIES, OnlyTheFullLowerCaseIdOfACommitIsAKnownCommit )
{
    Bind( CopyPath().string(), m_url );
    MakeCopy( CopyPath() );
    VEGIT::OWNED_HANDLE<git_repository> repo(
            GetGitBackend()->OpenRepositoryAt( CopyPath().string() ) );
    std::string upper = m_library.tip;

    for( char& c : upper )
        c = static_cast<char>( std::toupper( static_cast<unsigned char>( c ) ) );

    // The tree's id has the right length and case and names an object that exists. It is refused
    // by the kind of the object alone, a case that a check of the text would let through.
    const std::string tree = GitOut( CopyPath(), { "rev-parse", "HEAD^{tree}" } );

    struct CASE
    {
        std::string id;
        bool        known;
    };

    for( const CASE& c : std::vector<CASE>{ { m_library.tip, true },
                                            { m_library.first, true },
                                            { m_library.tip.substr( 0, 7 ), false },
                                            { upper, false },
                                            { tree, false },
                                            { std::string( 40, 'c' ), false },
                                            { "", false } } )
    {
        SCOPED_TRACE( c.id );
        EXPECT_EQ( isKnownCommit( repo.get(), c.id ), c.known );
    }
}


// The library is changed behind the copy's back with git commands in its bare repository, and the
// same COPY is fetched twice: once after a tag and a branch were added, and once after a branch
// and a tag were removed.
TEST_F( LIBRARY_COPIES, AFetchTakesInNewReleaseTagsAndLetsGoOfWhatTheLibraryNoLongerHas )
{
    Bind( CopyPath().string(), m_url );
    MakeCopy( CopyPath() );
    const std::string secondRelease = "ostrel/rel/lib.ostrel_sym%23R/2";
    Git( m_library.bare, { "tag", "-a", secondRelease, "-m", "Release 2 of R", m_library.tip } );
    Git( m_library.bare, { "branch", "feature", m_library.first } );

    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
    ASSERT_ZVR_OK( libraries.fetchLibrary( copy ) );
    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", "refs/remotes/origin/feature" } ),
               m_library.first );
    // The tag is annotated, so its reference gives the id of the tag object; "^{commit}" follows
    // it to the commit that the comparison needs.
    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", "refs/tags/" + secondRelease + "^{commit}" } ),
               m_library.tip );

    // Gone from the library: the branch and the state tag lose their
    // remote-tracking references; the local tags stay.
    Git( m_library.bare, { "branch", "-D", "feature" } );
    Git( m_library.bare, { "tag", "-d", STATE_TAG } );
    ASSERT_ZVR_OK( libraries.fetchLibrary( copy ) );
    // The remote-tracking references mirror the library, so "feature" and the state tag are gone
    // from this list. HEAD under refs/remotes/origin/ names the library's default branch and
    // remains.
    EXPECT_EQ( GitOut( CopyPath(), { "for-each-ref", "--format=%(refname)", "refs/remotes/",
                                     "refs/ostrel-remote/" } ),
               "refs/ostrel-remote/origin/rel/lib.ostrel_sym%23R/1\n"
               "refs/ostrel-remote/origin/rel/lib.ostrel_sym%23R/2\n"
               "refs/remotes/origin/HEAD\nrefs/remotes/origin/main" );
    // Local tags are added by a fetch but not taken away by it: STATE_TAG is still here although
    // the library has dropped it.
    EXPECT_EQ( GitOut( CopyPath(), { "for-each-ref", "--format=%(refname)", "refs/tags/" } ),
               "refs/tags/" + RELEASE_TAG + "\nrefs/tags/" + secondRelease + "\nrefs/tags/"
                       + STATE_TAG );

    // A branch the library never had has no tip.
    copy.branch = "gone";
    std::string              tip = "stale";
    const ws::WorkspaceError error = ZVR_GIT_SHARED_LIBRARIES::libraryTip( copy, tip );
    EXPECT_ZVR_CODE( error, NOT_FOUND );
    EXPECT_EQ( error.message(), "The library repository has no branch gone" );
    // On failure libraryTip() leaves the caller's text as it was. UnheldTip() behaves differently
    // and empties it, so callers of the two cannot treat a failed answer alike.
    EXPECT_EQ( tip, "stale" );
}


// The two services have sessions of their own but share the remote, the mutex and the cache
// folder, as two workspaces of one process do. Both openings must succeed whichever is first, and
// the one that comes second uses what the first has made.
TEST_F( LIBRARY_COPIES, TwoWorkspacesMakingOneCacheAtOnceBothOpenTheOneThatWasMade )
{
    ZVR_BACKEND_SERVER       otherServer;
    ZVR_GIT_SHARED_LIBRARIES other( otherServer, &remote, &repoMutex, m_dir / "library-cache" );
    Bind( "", m_url );
    BindServer( otherServer, "", m_url );

    COPY                     first;
    COPY                     second;
    ws::WorkspaceError       secondAnswer;
    // The thread only stores its answer, and the assertions wait until after join(). A fatal
    // assertion before that would leave the test with a thread still joinable, and destroying such
    // a thread ends the whole process.
    std::thread              racer( [&] { secondAnswer = other.openLibraryCache( second ); } );
    const ws::WorkspaceError firstAnswer = libraries.openLibraryCache( first );
    racer.join();

    ASSERT_ZVR_OK( firstAnswer );
    ASSERT_ZVR_OK( secondAnswer );
    EXPECT_EQ( first.root, second.root );
    EXPECT_NE( first.created, second.created ) << "exactly one of the two made the cache";
    // The lock folder and one cache are all there is. The opening that came second leaves no cache
    // of its own behind, not even under a temporary name.
    EXPECT_EQ( NamesIn( m_dir / "library-cache" ),
               ( std::vector<std::string>{ ".ostrel", first.root.filename().string() } ) );
    EXPECT_EQ( GitOut( first.root, { "rev-parse", "refs/remotes/origin/main" } ), m_library.tip );
}


// A copy checked out by the git command line under a global
// "core.autocrlf=true", as another tool or an older Ostrel leaves it, marked
// as a copy of the session's source.
class CONVERTED_COPY : public LIBRARY_COPIES
{
protected:
    void SetUp() override
    {
        // The library is made before the global setting is written, so the conversion acts on the
        // checkout below and not on what gets committed.
        LIBRARY_COPIES::SetUp();
        WriteFile( TestHome() / ".gitconfig", "[core]\n\tautocrlf = true\n" );
        Git( m_dir.Path(), { "clone", "-q", m_library.bare.string(), CopyPath().string() } );
        // The clone came from a local path, while the mark holds the canonical form of the
        // session's URL. It is the mark that the service goes by, so this checkout passes for a
        // copy of its source.
        Git( CopyPath(), { "config", "ostrel.zvrlibrary",
                           ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( m_url ) } );
        Git( CopyPath(), { "config", "ostrel.zvrlibrarybranch", "main" } );
        Bind( CopyPath().string(), m_url );
        // If git had not converted the file, the tests of this fixture would find committed bytes
        // without anything having been restored; the fixture stops here instead.
        ASSERT_EQ( ReadFile( CopyPath() / "docs/readme.txt" ), CONVERTED_README );

        // Git trusts the sizes it recorded for the converted files only once
        // the files are older than its index, which a fresh checkout's are
        // not: aged, they are, as in a copy checked out a while ago.
        for( const auto& entry : fs::recursive_directory_iterator( CopyPath() ) )
        {
            // Git's own files keep their times. Ageing the index together with the working files
            // would undo the difference in age that this loop is there to make.
            if( entry.is_regular_file()
                && entry.path().string().find( "/.git/" ) == std::string::npos )
                fs::last_write_time( entry.path(), PAST );
        }

        // The new times no longer match those in the index. The refresh compares the files once
        // more and records their present times and sizes, so the entry for readme.txt holds the
        // converted 20 bytes and not the committed 18.
        Git( CopyPath(), { "update-index", "-q", "--refresh" } );
        // The tab after the number belongs to the search text: without it "size: 20" would also be
        // found in "size: 200".
        ASSERT_NE( GitOut( CopyPath(), { "ls-files", "--debug", "docs/readme.txt" } )
                           .find( "size: " + std::to_string( CONVERTED_README.size() ) + "\t" ),
                   std::string::npos );
    }

    // Set when the fixture is constructed, before SetUp() clones anything, so it lies two minutes
    // before any file of the checkout and before the index.
    const fs::file_time_type PAST = fs::file_time_type::clock::now() - std::chrono::minutes( 2 );

    const std::string CONVERTED_README = "line one\r\nline two\r\n";
};


// Taking the copy for a change walks the committed files once, restores those that differ from the
// commit by conversion alone, and then writes the settings that make later walks needless. The
// test has a converted file, an edited one, a deleted one and one committed with CRLF go through
// the same walk.
TEST_F( CONVERTED_COPY, UntouchedConvertedFilesGetTheirCommittedBytesBackAndEditsStay )
{
    // The edit has CRLF line ends and is exactly as long as the converted original, 18 bytes, with
    // one letter changed. Neither the size nor the line ends tell it from an untouched file; the
    // content has to be compared.
    const std::string edited = "(lib (symbol S))\r\n";
    WriteFile( CopyPath() / "lib.ostrel_sym", edited );
    // A file removed by the user is a local change like an edit. Restoring it would undo the
    // user's work, so it must still be missing afterwards.
    fs::remove( CopyPath() / "more.txt" );

    {
        COPY copy;
        ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
        ASSERT_ZVR_OK( copy.lockForChange() );
        ASSERT_TRUE( copy.repository );
        EXPECT_TRUE( isByteExact( copy.repository.get() ) );

        // Neither libgit2 nor git takes a restored file for a change.
        unsigned int status = 0;
        // libgit2 and the git command line judge changes separately, and both rely on the sizes in
        // the index. The index entry has to follow the restored file for the status to be current
        // here and in the porcelain output below.
        ASSERT_EQ( git_status_file( &status, copy.repository.get(), "docs/readme.txt" ), 0 );
        EXPECT_EQ( status, GIT_STATUS_CURRENT );
    }

    EXPECT_EQ( ReadFile( CopyPath() / "docs/readme.txt" ), README );
    EXPECT_EQ( ReadFile( CopyPath() / "notes.txt" ), CRLF_NOTES );
    EXPECT_EQ( ReadFile( CopyPath() / "lib.ostrel_sym" ), edited );
    EXPECT_FALSE( fs::exists( CopyPath() / "more.txt" ) );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "core.autocrlf" } ), "false" );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "core.eol" } ), "lf" );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "core.attributesfile" } ),
               ".git/ostrel-no-attributes" );
    // The first column is blank in both lines, which means that nothing was staged: the walk
    // updated the index for the restored files without adding the user's edit or deletion to it.
    EXPECT_EQ( GitOut( CopyPath(), { "status", "--porcelain" } ),
               " M lib.ostrel_sym\n D more.txt" );

    // Byte-exact now, a copy is not walked again: a file converted by hand
    // stays as it is.
    WriteFile( CopyPath() / "docs/readme.txt", CONVERTED_README );

    {
        COPY again;
        ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, again, "" ) );
        ASSERT_ZVR_OK( again.lockForChange() );
        EXPECT_EQ( ReadFile( CopyPath() / "docs/readme.txt" ), CONVERTED_README );
    }

    // Another spelling of false is not taken for byte-exact.
    Git( CopyPath(), { "config", "core.autocrlf", "False" } );
    COPY third;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, third, "" ) );
    ASSERT_ZVR_OK( third.lockForChange() );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "core.autocrlf" } ), "false" );
}


TEST_F( CONVERTED_COPY, AFileRestoredByAnInterruptedWalkIsNotTakenForAChangeByTheNextOne )
{
    // What a walk that stopped before the settings leaves behind: the
    // committed bytes in a file whose size git still has as converted.
    const fs::path readme = CopyPath() / "docs/readme.txt";
    // The file now has 18 bytes while the index still records 20. Git takes a file of another size
    // for modified without looking at the content, so the index entry needs correcting even though
    // the file's bytes are already right.
    WriteFile( readme, README );
    // The time differs from the recorded one, as after a real rewrite, and is still older than the
    // index.
    fs::last_write_time( readme, PAST + std::chrono::minutes( 1 ) );

    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
    ASSERT_ZVR_OK( copy.lockForChange() );
    EXPECT_EQ( ReadFile( readme ), README );

    unsigned int status = 0;
    ASSERT_EQ( git_status_file( &status, copy.repository.get(), "docs/readme.txt" ), 0 );
    EXPECT_EQ( status, GIT_STATUS_CURRENT );
    EXPECT_EQ( GitOut( CopyPath(), { "status", "--porcelain" } ), "" );
}


TEST_F( CONVERTED_COPY, WhileGitHoldsTheIndexTheCopyIsBusyAndItsSettingsWaitForTheNextOpening )
{
    // A file of this name is how git marks the index as being written by one process; others must
    // not write the index while it exists. The walk has to update index entries, so it cannot
    // finish now.
    WriteFile( CopyPath() / ".git" / "index.lock", "" );

    {
        COPY copy;
        ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
        EXPECT_ZVR_CODE( copy.lockForChange(), BUSY );
        // The last argument, false, allows git to fail, which it does when asked for a setting
        // that is not there. The missing setting is what makes the next opening try the walk
        // again; written early, it would leave converted files in place for good.
        EXPECT_EQ( Git( CopyPath(), { "config", "--local", "core.eol" }, false ).out, "" );
    }

    fs::remove( CopyPath() / ".git" / "index.lock" );
    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
    ASSERT_ZVR_OK( copy.lockForChange() );
    EXPECT_EQ( ReadFile( CopyPath() / "docs/readme.txt" ), README );
    EXPECT_EQ( GitOut( CopyPath(), { "config", "--local", "core.eol" } ), "lf" );
    EXPECT_EQ( GitOut( CopyPath(), { "status", "--porcelain" } ), "" );
}


TEST_F( CONVERTED_COPY, ACancelledWalkAnswersCancelledAndLeavesTheSettingsUnwritten )
{
    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
    // The flag is already true when the scope is set up, so the walk finds itself cancelled from
    // the start. The scope comes after openCopy() so that the opening is not cancelled as well.
    ZVR_CANCEL_SCOPE cancelled( std::make_shared<std::atomic<bool>>( true ) );

    // Called directly, without the lock that lockForChange() takes first, so the answer is that of
    // the walk alone.
    EXPECT_ZVR_CODE( copy.keepCommittedBytes(), CANCELLED );
    EXPECT_EQ( Git( CopyPath(), { "config", "--local", "core.eol" }, false ).out, "" );
    // An unfinished walk must not count as done: with the settings missing the copy is still not
    // byte-exact, and the next change starts over.
    EXPECT_FALSE( isByteExact( copy.repository.get() ) );
}


// Paths come from the library's tree, while the files they lead to depend on what is on disk.
// restoreCommittedBytes() is called with paths that would lead out of the working tree, then the
// full walk runs over the same links, and the targets must keep their converted bytes in both.
TEST_F( CONVERTED_COPY, NoRewriteLeavesTheCopyThroughALinkOrIntoGitsOwnFolder )
{
    // Files outside the copy that hold what a converted checkout would.
    const fs::path outside = m_dir / "outside";
    WriteFile( outside / "readme.txt", CONVERTED_README );
    WriteFile( outside / "symbols", "(lib (symbol R))\r\n" );
    fs::remove_all( CopyPath() / "docs" );
    // The path docs/readme.txt now passes through a link in its parent folder, while
    // lib.ostrel_sym is replaced by a link itself. Looking at the last part of a path alone would
    // miss the first of these.
    fs::create_directory_symlink( outside, CopyPath() / "docs" );
    fs::remove( CopyPath() / "lib.ostrel_sym" );
    fs::create_symlink( outside / "symbols", CopyPath() / "lib.ostrel_sym" );

    // A library tree entry inside git's own folder, and the file it names.
    const std::string blob = GitOut( CopyPath(), { "rev-parse", "HEAD:docs/readme.txt" } );
    // The probe holds the converted form of exactly the blob that the entries below name. By
    // content it would be due for a rewrite, so only its place can be the reason to pass over it.
    WriteFile( CopyPath() / ".git" / "probe.txt", CONVERTED_README );

    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );

    // ".GIT" stands beside ".git" because on a file system that ignores case both lead to the same
    // folder. The last path leaves the copy by ".." and needs no link to do so.
    for( const char* path : { ".git/probe.txt", ".GIT/probe.txt", "docs/readme.txt",
                              "lib.ostrel_sym", "../outside/readme.txt" } )
    {
        SCOPED_TRACE( path );
        std::string              error;
        std::vector<std::string> restored;
        // A path that leads elsewhere is passed over and is not an error: the walk goes on, no
        // message is set and nothing is added to the restored files. One odd entry thus does not
        // keep the rest of a copy from being restored.
        EXPECT_EQ( restoreCommittedBytes( { path, blob, 0100644, false }, copy, error, restored ),
                   VEGIT_WALK_CONTINUE );
        EXPECT_EQ( error, "" );
        EXPECT_TRUE( restored.empty() );
    }

    ASSERT_ZVR_OK( copy.lockForChange() );
    EXPECT_EQ( ReadFile( outside / "readme.txt" ), CONVERTED_README );
    EXPECT_EQ( ReadFile( outside / "symbols" ), "(lib (symbol R))\r\n" );
    EXPECT_EQ( ReadFile( CopyPath() / ".git" / "probe.txt" ), CONVERTED_README );
    // The clone had written "more\r\n" here. The ordinary file was restored in the same walk, so
    // the links were passed over without stopping it.
    EXPECT_EQ( ReadFile( CopyPath() / "more.txt" ), "more\n" );
}


TEST( BYTE_EXACT_SETTINGS, OnlyTheExactTextsOfTheThreeSettingsCountAsByteExact )
{
    TEMP_DIR       dir;
    const fs::path work = dir / "work";
    const fs::path bare = dir / "bare.git";
    MakeRepo( work, { { "a.txt", "a\n" } } );
    MakeBareRepo( bare );

    struct CASE
    {
        const char*                                      name;
        bool                                             bare;
        std::vector<std::pair<std::string, std::string>> settings;
        bool                                             exact;
    };

    // The settings of a case are applied on top of the three that ZvrSetByteExactConfig() writes,
    // so a case changes one of them and leaves the others correct. The first two cases change
    // nothing and differ in having a working tree or none; a bare repository is exact without an
    // attributes file.
    const std::vector<CASE> cases = {
        { "as written", false, {}, true },
        { "bare without attributes file", true, {}, true },
        { "False", false, { { "core.autocrlf", "False" } }, false },
        { "0", false, { { "core.autocrlf", "0" } }, false },
        { "input", false, { { "core.autocrlf", "input" } }, false },
        { "LF", false, { { "core.eol", "LF" } }, false },
        { "user's attributes", false, { { "core.attributesfile", "~/.gitattributes" } }, false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        const fs::path                      folder = c.bare ? bare : work;
        VEGIT::OWNED_HANDLE<git_repository> repo(
                GetGitBackend()->OpenRepositoryAt( folder.string() ) );
        ASSERT_TRUE( repo );
        // Besides checking the untouched state, this holds the loop to its clean-up: settings left
        // over from the case before would make the repository byte-exact too early.
        EXPECT_FALSE( isByteExact( repo.get() ) );
        ASSERT_EQ( ZvrSetByteExactConfig( repo.get() ), 0 );

        for( const auto& [key, value] : c.settings )
            Git( folder, { "config", key, value } );

        // The command line has changed the configuration since repo was opened. A new handle reads
        // it afresh, so the answer does not depend on what the older one had loaded.
        VEGIT::OWNED_HANDLE<git_repository> reopened(
                GetGitBackend()->OpenRepositoryAt( folder.string() ) );
        EXPECT_EQ( isByteExact( reopened.get() ), c.exact );

        // Only a working tree gets the attributes file.
        if( c.settings.empty() )
        {
            // This compares the raw output, which still has its line break, unlike the text from
            // GitOut().
            EXPECT_EQ( Git( folder, { "config", "--local", "core.attributesfile" }, false ).out,
                       c.bare ? "" : ".git/ostrel-no-attributes\n" );
        }

        // Failure is allowed because a bare repository has no attributes setting to remove.
        for( const char* key : { "core.autocrlf", "core.eol", "core.attributesfile" } )
            Git( folder, { "config", "--unset", key }, false );
    }
}


// matchCommittedLineEndings() edits the map in place: it rewrites new texts to the line ends of
// the committed file of the same name, and it takes out entries that would change nothing. Reading
// from the commit, it works on a bare repository.
TEST( LINE_ENDINGS, NewTextsTakeTheLineEndsOfTheirCommittedFilesAndUnchangedOnesAreDropped )
{
    TEMP_DIR       dir;
    const fs::path bare = dir / "eol.git";
    // CRLF is kept only where every line feed of the committed file has a carriage return before
    // it. A file with both kinds, without any line end or without content counts as LF. In
    // lone-cr.txt the "\r" between a and b is no line end, so that file is a CRLF one.
    MakeBareRepo( bare, { { "crlf.txt", "x\r\ny\r\n" },
                          { "none.txt", "x" },
                          { "mixed.txt", "x\r\ny\n" },
                          { "empty.txt", "" },
                          { "lone-cr.txt", "a\rb\r\n" },
                          { "same.txt", "a\nb\n" },
                          { "same-crlf.txt", "c\r\n" },
                          { "folder/f.txt", "f\r\n" } } );
    const std::string                   commit = GitOut( bare, { "rev-parse", "main" } );
    VEGIT::OWNED_HANDLE<git_repository> repo( GetGitBackend()->OpenRepositoryAt( bare.string() ) );
    ASSERT_TRUE( repo );

    // An empty optional stands for a deletion. The new text of same.txt, "a\r\nb\r\n", becomes
    // "a\nb\n", which is what is committed, so the entry is dropped. "c\n" for same-crlf.txt
    // becomes "c\r\n" and goes the same way. Deleting gone.txt changes nothing, as the commit has
    // no such file, whereas deleting folder/f.txt does.
    std::map<std::string, std::optional<std::string>> files = {
        { "crlf.txt", "x\ny\nz\n" }, { "none.txt", "x\r\nq\r\n" }, { "mixed.txt", "p\r\n" },
        { "empty.txt", "e\r\n" },    { "lone-cr.txt", "q\n" },     { "same.txt", "a\r\nb\r\n" },
        { "same-crlf.txt", "c\n" },  { "gone.txt", std::nullopt }, { "folder/f.txt", std::nullopt },
        { "folder", "t\r\n" },       { "new.txt", "n\r\n" },
    };
    matchCommittedLineEndings( repo.get(), commit, files );

    // "folder" is a directory in the commit and not a file, so it has no line ends to follow and
    // gets LF like the wholly new new.txt.
    const std::map<std::string, std::optional<std::string>> expected = {
        { "crlf.txt", "x\r\ny\r\nz\r\n" },
        { "none.txt", "x\nq\n" },
        { "mixed.txt", "p\n" },
        { "empty.txt", "e\n" },
        { "lone-cr.txt", "q\r\n" },
        { "folder/f.txt", std::nullopt },
        { "folder", "t\n" },
        { "new.txt", "n\n" },
    };
    EXPECT_EQ( files, expected );
}


// The library on git http-backend, named in the session with a user name and
// a password, so that stored files can be searched for the password and the
// server's requests counted.
class LIBRARY_OVER_HTTP : public LIBRARY_COPIES
{
protected:
    // The base class's SetUp() is not called, as it would make a second library on git daemon. The
    // members it would have set are set here, so Bind(), MakeCopy() and CopyPath() work unchanged
    // against the HTTP server.
    void SetUp() override
    {
        HTTP_GIT_SERVER& http = HTTP_GIT_SERVER::Shared();
        m_library = MakeLibrary( http.Root() / RepoName(), m_dir.Path() );
        m_url = http.Url( RepoName(), http.User() + ":" + http.Password() );
    }

    // The requests the server has had for this test's library so far.
    size_t Requests() const
    {
        // The server is shared and its list also holds requests for other repositories; the
        // repository's name in the path picks out those of this test.
        size_t count = 0;

        for( const HTTP_GIT_SERVER::REQUEST& request : HTTP_GIT_SERVER::Shared().Requests() )
            count += request.path.find( RepoName() ) != std::string::npos ? 1 : 0;

        return count;
    }

    void ExpectNoPasswordUnder( const fs::path& aFolder )
    {
        EXPECT_EQ( AllBytesUnder( aFolder ).find( HTTP_GIT_SERVER::Shared().Password() ),
                   std::string::npos );
        // The user name stays in the stored URL and the password alone is taken out. A later fetch
        // thus knows whom to sign in as but has to get the password from the session.
        EXPECT_EQ( GitOut( aFolder, { "config", "remote.origin.url" } ),
                   HTTP_GIT_SERVER::Shared().Url( RepoName(), HTTP_GIT_SERVER::Shared().User() ) );
    }
};


TEST_F( LIBRARY_OVER_HTTP, NoStoredFileOfACopyOrOfTheCacheHoldsTheLocatorsPassword )
{
    Bind( CopyPath().string(), m_url );

    // Without a sign-in of the client's, the locator's password serves as
    // one, for the clone and for every later fetch through the stored URL.
    MakeCopy( CopyPath() );
    COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( CopyPath().string(), false, copy, "" ) );
    // The stored URL has no password, so this fetch can sign in only with what the session still
    // holds from its locator.
    ASSERT_ZVR_OK( libraries.fetchLibrary( copy ) );
    ExpectNoPasswordUnder( CopyPath() );

    COPY cache;
    ASSERT_ZVR_OK( libraries.openLibraryCache( cache ) );
    ASSERT_ZVR_OK( libraries.fetchLibrary( cache ) );
    ExpectNoPasswordUnder( cache.root );

    // The locator's credentials have become the sign-in of the remote that was passed to the
    // service.
    EXPECT_EQ( remote.Username(), HTTP_GIT_SERVER::Shared().User() );
}


TEST_F( LIBRARY_OVER_HTTP, AClientsSignInIsNotReplacedByTheLocatorsPassword )
{
    Bind( CopyPath().string(), m_url );
    google::protobuf::Map<std::string, std::string> signIn;
    signIn["username"] = HTTP_GIT_SERVER::Shared().User();
    // The locator carries the right password and the client's sign-in a wrong one. Were the
    // locator's used instead, or tried after the refusal, the copy would be made.
    signIn["password"] = "wrong";
    remote.SetCredentials( signIn );

    COPY copy;
    EXPECT_ZVR_CODE( libraries.openCopy( CopyPath().string(), true, copy, "" ),
                     CREDENTIALS_REJECTED );
    EXPECT_FALSE( fs::exists( CopyPath() ) );
}


// The library's server sends every request on to a second server on the same
// address at another port, which wants credentials of its own: the copy fails
// naming both servers, the second gets none, and the sign-in stays good.
TEST_F( LIBRARY_OVER_HTTP, ACloneRedirectedToAnotherServerSendsItNoCredentials )
{
    // A server of its own, at another port, rather than the shared one: its list of requests
    // starts empty and holds nothing but what the redirect sends there.
    HTTP_GIT_SERVER elsewhere;
    MakeBareRepo( elsewhere.Root() / "moved.git", { { "lib.ostrel_sym", SYMBOLS } } );

    HTTP_GIT_SERVER&  http = HTTP_GIT_SERVER::Shared();
    const std::string named = "http://127.0.0.1:" + std::to_string( http.Port() );
    const std::string other = "http://127.0.0.1:" + std::to_string( elsewhere.Port() );

    struct CASE
    {
        const char* what;
        bool        signedIn; // else the locator carries the password
    };

    for( const CASE c :
         { CASE{ "a signed-in user", true }, CASE{ "the locator's password", false } } )
    {
        SCOPED_TRACE( c.what );
        // Set anew in each round, because the end of the round before takes the redirect away
        // again.
        http.RedirectTo( RepoName(), elsewhere.Url( "moved.git" ) );

        // Session, remote and cache folder are new for each case. A sign-in kept from the first
        // round would otherwise serve the second, which is about the password in the locator.
        ZVR_BACKEND_SERVER       session;
        ZVR_GIT_REMOTE           access;
        ZVR_GIT_SHARED_LIBRARIES sources{ session, &access, &repoMutex,
                                          m_dir / ( std::string( "cache " ) + c.what ) };
        BindServer( session, CopyPath().string(), c.signedIn ? http.Url( RepoName() ) : m_url );

        if( c.signedIn )
        {
            google::protobuf::Map<std::string, std::string> signIn;
            signIn["username"] = http.User();
            signIn["password"] = http.Password();
            access.SetCredentials( signIn );
        }

        COPY                     copy;
        const ws::WorkspaceError error = sources.openCopy( CopyPath().string(), true, copy, "" );
        EXPECT_ZVR_CODE( error, REMOTE_UNREACHABLE );
        EXPECT_NE( std::string::npos, error.message().find( named ) ) << error.message();
        EXPECT_NE( std::string::npos, error.message().find( other ) ) << error.message();
        EXPECT_FALSE( fs::exists( CopyPath() ) );

        // The second server must have been asked at all, or the loop below would have nothing to
        // check. Its list grows over both rounds, so the second round looks at the first one's
        // requests again.
        EXPECT_FALSE( elsewhere.Requests().empty() );

        for( const HTTP_GIT_SERVER::REQUEST& request : elsewhere.Requests() )
        {
            EXPECT_EQ( "", request.user ) << request.path;
            EXPECT_EQ( "", request.password ) << request.path;
        }

        // The other server's answer refused nothing: once the library stays
        // where it is, the same sign-in makes the copy.
        http.RedirectTo( RepoName(), "" );
        COPY made;
        // The remote and its credentials are the same as in the failed attempt. Had the second
        // server's demand for credentials been taken as a refusal of this sign-in, the copy could
        // not be made now.
        EXPECT_ZVR_OK( sources.openCopy( CopyPath().string(), true, made, "" ) );
        EXPECT_TRUE( made.created );

        EXPECT_EQ( std::string::npos, AllBytesUnder( m_dir.Path() ).find( http.Password() ) );
        // The next round expects to find no folder after its failed attempt, so this round's copy
        // has to go.
        fs::remove_all( CopyPath() );
    }
}


TEST_F( LIBRARY_OVER_HTTP, TheCacheIsNamedByTheCanonicalUrlAndAFreshOneIsNotFetchedAgain )
{
    // A session without a copy of its own reads the cache.
    Bind( "", m_url );
    const std::string canonical = ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( m_url );
    // The name is the first 16 hex digits of the id that git gives to a blob holding the canonical
    // URL, without a line break after it. Letting git compute it keeps the expectation apart from
    // the code under test. Another way of naming would leave existing caches unfound.
    const std::string name =
            ostrel_test::Run( { "git", "hash-object", "--stdin" }, {}, {}, canonical )
                    .out.substr( 0, 16 );

    COPY cache;
    // With an empty root there is no copy to read from, so openLibrarySource() makes and opens the
    // cache.
    ASSERT_ZVR_OK( libraries.openLibrarySource( cache ) );
    EXPECT_TRUE( cache.created );
    EXPECT_EQ( cache.root, m_dir / "library-cache" / name );
    EXPECT_EQ( cache.branch, "main" );
    // The cache has no working tree. That is why it gets the line-end setting but no attributes
    // file, the same split as for bare repositories in BYTE_EXACT_SETTINGS.
    EXPECT_EQ( GitOut( cache.root, { "rev-parse", "--is-bare-repository" } ), "true" );
    EXPECT_EQ( GitOut( cache.root, { "config", "ostrel.zvrlibrary" } ), canonical );
    EXPECT_EQ( GitOut( cache.root, { "config", "--local", "core.autocrlf" } ), "false" );
    EXPECT_EQ( Git( cache.root, { "config", "--local", "core.attributesfile" }, false ).out, "" );

    const size_t afterClone = Requests();
    // This COPY has just made the cache, so its content is fresh: the fetch answers OK without a
    // single request to the server.
    ASSERT_ZVR_OK( libraries.fetchLibrary( cache ) );
    EXPECT_EQ( Requests(), afterClone );
    std::string tip;
    ASSERT_ZVR_OK( ZVR_GIT_SHARED_LIBRARIES::libraryTip( cache, tip ) );
    EXPECT_EQ( tip, m_library.tip );
    EXPECT_EQ( GitOut( cache.root, { "for-each-ref", "--format=%(refname)", "refs/tags/" } ),
               "refs/tags/" + RELEASE_TAG + "\nrefs/tags/" + STATE_TAG );

    // Another spelling of the same source opens the same cache, which is
    // fetched now. A fetch that brings nothing new keeps the revisions.
    libraries.revisionCache[{ "lib.ostrel_sym", m_library.tip }]["lib.ostrel_sym#R"] =
            m_library.first;
    ZVR_BACKEND_SERVER       otherServer;
    ZVR_GIT_SHARED_LIBRARIES other( otherServer, &remote, &repoMutex, m_dir / "library-cache" );
    // This locator has no user name or password and ends in a slash. Its canonical form is still
    // the same, and so is the folder derived from it.
    BindServer( otherServer, "", HTTP_GIT_SERVER::Shared().Url( RepoName() ) + "/" );

    COPY again;
    ASSERT_ZVR_OK( other.openLibrarySource( again ) );
    EXPECT_FALSE( again.created );
    EXPECT_EQ( again.root, cache.root );

    COPY mine;
    // A second COPY of the same cache, this time opened and not made. Its fetch does go to the
    // server, unlike the one through the COPY that made the cache.
    ASSERT_ZVR_OK( libraries.openLibraryCache( mine ) );
    ASSERT_ZVR_OK( libraries.fetchLibrary( mine ) );
    EXPECT_GT( Requests(), afterClone );
    // The entry put in by hand above is the marker: it survives because the tip is where it was,
    // and it is gone after the next fetch, which brings a new tip.
    EXPECT_EQ( libraries.revisionCache.size(), 1u );

    // A fetch that moves the tip empties them.
    const std::string next = PushLibraryCommit( m_library, m_dir.Path(), "next.txt" );
    ASSERT_ZVR_OK( libraries.fetchLibrary( mine ) );
    ASSERT_ZVR_OK( ZVR_GIT_SHARED_LIBRARIES::libraryTip( mine, tip ) );
    EXPECT_EQ( tip, next );
    EXPECT_TRUE( libraries.revisionCache.empty() );
    EXPECT_EQ( Git( cache.root, { "fsck", "--no-progress" } ).exitCode, 0 );
}


TEST_F( LIBRARY_OVER_HTTP, ACacheOfAnotherSourceOrWithoutItsBranchIsRefused )
{
    Bind( "", m_url );
    COPY cache;
    ASSERT_ZVR_OK( libraries.openLibraryCache( cache ) );
    // The folder is found by the URL, but the name alone is not relied upon: both marks are
    // checked as for a copy, and a missing branch is answered like a foreign source.
    Git( cache.root, { "config", "--unset", "ostrel.zvrlibrarybranch" } );

    COPY               again;
    ws::WorkspaceError error = libraries.openLibraryCache( again );
    EXPECT_ZVR_CODE( error, INTERNAL_ERROR );
    EXPECT_TRUE(
            error.message().starts_with( "the library cache belongs to another repository: " ) )
            << error.message();

    // The branch mark is put back first, so that the next refusal can come only from the source.
    Git( cache.root, { "config", "ostrel.zvrlibrarybranch", "main" } );
    Git( cache.root, { "config", "ostrel.zvrlibrary", "https://elsewhere.invalid/lib" } );
    error = libraries.openLibraryCache( again );
    EXPECT_TRUE(
            error.message().starts_with( "the library cache belongs to another repository: " ) )
            << error.message();

    // Without a data folder there is nowhere to keep a cache.
    ZVR_GIT_SHARED_LIBRARIES homeless( server, &remote, &repoMutex, "library-cache" );
    error = homeless.openLibraryCache( again );
    EXPECT_ZVR_CODE( error, INTERNAL_ERROR );
    EXPECT_EQ( error.message(), "There is no folder to keep the library cache in" );
}


// UnheldTip() looks at the copy at the session's root, and its answer is a commit id or an empty
// text. The copy is taken through its states in turn: level with the library, behind it, level
// again, ahead of it, and marked with a branch that the library lacks.
TEST_F( LIBRARY_OVER_HTTP, TheUnheldTipIsANewerLibraryCommitThatTheCopyDoesNotHold )
{
    const fs::path pinned = m_dir / "libs" / "pinned";
    Bind( CopyPath().string(), m_url );
    MakeCopy( CopyPath() );
    MakeCopy( pinned, m_library.first );

    // The old text shows that an answer of "nothing unheld" is written out as an empty string and
    // not merely left unset.
    std::string tip = "stale";
    ASSERT_ZVR_OK( libraries.UnheldTip( tip ) );
    EXPECT_EQ( tip, "" ) << "the copy holds the tip";

    const std::string next = PushLibraryCommit( m_library, m_dir.Path(), "next.txt" );
    ASSERT_ZVR_OK( libraries.UnheldTip( tip ) );
    EXPECT_EQ( tip, next );

    // Taken in, and built on: nothing is unheld.
    Git( CopyPath(), { "pull", "-q", "--ff-only", m_library.bare.string(), "main" } );
    ASSERT_ZVR_OK( libraries.UnheldTip( tip ) );
    EXPECT_EQ( tip, "" );
    WriteFile( CopyPath() / "own.txt", "own\n" );
    Git( CopyPath(), { "add", "own.txt" } );
    // HEAD is now one commit past the library's tip. The two ids differ although the copy holds
    // everything, so the question is whether the tip is in the copy's history and not whether it
    // equals HEAD.
    Git( CopyPath(), { "commit", "-q", "-m", "Own" } );
    ASSERT_ZVR_OK( libraries.UnheldTip( tip ) );
    EXPECT_EQ( tip, "" );

    // A branch the library lacks is the transfer's failure, without a tip.
    Git( CopyPath(), { "config", "ostrel.zvrlibrarybranch", "gone" } );
    tip = "stale";
    EXPECT_NE( libraries.UnheldTip( tip ).code(), ws::OK );
    // The failed call has emptied the text, so a caller that overlooks the error cannot take an
    // earlier tip for the present one.
    EXPECT_EQ( tip, "" );
}


TEST_F( LIBRARY_OVER_HTTP, APinnedCopyOrNoCopyAtAllCostsNoNetworkAccessForTheUnheldTip )
{
    const fs::path pinned = m_dir / "libs" / "pinned";
    Bind( pinned.string(), m_url );
    MakeCopy( pinned, m_library.first );
    // There is a newer commit to be found, so an empty answer below comes from the pin and not
    // from a library without news.
    PushLibraryCommit( m_library, m_dir.Path(), "next.txt" );
    // Counted after the copy was made, as cloning itself costs requests. The push above went
    // through the repository's path and adds none.
    const size_t before = Requests();

    std::string tip = "stale";
    ASSERT_ZVR_OK( libraries.UnheldTip( tip ) );
    EXPECT_EQ( tip, "" );

    ZVR_BACKEND_SERVER       otherServer;
    ZVR_GIT_SHARED_LIBRARIES other( otherServer, &remote, &repoMutex, m_dir / "library-cache" );
    // The root names a folder that does not exist. Having no copy there is no error for
    // UnheldTip(): it answers OK with an empty tip.
    BindServer( otherServer, ( m_dir / "nothing" ).string(), m_url );
    tip = "stale";
    ASSERT_ZVR_OK( other.UnheldTip( tip ) );
    EXPECT_EQ( tip, "" );

    EXPECT_EQ( Requests(), before );
}

} // namespace
} // namespace zvr_git_test
