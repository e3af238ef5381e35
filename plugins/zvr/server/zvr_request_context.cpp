/*
 * Gives code deep inside a request its cancel flag and progress reporter without passing them
 * along, through one thread-local context. Scope objects put a value in and restore the previous
 * one when they end, while free functions read it. Progress reports pass a throttle before they
 * are published as events. Another thread sees its own context, so work handed over must take the
 * token or reporter with it.
 */
#include "plugins/zvr/server/zvr_request_context.h"

#include "plugins/zvr/server/zvr_event_publisher.h"
#include "veapi/workspace.pb.h"

namespace
{

struct ZVR_REQUEST_CONTEXT
{
    bool                                  byeRequested = false;
    ZVR_CANCEL_FLAG                       cancel;
    std::shared_ptr<ZVR_REQUEST_PROGRESS> progress;
};

thread_local ZVR_REQUEST_CONTEXT t_context;

constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds( 250 );

} // namespace

ZVR_REQUEST_PROGRESS::ZVR_REQUEST_PROGRESS( ZVR_EVENT_PUBLISHER* publisher, std::string workspaceId,
                                            std::string key ) :
        m_publisher( publisher ),
        m_workspaceId( std::move( workspaceId ) ),
        m_key( std::move( key ) )
{
}

bool ZVR_REQUEST_PROGRESS::Admit( uint64_t done, uint64_t total, const std::string& phase,
                                  std::chrono::steady_clock::time_point now )
{
    // A total of 0 means the end is unknown, so such a report is never a completion.
    const bool      complete = total != 0 && done >= total;
    std::lock_guard lock( m_mutex );
    const bool      samePhase = phase == m_lastPhase;
    const bool      nothingNew = !complete || m_completionReported;
    // All three must hold to drop a report. If "fetch" went out at 0 ms, 50 of 100 at 100 ms is
    // dropped, 100 of 100 at 120 ms goes out, and a repeat of it at 200 ms is dropped. Dropped
    // reports change no state, so the interval runs from the last one admitted.
    if( samePhase && nothingNew && now - m_lastReport < PROGRESS_INTERVAL )
        return false;
    m_lastReport = now;
    m_lastPhase = phase;
    // Assigned, not just raised: an admitted unfinished report clears it, and the next completion
    // goes out at once again.
    m_completionReported = complete;
    return true;
}

void ZVR_REQUEST_PROGRESS::Report( uint64_t done, uint64_t total, const std::string& phase )
{
    if( !Admit( done, total, phase, std::chrono::steady_clock::now() ) )
        return;
    if( !m_publisher )
        return;
    veapi::workspace::EventEnvelope event;
    event.set_type( veapi::workspace::EVENT_PROGRESS );
    event.set_workspace_id( m_workspaceId );
    auto* notice = event.mutable_progress();
    notice->set_done( done );
    notice->set_total( total );
    notice->set_phase( phase );
    // Admit has released its mutex by now, so a slow publish does not block other reporting
    // threads there.
    m_publisher->Publish( event, m_key );
}

bool ZvrCurrentRequestCancelled()
{
    const auto* flag = t_context.cancel.get();
    // Without a flag on this thread the request counts as not cancelled.
    return flag && flag->load();
}

ZVR_CANCEL_FLAG ZvrCurrentRequestCancelToken()
{
    return t_context.cancel;
}

std::shared_ptr<ZVR_REQUEST_PROGRESS> ZvrCurrentRequestProgress()
{
    return t_context.progress;
}

ZVR_PROGRESS_REPORTER ZvrCurrentRequestProgressReporter()
{
    auto progress = t_context.progress;
    // The empty function returned here must be tested before it is called, as calling it throws.
    if( !progress )
        return {};
    // The captured pointer keeps the progress object alive and makes the reporter independent of
    // the thread and scope it came from.
    return [progress]( uint64_t done, uint64_t total, const std::string& phase ) {
        progress->Report( done, total, phase );
    };
}

void ZvrReportProgress( uint64_t done, uint64_t total, const std::string& phase )
{
    if( t_context.progress )
        t_context.progress->Report( done, total, phase );
}

ZVR_CANCEL_SCOPE::ZVR_CANCEL_SCOPE( ZVR_CANCEL_FLAG flag ) :
        m_saved( std::move( t_context.cancel ) )
{
    t_context.cancel = std::move( flag );
}

ZVR_CANCEL_SCOPE::~ZVR_CANCEL_SCOPE()
{
    t_context.cancel = std::move( m_saved );
}

ZVR_PROGRESS_SCOPE::ZVR_PROGRESS_SCOPE( std::shared_ptr<ZVR_REQUEST_PROGRESS> progress ) :
        m_saved( std::move( t_context.progress ) )
{
    t_context.progress = std::move( progress );
}

ZVR_PROGRESS_SCOPE::~ZVR_PROGRESS_SCOPE()
{
    t_context.progress = std::move( m_saved );
}

void markByeRequested()
{
    // No scope resets this flag; it stays set on the thread until zvrClearByeRequested is called.
    t_context.byeRequested = true;
}
bool zvrByeRequested()
{
    return t_context.byeRequested;
}
void zvrClearByeRequested()
{
    t_context.byeRequested = false;
}
