#pragma once
// Updating a library copy from its library repository: the three sides an
// update compares (the merge base, the library tip, the copy's files), the
// analysis that sorts every member into changed upstream, changed here and
// in conflict with the client's answers applied, the composition of the
// file texts the copy ends with, and the writes that put them in place and
// put them back when a later step fails.
//
// Everything here runs on a request worker under the workspace's repository
// mutex and the copy's "ostrel-action" lock, which the update holds from
// start to end.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "veapi/libraries.pb.h"
#include "veapi/workspace.pb.h"

struct git_repository;

// Member id to the id of the commit that last changed the member.
using MEMBER_REVISIONS = std::map<std::string, std::string>;

// The revisions of the members at a commit, read over the CONTENT of that
// commit (the history walk behind it runs only for what is not known yet).
using REVISION_LOOKUP = std::function<MEMBER_REVISIONS(
        const std::string& aCommitId, const std::set<std::string>& aMemberIds, const CONTENT& )>;

// The sides of one update, in this order: S, the copy before any answer was
// applied; T, the library tip; B, the merge base; C, the copy with the
// answers applied.
struct UPDATE_SIDES
{
    const CONTENT& S;
    const CONTENT& T;
    const CONTENT& B;
    const CONTENT& C;

    // The file of the member in the first of S, T and B that holds it, else
    // the file its id names in C. Every file an update names for a member
    // comes from here.
    std::string MemberFile( const std::string& aMemberId ) const;
};

// The git blob id of the member's text in the record; "" when it holds none.
// The client hands it back with its answer to tell the copy's side it saw.
std::string oursToken( const CONTENT& aContent, const std::string& aMemberId );

// The revision the map gives the member when the record holds a text for it
// and the map has it; "" otherwise.
std::string memberRevision( const MEMBER_REVISIONS& aRevisions, const CONTENT& aContent,
                            const std::string& aMemberId );

// Appends the conflicts of an update to its reply.
struct CONFLICT_REPORT
{
    veapi::zvr::UpdateSharedLibrariesReply& reply;
    const UPDATE_SIDES&                     sides;
    const MEMBER_REVISIONS&                 baseRevisions; // over sides.B
    const MEMBER_REVISIONS&                 tipRevisions;  // over sides.T

    // One UpdateConflict: the member and its file, its kind, its base and tip
    // revisions, its file once more, its name and the copy-side token.
    void Add( const std::string& aMemberId );
};

// What the analysis of an update found; member ids in byte order.
struct UPDATE_ANALYSIS
{
    std::set<std::string>                             all;
    std::set<std::string>                             changedUpstream;
    std::set<std::string>                             changedHere;
    std::set<std::string>                             conflicts;
    std::set<std::string>                             stale;
    std::set<std::string>                             mergedAnswers;
    std::map<std::string, std::string>                answers;  // id -> theirs revision
    std::map<std::string, std::optional<std::string>> answered; // id -> S's text, applied
    std::map<std::string, std::optional<std::string>> expected; // id -> text after answers
    MEMBER_REVISIONS                                  tipRevisions;
    MEMBER_REVISIONS                                  baseRevisions;
};

// The checks, answers and classification of an update over B, T and C. C
// changes: what lies at or below a link of the base is forgotten and the
// answers are applied; S receives C as it was before the answers when any
// answer carries a merged text (else C stays as it was, and S is left alone).
// Conflicts that no valid answer covers go into the reply. OK with the analysis
// filled; CONFLICT for a link new upstream, a link of the copy where the base
// keeps libraries, or a stale answer that is no conflict any more; CANCELLED
// when the request is cancelled; INVALID_ARGUMENT for an answer that cannot be
// applied, an answered id that is no valid member id, or answers that leave a
// member with different texts; INTERNAL_ERROR for a side that cannot be read or
// a member held by two files that the base did not hold so.
veapi::workspace::WorkspaceError
analyseUpdate( const veapi::zvr::UpdateSharedLibrariesRequest& aRequest,
               const std::filesystem::path& aCopyRoot, const std::string& aBaseId,
               const std::string& aTipId, const CONTENT& aBase, const CONTENT& aTip, CONTENT& aCopy,
               CONTENT& aBefore, const REVISION_LOOKUP& aRevisions, UPDATE_ANALYSIS& aAnalysis,
               veapi::zvr::UpdateSharedLibrariesReply& aReply );


// A file as the working tree holds it, or as an update writes it: its bytes
// (a link's target for a link) and its type.
struct WORKING_FILE
{
    std::string bytes;
    bool        link = false;
    bool        executable = false;

    bool operator==( const WORKING_FILE& ) const = default;
};

// One member in one side: its text (absent when the side lacks it) and its
// file ("" when the text is absent).
struct MEMBER_PLACE
{
    std::optional<std::string> text;
    std::string                file;

    bool operator==( const MEMBER_PLACE& ) const = default;
};

MEMBER_PLACE memberPlace( const CONTENT& aContent, const std::string& aMemberId );

// What an update writes: path to its new file (absent: the file is
// removed); paths that keep the copy's version are not in it.
using NEW_FILES = std::map<std::string, std::optional<WORKING_FILE>>;

// Rebuilds symbol library files around the text outside their symbols.
struct FILE_COMPOSER
{
    std::map<std::string, std::set<std::string>>    holders; // file -> members that touch it
    std::map<std::string, MEMBER_PLACE>             results; // member -> where it ends
    const UPDATE_ANALYSIS&                          analysis;
    const CONTENT&                                  C;
    const CONTENT&                                  T;
    std::set<std::string>                           formatConflicts;
    std::optional<veapi::workspace::WorkspaceError> firstError;

    // The start text with the symbols of the file's holders put in as their
    // results say, compared with what `aCompared` holds in the file; a
    // holder that ends in the file sets aHoldsMember. A copy's member text
    // in another format than the text becomes the first error; the tip's
    // joins the format conflicts.
    std::string Compose( const std::string& aStart, const CONTENT& aCompared,
                         const std::string& aFile, bool& aHoldsMember );
};

// What the composition of an update found.
struct COMPOSITION
{
    NEW_FILES                                       files;
    std::set<std::string>                           formatConflicts;
    std::optional<veapi::workspace::WorkspaceError> firstError;
};

// Settles each member's result, adds the symbol library files whose text must
// change to the paths to write (from the base-to-tip difference), checks every
// path and composes its new text and type (the tip's type: a link stays a link,
// an executable stays executable). OK with the composition (which may carry a
// first error or format conflicts); CONFLICT for an unsafe path, attributes or
// a library file's outer text edited on both sides, or a path behind a link;
// INTERNAL_ERROR for a working file that cannot be read.
veapi::workspace::WorkspaceError
composeUpdate( git_repository* aRepo, const std::filesystem::path& aCopyRoot,
               const std::string& aBaseId, const std::string& aTipId, const CONTENT& aBase,
               const CONTENT& aTip, const CONTENT& aCopy, const UPDATE_ANALYSIS& aAnalysis,
               const std::vector<std::string>& aPathsToWrite, COMPOSITION& aComposition );


// OK when HEAD's tree and the index agree; CONFLICT "The copy has changes
// staged with git; commit or unstage them before getting changes" when they do
// not; INTERNAL_ERROR "cannot read the copy's index: ..." when they cannot be
// compared.
veapi::workspace::WorkspaceError checkNothingStaged( git_repository*    aRepo,
                                                     const std::string& aHeadId );

// Nothing is changed in the working tree or index, and nothing untracked is
// there but files that are no library files; false also when git cannot
// tell.
bool isWorkTreeClean( git_repository* aRepo );

// The working file at the relative path, read without following a link at
// its end: true with the text absent when nothing is there; true with the
// text as git would store it (a link's target for a link, which sets
// *aIsLink); false when it cannot be read or lies behind a link.
bool readWorkingFile( git_repository* aRepo, const std::filesystem::path& aCopyRoot,
                      const std::string& aRelative, std::optional<std::string>& aText,
                      bool* aIsLink = nullptr );

// The entry at the path as it is, a link not followed: none when nothing
// or a folder (which sets *aIsFolder) is there; false when it cannot be
// read or is of another kind.
bool readWorkingEntry( const std::filesystem::path& aPath, std::optional<WORKING_FILE>& aEntry,
                       bool* aIsFolder = nullptr );

// Creates the parent folders, then replaces the path by the file in one
// move, as its type says; "" on success, else the system's text of the
// failing step. Like git's checkout, the write does not flush the file to
// disk.
std::string writeFileWithFolders( const std::filesystem::path& aPath, const WORKING_FILE& aFile );

// "refs/ostrel/pre-update/" + the UTC time "%Y%m%dT%H%M%SZ", with "-1" to
// "-99" appended while the name is taken, made at HEAD; the name, or "" when
// it could not be made.
std::string makePreUpdateRef( git_repository* aRepo, const std::string& aHeadId );

// "refs/ostrel/kept/" + the member id in the item-id encoding.
std::string keptRefName( const std::string& aMemberId );

// Appends ", " when the list is not empty, then the item.
void appendListItem( std::string& aList, const std::string& aItem );

// Appends the member's change: added when the old record lacks it, else
// modified when the new one holds it, else deleted; with the first eight
// characters of its old and new revisions.
void addMemberChange( google::protobuf::RepeatedPtrField<veapi::zvr::MemberChange>& aChanges,
                      const std::string& aMemberId, const std::string& aFile, const CONTENT& aOld,
                      const CONTENT& aNew, const MEMBER_REVISIONS& aOldRevisions,
                      const MEMBER_REVISIONS& aNewRevisions );

// The writes of one update so far, to put back when a later step fails.
struct PUT_BACK
{
    ZVR_GIT_SHARED_LIBRARIES::COPY&                    copy;
    std::vector<std::string>                           written; // in write order
    std::map<std::string, std::optional<WORKING_FILE>> before;  // absent: no file
    std::map<std::string, std::optional<WORKING_FILE>> after;   // absent: removed
    std::vector<std::filesystem::path>                 createdFolders;
    std::string                                        headBefore;
    std::string                                        preUpdateRef;

    // Puts back every written file that is still as the update left it (the
    // last written first), removes the folders the writes created, resets
    // the index to the old HEAD when asked, and deletes the pre-update
    // reference. The failure keeps its code; what could not be put back is
    // named in its message: ", and " + list + " could not be put back".
    veapi::workspace::WorkspaceError Undo( veapi::workspace::WorkspaceError aFailure,
                                           bool                             aResetIndex );
};
