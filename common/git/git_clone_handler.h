#pragma once
// The front object of clones: where the clone goes and from which remote.

#include <wx/string.h>

#include "common/git/git_repo_mixin.h"

class GIT_CLONE_HANDLER : public VEGIT_REPO_MIXIN
{
public:
    explicit GIT_CLONE_HANDLER( VEGIT_COMMON* aCommon ) :
            VEGIT_REPO_MIXIN( aCommon )
    {
    }
    ~GIT_CLONE_HANDLER() override = default;

    wxString GetClonePath() const { return m_clonePath; }
    void     SetClonePath( const wxString& aPath ) { m_clonePath = aPath; }

    void SetRemote( const wxString& aUrl ) { GetCommon()->SetRemote( aUrl ); }

private:
    wxString m_clonePath;
};
