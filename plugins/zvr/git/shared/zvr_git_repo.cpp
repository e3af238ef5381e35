#include "plugins/zvr/git/shared/zvr_git_repo.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include <git2.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/git_status_handler.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/project_git_utils.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_index_tree.h"
#include "common/git/vegit_utf8.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_types.h"

namespace
{

// Enough to keep a status query from waiting on one file at a time, few
// enough to leave the machine to the client.
constexpr size_t MAX_STATUS_THREADS = 8;

// The status of one file as a change against HEAD; none when the file is
// in neither HEAD nor the working tree.
std::optional<ZVR_STATUS_ENTRY> changeOf( std::string aPath, unsigned aBits )
{
    const bool newInWorkTree = aBits & GIT_STATUS_WT_NEW;
    const bool deletedFromIndex = aBits & GIT_STATUS_INDEX_DELETED;
    const bool tracked = !( newInWorkTree && !deletedFromIndex );
    const bool inHead = tracked && !( aBits & GIT_STATUS_INDEX_NEW );
    const bool present =
            !( aBits & GIT_STATUS_WT_DELETED ) && !( deletedFromIndex && !newInWorkTree );

    if( !inHead && !present )
        return std::nullopt;

    const ZVR_CHANGE change = !inHead   ? ZVR_CHANGE_ADDED
                              : present ? ZVR_CHANGE_MODIFIED
                                        : ZVR_CHANGE_DELETED;
    return ZVR_STATUS_ENTRY{ std::move( aPath ), change, tracked };
}

bool isGitlink( const git_diff_delta* aDelta )
{
    return aDelta
           && ( aDelta->old_file.mode == GIT_FILEMODE_COMMIT
                || aDelta->new_file.mode == GIT_FILEMODE_COMMIT );
}

} // namespace


// One entry of a status list as the git layer's status query reads it.
std::optional<ZVR_GIT_REPO::RAW_STATUS> ZVR_GIT_REPO::rawStatus( const git_status_entry* aEntry )
{
    const git_diff_delta* delta =
            aEntry->head_to_index ? aEntry->head_to_index : aEntry->index_to_workdir;

    if( !delta || !delta->old_file.path )
        return std::nullopt;

    RAW_STATUS status{ delta->old_file.path, aEntry->status, false };

    // git names a folder it reports as a whole with a trailing "/".
    if( !status.path.empty() && status.path.back() == '/' )
    {
        status.path.pop_back();
        status.folder = true;
    }
    else
    {
        status.folder = isGitlink( aEntry->head_to_index ) || isGitlink( aEntry->index_to_workdir );
    }

    return status;
}


ZVR_GIT_REPO::ZVR_GIT_REPO() = default;
ZVR_GIT_REPO::~ZVR_GIT_REPO() = default;


bool ZVR_GIT_REPO::Open( const std::filesystem::path& aPath )
{
    git_repository* raw = GetGitBackend()->GetRepositoryForFile( aPath.c_str(), nullptr, nullptr );

    m_statusHandles.clear();
    m_statusIndex.reset();
    m_common.reset();
    m_folders.reset();
    m_foldersStamp.reset();
    m_lastChanges.Forget();
    m_lastChangesFile.clear();
    m_repository.reset( raw );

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
    return m_common ? VEGIT::ToUtf8( m_common->GetRemoteNameOrDefault() ) : std::string( "origin" );
}


std::string ZVR_GIT_REPO::RemoteUrl() const
{
    if( !m_repository )
        return {};

    VEGIT::OWNED_HANDLE<git_remote> remote;

    if( VEGIT::Fill( remote, git_remote_lookup, m_repository.get(), RemoteName().c_str() ) < 0 )
        return {};

    const char* url = git_remote_url( remote.get() );
    return url ? std::string( url ) : std::string();
}


bool ZVR_GIT_REPO::HasRemote() const
{
    if( !m_common )
        return false;

    const wxString name = m_common->GetRemoteNameOrDefault();
    const auto     remotes = m_common->GetRemotes();

    return std::any_of( remotes.begin(), remotes.end(),
                        [&]( const auto& aRemote ) { return aRemote.first == name; } );
}


std::string ZVR_GIT_REPO::HeadCommitId() const
{
    return m_common ? VEGIT::ToUtf8( m_common->GetHeadCommitId() ) : std::string();
}


std::optional<std::vector<ZVR_STATUS_ENTRY>>
ZVR_GIT_REPO::LocalChanges( const std::string& aFolder ) const
{
    if( !m_common )
        return std::nullopt;

    const std::optional<std::vector<RAW_STATUS>> status = statusOf( aFolder );

    if( !status )
        return std::nullopt;

    const std::string prefix = aFolder.empty() ? std::string() : aFolder + "/";
    const wxString    widePrefix = VEGIT::FromUtf8( prefix );

    std::vector<ZVR_STATUS_ENTRY> entries;

    for( const RAW_STATUS& file : *status )
    {
        if( file.bits == 0 || ( file.bits & GIT_STATUS_IGNORED ) )
            continue;

        // git may report a path outside the literal folder; it is not ours.
        if( !prefix.empty() && file.path.compare( 0, prefix.size(), prefix ) != 0 )
            continue;

        if( VEGIT::PROJECT_GIT_UTILS::IsHiddenTransient( VEGIT::FromUtf8( file.path ), widePrefix,
                                                         file.bits, file.folder ) )
            continue;

        if( auto entry = changeOf( file.path, file.bits ) )
            entries.push_back( std::move( *entry ) );
    }

    // Unsigned bytes, so that a path sorts before every longer path it begins.
    std::sort( entries.begin(), entries.end(),
               []( const ZVR_STATUS_ENTRY& a, const ZVR_STATUS_ENTRY& b ) {
                   return std::lexicographical_compare(
                           a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                           []( char x, char y ) {
                               return static_cast<unsigned char>( x )
                                      < static_cast<unsigned char>( y );
                           } );
               } );
    return entries;
}


std::vector<ZVR_GIT_REPO::STATUS_PART> ZVR_GIT_REPO::statusParts( const std::string& aFolder,
                                                                  git_index*         aIndex ) const
{
    const std::string             prefix = aFolder.empty() ? std::string() : aFolder + "/";
    std::map<std::string, size_t> parts;
    auto                          firstName = [&]( std::string_view aPath ) {
        return aPath.substr( prefix.size(), aPath.find( '/', prefix.size() ) - prefix.size() );
    };
    auto under = [&]( std::string_view aPath ) {
        return aPath.size() > prefix.size() && aPath.compare( 0, prefix.size(), prefix ) == 0;
    };

    // Conflict stages (1 to 3) are not tracked content yet. The entries come
    // in path order, so that a name repeats over a run of them.
    size_t*     entries = nullptr;
    std::string name;

    for( size_t i = 0, count = git_index_entrycount( aIndex ); i < count; ++i )
    {
        const git_index_entry* entry = git_index_get_byindex( aIndex, i );

        if( !entry || ( entry->flags & GIT_INDEX_ENTRY_STAGEMASK ) != 0 || !under( entry->path ) )
            continue;

        if( const std::string_view first = firstName( entry->path ); !entries || first != name )
        {
            name = std::string( first );
            entries = &parts[name];
        }

        ++*entries;
    }

    // Files removed from the index may still be in HEAD alone.
    const std::string head = HeadCommitId();

    if( !head.empty() )
    {
        GetGitBackend()->WalkTree( m_repository.get(), head, aFolder,
                                   [&]( const VEGIT_TREE_ENTRY& aEntry ) {
                                       if( under( aEntry.path ) )
                                           parts.emplace( firstName( aEntry.path ), 0 );

                                       return aEntry.isTree ? VEGIT_WALK_SKIP : VEGIT_WALK_CONTINUE;
                                   } );
    }

    std::error_code ec;

    for( const auto& entry : std::filesystem::directory_iterator( m_workingFolder / aFolder, ec ) )
    {
        const std::string onDisk = entry.path().filename().string();

        if( onDisk != ".git" )
            parts.emplace( onDisk, 0 );
    }

    std::vector<STATUS_PART> found;
    found.reserve( parts.size() );

    for( const auto& [part, count] : parts )
        found.push_back( { prefix + part, count } );

    return found;
}


std::vector<std::vector<std::string>> ZVR_GIT_REPO::shareParts( std::vector<STATUS_PART> aParts,
                                                                size_t aMostShares )
{
    // The heaviest first, each to the lightest share so far; a part weighs
    // one more than its index entries, for the names on disk alone.
    std::stable_sort(
            aParts.begin(), aParts.end(),
            []( const STATUS_PART& a, const STATUS_PART& b ) { return a.entries > b.entries; } );

    auto share = [&]( size_t aShares, std::vector<std::vector<std::string>>* aOut ) {
        std::vector<size_t> loads( aShares, 0 );

        for( const STATUS_PART& part : aParts )
        {
            const size_t lightest = std::min_element( loads.begin(), loads.end() ) - loads.begin();
            loads[lightest] += part.entries + 1;

            if( aOut )
                ( *aOut )[lightest].push_back( part.path );
        }

        return *std::max_element( loads.begin(), loads.end() );
    };

    // Another thread is only worth its start when it makes the longest share
    // shorter: ten folders of the same size take as long on five threads as
    // on eight.
    const size_t longest = share( aMostShares, nullptr );
    size_t       shares = 2;

    while( shares < aMostShares && share( shares, nullptr ) > longest )
        ++shares;

    std::vector<std::vector<std::string>> found( shares );
    share( shares, &found );
    return found;
}


std::vector<git_repository*> ZVR_GIT_REPO::statusHandles( git_index* aIndex, size_t aCount ) const
{
    std::vector<git_repository*> handles;

    for( size_t i = 0; handles.size() < aCount; ++i )
    {
        if( i == m_statusHandles.size() )
        {
            git_repository* raw = GetGitBackend()->GetRepositoryForFile( m_workingFolder.c_str(),
                                                                         nullptr, nullptr );

            if( !raw )
                break;

            // The threads read the one index, read before they start: libgit2
            // only reads an index it is handed when a query is told not to
            // refresh it, and a status that updates no entry writes nothing to
            // it. Given once, since giving a handle the index it holds leaves
            // the index without an owner.
            git_repository_set_index( raw, aIndex );
            m_statusHandles.emplace_back( raw );
        }

        handles.push_back( m_statusHandles[i].get() );
    }

    return handles;
}


VEGIT::OWNED_HANDLE<git_tree> ZVR_GIT_REPO::headMadeByIndex( git_index* aIndex ) const
{
    git_oid                         commitId;
    VEGIT::OWNED_HANDLE<git_commit> commit;
    VEGIT::OWNED_HANDLE<git_tree>   tree;

    if( git_reference_name_to_id( &commitId, m_repository.get(), "HEAD" ) < 0
        || VEGIT::Fill( commit, git_commit_lookup, m_repository.get(), &commitId ) < 0 )
        return nullptr;

    const git_oid*                         treeId = git_commit_tree_id( commit.get() );
    const std::optional<VEGIT::INDEX_TREE> file = VEGIT::ReadIndexTree( git_index_path( aIndex ) );
    const git_oid*                         checksum = git_index_checksum( aIndex );

    // The file may have been replaced since the index was read.
    if( !file || !file->root || !checksum
        || std::memcmp( file->root->data(), treeId->id, file->root->size() ) != 0
        || std::memcmp( file->checksum.data(), checksum->id, file->checksum.size() ) != 0
        || VEGIT::Fill( tree, git_commit_tree, commit.get() ) < 0 )
        return nullptr;

    return tree;
}


git_index* ZVR_GIT_REPO::statusIndex() const
{
    if( !m_statusIndex )
    {
        const std::string path = std::string( git_repository_path( m_repository.get() ) ) + "index";

        if( VEGIT::Fill( m_statusIndex, git_index_open, path.c_str() ) < 0 )
            return nullptr;
    }

    // Read again only when the file changed.
    if( git_index_read( m_statusIndex.get(), 0 ) < 0 )
        return nullptr;

    return m_statusIndex.get();
}


std::optional<std::vector<ZVR_GIT_REPO::RAW_STATUS>>
ZVR_GIT_REPO::statusInParts( const std::string& aFolder ) const
{
    git_index* index = statusIndex();

    if( !index )
        return std::nullopt;

    std::vector<STATUS_PART> parts = statusParts( aFolder, index );

    if( parts.size() < 2 )
        return std::nullopt;

    const size_t most = std::min<size_t>( { parts.size(), MAX_STATUS_THREADS,
                                            std::max( 1u, std::thread::hardware_concurrency() ) } );

    if( most < 2 )
        return std::nullopt;

    const std::vector<std::vector<std::string>> shares = shareParts( std::move( parts ), most );
    const std::vector<git_repository*>          handles = statusHandles( index, shares.size() );

    if( handles.size() < shares.size() )
        return std::nullopt;

    // Its settings come from the repository's configuration, as those of a
    // handle's own index do.
    if( git_index_set_caps( index, GIT_INDEX_CAPABILITY_FROM_OWNER ) < 0 )
        return std::nullopt;

    // When the index makes HEAD's tree nothing differs between the two, and
    // only the working files are compared with the index.
    const VEGIT::OWNED_HANDLE<git_tree> head = headMadeByIndex( index );
    return statusOfShares( shares, handles, head.get() );
}


std::optional<std::vector<ZVR_GIT_REPO::RAW_STATUS>>
ZVR_GIT_REPO::statusOfShares( const std::vector<std::vector<std::string>>& aShares,
                              const std::vector<git_repository*>& aHandles, git_tree* aHead )
{
    std::vector<std::vector<RAW_STATUS>> found( aHandles.size() );
    std::atomic<bool>                    failed{ false };

    auto work = [&]( size_t aWorker ) {
        std::vector<std::string> paths = aShares[aWorker];
        std::vector<char*>       pointers;

        for( std::string& path : paths )
            pointers.push_back( path.data() );

        git_status_options options = GIT_STATUS_OPTIONS_INIT;
        options.show = aHead ? GIT_STATUS_SHOW_WORKDIR_ONLY : GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
        options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS
                        | GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH | GIT_STATUS_OPT_NO_REFRESH;
        options.pathspec = { pointers.data(), pointers.size() };

        // Only so that the query need not read HEAD, which it leaves out; the
        // tree is not looked at.
        options.baseline = aHead;

        VEGIT::OWNED_HANDLE<git_status_list> list;

        if( VEGIT::Fill( list, git_status_list_new, aHandles[aWorker], &options ) < 0 )
        {
            failed.store( true );
            return;
        }

        const size_t count = git_status_list_entrycount( list.get() );

        for( size_t i = 0; i < count; ++i )
        {
            if( auto entry = rawStatus( git_status_byindex( list.get(), i ) ) )
                found[aWorker].push_back( std::move( *entry ) );
        }
    };

    std::vector<std::thread> workers;

    for( size_t w = 1; w < aHandles.size(); ++w )
        workers.emplace_back( work, w );

    work( 0 );

    for( std::thread& worker : workers )
        worker.join();

    if( failed.load() )
        return std::nullopt;

    for( size_t w = 1; w < found.size(); ++w )
        found[0].insert( found[0].end(), std::make_move_iterator( found[w].begin() ),
                         std::make_move_iterator( found[w].end() ) );

    return std::move( found[0] );
}


std::optional<std::vector<ZVR_GIT_REPO::RAW_STATUS>>
ZVR_GIT_REPO::statusOf( const std::string& aFolder ) const
{
    // libgit2 looks at the files of a tree one after another; a large tree
    // takes the time of its largest share when the shares are looked at on
    // several threads at once.
    if( auto inParts = statusInParts( aFolder ) )
        return inParts;

    GIT_STATUS_HANDLER handler( m_common.get() );
    bool               listed = false;
    const auto         status = handler.GetFileStatus( VEGIT::FromUtf8( aFolder ), true, &listed );

    if( !listed )
        return std::nullopt;

    const size_t            projectLength = m_common->GetProjectDir().length();
    std::vector<RAW_STATUS> entries;

    for( const auto& [key, file] : status )
        entries.push_back( { VEGIT::ToUtf8( key.Mid( projectLength ) ), file.gitStatus,
                             file.isFolderOrGitlink } );

    return entries;
}


std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>
ZVR_GIT_REPO::searchLastChanges( const std::vector<std::string>& aPaths,
                                 const std::function<bool()>&    aCancel ) const
{
    if( !m_lastChangesFile.empty() && !m_lastChangesRead )
    {
        m_lastChangesRead = true;

        // Answers are keyed by commit ids, so what an earlier run found is
        // true whatever the branches went through since; a file cut short or
        // damaged fails its checksum and is passed over.
        if( const std::optional<std::string> bytes = ZvrReadFile( m_lastChangesFile ) )
            (void)m_lastChanges.Restore( *bytes );

        m_lastChangesWritten = m_lastChanges.Changes();
    }

    auto found = GetGitBackend()->LastChangesInOrder( m_repository.get(), aPaths, aCancel,
                                                      &m_lastChanges );

    if( !m_lastChangesFile.empty() && m_lastChanges.Changes() != m_lastChangesWritten )
    {
        m_lastChangesWritten = m_lastChanges.Changes();

        // Replaced whole, so that another run of the program on the same
        // workspace reads one run's memo or the other's; not flushed, since a
        // crash that loses it costs one longer search.
        std::error_code ignored;
        std::filesystem::create_directories( m_lastChangesFile.parent_path(), ignored );
        (void)ZvrWriteFileAtomicUnflushed( m_lastChangesFile, m_lastChanges.Serialize(), false );
    }

    return found;
}


std::map<std::string, VEGIT_PATH_COMMIT>
ZVR_GIT_REPO::LastChanges( const std::vector<std::string>& aPaths,
                           const std::function<bool()>&    aCancel ) const
{
    const std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>> changes =
            LastChangesInOrder( aPaths, aCancel );
    std::map<std::string, VEGIT_PATH_COMMIT> found;

    for( size_t i = 0; i < aPaths.size(); ++i )
    {
        if( changes[i] )
            found.emplace( aPaths[i], *changes[i] );
    }

    return found;
}


std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>
ZVR_GIT_REPO::LastChangesInOrder( const std::vector<std::string>& aPaths,
                                  const std::function<bool()>&    aCancel ) const
{
    // A large folder's paths are not copied when, as mostly, all are safe.
    if( std::all_of( aPaths.begin(), aPaths.end(),
                     []( const std::string& aPath ) { return ZvrIsSafeRelativePath( aPath ); } ) )
    {
        return searchLastChanges( aPaths, aCancel );
    }

    std::vector<std::string> safe;
    std::vector<size_t>      places;

    for( size_t i = 0; i < aPaths.size(); ++i )
    {
        if( ZvrIsSafeRelativePath( aPaths[i] ) )
        {
            safe.push_back( aPaths[i] );
            places.push_back( i );
        }
    }

    const auto answers = searchLastChanges( safe, aCancel );
    std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>> placed( aPaths.size() );

    for( size_t i = 0; i < places.size(); ++i )
        placed[places[i]] = answers[i];

    return placed;
}


void ZVR_GIT_REPO::KeepLastChangesIn( const std::filesystem::path& aFile )
{
    m_lastChangesFile = aFile;
    m_lastChangesRead = false;
}


std::optional<VEGIT_PATH_COMMIT>
ZVR_GIT_REPO::LastChange( const std::string& aPath, const std::function<bool()>& aCancel ) const
{
    if( !aPath.empty() && !ZvrIsSafeRelativePath( aPath ) )
        return std::nullopt;

    const auto found = searchLastChanges( { aPath }, aCancel );

    if( !found.front() )
        return std::nullopt;

    return *found.front();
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
            VEGIT::PROJECT_GIT_UTILS::FilterDriver( m_repository.get(), VEGIT::FromUtf8( aPath ) );
    return filter ? VEGIT::ToUtf8( *filter ) : std::string( "unreadable" );
}


std::optional<std::vector<std::string>> ZVR_GIT_REPO::IndexedPaths() const
{
    return GetGitBackend()->IndexedPaths( m_repository.get() );
}


std::optional<ZVR_GIT_REPO::INDEX_STAMP> ZVR_GIT_REPO::indexStamp() const
{
    git_index* index = nullptr;

    if( !m_repository || git_repository_index( &index, m_repository.get() ) < 0 )
        return std::nullopt;

    const VEGIT::OWNED_HANDLE<git_index> owned( index );
    const char*                          path = git_index_path( index );
    struct stat                          st;

    if( !path || ::stat( path, &st ) != 0 )
        return std::nullopt;

    // Git replaces the index by renaming a new file over it, so the file
    // identity changes with every write; the size and times catch an
    // in-place rewrite.
    return INDEX_STAMP{ static_cast<int64_t>( st.st_dev ),
                        static_cast<int64_t>( st.st_ino ),
                        static_cast<int64_t>( st.st_size ),
                        st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec,
                        st.st_ctim.tv_nsec };
}


std::shared_ptr<const std::vector<std::string>> ZVR_GIT_REPO::IndexedFolders() const
{
    // The stamp is taken before the read: an index that changes in between
    // is read again next time.
    const std::optional<INDEX_STAMP> stamp = indexStamp();

    if( stamp && m_folders && stamp == m_foldersStamp )
        return m_folders;

    const std::optional<std::vector<std::string>> paths = IndexedPaths();

    if( !paths )
        return nullptr;

    std::vector<std::string> folders;

    for( const std::string& path : *paths )
    {
        const size_t slash = path.rfind( '/' );

        // Index order is byte order, so a folder repeats mostly right after
        // itself; the sort below takes care of the rest.
        if( slash != std::string::npos && slash > 0
            && ( folders.empty()
                 || folders.back().compare( 0, std::string::npos, path, 0, slash ) != 0 ) )
        {
            folders.emplace_back( path, 0, slash );
        }
    }

    std::sort( folders.begin(), folders.end() );
    folders.erase( std::unique( folders.begin(), folders.end() ), folders.end() );

    auto shared = std::make_shared<const std::vector<std::string>>( std::move( folders ) );

    if( stamp )
    {
        m_foldersStamp = stamp;
        m_folders = shared;
    }

    return shared;
}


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

    const auto entry = GetGitBackend()->TreeEntryAt( m_repository.get(), aCommitId, aPath );

    if( !entry || entry->isTree )
        return std::nullopt;

    return GetGitBackend()->ReadBlob( m_repository.get(), entry->id );
}


std::vector<ZVR_ITEM_PLACE>
ZVR_GIT_REPO::LocatePaths( const std::vector<std::string>& aPaths ) const
{
    std::vector<ZVR_ITEM_PLACE> places( aPaths.size(), ZVR_ITEM_NOWHERE );
    const auto                  found = GetGitBackend()->LocatePaths( m_repository.get(), aPaths );

    for( size_t i = 0; i < places.size() && i < found.size(); ++i )
    {
        if( !ZvrIsSafeRelativePath( aPaths[i] ) )
            continue;

        places[i] = found[i].inHead    ? ZVR_ITEM_COMMITTED
                    : found[i].inIndex ? ZVR_ITEM_IN_INDEX
                                       : ZVR_ITEM_NOWHERE;
    }

    return places;
}


bool ZVR_GIT_REPO::HasChanges( const std::string& aPath ) const
{
    if( !m_common )
        return true;

    GIT_STATUS_HANDLER handler( m_common.get() );
    bool               listed = false;
    const auto         status = handler.GetFileStatus( VEGIT::FromUtf8( aPath ), true, &listed );
    return !listed || !status.empty();
}


veapi::workspace::WorkspaceError ZvrFilterRefusal( const std::string& aItemId,
                                                   const std::string& aFilter )
{
    return ZvrError( veapi::workspace::NOT_SUPPORTED,
                     aItemId + " uses the git filter \"" + aFilter
                             + "\", which Ostrel cannot run. Check it in with git directly." );
}
