/*
 * Sorts library paths by their endings, builds and splits member ids ("<library>#<name>"), and
 * keeps the record of members that a scan finds. Bytes enter through addFile, which notes the
 * library and normalises line endings; addText then keeps a footprint file whole or has addSymbols
 * cut a symbol file into its symbols. When several symbol files hold one member, texts and files
 * keep the file whose path sorts first and duplicates keeps the rest, a rule that forgetFile and
 * applyMerged preserve. A SYMBOL_SPLIT_MEMO alive on the thread spares addSymbols from splitting
 * equal text twice.
 */
#include "plugins/zvr/git/libraries/zvr_library_members.h"

#include <string_view>

#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"
#include "plugins/zvr/server/zvr_types.h"

namespace
{

constexpr std::string_view SYMBOL_FILE_ENDING = ".ostrel_sym";
constexpr std::string_view FOOTPRINT_FILE_ENDING = ".ostrel_mod";
constexpr std::string_view SYMBOL_FOLDER_ENDING = ".ostrel_symdir";
constexpr std::string_view FOOTPRINT_FOLDER_ENDING = ".ostrel_fpdir";

// memberIdOfFile cuts the length of the symbol ending, 11 characters, from either kind of file;
// with endings of unequal length, footprint ids would come out wrong.
static_assert( SYMBOL_FILE_ENDING.size() == FOOTPRINT_FILE_ENDING.size() );

bool endsWith( std::string_view aText, std::string_view aEnding )
{
    // The length test comes first because the subtraction would wrap around for a text shorter
    // than the ending.
    return aText.size() >= aEnding.size()
           && aText.compare( aText.size() - aEnding.size(), aEnding.size(), aEnding ) == 0;
}


// The entries of a path-keyed map at or below a folder: they all begin with
// the folder's bytes, so they lie in one run from its lower bound.
template<typename MAP>
void eraseUnder( MAP& aMap, const std::string& aFolder )
{
    for( auto it = aMap.lower_bound( aFolder );
         it != aMap.end() && it->first.compare( 0, aFolder.size(), aFolder ) == 0; )
    {
        // The run also holds paths that merely share the first bytes. For the folder "lib/a",
        // "lib/a-b" sorts before "lib/a/x", so such an entry is stepped over and must not end the
        // loop.
        if( isUnder( aFolder, it->first ) )
            it = aMap.erase( it );
        else
            ++it;
    }
}


template<typename MAP>
std::optional<std::string> valueAt( const MAP& aMap, const std::string& aKey )
{
    auto found = aMap.find( aKey );

    if( found == aMap.end() )
        return std::nullopt;

    return found->second;
}

} // namespace


bool isSymbolLibraryFile( const std::string& aPath )
{
    // A symbol file anywhere below a symbol folder is no library of its own: "parts/R.ostrel_sym"
    // is one, "parts.ostrel_symdir/R.ostrel_sym" is not.
    return endsWith( aPath, SYMBOL_FILE_ENDING )
           && aPath.find( ".ostrel_symdir/" ) == std::string::npos;
}


bool isFolderLibrary( const std::string& aPath )
{
    return isFootprintLibrary( aPath ) || isSymbolFolder( aPath );
}


bool isFootprintLibrary( const std::string& aPath )
{
    return endsWith( aPath, FOOTPRINT_FOLDER_ENDING );
}


bool isSymbolFolder( const std::string& aPath )
{
    return endsWith( aPath, SYMBOL_FOLDER_ENDING );
}


namespace
{

// libraryOfMemberFile as a part of the path: the scans ask it of every file
// of a library, most often only whether there is one.
std::string_view memberFileLibrary( std::string_view aPath )
{
    const size_t slash = aPath.rfind( '/' );

    if( slash == std::string_view::npos )
        return std::string_view();

    // Only the direct parent counts: "a.ostrel_fpdir/sub/x.ostrel_mod" has the folder
    // "a.ostrel_fpdir/sub" and belongs to no library. The result is a view into aPath and must not
    // outlive it.
    const std::string_view folder = aPath.substr( 0, slash );
    const bool             footprints = endsWith( folder, FOOTPRINT_FOLDER_ENDING );

    if( !footprints && !endsWith( folder, SYMBOL_FOLDER_ENDING ) )
        return std::string_view();

    // The file's ending must fit the kind of folder, so a symbol file inside a footprint folder is
    // no member file.
    return endsWith( aPath, footprints ? FOOTPRINT_FILE_ENDING : SYMBOL_FILE_ENDING )
                   ? folder
                   : std::string_view();
}

} // namespace


std::string libraryOfMemberFile( const std::string& aPath )
{
    return std::string( memberFileLibrary( aPath ) );
}


bool isLibraryFile( const std::string& aPath )
{
    // A hidden segment at any depth rules the path out, as in ".x/a.ostrel_sym" or
    // "a/.x/b.ostrel_sym". noteLibrary does not repeat this test.
    if( aPath.starts_with( '.' ) || aPath.find( "/." ) != std::string::npos )
        return false;

    return isSymbolLibraryFile( aPath ) || !memberFileLibrary( aPath ).empty();
}


std::string memberFileEnding( const std::string& aLibrary )
{
    return std::string( isFootprintLibrary( aLibrary ) ? FOOTPRINT_FILE_ENDING
                                                       : SYMBOL_FILE_ENDING );
}


std::string memberFilePath( const std::string& aLibrary, const std::string& aMemberName )
{
    if( isFootprintLibrary( aLibrary ) )
        return aLibrary + "/" + aMemberName + std::string( FOOTPRINT_FILE_ENDING );

    // One file of a symbol folder can hold several symbols, so the name does not tell the file.
    // The empty answer means that only a scan's record can say.
    if( isSymbolFolder( aLibrary ) )
        return std::string();

    return aLibrary;
}


std::string memberIdOf( const std::string& aLibrary, const std::string& aMemberName )
{
    return aLibrary + "#" + aMemberName;
}


std::string memberIdOfFile( const std::string& aPath )
{
    // Meant for a member file's path, since the ending is cut off unchecked:
    // "a.ostrel_fpdir/R1.ostrel_mod" becomes "a.ostrel_fpdir#R1".
    const size_t slash = aPath.rfind( '/' );
    std::string  folder = slash == std::string::npos ? aPath : aPath.substr( 0, slash );
    std::string  leaf = slash == std::string::npos ? aPath : aPath.substr( slash + 1 );

    // Both member-file endings have one length.
    if( leaf.size() >= SYMBOL_FILE_ENDING.size() )
        leaf.resize( leaf.size() - SYMBOL_FILE_ENDING.size() );

    return memberIdOf( folder, leaf );
}


bool splitMemberId( const std::string& aMemberId, std::string& aLibrary, std::string& aMemberName )
{
    // Both paths and names may contain '#', so each one is tried from the left until the part
    // before it is a library. "a#b.ostrel_sym#R" fails at "a" and splits into "a#b.ostrel_sym" and
    // "R"; "a.ostrel_sym#C#1" splits at once, with the name "C#1".
    for( size_t hash = aMemberId.find( '#' ); hash != std::string::npos;
         hash = aMemberId.find( '#', hash + 1 ) )
    {
        // Written at each try: after a false answer the outputs hold the last attempt, or what
        // they held before when the id has no '#'.
        aLibrary = aMemberId.substr( 0, hash );
        aMemberName = aMemberId.substr( hash + 1 );

        if( !aMemberName.empty()
            && ( isSymbolLibraryFile( aLibrary ) || isFolderLibrary( aLibrary ) ) )
            return true;
    }

    return false;
}


veapi::workspace::DocumentKind memberDocumentKind( const std::string& aMemberId )
{
    std::string library;
    std::string name;
    splitMemberId( aMemberId, library, name );

    // An id without '#' leaves the library empty and so counts as a symbol.
    return isFootprintLibrary( library ) ? veapi::workspace::DOCUMENT_KIND_FOOTPRINT
                                         : veapi::workspace::DOCUMENT_KIND_SYMBOL;
}


bool isUnder( const std::string& aFolder, const std::string& aPath )
{
    // The '/' test keeps siblings apart: "lib/a" covers "lib/a" and "lib/a/x" but not "lib/ab".
    // The folder must come without a trailing separator, or nothing below it would match.
    return aPath == aFolder
           || ( aPath.size() > aFolder.size() && aPath.compare( 0, aFolder.size(), aFolder ) == 0
                && aPath[aFolder.size()] == '/' );
}


veapi::workspace::WorkspaceError checkMemberId( const std::string& aMemberId )
{
    std::string library;
    std::string name;

    // An id that does not split as a member id passes; checkRequestedMember is the one that
    // insists on a library member.
    if( !splitMemberId( aMemberId, library, name ) )
        return ZvrOk();

    // A footprint's name becomes a file name in its folder; a symbol's name
    // only names an item inside a file.
    const bool unsafeName =
            isFootprintLibrary( library )
            && name.find_first_of( std::string_view( "/\\\0", 3 ) ) != std::string::npos;

    // The characters looked for in a footprint's name are given with their count of 3, because a
    // plain literal would end at its NUL and leave that character out.
    if( !ZvrIsSafeWorkspacePath( library ) || unsafeName )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         aMemberId + " is not a valid member id" );

    return ZvrOk();
}


veapi::workspace::WorkspaceError checkRequestedMember( const std::string& aMemberId,
                                                       std::string& aLibrary, std::string& aName )
{
    // This test comes first, so an id of the wrong form answers NOT_FOUND and one with a bad path
    // or name INVALID_ARGUMENT. The outputs are filled in the second case too.
    if( !splitMemberId( aMemberId, aLibrary, aName ) )
        return ZvrError( veapi::workspace::NOT_FOUND, aMemberId + " is not a library member" );

    return checkMemberId( aMemberId );
}


bool CONTENT::noteLibrary( const std::string& aPath )
{
    // A symbol library is noted by its own file, even when that holds no symbols, while a folder
    // library is noted only through a member file in it.
    if( isSymbolLibraryFile( aPath ) )
    {
        libraries[aPath] = LIBRARY_KIND_SYMBOLS;
        return true;
    }

    const std::string library = libraryOfMemberFile( aPath );

    if( library.empty() )
        return false;

    libraries[library] =
            isFootprintLibrary( library ) ? LIBRARY_KIND_FOOTPRINTS : LIBRARY_KIND_SYMBOLS;
    return true;
}


void CONTENT::addFile( const std::string& aPath, const std::string& aBytes )
{
    // Line endings are evened out before the text is kept, so a copy checked out with CRLF does
    // not differ from its commit in every member.
    if( noteLibrary( aPath ) )
        addText( aPath, normaliseLineEndings( aBytes, false ) );
}


void CONTENT::addFile( const std::string& aPath, std::string&& aBytes )
{
    // The bytes are left unmoved when the path belongs to no library.
    if( !noteLibrary( aPath ) )
        return;

    // Bytes without a CR are their own LF form, and are kept as they are.
    if( aBytes.find( '\r' ) == std::string::npos )
        addText( aPath, std::move( aBytes ) );
    else
        addText( aPath, normaliseLineEndings( aBytes, false ) );
}


void CONTENT::addText( const std::string& aPath, std::string&& aText )
{
    std::string text = std::move( aText );

    // Scans of a commit add files in path order, which is member id order:
    // a member mostly goes at the end of the maps, which the hints try
    // first.
    if( !endsWith( aPath, SYMBOL_FILE_ENDING ) )
    {
        // noteLibrary has let the path through, so a file without the symbol ending is a
        // footprint: one file, one member. It gets no entry in fileTexts, heads or skeletons.
        const std::string id = memberIdOfFile( aPath );
        texts.insert_or_assign( texts.end(), id, std::move( text ) );
        files.insert_or_assign( files.end(), id, aPath );
        return;
    }

    // The symbols are cut out of the text by offset, so this must run before the text is moved
    // into fileTexts.
    addSymbols( aPath, text );
    fileTexts[aPath] = std::move( text );
}


void CONTENT::addSymbols( const std::string& aPath, const std::string& aText )
{
    const std::string library = isSymbolLibraryFile( aPath ) ? aPath : libraryOfMemberFile( aPath );
    SYMBOL_SPLIT_MEMO* const memo = SYMBOL_SPLIT_MEMO::Current();
    // Without a memo the split lives in `own`; with one, `own` stays empty and `split` refers to
    // the memo's entry, which saves copying it.
    const SYMBOL_SPLIT       own = memo ? SYMBOL_SPLIT() : splitSymbolLibrary( aText );
    const SYMBOL_SPLIT&      split = memo ? memo->Split( aText ) : own;

    // What a failed split gathered is still recorded: the error stops the
    // request, and the record shows what could be read.
    if( !split.ok )
        fail( aPath + " is not a symbol library this backend can split into symbols" );

    heads[aPath] = split.head;
    skeletons[aPath] = split.skeleton;

    for( const auto& [name, span] : split.symbols )
    {
        const std::string id = memberIdOf( library, name );
        std::string       symbol = aText.substr( span.offset, span.length );

        // The position serves twice, for finding a present holder and as the hint for the
        // insertion below; files must not change in between.
        const auto held = files.lower_bound( id );

        // A member held by this same path is simply overwritten; only a different file makes a
        // duplicate.
        if( held != files.end() && held->first == id && held->second != aPath )
        {
            // The outcome does not depend on the order of adding. If "b.ostrel_sym" of a folder
            // holds S and "a.ostrel_sym" brings it too, a takes over and b's text moves to
            // duplicates; if a came first, b's text goes straight there.
            if( aPath > held->second )
            {
                duplicates[id][aPath] = std::move( symbol );
                continue;
            }

            // This file sorts first, so it takes the member over.
            duplicates[id][held->second] = std::move( texts[id] );
            derived.erase( id );
        }

        texts.insert_or_assign( texts.end(), id, std::move( symbol ) );
        files.insert_or_assign( held, id, aPath );

        // The mark describes the text in texts, so a new holder that is not derived also clears
        // what an earlier one left.
        if( span.derived )
            derived.insert( id );
        else
            derived.erase( id );
    }
}


void CONTENT::fail( const std::string& aText )
{
    // The first error is kept; later ones do not replace it.
    if( error.empty() )
        error = aText;
}


void CONTENT::forgetFiles( const std::set<std::string>& aPaths )
{
    for( const std::string& path : aPaths )
        forgetFile( path );
}


void CONTENT::forgetFile( const std::string& aPath )
{
    // Forgetting one file of a folder library leaves the library itself listed, even when no
    // member remains.
    if( isSymbolLibraryFile( aPath ) || isFolderLibrary( aPath ) )
        libraries.erase( aPath );

    eraseUnder( heads, aPath );
    eraseUnder( skeletons, aPath );
    eraseUnder( fileTexts, aPath );

    // Duplicates go first, so that the loop over the holders cannot promote a text from a path
    // that is being forgotten. Emptied entries are dropped, since an entry stands for at least one
    // further holder.
    for( auto it = duplicates.begin(); it != duplicates.end(); )
    {
        eraseUnder( it->second, aPath );
        it = it->second.empty() ? duplicates.erase( it ) : std::next( it );
    }

    for( auto it = files.begin(); it != files.end(); )
    {
        // This refers to the key inside the map entry and is gone once the entry is erased, so
        // each use of it comes before that.
        const std::string& id = it->first;

        if( !isUnder( aPath, it->second ) )
        {
            ++it;
            continue;
        }

        texts.erase( id );
        derived.erase( id );

        auto dup = duplicates.find( id );

        if( dup == duplicates.end() )
        {
            it = files.erase( it );
            continue;
        }

        // The inner map is ordered by path, so its first entry is the next holder by the rule that
        // addSymbols follows. With a, b and c holding S, forgetting a makes b the holder and
        // leaves c as the duplicate.
        auto first = dup->second.begin();
        texts[id] = std::move( first->second );
        it->second = first->first;
        dup->second.erase( first );

        if( dup->second.empty() )
            duplicates.erase( dup );

        // Duplicates keep no derived mark; the new holder's own split has it.
        if( derivedIn( id, it->second ) )
            derived.insert( id );

        ++it;
    }
}


bool CONTENT::derivedIn( const std::string& aMemberId, const std::string& aFile ) const
{
    auto        text = fileTexts.find( aFile );
    std::string library;
    std::string name;

    if( text == fileTexts.end() || !splitMemberId( aMemberId, library, name ) )
        return false;

    // The whole file is split again because a duplicate is kept as bare symbol text; the holder's
    // file must still be in fileTexts.
    const SYMBOL_SPLIT split = splitSymbolLibrary( text->second );
    auto               span = split.symbols.find( name );
    return span != split.symbols.end() && span->second.derived;
}


std::optional<std::string> CONTENT::textOf( const std::string& aMemberId ) const
{
    return valueAt( texts, aMemberId );
}


const std::string* CONTENT::findText( const std::string& aMemberId ) const
{
    // Points into the map and spares the copy that textOf makes; it must not be used after the
    // member is erased from the record.
    const auto found = texts.find( aMemberId );
    return found == texts.end() ? nullptr : &found->second;
}


std::optional<std::string> CONTENT::textIn( const std::string& aMemberId,
                                            const std::string& aFile ) const
{
    // The holder's text lies in texts and that of any other file in duplicates, so both are asked
    // before the answer is none.
    if( auto held = files.find( aMemberId ); held != files.end() && held->second == aFile )
        return textOf( aMemberId );

    if( auto dup = duplicates.find( aMemberId ); dup != duplicates.end() )
        return valueAt( dup->second, aFile );

    return std::nullopt;
}


std::string CONTENT::fileOf( const std::string& aMemberId ) const
{
    if( auto held = files.find( aMemberId ); held != files.end() )
        return held->second;

    std::string library;
    std::string name;

    if( !splitMemberId( aMemberId, library, name ) )
        return std::string();

    // For a member that is not held this is where it would lie, so a path from here does not prove
    // that the member exists; ask files for that. For a symbol of a symbol folder it is empty.
    return memberFilePath( library, name );
}


std::vector<std::string> CONTENT::filesOf( const std::string& aMemberId ) const
{
    std::vector<std::string> holders;

    // The holder comes first and the duplicates follow in path order. As the holder sorts before
    // them, the whole list is ordered and two records can be compared list by list.
    if( auto held = files.find( aMemberId ); held != files.end() )
        holders.push_back( held->second );

    if( auto dup = duplicates.find( aMemberId ); dup != duplicates.end() )
    {
        for( const auto& [file, text] : dup->second )
            holders.push_back( file );
    }

    return holders;
}


std::optional<std::string> CONTENT::fileText( const std::string& aFile ) const
{
    return valueAt( fileTexts, aFile );
}


std::optional<std::string> CONTENT::skeletonOf( const std::string& aFile ) const
{
    return valueAt( skeletons, aFile );
}


std::string CONTENT::duplicateText( const std::string& aMemberId ) const
{
    // An empty id asks for any duplicate and gets the first in id order. The text names the holder
    // and one other file, even when there are more.
    auto entry = aMemberId.empty() ? duplicates.begin() : duplicates.find( aMemberId );

    if( entry == duplicates.end() || entry->second.empty() )
        return std::string();

    std::string library;
    std::string name;
    splitMemberId( entry->first, library, name );

    auto        held = files.find( entry->first );
    std::string holder = held == files.end() ? std::string() : held->second;

    return library + " holds " + name + " in both " + holder + " and "
           + entry->second.begin()->first;
}


namespace
{

// The members other than the one named that the file holds, by the record.
std::set<std::string> othersIn( const std::map<std::string, std::string>& aFiles,
                                const std::string& aFile, const std::string& aMemberId )
{
    std::set<std::string> others;

    for( const auto& [id, file] : aFiles )
    {
        if( id != aMemberId && file == aFile )
            others.insert( id );
    }

    return others;
}


std::set<std::string> unresolved( const std::set<std::string>& aIds,
                                  const std::set<std::string>& aResolved )
{
    std::set<std::string> left;

    for( const std::string& id : aIds )
    {
        if( !aResolved.count( id ) )
            left.insert( id );
    }

    return left;
}


// A merge of the whole file: it must hold the members the file holds, but
// for those that answers resolve. "" with the new text, or why not.
std::string wholeFileMerge( const std::string& aMemberId, const std::string& aMerged,
                            const std::string& aFile, const std::set<std::string>& aOthers,
                            const std::set<std::string>& aMergedOthers,
                            const std::set<std::string>& aResolved,
                            std::optional<std::string>&  aNewText )
{
    // Answered members are taken out of both sides before comparing. If the file holds A, B and C,
    // A is merged and C is resolved, the merge must hold B, may hold C or not, and may add nothing
    // else. An empty merge is refused, so a whole file cannot be removed this way.
    if( aMerged.empty()
        || unresolved( aMergedOthers, aResolved ) != unresolved( aOthers, aResolved ) )
        return "the merge of " + aMemberId + " holds other symbols than " + aFile;

    aNewText = aMerged;
    return std::string();
}


// A merge of one symbol, spliced into the file's current text (or the whole
// merge for a file that is not there). "" with the new text, or why not.
std::string symbolMerge( const std::string& aMemberId, const std::string& aMerged,
                         const std::string& aFile, const CONTENT& aFresh,
                         const std::set<std::string>&      aMergedOthers,
                         const std::optional<std::string>& aCurrent,
                         const std::optional<std::string>& aMemberText,
                         std::optional<std::string>&       aNewText )
{
    // The splice carries over the named symbol alone, so any other symbol in the merge would be
    // lost without notice.
    if( !aMergedOthers.empty() )
        return "the merge of " + aMemberId + " holds other symbols";

    // The symbol would end up under the head of the current file, which states that file's format
    // version and not the merge's.
    if( aCurrent && !aMerged.empty() && formatVersionOf( *aCurrent ) != formatVersionOf( aMerged ) )
        return "the merge of " + aMemberId + " is in another file format than " + aFile;

    // The merge holds no other symbol at this point, so the one it extends is not in it.
    if( aFresh.derived.count( aMemberId ) )
        return "the merge of " + aMemberId + " extends another symbol";

    std::string library;
    std::string name;
    splitMemberId( aMemberId, library, name );

    // With neither a current file nor a member text, aNewText stays unset and applyMerged puts no
    // file back.
    if( aCurrent )
        aNewText = spliceSymbol( *aCurrent, name, aMemberText );
    else if( aMemberText )
        aNewText = aMerged;

    return std::string();
}

} // namespace


std::string CONTENT::applyMerged( const std::string& aMemberId, const std::string& aMerged,
                                  const std::string& aFile, bool aWholeFile,
                                  const std::set<std::string>& aResolved,
                                  std::optional<std::string>&  aMemberText )
{
    aMemberText.reset();

    std::string library;
    std::string name;
    splitMemberId( aMemberId, library, name );

    // This is the case of a symbol in a symbol folder whose file the record does not know.
    if( aFile.empty() )
        return "no file holds " + aMemberId;

    if( isFootprintLibrary( library ) )
    {
        mergeFootprint( aMemberId, aMerged, aFile, aMemberText );
        return std::string();
    }

    // The merge is read into a record of its own, so one that cannot be split is refused while
    // this record is still unchanged.
    CONTENT fresh;

    if( !aMerged.empty() )
        fresh.addFile( aFile, aMerged );

    if( !fresh.error.empty() )
        return fresh.error;

    std::set<std::string> mergedOthers;

    for( const auto& [id, text] : fresh.texts )
    {
        if( id != aMemberId )
            mergedOthers.insert( id );
    }

    // Set before the merge is checked, so it can hold a text even when the call is refused;
    // callers must look at the returned reason first.
    aMemberText = fresh.textOf( aMemberId );

    std::optional<std::string> newText;
    const std::string          failed =
            aWholeFile ? wholeFileMerge( aMemberId, aMerged, aFile,
                                                  othersIn( files, aFile, aMemberId ), mergedOthers,
                                                  aResolved, newText )
                                : symbolMerge( aMemberId, aMerged, aFile, fresh, mergedOthers,
                                               fileText( aFile ), aMemberText, newText );

    // The last way out that leaves the record as it was; a reason returned further down comes
    // after the file was replaced.
    if( !failed.empty() )
        return failed;

    // A file of a symbol folder that is left without symbols goes; a symbol
    // library file stays, even empty, since it is the library itself.
    if( newText && aFile != library && splitSymbolLibrary( *newText ).symbols.empty() )
        newText.reset();

    // Adding alone would keep symbols that the new text no longer has. Forgetting first also lets
    // another file take over its duplicates, and addFile takes them back where this path sorts
    // first.
    forgetFiles( { aFile } );

    if( newText )
        addFile( aFile, *newText );

    if( !error.empty() )
        return error;

    // The new text can give the member a second holder, which is reported as a failure as well.
    return duplicateText( aMemberId );
}


void CONTENT::mergeFootprint( const std::string& aMemberId, const std::string& aMerged,
                              const std::string& aFile, std::optional<std::string>& aMemberText )
{
    // A footprint file is its one member, so nothing is spliced: an empty merge deletes the
    // member, any other text replaces it. The library stays noted either way.
    texts.erase( aMemberId );
    files.erase( aMemberId );

    if( !aMerged.empty() )
    {
        texts[aMemberId] = aMerged;
        files[aMemberId] = aFile;
        aMemberText = aMerged;
    }
}


bool CONTENT::SameDuplicates( const CONTENT& aOther ) const
{
    // Only members duplicated in this record are compared; one that is duplicated in aOther alone
    // does not make the answer false.
    for( const auto& [id, holders] : duplicates )
    {
        const std::vector<std::string> files = filesOf( id );

        // Equal lists mean the same holder and the same further files, so the texts can then be
        // compared file by file.
        if( aOther.filesOf( id ) != files )
            return false;

        for( const std::string& file : files )
        {
            if( textIn( id, file ) != aOther.textIn( id, file ) )
                return false;
        }
    }

    return true;
}


namespace
{

// Each thread has its own, so no lock is needed, and a worker thread does not see the memo of the
// thread that started it.
thread_local SYMBOL_SPLIT_MEMO* currentSplitMemo = nullptr;

} // namespace


SYMBOL_SPLIT_MEMO::SYMBOL_SPLIT_MEMO() :
        m_outer( currentSplitMemo )
{
    // Memos nest: the newest one is used and the earlier one waits in m_outer, though its splits
    // are not consulted meanwhile.
    currentSplitMemo = this;
}


SYMBOL_SPLIT_MEMO::~SYMBOL_SPLIT_MEMO()
{
    // Correct only if memos end in the reverse order of their making and on the same thread, as
    // local variables do.
    currentSplitMemo = m_outer;
}


SYMBOL_SPLIT_MEMO* SYMBOL_SPLIT_MEMO::Current()
{
    // Null when no memo is alive on this thread; addSymbols then splits for itself.
    return currentSplitMemo;
}


const SYMBOL_SPLIT& SYMBOL_SPLIT_MEMO::Split( const std::string& aText )
{
    // The key is the whole text and not a path, so a file with the same bytes in the commit and in
    // the copy is split once. Failed splits are kept too.
    if( const auto kept = m_splits.find( aText ); kept != m_splits.end() )
        return kept->second;

    return m_splits.emplace( aText, splitSymbolLibrary( aText ) ).first->second;
}
