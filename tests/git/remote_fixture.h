#pragma once
// A working repository cloned from a bare "origin", and a teammate's clone
// that pushes to it, so that `git fetch` leaves FETCH_HEAD and diverging
// histories behind. The working repository has an author configured.

#include <map>
#include <optional>
#include <string>

#include "common/git/git_pull_handler.h"
#include "common/git/libgit_backend.h"
#include "common/git/ostrel_git_common.h"
#include "tests/git/git_test_fixture.h"

// Reaches the private steps of a pull.
struct LIBGIT_BACKEND_TEST_ACCESS
{
    static PullResult FastForward( LIBGIT_BACKEND& aBackend, GIT_PULL_HANDLER* aHandler )
    {
        return aBackend.handleFastForward( aHandler );
    }

    static PullResult Merge( LIBGIT_BACKEND& aBackend, GIT_PULL_HANDLER* aHandler,
                             const git_annotated_commit* aHead )
    {
        return aBackend.handleMerge( aHandler, &aHead, 1 );
    }

    static PullResult Rebase( LIBGIT_BACKEND& aBackend, GIT_PULL_HANDLER* aHandler,
                              const git_annotated_commit* aHead )
    {
        return aBackend.handleRebase( aHandler, &aHead, 1 );
    }
};


namespace vegit_test
{

// Files to write (content) or remove (none) in one commit.
using FILE_CHANGES = std::map<std::string, std::optional<std::string>>;

class REMOTE_REPO_TEST : public GIT_REPO_TEST
{
protected:
    // Every file of the first commit, which origin, ours and theirs share.
    virtual std::map<std::string, std::string> InitialFiles() const
    {
        return { { "a.txt", "a1\na2\na3\n" }, { "b.txt", "b1\nb2\nb3\n" } };
    }

    // Replaces the repository of GIT_REPO_TEST by a clone of origin.
    void SetUp() override;

    // A commit in the teammate's clone, pushed to origin; answers its id.
    std::string TheirCommit( const FILE_CHANGES& aChanges, const std::string& aMessage = "theirs" );

    // A commit in the working repository made with the command line.
    std::string OurCommit( const FILE_CHANGES& aChanges, const std::string& aMessage = "ours" );

    // `git fetch origin` in the working repository.
    void Fetch();

    // The commit FETCH_HEAD marks for merging, as a pull reads it.
    std::string FetchedId();

    std::string Status();
    std::string Head() { return GitRef( "HEAD" ); }

    // A commit made with git's plumbing on the given parent with its tree,
    // as another program would make one; the branch is not moved.
    std::string CommitBeside( const std::string& aParent, const std::string& aMessage );

    fs::path m_origin;
    fs::path m_theirs;
};


// An annotated commit of FETCH_HEAD's merge entry, freed with the object.
class FETCHED_HEAD
{
public:
    FETCHED_HEAD( git_repository* aRepo, const std::string& aId );
    ~FETCHED_HEAD() { git_annotated_commit_free( m_commit ); }

    FETCHED_HEAD( const FETCHED_HEAD& ) = delete;
    FETCHED_HEAD& operator=( const FETCHED_HEAD& ) = delete;

    const git_annotated_commit* Get() const { return m_commit; }

private:
    git_annotated_commit* m_commit = nullptr;
};


// The newest error message and detail of a front object.
inline std::string LastMessage( VEGIT_ERRORS& aErrors )
{
    const std::vector<wxString>& messages = aErrors.GetErrorStrings();
    return messages.empty() ? std::string( "(no error)" ) : U8( messages.back() );
}

} // namespace vegit_test
