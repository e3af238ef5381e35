#pragma once
// Revisions of workspace items as the client sees them.

#include "common/git/vegit_primitive_records.h"
#include "veapi/workspace.pb.h"

// The commit as a revision: its id, the first 8 characters of it as label,
// kind commit, the author's name and the summary (each empty when not valid
// UTF-8), the commit time, in work, and the parents in the commit's order.
veapi::workspace::Revision ZvrCommitRevision( const VEGIT_PATH_COMMIT& aCommit );
