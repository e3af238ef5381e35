#pragma once
// The per-thread context of the request a worker serves: its cancellation
// flag and its progress reporter, read by any code on that thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ZVR_EVENT_PUBLISHER;

using ZVR_CANCEL_FLAG = std::shared_ptr<const std::atomic<bool>>;

// Progress of one request that carries an idempotency id, turned into
// throttled progress events keyed by that id.
class ZVR_REQUEST_PROGRESS
{
public:
    ZVR_REQUEST_PROGRESS( ZVR_EVENT_PUBLISHER* publisher, std::string workspaceId,
                          std::string key );

    // Safe from any thread; at most one report per 250 ms and phase goes out,
    // apart from phase changes and the first completion.
    void Report( uint64_t done, uint64_t total, const std::string& phase );

    // The throttle decision for a report made at `now`; true means it goes
    // out, and the throttle state then counts it as published.
    bool Admit( uint64_t done, uint64_t total, const std::string& phase,
                std::chrono::steady_clock::time_point now );

private:
    ZVR_EVENT_PUBLISHER* const            m_publisher;
    const std::string                     m_workspaceId;
    const std::string                     m_key;
    std::mutex                            m_mutex;
    std::chrono::steady_clock::time_point m_lastReport{};
    std::string                           m_lastPhase;
    bool                                  m_completionReported = false;
};

using ZVR_PROGRESS_REPORTER =
        std::function<void( uint64_t done, uint64_t total, const std::string& phase )>;

bool                                  ZvrCurrentRequestCancelled();
ZVR_CANCEL_FLAG                       ZvrCurrentRequestCancelToken();
std::shared_ptr<ZVR_REQUEST_PROGRESS> ZvrCurrentRequestProgress();
ZVR_PROGRESS_REPORTER                 ZvrCurrentRequestProgressReporter();
void ZvrReportProgress( uint64_t done, uint64_t total, const std::string& phase );

// Makes a flag current on this thread for the scope's life; scopes nest.
class ZVR_CANCEL_SCOPE
{
public:
    explicit ZVR_CANCEL_SCOPE( ZVR_CANCEL_FLAG flag );
    ~ZVR_CANCEL_SCOPE();
    ZVR_CANCEL_SCOPE( const ZVR_CANCEL_SCOPE& ) = delete;
    ZVR_CANCEL_SCOPE& operator=( const ZVR_CANCEL_SCOPE& ) = delete;

private:
    ZVR_CANCEL_FLAG m_saved;
};

// Makes a reporter current on this thread for the scope's life; scopes nest.
class ZVR_PROGRESS_SCOPE
{
public:
    explicit ZVR_PROGRESS_SCOPE( std::shared_ptr<ZVR_REQUEST_PROGRESS> progress );
    ~ZVR_PROGRESS_SCOPE();
    ZVR_PROGRESS_SCOPE( const ZVR_PROGRESS_SCOPE& ) = delete;
    ZVR_PROGRESS_SCOPE& operator=( const ZVR_PROGRESS_SCOPE& ) = delete;

private:
    std::shared_ptr<ZVR_REQUEST_PROGRESS> m_saved;
};

// The goodbye flag of the calling worker: set while a ByeRequest is handled.
void markByeRequested();
bool zvrByeRequested();
void zvrClearByeRequested();
