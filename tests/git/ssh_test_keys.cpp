/*
 * Runs ssh-keygen to make key pairs and reads the public key files back, so that a test can
 * compare the code under test with what OpenSSH itself wrote. One reader splits a public key file
 * at white space, and the type, base64 and raw byte helpers build on it. Two scope guards redirect
 * a home folder: one sets libgit2's own setting, the other the HOME variable. Each remembers the
 * former value in its constructor and puts it back in its destructor.
 */
#include "tests/git/ssh_test_keys.h"

#include <cstdlib>
#include <regex>
#include <sstream>

#include <git2.h>

#include "common/git/vegit_hash.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

namespace vegit_test
{

fs::path MakeSSHKey( const fs::path& aPath, const std::string& aType,
                     const std::string& aPassphrase, const std::vector<std::string>& aExtra )
{
    std::vector<std::string> argv = { "ssh-keygen", "-q",
                                      "-t",         aType,
                                      "-N",         aPassphrase,
                                      "-C",         "test@" + aPath.filename().string(),
                                      "-f",         aPath.string() };
    argv.insert( argv.end(), aExtra.begin(), aExtra.end() );

    ostrel_test::COMMAND_RESULT r = ostrel_test::Run( argv );
    EXPECT_EQ( 0, r.exitCode ) << r.err;
    return aPath;
}


static std::vector<std::string> publicKeyFields( const fs::path& aPublicKey )
{
    std::istringstream       in( ostrel_test::ReadFile( aPublicKey ) );
    std::vector<std::string> fields;
    std::string              field;

    while( in >> field )
        fields.push_back( field );

    EXPECT_GE( fields.size(), 2u ) << aPublicKey;
    // EXPECT_GE records a failure but does not stop, so a short or empty file is padded with empty
    // strings to keep the callers' [0] and [1] in range.
    fields.resize( std::max<size_t>( fields.size(), 2 ) );
    return fields;
}


std::string PublicKeyBase64( const fs::path& aPublicKey )
{
    return publicKeyFields( aPublicKey )[1];
}


std::string PublicKeyType( const fs::path& aPublicKey )
{
    return publicKeyFields( aPublicKey )[0];
}


std::string PublicKeyBytes( const fs::path& aPublicKey )
{
    std::string bytes;
    EXPECT_TRUE( VEGIT::DecodeStrictBase64( wxString::FromUTF8( PublicKeyBase64( aPublicKey ) ),
                                            bytes ) );
    return bytes;
}


std::string OpenSSHFingerprint( const fs::path& aPublicKey )
{
    // The output needs a name of its own because the match keeps iterators into it; without a
    // match the answer is an empty string.
    const std::string out =
            ostrel_test::Run( { "ssh-keygen", "-l", "-f", aPublicKey.string() } ).out;
    std::smatch match;
    std::regex_search( out, match, std::regex( "SHA256:[A-Za-z0-9+/]+" ) );
    return match.str();
}


LIBGIT2_HOME::LIBGIT2_HOME( const fs::path& aHome )
{
    EnsureLibgit2();

    git_buf buffer = GIT_BUF_INIT;

    // The path is copied into m_previous before the buffer that holds it is disposed.
    if( git_libgit2_opts( GIT_OPT_GET_HOMEDIR, &buffer ) == 0 && buffer.ptr )
        m_previous = buffer.ptr;

    git_buf_dispose( &buffer );
    fs::create_directories( aHome );
    EXPECT_GIT_OK( git_libgit2_opts( GIT_OPT_SET_HOMEDIR, aHome.c_str() ) );
}


LIBGIT2_HOME::~LIBGIT2_HOME()
{
    // An empty m_previous means that no former folder was read, and null is passed instead of an
    // empty path.
    git_libgit2_opts( GIT_OPT_SET_HOMEDIR, m_previous.empty() ? nullptr : m_previous.c_str() );
}

SCOPED_HOME::SCOPED_HOME( const fs::path& aHome )
{
    if( const char* home = std::getenv( "HOME" ) )
        m_previous = home;

    fs::create_directories( aHome );
    setenv( "HOME", aHome.c_str(), 1 );
}


SCOPED_HOME::~SCOPED_HOME()
{
    setenv( "HOME", m_previous.c_str(), 1 );
}

} // namespace vegit_test
