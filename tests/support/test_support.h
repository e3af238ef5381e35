#pragma once
// Shared fixtures of the tests: temporary folders, child processes and the
// real git command line as a judge.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel_test
{

namespace fs = std::filesystem;

// A fresh folder under the test's temporary root, removed with the object.
class TEMP_DIR
{
public:
    TEMP_DIR();
    ~TEMP_DIR();
    TEMP_DIR( const TEMP_DIR& ) = delete;
    TEMP_DIR& operator=( const TEMP_DIR& ) = delete;

    const fs::path& Path() const { return m_path; }
    fs::path        operator/( const fs::path& rel ) const { return m_path / rel; }

private:
    fs::path m_path;
};

struct COMMAND_RESULT
{
    int         exitCode = -1; // -1 when the child was ended by a signal
    int         signal = 0;
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) to completion and captures its output.
COMMAND_RESULT Run( const std::vector<std::string>& argv, const fs::path& cwd = {},
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    const std::string&                                       input = {} );

// Runs the real git in a repository folder with a fixed identity; fails the
// current test when git fails and `mustSucceed` is set.
COMMAND_RESULT Git( const fs::path& repo, const std::vector<std::string>& args,
                    bool mustSucceed = true );

// Trimmed standard output of a git command that must succeed.
std::string GitOut( const fs::path& repo, const std::vector<std::string>& args );

// A non-bare repository with one commit of the given files (path -> content).
void MakeRepo( const fs::path& dir, const std::map<std::string, std::string>& files = {},
               bool commit = true );

void        WriteFile( const fs::path& path, const std::string& content );
std::string ReadFile( const fs::path& path );

// The names in a folder, sorted: a writer must leave no temporary file behind.
std::vector<std::string> NamesIn( const fs::path& folder );

// The permission bits of a file itself (a link is not followed).
unsigned PermissionBits( const fs::path& path );

// A child process running in the background, with its output captured into
// files; killed (SIGKILL) and reaped on destruction when still running.
class CHILD_PROCESS
{
public:
    CHILD_PROCESS( const std::vector<std::string>&                          argv,
                   const std::map<std::string, std::optional<std::string>>& env = {},
                   bool                                                     pipeStdin = false );
    ~CHILD_PROCESS();
    CHILD_PROCESS( const CHILD_PROCESS& ) = delete;
    CHILD_PROCESS& operator=( const CHILD_PROCESS& ) = delete;

    int Pid() const { return m_pid; }
    // Waits up to `timeout` for the child to end; its exit code, or -1 for a
    // signal, or nullopt when still running.
    std::optional<int> Wait( std::chrono::milliseconds timeout );
    bool               Running();
    void               Signal( int sig );
    void               CloseStdin();
    std::string        Stdout() const;
    std::string        Stderr() const;
    int                TermSignal() const { return m_signal; }

private:
    int      m_pid = -1;
    int      m_stdin = -1;
    int      m_status = -1;
    int      m_signal = 0;
    bool     m_done = false;
    TEMP_DIR m_dir;
};

// Polls `cond` until it holds or the (generous) timeout passes.
template<typename F>
bool WaitUntil( F cond, std::chrono::milliseconds timeout = std::chrono::seconds( 20 ) )
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while( std::chrono::steady_clock::now() < end )
    {
        if( cond() )
            return true;
        std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
    }
    return cond();
}


// Another process (the helper program) holding the flock on a file until it
// is told to let go.
class LOCK_HOLDER
{
public:
    explicit LOCK_HOLDER( const fs::path& aFile );

    // True once the lock is held.
    bool WaitReady();

    void LetGo() { m_child.CloseStdin(); }

    // Lets go after a pause, from another thread, while the test waits.
    std::thread LetGoAfter( std::chrono::milliseconds aPause );

private:
    TEMP_DIR      m_dir;
    fs::path      m_ready;
    CHILD_PROCESS m_child;
};

// Limits the size of files this process may write, so that writes fail with
// EFBIG even for root, whom permission bits stop from nothing.
class FILE_SIZE_LIMIT
{
public:
    explicit FILE_SIZE_LIMIT( unsigned long long bytes );
    ~FILE_SIZE_LIMIT();
    FILE_SIZE_LIMIT( const FILE_SIZE_LIMIT& ) = delete;
    FILE_SIZE_LIMIT& operator=( const FILE_SIZE_LIMIT& ) = delete;

private:
    unsigned long long m_oldSoft = 0;
    void ( *m_oldHandler )( int ) = nullptr;
};

// The program under test and the helper program.
inline const char* ProgramPath()
{
    return OSTREL_ZVR_GIT_BINARY;
}
// The program built with its test-only kill points, for crash tests.
inline const char* TestProgramPath()
{
    return OSTREL_ZVR_GIT_TEST_BINARY;
}
inline const char* HelperPath()
{
    return OSTREL_TEST_HELPER_BINARY;
}

// The isolated home folder every test process runs with.
fs::path TestHome();

} // namespace ostrel_test
