/*
 * Gives tests a private home folder, scratch folders, child processes and git repositories to work
 * on. A static initialiser creates one root folder per test process and points the environment at
 * it; scratch folders are then made below that root, and an exit handler removes it. Children
 * start in one of two ways: a blocking run that collects output through pipes, or a background
 * process that writes into files and is polled. Both build the argument and environment arrays
 * before the fork, so the child only makes system calls and then execs. The git helpers sit on top
 * of the blocking run.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel_test
{

namespace
{

// Must stay defined above g_env: objects in one source file are initialised in order, and g_env's
// initialiser assigns this path.
fs::path g_root;

fs::path makeUniqueDir( const fs::path& parent, const std::string& prefix )
{
    static std::mt19937_64 rng{ std::random_device{}() };
    for( ;; )
    {
        fs::path        p = parent / ( prefix + std::to_string( rng() ) );
        std::error_code ec;
        // create_directories returns false without an error when the folder already exists, so a
        // name that is taken leads to another random number, while a real error throws.
        if( fs::create_directories( p, ec ) )
            return p;
        if( ec )
            throw std::runtime_error( "cannot create " + p.string() + ": " + ec.message() );
    }
}

// The pointers refer to the strings in `argv`, so that vector must outlive the result and stay
// unchanged. The closing null is how exec finds the end of the array.
std::vector<char*> cArgs( const std::vector<std::string>& argv )
{
    std::vector<char*> out;
    for( const auto& a : argv )
        out.push_back( const_cast<char*>( a.c_str() ) );
    out.push_back( nullptr );
    return out;
}

// The environment of a child: this process's with the changes applied. It is
// made before the fork, because a threaded process may only make
// async-signal-safe calls between fork and exec: an allocator lock that
// another thread held at the fork is never released in the child.
std::vector<std::string>
childEnvironment( const std::map<std::string, std::optional<std::string>>& env )
{
    std::vector<std::string> out;

    for( char** entry = environ; *entry; ++entry )
    {
        const std::string_view text( *entry );

        // Each inherited variable named in `env` is dropped here, and only those with a value are
        // added back below. With A=1, B=1 and C=3 inherited and changes {A: nullopt, B: "2"}, the
        // child gets C=3 and B=2.
        if( !env.contains( std::string( text.substr( 0, text.find( '=' ) ) ) ) )
            out.emplace_back( text );
    }

    for( const auto& [k, v] : env )
    {
        if( v )
            out.push_back( k + "=" + *v );
    }

    return out;
}

// Reads until end of file, which on a pipe comes only when every copy of the write end is closed.
// An error other than EINTR ends the read too, and what came so far is returned.
std::string slurp( int fd )
{
    std::string out;
    char        buf[65536];
    for( ;; )
    {
        ssize_t n = read( fd, buf, sizeof buf );
        if( n > 0 )
            out.append( buf, size_t( n ) );
        else if( n < 0 && errno == EINTR )
            continue;
        else
            break;
    }
    return out;
}

// Every test process gets a private home: no developer configuration, no agent.
// The work is done at registration, during static initialisation, so that it
// precedes every other environment's set-up (whose order is not fixed).
class ISOLATED_ENVIRONMENT : public ::testing::Environment
{
public:
    ISOLATED_ENVIRONMENT()
    {
        const char* tmp = std::getenv( "TMPDIR" );
        g_root = makeUniqueDir( tmp && *tmp ? tmp : "/tmp", "ostrel-test-" );
        fs::path home = g_root / "home";
        fs::create_directories( home );
        fs::create_directories( home / ".config" );
        setenv( "HOME", home.c_str(), 1 );
        setenv( "XDG_CONFIG_HOME", ( home / ".config" ).c_str(), 1 );
        setenv( "GIT_CONFIG_NOSYSTEM", "1", 1 );
        unsetenv( "SSH_AUTH_SOCK" );
        unsetenv( "GIT_DIR" );
        unsetenv( "GIT_WORK_TREE" );
        unsetenv( "OSTREL_ZVR_TOKEN" );
        unsetenv( "OSTREL_ZVR_DATA_DIR" );
        unsetenv( "LOCALAPPDATA" );
        s_owner = getpid();
        // Registered after g_root was constructed, so it runs before g_root is destroyed and can
        // still read the path.
        std::atexit( removeRoot );
    }

private:
    // Only the process that made the folder removes it, not a forked child.
    static void removeRoot()
    {
        if( getpid() != s_owner )
            return;
        std::error_code ec;
        fs::remove_all( g_root, ec );
    }

    static inline pid_t s_owner = 0;
};

// GoogleTest takes ownership of the environment object; the constant exists so that its
// initialiser runs before main.
const auto* const g_env = ::testing::AddGlobalTestEnvironment( new ISOLATED_ENVIRONMENT );

} // namespace

fs::path TestHome()
{
    return g_root / "home";
}

TEMP_DIR::TEMP_DIR()
{
    fs::path base = g_root.empty() ? fs::temp_directory_path() : g_root;
    m_path = makeUniqueDir( base, "t" );
}

TEMP_DIR::~TEMP_DIR()
{
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for( auto it = fs::recursive_directory_iterator( m_path, ec );
         !ec && it != fs::recursive_directory_iterator(); it.increment( ec ) )
    {
        // The folder is opened up before the iterator advances, because advancing is what descends
        // into it. Links are skipped since fs::permissions follows them and would change a target
        // that may lie outside this folder.
        if( it->is_directory( ec ) && !it->is_symlink( ec ) )
            fs::permissions( it->path(), fs::perms::owner_all, fs::perm_options::add, ec );
    }
    // The iterator yields only what lies below m_path, so the folder itself needs its own call.
    fs::permissions( m_path, fs::perms::owner_all, fs::perm_options::add, ec );
    fs::remove_all( m_path, ec );
}

COMMAND_RESULT Run( const std::vector<std::string>& argv, const fs::path& cwd,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const std::string&                                       input )
{
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the child from holding the parent's ends of the pipes; with its own copy
    // of inPipe[1] it would never see the end of its input. The dup2 copies do not inherit the
    // flag and survive the exec.
    if( pipe2( inPipe, O_CLOEXEC ) || pipe2( outPipe, O_CLOEXEC ) || pipe2( errPipe, O_CLOEXEC ) )
        throw std::runtime_error( "pipe failed" );
    const std::vector<std::string> environment = childEnvironment( env );
    const std::vector<char*>       envp = cArgs( environment );
    const std::vector<char*>       args = cArgs( argv );
    pid_t                          pid = fork();
    if( pid == 0 )
    {
        dup2( inPipe[0], 0 );
        dup2( outPipe[1], 1 );
        dup2( errPipe[1], 2 );
        // _exit skips the exit handlers and stdio buffers copied from the parent. Exit code 126
        // means the folder could not be entered, 127 that the program could not be started.
        if( !cwd.empty() && chdir( cwd.c_str() ) != 0 )
            _exit( 126 );
        // The program is looked up on this process's PATH.
        execvpe( args[0], args.data(), envp.data() );
        _exit( 127 );
    }
    // The parent must drop its copies of the child's ends, or the reads below would not end when
    // the child does.
    close( inPipe[0] );
    close( outPipe[1] );
    close( errPipe[1] );
    // Input, output and errors move at the same time, on two threads and this one. A pipe holds a
    // limited amount, so serving them in turn could leave the child blocked on a full one while
    // this process waits on another.
    std::thread    writer( [&] {
        size_t off = 0;
        while( off < input.size() )
        {
            ssize_t n = write( inPipe[1], input.data() + off, input.size() - off );
            if( n <= 0 && errno != EINTR )
                break;
            if( n > 0 )
                off += size_t( n );
        }
        // Closing the write end is what tells the child that its input is complete, also when
        // `input` is empty.
        close( inPipe[1] );
    } );
    std::string    err;
    std::thread    errReader( [&] { err = slurp( errPipe[0] ); } );
    COMMAND_RESULT r;
    r.out = slurp( outPipe[0] );
    // `err` belongs to the reader thread until this join; only then may it be moved into the
    // result.
    errReader.join();
    writer.join();
    r.err = std::move( err );
    close( outPipe[0] );
    close( errPipe[0] );
    int status = 0;
    while( waitpid( pid, &status, 0 ) < 0 && errno == EINTR )
    {
    }
    if( WIFEXITED( status ) )
        r.exitCode = WEXITSTATUS( status );
    else if( WIFSIGNALED( status ) )
        r.signal = WTERMSIG( status );
    return r;
}

COMMAND_RESULT Git( const fs::path& repo, const std::vector<std::string>& args, bool mustSucceed )
{
    std::vector<std::string> argv = { "git",
                                      "-c",
                                      "user.name=Test User",
                                      "-c",
                                      "user.email=test@example.invalid",
                                      "-c",
                                      "init.defaultBranch=main",
                                      "-c",
                                      "protocol.file.allow=always" };
    argv.insert( argv.end(), args.begin(), args.end() );
    COMMAND_RESULT r = Run( argv, repo );
    // A git ended by a signal keeps exitCode -1 and so counts as failed too. ADD_FAILURE does not
    // stop the test, so the caller still gets the result.
    if( mustSucceed && r.exitCode != 0 )
    {
        std::string cmd;
        for( const auto& a : args )
            cmd += " " + a;
        ADD_FAILURE() << "git" << cmd << " failed in " << repo << ": " << r.err;
    }
    return r;
}

std::string GitOut( const fs::path& repo, const std::vector<std::string>& args )
{
    std::string out = Git( repo, args ).out;
    while( !out.empty() && ( out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ) )
        out.pop_back();
    return out;
}

void WriteFile( const fs::path& path, const std::string& content )
{
    if( path.has_parent_path() )
        fs::create_directories( path.parent_path() );
    std::ofstream f( path, std::ios::binary | std::ios::trunc );
    f << content;
    if( !f )
        throw std::runtime_error( "cannot write " + path.string() );
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadFile( const fs::path& path )
{
    std::ifstream     f( path, std::ios::binary );
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> NamesIn( const fs::path& folder )
{
    std::vector<std::string> names;
    for( const auto& entry : fs::directory_iterator( folder ) )
        names.push_back( entry.path().filename().string() );
    // Directory iteration has no fixed order; sorting lets tests compare against a literal list.
    std::sort( names.begin(), names.end() );
    return names;
}

unsigned PermissionBits( const fs::path& path )
{
    struct stat st
    {};
    EXPECT_EQ( ::lstat( path.c_str(), &st ), 0 ) << path;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file's 0100644 becomes 0644.
    return st.st_mode & 07777;
}

void MakeRepo( const fs::path& dir, const std::map<std::string, std::string>& files, bool commit )
{
    fs::create_directories( dir );
    Git( dir, { "init", "-q", "-b", "main" } );
    for( const auto& [p, c] : files )
        WriteFile( dir / p, c );
    if( commit )
    {
        Git( dir, { "add", "-A" } );
        // --allow-empty lets the commit succeed when `files` is empty.
        Git( dir, { "commit", "-q", "--allow-empty", "-m", "initial" } );
    }
}

// Output goes to files rather than pipes, so the child never blocks waiting for the test to read
// it.
CHILD_PROCESS::CHILD_PROCESS( const std::vector<std::string>&                          argv,
                              const std::map<std::string, std::optional<std::string>>& env,
                              bool                                                     pipeStdin )
{
    int inPipe[2] = { -1, -1 };
    if( pipeStdin && pipe2( inPipe, O_CLOEXEC ) )
        throw std::runtime_error( "pipe failed" );
    fs::path                       out = m_dir / "stdout";
    fs::path                       err = m_dir / "stderr";
    const std::vector<std::string> environment = childEnvironment( env );
    const std::vector<char*>       envp = cArgs( environment );
    const std::vector<char*>       args = cArgs( argv );
    m_pid = fork();
    if( m_pid == 0 )
    {
        int o = open( out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600 );
        int e = open( err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600 );
        dup2( o, 1 );
        dup2( e, 2 );
        if( pipeStdin )
            dup2( inPipe[0], 0 );
        else
        {
            // Without a pipe the child reads end of file at once instead of sharing the test's own
            // standard input.
            int n = open( "/dev/null", O_RDONLY );
            dup2( n, 0 );
        }
        // The program is looked up on this process's PATH.
        execvpe( args[0], args.data(), envp.data() );
        _exit( 127 );
    }
    if( pipeStdin )
    {
        close( inPipe[0] );
        m_stdin = inPipe[1];
    }
}

CHILD_PROCESS::~CHILD_PROCESS()
{
    // The child is killed and waited for in this body, before m_dir is destroyed and removes the
    // files it writes to.
    CloseStdin();
    if( !m_done && m_pid > 0 )
    {
        kill( m_pid, SIGKILL );
        Wait( std::chrono::seconds( 30 ) );
    }
}

void CHILD_PROCESS::CloseStdin()
{
    if( m_stdin >= 0 )
    {
        close( m_stdin );
        // Resetting to -1 makes a second call harmless; the number may by then belong to another
        // open descriptor.
        m_stdin = -1;
    }
}

// A child can be reaped only once, so the outcome is kept and later calls return it at once. The
// status is checked before the clock, so a zero timeout still polls once.
std::optional<int> CHILD_PROCESS::Wait( std::chrono::milliseconds timeout )
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while( !m_done )
    {
        int   status = 0;
        pid_t r = waitpid( m_pid, &status, WNOHANG );
        if( r == m_pid )
        {
            m_done = true;
            if( WIFEXITED( status ) )
                m_status = WEXITSTATUS( status );
            else
            {
                m_status = -1;
                m_signal = WIFSIGNALED( status ) ? WTERMSIG( status ) : 0;
            }
            break;
        }
        if( std::chrono::steady_clock::now() >= end )
            return std::nullopt;
        std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
    }
    return m_status;
}

bool CHILD_PROCESS::Running()
{
    // This may reap the child, after which Wait returns the stored status.
    return !Wait( std::chrono::milliseconds( 0 ) ).has_value();
}

void CHILD_PROCESS::Signal( int sig )
{
    // Once reaped, the pid may be given to an unrelated process, so no signal is sent then.
    if( !m_done )
        kill( m_pid, sig );
}

FILE_SIZE_LIMIT::FILE_SIZE_LIMIT( unsigned long long bytes )
{
    // By default SIGXFSZ ends the process at the limit; ignored, it lets the write fail with an
    // error instead. Children started meanwhile inherit both the limit and the ignored signal.
    m_oldHandler = std::signal( SIGXFSZ, SIG_IGN );
    rlimit limit{};
    ::getrlimit( RLIMIT_FSIZE, &limit );
    m_oldSoft = limit.rlim_cur;
    // Only the soft limit changes: lowering the hard one could not be undone without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit( RLIMIT_FSIZE, &limit );
}

FILE_SIZE_LIMIT::~FILE_SIZE_LIMIT()
{
    rlimit limit{};
    ::getrlimit( RLIMIT_FSIZE, &limit );
    limit.rlim_cur = m_oldSoft;
    ::setrlimit( RLIMIT_FSIZE, &limit );
    // Restored last, so that the signal stays ignored for as long as the lowered limit applies.
    std::signal( SIGXFSZ, m_oldHandler );
}

// May be called while the child still runs, and then returns what it has written so far.
std::string CHILD_PROCESS::Stdout() const
{
    return ReadFile( m_dir / "stdout" );
}
std::string CHILD_PROCESS::Stderr() const
{
    return ReadFile( m_dir / "stderr" );
}

// The members are built in declaration order, folder, path, child, as each needs the one before.
// Destruction runs backwards, so the child is gone before its folder. The piped standard input is
// what LetGo closes.
LOCK_HOLDER::LOCK_HOLDER( const fs::path& aFile ) :
        m_ready( m_dir / "ready" ),
        m_child( { HelperPath(), "flock", aFile.string(), m_ready.string() }, {}, true )
{
}

bool LOCK_HOLDER::WaitReady()
{
    return WaitUntil( [this] { return fs::exists( m_ready ); } );
}

// The thread uses this object, so the caller must join it before the holder is destroyed.
std::thread LOCK_HOLDER::LetGoAfter( std::chrono::milliseconds aPause )
{
    return std::thread( [this, aPause] {
        std::this_thread::sleep_for( aPause );
        LetGo();
    } );
}

} // namespace ostrel_test
