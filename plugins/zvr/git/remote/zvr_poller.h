#pragma once
// The poll thread's timing: every poll interval it runs the poll function
// (the workspace backend's refresh of claims and team-library tip), backs off
// while the server does not answer, and stops polling while the server
// refuses the session until a sign-in or connection check is answered. It
// knows nothing of git; the poll function tells it only how the server
// answered.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "veapi/workspace.pb.h"

// How the server answered one poll.
enum ZVR_POLL
{
    ZVR_POLL_ANSWERED = 0,
    ZVR_POLL_SILENT = 1,  // no answer: back off
    ZVR_POLL_REFUSED = 2, // the session was refused: wait for a sign-in
};

// The poll interval in milliseconds: "OSTREL_ZVR_POLL_INTERVAL_MS" read as a
// decimal number (leading white space and a sign allowed, reading stops at
// the first character that is not a digit, values beyond 32 bits read as
// 2147483647) when it is above 0; otherwise the default.
uint64_t ZvrPollInterval( uint64_t aDefaultMs );

// Codes 1, 15 (cancelled) and 21 (busy) were answers; 3, 4, 5 and 22 were
// refusals; anything else is taken as no answer.
ZVR_POLL ZvrPollFromError( const veapi::workspace::WorkspaceError& aError );

// The wait before the next poll after that many polls in a row without an
// answer: the interval with none, else the interval doubled per failure but
// never beyond the larger of the interval and 300000 ms.
uint64_t ZvrPollDelay( uint64_t aIntervalMs, uint32_t aFailures );


class ZVR_POLLER
{
public:
    using POLL_FUNCTION = std::function<ZVR_POLL()>;

    // Starts the thread; its first poll runs one interval later unless a
    // Wake comes first. The poll function runs with the poller's own
    // cancellation flag current, which only the destructor sets.
    ZVR_POLLER( uint64_t aIntervalMs, POLL_FUNCTION aPoll );

    // Cancels a poll in progress through the flag, wakes and joins the thread.
    ~ZVR_POLLER();

    ZVR_POLLER( const ZVR_POLLER& ) = delete;
    ZVR_POLLER& operator=( const ZVR_POLLER& ) = delete;

    // A sign-in or connection check was answered (or a sign-in attempted):
    // leaves the back-off and the refusal; polls at once unless the last
    // poll was answered, which keeps its schedule.
    void Wake();

    // The server refused the session: no poll runs until the next Wake.
    void WaitForSignIn();

    // How many polls have ended and had their result taken in (or dropped as
    // older news), so that a caller can wait for one to be over.
    uint64_t CompletedPolls();

    // The largest number of failures counted, so that the delay's doubling
    // cannot overflow.
    static constexpr uint32_t MAX_FAILURES = 16;

private:
    void run();

    // Applies a poll's result to the state, writing a state line on a change.
    // Called with the mutex held.
    void apply( ZVR_POLL aResult );

    const uint64_t                     interval;
    POLL_FUNCTION                      pollFunction;
    std::shared_ptr<std::atomic<bool>> cancelFlag;
    std::mutex                         mutex;
    std::condition_variable            condition;
    bool                               stopping = false;
    bool                               pollNow = false;
    bool                               refused = false;
    bool                               answered = false;
    uint32_t                           failures = 0;
    uint32_t                           generation = 0;
    uint64_t                           completed = 0;
    std::thread                        thread;
};
