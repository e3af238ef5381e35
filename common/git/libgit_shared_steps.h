#pragma once
// Steps that the history-changing operations of the libgit2 back end share:
// failure texts of the author signature, the paths two trees differ in,
// files in the way of incoming changes, putting working files back after a
// failed checkout, a checkout that moves a branch with a rollback, and the
// scope that makes a transfer's cancellation flag the repository's active
// one. They take no lock: they run under whatever the calling operation
// holds, on its thread.

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <git2.h>
#include <wx/string.h>

#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_errors.h"
#include "common/git/vegit_handles.h"

namespace VEGIT
{

// The configuration key, at the repository's own level, with which
// InitializeRepository asks the first fetch to move the fresh repository's
// unborn branch onto the remote's branch; its value is that branch's name.
inline constexpr const char* ADOPT_REMOTE_BRANCH_KEY = "ostrel.adoptRemoteBranch";

// The texts for a failed makeSignature: the "set your name" request for
// GIT_ENOTFOUND, else the generic text with libgit2's error as detail.
VEGIT_ERROR_MESSAGE signatureError( int aCode );

// Adds the old and new path of every difference between the trees (a null
// tree counts as empty) to the set; false when the diff fails.
bool pathsChangedBetween( git_repository* aRepo, git_tree* aOld, git_tree* aNew,
                          std::set<std::string>& aPaths );

// Whether writing the tree would replace what stands at the untracked path:
// an entry at the path itself, or a file where one of its folders is.
bool treeWouldReplace( git_tree* aTree, const std::string& aPath );

// The status of the compared sides with untracked files listed one by one
// (also inside untracked folders); null when it cannot be read.
OWNED_HANDLE<git_status_list> statusWithUntracked( git_repository* aRepo, git_status_show_t aShow );

// Appends every untracked working file (also inside untracked folders) that
// writing the incoming tree would replace (see treeWouldReplace); false when
// the status cannot be read.
bool untrackedFilesInTheWay( git_repository* aRepo, git_tree* aIncoming,
                             std::vector<wxString>& aPaths );

// The refusal that names the files in the way.
wxString untrackedFilesMessage( const std::vector<wxString>& aPaths );

// Each path on a line of its own, indented by four blanks.
wxString indentedPathList( const std::vector<wxString>& aPaths );

// Result of trackedChangeState.
enum TRACKED_CHANGES
{
    NO_TRACKED_CHANGE = 0,
    TRACKED_CHANGE = 1,
    STATUS_UNREADABLE = 2
};

// Whether a tracked file differs in the compared sides (the index alone, or
// index and working tree); untracked and ignored files do not count.
int trackedChangeState( git_repository* aRepo, git_status_show_t aShow );

// Puts back the old commit's version of every path that differs between its
// tree and the new tree, but only where the working file holds the old or
// the new version or nothing: a file the user changed otherwise is left
// alone, and the answer is then false (as for any failure).
bool restoreWorkingFiles( git_repository* aRepo, git_commit* aOld, git_tree* aNew );

// Whether the working file at the path holds nothing, the new tree's
// version or the old tree's version; never for a bare repository.
bool workingFileIsRestorable( git_repository* aRepo, const std::string& aPath, git_tree* aOld,
                              git_tree* aNew );

// Whether the working file at the path holds nothing or the version of one
// of the trees (a null tree, or one without the path, matches nothing);
// never for a bare repository.
bool workingFileHoldsNothingOr( git_repository* aRepo, const std::string& aPath,
                                std::initializer_list<git_tree*> aTrees );

// After a failed attempt to move the named branch from the old commit to
// one with the new tree: writes the version of the commit the branch holds
// now (the old one, or another program's commit made meanwhile) to every
// path where it differs from the new tree, where the working file holds
// nothing or the tip's, the old or the new version; the index entries of
// those paths follow. False when a path was left alone or a step failed
// (when the branch cannot be read, the old commit's files are put back).
bool restoreToBranchTip( git_repository* aRepo, const char* aBranch, git_commit* aOld,
                         git_tree* aNew );

// Forced checkout of exactly the listed paths (taken literally) from the
// commit, removing untracked files there; true for an empty list.
bool checkoutPathsFrom( git_repository* aRepo, git_commit* aCommit,
                        const std::vector<std::string>& aPaths );

// Results of checkoutAndMoveBranch.
enum CHECKOUT_AND_MOVE
{
    MOVED = 0,
    CHECKOUT_FAILED_RESTORED = 1, // also: failed before anything changed
    CHECKOUT_FAILED_NOT_RESTORED = 2,
    MOVE_FAILED_RESTORED = 3,
    MOVE_FAILED_NOT_RESTORED = 4
};

// Writes the paths that differ between the old commit's tree and the new
// tree (forced), then moves the branch to the new commit only while it
// still holds the old commit (compare-and-swap). Either failure puts the
// working files back to the branch's current tip (restoreToBranchTip) and
// re-reads the index;
// aError receives libgit2's text of the failed step.
int checkoutAndMoveBranch( git_repository* aRepo, git_tree* aNewTree, const git_oid& aNewCommit,
                           git_reference* aBranch, git_commit* aOld, const char* aReflogMessage,
                           wxString& aError );

// Makes the repository's index what its file holds; failures are ignored.
void rereadIndex( git_repository* aRepo );

// The branch an unborn HEAD names ("main" for "refs/heads/main"); empty
// when HEAD is born, not symbolic, or names no local branch.
wxString unbornBranchName( git_repository* aRepo );

// A checkout notification callback that only traces what it is told.
int traceCheckoutNotification( git_checkout_notify_t aWhy, const char* aPath,
                               const git_diff_file* aBaseline, const git_diff_file* aTarget,
                               const git_diff_file* aWorkdir, void* aPayload );

// Adds the user-facing text of a failed remote lookup to the errors.
void reportRemoteLookupFailure( VEGIT_ERRORS& aErrors, int aCode, const wxString& aRemoteName );

} // namespace VEGIT


// While it lives, the token is the repository state's active cancellation
// flag, which closing the repository raises; a token installed on a state
// that is already shutting down is raised at once. Built by a transfer right
// after it took the action lock; its end clears the active flag unless
// another scope installed its own meanwhile.
class CANCEL_TOKEN_SCOPE
{
public:
    CANCEL_TOKEN_SCOPE( VEGIT_COMMON& aCommon, VEGIT_COMMON::CANCEL_TOKEN aToken );
    ~CANCEL_TOKEN_SCOPE();

    CANCEL_TOKEN_SCOPE( const CANCEL_TOKEN_SCOPE& ) = delete;
    CANCEL_TOKEN_SCOPE& operator=( const CANCEL_TOKEN_SCOPE& ) = delete;

private:
    VEGIT_COMMON&              m_common;
    VEGIT_COMMON::CANCEL_TOKEN m_token;
};
