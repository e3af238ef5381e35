#pragma once
// What the servers of team libraries said to this user's pushes: allowed or
// denied. Outcomes live in memory for the credentials they were met with,
// and in a JSON file of the data folder, so that a refusal is still known
// after the backend starts again. Writers of the file, in this process or
// another, take turns through its lock file; readers do not wait for it,
// since the file is only ever replaced whole.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "veapi/workspace.pb.h"

class ZVR_PUSH_OUTCOMES
{
public:
    struct ENTRY
    {
        uint64_t                          generation = 0;
        veapi::workspace::PermissionState state = veapi::workspace::PERMISSION_STATE_UNSPECIFIED;
    };

    struct OUTCOME
    {
        // Unspecified when nothing is known for the current credentials.
        veapi::workspace::PermissionState state = veapi::workspace::PERMISSION_STATE_UNSPECIFIED;

        // The file says the last recorded push was denied.
        bool refusedBefore = false;
    };

    // How long Record waits for another writer of the file by default.
    static constexpr std::chrono::milliseconds LOCK_WAIT{ 2000 };

    // An empty path keeps outcomes in memory only. Reads nothing.
    explicit ZVR_PUSH_OUTCOMES( std::filesystem::path     aPath,
                                std::chrono::milliseconds aLockWait = LOCK_WAIT );
    ZVR_PUSH_OUTCOMES( const ZVR_PUSH_OUTCOMES& ) = delete;
    ZVR_PUSH_OUTCOMES& operator=( const ZVR_PUSH_OUTCOMES& ) = delete;

    // Remembers the outcome for the source and user under that credentials
    // generation, then writes it into the file under the lock file. The file
    // update is dropped without a word when the folder, the lock (still held
    // by another writer after the lock wait) or the write fails, or the JSON
    // cannot be made (a text that is not UTF-8); the memory keeps it anyway.
    void Record( const std::string& aSourceUrl, const std::string& aUserId, uint64_t aGeneration,
                 veapi::workspace::PermissionState aState );

    // The state remembered for the source and user under this generation;
    // else unspecified, with refusedBefore set when the file's member for
    // them is an object whose "state" is the text "denied". Anything else in
    // the file (no member, another type, another "state") tells nothing.
    OUTCOME Lookup( const std::string& aSourceUrl, const std::string& aUserId,
                    uint64_t aGeneration ) const;

    // The source URL, a line feed and the user id.
    static std::string keyOf( const std::string& aSourceUrl, const std::string& aUserId );

    // The file's object; an empty object when the file is missing, cannot be
    // read, does not parse or holds something other than an object.
    nlohmann::json readStore() const;

private:
    // Read, change and replace the file; runs with the lock file held.
    void writeEntry( const std::string& aKey, veapi::workspace::PermissionState aState ) const;

    const std::filesystem::path     m_path;
    const std::chrono::milliseconds m_lockWait;
    mutable std::mutex              m_mutex;
    std::map<std::string, ENTRY>    m_cache;
};


// "push-outcomes.json" in the backend's data folder; empty when that folder
// is not an absolute path.
std::filesystem::path ZvrPushOutcomesPath( const std::filesystem::path& aDataFolder );
