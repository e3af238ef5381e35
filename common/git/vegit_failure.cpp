/*
 * Turns a libgit2 failure into a report: a kind, a summary to show and longer details.
 * DescribeGitFailure() first gets the kind from describeFailureKind(), which weighs result code,
 * error class, message text and what was recorded about the attempt; the first test that matches
 * decides, so their order matters. failureSummary() then words that kind, and failureDetails()
 * gathers the server's text, the keys offered and the address. Summary and details both lose URL
 * user information as their last step. IsLocalNetworkHost() stands apart and judges a host by its
 * text alone, without a name look-up.
 */
#include "common/git/vegit_failure.h"

#include <regex>
#include <string>

#include <git2.h>
#include <wx/intl.h>
#include <wx/tokenzr.h>

#include "common/git/vegit_error_info.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_ssh_keys.h"
#include "common/git/vegit_translate.h"

using VEGIT::tr;

namespace
{

constexpr size_t CLEAN_TEXT_LIMIT = 4096;

// Changes only A to Z and leaves other characters alone, whatever the locale. The phrases searched
// for later are in lower case, so "Failed" must become "failed" under every language setting.
wxString asciiLower( const wxString& aText )
{
    wxString out;
    out.reserve( aText.length() );

    for( wxUniChar c : aText )
        out += ( c >= 'A' && c <= 'Z' ) ? wxUniChar( c.GetValue() - 'A' + 'a' ) : c;

    return out;
}


bool isProgressLine( const wxString& aLine )
{
    // Compiled once per thread: std::regex objects are not meant to be shared.
    thread_local const std::wregex PROGRESS(
            L"(((Enumerating|Counting|Compressing|Writing|Receiving) objects|Resolving deltas): .*"
            L"|Total [0-9]+ \\(delta [0-9]+\\).*)" );

    // regex_match() needs the whole line to fit, and case counts. "Counting objects: 50% (5/10)"
    // is progress, while a sentence that merely mentions counting objects is kept.
    return std::regex_match( aLine.ToStdWstring(), PROGRESS );
}


// Server or libgit2 text without progress chatter, empty lines or bare
// "error:"/"remote:" prefixes; the newest 4096 characters.
wxString cleanServerLines( const wxString& aText )
{
    wxString out;

    // Splitting at '\r' as well as '\n' separates progress updates that overwrite one another on a
    // single terminal line. The STRTOK mode drops empty tokens, so "\r\n" yields no extra line.
    for( wxString line :
         wxStringTokenize( VEGIT::PrintableServerText( aText ), wxS( "\r\n" ), wxTOKEN_STRTOK ) )
    {
        line.Trim( true ).Trim( false );

        // The line is trimmed first, so "error: " with a trailing space counts as a bare prefix.
        // "error: access denied" says something and stays whole.
        if( line.IsEmpty() || line == wxS( "error:" ) || line == wxS( "remote:" )
            || isProgressLine( line ) )
        {
            continue;
        }

        if( !out.IsEmpty() )
            out += wxS( "\n" );

        out += line;
    }

    // The limit counts characters of the joined text. With 5000 characters the first 904 go, so
    // the first line kept may begin in the middle.
    if( out.length() > CLEAN_TEXT_LIMIT )
        out = out.Right( CLEAN_TEXT_LIMIT );

    return out;
}


wxString firstLine( const wxString& aText )
{
    return aText.BeforeFirst( '\n' );
}


// The number right after the first "status code: ", 0 when none follows.
long statusCode( const wxString& aLowerMessage )
{
    static const wxString MARK = wxS( "status code: " );
    const size_t          at = aLowerMessage.find( MARK );

    if( at == wxString::npos )
        return 0;

    long value = 0;

    for( size_t i = at + MARK.length(); i < aLowerMessage.length(); ++i )
    {
        const wxUniChar c = aLowerMessage[i];

        // For "status code: 403" the value grows 4, 40, 403 and the loop ends at the first
        // character that is not a digit. The bound stops a long run of digits before it can
        // overflow: a value of at most 100000 takes one more digit, so 1000009 is the largest
        // result.
        if( c < '0' || c > '9' || value > 100000 )
            break;

        value = value * 10 + ( c.GetValue() - '0' );
    }

    return value;
}


VEGIT::GIT_CONN_TYPE connectionKind( const VEGIT_AUTH_ATTEMPT&    aAttempt,
                                     const VEGIT_FAILURE_CONTEXT& aContext )
{
    const VEGIT::GIT_CONN_TYPE kind = VEGIT::ParseRemoteURL( aContext.remoteUrl ).kind;
    // The address decides. The kind noted during the attempt is used only when parsing the address
    // gives GIT_CONN_LOCAL.
    return kind == VEGIT::GIT_CONN_LOCAL ? aAttempt.kind : kind;
}


VEGIT_FAILURE credentialKind( const VEGIT_ERROR_INFO& aError, const wxString& aMsg,
                              const VEGIT_AUTH_ATTEMPT& aAttempt, VEGIT::GIT_CONN_TYPE aKind )
{
    // This comes before the switch because a proxy can ask for credentials too. Otherwise its
    // refusal would be reported as the git server refusing the user's password. aMsg must already
    // be in lower case.
    if( aError.errorClass == GIT_ERROR_HTTP && aMsg.Contains( wxS( "proxy" ) ) )
        return VEGIT_FAILURE_PROXY;

    switch( aKind )
    {
        case VEGIT::GIT_CONN_HTTPS:
            return aAttempt.passwordSent ? VEGIT_FAILURE_PASSWORD_REFUSED
                                         : VEGIT_FAILURE_PASSWORD_NEEDED;

        case VEGIT::GIT_CONN_SSH:
            // Only keysOffered counts here. When the agent was the only one to offer keys the list
            // is empty, and the answer is VEGIT_FAILURE_NO_SSH_KEY, whose summary mentions the
            // agent.
            return aAttempt.keysOffered.empty() ? VEGIT_FAILURE_NO_SSH_KEY
                                                : VEGIT_FAILURE_SSH_KEY_REFUSED;

        default:
            return VEGIT_FAILURE_UNEXPLAINED;
    }
}


VEGIT_FAILURE phraseKind( const wxString& aMsg, const VEGIT_AUTH_ATTEMPT& aAttempt )
{
    struct PHRASE
    {
        const wchar_t* text;
        VEGIT_FAILURE  kind;
    };

    // Searched from top to bottom, and the first phrase contained in the message wins. The phrases
    // must be in lower case, because the message was lowered before it came here.
    static const PHRASE PHRASES[] = {
        { L"failed to resolve address for", VEGIT_FAILURE_SERVER_NOT_FOUND },
        { L"failed to connect to", VEGIT_FAILURE_NO_ANSWER },
        { L"failed getting banner", VEGIT_FAILURE_NO_ANSWER },
        { L"failed to send request", VEGIT_FAILURE_NO_ANSWER },
        { L"failed to receive response", VEGIT_FAILURE_NO_ANSWER },
        // libgit2's own HTTP client words the two above like this.
        { L"error sending data to socket", VEGIT_FAILURE_NO_ANSWER },
        { L"error receiving data from socket", VEGIT_FAILURE_NO_ANSWER },
        { L"error loading known_hosts", VEGIT_FAILURE_KNOWN_HOSTS_UNREADABLE },
        { L"unable to open public key file", VEGIT_FAILURE_KEY_FILE_UNREADABLE },
        { L"proxy returned unexpected status", VEGIT_FAILURE_PROXY },
        { L"could not find repository at", VEGIT_FAILURE_NO_REPOSITORY },
        // git daemon, with and without informative errors.
        { L"no such repository", VEGIT_FAILURE_NO_REPOSITORY },
        { L"repository not exported", VEGIT_FAILURE_NO_REPOSITORY },
        // libgit2 refusing a redirect, and the transport refusing credentials
        // to the server a redirect led to.
        { L"cannot redirect from '", VEGIT_FAILURE_REDIRECTED },
        { L"where the request was redirected", VEGIT_FAILURE_REDIRECTED },
    };

    for( const PHRASE& phrase : PHRASES )
    {
        if( !aMsg.Contains( phrase.text ) )
            continue;

        // Without a key offered, a key file cannot be what failed.
        if( phrase.kind == VEGIT_FAILURE_KEY_FILE_UNREADABLE && aAttempt.keysOffered.empty() )
            return VEGIT_FAILURE_UNEXPLAINED;

        return phrase.kind;
    }

    return VEGIT_FAILURE_UNEXPLAINED;
}


VEGIT_FAILURE describeFailureKind( const VEGIT_ERROR_INFO&      aError,
                                   const VEGIT_AUTH_ATTEMPT&    aAttempt,
                                   const VEGIT_FAILURE_CONTEXT& aContext )
{
    const VEGIT::GIT_CONN_TYPE kind = connectionKind( aAttempt, aContext );
    const wxString             msg = asciiLower( aError.message );

    // Result codes are tested before any text, since they do not depend on how a message is
    // worded.
    if( aError.code == GIT_EUSER )
        return VEGIT_FAILURE_CANCELLED;

    if( aError.code == GIT_ENONFASTFORWARD )
        return VEGIT_FAILURE_REMOTE_AHEAD;

    // A host key record is the most exact evidence, then a refusal text. With neither, an SSH
    // connection stays unexplained, because the certificate summary speaks of trust in a security
    // certificate, which fits the other kinds of connection.
    if( aError.code == GIT_ECERTIFICATE )
    {
        if( aContext.hostKeyFailure )
        {
            const VEGIT::KNOWN_HOST_STATE state = aContext.hostKeyFailure->state;
            // A changed or revoked key gets the stronger warning. Every other state is reported as
            // a server not known yet.
            return ( state == VEGIT::KNOWN_HOST_CHANGED || state == VEGIT::KNOWN_HOST_REVOKED )
                           ? VEGIT_FAILURE_HOST_KEY_CHANGED
                           : VEGIT_FAILURE_HOST_UNKNOWN;
        }

        if( !aContext.hostKeyRefusal.IsEmpty() )
            return VEGIT_FAILURE_HOST_KEY_REFUSED;

        return kind == VEGIT::GIT_CONN_SSH ? VEGIT_FAILURE_UNEXPLAINED : VEGIT_FAILURE_CERTIFICATE;
    }

    // The server's own refusal outranks the class and text tests below. A push with a refusal text
    // and status 403 is therefore VEGIT_FAILURE_SERVER_REFUSED and can quote the reason, not
    // VEGIT_FAILURE_PUSH_REFUSED.
    if( !aContext.pushRefusal.IsEmpty() )
        return VEGIT_FAILURE_SERVER_REFUSED;

    // The second condition catches an authentication failure that comes with class GIT_ERROR_OS,
    // so it is known by its text rather than by GIT_EAUTH.
    if( aError.code == GIT_EAUTH
        || ( aError.errorClass == GIT_ERROR_OS
             && msg.Contains( wxS( "failed to parse supported auth schemes" ) ) ) )
    {
        return credentialKind( aError, msg, aAttempt, kind );
    }

    if( aError.code == GIT_EEOF && aError.errorClass == GIT_ERROR_SSH )
    {
        // The original message is cleaned here, not the lowered `msg`, because isProgressLine() is
        // case-sensitive. If only progress or bare prefixes were sent, the server gave no reason
        // and the failure stays unexplained.
        const bool serverSaid = !cleanServerLines( aError.message ).IsEmpty();
        return ( kind == VEGIT::GIT_CONN_SSH && !aContext.authFailed && serverSaid )
                       ? VEGIT_FAILURE_SERVER_REFUSED
                       : VEGIT_FAILURE_UNEXPLAINED;
    }

    // Tested before the status codes and phrases, so a message that mentions a certificate is
    // never put down to one of those.
    if( ( aError.errorClass == GIT_ERROR_SSL || aError.errorClass == GIT_ERROR_HTTP )
        && msg.Contains( wxS( "certificate" ) ) )
    {
        return VEGIT_FAILURE_CERTIFICATE;
    }

    if( aError.errorClass == GIT_ERROR_HTTP )
    {
        const long status = statusCode( msg );

        // The same 403 is read by operation: in a push it points to missing write access,
        // otherwise to a repository that is absent or hidden from this account. Other statuses,
        // such as 500, go on to the phrases.
        if( status == 403 )
            return aContext.operation == VEGIT_OP_PUSH ? VEGIT_FAILURE_PUSH_REFUSED
                                                       : VEGIT_FAILURE_NO_REPOSITORY;

        if( status == 404 )
            return VEGIT_FAILURE_NO_REPOSITORY;
    }

    return phraseKind( msg, aAttempt );
}


// The server as the summaries name it: host, with a port other than the
// address's default; else the remote's name; else the address itself.
wxString serverName( const VEGIT_FAILURE_CONTEXT& aContext )
{
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( aContext.remoteUrl );

    // Without a host in the address there is still something to name. The raw address comes last
    // and is stripped, since it may carry a password.
    if( parsed.host.IsEmpty() )
    {
        if( !aContext.remoteName.IsEmpty() )
            return aContext.remoteName;

        return VEGIT::StripEmbeddedUserinfo( aContext.remoteUrl );
    }

    int defaultPort = 443;

    if( parsed.kind == VEGIT::GIT_CONN_SSH )
        defaultPort = 22;
    else if( aContext.remoteUrl.Lower().StartsWith( wxS( "http://" ) ) )
        defaultPort = 80;

    // A port of 0 or less counts as none given. SSH on port 22 shows the bare host, SSH on 2222
    // shows "host:2222".
    if( parsed.port <= 0 || parsed.port == defaultPort )
        return parsed.host;

    // A host containing a colon is an IPv6 address. The brackets keep its last group from being
    // read together with the port.
    const wxString form = parsed.host.Contains( wxS( ":" ) ) ? wxS( "[%s]:%d" ) : wxS( "%s:%d" );
    return wxString::Format( form, parsed.host, parsed.port );
}


wxString lastKeyOffered( const VEGIT_AUTH_ATTEMPT& aAttempt )
{
    // The newest key offered is the one the messages name; with no keys the result is empty.
    return aAttempt.keysOffered.empty() ? wxString() : aAttempt.keysOffered.back();
}


wxString keyRefusedSummary( const VEGIT_AUTH_ATTEMPT& aAttempt, const wxString& aServer )
{
    const wxString key = aAttempt.acceptedEncryptedKey.IsEmpty() ? lastKeyOffered( aAttempt )
                                                                 : aAttempt.acceptedEncryptedKey;

    // Here the passphrase cannot be at fault: either the key was refused when probed, or its file
    // is not encrypted. Since || stops at the first true side, the key file is not examined after
    // a refused probe.
    if( ( aAttempt.acceptedEncryptedKey.IsEmpty() && aAttempt.probeRefused )
        || !VEGIT::IsPrivateKeyFileEncrypted( key ) )
    {
        return wxString::Format( tr( L"%s did not accept the SSH key %s. Check that %s.pub is "
                                     L"added to your account on %s, or choose another key." ),
                                 aServer, key, key, aServer );
    }

    // The key is encrypted from here on. If a passphrase was sent, either it or the account's copy
    // of the key may be wrong, so both are mentioned; if none was sent, asking for one is the next
    // step.
    if( aAttempt.passphraseSent )
    {
        return wxString::Format( tr( L"%s did not accept the SSH key %s. Check the key's "
                                     L"passphrase, and that %s.pub is added to your account on "
                                     L"%s." ),
                                 aServer, key, key, aServer );
    }

    return wxString::Format( tr( L"The SSH key %s requires a passphrase to connect to %s." ), key,
                             aServer );
}


wxString noRepositorySummary( const VEGIT_FAILURE_CONTEXT& aContext, const wxString& aServer )
{
    // A remote that is a local path has no server or account to speak of, so it gets the message
    // about the path and its drive.
    const wxString localPath = VEGIT::LocalRemotePath( aContext.remoteUrl );

    if( !localPath.IsEmpty() )
        return VEGIT::NoRepositoryAt( localPath );

    // These two operations work with an address just given, so the text points to that address.
    // The others use a remote already set up and name the page where it can be changed.
    if( aContext.operation == VEGIT_OP_CONNECT || aContext.operation == VEGIT_OP_CLONE )
    {
        return wxString::Format( tr( L"%s has no repository at this address, or your account "
                                     L"cannot see it. Check the repository address." ),
                                 aServer );
    }

    return wxString::Format( tr( L"%s has no repository at this address, or your account cannot "
                                 L"see it. Check the remote's address in the Advanced Git window, "
                                 L"Remotes page." ),
                             aServer );
}


wxString serverRefusedSummary( const VEGIT_FAILURE_CONTEXT& aContext, const wxString& aServer,
                               const wxString& aReason )
{
    const bool push = aContext.operation == VEGIT_OP_PUSH;

    // The first line of the reason is quoted when there is one. Otherwise the sentence must stand
    // without it, so these formats take only the server.
    if( aReason.IsEmpty() )
    {
        return wxString::Format( push ? tr( L"%s refused the push. The server's reason is shown "
                                            L"in the details." )
                                      : tr( L"%s refused the request. The server's reason is "
                                            L"shown in the details." ),
                                 aServer );
    }

    // Both formats take the server first and the reason second; a translation must keep that
    // order.
    return wxString::Format( push ? tr( L"%s refused the push: %s" )
                                  : tr( L"%s refused the request: %s" ),
                             aServer, aReason );
}


wxString unexplainedSummary( const VEGIT_FAILURE_CONTEXT& aContext, const wxString& aServer )
{
    // Indexed by the operation's numeric value, so the order here must follow VEGIT_OPERATION. A
    // new operation needs a text in its place and a higher bound below. The table holds
    // untranslated text and tr() runs at each call, so a change of language takes effect.
    static const wchar_t* const TEXTS[] = {
        L"Could not connect to %s. The details below may help your administrator.",
        L"Could not clone from %s. The details below may help your administrator.",
        L"Could not get changes from %s. The details below may help your administrator.",
        L"Could not push to %s. The details below may help your administrator.",
        L"Could not set up the remote %s. The details below may help your administrator.",
    };

    const int operation = static_cast<int>( aContext.operation );

    // A value outside the table gives an empty summary rather than a read past its end.
    if( operation < 0 || operation > 4 )
        return wxString();

    // The remote's name is preferred because users know it; the server stands in when there is
    // none.
    const wxString name = aContext.remoteName.IsEmpty() ? aServer : aContext.remoteName;
    return wxString::Format( tr( TEXTS[operation] ), name );
}


wxString failureSummary( VEGIT_FAILURE aKind, const VEGIT_AUTH_ATTEMPT& aAttempt,
                         const VEGIT_FAILURE_CONTEXT& aContext, const wxString& aReason )
{
    const wxString server = serverName( aContext );
    const wxString key = lastKeyOffered( aAttempt );

    switch( aKind )
    {
        case VEGIT_FAILURE_SSH_KEY_REFUSED:
            return keyRefusedSummary( aAttempt, server );

        case VEGIT_FAILURE_NO_SSH_KEY:
            return wxString::Format(
                    tr( L"%s did not accept any SSH key. Ostrel found no key files, "
                        L"and your SSH agent offered none that %s accepts. Create or "
                        L"choose a key, and add its .pub to your account on %s." ),
                    server, server, server );

        case VEGIT_FAILURE_PASSWORD_REFUSED:
            return wxString::Format(
                    tr( L"%s did not accept the username and password. Many servers "
                        L"require a personal access token in place of a password." ),
                    server );

        case VEGIT_FAILURE_PASSWORD_NEEDED:
            return wxString::Format(
                    tr( L"%s needs a username and password. Many servers require a "
                        L"personal access token in place of a password." ),
                    server );

        // phraseKind() answers this kind only when a key was offered, so `key` is not empty for
        // failures classified there.
        case VEGIT_FAILURE_KEY_FILE_UNREADABLE:
            return wxString::Format(
                    tr( L"The SSH key %s could not be opened. Check the passphrase, "
                        L"and that you chose the private key file rather than the "
                        L".pub file." ),
                    key );

        case VEGIT_FAILURE_HOST_UNKNOWN:
            return wxString::Format(
                    tr( L"%s is not a known server yet. Use Get Changes to check its "
                        L"key and remember it." ),
                    server );

        // describeFailureKind() chooses this kind only with a host key record present. The default
        // record keeps the call defined for any other route here.
        case VEGIT_FAILURE_HOST_KEY_CHANGED:
            return VEGIT::HostKeyRefusalMessage(
                    aContext.hostKeyFailure.value_or( VEGIT::HOST_KEY_FAILURE() ) );

        // This text is shown as it came. The kind is chosen only when it is not empty.
        case VEGIT_FAILURE_HOST_KEY_REFUSED:
            return aContext.hostKeyRefusal;

        case VEGIT_FAILURE_KNOWN_HOSTS_UNREADABLE:
            return wxString::Format(
                    tr( L"The known hosts file %s has a line that could not be read. "
                        L"Fix or remove that line, then try again." ),
                    VEGIT::KnownHostsPath() );

        case VEGIT_FAILURE_SERVER_NOT_FOUND:
            return wxString::Format(
                    tr( L"Could not find the server %s. Check the address, and that "
                        L"you are connected to the network or VPN that reaches it." ),
                    server );

        case VEGIT_FAILURE_NO_ANSWER:
            return wxString::Format(
                    tr( L"%s did not answer. Check your network or VPN connection, "
                        L"then try again." ),
                    server );

        case VEGIT_FAILURE_CERTIFICATE:
            return wxString::Format(
                    tr( L"This computer does not trust the security certificate of "
                        L"%s. Ask your administrator to install your organization's "
                        L"certificate." ),
                    server );

        case VEGIT_FAILURE_PROXY:
            return wxString::Format( tr( L"The proxy refused the connection to %s. Check the proxy "
                                         L"configured for Git (http.proxy) or in your system "
                                         L"settings." ),
                                     server );

        case VEGIT_FAILURE_NO_REPOSITORY:
            return noRepositorySummary( aContext, server );

        case VEGIT_FAILURE_SERVER_REFUSED:
            return serverRefusedSummary( aContext, server, aReason );

        case VEGIT_FAILURE_PUSH_REFUSED:
            return wxString::Format( tr( L"%s refused the push. Your account may not have write "
                                         L"access, or the branch is protected." ),
                                     server );

        case VEGIT_FAILURE_REMOTE_AHEAD:
            return tr( L"The remote has changes you do not have yet. Get changes first, then push "
                       L"again." );

        case VEGIT_FAILURE_CANCELLED:
            return tr( L"Cancelled." );

        // The reason is the first line left of the server's or libgit2's text, which is where the
        // other server can be named.
        case VEGIT_FAILURE_REDIRECTED:
            return wxString::Format( tr( L"%s sent the request on to another server: %s. Check "
                                         L"the address, or ask your administrator where the "
                                         L"repository is now." ),
                                     server, aReason );

        // VEGIT_FAILURE_UNEXPLAINED ends up here, and so does any kind added later without a case
        // of its own.
        default:
            return unexplainedSummary( aContext, server );
    }
}


void addParagraph( wxString& aDetails, const wxString& aParagraph )
{
    if( !aDetails.IsEmpty() )
        aDetails += wxS( "\n\n" );

    aDetails += aParagraph;
}


wxString failureDetails( const VEGIT_ERROR_INFO& aError, const VEGIT_AUTH_ATTEMPT& aAttempt,
                         const VEGIT_FAILURE_CONTEXT& aContext )
{
    wxString details = cleanServerLines( aError.message );

    const wxString refusal = cleanServerLines( aContext.pushRefusal );

    // The refusal can already be part of libgit2's message, and the test keeps it from appearing
    // twice. Both sides went through the same cleaning, so the comparison is between like texts.
    if( !refusal.IsEmpty() && !details.Contains( refusal ) )
        addParagraph( details, refusal );

    const wxString server = cleanServerLines( aContext.serverText );

    if( !server.IsEmpty() )
        addParagraph( details, server );

    wxString offered;

    // The agent leads the list and the keys follow in the order offered, as in "SSH agent, first
    // key, second key".
    if( aAttempt.agentOffered )
        offered = tr( L"SSH agent" );

    for( const wxString& key : aAttempt.keysOffered )
    {
        if( !offered.IsEmpty() )
            offered += wxS( ", " );

        offered += key;
    }

    if( !offered.IsEmpty() )
        addParagraph( details, wxString::Format( tr( L"Keys offered: %s" ), offered ) );

    if( !aContext.remoteUrl.IsEmpty() )
    {
        addParagraph( details,
                      wxString::Format( tr( L"Address: %s" ),
                                        VEGIT::StripEmbeddedUserinfo( aContext.remoteUrl ) ) );
    }

    // The address was stripped on its own above. This pass covers the rest, since messages from
    // libgit2 or the server can quote an address with credentials too.
    return VEGIT::StripEmbeddedUserinfo( details );
}


wxString failureReason( const VEGIT_ERROR_INFO& aError, const VEGIT_FAILURE_CONTEXT& aContext )
{
    // The most direct source comes first: the server's text, then the push refusal, then libgit2's
    // message. A source with nothing left after cleaning is passed over. A server text of
    // "remote:", "Access denied" and "Ask for help" on three lines gives "Access denied".
    for( const wxString* text : { &aContext.serverText, &aContext.pushRefusal, &aError.message } )
    {
        const wxString cleaned = cleanServerLines( *text );

        if( !cleaned.IsEmpty() )
            return VEGIT::StripEmbeddedUserinfo( firstLine( cleaned ) );
    }

    return wxString();
}


bool isHexDigit( wxUniChar c )
{
    // Capital letters are not accepted, so the host must be in lower case; IsLocalNetworkHost()
    // sees to that.
    return ( c >= '0' && c <= '9' ) || ( c >= 'a' && c <= 'f' );
}


bool isLocalIpv6( const wxString& aHost )
{
    // Only the first group is needed to tell the local ranges. An address that starts with "::",
    // such as the loopback address, has an empty first group and is not counted as local.
    const wxString head = aHost.BeforeFirst( ':' );

    if( head.IsEmpty() || head.length() > 4 )
        return false;

    unsigned long value = 0;

    for( wxUniChar c : head )
    {
        if( !isHexDigit( c ) )
            return false;
    }

    // The result can be ignored: one to four checked hex digits always convert and give at most
    // 0xFFFF.
    head.ToULong( &value, 16 );
    // The masks keep the fixed leading bits, 7 for unique local and 10 for link-local addresses.
    // 0xFD12 & 0xFE00 is 0xFC00, so "fd12" is local. 0xFEBF & 0xFFC0 is 0xFE80, so "febf" is too,
    // while "fec0" fits neither.
    return ( value & 0xFE00 ) == 0xFC00 || ( value & 0xFFC0 ) == 0xFE80;
}


bool isLocalIpv4( const wxString& aHost )
{
    // The '\0' turns off wxSplit()'s escape character, so a backslash in the text has no special
    // meaning. Two dots in a row give an empty group, which the loop rejects.
    wxArrayString groups = wxSplit( aHost, '.', '\0' );

    if( groups.size() != 4 )
        return false;

    unsigned long values[4] = {};

    for( size_t i = 0; i < 4; ++i )
    {
        // At most three digits keep each number at 999 or less, so the conversion below cannot
        // overflow.
        if( groups[i].IsEmpty() || groups[i].length() > 3 )
            return false;

        for( wxUniChar c : groups[i] )
        {
            if( c < '0' || c > '9' )
                return false;
        }

        groups[i].ToULong( &values[i] );
    }

    if( values[0] > 255 || values[1] > 255 )
        return false;

    // The first two groups settle it: the three private ranges and link-local. With 172 in front,
    // a second group of 20 is local and 32 is not. Loopback addresses, which begin with 127, are
    // not counted.
    return values[0] == 10 || ( values[0] == 172 && values[1] >= 16 && values[1] <= 31 )
           || ( values[0] == 192 && values[1] == 168 ) || ( values[0] == 169 && values[1] == 254 );
}

} // namespace


namespace VEGIT
{

VEGIT_FAILURE_REPORT DescribeGitFailure( const VEGIT_ERROR_INFO&      aError,
                                         const VEGIT_AUTH_ATTEMPT&    aAttempt,
                                         const VEGIT_FAILURE_CONTEXT& aContext )
{
    VEGIT_FAILURE_REPORT report;
    // The kind is settled first, because the summary is worded from it.
    report.kind = describeFailureKind( aError, aAttempt, aContext );

    // The remote's name may itself be an address with credentials in it.
    report.summary = VEGIT::StripEmbeddedUserinfo(
            failureSummary( report.kind, aAttempt, aContext, failureReason( aError, aContext ) ) );
    report.details = failureDetails( aError, aAttempt, aContext );
    return report;
}


bool IsCredentialFailure( VEGIT_FAILURE aKind )
{
    // Relies on the order of VEGIT_FAILURE: the kinds about keys and passwords must stay together
    // between these two. A value inserted among them becomes a credential failure.
    return aKind >= VEGIT_FAILURE_SSH_KEY_REFUSED && aKind <= VEGIT_FAILURE_KEY_FILE_UNREADABLE;
}


wxString NoRepositoryAt( const wxString& aPath )
{
    return wxString::Format( tr( L"There is no repository at %s. Check the path, and that its "
                                 L"drive or network share is available." ),
                             aPath );
}


wxString UnexplainedFailure( VEGIT_OPERATION aOperation, const wxString& aAddress )
{
    // With no remote name set, the summary names the server from the address. The empty attempt is
    // enough, because the unexplained text uses nothing from it.
    VEGIT_FAILURE_CONTEXT context;
    context.operation = aOperation;
    context.remoteUrl = aAddress;
    return failureSummary( VEGIT_FAILURE_UNEXPLAINED, VEGIT_AUTH_ATTEMPT(), context, wxString() );
}


bool IsLocalNetworkHost( const wxString& aHost )
{
    // The C library's 8-bit form: characters outside it cannot be part of an
    // address and simply fail the tests below.
    const wxString host = aHost.Lower();

    // ".local" itself has 6 characters, so a longer host has at least one character in front of
    // it.
    if( host.length() > 6 && host.EndsWith( wxS( ".local" ) ) )
        return true;

    // A colon cannot occur in a host name or an IPv4 address, so it marks IPv6. An ordinary host
    // name goes on to isLocalIpv4() and fails there, for lack of four groups made of digits.
    if( host.Contains( wxS( ":" ) ) )
        return isLocalIpv6( host );

    return isLocalIpv4( host );
}

} // namespace VEGIT
