// Library copies: opening a copy (filling an absent or empty folder first),
// the clone behind every fill, the copy's lock for a change, and its moves
// between the library's branch and pinned snapshots.

#include "plugins/zvr/git/libraries/zvr_library_copy.h"

#include <system_error>

#include <git2.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_transport.h"
#include "plugins/zvr/git/libraries/zvr_library_bytes.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_request_context.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

namespace
{

wxString branchOf( git_repository* aRepo )
{
    return VEGIT_COMMON( aRepo, wxEmptyString ).GetCurrentBranchName();
}


// An empty folder counts as no copy, and so does one that cannot be
// listed: the fill then finds out what is wrong with it.
bool isEmptyFolder( const fs::path& aFolder )
{
    std::error_code ec;
    return fs::directory_iterator( aFolder, ec ) == fs::directory_iterator() || ec;
}

} // namespace


std::string COPY::trackingRef() const
{
    return std::string( "refs/remotes/" ) + COPY::REMOTE + "/" + branch;
}


std::optional<std::string> COPY::trackingTip() const
{
    return GetGitBackend()->ReadReference( repository.get(), trackingRef() );
}


std::optional<std::string> COPY::headId() const
{
    return GetGitBackend()->ReadReference( repository.get(), "HEAD" );
}


bool COPY::isPinned() const
{
    return VEGIT_COMMON( repository.get(), wxEmptyString ).IsHeadDetached();
}


WorkspaceError COPY::lockForChange()
{
    lock = VEGIT::RepoActionLock( repository.get(), "ostrel-action" );

    // The caller holds the workspace's repository mutex, so the wait is
    // bounded: a holder stuck in another process must not stall every
    // request of this one.
    if( WorkspaceError locked = ZvrAcquireActionLock( lock.get() );
        locked.code() != veapi::workspace::OK )
    {
        return locked;
    }

    if( !isPinned() && std::string( branchOf( repository.get() ).utf8_str() ) != branch )
        return ZvrError( veapi::workspace::CONFLICT,
                         "The copy is switched away from its branch " + branch );

    return keepCommittedBytes();
}


WorkspaceError notCopyOfSource( const std::string& aLocalRoot )
{
    return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                     aLocalRoot
                             + " is not empty and is not a copy of this library repository, so "
                               "it is left alone" );
}


bool isKnownCommit( git_repository* aRepo, const std::string& aId )
{
    if( aId.empty() )
        return false;

    const std::optional<VEGIT_COMMIT_RECORD> commit = GetGitBackend()->ReadCommit( aRepo, aId );
    return commit && commit->id == aId;
}


WorkspaceError moveCopyTo( git_repository* aRepo, const std::string& aCommitId,
                           const std::string& aBranch )
{
    const int rc = GetGitBackend()->CheckoutCommit( aRepo, aCommitId, aBranch );

    if( rc == 0 )
        return ZvrOk();

    if( rc == GIT_ECONFLICT || rc == GIT_EMERGECONFLICT )
        return ZvrError( veapi::workspace::CONFLICT,
                         "Files in the copy would be overwritten: " + ZvrGitErrorText() );

    return gitFailure( "cannot move the copy to the snapshot" );
}


WorkspaceError cloneStaged( ZVR_GIT_REMOTE& aRemote, const std::string& aCloneUrl,
                            const std::string& aCanonical, bool aBare, const std::string& aPin,
                            const fs::path& aFolder )
{
    // libgit2 would keep a password of the address in the new repository's
    // configuration and reflog; the remote's sign-in carries it instead.
    const wxString url = VEGIT::WithoutPassword( wxString::FromUTF8( aCloneUrl ) );
    const wxString folder = wxString::FromUTF8( aFolder.string() );
    VEGIT::OWNED_HANDLE<git_repository> repo;

    const WorkspaceError cloned =
            aRemote.Transfer( nullptr, "", [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                git_repository* made = nullptr;
                const int rc = aTransport.Clone( url, folder, &made, aBare, ZvrSetByteExactConfig );
                repo.reset( made );
                return rc;
            } );

    if( cloned.code() != veapi::workspace::OK )
        return cloned;

    const std::string branch( branchOf( repo.get() ).utf8_str() );

    if( branch.empty() )
        return ZvrError( veapi::workspace::NOT_FOUND,
                         aCanonical + " has no branch to share libraries on" );

    if( !writeConfig( repo.get(), "ostrel.zvrlibrary", aCanonical )
        || !writeConfig( repo.get(), "ostrel.zvrlibrarybranch", branch ) )
    {
        return gitFailure( "cannot mark the copy" );
    }

    if( !aPin.empty() )
    {
        if( !isKnownCommit( repo.get(), aPin ) )
            return ZvrError( veapi::workspace::NO_SUCH_REVISION,
                             aPin + " is not a snapshot of this source" );

        if( GetGitBackend()->CheckoutCommit( repo.get(), aPin, "" ) != 0 )
            return gitFailure( "cannot move the copy to the snapshot" );
    }

    // Both books in one fetch: one connection instead of two.
    ZVR_LIBRARY_BOOKS books( repo.get(), &aRemote, COPY::REMOTE );
    return ZVR_GIT_RELEASES::Fetch( { &books.releases, &books.states } );
}


std::string ZVR_GIT_SHARED_LIBRARIES::locator() const
{
    return m_server.SessionHello().workspace().locator();
}


ZVR_LIBRARY_FILL ZVR_GIT_SHARED_LIBRARIES::copyFill( const std::string& aPin ) const
{
    return [remote = m_remote, url = locator(), aPin]( const fs::path& aFolder ) {
        return cloneStaged( *remote, url, CanonicalSourceUrl( url ), false, aPin, aFolder );
    };
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::fillAway( const fs::path& aFolder, ZVR_LIBRARY_FILL aFill )
{
    // The clone waits on the network. Fills of one folder take turns through
    // its lock file; those of this process with the fetches, too, so that a
    // second fill finds the first one's folder instead of answering BUSY.
    ZVR_REPO_HOLD::AWAY   away;
    const std::lock_guard turn( m_fetchTurn );
    return ZvrFillLibraryCopy( aFolder, std::move( aFill ) );
}


ZVR_LIBRARY_FILL ZVR_GIT_SHARED_LIBRARIES::cacheFill() const
{
    return [remote = m_remote, url = locator()]( const fs::path& aFolder ) {
        return cloneStaged( *remote, url, CanonicalSourceUrl( url ), true, "", aFolder );
    };
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::openCopy( const std::string& aLocalRoot, bool aCreate,
                                                   COPY& aCopy, const std::string& aPin )
{
    if( locator().empty() )
        return notLibrarySource();

    // A NUL would cut the path short on its way to the file system, and a
    // fill would then make a copy in another folder than the one named.
    if( aLocalRoot.empty() || aLocalRoot.find( '\0' ) != std::string::npos
        || ZvrValidUtf8( aLocalRoot ).empty() || !ZvrNativePath( aLocalRoot ).is_absolute() )
    {
        return ZvrError( veapi::workspace::INVALID_ARGUMENT, "The copy needs an absolute folder" );
    }

    aCopy.root = ZvrNativePath( aLocalRoot );

    std::error_code       ec;
    const fs::file_status status = fs::status( aCopy.root, ec );
    const bool            present = !ec && fs::exists( status )
                         && !( fs::is_directory( status ) && isEmptyFolder( aCopy.root ) );

    if( present && !IsCopyOfSource( aLocalRoot ) )
        return notCopyOfSource( aLocalRoot );

    if( !present )
    {
        if( !aCreate )
            return ZvrError( veapi::workspace::NOT_FOUND, aLocalRoot + " holds no copy yet" );

        lendLocatorCredentials();

        if( WorkspaceError filled = fillAway( aCopy.root, copyFill( aPin ) );
            filled.code() != veapi::workspace::OK )
        {
            return filled;
        }

        aCopy.created = true;
    }

    aCopy.lock.reset();
    aCopy.repository.reset( GetGitBackend()->OpenRepositoryAt( aCopy.root.string() ) );

    if( !aCopy.repository )
        return gitFailure( "cannot open " + aLocalRoot );

    aCopy.branch = readConfig( aCopy.repository.get(), "ostrel.zvrlibrarybranch" );

    if( aCopy.branch.empty() )
        return notCopyOfSource( aLocalRoot );

    return ZvrOk();
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::openCopyForChange( const std::string& aLocalRoot,
                                                            const std::string& aPin, COPY& aCopy )
{
    if( WorkspaceError opened = openCopy( aLocalRoot, true, aCopy, aPin );
        opened.code() != veapi::workspace::OK )
        return opened;

    if( WorkspaceError fetched = fetchLibrary( aCopy ); fetched.code() != veapi::workspace::OK )
        return fetched;

    ZvrReportProgress( 0, 0, "index" );
    return aCopy.lockForChange();
}
