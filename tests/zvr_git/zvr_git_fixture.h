#pragma once
// Shared set-up of the workspace backend's tests: the git back end for the
// in-process tests, and the real program over real ipc:// sockets, with a
// test client on its control address and a listener on its events address.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nng/nng.h>

#include "tests/support/git_servers.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"
#include "tools/zvr-client/zvr_client.h"
#include "veapi/workspace_requests.pb.h"
#include "veapi/zvr.pb.h"

class ZVR_BACKEND_SERVER;

namespace zvr_git_test
{

namespace fs = std::filesystem;

// The client's end of the event channel: acknowledges every event and keeps
// it for the test to look at.
class EVENT_SINK
{
public:
    explicit EVENT_SINK( const std::string& aAddress );
    ~EVENT_SINK();
    EVENT_SINK( const EVENT_SINK& ) = delete;
    EVENT_SINK& operator=( const EVENT_SINK& ) = delete;

    std::vector<veapi::workspace::EventEnvelope> Events() const;

private:
    void serve();

    nng_socket                                   m_socket = NNG_SOCKET_INITIALIZER;
    std::atomic<bool>                            m_stop{ false };
    mutable std::mutex                           m_mutex;
    std::vector<veapi::workspace::EventEnvelope> m_events;
    std::thread                                  m_thread;
};


// One run of the program serving a workspace, on a data folder of the
// test's, with a test client on its control address and an event sink on
// its events address, both in a folder of its own.
class WORKSPACE_PROCESS
{
public:
    static constexpr const char* TOKEN = "workspace-test-token";

    // Nothing runs until Start. The program is the one users run unless a
    // test names another build of it (ostrel_test::TestProgramPath()).
    WORKSPACE_PROCESS( fs::path                                          aDataDir,
                       std::map<std::string, std::optional<std::string>> aEnvironment = {},
                       std::string aProgram = ostrel_test::ProgramPath() );
    ~WORKSPACE_PROCESS();
    WORKSPACE_PROCESS( const WORKSPACE_PROCESS& ) = delete;
    WORKSPACE_PROCESS& operator=( const WORKSPACE_PROCESS& ) = delete;

    // Starts the program and connects the client and the event sink.
    void Start();

    // Says goodbye and waits for the program to end with code 0.
    void Stop();

    // Ends the program with SIGKILL and reaps it.
    void Kill();

    veapi::zvr::ZvrResponse Call( const google::protobuf::Message& aRequest,
                                  const std::string&               aRequestId = "r" );

    // Another client on the control address, for calls that overlap.
    std::unique_ptr<ZVR_CLIENT> NewClient();

    // Sends the request on a socket of its own and leaves the reply unread,
    // for a request the program is to be killed in the middle of.
    void SendOnly( const google::protobuf::Message& aRequest, const std::string& aRequestId );

    std::vector<veapi::workspace::EventEnvelope> Events() const;
    ostrel_test::CHILD_PROCESS&                  Program() { return *m_program; }
    const std::string&                           Control() const { return m_control; }
    const fs::path&                              DataDir() const { return m_dataDir; }

private:
    fs::path                                          m_dataDir;
    std::string                                       m_programPath;
    std::map<std::string, std::optional<std::string>> m_environment;
    ostrel_test::TEMP_DIR                             m_sockets;
    std::string                                       m_control;
    std::string                                       m_events;
    std::unique_ptr<EVENT_SINK>                       m_sink;
    std::unique_ptr<ostrel_test::CHILD_PROCESS>       m_program;
    ZVR_CLIENT                                        m_client;
    std::vector<nng_socket>                           m_unread;
};


// The program serving one workspace, started by the test.
class WORKSPACE_PROGRAM : public ::testing::Test
{
protected:
    static constexpr const char* TOKEN = WORKSPACE_PROCESS::TOKEN;

    WORKSPACE_PROGRAM();
    ~WORKSPACE_PROGRAM() override;

    // Starts the program and connects the client and the event sink.
    void Start();

    // Says goodbye and waits for the program to end with code 0.
    void Stop();

    veapi::zvr::ZvrResponse Call( const google::protobuf::Message& aRequest,
                                  const std::string&               aRequestId = "r" );

    // One page of the local changes of the root.
    veapi::zvr::ZvrResponse ListChanges( const std::string& aRoot, const std::string& aToken = {},
                                         uint32_t aPageSize = 0 );

    // One page of the members of a team library at the snapshot (its tip
    // when empty).
    veapi::zvr::ZvrResponse ListMembers( const std::string& aLibrary,
                                         const std::string& aSnapshot = {},
                                         const std::string& aToken = {}, uint32_t aPageSize = 0 );

    // Makes the folder a copy of the team library, at its tip or pinned.
    veapi::zvr::ZvrResponse Materialize( const fs::path& aRoot, const std::string& aPin = {} );

    fs::path DataDir() const { return m_dir / "data"; }

    ostrel_test::TEMP_DIR              m_dir;
    std::unique_ptr<WORKSPACE_PROCESS> m_process;
};


// A request that needs no network, named for the test's trace, and the code
// it is answered with.
struct QUICK_REQUEST
{
    std::string                      name;
    const google::protobuf::Message* request;
    veapi::workspace::ErrorCode      code = veapi::workspace::OK;
};

// Sends the waiting request on a client of its own, to a remote that never
// answers. While it waits, each quick request, asked twice round from
// another client, is answered with its code within 5 s; the waiting request is still
// unanswered afterwards. Then the silent server goes away (its connections
// reset) and the waiting request's answer is given back (none, with a
// failure of the test, when it never came).
std::optional<veapi::zvr::ZvrResponse>
AnsweredWhileWaiting( WORKSPACE_PROCESS& aProcess, const google::protobuf::Message& aWaiting,
                      const std::vector<QUICK_REQUEST>&            aQuick,
                      std::unique_ptr<ostrel_test::SILENT_SERVER>& aSilent );


// The request through the whole road of a server in this process, as a
// worker serves it, without an envelope of the client's.
veapi::zvr::ZvrResponse HandleInProcess( ZVR_BACKEND_SERVER&              aServer,
                                         const google::protobuf::Message& aRequest );

// A Hello of protocol 1 for the root (and locator), as the client sends it.
veapi::zvr::Hello MakeHello( const std::string& aRoot, const std::string& aLocator = {} );

// A check-out of the item to the local path, claiming it when asked.
veapi::zvr::CheckoutRequest MakeCheckout( const std::string& aItemId, const std::string& aLocalPath,
                                          bool aLock );

// The test's name as the name of a bare repository of its own on a shared
// server.
std::string RepoName();

// The files of a folder tree and their contents, to show that nothing in
// it changed.
std::map<std::string, std::string> Snapshot( const fs::path& aFolder );

} // namespace zvr_git_test
