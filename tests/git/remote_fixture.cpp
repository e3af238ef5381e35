#include "tests/git/remote_fixture.h"

namespace vegit_test
{

namespace
{

void applyChanges( const fs::path& aRepo, const FILE_CHANGES& aChanges )
{
    for( const auto& [path, content] : aChanges )
    {
        if( content )
        {
            ostrel_test::WriteFile( aRepo / path, *content );
            ostrel_test::Git( aRepo, { "add", "--", path } );
        }
        else
        {
            ostrel_test::Git( aRepo, { "rm", "-q", "--", path } );
        }
    }
}

} // namespace


void REMOTE_REPO_TEST::SetUp()
{
    EnsureLibgit2();
    m_origin = m_dir / "origin.git";
    m_path = m_dir / "repo";
    m_theirs = m_dir / "theirs";

    ostrel_test::Git( m_dir.Path(), { "init", "-q", "--bare", "-b", "main", m_origin.string() } );
    ostrel_test::MakeRepo( m_theirs, InitialFiles() );
    ostrel_test::Git( m_theirs, { "remote", "add", "origin", m_origin.string() } );
    ostrel_test::Git( m_theirs, { "push", "-q", "-u", "origin", "main" } );
    ostrel_test::Git( m_dir.Path(), { "clone", "-q", m_origin.string(), m_path.string() } );
    ConfigureAuthor( m_path );

    m_repo = OpenRepo( m_path );
    ASSERT_NE( nullptr, m_repo );
}


std::string REMOTE_REPO_TEST::TheirCommit( const FILE_CHANGES& aChanges,
                                           const std::string&  aMessage )
{
    applyChanges( m_theirs, aChanges );
    ostrel_test::Git( m_theirs, { "commit", "-q", "-m", aMessage } );
    ostrel_test::Git( m_theirs, { "push", "-q", "origin", "main" } );
    return ostrel_test::GitOut( m_theirs, { "rev-parse", "HEAD" } );
}


std::string REMOTE_REPO_TEST::OurCommit( const FILE_CHANGES& aChanges, const std::string& aMessage )
{
    applyChanges( m_path, aChanges );
    ostrel_test::Git( m_path, { "commit", "-q", "-m", aMessage } );
    return Head();
}


void REMOTE_REPO_TEST::Fetch()
{
    ostrel_test::Git( m_path, { "fetch", "-q", "origin" } );
}


std::string REMOTE_REPO_TEST::FetchedId()
{
    std::string id;

    git_repository_fetchhead_foreach(
            m_repo,
            []( const char*, const char*, const git_oid* aId, unsigned int aIsMerge,
                void* aPayload ) {
                if( aIsMerge )
                {
                    char text[GIT_OID_SHA1_HEXSIZE + 1];
                    git_oid_tostr( text, sizeof( text ), aId );
                    *static_cast<std::string*>( aPayload ) = text;
                }

                return 0;
            },
            &id );

    EXPECT_EQ( 40u, id.size() ) << "FETCH_HEAD names no commit to merge";
    return id;
}


std::string REMOTE_REPO_TEST::Status()
{
    return ostrel_test::Git( m_path, { "status", "--porcelain" } ).out;
}


std::string REMOTE_REPO_TEST::CommitBeside( const std::string& aParent,
                                            const std::string& aMessage )
{
    return ostrel_test::GitOut(
            m_path, { "commit-tree", "-p", aParent, "-m", aMessage, aParent + "^{tree}" } );
}


FETCHED_HEAD::FETCHED_HEAD( git_repository* aRepo, const std::string& aId )
{
    git_oid id;
    EXPECT_EQ( 0, git_oid_fromstr( &id, aId.c_str() ) );
    EXPECT_EQ( 0, git_annotated_commit_lookup( &m_commit, aRepo, &id ) );
}

} // namespace vegit_test
