// Push outcomes and the permissions a library-source session reports: pushes
// through the workspace's remote access to a real git daemon, whose hooks
// refuse them, with the outcome read back in the same process, after a
// sign-in, and by the real program started again on the same data folder.

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/zvr_git_fixture.h"

#include <nlohmann/json.hpp>

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace zvr = veapi::zvr;
namespace ws = veapi::workspace;

const std::string AUTHOR_EMAIL = "ada@example.org";
const std::string REFUSED_NOW = "The library's server refused your last push";
const std::string REFUSED_BEFORE = "Your last check-in to this library was refused";


// A Hello of the test's author for the library source, or for a working tree.
zvr::Hello AuthorHello( const std::string& aLocator, const std::string& aRoot = {} )
{
    zvr::Hello hello = MakeHello( aRoot, aLocator );
    hello.mutable_author()->set_display_name( "Ada" );
    hello.mutable_author()->set_email( AUTHOR_EMAIL );
    return hello;
}


// The workspace backend in this process, on the data folder the program
// would use, so that a push can run through its remote access before the
// program serves the claim requests that push.
class IN_PROCESS_BACKEND
{
public:
    IN_PROCESS_BACKEND( const fs::path& aDataDir, const fs::path& aJournal,
                        const zvr::Hello& aHello ) :
            m_dataDir( "OSTREL_ZVR_DATA_DIR", aDataDir.string() ),
            m_backend( m_server, nullptr )
    {
        m_backend.Register();
        m_server.SetDescriptor( ZVR_GIT_BACKEND::Descriptor() );
        m_server.setIdempotencyRoot( aJournal );
        EXPECT_ZVR_OK( m_server.bindSession( aHello ) );
    }

    ZVR_GIT_REMOTE& Remote() { return m_backend.Remote(); }

    zvr::ZvrResponse Call( const google::protobuf::Message& aRequest )
    {
        return HandleInProcess( m_server, aRequest );
    }

    void SignIn( const std::map<std::string, std::string>& aFields )
    {
        zvr::Credentials credentials;

        for( const auto& [key, value] : aFields )
            ( *credentials.mutable_fields() )[key] = value;

        Remote().SetCredentials( credentials.fields() );
    }

private:
    SCOPED_ENV         m_dataDir; // read when the backend is made
    ZVR_BACKEND_SERVER m_server;
    ZVR_GIT_BACKEND    m_backend;
};


// The answer to GetPermissionsRequest, as (state, reason) of "checkin" and
// "release" in that order.
using PERMISSIONS_SEEN = std::vector<std::tuple<std::string, ws::PermissionState, std::string>>;

PERMISSIONS_SEEN PermissionsIn( const zvr::ZvrResponse& aReply )
{
    PERMISSIONS_SEEN seen;
    EXPECT_ZVR_OK( aReply );

    if( auto reply = ZvrReplyOf<zvr::GetPermissionsReply>( aReply ) )
    {
        for( const ws::Permission& permission : reply->permissions() )
            seen.emplace_back( permission.action(), permission.state(), permission.reason() );
    }

    return seen;
}

PERMISSIONS_SEEN Both( ws::PermissionState aState, const std::string& aReason = {} )
{
    return { { "checkin", aState, aReason }, { "release", aState, aReason } };
}


class PERMISSIONS : public WORKSPACE_PROGRAM
{
protected:
    // A library repository of one file on the shared git daemon, and a clone
    // of it with one commit more on "main".
    void Serve()
    {
        m_bare = GIT_DAEMON::Shared().Root() / RepoName();
        MakeBareRepo( m_bare, { { "a.sym", "a\n" } } );
        m_url = GIT_DAEMON::Shared().Url( RepoName() );
        Git( m_dir.Path(), { "clone", "-q", m_url, "work" } );
        m_work = m_dir / "work";
        m_old = GitOut( m_work, { "rev-parse", "HEAD" } );
        WriteFile( m_work / "b.sym", "b\n" );
        Git( m_work, { "add", "b.sym" } );
        Git( m_work, { "commit", "-qm", "b" } );
        ASSERT_TRUE( m_repo.Open( m_work ) );
    }

    std::unique_ptr<IN_PROCESS_BACKEND> InProcess( const zvr::Hello& aHello )
    {
        return std::make_unique<IN_PROCESS_BACKEND>( DataDir(), m_dir / "journal", aHello );
    }

    // Pushes the clone's "main" over the server's, as a library check-in does.
    RefPushResult PushMain( IN_PROCESS_BACKEND& aBackend )
    {
        return aBackend.Remote().PushBranch( m_repo.Handle(), "origin", "main", m_old ).result;
    }

    fs::path OutcomesFile() const
    {
        return DataDir() / ZVR_GIT_BACKEND::BACKEND_ID / "push-outcomes.json";
    }

    // The file's member for the source and the test's author; null when absent.
    nlohmann::json FileMember( const std::string& aLocator ) const
    {
        if( !fs::exists( OutcomesFile() ) )
            return nullptr;

        const nlohmann::json document = nlohmann::json::parse( ReadFile( OutcomesFile() ) );
        const std::string    key =
                ZVR_GIT_SHARED_LIBRARIES::CanonicalSourceUrl( aLocator ) + "\n" + AUTHOR_EMAIL;
        return document.contains( key ) ? document[key] : nlohmann::json( nullptr );
    }

    fs::path     m_bare;
    std::string  m_url;
    fs::path     m_work;
    std::string  m_old;
    ZVR_GIT_REPO m_repo;
};


TEST_F( PERMISSIONS, APushRefusedByAPreReceiveHookIsDeniedThenRememberedAfterARestart )
{
    Serve();
    RejectReference( m_bare, "refs/heads/main", "main is frozen\n" );

    {
        std::unique_ptr<IN_PROCESS_BACKEND> backend = InProcess( AuthorHello( m_url ) );
        EXPECT_EQ( static_cast<int>( RefPushResult::Rejected ),
                   static_cast<int>( PushMain( *backend ) ) );

        EXPECT_EQ( Both( ws::PERMISSION_STATE_DENIED, REFUSED_NOW ),
                   PermissionsIn( backend->Call( zvr::GetPermissionsRequest{} ) ) );

        // The same texts again are the same credentials; other texts are not,
        // and then only the file's word is left.
        backend->SignIn( {} );
        EXPECT_EQ( Both( ws::PERMISSION_STATE_DENIED, REFUSED_NOW ),
                   PermissionsIn( backend->Call( zvr::GetPermissionsRequest{} ) ) );

        backend->SignIn( { { "password", "another" } } );
        EXPECT_EQ( Both( ws::PERMISSION_STATE_UNSPECIFIED, REFUSED_BEFORE ),
                   PermissionsIn( backend->Call( zvr::GetPermissionsRequest{} ) ) );
    }

    EXPECT_EQ( "denied", FileMember( m_url ).value( "state", "" ) );
    EXPECT_TRUE( FileMember( m_url )["at"].is_number_integer() );

    Start();
    ASSERT_ZVR_OK( Call( AuthorHello( m_url ) ) );
    EXPECT_EQ( Both( ws::PERMISSION_STATE_UNSPECIFIED, REFUSED_BEFORE ),
               PermissionsIn( Call( zvr::GetPermissionsRequest{} ) ) );
    Stop();

    EXPECT_EQ( m_old, GitOut( m_bare, { "rev-parse", "main" } ) );
}


struct PUSH_CASE
{
    const char*         name;
    bool                library;   // the session names the library as its locator
    bool                claimOnly; // only a claim reference is pushed
    ws::PermissionState state;     // what the session then reports
    const char*         fileState; // the file's word, nullptr for no member
};


void PrintTo( const PUSH_CASE& aCase, std::ostream* aOut )
{
    *aOut << aCase.name;
}


class PERMISSIONS_AFTER_PUSH : public PERMISSIONS, public ::testing::WithParamInterface<PUSH_CASE>
{};


TEST_P( PERMISSIONS_AFTER_PUSH, OnlyPushesToTheLibraryItselfAreFiled )
{
    const PUSH_CASE& c = GetParam();
    Serve();

    std::unique_ptr<IN_PROCESS_BACKEND> backend =
            InProcess( c.library ? AuthorHello( m_url ) : AuthorHello( "", m_work.string() ) );

    if( c.claimOnly )
    {
        const std::vector<GIT_REF_UPDATE> updates = {
            { wxS( "refs/heads/main" ), wxS( "refs/ostrel/checkouts/a.sym" ), false, true,
              wxEmptyString },
        };
        const ZVR_GIT_REMOTE::PUSH_OUTCOME pushed =
                backend->Remote().Push( m_repo.Handle(), "origin", updates );
        EXPECT_EQ( static_cast<int>( RefPushResult::Updated ), static_cast<int>( pushed.result ) );
        EXPECT_ZVR_OK( pushed.error );
    }
    else
    {
        EXPECT_EQ( static_cast<int>( RefPushResult::Updated ),
                   static_cast<int>( PushMain( *backend ) ) );
    }

    const zvr::ZvrResponse reply = backend->Call( zvr::GetPermissionsRequest{} );

    if( c.library )
    {
        EXPECT_EQ( Both( c.state ), PermissionsIn( reply ) );
    }
    else
    {
        EXPECT_ZVR_CODE( reply, NOT_SUPPORTED );
        EXPECT_EQ( "Only a library source reports permissions", reply.error().message() );
    }

    if( c.fileState )
        EXPECT_EQ( c.fileState, FileMember( m_url ).value( "state", "" ) );
    else
        EXPECT_FALSE( fs::exists( OutcomesFile() ) );
}


INSTANTIATE_TEST_SUITE_P(
        Cases, PERMISSIONS_AFTER_PUSH,
        ::testing::Values( PUSH_CASE{ "BranchOfTheLibrary", true, false,
                                      ws::PERMISSION_STATE_ALLOWED, "allowed" },
                           PUSH_CASE{ "ClaimReferenceOnly", true, true,
                                      ws::PERMISSION_STATE_UNSPECIFIED, nullptr },
                           PUSH_CASE{ "BranchOfAWorkspace", false, false,
                                      ws::PERMISSION_STATE_UNSPECIFIED, nullptr } ),
        []( const ::testing::TestParamInfo<PUSH_CASE>& aInfo ) { return aInfo.param.name; } );


// What the program makes of the outcome file as others may have left it.
TEST_F( PERMISSIONS, TheFileOfOtherWritersIsReadAsFarAsItMakesSense )
{
    const std::string locator = "https://git.example.org/team/lib.git";
    const std::string key = "https://git.example.org/team/lib\n" + AUTHOR_EMAIL;
    const std::string other = "https://git.example.org/team/lib\nbob@example.org";

    struct CASE
    {
        const char*    name;
        nlohmann::json file;
        std::string    reason;
    };

    const CASE cases[] = {
        { "no file", nullptr, "" },
        { "not JSON", "{\"unfinished", "" },
        { "a JSON array", nlohmann::json::array( { key, "denied" } ), "" },
        { "denied", { { key, { { "at", 1 }, { "state", "denied" } } } }, REFUSED_BEFORE },
        { "allowed", { { key, { { "at", 1 }, { "state", "allowed" } } } }, "" },
        { "a state that is a number", { { key, { { "state", 2 } } } }, "" },
        { "a state that is an object", { { key, { { "state", { { "denied", true } } } } } }, "" },
        { "a member that is a text", { { key, "denied" } }, "" },
        { "another user denied", { { other, { { "state", "denied" } } } }, "" },
    };

    Start();
    ASSERT_ZVR_OK( Call( AuthorHello( locator ) ) );
    fs::create_directories( OutcomesFile().parent_path() );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        fs::remove( OutcomesFile() );

        if( c.file.is_string() )
            WriteFile( OutcomesFile(), c.file.get<std::string>() );
        else if( !c.file.is_null() )
            WriteFile( OutcomesFile(), c.file.dump() );

        EXPECT_EQ( Both( ws::PERMISSION_STATE_UNSPECIFIED, c.reason ),
                   PermissionsIn( Call( zvr::GetPermissionsRequest{} ) ) );
    }

    Stop();
}


TEST_F( PERMISSIONS, AWorkspaceSessionReportsNoPermissions )
{
    MakeRepo( m_dir / "repo", { { "a.txt", "a\n" } } );
    Start();
    ASSERT_ZVR_OK( Call( MakeHello( ( m_dir / "repo" ).string() ) ) );

    const zvr::ZvrResponse reply = Call( zvr::GetPermissionsRequest{} );
    EXPECT_ZVR_CODE( reply, NOT_SUPPORTED );
    EXPECT_EQ( "Only a library source reports permissions", reply.error().message() );
    Stop();
}

} // namespace
} // namespace zvr_git_test
