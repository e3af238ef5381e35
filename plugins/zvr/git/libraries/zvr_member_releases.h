#pragma once
// The judgements a member release makes about texts and history: whether
// an edit already holds a teammate's change, who made a commit, and
// whether the library's history holds a commit.

#include <string>

#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"

// Whether the edited text already holds the other side's changes since the
// base: true when the other text equals the edited or the base text; else a
// three-way merge of the texts (ancestor base, ours edited, theirs other)
// must merge cleanly into exactly the edited text. A merge that cannot run,
// that conflicts or that adds anything to the edited text counts as a
// change the edit would lose: false.
bool includesChanges( const std::string& aBase, const std::string& aEdited,
                      const std::string& aOther );

// The author name of the commit, or "a teammate" when it cannot be read.
std::string checkedInBy( git_repository* aRepo, const std::string& aCommitId );

// The library's tip as last fetched into the copy exists and is the commit
// or descends from it.
bool inLibraryHistory( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aCommitId );
