#pragma once
// What a failed network operation was, in words for the user and details for
// an administrator.

#include <optional>
#include <vector>

#include <wx/string.h>

#include "common/git/vegit_known_hosts.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_error_info.h"
#include "common/git/vegit_transport.h"

// What the credential callback offered during one operation.
struct VEGIT_AUTH_ATTEMPT
{
    VEGIT::GIT_CONN_TYPE  kind = VEGIT::GIT_CONN_LOCAL;
    std::vector<wxString> keysOffered; // in order; the last names the key
    bool                  agentOffered = false;
    bool                  passphraseSent = false;
    wxString              acceptedEncryptedKey; // first probed key the server took
    bool                  probeRefused = false; // a probe waits for the server's answer
    wxString              probeKey;
    bool                  passwordSent = false;
};

// A fixed type: callers may hand in a number outside the list, which the
// wording then leaves unnamed.
enum VEGIT_OPERATION : int
{
    VEGIT_OP_CONNECT = 0,
    VEGIT_OP_CLONE = 1,
    VEGIT_OP_GET_CHANGES = 2,
    VEGIT_OP_PUSH = 3,
    VEGIT_OP_SETUP_REMOTE = 4
};

// Failure kinds; other parts store and compare them by number.
enum VEGIT_FAILURE : int
{
    VEGIT_FAILURE_SSH_KEY_REFUSED = 0,
    VEGIT_FAILURE_NO_SSH_KEY = 1,
    VEGIT_FAILURE_PASSWORD_REFUSED = 2,
    VEGIT_FAILURE_PASSWORD_NEEDED = 3,
    VEGIT_FAILURE_KEY_FILE_UNREADABLE = 4,
    VEGIT_FAILURE_HOST_UNKNOWN = 5,
    VEGIT_FAILURE_HOST_KEY_CHANGED = 6,
    VEGIT_FAILURE_HOST_KEY_REFUSED = 7,
    VEGIT_FAILURE_KNOWN_HOSTS_UNREADABLE = 8,
    VEGIT_FAILURE_SERVER_NOT_FOUND = 9,
    VEGIT_FAILURE_NO_ANSWER = 10,
    VEGIT_FAILURE_CERTIFICATE = 11,
    VEGIT_FAILURE_PROXY = 12,
    VEGIT_FAILURE_NO_REPOSITORY = 13,
    VEGIT_FAILURE_SERVER_REFUSED = 14,
    VEGIT_FAILURE_PUSH_REFUSED = 15,
    VEGIT_FAILURE_REMOTE_AHEAD = 16,
    VEGIT_FAILURE_CANCELLED = 17,
    VEGIT_FAILURE_UNEXPLAINED = 18,
    VEGIT_FAILURE_REDIRECTED = 19 // to another server, which got no credentials
};

struct VEGIT_FAILURE_CONTEXT
{
    VEGIT_OPERATION                        operation = VEGIT_OP_CONNECT;
    wxString                               remoteName;
    wxString                               remoteUrl;
    bool                                   authFailed = false;
    std::optional<VEGIT::HOST_KEY_FAILURE> hostKeyFailure;
    wxString                               hostKeyRefusal;
    wxString                               pushRefusal;
    wxString                               serverText;
};

struct VEGIT_FAILURE_REPORT
{
    VEGIT_FAILURE kind = VEGIT_FAILURE_UNEXPLAINED;
    wxString      summary; // one translated sentence naming the server
    wxString      details; // paragraphs separated by one blank line
};

namespace VEGIT
{

VEGIT_FAILURE_REPORT DescribeGitFailure( const VEGIT_ERROR_INFO&      aError,
                                         const VEGIT_AUTH_ATTEMPT&    aAttempt,
                                         const VEGIT_FAILURE_CONTEXT& aContext );

// The kinds after which new credentials may help.
bool IsCredentialFailure( VEGIT_FAILURE aKind );

wxString NoRepositoryAt( const wxString& aPath );

// The summary of an unexplained failure of that operation on that address.
wxString UnexplainedFailure( VEGIT_OPERATION aOperation, const wxString& aAddress );

// A ".local" name, a private or link-local IPv4 address, or a unique-local
// or link-local IPv6 address.
bool IsLocalNetworkHost( const wxString& aHost );

} // namespace VEGIT
