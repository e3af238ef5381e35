/*
 * Keeps numbered releases as annotated git tags and shares them through a remote, with the
 * references as the whole state. Two mirrored name trees carry the data: local tags, and
 * remote-tracking copies that a fetch or a successful push writes. A tag counts as a release when
 * its name parses as a number and its record names the commit it sits on, and numbering and
 * listing both rest on those checks. Publishing runs as create, push and, on a lost race,
 * withdraw, fetch, adopt and create again. The order matters because adoption does not replace a
 * local tag that already exists.
 */
#include "plugins/zvr/git/records/zvr_git_releases.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_repo_lock.h"
#include "plugins/zvr/git/records/zvr_git_checkouts.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "plugins/zvr/git/shared/zvr_repo_hold.h"

using veapi::workspace::WorkspaceError;

namespace
{

// Nine digits keep the sum in releaseNumber inside int32_t, as 999999999 is below 2147483647 while
// ten digits could overflow. It has to agree with ZVR_LAST_RELEASE_NUMBER, or a book could make
// tags that it cannot read back.
constexpr size_t LONGEST_NUMBER = 9;

// How long a fetch waits out another one that holds git's reference locks.
constexpr int LOCK_WAIT_MS = 5000;

} // namespace


ZVR_GIT_RELEASES::ZVR_GIT_RELEASES( git_repository* aRepo, ZVR_GIT_REMOTE* aRemote,
                                    std::string aRemoteName, std::string aNamespace ) :
        repository( aRepo ),
        remote( aRemote ),
        remoteName( std::move( aRemoteName ) ),
        nameSpace( std::move( aNamespace ) )
{
}


std::string ZVR_GIT_RELEASES::localPrefix() const
{
    // CreateTag spells the same name without "refs/tags/", so the two must change together;
    // otherwise new tags would fall outside what the listings search.
    return "refs/tags/ostrel/" + nameSpace + "/";
}


std::string ZVR_GIT_RELEASES::remotePrefix() const
{
    return ZVR_REMOTE_TRACKING_ROOT + remoteName + "/" + nameSpace + "/";
}


std::string ZVR_GIT_RELEASES::FetchRefspec() const
{
    // The leading plus lets a fetch overwrite a tracking copy whose tag was replaced on the
    // remote. The destination lies outside refs/tags, so the fetch itself leaves local tags alone
    // and Adopt decides what becomes one.
    return "+" + localPrefix() + "*:" + remotePrefix() + "*";
}


int32_t ZVR_GIT_RELEASES::releaseNumber( const std::string& aRefName, const std::string& aPrefix )
{
    // This test also protects the substr below, which throws when the prefix is longer than the
    // name.
    if( !aRefName.starts_with( aPrefix ) )
        return 0;

    // A deeper name ("5/2"), a sign, a leading zero or ten digits is never a
    // release of this path, so numbers of one path cannot alias another's.
    const std::string_view rest = std::string_view( aRefName ).substr( aPrefix.size() );

    if( rest.empty() || rest.size() > LONGEST_NUMBER || rest[0] == '0'
        || !std::all_of( rest.begin(), rest.end(), []( char c ) { return c >= '0' && c <= '9'; } ) )
    {
        return 0;
    }

    // Zero can stand for "not a release" because a leading zero was refused above, so no accepted
    // name parses to it. For "42" the loop gives 4, then 4 * 10 + 2 = 42.
    int32_t number = 0;

    for( const char c : rest )
        number = number * 10 + ( c - '0' );

    return number;
}


// Example: local releases 1 to 3, a lightweight local tag 4 and a remote copy 5 that is not
// adopted yet. The largest release is 3, but 4 and 5 are both in the taken set, so the answer is
// 6.
int32_t ZVR_GIT_RELEASES::NextNumber( const std::string& aReleasePath ) const
{
    const std::string    localPath = localPrefix() + aReleasePath;
    const std::string    remotePath = remotePrefix() + aReleasePath;
    std::set<int32_t>    taken;
    std::vector<int32_t> local;

    for( const VEGIT_REFERENCE& reference :
         GetGitBackend()->ListReferences( repository, localPath + "*" ) )
    {
        if( const int32_t number = releaseNumber( reference.name, localPath ); number != 0 )
        {
            taken.insert( number );
            local.push_back( number );
        }
    }

    for( const VEGIT_REFERENCE& reference :
         GetGitBackend()->ListReferences( repository, remotePath + "*" ) )
    {
        if( const int32_t number = releaseNumber( reference.name, remotePath ); number != 0 )
            taken.insert( number );
    }

    // A stray tag high up (another tool's, a mistake, a hostile remote's)
    // must not push the numbers to where no listing reads them: only
    // releases count, read from the top down until the first one.
    std::sort( local.begin(), local.end(), std::greater<>() );
    // Stays 0 when no local tag proves to be a release, which makes the first candidate 1.
    int32_t largest = 0;

    for( const int32_t number : local )
    {
        // Rebuilding the name from the number gives back the exact reference, since names with
        // leading zeros were filtered out. Going from the top down, the search reads no tags below
        // the first real release.
        const std::optional<VEGIT_TAG_RECORD> tag = GetGitBackend()->ReadAnnotatedTag(
                repository, localPath + std::to_string( number ) );

        if( tag && releaseRecord( tag->message, tag->targetId ) )
        {
            largest = number;
            break;
        }
    }

    // Names held by anything else are passed over rather than collided with.
    int32_t next = largest + 1;

    // The bound ends the search one past the ceiling at the latest, at 1000000000, which still
    // fits in int32_t and which CreateTag refuses.
    while( next <= ZVR_LAST_RELEASE_NUMBER && taken.contains( next ) )
        ++next;

    return next;
}


WorkspaceError ZVR_GIT_RELEASES::NumbersUsedUp()
{
    return ZvrError( veapi::workspace::INVALID_STATE,
                     "The release numbers have reached their ceiling, "
                             + std::to_string( ZVR_LAST_RELEASE_NUMBER ) );
}


WorkspaceError ZVR_GIT_RELEASES::CreateTag( const std::string& aReleasePath, int32_t aNumber,
                                            const std::string& aRevisionId,
                                            const std::string& aTitle, const std::string& aBody,
                                            const nlohmann::json& aRecord,
                                            const std::string&    aTaggerName,
                                            const std::string&    aTaggerEmail,
                                            ZVR_GIT_RELEASE&      aRelease ) const
{
    // Checked before anything is written, so the past-the-end answer of NextNumber can be handed
    // straight in and comes back as the ceiling error.
    if( aNumber < 1 || aNumber > ZVR_LAST_RELEASE_NUMBER )
        return NumbersUsedUp();

    const std::string tagName =
            "ostrel/" + nameSpace + "/" + aReleasePath + std::to_string( aNumber );
    std::string tagId;

    const int rc = GetGitBackend()->CreateAnnotatedTag( repository, tagName, aRevisionId,
                                                        ZvrRecordMessage( aTitle, aBody, aRecord ),
                                                        aTaggerName, aTaggerEmail, tagId );

    if( rc == GIT_EEXISTS )
        return ZvrError( veapi::workspace::CONFLICT,
                         "Release " + std::to_string( aNumber ) + " is already taken" );

    if( rc != 0 )
        return ZvrError( veapi::workspace::INTERNAL_ERROR,
                         "Cannot tag the release: " + ZvrGitErrorText() );

    const std::string                     refName = "refs/tags/" + tagName;
    // The tag is read back only for its time. If that read finds nothing the time is 0, and the
    // release still counts as made because the tag exists.
    const std::optional<VEGIT_TAG_RECORD> written =
            GetGitBackend()->ReadAnnotatedTag( repository, refName );

    // Starting from a blank release clears flags and a stateId left from earlier use of the same
    // object, so the new one is unpublished.
    aRelease = ZVR_GIT_RELEASE();
    aRelease.refName = refName;
    aRelease.number = aNumber;
    aRelease.tagId = tagId;
    aRelease.revisionId = aRevisionId;
    aRelease.record = aRecord;
    aRelease.tagger = aTaggerName;
    aRelease.tagTime = written ? written->time : 0;
    return ZvrOk();
}


std::optional<nlohmann::json> ZVR_GIT_RELEASES::releaseRecord( const std::string& aTagMessage,
                                                               const std::string& aTargetId )
{
    // The checks below run in order: at() throws on a missing key, so contains() comes first. The
    // id is compared as a JSON value, so a revision_id that is a number or null simply fails to
    // match.
    nlohmann::json record = ZvrReadRecordTrailer( aTagMessage );

    // The record must name the very commit the tag is on: a tag moved or
    // forged onto another commit is not believed.
    if( !record.is_object() || !record.contains( "revision_id" )
        || record.at( "revision_id" ) != nlohmann::json( aTargetId ) )
    {
        return std::nullopt;
    }

    return record;
}


std::optional<ZVR_GIT_RELEASE> ZVR_GIT_RELEASES::readRelease( const std::string& aRefName,
                                                              int32_t            aNumber,
                                                              const FILTER&      aFilter ) const
{
    const std::optional<VEGIT_TAG_RECORD> tag =
            GetGitBackend()->ReadAnnotatedTag( repository, aRefName );

    // A lightweight tag is nobody's record.
    if( !tag )
        return std::nullopt;

    const std::optional<nlohmann::json> record = releaseRecord( tag->message, tag->targetId );

    // The filter runs only once the record has checked out, so it may rely on an object with a
    // matching revision_id, but not on other fields.
    if( !record || !aFilter( *record, aNumber ) )
    {
        std::fprintf( stderr, "ostrel-zvr-git: %s is not a release, skipped\n", aRefName.c_str() );
        return std::nullopt;
    }

    ZVR_GIT_RELEASE release;
    release.refName = aRefName;
    release.number = aNumber;
    release.tagId = tag->tagId;
    release.revisionId = tag->targetId;
    release.record = *record;
    release.tagger = tag->taggerName;
    release.tagTime = tag->time;

    // The part of the name after the local prefix is the same in both trees: "a/3" below one is
    // looked up as "a/3" below the other. The reference passed in must therefore start with
    // localPrefix().
    const std::optional<std::string> copy = GetGitBackend()->ReadReference(
            repository, remotePrefix() + aRefName.substr( localPrefix().size() ) );
    // Tag objects are compared, not commits, so two different tags with one number conflict even
    // when both name the same commit. Without a copy both flags stay false.
    release.published = copy && *copy == release.tagId;
    release.conflicting = copy && *copy != release.tagId;
    return release;
}


std::vector<ZVR_GIT_RELEASE> ZVR_GIT_RELEASES::List( const std::string& aReleasePath,
                                                     const FILTER&      aFilter ) const
{
    const std::string            prefix = localPrefix() + aReleasePath;
    std::vector<ZVR_GIT_RELEASE> releases;

    for( const VEGIT_REFERENCE& reference :
         GetGitBackend()->ListReferences( repository, prefix + "*" ) )
    {
        // A deeper name that the pattern picks up is dropped here: for the path "a/", the tag
        // "a/b/5" leaves "b/5", which yields 0.
        const int32_t number = releaseNumber( reference.name, prefix );

        if( number == 0 )
            continue;

        if( std::optional<ZVR_GIT_RELEASE> release =
                    readRelease( reference.name, number, aFilter ) )
            releases.push_back( std::move( *release ) );
    }

    // Ordered as numbers, since by name 10 would come before 2.
    std::sort( releases.begin(), releases.end(),
               []( const ZVR_GIT_RELEASE& a, const ZVR_GIT_RELEASE& b ) {
                   return a.number < b.number;
               } );
    return releases;
}


std::set<std::string> ZVR_GIT_RELEASES::ReleasePaths() const
{
    const std::string     root = localPrefix();
    std::set<std::string> paths;

    for( const VEGIT_REFERENCE& reference :
         GetGitBackend()->ListReferences( repository, root + "*" ) )
    {
        // Splits at the last slash: "lib/part/12" below the root gives the path "lib/part/", and a
        // number directly below the root gives "". The set merges the many releases of one path.
        const size_t      slash = reference.name.rfind( '/' );
        const std::string path = reference.name.substr( 0, slash + 1 );

        if( path.starts_with( root ) && releaseNumber( reference.name, path ) != 0 )
            paths.insert( path.substr( root.size() ) );
    }

    return paths;
}


void ZVR_GIT_RELEASES::Adopt() const
{
    const std::string remoteRoot = remotePrefix();
    const std::string localRoot = localPrefix();

    // Create-only: a local tag that names another object stays, and List
    // then reports that release as conflicting.
    for( const VEGIT_REFERENCE& reference :
         GetGitBackend()->ListReferences( repository, remoteRoot + "*" ) )
    {
        GetGitBackend()->SetReference( repository,
                                       localRoot + reference.name.substr( remoteRoot.size() ),
                                       reference.target, std::string(), "adopt release" );
    }
}


WorkspaceError ZVR_GIT_RELEASES::Fetch( const std::vector<ZVR_GIT_RELEASES*>& aBooks )
{
    if( aBooks.empty() )
        return ZvrOk();

    std::vector<wxString> specs;

    for( const ZVR_GIT_RELEASES* book : aBooks )
        specs.push_back( wxString::FromUTF8( book->FetchRefspec() ) );

    const ZVR_GIT_RELEASES& first = *aBooks.front();
    WorkspaceError          outcome;

    ZvrAwayOn( first.repository, [&]( git_repository* aRepo ) {
        if( !aRepo )
        {
            outcome = ZvrError( veapi::workspace::INTERNAL_ERROR,
                                "The repository cannot be opened for a fetch" );
            return;
        }

        // Another fetch of this repository holding git's reference locks
        // (a claims refresh takes the baselines too) is waited out like any
        // other lock holder.
        VEGIT::WithLockRetry( LOCK_WAIT_MS, [&] {
            // Transfer answers with a WorkspaceError, so the git code is carried out through this
            // flag. Only a held lock asks for another try; any other failure returns 0 to end the
            // retries and stays in outcome. Each try overwrites outcome, so the last one decides.
            bool busy = false;
            outcome = first.remote->Transfer(
                    aRepo, first.remoteName, [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                        const int rc = aTransport.FetchRefspecs( specs, true, true );
                        busy = rc == GIT_ELOCKED;
                        return rc;
                    } );
            return busy ? GIT_ELOCKED : 0;
        } );
    } );

    if( outcome.code() == veapi::workspace::OK )
    {
        // Runs after the away span has ended, on the books' own repository handles, and only when
        // the whole transfer succeeded.
        for( const ZVR_GIT_RELEASES* book : aBooks )
            book->Adopt();
    }

    return outcome;
}


WorkspaceError ZVR_GIT_RELEASES::FetchOne()
{
    return Fetch( { this } );
}


WorkspaceError ZVR_GIT_RELEASES::Publish( ZVR_GIT_RELEASE& aRelease, bool& aTaken ) const
{
    GIT_REF_UPDATE update;
    update.source = wxString::FromUTF8( aRelease.refName );
    update.destination = update.source;
    update.checkExpected = true; // an empty expected id: the remote must lack it

    ZVR_GIT_REMOTE::PUSH_OUTCOME pushed;

    ZvrAwayOn( repository, [&]( git_repository* aRepo ) {
        if( aRepo )
            pushed = remote->Push( aRepo, remoteName, { update } );
        else
            pushed.error = ZvrError( veapi::workspace::INTERNAL_ERROR,
                                     "The repository cannot be opened for a push" );
    } );

    // Set before either return, so the caller can tell a lost race from other failures, such as a
    // broken connection, where the local tag is still good to push later.
    aTaken =
            pushed.result == RefPushResult::Rejected || pushed.result == RefPushResult::RemoteMoved;

    if( pushed.result != RefPushResult::Updated )
        return pushed.error;

    // Written only after the remote accepted the tag, because readRelease derives the published
    // flag from this copy. Unlike in Adopt, no expected value is given.
    GetGitBackend()->SetReference( repository,
                                   remotePrefix() + aRelease.refName.substr( localPrefix().size() ),
                                   aRelease.tagId, std::nullopt, "release published" );
    aRelease.published = true;
    return ZvrOk();
}


WorkspaceError ZVR_GIT_RELEASES::CreateAndPublish( std::optional<ZVR_GIT_RELEASE>& aRelease,
                                                   const CREATOR&                  aCreate )
{
    // Example: release 4 is made and refused because the remote has a 4. Ours is deleted, theirs
    // is fetched and adopted, and on the second pass a creator that asks NextNumber gets 5. The
    // loop has no bound of its own; the attempt check below ends it.
    for( int attempt = 0;; ++attempt )
    {
        if( !aRelease )
        {
            aRelease.emplace();

            // A release the creator could not make must not be published by
            // a caller that tries again with the same optional.
            if( WorkspaceError created = aCreate( *aRelease );
                created.code() != veapi::workspace::OK )
            {
                aRelease.reset();
                return created;
            }
        }
        else if( aRelease->published )
        {
            return ZvrOk();
        }

        bool                 taken = false;
        const WorkspaceError pushed = Publish( *aRelease, taken );

        if( pushed.code() == veapi::workspace::OK )
            return ZvrOk();

        // The release and its local tag are kept here, so a later call with the same optional
        // pushes that tag again instead of using up another number.
        if( !taken )
            return pushed;

        // Someone else published this number: withdraw ours (only while it is
        // still ours), so that the next number comes after theirs.
        GetGitBackend()->DeleteReference( repository, aRelease->refName, aRelease->tagId );
        aRelease.reset();

        // Tested after the withdrawal, so a second lost race also leaves no local tag behind. The
        // withdrawal must also precede the fetch: Adopt would not replace our tag, and theirs
        // would never become local.
        if( attempt > 0 )
            return pushed;

        // On a fetch error the optional is already empty, so a caller that tries again starts with
        // a fresh release.
        if( WorkspaceError fetched = FetchOne(); fetched.code() != veapi::workspace::OK )
            return fetched;
    }
}
