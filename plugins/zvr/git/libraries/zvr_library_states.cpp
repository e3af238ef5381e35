// Member releases and their lifecycle states: the readers of the release
// books, the gate of a member change, and the two lifecycle hooks of the
// team-library service (the state moves offered, and a state move).

#include "plugins/zvr/git/libraries/zvr_library_states.h"

#include <ctime>

#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "plugins/zvr/server/zvr_backend_server.h"

using veapi::workspace::WorkspaceError;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

// The one non-empty result of gateMemberChange, where an empty string grants the change, so this
// text must stay non-empty.
const std::string ZVR_RELEASED_MEMBER_REFUSAL = "Released; Revise it, then Release";

namespace
{

// The value at the key, null when the record is no object or lacks it.
nlohmann::json fieldOf( const nlohmann::json& aRecord, const char* aKey )
{
    // A record that is no object, a missing key and a key that holds null all read as null. The
    // filters below compare that null with a string or number, which is simply unequal, so a
    // malformed record is rejected instead of raising an error.
    if( !aRecord.is_object() )
        return nullptr;

    // Looked up with find because operator[] on a const json object requires the key to exist. The
    // value is returned as a copy, so it does not depend on the record's lifetime.
    const auto found = aRecord.find( aKey );
    return found == aRecord.end() ? nlohmann::json( nullptr ) : *found;
}


// The highest-numbered release that counts: published and uncontested.
std::optional<ZVR_GIT_RELEASE> newestCounted( std::vector<ZVR_GIT_RELEASE> aReleases )
{
    // Walking from the back finds the highest number only because List gives the releases in
    // rising order. With 1 published, 2 published but conflicting and 3 unpublished, the walk
    // passes 3 and 2 and returns 1. The vector is taken by value, so the match can be moved out of
    // it.
    for( auto it = aReleases.rbegin(); it != aReleases.rend(); ++it )
    {
        if( it->published && !it->conflicting )
            return std::move( *it );
    }

    return std::nullopt;
}


// The last state move of the member release that the operation made and no
// other writer contradicts; none for an empty operation.
std::optional<ZVR_GIT_RELEASE> earlierMove( const ZVR_GIT_RELEASES& aStates,
                                            const std::string& aItemId, int32_t aRelease,
                                            const std::string& aOperation )
{
    // Overwritten by each later match in the loop, so when several moves carry the operation the
    // highest-numbered one is returned.
    std::optional<ZVR_GIT_RELEASE> earlier;

    // stateMoveRecord stores the request's idempotency id even when it is empty. Without this
    // exit, a request with no id would match such an earlier move and be taken for its rerun.
    if( aOperation.empty() )
        return earlier;

    for( ZVR_GIT_RELEASE& move :
         aStates.List( statePath( aItemId, aRelease ), stateMove( aItemId, aRelease ) ) )
    {
        // Whether the move is published is deliberately not asked, unlike in newestCounted: a tag
        // that was made but did not get published is exactly what a rerun has to find and finish.
        if( !move.conflicting && recordString( move.record, "operation" ) == aOperation )
            earlier = std::move( move );
    }

    return earlier;
}


// The record of a state move of the release to the request's target.
nlohmann::json stateMoveRecord( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                const std::string& aMember, const ZVR_GIT_RELEASE& aRelease,
                                int32_t aSequence, const std::string& aBy )
{
    // The fields "item_id", "revision", "sequence" and "state" are what the stateMove filter
    // checks when the tag is read back, and "operation" is what earlierMove searches for. Renaming
    // one here without its reader would make new moves invisible. "revision" is the number of the
    // release, "sequence" the number of the move's own tag, and "date" counts seconds since the
    // epoch.
    return {
        { "item_id", aRequest.item_id() },
        { "member", aMember },
        { "revision", aRelease.number },
        { "sequence", aSequence },
        { "state", aRequest.target_state_id() },
        { "revision_id", aRelease.revisionId },
        { "by", aBy },
        { "date", static_cast<int64_t>( std::time( nullptr ) ) },
        { "comment", aRequest.comment() },
        { "operation", aRequest.idempotency_id() },
    };
}

} // namespace


std::string releasePath( const std::string& aItemId )
{
    // The closing slash ends the id, so that one member's path is not the beginning of another's
    // whose encoded id merely starts the same way.
    return ZvrEncodeItemId( aItemId ) + "/";
}


std::string statePath( const std::string& aItemId, int32_t aReleaseNumber )
{
    // The slash after the number keeps release 1 apart from release 12: ".../1/" is no prefix of
    // ".../12/".
    return releasePath( aItemId ) + std::to_string( aReleaseNumber ) + "/";
}


ZVR_GIT_RELEASES::FILTER partRelease( const std::string& aItemId )
{
    // The id is captured by value, so the filter stays valid after the caller's string is gone.
    return [aItemId]( const nlohmann::json& aRecord, int32_t aNumber ) {
        // The digest is read once and its type tested before get, which throws for a value that is
        // not a string. The order of the conditions below therefore matters.
        const nlohmann::json digest = fieldOf( aRecord, "content_digest" );
        // Numbers compare by value and not with text: under tag 3 a record with "revision" 3
        // passes, while 4 or the string "3" does not. A record copied below another number is thus
        // not taken for that release.
        return fieldOf( aRecord, "item_id" ) == nlohmann::json( aItemId )
               && fieldOf( aRecord, "revision" ) == nlohmann::json( aNumber ) && digest.is_string()
               && !digest.get<std::string>().empty();
    };
}


ZVR_GIT_RELEASES::FILTER stateMove( const std::string& aItemId, int32_t aReleaseNumber )
{
    // Here the tag's number is the sequence of the move, while the release number comes from the
    // capture. The third move of release 2 must say "revision" 2 and "sequence" 3.
    return [aItemId, aReleaseNumber]( const nlohmann::json& aRecord, int32_t aNumber ) {
        // As with the digest, is_string has to come before get. A state id that is not built in
        // rejects the whole move, so the state falls back to the move before it.
        const nlohmann::json state = fieldOf( aRecord, "state" );
        return fieldOf( aRecord, "item_id" ) == nlohmann::json( aItemId )
               && fieldOf( aRecord, "revision" ) == nlohmann::json( aReleaseNumber )
               && fieldOf( aRecord, "sequence" ) == nlohmann::json( aNumber ) && state.is_string()
               && ZvrBuiltInState( state.get<std::string>() ).has_value();
    };
}


std::optional<ZVR_GIT_RELEASE> newestRelease( const ZVR_GIT_RELEASES& aReleases,
                                              const std::string&      aItemId )
{
    // The filter runs before the choice, so a tag with a malformed record cannot hide an older
    // good release. A newest release that is unpublished or conflicting is passed over for the
    // next lower one.
    return newestCounted( aReleases.List( releasePath( aItemId ), partRelease( aItemId ) ) );
}


veapi::workspace::LifecycleState currentState( const ZVR_GIT_RELEASES& aStates,
                                               const std::string&      aItemId,
                                               const ZVR_GIT_RELEASE&  aRelease )
{
    // Moves are looked up below the number of this release, so a new release does not inherit the
    // state its predecessor was moved to: it starts as released.
    const std::optional<ZVR_GIT_RELEASE> move = newestCounted( aStates.List(
            statePath( aItemId, aRelease.number ), stateMove( aItemId, aRelease.number ) ) );

    if( !move )
        return ZvrReleasedState();

    // The filter let only built-in states through.
    return ZvrBuiltInState( recordString( move->record, "state" ) ).value_or( ZvrReleasedState() );
}


veapi::workspace::LifecycleState revisionState( const ZVR_GIT_RELEASES&               aStates,
                                                const std::string&                    aItemId,
                                                const std::optional<ZVR_GIT_RELEASE>& aNewest,
                                                const std::string&                    aRevisionId )
{
    // Only the newest counted release is compared. The commit of an older release therefore also
    // comes out as in work, whatever moves that release had.
    if( aNewest && aNewest->revisionId == aRevisionId )
        return currentState( aStates, aItemId, *aNewest );

    veapi::workspace::LifecycleState inWork;
    // The state id and the display name stay empty, since in work is no state a member can be
    // moved to by id here.
    inWork.set_category( veapi::workspace::LIFECYCLE_CATEGORY_IN_WORK );
    return inWork;
}


void setReleaseStates( const ZVR_GIT_RELEASES& aStates, const std::string& aItemId,
                       std::vector<ZVR_GIT_RELEASE>& aReleases )
{
    for( ZVR_GIT_RELEASE& release : aReleases )
        release.stateId = currentState( aStates, aItemId, release ).state_id();
}


std::string gateMemberChange( const ZVR_GIT_RELEASES& aReleases, const CONTENT& aLibrary,
                              const CONTENT& aCopy, const std::string& aMemberId,
                              const std::function<bool( const std::string& )>& aIsClaimed )
{
    // An absent text differs from an empty one: a member the library does not hold is new, and its
    // change passes.
    const std::optional<std::string> released = aLibrary.textOf( aMemberId );

    // Both sides are optionals, so a copy that lacks the member compares unequal to the library's
    // text and a deletion is gated like an edit. Comparing first also spares the look into the
    // release book for unchanged members.
    if( !released || aCopy.textOf( aMemberId ) == released )
        return std::string();

    // A member without a counted release is still free to change, even when unpublished or
    // conflicting release tags of it exist.
    if( !newestRelease( aReleases, aMemberId ) )
        return std::string();

    // A claim is what a revision of the member takes.
    if( aIsClaimed && aIsClaimed( aMemberId ) )
        return std::string();

    return ZVR_RELEASED_MEMBER_REFUSAL;
}


void fillMemberReleases( const ZVR_GIT_RELEASES& aReleases, const ZVR_GIT_RELEASES& aStates,
                         const std::string&                                             aMemberId,
                         google::protobuf::RepeatedPtrField<veapi::zvr::MemberRelease>* aField )
{
    // Takes the whole list instead of newestCounted, because the reply shows the releases that do
    // not count as well.
    std::vector<ZVR_GIT_RELEASE> releases =
            aReleases.List( releasePath( aMemberId ), partRelease( aMemberId ) );
    // Must come before the loop, which turns each release, with the state id set here, into a
    // revision whose state is copied to the entry.
    setReleaseStates( aStates, aMemberId, releases );

    for( const ZVR_GIT_RELEASE& release : releases )
    {
        const veapi::workspace::Revision revision = ZvrRevisionOfRelease( release );
        veapi::zvr::MemberRelease*       entry = aField->Add();
        entry->set_revision_id( revision.revision_id() );
        entry->set_label( revision.label() );

        // Another writer's tag holds that number: whose content it names
        // cannot be told.
        if( !release.conflicting )
            entry->set_content_digest( revision.content_digest() );

        *entry->mutable_state() = revision.state();
        // Together with an empty digest this lets the reader tell apart an unpublished release and
        // a conflicting one.
        entry->set_published( release.published );
    }
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::memberTransitions(
        const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
        veapi::zvr::GetAvailableTransitionsReply&         aReply )
{
    const std::string& itemId = aRequest.item_id();

    // Offers come from the tags the source already holds: looking costs no
    // network access and takes no lock.
    COPY source;

    if( WorkspaceError opened = openMemberSource( itemId, source );
        opened.code() != veapi::workspace::OK )
        return opened;

    // The books work on the repository that source owns. They are declared after it and so are
    // destroyed before it.
    const ZVR_LIBRARY_BOOKS              books( source.repository.get(), m_remote, COPY::REMOTE );
    const std::optional<ZVR_GIT_RELEASE> release = newestRelease( books.releases, itemId );

    // No release, or a revision other than the newest release, is answered with an empty list and
    // no error. transitionMember refuses the same two cases with INVALID_STATE and CONFLICT.
    if( !release
        || ( !aRequest.revision_id().empty() && aRequest.revision_id() != release->revisionId ) )
        return ZvrOk();

    const veapi::workspace::LifecycleState current = currentState( books.states, itemId, *release );

    // There is no fixed order between states: each built-in state except the current one is
    // offered. If the built-in states were three and the member stood in one of them, the reply
    // would hold two.
    for( const veapi::workspace::CustomState& state : ZvrBuiltInStates() )
    {
        if( state.state_id() == current.state_id() )
            continue;

        veapi::zvr::LifecycleTransition* transition = aReply.add_transitions();
        transition->set_target_state_id( state.state_id() );
        transition->set_action_label( "Mark " + state.display_name() );
        transition->set_description( state.description() );
        transition->set_target_category( state.category() );
    }

    return ZvrOk();
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::transitionMember( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                            veapi::zvr::TransitionLifecycleReply&         aReply )
{
    // Taken before the first check and held until return, so changes within this process that use
    // the same turn follow one another. The lock on the copy comes later and covers other
    // processes.
    const std::unique_lock<std::mutex> turn = ZvrTakeTurn( m_changeTurn );
    const std::string&                 itemId = aRequest.item_id();
    std::string                        library;
    std::string                        member;

    if( WorkspaceError checked = checkRequestedMember( itemId, library, member );
        checked.code() != veapi::workspace::OK )
        return checked;

    // Settled before a copy is opened or the network used, so an unknown state costs nothing.
    const std::optional<veapi::workspace::LifecycleState> target =
            ZvrBuiltInState( aRequest.target_state_id() );

    if( !target )
        return ZvrError( veapi::workspace::INVALID_STATE,
                         "Git has no state " + aRequest.target_state_id() );

    const std::string root = m_server.SessionHello().workspace().local_root();

    if( !IsCopyOfSource( root ) )
        return ZvrError( veapi::workspace::NOT_FOUND,
                         "The library has no copy to change states from" );

    COPY copy;

    if( WorkspaceError opened = openCopy( root, false, copy, "" );
        opened.code() != veapi::workspace::OK )
        return opened;

    // Held to the end: every other writer of the copy, here or in another
    // process, waits for the move.
    if( WorkspaceError locked = copy.lockForChange(); locked.code() != veapi::workspace::OK )
        return locked;

    // Done under the lock and before the books are read, so that the newest release and the next
    // sequence number come from the library's present tags and not from an older fetch.
    if( WorkspaceError fetched = fetchLibrary( copy ); fetched.code() != veapi::workspace::OK )
        return fetched;

    ZVR_LIBRARY_BOOKS                    books( copy.repository.get(), m_remote, COPY::REMOTE );
    const std::optional<ZVR_GIT_RELEASE> release = newestRelease( books.releases, itemId );

    if( !release )
        return ZvrError( veapi::workspace::INVALID_STATE,
                         member + " has no release to change the state of" );

    // An empty revision id stands for the newest release. A given one must match it, which catches
    // a client whose view is older than a release made since.
    if( !aRequest.revision_id().empty() && aRequest.revision_id() != release->revisionId )
        return ZvrError( veapi::workspace::CONFLICT,
                         "Only the newest release of " + member + " changes state" );

    // A rerun of one operation finishes the move the first attempt made,
    // published or not, instead of making a second one.
    std::optional<ZVR_GIT_RELEASE> earlier =
            earlierMove( books.states, itemId, release->number, aRequest.idempotency_id() );

    const std::string releaseNumber = std::to_string( release->number );

    // On a rerun the first attempt may already have made the target the current state. Without the
    // test for an earlier move, that rerun would be refused as "already" in the state instead of
    // being completed.
    if( !earlier
        && currentState( books.states, itemId, *release ).state_id() == target->state_id() )
    {
        return ZvrError( veapi::workspace::INVALID_STATE, "Rev " + releaseNumber + " of " + member
                                                                  + " is already "
                                                                  + aRequest.target_state_id() );
    }

    const ZVR_AUTHOR     author = sessionAuthor( copy.repository.get() );
    const std::string    path = statePath( itemId, release->number );
    const WorkspaceError made =
            books.states.CreateAndPublish( earlier, [&]( ZVR_GIT_RELEASE& aMove ) {
                // The number is taken inside the callback, so it is worked out at the moment a tag
                // is really made. The same value goes into the tag's path and into the record's
                // "sequence"; if they differed, stateMove would reject the tag.
                const int32_t sequence = books.states.NextNumber( path );
                // The tag points at the release's commit, not at the tip, so the move belongs to
                // the released content. The callback captures by reference and is good only during
                // this call.
                return books.states.CreateTag( path, sequence, release->revisionId,
                                               "Rev " + releaseNumber + " of " + member + " is "
                                                       + target->state_id(),
                                               aRequest.comment(),
                                               stateMoveRecord( aRequest, member, *release,
                                                                sequence, author.DisplayName() ),
                                               author.DisplayName(), author.Email(), aMove );
            } );

    if( made.code() != veapi::workspace::OK )
        return made;

    // A rerun that finishes an earlier move gets the same answer as a first attempt, so the client
    // need not tell them apart.
    aReply.set_outcome( veapi::workspace::CHANGE_OUTCOME_MADE );
    *aReply.mutable_state() = *target;
    return ZvrOk();
}
