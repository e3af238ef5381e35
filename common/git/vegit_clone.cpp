// REMOTE_TRANSPORT::Clone: libgit2's clone without its checkout, the caller's
// hook on the fresh repository, then the checkout of HEAD in batches with one
// progress count over all of them, and the removal of what a failed clone
// left behind.

#include <algorithm>
#include <memory>

#include <wx/log.h>

#include "common/git/project_git_utils.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_transport_internal.h"

namespace VEGIT
{

void GitattributesFirst( std::vector<CHECKOUT_ENTRY>& aEntries )
{
    static const std::string ATTRIBUTES = "/.gitattributes";

    std::stable_partition( aEntries.begin(), aEntries.end(), []( const CHECKOUT_ENTRY& aEntry ) {
        return ( "/" + aEntry.path ).ends_with( ATTRIBUTES );
    } );
}


std::vector<size_t> CheckoutBatchSizes( const std::vector<CHECKOUT_ENTRY>& aEntries )
{
    std::vector<size_t> sizes;
    size_t              next = 0;

    while( next < aEntries.size() )
    {
        size_t   count = 0;
        uint64_t bytes = 0;

        // The first entry always goes in, so a file larger than the limit
        // forms a batch of its own.
        while( next + count < aEntries.size() && count < CHECKOUT_BATCH_PATHS
               && ( count == 0 || bytes < CHECKOUT_BATCH_BYTES ) )
        {
            bytes += aEntries[next + count].size;
            ++count;
        }

        sizes.push_back( count );
        next += count;
    }

    return sizes;
}


namespace
{

struct COLLECTION
{
    git_odb*                     odb = nullptr;
    std::vector<CHECKOUT_ENTRY>* entries = nullptr;
};


int collectEntryCb( const char* aRoot, const git_tree_entry* aEntry, void* aPayload )
{
    const git_object_t type = git_tree_entry_type( aEntry );

    if( type == GIT_OBJECT_TREE )
        return 0;

    COLLECTION&    collection = *static_cast<COLLECTION*>( aPayload );
    CHECKOUT_ENTRY entry;
    entry.path = std::string( aRoot ) + git_tree_entry_name( aEntry );

    // Only the object's header is read: planning the batches reads no content.
    size_t       size = 0;
    git_object_t headerType = GIT_OBJECT_INVALID;

    if( type == GIT_OBJECT_BLOB
        && git_odb_read_header( &size, &headerType, collection.odb, git_tree_entry_id( aEntry ) )
                   == 0 )
    {
        entry.size = size;
    }

    collection.entries->push_back( std::move( entry ) );
    return 0;
}


void checkoutProgressCb( const char* aPath, size_t aCompleted, size_t aTotal, void* aPayload )
{
    TRANSPORT_STATE& state = *static_cast<TRANSPORT_STATE*>( aPayload );
    const wxString   path = wxString::FromUTF8( aPath ? aPath : "" );

    uint64_t done = aCompleted;
    uint64_t total = aTotal;

    // One count over the whole clone, so progress never starts again at a
    // batch.
    if( state.checkoutTotal != 0 )
    {
        done = state.checkoutDone + aCompleted;
        total = state.checkoutTotal;
    }

    state.session->UpdateStep( TRANSFER_STEP_CHECKOUT, done, total );
    state.session->UpdateProgress( static_cast<int>( done ), static_cast<int>( total ), path );
}


int checkoutCancelled()
{
    git_error_set_str( GIT_ERROR_CHECKOUT, "the checkout was cancelled" );
    return GIT_EUSER;
}


int checkoutInBatches( git_repository* aRepo, TRANSPORT_STATE& aState )
{
    // An empty remote: nothing to check out.
    if( int unborn = git_repository_head_unborn( aRepo ); unborn != 0 )
        return unborn == 1 ? 0 : unborn;

    OWNED_HANDLE<git_object> tree;
    OWNED_HANDLE<git_odb>    odb;

    if( int rc = Fill( tree, git_revparse_single, aRepo, "HEAD^{tree}" ); rc < 0 )
        return rc;

    if( int rc = Fill( odb, git_repository_odb, aRepo ); rc < 0 )
        return rc;

    std::vector<CHECKOUT_ENTRY> entries;
    COLLECTION                  collection{ odb.get(), &entries };

    if( int rc = git_tree_walk( reinterpret_cast<git_tree*>( tree.get() ), GIT_TREEWALK_PRE,
                                collectEntryCb, &collection );
        rc < 0 )
    {
        return rc;
    }

    GitattributesFirst( entries );

    // Filters that would change nothing would still cost every file two
    // lookups of its attributes.
    const bool withoutFilters = CheckoutFiltersChangeNothing( aRepo, entries );
    aState.checkoutDone = 0;
    aState.checkoutTotal = entries.size();

    size_t next = 0;

    for( size_t count : CheckoutBatchSizes( entries ) )
    {
        if( aState.session->IsThisOperationCancelled() )
            return checkoutCancelled();

        std::vector<char*> paths;

        for( size_t i = next; i < next + count; ++i )
            paths.push_back( entries[i].path.data() );

        git_checkout_options options;
        git_checkout_options_init( &options, GIT_CHECKOUT_OPTIONS_VERSION );
        options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        options.paths.strings = paths.data();
        options.paths.count = paths.size();
        options.progress_cb = checkoutProgressCb;
        options.progress_payload = &aState;
        options.disable_filters = withoutFilters ? 1 : 0;

        if( int rc = git_checkout_tree( aRepo, tree.get(), &options ); rc < 0 )
            return rc;

        aState.checkoutDone += count;
        next += count;
    }

    return aState.session->IsThisOperationCancelled() ? checkoutCancelled() : 0;
}


int remoteCreateCb( git_remote** aOut, git_repository* aRepo, const char* aName, const char* aUrl,
                    void* aPayload )
{
    TRANSPORT_STATE& state = *static_cast<TRANSPORT_STATE*>( aPayload );

    if( int rc = git_remote_create( aOut, aRepo, aName, aUrl ); rc < 0 )
        return rc;

    wxString url;

    if( const char* created = git_remote_url( *aOut ) )
    {
        url = wxString::FromUTF8( created );
        state.session->FollowRewrittenUrl( url );

        // The user's own url.<base>.insteadOf may have named another server.
        state.namedOrigin = WebOrigin( created );
    }

    int rc = CheckLocalRemote( url );

    if( rc == 0 )
        rc = RewriteUrlForConnection( *aOut, state, false );

    if( rc < 0 )
    {
        git_remote_free( *aOut );
        *aOut = nullptr;
    }

    return rc;
}

} // namespace


int REMOTE_TRANSPORT::Clone( const wxString& aUrl, const wxString& aPath, git_repository** aOut,
                             bool aBare, const std::function<int( git_repository* )>& aHook )
{
    *aOut = nullptr;
    BeginOperation( *m_state );
    const REQUEST_WATCH watch( *m_state );

    if( m_state->session->IsThisOperationCancelled() )
        return RecordCancellation( *m_state );

    // A password in the address would be stored in the new repository's
    // configuration and reflogs; the credential callback offers it instead.
    const REMOTE_URL parsed = ParseRemoteURL( aUrl );
    wxString         url = aUrl;

    if( parsed.kind == GIT_CONN_HTTPS && !parsed.password.IsEmpty() )
    {
        url = WithoutPassword( aUrl );

        if( m_state->session->MayAuthenticate() && !m_state->session->HasOwnCredentials() )
        {
            m_state->urlUser = parsed.user;
            m_state->urlPassword = parsed.password;
        }
    }

    // The session learns the address now, before the first request, so that
    // the redirect rule sees every credential the clone may send.
    m_state->session->FollowRewrittenUrl( url );
    m_state->redirects = RedirectPolicy( *m_state, aUrl, m_followRedirects );

    git_clone_options options;
    git_clone_options_init( &options, GIT_CLONE_OPTIONS_VERSION );

    // libgit2 writes no working file: the checkout follows in batches.
    options.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
    options.bare = aBare ? 1 : 0;
    options.fetch_opts.callbacks = TransportCallbacks( *m_state );
    options.fetch_opts.proxy_opts.type = GIT_PROXY_AUTO;
    options.fetch_opts.follow_redirects = m_state->redirects;
    options.remote_cb = remoteCreateCb;
    options.remote_cb_payload = m_state;

    const bool      existedBefore = PathEntryExists( aPath );
    git_repository* repo = nullptr;

    if( int rc = git_clone( &repo, url.utf8_str().data(), NativePath( aPath ).c_str(), &options );
        rc < 0 )
    {
        return RecordError( *m_state, rc );
    }

    int rc = aHook ? aHook( repo ) : 0;

    if( rc == 0 && !aBare )
        rc = PROJECT_GIT_UTILS::AllowLongPaths( repo );

    if( rc == 0 && !aBare )
        rc = checkoutInBatches( repo, *m_state );

    if( rc != 0 )
    {
        RecordError( *m_state, rc );
        git_repository_free( repo );
        RemoveTree( aPath, existedBefore );
        return rc;
    }

    m_state->session->RememberWorkingCredential();
    *aOut = repo;
    return 0;
}

} // namespace VEGIT
