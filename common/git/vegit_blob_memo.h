#pragma once
// A thread's memory of the blobs it read from one repository, for a request
// that reads the same files at several commits and from the index: a team
// library update reads most library files three or four times, and every
// read inflates the blob from its pack and checks its hash again.
//
// While a VEGIT_BLOB_MEMO lives, GIT_BACKEND::ReadBlob on the thread that
// made it answers a blob of its repository that it has read before from
// memory. A blob's id names its bytes, so a kept blob never goes stale; a
// blob that does not read is not kept and reads as missing again. The memo
// holds every blob read under it until it ends, so it lives for one request.

#include <string>
#include <unordered_map>

struct git_repository;

namespace VEGIT
{

class BLOB_MEMO
{
public:
    explicit BLOB_MEMO( git_repository* aRepo );
    ~BLOB_MEMO();

    BLOB_MEMO( const BLOB_MEMO& ) = delete;
    BLOB_MEMO& operator=( const BLOB_MEMO& ) = delete;

    // The memo of the calling thread for the repository; null when none
    // lives.
    static BLOB_MEMO* Of( git_repository* aRepo );

    // Blob id (40 lower-case hexadecimal digits) to its bytes.
    std::unordered_map<std::string, std::string> blobs;

private:
    git_repository* m_repo;
    BLOB_MEMO*      m_outer;
};

} // namespace VEGIT
