/*
 * Runs a given poll function over and over on one background thread and chooses from each result
 * when to run it next. An answer keeps the plain interval, silence doubles the delay up to a
 * ceiling, and a refusal stops polling until Wake. One mutex guards the state that the thread
 * shares with its callers. The poll itself runs with that mutex released, and a generation counter
 * then tells whether its result is still current.
 */
#include "plugins/zvr/git/remote/zvr_poller.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "plugins/zvr/server/zvr_trace.h"

namespace
{

constexpr uint64_t BACK_OFF_CEILING_MS = 300000;

constexpr const char* REFUSED_LINE =
        "the server refused this session, so polling waits for a sign-in";
constexpr const char* SILENT_LINE = "the server did not answer, so polling backs off";
constexpr const char* RESUMED_LINE = "the server answered again, so polling resumes";


// The text as a 32-bit decimal number the way atoi reads one, saturated at
// the ends of the range instead of overflowing.
int64_t leadingNumber( const char* aText )
{
    while( std::isspace( static_cast<unsigned char>( *aText ) ) )
        ++aText;

    bool negative = false;

    if( *aText == '+' || *aText == '-' )
        negative = *aText++ == '-';

    int64_t value = 0;

    // Stopping at INT_MAX + 1 leaves room for INT_MIN after negation and keeps the next
    // multiplication well inside 64 bits: "99999999999" gives 2147483647, with a minus sign
    // -2147483648, and "250ms" gives 250.
    for( ; std::isdigit( static_cast<unsigned char>( *aText ) ); ++aText )
        value = std::min<int64_t>( value * 10 + ( *aText - '0' ), int64_t( INT_MAX ) + 1 );

    return negative ? -value : std::min<int64_t>( value, INT_MAX );
}

} // namespace


uint64_t ZvrPollInterval( uint64_t aDefaultMs )
{
    const char* text = std::getenv( "OSTREL_ZVR_POLL_INTERVAL_MS" );

    if( !text )
        return aDefaultMs;

    // Text without a leading number reads as 0, so it falls back to the default just as zero and
    // negative values do.
    const int64_t value = leadingNumber( text );
    return value > 0 ? static_cast<uint64_t>( value ) : aDefaultMs;
}


ZVR_POLL ZvrPollFromError( const veapi::workspace::WorkspaceError& aError )
{
    // A cancelled poll and a busy repository say nothing against the server.
    switch( aError.code() )
    {
        case veapi::workspace::OK:
        case veapi::workspace::CANCELLED:
        case veapi::workspace::BUSY:
            return ZVR_POLL_ANSWERED;

        default:
            return ZvrIsRefusal( aError ) ? ZVR_POLL_REFUSED : ZVR_POLL_SILENT;
    }
}


uint64_t ZvrPollDelay( uint64_t aIntervalMs, uint32_t aFailures )
{
    if( aFailures == 0 )
        return aIntervalMs;

    // An interval above the ceiling becomes its own ceiling, so backing off never polls more often
    // than normal. With an interval of 10000, three failures give 80000; at five, 300000 >> 5 is
    // 9375, below the interval, so the answer is 300000.
    const uint64_t ceiling = std::max( aIntervalMs, BACK_OFF_CEILING_MS );

    // Compared before shifting, so that no interval overflows.
    if( aFailures >= 64 || aIntervalMs > ( ceiling >> aFailures ) )
        return ceiling;

    return std::min( aIntervalMs << aFailures, ceiling );
}


ZVR_POLLER::ZVR_POLLER( uint64_t aIntervalMs, POLL_FUNCTION aPoll ) :
        interval( aIntervalMs ),
        pollFunction( std::move( aPoll ) ),
        cancelFlag( std::make_shared<std::atomic<bool>>( false ) )
{
    thread = std::thread( [this] { run(); } );
}


ZVR_POLLER::~ZVR_POLLER()
{
    {
        // Set under the mutex, so that the thread cannot test its wait condition just before the
        // change and then sleep through the notification.
        std::lock_guard lock( mutex );
        stopping = true;
    }

    cancelFlag->store( true );
    condition.notify_all();
    thread.join();
}


void ZVR_POLLER::Wake()
{
    {
        std::lock_guard lock( mutex );

        if( refused || failures > 0 )
            ZvrTrace( "%s", RESUMED_LINE );

        // After an answered poll the current delay simply goes on. After silence or a refusal the
        // thread polls at once, or right after a poll that is still running.
        pollNow = !answered;
        refused = false;
        failures = 0;
        ++generation;
    }

    condition.notify_all();
}


void ZVR_POLLER::WaitForSignIn()
{
    std::lock_guard lock( mutex );

    if( !refused )
        ZvrTrace( "%s", REFUSED_LINE );

    refused = true;
    answered = false;
    failures = 0;
    pollNow = false;
    // A poll running now will find the number changed and drop its result, so a late answer cannot
    // undo the refusal.
    ++generation;

    // Nobody is woken: a thread in a timed wait sees the refusal when its
    // delay ends and then waits for a sign-in.
}


void ZVR_POLLER::run()
{
    std::unique_lock lock( mutex );
    const auto       due = [this] { return stopping || pollNow; };

    for( ;; )
    {
        if( refused )
        {
            condition.wait( lock, due );
        }
        else
        {
            const auto deadline = std::chrono::steady_clock::now()
                                  + std::chrono::milliseconds( ZvrPollDelay( interval, failures ) );
            condition.wait_until( lock, deadline, due );
        }

        if( stopping )
            return;

        // The refusal may have come during the timed wait; going round again enters the untimed
        // wait instead of polling.
        if( refused )
            continue;

        const uint32_t seen = generation;
        pollNow = false;
        lock.unlock();

        ZVR_POLL                   result = ZVR_POLL_SILENT;
        std::optional<std::string> failure;

        // The poll never ends the thread: whatever it raises counts as a
        // poll without an answer.
        try
        {
            ZVR_CANCEL_SCOPE scope( cancelFlag );
            result = pollFunction();
        }
        catch( const std::exception& e )
        {
            failure = *e.what() ? e.what() : "unknown error";
        }
        catch( ... )
        {
            failure = "unknown error";
        }

        lock.lock();

        // Tested before apply raises the count, so only the first failure in a row is traced.
        if( failure && failures == 0 )
            ZvrTrace( "a poll failed (%s)", failure->c_str() );

        // A sign-in or connection check answered while the poll ran has set
        // the state already; this older news is dropped.
        if( generation == seen )
            apply( result );

        // Polls that raised an exception or whose result was dropped count too.
        ++completed;
    }
}


uint64_t ZVR_POLLER::CompletedPolls()
{
    std::lock_guard guard( mutex );
    return completed;
}


// Runs with the mutex held.
void ZVR_POLLER::apply( ZVR_POLL aResult )
{
    switch( aResult )
    {
        case ZVR_POLL_REFUSED:
            if( !refused )
                ZvrTrace( "%s", REFUSED_LINE );

            refused = true;
            answered = false;
            failures = 0;
            break;

        case ZVR_POLL_SILENT:
            if( failures == 0 )
                ZvrTrace( "%s", SILENT_LINE );

            refused = false;
            answered = false;
            failures = std::min( failures + 1, MAX_FAILURES );
            break;

        case ZVR_POLL_ANSWERED:
            if( failures > 0 )
                ZvrTrace( "%s", RESUMED_LINE );

            refused = false;
            answered = true;
            failures = 0;
            break;
    }
}
