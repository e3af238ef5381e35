// The push-outcome store on its own: the file it writes and shares with
// other processes, what it reads back, credentials generations, and what
// happens when the file cannot be written.

#include <chrono>

#include "plugins/zvr/git/remote/zvr_push_outcomes.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/server/zvr_options.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/zvr_git_fixture.h"

using namespace std::chrono_literals;

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;

// Shared source of most records. Its second byte, 'i' (0x69), is below 0xc3, so in byte order its
// key comes before the one that starts with "g\xc3\xa9o".
const std::string SOURCE = "git://127.0.0.1:9418/lib";
const std::string USER = "ada@example.org";

class PUSH_OUTCOMES : public ::testing::Test
{
protected:
    // Where the workspace backend keeps its outcomes.
    static fs::path BackendDataDir() { return ZvrDataDir( ZVR_GIT_BACKEND::BACKEND_ID ); }

    // The data folder does not exist when a test starts. A test that writes this file itself must
    // create the parent first; otherwise the store's first Record has to make it.
    fs::path File() const { return m_dir / "data" / "push-outcomes.json"; }

    // Folds an outcome into a pair that EXPECT_EQ can compare and print. The first number is what
    // memory says: 0 for nothing known, 1 for allowed, 2 for denied. The flag is the refusal read
    // from the file.
    static std::pair<int, bool> Seen( const ZVR_PUSH_OUTCOMES::OUTCOME& aOutcome )
    {
        return { aOutcome.state, aOutcome.refusedBefore };
    }

    TEMP_DIR m_dir;
};


TEST_F( PUSH_OUTCOMES, TheFileIsCompactInByteOrderAndKeepsWhatOthersWrote )
{
    // Another process's member, and a source whose key sorts after ASCII.
    fs::create_directories( File().parent_path() );
    // The extra "note" has to survive the rewrite. It moves ahead of "state" in the expected text
    // because members come out sorted by name.
    WriteFile( File(), "{\"a\\nbob\":{\"at\":5,\"state\":\"allowed\",\"note\":\"x\"}}" );

    ZVR_PUSH_OUTCOMES store( File() );
    // The key that sorts last is recorded first, so the order in the file cannot simply be the
    // order of the calls.
    store.Record( "g\xc3\xa9o", "z", 1, ws::PERMISSION_STATE_ALLOWED );
    store.Record( SOURCE, USER, 1, ws::PERMISSION_STATE_DENIED );

    std::string text = ReadFile( File() );

    // The time of each record is its own; compare the rest of the text.
    nlohmann::json document = nlohmann::json::parse( text );
    // Indexing a non-const document with a missing key inserts null. This check therefore also
    // stops the test when the record is absent, before the conversions below would throw.
    ASSERT_TRUE( document[SOURCE + "\n" + USER]["at"].is_number_integer() );
    EXPECT_NEAR( static_cast<double>( document[SOURCE + "\n" + USER]["at"].get<int64_t>() ),
                 static_cast<double>( std::time( nullptr ) ), 60.0 );

    for( const std::string& key : { SOURCE + "\n" + USER, std::string( "g\xc3\xa9o\nz" ) } )
    {
        // If both records carry the same second, the first pass replaces whichever comes first in
        // the text and the second pass finds the other, so both still end up as T. The seeded 5
        // stays as it is.
        const std::string at =
                "\"at\":" + std::to_string( document[key]["at"].get<int64_t>() ) + ",";
        text.replace( text.find( at ), at.size(), "\"at\":T," );
    }

    EXPECT_EQ( "{\"a\\nbob\":{\"at\":5,\"note\":\"x\",\"state\":\"allowed\"},"
               "\"git://127.0.0.1:9418/lib\\nada@example.org\":{\"at\":T,\"state\":\"denied\"},"
               "\"g\xc3\xa9o\\nz\":{\"at\":T,\"state\":\"allowed\"}}",
               text );
    // The lock file stays behind after the writes, but no other file, such as a temporary one, may
    // remain.
    const std::vector<std::string> names = { "push-outcomes.json", "push-outcomes.json.lock" };
    EXPECT_EQ( names, NamesIn( File().parent_path() ) );
}


TEST_F( PUSH_OUTCOMES, MemoryAnswersForItsGenerationAndTheFileOnlyTellsOfARefusal )
{
    ZVR_PUSH_OUTCOMES store( File() );
    EXPECT_EQ( std::make_pair( 0, false ), Seen( store.Lookup( SOURCE, USER, 0 ) ) );

    store.Record( SOURCE, USER, 3, ws::PERMISSION_STATE_DENIED );
    EXPECT_EQ( std::make_pair( 2, false ), Seen( store.Lookup( SOURCE, USER, 3 ) ) );
    // Generation 4 does not match the 3 held in memory, so the state drops to 0 and the denial in
    // the file shows up as refusedBefore instead.
    EXPECT_EQ( std::make_pair( 0, true ), Seen( store.Lookup( SOURCE, USER, 4 ) ) );
    EXPECT_EQ( std::make_pair( 0, false ), Seen( store.Lookup( SOURCE, "bob", 3 ) ) );

    // Another process starting on the same file knows only the refusal.
    ZVR_PUSH_OUTCOMES restarted( File() );
    EXPECT_EQ( std::make_pair( 0, true ), Seen( restarted.Lookup( SOURCE, USER, 3 ) ) );

    store.Record( SOURCE, USER, 4, ws::PERMISSION_STATE_ALLOWED );
    EXPECT_EQ( std::make_pair( 1, false ), Seen( store.Lookup( SOURCE, USER, 4 ) ) );
    // This store was created before the second record, so a clean answer means Lookup reads the
    // file anew. An allowed state in the file is not passed on: the result is 0, not 1.
    EXPECT_EQ( std::make_pair( 0, false ), Seen( restarted.Lookup( SOURCE, USER, 3 ) ) );
}


TEST_F( PUSH_OUTCOMES, ContentThatIsNoObjectReadsAsEmptyAndTheNextRecordReplacesIt )
{
    const std::string key = SOURCE + "\n" + USER;

    // The array holds both the key and "denied", so a plain text search would take it for a
    // refusal. The others are invalid JSON, an empty file and a bare string.
    for( const std::string& content :
         { std::string( "[\"" ) + key + "\",\"denied\"]", std::string( "not json" ),
           std::string( "" ), std::string( "\"denied\"" ) } )
    {
        SCOPED_TRACE( content );
        fs::create_directories( File().parent_path() );
        WriteFile( File(), content );

        // A new store for each content, so that nothing remembered from the previous pass can
        // answer the lookup.
        ZVR_PUSH_OUTCOMES store( File() );
        EXPECT_TRUE( store.readStore().is_object() );
        EXPECT_TRUE( store.readStore().empty() );
        EXPECT_EQ( std::make_pair( 0, false ), Seen( store.Lookup( SOURCE, USER, 0 ) ) );

        store.Record( SOURCE, USER, 0, ws::PERMISSION_STATE_DENIED );
        const nlohmann::json document = nlohmann::json::parse( ReadFile( File() ) );
        ASSERT_TRUE( document.is_object() );
        EXPECT_EQ( 1u, document.size() );
        EXPECT_EQ( "denied", document[key].value( "state", "" ) );
    }
}


TEST_F( PUSH_OUTCOMES, AStateOfAnotherTypeTellsNothingAndARecordMendsIt )
{
    const std::string key = SOURCE + "\n" + USER;
    fs::create_directories( File().parent_path() );

    for( const nlohmann::json& state :
         { nlohmann::json( 2 ), nlohmann::json( true ), nlohmann::json::array( { "denied" } ),
           nlohmann::json( nullptr ) } )
    {
        SCOPED_TRACE( state.dump() );
        // Nested pairs that begin with a string become objects, giving for example
        // {"<key>":{"state":2}}. That 2 equals the number of a denied state in memory, yet it must
        // not be read as one.
        WriteFile( File(), nlohmann::json{ { key, { { "state", state } } } }.dump() );

        ZVR_PUSH_OUTCOMES store( File() );
        EXPECT_EQ( std::make_pair( 0, false ), Seen( store.Lookup( SOURCE, USER, 0 ) ) );

        store.Record( SOURCE, USER, 0, ws::PERMISSION_STATE_DENIED );
        ZVR_PUSH_OUTCOMES restarted( File() );
        EXPECT_EQ( std::make_pair( 0, true ), Seen( restarted.Lookup( SOURCE, USER, 1 ) ) );
    }
}


TEST_F( PUSH_OUTCOMES, WithoutAPathOutcomesLiveInMemoryOnly )
{
    // The braces matter: with parentheses this line would declare a function named store instead
    // of creating an object.
    ZVR_PUSH_OUTCOMES store{ fs::path() };
    store.Record( SOURCE, USER, 1, ws::PERMISSION_STATE_DENIED );

    EXPECT_EQ( std::make_pair( 2, false ), Seen( store.Lookup( SOURCE, USER, 1 ) ) );
    // With a file behind the store, a newer generation would give 0 and true here; without one,
    // the refusal is gone.
    EXPECT_EQ( std::make_pair( 0, false ), Seen( store.Lookup( SOURCE, USER, 2 ) ) );
    EXPECT_TRUE( NamesIn( m_dir.Path() ).empty() );
}


TEST_F( PUSH_OUTCOMES, AWriterThatHoldsTheLockTooLongCostsTheUpdateNotTheWait )
{
    fs::create_directories( File().parent_path() );
    WriteFile( File(), "{}" );

    const fs::path lock = fs::path( File() ).concat( ".lock" );
    const fs::path ready = m_dir / "ready";
    CHILD_PROCESS  holder( { HelperPath(), "flock", lock.string(), ready.string() }, {}, true );
    // Waits for the helper's signal before the store is used, so that Record really meets a lock
    // that is already held.
    ASSERT_TRUE( WaitUntil( [&] { return fs::exists( ready ); } ) );

    // A wait without end would keep this test from ever getting past here.
    ZVR_PUSH_OUTCOMES store( File(), 300ms );
    store.Record( SOURCE, USER, 1, ws::PERMISSION_STATE_DENIED );

    EXPECT_EQ( "{}", ReadFile( File() ) );
    EXPECT_EQ( std::make_pair( 2, false ), Seen( store.Lookup( SOURCE, USER, 1 ) ) );

    // Once the other writer is done, the next record gets through.
    holder.CloseStdin();
    ASSERT_TRUE( holder.Wait( 20s ).has_value() );
    // Same state and generation as memory already holds, so the store must not skip the write as
    // unchanged.
    store.Record( SOURCE, USER, 1, ws::PERMISSION_STATE_DENIED );
    EXPECT_EQ( std::make_pair( 0, true ),
               Seen( ZVR_PUSH_OUTCOMES( File() ).Lookup( SOURCE, USER, 1 ) ) );
}


TEST_F( PUSH_OUTCOMES, AnUpdateThatCannotBeWrittenIsDroppedAndMemoryKeepsIt )
{
    fs::create_directories( File().parent_path() );
    const std::string before = "{\"x\\ny\":{\"at\":1,\"state\":\"denied\"}}";
    WriteFile( File(), before );

    // A user id that is not UTF-8 cannot be written as JSON.
    ZVR_PUSH_OUTCOMES store( File() );
    // The byte 0xff never occurs in UTF-8, so serialising fails. The old content must survive
    // that, which rules out emptying the file before the new text is ready.
    store.Record( SOURCE, "bad\xff", 1, ws::PERMISSION_STATE_DENIED );
    EXPECT_EQ( before, ReadFile( File() ) );
    EXPECT_EQ( std::make_pair( 2, false ), Seen( store.Lookup( SOURCE, "bad\xff", 1 ) ) );

    // A data folder that cannot be made: a file stands where it should be.
    WriteFile( m_dir / "blocked", "" );
    ZVR_PUSH_OUTCOMES blocked( m_dir / "blocked" / "data" / "push-outcomes.json" );
    blocked.Record( SOURCE, USER, 1, ws::PERMISSION_STATE_ALLOWED );
    EXPECT_EQ( std::make_pair( 1, false ), Seen( blocked.Lookup( SOURCE, USER, 1 ) ) );
    EXPECT_EQ( "", ReadFile( m_dir / "blocked" ) );
}


TEST_F( PUSH_OUTCOMES, ThePathIsInTheDataFolderOnlyWhenThatIsAbsolute )
{
    {
        SCOPED_ENV data( "OSTREL_ZVR_DATA_DIR", m_dir.Path().string() );
        EXPECT_EQ( m_dir / "org.ostrel.zvr.git" / "push-outcomes.json",
                   ZvrPushOutcomesPath( BackendDataDir() ) );
    }

    // Set only after the inner block has restored the variable. The empty path expected here is
    // the one that keeps a store in memory only.
    SCOPED_ENV relative( "OSTREL_ZVR_DATA_DIR", "relative/data" );
    EXPECT_EQ( fs::path(), ZvrPushOutcomesPath( BackendDataDir() ) );
}

} // namespace
} // namespace zvr_git_test
