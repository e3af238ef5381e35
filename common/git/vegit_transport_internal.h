#pragma once
// The private side of VEGIT::REMOTE_TRANSPORT: the state its libgit2
// callbacks share, the callbacks themselves and the steps every operation
// runs. Only the transport's own files include this.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>
#include <git2/sys/errors.h>
#include <wx/string.h>

#include "common/git/vegit_transport.h"
#include "common/git/vegit_transport_session.h"

namespace VEGIT
{

// Leaves the choice to libgit2, which reads the user's http.followRedirects.
constexpr git_remote_redirect_t LIBGIT2_DEFAULT_REDIRECTS = static_cast<git_remote_redirect_t>( 0 );

} // namespace VEGIT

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
    git_remote_redirect_t redirects = LIBGIT2_DEFAULT_REDIRECTS;

    // The origin ("scheme://host:port") of the web address the operation was
    // asked to reach, and of the request libgit2 sent last: credentials go
    // out only while the two are the same.
    std::string namedOrigin;
    std::string requestOrigin;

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

// While it lives, the web requests libgit2 sends on this thread are noted in
// the state's `requestOrigin`. libgit2 follows redirects inside its HTTP
// transport and asks for credentials naming only the address it was first
// given, so its trace of each request (which names the request's full URL
// before anything is sent) is the one place that tells where a request for
// credentials came from. Every operation holds one from its start.
class REQUEST_WATCH
{
public:
    explicit REQUEST_WATCH( TRANSPORT_STATE& aState );
    ~REQUEST_WATCH();

    REQUEST_WATCH( const REQUEST_WATCH& ) = delete;
    REQUEST_WATCH& operator=( const REQUEST_WATCH& ) = delete;

private:
    TRANSPORT_STATE* m_previous;
};

// The request origin noted for a request whose address could not be judged.
inline constexpr std::string_view UNJUDGED_ORIGIN = "?";

// "scheme://host:port" of an http or https URL, the scheme and host in lower
// case and the port always written (80 or 443 when the URL names none): what
// curl compares before it lets credentials follow a redirect. "" for any other
// URL or one without a host.
std::string WebOrigin( std::string_view aUrl );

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

// Names the web address the operation was asked to reach (its origin goes to
// `namedOrigin`) and answers the redirects its connection may follow: none
// when the caller asks for none, or when the transfer may send a user name or
// password (the session's, exactly as the credential callback would send it,
// or the address's own), so that libgit2 itself refuses to go to another
// host; otherwise libgit2's default, which reads the user's
// http.followRedirects. A redirect libgit2 still follows to another port or
// scheme of the same host gets no credentials from the callback.
git_remote_redirect_t RedirectPolicy( TRANSPORT_STATE& aState, const wxString& aUrl,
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

// Whether libgit2's filters would write every file of a clone's checkout of
// these entries exactly as committed, so that the checkout may go without
// them: no file of attributes anywhere libgit2 reads one (".gitattributes"
// among the entries, in the working folder or in the index,
// $GIT_DIR/info/attributes, the file core.attributesFile names or the user's
// default one, the system's), and no filter for files without attributes
// (core.autocrlf). False whenever that cannot be told for certain, and for no
// entries. Leaves no libgit2 error of its own behind.
bool CheckoutFiltersChangeNothing( git_repository*                    aRepo,
                                   const std::vector<CHECKOUT_ENTRY>& aEntries );

// Whether libgit2's filters would write the entries exactly as committed when
// their attributes come from the tree (a commit's) besides those outside any
// tree, as a bare handle whose index holds the tree has them: no file of
// attributes in the tree in a folder of the entries, and
// CheckoutFiltersChangeNothing for the repository. False whenever that cannot
// be told for certain. Leaves no libgit2 error of its own behind.
bool CommitFiltersChangeNothing( git_repository* aRepo, git_tree* aTree,
                                 const std::vector<CHECKOUT_ENTRY>& aEntries );

} // namespace VEGIT
