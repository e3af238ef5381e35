// Record messages and item ids: the bytes a record message is made of, what
// the trailer reader accepts, and the item-id encoding with its long form,
// judged by git's own blob hashing.

#include "plugins/zvr/git/records/zvr_records.h"
#include "tests/support/test_support.h"
#include "tests/zvr_records/records_fixture.h"

namespace zvr_records_test
{
namespace
{

using nlohmann::json;

TEST( RECORD_MESSAGE, IsTheTitleTheBodyAndOneCompactTrailerLine )
{
    // The keys are given out of order on purpose: a json object keeps them sorted, so the trailer
    // shows "a" before "b" whatever the order of insertion.
    const json record = { { "b", 1 }, { "a", "x" } };

    // An empty body drops its whole paragraph, leaving one blank line between title and trailer
    // rather than two.
    EXPECT_EQ( ZvrRecordMessage( "T", "", record ),
               "T\n\nOstrel-ZVR-Record: {\"a\":\"x\",\"b\":1}\n" );
    EXPECT_EQ( ZvrRecordMessage( "T", "B", record ),
               "T\n\nB\n\nOstrel-ZVR-Record: {\"a\":\"x\",\"b\":1}\n" );
    // With an empty title the two line feeds stay, so the trailer still begins a line, which the
    // reader needs in order to find it.
    EXPECT_EQ( ZvrRecordMessage( "", "", json::object() ), "\n\nOstrel-ZVR-Record: {}\n" );

    // A body that ends in a line feed keeps it.
    EXPECT_EQ( ZvrRecordMessage( "T", "B\n", json::object() ),
               "T\n\nB\n\n\nOstrel-ZVR-Record: {}\n" );
}


TEST( RECORD_MESSAGE, KeepsUtf8AsItIsReplacesInvalidBytesAndEscapesLineFeeds )
{
    struct CASE
    {
        const char* name;
        std::string value;
        std::string json;
    };

    const CASE cases[] = {
        { "e acute", "\xC3\xA9", "\"\xC3\xA9\"" },
        { "a lone 0xFF", "\xFF", "\"\xEF\xBF\xBD\"" },
        { "a line feed and a tab", "a\nb\tc", "\"a\\nb\\tc\"" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        // The inner pair starts with a string, so the braces build the object {"v": ...} and not
        // an array.
        const std::string message = ZvrRecordMessage( "T", "", json{ { "v", c.value } } );

        EXPECT_EQ( message, "T\n\nOstrel-ZVR-Record: {\"v\":" + c.json + "}\n" );
        // Two line feeds follow the title and one ends the trailer. A raw line feed from the value
        // would make a fourth and cut the JSON in two, since the reader takes one line only.
        EXPECT_EQ( std::count( message.begin(), message.end(), '\n' ), 3 );
    }
}


TEST( RECORD_TRAILER, TheLastTrailerThatBeginsALineIsTheRecord )
{
    struct CASE
    {
        const char* name;
        std::string message;
        // A null value stands for "no record": the nullptr rows below convert to json null, which
        // is what the reader gives back when it accepts nothing.
        json        record;
    };

    // The key counts only after a line feed, so a message that opens with it yields null. The last
    // such line wins over an earlier one, and its JSON must fill the rest of that line: blanks and
    // a carriage return around it are accepted, but other text, a comment or JSON on the following
    // line is not.
    const CASE cases[] = {
        { "a message as written", ZvrRecordMessage( "T", "B", json{ { "a", 1 } } ),
          json{ { "a", 1 } } },
        { "a body line quoting the key, then the real trailer",
          "T\n\nOstrel-ZVR-Record: {\"fake\":true}\nmore\n\nOstrel-ZVR-Record: {\"real\":1}\n",
          json{ { "real", 1 } } },
        { "the last line without a line feed", "T\n\nOstrel-ZVR-Record: [1,2]", json{ 1, 2 } },
        { "a carriage return after the JSON", "T\n\nOstrel-ZVR-Record: {}\r\n", json::object() },
        { "spaces around the JSON", "T\n\nOstrel-ZVR-Record:  \"s\" \t\n", json( "s" ) },
        { "text after the JSON on its line", "T\n\nOstrel-ZVR-Record: {}x\n", nullptr },
        { "the key at the very start", "Ostrel-ZVR-Record: {}\n", nullptr },
        { "the key and then the end", "T\n\nOstrel-ZVR-Record: ", nullptr },
        { "the key and then a line feed", "T\n\nOstrel-ZVR-Record: \n{}\n", nullptr },
        { "a comment is no JSON", "T\n\nOstrel-ZVR-Record: {} // note\n", nullptr },
        { "no trailer at all", "T\n\nbody\n", nullptr },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( ZvrReadRecordTrailer( c.message ), c.record );
    }
}


TEST( ITEM_ID, EncodesEveryByteButLettersDigitsUnderscoreAndDashAndDecodesBack )
{
    struct CASE
    {
        std::string id;
        std::string encoded;
    };

    // Hex digits are written in upper case. The explicit length 8 keeps the zero byte and the four
    // letters after it, where a plain literal would end at "nul".
    const CASE cases[] = {
        { "a.b/c d", "a%2Eb%2Fc%20d" },
        { "%", "%25" },
        { "\xC3\xA9", "%C3%A9" },
        { "Az09_-", "Az09_-" },
        { std::string( "nul\0byte", 8 ), "nul%00byte" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.encoded );
        EXPECT_EQ( ZvrEncodeItemId( c.id ), c.encoded );
        EXPECT_EQ( ZvrDecodeItemId( c.encoded ), c.id );
    }
}


TEST( ITEM_ID, DecodingKeepsMalformedPercentSequencesAndTakesLowerCaseDigits )
{
    // "%41" gives A and "%4a" gives J, while "%zz" has no hex digits and the final "%4" is one
    // digit short, so both stay as they are.
    EXPECT_EQ( ZvrDecodeItemId( "%41%4a%zz%4" ), "AJ%zz%4" );
    EXPECT_EQ( ZvrDecodeItemId( "%" ), "%" );
    EXPECT_EQ( ZvrDecodeItemId( "a%2" ), "a%2" );
    // The first percent sign is followed by "%4", which is no hex pair, so it alone is kept and
    // reading resumes at the next byte, where "%41" gives A.
    EXPECT_EQ( ZvrDecodeItemId( "%%41" ), "%A" );
}


TEST( ITEM_ID, AnEncodingOver200BytesBecomesTheGitBlobIdOfTheRawId )
{
    ostrel_test::TEMP_DIR dir;

    // 66 bytes of "/" encode to 198, two letters more to exactly 200.
    const std::string fits = std::string( 66, '/' ) + "ab";
    // The limit applies to the encoded length, not the raw one: this id has 69 bytes but encodes
    // to 201.
    const std::string over = fits + "c";

    EXPECT_EQ( ZvrEncodeItemId( fits ).size(), 200u );
    EXPECT_EQ( ZvrEncodeItemId( fits ), ZvrEncodeItemId( std::string( 66, '/' ) ) + "ab" );

    // The file must hold the raw id and nothing more, as a trailing line feed would change the
    // blob hash.
    ostrel_test::WriteFile( dir / "id", over );
    const std::string blob = ostrel_test::GitOut( dir.Path(), { "hash-object", "id" } );
    const std::string hashed = ZvrEncodeItemId( over );

    // H is no hex digit, so this prefix can't come from an escaped byte. With 40 digits of hash
    // after it the id has 42 bytes.
    EXPECT_EQ( hashed, "%H" + blob );
    EXPECT_EQ( hashed.size(), 42u );

    // The long form is never decoded into anything else.
    EXPECT_EQ( ZvrDecodeItemId( hashed ), hashed );
}


TEST( RECORD_STRING, ReadsOnlyUtf8StringMembersOfAnObject )
{
    const json record = { { "s", "text" },        { "n", 12 },       { "b", true },
                          { "a", json::array() }, { "bad", "\xFF" }, { "e", "" } };

    EXPECT_EQ( recordString( record, "s" ), "text" );

    // A wrong type, invalid UTF-8, an empty string and an absent key all give the same empty
    // answer, so callers can't tell them apart.
    for( const char* key : { "n", "b", "a", "bad", "e", "missing" } )
    {
        SCOPED_TRACE( key );
        EXPECT_EQ( recordString( record, key ), "" );
    }

    EXPECT_EQ( recordString( json( "s" ), "s" ), "" );
    EXPECT_EQ( recordString( nullptr, "s" ), "" );
}

} // namespace
} // namespace zvr_records_test
