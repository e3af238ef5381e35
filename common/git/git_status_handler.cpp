/*
 * Forwards status queries to the installed back end and reduces libgit2's status bits to a single
 * GIT_STATUS. The back end receives the handler itself, and through it the repository state and
 * the progress reporter.
 */
#include "common/git/git_status_handler.h"

#include <git2.h>


void GIT_STATUS_HANDLER::UpdateProgress( int aCurrent, int aTotal, const wxString& aMessage )
{
    // The answer is dropped here, while the base class would turn a false one into a cancel.
    ReportProgress( aCurrent, aTotal, aMessage );
}


std::map<wxString, FileStatus> GIT_STATUS_HANDLER::GetFileStatus( const wxString& aPathPrefix,
                                                                  bool aFast, bool* aListed )
{
    return GetGitBackend()->GetFileStatus( this, aPathPrefix, aFast, aListed );
}


wxString GIT_STATUS_HANDLER::GetCurrentBranchName()
{
    return GetGitBackend()->GetCurrentBranchName( this );
}


wxString GIT_STATUS_HANDLER::GetWorkingDirectory()
{
    return GetGitBackend()->GetWorkingDirectory( this );
}


void GIT_STATUS_HANDLER::UpdateRemoteStatus( const std::set<wxString>&       aLocalChanged,
                                             const std::set<wxString>&       aRemoteChanged,
                                             std::map<wxString, FileStatus>& aStatus )
{
    GetGitBackend()->UpdateRemoteStatus( this, aLocalChanged, aRemoteChanged, aStatus );
}


VEGIT_COMMON::GIT_STATUS GIT_STATUS_HANDLER::ConvertStatus( unsigned aGitStatus )
{
    // The order matters: an ignored file is ignored whatever else is set, and
    // a deletion outranks a conflict.
    if( aGitStatus & GIT_STATUS_IGNORED )
        return VEGIT_COMMON::GIT_STATUS::IGNORED;

    // A newly added file that was edited again has GIT_STATUS_INDEX_NEW and
    // GIT_STATUS_WT_MODIFIED, 1 + 256 = 257, and so counts as modified, not added.
    if( aGitStatus & ( GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_WT_MODIFIED ) )
        return VEGIT_COMMON::GIT_STATUS::MODIFIED;

    if( aGitStatus & ( GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW ) )
        return VEGIT_COMMON::GIT_STATUS::ADDED;

    // A file deleted from the index but still on disk has 4 + 128 = 132 and was already answered
    // as added above.
    if( aGitStatus & ( GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED ) )
        return VEGIT_COMMON::GIT_STATUS::DELETED;

    if( aGitStatus & GIT_STATUS_CONFLICTED )
        return VEGIT_COMMON::GIT_STATUS::CONFLICTED;

    if( aGitStatus & ( GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_TYPECHANGE ) )
        return VEGIT_COMMON::GIT_STATUS::MODIFIED;

    // Also reached by bits not tested above, such as GIT_STATUS_INDEX_RENAMED on its own.
    return VEGIT_COMMON::GIT_STATUS::UNCHANGED;
}
