/*
 * Runs the real git, sshd and ssh-agent programs for the tests and builds the repositories they
 * serve. Repository contents go through a single fast-import stream. The two network daemons start
 * through startListening, which picks a free port, launches the program and waits for its log to
 * report readiness, and they end through stopGently, as the agent does. The Shared() accessors all
 * lead to one holder that is filled on demand under a mutex and emptied by a gtest environment
 * after the last test.
 */
#include "tests/support/git_servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace ostrel_test
{

namespace
{

// The identity and configuration every git a server runs sees: nothing of
// the machine's own.
const std::string IDENTITY = "T <t@example.invalid> 1700000000 +0000";

// Git looks for a user configuration under both HOME and XDG_CONFIG_HOME, so both are pointed
// below aHome; GIT_CONFIG_NOSYSTEM shuts out the system-wide file.
std::map<std::string, std::optional<std::string>> serverGitEnv( const fs::path& aHome )
{
    return { { "HOME", aHome.string() },
             { "XDG_CONFIG_HOME", ( aHome / ".config" ).string() },
             { "GIT_CONFIG_NOSYSTEM", "1" } };
}


// One git process, started in the bare repository, reads the whole stream from its standard input.
// If git rejects the stream, its error text goes into the exception.
void fastImport( const fs::path& aBareRepo, const std::string& aStream )
{
    COMMAND_RESULT r = Run( { "git", "fast-import", "--quiet" }, aBareRepo, {}, aStream );

    if( r.exitCode != 0 )
        throw std::runtime_error( "git fast-import failed: " + r.err );
}


// The data count is in bytes and fast-import reads exactly that many, so content may hold
// newlines. Path "a" with content "hi\n" gives "M 100644 inline a", "data 3", the three bytes and
// one closing newline that is not part of the file. The path is written unquoted, so it must not
// hold a newline or begin with a double quote.
std::string inlineFile( const std::string& aPath, const std::string& aContent,
                        const std::string& aMode = "100644" )
{
    return "M " + aMode + " inline " + aPath + "\ndata " + std::to_string( aContent.size() ) + "\n"
           + aContent + "\n";
}


// The count 7 is the length of "initial" and must change with that text. There is no "from" line,
// so the commit has no parent, and the file lines appended afterwards belong to it. With the fixed
// identity and time, equal files give an equal commit id.
std::string commitHeader()
{
    return "commit refs/heads/main\nauthor " + IDENTITY + "\ncommitter " + IDENTITY
           + "\ndata 7\ninitial\n";
}


} // namespace


// Another process may take the port before a server binds it, so the servers
// retry with a new one when they fail.
int FreePort( const char* aHost )
{
    // A colon appears in IPv6 addresses but not in dotted IPv4 ones, so it decides the family.
    const bool v6 = std::string( aHost ).find( ':' ) != std::string::npos;
    const int  fd = socket( v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    int        port = 0;

    // Large enough for either family. Zeroing it leaves the port at 0, which asks the system to
    // choose a free one.
    sockaddr_storage address{};
    socklen_t        length = 0;

    if( v6 )
    {
        auto* in6 = reinterpret_cast<sockaddr_in6*>( &address );
        in6->sin6_family = AF_INET6;
        inet_pton( AF_INET6, aHost, &in6->sin6_addr );
        length = sizeof( sockaddr_in6 );
    }
    else
    {
        auto* in4 = reinterpret_cast<sockaddr_in*>( &address );
        in4->sin_family = AF_INET;
        inet_pton( AF_INET, aHost, &in4->sin_addr );
        length = sizeof( sockaddr_in );
    }

    // bind needs the exact size of the family's structure, and getsockname then overwrites the
    // address with the port that was chosen.
    if( fd >= 0 && bind( fd, reinterpret_cast<sockaddr*>( &address ), length ) == 0
        && getsockname( fd, reinterpret_cast<sockaddr*>( &address ), &length ) == 0 )
    {
        port = ntohs( v6 ? reinterpret_cast<sockaddr_in6*>( &address )->sin6_port
                         : reinterpret_cast<sockaddr_in*>( &address )->sin_port );
    }

    if( fd >= 0 )
        close( fd );

    // No socket is ever bound to port 0, so a value still at 0 covers every failure above,
    // including a machine without the address family. The socket is already closed by then.
    if( port == 0 )
        throw std::runtime_error( std::string( "no free port on " ) + aHost );

    return port;
}


// Git prefers pushurl over the remote's url for pushes only. The port was given back before the
// address is used, so a push to it should be refused unless another process takes the port.
std::string CutPushes( const fs::path& aClone )
{
    const std::string address = "git://127.0.0.1:" + std::to_string( FreePort() ) + "/x.git";
    Git( aClone, { "config", "remote.origin.pushurl", address } );
    return address;
}


// Belongs after a CutPushes on the same clone, because git config --unset exits with an error when
// the key is not set.
void RestorePushes( const fs::path& aClone )
{
    Git( aClone, { "config", "--unset", "remote.origin.pushurl" } );
}


namespace
{


// Starts the command until it logs `aReady` (filled in with the port), with a
// new port each time the previous one was taken meanwhile.
std::unique_ptr<CHILD_PROCESS>
startListening( const std::string& aName, int& aPort,
                const std::function<std::vector<std::string>( int )>&    aCommand,
                const std::function<std::string( int )>&                 aReady,
                const std::map<std::string, std::optional<std::string>>& aEnv = {} )
{
    std::string lastLog;

    // At most 20 ports are tried. A command that fails for another reason, such as a bad option,
    // also uses up the attempts, and its last log then explains why.
    for( int attempt = 0; attempt < 20; ++attempt )
    {
        // aCommand runs once per attempt and before the process starts, so it may also write files
        // that the program reads, as SSH_SERVER does with its configuration.
        const int         port = FreePort();
        auto              process = std::make_unique<CHILD_PROCESS>( aCommand( port ), aEnv );
        const std::string ready = aReady( port );

        // A server that cannot bind its port exits, so watching for the exit as well lets the next
        // attempt begin without sitting out the wait.
        WaitUntil( [&] {
            return process->Stderr().find( ready ) != std::string::npos || !process->Running();
        } );

        // The wait can end for either reason, so both are checked again: a process that logged the
        // text and then died does not count as started.
        if( process->Running() && process->Stderr().find( ready ) != std::string::npos )
        {
            // The caller's port is written only here, so it does not change when an attempt fails.
            aPort = port;
            return process;
        }

        // Copied now because the process object is destroyed at the end of this round and its log
        // goes with it.
        lastLog = process->Stderr();
    }

    throw std::runtime_error( aName + " did not start: " + lastLog );
}


// Asks with SIGTERM, allows five seconds and then kills. An empty pointer is accepted, and the
// pointer is empty afterwards.
void stopGently( std::unique_ptr<CHILD_PROCESS>& aProcess )
{
    if( !aProcess )
        return;

    aProcess->Signal( SIGTERM );

    if( !aProcess->Wait( std::chrono::seconds( 5 ) ) )
        aProcess->Signal( SIGKILL );

    aProcess.reset();
}


// The shared servers, made on first use and stopped after the last test.
struct SHARED_SERVERS
{
    // Guards the three pointers, not the servers behind them; callers use a server after the lock
    // is gone.
    std::mutex                       mutex;
    std::unique_ptr<GIT_DAEMON>      daemon;
    std::unique_ptr<SSH_SERVER>      ssh;
    std::unique_ptr<HTTP_GIT_SERVER> http;
};

// A static inside a function is made on the first call, even with several threads calling at once,
// so it does not depend on the initialization order of globals.
SHARED_SERVERS& sharedServers()
{
    static SHARED_SERVERS servers;
    return servers;
}


// The member pointer selects both the slot and the server type. The lock is held while the server
// starts, so two threads cannot start two of them. If the constructor throws, the slot stays empty
// and the next call tries again. The reference is valid until STOP_SERVERS empties the slot.
template<typename SERVER>
SERVER& shared( std::unique_ptr<SERVER> SHARED_SERVERS::*aMember )
{
    SHARED_SERVERS&             servers = sharedServers();
    std::lock_guard<std::mutex> lock( servers.mutex );

    if( !( servers.*aMember ) )
        servers.*aMember = std::make_unique<SERVER>();

    return *( servers.*aMember );
}


class STOP_SERVERS : public ::testing::Environment
{
public:
    // Stops the servers while the program is still running normally instead of leaving it to the
    // destruction of statics. Each reset waits for that server to end.
    void TearDown() override
    {
        SHARED_SERVERS&             servers = sharedServers();
        std::lock_guard<std::mutex> lock( servers.mutex );
        servers.http.reset();
        servers.ssh.reset();
        servers.daemon.reset();
    }
};

// Initializing this global registers the environment before main starts the tests. gtest takes
// ownership of the object, so nothing here deletes it.
const auto* const g_stopServers = ::testing::AddGlobalTestEnvironment( new STOP_SERVERS );

} // namespace


void MakeBareRepo( const fs::path& aPath, const std::map<std::string, std::string>& aFiles )
{
    fs::create_directories( aPath );
    Git( aPath, { "init", "-q", "--bare", "-b", "main" } );

    // Without files there is no commit at all: HEAD names "main", but the branch does not exist
    // yet.
    if( aFiles.empty() )
        return;

    // The commit header has to come first, since fast-import applies the file lines that follow to
    // the commit just opened.
    std::string stream = commitHeader();

    for( const auto& [path, content] : aFiles )
        stream += inlineFile( path, content );

    fastImport( aPath, stream );
}


void MakeBareRepoWithManyFiles( const fs::path& aPath, int aCount,
                                const std::vector<REPO_ENTRY>& aExtra )
{
    fs::create_directories( aPath );
    Git( aPath, { "init", "-q", "--bare", "-b", "main" } );

    std::string stream = commitHeader();

    for( int i = 0; i < aCount; ++i )
    {
        // Integer division puts 1000 files in each folder: i = 2500 gives "dir2/file2500.txt"
        // holding "content of file 2500\n".
        stream += inlineFile( "dir" + std::to_string( i / 1000 ) + "/file" + std::to_string( i )
                                      + ".txt",
                              "content of file " + std::to_string( i ) + "\n" );
    }

    // 120000 is git's mode for a symbolic link and 100644 the one for an ordinary file.
    for( const REPO_ENTRY& entry : aExtra )
        stream += inlineFile( entry.path, entry.content, entry.link ? "120000" : "100644" );

    fastImport( aPath, stream );
}


std::string FileUrl( const fs::path& aRepo )
{
    return "file://" + fs::absolute( aRepo ).string();
}


// The hook reads its two data files at push time. Both scopes use the same files, so a second call
// on a repository also changes what a hook from an earlier call refuses and prints.
void RejectReference( const fs::path& aBareRepo, const std::string& aRef,
                      const std::string& aMessage, REJECTION aScope )
{
    const fs::path hooks = aBareRepo / "hooks";
    fs::create_directories( hooks );

    // The message lives in a file of its own, so any bytes reach the pusher
    // unchanged by shell quoting.
    WriteFile( hooks / "reject-message", aMessage );
    // The shell's $(...) drops the trailing newline, so the script compares against aRef exactly.
    WriteFile( hooks / "reject-ref", aRef + "\n" );

    std::string script =
            "#!/bin/sh\nhooks=\"$(dirname \"$0\")\"\nrefused=\"$(cat \"$hooks/reject-ref\")\"\n";

    // Git gives pre-receive one "old new ref" line per reference on standard input, so that script
    // loops, while update runs once per reference with the name as its first argument. In both,
    // standard error is passed to the pusher and exit status 1 means refusal.
    if( aScope == REJECTION::WHOLE_PUSH )
        script += "while read old new ref; do\n"
                  "  if [ \"$ref\" = \"$refused\" ]; then cat \"$hooks/reject-message\" >&2; exit "
                  "1; fi\n"
                  "done\nexit 0\n";
    else
        script +=
                "if [ \"$1\" = \"$refused\" ]; then cat \"$hooks/reject-message\" >&2; exit 1; fi\n"
                "exit 0\n";

    const fs::path hook = hooks / ( aScope == REJECTION::WHOLE_PUSH ? "pre-receive" : "update" );
    WriteFile( hook, script );
    // Git skips a hook that is not executable, so the owner's execute bit is what makes it take
    // effect.
    fs::permissions( hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read );
}


SCOPED_ENV::SCOPED_ENV( const std::string& aName, const std::optional<std::string>& aValue ) :
        m_name( aName )
{
    // Copied at once, because the pointer from getenv may no longer hold after the variable is
    // changed. A variable set to an empty value is kept apart from one that was unset.
    if( const char* previous = std::getenv( aName.c_str() ) )
        m_previous = previous;

    if( aValue )
        setenv( aName.c_str(), aValue->c_str(), 1 );
    else
        unsetenv( aName.c_str() );
}


// Puts back what the constructor found, so objects for the same variable must end in the reverse
// order of their creation.
SCOPED_ENV::~SCOPED_ENV()
{
    if( m_previous )
        setenv( m_name.c_str(), m_previous->c_str(), 1 );
    else
        unsetenv( m_name.c_str() );
}


// Git is asked once per program run; changing PATH after the first call does not change the
// answer.
std::string GitExecPath()
{
    static const std::string path = [] {
        std::string out = Run( { "git", "--exec-path" } ).out;

        // The path is used as a prefix for program names, so the line ending that git prints must
        // go.
        while( !out.empty() && ( out.back() == '\n' || out.back() == '\r' ) )
            out.pop_back();

        return out;
    }();

    return path;
}


HTTP_GIT_SERVER& HTTP_GIT_SERVER::Shared()
{
    return shared( &SHARED_SERVERS::http );
}


std::string LoginUser()
{
    // The entry lies in storage that later lookups may overwrite, so the name is returned as a
    // string. A user id without an entry gives "root".
    const passwd* entry = getpwuid( getuid() );
    return entry ? entry->pw_name : "root";
}


GIT_DAEMON& GIT_DAEMON::Shared()
{
    return shared( &SHARED_SERVERS::daemon );
}


SILENT_SERVER::SILENT_SERVER()
{
    m_listen = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton( AF_INET, "127.0.0.1", &address.sin_addr );
    socklen_t length = sizeof( address );

    // Port 0 lets the system choose at bind, and getsockname reads the choice back. After listen
    // the kernel completes connections by itself, up to the backlog, which is why clients connect
    // although nothing calls accept.
    if( m_listen < 0 || bind( m_listen, reinterpret_cast<sockaddr*>( &address ), length ) != 0
        || listen( m_listen, 64 ) != 0
        || getsockname( m_listen, reinterpret_cast<sockaddr*>( &address ), &length ) != 0 )
    {
        throw std::runtime_error( std::string( "cannot listen on 127.0.0.1: " )
                                  + strerror( errno ) );
    }

    m_port = ntohs( address.sin_port );
}


SILENT_SERVER::~SILENT_SERVER()
{
    // Closing a listener resets the connections still waiting to be accepted.
    close( m_listen );
}


GIT_DAEMON::GIT_DAEMON()
{
    // The folder must exist before the daemon starts, since its environment names it as HOME.
    fs::create_directories( Root() / "home" );
    const std::string root = Root().string();

    m_process = startListening(
            "git daemon", m_port,
            [&]( int aPort ) {
                // The git-daemon program is started directly, so the child process is the daemon
                // itself and stopGently's signal reaches it. --export-all serves repositories
                // without a marker file, --base-path maps /x.git to Root()/x.git, and --verbose is
                // needed for the ready line to be logged.
                return std::vector<std::string>{
                    GitExecPath() + "/git-daemon", "--verbose",
                    "--listen=127.0.0.1",          "--port=" + std::to_string( aPort ),
                    "--base-path=" + root,         "--export-all",
                    "--enable=receive-pack",       "--reuseaddr",
                    "--informative-errors"
                };
            },
            []( int ) { return std::string( "Ready to rumble" ); },
            serverGitEnv( Root() / "home" ) );
}


GIT_DAEMON::~GIT_DAEMON()
{
    stopGently( m_process );
}


std::string GIT_DAEMON::Url( const std::string& aName ) const
{
    return "git://127.0.0.1:" + std::to_string( m_port ) + "/" + aName;
}


SSH_SERVER& SSH_SERVER::Shared()
{
    return shared( &SHARED_SERVERS::ssh );
}


SSH_SERVER::SSH_SERVER()
{
    const fs::path hostKey = Root() / "host_ed25519";
    // ssh-keygen also writes the public half next to the key with ".pub" added, which is the file
    // HostPublicKey() returns.
    COMMAND_RESULT keygen = Run( { "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "host",
                                   "-f", hostKey.string() } );

    if( keygen.exitCode != 0 )
        throw std::runtime_error( "ssh-keygen failed: " + keygen.err );

    // No key is let in at first, and the file must exist because Authorize reads it before adding
    // to it.
    WriteFile( Root() / "authorized_keys", "" );
    fs::create_directories( Root() / "home" );

    // As root, sshd wants the privilege separation folder its service would
    // have made.
    if( geteuid() == 0 )
        mkdir( "/run/sshd", 0755 );

    const fs::path config = Root() / "sshd_config";

    m_process = startListening(
            "sshd", m_port,
            [&]( int aPort ) {
                // Written anew for each attempt, because sshd takes its port from here. SetEnv
                // does for the git commands of a session what serverGitEnv does for the daemon.
                // StrictModes is off so that the ownership and modes of the temporary folder do
                // not cause keys to be refused.
                WriteFile( config, "Port " + std::to_string( aPort )
                                           + "\n"
                                             "ListenAddress 127.0.0.1\n"
                                             "ListenAddress ::1\n"
                                             "HostKey "
                                           + hostKey.string()
                                           + "\n"
                                             "PidFile none\n"
                                             "AuthorizedKeysFile "
                                           + ( Root() / "authorized_keys" ).string()
                                           + "\n"
                                             "StrictModes no\n"
                                             "UsePAM no\n"
                                             "PasswordAuthentication no\n"
                                             "KbdInteractiveAuthentication no\n"
                                             "PubkeyAuthentication yes\n"
                                             "MaxAuthTries 30\n"
                                             "PermitRootLogin prohibit-password\n"
                                             "AllowUsers "
                                           + LoginUser()
                                           + "\n"
                                             "LogLevel VERBOSE\n"
                                             "SetEnv HOME="
                                           + ( Root() / "home" ).string()
                                           + " GIT_CONFIG_NOSYSTEM=1\n" );
                // sshd insists on being started by an absolute path. -D keeps it in the foreground
                // as our child and -e sends its log to standard error, where the ready check and
                // Log() read it.
                return std::vector<std::string>{ "/usr/sbin/sshd", "-D", "-e", "-f",
                                                 config.string() };
            },
            []( int aPort ) {
                // The closing period is part of the match, so port 2222 is not mistaken for 22220.
                return "Server listening on 127.0.0.1 port " + std::to_string( aPort ) + ".";
            } );
}


SSH_SERVER::~SSH_SERVER()
{
    stopGently( m_process );
}


// Decided from the log alone: sshd carries on with IPv4 when it cannot bind ::1, so a running
// server does not prove that it listens there.
bool SSH_SERVER::ListensOnIPv6() const
{
    return Log().find( "Server listening on ::1 port " + std::to_string( m_port ) + "." )
           != std::string::npos;
}


// Takes a path instead of a name below Root(), unlike GIT_DAEMON::Url. With host ::1, port 2222
// and /tmp/r.git the part after the user is "[::1]:2222/tmp/r.git".
std::string SSH_SERVER::Url( const fs::path& aRepo, const std::string& aHost ) const
{
    const std::string host = aHost.find( ':' ) != std::string::npos ? "[" + aHost + "]" : aHost;
    return "ssh://" + LoginUser() + "@" + host + ":" + std::to_string( m_port )
           + fs::absolute( aRepo ).string();
}


fs::path SSH_SERVER::HostPublicKey() const
{
    return Root() / "host_ed25519.pub";
}


// Reads the list and writes it back with the new key at the end. sshd reads the file at each
// login, so no restart is needed; the key file must end with a newline for the next key to get a
// line of its own.
void SSH_SERVER::Authorize( const fs::path& aPublicKey )
{
    WriteFile( Root() / "authorized_keys",
               ReadFile( Root() / "authorized_keys" ) + ReadFile( aPublicKey ) );
}


// Affects later logins only; a session already open goes on.
void SSH_SERVER::RevokeAll()
{
    WriteFile( Root() / "authorized_keys", "" );
}


std::string SSH_SERVER::Log() const
{
    // m_process is empty until startListening has returned, and the log is then empty too.
    return m_process ? m_process->Stderr() : std::string();
}


SSH_AGENT::SSH_AGENT()
{
    m_socket = ( m_dir / "agent.sock" ).string();
    m_process = std::make_unique<CHILD_PROCESS>(
            std::vector<std::string>{ "ssh-agent", "-D", "-a", m_socket } );

    // The agent's socket file appearing is the sign that it is ready. The wait may also end
    // because the agent exited, so the file is looked for once more.
    if( !WaitUntil( [&] { return fs::exists( m_socket ) || !m_process->Running(); } )
        || !fs::exists( m_socket ) )
    {
        throw std::runtime_error( "ssh-agent did not start: " + m_process->Stderr() );
    }
}


SSH_AGENT::~SSH_AGENT()
{
    stopGently( m_process );
}


void SSH_AGENT::Add( const fs::path& aPrivateKey )
{
    // ssh-add finds the agent through SSH_AUTH_SOCK, set here for this one command, so Add works
    // without Use().
    COMMAND_RESULT r =
            Run( { "ssh-add", "-q", aPrivateKey.string() }, {}, { { "SSH_AUTH_SOCK", m_socket } } );
    // A failure marks the current test as failed but lets it continue.
    EXPECT_EQ( 0, r.exitCode ) << r.err;
}


// The variable is set for the whole process, and the caller has to keep the result for as long as
// the agent should be used.
std::unique_ptr<SCOPED_ENV> SSH_AGENT::Use() const
{
    return std::make_unique<SCOPED_ENV>( "SSH_AUTH_SOCK", m_socket );
}

} // namespace ostrel_test
