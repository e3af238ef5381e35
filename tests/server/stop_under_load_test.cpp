// Stops of the real program while clients keep every worker busy: whichever
// way the stop comes, the program ends, with exit code 0.

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"
#include "tools/zvr-client/zvr_client.h"

using namespace ostrel_test;
using namespace std::chrono_literals;
namespace zvr = veapi::zvr;

namespace
{

constexpr const char* TOKEN = "load-token";
constexpr int         CLIENTS = 8;
constexpr int         REPLIES_BEFORE_STOP = 400;
// A stop takes about two seconds at most, a socket close given up included;
// this limit tells a hang from a slow stop.
constexpr auto STOP_LIMIT = 8s;

enum class STOP
{
    SIGNAL,
    GOODBYE,
    PARENT_ENDS
};

// One program with its watched parent and the clients that keep it busy.
class LOADED_PROGRAM
{
public:
    // Forks the children; called on the test's own thread, before any load runs.
    LOADED_PROGRAM() :
            m_parent( { "cat" }, {}, true )
    {
        MakeRepo( m_dir / "ws", {}, false );
        fs::create_directories( m_dir / "data" );
        m_control = "ipc://" + ( m_dir / "control.ipc" ).string();
        m_program = std::make_unique<CHILD_PROCESS>(
                std::vector<std::string>{ ProgramPath(), "--control", m_control, "--events",
                                          "ipc://" + ( m_dir / "events.ipc" ).string(),
                                          "--parent-pid", std::to_string( m_parent.Pid() ) },
                std::map<std::string, std::optional<std::string>>{
                        { "OSTREL_ZVR_TOKEN", TOKEN },
                        { "OSTREL_ZVR_DATA_DIR", ( m_dir / "data" ).string() } } );
    }

    ~LOADED_PROGRAM() { EndLoad(); }

    // Binds the session, then starts the clients, each looping pings.
    ::testing::AssertionResult StartLoad()
    {
        if( !m_door.Connect( m_control, 20s ) )
            return ::testing::AssertionFailure() << "no connection: " << m_door.LastError();
        m_door.SetToken( TOKEN );
        zvr::Hello hello;
        hello.mutable_protocol_version()->set_major( 1 );
        hello.mutable_workspace()->set_workspace_id( "ws-1" );
        hello.mutable_workspace()->set_local_root( ( m_dir / "ws" ).string() );
        auto reply = m_door.Call( hello, "hello" );
        if( !reply )
            return ::testing::AssertionFailure() << "no reply to Hello: " << m_door.LastError();
        if( reply->error().code() != veapi::workspace::OK )
            return ::testing::AssertionFailure() << "Hello: " << DescribeError( reply->error() );

        for( int i = 0; i < CLIENTS; ++i )
            m_clients.emplace_back( [this, i] { ping( i ); } );
        return ::testing::AssertionSuccess();
    }

    bool AwaitReplies()
    {
        return WaitUntil( [this] { return m_replies.load() >= REPLIES_BEFORE_STOP; } );
    }

    void Stop( STOP how )
    {
        switch( how )
        {
            case STOP::SIGNAL:
                m_program->Signal( SIGTERM );
                break;
            case STOP::GOODBYE:
                m_door.Call( zvr::ByeRequest{}, "bye" );
                break;
            case STOP::PARENT_ENDS:
                m_parent.CloseStdin();
                break;
        }
        m_stopped = std::chrono::steady_clock::now();
    }

    // The exit code, or nullopt when the program still runs at the limit.
    std::optional<int> AwaitEnd()
    {
        const auto waited = std::chrono::steady_clock::now() - m_stopped;
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>( STOP_LIMIT - waited );
        return m_program->Wait( std::max( left, 0ms ) );
    }

    // Tells the clients to stop; EndLoad waits for them.
    void StopLoad() { m_endLoad.store( true ); }

    void EndLoad()
    {
        StopLoad();
        for( auto& client : m_clients )
            client.join();
        m_clients.clear();
    }

    int TermSignal() const { return m_program->TermSignal(); }

private:
    void ping( int index )
    {
        ZVR_CLIENT client;
        if( !client.Connect( m_control, 20s ) )
            return;
        client.SetToken( TOKEN );
        // A stopped program answers nothing: the call gives up soon.
        client.SetTimeout( 300ms );
        const std::string id = "ping-" + std::to_string( index );
        while( !m_endLoad.load() )
        {
            auto reply = client.Call( zvr::PingRequest{}, id );
            if( reply && reply->error().code() == veapi::workspace::OK )
                m_replies.fetch_add( 1 );
        }
    }

    TEMP_DIR                              m_dir;
    CHILD_PROCESS                         m_parent;
    std::string                           m_control;
    std::unique_ptr<CHILD_PROCESS>        m_program;
    ZVR_CLIENT                            m_door;
    std::vector<std::thread>              m_clients;
    std::atomic<int>                      m_replies{ 0 };
    std::atomic<bool>                     m_endLoad{ false };
    std::chrono::steady_clock::time_point m_stopped;
};

struct STOP_CASE
{
    const char* name;
    STOP        how;
    int         stops;
};

class STOP_UNDER_LOAD : public ::testing::TestWithParam<STOP_CASE>
{};

TEST_P( STOP_UNDER_LOAD, EveryStopEndsTheProgramWithExitCode0 )
{
    const STOP_CASE& c = GetParam();
    // Programs run side by side in batches, so the many stops cost little time.
    constexpr int BATCH = 10;
    for( int first = 0; first < c.stops; first += BATCH )
    {
        std::vector<std::unique_ptr<LOADED_PROGRAM>> batch;
        for( int i = first; i < std::min( first + BATCH, c.stops ); ++i )
            batch.push_back( std::make_unique<LOADED_PROGRAM>() );
        for( auto& program : batch )
            ASSERT_TRUE( program->StartLoad() );
        for( auto& program : batch )
        {
            ASSERT_TRUE( program->AwaitReplies() ) << "the clients get no replies";
            program->Stop( c.how );
        }
        for( size_t i = 0; i < batch.size(); ++i )
        {
            SCOPED_TRACE( "stop " + std::to_string( first + i + 1 ) );
            auto code = batch[i]->AwaitEnd();
            EXPECT_TRUE( code.has_value() ) << "still running after the stop";
            if( code )
            {
                EXPECT_EQ( *code, 0 ) << "ended by signal " << batch[i]->TermSignal();
            }
        }
        for( auto& program : batch )
            program->StopLoad();
    }
}

INSTANTIATE_TEST_SUITE_P( Stops, STOP_UNDER_LOAD,
                          ::testing::Values( STOP_CASE{ "Sigterm", STOP::SIGNAL, 40 },
                                             STOP_CASE{ "Goodbye", STOP::GOODBYE, 40 },
                                             STOP_CASE{ "ParentEnds", STOP::PARENT_ENDS, 20 } ),
                          []( const auto& info ) { return info.param.name; } );

} // namespace
