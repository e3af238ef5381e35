// The serving of the lifecycle requests: how each request reaches a store
// through the store access alone, how journaled ones capture and recover,
// and, through the real program, what a library-source session gets while
// the team-library hooks are not installed.

#include <stdexcept>

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/requests/zvr_lifecycle_requests.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "tests/zvr_git/fake_lifecycle_store.h"
#include "tests/zvr_git/zvr_git_fixture.h"
#include "veapi/lifecycle.pb.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

// The fake store, with a baseline that may be interrupted (an exception,
// as a crash of the handler looks to the journal) and recoveries that tell
// the earlier attempt took effect.
class SERVED_STORE : public FAKE_STORE
{
public:
    int interruptions = 0;

    WorkspaceError Baseline( const zvr::CreateBaselineRequest&,
                             zvr::CreateBaselineReply& aReply ) override
    {
        calls.push_back( "Baseline" );

        if( interruptions > 0 )
        {
            --interruptions;
            throw std::runtime_error( "interrupted" );
        }

        aReply.set_outcome( ws::CHANGE_OUTCOME_MADE );
        return ZvrOk();
    }

    ZVR_RECOVERY RecoverBaseline( const zvr::CreateBaselineRequest&,
                                  zvr::CreateBaselineReply& aReply, WorkspaceError& aOut ) override
    {
        calls.push_back( "RecoverBaseline" );
        aReply.set_outcome( ws::CHANGE_OUTCOME_MADE );
        aOut = ZvrOk();
        return ZVR_RECOVERY_APPLIED;
    }

    WorkspaceError SnapshotRelease( const zvr::ReleaseRevisionRequest&,
                                    std::string& aState ) override
    {
        calls.push_back( "SnapshotRelease" );
        aState = "claim-commit";
        return ZvrOk();
    }
};


class SERVING : public ::testing::Test
{
protected:
    SERVING()
    {
        server.SetDescriptor( ZVR_GIT_BACKEND::Descriptor() );
        server.setIdempotencyRoot( m_dir / "journal" );

        // The hooks end here: every handler keeps a copy of its own.
        ZVR_LIFECYCLE_HOOKS hooks;
        hooks.withStore = [this]( const ZVR_LIFECYCLE_HOOKS::STORE_FUNCTION& aFunction ) {
            ++reached;
            return refuse ? ZvrCancelledError() : aFunction( store );
        };
        ZvrServeLifecycle( server, hooks );
        EXPECT_ZVR_OK( server.bindSession( MakeHello( m_dir.Path().string() ) ) );
    }

    zvr::ZvrResponse Call( const google::protobuf::Message& aRequest )
    {
        return HandleInProcess( server, aRequest );
    }

    // One request of each of the seven types, in registration order.
    std::vector<std::pair<std::string, zvr::ZvrResponse>> CallEach()
    {
        zvr::CheckBaselineRequest check;
        check.set_item_id( "board.pcb" );

        return {
            { "CheckPlacedParts", Call( zvr::CheckPlacedPartsRequest{} ) },
            { "CheckBaseline", Call( check ) },
            { "GetLifecycleDefinition", Call( zvr::GetLifecycleDefinitionRequest{} ) },
            { "GetAvailableTransitions", Call( zvr::GetAvailableTransitionsRequest{} ) },
            { "TransitionLifecycle", Call( zvr::TransitionLifecycleRequest{} ) },
            { "Baseline", Call( zvr::CreateBaselineRequest{} ) },
            { "ReleaseRevision", Call( zvr::ReleaseRevisionRequest{} ) },
        };
    }

    TEMP_DIR           m_dir;
    ZVR_BACKEND_SERVER server;
    SERVED_STORE       store;
    bool               refuse = false;
    int                reached = 0;
};


TEST_F( SERVING, EveryLifecycleRequestReachesTheStoreOnlyThroughItsAccess )
{
    store.answer = ZvrError( ws::INVALID_STATE, "as the store says" );

    for( const auto& [name, reply] : CallEach() )
    {
        SCOPED_TRACE( name );

        // The checks run on the store; the rest answer what it answers.
        if( name.starts_with( "Check" ) || name == "Baseline" )
        {
            EXPECT_ZVR_OK( reply );
        }
        else
        {
            EXPECT_ZVR_CODE( reply, INVALID_STATE );
            EXPECT_EQ( reply.error().message(), "as the store says" );
        }
    }

    EXPECT_EQ( reached, 7 );
    EXPECT_EQ( store.calls, ( std::vector<std::string>{
                                    "GetLifecycleDefinition", "GetAvailableTransitions",
                                    "TransitionLifecycle", "Baseline", "ReleaseRevision()" } ) );
    EXPECT_EQ( store.strictness, std::vector<bool>{ false } );
}


TEST_F( SERVING, ARefusedStoreAccessIsTheAnswerAndTheStoreIsNotTouched )
{
    refuse = true;

    for( const auto& [name, reply] : CallEach() )
    {
        SCOPED_TRACE( name );
        EXPECT_ZVR_CODE( reply, CANCELLED );
        EXPECT_EQ( reply.error().message(), "Cancelled" );
        EXPECT_FALSE( reply.has_payload() );
    }

    EXPECT_EQ( reached, 7 );
    EXPECT_TRUE( store.calls.empty() );
    EXPECT_TRUE( store.asked.empty() );
    EXPECT_TRUE( store.strictness.empty() );
}


TEST_F( SERVING, APartReleaseIsToldTheStateItsSnapshotCapturedOnlyWhenJournaled )
{
    store.answer = ZvrOk();
    zvr::ReleaseRevisionRequest release;
    release.set_item_id( "lib.ostrel_sym#R" );
    EXPECT_ZVR_OK( Call( release ) );

    release.set_idempotency_id( "release-1" );
    EXPECT_ZVR_OK( Call( release ) );

    EXPECT_EQ( store.calls, ( std::vector<std::string>{ "ReleaseRevision()", "SnapshotRelease",
                                                        "ReleaseRevision(claim-commit)" } ) );
}


TEST_F( SERVING, AnInterruptedBaselineIsAnsweredThroughItsRecoveryOnceTheStoreCanBeReached )
{
    store.interruptions = 1;
    zvr::CreateBaselineRequest request;
    request.set_item_id( "board.pcb" );
    request.set_idempotency_id( "baseline-1" );

    const zvr::ZvrResponse interrupted = Call( request );
    EXPECT_ZVR_CODE( interrupted, INTERNAL_ERROR );

    // A retry that cannot reach the store cannot tell; the intent stays.
    refuse = true;
    const zvr::ZvrResponse cancelled = Call( request );
    EXPECT_ZVR_CODE( cancelled, CANCELLED );
    EXPECT_EQ( store.calls, std::vector<std::string>{ "Baseline" } );

    refuse = false;
    const zvr::ZvrResponse recovered = Call( request );
    ASSERT_ZVR_OK( recovered );
    EXPECT_EQ( ZvrReplyOf<zvr::CreateBaselineReply>( recovered )->outcome(),
               ws::CHANGE_OUTCOME_MADE );
    EXPECT_EQ( store.calls, ( std::vector<std::string>{ "Baseline", "RecoverBaseline" } ) );

    // The recovered answer is kept.
    EXPECT_ZVR_OK( Call( request ) );
    EXPECT_EQ( store.calls.size(), 2u );
}


// The real program in a library-source session without a local root.
class LIBRARY_SESSION : public WORKSPACE_PROGRAM
{
protected:
    static constexpr const char* SOURCE = "https://ann@git.example.invalid/team/lib.git";

    void SetUp() override
    {
        Start();
        ASSERT_ZVR_OK( Call( MakeHello( "", SOURCE ) ) );
    }

    static zvr::CheckPlacedPartsRequest PartOf( const std::string& aItemId,
                                                const std::string& aSource )
    {
        zvr::CheckPlacedPartsRequest request;
        zvr::PlacedPart*             part = request.add_parts();
        part->mutable_item()->set_item_id( aItemId );
        part->mutable_item()->set_source( aSource );
        part->set_content_digest( "sha256:x" );
        return request;
    }
};


TEST_F( LIBRARY_SESSION, MemberWorkReachesTheTeamLibraryHooksAndDesignWorkIsRefused )
{
    const std::string NO_DESIGN = "A library source holds no design to release";

    zvr::TransitionLifecycleRequest move;
    move.set_item_id( "lib.ostrel_sym#R" );
    zvr::ReleaseRevisionRequest release;
    release.set_item_id( "lib.ostrel_sym#R" );
    zvr::CreateBaselineRequest baseline;
    baseline.set_item_id( "board.ostrel_pcb" );
    zvr::CheckBaselineRequest check;
    check.set_item_id( "board.ostrel_pcb" );

    struct CASE
    {
        std::string      name;
        zvr::ZvrResponse reply;
        std::string      message;
    };

    const std::vector<CASE> cases = {
        { "baseline", Call( baseline ), NO_DESIGN },
        { "baseline check", Call( check ), NO_DESIGN },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        EXPECT_ZVR_CODE( c.reply, NOT_SUPPORTED );
        EXPECT_EQ( c.reply.error().message(), c.message );
    }

    // The hooks of member releases are installed: a release judges the
    // request itself, and the releases of the source's members are looked
    // up in its library cache, which this unreachable source cannot fill.
    const zvr::ZvrResponse released = Call( release );
    EXPECT_ZVR_CODE( released, INVALID_ARGUMENT );
    EXPECT_EQ( released.error().message(), "A release needs the content's digest" );

    for( const auto& [name, request] :
         std::vector<std::pair<std::string, zvr::CheckPlacedPartsRequest>>{
                 { "a member of the source, spelled otherwise",
                   PartOf( "lib.ostrel_sym#R", "https://git.example.invalid/team/lib/" ) },
                 { "a member named without its source", PartOf( "lib.ostrel_sym#R", "" ) } } )
    {
        SCOPED_TRACE( name );
        EXPECT_ZVR_CODE( Call( request ), REMOTE_UNREACHABLE );
    }

    // The hooks of member states are installed: they judge the request
    // themselves.
    const zvr::ZvrResponse offered = Call( zvr::GetAvailableTransitionsRequest{} );
    EXPECT_ZVR_CODE( offered, NOT_FOUND );
    EXPECT_EQ( offered.error().message(), " is not a library member" );
    const zvr::ZvrResponse moved = Call( move );
    EXPECT_ZVR_CODE( moved, INVALID_STATE );
    EXPECT_EQ( moved.error().message(), "Git has no state " );

    ASSERT_ZVR_OK( Call( zvr::GetLifecycleDefinitionRequest{} ) );

    // Parts the store cannot judge here are facts, not failures.
    for( const auto& [item, source] : std::vector<std::pair<std::string, std::string>>{
                 { "lib.ostrel_sym#R", "https://git.example.invalid/team/other" },
                 { "board.ostrel_pcb", SOURCE } } )
    {
        SCOPED_TRACE( item + " from " + source );
        const zvr::ZvrResponse checked = Call( PartOf( item, source ) );
        ASSERT_ZVR_OK( checked );
        const auto reply = ZvrReplyOf<zvr::CheckPlacedPartsReply>( checked );
        ASSERT_EQ( reply->facts_size(), 1 );
        EXPECT_EQ( reply->facts( 0 ).note(), "Git holds no such item" );
    }
}

} // namespace
} // namespace zvr_git_test
