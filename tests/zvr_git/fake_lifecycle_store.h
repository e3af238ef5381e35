#pragma once
// A lifecycle store of the tests' own: it holds the releases of a few items,
// says how a baseline would resolve, and records every other call it gets,
// answering it with one error the test may set.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/zvr/git/lifecycle/zvr_git_lifecycle.h"

namespace zvr_git_test
{

class FAKE_STORE : public ZVR_LIFECYCLE_STORE
{
public:
    using WorkspaceError = veapi::workspace::WorkspaceError;

    // The items it holds (each releasable), their releases oldest first.
    std::map<std::string, std::vector<ZVR_RELEASE_FACTS>> held;
    std::optional<WorkspaceError>                         releasesError;
    ZVR_BASELINE_RESOLUTION                               resolution;
    WorkspaceError                                        resolveError = ZvrOk();

    // The answer of every other operation.
    WorkspaceError answer = ZvrError( veapi::workspace::NOT_SUPPORTED, "not in this store" );

    // What it was asked: the item sets of ReleasesOf, the strictness of each
    // resolution, and the names of the other operations in call order.
    std::vector<std::set<std::string>> asked;
    std::vector<bool>                  strictness;
    std::vector<std::string>           calls;

    std::string Name() const override { return "Vault"; }

    bool IsReleasable( const veapi::workspace::ItemRef& aItem ) override
    {
        return held.contains( aItem.item_id() );
    }

    WorkspaceError
    ReleasesOf( const std::set<std::string>&                           aItemIds,
                std::map<std::string, std::vector<ZVR_RELEASE_FACTS>>& aOut ) override
    {
        asked.push_back( aItemIds );

        if( releasesError )
            return *releasesError;

        for( const std::string& id : aItemIds )
            aOut[id] = held.at( id );

        return ZvrOk();
    }

    WorkspaceError ResolveBaseline( const std::string&, const std::string&, bool aStrict,
                                    ZVR_BASELINE_RESOLUTION& aResolution ) override
    {
        strictness.push_back( aStrict );

        if( resolveError.code() != veapi::workspace::OK )
            return resolveError;

        aResolution = resolution;
        return ZvrOk();
    }

    WorkspaceError GetLifecycleDefinition( const veapi::zvr::GetLifecycleDefinitionRequest&,
                                           veapi::zvr::GetLifecycleDefinitionReply& ) override
    {
        return called( "GetLifecycleDefinition" );
    }

    WorkspaceError GetAvailableTransitions( const veapi::zvr::GetAvailableTransitionsRequest&,
                                            veapi::zvr::GetAvailableTransitionsReply& ) override
    {
        return called( "GetAvailableTransitions" );
    }

    WorkspaceError TransitionLifecycle( const veapi::zvr::TransitionLifecycleRequest&,
                                        veapi::zvr::TransitionLifecycleReply& ) override
    {
        return called( "TransitionLifecycle" );
    }

    WorkspaceError ReleaseRevision( const veapi::zvr::ReleaseRevisionRequest&,
                                    const std::string& aState,
                                    veapi::zvr::ReleaseRevisionReply& ) override
    {
        return called( "ReleaseRevision(" + aState + ")" );
    }

    WorkspaceError Baseline( const veapi::zvr::CreateBaselineRequest&,
                             veapi::zvr::CreateBaselineReply& ) override
    {
        return called( "Baseline" );
    }

    WorkspaceError SnapshotRelease( const veapi::zvr::ReleaseRevisionRequest&,
                                    std::string& ) override
    {
        return called( "SnapshotRelease" );
    }

    ZVR_RECOVERY RecoverTransition( const veapi::zvr::TransitionLifecycleRequest&,
                                    veapi::zvr::TransitionLifecycleReply&,
                                    WorkspaceError& aOut ) override
    {
        return recovered( "RecoverTransition", aOut );
    }

    ZVR_RECOVERY RecoverRelease( const veapi::zvr::ReleaseRevisionRequest&, const std::string&,
                                 veapi::zvr::ReleaseRevisionReply&, WorkspaceError& aOut ) override
    {
        return recovered( "RecoverRelease", aOut );
    }

    ZVR_RECOVERY RecoverBaseline( const veapi::zvr::CreateBaselineRequest&,
                                  veapi::zvr::CreateBaselineReply&, WorkspaceError& aOut ) override
    {
        return recovered( "RecoverBaseline", aOut );
    }

protected:
    WorkspaceError called( const std::string& aName )
    {
        calls.push_back( aName );
        return answer;
    }

    ZVR_RECOVERY recovered( const std::string& aName, WorkspaceError& aOut )
    {
        calls.push_back( aName );
        aOut = answer;
        return ZVR_RECOVERY_UNDECIDED;
    }
};

} // namespace zvr_git_test
