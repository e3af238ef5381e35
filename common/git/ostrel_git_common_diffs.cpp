// Read-only questions the repository state answers about differences with
// the upstream and the working tree, conflicts, stashes and the project's
// folders.

#include <algorithm>

#include <git2.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "common/git/libgit_history_steps.h"
#include "common/git/libgit_primitives.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/project_git_utils.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_trace.h"

using VEGIT::DecodeRepoText;
using VEGIT::OWNED_HANDLE;

namespace
{

// The time is the committer's. An id whose commit can't be read gives an invalid wxDateTime rather
// than an error, so callers have to test IsValid() before they show or compare it.
wxDateTime commitTime( git_repository* aRepo, const git_oid* aId )
{
    OWNED_HANDLE<git_commit> commit;

    if( Fill( commit, git_commit_lookup, aRepo, aId ) < 0 )
        return wxDateTime();

    return wxDateTime( static_cast<time_t>( git_commit_time( commit.get() ) ) );
}


// The tree of the commit, with a trace line naming the step that failed.
OWNED_HANDLE<git_tree> diffTreeOf( git_repository* aRepo, const git_oid* aId )
{
    OWNED_HANDLE<git_commit> commit;

    if( Fill( commit, git_commit_lookup, aRepo, aId ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to lookup commit for diff: %s",
                    VEGIT_COMMON::GetLastGitError() );
        return nullptr;
    }

    OWNED_HANDLE<git_tree> tree = VEGIT::commitTree( commit.get() );

    if( !tree )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to get commit tree for diff: %s",
                    VEGIT_COMMON::GetLastGitError() );
    }

    return tree;
}


// Both names of a delta go in, so a path is caught whichever side of the diff names it. No search
// for renames is made, so a renamed file shows up as a deletion and an addition and both of its
// names land in the set. When the diff fails, the set stays as it was and the caller gets no
// signal beyond the trace line.
void insertDiffPaths( git_repository* aRepo, git_tree* aOld, git_tree* aNew,
                      std::set<wxString>& aPaths )
{
    OWNED_HANDLE<git_diff> diff;

    if( Fill( diff, git_diff_tree_to_tree, aRepo, aOld, aNew, nullptr ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to diff trees: %s", VEGIT_COMMON::GetLastGitError() );
        return;
    }

    VEGIT::CollectDiffDeltas( diff.get(), [&]( const git_diff_delta& aDelta ) {
        if( aDelta.new_file.path )
            aPaths.insert( wxString::FromUTF8( aDelta.new_file.path ) );

        if( aDelta.old_file.path )
            aPaths.insert( wxString::FromUTF8( aDelta.old_file.path ) );
    } );
}


// Appends the path of every file of the tree, pre-order, as
// "<folder>/<name>".
void appendBlobPaths( git_tree* aTree, std::vector<wxString>& aFiles )
{
    git_tree_walk(
            aTree, GIT_TREEWALK_PRE,
            []( const char* aRoot, const git_tree_entry* aEntry, void* aPayload ) {
                // Entries that are folders or submodules add nothing themselves, but the walk
                // still goes down into folders, because a result of 0 means carry on.
                if( git_tree_entry_type( aEntry ) == GIT_OBJECT_BLOB )
                {
                    // libgit2 hands over the folder either empty, for the top level, or already
                    // ending in a slash, such as "lib/parts/", so the two texts are joined without
                    // a separator.
                    static_cast<std::vector<wxString>*>( aPayload )
                            ->push_back( wxString::FromUTF8( aRoot )
                                         + wxString::FromUTF8( git_tree_entry_name( aEntry ) ) );
                }

                return 0;
            },
            &aFiles );
}


// The commit's parent at the position, with its tree.
OWNED_HANDLE<git_tree> parentTree( git_commit* aCommit, unsigned aPosition,
                                   OWNED_HANDLE<git_commit>* aParent = nullptr )
{
    OWNED_HANDLE<git_commit> parent;

    if( Fill( parent, git_commit_parent, aCommit, aPosition ) < 0 )
        return nullptr;

    OWNED_HANDLE<git_tree> tree = VEGIT::commitTree( parent.get() );

    // The commit is handed out even when its tree could not be read, so a caller can tell "no such
    // parent" from "parent without a readable tree". The move comes after the tree lookup because
    // it empties the local handle.
    if( aParent )
        *aParent = std::move( parent );

    return tree;
}


// Counts the separator of the running platform, so the path must be in native form, as
// wxFileName::GetFullPath() returns it. A path with forward slashes would count as 0 on Windows.
size_t separatorCount( const wxString& aPath )
{
    return static_cast<size_t>(
            std::count( aPath.begin(), aPath.end(), wxFileName::GetPathSeparator() ) );
}

} // namespace


// Returns the paths changed locally and the paths changed upstream, each measured from the merge
// base of the two tips. With base A, a local commit touching x and y and an upstream commit
// touching y and z, the pair is {x, y} and {y, z}, unless y ended up identical on both sides, in
// which case it is dropped from both. Any missing piece, such as a detached HEAD or a branch with
// no upstream, gives two empty sets.
std::pair<std::set<wxString>, std::set<wxString>> VEGIT_COMMON::GetDifferentFiles() const
{
    if( !m_repo || IsShuttingDown() )
        return {};

    OWNED_HANDLE<git_reference> head;

    if( Fill( head, git_repository_head, m_repo ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to get modified HEAD" );
        return {};
    }

    OWNED_HANDLE<git_reference> upstream;

    if( Fill( upstream, git_branch_upstream, head.get() ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to get modified remote HEAD" );
        return {};
    }

    // A symbolic reference has no direct target and yields null here, which the check below turns
    // into an empty result.
    const git_oid* localId = git_reference_target( head.get() );
    const git_oid* remoteId = git_reference_target( upstream.get() );

    if( !localId || !remoteId )
        return {};

    OWNED_HANDLE<git_tree> localTree = diffTreeOf( m_repo, localId );
    OWNED_HANDLE<git_tree> remoteTree = diffTreeOf( m_repo, remoteId );

    if( !localTree || !remoteTree )
        return {};

    git_oid baseId;

    if( git_merge_base( &baseId, m_repo, localId, remoteId ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "No merge base between local and remote: %s",
                    GetLastGitError() );
        return {};
    }

    OWNED_HANDLE<git_tree> baseTree = diffTreeOf( m_repo, &baseId );

    if( !baseTree )
        return {};

    // The third set holds the paths that differ between the two tips and serves as a filter on the
    // other two.
    std::set<wxString> local;
    std::set<wxString> remote;
    std::set<wxString> tipsDiffer;

    const std::pair<git_tree*, std::set<wxString>*> sides[] = { { localTree.get(), &local },
                                                                { remoteTree.get(), &remote } };

    // Shutdown is asked about before each diff because a diff of large trees can take long. If the
    // last diff is skipped, tipsDiffer stays empty and the filter below empties both results, so a
    // half-finished answer is not returned.
    for( const auto& [tree, paths] : sides )
    {
        if( !IsShuttingDown() )
            insertDiffPaths( m_repo, baseTree.get(), tree, *paths );
    }

    if( !IsShuttingDown() )
        insertDiffPaths( m_repo, localTree.get(), remoteTree.get(), tipsDiffer );

    // A path both sides changed the same way needs nothing from either.
    for( std::set<wxString>* paths : { &local, &remote } )
    {
        std::erase_if( *paths,
                       [&]( const wxString& aPath ) { return !tipsDiffer.count( aPath ); } );
    }

    return { std::move( local ), std::move( remote ) };
}


// Sums added and deleted lines between HEAD's tree and the working tree, for the given paths only.
// Staged and unstaged edits are counted together. The paths have to be relative to the repository
// root with forward slashes, since they are compared with the text libgit2 reports.
std::pair<int32_t, int32_t>
VEGIT_COMMON::GetWorkingTreeLineStats( const std::set<wxString>& aPaths ) const
{
    if( !m_repo )
        return { 0, 0 };

    OWNED_HANDLE<git_object> headTree;

    // Before the first commit everything counts against an empty tree.
    if( Fill( headTree, git_revparse_single, m_repo, "HEAD^{tree}" ) < 0 )
        headTree = nullptr;

    // Untracked files count too. Recursing makes each file in a new folder appear under its own
    // path instead of as one folder entry, which would not match aPaths, and showing the content
    // is what gives such files lines to count.
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS
                    | GIT_DIFF_SHOW_UNTRACKED_CONTENT;

    OWNED_HANDLE<git_diff> diff;

    // The cast holds because "^{tree}" makes the lookup yield a tree object. A null tree is read
    // by libgit2 as an empty one.
    if( Fill( diff, git_diff_tree_to_workdir_with_index, m_repo,
              reinterpret_cast<git_tree*>( headTree.get() ), &options )
        < 0 )
    {
        return { 0, 0 };
    }

    int32_t added = 0;
    int32_t deleted = 0;

    VEGIT::forEachPatch( diff.get(), [&]( const git_diff_delta& aDelta, git_patch* aPatch ) {
        // The new name is preferred; the old one stands in when a delta has no new name.
        const char* path = aDelta.new_file.path ? aDelta.new_file.path : aDelta.old_file.path;

        if( !path || !aPaths.count( wxString::FromUTF8( path ) ) )
            return;

        size_t patchAdded = 0;
        size_t patchDeleted = 0;

        if( git_patch_line_stats( nullptr, &patchAdded, &patchDeleted, aPatch ) == 0 )
        {
            added += static_cast<int32_t>( patchAdded );
            deleted += static_cast<int32_t>( patchDeleted );
        }
    } );

    return { added, deleted };
}


// A false result has two meanings, "nothing changed" and "status could not be read". Callers that
// must tell them apart pass aStatusRead, which is set to true only after the status list was
// built.
bool VEGIT_COMMON::HasUncommittedTrackedChanges( bool* aStatusRead ) const
{
    if( aStatusRead )
        *aStatusRead = false;

    if( !m_repo )
        return false;

    git_status_options options;
    git_status_options_init( &options, GIT_STATUS_OPTIONS_VERSION );
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Without the flag for untracked files the list holds changes to tracked files alone, so a new
    // file that was never staged does not count.
    options.flags = 0;

    OWNED_HANDLE<git_status_list> status;

    if( Fill( status, git_status_list_new, m_repo, &options ) < 0 )
        return false;

    if( aStatusRead )
        *aStatusRead = true;

    return git_status_list_entrycount( status.get() ) > 0;
}


// The index stores paths relative to the repository root with forward slashes, and aPath must have
// that form. A conflict may lack one or two of its three sides, for example when one branch
// deleted the file, so the return code decides and not the pointers.
bool VEGIT_COMMON::IsPathConflicted( const wxString& aPath ) const
{
    if( !m_repo || aPath.IsEmpty() )
        return false;

    OWNED_HANDLE<git_index> index = VEGIT::currentIndex( m_repo );
    const git_index_entry*  sides[3];

    return index
           && git_index_conflict_get( &sides[0], &sides[1], &sides[2], index.get(),
                                      aPath.utf8_str() )
                      == 0;
}


std::vector<VEGIT_STASH_INFO> VEGIT_COMMON::GetStashes() const
{
    // A libgit2 callback is a plain function and can't capture, so the repository needed to look
    // up the times travels in the payload beside the list.
    struct LISTING
    {
        git_repository*               repo;
        std::vector<VEGIT_STASH_INFO> stashes;
    } listing{ m_repo, {} };

    if( !m_repo )
        return {};

    // Stashes arrive newest first, index 0 being the latest. Indexes shift when a stash is
    // dropped, whereas the id stored next to them keeps naming the same stash.
    git_stash_foreach(
            m_repo,
            []( size_t aIndex, const char* aMessage, const git_oid* aId, void* aPayload ) {
                auto* into = static_cast<LISTING*>( aPayload );
                into->stashes.push_back( { aIndex, wxString::FromUTF8( VEGIT::oidHex( *aId ) ),
                                           DecodeRepoText( aMessage ),
                                           commitTime( into->repo, aId ) } );
                return 0;
            },
            &listing );

    return listing.stashes;
}


// Fills the detail step by step and returns what it has when a later step fails, so found can be
// true while base or files are empty. The id must be complete: the length is checked first because
// git_oid_fromstr reads a full id's worth of characters and would ignore anything after it.
VEGIT_STASH_DETAIL VEGIT_COMMON::GetStashDetail( const wxString& aStashId ) const
{
    VEGIT_STASH_DETAIL       detail;
    const std::string        text( aStashId.utf8_str() );
    git_oid                  id;
    OWNED_HANDLE<git_commit> stash;

    if( !m_repo || text.size() != GIT_OID_SHA1_HEXSIZE || git_oid_fromstr( &id, text.c_str() ) < 0
        || Fill( stash, git_commit_lookup, m_repo, &id ) < 0 )
    {
        return detail;
    }

    detail.found = true;
    detail.time = wxDateTime( static_cast<time_t>( git_commit_time( stash.get() ) ) );
    detail.message = DecodeRepoText( git_commit_message( stash.get() ) );
    detail.message.Trim( true );

    // Git writes "WIP on main: 1a2b3c4 Fix typo" for a stash without a message and "On main: my
    // note" for one with a message. These give branch "main" with "1a2b3c4 Fix typo" or "my note"
    // as the message. Text without ": " stays whole and leaves the branch empty.
    wxString rest;

    if( detail.message.StartsWith( wxS( "WIP on " ), &rest )
        || detail.message.StartsWith( wxS( "On " ), &rest ) )
    {
        const int colon = rest.Find( wxS( ": " ) );

        if( colon != wxNOT_FOUND )
        {
            detail.branch = rest.Left( colon );
            detail.message = rest.Mid( colon + 2 );
        }
    }

    // The first parent of a stash is the commit that was checked out when it was made.
    OWNED_HANDLE<git_commit> base;
    OWNED_HANDLE<git_tree>   baseTree = parentTree( stash.get(), 0, &base );

    if( !base )
        return detail;

    // Twelve digits and the closing zero; git_oid_tostr shortens the id to fit the buffer.
    char shortId[13];
    git_oid_tostr( shortId, sizeof( shortId ), git_commit_id( base.get() ) );
    detail.base = wxString::FromUTF8( shortId );

    OWNED_HANDLE<git_tree> stashTree = VEGIT::commitTree( stash.get() );

    if( !baseTree || !stashTree )
        return detail;

    OWNED_HANDLE<git_diff> diff;

    // The tree of the stash commit holds the tracked files as they were in the working tree, so
    // this diff lists them whether or not they had been staged.
    if( Fill( diff, git_diff_tree_to_tree, m_repo, baseTree.get(), stashTree.get(), nullptr ) == 0 )
    {
        VEGIT::CollectDiffDeltas( diff.get(), [&]( const git_diff_delta& aDelta ) {
            const char* path = aDelta.new_file.path ? aDelta.new_file.path : aDelta.old_file.path;
            detail.files.push_back( wxString::FromUTF8( path ) );
        } );
    }

    // A stash made with untracked files keeps them in a third parent.
    if( git_commit_parentcount( stash.get() ) > 2 )
    {
        if( OWNED_HANDLE<git_tree> untracked = parentTree( stash.get(), 2 ) )
            appendBlobPaths( untracked.get(), detail.files );
    }

    return detail;
}


// Returns the paths of project files, not of folders, found in the tree of HEAD. A project that
// was never committed is therefore missing from the list, and one deleted only on disk is still in
// it.
std::vector<wxString> VEGIT_COMMON::GetProjectDirs()
{
    std::vector<wxString> projects;

    if( !m_repo )
        return projects;

    git_oid                  headId;
    OWNED_HANDLE<git_commit> commit;

    if( git_reference_name_to_id( &headId, m_repo, "HEAD" ) < 0
        || Fill( commit, git_commit_lookup, m_repo, &headId ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "An error occurred: %s", GetLastGitError() );
        return projects;
    }

    OWNED_HANDLE<git_tree> tree = VEGIT::commitTree( commit.get() );

    if( !tree )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "An error occurred: %s", GetLastGitError() );
        return projects;
    }

    git_tree_walk(
            tree.get(), GIT_TREEWALK_PRE,
            []( const char* aRoot, const git_tree_entry* aEntry, void* aPayload ) {
                if( git_tree_entry_type( aEntry ) != GIT_OBJECT_BLOB )
                    return 0;

                // Git gives the folder with forward slashes, hence the Unix format when it is set.
                // GetFullPath() then writes native separators, which the sort below relies on.
                wxFileName file( wxString::FromUTF8( git_tree_entry_name( aEntry ) ) );
                file.SetPath( wxString::FromUTF8( aRoot ), wxPATH_UNIX );

                if( file.GetExt() == wxS( "ostrel_pro" ) || file.GetExt() == wxS( "pro" ) )
                    static_cast<std::vector<wxString>*>( aPayload )
                            ->push_back( file.GetFullPath() );

                return 0;
            },
            &projects );

    // Shallow paths come first, then text order: "b.pro" with no separator precedes "a/x.pro" with
    // one.
    std::sort( projects.begin(), projects.end(),
               []( const wxString& aFirst, const wxString& aSecond ) {
                   const size_t first = separatorCount( aFirst );
                   const size_t second = separatorCount( aSecond );
                   return first != second ? first < second : aFirst.compare( aSecond ) < 0;
               } );

    return projects;
}


// A bare repository has no working tree for a project to lie in, so it gives no value, the same as
// having no repository.
std::optional<wxString> VEGIT_COMMON::GetProjectPrefix() const
{
    if( !m_repo || !git_repository_workdir( m_repo ) )
        return std::nullopt;

    return VEGIT::PROJECT_GIT_UTILS::ProjectPrefix( GetProjectDir(), m_secondPath );
}


wxString VEGIT_COMMON::GetGitRootDirectory() const
{
    if( !m_repo )
        return wxString();

    // A bare repository has no working folder; the path of the repository itself is used then.
    const char* workdir = git_repository_workdir( m_repo );
    return wxString::FromUTF8( workdir ? workdir : git_repository_path( m_repo ) );
}
