/*
 * Cuts a symbol library, a text of nested parenthesised lists, into its symbols and the skeleton
 * around them, and edits or compares such texts without building a tree. LIBRARY_SPLITTER makes
 * the single pass behind splitSymbolLibrary; its spans are byte offsets into the text it was
 * given, and spliceSymbol uses them to replace, remove or add one symbol. readToken and readEscape
 * decode keywords and names for the splitter. The format functions search the plain text for
 * header fields, while sameContent compares through canonicalForm, which drops layout outside
 * strings and comment lines.
 */
#include "plugins/zvr/git/zvr_symbol_library.h"

#include <cstring>
#include <string_view>

#include "plugins/zvr/server/zvr_types.h"

namespace
{

constexpr size_t NO_POSITION = std::string::npos;

bool isBlank( char c )
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}


bool isIndent( char c )
{
    return c == ' ' || c == '\t';
}


// The C library's white-space class in the "C" locale, without asking the
// process locale.
bool isCSpace( char c )
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}


// Whether only spaces, TABs and CRs stand between aPos and the previous LF
// (or the start of the text).
bool atLineStart( const std::string& aText, size_t aPos )
{
    while( aPos > 0 )
    {
        const char c = aText[aPos - 1];

        if( c == '\n' )
            return true;

        if( c != ' ' && c != '\t' && c != '\r' )
            return false;

        --aPos;
    }

    return true;
}


// The position of the next LF at or after aFrom, or the text's size.
size_t lineEnd( const std::string& aText, size_t aFrom )
{
    const size_t lf = aText.find( '\n', aFrom );
    return lf == NO_POSITION ? aText.size() : lf;
}


// The cursor of splitSymbolLibrary: one pass over the text, with the
// bookkeeping of the current item and of the skeleton's next gap.
class LIBRARY_SPLITTER
{
public:
    explicit LIBRARY_SPLITTER( const std::string& aText ) :
            m_text( aText )
    {
    }

    SYMBOL_SPLIT Run()
    {
        scan();

        // The skeleton keeps whatever follows the last item, also after a
        // failure, so a caller that shows it loses nothing.
        if( m_gapStart < m_text.size() )
            m_split.skeleton.append( m_text, m_gapStart, NO_POSITION );

        // Without a symbol closeItem has not set the head, so it becomes the text before the outer
        // list's closing parenthesis.
        if( m_split.symbols.empty() )
            m_split.head = m_text.substr( 0, m_split.end );

        return std::move( m_split );
    }

private:
    void scan()
    {
        const size_t size = m_text.size();
        bool         inString = false;
        bool         lineStart = true;

        for( size_t i = 0; i < size; ++i )
        {
            const char c = m_text[i];

            if( inString )
            {
                if( c == '\\' )
                    ++i;
                else if( c == '"' )
                    inString = false;

                continue;
            }

            if( lineStart && c == '#' )
            {
                // Stop on the character before the LF, so the LF itself is
                // seen next and keeps the line-start flag.
                const size_t lf = m_text.find( '\n', i );
                i = ( lf == NO_POSITION ? size : lf ) - 1;
                continue;
            }

            // Leading blanks keep the flag, so "\t# x" is a comment line while the # in "a # x" is
            // ordinary text.
            lineStart = c == '\n' || ( lineStart && ( c == ' ' || c == '\t' || c == '\r' ) );

            if( c == '"' )
            {
                inString = true;
            }
            else if( c == '(' )
            {
                openList( i );
            }
            else if( c == ')' && !closeList( i ) )
            {
                m_split.ok = false;
                return;
            }
        }

        // A string or list still open at the end fails the split, but the symbols found so far
        // stay in the result.
        if( inString || m_depth != 0 )
            m_split.ok = false;
    }

    void openList( size_t aPos )
    {
        ++m_depth;

        // Depth 1 is the library list, depth 2 its items and depth 3 their fields. In (lib (symbol
        // "A" (extends "B"))) the extends list opens at depth 3 and marks A as derived; the mark
        // is cleared for the next item.
        if( m_depth == 2 )
        {
            m_itemStart = aPos;
            m_derived = false;
        }
        else if( m_depth == 3 && !m_derived )
        {
            size_t pos = aPos + 1;
            m_derived = readToken( m_text, pos ) == "extends";
        }
    }

    // False when the split fails here.
    bool closeList( size_t aPos )
    {
        --m_depth;

        // A closing parenthesis without an opening one ends the scan.
        if( m_depth < 0 )
            return false;

        if( m_depth == 0 )
            m_split.end = aPos;
        else if( m_depth == 1 )
            return closeItem( aPos );

        return true;
    }

    // A depth-2 item closes at aPos: record it when it is a symbol.
    bool closeItem( size_t aPos )
    {
        size_t pos = m_itemStart + 1;

        // Other items, such as the version, stay in the skeleton because m_gapStart does not move
        // past them.
        if( readToken( m_text, pos ) != "symbol" )
            return true;

        std::string name = readToken( m_text, pos );

        // Symbols are keyed by name, so a missing or repeated name fails the split instead of
        // hiding one symbol behind another.
        if( name.empty() || m_split.symbols.count( name ) )
            return false;

        if( m_split.symbols.empty() )
            m_split.head = m_text.substr( 0, m_itemStart );

        size_t indentStart = m_itemStart;

        // The symbol's indentation leaves the skeleton with it, and so does the LF after it, so no
        // blank line remains: "(lib\n\t(symbol "A")\n)" gives the skeleton "(lib\n)". Stopping at
        // m_gapStart keeps the step back out of text already handled.
        while( indentStart > m_gapStart && isIndent( m_text[indentStart - 1] ) )
            --indentStart;

        m_split.skeleton.append( m_text, m_gapStart, indentStart - m_gapStart );
        m_gapStart = aPos + 1;

        if( m_gapStart < m_text.size() && m_text[m_gapStart] == '\n' )
            ++m_gapStart;

        m_split.symbols.emplace( std::move( name ),
                                 SYMBOL_SPAN{ m_itemStart, aPos - m_itemStart + 1, m_derived } );
        return true;
    }

    // Held by reference, so the text must outlive the splitter.
    const std::string& m_text;
    SYMBOL_SPLIT       m_split;
    int                m_depth = 0;
    size_t             m_itemStart = 0;
    bool               m_derived = false;
    // First character neither copied to the skeleton nor skipped along with a symbol.
    size_t             m_gapStart = 0;
};


// Appends the text to aOut with the CR of every CR LF pair dropped and, with
// aCrlf, a CR written before every LF; lone CRs stay.
void appendWithLineEnds( std::string& aOut, std::string_view aText, bool aCrlf )
{
    size_t from = 0;

    while( from < aText.size() )
    {
        // LFs are searched for only when they need a CR; otherwise they pass through in the bulk
        // copies.
        const size_t stop = aText.find_first_of(
                aCrlf ? std::string_view( "\r\n", 2 ) : std::string_view( "\r", 1 ), from );

        if( stop == std::string_view::npos )
        {
            aOut.append( aText.substr( from ) );
            return;
        }

        aOut.append( aText.substr( from, stop - from ) );

        // This LF has no CR before it, since a CR LF pair is consumed whole below. With aCrlf,
        // "a\r\nb\nc" becomes "a\r\nb\r\nc"; without it, "a\nb\nc".
        if( aText[stop] == '\n' )
        {
            aOut.append( "\r\n", 2 );
        }
        else if( stop + 1 < aText.size() && aText[stop + 1] == '\n' )
        {
            // A CR LF pair: its CR goes, and comes back when CR LF is wanted.
            aOut.append( aCrlf ? "\r\n" : "\n" );
            from = stop + 2;
            continue;
        }
        else
        {
            aOut.push_back( '\r' );
        }

        from = stop + 1;
    }
}

} // namespace


SYMBOL_SPLIT splitSymbolLibrary( const std::string& aText )
{
    return LIBRARY_SPLITTER( aText ).Run();
}


// Reads one bare or quoted token and leaves aPos just after it, skipping blanks and comment lines
// first. Quoted and bare forms give the same result. An empty result can mean the end of the text,
// an empty string, or a parenthesis, on which aPos stays, so a caller that loops must step over
// parentheses itself.
std::string readToken( const std::string& aText, size_t& aPos )
{
    const size_t size = aText.size();

    while( aPos < size )
    {
        const char c = aText[aPos];

        if( isBlank( c ) )
            ++aPos;
        else if( c == '#' && atLineStart( aText, aPos ) )
            aPos = lineEnd( aText, aPos );
        else
            break;
    }

    if( aPos >= size )
        return std::string();

    if( aText[aPos] == '"' )
    {
        std::string token;
        ++aPos;

        while( aPos < size )
        {
            const char c = aText[aPos];

            if( c == '"' )
            {
                ++aPos;
                return token;
            }

            // A backslash that is the very last character has nothing to escape and is kept as it
            // is.
            if( c == '\\' && aPos + 1 < size )
            {
                ++aPos;
                token.push_back( readEscape( aText, aPos ) );
                continue;
            }

            token.push_back( c );
            ++aPos;
        }

        // Unterminated: what was read, with the position past the end.
        aPos = size;
        return token;
    }

    const size_t start = aPos;

    while( aPos < size )
    {
        const char c = aText[aPos];

        if( isBlank( c ) || c == '(' || c == ')' || c == '"' )
            break;

        ++aPos;
    }

    return aText.substr( start, aPos - start );
}


// Expects aPos on the character after the backslash and moves it past what was decoded.
char readEscape( const std::string& aText, size_t& aPos )
{
    if( aPos >= aText.size() )
        return '\\';

    // The two arrays are matched by index, so a new escape must go at the same place in both.
    static constexpr char        LETTERS[] = "\"\\abfnrtv";
    static constexpr const char* MEANINGS = "\"\\\a\b\f\n\r\t\v";
    const char                   c = aText[aPos];

    // A NUL is excluded because strchr would find the terminator of LETTERS and take it for a
    // match.
    if( const char* letter = c ? std::strchr( LETTERS, c ) : nullptr )
    {
        ++aPos;
        return MEANINGS[letter - LETTERS];
    }

    const bool hex = c == 'x';
    size_t     pos = hex ? aPos + 1 : aPos;
    unsigned   value = 0;
    int        digits = 0;

    // Takes up to two hex or three octal digits: "\x41" gives 4 * 16 + 1 = 65 and "\101" gives 64
    // + 0 + 1 = 65, both 'A'. In "\x414" the last 4 stays as text.
    while( pos < aText.size() && digits < ( hex ? 2 : 3 ) )
    {
        const char d = aText[pos];
        int        digit = -1;

        if( d >= '0' && d <= ( hex ? '9' : '7' ) )
            digit = d - '0';
        else if( hex && d >= 'a' && d <= 'f' )
            digit = d - 'a' + 10;
        else if( hex && d >= 'A' && d <= 'F' )
            digit = d - 'A' + 10;

        if( digit < 0 )
            break;

        value = value * ( hex ? 16 : 8 ) + static_cast<unsigned>( digit );
        ++digits;
        ++pos;
    }

    if( digits == 0 )
    {
        // "\x" alone is the letter; an unknown escape keeps its backslash
        // and lets the next character be read as itself.
        if( hex )
        {
            ++aPos;
            return 'x';
        }

        return '\\';
    }

    // Three octal digits can exceed a byte: "\777" is 511, and the mask keeps 255.
    aPos = pos;
    return static_cast<char>( value & 0xFF );
}


std::string formatVersionOf( const std::string& aText )
{
    static constexpr std::string_view VERSION = "(version ";

    if( aText.size() <= 8 )
        return std::string();

    const std::string_view text( aText );
    const size_t           version = text.find( VERSION );

    if( version == std::string_view::npos )
        return std::string();

    // A version inside a symbol is that symbol's business, not the file's.
    if( text.substr( 0, version ).find( "(symbol " ) != std::string_view::npos )
        return std::string();

    const size_t start = version + VERSION.size();
    size_t       stop = start;

    // Only digits straight after the single space count, so "(version 12)" gives "12" and a quoted
    // version gives an empty string.
    while( stop < text.size() && text[stop] >= '0' && text[stop] <= '9' )
        ++stop;

    return aText.substr( start, stop - start );
}


bool isNewerFormat( const std::string& aFirst, const std::string& aSecond )
{
    // Compares digit strings as numbers without converting them, so their length cannot overflow:
    // "100" is newer than "99" because it is longer. This needs versions without leading zeros. An
    // empty version is older than one with digits.
    if( aFirst.size() != aSecond.size() )
        return aFirst.size() > aSecond.size();

    return aFirst > aSecond;
}


std::optional<veapi::workspace::WorkspaceError>
checkFormat( const std::string& aWhat, const std::string& aText, const std::string& aLibraryText,
             const std::string& aNewerAdvice, const std::string& aOlderAdvice )
{
    const std::string mine = formatVersionOf( aText );
    const std::string library = formatVersionOf( aLibraryText );

    // Two texts without a version also count as the same format.
    if( mine == library )
        return std::nullopt;

    if( isNewerFormat( mine, library ) )
    {
        return ZvrError( veapi::workspace::NOT_SUPPORTED,
                         aWhat + " is in a newer file format than the team library. "
                                 + aNewerAdvice );
    }

    return ZvrError( veapi::workspace::CONFLICT,
                     aWhat + " is in an older file format than the team library. " + aOlderAdvice );
}


std::string withoutFormatFields( const std::string& aText )
{
    std::string text = aText;

    // The space that ends a key keeps "(generator " from matching "(generator_version ". The first
    // occurrence of each key is removed.
    for( const std::string_view key :
         { std::string_view( "(version " ), std::string_view( "(generator " ),
           std::string_view( "(generator_version " ) } )
    {
        const size_t keyAt = text.find( key );

        if( keyAt == NO_POSITION )
            continue;

        // Nested lists are not counted: the header lists hold plain values.
        size_t close = keyAt + key.size();
        bool   quoted = false;

        for( ; close < text.size(); ++close )
        {
            const char c = text[close];

            if( quoted && c == '\\' )
                ++close;
            else if( c == '"' )
                quoted = !quoted;
            else if( !quoted && c == ')' )
                break;
        }

        size_t start = keyAt;

        // The white space before the field goes with it, so "(lib (version 1) (x))" becomes "(lib
        // (x))".
        while( start > 0 && isCSpace( text[start - 1] ) )
            --start;

        // An unclosed field is removed up to the end; the clamp also covers close having stepped
        // past the size after a final backslash.
        const size_t stop = close < text.size() ? close + 1 : text.size();
        text.erase( start, stop - start );
    }

    return text;
}


// Builds a form for comparison in which blanks between two atoms become one space and blanks
// beside parentheses vanish: "( a  b\n(c) )" gives "(a b(c))". Strings are copied byte for byte,
// so a changed blank inside one still counts as a difference.
std::string canonicalForm( const std::string& aText )
{
    const size_t size = aText.size();
    std::string  out;
    bool         inString = false;
    bool         lineStart = true;
    bool         pendingBlank = false;

    out.reserve( size );

    for( size_t i = 0; i < size; ++i )
    {
        const char c = aText[i];

        if( inString )
        {
            out.push_back( c );

            if( c == '\\' && i + 1 < size )
                out.push_back( aText[++i] );
            else if( c == '"' )
                inString = false;

            continue;
        }

        if( lineStart && c == '#' )
        {
            const size_t lf = lineEnd( aText, i );
            size_t       trimmed = lf;

            while( trimmed > i
                   && ( aText[trimmed - 1] == ' ' || aText[trimmed - 1] == '\t'
                        || aText[trimmed - 1] == '\r' ) )
            {
                --trimmed;
            }

            // The LFs around a comment keep it apart from the tokens beside it. Comments stay in
            // the form, so texts that differ in a comment are not the same content.
            out.push_back( '\n' );
            out.append( aText, i, trimmed - i );
            out.push_back( '\n' );
            pendingBlank = false;
            lineStart = false;
            i = trimmed - 1; // go on at the first trimmed character, or the LF
            continue;
        }

        if( isBlank( c ) )
        {
            pendingBlank = true;

            if( c == '\n' )
                lineStart = true;

            continue;
        }

        lineStart = false;

        if( pendingBlank && !out.empty() && c != '(' && c != ')' )
        {
            const char last = out.back();

            // After a parenthesis or a comment's LF the next atom is already separated; elsewhere
            // the space keeps "a b" distinct from "ab".
            if( last != '(' && last != ')' && last != '\n' )
                out.push_back( ' ' );
        }

        pendingBlank = false;

        if( c == '"' )
            inString = true;

        out.push_back( c );
    }

    return out;
}


bool sameContent( const std::optional<std::string>& aFirst,
                  const std::optional<std::string>& aSecond )
{
    // Two absent texts are the same; an absent and a present one differ.
    if( !aFirst || !aSecond )
        return !aFirst && !aSecond;

    if( *aFirst == *aSecond )
        return true;

    return canonicalForm( *aFirst ) == canonicalForm( *aSecond );
}


// With a text it replaces the named symbol or adds it when not found; without one it removes the
// symbol, or returns the library unchanged when the name is unknown.
std::string spliceSymbol( const std::string& aLibraryText, const std::string& aName,
                          const std::optional<std::string>& aSymbol )
{
    const SYMBOL_SPLIT split = splitSymbolLibrary( aLibraryText );
    std::string        text = aLibraryText;

    if( auto found = split.symbols.find( aName ); found != split.symbols.end() )
    {
        const SYMBOL_SPAN& span = found->second;

        if( aSymbol )
        {
            // The old indentation and line end stay around the new text, so aSymbol should bring
            // neither.
            text.replace( span.offset, span.length, *aSymbol );
            return text;
        }

        size_t start = span.offset;
        size_t stop = span.offset + span.length;

        // Removal takes the same indentation and LF that closeItem leaves out of the skeleton.
        while( start > 0 && isIndent( text[start - 1] ) )
            --start;

        if( stop < text.size() && text[stop] == '\n' )
            ++stop;

        text.erase( start, stop - start );
        return text;
    }

    if( !aSymbol )
        return text;

    // New symbols take one TAB, whatever the file's own indentation.
    std::string insertion = "\t" + *aSymbol + "\n";

    // No closing parenthesis of the outer list was found, so the symbol goes at the very end.
    if( split.end == NO_POSITION )
        return text + insertion;

    // The closing parenthesis may share a line with other text. For "(lib)" the end is 4 and a 'b'
    // stands before it, so the leading LF gives "(lib\n\t(symbol "A")\n)".
    if( split.end == 0 || text[split.end - 1] != '\n' )
        insertion.insert( insertion.begin(), '\n' );

    text.insert( split.end, insertion );
    return text;
}


std::string normaliseLineEndings( const std::string& aText, bool aCrlf )
{
    std::string out;
    // The extra 1/32 is a guess at the CRs to be added; the string still grows if there are more.
    out.reserve( aCrlf ? aText.size() + aText.size() / 32 : aText.size() );
    appendWithLineEnds( out, aText, aCrlf );
    return out;
}


std::optional<std::string> crlfToLf( std::optional<std::string>&& aText )
{
    if( !aText )
        return std::nullopt;

    std::string& text = *aText;
    size_t       at = text.find( "\r\n" );

    // Without a pair the string is handed on by move, with no copy of its text.
    if( at == NO_POSITION )
        return std::move( aText );

    // Compact in place: every CR that an LF follows is skipped.
    size_t write = at;

    for( size_t read = at; read < text.size(); ++read )
    {
        if( text[read] == '\r' && read + 1 < text.size() && text[read + 1] == '\n' )
            continue;

        // write does not get ahead of read, so no unread character is overwritten. For "a\r\nb"
        // the CR at 1 is skipped, the LF and 'b' move to 1 and 2, and the size becomes 3.
        text[write++] = text[read];
    }

    text.resize( write );
    return std::move( aText );
}
