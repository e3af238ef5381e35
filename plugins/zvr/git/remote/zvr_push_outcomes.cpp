#include "plugins/zvr/git/remote/zvr_push_outcomes.h"

#include <ctime>
#include <exception>
#include <optional>

#include <git2/errors.h>

#include "common/git/vegit_repo_lock.h"
#include "plugins/zvr/server/zvr_file_utils.h"

namespace fs = std::filesystem;
using veapi::workspace::PermissionState;

namespace
{

constexpr const char* DENIED = "denied";
constexpr const char* ALLOWED = "allowed";

} // namespace


ZVR_PUSH_OUTCOMES::ZVR_PUSH_OUTCOMES( fs::path aPath, std::chrono::milliseconds aLockWait ) :
        m_path( std::move( aPath ) ),
        m_lockWait( aLockWait )
{
}


std::string ZVR_PUSH_OUTCOMES::keyOf( const std::string& aSourceUrl, const std::string& aUserId )
{
    return aSourceUrl + "\n" + aUserId;
}


nlohmann::json ZVR_PUSH_OUTCOMES::readStore() const
{
    const std::optional<std::string> bytes = ZvrReadFile( m_path );

    if( !bytes )
        return nlohmann::json::object();

    nlohmann::json document = nlohmann::json::parse( *bytes, nullptr, false );

    if( !document.is_object() )
        return nlohmann::json::object();

    return document;
}


void ZVR_PUSH_OUTCOMES::Record( const std::string& aSourceUrl, const std::string& aUserId,
                                uint64_t aGeneration, PermissionState aState )
{
    const std::string key = keyOf( aSourceUrl, aUserId );

    {
        std::lock_guard lock( m_mutex );
        m_cache[key] = ENTRY{ aGeneration, aState };
    }

    if( m_path.empty() )
        return;

    // The push that told us this has already answered its caller; a file
    // that cannot be updated must not turn that answer into a failure.
    try
    {
        std::error_code ignored;
        fs::create_directories( m_path.parent_path(), ignored );

        // Another writer holds the lock only for a read and a replace; one
        // that holds it much longer is stuck, and the update is dropped
        // rather than keeping the pushing request waiting for it.
        const fs::path               lockPath = fs::path( m_path ).concat( ".lock" );
        std::optional<ZVR_FILE_LOCK> fileLock;
        VEGIT::WithLockRetry( static_cast<int>( m_lockWait.count() ), [&] {
            fileLock.emplace( lockPath, false );
            return fileLock->Busy() ? GIT_ELOCKED : 0;
        } );

        if( fileLock && fileLock->Locked() )
            writeEntry( key, aState );
    }
    catch( const std::exception& )
    {
    }
}


void ZVR_PUSH_OUTCOMES::writeEntry( const std::string& aKey, PermissionState aState ) const
{
    nlohmann::json document = readStore();
    nlohmann::json entry = nlohmann::json::object();
    entry["at"] = static_cast<int64_t>( std::time( nullptr ) );
    entry["state"] = aState == veapi::workspace::PERMISSION_STATE_DENIED ? DENIED : ALLOWED;
    document[aKey] = std::move( entry );

    // Compact, members in byte order of their keys, UTF-8 kept as it is; a
    // text that is not UTF-8 throws here, before anything is written.
    (void)ZvrWriteFileAtomic( m_path, document.dump( -1, ' ', false ), 0600 );
}


ZVR_PUSH_OUTCOMES::OUTCOME ZVR_PUSH_OUTCOMES::Lookup( const std::string& aSourceUrl,
                                                      const std::string& aUserId,
                                                      uint64_t           aGeneration ) const
{
    const std::string key = keyOf( aSourceUrl, aUserId );

    {
        std::lock_guard lock( m_mutex );
        const auto      found = m_cache.find( key );

        if( found != m_cache.end() && found->second.generation == aGeneration )
            return OUTCOME{ found->second.state, false };
    }

    if( m_path.empty() )
        return OUTCOME{};

    // The file is shared with other processes and other editors; a member
    // of any other shape than ours says nothing, rather than failing the
    // request for as long as it stays there.
    const nlohmann::json document = readStore();
    const auto           member = document.find( key );
    OUTCOME              outcome;

    if( member != document.end() && member->is_object() )
    {
        const auto state = member->find( "state" );
        outcome.refusedBefore = state != member->end() && state->is_string()
                                && state->get_ref<const std::string&>() == DENIED;
    }

    return outcome;
}


fs::path ZvrPushOutcomesPath( const fs::path& aDataFolder )
{
    if( !aDataFolder.is_absolute() )
        return {};

    return aDataFolder / "push-outcomes.json";
}
