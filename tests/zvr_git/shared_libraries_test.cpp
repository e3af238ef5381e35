// The team-library service's identity of a library source and its hooks,
// over a server whose session the test binds: which folders are copies of
// the session's source, and what the member hooks answer before their
// bodies are installed.

#include <git2.h>
#include <git2/sys/errors.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/fake_lifecycle_store.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

// Two spellings of one source. The session is bound with the first, which has credentials, ".git"
// and a trailing slash; the copies are marked with the second, which has none of them.
const std::string SOURCE = "https://ann:pw@git.example.invalid/team/lib.git/";
const std::string CANONICAL = "https://git.example.invalid/team/lib";


// Uses the service directly in the test's process, without starting the program. A test makes its
// folders, calls Bind, and then asks the service.
class LIBRARY_SERVICE : public ::testing::Test
{
protected:
    LIBRARY_SERVICE() { fs::create_directories( m_dir / "journal" ); }

    // The descriptor and the journal folder are set before the session is bound. The ASSERT inside
    // ends only this function, so a failed bind is recorded but the calling test goes on.
    void Bind( const std::string& aRoot, const std::string& aLocator )
    {
        server.SetDescriptor( ZVR_GIT_BACKEND::Descriptor() );
        server.setIdempotencyRoot( m_dir / "journal" );
        ASSERT_ZVR_OK( server.bindSession( MakeHello( aRoot, aLocator ) ) );
    }

    // A working tree marked as a copy of that source.
    fs::path Copy( const std::string& aName, const std::string& aSource )
    {
        // The mark is one entry in the repository's own configuration, and it is written exactly
        // as given. A test that wants a match has to pass the canonical form.
        const fs::path folder = m_dir / aName;
        MakeRepo( folder, { { "lib.ostrel_sym", "s\n" }, { "sub/x.txt", "x\n" } } );
        Git( folder, { "config", "ostrel.zvrlibrary", aSource } );
        return folder;
    }

    TEMP_DIR                 m_dir;
    ZVR_BACKEND_SERVER       server;
    ZVR_GIT_REMOTE           remote;
    std::mutex               repoMutex;
    // Declared last so that it is built after the members it is given and destroyed before them;
    // it receives the addresses of remote and repoMutex.
    ZVR_GIT_SHARED_LIBRARIES libraries{ server, &remote, &repoMutex, m_dir / "library-cache" };
};


// Each folder that must be refused lacks one thing: the mark, the right source, a working tree, or
// being the top of the tree.
TEST_F( LIBRARY_SERVICE, OnlyAWorkingTreeMarkedWithTheSessionsSourceIsACopyOfIt )
{
    const fs::path copy = Copy( "copy", CANONICAL );
    const fs::path other = Copy( "other", "https://git.example.invalid/team/other" );
    const fs::path unmarked = m_dir / "unmarked";
    MakeRepo( unmarked, { { "a.txt", "a\n" } } );
    // Carries the right mark, so the lack of a working tree is what rules it out.
    const fs::path bare = m_dir / "bare.git";
    MakeBareRepo( bare, { { "lib.ostrel_sym", "s\n" } } );
    Git( bare, { "config", "ostrel.zvrlibrary", CANONICAL } );
    Bind( copy.string(), SOURCE );

    struct CASE
    {
        std::string folder;
        bool        copy;
    };

    // A trailing slash and a "." in the path still name the copy. The subfolder does not count,
    // although git would find the same repository from there. A folder that does not exist and an
    // empty path give false as well.
    const std::vector<CASE> cases = {
        { copy.string(), true },
        { copy.string() + "/", true },
        { ( m_dir / "." / "copy" ).string(), true },
        { ( copy / "sub" ).string(), false },
        { bare.string(), false },
        { other.string(), false },
        { unmarked.string(), false },
        { ( m_dir / "missing" ).string(), false },
        { "", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.folder );
        EXPECT_EQ( libraries.IsCopyOfSource( c.folder ), c.copy );
    }
}


// The folder has a valid mark, but the session was bound without a locator, so there is no source
// the mark could match.
TEST_F( LIBRARY_SERVICE, ADesignSessionHasNoCopies )
{
    const fs::path copy = Copy( "copy", CANONICAL );
    Bind( copy.string(), "" );
    EXPECT_FALSE( libraries.IsCopyOfSource( copy.string() ) );
}


// Every forwarder of a member hook answers code 2 "This session is not a
// library source", and the content forwarder no text.
void ExpectEveryForwarderRefuses( ZVR_GIT_SHARED_LIBRARIES& aLibraries )
{
    // Starts with one element because MemberContent reports its error through a parameter and
    // returns the text. The other forwarders return their error, which is appended.
    std::vector<ws::WorkspaceError>  answers( 1 );
    std::string                      revision = "r";
    const std::optional<std::string> content =
            aLibraries.MemberContent( "lib.ostrel_sym#R", revision, answers[0] );
    EXPECT_FALSE( content.has_value() );

    zvr::ReleaseRevisionReply                           released;
    std::map<std::string, std::vector<ZVR_GIT_RELEASE>> releases;
    ws::ItemInfo                                        info;
    std::string                                         localPath;
    std::vector<ws::Revision>                           revisions;
    zvr::GetAvailableTransitionsReply                   transitions;
    zvr::TransitionLifecycleReply                       moved;

    // The store is not read before a hook runs.
    const FAKE_STORE store;
    // The order of the calls gives the hook numbers in the trace: MemberContent is hook 1,
    // ReleaseMember hook 2, and TransitionMember hook 7.
    answers.push_back( aLibraries.ReleaseMember( store, {}, released ) );
    answers.push_back( aLibraries.MemberReleases( { "lib.ostrel_sym#R" }, releases ) );
    answers.push_back( aLibraries.MemberInfo( "lib.ostrel_sym#R", info, localPath ) );
    answers.push_back( aLibraries.MemberRevisions( "lib.ostrel_sym#R", revisions ) );
    answers.push_back( aLibraries.MemberTransitions( {}, transitions ) );
    answers.push_back( aLibraries.TransitionMember( {}, moved ) );

    for( size_t hook = 0; hook < answers.size(); ++hook )
    {
        SCOPED_TRACE( "hook " + std::to_string( hook + 1 ) );
        EXPECT_ZVR_CODE( answers[hook], NOT_SUPPORTED );
        EXPECT_EQ( answers[hook].message(), "This session is not a library source" );
    }
}


// The session is a library source from the start. What changes between the two halves is whether
// Register has run, so the first answers come from the forwarders alone.
TEST_F( LIBRARY_SERVICE, MemberHooksNotInstalledAnswerThatThisIsNoLibrarySource )
{
    const fs::path copy = Copy( "copy", CANONICAL );
    Bind( copy.string(), SOURCE );
    // Has to come before Register, after which the same calls reach the installed hooks.
    ExpectEveryForwarderRefuses( libraries );
    libraries.Register();

    // The hooks Register installs answer for themselves; an id that names
    // no member is refused by each before anything is opened.
    std::vector<ws::WorkspaceError>     answers( 1 );
    std::string                         revision;
    std::vector<ws::Revision>           revisions;
    zvr::GetAvailableTransitionsReply   transitions;
    zvr::TransitionLifecycleReply       moved;
    zvr::GetAvailableTransitionsRequest offer;
    // The id has no "#" part and so names a file, not a member of a library.
    offer.set_item_id( "notes.txt" );
    zvr::TransitionLifecycleRequest move;
    move.set_item_id( "notes.txt" );

    EXPECT_FALSE( libraries.MemberContent( "notes.txt", revision, answers[0] ).has_value() );
    answers.push_back( libraries.MemberRevisions( "notes.txt", revisions ) );
    answers.push_back( libraries.MemberTransitions( offer, transitions ) );
    answers.push_back( libraries.TransitionMember( move, moved ) );

    // Matched to answers by index, so the calls above and these entries must keep the same order.
    const std::vector<std::pair<ws::ErrorCode, std::string>> expected = {
        // The content opens the source first, and this copy lacks its branch.
        { ws::INVALID_ARGUMENT,
          copy.string()
                  + " is not empty and is not a copy of this library repository, so it is "
                    "left alone" },
        { ws::NOT_FOUND, "notes.txt is not a library member" },
        { ws::NOT_FOUND, "notes.txt is not a library member" },
        { ws::NOT_FOUND, "notes.txt is not a library member" },
    };

    for( size_t hook = 0; hook < answers.size(); ++hook )
    {
        SCOPED_TRACE( "installed hook " + std::to_string( hook ) );
        EXPECT_EQ( answers[hook].code(), expected[hook].first );
        EXPECT_EQ( answers[hook].message(), expected[hook].second );
    }
}


// The hooks are installed here and the id passed is a well-formed member id. The refusal therefore
// comes from the session, which has no locator, and its wording is the same as without hooks.
TEST_F( LIBRARY_SERVICE, EveryMemberHookRefusesADesignSession )
{
    const fs::path work = m_dir / "work";
    MakeRepo( work, { { "a.txt", "a\n" } } );
    Bind( work.string(), "" );
    libraries.Register();
    ExpectEveryForwarderRefuses( libraries );
}


// Two repositories with different authors are in play, the bound workspace and a library copy. The
// handle passed in decides which one is used, so a change to a copy is signed with the copy's
// identity.
TEST_F( LIBRARY_SERVICE, TheSessionAuthorIsTheOneOfTheCopyBeingChanged )
{
    const fs::path copy = Copy( "copy", CANONICAL );
    Git( copy, { "config", "user.name", "Copy Keeper" } );
    Git( copy, { "config", "user.email", "keeper@example.org" } );
    const fs::path work = m_dir / "work";
    MakeRepo( work, { { "a.txt", "a\n" } } );
    // This is the repository the session is bound to. An author looked up through the session
    // would come out as "Workspace Author" and fail the check below.
    Git( work, { "config", "user.name", "Workspace Author" } );
    Bind( work.string(), SOURCE );

    VEGIT::OWNED_HANDLE<git_repository> repo( GetGitBackend()->OpenRepositoryAt( copy.string() ) );
    ASSERT_TRUE( repo );
    const ZVR_AUTHOR author = libraries.sessionAuthor( repo.get() );
    EXPECT_EQ( author.name, "Copy Keeper" );
    EXPECT_EQ( author.email, "keeper@example.org" );

    EXPECT_EQ( readConfig( repo.get(), "ostrel.zvrlibrary" ), CANONICAL );
    // A key that is not set reads as empty text, the same result as for a null repository below.
    EXPECT_EQ( readConfig( repo.get(), "ostrel.zvrlibrarybranch" ), "" );
    // Written through the open handle and read back by the git command line. The --local option
    // shows that the value landed in the copy's own configuration.
    EXPECT_TRUE( writeConfig( repo.get(), "ostrel.zvrlibrarybranch", "main" ) );
    EXPECT_EQ( GitOut( copy, { "config", "--local", "ostrel.zvrlibrarybranch" } ), "main" );
    // Both helpers accept a null repository: reading gives empty text and writing reports false.
    EXPECT_EQ( readConfig( nullptr, "ostrel.zvrlibrary" ), "" );
    EXPECT_FALSE( writeConfig( nullptr, "ostrel.zvrlibrary", "x" ) );
}


// The message is the given text, a colon and libgit2's last error. When libgit2 has none, "git
// error" takes its place.
TEST( LIBRARY_TEXTS, AGitFailureWithoutGitsOwnTextSaysGitError )
{
    // libgit2 keeps its last error per thread, so one left by an earlier test would otherwise
    // appear in the message.
    git_error_clear();
    const ws::WorkspaceError failure = gitFailure( "cannot open the library cache" );
    EXPECT_ZVR_CODE( failure, INTERNAL_ERROR );
    EXPECT_EQ( failure.message(), "cannot open the library cache: git error" );
}

} // namespace
} // namespace zvr_git_test
