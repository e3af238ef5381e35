/*
 * Runs pushes through the installed back end and holds what they are expected to find: a branch
 * with its commit, and a remote with its URL. Each pair has its own flag, so one can be set
 * without the other, and both must be set before PerformPush.
 */
#include "common/git/git_push_handler.h"


PushResult GIT_PUSH_HANDLER::PerformPush( bool aForce )
{
    return GetGitBackend()->Push( this, aForce );
}


void GIT_PUSH_HANDLER::SetExpectedTarget( const wxString& aBranch, const wxString& aCommitId )
{
    m_expectedBranch = aBranch;
    m_expectedCommit = aCommitId;
    // The flag marks the expectation, not the texts: after two empty texts were set, just two
    // empty texts match.
    m_hasExpectedTarget = true;
}


void GIT_PUSH_HANDLER::SetExpectedDestination( const wxString& aRemoteName, const wxString& aUrl )
{
    m_expectedRemote = aRemoteName;
    m_expectedUrl = aUrl;
    m_hasExpectedDestination = true;
}


bool GIT_PUSH_HANDLER::MatchesExpectedTarget( const wxString& aBranch,
                                              const wxString& aCommitId ) const
{
    // Plain text comparison: a shortened commit id doesn't match its full form, nor "main"
    // "refs/heads/main".
    return !m_hasExpectedTarget || ( aBranch == m_expectedBranch && aCommitId == m_expectedCommit );
}


bool GIT_PUSH_HANDLER::MatchesExpectedDestination( const wxString& aRemoteName,
                                                   const wxString& aUrl ) const
{
    return !m_hasExpectedDestination
           || ( aRemoteName == m_expectedRemote && aUrl == m_expectedUrl );
}
