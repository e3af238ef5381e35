#include "plugins/zvr/git/libraries/zvr_symbol_library.h"

#include <algorithm>
#include <array>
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


// What the splitter and the canonical form tell apart; every byte not named
// is plain.
enum CHAR_CLASS : unsigned char
{
    CHAR_PLAIN,
    CHAR_BLANK, // space, TAB, CR
    CHAR_LINE_FEED,
    CHAR_HASH,
    CHAR_QUOTE,
    CHAR_OPEN,
    CHAR_CLOSE
};

constexpr std::array<CHAR_CLASS, 256> CHAR_CLASSES = [] {
    std::array<CHAR_CLASS, 256> classes{};
    classes[static_cast<unsigned char>( ' ' )] = CHAR_BLANK;
    classes[static_cast<unsigned char>( '\t' )] = CHAR_BLANK;
    classes[static_cast<unsigned char>( '\r' )] = CHAR_BLANK;
    classes[static_cast<unsigned char>( '\n' )] = CHAR_LINE_FEED;
    classes[static_cast<unsigned char>( '#' )] = CHAR_HASH;
    classes[static_cast<unsigned char>( '"' )] = CHAR_QUOTE;
    classes[static_cast<unsigned char>( '(' )] = CHAR_OPEN;
    classes[static_cast<unsigned char>( ')' )] = CHAR_CLOSE;
    return classes;
}();

inline CHAR_CLASS classOf( char c )
{
    return CHAR_CLASSES[static_cast<unsigned char>( c )];
}


// The end of the run of plain characters from aFrom; a "#" inside a run is
// plain, since it does not start its line.
inline size_t plainRunEnd( const char* aText, size_t aSize, size_t aFrom )
{
    size_t i = aFrom + 1;

    while( i < aSize && ( classOf( aText[i] ) == CHAR_PLAIN || aText[i] == '#' ) )
        ++i;

    return i;
}


// The end of the run of blanks and LFs from aFrom; aLineStart is set when
// the run holds an LF.
inline size_t blankRunEnd( const char* aText, size_t aSize, size_t aFrom, bool& aLineStart )
{
    size_t i = aFrom;

    for( ; i < aSize; ++i )
    {
        const CHAR_CLASS kind = classOf( aText[i] );

        if( kind == CHAR_LINE_FEED )
            aLineStart = true;
        else if( kind != CHAR_BLANK )
            break;
    }

    return i;
}


// The position after the double quote that ends a string whose contents
// start at aFrom; a backslash escapes the character after it. aSize + 1
// when the text ends inside the string.
inline size_t stringEnd( const char* aText, size_t aSize, size_t aFrom )
{
    for( size_t i = aFrom; i < aSize; ++i )
    {
        if( aText[i] == '\\' )
            ++i;
        else if( aText[i] == '"' )
            return i + 1;
    }

    return aSize + 1;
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

        if( m_split.symbols.empty() )
            m_split.head = m_text.substr( 0, m_split.end );

        return std::move( m_split );
    }

private:
    void scan()
    {
        const size_t size = m_text.size();
        const char*  text = m_text.data();
        bool         lineStart = true;
        size_t       i = 0;

        while( i < size )
        {
            switch( classOf( text[i] ) )
            {
                case CHAR_PLAIN:
                    lineStart = false;
                    i = plainRunEnd( text, size, i );
                    break;

                case CHAR_BLANK:
                    i = blankRunEnd( text, size, i, lineStart );
                    break;

                case CHAR_LINE_FEED:
                    lineStart = true;
                    i = blankRunEnd( text, size, i, lineStart );
                    break;

                case CHAR_HASH:
                    // A comment runs up to its LF, which is seen next and keeps
                    // the line start; elsewhere "#" is a plain character.
                    if( lineStart )
                    {
                        i = lineEnd( m_text, i );
                    }
                    else
                    {
                        i = plainRunEnd( text, size, i );
                    }

                    break;

                case CHAR_QUOTE:
                    lineStart = false;
                    i = stringEnd( text, size, i + 1 );

                    if( i > size )
                    {
                        m_split.ok = false; // the text ends inside a string
                        return;
                    }

                    break;

                case CHAR_OPEN:
                    lineStart = false;
                    openList( i++ );
                    break;

                case CHAR_CLOSE:
                    lineStart = false;

                    if( !closeList( i++ ) )
                    {
                        m_split.ok = false;
                        return;
                    }

                    break;
            }
        }

        if( m_depth != 0 )
            m_split.ok = false;
    }

    void openList( size_t aPos )
    {
        ++m_depth;

        if( m_depth == 2 )
        {
            m_itemStart = aPos;
            m_derived = false;
        }
        else if( m_depth == 3 && !m_derived )
        {
            m_derived = firstTokenIs( aPos + 1, "extends" );
        }
    }

    // Whether the token at aPos is the word. Most lists begin with a plain
    // word right after their parenthesis, which is compared where it lies;
    // anything else goes through the token reader.
    bool firstTokenIs( size_t aPos, std::string_view aWord ) const
    {
        const char*  text = m_text.data();
        const size_t size = m_text.size();

        if( aPos < size && classOf( text[aPos] ) == CHAR_PLAIN )
            return std::string_view( text + aPos, plainRunEnd( text, size, aPos ) - aPos ) == aWord;

        size_t pos = aPos;
        return readToken( m_text, pos ) == aWord;
    }

    // False when the split fails here.
    bool closeList( size_t aPos )
    {
        --m_depth;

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
        if( !firstTokenIs( m_itemStart + 1, "symbol" ) )
            return true;

        size_t pos = m_itemStart + 1;
        readToken( m_text, pos );

        std::string name = readToken( m_text, pos );

        if( name.empty() || m_split.symbols.count( name ) )
            return false;

        if( m_split.symbols.empty() )
            m_split.head = m_text.substr( 0, m_itemStart );

        size_t indentStart = m_itemStart;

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

    const std::string& m_text;
    SYMBOL_SPLIT       m_split;
    int                m_depth = 0;
    size_t             m_itemStart = 0;
    bool               m_derived = false;
    size_t             m_gapStart = 0;
};


// The first CR at or after aFrom, or with aCrlf the first CR or LF; npos when
// there is none. find_first_of would look every byte up in the set, which
// costs more than all the rest of reading a library file.
size_t nextLineEnd( std::string_view aText, size_t aFrom, bool aCrlf )
{
    if( !aCrlf )
        return aText.find( '\r', aFrom );

    const auto end = std::find_if( aText.begin() + aFrom, aText.end(),
                                   []( char aChar ) { return aChar == '\r' || aChar == '\n'; } );
    return end == aText.end() ? std::string_view::npos : size_t( end - aText.begin() );
}


// Appends the text to aOut with the CR of every CR LF pair dropped and, with
// aCrlf, a CR written before every LF; lone CRs stay.
void appendWithLineEnds( std::string& aOut, std::string_view aText, bool aCrlf )
{
    size_t from = 0;

    while( from < aText.size() )
    {
        const size_t stop = nextLineEnd( aText, from, aCrlf );

        if( stop == std::string_view::npos )
        {
            aOut.append( aText.substr( from ) );
            return;
        }

        aOut.append( aText.substr( from, stop - from ) );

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


char readEscape( const std::string& aText, size_t& aPos )
{
    if( aPos >= aText.size() )
        return '\\';

    static constexpr char        LETTERS[] = "\"\\abfnrtv";
    static constexpr const char* MEANINGS = "\"\\\a\b\f\n\r\t\v";
    const char                   c = aText[aPos];

    if( const char* letter = c ? std::strchr( LETTERS, c ) : nullptr )
    {
        ++aPos;
        return MEANINGS[letter - LETTERS];
    }

    const bool hex = c == 'x';
    size_t     pos = hex ? aPos + 1 : aPos;
    unsigned   value = 0;
    int        digits = 0;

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

    while( stop < text.size() && text[stop] >= '0' && text[stop] <= '9' )
        ++stop;

    return aText.substr( start, stop - start );
}


bool isNewerFormat( const std::string& aFirst, const std::string& aSecond )
{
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

        while( start > 0 && isCSpace( text[start - 1] ) )
            --start;

        const size_t stop = close < text.size() ? close + 1 : text.size();
        text.erase( start, stop - start );
    }

    return text;
}


std::string canonicalForm( const std::string& aText )
{
    const size_t size = aText.size();
    const char*  text = aText.data();
    std::string  out;
    bool         lineStart = true;
    bool         pendingBlank = false;
    size_t       i = 0;

    out.reserve( size );

    // One space between two tokens, none next to a parenthesis or at the
    // start of a line of the output.
    auto separate = [&]() {
        if( pendingBlank && !out.empty() )
        {
            const char last = out.back();

            if( last != '(' && last != ')' && last != '\n' )
                out.push_back( ' ' );
        }

        pendingBlank = false;
        lineStart = false;
    };

    while( i < size )
    {
        const CHAR_CLASS kind = classOf( text[i] );

        if( kind == CHAR_BLANK || kind == CHAR_LINE_FEED )
        {
            pendingBlank = true;
            i = blankRunEnd( text, size, i, lineStart );
        }
        else if( kind == CHAR_HASH && lineStart )
        {
            // A comment keeps a line of its own, less its trailing blanks;
            // the scan goes on at the first blank cut off, or at the LF.
            const size_t lf = lineEnd( aText, i );
            size_t       trimmed = lf;

            while( trimmed > i
                   && ( text[trimmed - 1] == ' ' || text[trimmed - 1] == '\t'
                        || text[trimmed - 1] == '\r' ) )
            {
                --trimmed;
            }

            out.push_back( '\n' );
            out.append( text + i, trimmed - i );
            out.push_back( '\n' );
            pendingBlank = false;
            lineStart = false;
            i = trimmed;
        }
        else if( kind == CHAR_OPEN || kind == CHAR_CLOSE )
        {
            pendingBlank = false;
            lineStart = false;
            out.push_back( text[i++] );
        }
        else
        {
            separate();

            // A string is copied whole, escapes and all, up to its closing
            // quote or the end of the text.
            const size_t stop = kind == CHAR_QUOTE
                                        ? std::min( stringEnd( text, size, i + 1 ), size )
                                        : plainRunEnd( text, size, i );
            out.append( text + i, stop - i );
            i = stop;
        }
    }

    return out;
}


bool sameContent( const std::optional<std::string>& aFirst,
                  const std::optional<std::string>& aSecond )
{
    return sameContent( aFirst ? &*aFirst : nullptr, aSecond ? &*aSecond : nullptr );
}


bool sameContent( const std::string* aFirst, const std::string* aSecond )
{
    if( !aFirst || !aSecond )
        return !aFirst && !aSecond;

    if( *aFirst == *aSecond )
        return true;

    return canonicalForm( *aFirst ) == canonicalForm( *aSecond );
}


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
            text.replace( span.offset, span.length, *aSymbol );
            return text;
        }

        size_t start = span.offset;
        size_t stop = span.offset + span.length;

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

    if( split.end == NO_POSITION )
        return text + insertion;

    if( split.end == 0 || text[split.end - 1] != '\n' )
        insertion.insert( insertion.begin(), '\n' );

    text.insert( split.end, insertion );
    return text;
}


std::string normaliseLineEndings( const std::string& aText, bool aCrlf )
{
    std::string out;
    out.reserve( aCrlf ? aText.size() + aText.size() / 32 : aText.size() );
    appendWithLineEnds( out, aText, aCrlf );
    return out;
}


bool endsLinesWithCrlf( const std::string& aText )
{
    return aText.find( '\n' ) != NO_POSITION && normaliseLineEndings( aText, true ) == aText;
}


std::optional<std::string> crlfToLf( std::optional<std::string>&& aText )
{
    if( !aText )
        return std::nullopt;

    std::string& text = *aText;
    size_t       at = text.find( "\r\n" );

    if( at == NO_POSITION )
        return std::move( aText );

    // Compact in place: every CR that an LF follows is skipped.
    size_t write = at;

    for( size_t read = at; read < text.size(); ++read )
    {
        if( text[read] == '\r' && read + 1 < text.size() && text[read + 1] == '\n' )
            continue;

        text[write++] = text[read];
    }

    text.resize( write );
    return std::move( aText );
}
