// The library source of a library-source session: the library cache in the
// data folder, the opening of the source for reading (the session's copy or
// the cache), the fetch that brings either up to date, the library's tip,
// and the poll thread's look at a tip the session's copy does not hold.

#include <system_error>

#include <git2.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_transport.h"
#include "plugins/zvr/git/records/zvr_git_releases.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/libraries/zvr_library_copy.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "plugins/zvr/server/zvr_backend_server.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

namespace
{

constexpr size_t CACHE_NAME_DIGITS = 16;

} // namespace


void ZVR_GIT_SHARED_LIBRARIES::lendLocatorCredentials()
{
    const wxString          url = wxString::FromUTF8( locator() );
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( url );

    if( parsed.password.IsEmpty() || m_locatorCredentialsLent.exchange( true ) )
        return;

    // A client that signed in has the say, also one who signs in while this
    // runs; so does a sign-in refused once, which must not be offered again
    // behind the client's back.
    google::protobuf::Map<std::string, std::string> fields;
    fields["username"] = std::string( parsed.user.utf8_str() );
    fields["password"] = std::string( parsed.password.utf8_str() );
    m_remote->LendCredentials( fields );
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::openLibraryCache( COPY& aCopy )
{
    const std::string source = locator();

    if( source.empty() )
        return notLibrarySource();

    if( !m_cacheFolder.is_absolute() )
        return ZvrError( veapi::workspace::INTERNAL_ERROR,
                         "There is no folder to keep the library cache in" );

    const std::string canonical = CanonicalSourceUrl( source );
    const std::string name = GetGitBackend()->BlobId( canonical ).substr( 0, CACHE_NAME_DIGITS );

    if( name.empty() )
        return gitFailure( "cannot name the library cache" );

    aCopy.root = m_cacheFolder / name;

    std::error_code ec;

    if( !fs::exists( fs::status( aCopy.root, ec ) ) || ec )
    {
        lendLocatorCredentials();
        const WorkspaceError filled = fillAway( aCopy.root, cacheFill() );

        // Another process that filled the same cache first wins the rename;
        // its cache serves as well as this one would have.
        if( filled.code() == veapi::workspace::OK )
            aCopy.created = true;
        else if( filled.code() != veapi::workspace::CONFLICT || !fs::exists( aCopy.root, ec ) )
            return filled;
    }

    aCopy.lock.reset();
    aCopy.repository.reset( GetGitBackend()->OpenRepositoryAt( aCopy.root.string() ) );

    if( !aCopy.repository )
        return gitFailure( "cannot open the library cache" );

    aCopy.branch = readConfig( aCopy.repository.get(), "ostrel.zvrlibrarybranch" );

    if( aCopy.branch.empty()
        || readConfig( aCopy.repository.get(), "ostrel.zvrlibrary" ) != canonical )
    {
        return gitFailure( "the library cache belongs to another repository" );
    }

    return ZvrOk();
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::openLibrarySource( COPY& aCopy )
{
    const std::string root = m_server.SessionHello().workspace().local_root();

    if( IsCopyOfSource( root ) )
        return openCopy( root, false, aCopy, "" );

    return openLibraryCache( aCopy );
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::openMemberSource( const std::string& aItemId,
                                                           COPY&              aSource )
{
    std::string library;
    std::string member;

    if( WorkspaceError checked = checkRequestedMember( aItemId, library, member );
        checked.code() != veapi::workspace::OK )
        return checked;

    return openLibrarySource( aSource );
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::fetchLibrary( COPY& aCopy )
{
    if( aCopy.created )
        return ZvrOk();

    // Without a repository the transfer would run as a clone does, on no
    // remote at all.
    if( !aCopy.repository )
        return ZvrError( veapi::workspace::INTERNAL_ERROR, "The library copy is not open" );

    lendLocatorCredentials();

    const std::optional<std::string> before = aCopy.trackingTip();
    ZVR_LIBRARY_BOOKS                books( aCopy.repository.get(), m_remote, COPY::REMOTE );

    const std::vector<wxString> refspecs = {
        wxString::FromUTF8( std::string( "+refs/heads/*:refs/remotes/" ) + COPY::REMOTE + "/*" ),
        wxString::FromUTF8( books.releases.FetchRefspec() ),
        wxString::FromUTF8( books.states.FetchRefspec() ),
    };

    WorkspaceError fetched;

    {
        // The copy's handle is this operation's alone; two fetches of this
        // process take turns rather than meet on git's reference locks.
        ZVR_REPO_HOLD::AWAY   away;
        const std::lock_guard turn( m_fetchTurn );
        fetched = m_remote->Transfer( aCopy.repository.get(), COPY::REMOTE,
                                      [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                                          return aTransport.FetchRefspecs( refspecs, true, true );
                                      } );
    }

    if( fetched.code() == veapi::workspace::OK )
    {
        books.releases.Adopt();
        books.states.Adopt();
    }

    // A failed fetch may still have moved the tip before it failed.
    if( aCopy.trackingTip() != before )
        revisionCache.clear();

    return fetched;
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::libraryTip( const COPY& aCopy, std::string& aTip )
{
    const std::optional<std::string> tip = aCopy.trackingTip();

    if( !tip )
        return ZvrError( veapi::workspace::NOT_FOUND,
                         "The library repository has no branch " + aCopy.branch );

    aTip = *tip;
    return ZvrOk();
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::UnheldTip( std::string& aTip )
{
    aTip.clear();

    const std::string root = m_server.SessionHello().workspace().local_root();

    if( !IsCopyOfSource( root ) )
        return ZvrOk();

    // A handle of the poll's own: requests go on with theirs meanwhile.
    COPY copy;
    copy.repository.reset( GetGitBackend()->OpenRepositoryAt( root ) );

    // A pinned copy follows no branch, so no tip is news to it.
    if( !copy.repository || copy.isPinned() )
        return ZvrOk();

    lendLocatorCredentials();

    const wxString ref = wxString::FromUTF8(
            "refs/heads/" + readConfig( copy.repository.get(), "ostrel.zvrlibrarybranch" ) );
    std::string          remoteTip;
    const WorkspaceError read = m_remote->Transfer(
            copy.repository.get(), COPY::REMOTE, [&]( VEGIT::REMOTE_TRANSPORT& aTransport ) {
                const std::optional<wxString> id = aTransport.ReadRemoteRef( ref );

                if( !id || id->IsEmpty() )
                    return -1;

                remoteTip = std::string( id->utf8_str() );
                return 0;
            } );

    if( read.code() != veapi::workspace::OK || remoteTip.empty() )
        return read;

    ZVR_REPO_HOLD hold( *m_repoMutex );

    const std::optional<std::string> head = copy.headId();

    // A copy that holds the tip, or has built on it, needs nothing; one that
    // does not know the tip's commit yet lacks it.
    if( !head || *head == remoteTip
        || GetGitBackend()
                   ->IsDescendant( copy.repository.get(), *head, remoteTip )
                   .value_or( false ) )
    {
        return read;
    }

    aTip = remoteTip;
    return read;
}
