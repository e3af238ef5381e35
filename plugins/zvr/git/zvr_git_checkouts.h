#pragma once
// The claims store: who is editing which item of the workspace, kept as git
// references and shared through the remote. In this form it only reads the
// local claim references; taking, giving back and refreshing claims come
// with the workspace records.

#include <string>

struct git_repository;
class ZVR_GIT_REMOTE;

class ZVR_GIT_CHECKOUTS
{
public:
    // Keeps the three (the handle and the remote borrowed); touches neither
    // the repository nor the network.
    ZVR_GIT_CHECKOUTS( git_repository* aRepo, ZVR_GIT_REMOTE* aRemote, std::string aRemoteName );
    ZVR_GIT_CHECKOUTS( const ZVR_GIT_CHECKOUTS& ) = delete;
    ZVR_GIT_CHECKOUTS& operator=( const ZVR_GIT_CHECKOUTS& ) = delete;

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
