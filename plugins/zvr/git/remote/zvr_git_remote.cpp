#include "plugins/zvr/git/remote/zvr_git_remote.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <git2.h>

#include "common/git/git_backend.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_error_info.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_utf8.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/remote/zvr_git_session.h"

using veapi::workspace::WorkspaceError;

namespace
{

std::string fieldOf( const google::protobuf::Map<std::string, std::string>& aFields,
                     const char*                                            aKey )
{
    const auto found = aFields.find( aKey );
    return found == aFields.end() ? std::string() : found->second;
}


bool sameTexts( const ZVR_GIT_REMOTE::CREDENTIALS& a, const ZVR_GIT_REMOTE::CREDENTIALS& b )
{
    return a.username == b.username && a.password == b.password && a.sshKeyPath == b.sshKeyPath
           && a.sshPassphrase == b.sshPassphrase;
}


WorkspaceError errorWithDetail( veapi::workspace::ErrorCode aCode, const wxString& aMessage,
                                const std::string& aDetail )
{
    WorkspaceError error = ZvrError( aCode, VEGIT::ToUtf8( aMessage ) );
    error.set_detail( aDetail );
    return error;
}


// A transfer that failed on this computer's own files: a full disk, a
// read-only tree, a quota met while what was fetched was stored. libgit2
// words such a failure with the system's text for its error; the class it
// gives (OS) is the one of a refused connection too, so it cannot tell.
bool isLocalStorageFailure( const VEGIT_ERROR_INFO& aError )
{
    const std::string message( aError.message.utf8_str() );

    for( const int code : { EROFS, ENOSPC, EDQUOT } )
    {
        if( message.find( std::string( ": " ) + std::strerror( code ) ) != std::string::npos )
            return true;
    }

    return false;
}


// The address a transfer on the remote talks to, as configured: a push goes
// to the push URL when the remote has one of its own. A failure names this
// address, not one that may well have answered.
std::optional<std::string> addressOf( git_remote* aRemote, bool aPush )
{
    const char* url = nullptr;

    if( aRemote && aPush )
        url = git_remote_pushurl( aRemote );

    if( aRemote && !url )
        url = git_remote_url( aRemote );

    return url ? std::optional<std::string>( url ) : std::nullopt;
}


// The push address of the named remote; none when it cannot be looked up.
std::optional<std::string> pushAddressOf( git_repository* aRepo, const std::string& aRemoteName )
{
    VEGIT::OWNED_HANDLE<git_remote> remote;

    if( !aRepo || VEGIT::Fill( remote, git_remote_lookup, aRepo, aRemoteName.c_str() ) < 0 )
        return std::nullopt;

    return addressOf( remote.get(), true );
}


// What the transport made of a push that did not go through, worded for the
// named remote: a plain record of the code, the reason given and what the
// server said on the way.
VEGIT_FAILURE_REPORT describePush( git_repository* aRepo, const std::string& aRemoteName, int aCode,
                                   const wxString& aRefusal, const wxString& aServerText )
{
    VEGIT_ERROR_INFO error;
    error.code = aCode;

    VEGIT_FAILURE_CONTEXT context;
    context.operation = VEGIT_OP_PUSH;
    context.remoteName = wxString::FromUTF8( aRemoteName );
    context.remoteUrl = wxString::FromUTF8( pushAddressOf( aRepo, aRemoteName ).value_or( "" ) );
    context.pushRefusal = aRefusal;
    context.serverText = aServerText;

    return VEGIT::DescribeGitFailure( error, VEGIT_AUTH_ATTEMPT(), context );
}


// What one push found out, for its wording.
struct PUSH_FACTS
{
    RefPushResult result = RefPushResult::Failed;
    bool          moved = false;      // a rejected reference had left its expected id
    bool          unreadable = false; // the remote could not be read to tell
    bool          pushDenied = false; // the whole push was refused for lack of rights
    wxString      serverText;
};


// After a rejection: whether a checked reference the server rejected had
// moved away from its expected id, and whether the remote could be read at
// all to tell.
void lookWhyRejected( VEGIT::REMOTE_TRANSPORT&           aTransport,
                      const std::vector<GIT_REF_UPDATE>& aUpdates,
                      const std::vector<GIT_REF_RESULT>& aResults, PUSH_FACTS& aFacts )
{
    for( const GIT_REF_RESULT& result : aResults )
    {
        if( result.accepted )
            continue;

        for( const GIT_REF_UPDATE& update : aUpdates )
        {
            if( !update.checkExpected || update.destination != result.refName )
                continue;

            const std::optional<wxString> now = aTransport.ReadRemoteRef( result.refName );

            if( !now )
                aFacts.unreadable = true;
            else if( now->CmpNoCase( update.expectedOldId ) != 0 )
                aFacts.moved = true;
        }
    }
}


// Words a push that did not update everything into the error (left as it is
// otherwise) and answers whether it says the user may not push to a branch:
// a branch that the server rejected although it still had the expected
// value, or a whole push refused for lack of rights.
bool explainPush( git_repository* aRepo, const std::string& aRemoteName,
                  const std::vector<GIT_REF_RESULT>& aResults, const PUSH_FACTS& aFacts,
                  WorkspaceError& aError )
{
    if( aFacts.result == RefPushResult::RemoteMoved )
    {
        const VEGIT_FAILURE_REPORT report = describePush( aRepo, aRemoteName, GIT_ENONFASTFORWARD,
                                                          wxEmptyString, aFacts.serverText );
        aError = errorWithDetail( veapi::workspace::CONFLICT, report.summary,
                                  ZvrFailureDetailText( report, GIT_ENONFASTFORWARD ) );
    }

    const auto rejected = std::find_if( aResults.begin(), aResults.end(),
                                        []( const GIT_REF_RESULT& r ) { return !r.accepted; } );

    if( aFacts.result != RefPushResult::Rejected || rejected == aResults.end() )
        return aFacts.pushDenied;

    // Only the first rejection is worded; the others stay in the results.
    const int                  code = aFacts.moved && !aFacts.unreadable ? GIT_ENONFASTFORWARD : 0;
    const VEGIT_FAILURE_REPORT report =
            describePush( aRepo, aRemoteName, code,
                          rejected->refName + wxS( ": " ) + rejected->message, aFacts.serverText );
    const std::string detail = ZvrFailureDetailText( report, code );

    if( aFacts.unreadable )
    {
        aError = errorWithDetail(
                veapi::workspace::REMOTE_UNREACHABLE,
                wxS( "The push was refused and the remote could not be read to tell why" ),
                detail );
        return false;
    }

    aError = errorWithDetail( aFacts.moved ? veapi::workspace::CONFLICT
                                           : veapi::workspace::REFUSED_BY_SERVER,
                              report.summary, detail );

    // A claim or a tag says nothing about the right to push.
    return !aFacts.moved && rejected->refName.StartsWith( wxS( "refs/heads/" ) );
}

} // namespace


struct ZVR_GIT_REMOTE::SIGN_IN_STATE
{
    // Runs the operation in a new transfer session over the remote (null: the
    // operation makes its own) with the sign-in as it stands, and words its
    // failure; a refusal of that very sign-in is remembered.
    WorkspaceError runInSession( git_repository* aRepo, git_remote* aRemote,
                                 const SESSION_OPERATION& aOperation,
                                 const ZVR_CANCEL_FLAG& aCancel, bool* aPushDenied );

    // One reachability check of the URL, on the check's own thread.
    WorkspaceError check( const std::string& aUrl, const ZVR_CANCEL_FLAG& aCancel );

    // The failure of a finished session in the client's terms. Writes the
    // push-denied flag only for a refused push; replaces or clears the
    // pending host key after a host-key failure.
    WorkspaceError transferError( ZVR_GIT_SESSION& aSession, const VEGIT_ERROR_INFO& aError,
                                  const std::optional<std::string>& aUrl, bool* aPushDenied );

    WorkspaceError credentialsError( ZVR_GIT_SESSION& aSession, const VEGIT_FAILURE_REPORT& aReport,
                                     const std::string&                aDetail,
                                     const std::optional<std::string>& aUrl );

    WorkspaceError hostKeyError( const VEGIT::HOST_KEY_FAILURE& aFailure );

    mutable std::mutex                     mutex;
    CREDENTIALS                            credentials;
    uint64_t                               generation = 0;
    uint64_t                               signIns = 0;
    std::optional<uint64_t>                refusedSignIn;
    std::optional<VEGIT::HOST_KEY_FAILURE> pendingHostKey;
};


ZVR_GIT_REMOTE::ZVR_GIT_REMOTE() :
        signIn( std::make_shared<SIGN_IN_STATE>() )
{
}


ZVR_GIT_REMOTE::~ZVR_GIT_REMOTE()
{
    for( PARKED_CHECK& parked : parkedChecks )
    {
        if( parked.outcome->done.load() )
        {
            parked.thread.join();
            continue;
        }

        // A silent server holds the check until the transport's server
        // time-out, minutes away; the process must not wait that long to
        // end. The orphan threads are joined within a limit before libgit2
        // goes, and libgit2 stays up for those that are not.
        auto         thread = std::make_shared<std::thread>( std::move( parked.thread ) );
        GIT_BACKEND* backend = GetGitBackend();
        bool         handed = false;

        try
        {
            handed = backend
                     && backend->OrphanRegistry().Register( "parked remote check",
                                                            [thread] { thread->join(); } );
        }
        catch( const std::system_error& )
        {
            handed = false;
        }

        if( !handed )
            thread->detach();
    }
}


void ZVR_GIT_REMOTE::SetCredentials(
        const google::protobuf::Map<std::string, std::string>& aFields )
{
    storeCredentials( aFields, false );
}


bool ZVR_GIT_REMOTE::LendCredentials(
        const google::protobuf::Map<std::string, std::string>& aFields )
{
    return storeCredentials( aFields, true );
}


bool ZVR_GIT_REMOTE::storeCredentials(
        const google::protobuf::Map<std::string, std::string>& aFields, bool aOnlyFirst )
{
    CREDENTIALS given;
    given.username = fieldOf( aFields, "username" );
    given.password = fieldOf( aFields, "password" );
    given.sshKeyPath = fieldOf( aFields, "ssh_key_path" );
    given.sshPassphrase = fieldOf( aFields, "ssh_passphrase" );

    std::lock_guard lock( signIn->mutex );

    if( aOnlyFirst && signIn->generation != 0 )
        return false;

    ++signIn->signIns;

    if( !sameTexts( given, signIn->credentials ) )
        ++signIn->generation;

    signIn->credentials = std::move( given );
    return true;
}


uint64_t ZVR_GIT_REMOTE::CredentialsGeneration() const
{
    std::lock_guard lock( signIn->mutex );
    return signIn->generation;
}


std::string ZVR_GIT_REMOTE::Username() const
{
    std::lock_guard lock( signIn->mutex );
    return signIn->credentials.username;
}


bool ZVR_GIT_REMOTE::TrustPendingHostKey( const veapi::workspace::HostKey& aKey )
{
    std::lock_guard lock( signIn->mutex );

    if( !signIn->pendingHostKey )
        return false;

    // Only the very key the server showed may be trusted: a client must not
    // be able to slip another key, port or host into known_hosts.
    const VEGIT::HOST_KEY_FAILURE& pending = *signIn->pendingHostKey;

    if( aKey.host() != VEGIT::ToUtf8( pending.host ) || aKey.port() != pending.port
        || aKey.key_type() != VEGIT::ToUtf8( pending.keyType )
        || aKey.sha256_fingerprint() != VEGIT::ToUtf8( pending.fingerprint ) )
    {
        return false;
    }

    if( !VEGIT::AddKnownHost( pending ) )
        return false;

    signIn->pendingHostKey.reset();
    return true;
}


WorkspaceError ZVR_GIT_REMOTE::Transfer( git_repository* aRepo, const std::string& aRemoteName,
                                         const TRANSFER_OPERATION& aOperation )
{
    return runOnRemote(
            aRepo, aRemoteName,
            [&aOperation]( VEGIT::REMOTE_TRANSPORT& aTransport, ZVR_GIT_SESSION& ) {
                return aOperation( aTransport );
            },
            nullptr );
}


ZVR_GIT_REMOTE::PUSH_OUTCOME ZVR_GIT_REMOTE::Push( git_repository*                    aRepo,
                                                   const std::string&                 aRemoteName,
                                                   const std::vector<GIT_REF_UPDATE>& aUpdates )
{
    PUSH_OUTCOME outcome;
    PUSH_FACTS   facts;

    outcome.error = runOnRemote(
            aRepo, aRemoteName,
            [&]( VEGIT::REMOTE_TRANSPORT& aTransport, ZVR_GIT_SESSION& aSession ) {
                facts.result = aTransport.PushRefs( aUpdates, outcome.references );
                outcome.sent = aTransport.PushWasSent();

                // Read before the remote is read again, which starts afresh.
                facts.serverText = aSession.ServerMessage();

                if( facts.result == RefPushResult::Rejected )
                    lookWhyRejected( aTransport, aUpdates, outcome.references, facts );

                // Only a push that never reached the server is a transfer
                // failure; the rest is worded below.
                return facts.result == RefPushResult::Failed ? -1 : 0;
            },
            &facts.pushDenied );

    const bool branchRefused =
            explainPush( aRepo, aRemoteName, outcome.references, facts, outcome.error );
    outcome.result = facts.result;

    if( pushOutcomeListener )
    {
        if( facts.result == RefPushResult::Updated )
            pushOutcomeListener( aUpdates, veapi::workspace::PERMISSION_STATE_ALLOWED );
        else if( branchRefused )
            pushOutcomeListener( aUpdates, veapi::workspace::PERMISSION_STATE_DENIED );
    }

    return outcome;
}


ZVR_GIT_REMOTE::PUSH_OUTCOME
ZVR_GIT_REMOTE::PushBranch( git_repository* aRepo, const std::string& aRemoteName,
                            const std::string&                aBranch,
                            const std::optional<std::string>& aExpectedId )
{
    GIT_REF_UPDATE update;
    update.source = wxString::FromUTF8( "refs/heads/" + aBranch );
    update.destination = update.source;
    update.checkExpected = true;
    update.expectedOldId = wxString::FromUTF8( aExpectedId.value_or( "" ) );

    return Push( aRepo, aRemoteName, { update } );
}


void ZVR_GIT_REMOTE::SetPushOutcomeListener( PUSH_OUTCOME_LISTENER aListener )
{
    pushOutcomeListener = std::move( aListener );
}


WorkspaceError ZVR_GIT_REMOTE::runOnRemote( git_repository* aRepo, const std::string& aRemoteName,
                                            const SESSION_OPERATION& aOperation, bool* aPushDenied )
{
    VEGIT::OWNED_HANDLE<git_remote> remote;

    // Without a repository the operation makes the remote it needs, as a
    // clone does.
    if( aRepo )
    {
        git_remote* found = nullptr;

        if( const int rc = git_remote_lookup( &found, aRepo, aRemoteName.c_str() ); rc < 0 )
            return ZvrGitFailureError( rc, VEGIT_OP_SETUP_REMOTE, aRemoteName, "" );

        remote.reset( found );
    }

    WorkspaceError result = signIn->runInSession( aRepo, remote.get(), aOperation,
                                                  ZvrCurrentRequestCancelToken(), aPushDenied );

    // The server answers again: the checks it left hanging hold no new ones
    // back.
    if( result.code() == veapi::workspace::OK )
        checkEnded( false, true );

    return result;
}


WorkspaceError ZVR_GIT_REMOTE::SIGN_IN_STATE::runInSession( git_repository*          aRepo,
                                                            git_remote*              aRemote,
                                                            const SESSION_OPERATION& aOperation,
                                                            const ZVR_CANCEL_FLAG&   aCancel,
                                                            bool*                    aPushDenied )
{
    CREDENTIALS current;
    uint64_t    startingSignIn = 0;
    bool        mayAuthenticate = true;

    {
        std::lock_guard lock( mutex );
        current = credentials;
        startingSignIn = signIns;
        mayAuthenticate = !( refusedSignIn && *refusedSignIn == startingSignIn );
    }

    const wxString keyPath = wxString::FromUTF8( current.sshKeyPath );

    // Declared in this order so that the transport goes first, then the
    // session, then the state both borrow.
    VEGIT_COMMON    common( aRepo, wxEmptyString );
    ZVR_GIT_SESSION session( &common, std::move( current ), mayAuthenticate, aCancel,
                             ZvrCurrentRequestProgressReporter() );
    common.SetSSHKey( keyPath );
    VEGIT::REMOTE_TRANSPORT transport( &session, aRemote, true );

    if( aOperation( transport, session ) == 0 )
        return ZvrOk();

    // Only pushes pass the push-denied flag.
    const std::optional<std::string> url = addressOf( aRemote, aPushDenied != nullptr );
    WorkspaceError error = transferError( session, transport.Error(), url, aPushDenied );

    // A sign-in that arrived while this transfer ran was not refused by it.
    if( error.code() == veapi::workspace::CREDENTIALS_REJECTED )
    {
        std::lock_guard lock( mutex );

        if( signIns == startingSignIn )
            refusedSignIn = startingSignIn;
    }

    return error;
}


WorkspaceError ZVR_GIT_REMOTE::SIGN_IN_STATE::transferError( ZVR_GIT_SESSION&        aSession,
                                                             const VEGIT_ERROR_INFO& aError,
                                                             const std::optional<std::string>& aUrl,
                                                             bool* aPushDenied )
{
    // Whatever else went wrong, a cancelled request wants to hear only that.
    if( aSession.IsThisOperationCancelled() )
        return ZvrCancelledError();

    const std::optional<VEGIT::HOST_KEY_FAILURE> hostKeyFailure = aSession.GetHostKeyFailure();

    VEGIT_FAILURE_CONTEXT context;
    context.operation = aPushDenied ? VEGIT_OP_PUSH : VEGIT_OP_CONNECT;
    // A clone has no remote yet to name its server by; the address it
    // connected to does, so that no summary lacks its subject.
    context.remoteUrl = aUrl ? wxString::FromUTF8( *aUrl ) : aSession.GetCommon()->GetRemote();
    context.authFailed = aSession.WasAuthFailure();
    context.hostKeyFailure = hostKeyFailure;
    context.hostKeyRefusal = aSession.GetHostKeyRefusal();

    const VEGIT_AUTH_ATTEMPT   attempt = aSession.AuthAttempt();
    const VEGIT_FAILURE_REPORT report = VEGIT::DescribeGitFailure( aError, attempt, context );
    const std::string          detail = ZvrFailureDetailText( report, aError.code );

    if( aPushDenied
        && ( report.kind == VEGIT_FAILURE_SERVER_REFUSED
             || report.kind == VEGIT_FAILURE_PUSH_REFUSED ) )
    {
        *aPushDenied = report.kind == VEGIT_FAILURE_PUSH_REFUSED;
        return errorWithDetail( veapi::workspace::REFUSED_BY_SERVER, report.summary, detail );
    }

    if( hostKeyFailure )
        return hostKeyError( *hostKeyFailure );

    // A server that took an encrypted key whose passphrase was not given
    // wants credentials too, although libgit2 words it otherwise.
    const bool passphraseMissing =
            !attempt.acceptedEncryptedKey.IsEmpty() && !attempt.passphraseSent;

    if( VEGIT::IsCredentialFailure( report.kind ) || aSession.WasAuthFailure()
        || aError.code == GIT_EAUTH || passphraseMissing )
    {
        return credentialsError( aSession, report, detail, aUrl );
    }

    // The remote answered; this computer could not keep what it said.
    if( isLocalStorageFailure( aError ) )
        return errorWithDetail( veapi::workspace::INTERNAL_ERROR,
                                wxS( "Cannot write to the repository: " ) + aError.message,
                                detail );

    return errorWithDetail( veapi::workspace::REMOTE_UNREACHABLE, report.summary, detail );
}


WorkspaceError
ZVR_GIT_REMOTE::SIGN_IN_STATE::hostKeyError( const VEGIT::HOST_KEY_FAILURE& aFailure )
{
    std::lock_guard lock( mutex );

    // At most one key waits; a key that may not be trusted withdraws the
    // earlier offer too.
    pendingHostKey.reset();

    if( !VEGIT::MayOfferTrust( aFailure, false ) )
        return ZvrError( veapi::workspace::REFUSED_BY_SERVER,
                         VEGIT::ToUtf8( VEGIT::HostKeyRefusalMessage( aFailure ) ) );

    WorkspaceError             error = ZvrError( veapi::workspace::HOST_KEY_UNTRUSTED,
                                                 "The server's host key is not trusted yet." );
    veapi::workspace::HostKey* key = error.mutable_host_key();
    key->set_host( VEGIT::ToUtf8( aFailure.host ) );
    key->set_port( aFailure.port );
    key->set_key_type( VEGIT::ToUtf8( aFailure.keyType ) );
    key->set_sha256_fingerprint( VEGIT::ToUtf8( aFailure.fingerprint ) );

    pendingHostKey = aFailure;
    return error;
}


WorkspaceError ZVR_GIT_REMOTE::SIGN_IN_STATE::credentialsError(
        ZVR_GIT_SESSION& aSession, const VEGIT_FAILURE_REPORT& aReport, const std::string& aDetail,
        const std::optional<std::string>& aUrl )
{
    CREDENTIALS stored;

    {
        std::lock_guard lock( mutex );
        stored = credentials;
    }

    // Credentials the user gave (signed in, or written into the address)
    // were refused; with none at all they are only needed.
    const bool given = aSession.UrlCarriedCredentials() || !stored.username.empty()
                       || !stored.password.empty() || !stored.sshKeyPath.empty()
                       || !stored.sshPassphrase.empty();

    const std::string realm =
            VEGIT::ToUtf8( VEGIT::CredentialRealm( wxString::FromUTF8( aUrl.value_or( "" ) ) ) );

    // With a realm the client words the prompt from the challenge itself.
    const std::string message = realm.empty() && VEGIT::IsCredentialFailure( aReport.kind )
                                        ? VEGIT::ToUtf8( aReport.summary )
                                        : std::string();

    WorkspaceError error = ZvrError( given ? veapi::workspace::CREDENTIALS_REJECTED
                                           : veapi::workspace::CREDENTIALS_REQUIRED,
                                     message );
    error.set_detail( aDetail );
    *error.mutable_auth_challenge() =
            ZvrAuthChallenge( stored.username, aSession.GetConnType() == VEGIT::GIT_CONN_SSH );
    error.mutable_auth_challenge()->set_realm( realm );
    return error;
}


WorkspaceError ZVR_GIT_REMOTE::CheckWithin( const std::string&        aUrl,
                                            std::chrono::milliseconds aLimit )
{
    // Every check a silent server leaves hanging holds a thread and a
    // connection until the transport's own time-outs end it; a client that
    // keeps asking must not pile them up without end. While the earlier ones
    // still wait, the server has not answered them either.
    bool probe = false;

    if( !mayCheck( aUrl, probe ) )
        return ZvrError( veapi::workspace::REMOTE_TIMEOUT, "The remote did not answer in time" );

    auto outcome = std::make_shared<CHECK_OUTCOME>();
    auto cancel = std::make_shared<std::atomic<bool>>( false );

    // The thread holds the sign-in state itself, not this object, which may
    // be gone before a parked check ends.
    std::thread thread( [state = signIn, url = aUrl, outcome, cancel] {
        WorkspaceError result;

        try
        {
            result = state->check( url, cancel );
        }
        catch( const std::exception& e )
        {
            result = ZvrError( veapi::workspace::INTERNAL_ERROR, e.what() );
        }

        {
            std::lock_guard lock( outcome->mutex );
            outcome->result = std::move( result );
            outcome->done.store( true );
        }

        outcome->finished.notify_all();
    } );

    const auto deadline = std::chrono::steady_clock::now() + aLimit;

    {
        std::unique_lock lock( outcome->mutex );

        while( !outcome->result )
        {
            const auto now = std::chrono::steady_clock::now();

            if( now >= deadline || ZvrCurrentRequestCancelled() )
                break;

            outcome->finished.wait_for( lock,
                                        std::min<std::chrono::steady_clock::duration>(
                                                std::chrono::milliseconds( 50 ), deadline - now ) );
        }

        if( outcome->result )
        {
            WorkspaceError result = *outcome->result;
            lock.unlock();
            thread.join();

            checkEnded( probe, true );
            return result;
        }
    }

    // Never abandoned: the check gives up at its next callback and is joined
    // later, by the next check that parks or when this object goes.
    cancel->store( true );
    park( PARKED_CHECK{ std::move( thread ), outcome, aUrl } );
    checkEnded( probe, false );

    if( ZvrCurrentRequestCancelled() )
        return ZvrCancelledError();

    return ZvrError( veapi::workspace::REMOTE_TIMEOUT, "The remote did not answer in time" );
}


void ZVR_GIT_REMOTE::pruneParkedChecks()
{
    std::lock_guard lock( parkMutex );

    std::erase_if( parkedChecks, []( PARKED_CHECK& aParked ) {
        if( !aParked.outcome->done.load() )
            return false;

        aParked.thread.join();
        return true;
    } );
}


bool ZVR_GIT_REMOTE::mayCheck( const std::string& aUrl, bool& aProbe )
{
    pruneParkedChecks();

    std::lock_guard lock( parkMutex );
    size_t          waiting = 0;
    size_t          waitingForUrl = 0;

    for( const PARKED_CHECK& parked : parkedChecks )
    {
        if( parked.retired )
            continue;

        ++waiting;
        waitingForUrl += parked.url == aUrl;
    }

    aProbe = waitingForUrl >= MAX_PARKED_CHECKS;

    if( waiting >= 2 * MAX_PARKED_CHECKS )
        return false;

    // The server has not answered the earlier checks either; only a while
    // after the last of them may one more ask whether it answers again.
    if( aProbe )
    {
        if( probeRunning || std::chrono::steady_clock::now() - lastParked < PROBE_INTERVAL )
            return false;

        probeRunning = true;
    }

    return true;
}


void ZVR_GIT_REMOTE::checkEnded( bool aProbe, bool aAnswered )
{
    std::lock_guard lock( parkMutex );

    if( aProbe )
        probeRunning = false;

    if( aAnswered )
    {
        for( PARKED_CHECK& parked : parkedChecks )
            parked.retired = true;
    }
}


void ZVR_GIT_REMOTE::park( PARKED_CHECK aCheck )
{
    pruneParkedChecks();

    std::lock_guard lock( parkMutex );
    parkedChecks.push_back( std::move( aCheck ) );
    lastParked = std::chrono::steady_clock::now();
}


WorkspaceError ZVR_GIT_REMOTE::SIGN_IN_STATE::check( const std::string&     aUrl,
                                                     const ZVR_CANCEL_FLAG& aCancel )
{
    VEGIT::OWNED_HANDLE<git_remote> remote;

    if( const int rc = VEGIT::Fill( remote, git_remote_create_detached, aUrl.c_str() ); rc < 0 )
        return ZvrGitFailureError( rc, VEGIT_OP_CONNECT, "", aUrl );

    return runInSession(
            nullptr, remote.get(),
            []( VEGIT::REMOTE_TRANSPORT& aTransport, ZVR_GIT_SESSION& ) {
                return aTransport.Check();
            },
            aCancel, nullptr );
}


WorkspaceError ZvrGitFailureError( int aCode, VEGIT_OPERATION aOperation,
                                   const std::string& aRemoteText, const std::string& aUrl )
{
    const VEGIT_ERROR_INFO error = VEGIT::GetLastGitErrorInfo( aCode );

    VEGIT_FAILURE_CONTEXT context;
    context.operation = aOperation;
    context.remoteName = wxString::FromUTF8( aRemoteText );
    context.remoteUrl = wxString::FromUTF8( aUrl );

    const VEGIT_FAILURE_REPORT report =
            VEGIT::DescribeGitFailure( error, VEGIT_AUTH_ATTEMPT(), context );
    return errorWithDetail( veapi::workspace::REMOTE_UNREACHABLE, report.summary,
                            ZvrFailureDetailText( report, aCode ) );
}


std::string ZvrFailureDetailText( const VEGIT_FAILURE_REPORT& aReport, int aCode )
{
    if( aReport.details.IsEmpty() )
        return "libgit2 gave no reason (error " + std::to_string( aCode ) + ")";

    return VEGIT::ToUtf8( aReport.details );
}


veapi::workspace::AuthChallenge ZvrAuthChallenge( const std::string& aSuggestedUser,
                                                  bool               aPassphraseLabel )
{
    struct FIELD
    {
        const char* key;
        bool        secret;
    };

    static constexpr FIELD FIELDS[] = {
        { "username", false },
        { "password", true },
        { "ssh_key_path", false },
        { "ssh_passphrase", true },
    };

    veapi::workspace::AuthChallenge challenge;

    for( const FIELD& field : FIELDS )
    {
        veapi::workspace::AuthField* added = challenge.add_fields();
        added->set_key( field.key );
        added->set_secret( field.secret );
    }

    if( aPassphraseLabel )
        challenge.mutable_fields( 1 )->set_label( "Passphrase" );

    challenge.set_suggested_username( aSuggestedUser );
    return challenge;
}
