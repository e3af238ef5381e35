// The git lifecycle store: what it answers in each kind of session. The
// baselines of a design session are in zvr_baselines.cpp.

#include "plugins/zvr/git/lifecycle/zvr_git_lifecycle.h"

#include "plugins/zvr/git/lifecycle/zvr_lifecycle_states.h"
#include "plugins/zvr/git/records/zvr_git_checkouts.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "plugins/zvr/git/shared/zvr_git_repo.h"
#include "plugins/zvr/server/zvr_backend_server.h"

using veapi::workspace::WorkspaceError;

namespace
{

// Any failure of the repeated operation counts as undecided, even a plain refusal: a CONFLICT
// gives ZVR_RECOVERY_UNDECIDED with the CONFLICT in `aOut`. None of the recoveries built on this
// answers that the earlier attempt did not take effect. `aOut` is written on success too, and then
// holds the OK.
ZVR_RECOVERY recoveryOf( const WorkspaceError& aResult, WorkspaceError& aOut )
{
    aOut = aResult;
    return aResult.code() == veapi::workspace::OK ? ZVR_RECOVERY_APPLIED : ZVR_RECOVERY_UNDECIDED;
}

} // namespace


// The move takes over only the function objects; the other members are references and stay bound
// to the owner's own objects. A claims store that the owner creates or drops later is therefore
// seen here without telling this object.
ZVR_GIT_LIFECYCLE::ZVR_GIT_LIFECYCLE( WORKSPACE aWorkspace ) :
        m_workspace( std::move( aWorkspace ) )
{
}


std::vector<veapi::workspace::CustomState> ZVR_GIT_LIFECYCLE::CustomStates()
{
    return ZvrBuiltInStates();
}


// Read from the session's Hello on each call rather than kept from construction, so the answer
// follows the session that the server currently has.
bool ZVR_GIT_LIFECYCLE::isLibrarySource() const
{
    return !m_workspace.server.SessionHello().workspace().locator().empty();
}


std::string ZVR_GIT_LIFECYCLE::Name() const
{
    return "Git";
}


WorkspaceError
ZVR_GIT_LIFECYCLE::GetLifecycleDefinition( const veapi::zvr::GetLifecycleDefinitionRequest&,
                                           veapi::zvr::GetLifecycleDefinitionReply& aReply )
{
    veapi::zvr::LifecycleDefinition* definition = aReply.mutable_definition();
    definition->set_definition_id( "git-tags" );
    definition->set_display_name( "Git releases" );

    // ZvrBuiltInStates() builds a new vector for each call, and the loop keeps that temporary
    // alive, so moving its elements out costs no other caller its states.
    for( veapi::workspace::CustomState& state : ZvrBuiltInStates() )
        *definition->add_states() = std::move( state );

    return ZvrOk();
}


WorkspaceError ZVR_GIT_LIFECYCLE::GetAvailableTransitions(
        const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
        veapi::zvr::GetAvailableTransitionsReply&         aReply )
{
    // A design session answers OK with the reply untouched, so a client sees an empty list of
    // moves and no error, while TransitionLifecycle refuses the move itself.
    if( !isLibrarySource() )
        return ZvrOk();

    const WorkspaceError offered = m_workspace.members.MemberTransitions( aRequest, aReply );

    if( offered.code() != veapi::workspace::OK )
        return offered;

    // Set after the service has answered, so this permission replaces whatever the service put
    // there.
    for( veapi::zvr::LifecycleTransition& transition : *aReply.mutable_transitions() )
        *transition.mutable_permission() = m_workspace.permissionFor( "transition" );

    return ZvrOk();
}


WorkspaceError
ZVR_GIT_LIFECYCLE::TransitionLifecycle( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                        veapi::zvr::TransitionLifecycleReply&         aReply )
{
    if( !isLibrarySource() )
        return ZvrError( veapi::workspace::INVALID_STATE,
                         "A design release is a tag and never changes state" );

    return m_workspace.members.TransitionMember( aRequest, aReply );
}


WorkspaceError
ZVR_GIT_LIFECYCLE::ReleaseRevision( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                    const std::string&                        aState,
                                    veapi::zvr::ReleaseRevisionReply&         aReply )
{
    if( !isLibrarySource() )
        return ZvrError( veapi::workspace::NOT_SUPPORTED, "Only a library source releases parts" );

    // RecoverRelease goes through the same function, so a first run and its retry give up the
    // claim by the same rules.
    return releasePart( aRequest, aState, aReply );
}


WorkspaceError ZVR_GIT_LIFECYCLE::releasePart( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                               const std::string&                        aState,
                                               veapi::zvr::ReleaseRevisionReply&         aReply )
{
    // The release comes before the claim is given up, so a release that fails leaves the item
    // claimed. The service receives the store as const, which leaves it only Name() to call.
    const WorkspaceError released = m_workspace.members.ReleaseMember( *this, aRequest, aReply );

    // A release outside the journal captured no claim, so it gives none up.
    if( released.code() != veapi::workspace::OK || aState.empty() || !m_workspace.open()
        || !m_workspace.claims )
    {
        // A failed release leaves here as well, with its error unchanged. In the condition open()
        // stands before the claims store, which means nothing until open() has answered true.
        return released;
    }

    using RESULT = ZVR_GIT_CHECKOUTS::RESULT;
    // `aState` is the claim's commit as SnapshotRelease saw it before the release ran. If it
    // captured commit A and the item's claim now stands at B, the claim is left alone and the
    // release still counts as done.
    const RESULT given = m_workspace.claims->ReleaseIfUnchanged( aRequest.item_id(), aState );

    // A claim that moved meanwhile is someone's new claim, not ours to give.
    // Anything else leaves the claim standing after the release: the
    // journal must keep the intent, so that a retry finishes the job.
    if( given != RESULT::DONE && given != RESULT::NOT_HELD )
        throw ZVR_OUTCOME_UNKNOWN( "the part was released but its claim could not be given up" );

    return released;
}


WorkspaceError
ZVR_GIT_LIFECYCLE::SnapshotRelease( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                    std::string&                              aState )
{
    // This must run before the release, since a claim read afterwards could already be a newer
    // one. The session is tested first, so a design session does not open the working tree here.
    // An item without a claim yields "", which releasePart takes as nothing to give up.
    if( isLibrarySource() && m_workspace.open() && m_workspace.claims )
        aState = m_workspace.claims->LocalClaimCommit( aRequest.item_id() );

    return ZvrOk();
}


ZVR_RECOVERY
ZVR_GIT_LIFECYCLE::RecoverTransition( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                      veapi::zvr::TransitionLifecycleReply&         aReply,
                                      WorkspaceError&                               aOut )
{
    return recoveryOf( TransitionLifecycle( aRequest, aReply ), aOut );
}


ZVR_RECOVERY ZVR_GIT_LIFECYCLE::RecoverRelease( const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                                const std::string&                        aState,
                                                veapi::zvr::ReleaseRevisionReply&         aReply,
                                                WorkspaceError&                           aOut )
{
    // releasePart does not look at the kind of session itself, so the test made in ReleaseRevision
    // is needed here again.
    if( !isLibrarySource() )
    {
        aOut = ZvrError( veapi::workspace::NOT_SUPPORTED, "Only a library source releases parts" );
        return ZVR_RECOVERY_UNDECIDED;
    }

    // The state captured for the first attempt is passed on, so the claim is still compared with
    // its commit from before that attempt. A ZVR_OUTCOME_UNKNOWN thrown by releasePart passes
    // through, and `aOut` is then not set.
    return recoveryOf( releasePart( aRequest, aState, aReply ), aOut );
}


ZVR_RECOVERY ZVR_GIT_LIFECYCLE::RecoverBaseline( const veapi::zvr::CreateBaselineRequest& aRequest,
                                                 veapi::zvr::CreateBaselineReply&         aReply,
                                                 WorkspaceError&                          aOut )
{
    return recoveryOf( Baseline( aRequest, aReply ), aOut );
}


bool ZVR_GIT_LIFECYCLE::IsReleasable( const veapi::workspace::ItemRef& aItem )
{
    const std::string locator = m_workspace.server.SessionHello().workspace().locator();

    // The locator must be tested first: IsMemberOf accepts an item with an empty source whatever
    // the locator, so without the test such an item could count as releasable in a design session.
    return !locator.empty() && m_workspace.members.IsMemberOf( aItem, locator );
}


WorkspaceError
ZVR_GIT_LIFECYCLE::ReleasesOf( const std::set<std::string>&                           aItemIds,
                               std::map<std::string, std::vector<ZVR_RELEASE_FACTS>>& aOut )
{
    if( aItemIds.empty() )
        return ZvrOk();

    std::map<std::string, std::vector<ZVR_GIT_RELEASE>> releases;
    // The releases are gathered in a local map first, so a failed listing leaves `aOut` as it
    // came.
    const WorkspaceError listed = m_workspace.members.MemberReleases( aItemIds, releases );

    if( listed.code() != veapi::workspace::OK )
        return listed;

    for( const auto& [itemId, itemReleases] : releases )
    {
        // Facts are appended to what the entry already holds, so calling twice with the same map
        // doubles them. An item listed with no releases still gets an empty entry.
        std::vector<ZVR_RELEASE_FACTS>& facts = aOut[itemId];

        for( const ZVR_GIT_RELEASE& release : itemReleases )
        {
            // Taking the facts from the revision gives them the same label and the same fallback
            // state that clients see: release 3 has the label "3". Whether it is published or
            // conflicting is not part of the revision and comes from the release itself.
            const veapi::workspace::Revision revision = ZvrRevisionOfRelease( release );

            // A number someone else published with another tag says nothing
            // about the content this clone released under it.
            facts.push_back( ZVR_RELEASE_FACTS{ revision.revision_id(), revision.label(),
                                                release.conflicting ? std::string()
                                                                    : revision.content_digest(),
                                                revision.state(), release.published } );
        }
    }

    return ZvrOk();
}
