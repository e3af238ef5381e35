#pragma once
// The claims store: who is editing which item of the workspace, kept as git
// references and shared through the remote. In this form it only reads the
// local claim references; taking, giving back and refreshing claims come
// with the workspace records.

#include <string>

struct git_repository;
class ZVR_GIT_REMOTE;
struct ZVR_AUTHOR;

class ZVR_GIT_CHECKOUTS
{
public:
    // Keeps the three (the handle and the remote borrowed); touches neither
    // the repository nor the network.
    ZVR_GIT_CHECKOUTS( git_repository* aRepo, ZVR_GIT_REMOTE* aRemote, std::string aRemoteName );
    ZVR_GIT_CHECKOUTS( const ZVR_GIT_CHECKOUTS& ) = delete;
    ZVR_GIT_CHECKOUTS& operator=( const ZVR_GIT_CHECKOUTS& ) = delete;

    // Who takes a claim: the qualified user id, the display name, the e-mail.
    struct CLAIMANT
    {
        std::string owner;
        std::string user;
        std::string email;
    };

    // The author's e-mail ("local" when none) and display name ("Ostrel"
    // when none), and as owner the remote user qualified by the remote
    // (ZvrQualifiedUser, the e-mail standing in for no user). A text that is
    // not valid UTF-8 becomes "".
    static CLAIMANT MakeClaimant( const ZVR_AUTHOR& aAuthor, const std::string& aRemoteUser,
                                  const std::string& aRemoteUrl );

    // "refs/ostrel/checkouts/" + the encoded item id.
    static std::string LocalClaimRef( const std::string& aItemId );

    // The commit the item's local claim reference names; empty when none.
    std::string LocalClaimCommit( const std::string& aItemId ) const;

    const std::string& RemoteName() const { return m_remoteName; }

private:
    git_repository* m_repo;
    ZVR_GIT_REMOTE* m_remote;
    std::string     m_remoteName;
};

// An item id as a piece of a reference name: A-Z, a-z, 0-9, "_" and "-"
// stay, every other byte becomes "%" and two upper-case hexadecimal digits.
std::string ZvrEncodeItemId( const std::string& aItemId );

// The fallback for an empty user; otherwise the user + "@" + the URL's
// credential realm (else its credential server), or the user alone when
// the URL names neither.
std::string ZvrQualifiedUser( const std::string& aUser, const std::string& aRemoteUrl,
                              const std::string& aFallback );
