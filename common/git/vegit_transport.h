#pragma once
// Transfers over one libgit2 remote: the references a push updates, its
// outcome, the transport that runs fetches, pushes and clones, and the
// global server time-outs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <wx/string.h>

#include "common/git/vegit_error_info.h"

struct git_remote;
struct git_remote_callbacks;
struct git_repository;

namespace VEGIT
{

// Sets libgit2's server connect time-out (10000 ms), then its server time-out
// (120000 ms); false as soon as one fails, libgit2's last error telling why.
bool SetServerTimeouts();

} // namespace VEGIT


// One reference to push; with `checkExpected` the push goes ahead only while
// the remote reference still has `expectedOldId`.
struct GIT_REF_UPDATE
{
    wxString source;      // the local reference to push
    wxString destination; // the remote reference to update
    bool     force = false;
    bool     checkExpected = false;
    wxString expectedOldId; // 40 hex digits, any case; empty: must not exist
};

// The server's verdict on one pushed reference.
struct GIT_REF_RESULT
{
    wxString refName;
    bool     accepted = false;
    wxString message; // the server's reason for a rejection, in its printable form
};

enum class RefPushResult : int
{
    Updated = 0,     // every reference updated (also for an empty list)
    Rejected = 1,    // the server rejected at least one reference
    RemoteMoved = 2, // a remote reference moved since it was read: nothing pushed
    Failed = 3       // the connection or the push failed
};


namespace VEGIT
{

class TRANSPORT_SESSION;

// One network operation at a time on one libgit2 remote. The callbacks of
// every operation ask the session for credentials, keys and cancellation and
// tell it what happened; `Error` keeps libgit2's error of the last failure.
//
// Results are libgit2 codes: 0 success, -3 a local remote path that does not
// exist, -7 cancelled or refused by a callback, -16 authentication given up,
// -17 host key refused, or whatever else libgit2 answered.
class REMOTE_TRANSPORT
{
public:
    // Per-operation state shared with the callbacks; defined by the
    // transport's own files.
    struct STATE;

    // The session and the remote are borrowed and must outlive the transport;
    // the remote may be null for a transport that only clones.
    REMOTE_TRANSPORT( TRANSPORT_SESSION* aSession, git_remote* aRemote, bool aFollowRedirects );
    ~REMOTE_TRANSPORT();

    REMOTE_TRANSPORT( const REMOTE_TRANSPORT& ) = delete;
    REMOTE_TRANSPORT& operator=( const REMOTE_TRANSPORT& ) = delete;

    // Connects for fetching and disconnects: 0 when the remote answered.
    int Check();

    // Fetches the remote's configured refspecs; when `aBranches` is given,
    // the server's branches (without "refs/heads/") are appended to it.
    int Fetch( std::vector<wxString>* aBranches );

    // Fetches exactly these refspecs, without tags. An empty list answers 0
    // without connecting.
    int FetchRefspecs( const std::vector<wxString>& aRefspecs, bool aPrune, bool aUpdateFetchHead );

    // Lists the server's references into `aRefs` (name to 40-digit id, peeled
    // "^{}" entries left out) and downloads the objects the refspecs need,
    // changing no local reference. An empty list answers 0 without
    // connecting; on failure `aRefs` is empty.
    int DownloadRefspecs( const std::vector<wxString>&  aRefspecs,
                          std::map<wxString, wxString>& aRefs );

    // Connects for pushing, then pushes the one refspec the provider gives;
    // an empty refspec answers -7 with no error recorded. A reference the
    // server rejects fails the push and reaches the session as a refusal.
    int Push( const std::function<wxString()>& aRefspecProvider );

    // Pushes every update in one push. When a remote reference no longer has
    // its expected id the push is refused before anything is sent (2).
    // `aResults` gets the server's verdict per reported reference, in the
    // server's order.
    RefPushResult PushRefs( const std::vector<GIT_REF_UPDATE>& aUpdates,
                            std::vector<GIT_REF_RESULT>&       aResults );

    // Whether the last push got as far as sending its updates, so that the
    // server may have taken them even when the push failed. False when it
    // stopped before (no connection, credentials or host key refused, a
    // moved reference, cancelled during negotiation): the remote is then
    // certainly unchanged.
    bool PushWasSent() const;

    // The id the remote advertises for exactly this reference: "" when it
    // advertises none, no value when the remote could not be read.
    std::optional<wxString> ReadRemoteRef( const wxString& aRefName );

    // Clones the URL into `aPath` without libgit2's checkout, runs the hook on
    // the new repository, then (unless bare) sets long paths and checks HEAD
    // out in batches, ".gitattributes" first. 0 with the repository in `aOut`
    // (the caller's from then on); on failure `aOut` is null and anything
    // made after the clone itself is removed again, the folder left as it was
    // found (without following links out of it).
    int Clone( const wxString& aUrl, const wxString& aPath, git_repository** aOut, bool aBare,
               const std::function<int( git_repository* )>& aHook );

    // libgit2's error of the last failure; valid until the next operation.
    const VEGIT_ERROR_INFO& Error() const;

private:
    int connect( bool aForPush, const git_remote_callbacks& aCallbacks );
    int connectToRead( const git_remote_callbacks& aCallbacks );

    STATE*      m_state;
    git_remote* m_remote;
    bool        m_followRedirects;
};

} // namespace VEGIT
