#include "plugins/zvr/git/libraries/zvr_library_fill.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_request_context.h"
#include "plugins/zvr/server/zvr_trace.h"
#include "plugins/zvr/server/zvr_types.h"

namespace fs = std::filesystem;
namespace ws = veapi::workspace;

namespace
{

constexpr auto   POLL_STEP = std::chrono::milliseconds( 50 );
constexpr auto   JOIN_POLL_STEP = std::chrono::milliseconds( 10 );
constexpr int    REMOVE_ATTEMPTS = 20;
constexpr size_t STAGING_DIGITS = 16;

constexpr const char* STAGING_INFIX = ".ostrel-zvr-";
constexpr const char* STAGING_SUFFIX = ".staging";
constexpr const char* MARKER_NAME = ".ostrel-zvr-staging";
constexpr const char* FILLED_NAME = "copy";
constexpr const char* LOCK_FOLDER = ".ostrel";
constexpr const char* LOCK_SUFFIX = ".ostrel-zvr.lock";


// The outcome of one fill, shared by the request's thread, the worker and,
// once abandoned, the parked list.
struct FILL_STATE
{
    std::mutex              mutex; // guards done, abandoned, result and failure
    std::condition_variable condition;
    bool                    done = false;
    bool                    abandoned = false;
    ws::WorkspaceError      result;
    std::exception_ptr      failure;
    std::atomic<bool>       finished{ false }; // the worker's last write
};


// What the worker thread owns for its life.
struct FILL_JOB
{
    std::shared_ptr<FILL_STATE>           state;
    fs::path                              staging;
    fs::path                              filled;
    ZVR_LIBRARY_FILL                      fill;
    ZVR_CANCEL_FLAG                       cancel;
    std::shared_ptr<ZVR_REQUEST_PROGRESS> progress;
    std::shared_ptr<ZVR_FILE_LOCK>        lock; // released when both sides dropped it
};


struct PARKED_FILL
{
    std::thread                 thread;
    std::shared_ptr<FILL_STATE> state;
};


struct PARKED_FILLS
{
    std::mutex               mutex;
    std::vector<PARKED_FILL> fills;
};


// Never destroyed: a worker still parked when the process ends must not end
// it through the destructor of a joinable thread.
PARKED_FILLS& parkedFillThreads()
{
    static PARKED_FILLS* parked = new PARKED_FILLS;
    return *parked;
}


uint64_t drawStagingValue()
{
    thread_local std::mt19937_64 generator{ std::random_device{}() };
    return generator();
}


// The folder a relative copy path's siblings are listed in.
fs::path parentOf( const fs::path& aCopy )
{
    return aCopy.has_parent_path() ? aCopy.parent_path() : fs::path( "." );
}


fs::path copyLockPath( const fs::path& aCopy )
{
    return parentOf( aCopy ) / LOCK_FOLDER / ( aCopy.filename().string() + LOCK_SUFFIX );
}


fs::path stagingPathFor( const fs::path& aCopy, uint64_t aValue )
{
    char digits[STAGING_DIGITS + 1];
    std::snprintf( digits, sizeof digits, "%016llx", static_cast<unsigned long long>( aValue ) );
    return parentOf( aCopy )
           / ( aCopy.filename().string() + STAGING_INFIX + digits + STAGING_SUFFIX );
}


bool isStagingNameOf( const std::string& aName, const std::string& aPrefix )
{
    const std::string_view suffix( STAGING_SUFFIX );

    if( aName.size() != aPrefix.size() + STAGING_DIGITS + suffix.size()
        || !aName.starts_with( aPrefix ) || !aName.ends_with( suffix ) )
    {
        return false;
    }

    for( size_t i = aPrefix.size(); i < aPrefix.size() + STAGING_DIGITS; ++i )
    {
        const char c = aName[i];

        if( !( c >= '0' && c <= '9' ) && !( c >= 'a' && c <= 'f' ) )
            return false;
    }

    return true;
}


std::string stagedCopyName( const std::string& aName )
{
    const size_t tail = std::string_view( STAGING_INFIX ).size() + STAGING_DIGITS
                        + std::string_view( STAGING_SUFFIX ).size();

    if( aName.size() <= tail )
        return {};

    std::string copy = aName.substr( 0, aName.size() - tail );
    return isStagingNameOf( aName, copy + STAGING_INFIX ) ? copy : std::string();
}


bool isRealFolder( const fs::path& aPath )
{
    std::error_code ec;
    return fs::symlink_status( aPath, ec ).type() == fs::file_type::directory;
}


// Full owner rights on a folder itself, never on what a link names, so that
// its entries can be listed and removed.
void grantOwnerRights( const fs::path& aFolder )
{
    std::error_code ec;

    if( isRealFolder( aFolder ) )
        fs::permissions( aFolder, fs::perms::owner_all,
                         fs::perm_options::add | fs::perm_options::nofollow, ec );
}


// Removes a staging folder with everything in it, retrying a while; what
// survives is found by a later sweep. The tree goes whole from the staging
// folder down, where links are removed and never followed, so no path
// through a link that a fill or anyone else put there is ever entered.
void removeStaging( const fs::path& aStaging )
{
    grantOwnerRights( aStaging );

    if( isRealFolder( aStaging ) )
        grantOwnerRights( aStaging / FILLED_NAME );

    for( int attempt = 1;; ++attempt )
    {
        std::error_code ec;
        fs::remove_all( aStaging, ec );

        std::error_code statusEc;
        const bool      gone =
                fs::symlink_status( aStaging, statusEc ).type() == fs::file_type::not_found;

        if( !ec || gone || attempt == REMOVE_ATTEMPTS )
            return;

        std::this_thread::sleep_for( POLL_STEP );
    }
}


// Removes the staging folders of the copy that earlier fills left behind.
// Runs under the copy's lock, so none of them belongs to a fill still running.
void sweepStaging( const fs::path& aCopy )
{
    const std::string     prefix = aCopy.filename().string() + STAGING_INFIX;
    std::vector<fs::path> taken;
    std::error_code       ec;

    for( fs::directory_iterator it( parentOf( aCopy ), ec ); !ec && it != fs::directory_iterator();
         it.increment( ec ) )
    {
        const fs::path& entry = it->path();
        std::error_code markerEc;

        if( isStagingNameOf( entry.filename().string(), prefix ) && isRealFolder( entry )
            && fs::symlink_status( entry / MARKER_NAME, markerEc ).type()
                       == fs::file_type::regular )
        {
            taken.push_back( entry );
        }
    }

    for( const fs::path& entry : taken )
        removeStaging( entry );
}


fs::path normaliseCopyPath( fs::path aPath )
{
    while( aPath.has_relative_path() && ( aPath.filename().empty() || aPath.filename() == "." ) )
        aPath = aPath.parent_path();

    return aPath;
}


std::optional<ws::WorkspaceError> refuseCopyName( const fs::path& aGiven, const fs::path& aCopy )
{
    const std::string name = aCopy.filename().string();

    if( !aCopy.has_relative_path() || name == ".." )
        return ZvrError( ws::INVALID_ARGUMENT, aGiven.string() + " cannot hold a library copy" );

    if( !stagedCopyName( name ).empty() )
    {
        return ZvrError(
                ws::INVALID_ARGUMENT,
                aGiven.string()
                        + " is named like a temporary folder and cannot hold a library copy" );
    }

    if( name == LOCK_FOLDER )
    {
        return ZvrError( ws::INVALID_ARGUMENT,
                         aGiven.string() + " is reserved and cannot hold a library copy" );
    }

    return std::nullopt;
}


// Takes the copy's lock, polling while another fill holds it. A cancelled
// request stops waiting, and so does one that waited ZVR_FILL_LOCK_LIMIT: the
// caller holds the workspace's repository mutex, so a holder that never
// lets go (a stuck fill in another process) must not stop every request.
ws::WorkspaceError lockCopy( const fs::path& aCopy, const fs::path& aLockFile,
                             std::shared_ptr<ZVR_FILE_LOCK>& aLock )
{
    const auto deadline = std::chrono::steady_clock::now() + ZVR_FILL_LOCK_LIMIT;

    for( ;; )
    {
        // Every attempt opens its own handle: flock conflicts between two
        // handles of this process just as between processes.
        auto attempt = std::make_shared<ZVR_FILE_LOCK>( aLockFile, false );

        if( attempt->Locked() )
        {
            aLock = std::move( attempt );
            return ZvrOk();
        }

        if( !attempt->Busy() )
            return ZvrError( ws::INTERNAL_ERROR, "Cannot lock " + aLockFile.string() );

        attempt.reset();

        if( ZvrCurrentRequestCancelled() )
            return ZvrCancelledError();

        if( std::chrono::steady_clock::now() >= deadline )
        {
            return ZvrError( ws::BUSY, "Another Ostrel is filling " + aCopy.string()
                                               + "; try again in a moment" );
        }

        std::this_thread::sleep_for( POLL_STEP );
    }
}


ws::WorkspaceError setUpStaging( const fs::path& aStaging, const std::optional<fs::perms>& aKept )
{
    std::error_code ec;

    // A folder that simply existed already is no error of the platform's, so
    // it gets no reason.
    if( !fs::create_directory( aStaging, ec ) )
    {
        return ZvrError( ws::INTERNAL_ERROR,
                         "Cannot create " + aStaging.string() + ( ec ? ": " + ec.message() : "" ) );
    }

    const fs::path filled = aStaging / FILLED_NAME;
    const bool     marked = !ZvrWriteFileAtomic( aStaging / MARKER_NAME, "", 0644 );

    if( !marked || !fs::create_directory( filled, ec ) )
    {
        removeStaging( aStaging );
        return ZvrError( ws::INTERNAL_ERROR, "Cannot set up " + aStaging.string() );
    }

    // The folder that will replace an existing one gets its permissions, and
    // the fill its owner's full rights until then.
    if( aKept )
    {
        fs::permissions( filled, *aKept | fs::perms::owner_all, fs::perm_options::replace, ec );

        if( ec )
        {
            removeStaging( aStaging );
            return ZvrError( ws::INTERNAL_ERROR,
                             "Cannot set up " + aStaging.string() + ": " + ec.message() );
        }
    }

    return ZvrOk();
}


void runFillJob( FILL_JOB aJob )
{
    ZVR_CANCEL_SCOPE   cancelScope( aJob.cancel );
    ZVR_PROGRESS_SCOPE progressScope( aJob.progress );
    ws::WorkspaceError result;
    std::exception_ptr failure;

    try
    {
        result = aJob.fill( aJob.filled );
    }
    catch( ... )
    {
        failure = std::current_exception();
    }

    FILL_STATE& state = *aJob.state;
    bool        abandoned;

    {
        std::lock_guard guard( state.mutex );
        abandoned = state.abandoned;
        state.result = std::move( result );
        state.failure = failure;
        state.done = true;
    }

    state.condition.notify_all();

    // The request has gone: its staging folder is this thread's to remove,
    // and the copy stays locked until it is gone.
    if( abandoned )
    {
        removeStaging( aJob.staging );
        aJob.lock.reset();
    }
}


void fillWorker( FILL_JOB aJob )
{
    const std::shared_ptr<FILL_STATE> state = aJob.state;

    // The job, its fill function and its share of the lock are gone before
    // `finished` is set, so that a join after it never waits on them.
    runFillJob( std::move( aJob ) );
    state->finished.store( true );
}


void parkFillThread( std::thread aThread, std::shared_ptr<FILL_STATE> aState )
{
    PARKED_FILLS&   parked = parkedFillThreads();
    std::lock_guard guard( parked.mutex );

    for( auto it = parked.fills.begin(); it != parked.fills.end(); )
    {
        if( it->state->finished.load() )
        {
            it->thread.join();
            it = parked.fills.erase( it );
        }
        else
        {
            ++it;
        }
    }

    parked.fills.push_back( PARKED_FILL{ std::move( aThread ), std::move( aState ) } );
}


// Waits for the worker in steps of at most 50 ms; false when the request was
// cancelled first, the fill then marked abandoned under the same holding of
// the mutex in which `done` was seen unset.
bool awaitFill( FILL_STATE& aState )
{
    std::unique_lock guard( aState.mutex );

    while( !aState.done )
    {
        aState.condition.wait_for( guard, POLL_STEP );

        if( !aState.done && ZvrCurrentRequestCancelled() )
        {
            aState.abandoned = true;
            return false;
        }
    }

    return true;
}


// Moves the filled folder to the copy path, which may hold at most an empty
// folder by now.
ws::WorkspaceError moveIntoPlace( const fs::path& aCopy, const fs::path& aStaging,
                                  const std::optional<fs::perms>& aKept )
{
    const fs::path  filled = aStaging / FILLED_NAME;
    std::error_code ec;

    if( aKept )
    {
        fs::permissions( filled, *aKept, fs::perm_options::replace | fs::perm_options::nofollow,
                         ec );

        if( ec )
        {
            removeStaging( aStaging );
            return ZvrError( ws::INTERNAL_ERROR, "Cannot keep the permissions of " + aCopy.string()
                                                         + ": " + ec.message() );
        }
    }

    // rmdir takes only an empty folder: a file, a link or a folder that
    // something was put in meanwhile stays as it is.
    if( ::rmdir( aCopy.c_str() ) != 0 && errno != ENOENT )
        ec.assign( errno, std::generic_category() );

    if( !ec )
        fs::rename( filled, aCopy, ec );

    if( ec )
    {
        removeStaging( aStaging );
        return ZvrError( ws::CONFLICT,
                         aCopy.string() + " changed while the copy was made: " + ec.message() );
    }

    removeStaging( aStaging );
    return ZvrOk();
}

} // namespace


ws::WorkspaceError ZvrFillLibraryCopy( const fs::path& aCopyPath, ZVR_LIBRARY_FILL aFill )
{
    const fs::path copy = normaliseCopyPath( aCopyPath );

    if( std::optional<ws::WorkspaceError> refusal = refuseCopyName( aCopyPath, copy ) )
        return *refusal;

    std::error_code       ec;
    const fs::file_status status = fs::status( copy, ec );

    if( ec && status.type() != fs::file_type::not_found )
        return ZvrError( ws::INTERNAL_ERROR, "Cannot read " + copy.string() + ": " + ec.message() );

    std::optional<fs::perms> kept;

    if( fs::exists( status ) )
        kept = status.permissions();

    const fs::path staging = stagingPathFor( copy, drawStagingValue() );
    const fs::path lockFolder = parentOf( copy ) / LOCK_FOLDER;

    std::error_code folderEc;
    fs::create_directories( lockFolder, folderEc );

    if( folderEc )
    {
        return ZvrError( ws::INTERNAL_ERROR,
                         "Cannot create " + lockFolder.string() + ": " + folderEc.message() );
    }

    std::shared_ptr<ZVR_FILE_LOCK> lock;

    if( ws::WorkspaceError locked = lockCopy( copy, copyLockPath( copy ), lock );
        locked.code() != ws::OK )
        return locked;

    sweepStaging( copy );

    if( ws::WorkspaceError staged = setUpStaging( staging, kept ); staged.code() != ws::OK )
        return staged;

    auto        state = std::make_shared<FILL_STATE>();
    std::thread worker;

    try
    {
        worker = std::thread( fillWorker,
                              FILL_JOB{ state, staging, staging / FILLED_NAME, std::move( aFill ),
                                        ZvrCurrentRequestCancelToken(), ZvrCurrentRequestProgress(),
                                        lock } );
    }
    catch( ... )
    {
        removeStaging( staging );
        throw;
    }

    if( !awaitFill( *state ) )
    {
        // The worker removes the staging folder and drops its share of the
        // lock once the fill function returns.
        parkFillThread( std::move( worker ), state );
        return ZvrCancelledError();
    }

    worker.join();

    if( state->failure )
    {
        removeStaging( staging );
        std::rethrow_exception( state->failure );
    }

    ws::WorkspaceError outcome = state->result;

    if( outcome.code() == ws::OK && ZvrCurrentRequestCancelled() )
        outcome = ZvrCancelledError();

    if( outcome.code() != ws::OK )
    {
        removeStaging( staging );
        return outcome;
    }

    return moveIntoPlace( copy, staging, kept );
}


size_t ZvrJoinLibraryCopyThreadsWithin( std::chrono::milliseconds aLimit )
{
    std::vector<PARKED_FILL> taken;

    {
        PARKED_FILLS&   parked = parkedFillThreads();
        std::lock_guard guard( parked.mutex );
        taken.swap( parked.fills );
    }

    // One deadline for all: a thread std::thread cannot join with a limit,
    // so each is joined only once it has said it is finished.
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    size_t     left = 0;

    for( PARKED_FILL& fill : taken )
    {
        while( !fill.state->finished.load() && std::chrono::steady_clock::now() < deadline )
            std::this_thread::sleep_for( JOIN_POLL_STEP );

        if( fill.state->finished.load() )
        {
            fill.thread.join();
        }
        else
        {
            fill.thread.detach();
            ++left;
        }
    }

    if( left > 0 )
    {
        ZvrTrace( "%zu library-copy fill(s) still running after %lld ms were left behind; "
                  "the next fill of the same copy removes their staging folders",
                  left, static_cast<long long>( aLimit.count() ) );
    }

    return left;
}


void ZvrJoinLibraryCopyThreads()
{
    if( ZvrJoinLibraryCopyThreadsWithin( ZVR_FILL_JOIN_LIMIT ) == 0 )
        return;

    std::fflush( nullptr );
    std::_Exit( 0 );
}
