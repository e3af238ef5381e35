#include "plugins/zvr/git/records/zvr_git_checkouts.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <git2.h>
#include <git2/sys/errors.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_repo_lock.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/shared/zvr_repo_hold.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "plugins/zvr/server/zvr_request_context.h"

using veapi::workspace::WorkspaceError;
using RESULT = ZVR_GIT_CHECKOUTS::RESULT;

#define ZVR_TRACE_MASK wxS( "OSTREL_ZVR" )

namespace
{

constexpr const char* CLAIMS_PREFIX = "refs/ostrel/checkouts/";
constexpr const char* NOTICES_PREFIX = "refs/ostrel/released/";
constexpr const char* CLAIM_REFLOG = "ostrel: claim";
constexpr const char* STAGE_REFLOG = "ostrel: claims";
constexpr int         LOCK_WAIT_MS = 5000;

// So many loose remote-tracking claim references are packed into one file.
constexpr size_t PACKED_CLAIMS_FROM = 256;


int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch() )
            .count();
}


std::string orDefault( const std::string& aText, const char* aDefault )
{
    return aText.empty() ? std::string( aDefault ) : aText;
}


// An integer member as seconds; 0 for any other type and for an unsigned
// value beyond the signed range.
int64_t recordSeconds( const nlohmann::json& aRecord, const char* aKey )
{
    const auto member = aRecord.find( aKey );

    if( member == aRecord.end() )
        return 0;

    if( member->is_number_unsigned() )
    {
        const uint64_t value = member->get<uint64_t>();
        return value > static_cast<uint64_t>( INT64_MAX ) ? 0 : static_cast<int64_t>( value );
    }

    return member->is_number_integer() ? member->get<int64_t>() : 0;
}


GIT_REF_UPDATE refUpdate( const std::string& aSource, const std::string& aDestination, bool aForce,
                          std::optional<std::string> aExpected )
{
    GIT_REF_UPDATE update;
    update.source = wxString::FromUTF8( aSource );
    update.destination = wxString::FromUTF8( aDestination );
    update.force = aForce;
    update.checkExpected = aExpected.has_value();
    update.expectedOldId = wxString::FromUTF8( aExpected.value_or( "" ) );
    return update;
}


// The source and destination prefixes of a refspec that maps one wildcard
// onto another ("[+]src*:dst*"); none for any other form.
std::optional<std::pair<std::string, std::string>> wildcardPair( const std::string& aRefspec )
{
    if( aRefspec.empty() )
        return std::nullopt;

    const size_t start = aRefspec[0] == '+' ? 1 : 0;
    const size_t colon = aRefspec.find( ':' );

    if( colon == std::string::npos || colon <= start || aRefspec[colon - 1] != '*'
        || aRefspec.back() != '*' )
    {
        return std::nullopt;
    }

    return std::make_pair( aRefspec.substr( start, colon - 1 - start ),
                           aRefspec.substr( colon + 1, aRefspec.size() - colon - 2 ) );
}


} // namespace


ZVR_GIT_CHECKOUTS::ZVR_GIT_CHECKOUTS( git_repository* aRepo, ZVR_GIT_REMOTE* aRemote,
                                      std::string aRemoteName ) :
        repository( aRepo ),
        remote( aRemote ),
        remoteName( std::move( aRemoteName ) )
{
}


// ---------------------------------------------------------------------------
// Reading claims

std::string ZVR_GIT_CHECKOUTS::LocalClaimRef( const std::string& aItemId )
{
    return CLAIMS_PREFIX + ZvrEncodeItemId( aItemId );
}


std::string ZVR_GIT_CHECKOUTS::remoteClaimRef( const std::string& aItemId ) const
{
    return ZVR_REMOTE_TRACKING_ROOT + remoteName + "/checkouts/" + ZvrEncodeItemId( aItemId );
}


std::string ZVR_GIT_CHECKOUTS::remoteNoticeRef( const std::string& aItemId ) const
{
    return ZVR_REMOTE_TRACKING_ROOT + remoteName + "/released/" + ZvrEncodeItemId( aItemId );
}


std::optional<ZVR_GIT_CHECKOUTS::CLAIM>
ZVR_GIT_CHECKOUTS::ReadClaim( const std::string& aRefName ) const
{
    const std::optional<std::string> id = GetGitBackend()->ReadReference( repository, aRefName );

    if( !id )
        return std::nullopt;

    return claimOf( *id );
}


ZVR_GIT_CHECKOUTS::CLAIM ZVR_GIT_CHECKOUTS::claimOf( const std::string& aCommitId ) const
{
    // A claim commit never changes, so its record is read once.
    if( const auto known = records.find( aCommitId ); known != records.end() )
        return known->second;

    CLAIM claim;
    claim.commit = aCommitId;

    const std::optional<VEGIT_COMMIT_RECORD> commit =
            GetGitBackend()->ReadCommit( repository, aCommitId );

    // A commit that is not here yet may come with the next fetch.
    if( !commit )
        return claim;

    const nlohmann::json record = ZvrReadRecordTrailer( commit->message );

    if( record.is_object() )
    {
        claim.owner = recordString( record, "owner" );
        claim.user = recordString( record, "user" );
        claim.email = recordString( record, "email" );
        claim.item_id = recordString( record, "item_id" );
        claim.since = recordSeconds( record, "since" );
    }

    if( claim.user.empty() )
        claim.user = ZvrValidUtf8( commit->authorName );

    records.emplace( aCommitId, claim );
    return claim;
}


std::string ZVR_GIT_CHECKOUTS::LocalClaimCommit( const std::string& aItemId ) const
{
    // The commit of the claim the reference names is the id it resolves to.
    return GetGitBackend()->ReadReference( repository, LocalClaimRef( aItemId ) ).value_or( "" );
}


std::optional<ZVR_GIT_CHECKOUTS::CLAIM>
ZVR_GIT_CHECKOUTS::Lookup( const std::string& aItemId ) const
{
    std::optional<CLAIM> claim = ReadClaim( remoteClaimRef( aItemId ) );

    if( claim )
        claim->shared = LocalClaimCommit( aItemId ) == claim->commit;

    return claim;
}


bool ZVR_GIT_CHECKOUTS::HoldsSharedClaim( const std::string& aItemId ) const
{
    const std::optional<CLAIM> claim = Lookup( aItemId );
    return claim && claim->shared;
}


std::vector<ZVR_GIT_CHECKOUTS::CLAIM> ZVR_GIT_CHECKOUTS::RemoteClaims() const
{
    const std::string  prefix = ZVR_REMOTE_TRACKING_ROOT + remoteName + "/checkouts/";
    std::vector<CLAIM> claims;

    // This clone's few claims in one listing rather than a look-up for each
    // of the remote's many.
    std::unordered_map<std::string, std::string> local;

    for( const VEGIT_REFERENCE& reference :
         GetGitBackend()->ListReferences( repository, std::string( CLAIMS_PREFIX ) + "*" ) )
    {
        local.emplace( reference.name.substr( std::strlen( CLAIMS_PREFIX ) ), reference.target );
    }

    // The records of claims gone from the remote are forgotten.
    std::unordered_map<std::string, CLAIM> listed;

    for( const VEGIT_REFERENCE& reference :
         GetGitBackend()->ListReferences( repository, prefix + "*" ) )
    {
        const std::string encoded = reference.name.substr( prefix.size() );
        CLAIM             claim = claimOf( reference.target );

        if( auto record = records.extract( reference.target ) )
            listed.insert( std::move( record ) );

        const auto ours = local.find( encoded );
        claim.shared = ours != local.end() && ours->second == claim.commit;

        // A record that names another item than its reference is not
        // believed; the name is, unless it is the hashed form that cannot be
        // read back.
        if( claim.item_id.empty() || ZvrEncodeItemId( claim.item_id ) != encoded )
        {
            claim.item_id = encoded.starts_with( "%H" )
                                    ? std::string()
                                    : ZvrValidUtf8( ZvrDecodeItemId( encoded ) );
        }

        if( !claim.item_id.empty() )
            claims.push_back( std::move( claim ) );
    }

    records.swap( listed );
    return claims;
}


std::optional<ZVR_GIT_CHECKOUTS::RELEASER>
ZVR_GIT_CHECKOUTS::releasedNotice( const CLAIM& aClaim ) const
{
    const std::optional<std::string> id =
            GetGitBackend()->ReadReference( repository, remoteNoticeRef( aClaim.item_id ) );

    if( !id )
        return std::nullopt;

    const std::optional<VEGIT_COMMIT_RECORD> commit =
            GetGitBackend()->ReadCommit( repository, *id );

    if( !commit )
        return std::nullopt;

    const nlohmann::json record = ZvrReadRecordTrailer( commit->message );

    // A notice left for an earlier claim of the item says nothing of this one.
    if( !record.is_object() || recordString( record, "claim" ) != aClaim.commit )
        return std::nullopt;

    RELEASER notice;
    notice.user = recordString( record, "user" );
    notice.email = recordString( record, "email" );
    notice.reason = recordString( record, "reason" );
    notice.owner = recordString( record, "owner" );
    return notice;
}


std::optional<WorkspaceError> ZVR_GIT_CHECKOUTS::LastRefusal() const
{
    if( ZvrIsRefusal( lastTransferError ) )
        return lastTransferError;

    return std::nullopt;
}


ZVR_GIT_CHECKOUTS::CLAIMANT ZVR_GIT_CHECKOUTS::MakeClaimant( const ZVR_AUTHOR&  aAuthor,
                                                             const std::string& aRemoteUser,
                                                             const std::string& aRemoteUrl )
{
    CLAIMANT claimant;
    claimant.email = ZvrValidUtf8( aAuthor.Email() );
    claimant.owner = ZvrValidUtf8( ZvrQualifiedUser( aRemoteUser, aRemoteUrl, claimant.email ) );
    claimant.user = ZvrValidUtf8( aAuthor.DisplayName() );
    return claimant;
}


std::string ZvrQualifiedUser( const std::string& aUser, const std::string& aRemoteUrl,
                              const std::string& aFallback )
{
    if( aUser.empty() )
        return aFallback;

    const wxString url = wxString::FromUTF8( aRemoteUrl );
    wxString       realm = VEGIT::CredentialRealm( url );

    if( realm.IsEmpty() )
        realm = VEGIT::CredentialServer( url );

    if( realm.IsEmpty() )
        return aUser;

    return aUser + "@" + std::string( realm.utf8_str() );
}


// ---------------------------------------------------------------------------
// Private steps shared by the refresh and the claim operations

RESULT ZVR_GIT_CHECKOUTS::takeTurn( TURN& aTurn )
{
    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> lock =
            VEGIT::RepoActionLock( repository, "ostrel-claims" );

    if( !lock )
    {
        failure =
                ZvrError( veapi::workspace::INTERNAL_ERROR, "The repository has no git directory" );
        return RESULT::FAILED;
    }

    int rc = 0;

    {
        // Another claim operation may be on the network: it needs the
        // repository mutex back to finish.
        ZVR_REPO_HOLD::AWAY away;
        aTurn.inProcess = std::unique_lock( turnMutex );
        rc = lock->Acquire( LOCK_WAIT_MS );
    }

    if( rc == 0 )
    {
        aTurn.file = std::move( lock );
        return RESULT::DONE;
    }

    // Only another holder makes waiting worth it: a file that cannot be
    // opened or locked (a read-only tree, a full disk) stays so.
    const bool        contended = VEGIT::IsLockContention( rc );
    const std::string reason = lock->Error();

    if( contended || reason.empty() )
    {
        failure = ZvrError( veapi::workspace::BUSY, "Another Ostrel is changing editing claims" );
        return RESULT::BUSY;
    }

    failure = ZvrError( veapi::workspace::INTERNAL_ERROR, "Cannot lock the repository: " + reason );
    return RESULT::FAILED;
}


RESULT ZVR_GIT_CHECKOUTS::localFailure( const std::string& aWhat )
{
    failure = ZvrError( veapi::workspace::INTERNAL_ERROR, aWhat + ": " + ZvrGitErrorText() );
    return RESULT::FAILED;
}


bool ZVR_GIT_CHECKOUTS::stored( const std::string& aCommitId ) const
{
    return GetGitBackend()->ReadCommit( repository, aCommitId ).has_value();
}


RESULT ZVR_GIT_CHECKOUTS::unstoredFailure( const std::string& aWhat )
{
    failure = ZvrError( veapi::workspace::INTERNAL_ERROR,
                        aWhat + ": the repository did not keep the record (is its disk full?)" );
    return RESULT::FAILED;
}


bool ZVR_GIT_CHECKOUTS::setRef( const std::string& aRefName, const std::string& aId )
{
    ++generation;

    if( GetGitBackend()->SetReference( repository, aRefName, aId, std::nullopt, CLAIM_REFLOG )
        != 0 )
    {
        localFailure( "Cannot set " + aRefName );
        return false;
    }

    return true;
}


void ZVR_GIT_CHECKOUTS::dropRef( const std::string& aRefName )
{
    ++generation;
    GetGitBackend()->DeleteReference( repository, aRefName, std::nullopt );
}


bool ZVR_GIT_CHECKOUTS::dropRefIf( const std::string& aRefName, const std::string& aExpectedId )
{
    ++generation;
    return GetGitBackend()->DeleteReference( repository, aRefName, aExpectedId ) == 0;
}


namespace
{
// A git server refuses an update of a reference while another update of the
// same reference holds the reference's lock file ("cannot lock ref"): that
// refusal says nothing about the claim, and a moment later the
// compare-and-swap tells which teammate won.
constexpr int SERVER_LOCK_ATTEMPTS = 5;

bool serverReferenceWasLocked( const ZVR_GIT_REMOTE::PUSH_OUTCOME& aOutcome )
{
    return aOutcome.result == RefPushResult::Rejected
           && aOutcome.error.message().find( "cannot lock ref" ) != std::string::npos;
}
} // namespace


namespace
{
// Copies the object and, for a commit, its tree into the other database.
bool copyObject( git_odb* aFrom, git_odb* aTo, const git_oid& aId )
{
    git_odb_object* raw = nullptr;
    git_oid         written;
    const int       read = git_odb_read( &raw, aFrom, &aId );
    const std::unique_ptr<git_odb_object, void ( * )( git_odb_object* )> object(
            raw, git_odb_object_free );

    if( read < 0
        || git_odb_write( &written, aTo, git_odb_object_data( object.get() ),
                          git_odb_object_size( object.get() ), git_odb_object_type( object.get() ) )
                   < 0 )
    {
        return false;
    }

    if( git_odb_object_type( object.get() ) != GIT_OBJECT_COMMIT )
        return true;

    // A commit's text starts with "tree " and the tree's id.
    const std::string_view text( static_cast<const char*>( git_odb_object_data( object.get() ) ),
                                 git_odb_object_size( object.get() ) );
    git_oid                tree;

    return text.starts_with( "tree " ) && text.size() >= 45
           && git_oid_fromstrn( &tree, text.data() + 5, 40 ) == 0 && copyObject( aFrom, aTo, tree );
}


// A handle of the repository whose objects are only those the updates send
// (none for a deletion): before a push libgit2 walks every commit the remote
// advertises that it can find, a team's thousands of claims, though one
// claim or its deletion needs none of them. Null when it cannot be made.
git_repository* slimHandle( git_repository* aRepo, const std::vector<GIT_REF_UPDATE>& aUpdates )
{
    VEGIT::OWNED_HANDLE<git_repository> slim(
            GetGitBackend()->OpenRepositoryAt( git_repository_path( aRepo ) ) );
    VEGIT::OWNED_HANDLE<git_odb> full;
    VEGIT::OWNED_HANDLE<git_odb> only;
    git_odb_backend*             memory = nullptr;

    if( !slim || VEGIT::Fill( full, git_repository_odb, aRepo ) < 0
        || VEGIT::Fill( only, git_odb_new ) < 0 || git_mempack_new( &memory ) < 0 )
    {
        return nullptr;
    }

    if( git_odb_add_backend( only.get(), memory, 1 ) < 0 )
    {
        memory->free( memory );
        return nullptr;
    }

    for( const GIT_REF_UPDATE& update : aUpdates )
    {
        git_oid id;

        if( update.source.IsEmpty() )
            continue;

        if( git_oid_fromstrn( &id, update.source.utf8_str(), update.source.length() ) < 0
            || update.source.length() != GIT_OID_SHA1_HEXSIZE
            || !copyObject( full.get(), only.get(), id ) )
        {
            return nullptr;
        }
    }

    if( git_repository_set_odb( slim.get(), only.get() ) < 0 )
        return nullptr;

    return slim.release();
}
} // namespace


ZVR_GIT_CHECKOUTS::PUSHED ZVR_GIT_CHECKOUTS::push( const std::vector<GIT_REF_UPDATE>& aUpdates )
{
    ZVR_GIT_REMOTE::PUSH_OUTCOME outcome;

    for( int attempt = 1; attempt <= SERVER_LOCK_ATTEMPTS; ++attempt )
    {
        ZvrAwayOn( repository, [&]( git_repository* aRepo ) {
            if( attempt > 1 )
                std::this_thread::sleep_for( std::chrono::milliseconds( 50 * attempt ) );

            const VEGIT::OWNED_HANDLE<git_repository> slim( aRepo ? slimHandle( aRepo, aUpdates )
                                                                  : nullptr );

            if( aRepo )
                outcome = remote->Push( slim ? slim.get() : aRepo, remoteName, aUpdates );
            else
                outcome.error = ZvrError( veapi::workspace::INTERNAL_ERROR,
                                          "The repository cannot be opened for a push" );
        } );

        if( !serverReferenceWasLocked( outcome ) || ZvrCurrentRequestCancelled() )
            break;
    }

    lastTransferError = outcome.error;
    return PUSHED{ outcome.result, outcome.sent };
}


// ---------------------------------------------------------------------------
// Refresh and fetch staging

std::vector<std::string>
ZVR_GIT_CHECKOUTS::refspecs( const std::vector<std::string>& aExtras ) const
{
    const std::string        tracking = ZVR_REMOTE_TRACKING_ROOT + remoteName;
    std::vector<std::string> specs = {
        std::string( "+" ) + CLAIMS_PREFIX + "*:" + tracking + "/checkouts/*",
        std::string( "+" ) + NOTICES_PREFIX + "*:" + tracking + "/released/*",
    };

    specs.insert( specs.end(), aExtras.begin(), aExtras.end() );
    return specs;
}


WorkspaceError ZVR_GIT_CHECKOUTS::transfer( git_repository*                 aRepo,
                                            const std::vector<std::string>& aRefspecs ) const
{
    std::vector<wxString> specs;

    for( const std::string& spec : aRefspecs )
        specs.push_back( wxString::FromUTF8( spec ) );

    bool                 busy = false;
    const WorkspaceError outcome =
            remote->Transfer( aRepo, remoteName, [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                const int rc = aTransport.FetchRefspecs( specs, true, false );
                busy = rc == GIT_ELOCKED;
                return rc;
            } );

    if( busy )
        return ZvrError( veapi::workspace::BUSY, "Another git operation holds the claim refs" );

    return outcome;
}


ZVR_GIT_CHECKOUTS::CLAIM_SNAPSHOT ZVR_GIT_CHECKOUTS::snapshot() const
{
    CLAIM_SNAPSHOT claims;

    // Without a listener nobody is told of changes, so none are looked for.
    if( !listener )
        return claims;

    for( CLAIM& claim : RemoteClaims() )
        claims.try_emplace( claim.item_id, std::move( claim ) );

    return claims;
}


RESULT ZVR_GIT_CHECKOUTS::Refresh( const std::vector<std::string>& aExtraRefspecs )
{
    // One refresh at a time, so that each reports the changes it saw once.
    std::unique_lock<std::mutex> turn;

    {
        ZVR_REPO_HOLD::AWAY away;
        turn = std::unique_lock( refreshMutex );
    }

    const CLAIM_SNAPSHOT before = snapshot();
    ++generation;

    const std::vector<std::string> specs = refspecs( aExtraRefspecs );

    const WorkspaceError outcome = ZvrAwayOn( repository, [&]( git_repository* aRepo ) {
        if( !aRepo )
            return ZvrError( veapi::workspace::INTERNAL_ERROR,
                             "The repository cannot be opened for a fetch" );

        // Another fetch of this repository holding git's reference locks is
        // waited out like any other lock holder.
        WorkspaceError fetched;
        VEGIT::WithLockRetry( LOCK_WAIT_MS, [&] {
            fetched = transfer( aRepo, specs );
            return fetched.code() == veapi::workspace::BUSY ? GIT_ELOCKED : 0;
        } );
        return fetched;
    } );

    return settle( outcome, before );
}


RESULT ZVR_GIT_CHECKOUTS::settle( const WorkspaceError& aOutcome, const CLAIM_SNAPSHOT& aBefore )
{
    lastTransferError = aOutcome;

    if( aOutcome.code() != veapi::workspace::OK )
    {
        failure = aOutcome;

        if( aOutcome.code() == veapi::workspace::BUSY )
            return RESULT::BUSY;

        if( aOutcome.code() == veapi::workspace::CANCELLED )
            return RESULT::CANCELLED;

        return RESULT::FAILED;
    }

    claimsSeen = true;
    packTrackingClaims();

    if( !listener )
        return RESULT::DONE;

    const CLAIM_SNAPSHOT  after = snapshot();
    std::set<std::string> keys;

    for( const auto& [itemId, claim] : after )
    {
        const auto old = aBefore.find( itemId );

        if( old == aBefore.end() || old->second.commit != claim.commit )
            keys.insert( itemId );
    }

    for( const auto& [itemId, claim] : aBefore )
    {
        if( !after.contains( itemId ) )
            keys.insert( itemId );
    }

    std::vector<CHANGE> changes;

    for( const std::string& key : keys )
    {
        std::optional<CLAIM> current = Lookup( key );
        const auto           old = aBefore.find( key );
        const bool           hadOld = old != aBefore.end();

        if( current && hadOld && current->commit == old->second.commit )
            continue;

        // A claim replaced by another vanished first, then the new one came.
        if( hadOld )
            changes.push_back( CHANGE{ old->second, false, releasedNotice( old->second ) } );

        // This clone's own claims appear through its own requests.
        if( current && !current->shared )
        {
            current->item_id = key;
            changes.push_back( CHANGE{ std::move( *current ), true, std::nullopt } );
        }
    }

    if( !changes.empty() )
        listener( changes );

    return RESULT::DONE;
}


void ZVR_GIT_CHECKOUTS::packTrackingClaims() const
{
    // A loose reference costs a file to read on every listing of the claims
    // and on every fetch's look at its old value; a team's thousands of
    // claims, packed, are one file read once.
    const std::filesystem::path folder =
            std::filesystem::path( git_repository_commondir( repository ) )
            / ( ZVR_REMOTE_TRACKING_ROOT + remoteName + "/checkouts" );
    std::error_code failed;
    size_t          loose = 0;

    for( auto entry = std::filesystem::directory_iterator( folder, failed );
         !failed && entry != std::filesystem::directory_iterator() && loose < PACKED_CLAIMS_FROM;
         entry.increment( failed ) )
    {
        ++loose;
    }

    if( loose < PACKED_CLAIMS_FROM )
        return;

    git_refdb* refdb = nullptr;

    if( git_repository_refdb( &refdb, repository ) < 0 )
        return;

    const int rc = git_refdb_compress( refdb );
    git_refdb_free( refdb );

    if( rc == 0 )
        return;

    // Another process holding "packed-refs.lock" stops the packing halfway,
    // with libgit2's copy of the packed references no longer the file's; the
    // references stay loose until the next refresh, and a fresh reference
    // database reads the file again.
    wxLogTrace( ZVR_TRACE_MASK, "Claim references were not packed: %s",
                wxString::FromUTF8( ZvrGitErrorText() ) );

    if( git_refdb_open( &refdb, repository ) == 0 )
    {
        git_repository_set_refdb( repository, refdb );
        git_refdb_free( refdb );
    }

    git_error_clear();
}


ZVR_GIT_CHECKOUTS::STAGE
ZVR_GIT_CHECKOUTS::PrepareStage( const std::vector<std::string>& aExtraRefspecs ) const
{
    STAGE stage;
    stage.generation = generation;

    for( const std::string& spec : refspecs( aExtraRefspecs ) )
    {
        const std::optional<std::pair<std::string, std::string>> pair = wildcardPair( spec );

        // Only remote-tracking copies are staged: anything else a caller
        // fetches is no business of the claims.
        if( !pair || !pair->second.starts_with( ZVR_REMOTE_TRACKING_ROOT ) )
            continue;

        stage.pairs.push_back( *pair );

        for( const VEGIT_REFERENCE& reference :
             GetGitBackend()->ListReferences( repository, pair->second + "*" ) )
        {
            stage.seen[reference.name] = reference.target;
        }
    }

    return stage;
}


WorkspaceError ZVR_GIT_CHECKOUTS::Fetch( git_repository* aRepo, STAGE& aStage ) const
{
    std::vector<wxString> specs;

    for( const auto& [source, destination] : aStage.pairs )
        specs.push_back( wxString::FromUTF8( "+" + source + "*:" + destination + "*" ) );

    std::map<wxString, wxString> advertised;
    const WorkspaceError         outcome =
            remote->Transfer( aRepo, remoteName, [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                return aTransport.DownloadRefspecs( specs, advertised );
            } );

    for( const auto& [wxName, wxId] : advertised )
    {
        const std::string name( wxName.utf8_str() );

        for( const auto& [source, destination] : aStage.pairs )
        {
            if( name.starts_with( source ) )
                aStage.fetched[destination + name.substr( source.size() )] =
                        std::string( wxId.utf8_str() );
        }
    }

    return outcome;
}


RESULT ZVR_GIT_CHECKOUTS::ApplyStage( const WorkspaceError& aOutcome, STAGE& aStage )
{
    const CLAIM_SNAPSHOT before = snapshot();

    // A stage that a claim operation or a refresh overtook, or that one
    // still on the network would overtake, would move references back to
    // what they were before it; it is dropped instead.
    const std::unique_lock<std::mutex> noRefresh( refreshMutex, std::try_to_lock );

    if( aOutcome.code() == veapi::workspace::OK && aStage.generation == generation
        && noRefresh.owns_lock() )
    {
        for( const auto& [name, id] : aStage.fetched )
        {
            const auto seen = aStage.seen.find( name );

            if( seen != aStage.seen.end() && seen->second == id )
                continue;

            GetGitBackend()->SetReference( repository, name, id,
                                           seen == aStage.seen.end() ? std::string() : seen->second,
                                           STAGE_REFLOG );
        }

        for( const auto& [name, id] : aStage.seen )
        {
            if( !aStage.fetched.contains( name ) )
                GetGitBackend()->DeleteReference( repository, name, id );
        }
    }

    return settle( aOutcome, before );
}


// ---------------------------------------------------------------------------
// Taking and giving claims

RESULT ZVR_GIT_CHECKOUTS::Take( const std::string& aItemId, const CLAIMANT& aClaimant,
                                std::string* aCommit )
{
    blocking.reset();

    TURN turn;

    if( const RESULT taken = takeTurn( turn ); taken != RESULT::DONE )
        return taken;

    return take( aItemId, aClaimant, aCommit );
}


RESULT ZVR_GIT_CHECKOUTS::take( const std::string& aItemId, const CLAIMANT& aClaimant,
                                std::string* aCommit )
{
    // Once the teammates' claims were read, and where they and this clone
    // hold none on the item, there is nothing to weigh before the push: its
    // compare-and-swap on an absent reference decides, and only a refusal
    // needs a fresh look at the remote. The teammates' other claims are left
    // to the poller then.
    if( claimsSeen && LocalClaimCommit( aItemId ).empty() && !Lookup( aItemId ) )
    {
        if( const std::optional<RESULT> pushed = pushClaim( aItemId, aClaimant, aCommit, true ) )
            return *pushed;
    }

    if( const RESULT refreshed = Refresh( {} ); refreshed != RESULT::DONE )
        return refreshed;

    const std::optional<CLAIM> current = Lookup( aItemId );

    if( current && current->shared )
        return RESULT::DONE;

    if( current )
    {
        // A claim this clone once took and lost is stale.
        dropRef( LocalClaimRef( aItemId ) );
        blocking = current;
        return RESULT::HELD;
    }

    return *pushClaim( aItemId, aClaimant, aCommit, false );
}


std::optional<RESULT> ZVR_GIT_CHECKOUTS::pushClaim( const std::string& aItemId,
                                                    const CLAIMANT& aClaimant, std::string* aCommit,
                                                    bool aUnseen )
{
    const std::string                localRef = LocalClaimRef( aItemId );
    const std::optional<std::string> id = writeClaim( aItemId, aClaimant );

    if( !id )
        return localFailure( "Cannot write the claim" );

    if( !stored( *id ) )
        return unstoredFailure( "Cannot write the claim" );

    if( !setRef( localRef, *id ) )
        return RESULT::FAILED;

    if( ZvrCurrentRequestCancelled() )
    {
        dropRef( localRef );
        return RESULT::CANCELLED;
    }

    const PUSHED pushed = push( { refUpdate( *id, localRef, false, std::string() ) } );
    const bool   refused =
            pushed.result == RefPushResult::Rejected || pushed.result == RefPushResult::RemoteMoved;

    if( aUnseen && refused )
    {
        dropRef( localRef );
        return std::nullopt;
    }

    if( pushed.result != RefPushResult::Updated )
        return takeNotPushed( aItemId, pushed );

    setRef( remoteClaimRef( aItemId ), *id );

    if( aCommit )
        *aCommit = *id;

    return RESULT::DONE;
}


RESULT ZVR_GIT_CHECKOUTS::takeNotPushed( const std::string& aItemId, const PUSHED& aPushed )
{
    const WorkspaceError pushError = lastTransferError;

    // The remote may hold the claim: keep the local reference, so that the
    // next refresh shows it as this clone's own if it landed.
    if( aPushed.result == RefPushResult::Failed && aPushed.sent )
    {
        failure = pushError;
        return RESULT::UNKNOWN;
    }

    // Nobody but this clone could see the claim: it is no claim.
    dropRef( LocalClaimRef( aItemId ) );

    if( aPushed.result == RefPushResult::Rejected || aPushed.result == RefPushResult::RemoteMoved )
    {
        if( Refresh( {} ) == RESULT::DONE )
            blocking = Lookup( aItemId );

        if( blocking )
            return RESULT::HELD;
    }

    // The refresh above has a transfer error of its own; the answer is the
    // push's, a refusal staying a refusal.
    failure = pushError;
    return pushError.code() == veapi::workspace::CANCELLED ? RESULT::CANCELLED : RESULT::FAILED;
}


std::optional<std::string> ZVR_GIT_CHECKOUTS::writeClaim( const std::string& aItemId,
                                                          const CLAIMANT&    aClaimant )
{
    nlohmann::json record = nlohmann::json::object();
    record["email"] = aClaimant.email;
    record["host"] = std::string( wxGetHostName().utf8_str() );
    record["item_id"] = aItemId;
    record["owner"] = aClaimant.owner;
    record["since"] = nowSeconds();
    // Two claims of one item within a second must still be two commits.
    record["token"] = ZvrRandomUuid();
    record["user"] = aClaimant.user;

    const std::string name = orDefault( aClaimant.user, "Ostrel" );
    const std::string message =
            ZvrRecordMessage( name + " is editing " + ZvrLeafName( aItemId ), "", record );
    return GetGitBackend()->CreateRecordCommit( repository, message, name,
                                                orDefault( aClaimant.email, "local" ) );
}


std::optional<std::string> ZVR_GIT_CHECKOUTS::writeNotice( const std::string& aItemId,
                                                           const CLAIM&       aClaim,
                                                           const RELEASER&    aReleaser )
{
    nlohmann::json record = nlohmann::json::object();
    record["claim"] = aClaim.commit;
    record["email"] = aReleaser.email;
    record["item_id"] = aItemId;
    record["owner"] = aReleaser.owner;
    record["reason"] = aReleaser.reason;
    record["since"] = nowSeconds();
    record["user"] = aReleaser.user;

    const std::string name = orDefault( aReleaser.user, "Ostrel" );
    const std::string message = ZvrRecordMessage( name + " released " + aClaim.user + "'s claim on "
                                                          + ZvrLeafName( aItemId ),
                                                  aReleaser.reason, record );
    return GetGitBackend()->CreateRecordCommit( repository, message, name,
                                                orDefault( aReleaser.email, "local" ) );
}


RESULT ZVR_GIT_CHECKOUTS::Release( const std::string&             aItemId,
                                   const std::optional<RELEASER>& aReleaser )
{
    return give( aItemId, aReleaser, std::nullopt );
}


RESULT ZVR_GIT_CHECKOUTS::ReleaseIfUnchanged( const std::string& aItemId,
                                              const std::string& aExpectedCommit )
{
    return give( aItemId, std::nullopt, aExpectedCommit );
}


RESULT ZVR_GIT_CHECKOUTS::give( const std::string&                aItemId,
                                const std::optional<RELEASER>&    aReleaser,
                                const std::optional<std::string>& aExpectedCommit )
{
    blocking.reset();

    TURN turn;

    if( const RESULT taken = takeTurn( turn ); taken != RESULT::DONE )
        return taken;

    const std::string localRef = LocalClaimRef( aItemId );
    const std::string expected = aExpectedCommit ? *aExpectedCommit : LocalClaimCommit( aItemId );
    std::string       target = expected;

    std::optional<std::string> notice;

    // Giving back a claim of this clone needs no look at the remote: the
    // push's compare-and-swap on that very commit decides.
    if( aReleaser || expected.empty() )
    {
        if( const RESULT refreshed = Refresh( {} ); refreshed != RESULT::DONE )
            return refreshed;

        const std::optional<CLAIM> current = Lookup( aItemId );

        if( !current )
        {
            dropRefIf( localRef, expected );
            return RESULT::DONE;
        }

        if( !aReleaser )
        {
            blocking = current;
            return RESULT::NOT_HELD;
        }

        if( aReleaser->expected )
        {
            const std::string& key = current->owner.empty() ? current->email : current->owner;

            if( key != aReleaser->expected->owner || current->since != aReleaser->expected->since )
            {
                blocking = current;
                return RESULT::CHANGED;
            }
        }

        target = current->commit;
        notice = writeNotice( aItemId, *current, *aReleaser );

        if( !notice )
            return localFailure( "Cannot write the release notice" );

        if( !stored( *notice ) )
            return unstoredFailure( "Cannot write the release notice" );
    }

    if( ZvrCurrentRequestCancelled() )
        return RESULT::CANCELLED;

    const PUSHED pushed = push( { refUpdate( "", localRef, false, target ) } );

    switch( pushed.result )
    {
        case RefPushResult::Updated:
            dropRefIf( localRef, expected );
            dropRef( remoteClaimRef( aItemId ) );

            if( notice )
                pushNotice( aItemId, *notice );

            return RESULT::DONE;

        case RefPushResult::RemoteMoved:
        case RefPushResult::Rejected:
            return giveRefused( aItemId, expected, target, pushed );

        default:
            failure = lastTransferError;

            if( pushed.result == RefPushResult::Failed && pushed.sent )
                return RESULT::UNKNOWN;

            return lastTransferError.code() == veapi::workspace::CANCELLED ? RESULT::CANCELLED
                                                                           : RESULT::FAILED;
    }
}


RESULT ZVR_GIT_CHECKOUTS::giveRefused( const std::string& aItemId, const std::string& aExpected,
                                       const std::string& aTarget, const PUSHED& aPushed )
{
    const WorkspaceError pushError = lastTransferError;

    // The deletion was refused: only the remote tells whether the claim is
    // gone anyway (a teammate's forced release overtook this one), was taken
    // by someone else, or still stands.
    if( const RESULT refreshed = Refresh( {} ); refreshed != RESULT::DONE )
        return refreshed;

    blocking = Lookup( aItemId );

    // The claim the push was to delete still stands, so the refusal had
    // another reason (write access, a server hook): the push's own failure.
    if( blocking && blocking->commit == aTarget && aPushed.result == RefPushResult::Rejected )
    {
        blocking.reset();
        lastTransferError = pushError;
        failure = pushError;
        return RESULT::FAILED;
    }

    dropRefIf( LocalClaimRef( aItemId ), aExpected );
    return blocking ? RESULT::NOT_HELD : RESULT::DONE;
}


void ZVR_GIT_CHECKOUTS::pushNotice( const std::string& aItemId, const std::string& aNoticeCommit )
{
    const ZVR_GIT_REMOTE::PUSH_OUTCOME pushed =
            ZvrAwayOn( repository, [&]( git_repository* aRepo ) {
                ZVR_GIT_REMOTE::PUSH_OUTCOME outcome;

                if( aRepo )
                    outcome = remote->Push(
                            aRepo, remoteName,
                            { refUpdate( aNoticeCommit, NOTICES_PREFIX + ZvrEncodeItemId( aItemId ),
                                         true, std::nullopt ) } );
                else
                    outcome.error = ZvrError( veapi::workspace::INTERNAL_ERROR,
                                              "The repository cannot be opened for a push" );

                return outcome;
            } );

    if( pushed.result != RefPushResult::Updated )
    {
        wxLogTrace( ZVR_TRACE_MASK, "Release record for %s was not pushed: %s",
                    wxString::FromUTF8( aItemId ), wxString::FromUTF8( pushed.error.message() ) );
    }
}
