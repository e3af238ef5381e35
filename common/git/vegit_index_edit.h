#pragma once
// Index rewrites under git's own index lock, which git and other tools can
// never see half-written.

#include <cstdint>
#include <functional>

struct git_repository;
struct git_index;

namespace VEGIT
{

// Rewrites the repository's index under git's index lock: the edit works on
// a scratch copy, which then replaces the index by renames, so that readers
// see either the old or the new index. 0, or the first failure code (-14
// while any index lock file exists).
int EditIndexUnderLock( git_repository* aRepo, const std::function<int( git_index* )>& aEdit );

// Makes git look again at the content of every entry that may have been
// changed within the second the index file was written: stage-0 entries
// (gitlinks excepted) not older than the index get size and time 0.
int SmudgeRacyEntries( git_index* aIndex, int64_t aIndexSeconds );

} // namespace VEGIT
