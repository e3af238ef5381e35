// The operations of VEGIT::REMOTE_TRANSPORT on a configured remote: check,
// fetch, download, push with and without compare-and-swap, and the reading of
// one remote reference. Clone lives in vegit_clone.cpp, the callbacks in
// vegit_transport_callbacks.cpp.

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <wx/log.h>

#include "common/git/vegit_error_info.h"
#include "common/git/vegit_files.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_transport_internal.h"

namespace VEGIT
{

REFSPEC_ARRAY::REFSPEC_ARRAY( const std::vector<wxString>& aRefspecs )
{
    m_copies.reserve( aRefspecs.size() );

    for( const wxString& refspec : aRefspecs )
        m_copies.emplace_back( refspec.utf8_str().data() );

    // The pointer table is made only once every copy is in place, so that no
    // reallocation moves a string it points into.
    for( std::string& copy : m_copies )
        m_pointers.push_back( copy.data() );

    m_array.strings = m_pointers.data();
    m_array.count = m_pointers.size();
}


void BeginOperation( TRANSPORT_STATE& aState )
{
    aState.triedCredentials = 0;
    aState.agentTried = false;
    aState.lastError = VEGIT_ERROR_INFO();
    aState.urlUser.clear();
    aState.urlPassword.clear();
    aState.redirects = LIBGIT2_DEFAULT_REDIRECTS;
    aState.namedOrigin.clear();
    aState.requestOrigin.clear();
    aState.remoteMoved = false;
    aState.pushSent = false;
    aState.session->ResetTransferState();
}


int RecordError( TRANSPORT_STATE& aState, int aCode )
{
    aState.lastError = GetLastGitErrorInfo( aCode );

    // libgit2 may quote the address it was given, password and all, and the
    // words of a server, terminal escapes and all.
    aState.lastError.message = PrintableServerText( aState.lastError.message );
    return aCode;
}


git_remote_callbacks TransportCallbacks( TRANSPORT_STATE& aState )
{
    git_remote_callbacks callbacks;
    git_remote_init_callbacks( &callbacks, GIT_REMOTE_CALLBACKS_VERSION );

    callbacks.sideband_progress = sidebandCb;
    callbacks.credentials = credentialsCb;
    callbacks.certificate_check = certificateCb;
    callbacks.transfer_progress = transferCb;
    callbacks.update_tips = updateTipsCb;
    callbacks.push_transfer_progress = pushTransferCb;
    callbacks.push_update_reference = pushUpdateCb;
    callbacks.push_negotiation = pushNegotiationCb;
    callbacks.payload = &aState;
    return callbacks;
}


int CheckLocalRemote( const wxString& aUrl )
{
    const wxString path = LocalRemotePath( aUrl );

    if( path.IsEmpty() )
        return 0;

    std::error_code ec;
    static_cast<void>( std::filesystem::symlink_status( NativePath( path ), ec ) );

    // Only a path that is plainly not there is refused here; anything else
    // (no access, say) is for libgit2 to find out and word.
    if( ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory )
        return 0;

    git_error_set_str( GIT_ERROR_REPOSITORY,
                       ( "could not find repository at '" + NativePath( path ) + "'" ).c_str() );
    return GIT_ENOTFOUND;
}


int RewriteUrlForConnection( git_remote* aRemote, TRANSPORT_STATE& aState, bool aPushUrl )
{
    const char* raw = aPushUrl ? git_remote_pushurl( aRemote ) : git_remote_url( aRemote );

    if( !raw )
        return 0;

    const TRANSPORT_SESSION& session = *aState.session;
    const wxString           url = wxString::FromUTF8( raw );
    const REMOTE_URL         parsed = ParseRemoteURL( url );

    if( parsed.kind != GIT_CONN_HTTPS )
        return 0;

    wxString connected = parsed.url;

    // Without credentials of its own, a session lets the URL's user
    // information serve as the credential.
    if( session.MayAuthenticate() && !session.HasOwnCredentials() )
    {
        if( parsed.password.IsEmpty() )
            return 0;

        aState.urlUser = parsed.user;
        aState.urlPassword = parsed.password;
        connected = WithoutPassword( url );
    }

    if( connected == url )
        return 0;

    const wxScopedCharBuffer bytes = connected.utf8_str();
    return aPushUrl ? git_remote_set_instance_pushurl( aRemote, bytes.data() )
                    : git_remote_set_instance_url( aRemote, bytes.data() );
}


git_remote_redirect_t RedirectPolicy( TRANSPORT_STATE& aState, const wxString& aUrl,
                                      bool aFollowRedirects )
{
    TRANSPORT_SESSION& session = *aState.session;
    const REMOTE_URL   parsed = ParseRemoteURL( aUrl );

    aState.namedOrigin = WebOrigin( aUrl.utf8_str().data() );

    if( !aFollowRedirects )
        return GIT_REMOTE_REDIRECT_NONE;

    // Judged on the user name untrimmed, as the credential callback sends it:
    // a name of spaces goes out with its password all the same.
    if( parsed.kind == GIT_CONN_HTTPS && session.MayAuthenticate()
        && ( !session.GetUsername().IsEmpty() || session.HasOwnCredentials()
             || !parsed.user.IsEmpty() || !parsed.password.IsEmpty()
             || !aState.urlUser.IsEmpty() ) )
    {
        return GIT_REMOTE_REDIRECT_NONE;
    }

    return LIBGIT2_DEFAULT_REDIRECTS;
}


int RecordCancellation( TRANSPORT_STATE& aState )
{
    git_error_set_str( GIT_ERROR_NET, "the operation was cancelled" );
    return RecordError( aState, GIT_EUSER );
}


REMOTE_TRANSPORT::REMOTE_TRANSPORT( TRANSPORT_SESSION* aSession, git_remote* aRemote,
                                    bool aFollowRedirects ) :
        m_state( new STATE ),
        m_remote( aRemote ),
        m_followRedirects( aFollowRedirects )
{
    m_state->session = aSession;
}


REMOTE_TRANSPORT::~REMOTE_TRANSPORT()
{
    delete m_state;
}


const VEGIT_ERROR_INFO& REMOTE_TRANSPORT::Error() const
{
    return m_state->lastError;
}


int REMOTE_TRANSPORT::connect( bool aForPush, const git_remote_callbacks& aCallbacks )
{
    TRANSPORT_SESSION& session = *m_state->session;

    if( session.IsThisOperationCancelled() )
        return RecordCancellation( *m_state );

    const char* pushUrl = aForPush ? git_remote_pushurl( m_remote ) : nullptr;
    const char* url = pushUrl ? pushUrl : git_remote_url( m_remote );

    const wxString urlText = wxString::FromUTF8( url ? url : "" );

    if( url )
    {
        session.SyncRemoteUrl( urlText );

        if( int rc = CheckLocalRemote( urlText ); rc < 0 )
            return RecordError( *m_state, rc );
    }

    if( int rc = RewriteUrlForConnection( m_remote, *m_state, pushUrl != nullptr ); rc < 0 )
        return RecordError( *m_state, rc );

    m_state->redirects = RedirectPolicy( *m_state, urlText, m_followRedirects );

    git_remote_connect_options options;
    git_remote_connect_options_init( &options, GIT_REMOTE_CONNECT_OPTIONS_VERSION );
    options.callbacks = aCallbacks;
    options.proxy_opts.type = GIT_PROXY_AUTO;
    options.follow_redirects = m_state->redirects;

    const git_direction direction = aForPush ? GIT_DIRECTION_PUSH : GIT_DIRECTION_FETCH;

    if( int rc = git_remote_connect_ext( m_remote, direction, &options ); rc < 0 )
        return RecordError( *m_state, rc );

    session.RememberWorkingCredential();

    if( session.IsThisOperationCancelled() )
    {
        git_remote_disconnect( m_remote );
        return RecordCancellation( *m_state );
    }

    return 0;
}


namespace
{

// A server that lists its references while it writes or deletes one of them
// may list that one with no object (all zeros). A fetch that wants it is
// refused ("not our ref") and the server hangs up on the fetch, so such a
// listing is asked for again; the server's update is over in a moment.
constexpr int LISTING_ATTEMPTS = 5;

bool listsAReferenceInMidUpdate( git_remote* aRemote )
{
    const git_remote_head** heads = nullptr;
    size_t                  count = 0;

    if( git_remote_ls( &heads, &count, aRemote ) < 0 )
        return false;

    for( size_t i = 0; i < count; ++i )
    {
        if( git_oid_is_zero( &heads[i]->oid ) )
            return true;
    }

    return false;
}

} // namespace


int REMOTE_TRANSPORT::connectToRead( const git_remote_callbacks& aCallbacks )
{
    for( int attempt = 1;; ++attempt )
    {
        if( int rc = connect( false, aCallbacks ); rc < 0 )
            return rc;

        if( attempt == LISTING_ATTEMPTS || !listsAReferenceInMidUpdate( m_remote ) )
            return 0;

        wxLogTrace( VEGIT_TRACE_MASK, "A reference was listed in mid-update; listing again" );
        git_remote_disconnect( m_remote );
        std::this_thread::sleep_for( std::chrono::milliseconds( 20 * attempt ) );
    }
}


namespace
{

// A connected remote takes the options of a fetch or push over those of its
// connection, so the connection's redirect policy is repeated in them.
template<typename OPTIONS>
OPTIONS transferOptions( int ( *aInit )( OPTIONS*, unsigned int ), unsigned int aVersion,
                         const git_remote_callbacks& aCallbacks, const TRANSPORT_STATE& aState )
{
    OPTIONS options;
    aInit( &options, aVersion );
    options.callbacks = aCallbacks;
    options.proxy_opts.type = GIT_PROXY_AUTO;
    options.follow_redirects = aState.redirects;
    return options;
}


git_fetch_options fetchOptions( const git_remote_callbacks& aCallbacks,
                                const TRANSPORT_STATE&      aState )
{
    return transferOptions( git_fetch_options_init, GIT_FETCH_OPTIONS_VERSION, aCallbacks, aState );
}


git_push_options pushOptions( const git_remote_callbacks& aCallbacks,
                              const TRANSPORT_STATE&      aState )
{
    return transferOptions( git_push_options_init, GIT_PUSH_OPTIONS_VERSION, aCallbacks, aState );
}


// git_remote_fetch in one call says goodbye to the server before it looks at
// how the download went, and a goodbye to a server that has hung up already
// puts a broken pipe in place of the reason the download failed. Its steps
// are taken one by one here, so that the reason is the one kept.
int fetchConnected( git_remote* aRemote, TRANSPORT_STATE& aState, const git_strarray* aRefspecs,
                    const git_fetch_options& aOptions )
{
    if( int rc = git_remote_download( aRemote, aRefspecs, &aOptions ); rc < 0 )
    {
        RecordError( aState, rc );
        git_remote_disconnect( aRemote );
        return rc;
    }

    git_remote_disconnect( aRemote );

    // What the goodbye left must not stand for a later step's failure.
    git_error_clear();

    const char*       name = git_remote_name( aRemote );
    const char*       url = git_remote_url( aRemote );
    const std::string reflog = std::string( "fetch " ) + ( name ? name : url ? url : "" );

    int rc = git_remote_update_tips( aRemote, &aOptions.callbacks, aOptions.update_fetchhead,
                                     aOptions.download_tags, reflog.c_str() );

    const bool prune = aOptions.prune == GIT_FETCH_PRUNE
                       || ( aOptions.prune == GIT_FETCH_PRUNE_UNSPECIFIED
                            && git_remote_prune_refs( aRemote ) );

    if( rc == 0 && prune )
        rc = git_remote_prune( aRemote, &aOptions.callbacks );

    if( rc < 0 )
        RecordError( aState, rc );

    return rc;
}

} // namespace


int REMOTE_TRANSPORT::Check()
{
    BeginOperation( *m_state );
    const REQUEST_WATCH        watch( *m_state );
    const git_remote_callbacks callbacks = TransportCallbacks( *m_state );

    if( int rc = connect( false, callbacks ); rc < 0 )
        return rc;

    git_remote_disconnect( m_remote );
    return 0;
}


int REMOTE_TRANSPORT::Fetch( std::vector<wxString>* aBranches )
{
    BeginOperation( *m_state );
    const REQUEST_WATCH        watch( *m_state );
    const git_remote_callbacks callbacks = TransportCallbacks( *m_state );

    if( int rc = connectToRead( callbacks ); rc < 0 )
        return rc;

    const git_fetch_options options = fetchOptions( callbacks, *m_state );
    const git_remote_head** heads = nullptr;
    size_t                  count = 0;

    if( aBranches && git_remote_ls( &heads, &count, m_remote ) == 0 )
    {
        static const wxString BRANCH_PREFIX = wxS( "refs/heads/" );

        for( size_t i = 0; i < count; ++i )
        {
            wxString name = wxString::FromUTF8( heads[i]->name );

            if( name.StartsWith( BRANCH_PREFIX, &name ) )
                aBranches->push_back( name );
        }
    }

    return fetchConnected( m_remote, *m_state, nullptr, options );
}


int REMOTE_TRANSPORT::FetchRefspecs( const std::vector<wxString>& aRefspecs, bool aPrune,
                                     bool aUpdateFetchHead )
{
    BeginOperation( *m_state );
    const REQUEST_WATCH watch( *m_state );

    if( aRefspecs.empty() )
        return 0;

    const git_remote_callbacks callbacks = TransportCallbacks( *m_state );

    if( int rc = connectToRead( callbacks ); rc < 0 )
        return rc;

    git_fetch_options options = fetchOptions( callbacks, *m_state );
    options.prune = aPrune ? GIT_FETCH_PRUNE : GIT_FETCH_NO_PRUNE;
    options.update_fetchhead = aUpdateFetchHead ? 1 : 0;
    options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;

    const REFSPEC_ARRAY refspecs( aRefspecs );
    return fetchConnected( m_remote, *m_state, refspecs.Get(), options );
}


int REMOTE_TRANSPORT::DownloadRefspecs( const std::vector<wxString>&  aRefspecs,
                                        std::map<wxString, wxString>& aRefs )
{
    BeginOperation( *m_state );
    const REQUEST_WATCH watch( *m_state );
    aRefs.clear();

    if( aRefspecs.empty() )
        return 0;

    const git_remote_callbacks callbacks = TransportCallbacks( *m_state );

    if( int rc = connectToRead( callbacks ); rc < 0 )
        return rc;

    git_fetch_options options = fetchOptions( callbacks, *m_state );
    options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;

    const git_remote_head** heads = nullptr;
    size_t                  count = 0;

    if( int rc = git_remote_ls( &heads, &count, m_remote ); rc < 0 )
    {
        RecordError( *m_state, rc );
        git_remote_disconnect( m_remote );
        return rc;
    }

    for( size_t i = 0; i < count; ++i )
    {
        const std::string_view name( heads[i]->name );

        // A peeled tag is the same reference seen through its tag.
        if( name.size() > 2 && name.ends_with( "^{}" ) )
            continue;

        char id[GIT_OID_SHA1_HEXSIZE + 1];
        git_oid_tostr( id, sizeof( id ), &heads[i]->oid );
        aRefs[wxString::FromUTF8( name.data(), name.size() )] = wxString::FromUTF8( id );
    }

    const REFSPEC_ARRAY refspecs( aRefspecs );
    int                 rc = git_remote_download( m_remote, refspecs.Get(), &options );

    if( rc < 0 )
    {
        RecordError( *m_state, rc );
        aRefs.clear();
    }

    git_remote_disconnect( m_remote );
    return rc;
}


int REMOTE_TRANSPORT::Push( const std::function<wxString()>& aRefspecProvider )
{
    BeginOperation( *m_state );
    const REQUEST_WATCH        watch( *m_state );
    const git_remote_callbacks callbacks = TransportCallbacks( *m_state );

    if( int rc = connect( true, callbacks ); rc < 0 )
        return rc;

    const git_push_options options = pushOptions( callbacks, *m_state );

    // Asked only now: the provider may depend on what connecting found out.
    const wxString refspec = aRefspecProvider();

    if( refspec.IsEmpty() )
    {
        git_remote_disconnect( m_remote );
        return GIT_EUSER;
    }

    const REFSPEC_ARRAY refspecs( { refspec } );
    int                 rc = git_remote_push( m_remote, refspecs.Get(), &options );

    if( rc < 0 )
        RecordError( *m_state, rc );

    git_remote_disconnect( m_remote );
    return rc;
}


RefPushResult REMOTE_TRANSPORT::PushRefs( const std::vector<GIT_REF_UPDATE>& aUpdates,
                                          std::vector<GIT_REF_RESULT>&       aResults )
{
    BeginOperation( *m_state );
    const REQUEST_WATCH watch( *m_state );
    aResults.clear();

    if( aUpdates.empty() )
        return RefPushResult::Updated;

    const git_remote_callbacks callbacks = TransportCallbacks( *m_state );

    if( connect( true, callbacks ) < 0 )
        return RefPushResult::Failed;

    const git_push_options options = pushOptions( callbacks, *m_state );

    std::vector<wxString> specs;

    for( const GIT_REF_UPDATE& update : aUpdates )
        specs.push_back( ( update.force ? wxS( "+" ) : wxS( "" ) ) + update.source + wxS( ":" )
                         + update.destination );

    const REFSPEC_ARRAY refspecs( specs );

    // The negotiation callback compares the expected ids with what the remote
    // advertised and refuses the whole push before anything is sent.
    m_state->pushUpdates = &aUpdates;
    m_state->pushResults = &aResults;
    const int rc = git_remote_push( m_remote, refspecs.Get(), &options );
    m_state->pushUpdates = nullptr;
    m_state->pushResults = nullptr;

    if( rc < 0 )
        RecordError( *m_state, rc );

    git_remote_disconnect( m_remote );

    if( m_state->remoteMoved )
        return RefPushResult::RemoteMoved;

    if( rc < 0 )
        return RefPushResult::Failed;

    for( const GIT_REF_RESULT& result : aResults )
    {
        if( !result.accepted )
            return RefPushResult::Rejected;
    }

    return RefPushResult::Updated;
}


bool REMOTE_TRANSPORT::PushWasSent() const
{
    return m_state->pushSent;
}


std::optional<wxString> REMOTE_TRANSPORT::ReadRemoteRef( const wxString& aRefName )
{
    BeginOperation( *m_state );
    const REQUEST_WATCH        watch( *m_state );
    const git_remote_callbacks callbacks = TransportCallbacks( *m_state );

    if( connectToRead( callbacks ) < 0 )
        return std::nullopt;

    const git_remote_head** heads = nullptr;
    size_t                  count = 0;
    std::optional<wxString> value;

    if( git_remote_ls( &heads, &count, m_remote ) == 0 )
    {
        const wxScopedCharBuffer wanted = aRefName.utf8_str();
        value = wxString();

        for( size_t i = 0; i < count; ++i )
        {
            if( strcmp( heads[i]->name, wanted.data() ) != 0 )
                continue;

            char id[GIT_OID_SHA1_HEXSIZE + 1];
            git_oid_tostr( id, sizeof( id ), &heads[i]->oid );
            value = wxString::FromUTF8( id );
        }
    }

    git_remote_disconnect( m_remote );
    return value;
}


bool SetServerTimeouts()
{
    if( git_libgit2_opts( GIT_OPT_SET_SERVER_CONNECT_TIMEOUT, 10000 ) < 0 )
        return false;

    return git_libgit2_opts( GIT_OPT_SET_SERVER_TIMEOUT, 120000 ) >= 0;
}

} // namespace VEGIT
