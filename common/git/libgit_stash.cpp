// Stashes: save, apply, pop and drop. A stash is applied only onto tracked
// files without changes, and one that does not fit is taken back, so the
// working tree is left as it was.

#include <optional>
#include <set>

#include <git2/sys/errors.h>
#include <wx/intl.h>

#include "common/git/libgit_backend.h"
#include "common/git/libgit_history_steps.h"
#include "common/git/libgit_primitives.h"
#include "common/git/libgit_shared_steps.h"
#include "common/git/vegit_handles.h"

using VEGIT::OWNED_HANDLE;

namespace
{

// Leaves the translated text as libgit2's last error, the same place where libgit2's own failing
// calls leave theirs, so the bare false of the stash operations has its reason there.
void setStashError( const char* aText )
{
    git_error_set_str( GIT_ERROR_STASH,
                       wxGetTranslation( wxString::FromUTF8( aText ) ).utf8_str() );
}


// An unreadable status gives nullopt, not an empty set: with an empty set, every untracked file
// the user already had would count as made by the apply, and the rollback would remove it.
std::optional<std::set<std::string>> untrackedPaths( git_repository* aRepo )
{
    OWNED_HANDLE<git_status_list> status =
            VEGIT::statusWithUntracked( aRepo, GIT_STATUS_SHOW_WORKDIR_ONLY );

    if( !status )
        return std::nullopt;

    std::set<std::string> paths;
    const size_t          count = git_status_list_entrycount( status.get() );

    for( size_t i = 0; i < count; ++i )
    {
        const git_status_entry* entry = git_status_byindex( status.get(), i );

        if( entry->status == GIT_STATUS_WT_NEW && entry->index_to_workdir )
            paths.insert( entry->index_to_workdir->new_file.path );
    }

    return paths;
}


// Every path the apply changed: the changed tracked paths the status names,
// and untracked files that were not there before it.
std::vector<std::string> pathsTheApplyChanged( git_repository*              aRepo,
                                               const std::set<std::string>& aUntrackedBefore )
{
    std::vector<std::string>      paths;
    OWNED_HANDLE<git_status_list> status =
            VEGIT::statusWithUntracked( aRepo, GIT_STATUS_SHOW_INDEX_AND_WORKDIR );

    if( !status )
        return paths;

    const size_t count = git_status_list_entrycount( status.get() );

    for( size_t i = 0; i < count; ++i )
    {
        const git_status_entry* entry = git_status_byindex( status.get(), i );
        // A path staged against HEAD has its first delta; one that differs only in the working
        // folder has just the second. Either one names the path.
        const git_diff_delta*   side =
                entry->head_to_index ? entry->head_to_index : entry->index_to_workdir;

        if( !side || !side->new_file.path )
            continue;

        // With notes.txt untracked before the apply and new.txt brought by the stash, notes.txt is
        // skipped here and survives the rollback, while new.txt is listed and removed.
        if( entry->status == GIT_STATUS_WT_NEW && aUntrackedBefore.count( side->new_file.path ) )
            continue;

        paths.push_back( side->new_file.path );
    }

    return paths;
}


// Walks the whole stash list, as the callback's 0 means "go on", and keeps the id at the wanted
// position; nullopt when the list ends before it.
std::optional<std::string> stashIdAt( git_repository* aRepo, size_t aIndex )
{
    struct SEARCH
    {
        size_t                     index;
        std::optional<std::string> id;
    } search{ aIndex, std::nullopt };

    git_stash_foreach(
            aRepo,
            []( size_t aAt, const char*, const git_oid* aId, void* aPayload ) {
                auto* found = static_cast<SEARCH*>( aPayload );

                if( aAt == found->index )
                    found->id = VEGIT::oidHex( *aId );

                return 0;
            },
            &search );

    return search.id;
}


// The core of apply and pop.
bool applyStash( git_repository* aRepo, size_t aIndex )
{
    // The rollback below writes HEAD's version over changed files, so changes of the user's own
    // would be lost with the stash's. An unreadable status is refused too, as it is not
    // NO_TRACKED_CHANGE.
    if( VEGIT::trackedChangeState( aRepo, GIT_STATUS_SHOW_INDEX_AND_WORKDIR )
        != VEGIT::NO_TRACKED_CHANGE )
    {
        setStashError( "Commit or discard the current changes first, so the stash has a clean "
                       "version to apply to." );
        return false;
    }

    OWNED_HANDLE<git_commit> head = VEGIT::headCommit( aRepo );

    if( !head )
        return false;

    // Has to be taken before the apply; afterwards the user's untracked files and the stash's
    // can't be told apart.
    const std::optional<std::set<std::string>> untrackedBefore = untrackedPaths( aRepo );

    if( !untrackedBefore )
        return false;

    if( git_stash_apply( aRepo, aIndex, nullptr ) < 0 )
        return false;

    // The apply can succeed and still leave conflict entries in the index, so its return code
    // isn't enough. An index that can't be read is treated like a conflict.
    OWNED_HANDLE<git_index> index = VEGIT::currentIndex( aRepo );

    if( index && !git_index_has_conflicts( index.get() ) )
        return true;

    VEGIT::checkoutPathsFrom( aRepo, head.get(), pathsTheApplyChanged( aRepo, *untrackedBefore ) );
    // Set after the rollback, whose libgit2 calls could otherwise replace this text with their own
    // error.
    setStashError( "The stash does not fit on top of the current version of the files, so "
                   "nothing was changed. Restore the version it was made on from History, then "
                   "apply it there." );
    return false;
}

} // namespace


bool LIBGIT_BACKEND::StashSave( git_repository* aRepo, const wxString& aMessage )
{
    if( !aRepo )
        return false;

    OWNED_HANDLE<git_signature> stasher;

    if( VEGIT::makeSignature( stasher, aRepo ) < 0 )
        return false;

    OWNED_HANDLE<git_index> index;

    if( Fill( index, git_repository_index, aRepo ) < 0 )
        return false;

    // The forced read drops whatever the index in memory holds in favour of its file, so staging
    // done by another program goes into the stash.
    if( git_index_read( index.get(), 1 ) < 0 || git_index_write( index.get() ) < 0 )
        return false;

    git_oid           id;
    const std::string message( aMessage.utf8_str() );

    // An empty message is passed as null, which lets libgit2 word the entry itself. The default
    // flags leave untracked files in place, and having nothing to stash also gives false.
    return git_stash_save( &id, aRepo, stasher.get(), message.empty() ? nullptr : message.c_str(),
                           GIT_STASH_DEFAULT )
           == 0;
}


bool LIBGIT_BACKEND::StashApply( git_repository* aRepo, uint64_t aIndex )
{
    return aRepo && applyStash( aRepo, aIndex );
}


// Applies, then drops, so a stash that doesn't fit stays in the list. False can also mean that the
// changes were applied but the stash was kept.
bool LIBGIT_BACKEND::StashPop( git_repository* aRepo, uint64_t aIndex )
{
    if( !aRepo )
        return false;

    // Positions shift, ids don't. If stash A is at 0 and another program saves B during the apply,
    // 0 names B and A is at 1; the ids differ and nothing is dropped.
    const std::optional<std::string> applied = stashIdAt( aRepo, aIndex );

    if( !applyStash( aRepo, aIndex ) )
        return false;

    // Another program may have saved or dropped a stash meanwhile; the index
    // then names another stash, which must not go.
    if( !applied || stashIdAt( aRepo, aIndex ) != applied )
    {
        git_error_set_str( GIT_ERROR_STASH, "the stash list changed while the stash was applied" );
        return false;
    }

    return git_stash_drop( aRepo, aIndex ) == 0;
}


// Later stashes move up one place: after dropping 1 of 0, 1 and 2, the former 2 is found at 1, so
// positions read earlier no longer hold.
bool LIBGIT_BACKEND::StashDrop( git_repository* aRepo, uint64_t aIndex )
{
    return aRepo && git_stash_drop( aRepo, aIndex ) == 0;
}
