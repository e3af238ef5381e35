#pragma once
// The private side of VEGIT::REMOTE_TRANSPORT: the state its libgit2
// callbacks share, the callbacks themselves and the steps every operation
// runs. Only the transport's own files include this.

#include <cstdint>
#include <string>
#include <vector>

#include <git2.h>
#include <git2/sys/errors.h>
#include <wx/string.h>

#include "common/git/vegit_transport.h"
#include "common/git/vegit_transport_session.h"

struct VEGIT::REMOTE_TRANSPORT::STATE
{
    TRANSPORT_SESSION* session = nullptr;

    // Credential kinds already given in this operation.
    uint32_t triedCredentials = 0;
    bool     agentTried = false;

    VEGIT_ERROR_INFO lastError;

    // The credential written into the connected web address. It is kept out
    // of libgit2's copy of the address (which FETCH_HEAD, reflog messages and
    // a clone's configuration would store) and offered by the credential
    // callback when the session has none.
    wxString urlUser;
    wxString urlPassword;

    // The redirects the operation's connection follows.
    git_remote_redirect_t redirects = GIT_REMOTE_REDIRECT_INITIAL;

    // Set only while PushRefs pushes.
    const std::vector<GIT_REF_UPDATE>* pushUpdates = nullptr;
    std::vector<GIT_REF_RESULT>*       pushResults = nullptr;
    bool                               remoteMoved = false;

    // Set once a push got past its negotiation: from then on the server may
    // have been sent its updates, whatever the push answers.
    bool pushSent = false;

    // Progress of a clone's checkout over all its batches.
    uint64_t checkoutDone = 0;
    uint64_t checkoutTotal = 0;
};

namespace VEGIT
{

using TRANSPORT_STATE = REMOTE_TRANSPORT::STATE;

// Bits of TRANSPORT_STATE::triedCredentials.
constexpr uint32_t TRIED_USERPASS = 0x01;
constexpr uint32_t TRIED_SSH_KEYS = 0x02; // the key sequence is used up
constexpr uint32_t TRIED_USERNAME = 0x20;

// libgit2 takes a list of refspecs as C strings; the copies and the pointer
// table live as long as this object.
class REFSPEC_ARRAY
{
public:
    explicit REFSPEC_ARRAY( const std::vector<wxString>& aRefspecs );

    REFSPEC_ARRAY( const REFSPEC_ARRAY& ) = delete;
    REFSPEC_ARRAY& operator=( const REFSPEC_ARRAY& ) = delete;

    const git_strarray* Get() const { return &m_array; }

private:
    std::vector<std::string> m_copies;
    std::vector<char*>       m_pointers;
    git_strarray             m_array{};
};

// First step of every operation: forgets what the last one left.
void BeginOperation( TRANSPORT_STATE& aState );

// Keeps libgit2's last error for `aCode` as the operation's error; answers
// the code unchanged.
int RecordError( TRANSPORT_STATE& aState, int aCode );

// A cancellation the transport noticed itself: -7 with a text of its own, so
// the error never shows some earlier, unrelated libgit2 text.
int RecordCancellation( TRANSPORT_STATE& aState );

// The callbacks every operation installs, with the state as their payload.
git_remote_callbacks TransportCallbacks( TRANSPORT_STATE& aState );

// Passes when the URL is not a local path or something exists at that path;
// otherwise sets "could not find repository at '<path>'" and answers -3.
int CheckLocalRemote( const wxString& aUrl );

// What the connection to a web remote uses of the user information written
// in its URL: none of it when the session may not authenticate or brings
// credentials of its own; otherwise the user name, the password being kept in
// the state for the credential callback. Only the remote's in-memory URL
// changes, never the repository's configuration.
int RewriteUrlForConnection( git_remote* aRemote, TRANSPORT_STATE& aState, bool aPushUrl );

// The redirects a connection to the URL may follow: none off-site when the
// transport could offer a password there, since libgit2 asks for credentials
// without saying which host it was sent to.
git_remote_redirect_t RedirectPolicy( const TRANSPORT_STATE& aState, const wxString& aUrl,
                                      bool aFollowRedirects );

// The callbacks (payload: the transport state).
int credentialsCb( git_credential** aOut, const char* aUrl, const char* aUserFromUrl,
                   unsigned int aAllowedTypes, void* aPayload );
int certificateCb( git_cert* aCert, int aValid, const char* aHost, void* aPayload );
int sidebandCb( const char* aText, int aLength, void* aPayload );
int transferCb( const git_indexer_progress* aStats, void* aPayload );
int updateTipsCb( const char* aRefName, const git_oid* aOld, const git_oid* aNew, void* aPayload );
int pushTransferCb( unsigned int aCurrent, unsigned int aTotal, size_t aBytes, void* aPayload );
int pushUpdateCb( const char* aRefName, const char* aStatus, void* aPayload );
int pushNegotiationCb( const git_push_update** aUpdates, size_t aCount, void* aPayload );

// One file of a clone's checkout and the size its content takes.
struct CHECKOUT_ENTRY
{
    std::string path; // UTF-8, "/"-separated, relative to the working folder
    uint64_t    size = 0;
};

// Most paths and, but for the file that passes it, most bytes one checkout
// batch takes.
constexpr size_t   CHECKOUT_BATCH_PATHS = 2048;
constexpr uint64_t CHECKOUT_BATCH_BYTES = 16ull * 1024 * 1024;

// The ".gitattributes" files first (each keeping its place among them), then
// the rest in their order.
void GitattributesFirst( std::vector<CHECKOUT_ENTRY>& aEntries );

// The number of entries each batch takes, in order: a batch grows while it
// has fewer than CHECKOUT_BATCH_PATHS paths and its files add up to less than
// CHECKOUT_BATCH_BYTES.
std::vector<size_t> CheckoutBatchSizes( const std::vector<CHECKOUT_ENTRY>& aEntries );

} // namespace VEGIT
