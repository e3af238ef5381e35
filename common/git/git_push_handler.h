#pragma once
// The front object of pushes: the push of the installed back end with the
// expectations it must find before it sends anything.

#include <wx/string.h>

#include "common/git/git_backend.h"
#include "common/git/git_repo_mixin.h"

class GIT_PUSH_HANDLER : public VEGIT_REPO_MIXIN
{
public:
    explicit GIT_PUSH_HANDLER( VEGIT_COMMON* aCommon ) :
            VEGIT_REPO_MIXIN( aCommon )
    {
    }
    ~GIT_PUSH_HANDLER() override = default;

    // GIT_BACKEND::Push of the installed back end with this handler.
    PushResult PerformPush( bool aForce );

    // What the push must find before it sends anything.
    void SetExpectedTarget( const wxString& aBranch, const wxString& aCommitId );
    bool HasExpectedTarget() const { return m_hasExpectedTarget; }

    void SetExpectedDestination( const wxString& aRemoteName, const wxString& aUrl );
    bool HasExpectedDestination() const { return m_hasExpectedDestination; }

    // True without an expectation, else only for exactly the expected texts.
    bool MatchesExpectedTarget( const wxString& aBranch, const wxString& aCommitId ) const;
    bool MatchesExpectedDestination( const wxString& aRemoteName, const wxString& aUrl ) const;

private:
    bool     m_hasExpectedTarget = false;
    wxString m_expectedBranch;
    wxString m_expectedCommit;

    bool     m_hasExpectedDestination = false;
    wxString m_expectedRemote;
    wxString m_expectedUrl;
};
