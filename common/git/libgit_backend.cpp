#include "common/git/libgit_backend.h"

#include <git2.h>
#include <wx/filename.h>

#include "common/git/vegit_errors.h"
#include "common/git/vegit_git_protocol.h"
#include "common/git/vegit_platform_services.h"
#include "common/git/vegit_remembered_keys.h"
#include "common/git/vegit_ssh_keys.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_transport.h"
#include "common/git/vegit_translate.h"

namespace
{

// How long the end of the process waits for threads still freeing git resources.
constexpr long long ORPHAN_WAIT_MS = 5000;

// The largest tree libgit2 keeps in its object cache (whose whole size stays
// bounded by libgit2's own limit): a folder of some 100,000 entries.
constexpr size_t LARGE_TREE_CACHE_LIMIT = 4 * 1024 * 1024;

} // namespace


void LIBGIT_BACKEND::Init()
{
    git_libgit2_init();
    VEGIT::PrepareTranslations();

    // Remembered keys and derived public keys live in the host's settings
    // folder; without one they stay in memory or are not derived at all.
    const VEGIT::PLATFORM_SERVICES& services = VEGIT::PlatformServices();

    if( services.settingsFolder )
    {
        wxFileName store = wxFileName::DirName( services.settingsFolder() );
        wxFileName derived = store;

        store.SetFullName( wxS( "git_ssh_keys.json" ) );
        derived.AppendDir( wxS( "ssh_public_keys" ) );

        VEGIT::SetRememberedSSHKeyStore( store.GetFullPath() );
        VEGIT::SetDerivedPublicKeyFolder( derived.GetPath() );
    }

    if( !VEGIT::SetServerTimeouts() )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "LIBGIT_BACKEND::Init(): could not set server timeouts: %s",
                    VEGIT::LastGitErrorText() );
    }

    // Library folders hold thousands of files, and the member listings and
    // history walks look up one entry after another in them: libgit2 keeps
    // no tree above 4 KiB in its object cache, so each lookup would parse
    // the whole folder again.
    if( git_libgit2_opts( GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, LARGE_TREE_CACHE_LIMIT )
        < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "LIBGIT_BACKEND::Init(): could not cache large trees: %s",
                    VEGIT::LastGitErrorText() );
    }

    // Without it git:// still works, only slower.
    if( VEGIT::RegisterGitProtocolTransport() != 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK,
                    "LIBGIT_BACKEND::Init(): could not register the git:// transport: %s",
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

    wxLogTrace(
            VEGIT_TRACE_MASK,
            "LIBGIT_BACKEND::Shutdown(): %zu orphan git thread(s) did not finish within %lld ms; "
            "skipping libgit2 shutdown",
            left, ORPHAN_WAIT_MS );
}


bool LIBGIT_BACKEND::IsLibraryAvailable()
{
    int major = 0, minor = 0, revision = 0;
    return git_libgit2_version( &major, &minor, &revision ) == 0;
}
