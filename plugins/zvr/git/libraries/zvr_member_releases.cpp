/*
 * Turns a client's local edit of one library member into a numbered, published release, and
 * answers which releases a member has and where it stands. A release runs under one turn and the
 * copy's lock: the edit is read against HEAD, the library is fetched, and a release of the same
 * content is looked for. When there is none, the edit is checked against teammates' work,
 * committed and pushed. The tag comes last, so that it names a commit the library already has.
 * RELEASE_EDIT carries what was read at the start through these steps, and its head stays the old
 * HEAD even after the commit.
 */
#include "plugins/zvr/git/libraries/zvr_member_releases.h"

#include <ctime>
#include <map>
#include <optional>

#include <git2.h>

#include "common/git/git_backend.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"
#include "plugins/zvr/git/libraries/zvr_library_bytes.h"
#include "plugins/zvr/git/libraries/zvr_library_copy.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/git/libraries/zvr_library_listing.h"
#include "plugins/zvr/git/libraries/zvr_library_update.h"
#include "plugins/zvr/git/libraries/zvr_library_states.h"
#include "plugins/zvr/git/libraries/zvr_member_revisions.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/git/lifecycle/zvr_placed_parts.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_request_context.h"

using veapi::workspace::WorkspaceError;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

namespace
{

// The releases of a member newest last; the newest that counts is the last
// one teammates can see and nobody else numbered alike.
std::optional<ZVR_GIT_RELEASE> newestOf( const std::vector<ZVR_GIT_RELEASE>& aReleases )
{
    // With releases 1, 2 and 3, where 3 is unpublished and 2 is conflicting, this returns 1. No
    // result means that no release counts, which the callers treat like a member without releases.
    for( auto release = aReleases.rbegin(); release != aReleases.rend(); ++release )
    {
        if( release->published && !release->conflicting )
            return *release;
    }

    return std::nullopt;
}


// The release of exactly this content, when one was made already: by the
// member digest when both sides have one, else by the content digest. A
// release that never left this copy counts only once its commit is in the
// library's history.
std::optional<ZVR_GIT_RELEASE>
releaseOfContent( const COPY& aCopy, const std::vector<ZVR_GIT_RELEASE>& aReleases,
                  const veapi::zvr::ReleaseRevisionRequest& aRequest )
{
    // Later matches overwrite earlier ones, so content released as both 2 and 5 is found as 5.
    std::optional<ZVR_GIT_RELEASE> taken;

    for( const ZVR_GIT_RELEASE& release : aReleases )
    {
        if( release.conflicting )
            continue;

        // When both sides have a member digest, it alone decides: two that differ are no match
        // even if the content digests agree.
        const std::string memberDigest = releaseField( release, "member_digest" );
        const bool        matches =
                !memberDigest.empty() && !aRequest.member_digest().empty()
                               ? memberDigest == aRequest.member_digest()
                               : releaseField( release, "content_digest" ) == aRequest.content_digest();

        if( matches && ( release.published || inLibraryHistory( aCopy, release.revisionId ) ) )
            taken = release;
    }

    return taken;
}

} // namespace


bool includesChanges( const std::string& aBase, const std::string& aEdited,
                      const std::string& aOther )
{
    // An other side equal to the edit, or still equal to the base, has nothing that could be lost,
    // so no merge is needed.
    if( aOther == aEdited || aOther == aBase )
        return true;

    git_merge_file_input ancestor = GIT_MERGE_FILE_INPUT_INIT;
    git_merge_file_input ours = GIT_MERGE_FILE_INPUT_INIT;
    git_merge_file_input theirs = GIT_MERGE_FILE_INPUT_INIT;
    // The inputs borrow the strings' bytes without copying them, so the three strings must stay
    // unchanged until the merge is done.
    ancestor.ptr = aBase.data();
    ancestor.size = aBase.size();
    ours.ptr = aEdited.data();
    ours.size = aEdited.size();
    theirs.ptr = aOther.data();
    theirs.size = aOther.size();

    git_merge_file_result result = {};

    // A merge that fails counts as not included, so the caller refuses the edit rather than risk
    // dropping a change.
    if( git_merge_file( &result, &ancestor, &ours, &theirs, nullptr ) != 0 )
        return false;

    // Both sides changing the same place differently is a conflict and gives false. The merged
    // bytes are compared by their length and before the result is freed, since that releases them.
    const bool included =
            result.automergeable && result.ptr && std::string( result.ptr, result.len ) == aEdited;
    git_merge_file_result_free( &result );
    return included;
}


// The name is used in refusal messages, so a commit that cannot be read yields a neutral phrase
// there and no error of its own.
std::string checkedInBy( git_repository* aRepo, const std::string& aCommitId )
{
    const std::optional<VEGIT_COMMIT_RECORD> commit =
            GetGitBackend()->ReadCommit( aRepo, aCommitId );
    return commit ? commit->authorName : "a teammate";
}


// The answer rests on the local tracking reference and is as fresh as that. An empty id or a
// library without a tracked tip gives false.
bool inLibraryHistory( const COPY& aCopy, const std::string& aCommitId )
{
    const std::optional<std::string> tip = aCopy.trackingTip();

    if( !tip || aCommitId.empty() )
        return false;

    // The tip itself is compared separately from its ancestors. An ancestry question that git
    // could not answer comes back without a value, which is unequal to true and so counts as not
    // in the history.
    return *tip == aCommitId
           || GetGitBackend()->IsDescendant( aCopy.repository.get(), *tip, aCommitId )
                      == std::optional<bool>( true );
}


// A member release under way: the member, the copy it is released from and
// what the request's local file and the copy's HEAD hold of it.
struct RELEASE_EDIT
{
    // openReleaseEdit fills the library path, member name, copy and head; readLocalEdit fills the
    // fields after them.
    std::string                libraryPath;
    std::string                memberName;
    COPY                       copy;
    std::string                head;
    std::string                file;      // the copy's file that holds the member
    // Absent when HEAD has no such file yet, as for a member that exists in the copy but was not
    // committed.
    std::optional<std::string> committed; // that file at HEAD
    CONTENT                    localScan; // the local file, as that file
    CONTENT                    headScan;  // the file at HEAD
    std::string                localText; // the member as the local file holds it
};


namespace
{

using STAGING = std::map<std::string, std::optional<std::string>>;


// Finds the file that holds the member and reads the member from the
// request's local file, filtered as the copy would commit it.
WorkspaceError readLocalEdit( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                              RELEASE_EDIT&                             aEdit )
{
    const std::string& itemId = aRequest.item_id();
    git_repository*    repo = aEdit.copy.repository.get();

    // HEAD is asked first; the copy's own files are scanned when HEAD does not hold the member,
    // which lets a member that was never committed be released.
    aEdit.file = memberContentAt( repo, aEdit.head, itemId ).fileOf( itemId );

    if( aEdit.file.empty() )
        aEdit.file =
                copyContent( repo, aEdit.copy.root, false, aEdit.libraryPath ).fileOf( itemId );

    if( aEdit.file.empty() )
        return ZvrError( veapi::workspace::NOT_FOUND, "No file in the copy holds " + itemId );

    // The local file is the client's own edit, anywhere on this machine; a
    // relative path would depend on where this process happens to run.
    const std::filesystem::path      localPath = ZvrNativePath( aRequest.local_path() );
    const std::optional<std::string> localBytes =
            localPath.is_absolute() ? ZvrReadFile( localPath ) : std::nullopt;
    // The filter runs under the path in the copy and not under the local file's, because git
    // chooses attributes such as line endings by path. A relative path, an unreadable file and a
    // failed filter all end in the one error below.
    const std::optional<std::string> filtered =
            localBytes ? GetGitBackend()->FilterText( repo, aEdit.file, *localBytes, true )
                       : std::nullopt;

    if( !filtered )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         "Cannot read " + aRequest.local_path() );

    aEdit.committed = fileAt( repo, aEdit.head, aEdit.file );
    // The local bytes are recorded under the copy's file name, so the same item id finds the
    // member in both scans, wherever the client keeps its file.
    aEdit.localScan.addFile( aEdit.file, *filtered );

    if( aEdit.committed )
        aEdit.headScan.addFile( aEdit.file, *aEdit.committed );

    if( WorkspaceError problem = contentProblem( { &aEdit.localScan, &aEdit.headScan } );
        !ZvrIsOk( problem ) )
        return problem;

    const std::optional<std::string> localText = aEdit.localScan.textOf( itemId );

    if( !localText )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         aRequest.local_path() + " does not hold " + aEdit.memberName );

    if( aEdit.localScan.derived.contains( itemId ) )
        return ZvrError(
                veapi::workspace::NOT_SUPPORTED,
                itemId + " extends another symbol, and derived symbols cannot be released" );

    aEdit.localText = *localText;
    return ZvrOk();
}


// The edit must begin from the member's newest release: code 12 naming who
// released since, or saying the member has none of the edit's releases.
std::optional<WorkspaceError> checkBeginsFromNewest( const std::string& aMemberName,
                                                     const std::optional<ZVR_GIT_RELEASE>& aNewest,
                                                     const std::string& aBaseRevisionId )
{
    // An edit of a member without releases must come with an empty base id, since the two empty
    // strings then match. If the newest is release 3 at commit c3 and the edit began from c2, the
    // answer is a conflict naming release 3 and its author.
    const std::string newestRevision = aNewest ? aNewest->revisionId : std::string();

    if( aBaseRevisionId == newestRevision )
        return std::nullopt;

    return ZvrError( veapi::workspace::CONFLICT,
                     aNewest ? "Rev " + std::to_string( aNewest->number ) + " of " + aMemberName
                                       + " was released by " + aNewest->tagger
                                       + " since this edit began"
                             : aMemberName + " has none of the releases this edit began from" );
}


// The commit the edit is weighed against: the newest release, else the
// parent of the member's last change; "" when there is neither.
std::string editBase( git_repository* aRepo, const std::optional<ZVR_GIT_RELEASE>& aNewest,
                      const std::string& aLastChange )
{
    // Without a release, the base lies one commit before the last change, so that this change
    // itself is weighed as something the edit must contain. Of a merge, the first parent is taken.
    // A last change without parents gives "", and the check that uses this base then passes.
    if( aNewest )
        return aNewest->revisionId;

    if( aLastChange.empty() )
        return std::string();

    const std::optional<VEGIT_COMMIT_RECORD> changed =
            GetGitBackend()->ReadCommit( aRepo, aLastChange );
    return changed && !changed->parentIds.empty() ? changed->parentIds.front() : std::string();
}


// An edit that would drop a teammate's later check-in is refused (code 12),
// unless an update already weighed that change for this member.
std::optional<WorkspaceError> checkKeepsCheckIns( const RELEASE_EDIT&                   aEdit,
                                                  const std::string&                    aItemId,
                                                  const std::optional<ZVR_GIT_RELEASE>& aNewest,
                                                  const std::string& aLastChange )
{
    git_repository*                  repo = aEdit.copy.repository.get();
    const std::string                base = editBase( repo, aNewest, aLastChange );
    // With no base, or a base that lacks the member, there is nothing to compare the check-ins
    // with, and the edit is let through.
    const std::optional<std::string> baseText =
            base.empty() ? std::nullopt : memberContentAt( repo, base, aItemId ).textOf( aItemId );
    const std::optional<std::string> headText = aEdit.headScan.textOf( aItemId );
    // This reference names the change an update already weighed for the member. releaseMember
    // deletes it once the release is published.
    const std::optional<std::string> kept =
            GetGitBackend()->ReadReference( repo, keptRefName( aItemId ) );

    // The mark excuses exactly the change it names: if it holds c7 and the last change is c9, the
    // edit is weighed again. When the last change is unknown, no mark can stand for it, so the
    // texts decide.
    if( baseText && headText && ( aLastChange.empty() || kept != aLastChange )
        && !includesChanges( *baseText, aEdit.localText, *headText ) )
    {
        return ZvrError(
                veapi::workspace::CONFLICT,
                aEdit.memberName + " was checked in by "
                        + checkedInBy( repo, aLastChange.empty() ? aEdit.head : aLastChange )
                        + " since this edit began" );
    }

    return std::nullopt;
}


// The file's new content with the edited member in place: a footprint file
// holds the member alone, a symbol file gets the member spliced in (the
// committed file must be in the current format).
WorkspaceError stageEdit( const RELEASE_EDIT& aEdit, STAGING& aStaging )
{
    // The text is stored as the file's whole content, because nothing else lives in a footprint
    // file.
    if( isFootprintLibrary( aEdit.libraryPath ) )
    {
        aStaging[aEdit.file] = aEdit.localText;
        return ZvrOk();
    }

    const auto        headOf = aEdit.localScan.heads.find( aEdit.file );
    const std::string localHead =
            headOf == aEdit.localScan.heads.end() ? std::string() : headOf->second;

    // The local file's head is compared with the committed file before splicing, so that a symbol
    // written in one format does not end up in a library of another. A file that is not at HEAD
    // has nothing to disagree with.
    if( aEdit.committed )
    {
        if( std::optional<WorkspaceError> format = checkFormat(
                    aEdit.file, localHead, *aEdit.committed,
                    "Check in the changes to " + aEdit.file + " first.", ZVR_FORMAT_ADVICE ) )
        {
            return *format;
        }
    }

    // The symbol goes into the file as committed, not as the copy's working file has it, so
    // uncommitted edits to its neighbours stay out of the release. For a file not yet at HEAD, the
    // start is an empty library: a local head "H\n" gives "H\n)\n".
    aStaging[aEdit.file] = spliceSymbol( aEdit.committed.value_or( localHead + ")\n" ),
                                         aEdit.memberName, aEdit.localText );
    return ZvrOk();
}


// Commits the edited member to the copy's branch; `aRevision` becomes the
// new commit. Nothing is committed when the staged file keeps its bytes.
WorkspaceError commitEdit( const RELEASE_EDIT& aEdit, const std::string& aItemId,
                           const ZVR_AUTHOR& aAuthor, std::string& aRevision )
{
    git_repository* repo = aEdit.copy.repository.get();
    STAGING         staging;

    if( WorkspaceError staged = stageEdit( aEdit, staging ); !ZvrIsOk( staged ) )
        return staged;

    matchCommittedLineEndings( repo, aEdit.head, staging );

    // A successful stageEdit leaves one entry, so the map is empty here when the line-ending step
    // found nothing left to change. aRevision then keeps the last change its caller put there.
    if( staging.empty() )
        return ZvrOk();

    std::string newId;
    GetGitBackend()->CommitFiles( repo, aEdit.copy.branch, aEdit.head, staging,
                                  "Release " + aItemId, aAuthor.DisplayName(), aAuthor.Email(),
                                  newId );

    // A missing id is how a failed commit shows. aRevision is set after this test, so a failure
    // leaves it as it was.
    if( newId.empty() )
        return gitFailure( "cannot commit the release" );

    aRevision = newId;
    return ZvrOk();
}


// The annotation record of a release tag.
nlohmann::json releaseRecord( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                              const std::string& aMemberName, const ZVR_AUTHOR& aAuthor,
                              int32_t aNumber, const std::string& aRevision )
{
    // releaseOfContent later reads the digests back from this record to recognise the same
    // content, so their keys must stay in step with the ones it asks for.
    nlohmann::json record = {
        { "comment", aRequest.comment() },
        { "content_digest", aRequest.content_digest() },
        { "date", static_cast<int64_t>( std::time( nullptr ) ) },
        { "dependency_digests", nlohmann::json::array() },
        { "item_id", aRequest.item_id() },
        { "member", aMemberName },
        { "released_by", aAuthor.DisplayName() },
        { "revision", aNumber },
        { "revision_id", aRevision },
    };

    // The key is left out when the client sent no member digest; such a release is matched by its
    // content digest from then on.
    if( !aRequest.member_digest().empty() )
        record["member_digest"] = aRequest.member_digest();

    return record;
}

} // namespace


// Checks that need nothing but the request come first, then the copy is opened and locked, and
// what the release starts from is read last.
WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::openReleaseEdit( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                           RELEASE_EDIT&                             aEdit )
{
    if( WorkspaceError valid =
                checkRequestedMember( aRequest.item_id(), aEdit.libraryPath, aEdit.memberName );
        !ZvrIsOk( valid ) )
        return valid;

    // The digest is how a later request finds this release again; an empty one could match
    // releases that recorded none.
    if( aRequest.content_digest().empty() )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         "A release needs the content's digest" );

    const std::string localRoot = m_server.SessionHello().workspace().local_root();

    if( !IsCopyOfSource( localRoot ) )
        return ZvrError( veapi::workspace::NOT_FOUND, "The library has no copy to release from" );

    COPY& copy = aEdit.copy;

    if( WorkspaceError opened = openCopy( localRoot, false, copy, "" ); !ZvrIsOk( opened ) )
        return opened;

    // The lock comes before HEAD is read: the commit and the push both build on that HEAD and need
    // the branch to stay where it was.
    if( WorkspaceError locked = copy.lockForChange(); !ZvrIsOk( locked ) )
        return locked;

    if( copy.isPinned() )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT, "A pinned copy cannot release" );

    const std::optional<std::string> head = copy.headId();

    // HEAD must name a commit that can be read, not merely have an id, since the steps after this
    // take their files and history from it.
    if( !head || !GetGitBackend()->ReadCommit( copy.repository.get(), *head ) )
        return gitFailure( "cannot read the copy's HEAD" );

    aEdit.head = *head;
    return readLocalEdit( aRequest, aEdit );
}


// Brings the member's content into the library's history and sets aRevision to the commit to tag.
// The refusals that can be decided locally come before the commit, so a request turned down by
// them leaves the branch unchanged. The caller must have fetched and listed the releases first, as
// aNewest is taken as current.
WorkspaceError ZVR_GIT_SHARED_LIBRARIES::commitNewRelease(
        const ZVR_LIFECYCLE_STORE& aStore, const veapi::zvr::ReleaseRevisionRequest& aRequest,
        RELEASE_EDIT& aEdit, ZVR_GIT_RELEASES& aBook, const std::optional<ZVR_GIT_RELEASE>& aNewest,
        const ZVR_AUTHOR& aAuthor, std::string& aRevision )
{
    const std::string& itemId = aRequest.item_id();
    git_repository*    repo = aEdit.copy.repository.get();

    if( std::optional<WorkspaceError> moved =
                checkBeginsFromNewest( aEdit.memberName, aNewest, aRequest.base_revision_id() ) )
    {
        return *moved;
    }

    if( std::optional<WorkspaceError> stale =
                checkEditIsCurrent( aEdit.copy, aEdit.head, itemId, revisionCache ) )
    {
        return *stale;
    }

    // The leading colons pick the free function; the class has a method of the same name that
    // lists releases instead.
    const std::map<std::string, std::string> changes =
            ::memberRevisions( repo, aEdit.head, { itemId }, revisionCache, nullptr );
    const std::string lastChange = changes.contains( itemId ) ? changes.at( itemId ) : "";

    // A label that does not fit is refused before a commit exists for it. The tag step asks again,
    // because the next number may have moved on by then.
    if( std::optional<WorkspaceError> label = ZvrCheckRequestedLabel(
                aStore, "release", aRequest.requested_label(),
                std::to_string( aBook.NextNumber( releasePath( itemId ) ) ) ) )
    {
        return *label;
    }

    // When HEAD already holds the edited text, the release tags the commit that last changed the
    // member, and no new commit is made.
    aRevision = lastChange;

    // A member that HEAD lacks compares as different from any text, so a first commit of it takes
    // this branch too.
    if( aEdit.headScan.textOf( itemId ) != aEdit.localText )
    {
        if( std::optional<WorkspaceError> dropped =
                    checkKeepsCheckIns( aEdit, itemId, aNewest, lastChange ) )
        {
            return *dropped;
        }

        if( WorkspaceError committed = commitEdit( aEdit, itemId, aAuthor, aRevision );
            !ZvrIsOk( committed ) )
            return committed;
    }

    // Reached when nothing was committed and the history gave no last change either, which leaves
    // no commit to tag.
    if( aRevision.empty() )
        return gitFailure( "cannot find the commit holding " + itemId );

    // A commit the library already has needs no push; otherwise the copy's branch is pushed as a
    // whole, with any earlier commits the library lacks.
    if( inLibraryHistory( aEdit.copy, aRevision ) )
        return ZvrOk();

    return pushRelease( aEdit, itemId );
}


// Pushes the copy's branch and brings the tracking reference up to it. The branch must already
// contain the release's commit.
WorkspaceError ZVR_GIT_SHARED_LIBRARIES::pushRelease( RELEASE_EDIT&      aEdit,
                                                      const std::string& aItemId )
{
    COPY&                            copy = aEdit.copy;
    git_repository*                  repo = copy.repository.get();
    // Read before the push, as it tells the push which tip the library is expected to have.
    const std::optional<std::string> tracked = copy.trackingTip();
    ZVR_GIT_REMOTE::PUSH_OUTCOME     pushed;

    {
        // The copy's handle is this operation's alone, and the copy's lock
        // keeps its branch where it is meanwhile.
        ZVR_REPO_HOLD::AWAY away;
        pushed = m_remote->PushBranch( repo, COPY::REMOTE, copy.branch, tracked );
    }

    // The fetch serves to explain the refusal: if the newcomer touched this member, the reply says
    // so. Otherwise, or when the fetch fails, the push's own error is returned below; there is no
    // second push.
    if( pushed.result == RefPushResult::RemoteMoved && ZvrIsOk( fetchLibrary( copy ) ) )
    {
        if( std::optional<WorkspaceError> stale =
                    checkEditIsCurrent( copy, aEdit.head, aItemId, revisionCache ) )
        {
            return *stale;
        }
    }

    if( pushed.result != RefPushResult::Updated )
        return pushed.error;

    // HEAD is read again because aEdit.head is still the commit from before the release. Moving
    // the tracking reference here lets inLibraryHistory find the new commit without another fetch.
    if( const std::optional<std::string> branchTip = copy.headId() )
    {
        GetGitBackend()->SetReference( repo, copy.trackingRef(), *branchTip, std::nullopt,
                                       "release library member" );
    }

    return ZvrOk();
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::releaseMember( const ZVR_LIFECYCLE_STORE&                aStore,
                                         const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                         veapi::zvr::ReleaseRevisionReply&         aReply )
{
    // The turn is held until the function returns, so two releases through this object cannot
    // interleave their fetch, numbering and push.
    const std::unique_lock<std::mutex> turn = ZvrTakeTurn( m_changeTurn );
    const std::string&                 itemId = aRequest.item_id();
    RELEASE_EDIT                       edit;

    if( WorkspaceError opened = openReleaseEdit( aRequest, edit ); !ZvrIsOk( opened ) )
        return opened;

    COPY&             copy = edit.copy;
    git_repository*   repo = copy.repository.get();
    ZVR_GIT_RELEASES  book( repo, m_remote, COPY::REMOTE, ZVR_MEMBER_RELEASES );
    const std::string path = releasePath( itemId );

    // The fetch must come before the listing: the newest release, the search for equal content and
    // the check for later check-ins all judge by what it brings.
    if( WorkspaceError fetched = fetchLibrary( copy ); !ZvrIsOk( fetched ) )
        return fetched;

    const std::vector<ZVR_GIT_RELEASE>   releases = book.List( path, partRelease( itemId ) );
    const std::optional<ZVR_GIT_RELEASE> newest = newestOf( releases );
    // Not const, because publishing fills it in when no release was found, and the reply is built
    // from it afterwards.
    std::optional<ZVR_GIT_RELEASE>       taken = releaseOfContent( copy, releases, aRequest );
    const ZVR_AUTHOR                     author = sessionAuthor( repo );
    // A release found again that must be made once more (its number was
    // taken on the library meanwhile) tags the same commit.
    std::string revision = taken ? taken->revisionId : std::string();

    // Content that was released before skips the checks and the commit; such a request leads back
    // to the existing release.
    if( !taken )
    {
        if( WorkspaceError made =
                    commitNewRelease( aStore, aRequest, edit, book, newest, author, revision );
            !ZvrIsOk( made ) )
            return made;
    }

    // The number is worked out inside the lambda, so a call made after another writer took a
    // number gets the next free one. If 4 was free earlier and is taken now, the label is checked
    // against 5, the number this tag will carry.
    const auto makeReleaseTag = [&]( ZVR_GIT_RELEASE& aRelease ) -> WorkspaceError {
        const int32_t number = book.NextNumber( path );

        if( std::optional<WorkspaceError> label = ZvrCheckRequestedLabel(
                    aStore, "release", aRequest.requested_label(), std::to_string( number ) ) )
        {
            return *label;
        }

        return book.CreateTag( path, number, revision,
                               "Release " + std::to_string( number ) + " of " + edit.memberName,
                               aRequest.comment(),
                               releaseRecord( aRequest, edit.memberName, author, number, revision ),
                               author.DisplayName(), author.Email(), aRelease );
    };

    if( WorkspaceError made = book.CreateAndPublish( taken, makeReleaseTag ); !ZvrIsOk( made ) )
        return made;

    // The mark goes after the release is published and not before: a request that failed earlier
    // still needs it to pass checkKeepsCheckIns when it is repeated.
    GetGitBackend()->DeleteReference( repo, keptRefName( itemId ), std::nullopt );

    aReply.set_outcome( veapi::workspace::CHANGE_OUTCOME_MADE );
    *aReply.mutable_revision() = ZvrRevisionOfRelease( *taken );
    // The snapshot is taken at the present HEAD, while the copy head id reports the one from
    // before the release. The two differ when a commit was made, which shows the client that its
    // copy moved.
    fillSnapshot( copy, copy.headId().value_or( edit.head ), "", *aReply.mutable_snapshot() );
    aReply.set_copy_head_id( edit.head );
    return ZvrOk();
}


// An id can end in three ways: with its releases, with an empty list when the library tip holds
// the member but no release exists, or missing from aOut when neither is so.
WorkspaceError ZVR_GIT_SHARED_LIBRARIES::memberReleases(
        const std::set<std::string>&                         aItemIds,
        std::map<std::string, std::vector<ZVR_GIT_RELEASE>>& aOut )
{
    COPY copy;

    if( WorkspaceError opened = openLibrarySource( copy ); !ZvrIsOk( opened ) )
        return opened;

    git_repository*   repo = copy.repository.get();
    ZVR_LIBRARY_BOOKS books( repo, m_remote, COPY::REMOTE );

    if( WorkspaceError fetched = ZVR_GIT_RELEASES::Fetch( { &books.releases, &books.states } );
        !ZvrIsOk( fetched ) )
    {
        return fetched;
    }

    const std::optional<std::string> tip = copy.trackingTip();

    // One scan per symbol folder serves all of its members.
    std::map<std::string, CONTENT> scans;

    for( const std::string& id : aItemIds )
    {
        std::string libraryPath;
        std::string memberName;

        // An id that is no member, or one that would lead out of its
        // library, has no releases.
        if( !splitMemberId( id, libraryPath, memberName ) || !ZvrIsOk( checkMemberId( id ) ) )
            continue;

        std::vector<ZVR_GIT_RELEASE> list =
                books.releases.List( releasePath( id ), partRelease( id ) );
        setReleaseStates( books.states, id, list );

        // A member with releases is reported without looking at the tip, so one that was since
        // removed from the library keeps its list.
        if( !list.empty() )
        {
            aOut[id] = std::move( list );
            continue;
        }

        // Without a tip there is no telling whether the member exists, so the id is left out
        // instead of being reported as unreleased.
        if( !tip )
            continue;

        // Forty symbols of one folder share the folder's path as key and cost one scan; a
        // footprint is scanned under its own id.
        const std::string key = isSymbolFolder( libraryPath ) ? libraryPath : id;
        auto              scan = scans.find( key );

        if( scan == scans.end() )
            scan = scans.emplace( key, memberContentAt( repo, *tip, id ) ).first;

        // Naming the entry creates an empty list, which is how the caller sees a member that
        // exists but has no release.
        if( scan->second.textOf( id ) )
            aOut[id];
    }

    return ZvrOk();
}


// Describes the member as the library source's HEAD holds it, then looks for its file in the
// workspace. aLocalPath ends empty when the workspace is no copy of this library, which is still a
// success.
WorkspaceError ZVR_GIT_SHARED_LIBRARIES::memberInfo( const std::string&          aItemId,
                                                     veapi::workspace::ItemInfo& aInfo,
                                                     std::string&                aLocalPath )
{
    std::string libraryPath;
    std::string memberName;

    if( WorkspaceError valid = checkRequestedMember( aItemId, libraryPath, memberName );
        !ZvrIsOk( valid ) )
        return valid;

    COPY copy;

    if( WorkspaceError opened = openLibrarySource( copy ); !ZvrIsOk( opened ) )
        return opened;

    git_repository*                  repo = copy.repository.get();
    const std::optional<std::string> head = copy.headId();
    const CONTENT scan = head ? memberContentAt( repo, *head, aItemId ) : CONTENT();

    if( !head || !scan.textOf( aItemId ) )
        return ZvrError( veapi::workspace::NOT_FOUND, "No member " + aItemId );

    const std::string                        file = scan.fileOf( aItemId );
    // The scan made above is handed over as the content of this same commit.
    const std::map<std::string, std::string> changes =
            ::memberRevisions( repo, *head, { aItemId }, revisionCache, &scan );
    const std::string lastChange = changes.contains( aItemId ) ? changes.at( aItemId ) : "";

    const ZVR_LIBRARY_BOOKS              books( repo, m_remote, COPY::REMOTE );
    const std::optional<ZVR_GIT_RELEASE> newest = newestRelease( books.releases, aItemId );

    aInfo.set_item_id( aItemId );
    // Names and paths come from repository files and may hold arbitrary bytes, while protobuf
    // string fields require valid UTF-8.
    aInfo.set_display_name( ZvrValidUtf8( memberName ) );
    aInfo.set_folder_id( ZvrValidUtf8( libraryPath ) );
    aInfo.set_file_path( ZvrValidUtf8( file ) );
    aInfo.set_revision_id( lastChange );
    aInfo.set_kind( ZvrDocumentKind( file ) );
    aInfo.set_revision_kind( veapi::workspace::REVISION_KIND_COMMIT );
    *aInfo.mutable_state() = revisionState( books.states, aItemId, newest, lastChange );

    // The member counts as released when nothing changed it after its newest release. With release
    // 3 at c5 and the last change at c7, the kind stays commit and no label is set.
    if( newest && newest->revisionId == lastChange )
    {
        aInfo.set_revision_label( ZvrRevisionOfRelease( *newest ).label() );
        aInfo.set_revision_kind( veapi::workspace::REVISION_KIND_RELEASE );
    }

    // Cleared before the early return, so a path left over from the caller's earlier use cannot
    // pass for this member's.
    aLocalPath.clear();
    const std::string localRoot = m_server.SessionHello().workspace().local_root();

    if( !IsCopyOfSource( localRoot ) )
        return ZvrOk();

    std::string localFile = file;

    // Which file of a symbol folder holds the symbol may differ in the copy.
    if( isSymbolFolder( libraryPath ) )
    {
        // The copy's own files are scanned, since a symbol may have been moved to another file
        // there. If the copy does not hold it, the file from the library's HEAD is kept.
        const CONTENT inCopy = copyContent( repo, copy.root, false, libraryPath );

        if( const auto held = inCopy.files.find( aItemId ); held != inCopy.files.end() )
            localFile = held->second;
    }

    // A path that cannot be resolved inside the workspace comes back empty and is passed on as no
    // local path, not as an error.
    const std::filesystem::path resolved =
            ZvrResolveInside( ZvrNativePath( localRoot ), localFile, false );
    aLocalPath = resolved.empty() ? std::string() : resolved.string();
    return ZvrOk();
}
