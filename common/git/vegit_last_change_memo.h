#pragma once
// Last changes found by earlier searches of one repository, so that a later
// search walks only the commits made since.
//
// A path's last change depends only on the commit the search starts at and
// the history below it, and the search follows each path down one line of
// commits (to the first parent in which it is unchanged). So a search whose
// line for a path reaches the commit an earlier search of that path started
// at has the earlier answer, whatever happened to the references meanwhile:
// new commits, a branch switch or a reset only change where searches start.
// A commit id names its parents, so a kept answer never goes stale; the
// exception is a repository whose parents are rewritten (shallow or grafted),
// where the searches leave the memo alone.
//
// Safe to share between threads. Belongs to one repository: forget it all
// when the handle opens another. For the same reason a memo written to a
// file by an earlier program may be taken back by a later one, whatever
// the repository went through in between.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/git/vegit_primitive_records.h"

namespace VEGIT
{

class LAST_CHANGE_MEMO
{
public:
    // A raw SHA-1 object id.
    using COMMIT_ID = std::array<unsigned char, 20>;

    // What a search that started at `start` answered for a path: its change,
    // or null when the path has none there.
    struct KNOWN
    {
        COMMIT_ID                                start{};
        std::shared_ptr<const VEGIT_PATH_COMMIT> change;
    };

    // Keeps at most about aCapacity paths; when more come, the older ones go.
    explicit LAST_CHANGE_MEMO( size_t aCapacity = 200000 );

    LAST_CHANGE_MEMO( const LAST_CHANGE_MEMO& ) = delete;
    LAST_CHANGE_MEMO& operator=( const LAST_CHANGE_MEMO& ) = delete;

    // What is known of each path, in order.
    std::vector<std::optional<KNOWN>> Recall( const std::vector<std::string>& aPaths ) const;

    // Each path's change, in order, when every one of them is known from a
    // search that started at aStart: that search's answer stands as it is.
    std::optional<std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>>
    AllKnownAt( const COMMIT_ID& aStart, const std::vector<std::string>& aPaths ) const;

    // Keeps the answers of one search, replacing what was known of the paths.
    // `aPaths` and `aChanges` have the same length.
    void Remember( const COMMIT_ID& aStart, const std::vector<std::string>& aPaths,
                   const std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>& aChanges );

    void Forget();

    size_t Size() const;

    // Counts the Remember calls that changed what is known, so that a copy
    // kept elsewhere can tell whether it is behind.
    uint64_t Changes() const;

    // What is known, as bytes for a file; a checksum at the end lets Restore
    // tell a file cut short or damaged.
    std::string Serialize() const;

    // Takes what bytes of Serialize hold beside what is known, where nothing
    // is known of a path yet, unless together they would be more than the
    // memo keeps. False, and nothing taken, when the bytes are not whole
    // bytes of Serialize or hold more paths than the memo keeps.
    bool Restore( std::string_view aBytes );

private:
    mutable std::mutex                     m_mutex;
    size_t                                 m_capacity;
    std::unordered_map<std::string, KNOWN> m_known;
    uint64_t                               m_changes = 0;
};

} // namespace VEGIT
