#pragma once
// Pushes events to the client's events socket: numbered per workspace,
// acknowledged one by one, progress reports coalesced.

#include <memory>
#include <string>

#include "veapi/workspace.pb.h"

class ZVR_EVENT_PUBLISHER
{
public:
    explicit ZVR_EVENT_PUBLISHER( std::string token );
    ~ZVR_EVENT_PUBLISHER();
    ZVR_EVENT_PUBLISHER( const ZVR_EVENT_PUBLISHER& ) = delete;
    ZVR_EVENT_PUBLISHER& operator=( const ZVR_EVENT_PUBLISHER& ) = delete;

    // Dials the events address and starts the sender; true also when running.
    bool Start( const std::string& address );
    // Stops the sender and closes the socket, waiting at most a second for nng;
    // unacknowledged events are dropped.
    void Stop();
    // Queues the event; false when the publisher is not running.
    bool Publish( const veapi::workspace::EventEnvelope& event, const std::string& key );

    struct QUEUE;

private:
    struct QUEUED_EVENT;

    bool publishProgress( const veapi::workspace::EventEnvelope& event, const std::string& key );
    void sendLoop();
    void deliver( const QUEUED_EVENT& entry );
    bool newerProgressQueued( const QUEUED_EVENT& entry );
    void waitBeforeRetry();

    std::string            m_token;
    std::unique_ptr<QUEUE> m_queue;
};
