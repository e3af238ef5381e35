/*
 * Answers questions about one git working tree: its remote, its HEAD commit, its local changes,
 * the history of paths and the contents stored in commits. Open comes first; it takes the
 * repository handle and builds on it the VEGIT_COMMON object that the status and remote queries
 * use. LocalChanges has the longest path: statusParts splits a folder into names, statusOf queries
 * them on several threads with the handles from statusCommons, and changeOf turns the status bits
 * into entries. Callers pass and receive paths as UTF-8 relative to the working folder, and they
 * are converted to wxString only for the git layer.
 */
#include "plugins/zvr/git/zvr_git_repo.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <git2.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/git_status_handler.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/project_git_utils.h"
#include "plugins/zvr/git/zvr_paths.h"
#include "plugins/zvr/server/zvr_types.h"

namespace
{

// Enough to keep a status query from waiting on one file at a time, few
// enough to leave the machine to the client.
constexpr size_t MAX_STATUS_THREADS = 8;

std::string utf8( const wxString& aText )
{
    return std::string( aText.utf8_str() );
}


// The length is passed along, so the text needs no terminating NUL. wxWidgets answers invalid
// UTF-8 with an empty string.
wxString fromUtf8( const std::string& aText )
{
    return wxString::FromUTF8( aText.data(), aText.size() );
}


// The status of one file as a change against HEAD; none when the file is
// in neither HEAD nor the working tree.
std::optional<ZVR_STATUS_ENTRY> changeOf( std::string aPath, unsigned aBits )
{
    const bool newInWorkTree = aBits & GIT_STATUS_WT_NEW;
    const bool deletedFromIndex = aBits & GIT_STATUS_INDEX_DELETED;
    // A file with both INDEX_DELETED and WT_NEW was taken out of the index but still lies on disk:
    // it counts as tracked, in HEAD and present, and so comes out as modified. WT_NEW alone is an
    // untracked file, which comes out as added with tracked false.
    const bool tracked = !( newInWorkTree && !deletedFromIndex );
    const bool inHead = tracked && !( aBits & GIT_STATUS_INDEX_NEW );
    const bool present =
            !( aBits & GIT_STATUS_WT_DELETED ) && !( deletedFromIndex && !newInWorkTree );

    // INDEX_NEW together with WT_DELETED ends here: the file was staged, is not in HEAD and is
    // gone from the disk again.
    if( !inHead && !present )
        return std::nullopt;

    const ZVR_CHANGE change = !inHead   ? ZVR_CHANGE_ADDED
                              : present ? ZVR_CHANGE_MODIFIED
                                        : ZVR_CHANGE_DELETED;
    return ZVR_STATUS_ENTRY{ std::move( aPath ), change, tracked };
}

} // namespace


ZVR_GIT_REPO::ZVR_GIT_REPO() = default;
ZVR_GIT_REPO::~ZVR_GIT_REPO() = default;


bool ZVR_GIT_REPO::Open( const std::filesystem::path& aPath )
{
    git_repository* raw = GetGitBackend()->GetRepositoryForFile( aPath.c_str(), nullptr, nullptr );

    // The common object was built on the raw pointer of the old repository, so it must go before
    // that repository is released.
    m_common.reset();
    m_repository.reset( raw );

    // libgit2 returns null here for a bare repository. Open then fails as it does when no
    // repository is found, and both members stay empty, which is how the other methods recognise a
    // closed object.
    const char* workdir = raw ? git_repository_workdir( raw ) : nullptr;

    if( !workdir )
    {
        m_repository.reset();
        return false;
    }

    m_common = std::make_unique<VEGIT_COMMON>( raw, wxString() );
    m_workingFolder = std::filesystem::path( workdir );
    return true;
}


std::string ZVR_GIT_REPO::RemoteName() const
{
    return m_common ? utf8( m_common->GetRemoteNameOrDefault() ) : std::string( "origin" );
}


// Empty when no repository is open, when no remote has the name, or when the remote has no URL.
std::string ZVR_GIT_REPO::RemoteUrl() const
{
    if( !m_repository )
        return {};

    git_remote* raw = nullptr;

    if( git_remote_lookup( &raw, m_repository.get(), RemoteName().c_str() ) < 0 )
        return {};

    VEGIT::OWNED_HANDLE<git_remote> remote( raw );
    const char*                     url = git_remote_url( remote.get() );
    // The text belongs to the remote object, so it is copied before the handle frees that object
    // on return.
    return url ? std::string( url ) : std::string();
}


bool ZVR_GIT_REPO::HasRemote() const
{
    if( !m_common )
        return false;

    // The name can be a default that no configured remote carries, so it counts only when it is
    // found in the list of remotes.
    const wxString name = m_common->GetRemoteNameOrDefault();
    const auto     remotes = m_common->GetRemotes();

    return std::any_of( remotes.begin(), remotes.end(),
                        [&]( const auto& aRemote ) { return aRemote.first == name; } );
}


std::string ZVR_GIT_REPO::HeadCommitId() const
{
    return m_common ? utf8( m_common->GetHeadCommitId() ) : std::string();
}


// No value means that the status could not be read; an empty vector means that it was read and
// nothing changed. Callers must keep the two apart.
std::optional<std::vector<ZVR_STATUS_ENTRY>>
ZVR_GIT_REPO::LocalChanges( const std::string& aFolder ) const
{
    if( !m_common )
        return std::nullopt;

    const std::optional<std::map<wxString, FileStatus>> status = statusOf( aFolder );

    if( !status )
        return std::nullopt;

    // The status keys begin with the project directory, which is cut off to get the relative path.
    // The length counts wxString characters, so the cut is made on the wxString key, before the
    // conversion to UTF-8 bytes.
    const size_t      projectLength = m_common->GetProjectDir().length();
    // The slash keeps neighbours apart: for the folder "lib" the prefix is "lib/", which "lib/a"
    // passes and "library/a" does not.
    const std::string prefix = aFolder.empty() ? std::string() : aFolder + "/";
    const wxString    widePrefix = fromUtf8( prefix );

    std::vector<ZVR_STATUS_ENTRY> entries;

    for( const auto& [key, file] : *status )
    {
        if( file.gitStatus == 0 || ( file.gitStatus & GIT_STATUS_IGNORED ) )
            continue;

        const wxString widePath = key.Mid( projectLength );
        std::string    path = utf8( widePath );

        // git may report a path outside the literal folder; it is not ours.
        if( !prefix.empty() && path.compare( 0, prefix.size(), prefix ) != 0 )
            continue;

        if( VEGIT::PROJECT_GIT_UTILS::IsHiddenTransient( widePath, widePrefix, file.gitStatus,
                                                         file.isFolderOrGitlink ) )
            continue;

        if( auto entry = changeOf( std::move( path ), file.gitStatus ) )
            entries.push_back( std::move( *entry ) );
    }

    // Unsigned bytes, so that a path sorts before every longer path it begins.
    std::sort( entries.begin(), entries.end(),
               []( const ZVR_STATUS_ENTRY& a, const ZVR_STATUS_ENTRY& b ) {
                   // Where char is signed, a plain comparison would put the byte 0xC3 (-61) before
                   // "a" (97); as unsigned it is 195 and comes after.
                   return std::lexicographical_compare(
                           a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                           []( char x, char y ) {
                               return static_cast<unsigned char>( x )
                                      < static_cast<unsigned char>( y );
                           } );
               } );
    return entries;
}


// Collects the names directly below the folder from the index, HEAD and the disk, since a changed
// file may be known to only one of them. The set drops duplicates, so no two threads query the
// same name. Without a readable index there is no value, and statusOf falls back to a single
// query.
std::optional<std::vector<std::string>>
ZVR_GIT_REPO::statusParts( const std::string& aFolder ) const
{
    const std::optional<std::vector<std::string>> indexed = IndexedPaths();

    if( !indexed )
        return std::nullopt;

    const std::string     prefix = aFolder.empty() ? std::string() : aFolder + "/";
    std::set<std::string> parts;
    auto                  addFirstPart = [&]( const std::string& aPath ) {
        // With the prefix "lib/", "lib/a/b.txt" gives "a": the next slash is at 5, and 5 - 4
        // leaves one character. "lib/b.txt" has no further slash; the count is then huge and
        // substr stops at the end of the text, giving "b.txt".
        if( aPath.size() > prefix.size() && aPath.compare( 0, prefix.size(), prefix ) == 0 )
            parts.insert( aPath.substr( prefix.size(),
                                                         aPath.find( '/', prefix.size() ) - prefix.size() ) );
    };

    for( const std::string& path : *indexed )
        addFirstPart( path );

    // Files removed from the index may still be in HEAD alone.
    const std::string head = HeadCommitId();

    if( !head.empty() )
    {
        // The name of a subfolder is enough here, so its tree is skipped and not read.
        GetGitBackend()->WalkTree( m_repository.get(), head, aFolder,
                                   [&]( const VEGIT_TREE_ENTRY& aEntry ) {
                                       addFirstPart( aEntry.path );
                                       return aEntry.isTree ? VEGIT_WALK_SKIP : VEGIT_WALK_CONTINUE;
                                   } );
    }

    std::error_code ec;

    // With the error code, a folder that is missing on disk gives an empty loop instead of an
    // exception; its names still come from the index and HEAD.
    for( const auto& entry : std::filesystem::directory_iterator( m_workingFolder / aFolder, ec ) )
    {
        const std::string name = entry.path().filename().string();

        if( name != ".git" )
            parts.insert( name );
    }

    return std::vector<std::string>( parts.begin(), parts.end() );
}


// Gives up to aCount common objects, one per thread, with the main one first. Further handles are
// opened on first need and kept for later calls: with one kept and aCount 4, two more are opened.
std::vector<VEGIT_COMMON*> ZVR_GIT_REPO::statusCommons( size_t aCount ) const
{
    std::vector<VEGIT_COMMON*> commons = { m_common.get() };

    for( size_t i = 0; commons.size() < aCount; ++i )
    {
        if( i == m_statusHandles.size() )
        {
            git_repository* raw = GetGitBackend()->GetRepositoryForFile( m_workingFolder.c_str(),
                                                                         nullptr, nullptr );

            // Fewer handles than asked for are no error: statusOf starts only as many workers as
            // it gets here.
            if( !raw )
                break;

            STATUS_HANDLE& added = m_statusHandles.emplace_back();
            added.repository.reset( raw );
            added.common = std::make_unique<VEGIT_COMMON>( raw, wxString() );
        }

        // The common object lives on the heap, so this pointer stays valid when m_statusHandles
        // grows in a later round.
        commons.push_back( m_statusHandles[i].common.get() );
    }

    return commons;
}


std::optional<std::map<wxString, FileStatus>>
ZVR_GIT_REPO::statusOf( const std::string& aFolder ) const
{
    // libgit2 looks at the files of a tree one after another; the names
    // directly in the folder are looked at on several threads instead, each
    // with a repository handle of its own, so that a large tree takes the
    // time its largest parts take rather than the sum of all of them.
    const std::optional<std::vector<std::string>> parts = statusParts( aFolder );
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. Five
    // names on a 16-thread machine give 5 threads; a missing list gives 0 and leads to the single
    // query below.
    const size_t                                  threads =
            std::min<size_t>( { parts ? parts->size() : 0, MAX_STATUS_THREADS,
                                std::max( 1u, std::thread::hardware_concurrency() ) } );

    if( parts && threads > 1 )
    {
        const std::vector<VEGIT_COMMON*>            commons = statusCommons( threads );
        std::vector<std::map<wxString, FileStatus>> found( commons.size() );
        std::atomic<size_t>                         next{ 0 };
        std::atomic<bool>                           failed{ false };
        auto                                        work = [&]( size_t aWorker ) {
            GIT_STATUS_HANDLER handler( commons[aWorker] );

            // fetch_add hands each index to exactly one worker, so a worker that gets small parts
            // simply takes more of them. After a failure no worker takes another part.
            for( size_t i; !failed.load() && ( i = next.fetch_add( 1 ) ) < parts->size(); )
            {
                const std::string part =
                        aFolder.empty() ? ( *parts )[i] : aFolder + "/" + ( *parts )[i];
                bool listed = false;
                auto status =
                        GetGitBackend()->GetFileStatus( &handler, fromUtf8( part ), true, &listed );

                if( !listed )
                    failed.store( true );

                // Each worker writes only to its own map, so no lock is needed.
                found[aWorker].merge( status );
            }
        };

        std::vector<std::thread> workers;

        for( size_t w = 1; w < commons.size(); ++w )
            workers.emplace_back( work, w );

        // The calling thread is worker 0, which is why the threads start at 1. If only the main
        // handle is available, it does all parts alone.
        work( 0 );

        // The workers use this block's locals by reference, so all of them must end before the
        // results are read or the block is left.
        for( std::thread& worker : workers )
            worker.join();

        // After a failure the partial results are dropped and the whole folder is queried once
        // more below, so a caller does not get an incomplete list.
        if( !failed.load() )
        {
            for( size_t w = 1; w < found.size(); ++w )
                found[0].merge( found[w] );

            return std::move( found[0] );
        }
    }

    // One query on this thread; a failure leaves its text as this thread's
    // last git error.
    GIT_STATUS_HANDLER handler( m_common.get() );
    bool               listed = false;
    auto status = GetGitBackend()->GetFileStatus( &handler, fromUtf8( aFolder ), true, &listed );

    if( !listed )
        return std::nullopt;

    return status;
}


std::map<std::string, VEGIT_PATH_COMMIT>
ZVR_GIT_REPO::LastChanges( const std::vector<std::string>& aPaths,
                           const std::function<bool()>&    aCancel ) const
{
    std::vector<std::string> safe;
    safe.reserve( aPaths.size() );

    for( const std::string& path : aPaths )
    {
        // Unsafe paths are left out of the query without an error, so a caller finds no entry for
        // them in the result.
        if( ZvrIsSafeRelativePath( path ) )
            safe.push_back( path );
    }

    return GetGitBackend()->LastChanges( m_repository.get(), safe, aCancel );
}


std::optional<VEGIT_PATH_COMMIT>
ZVR_GIT_REPO::LastChange( const std::string& aPath, const std::function<bool()>& aCancel ) const
{
    // An empty path is let through although the check is for non-empty ones; PathHistory does the
    // same.
    if( !aPath.empty() && !ZvrIsSafeRelativePath( aPath ) )
        return std::nullopt;

    auto found = GetGitBackend()->LastChanges( m_repository.get(), { aPath }, aCancel );

    if( found.empty() )
        return std::nullopt;

    return found.begin()->second;
}


std::vector<VEGIT_PATH_COMMIT>
ZVR_GIT_REPO::PathHistory( const std::string& aPath, const std::function<bool()>& aCancel ) const
{
    if( !aPath.empty() && !ZvrIsSafeRelativePath( aPath ) )
        return {};

    return GetGitBackend()->PathHistory( m_repository.get(), aPath, aCancel );
}


std::string ZVR_GIT_REPO::FilterName( const std::string& aPath ) const
{
    const std::optional<wxString> filter =
            VEGIT::PROJECT_GIT_UTILS::FilterDriver( m_repository.get(), fromUtf8( aPath ) );
    // A failed lookup gives a word instead of an empty name, so that it stays distinct from an
    // empty driver name.
    return filter ? utf8( *filter ) : std::string( "unreadable" );
}


std::optional<std::vector<std::string>> ZVR_GIT_REPO::IndexedPaths() const
{
    return GetGitBackend()->IndexedPaths( m_repository.get() );
}


// Looks at the index alone. A file removed from the index but still in HEAD is not tracked here,
// although changeOf marks its change as tracked.
bool ZVR_GIT_REPO::IsTracked( const std::string& aPath ) const
{
    if( !ZvrIsSafeRelativePath( aPath ) || !m_repository )
        return false;

    const auto places = GetGitBackend()->LocatePaths( m_repository.get(), { aPath } );
    return !places.empty() && places.front().inIndex;
}


std::optional<std::string> ZVR_GIT_REPO::BlobAt( const std::string& aCommitId,
                                                 const std::string& aPath ) const
{
    if( !ZvrIsSafeRelativePath( aPath ) )
        return std::nullopt;

    // The path is resolved in the commit's tree first, because the blob is read by its id; a
    // folder has no blob and gives no value.
    const auto entry = GetGitBackend()->TreeEntryAt( m_repository.get(), aCommitId, aPath );

    if( !entry || entry->isTree )
        return std::nullopt;

    return GetGitBackend()->ReadBlob( m_repository.get(), entry->id );
}


std::vector<ZVR_ITEM_PLACE>
ZVR_GIT_REPO::LocatePaths( const std::vector<std::string>& aPaths ) const
{
    // The answer runs parallel to aPaths, one place for each path in the same order. Unsafe paths,
    // and paths the backend gave no answer for, keep this starting value.
    std::vector<ZVR_ITEM_PLACE> places( aPaths.size(), ZVR_ITEM_NOWHERE );
    const auto                  found = GetGitBackend()->LocatePaths( m_repository.get(), aPaths );

    for( size_t i = 0; i < places.size() && i < found.size(); ++i )
    {
        if( !ZvrIsSafeRelativePath( aPaths[i] ) )
            continue;

        // HEAD wins over the index: a file in both is committed, and only a file that is staged
        // but not in HEAD is in the index.
        places[i] = found[i].inHead    ? ZVR_ITEM_COMMITTED
                    : found[i].inIndex ? ZVR_ITEM_IN_INDEX
                                       : ZVR_ITEM_NOWHERE;
    }

    return places;
}


// True also when no repository is open or the query fails, so an unknown state is not reported as
// unchanged.
bool ZVR_GIT_REPO::HasChanges( const std::string& aPath ) const
{
    if( !m_common )
        return true;

    GIT_STATUS_HANDLER handler( m_common.get() );
    bool               listed = false;
    const auto         status =
            GetGitBackend()->GetFileStatus( &handler, fromUtf8( aPath ), true, &listed );
    return !listed || !status.empty();
}


// Only builds the refusal; whether the item has a filter is for the caller to find out beforehand.
veapi::workspace::WorkspaceError ZvrFilterRefusal( const std::string& aItemId,
                                                   const std::string& aFilter )
{
    return ZvrError( veapi::workspace::NOT_SUPPORTED,
                     aItemId + " uses the git filter \"" + aFilter
                             + "\", which Ostrel cannot run. Check it in with git directly." );
}
