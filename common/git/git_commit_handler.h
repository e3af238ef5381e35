#pragma once
// The front object of commit, amend and undo: a repository state and an
// error list in one, with the settings of a commit and the id it created.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <git2.h>
#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_errors.h"

class GIT_COMMIT_HANDLER : public VEGIT_COMMON, public VEGIT_ERRORS
{
public:
    // The handle stays borrowed.
    explicit GIT_COMMIT_HANDLER( git_repository* aRepo );
    GIT_COMMIT_HANDLER( const GIT_COMMIT_HANDLER& aOther );
    ~GIT_COMMIT_HANDLER() override = default;

    CommitResult PerformCommit( const std::vector<wxString>& aPaths, const wxString& aMessage,
                                const wxString& aAuthorName, const wxString& aAuthorEmail );

    CommitResult PerformAmend( const std::vector<wxString>& aPaths, const wxString& aMessage,
                               const wxString& aAuthorName, const wxString& aAuthorEmail );

    UndoCommitResult PerformUndoLastCommit( const wxString& aExpectedBranch,
                                            const git_oid& aExpectedCommit, wxString& aMessage );

    const std::string& CreatedCommit() const { return m_createdCommit; }
    void               SetCreatedCommit( const std::string& aId ) { m_createdCommit = aId; }

    bool SkipUnchanged() const { return m_skipUnchanged; }
    void SetSkipUnchanged( bool aSkip ) { m_skipUnchanged = aSkip; }

    std::chrono::milliseconds LockRetry() const { return m_lockRetry; }
    void SetLockRetry( std::chrono::milliseconds aRetry ) { m_lockRetry = aRetry; }

    void SetCancelCheck( std::function<bool()> aCheck ) { m_cancelCheck = std::move( aCheck ); }

    // Only a set check can cancel.
    bool CommitCancelled() const { return m_cancelCheck && m_cancelCheck(); }

private:
    std::string               m_createdCommit;
    bool                      m_skipUnchanged = false;
    std::function<bool()>     m_cancelCheck;
    std::chrono::milliseconds m_lockRetry{ 0 };
};
