#pragma once
// Release books: the numbered releases of one kind ("rel" member releases,
// "state" state moves of a member release, "design-rel" design baselines)
// kept as annotated tags whose messages carry a record, and shared through
// the repository's remote.
//
// A release is made locally first, create-only, so that two writers of one
// repository cannot share a number, then published by a push that lands
// only while the remote lacks the tag. A writer that loses the race on the
// remote withdraws its local tag, fetches and adopts the remote's releases,
// and tries once more with the next number.
//
// A book holds nothing but its four fields (everything it knows lives in
// references), so callers make one on the stack per operation. It takes no
// lock: writers of one repository are serialised by their callers. Its
// exchanges with the remote (Fetch, Publish) leave the workspace's repository
// mutex for their span and run on a repository handle of their own; what they
// bring back is written under the mutex again.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "veapi/workspace.pb.h"

struct git_repository;
class ZVR_GIT_REMOTE;

// The namespaces of the books, part of every tag name a book writes: they
// are what teammates' programs find on the remote, so they never change.
inline constexpr const char* ZVR_MEMBER_RELEASES = "rel";
inline constexpr const char* ZVR_STATE_MOVES = "state";
inline constexpr const char* ZVR_DESIGN_BASELINES = "design-rel";

// The largest release number: a tag named by ten digits is never read back
// as a release, so no book makes one.
inline constexpr int32_t ZVR_LAST_RELEASE_NUMBER = 999999999;

// One release tag as read or as made.
struct ZVR_GIT_RELEASE
{
    std::string    refName;    // the full local tag reference name
    int32_t        number = 0; // unique within its release path
    std::string    tagId;      // the annotated tag object
    std::string    revisionId; // the commit the tag names
    nlohmann::json record;     // the record of the tag message
    std::string    tagger;
    int64_t        tagTime = 0; // seconds since 1970

    // The remote-tracking copy exists and names this very tag object, or
    // another one (someone else took the number); never both.
    bool published = false;
    bool conflicting = false;

    // A lifecycle state id that team-library readers fill in.
    std::string stateId;
};

class ZVR_GIT_RELEASES
{
public:
    // Answers whether a listed tag whose record checked out is a release the
    // caller wants: (record, number).
    using FILTER = std::function<bool( const nlohmann::json&, int32_t )>;

    // Fills a fresh release (in practice NextNumber, then CreateTag).
    using CREATOR = std::function<veapi::workspace::WorkspaceError( ZVR_GIT_RELEASE& )>;

    // Keeps the four: the repository and the remote borrowed, the remote name
    // and the namespace ("rel", "state" or "design-rel") copied.
    ZVR_GIT_RELEASES( git_repository* aRepo, ZVR_GIT_REMOTE* aRemote, std::string aRemoteName,
                      std::string aNamespace );

    // "+refs/tags/ostrel/<namespace>/*:refs/ostrel-remote/<remote>/<namespace>/*".
    std::string FetchRefspec() const;

    // One more than the largest number among the releases of the release
    // path ("" or a path ending in "/") in the local tags, 1 when there is
    // none; then past any number whose name something else holds, locally
    // or in the remote-tracking copies. Only an annotated tag whose record
    // names the tag's own commit counts as a release here: a lightweight tag
    // or one without that record, whoever made it, takes no part in the
    // numbering. Gaps are not filled; a remote release counts once it is
    // adopted. ZVR_LAST_RELEASE_NUMBER + 1 when no number is left.
    int32_t NextNumber( const std::string& aReleasePath ) const;

    // INVALID_STATE "The release numbers have reached their ceiling,
    // 999999999".
    static veapi::workspace::WorkspaceError NumbersUsedUp();

    // Makes the local release tag "ostrel/<namespace>/<path><number>" on the
    // revision, its message the record message of the title, the body and the
    // record, and fills `aRelease` with it (unpublished). INVALID_STATE "The
    // release numbers have reached their ceiling, 999999999" for a number
    // beyond ZVR_LAST_RELEASE_NUMBER (or below 1), nothing written; CONFLICT
    // "Release <n> is already taken" when that tag exists (left untouched);
    // INTERNAL_ERROR "Cannot tag the release: " + git's text for any other
    // failure.
    veapi::workspace::WorkspaceError
    CreateTag( const std::string& aReleasePath, int32_t aNumber, const std::string& aRevisionId,
               const std::string& aTitle, const std::string& aBody, const nlohmann::json& aRecord,
               const std::string& aTaggerName, const std::string& aTaggerEmail,
               ZVR_GIT_RELEASE& aRelease ) const;

    // The releases of exactly that path, ascending by number: annotated tags
    // named by a number (1 to 9 digits, no leading zero) whose record is an
    // object with a "revision_id" equal to the tag's target and which the
    // filter accepts. A numbered tag that fails those checks is left out with
    // the line "ostrel-zvr-git: <name> is not a release, skipped" on standard
    // error; other names and lightweight tags are left out without a word.
    std::vector<ZVR_GIT_RELEASE> List( const std::string& aReleasePath,
                                       const FILTER&      aFilter ) const;

    // The release paths ("" or ending in "/") of the local tags named by a
    // number, found in one listing: List of any other path is empty.
    std::set<std::string> ReleasePaths() const;

    // Makes a local tag for every remote-tracking copy that has none; an
    // existing local tag stays as it is, whatever it names.
    void Adopt() const;

    // One fetch, with pruning, of the tags of all the books (which share the
    // first book's repository, remote and remote name), then Adopt on each. OK
    // without network access for no books; the transfer's error otherwise,
    // nothing adopted on failure.
    static veapi::workspace::WorkspaceError Fetch( const std::vector<ZVR_GIT_RELEASES*>& aBooks );

    // Fetch of this book alone.
    veapi::workspace::WorkspaceError FetchOne();

    // Pushes the release tag on condition that the remote lacks it; on
    // success sets its remote-tracking copy and marks it published. `aTaken`
    // tells whether it failed because the remote has the name already (or it
    // moved meanwhile). The push's error unchanged on failure, the local tag
    // staying.
    veapi::workspace::WorkspaceError Publish( ZVR_GIT_RELEASE& aRelease, bool& aTaken ) const;

    // Makes (through `aCreate`, when `aRelease` is empty) and publishes one
    // release. A published release answers OK at once; an unpublished one is
    // published without calling the creator. When its number was taken on the
    // remote the local tag is withdrawn, the book fetched (a fetch error is
    // answered) and the release made once more with the next number; a second
    // taken number answers the second push's error, leaving no local tag of the
    // two attempts. At most two tags and two pushes.
    veapi::workspace::WorkspaceError CreateAndPublish( std::optional<ZVR_GIT_RELEASE>& aRelease,
                                                       const CREATOR&                  aCreate );

private:
    // "refs/tags/ostrel/<namespace>/" and
    // "refs/ostrel-remote/<remote>/<namespace>/".
    std::string localPrefix() const;
    std::string remotePrefix() const;

    // The release number of the reference below the prefix: 1 to 999999999
    // for 1 to 9 decimal digits without a leading zero, else 0.
    static int32_t releaseNumber( const std::string& aRefName, const std::string& aPrefix );

    // The record of the annotated tag when it is a release's: an object
    // whose "revision_id" is the tag's target; none otherwise.
    static std::optional<nlohmann::json> releaseRecord( const std::string& aTagMessage,
                                                        const std::string& aTargetId );

    // The release the tag makes, or none (with the line on standard error)
    // when it is not one.
    std::optional<ZVR_GIT_RELEASE> readRelease( const std::string& aRefName, int32_t aNumber,
                                                const FILTER& aFilter ) const;

    git_repository* repository;
    ZVR_GIT_REMOTE* remote;
    std::string     remoteName;
    std::string     nameSpace;
};


// The two books of a team library on one repository and remote: the member
// releases and the state moves of those releases.
struct ZVR_LIBRARY_BOOKS
{
    ZVR_LIBRARY_BOOKS( git_repository* aRepo, ZVR_GIT_REMOTE* aRemote,
                       const std::string& aRemoteName ) :
            releases( aRepo, aRemote, aRemoteName, ZVR_MEMBER_RELEASES ),
            states( aRepo, aRemote, aRemoteName, ZVR_STATE_MOVES )
    {
    }

    ZVR_GIT_RELEASES releases;
    ZVR_GIT_RELEASES states;
};
