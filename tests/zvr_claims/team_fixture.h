#pragma once
// Two teammates, Ada and Bob, each with a working clone of one bare
// repository and the real program serving it over nng with an events
// listener of its own. The remote is served by git daemon, sshd or git
// http-backend on the loopback interface; the git command line judges what
// the programs left on it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/transport/transport_fixture.h"
#include "tests/zvr_git/zvr_git_fixture.h"
#include "veapi/workspace_requests.pb.h"

namespace zvr_claims_test
{

namespace fs = std::filesystem;
using transport_test::SERVER;
using zvr_git_test::WORKSPACE_PROCESS;

// The item every test claims, and a second tracked file.
inline const std::string ITEM = "boards/main.ostrel_pcb";
inline const std::string OTHER_ITEM = "docs/readme.txt";

class TEAM : public transport_test::TRANSPORT_TEST
{
public:
    struct MEMBER
    {
        std::string                        name;
        std::string                        email;
        std::string                        workspaceId;
        fs::path                           work;
        fs::path                           dataDir;
        std::unique_ptr<WORKSPACE_PROCESS> program;

        veapi::zvr::ZvrResponse Call( const google::protobuf::Message& aRequest,
                                      const std::string&               aRequestId = "r" )
        {
            return program->Call( aRequest, aRequestId );
        }
    };

protected:
    // The repository on that server (with ITEM and OTHER_ITEM) and the two
    // working clones; for sshd, a key the server lets in and its host key
    // trusted.
    void Serve( SERVER aServer );

    // Starts the member's program, polling every `aPollMs` (the program's
    // default when 0), and binds its session to the clone (as a copy of the
    // library at the locator, when one is given).
    void Start( MEMBER& aMember, uint64_t aPollMs = 0, const std::string& aLocator = "" );

    // Ends the member's program with SIGKILL.
    void Kill( MEMBER& aMember ) { aMember.program->Kill(); }

    // The first event of the member's listener that the predicate accepts,
    // waiting for it a while; none when it does not come.
    std::optional<veapi::workspace::EventEnvelope>
    WaitForEvent( const MEMBER&                                                        aMember,
                  const std::function<bool( const veapi::workspace::EventEnvelope& )>& aAccept );

    // What the bare repository / a clone holds under the item's claim
    // reference ("" none).
    std::string RemoteClaim( const std::string& aItemId = ITEM ) const;
    std::string LocalClaim( const MEMBER& aMember, const std::string& aItemId = ITEM ) const;

    // The user named by the claim record the remote holds for the item.
    std::string RemoteClaimUser( const std::string& aItemId = ITEM ) const;

    // The updates of the item's claim reference the bare repository logged
    // since its last creation (every update is logged).
    size_t RemoteClaimWrites( const std::string& aItemId = ITEM ) const;

    // The number of journal intents in the member's data folder.
    size_t Intents( const MEMBER& aMember ) const;

    // How many requests the shared HTTP server saw for the served repository.
    size_t HttpRequests() const;

    transport_test::SERVED_REPO m_served;
    MEMBER                      ada{ "Ada", "ada@example.org", "ws-ada", {}, {}, {} };
    MEMBER                      bob{ "Bob", "bob@example.org", "ws-bob", {}, {}, {} };
};


veapi::zvr::LockRequest   LockOf( const std::string& aItemId,
                                  const std::string& aIdempotencyId = "" );
veapi::zvr::UnlockRequest UnlockOf( const std::string& aItemId,
                                    const std::string& aIdempotencyId = "" );


// The lock in a reply of that type; a default one when the reply holds none.
template<typename REPLY>
veapi::workspace::LockInfo LockIn( const veapi::zvr::ZvrResponse& aResponse )
{
    const std::optional<REPLY> reply = ZvrReplyOf<REPLY>( aResponse );
    return reply ? reply->lock() : veapi::workspace::LockInfo{};
}

} // namespace zvr_claims_test
