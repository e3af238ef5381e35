// The check-in: one item's current content (or a client's local copy of
// it) committed in place on the current branch, neither pushed nor with the
// claim given back; and its recovery, which finds the commit of an
// interrupted check-in again by the operation token in its message.

#include "plugins/zvr/git/requests/zvr_checkin.h"

#include <cstdio>
#include <cstdlib>

#include <git2.h>

#include "common/git/git_commit_handler.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_git_lock_notes.h"
#include "common/git/vegit_repo_lock.h"
#include "common/git/vegit_utf8.h"
#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/server/zvr_file_utils.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;

namespace
{

constexpr unsigned WORKING_FILE_MODE = 0666;
constexpr int      COMMIT_LOCK_RETRY_MS = 5000;
constexpr size_t   LABEL_LENGTH = 8;

// How long a check-in whose index update met another program's lock keeps
// trying to put the item's entry right before it answers.
constexpr int INDEX_REPAIR_WAIT_MS = 2000;

const char* const INTERRUPTED = "An interrupted check-in needs reconciliation";


std::string labelOf( const std::string& aRevisionId )
{
    return aRevisionId.substr( 0, LABEL_LENGTH );
}


bool isBlank( const std::string& aText )
{
    return aText.find_first_not_of( " \t\r\n" ) == std::string::npos;
}


// The revision a check-in answers: the commit, in work; the author's name
// only when it is known.
veapi::workspace::Revision checkinRevision( const std::string& aCommitId,
                                            const std::string& aComment )
{
    veapi::workspace::Revision revision;
    revision.set_revision_id( aCommitId );
    revision.set_label( labelOf( aCommitId ) );
    revision.set_kind( veapi::workspace::REVISION_KIND_COMMIT );
    revision.set_comment( aComment );
    revision.mutable_state()->set_category( veapi::workspace::LIFECYCLE_CATEGORY_IN_WORK );
    return revision;
}


// Puts the working file's old content back before the error is answered.
// When that cannot be done the user must look at the file, and the journal
// must keep the request: an exception does both.
WorkspaceError failCheckin( ZVR_SET_ASIDE& aSetAside, const WorkspaceError& aError )
{
    if( !aSetAside.Restore() )
        throw ZVR_OUTCOME_UNKNOWN( "a failed check-in could not restore the working file" );

    return aError;
}


WorkspaceError commitError( ZVR_COMMIT aResult, const std::string& aText )
{
    switch( aResult )
    {
        case ZVR_COMMIT_NOTHING:
            return ZvrError( veapi::workspace::NOTHING_TO_COMMIT, "Nothing to commit" );
        case ZVR_COMMIT_LOCKED:
            return ZvrError( veapi::workspace::BUSY,
                             "Another git operation is running; try again" );
        case ZVR_COMMIT_CANCELLED:
            return ZvrCancelledError();
        case ZVR_COMMIT_IN_PROGRESS:
            return ZvrError( veapi::workspace::CONFLICT, aText );
        default:
            return ZvrError( veapi::workspace::INTERNAL_ERROR, aText );
    }
}


// The commit stands, but the index still holds the item's old content, so
// git stages undoing the check-in: no success.
WorkspaceError indexLeftBehind( const std::string& aCommitId, const fs::path& aIndexLock )
{
    return ZvrError( veapi::workspace::BUSY,
                     "Checked in as " + labelOf( aCommitId )
                             + ", but another program keeps git's index locked ("
                             + aIndexLock.string()
                             + "), so git would stage undoing the check-in; the next check-in "
                               "puts the index right once that program is done" );
}


std::function<void()>& checkinCommittedHook()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace


void ZvrSetCheckinCommittedHook( std::function<void()> aHook )
{
    checkinCommittedHook() = std::move( aHook );
}


ZVR_SET_ASIDE::~ZVR_SET_ASIDE()
{
    Restore();
}


bool ZVR_SET_ASIDE::Take( const fs::path& aWorkingFile, const fs::path& aGitFolder,
                          const std::string& aWrittenBytes )
{
    const fs::path  copy = aGitFolder / ( ZVR_SET_ASIDE_PREFIX + ZvrRandomUuid() );
    std::error_code ec;

    // Without overwrite: a file of that name is nobody's copy of this file.
    if( !fs::copy_file( aWorkingFile, copy, fs::copy_options::none, ec ) || ec )
        return false;

    m_workingFile = aWorkingFile;
    m_copy = copy;
    m_writtenBytes = aWrittenBytes;
    return true;
}


bool ZVR_SET_ASIDE::Restore()
{
    if( m_copy.empty() )
        return true;

    const std::optional<std::string> current = ZvrReadFile( m_workingFile );
    const std::optional<std::string> old = ZvrReadFile( m_copy );

    if( !current || *current != m_writtenBytes || !old )
        return false;

    if( ZvrWriteFileAtomic( m_workingFile, *old, WORKING_FILE_MODE ) )
        return false;

    Discard();
    return true;
}


void ZVR_SET_ASIDE::Discard()
{
    if( m_copy.empty() )
        return;

    std::error_code ignored;
    fs::remove( m_copy, ignored );
    m_copy.clear();
}


std::string ZvrCheckinToken( const veapi::zvr::CheckinRequest& aRequest )
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string           token;

    for( unsigned char byte : aRequest.idempotency_id() )
    {
        token += HEX[byte >> 4];
        token += HEX[byte & 0xf];
    }

    char hash[17];
    std::snprintf( hash, sizeof( hash ), "%016llx",
                   static_cast<unsigned long long>(
                           ZvrFnv1a64( aRequest.SerializeAsString(), ZVR_FNV_STORED_BASIS ) ) );
    return token + "-" + hash;
}


std::string ZvrCheckinMessage( const veapi::zvr::CheckinRequest& aRequest )
{
    std::string message =
            isBlank( aRequest.comment() ) ? "Check in " + aRequest.item_id() : aRequest.comment();

    if( !aRequest.idempotency_id().empty() )
        message +=
                std::string( "\n\n" ) + ZVR_OPERATION_TRAILER + ": " + ZvrCheckinToken( aRequest );

    return message;
}


ZVR_COMMIT ZVR_GIT_REPO::CommitCheckin( const std::string& aPath, const std::string& aMessage,
                                        const ZVR_AUTHOR&            aAuthor,
                                        const std::function<bool()>& aCancel,
                                        std::string& aCommitId, std::string& aError ) const
{
    aCommitId.clear();
    aError.clear();

    if( !m_common || !ZvrIsSafeRelativePath( aPath ) )
    {
        aError = "no repository";
        return ZVR_COMMIT_FAILED;
    }

    if( m_common->IsOperationInProgress() )
    {
        aError = "finish the merge, rebase or other git operation in progress before checking in";
        return ZVR_COMMIT_IN_PROGRESS;
    }

    if( !IsTracked( aPath ) )
    {
        aError = aPath + " is not tracked";
        return ZVR_COMMIT_FAILED;
    }

    // Tells a later run which of git's lock files this commit may leave
    // behind if the process is killed.
    const VEGIT::GIT_LOCK_NOTE lockNote( m_repository.get() );
    GIT_COMMIT_HANDLER         handler( m_repository.get() );
    handler.SetSkipUnchanged( true );
    handler.SetCancelCheck( aCancel );
    handler.SetLockRetry( std::chrono::milliseconds( COMMIT_LOCK_RETRY_MS ) );

    const CommitResult result = handler.PerformCommit(
            { VEGIT::FromUtf8( aPath ) }, VEGIT::FromUtf8( aMessage ),
            VEGIT::FromUtf8( aAuthor.DisplayName() ), VEGIT::FromUtf8( aAuthor.Email() ) );

    auto lastError = [&] {
        const VEGIT_ERROR_MESSAGE error = handler.PopError();
        std::string               text = VEGIT::ToUtf8( error.message );

        if( !error.detail.IsEmpty() )
            text += " " + VEGIT::ToUtf8( error.detail );

        return text;
    };

    switch( result )
    {
        case CommitResult::Committed:
            aCommitId = handler.CreatedCommit();
            return ZVR_COMMIT_DONE;

        case CommitResult::CommittedIndexStale:
            // The commit stands; the caller tells the user why the list of
            // staged files does not show it yet.
            aCommitId = handler.CreatedCommit();
            aError = lastError();
            return ZVR_COMMIT_DONE;

        case CommitResult::Cancelled:
            aError = "cancelled";
            return ZVR_COMMIT_CANCELLED;

        case CommitResult::NothingToCommit:
            return ZVR_COMMIT_NOTHING;

        case CommitResult::LockTimeout:
            return ZVR_COMMIT_LOCKED;

        default:
            aError = lastError();

            if( aError.empty() )
                aError = "the commit failed";

            return ZVR_COMMIT_FAILED;
    }
}


WorkspaceError ZVR_GIT_BACKEND::checkin( const veapi::zvr::CheckinRequest& aRequest,
                                         veapi::zvr::CheckinReply&         aReply )
{
    // Held to the end: no other git work of this or another process may
    // touch the working tree between the write and the commit.
    std::unique_ptr<VEGIT::REPO_ACTION_LOCK> actionLock =
            VEGIT::RepoActionLock( repo.Handle(), "ostrel-action" );

    if( WorkspaceError locked = ZvrAcquireActionLock( actionLock.get() );
        locked.code() != veapi::workspace::OK )
    {
        return locked;
    }

    settleInterruptedCheckins( true );

    const std::string& itemId = aRequest.item_id();

    if( !repo.IsTracked( itemId ) )
        return ZvrError( veapi::workspace::NOT_FOUND, "No such tracked file" );

    const fs::path workingFile = ZvrResolveInside( repo.WorkingFolder(), itemId, false );

    if( workingFile.empty() )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         "Item is not a regular file in the repository" );

    if( const std::string filter = repo.FilterName( itemId ); !filter.empty() )
        return ZvrFilterRefusal( itemId, filter );

    // From here on every return puts the old content back, unless the
    // commit was made.
    ZVR_SET_ASIDE setAside;

    if( !aRequest.local_path().empty() )
    {
        const fs::path  localFile = ZvrNativePath( aRequest.local_path() );
        std::error_code ec;

        if( !localFile.is_absolute() || !fs::is_regular_file( localFile, ec ) )
            return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                             "No file at " + aRequest.local_path() );

        if( !fs::equivalent( localFile, workingFile, ec ) )
        {
            if( ZvrCurrentRequestCancelled() )
                return ZvrCancelledError();

            const std::optional<std::string> bytes = ZvrReadFile( localFile );

            if( !bytes )
                return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                                 "Cannot read " + aRequest.local_path() );

            if( !setAside.Take( workingFile, git_repository_path( repo.Handle() ), *bytes ) )
                return ZvrError( veapi::workspace::INTERNAL_ERROR, "Cannot set aside " + itemId );

            if( std::error_code written =
                        ZvrWriteFileAtomic( workingFile, *bytes, WORKING_FILE_MODE ) )
            {
                // The working file was not replaced, so the copy is no
                // longer needed.
                setAside.Discard();
                return ZvrError( veapi::workspace::INTERNAL_ERROR,
                                 "Cannot write " + itemId + ": " + written.message() );
            }
        }
    }

    if( !repo.HasChanges( itemId ) )
    {
        // A retry of a check-in that committed but answered no success (its
        // index entry was still being put right) finds its commit on HEAD.
        if( std::optional<std::string> made = headCommitOf( aRequest ) )
        {
            setAside.Discard();
            *aReply.mutable_revision() = checkinRevision( *made, aRequest.comment() );
            return ZvrOk();
        }

        return failCheckin( setAside,
                            ZvrError( veapi::workspace::NOTHING_TO_COMMIT, "Nothing to commit" ) );
    }

    if( !repo.NoteCheckinIndex( itemId ) )
        return failCheckin( setAside, ZvrError( veapi::workspace::INTERNAL_ERROR,
                                                "Cannot note the check-in of " + itemId ) );

    const ZVR_AUTHOR author = commitAuthor( repo );
    std::string      commitId;
    std::string      errorText;
    const ZVR_COMMIT result = repo.CommitCheckin(
            itemId, ZvrCheckinMessage( aRequest ), author,
            [] { return ZvrCurrentRequestCancelled(); }, commitId, errorText );

    if( result != ZVR_COMMIT_DONE )
    {
        repo.ForgetCheckinIndex( itemId );
        return failCheckin( setAside, commitError( result, errorText ) );
    }

    setAside.Discard();

    if( const std::function<void()>& hook = checkinCommittedHook() )
        hook();

    if( WorkspaceError indexed = followCommitInIndex( itemId, commitId, errorText );
        indexed.code() != veapi::workspace::OK )
    {
        return indexed;
    }

    veapi::workspace::Revision* revision = aReply.mutable_revision();
    *revision = checkinRevision( commitId, aRequest.comment() );
    revision->set_author( ZvrValidUtf8( author.DisplayName() ) );

    WorkspaceError done = ZvrOk();

    // The commit stands and the item's entry follows it, but the rest of the
    // staged files could not be brought up to date; that is no plain
    // success.
    if( !errorText.empty() )
        done.set_detail( errorText );

    return done;
}


std::optional<std::string>
ZVR_GIT_BACKEND::headCommitOf( const veapi::zvr::CheckinRequest& aRequest ) const
{
    if( aRequest.idempotency_id().empty() )
        return std::nullopt;

    const std::string          token = ZvrCheckinToken( aRequest );
    std::optional<std::string> found;

    GetGitBackend()->WalkCommits(
            repo.Handle(), "HEAD", "", [&]( const VEGIT_COMMIT_RECORD& aCommit ) {
                for( const auto& [key, value] : VEGIT::MessageTrailers( aCommit.message ) )
                {
                    if( key == ZVR_OPERATION_TRAILER && value == token )
                        found = aCommit.id;
                }

                return false;
            } );

    return found;
}


WorkspaceError ZVR_GIT_BACKEND::followCommitInIndex( const std::string& aItemId,
                                                     const std::string& aCommitId,
                                                     std::string&       aIndexText )
{
    if( aIndexText.empty() )
    {
        repo.ForgetCheckinIndex( aItemId );
        return ZvrOk();
    }

    // The index was left alone: the item's entry is put right now, waiting
    // a little for a program that holds git's index lock.
    const int repaired =
            VEGIT::WithLockRetry( INDEX_REPAIR_WAIT_MS, [&] { return repo.RepairCheckinIndex(); } );

    if( repo.CheckinIndexPending( aItemId ) )
    {
        if( VEGIT::IsLockContention( repaired ) )
            return indexLeftBehind( aCommitId, fs::path( git_repository_path( repo.Handle() ) )
                                                       / "index.lock" );

        return ZvrError( veapi::workspace::INTERNAL_ERROR,
                         "Checked in as " + labelOf( aCommitId )
                                 + ", but git's index could not be updated, so git would stage "
                                   "undoing the check-in: "
                                 + VEGIT::ToUtf8( VEGIT_COMMON::GetLastGitError() ) );
    }

    // The item's entry follows the commit now, so why it did not at first
    // no longer matters; one that somebody staged otherwise meanwhile is
    // theirs, which the detail text tells.
    if( repo.IndexHoldsHeadVersion( aItemId ) )
        aIndexText.clear();

    return ZvrOk();
}


void ZVR_GIT_BACKEND::settleInterruptedCheckins( bool aActionLockHeld )
{
    // Only while no other copy of this program works on the repository, so
    // that a lock file one of them is about to remove or take is not touched;
    // and without notes nothing is taken or made at all.
    if( aActionLockHeld )
    {
        VEGIT::ClearStaleGitLocks( repo.Handle() );
    }
    else if( VEGIT::GitLockNotesLeft( repo.Handle() ) )
    {
        std::unique_ptr<VEGIT::REPO_ACTION_LOCK> actionLock =
                VEGIT::RepoActionLock( repo.Handle(), "ostrel-action" );

        if( actionLock && actionLock->TryAcquire() == 0 )
            VEGIT::ClearStaleGitLocks( repo.Handle() );
    }

    repo.RepairCheckinIndex();
}


WorkspaceError ZVR_GIT_BACKEND::checkinSnapshot( const veapi::zvr::CheckinRequest&,
                                                 std::string& aState )
{
    aState = GetGitBackend()->HeadTarget( repo.Handle() ) + "\n" + repo.HeadCommitId();
    return ZvrOk();
}


ZVR_RECOVERY ZVR_GIT_BACKEND::recoverCheckin( const veapi::zvr::CheckinRequest& aRequest,
                                              const std::string&                aState,
                                              veapi::zvr::CheckinReply&         aReply,
                                              WorkspaceError&                   aError )
{
    ZVR_REPO_HOLD hold( repoMutex );

    if( !ensureOpen() )
    {
        aError = ZvrError( veapi::workspace::CONFLICT, INTERRUPTED );
        return ZVR_RECOVERY_UNDECIDED;
    }

    settleInterruptedCheckins( false );

    const size_t      split = aState.find( '\n' );
    const std::string reference = aState.substr( 0, split );
    const std::string hidden =
            split == std::string::npos ? std::string() : aState.substr( split + 1 );
    const std::string token = ZvrCheckinToken( aRequest );
    const std::string prefix = token.substr( 0, token.find( '-' ) + 1 );

    if( reference.empty() )
    {
        aError = ZvrError( veapi::workspace::CONFLICT, INTERRUPTED );
        return ZVR_RECOVERY_UNDECIDED;
    }

    bool        cancelled = false;
    bool        mismatch = false;
    std::string found;

    // A missing reference or hidden commit yields no commits, which is
    // answered below as nothing found.
    GetGitBackend()->WalkCommits(
            repo.Handle(), reference, hidden, [&]( const VEGIT_COMMIT_RECORD& aCommit ) {
                if( ZvrCurrentRequestCancelled() )
                {
                    cancelled = true;
                    return false;
                }

                for( const auto& [key, value] : VEGIT::MessageTrailers( aCommit.message ) )
                {
                    if( key != ZVR_OPERATION_TRAILER )
                        continue;

                    if( value == token )
                    {
                        if( found.empty() )
                            found = aCommit.id;
                    }
                    else if( value.starts_with( prefix ) )
                    {
                        // Another request carried the same id: answering this
                        // commit for it would be a lie.
                        mismatch = true;
                        return false;
                    }
                }

                return true;
            } );

    if( cancelled )
    {
        aError = ZvrCancelledError();
        return ZVR_RECOVERY_UNDECIDED;
    }

    if( mismatch )
    {
        aError = ZvrError( veapi::workspace::INVALID_ARGUMENT,
                           "idempotency_id was already used for a different request" );
        return ZVR_RECOVERY_UNDECIDED;
    }

    if( found.empty() )
    {
        aError = ZvrError( veapi::workspace::CONFLICT, INTERRUPTED );
        return ZVR_RECOVERY_UNDECIDED;
    }

    *aReply.mutable_revision() = checkinRevision( found, aRequest.comment() );
    return ZVR_RECOVERY_APPLIED;
}


void ZVR_GIT_BACKEND::registerCheckinHandlers()
{
    server.RegisterHandler<veapi::zvr::CheckinRequest, veapi::zvr::CheckinReply>( withRepo(
            [this]( const veapi::zvr::CheckinRequest& aRequest, veapi::zvr::CheckinReply& aReply ) {
                return checkin( aRequest, aReply );
            } ) );
    server.RegisterRecovery<veapi::zvr::CheckinRequest, veapi::zvr::CheckinReply>(
            withRepo( [this]( const veapi::zvr::CheckinRequest& aRequest, std::string& aState ) {
                return checkinSnapshot( aRequest, aState );
            } ),
            [this]( const veapi::zvr::CheckinRequest& aRequest, const std::string& aState,
                    veapi::zvr::CheckinReply& aReply, WorkspaceError& aError ) {
                return recoverCheckin( aRequest, aState, aReply, aError );
            } );
}
