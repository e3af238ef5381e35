#pragma once
// Library members and the files that hold them, told from paths alone, and
// CONTENT, the record of every library and member found in one tree (a
// commit of the library repository or a copy folder).
//
// A team library is a symbol library file (".ostrel_sym"), a symbol folder
// (".ostrel_symdir", whose ".ostrel_sym" files directly inside hold its
// symbols) or a footprint library (".ostrel_fpdir", one member per
// ".ostrel_mod" file directly inside). A member id is the library path, "#"
// and the member name; both parts may hold "#", the name is never empty.
// Paths are relative to the repository or copy root with "/" separators;
// paths and ids compare bytewise, and every map and set comes out in that
// order. Nothing here touches files or git.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugins/zvr/git/libraries/zvr_symbol_library.h"
#include "veapi/libraries.pb.h"
#include "veapi/workspace.pb.h"

// The kind numbers of CONTENT::libraries.
constexpr int LIBRARY_KIND_SYMBOLS = 1;
constexpr int LIBRARY_KIND_FOOTPRINTS = 2;

// Ends ".ostrel_sym" and does not lie inside a ".ostrel_symdir" folder (no
// ".ostrel_symdir/" anywhere in it).
bool isSymbolLibraryFile( const std::string& aPath );

// Ends ".ostrel_fpdir" or ".ostrel_symdir".
bool isFolderLibrary( const std::string& aPath );

// Ends ".ostrel_fpdir".
bool isFootprintLibrary( const std::string& aPath );

// Ends ".ostrel_symdir".
bool isSymbolFolder( const std::string& aPath );

// The folder library whose member file the path is (a ".ostrel_mod" file
// directly in a ".ostrel_fpdir" folder, a ".ostrel_sym" file directly in a
// ".ostrel_symdir" folder); "" for any other path.
std::string libraryOfMemberFile( const std::string& aPath );

// The path names a symbol library file or a member file of a folder library,
// and no segment of it begins with ".".
bool isLibraryFile( const std::string& aPath );

// ".ostrel_mod" for a footprint library, ".ostrel_sym" for anything else.
std::string memberFileEnding( const std::string& aLibrary );

// The file that holds a member when the library alone tells: the footprint's
// ".ostrel_mod" file, the symbol library file itself, and "" for a symbol
// folder (only reading its files tells which holds a symbol).
std::string memberFilePath( const std::string& aLibrary, const std::string& aMemberName );

// aLibrary + "#" + aMemberName.
std::string memberIdOf( const std::string& aLibrary, const std::string& aMemberName );

// The member id of a folder library's member file: the folder, "#", and the
// leaf name less its eleven-byte ending.
std::string memberIdOfFile( const std::string& aPath );

// Splits at the first "#" that leaves a non-empty name and a library part
// that is a symbol library file or a folder library; true then. Both outputs
// are set at every "#" tried, so a failure leaves the last split tried (the
// outputs stay untouched for an id without "#"). A symbol of a symbol folder
// splits only through the folder, never through the file inside it.
bool splitMemberId( const std::string& aMemberId, std::string& aLibrary, std::string& aMemberName );

// DOCUMENT_KIND_FOOTPRINT when the library part splitMemberId leaves (whatever
// it answers) ends ".ostrel_fpdir", else DOCUMENT_KIND_SYMBOL.
veapi::workspace::DocumentKind memberDocumentKind( const std::string& aMemberId );

// The path equals the folder or lies below it.
bool isUnder( const std::string& aFolder, const std::string& aPath );

// Whether a member id from a request may lead to files:
// INVALID_ARGUMENT with id + " is not a valid member id" when the id splits but
// its library path is no safe workspace path (ZvrIsSafeWorkspacePath: no "." or
// ".." segment, no leading "/", no "\", ":" or NUL, not git's own folder) or,
// for a footprint, its name holds "/", "\" or NUL, so that its file would leave
// the library; OK otherwise, also for an id that does not split, which callers
// refuse as no member. Checked before anything of the member is read or
// written.
veapi::workspace::WorkspaceError checkMemberId( const std::string& aMemberId );

// The member id of a request that reads or changes that member, split into
// `aLibrary` and `aName`: NOT_FOUND id + " is not a library member" when it
// does not split, else checkMemberId's answer.
veapi::workspace::WorkspaceError checkRequestedMember( const std::string& aMemberId,
                                                       std::string& aLibrary, std::string& aName );


// All libraries and members found in one tree. A plain value: copied and
// moved whole, holding no repository or file handle; owned by the operation
// that built it, never shared between threads.
//
// A member is in `texts` exactly when it is in `files`; every member of
// `duplicates` is in `files` and its holding file sorts before each of its
// duplicate files; footprints have no duplicates; `heads`, `skeletons` and
// `fileTexts` share their keys, the ".ostrel_sym" files recorded.
struct CONTENT
{
    // Library path to LIBRARY_KIND_SYMBOLS or LIBRARY_KIND_FOOTPRINTS.
    std::map<std::string, int> libraries;

    // Member id to its text, LF line ends: a footprint's whole file, a
    // symbol's bytes from its "(" through its ")".
    std::map<std::string, std::string> texts;

    // ".ostrel_sym" file to the head, the skeleton and the whole text of its
    // split (SYMBOL_SPLIT), LF line ends.
    std::map<std::string, std::string> heads;
    std::map<std::string, std::string> skeletons;
    std::map<std::string, std::string> fileTexts;

    // Member id to the file that holds it.
    std::map<std::string, std::string> files;

    // Members whose symbol, in its holding file, extends another.
    std::set<std::string> derived;

    // Links found where a library file or folder is (filled by the scans).
    std::set<std::string> links;

    // Member id to further file -> the member's text in that file, for a
    // symbol that several files of one symbol folder hold.
    std::map<std::string, std::map<std::string, std::string>> duplicates;

    // The first error recorded; "" when none.
    std::string error;

    // Records the library that a library file belongs to; false (nothing
    // recorded) for a path that is neither a symbol library file nor a
    // member file of a folder library.
    bool noteLibrary( const std::string& aPath );

    // Records a library file's members from its bytes, CR LF turned into LF.
    // Other paths are ignored. A ".ostrel_sym" file that does not split
    // records the error path + " is not a symbol library this backend can
    // split into symbols" and still records what the split gathered. Of the
    // files of one symbol folder that hold one symbol, the one whose path
    // sorts first holds it, whatever the order of adding; the others become
    // its duplicates.
    void addFile( const std::string& aPath, const std::string& aBytes );

    // The same for bytes the caller gives up.
    void addFile( const std::string& aPath, std::string&& aBytes );

    // Sets `error` unless one is set already.
    void fail( const std::string& aText );

    // Drops everything at or below each path: a library named by the path
    // itself, file records, and members; a member held by a dropped file is
    // taken over by its first remaining duplicate, if any.
    void forgetFiles( const std::set<std::string>& aPaths );

    std::optional<std::string> textOf( const std::string& aMemberId ) const;

    // The member's text where the record keeps it, null when it holds none:
    // for comparisons over every member, which need no copy of each text.
    const std::string* findText( const std::string& aMemberId ) const;

    // The member's text as that file holds it: the holding file's or a
    // duplicate's; absent when the file does not hold it.
    std::optional<std::string> textIn( const std::string& aMemberId,
                                       const std::string& aFile ) const;

    // The holding file; for a member not recorded, memberFilePath of its
    // parts when the id splits, else "".
    std::string fileOf( const std::string& aMemberId ) const;

    // The holding file followed by the duplicate holders in byte order.
    std::vector<std::string> filesOf( const std::string& aMemberId ) const;

    std::optional<std::string> fileText( const std::string& aFile ) const;
    std::optional<std::string> skeletonOf( const std::string& aFile ) const;

    // library + " holds " + name + " in both " + holding file + " and " +
    // first duplicate file, for the member (or, with "", the first member
    // that has duplicates); "" when there is none.
    std::string duplicateText( const std::string& aMemberId ) const;

    // Puts one member's resolved merge (aMerged, "" for a removal) into the
    // record, as the text of aFile; aWholeFile takes aMerged as the file's
    // whole new text, otherwise only the member's symbol is spliced in.
    // aMemberText receives the member's merged text (absent when the merge
    // removes it). Answers "" on success, else why the merge cannot be
    // applied: "no file holds " + id; "the merge of " + id + " holds other
    // symbols than " + file (whole file, other members than before, less the
    // resolved ids); "... holds other symbols", "... is in another file
    // format than " + file, "... extends another symbol" (single member);
    // the record's error; or the member's duplicateText.
    std::string applyMerged( const std::string& aMemberId, const std::string& aMerged,
                             const std::string& aFile, bool aWholeFile,
                             const std::set<std::string>& aResolved,
                             std::optional<std::string>&  aMemberText );

    // Updates: every member this record holds in several files is held by
    // the same files in the other record, with the same text in each.
    bool SameDuplicates( const CONTENT& aOther ) const;

    // Listing: appends one entry per library, in path order: its path as id
    // and path, its kind, and as display name the path's last segment
    // without its last "." and what follows.
    void listLibraries( google::protobuf::RepeatedPtrField<veapi::zvr::SharedLibrary>& aOut ) const;

private:
    // applyMerged's road for a footprint: the merge ("" a removal) becomes
    // the member's text, held by the file.
    void mergeFootprint( const std::string& aMemberId, const std::string& aMerged,
                         const std::string& aFile, std::optional<std::string>& aMemberText );

    // addFile's records of a library file's LF text, its library noted.
    void addText( const std::string& aPath, std::string&& aText );
    void addSymbols( const std::string& aPath, const std::string& aText );
    void forgetFile( const std::string& aPath );
    bool derivedIn( const std::string& aMemberId, const std::string& aFile ) const;
};


// A map of a record looked up for keys that come in increasing order, by
// one pass over the map instead of a search for each: an update visits
// every member of its sides in id order, and so does a member listing.
template<typename MAP>
class ORDERED_LOOKUP
{
public:
    explicit ORDERED_LOOKUP( const MAP& aMap ) :
            m_at( aMap.begin() ),
            m_end( aMap.end() )
    {
    }

    // The value of the key, null when the map lacks it; the key is no
    // smaller than the one asked before.
    const typename MAP::mapped_type* Find( const typename MAP::key_type& aKey )
    {
        while( m_at != m_end && m_at->first < aKey )
            ++m_at;

        return m_at != m_end && m_at->first == aKey ? &m_at->second : nullptr;
    }

private:
    typename MAP::const_iterator m_at;
    typename MAP::const_iterator m_end;
};


// While one lives on a thread, CONTENT::addFile on that thread splits each
// distinct symbol library text once. An update records every library file
// at the base, at the tip and in the copy, and its revision walks read the
// symbol files of the changed members again, where most texts are the same
// bytes each time. The memo keeps every text it split until it ends, so it
// lives for one request; memos nest, the innermost answering.
class SYMBOL_SPLIT_MEMO
{
public:
    SYMBOL_SPLIT_MEMO();
    ~SYMBOL_SPLIT_MEMO();

    SYMBOL_SPLIT_MEMO( const SYMBOL_SPLIT_MEMO& ) = delete;
    SYMBOL_SPLIT_MEMO& operator=( const SYMBOL_SPLIT_MEMO& ) = delete;

    // The memo of the calling thread; null when none lives.
    static SYMBOL_SPLIT_MEMO* Current();

    // splitSymbolLibrary of the text, kept for the memo's life.
    const SYMBOL_SPLIT& Split( const std::string& aText );

private:
    std::unordered_map<std::string, SYMBOL_SPLIT> m_splits;
    SYMBOL_SPLIT_MEMO*                            m_outer;
};
