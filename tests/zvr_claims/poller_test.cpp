// The poll thread's timing machine with a poll function of the test's: its
// interval, back-off and refusal, the state lines it writes once per change,
// and what a sign-in's Wake or WaitForSignIn does to it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/zvr/git/remote/zvr_poller.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "plugins/zvr/server/zvr_types.h"
#include "tests/support/git_servers.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace zvr_claims_test
{
namespace
{

namespace ws = veapi::workspace;

const std::string REFUSED_LINE =
        "ostrel-zvr: the server refused this session, so polling waits for a sign-in\n";
const std::string SILENT_LINE = "ostrel-zvr: the server did not answer, so polling backs off\n";
const std::string RESUMED_LINE = "ostrel-zvr: the server answered again, so polling resumes\n";


TEST( POLL_SETTINGS, TheIntervalComesFromTheEnvironmentWhenItIsAPositiveNumber )
{
    struct CASE
    {
        std::optional<std::string> value;
        uint64_t                   interval;
    };

    const CASE cases[] = {
        { std::nullopt, 20000 },
        { "0", 20000 },
        { "-5", 20000 },
        { "letters", 20000 },
        { "", 20000 },
        { "1500", 1500 },
        { "250ms", 250 },
        { "  +42", 42 },
        { "99999999999", 2147483647 },
        { "-99999999999", 20000 },
        { "2147483647", 2147483647 },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.value.value_or( "(absent)" ) );
        ostrel_test::SCOPED_ENV env( "OSTREL_ZVR_POLL_INTERVAL_MS", c.value );
        EXPECT_EQ( c.interval, ZvrPollInterval( 20000 ) );
    }
}


TEST( POLL_SETTINGS, AnErrorTellsWhetherTheServerAnsweredOrRefusedTheSession )
{
    const std::pair<ws::ErrorCode, ZVR_POLL> cases[] = {
        { ws::OK, ZVR_POLL_ANSWERED },
        { ws::CANCELLED, ZVR_POLL_ANSWERED },
        { ws::BUSY, ZVR_POLL_ANSWERED },
        { ws::CREDENTIALS_REQUIRED, ZVR_POLL_REFUSED },
        { ws::CREDENTIALS_REJECTED, ZVR_POLL_REFUSED },
        { ws::REFUSED_BY_SERVER, ZVR_POLL_REFUSED },
        { ws::HOST_KEY_UNTRUSTED, ZVR_POLL_REFUSED },
        { ws::REMOTE_UNREACHABLE, ZVR_POLL_SILENT },
        { ws::REMOTE_TIMEOUT, ZVR_POLL_SILENT },
        { ws::INTERNAL_ERROR, ZVR_POLL_SILENT },
        { ws::NOT_FOUND, ZVR_POLL_SILENT },
    };

    for( const auto& [code, poll] : cases )
    {
        SCOPED_TRACE( ws::ErrorCode_Name( code ) );
        EXPECT_EQ( poll, ZvrPollFromError( ZvrError( code, "" ) ) );
    }
}


TEST( POLL_SETTINGS, TheDelayDoublesPerFailureUpToFiveMinutesOrTheInterval )
{
    struct CASE
    {
        uint64_t interval;
        uint32_t failures;
        uint64_t delay;
    };

    const CASE cases[] = {
        { 20000, 0, 20000 },
        { 20000, 1, 40000 },
        { 20000, 2, 80000 },
        { 20000, 3, 160000 },
        { 20000, 4, 300000 },
        { 20000, 16, 300000 },
        { 300000, 1, 300000 },
        { 400000, 3, 400000 },
        { 1, 16, 65536 },
        { uint64_t( 1 ) << 47, 16, uint64_t( 1 ) << 47 },
        { UINT64_MAX, 16, UINT64_MAX },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( std::to_string( c.interval ) + " after " + std::to_string( c.failures ) );
        EXPECT_EQ( c.delay, ZvrPollDelay( c.interval, c.failures ) );
    }
}


// A poll function that answers from a script, one poll at a time: each poll
// waits until the test lets it go with the answer to give.
class SCRIPTED_POLLS
{
public:
    ZVR_POLL Poll()
    {
        std::unique_lock lock( m_mutex );
        ++m_started;
        m_changed.notify_all();
        m_changed.wait( lock, [&] { return !m_answers.empty(); } );

        const std::function<ZVR_POLL()> answer = m_answers.front();
        m_answers.pop_front();
        ++m_finished;
        m_changed.notify_all();
        lock.unlock();
        return answer();
    }

    // Waits until that many polls have started; false when they do not.
    bool WaitForStarted( int aCount )
    {
        std::unique_lock lock( m_mutex );
        return m_changed.wait_for( lock, 20s, [&] { return m_started >= aCount; } );
    }

    // Lets the next poll answer, and waits until it has taken the answer.
    void Answer( std::function<ZVR_POLL()> aAnswer )
    {
        std::unique_lock lock( m_mutex );
        const int        finished = m_finished;
        m_answers.push_back( std::move( aAnswer ) );
        m_changed.notify_all();
        m_changed.wait( lock, [&] { return m_finished > finished; } );
    }

    void Answer( ZVR_POLL aResult )
    {
        Answer( [aResult] { return aResult; } );
    }

    int Started()
    {
        std::lock_guard lock( m_mutex );
        return m_started;
    }

    // Lets any poll still to come answer at once.
    void AnswerEverything()
    {
        std::lock_guard lock( m_mutex );

        for( int i = 0; i < 100; ++i )
            m_answers.push_back( [] { return ZVR_POLL_ANSWERED; } );

        m_changed.notify_all();
    }

private:
    std::mutex                            m_mutex;
    std::condition_variable               m_changed;
    std::deque<std::function<ZVR_POLL()>> m_answers;
    int                                   m_started = 0;
    int                                   m_finished = 0;
};


class POLLER : public ::testing::Test
{
protected:
    void SetUp() override { ::testing::internal::CaptureStderr(); }

    void TearDown() override
    {
        if( m_capturing )
            Lines();
    }

    void Make( std::chrono::milliseconds aInterval )
    {
        m_poller = std::make_unique<ZVR_POLLER>( aInterval.count(),
                                                 [this] { return m_script.Poll(); } );
    }

    // Waits until that many polls have ended and been taken in by the
    // poller, so that what the test does next meets the state they left.
    bool Settled( uint64_t aCount )
    {
        return ostrel_test::WaitUntil( [&] { return m_poller->CompletedPolls() >= aCount; } );
    }

    // Stops the poller; the lines it wrote.
    std::string Lines()
    {
        m_script.AnswerEverything();
        m_poller.reset();
        m_capturing = false;
        return ::testing::internal::GetCapturedStderr();
    }

    SCRIPTED_POLLS              m_script;
    std::unique_ptr<ZVR_POLLER> m_poller;
    bool                        m_capturing = true;
};


TEST_F( POLLER, EachChangeOfStateIsWrittenOnceNotOncePerPoll )
{
    Make( 1ms );

    for( int poll = 1; poll <= 3; ++poll )
    {
        ASSERT_TRUE( m_script.WaitForStarted( poll ) );
        m_script.Answer( ZVR_POLL_SILENT );
    }

    ASSERT_TRUE( m_script.WaitForStarted( 4 ) );
    m_script.Answer( ZVR_POLL_ANSWERED );
    ASSERT_TRUE( m_script.WaitForStarted( 5 ) );
    m_script.Answer( ZVR_POLL_ANSWERED );
    ASSERT_TRUE( m_script.WaitForStarted( 6 ) );
    m_script.Answer( ZVR_POLL_REFUSED );

    EXPECT_EQ( SILENT_LINE + RESUMED_LINE + REFUSED_LINE, Lines() );
}


TEST_F( POLLER, ARefusedSessionIsNotPolledUntilASignInWakesThePoller )
{
    Make( 1ms );
    ASSERT_TRUE( m_script.WaitForStarted( 1 ) );
    m_script.Answer( ZVR_POLL_REFUSED );
    ASSERT_TRUE( Settled( 1 ) );

    // A refusal repeated by a sign-in that failed again changes nothing.
    m_poller->WaitForSignIn();
    std::this_thread::sleep_for( 100ms );
    EXPECT_EQ( 1, m_script.Started() );

    m_poller->Wake();
    ASSERT_TRUE( m_script.WaitForStarted( 2 ) );
    m_script.Answer( ZVR_POLL_ANSWERED );

    EXPECT_EQ( REFUSED_LINE + RESUMED_LINE, Lines() );
}


TEST_F( POLLER, AWakeStartsAPollAtOnceUnlessTheLastPollWasAnswered )
{
    Make( 1h );

    // Nothing answered yet: a sign-in polls at once.
    m_poller->Wake();
    ASSERT_TRUE( m_script.WaitForStarted( 1 ) );
    m_script.Answer( ZVR_POLL_ANSWERED );
    ASSERT_TRUE( Settled( 1 ) );

    // Answered: the schedule stands.
    m_poller->Wake();
    std::this_thread::sleep_for( 100ms );
    EXPECT_EQ( 1, m_script.Started() );
    EXPECT_EQ( "", Lines() );
}


TEST_F( POLLER, APollOvertakenByASignInLeavesTheStateTheSignInSet )
{
    Make( 1ms );
    ASSERT_TRUE( m_script.WaitForStarted( 1 ) );

    // The session is refused while the poll runs; its answer is old news.
    m_poller->WaitForSignIn();
    m_script.Answer( ZVR_POLL_ANSWERED );
    std::this_thread::sleep_for( 100ms );
    EXPECT_EQ( 1, m_script.Started() );

    m_poller->Wake();
    ASSERT_TRUE( m_script.WaitForStarted( 2 ) );

    // And the other way: a silent poll overtaken by an answered sign-in
    // does not back off.
    m_poller->Wake();
    m_script.Answer( ZVR_POLL_SILENT );
    ASSERT_TRUE( m_script.WaitForStarted( 3 ) );
    m_script.Answer( ZVR_POLL_ANSWERED );

    EXPECT_EQ( REFUSED_LINE + RESUMED_LINE, Lines() );
}


TEST_F( POLLER, AFailingPollIsWrittenOnceAndBacksOffLikeASilentOne )
{
    Make( 1ms );

    const std::function<ZVR_POLL()> throwers[] = {
        []() -> ZVR_POLL { throw std::runtime_error( "boom" ); },
        []() -> ZVR_POLL { throw std::runtime_error( "boom again" ); },
        []() -> ZVR_POLL { throw 42; },
    };

    int poll = 0;

    for( const auto& thrower : throwers )
    {
        ASSERT_TRUE( m_script.WaitForStarted( ++poll ) );
        m_script.Answer( thrower );
    }

    ASSERT_TRUE( m_script.WaitForStarted( ++poll ) );
    m_script.Answer( ZVR_POLL_ANSWERED );
    ASSERT_TRUE( m_script.WaitForStarted( ++poll ) );
    m_script.Answer( []() -> ZVR_POLL { throw 42; } );

    // The poller stops during the next poll, which fails too, so that no
    // answered poll can resume polling before the lines are read.
    ASSERT_TRUE( m_script.WaitForStarted( ++poll ) );
    std::thread stopper( [&] { m_poller.reset(); } );
    m_script.Answer( []() -> ZVR_POLL { throw 42; } );
    stopper.join();

    EXPECT_EQ( "ostrel-zvr: a poll failed (boom)\n" + SILENT_LINE + RESUMED_LINE
                       + "ostrel-zvr: a poll failed (unknown error)\n" + SILENT_LINE,
               Lines() );
}


TEST_F( POLLER, StoppingCancelsAPollInProgressAndJoinsIt )
{
    Make( 1ms );
    ASSERT_TRUE( m_script.WaitForStarted( 1 ) );

    bool        sawCancel = false;
    std::thread stopper( [&] { m_poller.reset(); } );

    // The poll runs with the poller's own flag current, which the stop sets.
    m_script.Answer( [&] {
        sawCancel = ostrel_test::WaitUntil( [] { return ZvrCurrentRequestCancelled(); } );
        return ZVR_POLL_ANSWERED;
    } );

    stopper.join();
    EXPECT_TRUE( sawCancel );
}

} // namespace
} // namespace zvr_claims_test
