#pragma once
// Text operations on symbol libraries: cutting a library into its symbols,
// putting one symbol back without disturbing the rest of the file, telling
// the file format a text is written in, comparing texts regardless of
// layout, and the two line-ending functions the member texts go through.
//
// A symbol library is one S-expression: an outer list whose direct children
// ("items") are header lists and one "(symbol NAME ...)" list per symbol.
// Texts are byte strings handed in with LF line ends; positions are byte
// offsets. Blanks are space, TAB, CR and LF. A "#" that only spaces, TABs
// and CRs separate from the previous LF (or from the start) begins a comment
// that runs to the next LF. Every function here is pure: no state, no files,
// no locks, safe on any thread.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "veapi/workspace.pb.h"

// Where one symbol lies in its library text.
struct SYMBOL_SPAN
{
    size_t offset = 0;      // its opening parenthesis
    size_t length = 0;      // through the matching ")"
    bool   derived = false; // it has a child list whose first token is "extends"
};

// A symbol-library text cut into its symbols. When `ok` is false the other
// fields hold what was gathered up to the failure and are no split.
struct SYMBOL_SPLIT
{
    // With a symbol: the text before the first symbol's "(", including the
    // blanks that indent it on its line. Without one: the text before `end`
    // (the whole text when `end` is npos).
    std::string head;

    // The text with every symbol item cut out: each item together with the
    // spaces and TABs that indent it and the one LF right after its ")".
    std::string skeleton;

    // Symbol name (as decoded from a quoted token) to its span.
    std::map<std::string, SYMBOL_SPAN> symbols;

    // The ")" that closes the last top-level list; npos when none closed.
    size_t end = std::string::npos;

    bool ok = true;
};

// Splits a library text. Fails (ok false) on a ")" with no open list, a text
// that ends inside a quoted string or with lists still open, a symbol item
// without a name (nothing after "symbol", a parenthesis, or ""), and two
// symbols of one name. A text without parentheses splits cleanly into no
// symbols. One pass; the token reader runs only at item boundaries.
SYMBOL_SPLIT splitSymbolLibrary( const std::string& aText );

// The next token at or after aPos, blanks and comments skipped; aPos is left
// after it. A quoted token is decoded (escapes through readEscape); an
// unterminated one yields what was read and leaves aPos at the text's end.
// An unquoted token runs to a blank, a parenthesis, a double quote or the
// end; at a parenthesis the token is empty and aPos does not move. Never
// fails.
std::string readToken( const std::string& aText, size_t& aPos );

// One escape sequence whose first character is at aPos (just after the
// backslash); aPos is left after it. The letters " \ a b f n r t v give their
// C meaning; "x" with up to two hexadecimal digits and up to three octal
// digits give their value's low eight bits; "x" without digits is the letter
// x; any other character gives a backslash and aPos does not move.
char readEscape( const std::string& aText, size_t& aPos );

// The decimal digits right after the first "(version " (possibly none); ""
// for a text of eight bytes or fewer, without "(version ", or whose first
// "(symbol " comes before it.
std::string formatVersionOf( const std::string& aText );

// Whether version a is newer than b: the longer is newer, and at equal
// length the greater in byte order. The empty version is the oldest.
bool isNewerFormat( const std::string& aFirst, const std::string& aSecond );

// Compares the format versions of a text and of the library's text: none when
// they are equal (both empty included); NOT_SUPPORTED with aWhat + " is in a
// newer file format than the team library. " + aNewerAdvice for a newer text;
// CONFLICT with aWhat + " is in an older file format than the team library. " +
// aOlderAdvice for an older one.
std::optional<veapi::workspace::WorkspaceError>
checkFormat( const std::string& aWhat, const std::string& aText, const std::string& aLibraryText,
             const std::string& aNewerAdvice, const std::string& aOlderAdvice );

// The text without the first "(version ...)", "(generator ...)" and
// "(generator_version ...)" lists, each removed with the white space before
// it; a list ends at the first ")" outside quotes (nested lists are not
// counted), or at the end of the text.
std::string withoutFormatFields( const std::string& aText );

// A form of the text in which layout does not count: runs of blanks become
// one space between two tokens and vanish next to a parenthesis and at both
// ends; each comment keeps a line of its own (trailing blanks cut); quoted
// strings are copied unchanged, escapes and all.
std::string canonicalForm( const std::string& aText );

// True when both are absent, or both present and byte-equal or equal in
// canonical form; an absent text never equals a present one, even empty.
bool sameContent( const std::optional<std::string>& aFirst,
                  const std::optional<std::string>& aSecond );

// The same for texts kept elsewhere, null standing for an absent text.
bool sameContent( const std::string* aFirst, const std::string* aSecond );

// The library text with the named symbol replaced by aSymbol, or removed
// (with its indentation and the LF after it) when aSymbol is absent. A name
// the library lacks is inserted as TAB + symbol + LF before the ")" at the
// split's end (preceded by an LF when that ")" does not start a line), or
// appended when no top-level list closes; removing a missing name changes
// nothing. Callers hand in library texts that split.
std::string spliceSymbol( const std::string& aLibraryText, const std::string& aName,
                          const std::optional<std::string>& aSymbol );

// The text with only LF line ends (aCrlf false) or only CRLF line ends
// (aCrlf true): a CR directly before an LF is dropped, and with aCrlf one is
// written before every LF. A lone CR, also at the end, is an ordinary byte.
std::string normaliseLineEndings( const std::string& aText, bool aCrlf );

// Every line end of the text is CRLF, and it has at least one.
bool endsLinesWithCrlf( const std::string& aText );

// The text, when present, with the CR of every CR LF pair removed in place;
// an absent text stays absent.
std::optional<std::string> crlfToLf( std::optional<std::string>&& aText );
