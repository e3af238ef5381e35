// The cost of the idempotency journal on a request through the real server,
// and of the atomic file writer that stores its records, beside the plain
// durable replacement of a file with the same bytes.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "bench/support/bench_pair.h"
#include "bench/support/bench_ratio.h"
#include "journal_test.pb.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "tools/zvr-client/zvr_client.h"

namespace
{

namespace fs = std::filesystem;
using ostrel::test::JournaledTestReply;
using ostrel::test::JournaledTestRequest;

// A folder of this run, removed afterwards.
class SCRATCH_FOLDER
{
public:
    // The process id keeps simultaneous runs apart, and the name keeps folders within one run
    // apart: process 812 with "writer" gets ostrel-bench-812-writer. A folder that can't be
    // created ends in an exception.
    explicit SCRATCH_FOLDER( const char* name ) :
            m_path( fs::temp_directory_path()
                    / ( "ostrel-bench-" + std::to_string( getpid() ) + "-" + name ) )
    {
        fs::create_directories( m_path );
    }
    ~SCRATCH_FOLDER()
    {
        std::error_code ec;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program.
        fs::remove_all( m_path, ec );
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// A bound session serving a journaled request type whose handler does nothing.
class NO_OP_SERVER
{
public:
    // Configures the server fully before it listens, then connects the client and sends the Hello.
    // m_ready becomes true only if listening, connecting and the Hello all succeed, so callers
    // check Ready() instead of catching errors.
    explicit NO_OP_SERVER( const char* name ) :
            m_folder( name )
    {
        m_server.setIdempotencyRoot( m_folder.Path() / "idempotency" );
        ZVR_BACKEND_DESCRIPTOR descriptor;
        // One constant scope for every session, so whether two requests share an id depends on the
        // id alone.
        descriptor.idempotencyScope = []( const veapi::zvr::Hello& ) {
            return std::string( "bench" );
        };
        m_server.SetDescriptor( descriptor );
        m_server.registerBuiltins();
        m_server.RegisterHandler<JournaledTestRequest, JournaledTestReply>(
                []( const JournaledTestRequest&, JournaledTestReply& ) { return ZvrOk(); } );
        const std::string address = "ipc://" + ( m_folder.Path() / "ctl.ipc" ).string();
        m_ready = m_server.listen( address, 4 ) && m_client.Connect( address );

        veapi::zvr::Hello hello;
        hello.mutable_protocol_version()->set_major( 1 );
        hello.mutable_workspace()->set_workspace_id( "bench" );
        auto bound = m_client.Call( hello, "hello" );
        m_ready = m_ready && bound && bound->error().code() == veapi::workspace::OK;
    }
    // Closes the server while the client and the folder with its socket and journal still exist;
    // the folder, declared first, goes last.
    ~NO_OP_SERVER() { m_server.close(); }

    bool Ready() const { return m_ready; }
    // True only for a reply that arrived and carries OK; the missing reply is tested first because
    // its error can't be read.
    bool Call( const JournaledTestRequest& request )
    {
        auto reply = m_client.Call( request, "bench" );
        return reply && reply->error().code() == veapi::workspace::OK;
    }

private:
    SCRATCH_FOLDER     m_folder;
    ZVR_BACKEND_SERVER m_server;
    ZVR_CLIENT         m_client;
    bool               m_ready = false;
};

// Selects which path through the journal a run takes: none, a first attempt each time, or repeats
// of one id.
enum ID_USE
{
    NO_ID,
    NEW_ID_EACH_TIME,
    SAME_ID
};

// The library may call a benchmark several times with growing iteration counts. Each call gets its
// own server and an empty folder, so ids can start again at op-1 without meeting records of an
// earlier call. Building and closing the server lie outside the timed loop.
void runNoOp( benchmark::State& state, ID_USE ids )
{
    NO_OP_SERVER server( "journal" );
    if( !server.Ready() )
    {
        state.SkipWithError( "cannot serve" );
        return;
    }
    JournaledTestRequest request;
    request.set_text( "no-op" );
    // Set once for the whole run: the first request is a first attempt and the following ones
    // repeat it.
    if( ids == SAME_ID )
        request.set_idempotency_id( "op-same" );
    uint64_t next = 0;
    for( auto _ : state )
    {
        // The counter is raised before use, giving op-1, op-2 and so on, so no id repeats within a
        // run.
        if( ids == NEW_ID_EACH_TIME )
            request.set_idempotency_id( "op-" + std::to_string( ++next ) );
        if( !server.Call( request ) )
        {
            state.SkipWithError( "request failed" );
            break;
        }
    }
}

void BM_NoOpWithoutId( benchmark::State& state )
{
    runNoOp( state, NO_ID );
}
void BM_NoOpJournaled( benchmark::State& state )
{
    runNoOp( state, NEW_ID_EACH_TIME );
}
void BM_NoOpReplayed( benchmark::State& state )
{
    runNoOp( state, SAME_ID );
}

// The least a durable replacement of a file takes: the same bytes written to
// a temporary file, flushed, moved over the target and the folder flushed.
bool replaceDurably( const fs::path& aTarget, const std::string& aBytes )
{
    // The temporary file stands beside the target because rename can replace a file in one step
    // only within a file system.
    const fs::path temporary = aTarget.string() + ".tmp";
    const int      fd = ::open( temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666 );

    if( fd < 0 )
        return false;

    bool fine = true;

    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of zero or less ends it and makes the function return false.
    for( size_t done = 0; fine && done < aBytes.size(); )
    {
        const ssize_t n = ::write( fd, aBytes.data() + done, aBytes.size() - done );
        fine = n > 0;
        done += fine ? size_t( n ) : 0;
    }

    // The call stands before "&& fine" so that it runs even after a failed write; the same order
    // on the next line makes sure the descriptor is closed.
    fine = ::fsync( fd ) == 0 && fine;
    fine = ::close( fd ) == 0 && fine;
    // Here the order is reversed: the target is replaced only once the bytes are completely
    // written and flushed.
    fine = fine && ::rename( temporary.c_str(), aTarget.c_str() ) == 0;

    // Flushing the file doesn't cover its directory entry, so the folder is flushed too; otherwise
    // the rename could be lost in a power failure.
    const int folder = ::open( aTarget.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC );

    if( folder < 0 )
        return false;

    fine = ::fsync( folder ) == 0 && fine;
    ::close( folder );
    return fine;
}


// The atomic writer alternated with the plain durable replacement of the
// same bytes, so that the ratio holds on a busy machine and disk where the
// throughput does not.
void BM_AtomicWrite( benchmark::State& state )
{
    SCRATCH_FOLDER            folder( "writer" );
    const std::string         bytes( static_cast<size_t>( state.range( 0 ) ), 'x' );
    const fs::path            target = folder.Path() / "file";
    const fs::path            plainTarget = folder.Path() / "plain";
    ostrel_bench::PAIRED_RUNS runs;

    for( auto _ : state )
    {
        // Each side writes its own target in the same folder, so neither replaces the other's
        // file. The negation turns the writer's result into the true-for-success form that
        // replaceDurably also returns.
        if( !runs.Run(
                    state, [&] { return !ZvrWriteFileAtomic( target, bytes, 0666 ); },
                    [&] { return replaceDurably( plainTarget, bytes ); } ) )
        {
            state.SkipWithError( "write failed" );
            break;
        }
    }

    runs.Report( state );
    // Counts the bytes of one side only: 100 iterations of 1024 bytes make 102,400.
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() ) * state.range( 0 ) );
}

} // namespace

// The client waits here while the server works on other threads, so wall time is measured and not
// the CPU time of this thread.
BENCHMARK( BM_NoOpWithoutId )->UseRealTime()->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_NoOpJournaled )->UseRealTime()->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_NoOpReplayed )->UseRealTime()->Unit( benchmark::kMicrosecond );
// A fixed iteration count becomes part of the reported name, as does the argument. Manual time
// means that the time of an iteration is the one set from within the loop, not the loop's own.
BENCHMARK( BM_AtomicWrite )
        ->Arg( 1024 )
        ->Iterations( 100 )
        ->UseManualTime()
        ->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_AtomicWrite )
        ->Arg( 16 << 20 )
        ->Iterations( 20 )
        ->UseManualTime()
        ->Unit( benchmark::kMicrosecond );
OSTREL_BENCH_RATIO( "Journaled no-op (first attempt) / the same without an id",
                    "BM_NoOpJournaled/real_time", "BM_NoOpWithoutId/real_time" );
OSTREL_BENCH_RATIO( "Journaled no-op (replay) / the same without an id",
                    "BM_NoOpReplayed/real_time", "BM_NoOpWithoutId/real_time" );
// Size and iteration count are spelled out in the names, so a change to either registration must
// be repeated here; 16 << 20 appears as 16777216.
OSTREL_BENCH_PAIRED_RATIO( "Atomic write of 1 KiB / its plain durable replacement",
                           "BM_AtomicWrite/1024/iterations:100/manual_time" );
OSTREL_BENCH_PAIRED_RATIO( "Atomic write of 16 MiB / its plain durable replacement",
                           "BM_AtomicWrite/16777216/iterations:20/manual_time" );
