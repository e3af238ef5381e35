#pragma once
// The id a text would have as a git blob, computed without a repository and
// without writing anything.

#include <string>

namespace VEGIT
{

// The git blob id of exactly these bytes (SHA-1 over "blob", a space, the
// decimal length, a NUL byte and the bytes) as 40 lower-case hexadecimal
// digits; "" when the hash cannot be computed. Holds its own reference on
// libgit2's initialisation for the call, so it works whether or not the
// process-wide git back end is installed. Safe on any thread.
std::string BlobDigest( const std::string& aText );

} // namespace VEGIT
