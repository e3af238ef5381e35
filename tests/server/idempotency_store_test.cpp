// The idempotency journal on real files: replay, refusal, recovery after an
// interrupted attempt (in this process and after a killed one), expiry and
// the sweep.

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "folder_flush_failure.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_idempotency_store.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"
#include "veapi/zvr.pb.h"

namespace
{

using namespace ostrel_test;
using namespace std::chrono_literals;
using veapi::zvr::ZvrResponse;
using HOOKS = ZVR_IDEMPOTENCY_STORE::RECOVERY_HOOKS;
namespace ws = veapi::workspace;

// Seven days in seconds, the life of a record. The tests place their times 60 seconds or an hour
// to either side of it, so a change of the store's limit must be made here too.
constexpr uint64_t    WEEK = 604800;
// A key is a request type and the caller's id, joined by a slash. Record names and stripes are
// derived from this whole string.
constexpr const char* KEY = "veapi.zvr.TestRequest/op-1";
constexpr const char* PAYLOAD = "request-bytes";
// The parent passes the journal folder to the child copy of this program through this environment
// variable.
constexpr const char* CHILD_FOLDER_VARIABLE = "OSTREL_TEST_JOURNAL_CHILD_FOLDER";

std::string recordName( const std::string& key )
{
    return ZvrJournalRecordName( key );
}

uint64_t nowSeconds()
{
    return static_cast<uint64_t>( std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch() )
                                          .count() );
}

void putLittleEndian( std::string& out, uint64_t value )
{
    // The lowest byte goes first whatever the machine's own order: 300 is written as 2c 01 and six
    // zero bytes.
    for( int i = 0; i < 8; ++i )
        out.push_back( static_cast<char>( ( value >> ( 8 * i ) ) & 0xff ) );
}

uint64_t timeOfRecord( const std::string& bytes )
{
    uint64_t value = 0;
    // Skips the five bytes of the magic and reads bytes 12 down to 5, so that the highest byte is
    // shifted furthest. A record that is too short makes at() throw instead of giving a wrong
    // time.
    for( int i = 7; i >= 0; --i )
        value = ( value << 8 ) | static_cast<unsigned char>( bytes.at( 5 + i ) );
    return value;
}

// The bytes of a record as an earlier process would have written them.
std::string recordBytes( uint64_t time, const std::string& payload, const std::string& tail )
{
    // A record is the magic (5 bytes), the time (8), the payload's length (8), the payload from
    // byte 21 on, and a tail without a length that runs to the end. The tail is the snapshot state
    // in an intent and the serialized reply in a result.
    std::string bytes = "ZVRJ1";
    putLittleEndian( bytes, time );
    putLittleEndian( bytes, payload.size() );
    return bytes + payload + tail;
}

std::string storedReply( ws::ErrorCode code, const std::string& message )
{
    // The message is stored twice, as the error text and inside the payload, so payloadText gives
    // it back after a replay. No request id or token is set, because those belong to the request
    // being answered.
    ZvrResponse reply;
    reply.mutable_error()->set_code( code );
    reply.mutable_error()->set_message( message );
    veapi::zvr::CancelRequestRequest body;
    body.set_request_id( message );
    reply.mutable_payload()->PackFrom( body );
    return reply.SerializeAsString();
}

void setAge( const fs::path& path, std::chrono::seconds age )
{
    const auto when = std::chrono::system_clock::now() - age;
    timeval    times[2];
    // Both access and modification time are set, in whole seconds. Call this after the file's last
    // write, which would make it new again.
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t( when );
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ( ::utimes( path.c_str(), times ), 0 );
}

unsigned permissionBits( const fs::path& path )
{
    struct stat st
    {};
    EXPECT_EQ( ::stat( path.c_str(), &st ), 0 );
    return st.st_mode & 07777;
}

// A request the way the dispatcher hands it over: id and token already set.
ZvrResponse freshResponse( const std::string& requestId = "req-1" )
{
    ZvrResponse response;
    response.set_request_id( requestId );
    response.set_channel_token( "token" );
    return response;
}

// A handler that counts its runs, remembers the state it was given and
// answers success with a payload naming the run, or the code it is told.
struct HANDLER
{
    int           runs = 0;
    std::string   lastState;
    ws::ErrorCode answer = ws::OK;

    ZVR_IDEMPOTENCY_STORE::RUN Run( ZvrResponse& response )
    {
        // The function keeps references to this handler and to the response, so both must outlive
        // it. It must be given the same response that goes to Execute, or the store would not see
        // the outcome.
        return [this, &response]( const std::string& state ) {
            ++runs;
            lastState = state;
            if( answer != ws::OK )
            {
                // The run has been counted by now, and the reply gets no payload, so tests can
                // check that a failure carries none.
                ZvrFail( response, answer, "handler said no" );
                return;
            }
            response.mutable_error()->set_code( ws::OK );
            veapi::zvr::CancelRequestRequest body;
            body.set_request_id( "run " + std::to_string( runs ) );
            response.mutable_payload()->PackFrom( body );
        };
    }
};

std::string payloadText( const ZvrResponse& response )
{
    veapi::zvr::CancelRequestRequest body;
    // Unpacking fails if there is no payload or one of another type. The test is then marked as
    // failed and the answer is an empty string.
    EXPECT_TRUE( response.payload().UnpackTo( &body ) );
    return body.request_id();
}

class JournalTest : public ::testing::Test
{
protected:
    // Two levels below the temporary root and not created here, so the store has to make both
    // folders itself.
    fs::path folder() const { return m_dir / "idempotency" / "0123456789abcdef"; }
    fs::path intentPath( const std::string& key = KEY ) const
    {
        return folder() / ( recordName( key ) + ".intent" );
    }
    fs::path resultPath( const std::string& key = KEY ) const
    {
        return folder() / ( recordName( key ) + ".result" );
    }

    ZVR_IDEMPOTENCY_STORE& store()
    {
        // Created on first use, because the constructor sweeps the folder: a test can put files in
        // place first. It also lets reopen() simply drop the store and leave the next call to
        // build a new one.
        if( !m_store )
            m_store = std::make_unique<ZVR_IDEMPOTENCY_STORE>( folder() );
        return *m_store;
    }
    // A new store over the same folder, as after a restart.
    void reopen() { m_store.reset(); }

    ZvrResponse execute( HANDLER& handler, const HOOKS& hooks = {}, const std::string& key = KEY,
                         const std::string& payload = PAYLOAD,
                         const std::string& requestId = "req-1" )
    {
        // The handler's function and the store work on this one local object. It is returned after
        // Execute has finished, and the function is not used again.
        ZvrResponse response = freshResponse( requestId );
        store().Execute( key, payload, response, handler.Run( response ), hooks );
        return response;
    }

    // Leaves an intent as a cut-off first attempt would: the handler raises.
    void interrupt( HANDLER& handler, const HOOKS& hooks = {} )
    {
        ZvrResponse response = freshResponse();
        auto        raising = [&]( const std::string& ) {
            ++handler.runs;
            throw std::runtime_error( "handler failed" );
        };
        // An exception passes through Execute without clearing anything, unlike a handler that
        // answers with an error, whose intent is removed. What stays on disk is an intent without
        // a result, as after a killed process; the two checks below make sure of that.
        EXPECT_THROW( store().Execute( KEY, PAYLOAD, response, raising, hooks ),
                      std::runtime_error );
        ASSERT_TRUE( fs::exists( intentPath() ) );
        ASSERT_FALSE( fs::exists( resultPath() ) );
    }

    // Declared before the store, so it is destroyed after it and the folder outlasts the object
    // that works in it.
    TEMP_DIR                               m_dir;
    std::unique_ptr<ZVR_IDEMPOTENCY_STORE> m_store;
};

TEST_F( JournalTest, RecordNamesAndStripesFollowTheStoredFormat )
{
    // A session's folder is named by the first half alone.
    EXPECT_EQ( ZvrJournalFolderName( "abc" ), "e16801510db89efd" );
    // Even an empty string has a name of full length, 16 hexadecimal digits.
    EXPECT_EQ( ZvrJournalFolderName( "" ), "14650fb0739d0383" );

    struct VECTOR
    {
        std::string key;
        const char* name;
        int         stripe;
    };
    // These values are fixed because records already on disk are found by them; another hash would
    // make a repeat miss its record and run again. In all three the stripe equals the first 16
    // digits modulo 64: for "abc" they end in fd, which is 253, and 253 - 192 = 61.
    const VECTOR vectors[] = {
        { "abc", "e16801510db89efd8b7ebb2d468f71e6", 61 },
        { "a", "44bd8ad473cd9906e5c9b63722c2ee79", 6 },
        { "veapi.zvr.TestJournaledRequest/op-1", "27f560efae3201f13bc4d9315350c7b6", 49 },
    };
    for( const VECTOR& v : vectors )
    {
        SCOPED_TRACE( v.key );
        EXPECT_EQ( recordName( v.key ), v.name );
        EXPECT_EQ( ZvrJournalStripe( v.key ), v.stripe );

        HANDLER handler;
        // Runs a real request as well, so the names are checked on the files the store creates and
        // not just on the helper functions.
        ASSERT_ZVR_OK( execute( handler, {}, v.key ) );
        EXPECT_TRUE( fs::exists( folder() / ( std::string( v.name ) + ".intent" ) ) );
        EXPECT_TRUE( fs::exists( folder() / ( std::string( v.name ) + ".result" ) ) );
        EXPECT_TRUE(
                fs::exists( folder() / ( "stripe-" + std::to_string( v.stripe ) + ".lock" ) ) );
    }
}

TEST_F( JournalTest, RetryReplaysTheStoredReplyWithoutRunningTheHandler )
{
    HANDLER     handler;
    ZvrResponse first = execute( handler );
    ASSERT_ZVR_OK( first );
    EXPECT_EQ( payloadText( first ), "run 1" );
    EXPECT_EQ( handler.runs, 1 );

    // Another request id makes it visible which parts of the reply come from the record (outcome
    // and payload) and which from the new request (id and token).
    ZvrResponse again = execute( handler, {}, KEY, PAYLOAD, "req-2" );
    EXPECT_EQ( handler.runs, 1 );
    EXPECT_ZVR_OK( again );
    EXPECT_EQ( payloadText( again ), "run 1" );
    EXPECT_EQ( again.request_id(), "req-2" ) << "the repeat keeps its own request id";
    EXPECT_EQ( again.channel_token(), "token" );

    reopen(); // the records outlive the process
    // If the handler ran again the text would be "run 2", so the payload and the count prove the
    // replay independently.
    EXPECT_EQ( payloadText( execute( handler ) ), "run 1" );
    EXPECT_EQ( handler.runs, 1 );
}

TEST_F( JournalTest, RecordsInPlaceWhoseFolderCannotBeFlushedServeTheRequestOnce )
{
    // Intent and result both reach their files, but no folder flush succeeds:
    // the request runs, and a repeat replays it rather than asking a recovery.
    HANDLER     handler;
    ZvrResponse first;
    {
        // The block ends the failure before the repeat. End() is not called, so the destructor
        // drops the captured trace lines.
        FOLDER_FLUSH_FAILURE failure( EIO );
        first = execute( handler );
    }
    ASSERT_ZVR_OK( first );
    EXPECT_EQ( handler.runs, 1 );
    EXPECT_TRUE( fs::exists( intentPath() ) );
    EXPECT_TRUE( fs::exists( resultPath() ) );

    ZvrResponse again = execute( handler, {}, KEY, PAYLOAD, "req-2" );
    EXPECT_ZVR_OK( again );
    EXPECT_EQ( payloadText( again ), "run 1" );
    EXPECT_EQ( handler.runs, 1 );
}

TEST_F( JournalTest, RecordsAreTheOwnersAlone )
{
    HANDLER handler;
    ASSERT_ZVR_OK( execute( handler ) );
    // The store makes two folder levels here, and both must be closed to others, since records
    // hold whole requests and replies.
    EXPECT_EQ( permissionBits( folder() ), 0700u );
    EXPECT_EQ( permissionBits( folder().parent_path() ), 0700u );
    EXPECT_EQ( permissionBits( intentPath() ), 0600u );
    EXPECT_EQ( permissionBits( resultPath() ), 0600u );

    const std::string result = ReadFile( resultPath() );
    EXPECT_EQ( result.substr( 0, 5 ), "ZVRJ1" );
    // The payload begins at byte 21, after 5 bytes of magic and two numbers of 8 bytes each.
    EXPECT_EQ( result.substr( 21, std::string( PAYLOAD ).size() ), PAYLOAD );
}

TEST_F( JournalTest, KeyLengthLimitCoversTheWholeKey )
{
    HANDLER           handler;
    // The type name and slash take 22 characters, which leaves 98 for the id. The limit counts
    // both parts: this key has exactly 120 and passes, and one more character is refused.
    const std::string longest = "veapi.zvr.TestRequest/" + std::string( 120 - 22, 'x' );
    ASSERT_EQ( longest.size(), 120u );
    EXPECT_ZVR_OK( execute( handler, {}, longest ) );
    EXPECT_TRUE( fs::exists( intentPath( longest ) ) );

    ZvrResponse refused = execute( handler, {}, longest + "x" );
    EXPECT_ZVR_CODE( refused, INVALID_ARGUMENT );
    EXPECT_EQ( refused.error().message(), "idempotency_id is too long" );
    EXPECT_EQ( handler.runs, 1 );
    // The missing lock file shows that the length is checked before the stripe is locked. This
    // relies on the two keys having different stripes, as the accepted request has created the
    // lock file of its own.
    EXPECT_FALSE( fs::exists(
            folder()
            / ( "stripe-" + std::to_string( ZvrJournalStripe( longest + "x" ) ) + ".lock" ) ) )
            << "nothing is touched for a refused key";
}

TEST_F( JournalTest, SameIdWithOtherBytesIsRefused )
{
    HANDLER handler;
    ASSERT_ZVR_OK( execute( handler ) );
    struct CASE
    {
        const char* name;
        std::string payload;
    };
    // The cases differ in the last byte alone, in length with a common beginning, and in being
    // empty, so comparing just the lengths or just a shared prefix would let one of them through.
    const CASE cases[] = { { "other bytes", "request-bytez" },
                           { "longer", std::string( PAYLOAD ) + "!" },
                           { "shorter", "request" },
                           { "empty", "" } };
    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        ZvrResponse refused = execute( handler, {}, KEY, c.payload );
        EXPECT_ZVR_CODE( refused, INVALID_ARGUMENT );
        EXPECT_EQ( refused.error().message(),
                   "idempotency_id was already used for a different request" );
        EXPECT_FALSE( refused.has_payload() );
    }
    EXPECT_EQ( handler.runs, 1 );

    // The same holds while the first attempt is only an intent.
    TEMP_DIR              other;
    ZVR_IDEMPOTENCY_STORE interrupted( other.Path() );
    // An intent without a result would send a matching request to recovery. The other payload must
    // be noticed before that, so the answer is the refusal and not a conflict.
    WriteFile( other / ( recordName( KEY ) + ".intent" ),
               recordBytes( nowSeconds(), PAYLOAD, "" ) );
    ZvrResponse response = freshResponse();
    interrupted.Execute( KEY, "other", response, handler.Run( response ), {} );
    EXPECT_ZVR_CODE( response, INVALID_ARGUMENT );
}

TEST_F( JournalTest, FailedAttemptIsForgottenAndRunsAgain )
{
    HANDLER handler;
    // A handler that answers with an error has not applied the request. Its intent is therefore
    // removed, or the next attempt would be taken for an interrupted one and stopped.
    handler.answer = ws::INVALID_STATE;
    ZvrResponse failed = execute( handler );
    EXPECT_ZVR_CODE( failed, INVALID_STATE );
    EXPECT_EQ( failed.error().message(), "handler said no" );
    EXPECT_FALSE( fs::exists( intentPath() ) );
    EXPECT_FALSE( fs::exists( resultPath() ) );

    handler.answer = ws::OK;
    EXPECT_ZVR_OK( execute( handler ) );
    EXPECT_EQ( handler.runs, 2 );
}

TEST_F( JournalTest, FailedAttemptWhoseIntentCannotBeClearedSaysSo )
{
    struct CASE
    {
        const char*   name;
        bool          folderInItsPlace; // else the intent is simply gone
        ws::ErrorCode expectedCode;
        const char*   expectedMessage;
    };
    const CASE cases[] = {
        { "intent cannot be removed", true, ws::INTERNAL_ERROR,
          "cannot clear the failed request from the idempotency store" },
        { "intent already gone", false, ws::INVALID_STATE, "handler said no" },
    };
    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        TEMP_DIR              dir;
        ZVR_IDEMPOTENCY_STORE store( dir.Path() );
        const fs::path        intent = dir / ( recordName( KEY ) + ".intent" );
        HANDLER               handler;
        handler.answer = ws::INVALID_STATE;
        ZvrResponse response = freshResponse();
        store.Execute( KEY, PAYLOAD, response,
                       [&]( const std::string& state ) {
                           // The handler tampers with its own intent, which already exists while
                           // it runs. By the time the store clears it there is either nothing
                           // there or a folder that cannot be removed.
                           fs::remove( intent );
                           if( c.folderInItsPlace )
                               WriteFile( intent / "keeps-it",
                                          "x" ); // a folder with contents is not removed
                           handler.Run( response )( state );
                       },
                       {} );
        // An intent that is already gone counts as cleared, so the handler's error stands. One
        // that cannot be removed would make the next repeat look interrupted, and this is reported
        // in place of the handler's error.
        EXPECT_ZVR_CODE_IS( response, c.expectedCode );
        EXPECT_EQ( response.error().message(), c.expectedMessage );
        EXPECT_FALSE( response.has_payload() );
    }
}

TEST_F( JournalTest, InterruptedAttemptWithoutRecoveryNeedsReconciliation )
{
    HANDLER handler;
    interrupt( handler );
    // Asked twice, because the answer must not use up the intent: without a recovery hook every
    // repeat has to meet the same conflict until somebody settles it.
    for( int repeat = 0; repeat < 2; ++repeat )
    {
        ZvrResponse response = execute( handler );
        EXPECT_ZVR_CODE( response, CONFLICT );
        EXPECT_EQ( response.error().message(), "interrupted request needs reconciliation" );
        EXPECT_TRUE( fs::exists( intentPath() ) );
    }
    EXPECT_EQ( handler.runs, 1 );
}

TEST_F( JournalTest, RecoveryDecidesWhatBecomesOfAnInterruptedAttempt )
{
    struct CASE
    {
        const char*   name;
        ZVR_RECOVERY  outcome;
        ws::ErrorCode recoveryCode; // what the recovery leaves in the reply, if anything
        ws::ErrorCode expectedCode;
        const char*   expectedMessage;
        int           handlerRuns; // after the interruption's one
        bool          resultStored;
    };
    // An applied attempt gets its result stored and no new run. One that was not applied runs once
    // more. An undecided one stores nothing, and its reply must be an error: if the recovery left
    // success there, an internal error takes its place, as success would claim an outcome nobody
    // knows.
    const CASE cases[] = {
        { "took effect", ZVR_RECOVERY_APPLIED, ws::OK, ws::OK, "", 0, true },
        { "did not take effect", ZVR_RECOVERY_NOT_APPLIED, ws::ERROR_CODE_UNSPECIFIED, ws::OK, "",
          1, true },
        { "cannot tell, with an error", ZVR_RECOVERY_UNDECIDED, ws::BUSY, ws::BUSY, "busy", 0,
          false },
        { "cannot tell, but says success", ZVR_RECOVERY_UNDECIDED, ws::OK, ws::INTERNAL_ERROR,
          "cannot tell whether an earlier attempt took effect", 0, false },
    };
    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        TEMP_DIR              dir;
        ZVR_IDEMPOTENCY_STORE store( dir.Path() );
        const fs::path        intent = dir / ( recordName( KEY ) + ".intent" );
        const fs::path        result = dir / ( recordName( KEY ) + ".result" );
        // An intent an earlier process left an hour ago, with its snapshot.
        const uint64_t firstAttempt = nowSeconds() - 3600;
        // Written after the store is built, and an hour old, so it is well inside the week and
        // counts as a live interrupted attempt.
        WriteFile( intent, recordBytes( firstAttempt, PAYLOAD, "state-before" ) );

        HANDLER     handler;
        std::string stateSeen;
        HOOKS       hooks;
        // It leaves the state empty, so a rerun that was given a fresh snapshot instead of the
        // stored one would not see "state-before".
        hooks.snapshot = []( std::string&, ZvrResponse& ) { return true; };
        hooks.recover = [&]( const std::string& state, ZvrResponse& response ) {
            stateSeen = state;
            // The unspecified code matches neither branch, so in that case the recovery leaves the
            // reply as it got it and the rerun fills it in.
            if( c.recoveryCode == ws::OK )
            {
                response.mutable_error()->set_code( ws::OK );
                veapi::zvr::CancelRequestRequest body;
                body.set_request_id( "recovered" );
                response.mutable_payload()->PackFrom( body );
            }
            else if( c.recoveryCode != ws::ERROR_CODE_UNSPECIFIED )
            {
                ZvrFail( response, c.recoveryCode, "busy" );
            }
            return c.outcome;
        };

        ZvrResponse response = freshResponse();
        store.Execute( KEY, PAYLOAD, response, handler.Run( response ), hooks );
        EXPECT_EQ( stateSeen, "state-before" );
        EXPECT_ZVR_CODE_IS( response, c.expectedCode );
        EXPECT_EQ( response.error().message(), c.expectedMessage );
        EXPECT_EQ( handler.runs, c.handlerRuns );
        if( c.handlerRuns )
        {
            // The stored state describes things as they were before the first attempt. A snapshot
            // taken now might already contain part of that attempt's work.
            EXPECT_EQ( handler.lastState, "state-before" ) << "the rerun gets the stored state";
        }

        EXPECT_EQ( fs::exists( result ), c.resultStored );
        // The intent stays in every case, even beside a stored result; of the outcomes tested here
        // and elsewhere, a failed handler is what removes it.
        EXPECT_TRUE( fs::exists( intent ) );
        if( c.resultStored )
        {
            // The week is counted from the first attempt, so a recovery does not extend the life
            // of the record.
            EXPECT_EQ( timeOfRecord( ReadFile( result ) ), firstAttempt )
                    << "the result keeps the first attempt's time";
        }
    }
}

TEST_F( JournalTest, UndecidedRecoveryIsAskedAgainOnEveryRepeat )
{
    HANDLER handler;
    int     asked = 0;
    HOOKS   hooks;
    hooks.snapshot = []( std::string&, ZvrResponse& ) { return true; };
    hooks.recover = [&]( const std::string&, ZvrResponse& response ) {
        ++asked;
        ZvrFail( response, ws::BUSY, "busy" );
        return ZVR_RECOVERY_UNDECIDED;
    };
    interrupt( handler, hooks );
    // An undecided answer is not stored, so each repeat calls the hook anew and a later one may
    // still find out. The first, interrupted attempt found no intent and did not ask, which is why
    // two repeats give a count of two.
    EXPECT_ZVR_CODE( execute( handler, hooks ), BUSY );
    EXPECT_ZVR_CODE( execute( handler, hooks ), BUSY );
    EXPECT_EQ( asked, 2 );
    EXPECT_EQ( handler.runs, 1 );
}

TEST_F( JournalTest, SnapshotStateTravelsInTheIntent )
{
    HANDLER     handler;
    HOOKS       hooks;
    std::string intentSeenByHandler;
    hooks.snapshot = []( std::string& state, ZvrResponse& ) {
        state = "tip=abc123";
        return true;
    };
    hooks.recover = []( const std::string&, ZvrResponse& ) { return ZVR_RECOVERY_NOT_APPLIED; };

    ZvrResponse response = freshResponse();
    store().Execute(
            KEY, PAYLOAD, response,
            [&]( const std::string& state ) {
                // Read from inside the handler, since this is the moment that matters: if the
                // process died during the handler, a later recovery could rely on nothing but what
                // is already in the file.
                intentSeenByHandler = ReadFile( intentPath() );
                handler.Run( response )( state );
            },
            hooks );
    EXPECT_ZVR_OK( response );
    EXPECT_EQ( handler.lastState, "tip=abc123" );
    // The expected bytes take their time from the record itself, as the test cannot know in which
    // second it was written. Everything but the time is thus compared exactly.
    EXPECT_EQ( intentSeenByHandler,
               recordBytes( timeOfRecord( intentSeenByHandler ), PAYLOAD, "tip=abc123" ) )
            << "the intent is on disk before the handler runs";
}

TEST_F( JournalTest, FailedSnapshotStopsBeforeAnythingIsWritten )
{
    struct CASE
    {
        const char*   name;
        ws::ErrorCode snapshotCode;
        ws::ErrorCode expectedCode;
        const char*   expectedMessage;
    };
    const CASE cases[] = {
        { "with its own error", ws::BUSY, ws::BUSY, "not now" },
        { "leaving success", ws::OK, ws::INTERNAL_ERROR,
          "cannot read the state the request would change" },
    };
    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        HANDLER handler;
        HOOKS   hooks;
        hooks.snapshot = [&]( std::string&, ZvrResponse& response ) {
            // The hook returns false and yet leaves success in the reply. The return value
            // decides, and the store has to put in an error of its own so that the caller is not
            // told that the request was done.
            if( c.snapshotCode == ws::OK )
                response.mutable_error()->set_code( ws::OK );
            else
                ZvrFail( response, c.snapshotCode, "not now" );
            return false;
        };
        hooks.recover = []( const std::string&, ZvrResponse& ) { return ZVR_RECOVERY_NOT_APPLIED; };
        ZvrResponse response = execute( handler, hooks );
        EXPECT_ZVR_CODE_IS( response, c.expectedCode );
        EXPECT_EQ( response.error().message(), c.expectedMessage );
        EXPECT_EQ( handler.runs, 0 );
        // With no intent left behind, a repeat starts afresh instead of being taken for an
        // interrupted attempt.
        EXPECT_FALSE( fs::exists( intentPath() ) );
    }
}

TEST_F( JournalTest, IntentThatCannotBeWrittenStopsTheRequest )
{
    // Builds the store before the limit applies, so that the failure comes from writing the intent
    // and not from setting up the folder.
    store();
    HANDLER     handler;
    ZvrResponse response;
    {
        FILE_SIZE_LIMIT limit( 1024 );
        // The payload is part of the intent, so 65536 bytes of it cannot be written under a limit
        // of 1024.
        response = execute( handler, {}, KEY, std::string( 64 * 1024, 'p' ) );
    }
    EXPECT_ZVR_CODE( response, INTERNAL_ERROR );
    EXPECT_EQ( response.error().message(), "cannot record the request before applying it" );
    // The handler must not run without an intent on disk, because a crash during the run would
    // leave no trace and a repeat would apply the request twice.
    EXPECT_EQ( handler.runs, 0 );
    EXPECT_FALSE( fs::exists( intentPath() ) );
}

TEST_F( JournalTest, ResultThatCannotBeWrittenLeavesTheIntentForRecovery )
{
    HANDLER                        handler;
    // An optional lets the limit begin inside the handler, after the intent of 34 bytes has been
    // written, and end before the checks.
    std::optional<FILE_SIZE_LIMIT> limit;
    ZvrResponse                    response = freshResponse();
    store().Execute( KEY, PAYLOAD, response,
                     [&]( const std::string& ) {
                         response.mutable_error()->set_code( ws::OK );
                         veapi::zvr::CancelRequestRequest big;
                         big.set_request_id( std::string( 64 * 1024, 'r' ) );
                         response.mutable_payload()->PackFrom( big );
                         ++handler.runs;
                         limit.emplace( 1024 ); // the reply is too big to be recorded now
                     },
                     {} );
    limit.reset();
    EXPECT_ZVR_CODE( response, INTERNAL_ERROR );
    // The change is made but the reply is not on record, so the caller gets neither success nor
    // payload. The intent stays, because removing it would let a retry apply the change again.
    EXPECT_EQ( response.error().message(),
               "the change was applied but could not be recorded; retry to confirm it" );
    EXPECT_FALSE( response.has_payload() );
    EXPECT_TRUE( fs::exists( intentPath() ) );
    EXPECT_FALSE( fs::exists( resultPath() ) );

    // No recovery hook is given, so an intent without a result ends in a conflict. The unchanged
    // count below shows that the handler was not run again.
    EXPECT_ZVR_CODE( execute( handler ), CONFLICT ) << "the repeat goes to reconciliation";
    EXPECT_EQ( handler.runs, 1 );
    for( const auto& entry : fs::directory_iterator( folder() ) )
        EXPECT_EQ( entry.path().filename().string().find( ".ostrel-zvr-" ), std::string::npos )
                << "no temporary file is left: " << entry.path();
}

TEST_F( JournalTest, UnreadableRecordsAnswer19 )
{
    struct CASE
    {
        const char* name;
        const char* suffix;
        std::string bytes;
    };
    // A header takes 21 bytes. The third case has 15, and the fourth has 25, of which 4 are
    // payload although 13 are announced. In the last case the record itself is well formed, but in
    // three ff bytes the first protobuf number never ends, so the reply cannot be parsed.
    const CASE cases[] = {
        { "wrong magic", ".intent",
          "ZVRJ2" + recordBytes( nowSeconds(), PAYLOAD, "" ).substr( 5 ) },
        { "shorter than the magic", ".result", "ZVR" },
        { "no room for the lengths", ".intent", "ZVRJ1" + std::string( 10, '\0' ) },
        { "payload cut short", ".result",
          recordBytes( nowSeconds(), PAYLOAD, "" ).substr( 0, 25 ) },
        { "stored reply is no response", ".result",
          recordBytes( nowSeconds(), PAYLOAD, "\xff\xff\xff" ) },
    };
    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        TEMP_DIR              dir;
        ZVR_IDEMPOTENCY_STORE store( dir.Path() );
        // One file is placed at a time, so a damaged intent and a damaged result must each be
        // noticed without the other.
        WriteFile( dir / ( recordName( KEY ) + c.suffix ), c.bytes );
        HANDLER     handler;
        ZvrResponse response = freshResponse();
        store.Execute( KEY, PAYLOAD, response, handler.Run( response ), {} );
        EXPECT_ZVR_CODE( response, INTERNAL_ERROR );
        EXPECT_EQ( response.error().message(), "the idempotency record is unreadable" );
        // An unreadable record may belong to a request that was applied. The store therefore
        // answers with an error, where treating the record as absent could run the request twice.
        EXPECT_EQ( handler.runs, 0 );
    }
}

TEST_F( JournalTest, ExpiredRecordsAreDroppedAndTheRequestRunsAfresh )
{
    struct CASE
    {
        const char* name;
        bool        withResult;
    };
    for( const CASE c : { CASE{ "expired intent", false }, CASE{ "expired result", true } } )
    {
        SCOPED_TRACE( c.name );
        TEMP_DIR              dir;
        // The constructor's sweep would remove expired records by itself. Placing them afterwards
        // makes Execute the one that has to notice their age.
        ZVR_IDEMPOTENCY_STORE store( dir.Path() ); // swept before the records exist
        const uint64_t        old = nowSeconds() - WEEK - 60;
        // Other bytes under the same id: refused while the records live.
        WriteFile( dir / ( recordName( KEY ) + ".intent" ),
                   recordBytes( old, "older request", "" ) );
        if( c.withResult )
            WriteFile( dir / ( recordName( KEY ) + ".result" ),
                       recordBytes( old, "older request", storedReply( ws::OK, "old" ) ) );

        HANDLER     handler;
        ZvrResponse response = freshResponse();
        store.Execute( KEY, PAYLOAD, response, handler.Run( response ), {} );
        EXPECT_ZVR_OK( response );
        EXPECT_EQ( handler.runs, 1 );
        // The new result carries a new time. Keeping the first attempt's time, as a recovery does,
        // would make it expired from the start.
        EXPECT_GT( timeOfRecord( ReadFile( dir / ( recordName( KEY ) + ".result" ) ) ), old );
    }

    // Within the week the records stand.
    TEMP_DIR              dir;
    ZVR_IDEMPOTENCY_STORE store( dir.Path() );
    // An hour short of the week, which leaves room for a slow run. A result without an intent is
    // enough for a replay.
    WriteFile( dir / ( recordName( KEY ) + ".result" ),
               recordBytes( nowSeconds() - WEEK + 3600, PAYLOAD, storedReply( ws::OK, "kept" ) ) );
    HANDLER     handler;
    ZvrResponse response = freshResponse();
    store.Execute( KEY, PAYLOAD, response, handler.Run( response ), {} );
    EXPECT_EQ( payloadText( response ), "kept" );
    EXPECT_EQ( handler.runs, 0 );
}

TEST_F( JournalTest, SweepRemovesWhatIsStaleAndKeepsTheRest )
{
    const fs::path dir = folder();
    // The folder is made by hand because the files must be there before the store exists: the
    // sweep under test happens in its constructor.
    fs::create_directories( dir );
    const auto     old = std::chrono::seconds( WEEK + 3600 );
    const uint64_t now = nowSeconds();

    struct ENTRY
    {
        std::string name;
        std::string bytes;
        bool        oldFile;
        bool        kept;
    };
    const std::string        expired = recordBytes( now - WEEK - 60, PAYLOAD, "" );
    const std::string        fresh = recordBytes( now, PAYLOAD, "" );
    // A readable record goes by its stored time; one with garbage inside has none and goes by the
    // file's age, like leftover temporary files and unknown names. The names in capitals are not
    // record names, so their expired contents do not count. Lock files stay however old they are:
    // if one were removed while held, another process could lock a new file of the same name.
    const std::vector<ENTRY> entries = {
        { recordName( "k1" ) + ".intent", expired, false, false }, // judged by its stored time
        { recordName( "k2" ) + ".result", fresh, true, true },     // and not by the file's age
        { recordName( "k3" ) + ".intent", "garbage", true, false },
        { recordName( "k4" ) + ".intent", "garbage", false, true },
        { "stripe-5.lock", "", true, true },
        { ".lock", "", true, true },
        { ".ostrel-zvr-123.tmp", "partial", true, false },
        { ".ostrel-zvr-456.tmp", "partial", false, true },
        { "E16801510DB89EFD8B7EBB2D468F71E6.intent", expired, false, true },
        { "E16801510DB89EFD8B7EBB2D468F71E6.result", expired, true, false },
        { "notes.txt", "x", true, false },
    };
    for( const ENTRY& e : entries )
    {
        WriteFile( dir / e.name, e.bytes );
        // Comes after the write, which sets the modification time to now.
        if( e.oldFile )
            setAge( dir / e.name, old );
    }
    // The folder is as old as the stale files and has to stay all the same.
    fs::create_directories( dir / "folder" );
    setAge( dir / "folder", old );

    ZVR_IDEMPOTENCY_STORE store( dir );
    ASSERT_TRUE( store.Usable() );
    for( const ENTRY& e : entries )
        EXPECT_EQ( fs::exists( dir / e.name ), e.kept ) << e.name;
    EXPECT_TRUE( fs::exists( dir / "folder" ) );
}

TEST_F( JournalTest, SweepSkipsRecordsWhoseStripeIsBusy )
{
    const fs::path dir = folder();
    fs::create_directories( dir );
    const std::string busyKey = "busy-key", freeKey = "free-key";
    // On a common stripe the lock taken below would protect both records, and the second
    // expectation could not hold.
    ASSERT_NE( ZvrJournalStripe( busyKey ), ZvrJournalStripe( freeKey ) );
    const std::string expired = recordBytes( nowSeconds() - WEEK - 60, PAYLOAD, "" );
    WriteFile( dir / ( recordName( busyKey ) + ".intent" ), expired );
    WriteFile( dir / ( recordName( freeKey ) + ".intent" ), expired );

    // Stands in for a request that is running on this stripe. It has to be taken before the store
    // is built, and it works within one process because each lock object excludes the others.
    ZVR_FILE_LOCK running(
            dir / ( "stripe-" + std::to_string( ZvrJournalStripe( busyKey ) ) + ".lock" ), true );
    ASSERT_TRUE( running.Locked() );
    // The sweep must skip a busy stripe and not wait for it. This same thread holds the lock, so a
    // waiting sweep would hang here for ever.
    ZVR_IDEMPOTENCY_STORE store( dir );
    EXPECT_TRUE( fs::exists( dir / ( recordName( busyKey ) + ".intent" ) ) );
    EXPECT_FALSE( fs::exists( dir / ( recordName( freeKey ) + ".intent" ) ) );
}

TEST_F( JournalTest, UnusableFolderAndStripeLock )
{
    WriteFile( m_dir / "a-file", "" );
    EXPECT_FALSE( ZVR_IDEMPOTENCY_STORE( m_dir / "a-file" ).Usable() );
    // Nothing can be created below a regular file, so this fails while making the folder, whereas
    // the path above exists but is no folder.
    EXPECT_FALSE( ZVR_IDEMPOTENCY_STORE( m_dir / "a-file" / "below" ).Usable() );

    ASSERT_TRUE( store().Usable() );
    // A folder in the lock file's place cannot be opened as a lock. The store itself stays usable;
    // requests on this stripe are refused before the handler runs, as they could not be kept apart
    // from a repeat.
    fs::create_directories( folder()
                            / ( "stripe-" + std::to_string( ZvrJournalStripe( KEY ) ) + ".lock" ) );
    HANDLER     handler;
    ZvrResponse response = execute( handler );
    EXPECT_ZVR_CODE( response, INTERNAL_ERROR );
    EXPECT_EQ( response.error().message(), "Cannot lock the idempotency store" );
    EXPECT_EQ( handler.runs, 0 );
}

TEST_F( JournalTest, RepeatOfARunningRequestWaitsAndThenReplays )
{
    HANDLER           handler;
    std::atomic<bool> release{ false }, started{ false };
    ZvrResponse       first = freshResponse();
    std::thread       runner( [&] {
        store().Execute( KEY, PAYLOAD, first,
                               [&]( const std::string& state ) {
                             started = true;
                             // The handler runs with the stripe locked, so holding it here keeps
                             // the repeat waiting for as long as the test wants.
                             while( !release )
                                 std::this_thread::sleep_for( 1ms );
                             handler.Run( first )( state );
                         },
                               {} );
    } );
    // Besides proving that the first request has its stripe, this ensures that store() has
    // finished building the store before a second thread calls it; the creation on first use has
    // no lock of its own.
    ASSERT_TRUE( WaitUntil( [&] { return started.load(); } ) );

    std::atomic<bool> repeatDone{ false };
    ZvrResponse       repeat = freshResponse( "req-2" );
    std::thread       repeater( [&] {
        store().Execute( KEY, PAYLOAD, repeat, handler.Run( repeat ), {} );
        repeatDone = true;
    } );
    std::this_thread::sleep_for( 100ms );
    EXPECT_FALSE( repeatDone ) << "the repeat waits for the stripe";

    release = true;
    runner.join();
    repeater.join();
    // The plain counter may be read here because both threads are joined. The repeat finds the
    // result that the first request wrote before it let go of the stripe.
    EXPECT_EQ( handler.runs, 1 );
    EXPECT_EQ( payloadText( repeat ), "run 1" );
}

TEST_F( JournalTest, StripeLockExcludesAnotherProcess )
{
    // Creates the folder, which the child needs for the lock file it opens there.
    store();
    const fs::path ready = m_dir / "ready";
    const fs::path lock =
            folder() / ( "stripe-" + std::to_string( ZvrJournalStripe( KEY ) ) + ".lock" );
    CHILD_PROCESS holder( { HelperPath(), "flock", lock.string(), ready.string() }, {}, true );
    ASSERT_TRUE( WaitUntil( [&] { return fs::exists( ready ); } ) ) << holder.Stderr();

    HANDLER           handler;
    std::atomic<bool> done{ false };
    std::thread       request( [&] {
        execute( handler );
        done = true;
    } );
    std::this_thread::sleep_for( 100ms );
    EXPECT_FALSE( done );
    // The child ends and its lock goes with it. The request waiting on the stripe then runs as a
    // first attempt, since the child wrote no record.
    holder.CloseStdin();
    request.join();
    EXPECT_EQ( handler.runs, 1 );
}

// The first half of the killed-process test, run in a child copy of this
// program: starts a journaled request whose handler leaves its mark and then
// hangs until the parent kills the process.
TEST( JournalChild, DISABLED_RunsUntilKilled )
{
    // The DISABLED_ prefix keeps this out of ordinary runs; the parent test starts it by filter
    // and flag. Started by hand without the variable, it fails here.
    const char* folder = std::getenv( CHILD_FOLDER_VARIABLE );
    ASSERT_NE( folder, nullptr );
    ZVR_IDEMPOTENCY_STORE store( folder );
    ZvrResponse           response = freshResponse();
    HOOKS                 hooks;
    hooks.snapshot = []( std::string& state, ZvrResponse& ) {
        state = "before";
        return true;
    };
    hooks.recover = []( const std::string&, ZvrResponse& ) { return ZVR_RECOVERY_NOT_APPLIED; };
    store.Execute(
            KEY, PAYLOAD, response,
            [&]( const std::string& ) {
                // The mark stands for the applied change. The handler starts after the intent is
                // on disk, so a parent that sees the mark knows that the intent is there too.
                WriteFile( fs::path( folder ).parent_path() / "applied", "once" );
                // pause() returns after a signal has been handled, hence the loop. The handler
                // must not return, because the store would then record a result.
                for( ;; )
                    ::pause();
            },
            hooks );
}

fs::path thisProgram()
{
    // On Linux this link leads to the running program's file, whatever its first argument or the
    // current folder is.
    return fs::read_symlink( "/proc/self/exe" );
}

TEST_F( JournalTest, RequestCutOffByAKilledProcessGoesToRecoveryAfterRestart )
{
    const fs::path applied = folder().parent_path() / "applied";
    // The killed child cannot clean up its own temporary root: keep it in ours.
    const fs::path childTemp = m_dir / "child-tmp";
    fs::create_directories( childTemp );
    {
        // The parent does not call store() until the child is dead. Its own store is therefore
        // built over the leftover folder, just as in a restarted process.
        CHILD_PROCESS child( { thisProgram().string(), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=JournalChild.DISABLED_RunsUntilKilled" },
                             { { CHILD_FOLDER_VARIABLE, folder().string() },
                               { "TMPDIR", childTemp.string() } } );
        ASSERT_TRUE( WaitUntil( [&] { return fs::exists( applied ); } ) )
                << child.Stdout() << child.Stderr();
        // SIGKILL cannot be caught, so no destructor or other clean-up runs in the child and the
        // journal stays exactly as it was in the middle of the handler.
        child.Signal( SIGKILL );
        // -1 means that the child did not exit by itself; TermSignal() then tells which signal
        // ended it.
        ASSERT_EQ( child.Wait( 20s ), -1 );
        EXPECT_EQ( child.TermSignal(), SIGKILL );
    }
    ASSERT_TRUE( fs::exists( intentPath() ) );
    ASSERT_FALSE( fs::exists( resultPath() ) );

    // The restarted process: the repeat is handed to recovery, which finds the
    // earlier attempt's mark, and the handler does not run a second time.
    HANDLER     handler;
    std::string recoveredState;
    HOOKS       hooks;
    // It leaves the state empty, so the "before" seen by the recovery can come from nowhere but
    // the dead process's intent.
    hooks.snapshot = []( std::string&, ZvrResponse& ) { return true; };
    hooks.recover = [&]( const std::string& state, ZvrResponse& response ) {
        recoveredState = state;
        if( !fs::exists( applied ) )
            return ZVR_RECOVERY_NOT_APPLIED;
        response.mutable_error()->set_code( ws::OK );
        return ZVR_RECOVERY_APPLIED;
    };
    // The child's hold on the stripe ended with its process, otherwise this call would wait for
    // ever.
    ZvrResponse response = execute( handler, hooks );
    EXPECT_ZVR_OK( response );
    EXPECT_EQ( recoveredState, "before" );
    EXPECT_EQ( handler.runs, 0 );
    // The recovered outcome is written as a result, which is what the repeat below is answered
    // from.
    EXPECT_TRUE( fs::exists( resultPath() ) );

    EXPECT_ZVR_OK( execute( handler, hooks ) );
    EXPECT_EQ( handler.runs, 0 ) << "later repeats replay the recorded outcome";
}

} // namespace
