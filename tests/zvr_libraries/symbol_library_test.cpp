// The symbol-library text operations: splitting, tokens and escapes, format
// versions, canonical comparison, splicing, line endings and blob digests
// (judged by `git hash-object`).

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/git/vegit_blob_digest.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"
#include "tests/support/test_support.h"
#include "tests/support/zvr_assert.h"

namespace
{

// Three lines: the outer list's opening line, one indented symbol per line,
// and the closing ")".
const std::string TWO_SYMBOLS = "(lib\n  (symbol R (pin 1))\n  (symbol C)\n)";

// Offset and length count bytes in the string that was split, so aText must be that very string;
// with an offset beyond its end substr throws.
std::string symbolText( const std::string& aText, const SYMBOL_SPAN& aSpan )
{
    return aText.substr( aSpan.offset, aSpan.length );
}


// The names come in the order of the container's keys, not of the text: TWO_SYMBOLS has R first,
// yet its test expects C, then R. Lists to compare with must therefore be written sorted.
std::vector<std::string> namesOf( const SYMBOL_SPLIT& aSplit )
{
    std::vector<std::string> names;

    for( const auto& [name, span] : aSplit.symbols )
        names.push_back( name );

    return names;
}

} // namespace


TEST( SymbolLibrarySplit, CutsIndentedSymbolsOutOfTheirLinesAndKeepsTheRestAsSkeleton )
{
    const SYMBOL_SPLIT split = splitSymbolLibrary( TWO_SYMBOLS );

    ASSERT_TRUE( split.ok );
    ASSERT_EQ( ( std::vector<std::string>{ "C", "R" } ), namesOf( split ) );
    // The opening line takes five bytes with its LF and the indentation two, so R starts at 7: a
    // span begins at the parenthesis, not at the start of the line.
    EXPECT_EQ( 7u, split.symbols.at( "R" ).offset );
    EXPECT_EQ( "(symbol R (pin 1))", symbolText( TWO_SYMBOLS, split.symbols.at( "R" ) ) );
    EXPECT_EQ( "(symbol C)", symbolText( TWO_SYMBOLS, split.symbols.at( "C" ) ) );
    // The head runs up to the first symbol's parenthesis and so keeps that symbol's indentation,
    // which the skeleton drops.
    EXPECT_EQ( "(lib\n  ", split.head );
    // Both symbols leave with their indentation and their LF. Cutting just the spans would leave
    // two lines of blanks before the closing parenthesis.
    EXPECT_EQ( "(lib\n)", split.skeleton );
    // The end is the offset of the parenthesis that closes the outer list, here the last byte of
    // the text.
    EXPECT_EQ( TWO_SYMBOLS.size() - 1, split.end );
    EXPECT_FALSE( split.symbols.at( "R" ).derived );
}


TEST( SymbolLibrarySplit, KeepsItemsThatAreNoSymbolsInTheSkeleton )
{
    const std::string  text = "(lib\n  (version 20240101)\n  (symbol R)\n\t(generator x)\n)\n";
    const SYMBOL_SPLIT split = splitSymbolLibrary( text );

    ASSERT_TRUE( split.ok );
    EXPECT_EQ( ( std::vector<std::string>{ "R" } ), namesOf( split ) );
    // The version line stands before the first symbol and is therefore in the head as well as in
    // the skeleton. The generator line comes after it and shows up in the skeleton alone.
    EXPECT_EQ( "(lib\n  (version 20240101)\n  ", split.head );
    EXPECT_EQ( "(lib\n  (version 20240101)\n\t(generator x)\n)\n", split.skeleton );
}


TEST( SymbolLibrarySplit, NamesAndDerivedMarksFollowTheTokenRules )
{
    struct CASE
    {
        const char* what;
        std::string text;
        std::string name;
        // True when a direct child list of the symbol has extends as its first token, quoted or
        // not. A deeper list or a later token does not count.
        bool        derived;
    };

    // The texts are C++ literals, so the splitter sees one backslash where two are written. In the
    // second case it reads hexadecimal 41, which is A, and octal 102, which is B, and the name
    // becomes AB.
    const std::vector<CASE> cases = {
        { "quoted name with an escaped quote", "(lib (symbol \"A\\\"B\"))", "A\"B", false },
        { "hexadecimal and octal escapes", "(lib (symbol \"\\x41\\102\"))", "AB", false },
        { "unknown escape keeps its backslash", "(lib (symbol \"a\\qb\"))", "a\\qb", false },
        { "a hash inside a line is part of the name", "(lib (symbol a#b))", "a#b", false },
        { "extends as first token of a child list", "(lib (symbol D (extends \"R\")))", "D", true },
        { "extends one level deeper", "(lib (symbol E (unit (extends R))))", "E", false },
        { "extends as a quoted value", "(lib (symbol F (property \"extends\")))", "F", false },
        { "extends quoted as a first token", "(lib (symbol G (\"extends\" R)))", "G", true },
        { "extends after an earlier child", "(lib (symbol H (pin 1) (extends R)))", "H", true },
        { "a comment line with parentheses and a quote",
          "(lib\n  # ) ( \" not code\n  (symbol K)\n)", "K", false },
        { "a comment between the word and the name", "(lib (symbol\n# note\n N))", "N", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        const SYMBOL_SPLIT split = splitSymbolLibrary( c.text );

        ASSERT_TRUE( split.ok );
        // A wrong name has to end the test here, because the lookup by name below needs the symbol
        // to be there.
        ASSERT_EQ( ( std::vector<std::string>{ c.name } ), namesOf( split ) );
        EXPECT_EQ( c.derived, split.symbols.at( c.name ).derived );
    }
}


TEST( SymbolLibrarySplit, FailsOnBrokenStructureAndBadNames )
{
    // Names are compared after decoding, so in the last case the bare R and the quoted R are the
    // same name twice. In the fourth text the one closing parenthesis ends the symbol and leaves
    // the outer list open.
    const std::vector<std::pair<const char*, std::string>> cases = {
        { "a closing parenthesis with no open list", "(lib))" },
        { "a lone closing parenthesis", ")" },
        { "an unterminated string", "(lib (symbol \"R)" },
        { "lists still open", "(lib (symbol R)" },
        { "nothing after symbol", "(lib (symbol))" },
        { "the quoted empty name", "(lib (symbol \"\"))" },
        { "a name that begins with a parenthesis", "(lib (symbol (x)))" },
        { "two symbols of one name", "(lib (symbol R) (symbol \"R\"))" },
    };

    for( const auto& [what, text] : cases )
    {
        SCOPED_TRACE( what );
        EXPECT_FALSE( splitSymbolLibrary( text ).ok );
    }
}


TEST( SymbolLibrarySplit, TextsWithoutListsSplitCleanlyIntoNothing )
{
    // Both elements are spelled as std::string because the type of a braced list in a range-for is
    // deduced from elements of one type.
    for( const std::string& text :
         { std::string(), std::string( "just words\n# and a comment\n" ) } )
    {
        SCOPED_TRACE( text );
        const SYMBOL_SPLIT split = splitSymbolLibrary( text );

        EXPECT_TRUE( split.ok );
        EXPECT_TRUE( split.symbols.empty() );
        EXPECT_EQ( text, split.head );
        EXPECT_EQ( text, split.skeleton );
        // Without a list there is no closing parenthesis to point at, so the end is npos and must
        // be tested before it is used as an offset.
        EXPECT_EQ( std::string::npos, split.end );
    }
}


TEST( SymbolLibrarySplit, AFailedSplitStillHandsOverWhatItGathered )
{
    const std::string  text = "(lib\n  (symbol R)\n  (symbol R)\n)";
    const SYMBOL_SPLIT split = splitSymbolLibrary( text );

    EXPECT_FALSE( split.ok );
    EXPECT_EQ( ( std::vector<std::string>{ "R" } ), namesOf( split ) );
    EXPECT_EQ( "(lib\n", split.skeleton.substr( 0, 5 ) );
    // The text has 32 bytes and one symbol line has 13, counting its two blanks and its LF. A
    // skeleton of 19 bytes means that one of the two equal lines was cut and the other was left
    // in.
    EXPECT_EQ( text.size(), split.skeleton.size() + std::string( "  (symbol R)\n" ).size() );
}


TEST( SymbolLibraryTokens, ReadTokenSkipsBlanksAndLineCommentsAndStopsAtDelimiters )
{
    struct CASE
    {
        std::string text;
        size_t      from;
        std::string token;
        // Where the position must stand after the call. Blanks are passed over even if no token
        // follows them, so a parenthesis after two blanks leaves it at 2.
        size_t      after;
    };

    // An empty token does not say why it is empty; the position does: it stands on a parenthesis
    // or at the end of the text. A hash starts a comment only as the first thing on its line that
    // is not blank, so in "a # b", read from 1, it is a token of its own. An unterminated string
    // yields what there is, up to the end.
    const std::vector<CASE> cases = {
        { "  symbol R", 0, "symbol", 8 },
        { "symbol(R)", 0, "symbol", 6 },
        { "(x)", 0, "", 0 },
        { "  )", 0, "", 2 },
        { "   ", 0, "", 3 },
        { "\n  # skipped ( \"\n  word", 0, "word", 23 },
        { "a # b", 1, "#", 3 },
        { "\"a b\" c", 0, "a b", 5 },
        { "\"a\\nb\"", 0, "a\nb", 6 },
        { "\"open", 0, "open", 5 },
        { "\"ends in a backslash\\", 0, "ends in a backslash\\", 21 },
        { "x\"y\"", 0, "x", 1 },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.text );
        size_t pos = c.from;
        // The call moves pos in place, so the check of pos has to follow it.
        EXPECT_EQ( c.token, readToken( c.text, pos ) );
        EXPECT_EQ( c.after, pos );
    }
}


// The position passed in is that of the character after the backslash, which is why the texts here
// have none of their own.
TEST( SymbolLibraryTokens, ReadEscapeDecodesEachFormAndLeavesThePositionAfterIt )
{
    struct CASE
    {
        std::string text;
        char        value;
        size_t      after;
    };

    // A hexadecimal escape takes at most two digits, and an x without digits stands for itself.
    // Octal 777 is 511, of which the low eight bits, 255, remain. For an unknown escape the
    // backslash is returned and the position stays at 0, so that the caller reads the q next as an
    // ordinary character and both survive.
    const std::vector<CASE> cases = {
        { "\"", '"', 1 },   { "\\", '\\', 1 },    { "a", '\a', 1 },     { "b", '\b', 1 },
        { "f", '\f', 1 },   { "n", '\n', 1 },     { "r", '\r', 1 },     { "t", '\t', 1 },
        { "v", '\v', 1 },   { "x41", 'A', 3 },    { "x4g", '\x04', 2 }, { "x414", 'A', 3 },
        { "xg", 'x', 1 },   { "x", 'x', 1 },      { "101", 'A', 3 },    { "1018", 'A', 3 },
        { "7", '\x07', 1 }, { "777", '\xff', 3 }, { "q", '\\', 0 },     { "8", '\\', 0 },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.text );
        size_t pos = 0;
        EXPECT_EQ( c.value, readEscape( c.text, pos ) );
        EXPECT_EQ( c.after, pos );
    }
}


TEST( SymbolLibraryFormat, VersionIsTheDigitsOfTheFirstHeaderVersionList )
{
    // Digits are taken from the start of the value up to the first other character: 7x gives 7 and
    // x7 gives nothing. A version list inside a symbol is not the header's, and an unclosed list
    // is still read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "(lib (version 20231120) (symbol R))", "20231120" },
        { "(lib (version 7x) (symbol R))", "7" },
        { "(lib (version x7) (symbol R))", "" },
        { "(lib (symbol R (version 3)))", "" },
        { "(lib (version 2) (symbol R (version 3)))", "2" },
        { "(lib (generator x))", "" },
        { "(version ", "" },
        { "(version 1", "1" },
    };

    for( const auto& [text, version] : cases )
    {
        SCOPED_TRACE( text );
        EXPECT_EQ( version, formatVersionOf( text ) );
    }
}


TEST( SymbolLibraryFormat, LongerVersionsAreNewerAndEqualLengthsCompareAsBytes )
{
    struct CASE
    {
        std::string a;
        std::string b;
        bool        newer;
    };

    // Comparing bytes alone would put 99 above 100; looking at the length first gives numeric
    // order for digits without leading zeros. A missing version is the empty string and so older
    // than a version with digits, and equal versions are not newer either way round.
    const std::vector<CASE> cases = {
        { "100", "99", true }, { "99", "100", false },           { "", "1", false },
        { "1", "", true },     { "20240101", "20231231", true }, { "20231231", "20240101", false },
        { "5", "5", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.a + " vs " + c.b );
        EXPECT_EQ( c.newer, isNewerFormat( c.a, c.b ) );
    }
}


TEST( SymbolLibraryFormat, CheckFormatRefusesNewerAndOlderTextsWithTheirAdvice )
{
    const std::string older = "(lib (version 20230101))";
    const std::string newer = "(lib (version 20240101))";

    // A false result means that there is nothing to object to. Two texts without a version count
    // as the same format.
    EXPECT_FALSE( checkFormat( "R", newer, newer, "N", "O" ) );
    EXPECT_FALSE( checkFormat( "R", "(lib)", "(other)", "N", "O" ) );

    // The first text is the one being judged and the second is the library it should fit. Of the
    // two advices the first is for a text that is too new and the second for one that is too old.
    auto tooNew = checkFormat( "Symbol R", newer, older, "Update Ostrel.", "Save it again." );
    ASSERT_TRUE( tooNew );
    EXPECT_ZVR_CODE( *tooNew, NOT_SUPPORTED );
    EXPECT_EQ( "Symbol R is in a newer file format than the team library. Update Ostrel.",
               tooNew->message() );

    auto tooOld = checkFormat( "Symbol R", older, newer, "Update Ostrel.", "Save it again." );
    ASSERT_TRUE( tooOld );
    EXPECT_ZVR_CODE( *tooOld, CONFLICT );
    EXPECT_EQ( "Symbol R is in an older file format than the team library. Save it again.",
               tooOld->message() );
}


TEST( SymbolLibraryFormat, WithoutFormatFieldsRemovesTheThreeHeaderListsAndTheirLineBreaks )
{
    struct CASE
    {
        const char* what;
        std::string text;
        std::string stripped;
    };

    // A field goes together with the white space before it, while that after it stays and
    // separates what follows. Parentheses inside quotes do not close a list, and an escaped quote
    // does not end the string, so in the fourth case the list ends only after the x.
    const std::vector<CASE> cases = {
        { "all three, a quoted parenthesis in the generator",
          "(lib\n  (version 20231120)\n  (generator \"my)gen\")\n  (generator_version \"8.0\")\n"
          "  (symbol R)\n)",
          "(lib\n  (symbol R)\n)" },
        { "only the generator version: the generator key does not match it",
          "(lib (generator_version \"9\") (symbol R))", "(lib (symbol R))" },
        { "only the first of each key goes", "(lib (version 1) (symbol R (version 2)))",
          "(lib (symbol R (version 2)))" },
        { "an escaped quote inside the quoted value", "(lib (generator \"a\\\")\" x) (y))",
          "(lib (y))" },
        { "an unclosed list runs to the end", "(lib (symbol R) (version 5", "(lib (symbol R)" },
        { "white space at the start of the text", " \n(version 1)(lib)", "(lib)" },
        { "nothing to remove", "(lib (symbol R))", "(lib (symbol R))" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( c.stripped, withoutFormatFields( c.text ) );
    }
}


TEST( SymbolLibraryCanonicalForm, LayoutVanishesButStringsAndCommentsStay )
{
    // A run of white space becomes one blank between two tokens and nothing beside a parenthesis.
    // A comment line keeps a line of its own, since without its LF it would swallow the tokens
    // after it; it gets an LF in front even at the start of the text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "(a  b)", "(a b)" },
        { " ( a\tb )\n", "(a b)" },
        { "(a\r\n  (b c)\n)", "(a(b c))" },
        { "(a \"x  y\" b)", "(a \"x  y\" b)" },
        { "(a \"q\\\" z\"  b)", "(a \"q\\\" z\" b)" },
        { "(a\n  # note  \t\n  b)", "(a\n# note\nb)" },
        { "# top\n(a)", "\n# top\n(a)" },
        { "(a b#c)", "(a b#c)" },
    };

    for( const auto& [text, canonical] : cases )
    {
        SCOPED_TRACE( text );
        EXPECT_EQ( canonical, canonicalForm( text ) );
    }
}


TEST( SymbolLibraryCanonicalForm, SameContentTellsAbsentFromEmptyAndLayoutFromChange )
{
    using TEXT = std::optional<std::string>;

    struct CASE
    {
        const char* what;
        TEXT        a;
        TEXT        b;
        bool        same;
    };

    // An absent text and an empty one differ in both directions, so a symbol that does not exist
    // is not mistaken for one with no content. Texts that are both present are compared without
    // their layout.
    const std::vector<CASE> cases = {
        { "both absent", std::nullopt, std::nullopt, true },
        { "absent and empty", std::nullopt, "", false },
        { "empty and absent", "", std::nullopt, false },
        { "byte-equal", "(a b)", "(a b)", true },
        { "blanks inside a list and beside parentheses", "(a  b ( c ) )", "(a b(c))", true },
        { "two spaces inside a quoted string", "(a \"x  y\")", "(a \"x y\")", false },
        { "a changed token", "(a b)", "(a c)", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( c.same, sameContent( c.a, c.b ) );
    }
}


TEST( SymbolLibrarySplice, InsertsRemovesAndReplacesInMultiLineAndOneLineLibraries )
{
    struct CASE
    {
        const char*                what;
        std::string                library;
        std::string                name;
        // No value means that the named symbol is to be removed. With a value, the symbol is
        // replaced if the library has one of that name and inserted otherwise.
        std::optional<std::string> symbol;
        std::string                result;
    };

    // An inserted symbol gets a line of its own, indented by a tab even where the neighbours use
    // blanks, and the closing parenthesis moves to the next line. Removal takes the whole line or,
    // in a one-line library, the white space before the symbol. Replacement exchanges the span and
    // nothing around it.
    const std::vector<CASE> cases = {
        { "insert before a closing line of its own", "(lib\n  (symbol A)\n)", "B", "(symbol B)",
          "(lib\n  (symbol A)\n\t(symbol B)\n)" },
        { "insert into a one-line library", "(lib)", "B", "(symbol B)", "(lib\n\t(symbol B)\n)" },
        { "insert into a text whose list never closes", "", "B", "(symbol B)", "\t(symbol B)\n" },
        { "remove the only symbol", "(lib\n  (symbol A)\n)", "A", std::nullopt, "(lib\n)" },
        { "remove a symbol between others", "(lib\n\t(symbol A)\n\t(symbol B)\n\t(symbol C)\n)",
          "B", std::nullopt, "(lib\n\t(symbol A)\n\t(symbol C)\n)" },
        { "remove a symbol that is not there", "(lib\n  (symbol A)\n)", "Z", std::nullopt,
          "(lib\n  (symbol A)\n)" },
        { "remove the only symbol of a one-line library", "(lib (symbol A (pin 1)))", "A",
          std::nullopt, "(lib)" },
        { "remove the first symbol of a one-line library",
          "(lib (version 1) (symbol A) (symbol B))\n", "A", std::nullopt,
          "(lib (version 1) (symbol B))\n" },
        { "remove the last symbol of a one-line library", "(lib (symbol A)\t(symbol B))\n", "B",
          std::nullopt, "(lib (symbol A))\n" },
        { "remove a symbol with no blank before it", "(lib (symbol A)(symbol B))", "B",
          std::nullopt, "(lib (symbol A))" },
        { "replace keeps indentation, the LF after it and every other byte",
          "(lib\n  (version 1)\n    (symbol A (x))\n  (symbol B)\n)\n", "A", "(symbol A (y z))",
          "(lib\n  (version 1)\n    (symbol A (y z))\n  (symbol B)\n)\n" },
        { "replace a quoted name", "(lib (symbol \"A B\" 1))", "A B", "(symbol \"A B\" 2)",
          "(lib (symbol \"A B\" 2))" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( c.result, spliceSymbol( c.library, c.name, c.symbol ) );
    }
}


TEST( SymbolLibraryLineEndings, NormaliseTurnsPairsAndLeavesLoneCarriageReturns )
{
    const std::string mixed( "a\r\nb\nc\r" );

    EXPECT_EQ( "a\nb\nc\r", normaliseLineEndings( mixed, false ) );
    // Turning LF into CRLF must leave the existing pair alone; a plain replacement of LF would
    // make CR CR LF of it.
    EXPECT_EQ( "a\r\nb\r\nc\r", normaliseLineEndings( mixed, true ) );
    // Only the second CR forms a pair with the LF. The result is not scanned again, so the first
    // CR stays and now stands before the LF as a new pair.
    EXPECT_EQ( "\r\n", normaliseLineEndings( "\r\r\n", false ) );
    EXPECT_EQ( "\r\r\n", normaliseLineEndings( "\r\r\n", true ) );
    EXPECT_EQ( "", normaliseLineEndings( "", true ) );

    // Normalising twice changes nothing more.
    EXPECT_EQ( normaliseLineEndings( mixed, true ),
               normaliseLineEndings( normaliseLineEndings( mixed, true ), true ) );
}


TEST( SymbolLibraryLineEndings, CrlfToLfKeepsAnAbsentTextAbsent )
{
    EXPECT_EQ( std::nullopt, crlfToLf( std::nullopt ) );
    EXPECT_EQ( "a\nb\r\nc\r", crlfToLf( std::string( "a\r\nb\r\r\nc\r" ) ) );
    EXPECT_EQ( "plain\n", crlfToLf( std::string( "plain\n" ) ) );
    // The explicit string makes an optional that holds an empty text, which has to stay distinct
    // from the absent one above.
    EXPECT_EQ( "", crlfToLf( std::string() ) );
}


TEST( BlobDigest, AgreesWithGitHashObject )
{
    std::string binary;

    // The counter is an int because a char could not reach 256 and the loop would not end.
    for( int i = 0; i < 256; ++i )
        binary.push_back( static_cast<char>( i ) );

    const std::vector<std::pair<const char*, std::string>> cases = {
        { "the empty text", "" },
        { "a line", "(symbol R)\n" },
        { "every byte value, NUL included", binary },
    };

    ostrel_test::TEMP_DIR dir;

    for( const auto& [what, text] : cases )
    {
        SCOPED_TRACE( what );
        // Git needs no repository to hash standard input, so an empty directory will do, and
        // without a write option it stores nothing.
        const auto git =
                ostrel_test::Run( { "git", "hash-object", "--stdin" }, dir.Path(), {}, text );

        ASSERT_EQ( 0, git.exitCode ) << git.err;
        // The digest is 40 hexadecimal digits; the cut drops the line break that git prints after
        // them.
        EXPECT_EQ( git.out.substr( 0, 40 ), VEGIT::BlobDigest( text ) );
    }

    EXPECT_EQ( "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", VEGIT::BlobDigest( "" ) );
}
