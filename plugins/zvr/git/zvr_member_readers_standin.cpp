// TEMPORARY: least forms of member readers that another branch builds in
// full; removed when that branch is merged.

#include "plugins/zvr/git/zvr_member_readers_standin.h"

#include "common/git/git_backend.h"
#include "plugins/zvr/git/zvr_library_scan.h"
#include "plugins/zvr/git/zvr_lifecycle_states.h"
#include "plugins/zvr/git/zvr_records.h"

namespace
{

// The closing slash ends the encoded id as a whole path segment. currentState builds on it: number
// 3 gives the encoded id followed by "/3/".
std::string releasePathOf( const std::string& aItemId )
{
    return ZvrEncodeItemId( aItemId ) + "/";
}


std::vector<ZVR_GIT_RELEASE> memberReleasesIn( const ZVR_GIT_RELEASES& aReleases,
                                               const std::string&      aItemId )
{
    return aReleases.List(
            releasePathOf( aItemId ), [&]( const nlohmann::json& aRecord, int32_t aNumber ) {
                // Accepts a record only when it names the item and number it is listed under and
                // has a non-empty digest. A field of another JSON type compares unequal, and
                // is_string has to come before get, which would throw on a non-string.
                if( !aRecord.is_object() )
                    return false;

                auto item = aRecord.find( "item_id" );
                auto revision = aRecord.find( "revision" );
                auto digest = aRecord.find( "content_digest" );
                return item != aRecord.end() && *item == aItemId && revision != aRecord.end()
                       && *revision == aNumber && digest != aRecord.end() && digest->is_string()
                       && !digest->get<std::string>().empty();
            } );
}


std::optional<std::string> textAt( git_repository* aRepo, const std::string& aCommitId,
                                   const std::string& aMemberId )
{
    return memberContentAt( aRepo, aCommitId, aMemberId ).textOf( aMemberId );
}

} // namespace


// Walks back along first parents while the member's text stays the same and reports the oldest
// commit of that run. With texts "b", "b", "a" at C3, C2, C1, a call for C3 moves to C2, sees that
// C1 differs, and returns C2. A change that a merge brings in counts as the merge commit's.
std::map<std::string, std::string> memberRevisions( git_repository*              aRepo,
                                                    const std::string&           aCommitId,
                                                    const std::set<std::string>& aMemberIds,
                                                    ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE&,
                                                    const CONTENT* )
{
    std::map<std::string, std::string> revisions;

    for( const std::string& id : aMemberIds )
    {
        std::string                cur = aCommitId;
        std::optional<std::string> text = textAt( aRepo, cur, id );

        if( !text )
            continue;

        while( !cur.empty() )
        {
            const auto        commit = GetGitBackend()->ReadCommit( aRepo, cur );
            const std::string parent =
                    commit && !commit->parentIds.empty() ? commit->parentIds.front() : "";

            // An absent text differs from a present one, so the commit that adds a member ends the
            // walk. A root commit, or one that cannot be read, leaves parent empty and ends it
            // too.
            if( parent.empty() || textAt( aRepo, parent, id ) != text )
                break;

            cur = parent;
        }

        revisions[id] = cur;
    }

    return revisions;
}


std::optional<ZVR_GIT_RELEASE> newestRelease( const ZVR_GIT_RELEASES& aReleases,
                                              const std::string&      aItemId )
{
    std::optional<ZVR_GIT_RELEASE> newest;

    for( const ZVR_GIT_RELEASE& release : memberReleasesIn( aReleases, aItemId ) )
    {
        // The last match wins, so this relies on List giving releases in rising order.
        if( release.published && !release.conflicting )
            newest = release;
    }

    return newest;
}


veapi::workspace::LifecycleState currentState( const ZVR_GIT_RELEASES& aStates,
                                               const std::string&      aItemId,
                                               const ZVR_GIT_RELEASE&  aRelease )
{
    const std::string path = releasePathOf( aItemId ) + std::to_string( aRelease.number ) + "/";
    std::optional<veapi::workspace::LifecycleState> state;

    for( const ZVR_GIT_RELEASE& move :
         aStates.List( path, [&]( const nlohmann::json&aRecord, int32_t aNumber ) {
             // A missing field reads as JSON null, which equals neither the id nor a number, so an
             // incomplete record is refused instead of throwing.
             return aRecord.is_object() && aRecord.value( "item_id", nlohmann::json() ) == aItemId
                    && aRecord.value( "revision", nlohmann::json() ) == aRelease.number
                    && aRecord.value( "sequence", nlohmann::json() ) == aNumber
                    && aRecord.contains( "state" ) && aRecord["state"].is_string()
                    && ZvrBuiltInState( aRecord["state"].get<std::string>() );
         } ) )
    {
        if( move.published && !move.conflicting )
            state = ZvrBuiltInState( releaseField( move, "state" ) );
    }

    // A release without a usable state record counts as released.
    return state ? *state : ZvrReleasedState();
}


std::string gateMemberChange( const ZVR_GIT_RELEASES& aReleases, const CONTENT& aLibrary,
                              const CONTENT& aCopy, const std::string& aMemberId,
                              const std::function<bool( const std::string& )>& aIsClaimed )
{
    const std::optional<std::string> library = aLibrary.textOf( aMemberId );

    // An empty result lets the change through: the member is new to the library, unchanged,
    // without a usable release, or claimed. The aIsClaimed test comes first because calling an
    // empty std::function throws; without a callback the member counts as unclaimed.
    if( !library || aCopy.textOf( aMemberId ) == library || !newestRelease( aReleases, aMemberId )
        || ( aIsClaimed && aIsClaimed( aMemberId ) ) )
        return std::string();

    return "Released; Revise it, then Release";
}


void fillMemberReleases( const ZVR_GIT_RELEASES& aReleases, const ZVR_GIT_RELEASES& aStates,
                         const std::string&                                             aMemberId,
                         google::protobuf::RepeatedPtrField<veapi::zvr::MemberRelease>& aOut )
{
    for( ZVR_GIT_RELEASE& release : memberReleasesIn( aReleases, aMemberId ) )
    {
        // The state has to be set before ZvrRevisionOfRelease reads the release, as the state
        // written below comes from its result.
        release.stateId = currentState( aStates, aMemberId, release ).state_id();
        const veapi::workspace::Revision revision = ZvrRevisionOfRelease( release );
        veapi::zvr::MemberRelease*       entry = aOut.Add();
        entry->set_revision_id( revision.revision_id() );
        entry->set_label( revision.label() );

        // Conflicting releases are still listed, but without a digest, so that no one content is
        // presented as theirs.
        if( !release.conflicting )
            entry->set_content_digest( revision.content_digest() );

        *entry->mutable_state() = revision.state();
        entry->set_published( release.published );
    }
}
