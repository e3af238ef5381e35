/*
 * Turns a commit record into the revision message sent to clients, copying ids as they are and
 * passing free text through a UTF-8 check.
 */
#include "plugins/zvr/git/shared/zvr_revisions.h"

#include "plugins/zvr/git/shared/zvr_git_helpers.h"

namespace
{

// A commit's label: the start of its id.
constexpr size_t LABEL_LENGTH = 8;

} // namespace


veapi::workspace::Revision ZvrCommitRevision( const VEGIT_PATH_COMMIT& aCommit )
{
    veapi::workspace::Revision revision;
    revision.set_revision_id( aCommit.id );
    // An id shorter than eight characters becomes the whole label; substr from 0 does not throw,
    // even on an empty id.
    revision.set_label( aCommit.id.substr( 0, LABEL_LENGTH ) );
    revision.set_kind( veapi::workspace::REVISION_KIND_COMMIT );
    revision.set_author( ZvrValidUtf8( aCommit.authorName ) );
    revision.set_timestamp_unix( aCommit.time );
    revision.set_comment( ZvrValidUtf8( aCommit.summary ) );
    revision.mutable_state()->set_category( veapi::workspace::LIFECYCLE_CATEGORY_IN_WORK );

    for( const std::string& parent : aCommit.parentIds )
        revision.add_parent_revision_ids( parent );

    return revision;
}
