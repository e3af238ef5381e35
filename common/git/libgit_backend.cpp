#include "common/git/libgit_backend.h"

#include <git2.h>

#include "common/git/vegit_errors.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_transport.h"

namespace
{

// How long the end of the process waits for threads still freeing git resources.
constexpr long long ORPHAN_WAIT_MS = 5000;

} // namespace


void LIBGIT_BACKEND::Init()
{
    git_libgit2_init();

    if( !VEGIT::SetServerTimeouts() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "LIBGIT_BACKEND::Init(): could not set server timeouts: %s",
                    VEGIT::LastGitErrorText() );
    }
}


void LIBGIT_BACKEND::Shutdown()
{
    size_t left = OrphanRegistry().JoinAll( std::chrono::milliseconds( ORPHAN_WAIT_MS ) );

    // A detached thread may still be freeing a repository through libgit2, so
    // the library stays up rather than be pulled from under it.
    if( left == 0 )
    {
        git_libgit2_shutdown();
        return;
    }

    wxLogTrace( VEGIT_TRACE_MASK,
                "LIBGIT_BACKEND::Shutdown(): %zu orphan git thread(s) did not finish within %lld ms; "
                "skipping libgit2 shutdown",
                left, ORPHAN_WAIT_MS );
}


bool LIBGIT_BACKEND::IsLibraryAvailable()
{
    int major = 0, minor = 0, revision = 0;
    return git_libgit2_version( &major, &minor, &revision ) == 0;
}
