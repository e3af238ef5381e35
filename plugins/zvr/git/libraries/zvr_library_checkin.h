#pragma once
// The pieces of a team-library check-in that stand on their own: the
// refusal of comments that would read as the check-in's own trailers, and
// the undo of a check-in whose push the library repository refused.

#include <string>
#include <vector>

#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"

// Some occurrence of "Ostrel-Format-Upgrade: yes" starts the comment or
// follows a "\n", and ends the comment or is followed by "\n" or "\r": a
// line the history walk would take for the format-upgrade trailer.
bool holdsFormatUpgradeTrailer( const std::string& aComment );

// Some occurrence of "Ostrel-Reformatted: " starts the comment or follows a
// "\n": a line the history walk would take for a reformatted member.
bool holdsReformattedTrailer( const std::string& aComment );

// Puts the copy's branch back from the refused commit to the previous HEAD
// (only while the branch still names the refused commit; reflog "refused
// check-in"), then the index entries of the staged paths that still hold
// the refused commit's version. The working files are not touched, so the
// edits stay local changes of the copy. "" when the copy is back where it
// was; "the check-in" when the branch could not be moved back (the staging
// is then left alone too), "the check-in's staging" when the index could
// not.
std::string undoRefusedCheckIn( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy,
                                const std::string& aPreviousHead, const std::string& aRefusedCommit,
                                const std::vector<std::string>& aStagedPaths );
