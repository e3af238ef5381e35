/*
 * Turns a check-in request into one commit on the copy's branch and pushes it to the library. Two
 * scans, the library at the copy's HEAD and the files on disk, are compared, and the decisions
 * gather in a staging map of new file texts. The steps depend on each other: lock and fetch, read,
 * choose, stage, check that edits are current, commit, publish. Trouble with a single member or
 * whole file usually goes into the reply while the rest carries on, whereas a returned error ends
 * the request. A push that did not land takes the local commit back unless the library may hold
 * it.
 */
#include "plugins/zvr/git/libraries/zvr_library_checkin.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "common/git/git_backend.h"
#include "common/git/vegit_blob_digest.h"
#include "common/git/vegit_transport.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/libraries/zvr_library_bytes.h"
#include "plugins/zvr/git/libraries/zvr_library_copy.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/git/libraries/zvr_library_listing.h"
#include "plugins/zvr/git/libraries/zvr_library_local_changes.h"
#include "plugins/zvr/git/libraries/zvr_library_update.h"
#include "plugins/zvr/git/libraries/zvr_library_states.h"
#include "plugins/zvr/git/libraries/zvr_member_revisions.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_request_context.h"

using veapi::workspace::WorkspaceError;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

namespace
{

// Whether the text holds the marker at the start of a line, and, with
// `aWholeLine`, nothing after it on that line.
bool holdsLine( const std::string& aText, const std::string& aMarker, bool aWholeLine )
{
    // A hit in the middle of a line does not end the search, which goes on one character later.
    // With the marker "X:" and the text "see X: a\nX: b", the hit at 4 follows a space and is
    // passed over, and the one at 9 follows a line feed and counts.
    for( size_t at = aText.find( aMarker ); at != std::string::npos;
         at = aText.find( aMarker, at + 1 ) )
    {
        if( at > 0 && aText[at - 1] != '\n' )
            continue;

        const size_t end = at + aMarker.size();

        // A carriage return ends the line too, so a comment typed with CRLF line ends is
        // recognised as well.
        if( !aWholeLine || end == aText.size() || aText[end] == '\n' || aText[end] == '\r' )
            return true;
    }

    return false;
}


using STAGING = std::map<std::string, std::optional<std::string>>;


// One check-in request: what it has learned and decided so far. Lives on
// the handler's stack.
class CHECK_IN
{
public:
    CHECK_IN( const veapi::zvr::CheckInSharedLibraryRequest& aRequest,
              veapi::zvr::CheckInSharedLibraryReply& aReply, COPY& aCopy,
              const std::function<bool( const std::string& )>& aIsClaimed ) :
            request( aRequest ),
            reply( aReply ),
            copy( aCopy ),
            isClaimed( aIsClaimed ),
            wholeFiles( aRequest.whole_files().begin(), aRequest.whole_files().end() )
    {
    }

    // These four refer to objects of the caller, which must outlive this one; results are written
    // straight into the reply as each step finds them.
    const veapi::zvr::CheckInSharedLibraryRequest&   request;
    veapi::zvr::CheckInSharedLibraryReply&           reply;
    COPY&                                            copy;
    const std::function<bool( const std::string& )>& isClaimed;

    // The client's whole files in byte order of their paths, so that the
    // order of skips does not depend on how a map happened to arrive.
    std::map<std::string, std::string> wholeFiles;

    // The copy's HEAD as readContent found it: the commit the library scan is made from, the base
    // of the new commit, and the place the branch returns to when a push is undone.
    std::string                                     head;
    CONTENT                                         library;
    CONTENT                                         copyScan;
    // The members asked for or, for an empty request, found to differ. This list stays as chosen,
    // while commitList holds those that are really staged and shrinks when a file fails.
    std::vector<std::string>                        items;
    // The same ids as `items`, for lookup by holdsReleasedEdit.
    std::set<std::string>                           itemSet;
    std::vector<std::string>                        commitList;
    // Repository path to the text to commit; an entry without a text removes the file. An empty
    // map after stage() means that there is nothing to commit.
    STAGING                                         staging;
    // The one or two files a member's change touches: first the one that holds it in the copy,
    // then the library's if that is another. dropFailedFiles uses this to find members tied
    // together by a shared file.
    std::map<std::string, std::vector<std::string>> memberFiles;
    // Files that receive a symbol's text from the copy, each with the head the copy's scan has for
    // it; checkTouchedFormats looks at these only.
    std::map<std::string, std::string>              touchedHeads;
    // Paths staged with the copy's own bytes. Later steps may take such a path out of `staging`
    // without removing it here, so readers have to test both.
    std::set<std::string>                           stagedWholeFiles;
    std::map<std::string, WorkspaceError>           fileErrors;
    // Empty until the request's items are chosen. gate() dereferences it without a test, so
    // neither gate() nor a method that calls it may run before the handler has filled it.
    std::optional<ZVR_GIT_RELEASES>                 book;

    // Appends a new result on each call. An id that does not split into library and name still
    // gets its result, with the item id alone, so the client can match it to what it sent.
    veapi::zvr::MemberResult& addMemberResult( const std::string& aMemberId )
    {
        veapi::zvr::MemberResult& result = *reply.add_results();
        std::string               libraryPath;
        std::string               memberName;

        if( splitMemberId( aMemberId, libraryPath, memberName ) )
        {
            result.set_library_path( libraryPath );
            result.set_member_name( memberName );
        }

        result.set_item_id( aMemberId );
        return result;
    }

    void addMemberError( const std::string& aMemberId, const WorkspaceError& aError )
    {
        *addMemberResult( aMemberId ).mutable_error() = aError;
    }

    void addWholeFileSkip( const std::string& aPath, const std::string& aReason )
    {
        veapi::zvr::WholeFileSkip& skip = *reply.add_skipped_files();
        skip.set_path( aPath );
        skip.set_reason( aReason );
    }

    // A whole file that members already brought into the staging map is
    // checked in through them, so leaving its own bytes out is no skip.
    void skipWholeFile( const std::string& aPath, const std::string& aReason )
    {
        if( !staging.contains( aPath ) )
            addWholeFileSkip( aPath, aReason );
    }

    std::string gate( const std::string& aMemberId ) const
    {
        // An empty text lets the change through; any other text is the refusal shown to the
        // client.
        return gateMemberChange( *book, library, copyScan, aMemberId, isClaimed );
    }

    // The members the scan places in the file, as holder or duplicate.
    static std::set<std::string> membersOfFile( const CONTENT& aScan, const std::string& aFile )
    {
        std::set<std::string> members;

        for( const auto& [id, file] : aScan.files )
        {
            if( file == aFile )
                members.insert( id );
        }

        // Duplicates are listed apart from the holder, so a file that only repeats a member is
        // found here and not in the loop above.
        for( const auto& [id, files] : aScan.duplicates )
        {
            if( files.contains( aFile ) )
                members.insert( id );
        }

        return members;
    }

    // Looks only at members this request checks in. stageWholeFiles asks it of both scans, because
    // a member deleted from the file or moved elsewhere is placed in that file by the library's
    // scan alone.
    bool holdsReleasedEdit( const std::string& aFile, const CONTENT& aScan ) const
    {
        for( const auto& [id, file] : aScan.files )
        {
            if( file == aFile && itemSet.contains( id ) && !gate( id ).empty() )
                return true;
        }

        return false;
    }

    // Unlike holdsReleasedEdit, this names gated members whether or not the request lists them,
    // since the advice built from it is about checking in the whole file.
    std::string releasedMembersOf( const std::string& aFile ) const
    {
        std::string names;

        for( const auto& [id, file] : copyScan.files )
        {
            if( file != aFile || gate( id ).empty() )
                continue;

            std::string libraryPath;
            std::string memberName;

            if( !splitMemberId( id, libraryPath, memberName ) )
                memberName = "the released part";

            names += ( names.empty() ? "" : ", " ) + memberName;
        }

        return names;
    }

    // The first failing file in memberFiles order decides, so an error of the copy's file comes
    // before one of the library's file. A member that was never staged has no files here and so no
    // error.
    std::optional<WorkspaceError> fileErrorOf( const std::string& aMemberId ) const
    {
        const auto files = memberFiles.find( aMemberId );

        if( files == memberFiles.end() )
            return std::nullopt;

        for( const std::string& file : files->second )
        {
            if( const auto error = fileErrors.find( file ); error != fileErrors.end() )
                return error->second;
        }

        return std::nullopt;
    }

    // The steps of the request, in order.
    WorkspaceError readContent();
    WorkspaceError chooseItems();
    WorkspaceError stage();
    void           reportNoChange();
    WorkspaceError publish( ZVR_GIT_SHARED_LIBRARIES& aLibraries, ZVR_GIT_REMOTE& aRemote,
                            const std::string& aNewId, const std::string& aMessage );

    WorkspaceError checkFormatUpgrade() const;
    void           stageMembers();
    WorkspaceError stageWholeFiles();
    void           checkTouchedFormats();
    void           dropFailedFiles();
    void           dropEmptySymbolFiles();
    bool           editsAreCurrent( ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache );
    std::string    commitMessage() const;
    void           leaveOutStagedWholeFiles( const std::string& aReason );
    void           reportCheckedIn( const std::string& aNewId, const std::string& aMessage );
    // The push's error is taken by value because its message may be extended when the undo does
    // not succeed completely.
    WorkspaceError reportNotCheckedIn( WorkspaceError aPushed, bool aUndo,
                                       const std::string& aNewId );
};


// Reads the library at the copy's HEAD and the copy's own files, and
// refuses content the check-in cannot weigh.
WorkspaceError CHECK_IN::readContent()
{
    git_repository*                  repo = copy.repository.get();
    const std::optional<std::string> copyHead = copy.headId();

    if( !copyHead || !GetGitBackend()->ReadCommit( repo, *copyHead ) )
        return gitFailure( "cannot read the copy's HEAD" );

    head = *copyHead;
    library = contentAt( repo, head, "", false );
    copyScan = copyContent( repo, copy.root, false, "" );
    // Paths the library's scan recorded as links leave the copy's scan before any comparison, so
    // they do not take part in it as ordinary files.
    copyScan.forgetFiles( library.links );

    // Asked before the scans are weighed, so that a cancelled request ends as cancelled and not
    // with some problem of its content.
    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    if( WorkspaceError problem = contentProblem( { &library, &copyScan } ); !ZvrIsOk( problem ) )
        return problem;

    return checkCopyLinks( library, copyScan );
}


// The members the request checks in: those it names, else every member
// that differs between the library and the copy (when it names no whole
// file either). Refuses a comment that would read as a trailer.
WorkspaceError CHECK_IN::chooseItems()
{
    items.assign( request.item_ids().begin(), request.item_ids().end() );

    if( holdsFormatUpgradeTrailer( request.comment() ) )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         "The comment holds the format upgrade trailer" );

    if( holdsReformattedTrailer( request.comment() ) )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         "The comment holds a reformatted member trailer" );

    // A request that passes this check has whole files, so the search for differing members below
    // is not entered and an upgrade never pulls in members by itself.
    if( request.format_upgrade() )
    {
        if( WorkspaceError upgrade = checkFormatUpgrade(); !ZvrIsOk( upgrade ) )
            return upgrade;
    }

    if( items.empty() && wholeFiles.empty() )
    {
        // Ids come from both scans, so a member that exists only in the copy (added) or only in
        // the library (deleted) is found too. The set gives each id once and in a stable order.
        std::set<std::string> ids;

        for( const CONTENT* scan : { &library, &copyScan } )
        {
            for( const auto& [id, text] : scan->texts )
                ids.insert( id );
        }

        for( const std::string& id : ids )
        {
            if( !sameMember( library, copyScan, id ) )
                items.push_back( id );
        }
    }

    itemSet.insert( items.begin(), items.end() );
    return ZvrOk();
}


// Fills the staging map with the members' and whole files' new bytes and
// leaves out what cannot be checked in.
WorkspaceError CHECK_IN::stage()
{
    // Members go first: a whole file staged afterwards replaces the text spliced for them, and
    // skipWholeFile needs to see which files they already brought in.
    stageMembers();

    if( WorkspaceError whole = stageWholeFiles(); !ZvrIsOk( whole ) )
        return whole;

    // Runs on the texts as they will be committed, so it has to follow both staging steps; the
    // errors it records are what dropFailedFiles then acts on.
    checkTouchedFormats();
    dropFailedFiles();
    // Also takes out entries that equal the committed file once their line ends are matched.
    // Staging can become empty this way although members were accepted.
    matchCommittedLineEndings( copy.repository.get(), head, staging );
    dropEmptySymbolFiles();
    return ZvrOk();
}


// Members whose edit came to nothing in the files are told so rather than
// left without a word.
void CHECK_IN::reportNoChange()
{
    // Members refused earlier already have their error and are not in commitList, so none of them
    // is reported twice here.
    for( const std::string& id : commitList )
        addMemberError( id, ZvrError( veapi::workspace::NOT_FOUND, id + " has no local change" ) );
}


// Pushes the check-in's commit to the library, only over the tip last
// fetched, and reports what became of each member and whole file.
WorkspaceError CHECK_IN::publish( ZVR_GIT_SHARED_LIBRARIES& aLibraries, ZVR_GIT_REMOTE& aRemote,
                                  const std::string& aNewId, const std::string& aMessage )
{
    git_repository*                  repo = copy.repository.get();
    const std::optional<std::string> tracked = copy.trackingTip();
    GIT_REF_UPDATE                   update;
    // Source and destination are the same branch name, so the copy's branch is pushed to its
    // namesake in the library.
    update.source = wxString::FromUTF8( "refs/heads/" + copy.branch );
    update.destination = update.source;
    update.checkExpected = true;
    update.expectedOldId = wxString::FromUTF8( tracked.value_or( "" ) );

    ZVR_GIT_REMOTE::PUSH_OUTCOME outcome;

    {
        // The copy's handle is this operation's alone, and the copy's lock
        // keeps its branch where it is meanwhile.
        ZVR_REPO_HOLD::AWAY away;
        outcome = aRemote.Push( repo, COPY::REMOTE, { update } );
    }

    const RefPushResult push = outcome.result;
    WorkspaceError      pushed = outcome.error;

    if( ZvrIsOk( pushed ) )
    {
        // The library has just accepted this commit, so the tracking ref is moved to it here
        // without another fetch.
        GetGitBackend()->SetReference( repo, copy.trackingRef(), aNewId, std::nullopt,
                                       "check in library members" );
        reportCheckedIn( aNewId, aMessage );
        return ZvrOk();
    }

    // In these cases the library is known to have turned the push down, so the local commit can be
    // taken back without asking it again.
    bool undo = push == RefPushResult::Rejected || push == RefPushResult::RemoteMoved
                || pushed.code() == veapi::workspace::CREDENTIALS_REJECTED
                || pushed.code() == veapi::workspace::REFUSED_BY_SERVER;

    // When the push's fate is unknown, the library itself tells whether it
    // took the commit; a library that cannot be read leaves the commit be.
    if( !undo && ZvrIsOk( aLibraries.fetchLibrary( copy ) ) )
        undo = copy.trackingTip() != aNewId;

    return reportNotCheckedIn( pushed, undo, aNewId );
}


void CHECK_IN::reportCheckedIn( const std::string& aNewId, const std::string& aMessage )
{
    git_repository* repo = copy.repository.get();

    // Whole files get no entry of their own on success: a listed file without a skip in the reply
    // reads as checked in.
    for( const std::string& id : commitList )
    {
        GetGitBackend()->DeleteReference( repo, keptRefName( id ), std::nullopt );

        veapi::zvr::MemberResult& result = addMemberResult( id );
        result.set_outcome( veapi::workspace::CHANGE_OUTCOME_MADE );
        veapi::workspace::Revision& revision = *result.mutable_revision();
        revision.set_revision_id( aNewId );
        revision.set_label( aNewId.substr( 0, 8 ) );
        revision.set_kind( veapi::workspace::REVISION_KIND_COMMIT );
        revision.set_comment( ZvrValidUtf8( aMessage ) );
        revision.mutable_state()->set_category( veapi::workspace::LIFECYCLE_CATEGORY_IN_WORK );
    }

    // One snapshot serves for both: after the push the library's tip and the copy's branch stand
    // at the same commit.
    fillSnapshot( copy, aNewId, "", *reply.mutable_snapshot() );
    *reply.mutable_copy_snapshot() = reply.snapshot();
}


// A push that did not land: with `aUndo` the copy's branch and staging go
// back to before the commit; the push's failure becomes each member's
// error and each staged whole file's skip, or the request's own error when
// no member was in it.
WorkspaceError CHECK_IN::reportNotCheckedIn( WorkspaceError aPushed, bool aUndo,
                                             const std::string& aNewId )
{
    if( aUndo )
    {
        // Every staged path is passed on, removals included, because their index entries changed
        // with the commit as well.
        std::vector<std::string> paths;

        for( const auto& [path, text] : staging )
            paths.push_back( path );

        if( const std::string stayed = undoRefusedCheckIn( copy, head, aNewId, paths );
            !stayed.empty() )
        {
            // The client learns what could not be taken back, as in "<push error>, and the
            // check-in stayed in the copy".
            aPushed.set_message( aPushed.message() + ", and " + stayed + " stayed in the copy" );
        }
    }

    // Comes after the undo so that the skips carry the extended message, as the members' errors
    // below do.
    leaveOutStagedWholeFiles( aPushed.message() );

    if( commitList.empty() )
        return aPushed;

    for( const std::string& id : commitList )
        addMemberError( id, aPushed );

    return ZvrOk();
}


WorkspaceError CHECK_IN::checkFormatUpgrade() const
{
    // Named members have no place here: the commit as a whole gets the upgrade trailer, and
    // stageWholeFiles leaves out its release and format checks for an upgrade.
    if( !items.empty() || wholeFiles.empty() )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         "A format upgrade checks in whole files only" );

    for( const auto& [path, listed] : wholeFiles )
    {
        const std::optional<std::string> committed = library.fileText( path );
        const std::optional<std::string> edited = copyScan.fileText( path );

        // The file must exist on both sides and hold the same set of member ids, duplicates
        // included, so an upgrade can neither add nor remove a symbol. Only ids are compared here,
        // not the symbols' texts.
        if( !committed || !edited
            || membersOfFile( library, path ) != membersOfFile( copyScan, path ) )
        {
            return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                             path + " is not a symbol library that keeps its symbols" );
        }

        const std::string committedVersion = formatVersionOf( *committed );
        const std::string editedVersion = formatVersionOf( *edited );

        // True only when the committed format is the newer one; equal formats pass, and a file
        // whose version cannot be told on either side is not refused for it.
        if( !committedVersion.empty() && !editedVersion.empty()
            && isNewerFormat( committedVersion, editedVersion ) )
        {
            return ZvrError( veapi::workspace::NOT_SUPPORTED,
                             path + " is already in a newer file format than this Ostrel writes" );
        }
    }

    return ZvrOk();
}


void CHECK_IN::stageMembers()
{
    git_repository* repo = copy.repository.get();

    for( const std::string& id : items )
    {
        std::string libraryPath;
        std::string memberName;

        // An id that would lead out of the library never reaches a file.
        if( const WorkspaceError valid = checkMemberId( id ); !ZvrIsOk( valid ) )
        {
            addMemberError( id, valid );
            continue;
        }

        // An id that does not split is answered like a member without a change, so the code below
        // can rely on libraryPath and memberName.
        if( !splitMemberId( id, libraryPath, memberName ) || sameMember( library, copyScan, id ) )
        {
            addMemberError( id,
                            ZvrError( veapi::workspace::NOT_FOUND, id + " has no local change" ) );
            continue;
        }

        if( const std::string refusal = gate( id ); !refusal.empty() )
        {
            addMemberError( id, ZvrError( veapi::workspace::REFUSED_BY_SERVER, refusal ) );
            continue;
        }

        // A symbol moved from file A to file B gives { B, A }: B receives the copy's text and A
        // loses the symbol. One deleted in the copy gives only { A }, without a text. One changed
        // in place gives its single file once.
        std::vector<std::string> files;
        const auto               inCopy = copyScan.files.find( id );
        const auto               inLibrary = library.files.find( id );

        if( inCopy != copyScan.files.end() )
            files.push_back( inCopy->second );

        if( inLibrary != library.files.end()
            && ( files.empty() || inLibrary->second != files.front() ) )
        {
            files.push_back( inLibrary->second );
        }

        memberFiles[id] = files;

        for( const std::string& file : files )
        {
            // The member leaves every file but the one the copy keeps it in.
            const std::optional<std::string> text =
                    inCopy != copyScan.files.end() && inCopy->second == file ? copyScan.textOf( id )
                                                                             : std::nullopt;

            // A footprint has a file to itself, so its text is the whole file, and having no text
            // removes the file.
            if( isFootprintLibrary( libraryPath ) )
            {
                staging[file] = text;
                continue;
            }

            const auto        headOf = copyScan.heads.find( file );
            const std::string copyHead =
                    headOf == copyScan.heads.end() ? std::string() : headOf->second;
            // Several members may share a file. The first one loads the text from HEAD and the
            // later ones splice into what is already there. Starting from HEAD and not from the
            // copy's file keeps edits to members that were not chosen out of the commit.
            auto [entry, added] = staging.try_emplace( file );

            // A file HEAD lacks starts as an empty library in the copy's own
            // format.
            if( added )
                entry->second = fileAt( repo, head, file ).value_or( copyHead + ")\n" );

            entry->second = spliceSymbol( entry->second.value_or( "" ), memberName, text );

            // Taking a symbol out brings nothing in the copy's format into the file, so only files
            // that receive a text are noted for the format check.
            if( text )
                touchedHeads[file] = copyHead;
        }

        // Reached only by members that passed every test above; each refused one has its error in
        // the reply already.
        commitList.push_back( id );
    }
}


WorkspaceError CHECK_IN::stageWholeFiles()
{
    git_repository* repo = copy.repository.get();

    for( const auto& [path, listed] : wholeFiles )
    {
        if( !copyScan.fileText( path ) )
        {
            skipWholeFile( path, "It is not a library file in the copy." );
            continue;
        }

        // The scan found the file through real folders; reading it again
        // must not follow a link put there since.
        const std::filesystem::path      file = ZvrResolveInside( copy.root, path, false );
        // A path that does not resolve inside the copy's root gives no bytes, and so ends in the
        // conflict below like a file that cannot be read.
        const std::optional<std::string> bytes = file.empty() ? std::nullopt : ZvrReadFile( file );

        // The digest is taken over the raw bytes on disk, before any filter. A mismatch ends the
        // request instead of skipping the file, because the user chose it by a content that is no
        // longer there.
        if( !bytes || VEGIT::BlobDigest( *bytes ) != listed )
            return ZvrError( veapi::workspace::CONFLICT, path + " changed since it was listed" );

        // Committing the file whole would carry the edit past the gate that stageMembers applies
        // to single members.
        if( !request.format_upgrade()
            && ( holdsReleasedEdit( path, library ) || holdsReleasedEdit( path, copyScan ) ) )
        {
            skipWholeFile( path, "It holds an edit to a released member. Revise the member to "
                                 "check it in." );
            continue;
        }

        // Brings the bytes into the form that is compared with the committed file and staged, so a
        // difference made by the filters alone does not count as a change.
        const std::optional<std::string> filtered =
                GetGitBackend()->FilterText( repo, path, *bytes, true );
        const std::optional<std::string> committed = fileAt( repo, head, path );

        if( !filtered )
        {
            skipWholeFile( path, "It cannot be read." );
            continue;
        }

        // Only a file HEAD already has can be set back to an older format; a new one has nothing
        // to compare with. An upgrade had this test in checkFormatUpgrade.
        if( !request.format_upgrade() && committed )
        {
            const std::string filteredVersion = formatVersionOf( *filtered );
            const std::string committedVersion = formatVersionOf( *committed );

            if( !filteredVersion.empty() && !committedVersion.empty()
                && isNewerFormat( committedVersion, filteredVersion ) )
            {
                skipWholeFile( path, "It is in an older file format than the team library. "
                                             + ZVR_FORMAT_ADVICE );
                continue;
            }
        }

        // A file HEAD lacks has no committed text, which differs from any text, even an empty one,
        // so new files are staged too.
        if( filtered != committed )
        {
            // Replaces a text stageMembers may have spliced for this path. The chosen members are
            // in the copy's bytes as well, so they stay in commitList.
            staging[path] = *filtered;
            stagedWholeFiles.insert( path );
        }
    }

    return ZvrOk();
}


void CHECK_IN::checkTouchedFormats()
{
    for( const auto& [file, copyHead] : touchedHeads )
    {
        const auto staged = staging.find( file );

        if( staged == staging.end() || !staged->second )
            continue;

        // Checking in the whole file is the way out of a format mismatch, but released members in
        // it would block that. With "R1, C2" released, the advice becomes "Revise R1, C2, then
        // check in every change in the file together."
        const std::string released = releasedMembersOf( file );
        const std::string advice =
                released.empty() ? "Check in every change in the file together."
                                 : "Revise " + released
                                           + ", then check in every change in the file together.";

        if( std::optional<WorkspaceError> error =
                    checkFormat( file, copyHead, *staged->second, advice, ZVR_FORMAT_ADVICE ) )
        {
            fileErrors[file] = *error;
        }
    }
}


void CHECK_IN::dropFailedFiles()
{
    // A member whose files cannot all be committed is left out whole, and
    // so is every other member that shares one of its files.
    for( bool spread = true; spread; )
    {
        spread = false;

        for( const auto& [id, files] : memberFiles )
        {
            const std::optional<WorkspaceError> error = fileErrorOf( id );

            if( !error )
                continue;

            // Say one member touches files a and b, another b and c, and a fails: the first pass
            // marks b, and then c, at once or in a further pass depending on the members' order.
            // emplace keeps an error already there, so each file is marked once and the loop ends.
            for( const std::string& file : files )
                spread |= fileErrors.emplace( file, *error ).second;
        }
    }

    std::vector<std::string> kept;

    for( const std::string& id : commitList )
    {
        if( const std::optional<WorkspaceError> error = fileErrorOf( id ) )
            addMemberError( id, *error );
        else
            kept.push_back( id );
    }

    commitList = std::move( kept );

    // After the spreading, no member left in commitList touches a failed file, so these paths can
    // go without taking half of a kept member with them.
    for( const auto& [path, error] : fileErrors )
    {
        staging.erase( path );
        stagedWholeFiles.erase( path );

        // stageWholeFiles passed over this file in silence if it could not take its bytes, as
        // members had brought it in. Now that they are dropped, the client has to hear of it.
        if( wholeFiles.contains( path ) )
            addWholeFileSkip( path, error.message() );
    }
}


void CHECK_IN::dropEmptySymbolFiles()
{
    git_repository* repo = copy.repository.get();

    for( auto entry = staging.begin(); entry != staging.end(); )
    {
        const auto& [path, text] = *entry;

        // Only files that belong to a symbol folder qualify; a symbol library that is a single
        // file stays, even when its last symbol is gone.
        if( text && path.ends_with( ".ostrel_sym" ) && !libraryOfMemberFile( path ).empty() )
        {
            const SYMBOL_SPLIT split = splitSymbolLibrary( *text );

            // A file of a symbol folder that holds no symbol any more goes;
            // one that does not split is not taken for empty.
            if( split.ok && split.symbols.empty() )
                entry->second.reset();
        }

        // Removing a file HEAD never had is nothing to commit.
        if( !entry->second && !fileAt( repo, head, path ) )
            entry = staging.erase( entry );
        else
            ++entry;
    }
}


// All or nothing, unlike the earlier steps that drop single members. Each member is checked before
// the answer, so every one that is out of date gets its own refusal. On false the reply is
// complete and the caller just returns.
bool CHECK_IN::editsAreCurrent( ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache )
{
    std::vector<std::string> passed;
    bool                     refused = false;

    for( const std::string& id : commitList )
    {
        if( std::optional<WorkspaceError> refusal = checkEditIsCurrent( copy, head, id, aCache ) )
        {
            addMemberError( id, *refusal );
            refused = true;
        }
        else
        {
            passed.push_back( id );
        }
    }

    if( !refused )
        return true;

    // Nothing is committed, and the client hears so of every item it sent:
    // a member or file without a word would read as checked in.
    for( const std::string& id : passed )
    {
        addMemberError( id, ZvrError( veapi::workspace::CONFLICT,
                                      "Not checked in, because another member of this check-in "
                                      "is not current" ) );
    }

    leaveOutStagedWholeFiles(
            "It was not checked in, because a member of this check-in is not current." );
    return false;
}


void CHECK_IN::leaveOutStagedWholeFiles( const std::string& aReason )
{
    for( const std::string& path : stagedWholeFiles )
    {
        // A path no longer in the map had turned out equal to the committed file or was dropped
        // with its own skip, so it needs no further word.
        if( staging.contains( path ) )
            addWholeFileSkip( path, aReason );
    }
}


std::string CHECK_IN::commitMessage() const
{
    std::string message = request.comment().empty() ? "Update library members" : request.comment();

    // An upgrade carries no members and gets this one trailer for the whole commit, in place of a
    // trailer for each member.
    if( request.format_upgrade() )
        return message + "\n\n" + ZVR_FORMAT_UPGRADE_TRAILER;

    // Members whose file was checked in whole only to change its layout keep
    // their revision: the trailer tells the history walk to pass over them.
    const std::set<std::string> committing( commitList.begin(), commitList.end() );
    std::string                 trailers;

    for( const auto& [id, file] : copyScan.files )
    {
        const auto inLibrary = library.files.find( id );

        // The trailer is for a member that stays in the same file on both sides, has a different
        // text, and is not checked in itself. New or moved members get none.
        if( stagedWholeFiles.contains( file ) && staging.contains( file )
            && !committing.contains( id ) && inLibrary != library.files.end()
            && inLibrary->second == file && library.textOf( id ) != copyScan.textOf( id ) )
        {
            trailers += "\n" + ZVR_REFORMATTED_TRAILER_PREFIX + id;
        }
    }

    // Each trailer begins with a line feed, and one more is put before the first, so a blank line
    // parts them from the comment: "Update library members\n\n<prefix>id1\n<prefix>id2".
    return trailers.empty() ? message : message + "\n" + trailers;
}

} // namespace


bool holdsFormatUpgradeTrailer( const std::string& aComment )
{
    // The marker must fill the line, so a comment that merely goes on after the same words is
    // accepted.
    return holdsLine( aComment, ZVR_FORMAT_UPGRADE_TRAILER, true );
}


bool holdsReformattedTrailer( const std::string& aComment )
{
    // A member id follows this prefix, so whatever comes after it on the line does not matter.
    return holdsLine( aComment, ZVR_REFORMATTED_TRAILER_PREFIX, false );
}


// Returns an empty text when everything was taken back, else a name for what stayed, worded to fit
// into the message of reportNotCheckedIn.
std::string undoRefusedCheckIn( const COPY& aCopy, const std::string& aPreviousHead,
                                const std::string&              aRefusedCommit,
                                const std::vector<std::string>& aStagedPaths )
{
    git_repository* repo = aCopy.repository.get();

    // The refused commit is handed over as the value the branch should still have, so that a
    // branch standing elsewhere is not thrown back.
    if( GetGitBackend()->SetReference( repo, "refs/heads/" + aCopy.branch, aPreviousHead,
                                       aRefusedCommit, "refused check-in" )
        != 0 )
    {
        // The staging is left as it is in this case, so that it still goes with the commit the
        // branch stands at.
        return "the check-in";
    }

    // Limited to the check-in's own paths, so whatever else the user has staged is not part of the
    // move.
    if( GetGitBackend()->MoveStaging( repo, aRefusedCommit, aPreviousHead, aStagedPaths ) != 0 )
        return "the check-in's staging";

    return std::string();
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::checkInSharedLibrary(
        const veapi::zvr::CheckInSharedLibraryRequest& aRequest,
        veapi::zvr::CheckInSharedLibraryReply&         aReply )
{
    ZVR_REPO_HOLD                      hold( *m_repoMutex );
    // Kept until the handler returns, also while publish steps away from the repository hold for
    // the push.
    const std::unique_lock<std::mutex> turn = ZvrTakeTurn( m_changeTurn );

    if( locator().empty() )
        return notLibrarySource();

    if( !IsCopyOfSource( aRequest.local_root() ) )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         aRequest.local_root() + " is not a copy of this source" );

    COPY copy;

    if( WorkspaceError opened = openCopy( aRequest.local_root(), false, copy, "" );
        !ZvrIsOk( opened ) )
        return opened;

    // Taken before HEAD and the files are read, since everything decided from them must still be
    // true when the branch is moved.
    if( WorkspaceError locked = copy.lockForChange(); !ZvrIsOk( locked ) )
        return locked;

    if( copy.isPinned() )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT, "A pinned copy cannot check in" );

    // Brings the tracking tip up to date; publish later names that tip as the one the push may
    // replace.
    if( WorkspaceError fetched = fetchLibrary( copy ); !ZvrIsOk( fetched ) )
        return fetched;

    git_repository* repo = copy.repository.get();
    CHECK_IN        work( aRequest, aReply, copy, isClaimed );

    if( WorkspaceError read = work.readContent(); !ZvrIsOk( read ) )
        return read;

    if( WorkspaceError chosen = work.chooseItems(); !ZvrIsOk( chosen ) )
        return chosen;

    work.book.emplace( repo, m_remote, COPY::REMOTE, ZVR_MEMBER_RELEASES );

    if( WorkspaceError staged = work.stage(); !ZvrIsOk( staged ) )
        return staged;

    // The request itself still succeeds; why nothing was committed is told by the results and
    // skips in the reply.
    if( work.staging.empty() )
    {
        work.reportNoChange();
        return ZvrOk();
    }

    if( !work.editsAreCurrent( revisionCache ) )
        return ZvrOk();

    const ZVR_AUTHOR  author = sessionAuthor( repo );
    const std::string message = work.commitMessage();
    std::string       newId;

    // Once the branch moved the commit stands, even when the index could
    // not follow: the push decides what becomes of it.
    GetGitBackend()->CommitFiles( repo, copy.branch, work.head, work.staging, message,
                                  author.DisplayName(), author.Email(), newId );

    // The new id, not the call's result code, tells whether a commit was made; without one the
    // branch has nothing to push or undo.
    if( newId.empty() )
        return gitFailure( "cannot commit the check-in" );

    return work.publish( *this, *m_remote, newId, message );
}
