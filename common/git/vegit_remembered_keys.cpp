/*
 * Maps each remote to an SSH key, in memory and, once a path is set, in a JSON file that is read
 * on first use. A new key enters both the map and a pending list; the file is then read again, the
 * pending keys are laid over it and the result is written back. Pending keys are dropped after a
 * successful write, so a failed one is made good by a later call.
 */
#include "common/git/vegit_remembered_keys.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <wx/filename.h>
#include <wx/log.h>

#include "common/git/vegit_files.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_ssh_keys.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_utf8.h"

namespace
{

using KEY_MAP = std::map<wxString, wxString>;

struct KEY_STORE
{
    // Guards the fields below. ensureStoreLoaded takes no lock itself, so its caller must already
    // hold this one.
    std::mutex mutex;
    wxString   path;
    bool       loaded = false;
    KEY_MAP    remembered;
    KEY_MAP    pending;
};


KEY_STORE& store()
{
    static KEY_STORE instance;
    return instance;
}


// The store is keyed by the remote's address; a password written into that
// address must not end up in memory dumps of the map or in the file.
wxString storeKey( const wxString& aRemote )
{
    const VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( aRemote );

    if( parsed.kind != VEGIT::GIT_CONN_LOCAL )
        return parsed.url;

    return VEGIT::StripEmbeddedUserinfo( aRemote );
}


KEY_MAP readKeyStore( const wxString& aPath )
{
    KEY_MAP     keys;
    std::string bytes;

    if( aPath.IsEmpty() || !VEGIT::ReadFileBytes( aPath, bytes ) )
        return keys;

    // With exceptions turned off, malformed text yields a discarded value, which is no object and
    // so leaves the map empty.
    const nlohmann::json document = nlohmann::json::parse( bytes, nullptr, false, false );

    if( !document.is_object() )
        return keys;

    for( const auto& [name, value] : document.items() )
    {
        if( value.is_string() )
            keys[storeKey( wxString::FromUTF8( name ) )] =
                    wxString::FromUTF8( value.get<std::string>() );
    }

    return keys;
}


bool writeKeyStore( const wxString& aPath, const KEY_MAP& aKeys )
{
    nlohmann::json document = nlohmann::json::object();

    for( const auto& [remote, key] : aKeys )
        document[VEGIT::ToUtf8( storeKey( remote ) )] = VEGIT::ToUtf8( key );

    if( !VEGIT::EnsureFolder( wxFileName( aPath ).GetPath() ) )
        return false;

    // The replace handler puts a substitute character for invalid UTF-8, where dump would
    // otherwise throw.
    const std::string text =
            document.dump( 2, ' ', false, nlohmann::json::error_handler_t::replace );
    return VEGIT::ReplaceFileContent( aPath, text );
}


void ensureStoreLoaded( KEY_STORE& aStore )
{
    if( aStore.loaded )
        return;

    // Set before the read, so a missing or unreadable file is not tried again at each lookup.
    aStore.loaded = true;
    aStore.remembered = readKeyStore( aStore.path );
}

} // namespace


namespace VEGIT
{

void SetRememberedSSHKeyStore( const wxString& aPath )
{
    KEY_STORE&                  keys = store();
    std::lock_guard<std::mutex> lock( keys.mutex );

    keys.path = aPath;
    keys.loaded = false;
    keys.remembered.clear();
    keys.pending.clear();
}


wxString RememberedSSHKey( const wxString& aRemote )
{
    KEY_STORE&                  keys = store();
    std::lock_guard<std::mutex> lock( keys.mutex );

    ensureStoreLoaded( keys );

    auto it = keys.remembered.find( storeKey( aRemote ) );
    return it == keys.remembered.end() ? wxString() : it->second;
}


void RememberSSHKey( const wxString& aRemote, const wxString& aKey )
{
    if( aRemote.IsEmpty() || aKey.IsEmpty() )
        return;

    const wxString              remote = storeKey( aRemote );
    KEY_STORE&                  keys = store();
    std::lock_guard<std::mutex> lock( keys.mutex );

    ensureStoreLoaded( keys );

    auto known = keys.remembered.find( remote );

    // A key already known still goes on to the write while anything is pending, which is how an
    // earlier failed save gets its next try.
    if( known != keys.remembered.end() && IsSameSSHKey( known->second, aKey )
        && keys.pending.empty() )
    {
        return;
    }

    keys.remembered[remote] = aKey;
    keys.pending[remote] = aKey;

    if( keys.path.IsEmpty() )
        return;

    // Entries other processes wrote since this one read the file survive.
    KEY_MAP merged = readKeyStore( keys.path );

    // Keys set by this process win over the file's for the same remote.
    for( const auto& [pendingRemote, key] : keys.pending )
        merged[pendingRemote] = key;

    if( !writeKeyStore( keys.path, merged ) )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Could not save remembered SSH keys to %s", keys.path );
        return;
    }

    keys.remembered = std::move( merged );
    keys.pending.clear();
}

} // namespace VEGIT
