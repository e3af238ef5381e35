// What the user is told about a repository that belongs to someone else:
// which folder to trust, never a home folder, and a command only where its
// characters are harmless.

#include "common/git/vegit_ownership.h"
#include "tests/transport/transport_fixture.h"

namespace transport_test
{
namespace
{

class OWNERSHIP_TEST : public TRANSPORT_TEST
{
protected:
    static std::string Command( const fs::path& aFolder )
    {
        return "git config --global --add safe.directory \"" + aFolder.string() + "\"";
    }

    static std::string Trusting( const fs::path& aFolder )
    {
        return "The repository at '" + aFolder.string()
               + "' belongs to another user, so git will not open it. To trust it, run the "
                 "command below and reopen the project.";
    }
};


TEST_F( OWNERSHIP_TEST, TheFolderToTrustIsTheWorkingFolderOrTheConfiguredWorkTree )
{
    const fs::path work = m_dir / "work";
    ostrel_test::MakeRepo( work, { { "sub/deep/file.txt", "x\n" } } );
    ostrel_test::Git( work,
                      { "worktree", "add", "-q", "-b", "side", ( m_dir / "linked" ).string() } );

    // A git folder whose configuration names a relative work tree, and one
    // that names it only in its worktree configuration.
    const fs::path separate = m_dir / "separate.git";
    ostrel_test::Git( m_dir.Path(), { "init", "-q", "--bare", separate.string() } );
    ostrel_test::Git( separate, { "config", "core.bare", "false" } );
    ostrel_test::Git( separate, { "config", "core.worktree", "../tree" } );

    const fs::path perWorktree = m_dir / "per-worktree.git";
    ostrel_test::Git( m_dir.Path(), { "init", "-q", "--bare", perWorktree.string() } );
    ostrel_test::Git( perWorktree, { "config", "core.bare", "false" } );
    ostrel_test::Git( perWorktree, { "config", "extensions.worktreeConfig", "true" } );
    ostrel_test::WriteFile( perWorktree / "config.worktree",
                            "[core]\n\tworktree = ../elsewhere\n" );

    const fs::path bare = m_dir / "bare.git";
    ostrel_test::Git( m_dir.Path(), { "init", "-q", "--bare", bare.string() } );
    ostrel_test::Git( bare, { "config", "core.worktree", "../ignored" } );

    struct CASE
    {
        const char* what;
        fs::path    path;
        std::string gitFolder;
        fs::path    folder;
    };

    const CASE cases[] = {
        { "a file deep in the working folder", work / "sub" / "deep" / "file.txt",
          ( work / ".git" ).string() + "/", work },
        { "a path inside the git folder", work / ".git" / "objects",
          ( work / ".git" ).string() + "/", work / ".git" },
        { "a linked worktree", m_dir / "linked" / "sub",
          ( work / ".git" / "worktrees" / "linked" ).string() + "/", m_dir / "linked" },
        { "a relative core.worktree", m_dir / "tree" / "file", separate.string() + "/",
          m_dir / "tree" },
        { "a worktree configuration", m_dir / "elsewhere", perWorktree.string(),
          m_dir / "elsewhere" },
        { "a bare repository", bare / "refs", bare.string() + "/", bare },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.what );
        const VEGIT_OWNERSHIP_REFUSAL refusal =
                VEGIT::DescribeOwnershipRefusal( W( c.path ), wxString::FromUTF8( c.gitFolder ) );

        EXPECT_FALSE( refusal.holdsHomeFolder );
        EXPECT_EQ( Trusting( c.folder ), U( refusal.message ) );
        EXPECT_EQ( Command( c.folder ), U( refusal.trustCommand ) );
    }
}


TEST_F( OWNERSHIP_TEST, AHomeFolderOrOneAboveItIsNeverDescribed )
{
    const fs::path home = m_dir / "above" / "users" / "me";
    ostrel_test::MakeRepo( home, { { "a.txt", "a\n" } } );
    ostrel_test::MakeRepo( m_dir / "above", { { "b.txt", "b\n" } } );
    vegit_test::SCOPED_HOME scopedHome( home );

    for( const fs::path& repo : { home, m_dir / "above" } )
    {
        SCOPED_TRACE( repo.string() );
        const VEGIT_OWNERSHIP_REFUSAL refusal =
                VEGIT::DescribeOwnershipRefusal( W( repo / "a.txt" ), W( repo / ".git" ) );

        EXPECT_TRUE( refusal.holdsHomeFolder );
        EXPECT_EQ( "", U( refusal.message ) );
        EXPECT_EQ( "", U( refusal.trustCommand ) );
    }

    // A folder beside the home is described as usual.
    ostrel_test::MakeRepo( m_dir / "above" / "users" / "you", { { "c.txt", "c\n" } } );
    EXPECT_FALSE( VEGIT::DescribeOwnershipRefusal( W( m_dir / "above" / "users" / "you" ),
                                                   W( m_dir / "above" / "users" / "you" / ".git" ) )
                          .holdsHomeFolder );
}


TEST_F( OWNERSHIP_TEST, ACommandIsGivenOnlyForFolderNamesWithHarmlessCharacters )
{
    struct CASE
    {
        const char* name;
        bool        command;
    };

    const CASE cases[] = {
        { "it's (copy) [1] {a} +=#@~,", true },
        { "Entw\xc3\xbcrfe \xd0\xbf\xd0\xbb\xd0\xb0\xd1\x82\xd1\x8b",
          true }, // letters of other scripts
        { "cost $HOME", false },
        { "100%", false },
        { "say \"hi\"", false },
        { "a&b", false },
        { "back`tick`", false },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        const fs::path repo = m_dir / c.name;
        ostrel_test::MakeRepo( repo, { { "a.txt", "a\n" } } );

        const VEGIT_OWNERSHIP_REFUSAL refusal =
                VEGIT::DescribeOwnershipRefusal( W( repo / "a.txt" ), W( repo / ".git" ) );

        if( c.command )
        {
            EXPECT_EQ( Trusting( repo ), U( refusal.message ) );
            EXPECT_EQ( Command( repo ), U( refusal.trustCommand ) );
        }
        else
        {
            EXPECT_EQ(
                    "The repository at '" + repo.string()
                            + "' belongs to another user, so git will not open it. To trust it, "
                              "add "
                              "its folder to git's safe.directory setting and reopen the project.",
                    U( refusal.message ) );
            EXPECT_EQ( "", U( refusal.trustCommand ) );
        }
    }

    const fs::path star = m_dir / "*";
    ostrel_test::MakeRepo( star, { { "a.txt", "a\n" } } );
    const VEGIT_OWNERSHIP_REFUSAL refusal =
            VEGIT::DescribeOwnershipRefusal( W( star ), W( star / ".git" ) );
    EXPECT_EQ( "The repository at '" + star.string()
                       + "' belongs to another user, so git will not open it. git reads a folder "
                         "named "
                         "'*' as a wildcard, so rename the folder before trusting it.",
               U( refusal.message ) );
    EXPECT_EQ( "", U( refusal.trustCommand ) );
}

} // namespace
} // namespace transport_test
