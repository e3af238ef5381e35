#include "tests/git/git_test_fixture.h"
#include "tests/git/git_assert.h"

#include <mutex>
#include <sstream>

#include <wx/init.h>

#include "common/git/vegit_translate.h"

namespace vegit_test
{

namespace
{

// wx strings, translations and trace logging need the library initialised.
class WX_ENVIRONMENT : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_wx = std::make_unique<wxInitializer>();
        // As the program does at its start, before any test starts a thread.
        VEGIT::PrepareTranslations();
        // Code that caches libgit2 objects must not meet an uninitialised
        // library, whichever test of the program runs first.
        EnsureLibgit2();
    }
    void TearDown() override { m_wx.reset(); }

private:
    std::unique_ptr<wxInitializer> m_wx;
};

const auto* const wxEnvironment = ::testing::AddGlobalTestEnvironment( new WX_ENVIRONMENT );

} // namespace


void EnsureLibgit2()
{
    static std::once_flag once;
    std::call_once( once, [] { git_libgit2_init(); } );
}


std::vector<std::string> Lines( const std::string& aText )
{
    std::vector<std::string> out;
    std::istringstream       in( aText );

    for( std::string line; std::getline( in, line ); )
    {
        if( !line.empty() )
            out.push_back( line );
    }

    return out;
}


void ConfigureAuthor( const fs::path& aRepo )
{
    ostrel_test::Git( aRepo, { "config", "user.name", "Local Author" } );
    ostrel_test::Git( aRepo, { "config", "user.email", "local@example.invalid" } );
}


git_repository* OpenRepo( const fs::path& aPath )
{
    git_repository* repo = nullptr;
    EXPECT_GIT_OK( git_repository_open( &repo, aPath.c_str() ) ) << aPath;
    return repo;
}


void GIT_REPO_TEST::SetUp()
{
    EnsureLibgit2();
    m_path = m_dir / "repo";
    ostrel_test::MakeRepo( m_path, { { "a.txt", "a\n" } } );
    m_repo = OpenRepo( m_path );
    ASSERT_NE( nullptr, m_repo );
}


void GIT_REPO_TEST::TearDown()
{
    git_repository_free( m_repo );
}


std::string GIT_REPO_TEST::CommitFile( const std::string& aFile, const std::string& aContent )
{
    ostrel_test::WriteFile( m_path / aFile, aContent );
    ostrel_test::Git( m_path, { "add", "--", aFile } );
    ostrel_test::Git( m_path, { "commit", "-q", "-m", "change " + aFile } );
    return ostrel_test::GitOut( m_path, { "rev-parse", "HEAD" } );
}


std::string GIT_REPO_TEST::CommitBesideChanging( const std::string& aParent,
                                                 const std::string& aFile,
                                                 const std::string& aContent )
{
    const std::string index = ( m_dir / "beside.index" ).string();
    const std::map<std::string, std::optional<std::string>> env = { { "GIT_INDEX_FILE", index } };
    const auto git = [&]( const std::vector<std::string>& aArgs, const std::string& aInput = {} ) {
        std::vector<std::string> argv = { "git",
                                          "-C",
                                          m_path.string(),
                                          "-c",
                                          "user.name=Other Program",
                                          "-c",
                                          "user.email=other@example.invalid" };
        argv.insert( argv.end(), aArgs.begin(), aArgs.end() );
        const ostrel_test::COMMAND_RESULT r = ostrel_test::Run( argv, {}, env, aInput );
        EXPECT_EQ( 0, r.exitCode ) << r.err;
        std::string out = r.out;

        while( !out.empty() && out.back() == '\n' )
            out.pop_back();

        return out;
    };

    git( { "read-tree", aParent } );
    const std::string blob = git( { "hash-object", "-w", "--stdin" }, aContent );
    git( { "update-index", "--add", "--cacheinfo", "100644," + blob + "," + aFile } );
    const std::string tree = git( { "write-tree" } );
    fs::remove( index );
    return git( { "commit-tree", "-p", aParent, "-m", "beside: " + aFile, tree } );
}


std::string GIT_REPO_TEST::GitRef( const std::string& aName )
{
    ostrel_test::COMMAND_RESULT r =
            ostrel_test::Git( m_path, { "rev-parse", "-q", "--verify", aName }, false );

    std::string out = r.out;

    while( !out.empty() && ( out.back() == '\n' || out.back() == '\r' ) )
        out.pop_back();

    return r.exitCode == 0 ? out : std::string();
}


void GIT_REPO_TEST::ExpectFsckClean()
{
    ostrel_test::COMMAND_RESULT r =
            ostrel_test::Git( m_path, { "fsck", "--strict", "--no-dangling" }, false );
    EXPECT_EQ( 0, r.exitCode ) << r.out << r.err;
    EXPECT_EQ( "", r.err );
}

} // namespace vegit_test
