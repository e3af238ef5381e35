#pragma once
// Keys and known_hosts files made by the real ssh-keygen, and libgit2's home
// folder pointed at a temporary folder for the length of a test.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace vegit_test
{

namespace fs = std::filesystem;

// Runs ssh-keygen -q -t TYPE -N PASSPHRASE -C COMMENT -f PATH plus `aExtra`;
// fails the test when it fails. Answers the private key path.
fs::path MakeSSHKey( const fs::path& aPath, const std::string& aType,
                     const std::string&              aPassphrase = "",
                     const std::vector<std::string>& aExtra = {} );

// The second field of a public key file ("type base64 comment").
std::string PublicKeyBase64( const fs::path& aPublicKey );

// The raw key blob of a public key file.
std::string PublicKeyBytes( const fs::path& aPublicKey );

// The key type of a public key file.
std::string PublicKeyType( const fs::path& aPublicKey );

// "SHA256:" and the fingerprint of a public key file, as OpenSSH prints it.
std::string OpenSSHFingerprint( const fs::path& aPublicKey );

// libgit2's home folder set to a folder of the test's own while it lives.
class LIBGIT2_HOME
{
public:
    explicit LIBGIT2_HOME( const fs::path& aHome );
    ~LIBGIT2_HOME();

private:
    std::string m_previous;
};

// $HOME pointed at a folder of the test's own while it lives, so that key
// discovery looks in that folder's ".ssh".
class SCOPED_HOME
{
public:
    explicit SCOPED_HOME( const fs::path& aHome );
    ~SCOPED_HOME();

private:
    std::string m_previous;
};

} // namespace vegit_test
