#pragma once
// What an index file says of itself before libgit2 reads it: the tree its
// stage-0 entries make, as git keeps it in the cache-tree extension, and the
// checksum that ends the file.
//
// git status compares HEAD with the index through that tree and walks none
// of HEAD's trees where the two agree; libgit2's status always walks them,
// and in a new program every tree of a history of thousands of commits is a
// long chain of deltas to unpack. Knowing that the whole index makes HEAD's
// tree lets a status leave HEAD out.

#include <array>
#include <optional>
#include <string>

namespace VEGIT
{

// A raw SHA-1 id, of an object or of a file's bytes.
using RAW_SHA1 = std::array<unsigned char, 20>;

struct INDEX_TREE
{
    // The tree of all the index's entries; none when git invalidated it (an
    // entry added or removed since, a conflict, an entry only intended to be
    // added) or the file has no cache-tree.
    std::optional<RAW_SHA1> root;

    // The file's trailing checksum, which libgit2 gives as the checksum of
    // the index it read, so that a caller can tell it read the same file.
    RAW_SHA1 checksum{};
};

// Reads the index file at the native path. None when it cannot be read or is
// no whole index of version 2 or 3 (version 4, whose paths are compressed,
// is not read: a caller then does without the tree).
std::optional<INDEX_TREE> ReadIndexTree( const std::string& aPath );

} // namespace VEGIT
