#pragma once
// The user's SSH key files: where they are, which to offer to a host and in
// what order, their public keys and whether a passphrase protects them.

#include <string>
#include <vector>

#include <wx/string.h>

namespace VEGIT
{

// Home folders worth looking in for ".ssh", in order, duplicates kept.
std::vector<wxString> HomeDirCandidates();

// The first candidate that holds ".ssh", else the first candidate.
wxString HomeDir();

// HomeDir()/.ssh without a trailing separator; empty without a home.
wxString SSHKeyFolder();

// Private keys worth offering to the host, in offering order, each once.
std::vector<wxString> DefaultSSHKeyCandidates( const wxString& aHome, const wxString& aHost,
                                               const wxString& aSSHCommand );

// Paths named by "-i" options of an SSH command line; the command is never run.
std::vector<wxString> ParseSSHCommandIdentityFiles( const wxString& aSSHCommand,
                                                    const wxString& aHome );

// IdentityFile paths of an ssh config that apply to the host.
std::vector<wxString> ParseSSHConfigIdentityFiles( const wxString& aConfig, const wxString& aHost,
                                                   const wxString& aHome );

// The key's public key file, derived from the private key into the derived
// folder when none lies beside it; empty when there is none.
wxString EnsurePublicKeyFile( const wxString& aKey );

// The existing public key file of the key; never writes. Empty when none.
wxString PublicKeyPath( const wxString& aKey );

// The path without a trailing ".pub".
wxString PrivateKeyPath( const wxString& aPath );

// The key blob of the key's public key file; empty when there is none.
std::string PublicKeyBlob( const wxString& aKey );

bool IsOfferableSSHKey( const wxString& aKey );
bool IsSameSSHKey( const wxString& aFirst, const wxString& aSecond );

bool IsPrivateKeyEncrypted( const wxString& aKeyText );
bool IsPrivateKeyFileEncrypted( const wxString& aPath );

// The folder public keys are derived into; empty (the default) derives none.
void SetDerivedPublicKeyFolder( const wxString& aFolder );

} // namespace VEGIT
