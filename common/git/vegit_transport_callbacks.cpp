// The libgit2 callbacks of every transport operation: credentials in their
// fixed order, the SSH host key judged by known_hosts, progress, and the
// per-reference outcome and compare-and-swap check of a push.

#include <cstring>

#include <wx/intl.h>
#include <wx/log.h>

#include "common/git/vegit_error_info.h"
#include "common/git/vegit_failure.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_known_hosts.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_ssh_keys.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_transport_internal.h"
#include "common/git/vegit_translate.h"

using VEGIT::tr;

namespace VEGIT
{

namespace
{

// The payload must be the operation's TRANSPORT_STATE; it is cast and dereferenced unchecked, so
// callers that may get null have to test it first.
TRANSPORT_STATE& stateOf( void* aPayload )
{
    return *static_cast<TRANSPORT_STATE*>( aPayload );
}


// libgit2's last error text, fit for a trace line.
wxString lastErrorText()
{
    return StripEmbeddedUserinfo( GetLastGitErrorInfo( 0 ).message );
}


// Gives the first aDigits hex digits of the id, or an empty text for a null id. git_oid_tostr
// counts the terminator in the size it is given, hence the one added: 7 digits need 8 bytes.
// aDigits must not exceed 40, as the buffer holds 41 bytes.
wxString oidText( const git_oid* aId, size_t aDigits )
{
    char text[GIT_OID_SHA1_HEXSIZE + 1] = {};

    if( aId )
        git_oid_tostr( text, aDigits + 1, aId );

    return wxString::FromUTF8( text );
}


// The common end of a failed sign-in: it replaces libgit2's error with a plain text, marks the
// session and returns the code that stops libgit2 from asking again.
int giveUpAuthentication( TRANSPORT_STATE& aState )
{
    git_error_clear();
    git_error_set_str( GIT_ERROR_NET, tr( L"Unable to authenticate" ).utf8_str().data() );
    aState.session->SetAuthFailure();
    return GIT_EAUTH;
}


// libssh2 asks a probe to sign only once the server has declared the offered
// public key acceptable. Refusing to sign ends the attempt with this key, so
// an encrypted private key is found to be the right one without unlocking it.
int signProbeCb( LIBSSH2_SESSION* /*aSession*/, unsigned char** /*aSignature*/,
                 size_t* /*aSignatureLength*/, const unsigned char* /*aData*/,
                 size_t /*aDataLength*/, void** aAbstract )
{
    // libssh2 passes a pointer to the payload pointer, which offerSSHKey set to the session's
    // attempt when it created the probe credential.
    VEGIT_AUTH_ATTEMPT* attempt =
            aAbstract ? static_cast<VEGIT_AUTH_ATTEMPT*>( *aAbstract ) : nullptr;

    if( !attempt )
        return -1;

    // The mere call proves that the server takes the key, so the refusal presumed by offerSSHKey
    // is withdrawn.
    attempt->probeRefused = false;

    // The first accepted key is kept and later ones do not replace it. No passphrase went out for
    // it, so a flag left by an earlier key must not suggest that one was wrong.
    if( attempt->acceptedEncryptedKey.IsEmpty() )
    {
        attempt->acceptedEncryptedKey = attempt->probeKey;
        attempt->passphraseSent = false;
    }

    return -1;
}


// Offers one credential per call. libgit2 calls back after the server refuses one, so the walk
// through the agent and then the key files is spread over several calls, with its position kept in
// the state and the session. Returns 0 with a credential in aOut, or GIT_PASSTHROUGH when it has
// none to offer, which credentialsCb turns into giving up.
int offerSSHKey( TRANSPORT_STATE& aState, git_credential** aOut, const wxString& aUser )
{
    TRANSPORT_SESSION&       session = *aState.session;
    VEGIT_AUTH_ATTEMPT&      attempt = session.AuthAttempt();
    const wxScopedCharBuffer user = aUser.utf8_str();

    if( !aState.agentTried )
    {
        // Set before the attempt, so that neither an agent that cannot be used nor one whose keys
        // were refused comes up again in this operation; the next call goes straight to the key
        // files.
        aState.agentTried = true;

        if( git_credential_ssh_key_from_agent( aOut, user.data() ) == 0 )
        {
            attempt.agentOffered = true;
            return 0;
        }

        wxLogTrace( VEGIT_TRACE_MASK, "Failed to create SSH agent credential: %s",
                    lastErrorText() );
    }

    // How a probe ended is known only now, when libgit2 asks again: signProbeCb has cleared
    // probeRefused if the server accepted the key. Clearing probeKey keeps the result from being
    // reported twice.
    if( !attempt.probeKey.IsEmpty() )
    {
        wxLogTrace( VEGIT_TRACE_MASK,
                    attempt.probeRefused ? "Server refuses %s" : "Server accepts %s",
                    attempt.probeKey );
        attempt.probeKey.clear();
    }

    const wxString passphrase = session.GetPassword();
    // Whatever the getter's name says, the path is used below as that of the private key, and the
    // public half is looked up from it. Progress depends on the session handing out the next
    // candidate at each call.
    const wxString key = session.GetNextPublicKey();

    // An empty path ends the candidates. The flag makes a further request in this operation skip
    // the key branch of credentialsCb.
    if( key.IsEmpty() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Finished testing all possible ssh keys" );
        aState.triedCredentials |= TRIED_SSH_KEYS;
        return GIT_PASSTHROUGH;
    }

    // An encrypted key without a passphrase could not sign, so just its public blob is offered to
    // learn whether the server would take it. If there is no blob, or the probe credential cannot
    // be created, the key goes the normal way below with an empty passphrase.
    if( passphrase.IsEmpty() && IsPrivateKeyFileEncrypted( key ) )
    {
        const std::string blob = PublicKeyBlob( key );

        if( !blob.empty()
            && git_credential_ssh_custom_new( aOut, user.data(), blob.data(), blob.size(),
                                              signProbeCb, &attempt )
                       == 0 )
        {
            wxLogTrace( VEGIT_TRACE_MASK, "Asking whether the server takes %s", key );
            // The key is presumed refused until signProbeCb says otherwise, because the server's
            // refusal triggers no callback of its own. The credential holds a pointer to attempt,
            // which therefore has to stay in place while the credential is in use.
            attempt.probeKey = key;
            attempt.probeRefused = true;
            attempt.keysOffered.push_back( key );
            return 0;
        }
    }

    const wxString publicKey = PublicKeyPath( key );
    wxLogTrace( VEGIT_TRACE_MASK, "Testing %s\n", key );

    // This path serves unencrypted keys and those for which the session has a passphrase. If the
    // credential cannot be created, the passthrough ends the sign-in.
    if( git_credential_ssh_key_new( aOut, user.data(), NativePath( publicKey ).c_str(),
                                    NativePath( key ).c_str(), passphrase.utf8_str().data() )
        != 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to create SSH key credential for %s: %s", key,
                    lastErrorText() );
        return GIT_PASSTHROUGH;
    }

    // Recorded only once the credential exists, so keysOffered lists no key that failed before it
    // reached libgit2. probeRefused is reset because this key is really tried, not probed.
    attempt.keysOffered.push_back( key );
    attempt.probeRefused = false;
    attempt.passphraseSent = !passphrase.IsEmpty();
    return 0;
}


// libgit2 asks for credentials naming the address it was first given even
// after it followed a redirect, so the request that asked is judged by where
// it went. Not a failure of authentication: the sign-in was never tried.
int refuseOtherOrigin( const TRANSPORT_STATE& aState )
{
    // Two cases need different words: if the origin of the request is empty or UNJUDGED_ORIGIN
    // there is no second server to name, otherwise both origins are shown.
    const std::string message =
            aState.requestOrigin.empty() || aState.requestOrigin == UNJUDGED_ORIGIN
                    ? "credentials for '" + aState.namedOrigin
                              + "' are not sent: the server that asked for them could not be told"
                    : "credentials for '" + aState.namedOrigin + "' are not sent to '"
                              + aState.requestOrigin + "', where the request was redirected";

    wxLogTrace( VEGIT_TRACE_MASK, "Credentials refused: %s", wxString::FromUTF8( message ) );
    git_error_clear();
    git_error_set_str( GIT_ERROR_NET, message.c_str() );
    return GIT_ERROR;
}


// Refuses the connection when there is no usable key to compare. The explanation goes to the
// session, since the returned code alone would not tell this case from an unknown or changed key.
int refuseUnreadableKey( TRANSPORT_STATE& aState, const wxString& aHost )
{
    wxLogTrace( VEGIT_TRACE_MASK, "Host key from %s cannot be read, refusing it", aHost );
    aState.session->SetHostKeyRefusal(
            wxString::Format( tr( L"Ostrel could not read the key %s presented, so the connection "
                                  L"was not made. Ask your administrator which host key the "
                                  L"server uses." ),
                              aHost ) );
    return GIT_ECERTIFICATE;
}

} // namespace


// Answers libgit2's requests for credentials, which can come several times in one operation. The
// checks run from general to specific: local remotes need nothing, a wrong HTTPS origin is refused
// before a secret is read, then come user name, password and SSH key. The bits in triedCredentials
// end each of these branches once it is used up, so a repeated request falls through to giving up
// instead of looping.
int credentialsCb( git_credential** aOut, const char* aUrl, const char* aUserFromUrl,
                   unsigned int aAllowedTypes, void* aPayload )
{
    TRANSPORT_STATE&   state = stateOf( aPayload );
    TRANSPORT_SESSION& session = *state.session;
    const wxString     url = wxString::FromUTF8( aUrl ? aUrl : "" );
    const wxString     shownUrl = StripEmbeddedUserinfo( url );

    // libgit2 names the address it was given, also after a redirect; which
    // server asked is judged below from the request that was sent.
    session.SyncRemoteUrl( url );
    wxLogTrace( VEGIT_TRACE_MASK, "Credentials callback for %s, testing %d", shownUrl,
                static_cast<int>( aAllowedTypes ) );

    const GIT_CONN_TYPE kind = session.GetConnType();
    session.AuthAttempt().kind = kind;

    // Passthrough tells libgit2 to act as if no callback were set.
    if( kind == GIT_CONN_LOCAL )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Local repository, no credentials needed" );
        return GIT_PASSTHROUGH;
    }

    // Whatever the session may send, nothing goes to another origin than the
    // one the operation was asked to reach: scheme, host and port.
    if( kind == GIT_CONN_HTTPS
        && ( state.requestOrigin.empty() || state.requestOrigin != state.namedOrigin ) )
    {
        return refuseOtherOrigin( state );
    }

    if( !session.MayAuthenticate() )
        return giveUpAuthentication( state );

    // Over SSH the server lists its sign-in methods for a given user, so libgit2 asks for the name
    // alone when the address has none, and calls again for the key.
    if( ( aAllowedTypes & GIT_CREDENTIAL_USERNAME )
        && !( state.triedCredentials & TRIED_USERNAME ) )
    {
        // Blanks around the name are cut first, so a name made only of blanks counts as missing
        // and is not sent.
        wxString user = session.GetUsername();
        user.Trim( true ).Trim( false );
        wxLogTrace( VEGIT_TRACE_MASK, "Username credential at %s with allowed type %d", shownUrl,
                    static_cast<int>( aAllowedTypes ) );

        if( user.IsEmpty() )
            return giveUpAuthentication( state );

        if( int rc = git_credential_username_new( aOut, user.utf8_str().data() ); rc != 0 )
        {
            wxLogTrace( VEGIT_TRACE_MASK, "Failed to create username credential: %s",
                        lastErrorText() );
            return rc;
        }

        // Set only after success; a second request for the name then moves on to the branches
        // below.
        state.triedCredentials |= TRIED_USERNAME;
        return 0;
    }

    // Plain passwords are limited to HTTPS connections. An SSH server that offers password sign-in
    // gets none from here.
    if( kind == GIT_CONN_HTTPS && ( aAllowedTypes & GIT_CREDENTIAL_USERPASS_PLAINTEXT )
        && !( state.triedCredentials & TRIED_USERPASS ) )
    {
        wxString user = session.GetUsername();
        wxString password;

        // The address's own credential, kept out of libgit2's copy of it,
        // serves when the session knows none or only its user.
        if( user.IsEmpty() && !state.urlUser.IsEmpty() )
        {
            user = state.urlUser;
            password = state.urlPassword;
        }
        else if( !user.IsEmpty() )
        {
            password = session.GetPassword();

            // The address's password belongs to the address's user. With session user "a" and no
            // session password, an address for "a" supplies its password, while one for "b" does
            // not and the password stays empty.
            if( password.IsEmpty() && user == state.urlUser )
                password = state.urlPassword;
        }

        // Without a user from either source nothing is created, and the request ends in giving up
        // at the bottom.
        if( !user.IsEmpty() )
        {
            wxLogTrace( VEGIT_TRACE_MASK, "Plaintext authentication at %s with allowed type %d",
                        shownUrl, static_cast<int>( aAllowedTypes ) );

            const int rc = git_credential_userpass_plaintext_new( aOut, user.utf8_str().data(),
                                                                  password.utf8_str().data() );

            // Set whatever the result, so credentials the server has refused are not sent a second
            // time: its next request gives up. passwordSent stays false when just a user name went
            // out.
            state.triedCredentials |= TRIED_USERPASS;
            session.AuthAttempt().passwordSent = !password.IsEmpty();
            return rc;
        }
    }

    if( kind == GIT_CONN_SSH && ( aAllowedTypes & GIT_CREDENTIAL_SSH_KEY )
        && !( state.triedCredentials & TRIED_SSH_KEYS ) )
    {
        // A user named in the address takes precedence over the session's.
        const wxString user = ( aUserFromUrl && *aUserFromUrl ) ? wxString::FromUTF8( aUserFromUrl )
                                                                : session.GetUsername();

        const int rc = offerSSHKey( state, aOut, user );
        // A bare passthrough would make libgit2 act as if there were no callback; giving up
        // records a readable error and the failure in the session.
        return rc == GIT_PASSTHROUGH ? giveUpAuthentication( state ) : rc;
    }

    return giveUpAuthentication( state );
}


// Decides whether an SSH server may be talked to. Only a match in known_hosts returns 0;
// unreadable keys, unmatched hosts and other lookup results are refused with GIT_ECERTIFICATE
// after the session has been told why. aValid, libgit2's own opinion, is traced but does not
// influence the decision.
int certificateCb( git_cert* aCert, int aValid, const char* aHost, void* aPayload )
{
    // Certificates of other kinds, such as those of TLS, are left to libgit2's own check.
    if( !aCert || !aHost || !aPayload || aCert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2 )
        return GIT_PASSTHROUGH;

    TRANSPORT_STATE&        state = stateOf( aPayload );
    const git_cert_hostkey* hostKey = reinterpret_cast<const git_cert_hostkey*>( aCert );
    const wxString          givenHost = wxString::FromUTF8( aHost );

    // The comparison needs the raw key; a hash of it alone is not enough.
    if( !( hostKey->type & GIT_CERT_SSH_RAW ) || !hostKey->hostkey || hostKey->hostkey_len == 0 )
        return refuseUnreadableKey( state, givenHost );

    HOST_KEY_FAILURE failure;
    // Copied by length, because the key is binary and may contain zero bytes.
    failure.key.assign( hostKey->hostkey, hostKey->hostkey_len );
    failure.host = givenHost;

    // The brackets around a literal address are not part of the host: "[a:b]" has 5 characters, so
    // Mid( 1, 3 ) leaves "a:b".
    if( failure.host.StartsWith( wxS( "[" ) ) && failure.host.EndsWith( wxS( "]" ) ) )
        failure.host = failure.host.Mid( 1, failure.host.length() - 2 );

    // The callback gets no port, yet known_hosts entries depend on it, so the session supplies the
    // one belonging to the remote. The answer -1 means that this host is not the remote's, and
    // guessing a port could compare the key with the wrong entry.
    failure.port = state.session->SSHPortFor( failure.host );

    if( failure.port == -1 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Host %s does not match the synced remote, refusing its key",
                    failure.host );
        state.session->SetHostKeyRefusal( wxString::Format(
                tr( L"The address of %s could not be matched to the remote, so its key was not "
                    L"checked. Check the remote URL." ),
                failure.host ) );
        return GIT_ECERTIFICATE;
    }

    // Both are derived from the key itself. A key whose type cannot be read is refused here,
    // before the lookup that needs the type.
    failure.keyType = HostKeyType( failure.key );
    failure.fingerprint = HostKeyFingerprint( failure.key );

    if( failure.keyType.IsEmpty() )
        return refuseUnreadableKey( state, givenHost );

    failure.state = LookupKnownHost( ReadKnownHosts(), failure.host, failure.port, failure.keyType,
                                     failure.key );

    wxLogTrace( VEGIT_TRACE_MASK,
                "Host key %s SHA256:%s for %s port %d, known_hosts state %d, libgit2 valid %d",
                failure.keyType, failure.fingerprint, failure.host, failure.port,
                static_cast<int>( failure.state ), aValid );

    if( failure.state == KNOWN_HOST_MATCH )
        return 0;

    // The session gets the whole record, with key, host, port, fingerprint and lookup state, so
    // that the case can be explained after libgit2 has closed the connection.
    state.session->SetHostKeyFailure( failure );
    return GIT_ECERTIFICATE;
}


// Passes on the text the server sends beside the data, and is one of the points where a cancelled
// operation stops: GIT_EUSER makes libgit2 abort.
int sidebandCb( const char* aText, int aLength, void* aPayload )
{
    TRANSPORT_STATE& state = stateOf( aPayload );

    if( state.session->IsThisOperationCancelled() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Progress CB cancelled" );
        return GIT_EUSER;
    }

    // A negative length would become a huge size_t in the cast, so it counts as 0.
    state.session->ReceiveSideband( aText, aLength > 0 ? static_cast<size_t>( aLength ) : 0 );
    return 0;
}


int transferCb( const git_indexer_progress* aStats, void* aPayload )
{
    TRANSPORT_STATE& state = stateOf( aPayload );

    if( state.session->IsThisOperationCancelled() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Transfer progress cancelled" );
        return GIT_EUSER;
    }

    // Reported twice from the same numbers: as a step with plain counts, and as progress with a
    // translated line.
    state.session->UpdateStep( TRANSFER_STEP_RECEIVING, aStats->received_objects,
                               aStats->total_objects );
    state.session->UpdateProgress(
            static_cast<int>( aStats->received_objects ), static_cast<int>( aStats->total_objects ),
            wxString::Format( tr( L"Received %u of %u objects" ), aStats->received_objects,
                              aStats->total_objects ) );
    return 0;
}


int updateTipsCb( const char* aRefName, const git_oid* aOld, const git_oid* aNew, void* aPayload )
{
    TRANSPORT_STATE& state = stateOf( aPayload );
    const wxString   name = wxString::FromUTF8( aRefName ? aRefName : "" );
    const wxString   shortNew = oidText( aNew, 7 );
    wxString         line;

    // A missing or all-zero old id means that the reference did not exist locally before.
    // Otherwise the line shows both ids cut to 7 digits, as in "* [updated] 1111111..2222222
    // name".
    if( !aOld || git_oid_is_zero( aOld ) )
        line = wxString::Format( tr( L"* [new] %s %s" ), shortNew, name );
    else
        line = wxString::Format( tr( L"* [updated] %s..%s %s" ), oidText( aOld, 7 ), shortNew,
                                 name );

    // The two zeros stand in for counts, as this report carries just a line of text.
    state.session->UpdateProgress( 0, 0, line );
    return 0;
}


int pushTransferCb( unsigned int aCurrent, unsigned int aTotal, size_t aBytes, void* aPayload )
{
    TRANSPORT_STATE& state = stateOf( aPayload );

    if( state.session->IsThisOperationCancelled() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Push progress cancelled" );
        return GIT_EUSER;
    }

    // Multiplied in 64 bits: 50,000,000 objects times 100 is 5,000,000,000, too much for 32 bits.
    // The division rounds down, so 1 of 3 gives 33. A total of 0 counts as done, which also avoids
    // dividing by zero.
    const long long percent =
            aTotal == 0 ? 100 : static_cast<long long>( uint64_t( aCurrent ) * 100 / aTotal );

    state.session->UpdateProgress(
            static_cast<int>( aCurrent ), static_cast<int>( aTotal ),
            wxString::Format( tr( L"Writing objects: %lld%% (%u/%u), %zu bytes" ), percent,
                              aCurrent, aTotal, aBytes ) );
    return 0;
}


// Receives the server's verdict on one reference, where a null or empty status means success. What
// a rejection does depends on pushResults: with a list it is one more result, without one it fails
// the whole push.
int pushUpdateCb( const char* aRefName, const char* aStatus, void* aPayload )
{
    TRANSPORT_STATE& state = stateOf( aPayload );
    const wxString   name = wxString::FromUTF8( aRefName ? aRefName : "" );

    if( !aStatus || !*aStatus )
    {
        state.session->UpdateProgress( 0, 0, wxString::Format( tr( L"[updated] %s" ), name ) );

        if( state.pushResults )
            state.pushResults->push_back( GIT_REF_RESULT{ name, true, wxString() } );

        return 0;
    }

    // The reason is the server's own text: whoever shows it must not be
    // handed terminal escapes or direction overrides.
    const wxString reason = DecodeServerText( aStatus, strlen( aStatus ) );
    const wxString line =
            wxString::Format( tr( L"* [rejected] %s (%s)" ), name, PrintableServerText( reason ) );

    // Returning 0 after a rejection lets libgit2 report the remaining references too, so the list
    // gets their verdicts as well.
    if( state.pushResults )
    {
        state.session->UpdateProgress( 0, 0, line );
        state.pushResults->push_back(
                GIT_REF_RESULT{ name, false, PrintableServerText( reason ) } );
        return 0;
    }

    // Without a list the session learns of the refusal, and -1 makes libgit2 end the push as
    // failed with the error set here.
    state.session->SetPushRefusal( wxString::Format( wxS( "%s: %s" ), name, reason ) );
    state.session->UpdateProgress( 0, 0, line );
    git_error_set_str( GIT_ERROR_NET, aStatus );
    return -1;
}


// Runs after the remote's references are known and before any object is sent, the last moment to
// stop a push with the remote unchanged. It compares each expected old id with what the remote
// holds now.
int pushNegotiationCb( const git_push_update** aUpdates, size_t aCount, void* aPayload )
{
    TRANSPORT_STATE& state = stateOf( aPayload );

    if( state.session->IsThisOperationCancelled() )
        return GIT_EUSER;

    // Without pushUpdates there are no expectations, and the loop does not run at all.
    for( size_t i = 0; state.pushUpdates && i < aCount; ++i )
    {
        const wxString destination = wxString::FromUTF8( aUpdates[i]->dst_refname );

        // `src` is what the remote holds now; all zeros when it has no such
        // reference, which an empty expected id stands for.
        const wxString remoteId = git_oid_is_zero( &aUpdates[i]->src )
                                          ? wxString()
                                          : oidText( &aUpdates[i]->src, 40 );

        for( const GIT_REF_UPDATE& update : *state.pushUpdates )
        {
            // An update is passed over when it wants no check, names another reference or finds
            // its expected id, whatever the case of the digits. An empty expected id matches only
            // a missing reference: if the remote has since gained one, the push stops.
            if( !update.checkExpected || update.destination != destination
                || update.expectedOldId.IsSameAs( remoteId, false ) )
            {
                continue;
            }

            // A cancelled push returns GIT_EUSER as well; this flag is what tells a moved
            // reference from it.
            state.remoteMoved = true;
            git_error_set_str( GIT_ERROR_NET, "remote ref moved since it was read" );
            return GIT_EUSER;
        }
    }

    // libgit2 packs and sends right after this answer.
    state.pushSent = true;
    return 0;
}

} // namespace VEGIT
