// UpdateSharedLibrariesRequest: brings a library copy up to the tip of its
// library's shared branch. A copy without work of its own is fast-forwarded;
// otherwise the update is three-way, member by member, between the merge
// base, the tip and the copy's files: members changed only upstream are
// written, the copy's own edits stay as working-tree changes on top of the
// tip, and real conflicts go back to the client, whose answers come in a
// second request. Nothing is written before every check has passed, and a
// failure after the first write puts back what was written.

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include <git2.h>
#include <git2/sys/errors.h>

#include "common/git/git_backend.h"
#include "common/git/vegit_blob_memo.h"
#include "common/git/vegit_handles.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/libraries/zvr_library_copy.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/git/libraries/zvr_library_update.h"
#include "plugins/zvr/git/libraries/zvr_library_listing.h"
#include "plugins/zvr/git/libraries/zvr_member_revisions.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"
#include "plugins/zvr/server/zvr_file_utils.h"
#include "plugins/zvr/server/zvr_request_context.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;
using COPY = ZVR_GIT_SHARED_LIBRARIES::COPY;

namespace
{

// The plain name counts as number 0, so 100 names can be tried for one second's stamp.
constexpr int MAX_PRE_UPDATE_SUFFIX = 99;


std::string utcStamp()
{
    // The stamp has a resolution of one second, so two updates can share it; makePreUpdateRef
    // tells them apart with a suffix.
    const std::time_t now = std::time( nullptr );
    std::tm           parts{};
    gmtime_r( &now, &parts );

    char text[32];
    // strftime returns the number of characters written, which becomes the length of the string:
    // 16 for a year of four digits.
    return std::string( text, std::strftime( text, sizeof text, "%Y%m%dT%H%M%SZ", &parts ) );
}


// The entry at the path may be replaced whole: its folders are real ones,
// and a link at its end only when the base tracks a link there (the update
// then replaces that link, never writing through it).
fs::path placeToWrite( const COPY& aCopy, const std::string& aBaseId, const std::string& aPath )
{
    // The mode comes from the merge base and not from the disk, so a link that somebody put in the
    // place of a tracked file is not accepted as one the update may replace.
    const std::optional<VEGIT_TREE_ENTRY> base =
            GetGitBackend()->TreeEntryAt( aCopy.repository.get(), aBaseId, aPath );

    try
    {
        return ZvrResolveForReplace( aCopy.root, aPath, base && base->mode == GIT_FILEMODE_LINK );
    }
    catch( const std::invalid_argument& )
    {
        // The empty path is the signal writeUpdate tests for, which then ends the update with a
        // conflict and puts back what it wrote.
        return fs::path();
    }
}


// The folders a write of the file creates, from its own folder up to the
// first that exists; none above the copy folder or a root folder.
std::vector<fs::path> foldersToCreate( const fs::path& aCopyRoot, const fs::path& aFile )
{
    std::vector<fs::path> missing;

    // For a file a/b/f in the copy, where a exists and b does not, the result is a/b alone; if a
    // is missing too, it is a/b and then a. The last two conditions stop at a root folder, whose
    // parent is itself and would keep the loop going for good.
    for( fs::path folder = aFile.parent_path();
         folder != aCopyRoot && folder.has_relative_path() && folder != folder.parent_path();
         folder = folder.parent_path() )
    {
        std::error_code       ec;
        // symlink_status does not follow links, so even a dangling link counts as existing and is
        // not noted as a folder to remove later.
        const fs::file_status status = fs::symlink_status( folder, ec );

        if( fs::exists( status ) )
            break;

        missing.push_back( folder );
    }

    return missing;
}


void listLibrariesOfCopy( const COPY& aCopy, veapi::zvr::UpdateSharedLibrariesReply& aReply )
{
    // Both callers come here after the copy was moved, so the reply describes the libraries as the
    // update left them.
    copyContent( aCopy.repository.get(), aCopy.root, true, "" )
            .listLibraries( *aReply.mutable_libraries() );
}

} // namespace


WorkspaceError checkNothingStaged( git_repository* aRepo, const std::string& aHeadId )
{
    // The update later resets the index to the tip, which would drop staged changes without a
    // trace. That is why they are refused here, before anything else is decided.
    const std::optional<std::vector<std::string>> staged =
            GetGitBackend()->ChangedPaths( aRepo, aHeadId, "" );

    if( !staged )
        return gitFailure( "cannot read the copy's index" );

    if( !staged->empty() )
        return ZvrError( veapi::workspace::CONFLICT,
                         "The copy has changes staged with git; commit or unstage them before "
                         "getting changes" );

    return ZvrOk();
}


namespace
{

// Ends the diff at the first change that is work of the copy's: anything
// but an untracked file that is no library file (those are left out).
int stopAtWork( const git_diff*, const git_diff_delta* aDelta, const char*, void* )
{
    // What git's status reports as a new file in the working tree.
    const bool untracked = aDelta->status == GIT_DELTA_UNTRACKED
                           || aDelta->status == GIT_DELTA_ADDED
                           || aDelta->status == GIT_DELTA_COPIED;

    // libgit2 leaves out a delta for a positive result and goes on, while a negative one such as
    // GIT_EUSER ends the diff and becomes its return code. An untracked library file does stop the
    // diff, since it may hold members of the user's own.
    return untracked && !isLibraryFile( aDelta->old_file.path ) ? 1 : GIT_EUSER;
}


int stopAtAny( const git_diff*, const git_diff_delta*, const char*, void* )
{
    // Between HEAD and the index there are no untracked files to forgive, so the first difference
    // settles it.
    return GIT_EUSER;
}


// A diff ended by one of the stops above failed for no fault: the error it
// leaves behind is not kept for whatever reads the last error next.
void forgetStop( int aCode )
{
    // Other codes are real failures, and their error text is left in place.
    if( aCode == GIT_EUSER )
        git_error_clear();
}

} // namespace


bool isWorkTreeClean( git_repository* aRepo )
{
    // The two halves of git's status with its options, each ended at its
    // first change that counts: a copy with work of its own is found out
    // after a few files instead of a stat of every one. The working tree
    // comes first, as that is where such work mostly is.
    VEGIT::OWNED_HANDLE<git_index> index;

    // Here and below a failure counts as not clean. The caller then takes the three-way update,
    // which compares the members, instead of fast-forwarding over work it could not see.
    if( VEGIT::Fill( index, git_repository_index, aRepo ) < 0 )
        return false;

    // Status reads the index again when it changed on disk, and goes on
    // with the one it has when that fails.
    if( git_index_read( index.get(), false ) < 0 )
        git_error_clear();

    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    // Without recursion a new folder would be reported as one entry, and the library files inside
    // it would not reach stopAtWork by name.
    options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED
                    | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    options.notify_cb = stopAtWork;

    VEGIT::OWNED_HANDLE<git_diff> workTree;

    // A negative code is either GIT_EUSER, meaning work was found, or a true failure. Both give
    // false, but only the first has its error cleared.
    if( const int rc =
                VEGIT::Fill( workTree, git_diff_index_to_workdir, aRepo, index.get(), &options );
        rc < 0 )
    {
        forgetStop( rc );
        return false;
    }

    VEGIT::OWNED_HANDLE<git_reference> headRef;
    VEGIT::OWNED_HANDLE<git_tree>      head;

    // No HEAD yet compares the index with an empty tree, as status does.
    if( const int found = VEGIT::Fill( headRef, git_repository_head, aRepo ); found < 0 )
    {
        // These two codes mean there is no commit yet; head stays null and is passed on as the
        // empty tree. Other codes are failures.
        if( found != GIT_ENOTFOUND && found != GIT_EUNBORNBRANCH )
            return false;
    }
    else if( VEGIT::FillObject( head, git_reference_peel, headRef.get(), GIT_OBJECT_TREE ) < 0 )
    {
        return false;
    }

    // Looking up a missing HEAD leaves an error behind although that case is accepted, so it is
    // cleared before the next step.
    git_error_clear();
    // The options are used again with the same flags; just the callback changes.
    options.notify_cb = stopAtAny;

    VEGIT::OWNED_HANDLE<git_diff> staged;

    if( const int rc = VEGIT::Fill( staged, git_diff_tree_to_index, aRepo, head.get(), index.get(),
                                    &options );
        rc < 0 )
    {
        forgetStop( rc );
        return false;
    }

    // Reached only when both diffs ran to their end without meeting a change that counts.
    return true;
}


bool readWorkingEntry( const fs::path& aPath, std::optional<WORKING_FILE>& aEntry, bool* aIsFolder )
{
    // The outputs are reset first, so that an early return cannot leave values from an earlier
    // call. True with no entry means that nothing is there or that a folder is, which aIsFolder
    // tells apart; false means that the entry could not be read.
    aEntry.reset();

    if( aIsFolder )
        *aIsFolder = false;

    std::error_code       ec;
    const fs::file_status status = fs::symlink_status( aPath, ec );

    // Tested before ec, because a missing file may set ec as well, and absence is a valid answer
    // here, not a failure.
    if( status.type() == fs::file_type::not_found )
        return true;

    if( ec )
        return false;

    if( fs::is_directory( status ) )
    {
        if( aIsFolder )
            *aIsFolder = true;

        return true;
    }

    if( fs::is_symlink( status ) )
    {
        // The link's target is kept as the bytes of the entry. The file it points to is not read,
        // so putting the entry back restores the link itself.
        std::optional<std::string> target = ZvrReadLink( aPath );

        if( !target )
            return false;

        aEntry = WORKING_FILE{ std::move( *target ), true, false };
        return true;
    }

    // Sockets, pipes, devices and the like can be neither kept nor put back, so they count as
    // unreadable.
    if( !fs::is_regular_file( status ) )
        return false;

    std::optional<std::string> bytes = ZvrReadFile( aPath );

    if( !bytes )
        return false;

    // Git records just one executable flag for a file, and the owner's bit is what stands for it
    // here.
    const bool executable = ( status.permissions() & fs::perms::owner_exec ) != fs::perms::none;
    aEntry = WORKING_FILE{ std::move( *bytes ), false, executable };
    return true;
}


bool readWorkingFile( git_repository* aRepo, const fs::path& aCopyRoot,
                      const std::string& aRelative, std::optional<std::string>& aText,
                      bool* aIsLink )
{
    aText.reset();

    if( aIsLink )
        *aIsLink = false;

    fs::path file;

    try
    {
        // The last argument accepts a link at the end of the path, as links are handled below. A
        // refused path arrives as an exception or as an empty result, and both end in false.
        file = ZvrResolveForReplace( aCopyRoot, aRelative, true );
    }
    catch( const std::invalid_argument& )
    {
        return false;
    }

    if( file.empty() )
        return false;

    std::error_code       ec;
    const fs::file_status status = fs::symlink_status( file, ec );

    // True with no text says that the file is absent, which callers must keep apart from false, a
    // file that could not be read.
    if( status.type() == fs::file_type::not_found )
        return true;

    // Git stores a link as its target, so that is what it is compared by.
    if( fs::is_symlink( status ) )
    {
        aText = ZvrReadLink( file );

        if( aIsLink )
            *aIsLink = true;

        return aText.has_value();
    }

    // Regular files go through readCommittedForm and not through a plain read as in
    // readWorkingEntry: this text is for comparing with stored content, while that function keeps
    // the exact bytes to put back.
    aText = readCommittedForm( aRepo, aCopyRoot, aRelative );
    return aText.has_value();
}


std::string writeFileWithFolders( const fs::path& aPath, const WORKING_FILE& aFile )
{
    std::error_code ec;
    // Succeeds when the folders already exist. The caller notes beforehand which ones are missing,
    // since afterwards the new ones cannot be told from the old.
    fs::create_directories( aPath.parent_path(), ec );

    if( ec )
        return ec.message();

    // For a link the bytes are its target and the executable flag has no meaning. The result is
    // the error's text, empty on success.
    ec = aFile.link ? ZvrWriteLinkAtomic( aPath, aFile.bytes )
                    : ZvrWriteFileAtomicUnflushed( aPath, aFile.bytes, aFile.executable );
    return ec ? ec.message() : std::string();
}


std::string makePreUpdateRef( git_repository* aRepo, const std::string& aHeadId )
{
    const std::string stamp = utcStamp();

    // The first try uses the bare stamp, the next ones append -1, -2 and so on up to -99.
    for( int n = 0; n <= MAX_PRE_UPDATE_SUFFIX; ++n )
    {
        const std::string name = "refs/ostrel/pre-update/" + stamp
                                 + ( n > 0 ? "-" + std::to_string( n ) : std::string() );
        const int rc =
                GetGitBackend()->SetReference( aRepo, name, aHeadId, std::string(), "pre-update" );

        if( rc == 0 )
            return name;

        // GIT_EMODIFIED says that the name is already taken, so the next suffix is tried. With
        // another error a new name would not help, and the empty result makes writeUpdate stop
        // before it touches a file.
        if( rc != GIT_EMODIFIED )
            return std::string();
    }

    return std::string();
}


std::string keptRefName( const std::string& aMemberId )
{
    // There is one reference per member, so a later answer for the same member takes the place of
    // the earlier one.
    return "refs/ostrel/kept/" + ZvrEncodeItemId( aMemberId );
}


void appendListItem( std::string& aList, const std::string& aItem )
{
    if( !aList.empty() )
        aList += ", ";

    aList += aItem;
}


void addMemberChange( google::protobuf::RepeatedPtrField<veapi::zvr::MemberChange>& aChanges,
                      const std::string& aMemberId, const std::string& aFile, const CONTENT& aOld,
                      const CONTENT& aNew, const MEMBER_REVISIONS& aOldRevisions,
                      const MEMBER_REVISIONS& aNewRevisions )
{
    veapi::zvr::MemberChange* change = aChanges.Add();
    change->mutable_member()->set_item_id( aMemberId );
    change->mutable_member()->set_source( aFile );

    // The kind follows from which side holds the member: missing in the old content is added,
    // present in both is modified, present just in the old one is deleted.
    if( !aOld.textOf( aMemberId ) )
        change->set_change( veapi::workspace::CHANGE_TYPE_ADDED );
    else if( aNew.textOf( aMemberId ) )
        change->set_change( veapi::workspace::CHANGE_TYPE_MODIFIED );
    else
        change->set_change( veapi::workspace::CHANGE_TYPE_DELETED );

    // Shortened to the first eight characters. substr accepts a shorter or empty string, so a side
    // without a revision gives an empty field and no exception.
    change->set_old_revision( memberRevision( aOldRevisions, aOld, aMemberId ).substr( 0, 8 ) );
    change->set_new_revision( memberRevision( aNewRevisions, aNew, aMemberId ).substr( 0, 8 ) );
}


WorkspaceError PUT_BACK::Undo( WorkspaceError aFailure, bool aResetIndex )
{
    std::string notPutBack;

    // Goes through the finished writes in reverse, the last one first. A path whose write failed
    // is not in the list, since writeUpdate adds it only after success.
    for( auto it = written.rbegin(); it != written.rend(); ++it )
    {
        const std::string& path = *it;
        fs::path           file;

        try
        {
            // Resolved anew instead of reusing the earlier place, because a folder on the way may
            // have become a link since. When that throws, file stays empty and the path is
            // reported as not put back.
            file = ZvrResolveForReplace( copy.root, path, true );
        }
        catch( const std::invalid_argument& )
        {
        }

        std::optional<WORKING_FILE> now;
        bool                        folder = false;

        // A file another program changed since the update wrote it is that
        // program's now: it is left as it is.
        if( file.empty() || !readWorkingEntry( file, now, &folder ) || folder
            || now != after[path] )
        {
            appendListItem( notPutBack, path );
            continue;
        }

        // No earlier entry means that the update created the file, so putting back is removing it.
        // Otherwise the kept bytes, link kind and executable flag are written again.
        const std::optional<WORKING_FILE>& old = before[path];
        std::error_code                    removed;

        if( old ? !writeFileWithFolders( file, *old ).empty()
                : ( !fs::remove( file, removed ) || removed ) )
        {
            appendListItem( notPutBack, path );
        }
    }

    // Deepest first, so that a folder is empty once its turn comes.
    std::sort( createdFolders.begin(), createdFolders.end(),
               []( const fs::path& aFirst, const fs::path& aSecond ) {
                   // A folder's path is longer than that of a folder containing it, so sorting by
                   // length puts a/b before a without comparing the paths themselves.
                   return aFirst.native().size() > aSecond.native().size();
               } );

    for( const fs::path& folder : createdFolders )
    {
        std::error_code ignored;
        // remove takes away a folder only when it is empty, so one that received somebody else's
        // file stays, and that is not reported as an error.
        fs::remove( folder, ignored );
    }

    git_repository* repo = copy.repository.get();

    // Asked for only when the failure came at or after the reset of the index to the tip; before
    // that the index still belongs to the old HEAD.
    if( aResetIndex && GetGitBackend()->ResetIndex( repo, headBefore ) != 0 )
        appendListItem( notPutBack, "the index" );

    // With the update undone, the branch still holds the copy's own commits and the extra
    // reference is not needed.
    if( !preUpdateRef.empty() )
        GetGitBackend()->DeleteReference( repo, preUpdateRef, std::nullopt );

    // The original failure keeps its code and text; the paths are added behind it, as in "..., and
    // a, b could not be put back".
    if( !notPutBack.empty() )
        aFailure.set_message( aFailure.message() + ", and " + notPutBack
                              + " could not be put back" );

    return aFailure;
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::updateSharedLibraries(
        const veapi::zvr::UpdateSharedLibrariesRequest& aRequest,
        veapi::zvr::UpdateSharedLibrariesReply&         aReply )
{
    ZVR_REPO_HOLD                      hold( *m_repoMutex );
    const std::unique_lock<std::mutex> turn = ZvrTakeTurn( m_changeTurn );
    COPY                               copy;

    if( WorkspaceError ready = openCopyForChange( aRequest.local_root(), "", copy );
        !ZvrIsOk( ready ) )
        return ready;

    if( copy.isPinned() )
        return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                         "A pinned copy only moves to another pin" );

    git_repository* const                    repo = copy.repository.get();
    const VEGIT::BLOB_MEMO                   memo( repo );
    const SYMBOL_SPLIT_MEMO                  splits;
    const std::optional<std::string>         head = copy.headId();
    const std::optional<VEGIT_COMMIT_RECORD> headCommit =
            head && !head->empty() ? GetGitBackend()->ReadCommit( repo, *head ) : std::nullopt;

    // An unreadable or empty HEAD ends the update here, as the steps below need a commit to
    // compare with the tip.
    if( !headCommit || headCommit->id != *head )
        return gitFailure( "cannot read the copy's HEAD" );

    if( WorkspaceError staged = checkNothingStaged( repo, *head ); !ZvrIsOk( staged ) )
        return staged;

    std::string tip;

    if( WorkspaceError found = libraryTip( copy, tip ); !ZvrIsOk( found ) )
        return found;

    // True when the tip descends from HEAD and is not HEAD itself. If the ancestry cannot be
    // determined, it counts as false and the three-way update decides.
    const bool forward =
            *head != tip && GetGitBackend()->IsDescendant( repo, tip, *head ).value_or( false );

    // A copy already at the tip takes this way too, with forward false, and merely gets its
    // listing. The working-tree check stands last because it is the costly one. A request with
    // resolutions goes the three-way route even if the copy looks clean, since its answers have to
    // be applied.
    if( ( *head == tip || forward ) && aRequest.resolutions().empty() && isWorkTreeClean( repo ) )
        return fastForward( copy, *head, tip, forward, aReply );

    return updateThreeWay( copy, *head, tip, aRequest, aReply );
}


MEMBER_REVISIONS ZVR_GIT_SHARED_LIBRARIES::revisionsAt( git_repository*              aRepo,
                                                        const std::string&           aCommitId,
                                                        const std::set<std::string>& aMemberIds,
                                                        const CONTENT&               aContent )
{
    // With no members to ask about, the history lookup is skipped.
    if( aMemberIds.empty() )
        return MEMBER_REVISIONS();

    return ::memberRevisions( aRepo, aCommitId, aMemberIds, revisionCache, &aContent );
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::fastForward( COPY& aCopy, const std::string& aHead,
                                       const std::string& aTip, bool aForward,
                                       veapi::zvr::UpdateSharedLibrariesReply& aReply )
{
    git_repository* const repo = aCopy.repository.get();
    const CONTENT         tipContent = contentAt( repo, aTip, "", false );

    if( aForward )
    {
        const CONTENT         headContent = contentAt( repo, aHead, "", false );
        std::set<std::string> changed;

        // Both sides are walked because a deleted member is found only in the old content and an
        // added one only in the new. A member in both is met twice, and the set keeps it once.
        for( const CONTENT* side : { &headContent, &tipContent } )
        {
            for( const auto& [id, text] : side->texts )
            {
                if( headContent.textOf( id ) != tipContent.textOf( id ) )
                    changed.insert( id );
            }
        }

        const MEMBER_REVISIONS headRevisions = revisionsAt( repo, aHead, changed, headContent );
        const MEMBER_REVISIONS tipRevisions = revisionsAt( repo, aTip, changed, tipContent );

        for( const std::string& id : changed )
        {
            // A deleted member has no file at the tip, so the file it was in before is named
            // instead.
            const std::string file = tipContent.files.contains( id ) ? tipContent.fileOf( id )
                                                                     : headContent.fileOf( id );
            addMemberChange( *aReply.mutable_changes(), id, file, headContent, tipContent,
                             headRevisions, tipRevisions );
        }
    }

    // Listed from the tip's content before the copy is moved, so that a failure here leaves the
    // copy as it was.
    if( WorkspaceError listed =
                addLibraryMembers( aCopy, aTip, tipContent, membersOfLibrary( tipContent, "" ),
                                   *aReply.mutable_members() );
        !ZvrIsOk( listed ) )
    {
        return listed;
    }

    if( aForward )
    {
        if( WorkspaceError moved = moveCopyTo( repo, aTip, aCopy.branch ); !ZvrIsOk( moved ) )
            return moved;
    }

    fillSnapshot( aCopy, aTip, "", *aReply.mutable_snapshot() );
    listLibrariesOfCopy( aCopy, aReply );
    return ZvrOk();
}


WorkspaceError
ZVR_GIT_SHARED_LIBRARIES::updateThreeWay( COPY& aCopy, const std::string& aHead,
                                          const std::string&                              aTip,
                                          const veapi::zvr::UpdateSharedLibrariesRequest& aRequest,
                                          veapi::zvr::UpdateSharedLibrariesReply&         aReply )
{
    git_repository* const            repo = aCopy.repository.get();
    // When the copy has no commits of its own, the merge base is its HEAD; writeUpdate uses that
    // to decide whether commits need keeping.
    const std::optional<std::string> base = GetGitBackend()->MergeBase( repo, aHead, aTip );

    if( !base || base->empty() )
        return gitFailure( "the copy shares no history with the library repository" );

    // B is read at the merge base, T at the tip and C from the copy's files. S starts empty and is
    // handed to analyseUpdate.
    const CONTENT   B = contentAt( repo, *base, "", false );
    const CONTENT   T = contentAt( repo, aTip, "", false );
    CONTENT         C = copyContent( repo, aCopy.root, false, "" );
    CONTENT         S;
    UPDATE_ANALYSIS analysis;

    // Captures by reference, so the lookup must not be kept beyond this call.
    const REVISION_LOOKUP lookup = [&]( const std::string&           aCommitId,
                                        const std::set<std::string>& aIds,
                                        const CONTENT&               aContent ) {
        return revisionsAt( repo, aCommitId, aIds, aContent );
    };

    if( WorkspaceError analysed = analyseUpdate( aRequest, aCopy.root, *base, aTip, B, T, C, S,
                                                 lookup, analysis, aReply );
        !ZvrIsOk( analysed ) )
    {
        return analysed;
    }

    // Filled before the check for conflicts, so a reply that asks for answers also carries the
    // snapshot.
    fillSnapshot( aCopy, aTip, "", *aReply.mutable_snapshot() );

    // Conflicts are a normal outcome: the status is OK, nothing was written, and the client sends
    // its answers with a new request.
    if( aReply.conflicts_size() > 0 )
        return ZvrOk();

    if( WorkspaceError listed = addLibraryMembers( aCopy, aTip, T, membersOfLibrary( T, "" ),
                                                   *aReply.mutable_members() );
        !ZvrIsOk( listed ) )
    {
        return listed;
    }

    // Files are chosen by what changed between the base and the tip. Files the library did not
    // touch are thereby not among these paths.
    const std::optional<std::vector<std::string>> paths =
            GetGitBackend()->ChangedPaths( repo, *base, aTip );

    if( !paths )
        return gitFailure( "cannot compare the copy with the library repository" );

    COMPOSITION composition;

    if( WorkspaceError composed = composeUpdate( repo, aCopy.root, *base, aTip, B, T, C, analysis,
                                                 *paths, composition );
        !ZvrIsOk( composed ) )
    {
        return composed;
    }

    // An error found while composing is returned while the copy is still untouched.
    if( composition.firstError )
        return *composition.firstError;

    // With merged answers, S stands for the copy's side in the reports; without them it is C.
    const UPDATE_SIDES sides{ analysis.mergedAnswers.empty() ? C : S, T, B, C };

    if( !composition.formatConflicts.empty() )
    {
        // The members were already listed above, but a reply with conflicts carries none, as in
        // the earlier return for conflicts.
        aReply.clear_members();
        CONFLICT_REPORT report{ aReply, sides, analysis.baseRevisions, analysis.tipRevisions };

        for( const std::string& id : composition.formatConflicts )
            report.Add( id );

        return ZvrOk();
    }

    // Up to this call the copy's files, index and branch were only read.
    if( WorkspaceError written = writeUpdate( aCopy, aHead, *base, aTip, composition.files );
        !ZvrIsOk( written ) )
    {
        return written;
    }

    for( const std::string& id : analysis.changedUpstream )
    {
        // Members that were changed on both sides are left out here; those the client answered
        // follow in the next loop.
        if( !analysis.changedHere.contains( id ) )
            addMemberChange( *aReply.mutable_changes(), id, sides.MemberFile( id ), B, T,
                             analysis.baseRevisions, analysis.tipRevisions );
    }

    for( const auto& [id, before] : analysis.answered )
    {
        // An answer that left the copy's text as it was before, such as one keeping the copy's
        // side, brought nothing new and is not reported as a change.
        if( !sameContent( before, C.textOf( id ) ) )
            addMemberChange( *aReply.mutable_changes(), id, sides.MemberFile( id ), B, T,
                             analysis.baseRevisions, analysis.tipRevisions );
    }

    keepAnsweredRevisions( repo, aTip, T, aRequest );
    listLibrariesOfCopy( aCopy, aReply );
    return ZvrOk();
}


WorkspaceError ZVR_GIT_SHARED_LIBRARIES::writeUpdate( COPY& aCopy, const std::string& aHead,
                                                      const std::string& aBase,
                                                      const std::string& aTip, NEW_FILES& aFiles )
{
    git_repository* const              repo = aCopy.repository.get();
    std::map<std::string, std::string> texts;

    // Links are stored as their targets and never filtered.
    for( const auto& [path, file] : aFiles )
    {
        // Skips entries without a file, which stand for removals, as there is nothing to convert.
        if( file && !file->link )
            texts[path] = file->bytes;
    }

    // Converted in one call and before the first write, so a text that cannot be converted stops
    // the update with the copy unchanged.
    const std::map<std::string, std::optional<std::string>> converted =
            GetGitBackend()->FilterTextsAt( repo, aTip, texts, false );

    for( const auto& [path, text] : texts )
    {
        const auto it = converted.find( path );

        if( it == converted.end() || !it->second )
            return gitFailure( "cannot convert " + path );

        // The path came from aFiles, and only from entries holding a file, so this access neither
        // inserts an entry nor meets an empty one.
        aFiles[path]->bytes = *it->second;
    }

    PUT_BACK putBack{ aCopy, {}, {}, {}, {}, aHead, "" };

    // Each path is resolved once, before anything is written: the write goes
    // to the entry whose content was kept to put back.
    std::vector<fs::path> places;
    // Holds one place per entry in the order of aFiles. The write loop walks both in step, so
    // entries must not be added or removed in between.
    places.reserve( aFiles.size() );

    for( const auto& [path, file] : aFiles )
    {
        // An empty place is not an error yet; it is kept so that the two sequences stay aligned,
        // and the write loop refuses it.
        const fs::path& place = places.emplace_back( placeToWrite( aCopy, aBase, path ) );
        bool            folder = false;

        // A folder in the way holds no file to keep: the write meets it and
        // fails.
        if( !place.empty() && !readWorkingEntry( place, putBack.before[path], &folder ) )
            return ZvrError( veapi::workspace::INTERNAL_ERROR, "Cannot read " + path );
    }

    // A HEAD other than the merge base has commits the tip does not contain. Moving the branch
    // would leave them without a name, so a reference is made first. If HEAD is the base, the tip
    // already includes it.
    if( aHead != aBase )
    {
        putBack.preUpdateRef = makePreUpdateRef( repo, aHead );

        if( putBack.preUpdateRef.empty() )
            return gitFailure( "cannot keep the copy's own commits" );
    }

    auto nextPlace = places.begin();

    for( const auto& [path, file] : aFiles )
    {
        const fs::path& place = *nextPlace++;

        // The index has not been reset at this point, hence false. Undo still removes the files
        // written so far and the reference made above.
        if( place.empty() )
            return putBack.Undo( ZvrError( veapi::workspace::CONFLICT,
                                           path + " lies behind a link in the copy" ),
                                 false );

        // Noted before the write, because a write can fail after its folders were made, and Undo
        // must then know them.
        for( const fs::path& folder : foldersToCreate( aCopy.root, place ) )
            putBack.createdFolders.push_back( folder );

        // What the update leaves at the path, empty for a removal. Undo compares it with the disk
        // to recognise a file that another program changed meanwhile.
        putBack.after[path] = file;

        if( file )
        {
            if( const std::string error = writeFileWithFolders( place, *file ); !error.empty() )
                return putBack.Undo( ZvrError( veapi::workspace::INTERNAL_ERROR,
                                               "Cannot write " + path + ": " + error ),
                                     false );
        }
        else
        {
            std::error_code ec;
            // The link itself is examined, so a link to a folder is not taken for a folder and is
            // removed like a file.
            const bool      folder = fs::is_directory( fs::symlink_status( place, ec ) );

            // Removing a file never takes a folder with it.
            if( folder )
                ec = std::make_error_code( std::errc::is_a_directory );
            else
                fs::remove( place, ec );

            // A file that is already gone is what a removal wants, so that code is no failure.
            if( ec && ec != std::errc::no_such_file_or_directory )
                return putBack.Undo( ZvrError( veapi::workspace::INTERNAL_ERROR,
                                               "Cannot remove " + path + ": " + ec.message() ),
                                     false );
        }

        // Added last, so that the list holds finished changes only.
        putBack.written.push_back( path );
    }

    // The branch moves as the last step, after the files and the index. If resetting the index
    // fails, the branch is not tried. Either failure is undone with true, as the index may already
    // show the tip. Edits of the copy's own then appear as changes against the tip.
    if( GetGitBackend()->ResetIndex( repo, aTip ) != 0
        || GetGitBackend()->SetReference( repo, "refs/heads/" + aCopy.branch, aTip, std::nullopt,
                                          "update" )
                   != 0 )
    {
        return putBack.Undo( gitFailure( "cannot move the copy forward" ), true );
    }

    return ZvrOk();
}


void ZVR_GIT_SHARED_LIBRARIES::keepAnsweredRevisions(
        git_repository* aRepo, const std::string& aTip, const CONTENT& aTipContent,
        const veapi::zvr::UpdateSharedLibrariesRequest& aRequest )
{
    // The ids are collected first, so that the revisions of all answered members come from one
    // lookup.
    std::set<std::string> answered;

    for( const veapi::zvr::ConflictResolution& resolution : aRequest.resolutions() )
        answered.insert( resolution.item_id() );

    const MEMBER_REVISIONS revisions = revisionsAt( aRepo, aTip, answered, aTipContent );

    for( const veapi::zvr::ConflictResolution& resolution : aRequest.resolutions() )
    {
        // Kept only when the member's revision at the tip is the one the client named as theirs in
        // its answer. An answer given for another revision leaves no reference.
        const std::string revision = memberRevision( revisions, aTipContent, resolution.item_id() );

        // Written after the branch moved; a reference that cannot be made
        // changes nothing the update did.
        if( !revision.empty() && revision == resolution.theirs_revision_id() )
            GetGitBackend()->SetReference( aRepo, keptRefName( resolution.item_id() ), revision,
                                           std::nullopt, "kept" );
    }
}
