#pragma once
// Member revisions: the commit that last changed a member's text, which is
// not the last commit that touched its file, as a symbol library file holds
// many members, members move between files and some check-ins rewrite files
// without changing what their members are. A walk back along first parents
// finds them per unit (a symbol folder, else the member's file) and the
// team-library service's cache keeps them by (unit, commit) for its life.
// Also the trailers by which a check-in tells the walk which commits changed
// no member, and the check that an edit still starts from the library's
// current revision of its member.
//
// Callers hold the workspace's repository mutex, which also guards the
// cache; the walk looks at the current request's cancellation once per
// commit.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"

struct CONTENT;
struct git_repository;

// The message, less every trailing line feed, ends with a line feed, a line
// feed and ZVR_FORMAT_UPGRADE_TRAILER: a blank line before it.
bool hasFormatUpgradeTrailer( const std::string& aMessage );

// The member ids of the ZVR_REFORMATTED_TRAILER_PREFIX lines of the body:
// every line after the first blank line that begins with the prefix gives
// the rest of that line. Empty for a message without a blank line.
std::set<std::string> reformattedMembers( const std::string& aMessage );

// Walks back from the commit along first parents until every member the
// units hold at that commit has the commit that last changed its text, or
// the history ends (the oldest commit, or one that cannot be read, then
// counts as the change), or the request is cancelled. A commit with the
// format-upgrade trailer, or one that names a member as reformatted, does
// not change a member that exists before and after it; a member that moved
// to another file of its unit without a text change keeps its revision.
// Units whose every member got a revision are stored in the cache under
// (unit, commit); a cancelled walk stores none of its unfinished units.
void walkMemberRevisions( git_repository* aRepo, const std::string& aCommitId,
                          const std::set<std::string>&              aUnits,
                          ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache );

// Member id to the commit that last changed it at the commit, for each
// member id that splits and is at that commit; the file of a member comes
// from `aKnown` when it holds the member, else from a scan at the commit.
// Every unit the cache lacks at the commit is walked, all in one walk;
// members the walk could not settle (a cancelled request) get no entry.
std::map<std::string, std::string>
memberRevisions( git_repository* aRepo, const std::string& aCommitId,
                 const std::set<std::string>&              aMemberIds,
                 ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache, const CONTENT* aKnown );

// Whether an edit of the member that began at the base revision may still be
// checked in or released: nothing when the copy holds no fetched tip, the edit
// began at or after the tip, or the member's text changed on neither side. Else
// the refusal: INTERNAL_ERROR "the copy shares no history with the library
// repository: ..." without a merge base; the scans' problem (INTERNAL_ERROR)
// when the member cannot be read at the merge base or the tip; LIBRARY_CHANGED
// "The library changed since the copy was updated" when the library moved on
// but the member did not; CONFLICT member name + " was changed by " + author +
// " since this edit began" when it changed upstream, the author being that of
// the member's revision at the tip ("a teammate" when that commit cannot be
// read).
std::optional<veapi::workspace::WorkspaceError>
checkEditIsCurrent( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aBaseRevision,
                    const std::string&                        aMemberId,
                    ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache );
