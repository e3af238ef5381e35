#pragma once
// Real git servers for transport tests: bare repositories reached by path and
// file://, `git daemon`, `sshd` and `git http-backend` behind a small HTTP
// server, all on the loopback interface at free ports.
//
// Each server serves the bare repositories under its Root(). The shared
// instances start on first use and stop when the test program ends; a test
// that needs a server of its own (a second host, say) makes one and lets it
// go out of scope.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace ostrel_test
{

namespace fs = std::filesystem;

// A bare repository made by the git command line; with files, one commit on
// "main" holding them.
void MakeBareRepo( const fs::path& aPath, const std::map<std::string, std::string>& aFiles = {} );

// One more entry of a repository made by MakeBareRepoWithManyFiles; a link's
// content is its target.
struct REPO_ENTRY
{
    std::string path;
    std::string content;
    bool        link = false;
};

// A bare repository whose "main" holds one commit of `aCount` small files
// ("dir<i/1000>/file<i>.txt") and the extra entries, made in one fast-import
// run.
void MakeBareRepoWithManyFiles( const fs::path& aPath, int aCount,
                                const std::vector<REPO_ENTRY>& aExtra = {} );

// "file://" + the absolute path.
std::string FileUrl( const fs::path& aRepo );

// Installs a hook in a bare repository that refuses a push touching `aRef`
// and prints `aMessage` (any bytes) to the pusher. WHOLE_PUSH is git's
// pre-receive hook: the whole push is refused. ONE_REFERENCE is the update
// hook: only that reference is refused, the others go through.
enum class REJECTION
{
    WHOLE_PUSH,
    ONE_REFERENCE
};

void RejectReference( const fs::path& aBareRepo, const std::string& aRef,
                      const std::string& aMessage, REJECTION aScope = REJECTION::WHOLE_PUSH );


// An environment variable set (or unset, for nullopt) while the object lives.
class SCOPED_ENV
{
public:
    SCOPED_ENV( const std::string& aName, const std::optional<std::string>& aValue );
    ~SCOPED_ENV();
    SCOPED_ENV( const SCOPED_ENV& ) = delete;
    SCOPED_ENV& operator=( const SCOPED_ENV& ) = delete;

private:
    std::string                m_name;
    std::optional<std::string> m_previous;
};


// The user the test processes run as, which the servers let in.
std::string LoginUser();

// Where git keeps its helper programs (git-daemon, git-http-backend).
std::string GitExecPath();

// A port nothing listens on at this moment on the address (taken from the
// system and given back at once).
int FreePort( const char* aHost = "127.0.0.1" );

// Gives the clone's remote "origin" a push address where nothing listens
// (git:// at a free port), while its fetches still reach the server, and
// answers that address; RestorePushes takes it away again, so that pushes go
// where fetches go.
std::string CutPushes( const fs::path& aClone );
void        RestorePushes( const fs::path& aClone );


// A server on 127.0.0.1 that takes connections and never answers: it listens
// and accepts nothing, so a client's connection is made and its request sent,
// and then it waits. Destroying the server resets every such connection.
class SILENT_SERVER
{
public:
    SILENT_SERVER();
    ~SILENT_SERVER();
    SILENT_SERVER( const SILENT_SERVER& ) = delete;
    SILENT_SERVER& operator=( const SILENT_SERVER& ) = delete;

    int Port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
};


// `git daemon --enable=receive-pack` on 127.0.0.1.
class GIT_DAEMON
{
public:
    static GIT_DAEMON& Shared();

    GIT_DAEMON();
    ~GIT_DAEMON();

    const fs::path& Root() const { return m_root.Path(); }
    int             Port() const { return m_port; }

    // git://127.0.0.1:<port>/<name> for the repository Root()/<name>.
    std::string Url( const std::string& aName ) const;

private:
    TEMP_DIR                       m_root;
    int                            m_port = 0;
    std::unique_ptr<CHILD_PROCESS> m_process;
};


// sshd on 127.0.0.1 (and [::1] where the machine has it) with key-only
// logins for LoginUser(), its own configuration, ed25519 host key and
// authorized_keys in a folder of its own.
class SSH_SERVER
{
public:
    static SSH_SERVER& Shared();

    SSH_SERVER();
    ~SSH_SERVER();

    const fs::path& Root() const { return m_root.Path(); }
    int             Port() const { return m_port; }
    bool            ListensOnIPv6() const;

    // ssh://<user>@<host>:<port>/<absolute path>; an IPv6 host is bracketed.
    std::string Url( const fs::path& aRepo, const std::string& aHost = "127.0.0.1" ) const;

    // The server's host public key file ("ssh-ed25519 <base64> ...").
    fs::path HostPublicKey() const;

    // Lets the key in (appends its public key file) / lets no key in.
    void Authorize( const fs::path& aPublicKey );
    void RevokeAll();

    // What sshd logged so far (accepted and refused keys among it).
    std::string Log() const;

private:
    TEMP_DIR                       m_root;
    int                            m_port = 0;
    std::unique_ptr<CHILD_PROCESS> m_process;
};


// A private ssh-agent for one test; SSH_AUTH_SOCK points at it while Use()'s
// result lives.
class SSH_AGENT
{
public:
    SSH_AGENT();
    ~SSH_AGENT();

    void                        Add( const fs::path& aPrivateKey );
    const std::string&          Socket() const { return m_socket; }
    std::unique_ptr<SCOPED_ENV> Use() const;

private:
    TEMP_DIR                       m_dir;
    std::string                    m_socket;
    std::unique_ptr<CHILD_PROCESS> m_process;
};


// `git http-backend` behind a small threaded HTTP/1.1 server with Basic
// authentication (User()/Password(), checked on every request).
class HTTP_GIT_SERVER
{
public:
    static HTTP_GIT_SERVER& Shared();

    explicit HTTP_GIT_SERVER( const std::string& aHost = "127.0.0.1" );
    ~HTTP_GIT_SERVER();
    HTTP_GIT_SERVER( const HTTP_GIT_SERVER& ) = delete;
    HTTP_GIT_SERVER& operator=( const HTTP_GIT_SERVER& ) = delete;

    const fs::path&    Root() const { return m_root.Path(); }
    int                Port() const { return m_port; }
    const std::string& User() const { return m_user; }
    const std::string& Password() const { return m_password; }

    // http://[<user>[:<password>]@]<host>:<port>/<name>
    std::string Url( const std::string& aName, const std::string& aUserInfo = "" ) const;

    // Pushes to the repository get 403 Forbidden.
    void DenyPushes( const std::string& aName );

    // Every request for the repository gets 302 to `aBase` + the rest of its
    // path and its query (no credentials checked first).
    void RedirectTo( const std::string& aName, const std::string& aBase );

    struct REQUEST
    {
        std::string method;
        std::string path;
        std::string query;
        std::string user;     // from the Authorization header, "" without one
        std::string password; // likewise
        int         status = 0;
    };

    std::vector<REQUEST> Requests() const;

private:
    void acceptLoop();
    void serve( int aSocket );

    struct RESPONSE;
    RESPONSE respond( const std::string& aMethod, const std::string& aTarget,
                      const std::map<std::string, std::string>& aHeaders, const std::string& aBody,
                      REQUEST& aRecord );
    RESPONSE runBackend( const std::string& aMethod, const std::string& aPath,
                         const std::string&                        aQuery,
                         const std::map<std::string, std::string>& aHeaders,
                         const std::string& aBody, const std::string& aUser );

    TEMP_DIR    m_root;
    std::string m_host;
    int         m_port = 0;
    int         m_listen = -1;
    std::string m_user = "tester";
    std::string m_password = "s3cret-pass";

    mutable std::mutex                 m_mutex;
    std::set<std::string>              m_denyPushes;
    std::map<std::string, std::string> m_redirects;
    std::vector<REQUEST>               m_requests;
    std::set<int>                      m_open;
    std::vector<std::thread>           m_workers;
    bool                               m_stopping = false;
    std::thread                        m_acceptor;
};

} // namespace ostrel_test
