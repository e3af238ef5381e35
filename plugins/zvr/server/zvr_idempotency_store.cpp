/*
 * Runs a request's handler between two disk records, an intent written before it and a result
 * written after it, so that a repeat with the same key can be answered from what they hold.
 * Execute locks the key's stripe, then executeLocked reads both records and picks a replay, a
 * recovery or a first attempt. The last two end in storeResult, which keeps a success and forgets
 * a failure. A sweep at start-up, and later at most about once an hour as requests arrive, deletes
 * what is older than seven days. The order snapshot, intent, run, result is what makes an
 * interruption recognisable.
 */
#include "plugins/zvr/server/zvr_idempotency_store.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "common/ostrel_fnv1a.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "veapi/zvr.pb.h"

namespace fs = std::filesystem;

namespace
{

constexpr size_t   MAX_KEY_BYTES = 120;
constexpr uint64_t EXPIRY_SECONDS = 604800; // 7 days
constexpr auto     SWEEP_INTERVAL = std::chrono::seconds( 3600 );
// A power of two, as stripeOf masks with STRIPES - 1. Processes sharing a folder must agree on it,
// or they would lock different files for the same key.
constexpr int      STRIPES = 64;

constexpr char   MAGIC[] = "ZVRJ1";
constexpr size_t MAGIC_BYTES = 5;
// Five magic bytes, eight of time and eight of payload length: 21 bytes before the payload starts.
constexpr size_t HEADER_BYTES = MAGIC_BYTES + 8 + 8;

// Both start values are part of the stored format: records written by an
// earlier process are found again only with these exact values.
constexpr uint64_t FIRST_HALF_START = 0x14650fb0739d0383ULL;
constexpr uint64_t SECOND_HALF_START = 0x6c62272e07bb0142ULL;

std::string hex16( uint64_t value )
{
    // Sixteen digits and the terminating zero. The padding keeps names at a fixed width: 255 gives
    // "00000000000000ff".
    char text[17];
    std::snprintf( text, sizeof text, "%016llx", static_cast<unsigned long long>( value ) );
    return text;
}


int stripeOf( const std::string& recordName )
{
    // Sixteen hex digits just fit the 64 bits stoull returns, and the mask keeps the low six: a
    // first half ending in 41 (hex, 65) gives stripe 1. The name must start with hex digits, as
    // stoull throws otherwise; sweepEntry checks that with isRecordName first.
    return static_cast<int>( std::stoull( recordName.substr( 0, 16 ), nullptr, 16 )
                             & ( STRIPES - 1 ) );
}

bool isRecordName( const std::string& name )
{
    return name.size() == 32 && name.find_first_not_of( "0123456789abcdef" ) == std::string::npos;
}

uint64_t nowSeconds()
{
    // Wall-clock time, because the value is stored and compared after a restart and by other
    // processes. The sweep interval is measured on the steady clock instead, since it matters only
    // within this process.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>( since ).count() );
}

bool expired( uint64_t time, uint64_t now )
{
    // The first test keeps the unsigned subtraction from wrapping when the clock reads less than
    // seven days. With now at 1000000 the limit is 395200: a record of 395199 has expired, one of
    // 395200 has not.
    return now >= EXPIRY_SECONDS && time < now - EXPIRY_SECONDS;
}

void putLittleEndian( std::string& out, uint64_t value )
{
    // Lowest byte first whatever the machine's own order, so 258 is stored as 02 01 and six zero
    // bytes.
    for( int i = 0; i < 8; ++i )
        out.push_back( static_cast<char>( ( value >> ( 8 * i ) ) & 0xff ) );
}

uint64_t getLittleEndian( const std::string& in, size_t offset )
{
    uint64_t value = 0;
    // Starts at the highest byte and shifts it up, undoing putLittleEndian. The cast stops a byte
    // above 127 from being sign-extended over the others. The caller must have made sure that
    // eight bytes follow the offset.
    for( int i = 7; i >= 0; --i )
        value = ( value << 8 ) | static_cast<unsigned char>( in[offset + i] );
    return value;
}

// The journal holds whole request payloads: its folders are the owner's alone.
void createPrivateFolders( const fs::path& folder )
{
    std::error_code ec;
    if( folder.empty() || fs::exists( fs::symlink_status( folder, ec ) ) )
        return;
    // Parents come first, as mkdir makes one level only. Folders that exist keep their mode, and a
    // failed mkdir shows up later, when the constructor tests for a directory.
    createPrivateFolders( folder.parent_path() );
    ::mkdir( folder.c_str(), 0700 );
}

// The text from the name's last point; a leading point counts too.
std::string extensionOf( const std::string& name )
{
    const size_t dot = name.rfind( '.' );
    return dot == std::string::npos ? std::string() : name.substr( dot );
}

void removeQuietly( const fs::path& path )
{
    // The error code overload keeps a failed removal from throwing into a request or a sweep.
    std::error_code ec;
    fs::remove( path, ec );
}

bool succeeded( const veapi::zvr::ZvrResponse& response )
{
    // With no error set, protobuf hands out the default message here, so it is the default code
    // that gets compared.
    return response.error().code() == veapi::workspace::OK;
}

void clearOutcome( veapi::zvr::ZvrResponse& response )
{
    // Only the two fields that make up an outcome are emptied; whatever else the caller put in the
    // response stays.
    response.clear_error();
    response.clear_payload();
}

} // namespace

ZVR_IDEMPOTENCY_STORE::ZVR_IDEMPOTENCY_STORE( fs::path folder ) :
        m_folder( std::move( folder ) )
{
    createPrivateFolders( m_folder );
    std::error_code ec;
    m_usable = fs::is_directory( m_folder, ec );
    // Set before the first sweep, so that the next one falls due an hour after start-up.
    m_lastSweep = std::chrono::steady_clock::now();
    if( m_usable )
        sweep();
}

void ZVR_IDEMPOTENCY_STORE::Execute( const std::string& key, const std::string& payload,
                                     veapi::zvr::ZvrResponse& response, const RUN& run,
                                     const RECOVERY_HOOKS& hooks )
{
    // Counted in bytes, not characters: 120 pass and 121 are refused before any lock or record is
    // touched.
    if( key.size() > MAX_KEY_BYTES )
    {
        ZvrFail( response, veapi::workspace::INVALID_ARGUMENT, "idempotency_id is too long" );
        return;
    }
    // Done before this request takes its own stripe, because sweepEntry tries stripe locks itself.
    if( sweepDue() )
        sweep();

    // Held for the whole handler run: a repeat of a running request waits here,
    // in this process or another, and then sees how the first attempt ended.
    ZVR_FILE_LOCK stripe( stripeLockPath( ZvrJournalRecordName( key ) ), true );
    if( !stripe.Locked() )
    {
        ZvrFail( response, veapi::workspace::INTERNAL_ERROR, "Cannot lock the idempotency store" );
        return;
    }
    executeLocked( key, payload, response, run, hooks );
}

bool ZVR_IDEMPOTENCY_STORE::sweepDue()
{
    std::lock_guard<std::mutex> lock( m_mutex );
    const auto                  now = std::chrono::steady_clock::now();
    if( now - m_lastSweep <= SWEEP_INTERVAL )
        return false;
    // Moved on under the mutex before the sweep begins, so of several threads arriving together
    // only one gets true and the others go on with their requests.
    m_lastSweep = now;
    return true;
}

void ZVR_IDEMPOTENCY_STORE::executeLocked( const std::string& key, const std::string& payload,
                                           veapi::zvr::ZvrResponse& response, const RUN& run,
                                           const RECOVERY_HOOKS& hooks )
{
    const fs::path intentPath = recordPath( key, ".intent" );
    const fs::path resultPath = recordPath( key, ".result" );

    // Both records are read before anything is decided. A success leaves the two side by side,
    // while an intent alone means the earlier attempt did not get as far as a stored result.
    RECORD intent, result;
    READ   intentRead = readRecord( intentPath, intent );
    READ   resultRead = readRecord( resultPath, result );
    // An unreadable record is not taken for a missing one: that would run the handler again
    // although the earlier attempt may have taken effect.
    if( intentRead == READ_UNREADABLE || resultRead == READ_UNREADABLE )
    {
        ZvrFail( response, veapi::workspace::INTERNAL_ERROR,
                 "the idempotency record is unreadable" );
        return;
    }

    // The result carries the intent's time, so the two of one attempt expire together. From here
    // on an expired key counts as new, even with a different payload.
    const uint64_t now = nowSeconds();
    if( ( intentRead == READ_OK && expired( intent.time, now ) )
        || ( resultRead == READ_OK && expired( result.time, now ) ) )
    {
        removeQuietly( resultPath );
        removeQuietly( intentPath );
        intentRead = resultRead = READ_ABSENT;
    }

    if( resultRead == READ_OK || intentRead == READ_OK )
    {
        const std::string& stored = resultRead == READ_OK ? result.payload : intent.payload;
        // Compared byte for byte, so the same message serialised in another way counts as a
        // different request. This comes before the replay, or a reused key would receive the reply
        // to some other request.
        if( stored != payload )
        {
            ZvrFail( response, veapi::workspace::INVALID_ARGUMENT,
                     "idempotency_id was already used for a different request" );
            return;
        }
    }

    // The result is asked first because its intent normally still exists; the other order would
    // send finished requests to recovery.
    if( resultRead == READ_OK )
        replayResult( result, response );
    else if( intentRead == READ_OK )
        recoverInterrupted( key, payload, intent, response, run, hooks );
    else
        firstAttempt( key, payload, response, run, hooks );
}

void ZVR_IDEMPOTENCY_STORE::replayResult( const RECORD& result, veapi::zvr::ZvrResponse& response )
{
    veapi::zvr::ZvrResponse stored;
    if( !stored.ParseFromString( result.tail ) )
    {
        ZvrFail( response, veapi::workspace::INTERNAL_ERROR,
                 "the idempotency record is unreadable" );
        return;
    }
    // Error and payload are replaced and the rest of the response is left as it is, so fields set
    // for the current request survive a replay.
    clearOutcome( response );
    if( stored.has_error() )
        *response.mutable_error() = stored.error();
    if( stored.has_payload() )
        *response.mutable_payload() = stored.payload();
}

void ZVR_IDEMPOTENCY_STORE::recoverInterrupted( const std::string& key, const std::string& payload,
                                                const RECORD&            intent,
                                                veapi::zvr::ZvrResponse& response, const RUN& run,
                                                const RECOVERY_HOOKS& hooks )
{
    // Without a recovery function nothing can tell whether the change was made, so the handler is
    // not run. The intent stays, and repeats get the same answer until it expires.
    if( !hooks.recover )
    {
        ZvrFail( response, veapi::workspace::CONFLICT, "interrupted request needs reconciliation" );
        return;
    }

    const ZVR_RECOVERY outcome = hooks.recover( intent.tail, response );
    // An error the hook itself put in the response is kept; only a response that still reads as a
    // success is turned into a failure.
    if( outcome == ZVR_RECOVERY_UNDECIDED )
    {
        // The intent stays, so every repeat asks again until the records expire.
        if( succeeded( response ) )
            ZvrFail( response, veapi::workspace::INTERNAL_ERROR,
                     "cannot tell whether an earlier attempt took effect" );
        return;
    }
    if( outcome != ZVR_RECOVERY_APPLIED )
    {
        // The hook may have filled the response while it looked, so that is dropped before the new
        // run. The handler gets the state saved by the first attempt, not a fresh snapshot.
        clearOutcome( response );
        run( intent.tail );
    }
    // Keeps the first attempt's time, so a recovery does not lengthen the key's life: an intent of
    // 1000 recovered at 5000 gives a result dated 1000. When the hook found the change applied,
    // its own response is what gets stored.
    storeResult( key, payload, intent.time, response );
}

void ZVR_IDEMPOTENCY_STORE::firstAttempt( const std::string& key, const std::string& payload,
                                          veapi::zvr::ZvrResponse& response, const RUN& run,
                                          const RECOVERY_HOOKS& hooks )
{
    RECORD intent;
    intent.time = nowSeconds();
    intent.payload = payload;

    // The snapshot must precede the run, since recovery later receives this state to judge what
    // happened. If it fails, nothing has been written and a repeat is again a first attempt.
    if( hooks.snapshot && !hooks.snapshot( intent.tail, response ) )
    {
        if( succeeded( response ) )
            ZvrFail( response, veapi::workspace::INTERNAL_ERROR,
                     "cannot read the state the request would change" );
        return;
    }
    // The handler may start only once the intent is on disk; otherwise a crash during the run
    // would leave no trace, and a repeat would apply the change twice.
    if( !writeRecord( recordPath( key, ".intent" ), intent ) )
    {
        ZvrFail( response, veapi::workspace::INTERNAL_ERROR,
                 "cannot record the request before applying it" );
        return;
    }

    clearOutcome( response );
    run( intent.tail );
    storeResult( key, payload, intent.time, response );
}

void ZVR_IDEMPOTENCY_STORE::storeResult( const std::string& key, const std::string& payload,
                                         uint64_t time, veapi::zvr::ZvrResponse& response )
{
    if( succeeded( response ) )
    {
        // Holds just the two fields replayResult copies back.
        veapi::zvr::ZvrResponse outcome;
        if( response.has_error() )
            *outcome.mutable_error() = response.error();
        if( response.has_payload() )
            *outcome.mutable_payload() = response.payload();

        RECORD result{ time, payload, {} };
        // The intent stays beside the result: if the result cannot be written,
        // a repeat still finds the intent and asks the recovery.
        if( !outcome.SerializeToString( &result.tail )
            || !writeRecord( recordPath( key, ".result" ), result ) )
            ZvrFail( response, veapi::workspace::INTERNAL_ERROR,
                     "the change was applied but could not be recorded; retry to confirm it" );
        return;
    }

    // A failed attempt is forgotten, so a repeat starts afresh.
    std::error_code ec;
    // A file that is already gone is no error for remove. If the removal does fail, the handler's
    // own error is replaced, because the intent left behind would send a repeat to recovery
    // instead of a fresh run.
    fs::remove( recordPath( key, ".intent" ), ec );
    if( ec )
        ZvrFail( response, veapi::workspace::INTERNAL_ERROR,
                 "cannot clear the failed request from the idempotency store" );
}

ZVR_IDEMPOTENCY_STORE::READ ZVR_IDEMPOTENCY_STORE::readRecord( const fs::path& path,
                                                               RECORD&         record )
{
    std::error_code ec;
    // Only a definite "not found" counts as absent. A status that fails for another reason, such
    // as a denied folder, goes on to the read.
    if( fs::status( path, ec ).type() == fs::file_type::not_found )
        return READ_ABSENT;

    const std::optional<std::string> bytes = ZvrReadFile( path );
    if( !bytes || bytes->size() < HEADER_BYTES || bytes->compare( 0, MAGIC_BYTES, MAGIC ) != 0 )
        return READ_UNREADABLE;

    const uint64_t length = getLittleEndian( *bytes, MAGIC_BYTES + 8 );
    // Subtracting from the size, known to be at least 21, cannot wrap, whereas adding 21 to a huge
    // stored length could. In a 30-byte file a length of 4 makes bytes 21 to 24 the payload and
    // the last 5 the tail; a length of 10 is refused.
    if( length > bytes->size() - HEADER_BYTES )
        return READ_UNREADABLE;

    record.time = getLittleEndian( *bytes, MAGIC_BYTES );
    record.payload = bytes->substr( HEADER_BYTES, length );
    record.tail = bytes->substr( HEADER_BYTES + length );
    return READ_OK;
}

bool ZVR_IDEMPOTENCY_STORE::writeRecord( const fs::path& path, const RECORD& record )
{
    // The explicit length leaves out the array's terminating zero. The order of the fields must
    // match the offsets in readRecord; the tail needs no length, as it runs to the end of the
    // file.
    std::string bytes( MAGIC, MAGIC_BYTES );
    bytes.reserve( HEADER_BYTES + record.payload.size() + record.tail.size() );
    putLittleEndian( bytes, record.time );
    putLittleEndian( bytes, record.payload.size() );
    bytes += record.payload;
    bytes += record.tail;
    // Records hold whole request payloads: readable by the owner only.
    return !ZvrWriteFileAtomic( path, bytes, 0600 );
}

fs::path ZVR_IDEMPOTENCY_STORE::recordPath( const std::string& key, const char* suffix ) const
{
    return m_folder / ( ZvrJournalRecordName( key ) + suffix );
}

fs::path ZVR_IDEMPOTENCY_STORE::stripeLockPath( const std::string& name ) const
{
    return m_folder / ( "stripe-" + std::to_string( stripeOf( name ) ) + ".lock" );
}

void ZVR_IDEMPOTENCY_STORE::sweep()
{
    // File times have a clock of their own, whose epoch may differ from the system clock's, so the
    // age limit is worked out once for each.
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds( EXPIRY_SECONDS );
    const uint64_t now = nowSeconds();

    std::error_code        ec;
    fs::directory_iterator it( m_folder, ec );
    for( ; !ec && it != fs::directory_iterator(); it.increment( ec ) )
        sweepEntry( *it, cutoff, now );
}

void ZVR_IDEMPOTENCY_STORE::sweepEntry( const fs::directory_entry& entry, fs::file_time_type cutoff,
                                        uint64_t now )
{
    const std::string name = entry.path().filename().string();
    const std::string extension = extensionOf( name );
    std::error_code   ec;
    // Deleting a lock file while it is held would let a newcomer create and lock a second one
    // under the same name. Links are not followed, so they are skipped like folders.
    if( extension == ".lock" || !fs::is_regular_file( entry.symlink_status( ec ) ) )
        return;

    const std::string stem = name.substr( 0, name.size() - extension.size() );
    if( ( extension == ".intent" || extension == ".result" ) && isRecordName( stem ) )
    {
        // Only tried, never waited for: a running request of this stripe keeps
        // its records, and the sweep never holds up a request.
        ZVR_FILE_LOCK stripe( stripeLockPath( stem ), false );
        if( !stripe.Locked() )
            return;
        // Read only once the lock is held, so the time judged is not that of a record a request is
        // just replacing.
        RECORD record;
        switch( readRecord( entry.path(), record ) )
        {
            case READ_OK:
                if( expired( record.time, now ) )
                    removeQuietly( entry.path() );
                break;
            case READ_UNREADABLE:
            {
                // No stored time can be relied on here, so the file's own age decides. Until then
                // repeats of the key keep failing as unreadable.
                const auto written = fs::last_write_time( entry.path(), ec );
                if( !ec && written < cutoff )
                    removeQuietly( entry.path() );
                break;
            }
            case READ_ABSENT:
                break;
        }
        return;
    }

    // Other names, and temporary files of writes that were cut off.
    const auto written = fs::last_write_time( entry.path(), ec );
    if( !ec && written < cutoff )
        removeQuietly( entry.path() );
}

std::string ZvrJournalFolderName( const std::string& scope )
{
    return hex16( OstrelFnv1a64( scope, FIRST_HALF_START ) );
}

std::string ZvrJournalRecordName( const std::string& key )
{
    // The first half also selects the stripe, so swapping the halves would change both the file
    // names and the locks. Intent and result share this name and therefore one lock.
    return hex16( OstrelFnv1a64( key, FIRST_HALF_START ) )
           + hex16( OstrelFnv1a64( key, SECOND_HALF_START ) );
}

int ZvrJournalStripe( const std::string& key )
{
    // Goes through the record name, as Execute does, so it gives the stripe that is really locked.
    return stripeOf( ZvrJournalRecordName( key ) );
}
