// Author identity from the git configuration levels, the application's
// settings and a fallback.

#include "common/git/vegit_author_config.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::WriteFile;

namespace
{

// Derives the two presence flags from the text: an empty string counts as absent. identity( "",
// "l@x" ) gives hasName false and hasEmail true. Both pointers are read, so neither may be null.
GitUserConfig identity( const char* aName, const char* aEmail )
{
    return { aName, aEmail, *aName != 0, *aEmail != 0 };
}


COMMON_SETTINGS::GIT settings( bool aUseGitIdentity, const char* aName, const char* aEmail )
{
    COMMON_SETTINGS::GIT git;
    git.useGitIdentity = aUseGitIdentity;
    git.authorName = aName;
    git.authorEmail = aEmail;
    return git;
}


// Compares the flags as well as the strings, so an empty name that is marked as present still
// fails.
void expectIdentity( const GitUserConfig& aExpected, const GitUserConfig& aActual )
{
    EXPECT_EQ( aExpected.name, aActual.name );
    EXPECT_EQ( aExpected.email, aActual.email );
    EXPECT_EQ( aExpected.hasName, aActual.hasName );
    EXPECT_EQ( aExpected.hasEmail, aActual.hasEmail );
}

} // namespace


// The user's own levels live in a folder of this test, never the developer's.
class AUTHOR_CONFIG_TEST : public GIT_REPO_TEST
{
protected:
    // The base class comes first because reopen() replaces its m_repo. The search paths must be
    // set before that reopening, or the repository would keep the configuration it found earlier.
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        fs::create_directories( m_global.Path() / "git" );
        fs::create_directories( m_xdg.Path() / "git" );
        // The global level looks for .gitconfig straight in its folder, the XDG level for a file
        // named config in the git folder; the tests write their files to match.
        setSearchPath( GIT_CONFIG_LEVEL_GLOBAL, m_global.Path() );
        setSearchPath( GIT_CONFIG_LEVEL_XDG, m_xdg.Path() / "git" );
        // Nothing creates the folder "none", so the system and ProgramData levels find no file and
        // add no values.
        setSearchPath( GIT_CONFIG_LEVEL_SYSTEM, m_xdg.Path() / "none" );
        setSearchPath( GIT_CONFIG_LEVEL_PROGRAMDATA, m_xdg.Path() / "none" );
        reopen();
    }

    void TearDown() override
    {
        for( int level : { GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM,
                           GIT_CONFIG_LEVEL_PROGRAMDATA } )
        {
            // Search paths belong to the whole process, not to a repository. A null path puts the
            // default back, so that later tests do not read from this test's folders.
            git_libgit2_opts( GIT_OPT_SET_SEARCH_PATH, level, nullptr );
        }

        GIT_REPO_TEST::TearDown();
    }

    static void setSearchPath( int aLevel, const fs::path& aPath )
    {
        ASSERT_GIT_OK( git_libgit2_opts( GIT_OPT_SET_SEARCH_PATH, aLevel, aPath.c_str() ) );
    }

    // Configuration is read when a repository is opened.
    void reopen()
    {
        // The old handle is gone after this, so nothing obtained from it may be used across a
        // call.
        git_repository_free( m_repo );
        m_repo = OpenRepo( m_path );
    }

    ostrel_test::TEMP_DIR m_global;
    ostrel_test::TEMP_DIR m_xdg;
};


TEST_F( AUTHOR_CONFIG_TEST, LocalAndGlobalIdentitiesAreReadPartByPart )
{
    // The repository gets only an email, while the global file has both parts. This gap lets the
    // test see each part being chosen on its own.
    Git( m_path, { "config", "user.email", "local@example.invalid" } );
    WriteFile( m_global.Path() / ".gitconfig",
               "[user]\n\tname = Global Name\n\temail = global@example.invalid\n" );
    reopen();

    // Starts with values that no configuration holds: the read must empty the missing name and
    // clear its flag, not just skip it.
    GitUserConfig local = identity( "stale", "stale" );
    GitUserConfig global;
    VEGIT::ReadAuthorConfig( m_repo, local, global );

    expectIdentity( identity( "", "local@example.invalid" ), local );
    expectIdentity( identity( "Global Name", "global@example.invalid" ), global );

    // The settings are empty, so the name falls through to the global level while the email stops
    // at the local one.
    expectIdentity( identity( "Global Name", "local@example.invalid" ),
                    VEGIT::ResolveAuthor( settings( false, "", "" ), local, global, "", "" ) );

    // Without a repository only the user's levels count.
    VEGIT::ReadAuthorConfig( nullptr, local, global );
    // `local` still held the repository's email from the first read; without a repository it must
    // come back empty.
    expectIdentity( identity( "", "" ), local );
    expectIdentity( identity( "Global Name", "global@example.invalid" ), global );
}


TEST_F( AUTHOR_CONFIG_TEST, TheFirstUserLevelWinsEachPartOnItsOwn )
{
    // This file has no name, so the name must come from the XDG file, while its email hides the
    // XDG one.
    WriteFile( m_global.Path() / ".gitconfig", "[user]\n\temail = global@example.invalid\n" );
    WriteFile( m_xdg.Path() / "git" / "config",
               "[user]\n\tname = Xdg Name\n\temail = xdg@example.invalid\n" );
    reopen();

    GitUserConfig local, global;
    VEGIT::ReadAuthorConfig( m_repo, local, global );

    expectIdentity( identity( "", "" ), local );
    expectIdentity( identity( "Xdg Name", "global@example.invalid" ), global );

    wxString    value = "untouched";
    git_config* config = nullptr;
    ASSERT_GIT_OK( git_repository_config( &config, m_repo ) );
    EXPECT_TRUE( VEGIT::ReadConfigString( config, "user.name", value ) );
    EXPECT_EQ( "Xdg Name", value );
    // Set again so that a failed lookup can be seen to leave the caller's string alone.
    value = "untouched";
    EXPECT_FALSE( VEGIT::ReadConfigString( config, "user.nothing", value ) );
    EXPECT_EQ( "untouched", value );
    // git_repository_config hands the caller a reference of its own, which has to be freed apart
    // from the repository.
    git_config_free( config );
}


TEST( AUTHOR_RESOLUTION, ResolveAuthorTakesEachPartFromTheFirstThatHasIt )
{
    struct CASE
    {
        const char*          name;
        COMMON_SETTINGS::GIT settings;
        GitUserConfig        local, global;
        const char*          fallbackName;
        const char*          fallbackEmail;
        GitUserConfig        expected;
    };

    // The rows fix the order local, settings, global, fallback, applied to name and email
    // separately. With useGitIdentity true the settings step drops out: the third row takes the
    // name G from global, and since global has no email, f@x from the fallback, never s@x. In the
    // last row the name L is local, and the email s@x comes from the settings before global's g@x
    // is looked at.
    const CASE cases[] = {
        { "local first", settings( false, "S", "s@x" ), identity( "L", "l@x" ),
          identity( "G", "g@x" ), "F", "f@x", identity( "L", "l@x" ) },
        { "settings before global", settings( false, "S", "s@x" ), identity( "", "" ),
          identity( "G", "g@x" ), "F", "f@x", identity( "S", "s@x" ) },
        { "git identity skips the settings", settings( true, "S", "s@x" ), identity( "", "" ),
          identity( "G", "" ), "F", "f@x", identity( "G", "f@x" ) },
        { "fallback last", settings( false, "", "" ), identity( "", "" ), identity( "", "" ), "F",
          "f@x", identity( "F", "f@x" ) },
        { "nothing at all", settings( true, "A", "" ), identity( "", "" ), identity( "", "" ), "",
          "", identity( "", "" ) },
        { "parts from different places", settings( false, "", "s@x" ), identity( "L", "" ),
          identity( "G", "g@x" ), "", "", identity( "L", "s@x" ) },
    };

    for( const CASE& c : cases )
    {
        // Names the row in a failure, as the checks themselves sit in a shared helper.
        SCOPED_TRACE( c.name );
        expectIdentity( c.expected, VEGIT::ResolveAuthor( c.settings, c.local, c.global,
                                                          c.fallbackName, c.fallbackEmail ) );
    }
}


TEST( AUTHOR_RESOLUTION, AuthorPreferenceChanged )
{
    struct CASE
    {
        COMMON_SETTINGS::GIT before, after;
        bool                 changed;
    };

    // While both sides use the git identity, different names and emails in the settings have no
    // effect and count as no change. Switching the flag counts even with equal texts. With the
    // flag off, either part alone is enough, and "A" against "a" shows that case matters.
    const CASE cases[] = {
        { settings( true, "A", "a@x" ), settings( true, "B", "b@x" ), false },
        { settings( true, "A", "a@x" ), settings( false, "A", "a@x" ), true },
        { settings( false, "A", "a@x" ), settings( false, "A", "a@x" ), false },
        { settings( false, "A", "a@x" ), settings( false, "a", "a@x" ), true },
        { settings( false, "A", "a@x" ), settings( false, "A", "b@x" ), true },
    };

    for( const CASE& c : cases )
        EXPECT_EQ( c.changed, VEGIT::AuthorPreferenceChanged( c.before, c.after ) );
}
