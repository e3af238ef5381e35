#pragma once
// The service of team libraries. In this form it knows the identity of a
// library source (its canonical URL and whether a folder is a copy of it)
// and serves none of the team-library requests yet: listing, copying,
// updating and checking in libraries come with the team libraries, and
// until then their requests answer as unsupported.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "veapi/workspace.pb.h"
#include "veapi/workspace_requests.pb.h"

class ZVR_BACKEND_SERVER;
class ZVR_GIT_REMOTE;

class ZVR_GIT_SHARED_LIBRARIES
{
public:
    // Keeps the four; does no input or output.
    ZVR_GIT_SHARED_LIBRARIES( ZVR_BACKEND_SERVER& aServer, ZVR_GIT_REMOTE* aRemote,
                              std::mutex* aRepoMutex, std::filesystem::path aCacheFolder );
    ZVR_GIT_SHARED_LIBRARIES( const ZVR_GIT_SHARED_LIBRARIES& ) = delete;
    ZVR_GIT_SHARED_LIBRARIES& operator=( const ZVR_GIT_SHARED_LIBRARIES& ) = delete;

    // Whether the workspace holds the claim of an item; installed by the
    // workspace backend, asked with the repository mutex held.
    std::function<bool( const std::string& )> isClaimed;

    // Registers the team-library requests that are served.
    void Register();

    // The URL without user information and trailing "/" or "\", and without
    // a trailing ".git" for web, SSH and "git://" URLs; two spellings of one
    // library repository give one text.
    static std::string CanonicalSourceUrl( const std::string& aUrl );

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

private:
    ZVR_BACKEND_SERVER&   m_server;
    ZVR_GIT_REMOTE*       m_remote;
    std::mutex*           m_repoMutex;
    std::filesystem::path m_cacheFolder;
};
