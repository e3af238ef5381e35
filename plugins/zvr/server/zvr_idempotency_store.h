#pragma once
// The journal of requests that carry an idempotency id: a retry replays the
// stored reply, an interrupted attempt goes to the type's recovery function.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "plugins/zvr/server/zvr_types.h"

namespace veapi::zvr
{
class ZvrResponse;
}

class ZVR_IDEMPOTENCY_STORE
{
public:
    struct RECOVERY_HOOKS
    {
        std::function<bool( std::string& state, veapi::zvr::ZvrResponse& response )> snapshot;
        std::function<ZVR_RECOVERY( const std::string& state, veapi::zvr::ZvrResponse& response )>
                recover;
    };

    using RUN = std::function<void( const std::string& state )>;

    explicit ZVR_IDEMPOTENCY_STORE( std::filesystem::path folder );

    // False when the journal folder could not be made.
    bool Usable() const { return m_usable; }

    // Serves one journaled request under its stripe lock; every outcome is in
    // the response's error and payload. A stored result is replayed without a
    // run; the same key with other payload bytes, or a key over 120 bytes, is
    // INVALID_ARGUMENT; an interrupted earlier attempt goes to hooks.recover,
    // or is CONFLICT without one; a journal that cannot be read, locked or
    // written is INTERNAL_ERROR. An exception out of `run` passes through and
    // leaves the intent for a repeat's recovery.
    void Execute( const std::string& key, const std::string& payload,
                  veapi::zvr::ZvrResponse& response, const RUN& run, const RECOVERY_HOOKS& hooks );

private:
    struct RECORD
    {
        uint64_t    time = 0; // seconds since 1970 when the first attempt began
        std::string payload;  // the request message's bytes
        std::string tail;     // intent: the snapshot's state; result: the stored reply
    };
    enum READ
    {
        READ_ABSENT = 0,
        READ_OK = 1,
        READ_UNREADABLE = 2
    };

    void        executeLocked( const std::string& key, const std::string& payload,
                               veapi::zvr::ZvrResponse& response, const RUN& run,
                               const RECOVERY_HOOKS& hooks );
    void        replayResult( const RECORD& result, veapi::zvr::ZvrResponse& response );
    void        recoverInterrupted( const std::string& key, const std::string& payload,
                                    const RECORD& intent, veapi::zvr::ZvrResponse& response,
                                    const RUN& run, const RECOVERY_HOOKS& hooks );
    void        firstAttempt( const std::string& key, const std::string& payload,
                              veapi::zvr::ZvrResponse& response, const RUN& run,
                              const RECOVERY_HOOKS& hooks );
    void        storeResult( const std::string& key, const std::string& payload, uint64_t time,
                             veapi::zvr::ZvrResponse& response );
    void        sweep();
    void        sweepEntry( const std::filesystem::directory_entry& entry,
                            std::filesystem::file_time_type cutoff, uint64_t now );
    bool        sweepDue();
    static READ readRecord( const std::filesystem::path& path, RECORD& record );
    static bool writeRecord( const std::filesystem::path& path, const RECORD& record );
    std::filesystem::path recordPath( const std::string& key, const char* suffix ) const;
    std::filesystem::path stripeLockPath( const std::string& recordName ) const;

    std::filesystem::path                 m_folder;
    bool                                  m_usable = false;
    std::mutex                            m_mutex;
    std::chrono::steady_clock::time_point m_lastSweep;
};

// File names of the journal. They are part of the stored format: records and
// session folders written by an earlier process are found again only by them.
// The 16-digit FNV-1a name of a session's journal folder, from its scope.
std::string ZvrJournalFolderName( const std::string& scope );
// The 32-digit name of a request's records, from its journal key.
std::string ZvrJournalRecordName( const std::string& key );
// The stripe (0 to 63) whose lock serialises a key's records.
int ZvrJournalStripe( const std::string& key );
