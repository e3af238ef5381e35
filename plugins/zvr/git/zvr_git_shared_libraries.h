#pragma once
// The service of team libraries: the one object through which the workspace
// backend and the lifecycle store reach team-library members. It knows the
// identity of a library source (its canonical URL and whether a folder is a
// copy of it) and holds the hooks that do the work on members; the backend
// installs hook 0, Register the others. A hook that is not installed, and
// every hook in a design session (whose Hello names no locator), answers
// code 2 "This session is not a library source".
//
// The hooks take no lock of their own: their callers hold the workspace's
// repository mutex (the backend's handler wrapper, the lifecycle store's
// access).

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/zvr/git/zvr_git_helpers.h"
#include "plugins/zvr/git/zvr_git_releases.h"
#include "veapi/lifecycle.pb.h"
#include "veapi/workspace.pb.h"
#include "veapi/workspace_requests.pb.h"

struct git_repository;
class ZVR_BACKEND_SERVER;
class ZVR_GIT_REMOTE;
class ZVR_LIFECYCLE_STORE;

// The trailer a check-in that upgraded the library's file format ends with.
extern const std::string ZVR_FORMAT_UPGRADE_TRAILER;

// The prefix of the trailer lines that name the members a check-in
// reformatted.
extern const std::string ZVR_REFORMATTED_TRAILER_PREFIX;

// The advice that goes with refusals of a library file's format.
extern const std::string ZVR_FORMAT_ADVICE;

class ZVR_GIT_SHARED_LIBRARIES
{
public:
    using WorkspaceError = veapi::workspace::WorkspaceError;

    // Keeps the four; does no input or output. Every hook starts empty.
    ZVR_GIT_SHARED_LIBRARIES( ZVR_BACKEND_SERVER& aServer, ZVR_GIT_REMOTE* aRemote,
                              std::mutex* aRepoMutex, std::filesystem::path aCacheFolder );
    ZVR_GIT_SHARED_LIBRARIES( const ZVR_GIT_SHARED_LIBRARIES& ) = delete;
    ZVR_GIT_SHARED_LIBRARIES& operator=( const ZVR_GIT_SHARED_LIBRARIES& ) = delete;

    // Hook 0, installed by the workspace backend: whether the workspace holds
    // the claim of an item. It has no forwarder; it is handed on as it is.
    std::function<bool( const std::string& )> isClaimed;

    // Installs the member hooks and registers the team-library requests;
    // called once, as the backend's last registration, so that these stand
    // over any earlier registration of the same request types.
    void Register();

    // The forwarders of hooks 1 to 7: code 2 "This session is not a library
    // source" when the hook is not installed or the session is a design
    // session; otherwise the hook's answer.

    // The member's text at the revision (which the hook may complete); none,
    // with `aError` set, on failure.
    std::optional<std::string> MemberContent( const std::string& aItemId, std::string& aRevisionId,
                                              WorkspaceError& aError );

    // Releases the member as edited in the request's local file.
    WorkspaceError ReleaseMember( const ZVR_LIFECYCLE_STORE&                aStore,
                                  const veapi::zvr::ReleaseRevisionRequest& aRequest,
                                  veapi::zvr::ReleaseRevisionReply&         aReply );

    // The releases of each member, in rising number, each with its state id.
    WorkspaceError MemberReleases( const std::set<std::string>&                         aItemIds,
                                   std::map<std::string, std::vector<ZVR_GIT_RELEASE>>& aOut );

    // The member's item information and the path of its file in the copy.
    WorkspaceError MemberInfo( const std::string& aItemId, veapi::workspace::ItemInfo& aInfo,
                               std::string& aLocalPath );

    // The member's revisions.
    WorkspaceError MemberRevisions( const std::string&                       aItemId,
                                    std::vector<veapi::workspace::Revision>& aRevisions );

    // The state moves offered for a member release.
    WorkspaceError MemberTransitions( const veapi::zvr::GetAvailableTransitionsRequest& aRequest,
                                      veapi::zvr::GetAvailableTransitionsReply&         aReply );

    // Moves a member release to another state.
    WorkspaceError TransitionMember( const veapi::zvr::TransitionLifecycleRequest& aRequest,
                                     veapi::zvr::TransitionLifecycleReply&         aReply );

    // The URL without user information and trailing "/" or "\", and without
    // a trailing ".git" for web, SSH and "git://" URLs; two spellings of one
    // library repository give one text.
    static std::string CanonicalSourceUrl( const std::string& aUrl );

    // The item id names a member: a library path, "#" and a member name.
    static bool IsMemberId( const std::string& aItemId );

    // The bound session names a library source, a repository with a working
    // tree opens at exactly this folder, and its "ostrel.zvrlibrary" is the
    // canonical form of the session's locator. False on every failure.
    bool IsCopyOfSource( const std::string& aFolder ) const;

    // A tip of the team library that the session's copy does not hold yet,
    // for the poll thread: `aTip` is emptied, then, when the session's local
    // root is a copy of its library source following a branch (HEAD not
    // detached), the remote's tip of "ostrel.zvrlibrarybranch" is read
    // without the repository mutex and kept when it differs from HEAD and
    // HEAD does not descend from it (looked at under the mutex). Code 1 when
    // there is nothing to look at; otherwise the transfer's answer, also
    // when the remote lacks the branch (then no tip).
    veapi::workspace::WorkspaceError UnheldTip( std::string& aTip );

    // The local changes of a library copy.
    veapi::workspace::WorkspaceError
    ListLocalChanges( const veapi::zvr::ListLocalChangesRequest& aRequest,
                      veapi::zvr::ListLocalChangesReply&         aReply );

    // The author of team-library commits and tags in that repository (a
    // library copy): its git author configuration, the session's author and
    // the signed-in user name.
    ZVR_AUTHOR sessionAuthor( git_repository* aRepo ) const;

private:
    // Code 2 "This session is not a library source".
    static WorkspaceError notLibrarySource();

    // The hook may run: it is installed and the session names a locator.
    template<typename HOOK>
    bool mayRun( const HOOK& aHook ) const;

    ZVR_BACKEND_SERVER&   m_server;
    ZVR_GIT_REMOTE*       m_remote;
    std::mutex*           m_repoMutex;
    std::filesystem::path m_cacheFolder;

    // Hooks 1 to 7, installed by Register.
    std::function<std::optional<std::string>( const std::string&, std::string&, WorkspaceError& )>
            m_memberContent;
    std::function<WorkspaceError( const ZVR_LIFECYCLE_STORE&,
                                  const veapi::zvr::ReleaseRevisionRequest&,
                                  veapi::zvr::ReleaseRevisionReply& )>
            m_releaseMember;
    std::function<WorkspaceError( const std::set<std::string>&,
                                  std::map<std::string, std::vector<ZVR_GIT_RELEASE>>& )>
            m_memberReleases;
    std::function<WorkspaceError( const std::string&, veapi::workspace::ItemInfo&, std::string& )>
            m_memberInfo;
    std::function<WorkspaceError( const std::string&, std::vector<veapi::workspace::Revision>& )>
            m_memberRevisions;
    std::function<WorkspaceError( const veapi::zvr::GetAvailableTransitionsRequest&,
                                  veapi::zvr::GetAvailableTransitionsReply& )>
            m_memberTransitions;
    std::function<WorkspaceError( const veapi::zvr::TransitionLifecycleRequest&,
                                  veapi::zvr::TransitionLifecycleReply& )>
            m_transitionMember;
};


// Code 19 with the text, ": " and git's last error text ("git error" when
// there is none): the team-library form of a git failure. Call it on the
// thread of the failed call, before any other git call.
veapi::workspace::WorkspaceError gitFailure( const std::string& aText );

// The string at the key in the repository's configuration (all levels, the
// most specific winning); "" when it is missing or cannot be read.
std::string readConfig( git_repository* aRepo, const std::string& aKey );

// Writes the string at the repository's own level; false when it cannot.
bool writeConfig( git_repository* aRepo, const std::string& aKey, const std::string& aValue );
