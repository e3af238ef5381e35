/*
 * Runs the workspace program as a child process, talks to it over nng sockets and collects the
 * events it publishes. A WORKSPACE_PROCESS first listens for events, then spawns the program and
 * connects its client; WORKSPACE_PROGRAM wraps one in a gtest fixture with a temporary data
 * folder, so Start has to come before its calls. The sink's own thread and the test's thread share
 * the event list under a mutex. The free functions build requests, pass one straight to a server
 * object, record a folder tree, and check that other requests are answered while one hangs.
 */
#include "tests/zvr_git/zvr_git_fixture.h"

#include <chrono>
#include <csignal>
#include <unistd.h>

#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "plugins/zvr/server/zvr_backend_server.h"
#include "tests/support/git_backend_environment.h"
#include "veapi/libraries.pb.h"

using namespace std::chrono_literals;

namespace zvr_git_test
{

namespace
{

// The in-process tests reach git through the process-wide back end, as the
// program does.
const auto* const backendEnvironment =
        ::testing::AddGlobalTestEnvironment( new ostrel_test::GIT_BACKEND_ENVIRONMENT );

} // namespace


EVENT_SINK::EVENT_SINK( const std::string& aAddress )
{
    EXPECT_EQ( nng_rep0_open( &m_socket ), 0 );
    // The time-out bounds each wait in serve() to 50 ms; without it the thread could block in a
    // receive and never see m_stop.
    EXPECT_EQ( nng_socket_set_ms( m_socket, NNG_OPT_RECVTIMEO, 50 ), 0 );
    EXPECT_EQ( nng_listen( m_socket, aAddress.c_str(), nullptr, 0 ), 0 );
    // The thread starts last because serve() uses the socket at once.
    m_thread = std::thread( [this] { serve(); } );
}


EVENT_SINK::~EVENT_SINK()
{
    // The order matters: the flag ends the loop, the join waits for the thread's last use of the
    // socket, and only then is the socket closed.
    m_stop.store( true );
    m_thread.join();
    nng_close( m_socket );
}


// Returns a copy made under the lock, so a test can walk through it while the sink's thread goes
// on adding events.
std::vector<veapi::workspace::EventEnvelope> EVENT_SINK::Events() const
{
    std::lock_guard lock( m_mutex );
    return m_events;
}


void EVENT_SINK::serve()
{
    while( !m_stop.load() )
    {
        nng_msg* msg = nullptr;

        // A time-out and any other receive error are treated alike: go round and look at m_stop
        // again.
        if( nng_recvmsg( m_socket, &msg, 0 ) != 0 )
            continue;

        veapi::zvr::PublishEvent event;
        event.ParseFromArray( nng_msg_body( msg ), static_cast<int>( nng_msg_len( msg ) ) );
        nng_msg_free( msg );

        // A rep socket sends only in answer to the request it last received, so receiving and
        // acknowledging alternate. The token and sequence number go back as they came.
        veapi::zvr::PublishEventAck ack;
        ack.set_channel_token( event.channel_token() );
        ack.set_seq( event.event().seq() );
        const std::string bytes = ack.SerializeAsString();
        // Without NNG_FLAG_ALLOC nng copies the bytes and leaves them to the string; the cast is
        // there because the parameter is not const.
        nng_send( m_socket, const_cast<char*>( bytes.data() ), bytes.size(), 0 );

        // The event is stored after its acknowledgement has gone out, so the program may already
        // have moved on before Events() shows it. Tests should wait for an event and not look just
        // once.
        std::lock_guard lock( m_mutex );
        m_events.push_back( event.event() );
    }
}


// Both addresses are built from m_sockets, which works because the class declares that folder
// before them and members are initialised in declaration order.
WORKSPACE_PROCESS::WORKSPACE_PROCESS(
        fs::path aDataDir, std::map<std::string, std::optional<std::string>> aEnvironment,
        std::string aProgram ) :
        m_dataDir( std::move( aDataDir ) ),
        m_programPath( std::move( aProgram ) ),
        m_environment( std::move( aEnvironment ) ),
        m_control( "ipc://" + ( m_sockets / "control.ipc" ).string() ),
        m_events( "ipc://" + ( m_sockets / "events.ipc" ).string() )
{
    fs::create_directories( m_dataDir );
    // These are set after the caller's map has been taken over, so they win over the same names in
    // it.
    m_environment["OSTREL_ZVR_TOKEN"] = TOKEN;
    m_environment["OSTREL_ZVR_DATA_DIR"] = m_dataDir.string();
}


WORKSPACE_PROCESS::~WORKSPACE_PROCESS()
{
    // nng_socket is a plain handle that closes nothing when it is destroyed, so the sockets
    // SendOnly left open are closed by hand.
    for( nng_socket socket : m_unread )
        nng_close( socket );
}


void WORKSPACE_PROCESS::Start()
{
    // The sink listens before the program is started, so the events address on its command line
    // already answers.
    m_sink = std::make_unique<EVENT_SINK>( m_events );
    m_program = std::make_unique<ostrel_test::CHILD_PROCESS>(
            std::vector<std::string>{ m_programPath, "--control", m_control, "--events", m_events,
                                      "--parent-pid", std::to_string( getpid() ) },
            m_environment );
    // A failed ASSERT leaves only this function; a test that must not go on has to check
    // HasFatalFailure() after Start.
    ASSERT_TRUE( m_client.Connect( m_control, 20s ) ) << m_client.LastError();
    m_client.SetToken( TOKEN );
}


void WORKSPACE_PROCESS::Stop()
{
    // If the goodbye is not answered with OK, this returns at once and does not wait for a program
    // that may never end.
    ASSERT_ZVR_OK( Call( veapi::zvr::ByeRequest{} ) );
    const std::optional<int> code = m_program->Wait( 20s );
    ASSERT_TRUE( code.has_value() ) << "still running after the goodbye";
    EXPECT_EQ( *code, 0 ) << m_program->Stderr();
}


void WORKSPACE_PROCESS::Kill()
{
    // Waiting after the signal makes sure the process is gone before the test looks at its data.
    // The exit code is not compared, since a killed program does not choose one.
    m_program->Signal( SIGKILL );
    EXPECT_TRUE( m_program->Wait( 20s ).has_value() );
}


veapi::zvr::ZvrResponse WORKSPACE_PROCESS::Call( const google::protobuf::Message& aRequest,
                                                 const std::string&               aRequestId )
{
    // When no reply comes the test is marked as failed and a default response is returned, so
    // callers can read the result without checking for a missing one.
    std::optional<veapi::zvr::ZvrResponse> reply = m_client.Call( aRequest, aRequestId );
    EXPECT_TRUE( reply.has_value() ) << m_client.LastError();
    return reply.value_or( veapi::zvr::ZvrResponse{} );
}


// The client is returned even when connecting failed; the failure is recorded, and the pointer is
// never null.
std::unique_ptr<ZVR_CLIENT> WORKSPACE_PROCESS::NewClient()
{
    auto client = std::make_unique<ZVR_CLIENT>();
    EXPECT_TRUE( client->Connect( m_control, 20s ) ) << client->LastError();
    client->SetToken( TOKEN );
    return client;
}


void WORKSPACE_PROCESS::SendOnly( const google::protobuf::Message& aRequest,
                                  const std::string&               aRequestId )
{
    // The envelope is put together here by hand because the client's Call would wait for the
    // reply.
    veapi::zvr::ZvrRequest envelope;
    envelope.set_request_id( aRequestId );
    envelope.set_channel_token( TOKEN );
    envelope.mutable_payload()->PackFrom( aRequest );
    const std::string bytes = envelope.SerializeAsString();

    nng_socket socket = NNG_SOCKET_INITIALIZER;
    ASSERT_EQ( nng_req0_open( &socket ), 0 );
    // Recorded before the next assertion can leave the function, so the destructor closes the
    // socket on every path.
    m_unread.push_back( socket );
    ASSERT_EQ( nng_dial( socket, m_control.c_str(), nullptr, 0 ), 0 );
    // Success means that nng has taken the message, not that the program has read it. A test that
    // kills the program in the middle needs another sign that work has begun.
    ASSERT_EQ( nng_send( socket, const_cast<char*>( bytes.data() ), bytes.size(), 0 ), 0 );
}


std::vector<veapi::workspace::EventEnvelope> WORKSPACE_PROCESS::Events() const
{
    return m_sink ? m_sink->Events() : std::vector<veapi::workspace::EventEnvelope>{};
}


WORKSPACE_PROGRAM::WORKSPACE_PROGRAM()
{
    // The folder exists before Start, so a test can put files into it first.
    fs::create_directories( DataDir() );
}


// m_process is declared after m_dir and so is destroyed first; the data folder outlives the
// process that uses it.
WORKSPACE_PROGRAM::~WORKSPACE_PROGRAM() = default;


void WORKSPACE_PROGRAM::Start()
{
    // Each Start makes a new process object with its own sockets on the same data folder, so a
    // test can stop the program and start it again on what it left.
    m_process = std::make_unique<WORKSPACE_PROCESS>( DataDir() );
    m_process->Start();
}


void WORKSPACE_PROGRAM::Stop()
{
    m_process->Stop();
}


veapi::zvr::ZvrResponse WORKSPACE_PROGRAM::Call( const google::protobuf::Message& aRequest,
                                                 const std::string&               aRequestId )
{
    return m_process->Call( aRequest, aRequestId );
}


veapi::zvr::ZvrResponse HandleInProcess( ZVR_BACKEND_SERVER&              aServer,
                                         const google::protobuf::Message& aRequest )
{
    // Neither a request id nor a channel token is set; the server gets the payload alone.
    veapi::zvr::ZvrRequest request;
    request.mutable_payload()->PackFrom( aRequest );
    veapi::zvr::ZvrResponse reply;
    aServer.handle( request, reply );
    return reply;
}


veapi::zvr::Hello MakeHello( const std::string& aRoot, const std::string& aLocator )
{
    veapi::zvr::Hello hello;
    hello.mutable_protocol_version()->set_major( 1 );
    // The workspace id is fixed, so Hellos for different roots still carry the same one.
    hello.mutable_workspace()->set_workspace_id( "ws-test" );
    hello.mutable_workspace()->set_local_root( aRoot );
    hello.mutable_workspace()->set_locator( aLocator );
    return hello;
}


veapi::zvr::CheckoutRequest MakeCheckout( const std::string& aItemId, const std::string& aLocalPath,
                                          bool aLock )
{
    veapi::zvr::CheckoutRequest request;
    request.set_item_id( aItemId );
    request.set_local_path( aLocalPath );
    request.set_lock( aLock );
    return request;
}


veapi::zvr::ZvrResponse WORKSPACE_PROGRAM::ListChanges( const std::string& aRoot,
                                                        const std::string& aToken,
                                                        uint32_t           aPageSize )
{
    veapi::zvr::ListLocalChangesRequest request;
    request.set_local_root( aRoot );
    // mutable_page() makes the page part present even when the token is empty and the size is 0.
    request.mutable_page()->set_page_token( aToken );
    request.mutable_page()->set_page_size( aPageSize );
    return Call( request );
}


veapi::zvr::ZvrResponse WORKSPACE_PROGRAM::ListMembers( const std::string& aLibrary,
                                                        const std::string& aSnapshot,
                                                        const std::string& aToken,
                                                        uint32_t           aPageSize )
{
    veapi::zvr::ListMembersRequest request;
    request.set_library_id( aLibrary );
    request.set_snapshot( aSnapshot );
    request.mutable_page()->set_page_token( aToken );
    request.mutable_page()->set_page_size( aPageSize );
    return Call( request );
}


veapi::zvr::ZvrResponse WORKSPACE_PROGRAM::Materialize( const fs::path&    aRoot,
                                                        const std::string& aPin )
{
    veapi::zvr::MaterializeSharedLibrariesRequest request;
    request.set_local_root( aRoot.string() );
    request.set_pin( aPin );
    return Call( request );
}


std::string RepoName()
{
    // gtest gives null here when no test is running, so this may only be called from a test or its
    // SetUp.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For example, test Works/1 of suite Kinds/REPO becomes "Kinds-REPO-Works-1.git".
    std::string name = std::string( info->test_suite_name() ) + "-" + info->name() + ".git";

    // Parameterised names carry "/", which a repository name may not.
    for( char& c : name )
    {
        if( c == '/' )
            c = '-';
    }

    return name;
}


std::map<std::string, std::string> Snapshot( const fs::path& aFolder )
{
    std::map<std::string, std::string> files;

    for( const auto& entry : fs::recursive_directory_iterator( aFolder ) )
    {
        // Links are looked at first because is_regular_file() follows them. Recording the target
        // shows a link that was redirected, and the "/" of the last branch makes empty folders
        // count too.
        if( entry.is_symlink() )
            files[entry.path().string()] = "-> " + fs::read_symlink( entry.path() ).string();
        else if( entry.is_regular_file() )
            files[entry.path().string()] = ostrel_test::ReadFile( entry.path() );
        else
            files[entry.path().string()] = "/";
    }

    return files;
}


std::optional<veapi::zvr::ZvrResponse>
AnsweredWhileWaiting( WORKSPACE_PROCESS& aProcess, const google::protobuf::Message& aWaiting,
                      const std::vector<QUICK_REQUEST>&            aQuick,
                      std::unique_ptr<ostrel_test::SILENT_SERVER>& aSilent )
{
    std::unique_ptr<ZVR_CLIENT> waiter = aProcess.NewClient();
    // Far longer than the waits below, so the waiting request does not end through its own
    // client's time-out.
    waiter->SetTimeout( 300s );

    std::optional<veapi::zvr::ZvrResponse> answer;
    std::atomic<bool>                      answered{ false };
    // The thread writes to locals by reference, so it must be joined before they go. That is why
    // the checks below are EXPECT and not ASSERT: an early return would destroy a thread that can
    // still be joined, which ends the whole test program.
    std::thread                            waiting( [&] {
        answer = waiter->Call( aWaiting, "waiting" );
        answered.store( true );
    } );

    // The request is on its way to the silent server by then.
    std::this_thread::sleep_for( 1s );

    std::unique_ptr<ZVR_CLIENT> other = aProcess.NewClient();
    other->SetTimeout( 30s );

    for( int round = 0; round < 2; ++round )
    {
        for( const QUICK_REQUEST& quick : aQuick )
        {
            SCOPED_TRACE( quick.name );
            const auto                                   start = std::chrono::steady_clock::now();
            const std::optional<veapi::zvr::ZvrResponse> reply =
                    other->Call( *quick.request, quick.name );
            // The client's time-out of 30 s is longer than this limit, so an answer after, say, 8
            // s is reported as slow and not as lost.
            EXPECT_LT( std::chrono::steady_clock::now() - start, 5s );
            EXPECT_TRUE( reply.has_value() ) << other->LastError();

            if( reply )
            {
                EXPECT_ZVR_CODE_IS( *reply, quick.code );
            }
        }
    }

    // Had the request been answered by now, the quick answers would prove nothing about serving
    // others during a wait.
    EXPECT_FALSE( answered.load() ) << "the request did not wait on the silent server";

    // This destroys the caller's server through the reference, so the caller's pointer is null
    // afterwards.
    aSilent.reset();
    EXPECT_TRUE( ostrel_test::WaitUntil( [&] { return answered.load(); }, 60s ) );
    // Only after the join may answer be read; until then the other thread may still be writing it.
    waiting.join();
    EXPECT_TRUE( answer.has_value() ) << waiter->LastError();
    return answer;
}

} // namespace zvr_git_test
