// The design baselines of the git lifecycle store.

#include "plugins/zvr/git/lifecycle/zvr_baselines.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_repo_lock.h"
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"
#include "plugins/zvr/git/lifecycle/zvr_placed_parts.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/shared/zvr_git_repo.h"
#include "plugins/zvr/git/shared/zvr_repo_hold.h"
#include "plugins/zvr/server/zvr_backend_server.h"

using nlohmann::json;
using veapi::workspace::WorkspaceError;

namespace
{

// Baselines are numbered once per repository: no item in the tag's name.
const std::string WHOLE_REPOSITORY;


// Baseline and ResolveBaseline both return this, so a caller gets the same code and text whether
// it resolves first or creates directly.
WorkspaceError librarySourceRefusal()
{
    return ZvrError( veapi::workspace::NOT_SUPPORTED,
                     "A library source holds no design to release" );
}


WorkspaceError noWorkingTree()
{
    return ZvrError( veapi::workspace::NOT_FOUND, "The workspace has no git working tree yet" );
}


// Baseline returns this at once, while ResolveBaseline only stores it as the refusal of a strict
// resolution and itself returns success.
WorkspaceError noRemoteToRelease()
{
    return ZvrError( veapi::workspace::NOT_SUPPORTED,
                     "The project has no remote to share a release through" );
}


bool ok( const WorkspaceError& aError )
{
    return aError.code() == veapi::workspace::OK;
}


// A "design-rel" tag counts as a baseline only when its record carries its
// own number, an operation key and, if any, a textual comment.
bool isBaselineRecord( const json& aRecord, int32_t aNumber )
{
    // The lookups use find because operator[] on a const json object must not be given a missing
    // key.
    const auto number = aRecord.find( "design_revision" );
    const auto operation = aRecord.find( "operation" );
    const auto comment = aRecord.find( "comment" );

    // The order of the tests matters: end() is ruled out before an iterator is followed, and the
    // type before get, which throws on a mismatch. The number is read as 64 bits so that a stored
    // 4294967297 is not narrowed to 1 and taken for baseline 1.
    return number != aRecord.end() && number->is_number_integer()
           && number->get<int64_t>() == aNumber && operation != aRecord.end()
           && operation->is_string() && ( comment == aRecord.end() || comment->is_string() );
}


// The item id's leaf name cut before its last ".": boards/amp.rev2.pcb is
// the design amp.rev2.
std::string designName( const std::string& aItemId )
{
    const std::string leaf = ZvrLeafName( aItemId );
    const size_t      dot = leaf.rfind( '.' );
    // A name without a dot stays whole, so README remains README, while .pcb has its only dot at
    // position 0 and yields an empty name.
    return dot == std::string::npos ? leaf : leaf.substr( 0, dot );
}


// The value's type is a template parameter because protobuf hands out a repeated enum field as
// plain int and a single one as the enum type; partsRecord passes one of each.
template<typename ENUM>
std::string enumeratorName( const google::protobuf::EnumDescriptor* aEnum, ENUM aValue )
{
    const google::protobuf::EnumValueDescriptor* value =
            aEnum->FindValueByNumber( static_cast<int>( aValue ) );

    // A value this program does not know (sent in a part's own facts) keeps
    // its number rather than vanish from the record.
    return value ? value->name() : std::to_string( static_cast<int>( aValue ) );
}


// Writes one entry for each check, not for each requested part. A check names its part by index
// into the request, so the resolution must have been made from this same request, with indexes
// below parts_size().
json partsRecord( const veapi::zvr::CreateBaselineRequest& aRequest,
                  const ZVR_BASELINE_RESOLUTION&           aResolution )
{
    json parts = json::array();

    for( const veapi::zvr::PlacedPartCheck& check : aResolution.checks )
    {
        const veapi::zvr::PlacedPart& part =
                aRequest.parts( static_cast<int>( check.part_index() ) );
        // Starting from an explicit array makes a part without statuses store [] where a default
        // json value would store null.
        json statuses = json::array();

        for( const int status : check.facts().statuses() )
            statuses.push_back(
                    enumeratorName( veapi::zvr::PlacedPartStatus_descriptor(), status ) );

        // The revision, statuses and severity come from the check, the other values from the
        // request. The references are copied into a vector so that they are stored as a JSON array
        // of strings.
        parts.push_back( json{
                { "references", json( std::vector<std::string>( part.references().begin(),
                                                                part.references().end() ) ) },
                { "item_id", part.item().item_id() },
                { "source", part.item().source() },
                { "content_digest", part.content_digest() },
                { "revision", check.facts().matched_revision_label() },
                { "statuses", std::move( statuses ) },
                { "severity",
                  enumeratorName( veapi::zvr::Severity_descriptor(), check.severity() ) },
        } );
    }

    return parts;
}


// Unlike ZvrBaselineExceptionText, this keeps an exception whose part_index lies outside the
// request's parts, since the index is only stored and never used for a lookup.
json exceptionsRecord( const veapi::zvr::CreateBaselineRequest& aRequest )
{
    json exceptions = json::array();

    for( const veapi::zvr::BaselineException& exception : aRequest.exceptions() )
    {
        // Each inner pair begins with a string, which makes nlohmann build an object with two keys
        // and not an array of arrays.
        json entry = { { "part_index", exception.part_index() }, { "note", exception.note() } };

        // The key is left out when there is no ECO, so a reader of the record has to treat "eco"
        // as optional.
        if( !exception.eco().eco_id().empty() )
            entry["eco"] = exception.eco().eco_id();

        exceptions.push_back( std::move( entry ) );
    }

    return exceptions;
}


json baselineRecord( const veapi::zvr::CreateBaselineRequest& aRequest,
                     const ZVR_BASELINE_RESOLUTION& aResolution, int32_t aNumber,
                     const std::string& aReleasedBy, const std::string& aOperation )
{
    // These keys are read back from the tags: isBaselineRecord needs design_revision, operation
    // and comment, Baseline matches on operation, and BaselineNumbers filters on item_id. If one
    // is renamed here alone, tags are no longer recognised or found by those readers.
    return json{
        { "design_revision", aNumber },
        { "item_id", aRequest.item_id() },
        { "revision_id", aResolution.revisionId },
        { "released_by", aReleasedBy },
        { "date", static_cast<int64_t>( std::time( nullptr ) ) },
        { "comment", aRequest.comment() },
        { "operation", aOperation },
        { "parts", partsRecord( aRequest, aResolution ) },
        { "exceptions", exceptionsRecord( aRequest ) },
    };
}


// The baseline as the client sees it: the tag object is the revision, the
// tagged commit its one parent.
veapi::workspace::Revision baselineRevision( const ZVR_GIT_RELEASE& aRelease )
{
    veapi::workspace::Revision revision;
    revision.set_revision_id( aRelease.tagId );
    revision.set_label( ZvrBaselineLabel( aRelease.number ) );
    revision.set_ordinal( aRelease.number );
    revision.set_kind( veapi::workspace::REVISION_KIND_BASELINE );
    revision.add_parent_revision_ids( aRelease.revisionId );
    // Git does not guarantee that a tag's text is UTF-8, while a protobuf string field requires
    // it, so the tagger and the comment are converted first.
    revision.set_author( ZvrValidUtf8( aRelease.tagger ) );
    revision.set_timestamp_unix( aRelease.tagTime );
    revision.set_comment( ZvrValidUtf8( releaseField( aRelease, "comment" ) ) );
    *revision.mutable_state() = ZvrReleasedState();
    return revision;
}

} // namespace


// Builds the readable text of the tag: the comment, then one line for each exception. The comment
// "First batch" with one exception gives "First batch", a line break, and "Exception for", the
// part's description, a colon and the note.
std::string ZvrBaselineExceptionText( const veapi::zvr::CreateBaselineRequest& aRequest )
{
    std::string text = aRequest.comment();

    for( const veapi::zvr::BaselineException& exception : aRequest.exceptions() )
    {
        // The index comes from the request and may exceed the parts sent; parts() must not be
        // called with it then, so the exception is left out of the text.
        if( exception.part_index() >= static_cast<uint32_t>( aRequest.parts_size() ) )
            continue;

        // The break goes in only between lines, so an empty comment does not leave a blank first
        // line.
        if( !text.empty() )
            text += "\n";

        text += "Exception for "
                + describePlacedPart( aRequest.parts( static_cast<int>( exception.part_index() ) ) )
                + ": " + exception.note();

        if( !exception.eco().eco_id().empty() )
            text += " (ECO " + exception.eco().eco_id() + ")";
    }

    return text;
}


// Identifies a request so that a repeated one finds the baseline it already made. The whole
// request is hashed, so reusing an idempotency id with other contents gives another key. The key
// is stored in the tag's record and compared by later runs, so a change to how it is computed
// stops them from matching older baselines.
std::string ZvrBaselineOperationKey( const veapi::zvr::CreateBaselineRequest& aRequest,
                                     const std::string&                       aNewestRevision )
{
    uint64_t hash = ZvrFnv1a64( aRequest.SerializeAsString(), ZVR_FNV_STORED_BASIS );

    // Without an id, the newest commit tells a retry from a new release: the same request after
    // another project commit gets a new key. With an id the commit stays out, so a retry still
    // matches after the project has moved on.
    if( aRequest.idempotency_id().empty() )
        hash = ZvrFnv1a64( aNewestRevision, hash );

    // Sixteen hexadecimal digits for 64 bits plus the terminating null; the zero padding keeps the
    // length fixed.
    char digits[17];
    std::snprintf( digits, sizeof( digits ), "%016" PRIx64, hash );
    return aRequest.idempotency_id() + "-" + digits;
}


// The one place that ties the repository and its remote to ZVR_DESIGN_BASELINES, so that
// numbering, listing, tagging and the fetch refspec work on the same set of tags.
ZVR_GIT_RELEASES ZVR_GIT_LIFECYCLE::baselineBook() const
{
    const ZVR_GIT_REPO& repo = m_workspace.repo;
    return ZVR_GIT_RELEASES( repo.Handle(), &m_workspace.remote, repo.RemoteName(),
                             ZVR_DESIGN_BASELINES );
}


std::string ZVR_GIT_LIFECYCLE::BaselineRefspec() const
{
    return baselineBook().FetchRefspec();
}


// On success an empty aNewest means that no commit touching the project folder was found. On
// cancellation aNewest is left as it was and must not be used.
WorkspaceError ZVR_GIT_LIFECYCLE::newestProjectCommit( std::optional<std::string>& aNewest ) const
{
    const std::optional<VEGIT_PATH_COMMIT> newest =
            m_workspace.repo.LastChange( m_workspace.folder, ZvrCurrentRequestCancelled );

    // A walk cut short found some commit, not the newest.
    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    aNewest = newest ? std::optional( newest->id ) : std::nullopt;
    return ZvrOk();
}


// Takes the locks, derives the operation key, fetches the tags and looks for a baseline this
// operation already made. CreateAndPublish then gets that baseline, if any, together with make,
// which admits the request, pushes the branch and creates the tag.
WorkspaceError ZVR_GIT_LIFECYCLE::Baseline( const veapi::zvr::CreateBaselineRequest& aRequest,
                                            veapi::zvr::CreateBaselineReply&         aReply )
{
    if( isLibrarySource() )
        return librarySourceRefusal();

    if( !m_workspace.open() )
        return noWorkingTree();

    const ZVR_GIT_REPO& repo = m_workspace.repo;

    // Both held to the end, so that two baselines of one repository never
    // interleave, in this process or in another, although the exchanges
    // with the remote leave the repository mutex.
    const std::unique_lock<std::mutex>             turn = ZvrTakeTurn( m_baselineTurn );
    // Declared after the turn and so destroyed before it: the lock against other processes is let
    // go while this process's own turn is still held.
    const std::unique_ptr<VEGIT::REPO_ACTION_LOCK> lock =
            VEGIT::RepoActionLock( repo.Handle(), "ostrel-action" );

    if( WorkspaceError locked = ZvrAcquireActionLock( lock.get() ); !ok( locked ) )
        return locked;

    if( !repo.HasRemote() )
        return noRemoteToRelease();

    std::optional<std::string> newest;

    // The history walk is needed only for a key without an id. Otherwise newest stays empty, and
    // ZvrBaselineOperationKey does not read the empty string passed in its place.
    if( aRequest.idempotency_id().empty() )
    {
        if( WorkspaceError walked = newestProjectCommit( newest ); !ok( walked ) )
            return walked;
    }

    const std::string operation = ZvrBaselineOperationKey( aRequest, newest.value_or( "" ) );
    ZVR_GIT_RELEASES  book = baselineBook();

    // Fetching precedes the search and the numbering, so that both take account of the baselines
    // teammates have shared.
    if( WorkspaceError fetched = book.FetchOne(); !ok( fetched ) )
        return fetched;

    // The highest one wins: a number given up to a teammate left no tag of
    // ours, and one that lost to a teammate's tag is not ours to answer with.
    std::optional<ZVR_GIT_RELEASE> baseline;

    for( ZVR_GIT_RELEASE& listed : book.List( WHOLE_REPOSITORY, isBaselineRecord ) )
    {
        // The list comes in rising number and each match replaces the one before: if 3 and 5 both
        // carry this operation, 5 remains.
        if( !listed.conflicting && recordString( listed.record, "operation" ) == operation )
            baseline = std::move( listed );
    }

    const ZVR_AUTHOR        author = m_workspace.author( repo );
    bool                    firstRun = true;
    ZVR_BASELINE_RESOLUTION resolution;

    // Admission and the branch push sit inside make so that they happen only when a tag is really
    // asked for. The state is captured by reference and outlives the call, because
    // CreateAndPublish is called within this same function.
    const auto make = [&]( ZVR_GIT_RELEASE& aRelease ) -> WorkspaceError {
        // A renumbered second run tags what the first admitted and pushed.
        if( firstRun )
        {
            firstRun = false;

            // Fills resolution, from which the steps below and any later run take the revision and
            // the part checks.
            if( WorkspaceError admitted = ZvrAdmitBaseline( *this, aRequest, resolution );
                !ok( admitted ) )
            {
                return admitted;
            }

            // A baseline that can have no number sends nothing out.
            if( book.NextNumber( WHOLE_REPOSITORY ) > ZVR_LAST_RELEASE_NUMBER )
                return ZVR_GIT_RELEASES::NumbersUsedUp();

            // The commit goes out before its tag is created, so a failed push leaves no tag behind
            // and no baseline is published for a commit the remote's branch lacks.
            if( WorkspaceError pushed = pushBranch( resolution.revisionId ); !ok( pushed ) )
                return pushed;
        }

        // Asked anew on each run, since a number lost to a teammate cannot be used again.
        const int32_t     number = book.NextNumber( WHOLE_REPOSITORY );
        const std::string label = std::to_string( number );

        // Checked against the number about to be used, also on a second run: a requested label "7"
        // that passed at first is compared again once the number has become 8.
        if( std::optional<WorkspaceError> refused =
                    ZvrCheckRequestedLabel( *this, "baseline", aRequest.requested_label(), label ) )
        {
            return *refused;
        }

        return book.CreateTag(
                WHOLE_REPOSITORY, number, resolution.revisionId,
                "Baseline " + label + " of " + designName( aRequest.item_id() ),
                ZvrBaselineExceptionText( aRequest ),
                baselineRecord( aRequest, resolution, number, author.DisplayName(), operation ),
                author.DisplayName(), author.Email(), aRelease );
    };

    if( WorkspaceError made = book.CreateAndPublish( baseline, make ); !ok( made ) )
        return made;

    // The reply is filled only after publishing succeeded. A baseline found from an earlier run of
    // the same operation is answered with the same outcome as a new one.
    aReply.set_outcome( veapi::workspace::CHANGE_OUTCOME_MADE );
    *aReply.mutable_baseline() = baselineRevision( *baseline );
    return ZvrOk();
}


// Makes sure the remote's branch contains aRevisionId. That is the newest commit of the project
// folder, so the branch tip may be a later commit that touched only other folders; this is why
// containment is tested and not just equality.
WorkspaceError ZVR_GIT_LIFECYCLE::pushBranch( const std::string& aRevisionId )
{
    const ZVR_GIT_REPO& repo = m_workspace.repo;
    const std::string   branch( repo.Common()->GetCurrentBranchName().utf8_str() );

    // The strict resolution refuses a detached HEAD before this; a branch
    // that vanished since is no branch to push.
    if( branch.empty() )
        return ZvrError( veapi::workspace::INVALID_STATE, "The project is not on a branch" );

    const std::string remoteName = repo.RemoteName();
    const std::string tracking = "refs/remotes/" + remoteName + "/" + branch;
    const auto        newerChanges = [] {
        return ZvrError( veapi::workspace::CONFLICT,
                                "The project has newer changes; get them first" );
    };

    // The tracking copy holds the revision or a commit after it.
    std::optional<std::string> target;
    // Besides answering, this rereads the tracking reference into target, which pushOnce passes on
    // as the expected remote value and the later behind test uses. An ancestry question that git
    // cannot answer counts as not pushed.
    const auto                 pushedAlready = [&] {
        target = GetGitBackend()->ReadReference( repo.Handle(), tracking );
        return target
               && ( *target == aRevisionId
                    || GetGitBackend()
                               ->IsDescendant( repo.Handle(), *target, aRevisionId )
                               .value_or( false ) );
    };

    if( pushedAlready() )
        return ZvrOk();

    const auto pushOnce = [&] {
        ZVR_GIT_REMOTE::PUSH_OUTCOME outcome;

        // The exchange works on the repository handle it is given, which may be null, and that
        // case is turned into an ordinary error for the caller.
        ZvrAwayOn( repo.Handle(), [&]( git_repository* aRepo ) {
            if( aRepo )
                outcome = m_workspace.remote.PushBranch( aRepo, remoteName, branch, target );
            else
                outcome.error = ZvrError( veapi::workspace::INTERNAL_ERROR,
                                          "The repository cannot be opened for a push" );
        } );

        return outcome;
    };

    ZVR_GIT_REMOTE::PUSH_OUTCOME pushed = pushOnce();

    // A refused compare-and-swap says only that the remote's branch is not
    // what the tracking copy remembers. A push of this very revision that
    // reached the remote before the tracking copy moved (a run that was
    // killed in between) looks the same, so the remote's own value decides.
    if( pushed.result != RefPushResult::Updated
        && pushed.error.code() == veapi::workspace::CONFLICT )
    {
        WorkspaceError fetched;

        ZvrAwayOn( repo.Handle(), [&]( git_repository* aRepo ) {
            if( !aRepo )
            {
                fetched = ZvrError( veapi::workspace::INTERNAL_ERROR,
                                    "The repository cannot be opened for a fetch" );
                return;
            }

            fetched = m_workspace.remote.Transfer(
                    aRepo, remoteName, [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                        // The leading plus lets the tracking reference move even when the remote's
                        // branch was rewritten. For branch main of origin the spec is
                        // +refs/heads/main:refs/remotes/origin/main.
                        const wxString spec =
                                wxString::FromUTF8( "+refs/heads/" + branch + ":" + tracking );
                        return aTransport.FetchRefspecs( { spec }, false, false );
                    } );
        } );

        if( !ok( fetched ) )
            return fetched;

        // Reads target again after the fetch, so from here on it holds the remote's own value and
        // not the remembered one.
        if( pushedAlready() )
            return ZvrOk();

        // Only a remote behind the revision can take it; one with other
        // work is the teammates' newer changes.
        const bool behind = target
                            && GetGitBackend()
                                       ->IsDescendant( repo.Handle(), aRevisionId, *target )
                                       .value_or( false );

        // With commits A, B, C in a row and C to release, a remote at A is behind and gets a
        // second push. A remote at D, branched off from A, is not, and the user has to get D
        // first.
        if( !behind )
            return newerChanges();

        // This attempt expects the freshly fetched value. It is the last one: if the remote moved
        // again in between, the conflict is reported below.
        pushed = pushOnce();
    }

    if( pushed.result != RefPushResult::Updated )
    {
        // A conflict is reworded into what the user has to do; other push errors are returned
        // unchanged.
        if( pushed.error.code() == veapi::workspace::CONFLICT )
            return newerChanges();

        return pushed.error;
    }

    // Only a cache of what the remote holds: the next fetch mends it.
    GetGitBackend()->SetReference( repo.Handle(), tracking, repo.HeadCommitId(), std::nullopt,
                                   "release design" );
    return ZvrOk();
}


// Finds the commit and number a baseline would get and what holds it back. A hold is no error: the
// method returns OK with aResolution.hold set, and in strict mode also aResolution.refusal, so a
// strict caller must check both the returned error and the refusal.
WorkspaceError ZVR_GIT_LIFECYCLE::ResolveBaseline( const std::string& aItemId,
                                                   const std::string& aRevisionId, bool aStrict,
                                                   ZVR_BASELINE_RESOLUTION& aResolution )
{
    if( isLibrarySource() )
        return librarySourceRefusal();

    if( !m_workspace.open() )
        return noWorkingTree();

    const ZVR_GIT_REPO& repo = m_workspace.repo;
    const bool          headDetached = repo.Common()->IsHeadDetached();

    // Only a lenient call may leave the item empty, to ask about the project as a whole; a named
    // item has to be tracked in either mode.
    if( !repo.IsTracked( aItemId ) && ( aStrict || !aItemId.empty() ) )
        return ZvrError( veapi::workspace::NOT_FOUND, "No such tracked file" );

    std::optional<std::string> newest;

    if( WorkspaceError walked = newestProjectCommit( newest ); !ok( walked ) )
        return walked;

    if( !newest && aStrict )
        return ZvrError( veapi::workspace::NO_SUCH_REVISION, aItemId + " has no commit yet" );

    // Reached only by lenient calls when there is no commit or no item. There is nothing to
    // number, so revisionId and label are left unset and only a hold is reported.
    if( !newest || aItemId.empty() )
    {
        aResolution.hold = headDetached ? veapi::zvr::BASELINE_HOLD_DETACHED_HEAD
                                        : veapi::zvr::BASELINE_HOLD_UNCOMMITTED_CHANGES;
        return ZvrOk();
    }

    // An empty revision id accepts whatever is newest. A given one must be exactly the newest
    // project commit, so a client looking at an older state does not release something it has not
    // seen.
    if( !aRevisionId.empty() && aRevisionId != *newest )
        return ZvrError( veapi::workspace::CONFLICT,
                         "A newer revision of " + aItemId + " exists; baseline that one instead" );

    aResolution.revisionId = *newest;
    // Only a forecast: Baseline asks for the number again after its fetch, and a teammate's tag
    // may have taken this one by then. Without a remote the label is simply 1.
    aResolution.label = repo.HasRemote()
                                ? std::to_string( baselineBook().NextNumber( WHOLE_REPOSITORY ) )
                                : "1";

    // The holds are tested in order of precedence: a detached or empty HEAD hides local changes,
    // and those hide a missing remote. When none applies, hold keeps the value it came in with, so
    // aResolution must be passed in fresh.
    if( headDetached || repo.HeadCommitId().empty() )
    {
        aResolution.hold = veapi::zvr::BASELINE_HOLD_DETACHED_HEAD;
    }
    else
    {
        const std::optional<std::vector<ZVR_STATUS_ENTRY>> changes =
                repo.LocalChanges( m_workspace.folder );

        // No value means the status could not be read, which must not be mistaken for an empty
        // list, meaning no local changes.
        if( !changes )
            return ZvrError( veapi::workspace::INTERNAL_ERROR,
                             "Cannot read the git status: " + ZvrGitErrorText() );

        if( !changes->empty() )
            aResolution.hold = veapi::zvr::BASELINE_HOLD_UNCOMMITTED_CHANGES;
        else if( !repo.HasRemote() )
            aResolution.hold = veapi::zvr::BASELINE_HOLD_NO_REMOTE;
    }

    if( aStrict )
    {
        // Turns the hold into the error a strict caller reports; with no hold the refusal stays as
        // it was.
        switch( aResolution.hold )
        {
            case veapi::zvr::BASELINE_HOLD_UNCOMMITTED_CHANGES:
                aResolution.refusal =
                        ZvrError( veapi::workspace::CONFLICT,
                                  "The project has changes to commit before releasing it" );
                break;
            case veapi::zvr::BASELINE_HOLD_DETACHED_HEAD:
                aResolution.refusal = ZvrError( veapi::workspace::INVALID_STATE,
                                                "The project is not on a branch" );
                break;
            case veapi::zvr::BASELINE_HOLD_NO_REMOTE:
                aResolution.refusal = noRemoteToRelease();
                break;
            default:
                break;
        }
    }

    return ZvrOk();
}


// Maps each commit baselined for the item to its number. Numbers run across the whole repository,
// so one item's may have gaps: 1 and 3 here when 2 went to another item.
std::map<std::string, int32_t> ZVR_GIT_LIFECYCLE::BaselineNumbers( const std::string& aItemId )
{
    std::map<std::string, int32_t> numbers;

    // The result is then empty, just as for an item without baselines; a caller cannot tell the
    // two apart.
    if( !m_workspace.open() )
        return numbers;

    // In rising number, so a commit baselined twice keeps its highest.
    for( const ZVR_GIT_RELEASE& baseline :
         baselineBook().List( WHOLE_REPOSITORY, isBaselineRecord ) )
    {
        const auto item = baseline.record.find( "item_id" );

        // Baselines not yet published are passed over. The item's type is tested before get
        // because isBaselineRecord does not check item_id.
        if( baseline.published && item != baseline.record.end() && item->is_string()
            && item->get<std::string>() == aItemId )
        {
            // Assignment replaces an earlier entry, where emplace would keep the first: a commit
            // baselined as 2 and again as 5 ends up with 5.
            numbers[baseline.revisionId] = baseline.number;
        }
    }

    return numbers;
}
