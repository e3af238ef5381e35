/*
 * Connects workspace requests to one git working tree and decides when that tree may be used. The
 * constructor wires the remote, the library service and the lifecycle store together, and Register
 * then hands the server handlers that call back into this object. The working tree is not opened
 * until a request needs it: ensureOpen reads the bound Hello, opens the repository, works out the
 * workspace folder and, when there is a remote, creates the claims store. Requests share that
 * state under repoMutex, so code reached through withRepo or withLifecycleStore may use it
 * directly, but must expect checkouts to be null in a repository without a remote.
 */
#include "plugins/zvr/git/requests/zvr_git_backend.h"

#include <cstdio>
#include <filesystem>

#include "common/ostrel_fnv1a.h"
#include "plugins/zvr/git/requests/zvr_lifecycle_requests.h"
#include "plugins/zvr/git/requests/zvr_request_gate.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/server/zvr_options.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;

namespace
{

constexpr uint64_t DEFAULT_POLL_INTERVAL_MS = 20000;


fs::path libraryCacheFolder()
{
    return ZvrDataDir( ZVR_GIT_BACKEND::BACKEND_ID ) / "library-cache";
}


// The last changes found in the working tree's history, one file per
// working tree; empty without a data folder.
fs::path lastChangesFile( const fs::path& aWorkingFolder )
{
    const fs::path data = ZvrDataDir( ZVR_GIT_BACKEND::BACKEND_ID );

    // Joining names onto an empty path would give the relative path "last-changes/...", which
    // would land in whatever the current directory is.
    if( data.empty() )
        return {};

    // Sixteen hexadecimal digits and the terminating null. The zero padding gives names of one
    // length, and hashing keeps the folder's separators out of the file name.
    char name[17];
    std::snprintf( name, sizeof( name ), "%016llx",
                   static_cast<unsigned long long>( OstrelFnv1a64( aWorkingFolder.string() ) ) );
    return data / "last-changes" / name;
}


// The folder made canonical as far as it exists (links and ".." resolved
// there, the rest taken lexically), without a trailing separator.
std::optional<fs::path> canonicalFolder( const fs::path& aFolder )
{
    std::error_code ec;
    std::string     text = fs::weakly_canonical( aFolder, ec ).lexically_normal().string();

    if( ec )
        return std::nullopt;

    // lexically_normal keeps a trailing separator, so "/srv/ws/" becomes "/srv/ws" here. The size
    // test stops the file system root "/" from being emptied.
    while( text.size() > 1 && text.back() == '/' )
        text.pop_back();

    return fs::path( text );
}


// The root relative to the working folder, "/"-separated, "" for the
// working folder itself; none when the root lies outside it or the file
// system fails.
std::optional<std::string> workspaceFolderOf( const fs::path& aRoot,
                                              const fs::path& aWorkingFolder )
{
    // Both sides are resolved the same way because lexically_relative compares text only: a root
    // reached through a link would otherwise seem to lie outside its own working folder.
    const std::optional<fs::path> root = canonicalFolder( aRoot );
    const std::optional<fs::path> workingFolder = canonicalFolder( aWorkingFolder );

    if( !root || !workingFolder )
        return std::nullopt;

    // With the working folder "/srv/repo", the root "/srv/repo/hw/board" gives "hw/board",
    // "/srv/repo" gives "." and "/srv/other" gives "../other".
    const std::string relative = root->lexically_relative( *workingFolder ).generic_string();

    // The separator in "../" matters: a folder inside the tree whose name merely starts with two
    // dots, such as "..parts", is still accepted. An empty result means that no relative path
    // could be formed.
    if( relative.empty() || relative == ".." || relative.starts_with( "../" ) )
        return std::nullopt;

    return relative == "." ? std::string() : relative;
}

} // namespace


// Members are initialised in the order the class declares them, so repo, repoMutex, remote and
// checkouts exist before sharedLibraries and lifecycle are given them. At this point checkouts is
// still null and workspaceFolder still empty; ensureOpen fills both later, which is why the
// lifecycle store also gets a callback for opening.
ZVR_GIT_BACKEND::ZVR_GIT_BACKEND( ZVR_BACKEND_SERVER& aServer, ZVR_EVENT_PUBLISHER* aPublisher ) :
        server( aServer ),
        publisher( aPublisher ),
        pushOutcomes( ZvrPushOutcomesPath( ZvrDataDir( BACKEND_ID ) ) ),
        sharedLibraries( aServer, &remote, &repoMutex, libraryCacheFolder() ),
        lifecycle(
                { .server = aServer,
                  .repo = repo,
                  .remote = remote,
                  .members = sharedLibraries,
                  .folder = workspaceFolder,
                  .claims = checkouts,
                  .open = [this] { return ensureOpen(); },
                  .author = [this]( const ZVR_GIT_REPO& aRepo ) { return commitAuthor( aRepo ); },
                  .permissionFor =
                          [this]( const std::string& aAction ) {
                              return permissionFor( aAction );
                          } } )
{
    // This hook and the push listener below are installed before the poller is created, so its
    // work cannot start without them.
    sharedLibraries.isClaimed = [this]( const std::string& aItemId ) {
        return isItemClaimed( aItemId );
    };
    remote.SetPushOutcomeListener( [this]( const std::vector<GIT_REF_UPDATE>& aUpdates,
                                           veapi::workspace::PermissionState  aState ) {
        recordPushOutcome( aUpdates, aState );
    } );

    // Before anything is served; its first poll is one interval away.
    poller = std::make_unique<ZVR_POLLER>( ZvrPollInterval( DEFAULT_POLL_INTERVAL_MS ),
                                           [this] { return poll(); } );
}


ZVR_GIT_BACKEND::~ZVR_GIT_BACKEND() = default;


// The gate and the handlers keep a pointer to this object, so it must stay alive for as long as
// the server can call them.
void ZVR_GIT_BACKEND::Register()
{
    server.SetRequestGate(
            [this]( const std::string& aType, const veapi::zvr::ZvrRequest& aRequest ) {
                return gateRequest( aType, aRequest );
            } );

    registerAuthHandlers();
    registerClaimHandlers();
    registerItemHandlers();
    registerCheckinHandlers();
    registerWorkingCopyHandlers();
    registerRevisionHandlers();
    registerLifecycleHandlers();
    registerPermissionHandlers();
    sharedLibraries.Register();
}


// Needs no backend object, so nothing here may depend on a session or on whether there is a
// publisher.
ZVR_BACKEND_DESCRIPTOR ZVR_GIT_BACKEND::Descriptor()
{
    ZVR_BACKEND_DESCRIPTOR d;
    d.info.set_backend_id( BACKEND_ID );
    d.info.set_name( "Git" );
    d.info.set_description( "Files in a git working tree, committed in place" );
    d.info.set_vendor( "Ostrel" );
    d.info.mutable_version()->set_major( 1 );
    d.info.mutable_version()->set_minor( 0 );
    d.info.set_checkin_model( veapi::workspace::CHECKIN_MODEL_COMMIT_IN_PLACE );
    d.capabilities.add_groups( veapi::workspace::CAPABILITY_GROUP_VERSIONED_FILES );
    d.idempotencyScope = idempotencyScopeOf;
    d.authChallenge = authChallengeOf;
    return d;
}


// Each refusal returns before opened is set, so the next request tries again with the Hello bound
// by then. After a success the flag answers at once, and the root of a later Hello is no longer
// looked at.
bool ZVR_GIT_BACKEND::ensureOpen()
{
    if( opened )
        return true;

    // The copy needs a name of its own because rootText refers into it.
    const veapi::zvr::Hello hello = server.SessionHello();
    const std::string&      rootText = hello.workspace().local_root();

    if( rootText.empty() )
        return false;

    // A session that names a locator may only work in a root that the library service recognises
    // as a copy of that source; a plain working tree session has no locator and skips the test.
    if( !hello.workspace().locator().empty() && !sharedLibraries.IsCopyOfSource( rootText ) )
        return false;

    const fs::path root = ZvrNativePath( rootText );

    if( !repo.Open( root ) )
        return false;

    // Has to follow Open, since the file name is derived from the working folder found there,
    // which may be a parent of the root in the Hello.
    repo.KeepLastChangesIn( lastChangesFile( repo.WorkingFolder() ) );

    const std::optional<std::string> folder = workspaceFolderOf( root, repo.WorkingFolder() );

    if( !folder )
        return false;

    workspaceFolder = *folder;
    opened = true;

    // What a killed run of this program left in the repository is mended
    // before the first request works on it.
    settleInterruptedCheckins( false );

    // Without a remote checkouts stays null, and isItemClaimed and echoes read that as there being
    // no claims at all.
    if( repo.HasRemote() )
    {
        // The store uses the handle of repo and a pointer to remote. Both are declared before
        // checkouts in the class and therefore outlive it.
        checkouts =
                std::make_unique<ZVR_GIT_CHECKOUTS>( repo.Handle(), &remote, repo.RemoteName() );

        // Without a publisher nobody hears of changes, and the store then
        // spares itself the comparison of claims before and after a refresh.
        if( publisher )
        {
            checkouts->SetListener(
                    [this]( const std::vector<ZVR_GIT_CHECKOUTS::CHANGE>& aChanges ) {
                        publishReleases( aChanges );
                    } );
        }
    }

    return true;
}


// Unlike withRepo this does not open the working tree; the store has the open callback from the
// constructor for that.
WorkspaceError ZVR_GIT_BACKEND::withLifecycleStore(
        const std::function<WorkspaceError( ZVR_LIFECYCLE_STORE& )>& aFunction )
{
    ZVR_REPO_HOLD hold( repoMutex );

    // Tested after the mutex is taken, so a request cancelled while it waited for another one does
    // not start its work.
    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    return aFunction( lifecycle );
}


// The order of the tests matters: ensureOpen may be what creates checkouts, and the null test must
// come before the call through it.
bool ZVR_GIT_BACKEND::isItemClaimed( const std::string& aItemId )
{
    // Only a claim teammates can see counts: a local claim reference whose
    // push never landed is no claim.
    return ensureOpen() && checkouts && checkouts->HoldsSharedClaim( aItemId );
}


// Works on a repository handle of its own instead of repo, so it can answer before ensureOpen has
// succeeded. A missing or unusable root is not an error: the author is then looked up without an
// opened repository.
veapi::workspace::Account ZVR_GIT_BACKEND::sessionAccount( const std::string& aUserId ) const
{
    const veapi::zvr::Hello hello = server.SessionHello();
    ZVR_GIT_REPO            sessionRepo;

    if( !hello.workspace().local_root().empty() )
        sessionRepo.Open( ZvrNativePath( hello.workspace().local_root() ) );

    // The empty last argument withholds the signed-in user name that commitAuthor passes, so the
    // account does not show it as if it were the author's name.
    const ZVR_AUTHOR author =
            ZvrCommitAuthor( sessionRepo.Handle(), hello.author(), std::string() );

    veapi::workspace::Account account;
    // Git configuration may hold arbitrary bytes, while protobuf string fields must be valid
    // UTF-8, hence the conversion of all three values.
    account.set_user_id( ZvrValidUtf8( aUserId.empty() ? author.email : aUserId ) );
    account.set_display_name( ZvrValidUtf8( author.name ) );
    account.set_email( ZvrValidUtf8( author.email ) );
    return account;
}


ZVR_AUTHOR ZVR_GIT_BACKEND::commitAuthor( const ZVR_GIT_REPO& aRepo ) const
{
    return ZvrCommitAuthor( aRepo.Handle(), server.SessionHello().author(), remote.Username() );
}


// Built on commitAuthor so that a claim and a check-in from the same repository name the same
// person.
ZVR_GIT_CHECKOUTS::CLAIMANT ZVR_GIT_BACKEND::claimant( const ZVR_GIT_REPO& aRepo ) const
{
    return ZVR_GIT_CHECKOUTS::MakeClaimant( commitAuthor( aRepo ), remote.Username(),
                                            aRepo.RemoteUrl() );
}


void ZVR_GIT_BACKEND::registerItemHandlers()
{
    server.RegisterHandler<veapi::zvr::GetRootFoldersRequest, veapi::zvr::GetRootFoldersReply>(
            withRepo( [this]( const veapi::zvr::GetRootFoldersRequest& aRequest,
                              veapi::zvr::GetRootFoldersReply&         aReply ) {
                return rootFolders( aRequest, aReply );
            } ) );
    server.RegisterHandler<veapi::zvr::GetChildFoldersRequest, veapi::zvr::GetChildFoldersReply>(
            withRepo( [this]( const veapi::zvr::GetChildFoldersRequest& aRequest,
                              veapi::zvr::GetChildFoldersReply&         aReply ) {
                return childFolders( aRequest, aReply );
            } ) );
    server.RegisterHandler<veapi::zvr::ListItemsRequest, veapi::zvr::ListItemsReply>(
            withRepo( [this]( const veapi::zvr::ListItemsRequest& aRequest,
                              veapi::zvr::ListItemsReply&         aReply ) {
                return listItems( aRequest, aReply );
            } ) );
    server.RegisterHandler<veapi::zvr::GetItemInfoRequest, veapi::zvr::GetItemInfoReply>(
            withRepo( [this]( const veapi::zvr::GetItemInfoRequest& aRequest,
                              veapi::zvr::GetItemInfoReply&         aReply ) {
                return itemInfo( aRequest, aReply );
            } ) );
    // withRepo stays outside echoes: the lock event then goes out while the mutex is still held,
    // and a request refused for a closed workspace or a cancellation never reaches the code that
    // publishes it. The read requests above change no claim and so go without echoes.
    server.RegisterHandler<veapi::zvr::CheckoutRequest, veapi::zvr::CheckoutReply>(
            withRepo( echoes( [this]( const veapi::zvr::CheckoutRequest& aRequest,
                                      veapi::zvr::CheckoutReply&         aReply ) {
                return checkout( aRequest, aReply );
            } ) ) );
    server.RegisterHandler<veapi::zvr::CancelCheckoutRequest, veapi::zvr::CancelCheckoutReply>(
            withRepo( echoes( [this]( const veapi::zvr::CancelCheckoutRequest& aRequest,
                                      veapi::zvr::CancelCheckoutReply&         aReply ) {
                return cancelCheckout( aRequest, aReply );
            } ) ) );
}


void ZVR_GIT_BACKEND::registerWorkingCopyHandlers()
{
    server.RegisterHandler<veapi::zvr::LocateItemsRequest, veapi::zvr::LocateItemsReply>(
            withRepo( [this]( const veapi::zvr::LocateItemsRequest& aRequest,
                              veapi::zvr::LocateItemsReply&         aReply ) {
                return locateItems( aRequest, aReply );
            } ) );
    server.RegisterHandler<veapi::zvr::ListLocalChangesRequest, veapi::zvr::ListLocalChangesReply>(
            withRepo( [this]( const veapi::zvr::ListLocalChangesRequest& aRequest,
                              veapi::zvr::ListLocalChangesReply&         aReply ) {
                return listLocalChanges( aRequest, aReply );
            } ) );
}


// These handlers are not wrapped in withRepo; they reach the store through the hook, which takes
// the mutex for the length of one function call. That function must not take repoMutex again.
void ZVR_GIT_BACKEND::registerLifecycleHandlers()
{
    ZVR_LIFECYCLE_HOOKS hooks;
    hooks.withStore =
            [this]( const std::function<WorkspaceError( ZVR_LIFECYCLE_STORE& )>& aFunction ) {
                return withLifecycleStore( aFunction );
            };
    ZvrServeLifecycle( server, hooks );
}


void ZVR_GIT_BACKEND::registerPermissionHandlers()
{
    // No repository mutex: the answer comes from what the pushes told.
    server.RegisterHandler<veapi::zvr::GetPermissionsRequest, veapi::zvr::GetPermissionsReply>(
            [this]( const veapi::zvr::GetPermissionsRequest& aRequest,
                    veapi::zvr::GetPermissionsReply&         aReply ) {
                return getPermissions( aRequest, aReply );
            } );
}
