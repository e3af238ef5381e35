// Library members from their paths, and the CONTENT record: files added in
// any order, duplicates, forgetting files and putting resolved merges in.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "tests/support/zvr_assert.h"

namespace
{

const std::string FOLDER = "lib/Passive.ostrel_symdir";
// FIRST sorts before SECOND, and the tests on duplicates depend on that order.
const std::string FIRST = FOLDER + "/a.ostrel_sym";
const std::string SECOND = FOLDER + "/b.ostrel_sym";
const std::string R_ID = FOLDER + "#R";

// The caller brings the indentation and line ends of the symbols: "  (symbol R)\n" gives a file of
// four lines with the symbol between the version and the closing bracket. The fixed version makes
// files and merges built here agree in format.
std::string library( const std::string& aSymbols )
{
    return "(lib\n  (version 20240101)\n" + aSymbols + ")\n";
}

} // namespace


TEST( LibraryMemberPaths, SplitMemberIdFindsTheFirstHashAfterALibrary )
{
    struct CASE
    {
        std::string id;
        bool        splits;
        std::string library;
        std::string name;
    };

    // In "a#b/Odd.ostrel_sym#R" the first hash follows no library ending, so the second one
    // splits; in "x.ostrel_symdir#R#1" the first one does follow one, and the rest, "R#1", is the
    // name. Without a library ending the last hash divides the text, but the result is false.
    const std::vector<CASE> cases = {
        { "lib/Basic.ostrel_sym#R", true, "lib/Basic.ostrel_sym", "R" },
        { "a#b/Odd.ostrel_sym#R", true, "a#b/Odd.ostrel_sym", "R" },
        { "x.ostrel_symdir#R#1", true, "x.ostrel_symdir", "R#1" },
        { "Res.ostrel_fpdir#R_0603", true, "Res.ostrel_fpdir", "R_0603" },
        { "Res.ostrel_fpdir#", false, "Res.ostrel_fpdir", "" },
        { "x.ostrel_symdir/a.ostrel_sym#R", false, "x.ostrel_symdir/a.ostrel_sym", "R" },
        { "plain/file.txt#R#S", false, "plain/file.txt#R", "S" },
        { "no hash at all", false, "untouched", "untouched" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.id );
        // The marker text shows what the function writes: both outputs are filled even when it
        // returns false, and stay as they were only for an id without a hash.
        std::string lib = "untouched";
        std::string name = "untouched";

        EXPECT_EQ( c.splits, splitMemberId( c.id, lib, name ) );
        EXPECT_EQ( c.library, lib );
        EXPECT_EQ( c.name, name );
    }
}


TEST( LibraryMemberPaths, LibraryFilesAreToldFromTheirPathsAlone )
{
    struct CASE
    {
        std::string path;
        bool        libraryFile;
        std::string folderLibrary;
    };

    // The two answers are independent: ".F.ostrel_fpdir/R.ostrel_mod" is no library file because a
    // part of its path begins with a dot, yet its folder is still named. Members lie directly in
    // their folder, so a file in "sub" belongs to no library.
    const std::vector<CASE> cases = {
        { "Basic.ostrel_sym", true, "" },
        { "any/folder/Basic.ostrel_sym", true, "" },
        { "S.ostrel_symdir/a.ostrel_sym", true, "S.ostrel_symdir" },
        { "deep/F.ostrel_fpdir/R_0603.ostrel_mod", true, "deep/F.ostrel_fpdir" },
        { ".hidden/Basic.ostrel_sym", false, "" },
        { "a/.hidden/Basic.ostrel_sym", false, "" },
        { "a/.Basic.ostrel_sym", false, "" },
        { ".F.ostrel_fpdir/R.ostrel_mod", false, ".F.ostrel_fpdir" },
        { "S.ostrel_symdir/sub/a.ostrel_sym", false, "" },
        // A symbol library file may lie in any folder but a symbol folder.
        { "F.ostrel_fpdir/a.ostrel_sym", true, "" },
        { "S.ostrel_symdir/R.ostrel_mod", false, "" },
        { "loose/R.ostrel_mod", false, "" },
        { "F.ostrel_fpdir", false, "" },
        { "notes.txt", false, "" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.path );
        EXPECT_EQ( c.libraryFile, isLibraryFile( c.path ) );
        EXPECT_EQ( c.folderLibrary, libraryOfMemberFile( c.path ) );
    }
}


TEST( LibraryMemberPaths, MemberFilesAndKindsFollowTheLibraryKind )
{
    // The file's ending is dropped and the last slash becomes the hash. For footprints
    // memberFilePath turns this round again.
    EXPECT_EQ( "Res.ostrel_fpdir#R_0603", memberIdOfFile( "Res.ostrel_fpdir/R_0603.ostrel_mod" ) );
    EXPECT_EQ( "a/S.ostrel_symdir#x", memberIdOfFile( "a/S.ostrel_symdir/x.ostrel_sym" ) );

    EXPECT_EQ( "F.ostrel_fpdir/R.ostrel_mod", memberFilePath( "F.ostrel_fpdir", "R" ) );
    // A file in a symbol folder may hold several symbols under any names, so the path cannot be
    // worked out from the member and the answer is empty. A footprint's name is its file name, and
    // a single-file library is its own member file.
    EXPECT_EQ( "", memberFilePath( "S.ostrel_symdir", "R" ) );
    EXPECT_EQ( "B.ostrel_sym", memberFilePath( "B.ostrel_sym", "R" ) );

    EXPECT_EQ( ".ostrel_mod", memberFileEnding( "F.ostrel_fpdir" ) );
    EXPECT_EQ( ".ostrel_sym", memberFileEnding( "S.ostrel_symdir" ) );

    EXPECT_EQ( veapi::workspace::DOCUMENT_KIND_FOOTPRINT,
               memberDocumentKind( "F.ostrel_fpdir#R" ) );
    // The kind comes from the library part alone, so even an id with an empty name, which
    // splitMemberId refuses, has one.
    EXPECT_EQ( veapi::workspace::DOCUMENT_KIND_FOOTPRINT, memberDocumentKind( "F.ostrel_fpdir#" ) );
    EXPECT_EQ( veapi::workspace::DOCUMENT_KIND_SYMBOL, memberDocumentKind( "B.ostrel_sym#R" ) );
    // Symbol is the fallback for whatever is not in a footprint folder, so this answer does not
    // prove that the id is a member.
    EXPECT_EQ( veapi::workspace::DOCUMENT_KIND_SYMBOL, memberDocumentKind( "nothing" ) );

    EXPECT_TRUE( isSymbolFolder( "S.ostrel_symdir" ) );
    EXPECT_FALSE( isSymbolFolder( "F.ostrel_fpdir" ) );
    EXPECT_TRUE( isUnder( "a/b", "a/b" ) );
    EXPECT_TRUE( isUnder( "a/b", "a/b/c" ) );
    // The texts share a beginning but the folder names differ; the match has to end at a slash or
    // at the end of the path.
    EXPECT_FALSE( isUnder( "a/b", "a/bc" ) );
    EXPECT_FALSE( isUnder( "a/b", "a" ) );
}


TEST( LibraryContent, RecordsLibrariesMembersAndFileRecords )
{
    CONTENT content;
    content.addFile( "Basic.ostrel_sym", library( "  (symbol R)\n  (symbol D (extends R))\n" ) );
    content.addFile( "F.ostrel_fpdir/R_0603.ostrel_mod", "(footprint R_0603)\r\n" );
    // A file that belongs to no library leaves no trace in the record and is no error either.
    content.addFile( "notes.txt", "ignored" );

    // For a footprint the folder is the library, not the file that was added.
    EXPECT_EQ( ( std::map<std::string, int>{ { "Basic.ostrel_sym", LIBRARY_KIND_SYMBOLS },
                                             { "F.ostrel_fpdir", LIBRARY_KIND_FOOTPRINTS } } ),
               content.libraries );
    // A symbol's text runs from its opening to its closing bracket, without indentation or line
    // end. A footprint's text is its whole file, so the final line end stays, here with the
    // carriage return dropped.
    EXPECT_EQ( ( std::map<std::string, std::string>{
                       { "Basic.ostrel_sym#D", "(symbol D (extends R))" },
                       { "Basic.ostrel_sym#R", "(symbol R)" },
                       { "F.ostrel_fpdir#R_0603", "(footprint R_0603)\n" } } ),
               content.texts );
    // D counts as derived because it extends R; R itself extends nothing.
    EXPECT_EQ( std::set<std::string>{ "Basic.ostrel_sym#D" }, content.derived );
    // The skeleton is the file with its symbols and their lines taken out, while the head is the
    // text up to the first symbol and so ends with that symbol's two spaces of indentation.
    EXPECT_EQ( "(lib\n  (version 20240101)\n)\n", content.skeletonOf( "Basic.ostrel_sym" ) );
    EXPECT_EQ( "(lib\n  (version 20240101)\n  ", content.heads.at( "Basic.ostrel_sym" ) );
    // Whole texts are kept by path for symbol libraries; a footprint's text is found under its
    // member id instead.
    EXPECT_EQ( std::nullopt, content.fileText( "F.ostrel_fpdir/R_0603.ostrel_mod" ) );
    EXPECT_EQ( "", content.error );

    // Members the record does not hold still have the file their library names.
    EXPECT_EQ( "F.ostrel_fpdir/X.ostrel_mod", content.fileOf( "F.ostrel_fpdir#X" ) );
    EXPECT_EQ( "Basic.ostrel_sym", content.fileOf( "Basic.ostrel_sym#X" ) );
    // Nothing tells which file of a symbol folder would hold an unknown symbol, so there is no
    // answer, whereas the two libraries above need only the id.
    EXPECT_EQ( "", content.fileOf( "S.ostrel_symdir#X" ) );
    EXPECT_EQ( "", content.fileOf( "no member" ) );
}


TEST( LibraryContent, CarriageReturnsOfLineEndsAreDroppedFromEveryText )
{
    CONTENT content;
    // Both the symbol, which spans a line end, and the whole file must come out the same as from a
    // file with plain line feeds.
    content.addFile( "Basic.ostrel_sym", "(lib\r\n  (symbol R\r\n    (pin 1))\r\n)\r\n" );

    EXPECT_EQ( "(symbol R\n    (pin 1))", content.textOf( "Basic.ostrel_sym#R" ) );
    EXPECT_EQ( "(lib\n  (symbol R\n    (pin 1))\n)\n", content.fileText( "Basic.ostrel_sym" ) );
}


TEST( LibraryContent, AFileThatDoesNotSplitRecordsTheFirstErrorOnly )
{
    CONTENT content;
    // Symbol S is never closed, so the split fails after it has already gathered R.
    content.addFile( "Broken.ostrel_sym", "(lib\n  (symbol R)\n  (symbol S\n" );
    content.addFile( "Twice.ostrel_sym", "(lib (symbol R) (symbol R))" );
    // fail() follows the same rule as addFile: an error that is already set is not replaced.
    content.fail( "later" );

    EXPECT_EQ( "Broken.ostrel_sym is not a symbol library this backend can split into symbols",
               content.error );
    // What the split gathered before it failed stays recorded.
    EXPECT_EQ( "(symbol R)", content.textOf( "Broken.ostrel_sym#R" ) );
    // The library is entered even though an earlier file had already failed, so one error does not
    // stop the record from growing.
    EXPECT_TRUE( content.libraries.count( "Twice.ostrel_sym" ) );
}


TEST( LibraryContent, TheFirstFileOfAFolderHoldsASymbolWhateverTheOrderOfAdding )
{
    // Both orders have to end in the same record, since the holder of a duplicate is chosen by
    // path and not by which file came first.
    for( bool firstFirst : { true, false } )
    {
        SCOPED_TRACE( firstFirst ? "first file added first" : "second file added first" );
        CONTENT content;

        if( firstFirst )
            content.addFile( FIRST, library( "  (symbol R (from a))\n  (symbol A)\n" ) );

        content.addFile( SECOND, library( "  (symbol R (extends A) (from b))\n" ) );

        if( !firstFirst )
            content.addFile( FIRST, library( "  (symbol R (from a))\n  (symbol A)\n" ) );

        EXPECT_EQ( FIRST, content.fileOf( R_ID ) );
        EXPECT_EQ( "(symbol R (from a))", content.textOf( R_ID ) );
        EXPECT_EQ( ( std::vector<std::string>{ FIRST, SECOND } ), content.filesOf( R_ID ) );
        // textIn reads the copy of a named file, so the text that lost to the holder can still be
        // reached.
        EXPECT_EQ( "(symbol R (extends A) (from b))", content.textIn( R_ID, SECOND ) );
        EXPECT_EQ( "(symbol R (from a))", content.textIn( R_ID, FIRST ) );
        EXPECT_EQ( std::nullopt, content.textIn( R_ID, "elsewhere.ostrel_sym" ) );
        // The mark must follow the holder. When SECOND is added first, R is derived for a while,
        // and adding FIRST has to take that back.
        EXPECT_FALSE( content.derived.count( R_ID ) );
        EXPECT_EQ( FOLDER + " holds R in both " + FIRST + " and " + SECOND,
                   content.duplicateText( R_ID ) );
        // An empty id asks for any duplicate in the record, and R is the only one here.
        EXPECT_EQ( content.duplicateText( R_ID ), content.duplicateText( "" ) );
        EXPECT_EQ( "", content.duplicateText( FOLDER + "#A" ) );
    }
}


TEST( LibraryContent, ForgettingTheHoldingFileHandsTheMemberToItsDuplicate )
{
    CONTENT content;
    content.addFile( FIRST, library( "  (symbol R (from a))\n  (symbol A)\n" ) );
    content.addFile( SECOND, library( "  (symbol R (extends A) (from b))\n" ) );
    content.addFile( "Basic.ostrel_sym", library( "  (symbol B)\n" ) );

    // FIRST holds both R and A. R has another copy in SECOND and passes to it, while A has none
    // and goes.
    content.forgetFiles( { FIRST } );

    EXPECT_EQ( SECOND, content.fileOf( R_ID ) );
    EXPECT_EQ( "(symbol R (extends A) (from b))", content.textOf( R_ID ) );
    // With one file left R is no duplicate any more, so its entry must go and not stay with a
    // single file.
    EXPECT_TRUE( content.duplicates.empty() );
    EXPECT_EQ( "", content.duplicateText( "" ) );
    // The new holder's own split tells that its symbol is derived.
    EXPECT_TRUE( content.derived.count( R_ID ) );
    EXPECT_EQ( std::nullopt, content.textOf( FOLDER + "#A" ) );
    EXPECT_FALSE( content.fileTexts.count( FIRST ) );
    // SECOND still lies in the folder, so the library stays until its last file is forgotten.
    EXPECT_TRUE( content.libraries.count( FOLDER ) );

    // Forgetting the folder takes every file and member below it, and the
    // library itself; other libraries stay.
    content.forgetFiles( { FOLDER } );

    EXPECT_EQ( std::nullopt, content.textOf( R_ID ) );
    EXPECT_FALSE( content.files.count( R_ID ) );
    EXPECT_FALSE( content.libraries.count( FOLDER ) );
    EXPECT_TRUE( content.heads.count( "Basic.ostrel_sym" ) );
    EXPECT_EQ( "(symbol B)", content.textOf( "Basic.ostrel_sym#B" ) );
    // Heads, file texts and skeletons are kept for the same files and must be forgotten together;
    // a differing size would mean that one of them kept an entry.
    EXPECT_EQ( content.heads.size(), content.fileTexts.size() );
    EXPECT_EQ( content.heads.size(), content.skeletons.size() );
}


TEST( LibraryContent, ForgettingADuplicateFileLeavesTheHolder )
{
    CONTENT content;
    content.addFile( FIRST, library( "  (symbol R (from a))\n" ) );
    content.addFile( SECOND, library( "  (symbol R (from b))\n" ) );

    // A path that only begins like the folder is no part of it.
    content.forgetFiles( { FOLDER + "x", "lib/Passive" } );
    EXPECT_EQ( ( std::vector<std::string>{ FIRST, SECOND } ), content.filesOf( R_ID ) );

    // SECOND never held R, so nothing is handed over and the text from FIRST stays.
    content.forgetFiles( { SECOND } );
    EXPECT_EQ( ( std::vector<std::string>{ FIRST } ), content.filesOf( R_ID ) );
    EXPECT_EQ( "(symbol R (from a))", content.textOf( R_ID ) );
}


TEST( LibraryContentMerge, RefusesMergesThatDoNotFitTheirFile )
{
    // With wholeFile the merged text replaces the complete file, otherwise it brings the one
    // member of id. The set resolved names the other members that a whole file may add or drop.
    struct CASE
    {
        const char*           what;
        std::string           id;
        std::string           merged;
        std::string           file;
        bool                  wholeFile;
        std::set<std::string> resolved;
        std::string           refusal;
    };

    const std::string       basic = "Basic.ostrel_sym";
    // Each case is tried on a file with R and S. As whole files, R alone loses S, and R, S and T
    // gains T; with nothing in resolved both are refused, and so is the empty text, which would
    // drop both symbols. A text that does not split gets the same message as a broken file in
    // addFile.
    const std::vector<CASE> cases = {
        { "no file",
          basic + "#R",
          "(symbol R)",
          "",
          false,
          {},
          "no file holds Basic.ostrel_sym#R" },
        { "a member text that holds another symbol too",
          basic + "#R",
          library( "  (symbol R (x))\n  (symbol Q)\n" ),
          basic,
          false,
          {},
          "the merge of Basic.ostrel_sym#R holds other symbols" },
        { "another file format",
          basic + "#R",
          "(lib (version 20250101) (symbol R (x)))",
          basic,
          false,
          {},
          "the merge of Basic.ostrel_sym#R is in another file format than Basic.ostrel_sym" },
        { "a symbol that extends another",
          basic + "#R",
          library( "  (symbol R (extends S))\n" ),
          basic,
          false,
          {},
          "the merge of Basic.ostrel_sym#R extends another symbol" },
        { "a whole file that lost a symbol",
          basic + "#R",
          library( "  (symbol R (x))\n" ),
          basic,
          true,
          {},
          "the merge of Basic.ostrel_sym#R holds other symbols than Basic.ostrel_sym" },
        { "a whole file that gained a symbol",
          basic + "#R",
          library( "  (symbol R)\n  (symbol S)\n  (symbol T)\n" ),
          basic,
          true,
          {},
          "the merge of Basic.ostrel_sym#R holds other symbols than Basic.ostrel_sym" },
        { "an empty whole file",
          basic + "#R",
          "",
          basic,
          true,
          {},
          "the merge of Basic.ostrel_sym#R holds other symbols than Basic.ostrel_sym" },
        { "a merged text that does not split",
          basic + "#R",
          "(lib (symbol R)",
          basic,
          false,
          {},
          "Basic.ostrel_sym is not a symbol library this backend can split into symbols" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        CONTENT content;
        content.addFile( basic, library( "  (symbol R)\n  (symbol S)\n" ) );
        // The copy shows that a refused merge changes no text: what can be refused has to be
        // checked before anything is written.
        const CONTENT before = content;

        std::optional<std::string> memberText = "stale";

        // The result is the reason for refusing; an empty string means that the merge went in.
        EXPECT_EQ( c.refusal, content.applyMerged( c.id, c.merged, c.file, c.wholeFile, c.resolved,
                                                   memberText ) );
        EXPECT_EQ( before.fileTexts, content.fileTexts );
        EXPECT_EQ( before.texts, content.texts );
    }
}


TEST( LibraryContentMerge, ASingleSymbolIsSplicedIntoItsFile )
{
    CONTENT content;
    // S is there to show that the rest of the file survives when R is replaced.
    content.addFile( "Basic.ostrel_sym", library( "  (symbol R)\n  (symbol S)\n" ) );

    std::optional<std::string> memberText;
    EXPECT_EQ( "", content.applyMerged( "Basic.ostrel_sym#R",
                                        "(lib\n  (version 20240101)\n  (symbol R (pin 2))\n)",
                                        "Basic.ostrel_sym", false, {}, memberText ) );
    // The member text is the bare symbol, without the library wrapped around it in the merge.
    EXPECT_EQ( "(symbol R (pin 2))", memberText );
    // Only the symbol is exchanged: the missing line end after the last bracket of the merged text
    // does not reach the file.
    EXPECT_EQ( library( "  (symbol R (pin 2))\n  (symbol S)\n" ),
               content.fileText( "Basic.ostrel_sym" ) );
    EXPECT_EQ( "(symbol S)", content.textOf( "Basic.ostrel_sym#S" ) );

    // A whole file may add or drop the members the client resolved with it.
    EXPECT_EQ( "",
               content.applyMerged( "Basic.ostrel_sym#R", library( "  (symbol R)\n  (symbol T)\n" ),
                                    "Basic.ostrel_sym", true,
                                    { "Basic.ostrel_sym#S", "Basic.ostrel_sym#T" }, memberText ) );
    // S went and T came, and both are allowed because their ids are in the resolved set. With an
    // empty set the change would be refused.
    EXPECT_EQ( library( "  (symbol R)\n  (symbol T)\n" ), content.fileText( "Basic.ostrel_sym" ) );
    EXPECT_EQ( std::nullopt, content.textOf( "Basic.ostrel_sym#S" ) );
}


TEST( LibraryContentMerge, RemovingTheLastSymbolRemovesAFolderFileButKeepsALibraryFile )
{
    CONTENT content;
    content.addFile( FIRST, library( "  (symbol R)\n" ) );
    content.addFile( SECOND, library( "  (symbol Q)\n" ) );
    content.addFile( "Basic.ostrel_sym", library( "  (symbol B)\n" ) );

    // The old value shows that a removal clears the output and does not just leave it alone.
    std::optional<std::string> memberText = "stale";
    // An empty merged text means that the member was removed. R was the only symbol in FIRST, so
    // the file goes as well.
    EXPECT_EQ( "", content.applyMerged( R_ID, "", FIRST, false, {}, memberText ) );
    EXPECT_EQ( std::nullopt, memberText );
    EXPECT_EQ( std::nullopt, content.fileText( FIRST ) );
    EXPECT_FALSE( content.files.count( R_ID ) );
    EXPECT_EQ( SECOND, content.fileOf( FOLDER + "#Q" ) );

    EXPECT_EQ( "", content.applyMerged( "Basic.ostrel_sym#B", "", "Basic.ostrel_sym", false, {},
                                        memberText ) );
    // Here the file is the library itself, so it stays without symbols, as its skeleton.
    EXPECT_EQ( "(lib\n  (version 20240101)\n)\n", content.fileText( "Basic.ostrel_sym" ) );
    EXPECT_EQ( std::nullopt, content.textOf( "Basic.ostrel_sym#B" ) );
    EXPECT_TRUE( content.libraries.count( "Basic.ostrel_sym" ) );
}


TEST( LibraryContentMerge, AFootprintTakesTheMergedTextOrGoes )
{
    CONTENT content;
    content.addFile( "F.ostrel_fpdir/R.ostrel_mod", "(footprint R (v 1))\n" );

    std::optional<std::string> memberText;
    EXPECT_EQ( "", content.applyMerged( "F.ostrel_fpdir#R", "(footprint R (v 2))\n",
                                        "F.ostrel_fpdir/R.ostrel_mod", false, {}, memberText ) );
    // A footprint is its whole file, so the merged text is taken as it is, with its final line
    // end, unlike a symbol cut out of its library.
    EXPECT_EQ( "(footprint R (v 2))\n", memberText );
    EXPECT_EQ( "(footprint R (v 2))\n", content.textOf( "F.ostrel_fpdir#R" ) );

    // The file holds nothing but this footprint, so removing the member leaves neither a text nor
    // a file entry.
    EXPECT_EQ( "", content.applyMerged( "F.ostrel_fpdir#R", "", "F.ostrel_fpdir/R.ostrel_mod",
                                        false, {}, memberText ) );
    EXPECT_EQ( std::nullopt, memberText );
    EXPECT_EQ( std::nullopt, content.textOf( "F.ostrel_fpdir#R" ) );
    EXPECT_FALSE( content.files.count( "F.ostrel_fpdir#R" ) );
}


TEST( LibraryContentMerge, AMergeIntoAFolderWithADuplicateAnswersTheDuplicate )
{
    CONTENT content;
    content.addFile( FIRST, library( "  (symbol R (from a))\n" ) );
    content.addFile( SECOND, library( "  (symbol R (from b))\n" ) );

    std::optional<std::string> memberText;
    // R is still in both files after the merge, so the answer is the duplicate's message and not
    // an empty string.
    EXPECT_EQ( FOLDER + " holds R in both " + FIRST + " and " + SECOND,
               content.applyMerged( R_ID, library( "  (symbol R (merged))\n" ), FIRST, false, {},
                                    memberText ) );
    // Unlike the refusals above, the merge has been written by then. A caller must not take every
    // non-empty answer to mean that the record is unchanged.
    EXPECT_EQ( "(symbol R (merged))", content.textIn( R_ID, FIRST ) );
}


TEST( LibraryMemberIds, IdsWhoseFilesWouldLeaveTheLibraryAreInvalidArguments )
{
    // The first nine ids have a bad library path. In the last four the footprint name is bad,
    // because it becomes a file name: "sub/R" would give "F.ostrel_fpdir/sub/R.ostrel_mod",
    // outside the folder's own level. The ids with a zero byte carry their length, 21 and 18, as
    // the string would otherwise end at that byte.
    const std::vector<std::string> hostile = {
        "../up.ostrel_sym#R",
        "lib/../../up.ostrel_sym#R",
        "/abs/lib.ostrel_sym#R",
        "lib\\win.ostrel_sym#R",
        std::string( "lib/nul\0.ostrel_sym#R", 21 ),
        "C:/drive.ostrel_symdir#R",
        "./here.ostrel_sym#R",
        "lib//twice.ostrel_sym#R",
        ".git/hooks.ostrel_fpdir#R",
        "F.ostrel_fpdir#../../../etc/passwd",
        "F.ostrel_fpdir#sub/R",
        "F.ostrel_fpdir#a\\b",
        std::string( "F.ostrel_fpdir#R\0x", 18 ),
    };

    for( const std::string& id : hostile )
    {
        SCOPED_TRACE( id );
        const auto error = checkMemberId( id );
        EXPECT_ZVR_CODE( error, INVALID_ARGUMENT );
        // The message repeats the id in full, including a zero byte, so both sides are compared as
        // strings with a length.
        EXPECT_EQ( id + " is not a valid member id", error.message() );
    }

    // Symbol names are no file names; ids that do not split are no members,
    // which callers answer themselves.
    for( const char* id : { "Basic.ostrel_sym#R/with/slash\\and", "a/S.ostrel_symdir#../R",
                            "F.ostrel_fpdir#R_0603", "a#b/Odd.ostrel_sym#R", "no member" } )
    {
        SCOPED_TRACE( id );
        // OK says only that the id leads to no bad path. "no member" passes as well, so whether an
        // id names a member is still for splitMemberId to tell.
        EXPECT_ZVR_OK( checkMemberId( id ) );
    }
}
