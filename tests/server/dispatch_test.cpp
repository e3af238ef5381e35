// The server's road of a request, in process: registry, dispatch, gate,
// cancellation flags and the worker's size limit.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"
#include "tools/zvr-client/zvr_client.h"

using namespace ostrel_test;
using namespace std::chrono_literals;
namespace zvr = veapi::zvr;
using veapi::workspace::WorkspaceError;

namespace
{

// PackFrom writes both the type URL, "type.googleapis.com/" plus the message's full name, and the
// serialized bytes. The empty default token passes only while the server has no token, so a test
// that calls setToken must hand one in.
zvr::ZvrRequest envelope( const google::protobuf::Message& m, const std::string& id = "id-1",
                          const std::string& token = {} )
{
    zvr::ZvrRequest r;
    r.set_request_id( id );
    r.set_channel_token( token );
    r.mutable_payload()->PackFrom( m );
    return r;
}

// The workspace id is the one field callers vary. Tests use it to pass a value to the handler: a
// name to echo, a scope, or, in the size test, a decimal length.
zvr::Hello helloFor( const std::string& workspaceId )
{
    zvr::Hello h;
    h.mutable_protocol_version()->set_major( 1 );
    h.mutable_workspace()->set_workspace_id( workspaceId );
    return h;
}

// Calls handle() directly, with no listen() and no socket, so a test can look at what a handler
// captured as soon as serve() returns. GoogleTest builds a fresh fixture per test, so handlers,
// token and descriptor do not carry over.
class DISPATCH : public ::testing::Test
{
protected:
    zvr::ZvrResponse serve( const zvr::ZvrRequest& request )
    {
        zvr::ZvrResponse reply;
        server.handle( request, reply );
        return reply;
    }

    ZVR_BACKEND_SERVER server;
};

TEST_F( DISPATCH, TypedHandlerGetsItsRequestAndItsReplyIsPackedOnSuccess )
{
    server.RegisterHandler<zvr::Hello, zvr::HelloReply>(
            []( const zvr::Hello& h, zvr::HelloReply& reply ) {
                reply.mutable_backend_info()->set_name( "for " + h.workspace().workspace_id() );
                return ZvrOk();
            } );
    zvr::ZvrResponse r = serve( envelope( helloFor( "w7" ), "abc" ) );
    EXPECT_EQ( r.request_id(), "abc" );
    ASSERT_ZVR_OK( r );
    // The message field must be unset, not merely empty: has_message() tells the two apart.
    EXPECT_FALSE( r.error().has_message() );
    auto reply = ZvrReplyOf<zvr::HelloReply>( r );
    ASSERT_TRUE( reply );
    EXPECT_EQ( reply->backend_info().name(), "for w7" );
}

TEST_F( DISPATCH, FailureCarriesTheErrorAndNoPayload )
{
    server.RegisterHandler<zvr::Hello, zvr::HelloReply>(
            []( const zvr::Hello&, zvr::HelloReply& reply ) {
                // Filled before the failure on purpose: the has_payload() check below then proves
                // that a partly built reply is dropped, not packed.
                reply.mutable_backend_info()->set_name( "half done" );
                WorkspaceError e = ZvrError( veapi::workspace::INVALID_STATE, "not now" );
                e.set_detail( "git says no" );
                return e;
            } );
    zvr::ZvrResponse r = serve( envelope( helloFor( "w" ) ) );
    EXPECT_ZVR_CODE( r, INVALID_STATE );
    EXPECT_EQ( r.error().message(), "not now" );
    EXPECT_EQ( r.error().detail(), "git says no" );
    EXPECT_FALSE( r.has_payload() );
}

TEST_F( DISPATCH, PayloadThatDoesNotParseIsRefusedBeforeTheHandler )
{
    bool called = false;
    server.RegisterHandler<zvr::Hello, zvr::HelloReply>(
            [&]( const zvr::Hello&, zvr::HelloReply& ) {
                called = true;
                return ZvrOk();
            } );
    zvr::ZvrRequest r = envelope( helloFor( "w" ) );
    // Only the bytes are spoilt. The type URL stays, so the Hello handler is still found and the
    // failure comes from parsing: each 0xff byte announces another one, so the first field tag
    // never ends.
    r.mutable_payload()->set_value( "\xff\xff\xff\xff" );
    zvr::ZvrResponse reply = serve( r );
    EXPECT_FALSE( called );
    EXPECT_ZVR_CODE( reply, PROTOCOL_ERROR );
    EXPECT_EQ( reply.error().message(), "Malformed request payload" );
}

TEST_F( DISPATCH, ThrowingHandlerAnswers19WithoutPayload )
{
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    server.RegisterHandler<zvr::Hello, zvr::HelloReply>(
            []( const zvr::Hello&, zvr::HelloReply& reply ) -> WorkspaceError {
                reply.mutable_backend_info()->set_name( "partial" );
                throw std::runtime_error( "boom" );
            } );
    // With a token set, the test can show that the exception path still fills in the request id
    // and the channel token.
    server.setToken( "tok" );
    zvr::ZvrResponse r = serve( envelope( helloFor( "w" ), "x1", "tok" ) );
    EXPECT_ZVR_CODE( r, INTERNAL_ERROR );
    // The text is fixed: the exception's own "boom" does not become the message.
    EXPECT_EQ( r.error().message(), "Handler raised an exception" );
    EXPECT_EQ( r.request_id(), "x1" );
    EXPECT_EQ( r.channel_token(), "tok" );
    EXPECT_FALSE( r.has_payload() );
}

TEST_F( DISPATCH, LaterRegistrationReplacesTheEarlierOne )
{
    // Both handlers fail with the same code, so only the message tells which of them ran.
    server.RegisterHandler<zvr::PingRequest, zvr::PingReply>(
            []( const zvr::PingRequest&, zvr::PingReply& ) {
                return ZvrError( veapi::workspace::INVALID_STATE, "first" );
            } );
    server.RegisterHandler<zvr::PingRequest, zvr::PingReply>(
            []( const zvr::PingRequest&, zvr::PingReply& ) {
                return ZvrError( veapi::workspace::INVALID_STATE, "second" );
            } );
    EXPECT_EQ( serve( envelope( zvr::PingRequest{} ) ).error().message(), "second" );
}

TEST_F( DISPATCH, TypeIsTheTextAfterTheLastSlashOrTheWholeUrl )
{
    server.RegisterHandler<zvr::PingRequest, zvr::PingReply>(
            []( const zvr::PingRequest&, zvr::PingReply& ) { return ZvrOk(); } );
    struct CASE
    {
        std::string                 url;
        veapi::workspace::ErrorCode code;
    };
    // The first two URLs both yield "veapi.zvr.PingRequest", the second because the cut is at the
    // last slash and not the first. The empty URL and the one ending in a slash yield an empty
    // name, and the last differs in letter case, so these three find no handler.
    for( const CASE& c :
         { CASE{ "type.googleapis.com/veapi.zvr.PingRequest", veapi::workspace::OK },
           CASE{ "x/y/veapi.zvr.PingRequest", veapi::workspace::OK },
           // Found whole, but protobuf reads no type out of a URL without "/".
           CASE{ "veapi.zvr.PingRequest", veapi::workspace::PROTOCOL_ERROR },
           CASE{ "", veapi::workspace::NOT_SUPPORTED },
           CASE{ "type.googleapis.com/", veapi::workspace::NOT_SUPPORTED },
           CASE{ "type.googleapis.com/veapi.zvr.pingrequest", veapi::workspace::NOT_SUPPORTED } } )
    {
        zvr::ZvrRequest r;
        // The value stays empty, and zero bytes are a valid encoding of a message with no fields
        // set. A case that fails therefore fails on its URL, not on its content.
        r.mutable_payload()->set_type_url( c.url );
        EXPECT_ZVR_CODE_IS( serve( r ), c.code ) << c.url;
    }
}

TEST_F( DISPATCH, GateSeesRegisteredTypesOnlyAndItsRefusalStands )
{
    std::vector<std::string> seen;
    server.RegisterHandler<zvr::PingRequest, zvr::PingReply>(
            []( const zvr::PingRequest&, zvr::PingReply& ) { return ZvrOk(); } );
    // The gate is asked after the handler lookup and before the handler. A returned error becomes
    // the reply, so the handler's OK is not seen here.
    server.SetRequestGate( [&]( const std::string& type,
                                const zvr::ZvrRequest& ) -> std::optional<WorkspaceError> {
        seen.push_back( type );
        return ZvrError( veapi::workspace::BUSY, "busy gate" );
    } );
    zvr::ZvrResponse r = serve( envelope( zvr::PingRequest{} ) );
    EXPECT_ZVR_CODE( r, BUSY );
    EXPECT_EQ( r.error().message(), "busy gate" );
    serve( envelope( zvr::ByeRequest{} ) ); // no handler: never reaches the gate
    // Comparing the whole list catches an entry for ByeRequest as well as a gate that is handed
    // the full URL instead of the bare type name.
    EXPECT_EQ( seen, std::vector<std::string>{ "veapi.zvr.PingRequest" } );
}

TEST_F( DISPATCH, TokenIsComparedWholeAndRepliesCarryTheServersToken )
{
    server.RegisterHandler<zvr::PingRequest, zvr::PingReply>(
            []( const zvr::PingRequest&, zvr::PingReply& ) { return ZvrOk(); } );
    // No server token: anything passes and replies carry none.
    zvr::ZvrResponse open = serve( envelope( zvr::PingRequest{}, "a", "whatever" ) );
    EXPECT_ZVR_OK( open );
    EXPECT_TRUE( open.channel_token().empty() );

    server.setToken( "tok" );
    EXPECT_EQ( serve( envelope( zvr::PingRequest{}, "a", "tok" ) ).channel_token(), "tok" );
    // Each wrong token differs from "tok" in one way: empty, too short, a trailing space, letter
    // case, a zero byte at the end. The last needs the explicit length 4, as the string would
    // otherwise end at the zero and equal "tok".
    for( const std::string& bad :
         std::vector<std::string>{ "", "to", "tok ", "TOK", std::string( "tok\0", 4 ) } )
    {
        zvr::ZvrResponse r = serve( envelope( zvr::PingRequest{}, "a", bad ) );
        EXPECT_EQ( r.error().message(), "Channel token mismatch" );
        // A refused caller gets no token back, so the reply does not disclose the one it failed to
        // present.
        EXPECT_TRUE( r.channel_token().empty() );
    }
}

TEST( TOKENS, EqualOnlyWhenEveryByteAndTheLengthAgree )
{
    EXPECT_TRUE( ZvrTokensEqual( "", "" ) );
    EXPECT_TRUE( ZvrTokensEqual( "abc", "abc" ) );
    EXPECT_FALSE( ZvrTokensEqual( "abc", "abd" ) );
    EXPECT_FALSE( ZvrTokensEqual( "abc", "ab" ) );
    EXPECT_FALSE( ZvrTokensEqual( "", "a" ) );
    // Two bytes against one: a comparison that stops at the zero byte would wrongly call these
    // equal.
    EXPECT_FALSE( ZvrTokensEqual( std::string( "a\0", 2 ), "a" ) );
}

TEST_F( DISPATCH, HelloFirstAppliesOnceAJournalRootIsSet )
{
    TEMP_DIR dir;
    // With a root set, a session must be opened by a successful Hello before GetCapabilities is
    // answered. PingRequest stays available without one, as the calls below show.
    server.setIdempotencyRoot( dir.Path() );
    ZVR_BACKEND_DESCRIPTOR d;
    // Turns the Hello into the string that identifies the session's journal. Without this function
    // a Hello fails once a root is set.
    d.idempotencyScope = []( const zvr::Hello& h ) {
        return "scope:" + h.workspace().workspace_id();
    };
    d.capabilities.add_groups( veapi::workspace::CAPABILITY_GROUP_VERSIONED_FILES );
    server.SetDescriptor( d );
    // The built-ins can be registered before or after the descriptor is set; the next test does it
    // the other way round.
    server.registerBuiltins();

    EXPECT_EQ( serve( envelope( zvr::GetCapabilitiesRequest{} ) ).error().message(),
               "Hello first" );
    EXPECT_ZVR_OK( serve( envelope( zvr::PingRequest{} ) ) );
    EXPECT_ZVR_OK( serve( envelope( helloFor( "w1" ) ) ) );
    EXPECT_ZVR_OK( serve( envelope( zvr::GetCapabilitiesRequest{} ) ) );
    EXPECT_EQ( server.SessionHello().workspace().workspace_id(), "w1" );
    // The journal folder is named by the scope's hash.
    EXPECT_TRUE( fs::is_directory( dir.Path() ) );
    // A default-constructed iterator is the end, so the distance counts the entries. One entry
    // means that the single accepted Hello made a single folder.
    EXPECT_EQ( std::distance( fs::directory_iterator( dir.Path() ), fs::directory_iterator{} ), 1 );
}

TEST_F( DISPATCH, SessionWithoutScopeOrJournalStaysUnbound )
{
    TEMP_DIR dir;
    server.registerBuiltins();

    server.setIdempotencyRoot( dir.Path() );
    server.SetDescriptor( ZVR_BACKEND_DESCRIPTOR{} ); // no scope function
    zvr::ZvrResponse noScope = serve( envelope( helloFor( "w1" ) ) );
    EXPECT_ZVR_CODE( noScope, INTERNAL_ERROR );
    EXPECT_EQ( noScope.error().message(), "The workspace has no idempotency scope" );

    // A journal root that is a file cannot hold session folders.
    WriteFile( dir / "file", "x" );
    server.setIdempotencyRoot( dir / "file" );
    // This time a scope is supplied, so the Hello gets past the scope check and fails at opening
    // the journal.
    ZVR_BACKEND_DESCRIPTOR d;
    d.idempotencyScope = []( const zvr::Hello& ) { return std::string( "s" ); };
    server.SetDescriptor( d );
    zvr::ZvrResponse noJournal = serve( envelope( helloFor( "w1" ) ) );
    EXPECT_ZVR_CODE( noJournal, INTERNAL_ERROR );
    EXPECT_EQ( noJournal.error().message(), "The idempotency journal cannot be opened" );
    // A failed Hello must not count as a session: later requests are still told to say Hello
    // first.
    EXPECT_EQ( serve( envelope( zvr::GetCapabilitiesRequest{} ) ).error().message(),
               "Hello first" );

    // The earlier failures are not final. Once the root is usable, the same Hello succeeds on the
    // same server.
    server.setIdempotencyRoot( dir / "journals" );
    EXPECT_ZVR_OK( serve( envelope( helloFor( "w1" ) ) ) );
}

// Over real sockets: the worker's limits, shared cancellation flags and close.
class SERVING : public ::testing::Test
{
protected:
    void SetUp() override { address = "ipc://" + ( dir / "ctl.ipc" ).string(); }

    // ASSERT_TRUE returns from the function it stands in, so a failure here marks the test as
    // failed but leaves only listen().
    void listen() { ASSERT_TRUE( server.listen( address, 4 ) ); }

    // Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value.
    // Tests that need calls in flight together take one client for each.
    std::unique_ptr<ZVR_CLIENT> client()
    {
        auto c = std::make_unique<ZVR_CLIENT>();
        EXPECT_TRUE( c->Connect( address ) );
        return c;
    }

    // Members are destroyed in reverse order, so the server goes before the folder that holds its
    // socket.
    TEMP_DIR           dir;
    std::string        address;
    ZVR_BACKEND_SERVER server;
};

TEST_F( SERVING, RepliesUpTo16MiBAreSentAndLargerOnesAnswer16 )
{
    constexpr size_t LIMIT = 16777216;
    // The description length that makes the whole reply exactly LIMIT bytes.
    auto replyFor = []( size_t n ) {
        zvr::HelloReply reply;
        reply.mutable_backend_info()->set_description( std::string( n, 'x' ) );
        zvr::ZvrResponse r;
        r.set_request_id( "big" );
        *r.mutable_error() = ZvrOk();
        r.mutable_payload()->PackFrom( reply );
        return r.ByteSizeLong();
    };
    // The loops walk up or down from this guess, whichever side of the limit it falls on. Near 16
    // MiB each length prefix takes four bytes, so one more character adds exactly one byte and the
    // limit can be hit precisely.
    size_t n = LIMIT - 64;
    while( replyFor( n ) < LIMIT )
        ++n;
    while( replyFor( n ) > LIMIT )
        --n;
    ASSERT_EQ( replyFor( n ), LIMIT );

    server.RegisterHandler<zvr::Hello, zvr::HelloReply>(
            []( const zvr::Hello& h, zvr::HelloReply& reply ) {
                reply.mutable_backend_info()->set_description(
                        std::string( std::stoul( h.workspace().workspace_id() ), 'x' ) );
                return ZvrOk();
            } );
    listen();
    auto c = client();

    // The id must be "big" as in replyFor, since its length is part of the measured size.
    auto exact = c->Call( helloFor( std::to_string( n ) ), "big" );
    ASSERT_TRUE( exact );
    EXPECT_ZVR_OK( exact->error() );
    EXPECT_EQ( exact->ByteSizeLong(), LIMIT );

    // One more character makes the reply LIMIT + 1 bytes. It is replaced by a small error that
    // keeps the request id, so the caller gets an answer and does not wait for its timeout.
    auto over = c->Call( helloFor( std::to_string( n + 1 ) ), "big" );
    ASSERT_TRUE( over );
    EXPECT_ZVR_CODE( over->error(), INVALID_ARGUMENT );
    EXPECT_EQ( over->error().message(), "Reply exceeds the message size limit" );
    EXPECT_EQ( over->request_id(), "big" );
    EXPECT_FALSE( over->has_payload() );
}

TEST_F( SERVING, WorkerGoesOnServingAfterAHandlerThrows )
{
    // Throws an int, which a catch for std::exception alone would let through.
    server.RegisterHandler<zvr::PingRequest, zvr::PingReply>(
            []( const zvr::PingRequest&, zvr::PingReply& ) -> WorkspaceError { throw 42; } );
    server.RegisterHandler<zvr::ByeRequest, zvr::ByeReply>(
            []( const zvr::ByeRequest&, zvr::ByeReply& ) { return ZvrOk(); } );
    listen();
    auto c = client();
    // More throws than there are workers.
    for( int i = 0; i < 8; ++i )
        EXPECT_ZVR_CODE( c->Call( zvr::PingRequest{} )->error(), INTERNAL_ERROR );
    EXPECT_ZVR_OK( c->Call( zvr::ByeRequest{} )->error() );
}

// A handler that waits until its request is cancelled, recording its flag.
struct WAITING_HANDLER
{
    std::mutex               mutex;
    // Addresses are kept for comparison only. They must not be dereferenced, as the flag may be
    // gone once its requests end.
    std::vector<const void*> flags;
    std::atomic<int>         started{ 0 };

    void install( ZVR_BACKEND_SERVER& server )
    {
        // The handler holds a pointer to this object, so the object must outlive every call to the
        // handler.
        server.RegisterHandler<zvr::PingRequest, zvr::PingReply>( [this]( const zvr::PingRequest&,
                                                                          zvr::PingReply& ) {
            {
                // The lock ends with this inner block. Held through the wait below, it would stop
                // a second request from recording its flag, and started would never reach two.
                std::lock_guard lock( mutex );
                flags.push_back( ZvrCurrentRequestCancelToken().get() );
            }
            // Counted after the flag is stored, so a test that sees a count of two knows that both
            // flags are in the vector.
            ++started;
            // The limit keeps a lost cancellation from hanging the worker for good. It then
            // answers OK, which fails a test that expects CANCELLED.
            const bool cancelled = WaitUntil( [] { return ZvrCurrentRequestCancelled(); }, 30s );
            return cancelled ? ZvrError( veapi::workspace::CANCELLED, "Cancelled" ) : ZvrOk();
        } );
    }
};

TEST_F( SERVING, RequestsWithOneIdShareOneFlagThatCancelRaises )
{
    WAITING_HANDLER waiting;
    server.registerBuiltins(); // CancelRequestRequest
    waiting.install( server ); // replaces the built-in PingRequest
    listen();

    auto a = client();
    auto b = client();
    auto ra =
            std::async( std::launch::async, [&] { return a->Call( zvr::PingRequest{}, "same" ); } );
    auto rb =
            std::async( std::launch::async, [&] { return b->Call( zvr::PingRequest{}, "same" ); } );
    // Both handlers must be running before the cancel is sent; otherwise one request might start
    // only after the flag was raised and forgotten.
    ASSERT_TRUE( WaitUntil( [&] { return waiting.started.load() == 2; } ) );

    zvr::CancelRequestRequest cancel;
    cancel.set_request_id( "same" );
    auto c = client();
    // The cancel travels under an id of its own, so it does not join the requests it is meant to
    // stop.
    EXPECT_ZVR_OK( c->Call( cancel, "other" )->error() );

    // Both replies are awaited before flags is read without its mutex: by then neither handler can
    // still be writing to it.
    EXPECT_ZVR_CODE( ra.get()->error(), CANCELLED );
    EXPECT_ZVR_CODE( rb.get()->error(), CANCELLED );
    ASSERT_EQ( waiting.flags.size(), 2u );
    EXPECT_EQ( waiting.flags[0], waiting.flags[1] );

    // Once both ended the id is forgotten: a new request starts clear.
    server.RegisterHandler<zvr::GetPendingChangeRequest, zvr::GetPendingChangeReply>(
            []( const zvr::GetPendingChangeRequest&, zvr::GetPendingChangeReply& ) {
                return ZvrCurrentRequestCancelled()
                               ? ZvrError( veapi::workspace::CANCELLED, "Cancelled" )
                               : ZvrOk();
            } );
    EXPECT_ZVR_OK( c->Call( zvr::GetPendingChangeRequest{}, "same" )->error() );
}

TEST_F( SERVING, CloseRaisesTheFlagOfEveryRequestInFlight )
{
    WAITING_HANDLER waiting;
    waiting.install( server );
    listen();
    std::vector<std::unique_ptr<ZVR_CLIENT>>                  clients;
    std::vector<std::future<std::optional<zvr::ZvrResponse>>> calls;
    for( int i = 0; i < 3; ++i )
    {
        clients.push_back( client() );
        // Bounds the calls that may get no reply once the server has closed, so the waits at the
        // end of the test finish.
        clients.back()->SetTimeout( 3s );
        // The vector grows while earlier calls run: each call holds its own client.
        ZVR_CLIENT* c = clients.back().get();
        calls.push_back( std::async( std::launch::async, [c, i] {
            return c->Call( zvr::PingRequest{}, "r" + std::to_string( i ) );
        } ) );
    }
    ASSERT_TRUE( WaitUntil( [&] { return waiting.started.load() == 3; } ) );
    auto closing = std::async( std::launch::async, [&] { server.close(); } );
    // close() joins the workers, which only return once their handlers saw the flag.
    EXPECT_EQ( closing.wait_for( 20s ), std::future_status::ready );
    EXPECT_FALSE( server.IsRunning() );
    // Only the end of each call matters. Whether its reply got out before the close is left open.
    for( auto& f : calls )
        f.wait();
}

} // namespace
