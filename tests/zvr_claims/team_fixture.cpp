/*
 * Sets up a served bare repository with a clone for each of two members, runs a program on a
 * clone, and reads back what was left behind. Serve has to come first: it fills m_served and the
 * members' folders, which Start and the queries use. Start then creates the program that Call and
 * WaitForEvent go through. The claim queries bypass that program and run git on the repositories,
 * finding a claim by one shared prefix plus the encoded item id.
 */
#include "tests/zvr_claims/team_fixture.h"

#include <chrono>

#include "plugins/zvr/git/records/zvr_records.h"
#include "tests/zvr_remote/remote_fixture.h"

using namespace std::chrono_literals;

namespace zvr_claims_test
{

namespace
{

const std::string CLAIMS = "refs/ostrel/checkouts/";

} // namespace


void TEAM::Serve( SERVER aServer )
{
    if( aServer == SERVER::SSH )
    {
        // Revoking comes before the new key is set up, since the reverse order would shut out the
        // key this test needs.
        ostrel_test::SSH_SERVER::Shared().RevokeAll();
        SSHKey( "id_ed25519", true );
        TrustSSHServer();
    }

    m_served = transport_test::ServeRepo( aServer, m_dir.Path(), zvr_remote_test::RepoName(),
                                          { { ITEM, "board\n" }, { OTHER_ITEM, "readme\n" } } );

    // Every update of a claim is logged, so that a second write shows.
    ostrel_test::Git( m_served.bare, { "config", "core.logAllRefUpdates", "always" } );

    for( MEMBER* member : { &ada, &bob } )
    {
        // For Ada this gives "work-ws-ada" and "data-ws-ada", so the two members share no folder.
        member->work = m_dir / ( "work-" + member->workspaceId );
        member->dataDir = m_dir / ( "data-" + member->workspaceId );
        // Cloning from the path on disk needs no sign-in and adds nothing to HttpRequests(); only
        // afterwards does "origin" point at the served URL.
        ostrel_test::Git( m_dir.Path(),
                          { "clone", "-q", m_served.bare.string(), member->work.string() } );
        ostrel_test::Git( member->work, { "remote", "set-url", "origin", m_served.url } );
    }
}


void TEAM::Start( MEMBER& aMember, uint64_t aPollMs, const std::string& aLocator )
{
    std::map<std::string, std::optional<std::string>> environment;

    if( aPollMs > 0 )
        environment["OSTREL_ZVR_POLL_INTERVAL_MS"] = std::to_string( aPollMs );

    aMember.program = std::make_unique<WORKSPACE_PROCESS>( aMember.dataDir, environment );
    // A fatal failure returns from Start alone; the calling test runs on unless it checks for one
    // itself.
    ASSERT_NO_FATAL_FAILURE( aMember.program->Start() );

    veapi::zvr::Hello hello = zvr_git_test::MakeHello( aMember.work.string(), aLocator );
    hello.mutable_workspace()->set_workspace_id( aMember.workspaceId );
    hello.mutable_author()->set_display_name( aMember.name );
    hello.mutable_author()->set_email( aMember.email );
    ASSERT_ZVR_OK( aMember.Call( hello ) );
}


std::optional<veapi::workspace::EventEnvelope>
TEAM::WaitForEvent( const MEMBER&                                                        aMember,
                    const std::function<bool( const veapi::workspace::EventEnvelope& )>& aAccept )
{
    std::optional<veapi::workspace::EventEnvelope> found;

    ostrel_test::WaitUntil( [&] {
        // Each try scans from the first event again, so one that arrived before this call is
        // accepted too.
        for( const veapi::workspace::EventEnvelope& event : aMember.program->Events() )
        {
            if( aAccept( event ) )
            {
                found = event;
                return true;
            }
        }

        return false;
    } );

    return found;
}


std::string TEAM::RemoteClaim( const std::string& aItemId ) const
{
    return RefIn( m_served.bare, CLAIMS + ZvrEncodeItemId( aItemId ) );
}


std::string TEAM::LocalClaim( const MEMBER& aMember, const std::string& aItemId ) const
{
    return RefIn( aMember.work, CLAIMS + ZvrEncodeItemId( aItemId ) );
}


std::string TEAM::RemoteClaimUser( const std::string& aItemId ) const
{
    const std::string commit = RemoteClaim( aItemId );

    if( commit.empty() )
        return "";

    const std::string message =
            ostrel_test::GitOut( m_served.bare, { "log", "-1", "--format=%B", commit } );
    const nlohmann::json record = ZvrReadRecordTrailer( message + "\n" );
    // A record without "user" gives "", the same as no claim, but a "user" that is not a string
    // makes value() throw.
    return record.is_object() ? record.value( "user", "" ) : "";
}


size_t TEAM::RemoteClaimWrites( const std::string& aItemId ) const
{
    const ostrel_test::COMMAND_RESULT log = ostrel_test::Git(
            m_served.bare,
            { "reflog", "show", "--format=%H", CLAIMS + ZvrEncodeItemId( aItemId ), "--" }, false );

    size_t lines = 0;

    // Each logged update prints one hash and a line end, so a creation followed by one update
    // counts 2.
    for( char c : log.out )
        lines += c == '\n';

    return lines;
}


size_t TEAM::Intents( const MEMBER& aMember ) const
{
    size_t          count = 0;
    std::error_code ec;

    // The error_code overloads keep a missing folder from throwing: the count is then 0, and an
    // error midway ends the walk with the count so far.
    for( auto it = fs::recursive_directory_iterator( aMember.dataDir, ec );
         !ec && it != fs::recursive_directory_iterator(); it.increment( ec ) )
    {
        count += it->path().extension() == ".intent";
    }

    return count;
}


size_t TEAM::HttpRequests() const
{
    return transport_test::SharedHttpRequests( m_served.bare.filename().string() ).size();
}


veapi::zvr::LockRequest LockOf( const std::string& aItemId, const std::string& aIdempotencyId )
{
    veapi::zvr::LockRequest request;
    request.set_item_id( aItemId );
    request.set_idempotency_id( aIdempotencyId );
    return request;
}


veapi::zvr::UnlockRequest UnlockOf( const std::string& aItemId, const std::string& aIdempotencyId )
{
    veapi::zvr::UnlockRequest request;
    request.set_item_id( aItemId );
    request.set_idempotency_id( aIdempotencyId );
    return request;
}

} // namespace zvr_claims_test
