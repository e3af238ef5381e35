/*
 * Hands commit, amend and undo to the installed back end, passing the handler itself along. One
 * object thus carries the repository state, the commit settings, the error list and the id of the
 * created commit. Settings such as the cancel check must be in place before a Perform call, as
 * nothing is checked or filled in here.
 */
#include "common/git/git_commit_handler.h"


GIT_COMMIT_HANDLER::GIT_COMMIT_HANDLER( git_repository* aRepo ) :
        VEGIT_COMMON( aRepo, wxString() )
{
}


// A hand-written copy constructor default-initializes what it doesn't name, so a field added to
// the class must be added here too, or copies silently lose it.
GIT_COMMIT_HANDLER::GIT_COMMIT_HANDLER( const GIT_COMMIT_HANDLER& aOther ) :
        VEGIT_COMMON( aOther ),
        VEGIT_ERRORS( aOther ),
        m_createdCommit( aOther.m_createdCommit ),
        m_skipUnchanged( aOther.m_skipUnchanged ),
        m_cancelCheck( aOther.m_cancelCheck ),
        m_lockRetry( aOther.m_lockRetry )
{
}


CommitResult GIT_COMMIT_HANDLER::PerformCommit( const std::vector<wxString>& aPaths,
                                                const wxString&              aMessage,
                                                const wxString&              aAuthorName,
                                                const wxString&              aAuthorEmail )
{
    return GetGitBackend()->Commit( this, aPaths, aMessage, aAuthorName, aAuthorEmail );
}


CommitResult GIT_COMMIT_HANDLER::PerformAmend( const std::vector<wxString>& aPaths,
                                               const wxString&              aMessage,
                                               const wxString&              aAuthorName,
                                               const wxString&              aAuthorEmail )
{
    return GetGitBackend()->Amend( this, aPaths, aMessage, aAuthorName, aAuthorEmail );
}


UndoCommitResult GIT_COMMIT_HANDLER::PerformUndoLastCommit( const wxString& aExpectedBranch,
                                                            const git_oid&  aExpectedCommit,
                                                            wxString&       aMessage )
{
    // Of the arguments, just aMessage can carry text back to the caller.
    return GetGitBackend()->UndoLastCommit( this, aExpectedBranch, aExpectedCommit, aMessage );
}
