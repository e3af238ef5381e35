// Reading the command line and locating the data folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "plugins/zvr/server/zvr_options.h"
#include "tests/support/test_support.h"

namespace
{

// Checks how the server's command line and environment become options, and which environment
// variable picks the data folder. One parameterised test feeds a table of argument lists to
// ZvrParseOptions and compares the resulting fields with each row. The token and the data folder
// depend on variables shared by the whole process, so those tests change them through a guard
// whose destructor puts the old values back even when a check fails.
struct OPTIONS_CASE
{
    const char*              name;
    std::vector<std::string> args;
    std::string              control, events;
    int32_t                  parentPid;
};

class PARSE_OPTIONS : public ::testing::TestWithParam<OPTIONS_CASE>
{};

TEST_P( PARSE_OPTIONS, ReadsWhatTheCommandLineSays )
{
    const OPTIONS_CASE&      c = GetParam();
    // The first entry stands for the program name, so the arguments under test start at index 1.
    // The pointers lead into the strings of c.args, which must stay alive until the parse is done.
    std::vector<const char*> argv = { "ostrel-zvr-git" };
    for( const auto& a : c.args )
        argv.push_back( a.c_str() );
    ZVR_SERVER_OPTIONS o = ZvrParseOptions( int( argv.size() ), argv.data() );
    EXPECT_EQ( o.control, c.control );
    EXPECT_EQ( o.events, c.events );
    EXPECT_EQ( o.parentPid, c.parentPid );
    // An empty address counts as no address: "--control" followed by "" must leave hasControl
    // false, just as leaving the option out does.
    EXPECT_EQ( o.hasControl, !c.control.empty() );
}

// An option takes the next word as its value, whatever that word looks like. In
// ValueLooksLikeAnOption, --control takes "--events", so "x" is left as a stray word and events
// stays empty. In ControlLast no word follows --control, so it sets nothing. A pid is read up to
// the first character that is no digit: "  +17x" gives 17 and "abc" gives 0.
INSTANTIATE_TEST_SUITE_P(
        Cases, PARSE_OPTIONS,
        ::testing::Values(
                OPTIONS_CASE{ "Nothing", {}, "", "", 0 },
                OPTIONS_CASE{
                        "All",
                        { "--control", "ipc://c", "--events", "ipc://e", "--parent-pid", "42" },
                        "ipc://c",
                        "ipc://e",
                        42 },
                OPTIONS_CASE{ "ControlLast", { "--events", "e", "--control" }, "", "e", 0 },
                OPTIONS_CASE{ "ControlEmpty", { "--control", "" }, "", "", 0 },
                OPTIONS_CASE{ "ValueLooksLikeAnOption",
                              { "--control", "--events", "x" },
                              "--events",
                              "",
                              0 },
                OPTIONS_CASE{ "RepeatedKeepsTheLast",
                              { "--control", "a", "--control", "b" },
                              "b",
                              "",
                              0 },
                OPTIONS_CASE{ "StrayWordSkipped",
                              { "--control", "c", "stray", "--events", "e" },
                              "c",
                              "e",
                              0 },
                OPTIONS_CASE{ "CaseMatters", { "--Control", "c" }, "", "", 0 },
                OPTIONS_CASE{ "PidLetters", { "--parent-pid", "abc" }, "", "", 0 },
                OPTIONS_CASE{ "PidLeadingBlanksAndSign", { "--parent-pid", "  +17x" }, "", "", 17 },
                OPTIONS_CASE{ "PidNegative", { "--parent-pid", "-5" }, "", "", -5 },
                // Past 32 bits the number saturates as strtol's does, never wrapping
                // round to some other process (4294967297 would otherwise be pid 1).
                OPTIONS_CASE{
                        "PidBeyond32Bits", { "--parent-pid", "4294967297" }, "", "", INT32_MAX },
                OPTIONS_CASE{
                        "PidBelow32Bits", { "--parent-pid", "-4294967297" }, "", "", INT32_MIN } ),
        []( const auto& info ) { return info.param.name; } );

// Sets or clears environment variables for one test and puts them back.
class ENV_GUARD
{
public:
    void Set( const char* name, const char* value )
    {
        // Only the first Set of a name records the old value. A second one, as in the loops below,
        // would otherwise save the test's own value and restore that.
        if( !m_saved.count( name ) )
        {
            // The text is copied before the variable changes, since setenv and unsetenv may
            // invalidate the pointer getenv returned. A missing variable is kept as nullopt, apart
            // from one that was set to "".
            const char* old = std::getenv( name );
            m_saved[name] = old ? std::optional<std::string>( old ) : std::nullopt;
        }
        if( value )
            setenv( name, value, 1 );
        else
            unsetenv( name );
    }
    ~ENV_GUARD()
    {
        // A variable that did not exist before is removed again rather than left behind empty.
        for( const auto& [k, v] : m_saved )
            v ? setenv( k.c_str(), v->c_str(), 1 ) : unsetenv( k.c_str() );
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

// The variable is removed first, so a token in the developer's own environment cannot affect the
// result. A missing variable reads as an empty token.
TEST( OPTIONS, TokenComesFromTheEnvironmentEvenWhenEmpty )
{
    ENV_GUARD   env;
    const char* argv[] = { "p" };
    env.Set( "OSTREL_ZVR_TOKEN", nullptr );
    EXPECT_EQ( ZvrParseOptions( 1, argv ).token, "" );
    env.Set( "OSTREL_ZVR_TOKEN", "t0k" );
    EXPECT_EQ( ZvrParseOptions( 1, argv ).token, "t0k" );
}

TEST( DATA_DIR, RootsAreTriedInOrderAndEmptyValuesAreIgnored )
{
    ENV_GUARD env;
    struct CASE
    {
        const char* dataDir;
        const char* localAppData;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // The first root gets only the backend id appended, the others get ostrel/zvr before it, and
    // HOME also gets .local/share. In the second row the empty first value is passed over and /l
    // wins.
    const CASE cases[] = {
        { "/d", "/l", "/x", "/h", "/d/org.ostrel.zvr.git" },
        { "", "/l", "/x", "/h", "/l/ostrel/zvr/org.ostrel.zvr.git" },
        { nullptr, nullptr, "/x", "/h", "/x/ostrel/zvr/org.ostrel.zvr.git" },
        { nullptr, nullptr, "", "/h", "/h/.local/share/ostrel/zvr/org.ostrel.zvr.git" },
        { nullptr, nullptr, nullptr, nullptr, "" },
        { "", "", "", "", "" },
    };
    // All four variables are set or removed in each round, so nothing carries over from the row
    // before.
    for( const CASE& c : cases )
    {
        env.Set( "OSTREL_ZVR_DATA_DIR", c.dataDir );
        env.Set( "LOCALAPPDATA", c.localAppData );
        env.Set( "XDG_DATA_HOME", c.xdg );
        env.Set( "HOME", c.home );
        EXPECT_EQ( ZvrDataDir( "org.ostrel.zvr.git" ).string(), c.expected );
    }
}

} // namespace
