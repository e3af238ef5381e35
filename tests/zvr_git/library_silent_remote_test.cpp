// Team-library requests that wait on a library repository that never
// answers, through the real program: whichever exchange of a member
// release, a state move, a check-in, a listing, an update or the first
// reading of a library waits, the requests that need no network are
// answered meanwhile, and nothing reaches the library.

#include <functional>

#include "tests/support/git_servers.h"
#include "veapi/libraries.pb.h"
#include "veapi/lifecycle.pb.h"
#include "tests/zvr_git/library_team_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;


class LIBRARY_SILENT_REMOTE : public LIBRARY_TEAM
{
protected:
    std::string LibraryRefs() const
    {
        return GitOut( m_bare, { "for-each-ref", "--format=%(refname) %(objectname)" } );
    }
};


TEST_F( LIBRARY_SILENT_REMOTE, RequestsThatNeedNoNetworkAreAnsweredWhileAnotherWaitsOnTheLibrary )
{
    // B has a release to move; the copy edits A.
    MateReleases( ID_B, 1, m_first );
    const std::string edited = SymbolFile( { "(symbol A (pin 9))", "(symbol B (pin 2))" } );
    const fs::path    local = m_dir / "edit" / TEAM_SYMBOLS;
    fs::create_directories( local.parent_path() );
    WriteFile( local, edited );
    Edit( TEAM_SYMBOLS, edited );

    zvr::ReleaseRevisionRequest release;
    release.set_item_id( ID_A );
    release.set_local_path( local.string() );
    release.set_content_digest( "sha256:a9" );

    zvr::TransitionLifecycleRequest move;
    move.set_item_id( ID_B );
    move.set_target_state_id( "obsolete" );
    move.set_idempotency_id( "move-1" );

    zvr::CheckInSharedLibraryRequest checkIn;
    checkIn.set_local_root( CopyPath().string() );
    checkIn.add_item_ids( ID_A );

    zvr::ListMembersRequest members;
    members.set_library_id( TEAM_FOLDER );

    zvr::UpdateSharedLibrariesRequest update;
    update.set_local_root( CopyPath().string() );

    struct CASE
    {
        std::string                      name;
        const google::protobuf::Message* request;
        bool                             fetchesToo; // else only the push address is silent
    };

    const CASE cases[] = {
        { "a state move at its fetch", &move, true },
        { "a state move at its push", &move, false },
        { "a member release at its fetch", &release, true },
        { "a check-in at its fetch", &checkIn, true },
        { "a listing of members at its fetch", &members, true },
        { "an update of the copy at its fetch", &update, true },
        { "a check-in at its push", &checkIn, false },
        { "a member release at its push", &release, false },
    };

    // The claims are read once, so that lock infos answer from them.
    ASSERT_ZVR_OK( Call( zvr::ListLocksRequest{} ) );

    zvr::ListItemsRequest items;
    items.set_folder_id( TEAM_FOLDER );
    zvr::ListLocalChangesRequest changes;
    changes.set_local_root( CopyPath().string() );
    zvr::GetLockInfoRequest info;
    info.set_item_id( ID_A );
    const std::vector<QUICK_REQUEST> quick = { { "list items", &items },
                                               { "local changes", &changes },
                                               { "lock info", &info } };

    const std::string before = LibraryRefs();

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        auto              silent = std::make_unique<SILENT_SERVER>();
        const std::string silentUrl =
                "git://127.0.0.1:" + std::to_string( silent->Port() ) + "/x.git";
        Git( CopyPath(), { "remote", "set-url", "--push", "origin", silentUrl } );

        if( c.fetchesToo )
            Git( CopyPath(), { "remote", "set-url", "origin", silentUrl } );

        const std::optional<zvr::ZvrResponse> answer =
                AnsweredWhileWaiting( *m_process, *c.request, quick, silent );
        Git( CopyPath(), { "remote", "set-url", "origin", m_url } );
        Git( CopyPath(), { "remote", "set-url", "--delete", "--push", "origin", silentUrl } );

        EXPECT_TRUE( answer.has_value() );
        EXPECT_EQ( LibraryRefs(), before );
    }
}


// The first reading of a library makes its cache, a clone of the library: a
// library that never answers leaves the workspace's other requests answered
// (a library session whose root is no copy has no working tree to list).
TEST( LIBRARY_CACHE_SILENT_REMOTE, RequestsThatNeedNoNetworkAreAnsweredWhileTheCacheIsCloned )
{
    TEMP_DIR       dir;
    const fs::path root = dir / "work";
    MakeRepo( root, { { "boards/a.txt", "a\n" } } );
    auto              silent = std::make_unique<SILENT_SERVER>();
    const std::string silentUrl =
            "git://127.0.0.1:" + std::to_string( silent->Port() ) + "/library.git";
    WORKSPACE_PROCESS program( dir / "data" );
    program.Start();
    ASSERT_ZVR_OK( program.Call( MakeHello( root.string(), silentUrl ) ) );

    zvr::ListItemsRequest items;
    items.set_folder_id( "boards" );
    zvr::ListLocalChangesRequest changes;
    changes.set_local_root( root.string() );
    zvr::GetLockInfoRequest info;
    info.set_item_id( "boards/a.txt" );

    const std::optional<zvr::ZvrResponse> answer =
            AnsweredWhileWaiting( program, zvr::ListSharedLibrariesRequest{},
                                  { { "list items", &items, ws::NOT_FOUND },
                                    { "local changes", &changes, ws::NOT_FOUND },
                                    { "lock info", &info, ws::NOT_FOUND } },
                                  silent );
    ASSERT_TRUE( answer.has_value() );
    EXPECT_NE( answer->error().code(), ws::OK );
    program.Stop();
}

} // namespace
} // namespace zvr_git_test
