// Read-only questions the repository state answers about its remotes, the
// current branch's upstream, branches, commits and tags.

#include <algorithm>
#include <cstring>
#include <map>

#include <git2.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "common/git/libgit_primitives.h"
#include "common/git/ostrel_git_common.h"
#include "common/git/vegit_commit_message.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_trace.h"

using VEGIT::DecodeRepoText;
using VEGIT::OWNED_HANDLE;

namespace
{

// Commits are shown by the first 12 hexadecimal digits of their id.
wxString shortId( const git_oid* aId )
{
    // Twelve digits and the closing zero; git_oid_tostr shortens the id to the size of the buffer.
    char text[13];
    git_oid_tostr( text, sizeof( text ), aId );
    return wxString::FromUTF8( text );
}


// The full id in hexadecimal, the same text that labelMap uses for its keys.
wxString fullId( const git_oid* aId )
{
    return wxString::FromUTF8( VEGIT::oidHex( *aId ) );
}


wxDateTime timeOf( git_time_t aSeconds )
{
    return wxDateTime( static_cast<time_t>( aSeconds ) );
}


// A missing signature leaves both texts as they were, so callers pass fields that are still empty.
void readPerson( const git_signature* aPerson, wxString& aName, wxString& aEmail )
{
    if( aPerson )
    {
        aName = DecodeRepoText( aPerson->name );
        aEmail = DecodeRepoText( aPerson->email );
    }
}


// Git messages usually end in a line break. Only the right end is trimmed; leading blanks stay.
wxString trimmedMessage( const char* aMessage )
{
    wxString message = DecodeRepoText( aMessage );
    message.Trim( true );
    return message;
}


// Gives an empty handle when HEAD can't be resolved, which includes a branch without commits. The
// code passed out through aCode is libgit2's own, or GIT_ENOTFOUND for a null repository, so a
// null aRepo is allowed.
OWNED_HANDLE<git_reference> headReference( git_repository* aRepo, int* aCode = nullptr )
{
    OWNED_HANDLE<git_reference> head;
    const int rc = aRepo ? Fill( head, git_repository_head, aRepo ) : GIT_ENOTFOUND;

    if( aCode )
        *aCode = rc;

    if( rc != 0 )
        head.reset();

    return head;
}


// Null for an unknown name and also for one libgit2 rejects, such as an empty one, so callers may
// pass the result of GetRemotename unchecked.
OWNED_HANDLE<git_remote> lookupRemote( git_repository* aRepo, const wxString& aName )
{
    OWNED_HANDLE<git_remote> remote;

    if( Fill( remote, git_remote_lookup, aRepo, aName.utf8_str() ) < 0 )
        return nullptr;

    return remote;
}


bool hasFetchUrl( git_repository* aRepo, const wxString& aName )
{
    OWNED_HANDLE<git_remote> remote = lookupRemote( aRepo, aName );
    const char*              url = remote ? git_remote_url( remote.get() ) : nullptr;
    return url && *url;
}


// Follows symbolic references and annotated tags down to the commit. A null reference, or a tag on
// a tree or a file, gives null.
OWNED_HANDLE<git_commit> peeledCommit( git_reference* aReference )
{
    OWNED_HANDLE<git_commit> commit;

    if( !aReference || FillObject( commit, git_reference_peel, aReference, GIT_OBJECT_COMMIT ) < 0 )
        return nullptr;

    return commit;
}


// Labels by full commit id: "HEAD" first, then the short names of the
// branches, remote-tracking branches and tags that lead to the commit.
std::map<std::string, std::vector<wxString>> labelMap( git_repository* aRepo )
{
    std::map<std::string, std::vector<wxString>> labels;
    git_oid                                      head;

    // Before the first commit HEAD has no id and simply gets no label.
    if( git_reference_name_to_id( &head, aRepo, "HEAD" ) == 0 )
        labels[VEGIT::oidHex( head )].push_back( wxS( "HEAD" ) );

    OWNED_HANDLE<git_reference_iterator> iterator;

    if( Fill( iterator, git_reference_iterator_new, aRepo ) < 0 )
        return labels;

    git_reference* raw = nullptr;

    while( git_reference_next( &raw, iterator.get() ) == 0 )
    {
        // Takes ownership at once, so the reference is freed on every way out of the loop body,
        // the early continue included.
        OWNED_HANDLE<git_reference> reference( raw );

        // Other references, such as the stash or notes, give no labels.
        if( !git_reference_is_branch( raw ) && !git_reference_is_remote( raw )
            && !git_reference_is_tag( raw ) )
        {
            continue;
        }

        if( OWNED_HANDLE<git_commit> commit = peeledCommit( raw ) )
        {
            // The short name drops the leading part: "refs/heads/main" becomes "main" and
            // "refs/remotes/origin/main" becomes "origin/main". Symbolic references count as well,
            // so "origin/HEAD" can appear as a label, although GetBranches leaves it out.
            labels[VEGIT::oidHex( *git_commit_id( commit.get() ) )].push_back(
                    DecodeRepoText( git_reference_shorthand( raw ) ) );
        }
    }

    return labels;
}


// A commit nothing points at gives an empty list; the map is not changed by the lookup.
std::vector<wxString> labelsOf( const std::map<std::string, std::vector<wxString>>& aLabels,
                                const git_oid*                                      aId )
{
    auto found = aLabels.find( VEGIT::oidHex( *aId ) );
    return found == aLabels.end() ? std::vector<wxString>() : found->second;
}


// Statuses without a case of their own are reported as MODIFIED.
int32_t changeKind( git_delta_t aStatus )
{
    switch( aStatus )
    {
        case GIT_DELTA_ADDED:
            return VEGIT_FILE_CHANGE::ADDED;
        case GIT_DELTA_DELETED:
            return VEGIT_FILE_CHANGE::DELETED;
        case GIT_DELTA_RENAMED:
            return VEGIT_FILE_CHANGE::RENAMED;
        case GIT_DELTA_COPIED:
            return VEGIT_FILE_CHANGE::COPIED;
        case GIT_DELTA_TYPECHANGE:
            return VEGIT_FILE_CHANGE::TYPE_CHANGED;
        default:
            return VEGIT_FILE_CHANGE::MODIFIED;
    }
}


// What the commit changed against its first parent (an empty tree for a
// root commit or an unreadable parent), renames and copies found.
void collectChanges( git_repository* aRepo, git_commit* aCommit, VEGIT_COMMIT_DETAIL& aDetail )
{
    OWNED_HANDLE<git_tree> tree = VEGIT::commitTree( aCommit );

    if( !tree )
        return;

    // Stays null when there is no readable parent. libgit2 reads a null tree as an empty one, so
    // every file then counts as added.
    OWNED_HANDLE<git_tree>   parentTree;
    OWNED_HANDLE<git_commit> parent;

    if( git_commit_parentcount( aCommit ) > 0
        && Fill( parent, git_commit_parent, aCommit, 0 ) == 0 )
        parentTree = VEGIT::commitTree( parent.get() );

    OWNED_HANDLE<git_diff> diff;

    if( Fill( diff, git_diff_tree_to_tree, aRepo, parentTree.get(), tree.get(), nullptr ) < 0 )
        return;

    // This has to run before the patches are made, because it joins a deletion and an addition
    // into one renamed entry. Copies are searched for among the files this commit changed, not
    // among untouched ones, which would cost far more.
    git_diff_find_options findOptions = GIT_DIFF_FIND_OPTIONS_INIT;
    findOptions.flags = GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_COPIES;
    git_diff_find_similar( diff.get(), &findOptions );

    VEGIT::forEachPatch( diff.get(), [&]( const git_diff_delta& aDelta, git_patch* aPatch ) {
        VEGIT_FILE_CHANGE change;

        // A deleted file is shown by its old name and the others by their new one.
        const char* path = aDelta.status == GIT_DELTA_DELETED || !aDelta.new_file.path
                                   ? aDelta.old_file.path
                                   : aDelta.new_file.path;
        change.path = wxString::FromUTF8( path ? path : "" );
        change.kind = changeKind( aDelta.status );

        if( aDelta.status == GIT_DELTA_RENAMED || aDelta.status == GIT_DELTA_COPIED )
            change.oldPath = wxString::FromUTF8( aDelta.old_file.path );

        // Where the line counts can't be read, the change keeps its initial numbers and still
        // appears in the list.
        size_t context = 0, added = 0, deleted = 0;

        if( git_patch_line_stats( &context, &added, &deleted, aPatch ) == 0 )
        {
            change.addedLines = int32_t( added );
            change.deletedLines = int32_t( deleted );
        }

        change.binary = ( aDelta.flags & GIT_DIFF_FLAG_BINARY ) != 0;
        // The totals are the sums of the listed changes: files with 3 added and 1 deleted and with
        // 2 added and 0 deleted make 5 and 1.
        aDetail.addedLines += change.addedLines;
        aDetail.deletedLines += change.deletedLines;
        aDetail.changes.push_back( std::move( change ) );
    } );
}


// The id at the path of a commit's tree; zero when absent.
git_oid entryIdAt( git_commit* aCommit, const wxScopedCharBuffer& aPath )
{
    git_oid                      id{};
    OWNED_HANDLE<git_tree>       tree = VEGIT::commitTree( aCommit );
    OWNED_HANDLE<git_tree_entry> entry;

    // The path may also name a folder. Its entry is a tree whose id changes with anything below
    // it, so a history filtered by folder works the same way as one filtered by file.
    if( tree && Fill( entry, git_tree_entry_bypath, tree.get(), aPath.data() ) == 0 )
        git_oid_cpy( &id, git_tree_entry_id( entry.get() ) );

    return id;
}


// A merge is judged against its first parent only.
bool changedPath( git_commit* aCommit, const wxScopedCharBuffer& aPath )
{
    // Compares content ids, with zero standing for "absent". Absent in both commits is equal and
    // so unchanged; added or deleted compares an id with zero and is a change. For a root commit
    // the parent's side stays zero, so the path counts as changed exactly when the commit contains
    // it.
    const git_oid            mine = entryIdAt( aCommit, aPath );
    git_oid                  parents{};
    OWNED_HANDLE<git_commit> parent;

    if( git_commit_parentcount( aCommit ) > 0
        && Fill( parent, git_commit_parent, aCommit, 0 ) == 0 )
        parents = entryIdAt( parent.get(), aPath );

    return !git_oid_equal( &mine, &parents );
}


bool resolvesToTree( git_repository* aRepo, const wxString& aName )
{
    // The handle exists only to free the tree after the test.
    return OWNED_HANDLE<git_tree>( VEGIT::ResolveRefToTree( aRepo, aName ) ) != nullptr;
}

} // namespace


// Prefers the remote that the current branch tracks and falls back to remoteNameWithoutUpstream
// when HEAD is unreadable, detached or without an upstream remote. An empty result is possible and
// means that no remote could be chosen.
wxString VEGIT_COMMON::GetRemotename() const
{
    if( !m_repo )
        return wxString();

    OWNED_HANDLE<git_reference> head = headReference( m_repo );

    if( !head )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to get remote name: %s", GetLastGitError() );
        return remoteNameWithoutUpstream();
    }

    if( git_reference_is_branch( head.get() ) )
    {
        git_buf               buffer = GIT_BUF_INIT;
        // Frees the buffer on all returns of this block; the wxString made from it holds its own
        // copy.
        OWNED_HANDLE<git_buf> remote( &buffer );
        const int             rc =
                git_branch_upstream_remote( &buffer, m_repo, git_reference_name( head.get() ) );

        if( rc == 0 )
        {
            // "." names an upstream that is a local branch.
            const wxString name = wxString::FromUTF8( buffer.ptr );
            return name == wxS( "." ) ? wxString() : name;
        }

        // Only "not found" leads on to the fallback. Any other error gives an empty name, so that
        // a broken configuration doesn't end in a guessed remote.
        if( rc != GIT_ENOTFOUND )
        {
            wxLogTrace( VEGIT_TRACE_MASK, "Failed to get the upstream remote: %s",
                        GetLastGitError() );
            return wxString();
        }
    }

    wxLogTrace( VEGIT_TRACE_MASK, "No upstream remote configured: %s", GetLastGitError() );
    return remoteNameWithoutUpstream();
}


// Requires an open repository, which GetRemotename has checked. A single remote is taken whatever
// its name; among several only "origin" is chosen. So "backup" alone gives "backup", "backup" with
// "origin" gives "origin", and "backup" with "mirror" gives an empty name.
wxString VEGIT_COMMON::remoteNameWithoutUpstream() const
{
    git_strarray               rawNames{};
    OWNED_HANDLE<git_strarray> names( &rawNames );

    if( git_remote_list( &rawNames, m_repo ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to list remotes: %s", GetLastGitError() );

        // Even when the list can't be read, a direct lookup may still succeed.
        if( lookupRemote( m_repo, wxS( "origin" ) ) )
            return wxS( "origin" );

        wxLogTrace( VEGIT_TRACE_MASK, "Failed to get remote name from default remote: %s",
                    GetLastGitError() );
        return wxString();
    }

    if( rawNames.count == 1 )
        return wxString::FromUTF8( rawNames.strings[0] );

    for( size_t i = 0; i < rawNames.count; ++i )
    {
        if( std::strcmp( rawNames.strings[i], "origin" ) == 0 )
            return wxS( "origin" );
    }

    return wxString();
}


std::vector<std::pair<wxString, wxString>> VEGIT_COMMON::GetRemotes() const
{
    std::vector<std::pair<wxString, wxString>> remotes;
    git_strarray                               rawNames{};
    OWNED_HANDLE<git_strarray>                 names( &rawNames );

    if( !m_repo || git_remote_list( &rawNames, m_repo ) < 0 )
        return remotes;

    for( size_t i = 0; i < rawNames.count; ++i )
    {
        const wxString           name = wxString::FromUTF8( rawNames.strings[i] );
        OWNED_HANDLE<git_remote> remote = lookupRemote( m_repo, name );

        // A remote that can't be loaded is left out, while one without a URL is kept with an empty
        // text.
        if( !remote )
            continue;

        const char* url = git_remote_url( remote.get() );
        remotes.emplace_back( name, url ? VEGIT::StripEmbeddedUserinfo( wxString::FromUTF8( url ) )
                                        : wxString() );
    }

    return remotes;
}


// True as soon as one remote has a non-empty fetch URL. The likely names are tried first, so the
// full list is read only when neither the tracked remote nor "origin" has one.
bool VEGIT_COMMON::HasPushAndPullRemote() const
{
    if( !m_repo )
        return false;

    wxString name = GetRemotename();

    if( name.IsEmpty() )
        name = wxS( "origin" );

    if( hasFetchUrl( m_repo, name ) )
        return true;

    if( name != wxS( "origin" ) && hasFetchUrl( m_repo, wxS( "origin" ) ) )
        return true;

    git_strarray               rawNames{};
    OWNED_HANDLE<git_strarray> names( &rawNames );

    if( git_remote_list( &rawNames, m_repo ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to enumerate remotes for haspushpull" );
        return false;
    }

    for( size_t i = 0; i < rawNames.count; ++i )
    {
        if( hasFetchUrl( m_repo, wxString::FromUTF8( rawNames.strings[i] ) ) )
            return true;
    }

    return false;
}


// Falls back to the fetch URL when no separate push URL is set, as git itself does. Unlike in
// GetRemotes, the text is not passed through StripEmbeddedUserinfo, so it may contain whatever
// user information the configuration holds and should not be shown or logged as it is.
wxString VEGIT_COMMON::GetPushUrl( const wxString& aRemoteName ) const
{
    OWNED_HANDLE<git_remote> remote = m_repo ? lookupRemote( m_repo, aRemoteName ) : nullptr;

    if( !remote )
        return wxString();

    if( const char* push = git_remote_pushurl( remote.get() ) )
        return wxString::FromUTF8( push );

    const char* url = git_remote_url( remote.get() );
    return url ? wxString::FromUTF8( url ) : wxString();
}


// Ahead counts the commits reachable only from aLocal, behind those reachable only from aUpstream.
// If the two split and then gained 2 and 3 commits, the result is 2 ahead and 3 behind. Null
// references are accepted and give no value.
std::optional<VEGIT_AHEAD_BEHIND> VEGIT_COMMON::compareRefs( git_reference* aLocal,
                                                             git_reference* aUpstream ) const
{
    OWNED_HANDLE<git_commit> local = peeledCommit( aLocal );
    OWNED_HANDLE<git_commit> upstream = peeledCommit( aUpstream );

    if( !m_repo || !local || !upstream )
        return std::nullopt;

    size_t ahead = 0, behind = 0;

    if( git_graph_ahead_behind( &ahead, &behind, m_repo, git_commit_id( local.get() ),
                                git_commit_id( upstream.get() ) )
        < 0 )
    {
        return std::nullopt;
    }

    return VEGIT_AHEAD_BEHIND{ ahead, behind };
}


// Separates three answers: no value when the state is unknown or HEAD is detached, hasUpstream
// false when the branch tracks nothing, and otherwise the two counts.
std::optional<VEGIT_UPSTREAM_STATUS> VEGIT_COMMON::UpstreamStatus() const
{
    if( !m_repo || git_repository_head_detached( m_repo ) == 1 )
        return std::nullopt;

    OWNED_HANDLE<git_reference> head = headReference( m_repo );

    if( !head )
        return std::nullopt;

    OWNED_HANDLE<git_reference> upstream;
    const int                   rc = Fill( upstream, git_branch_upstream, head.get() );

    // libgit2 reports the same code when an upstream is configured but its tracking reference no
    // longer exists, so that case also counts as having none.
    if( rc == GIT_ENOTFOUND )
        return VEGIT_UPSTREAM_STATUS{ false, 0, 0 };

    if( rc < 0 )
        return std::nullopt;

    const std::optional<VEGIT_AHEAD_BEHIND> counts = compareRefs( head.get(), upstream.get() );

    if( !counts )
        return std::nullopt;

    return VEGIT_UPSTREAM_STATUS{ true, counts->ahead, counts->behind };
}


// A branch without an upstream counts as having local commits, since none of them can be matched
// against a remote. An unknown state gives false.
bool VEGIT_COMMON::HasLocalCommits() const
{
    const std::optional<VEGIT_UPSTREAM_STATUS> status = UpstreamStatus();
    return status && ( !status->hasUpstream || status->ahead >= 1 );
}


// Counts the commits of the local branch that HEAD doesn't contain. The branch takes the place of
// the local side in compareRefs, so a branch with 2 commits of its own gives 2 and a fully merged
// one gives 0. No value means that the count could not be made, which is not the same as 0.
std::optional<uint64_t> VEGIT_COMMON::GetUnmergedCommitCount( const wxString& aBranch ) const
{
    if( !m_repo )
        return std::nullopt;

    OWNED_HANDLE<git_reference> branch;

    if( Fill( branch, git_branch_lookup, m_repo, aBranch.utf8_str(), GIT_BRANCH_LOCAL ) < 0 )
        return std::nullopt;

    OWNED_HANDLE<git_reference> head = headReference( m_repo );

    if( !head )
        return std::nullopt;

    const std::optional<VEGIT_AHEAD_BEHIND> counts = compareRefs( branch.get(), head.get() );
    return counts ? std::optional<uint64_t>( counts->ahead ) : std::nullopt;
}


// Git writes FETCH_HEAD on a fetch, so the time of that file stands for the last one. An invalid
// time means that the file doesn't exist.
wxDateTime VEGIT_COMMON::GetLastFetchTime() const
{
    const char* gitFolder = m_repo ? git_repository_path( m_repo ) : nullptr;

    if( !gitFolder )
        return wxDateTime();

    const wxFileName fetchHead( wxString::FromUTF8( gitFolder ), wxS( "FETCH_HEAD" ) );

    if( !fetchHead.FileExists() )
        return wxDateTime();

    return fetchHead.GetModificationTime();
}


void VEGIT_COMMON::UpdateCurrentBranchInfo()
{
    if( !m_repo )
        return;

    OWNED_HANDLE<git_remote> remote = lookupRemote( m_repo, GetRemotename() );
    const char*              url = remote ? git_remote_url( remote.get() ) : nullptr;

    // The call is made without a remote too, with an empty text.
    SyncRemoteUrl( url ? wxString::FromUTF8( url ) : wxString() );
}


wxString VEGIT_COMMON::GetCurrentBranchName() const
{
    // Only a readable HEAD gives a reference; an unborn one is no failure.
    OWNED_HANDLE<git_reference> head = headReference( m_repo );

    if( !head )
        return wxString();

    OWNED_HANDLE<git_reference> resolved;

    if( Fill( resolved, git_reference_resolve, head.get() ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to resolve branch" );
        return wxString();
    }

    const char* name = nullptr;

    // Fails when HEAD is detached, because the reference is then "HEAD" itself and not a branch.
    // The caller gets an empty name.
    if( git_branch_name( &name, resolved.get() ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to get branch name" );
        return wxString();
    }

    return wxString::FromUTF8( name );
}


// Empty when there is no repository or HEAD has no commit yet.
wxString VEGIT_COMMON::GetHeadCommitId() const
{
    git_oid id;

    if( !m_repo || git_reference_name_to_id( &id, m_repo, "HEAD" ) < 0 )
        return wxString();

    return fullId( &id );
}


bool VEGIT_COMMON::IsHeadDetached() const
{
    // libgit2 answers 1, 0 or a negative error. Comparing with 1 keeps an error from passing as
    // true, here and in IsHeadUnborn.
    return m_repo && git_repository_head_detached( m_repo ) == 1;
}


bool VEGIT_COMMON::IsHeadUnborn() const
{
    return m_repo && git_repository_head_unborn( m_repo ) == 1;
}


bool VEGIT_COMMON::IsOperationInProgress() const
{
    return m_repo && git_repository_state( m_repo ) != GIT_REPOSITORY_STATE_NONE;
}


GitOperation VEGIT_COMMON::OperationInProgress() const
{
    if( !m_repo )
        return GitOperation::None;

    // The different ways of running a rebase are folded into one value, as are single and
    // multi-commit cherry-picks and reverts. A state without a case here, such as a bisect,
    // becomes Other, so a result other than None agrees with IsOperationInProgress.
    switch( git_repository_state( m_repo ) )
    {
        case GIT_REPOSITORY_STATE_NONE:
            return GitOperation::None;
        case GIT_REPOSITORY_STATE_MERGE:
            return GitOperation::Merge;
        case GIT_REPOSITORY_STATE_REBASE:
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
        case GIT_REPOSITORY_STATE_REBASE_MERGE:
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE:
            return GitOperation::Rebase;
        case GIT_REPOSITORY_STATE_CHERRYPICK:
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
            return GitOperation::CherryPick;
        case GIT_REPOSITORY_STATE_REVERT:
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
            return GitOperation::Revert;
        default:
            return GitOperation::Other;
    }
}


// The result is never empty, but "origin" is returned without a check that such a remote exists.
wxString VEGIT_COMMON::GetRemoteNameOrDefault() const
{
    const wxString name = GetRemotename();
    return name.IsEmpty() ? wxString( wxS( "origin" ) ) : name;
}


bool VEGIT_COMMON::IsPullRebaseConfigured() const
{
    OWNED_HANDLE<git_config> config;

    if( !m_repo || Fill( config, git_repository_config, m_repo ) < 0 )
        return false;

    int rebase = 0;
    // The first test makes sure the value was found and could be read as a boolean; an unset key
    // or any other word gives false.
    return git_config_get_bool( &rebase, config.get(), "pull.rebase" ) == 0 && rebase;
}


// Lists local and remote-tracking branches in the order libgit2 yields them. A branch that can't
// be read is skipped, while an error of the iterator ends the list with what was gathered so far.
std::vector<VEGIT_BRANCH_INFO> VEGIT_COMMON::GetBranches() const
{
    std::vector<VEGIT_BRANCH_INFO>    branches;
    OWNED_HANDLE<git_branch_iterator> iterator;

    if( !m_repo )
        return branches;

    if( Fill( iterator, git_branch_iterator_new, m_repo, GIT_BRANCH_ALL ) < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to get branch iterator" );
        return branches;
    }

    for( ;; )
    {
        git_reference* raw = nullptr;
        git_branch_t   type = GIT_BRANCH_LOCAL;
        const int      rc = git_branch_next( &raw, &type, iterator.get() );

        if( rc == GIT_ITEROVER )
            break;

        if( rc < 0 )
        {
            wxLogTrace( VEGIT_TRACE_MASK, "Failed to iterate branches: %s", GetLastGitError() );
            break;
        }

        // Owns the reference before the first continue, so that skipped branches are freed too.
        OWNED_HANDLE<git_reference> reference( raw );

        // A remote's "HEAD" points at one of its branches.
        if( git_reference_type( raw ) == GIT_REFERENCE_SYMBOLIC )
            continue;

        const char* name = nullptr;

        if( git_branch_name( &name, raw ) < 0 )
        {
            wxLogTrace( VEGIT_TRACE_MASK, "Failed to get branch name in iter loop" );
            continue;
        }

        const git_oid*           target = git_reference_target( raw );
        OWNED_HANDLE<git_commit> commit;

        if( !target || Fill( commit, git_commit_lookup, m_repo, target ) < 0 )
        {
            wxLogTrace( VEGIT_TRACE_MASK, "Failed to get commit in iter loop" );
            continue;
        }

        VEGIT_BRANCH_INFO info;
        info.name = DecodeRepoText( name );
        info.remote = type == GIT_BRANCH_REMOTE;
        // A remote-tracking branch is never marked as the current one.
        info.head = !info.remote && git_branch_is_head( raw ) == 1;
        info.shortId = shortId( target );
        info.message = DecodeRepoText( git_commit_message( commit.get() ) );
        info.time = timeOf( git_commit_time( commit.get() ) );
        branches.push_back( std::move( info ) );
    }

    return branches;
}


// The name may be short: libgit2 tries it as a tag before it tries it as a local branch, then as a
// remote-tracking one. Without a commit at its end the detail comes back with found false.
VEGIT_BRANCH_DETAIL VEGIT_COMMON::GetBranchDetail( const wxString& aName ) const
{
    VEGIT_BRANCH_DETAIL         detail;
    OWNED_HANDLE<git_reference> reference;

    if( !m_repo || Fill( reference, git_reference_dwim, m_repo, aName.utf8_str() ) < 0 )
        return detail;

    OWNED_HANDLE<git_commit> commit = peeledCommit( reference.get() );

    if( !commit )
        return detail;

    detail.found = true;
    detail.name = aName;
    detail.shortId = shortId( git_commit_id( commit.get() ) );
    detail.time = timeOf( git_commit_time( commit.get() ) );

    readPerson( git_commit_author( commit.get() ), detail.authorName, detail.authorEmail );

    detail.message = trimmedMessage( git_commit_message( commit.get() ) );

    OWNED_HANDLE<git_reference> upstream;

    // Tags and remote-tracking branches have no upstream. The detail is already valid here, so it
    // is returned without the upstream part.
    if( !git_reference_is_branch( reference.get() )
        || Fill( upstream, git_branch_upstream, reference.get() ) < 0 )
    {
        return detail;
    }

    const char* upstreamName = nullptr;

    if( git_branch_name( &upstreamName, upstream.get() ) == 0 )
        detail.upstream = DecodeRepoText( upstreamName );

    detail.aheadBehind = compareRefs( reference.get(), upstream.get() );
    return detail;
}


// Accepts any revision text that names a commit, such as a short id, a branch or "HEAD~2".
VEGIT_COMMIT_DETAIL VEGIT_COMMON::GetCommitDetail( const wxString& aRevision ) const
{
    VEGIT_COMMIT_DETAIL detail;
    git_object*         raw = nullptr;

    if( !m_repo || git_revparse_single( &raw, m_repo, aRevision.utf8_str() ) < 0 )
        return detail;

    OWNED_HANDLE<git_object> object( raw );

    // The name of an annotated tag resolves to the tag object and not to its commit, so it ends
    // here with found false. Past this check the cast below is valid, and commit borrows the
    // object that the handle owns.
    if( git_object_type( raw ) != GIT_OBJECT_COMMIT )
        return detail;

    auto* commit = reinterpret_cast<git_commit*>( raw );
    detail.found = true;
    detail.id = fullId( git_commit_id( commit ) );
    detail.shortId = shortId( git_commit_id( commit ) );
    detail.message = trimmedMessage( git_commit_message( commit ) );

    readPerson( git_commit_author( commit ), detail.authorName, detail.authorEmail );

    detail.time = timeOf( git_commit_time( commit ) );

    // The order is kept: the first parent is the one collectChanges compares with, the others were
    // merged in.
    for( unsigned i = 0; i < git_commit_parentcount( commit ); ++i )
        detail.parents.push_back( shortId( git_commit_parent_id( commit, i ) ) );

    detail.labels = labelsOf( labelMap( m_repo ), git_commit_id( commit ) );
    collectChanges( m_repo, commit, detail );
    return detail;
}


// The text is not trimmed, so a closing line break is still there. It is empty when there is no
// commit yet.
wxString VEGIT_COMMON::GetLastCommitMessage() const
{
    git_oid                  head;
    OWNED_HANDLE<git_commit> commit;

    if( !m_repo || git_reference_name_to_id( &head, m_repo, "HEAD" ) < 0
        || Fill( commit, git_commit_lookup, m_repo, &head ) < 0 )
    {
        return wxString();
    }

    return DecodeRepoText( git_commit_message( commit.get() ) );
}


// Walks back from HEAD and collects distinct messages, newest first. aCount limits the messages
// kept, not the commits read: with a count of 2 and the history "Fix", "Fix", "Add", the walk
// reads three commits and returns "Fix" and "Add".
std::vector<wxString> VEGIT_COMMON::GetRecentCommitMessages( uint64_t aCount ) const
{
    std::vector<wxString>     messages;
    OWNED_HANDLE<git_revwalk> walk;

    if( aCount == 0 || !m_repo || Fill( walk, git_revwalk_new, m_repo ) < 0 )
        return messages;

    git_revwalk_sorting( walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME );

    if( git_revwalk_push_head( walk.get() ) < 0 )
        return messages;

    git_oid id;

    while( messages.size() < aCount && git_revwalk_next( &id, walk.get() ) == 0 )
    {
        OWNED_HANDLE<git_commit> commit;

        if( Fill( commit, git_commit_lookup, m_repo, &id ) < 0 )
            continue;

        // Merge commits are passed over.
        if( git_commit_parentcount( commit.get() ) >= 2 )
            continue;

        const wxString message = trimmedMessage( git_commit_message( commit.get() ) );

        // Messages were trimmed above, so two that differ only in closing blanks count as the
        // same.
        if( message.IsEmpty()
            || std::find( messages.begin(), messages.end(), message ) != messages.end() )
        {
            continue;
        }

        messages.push_back( message );
    }

    return messages;
}


std::vector<VEGIT_COMMIT_INFO>
VEGIT_COMMON::GetRecentCommits( uint64_t aCount, const VEGIT_HISTORY_FILTER& aFilter ) const
{
    std::vector<VEGIT_COMMIT_INFO> commits;
    // The token is taken once at the start, so this call reacts to the operation that was active
    // then. The shutdown flag is read anew at each step.
    const CANCEL_TOKEN             token = ActiveCancelToken();
    auto stopped = [&] { return IsShuttingDown() || ( token && token->load() ); };

    OWNED_HANDLE<git_revwalk> walk;

    if( !m_repo || stopped() || Fill( walk, git_revwalk_new, m_repo ) < 0 )
        return commits;

    git_revwalk_sorting( walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME );

    if( aFilter.startRef.IsEmpty() )
    {
        // The results are ignored on purpose of the walk: an unborn HEAD or a repository without
        // remotes just adds no starting point. Pushing HEAD itself covers a detached one that no
        // branch reaches. A commit reached from several starts is still visited once.
        git_revwalk_push_head( walk.get() );
        git_revwalk_push_glob( walk.get(), "refs/heads/*" );
        git_revwalk_push_glob( walk.get(), "refs/remotes/*" );
    }
    else
    {
        OWNED_HANDLE<git_reference> start;

        // The start has to be the name of a reference; a plain commit id is not accepted and gives
        // an empty list.
        if( Fill( start, git_reference_dwim, m_repo, aFilter.startRef.utf8_str() ) < 0 )
            return commits;

        OWNED_HANDLE<git_commit> startCommit = peeledCommit( start.get() );

        if( !startCommit || git_revwalk_push( walk.get(), git_commit_id( startCommit.get() ) ) < 0 )
            return commits;
    }

    // Built once before the loop, because it goes through all references of the repository.
    const std::map<std::string, std::vector<wxString>> labels = labelMap( m_repo );
    const wxString                                     search = aFilter.searchText.Lower();
    const wxScopedCharBuffer                           path = aFilter.path.utf8_str();
    git_oid                                            id;

    // aCount limits the commits that pass the filters, so a rare search text can take the walk
    // through the whole history. That is why stopped() is asked at every step; the commits found
    // until then are returned.
    while( commits.size() < aCount && !stopped() && git_revwalk_next( &id, walk.get() ) == 0 )
    {
        OWNED_HANDLE<git_commit> commit;

        if( Fill( commit, git_commit_lookup, m_repo, &id ) < 0 )
            continue;

        // The path test comes first, so commits it rejects cost no text decoding.
        if( !aFilter.path.IsEmpty() && !changedPath( commit.get(), path ) )
            continue;

        VEGIT_COMMIT_INFO info;
        info.shortId = shortId( &id );
        info.summary = DecodeRepoText( git_commit_summary( commit.get() ) );

        readPerson( git_commit_author( commit.get() ), info.authorName, info.authorEmail );

        info.time = timeOf( git_commit_time( commit.get() ) );

        // One match in the summary, name, email or id is enough. The search text was lowered
        // before the loop and ids are written in lower case, so "1A2B" finds an id containing
        // "1a2b" at any position.
        if( !search.IsEmpty() && !info.summary.Lower().Contains( search )
            && !info.authorName.Lower().Contains( search )
            && !info.authorEmail.Lower().Contains( search ) && !fullId( &id ).Contains( search ) )
        {
            continue;
        }

        info.labels = labelsOf( labels, &id );
        commits.push_back( std::move( info ) );
    }

    return commits;
}


VEGIT_TAG_DETAIL VEGIT_COMMON::GetTagDetail( const wxString& aName ) const
{
    VEGIT_TAG_DETAIL detail;
    git_object*      raw = nullptr;

    // The full prefix keeps a branch of the same name from being found instead.
    if( !m_repo
        || git_revparse_single( &raw, m_repo, ( wxS( "refs/tags/" ) + aName ).utf8_str() ) < 0 )
    {
        return detail;
    }

    OWNED_HANDLE<git_object> object( raw );
    OWNED_HANDLE<git_commit> commit;

    // Peeling leads from an annotated tag to its commit. A tag on a tree or a file has none and is
    // reported as not found.
    if( FillObject( commit, git_object_peel, raw, GIT_OBJECT_COMMIT ) < 0 )
        return detail;

    detail.found = true;
    detail.name = aName;
    detail.shortId = shortId( git_commit_id( commit.get() ) );

    // A lightweight tag resolves straight to the commit and has no message or tagger of its own,
    // so tag is null and the commit supplies both below. An annotated tag may also lack a tagger,
    // in which case its own message is shown with the commit's author.
    const git_tag*       tag = git_object_type( raw ) == GIT_OBJECT_TAG
                                       ? reinterpret_cast<const git_tag*>( raw )
                                       : nullptr;
    const char*          message = tag ? git_tag_message( tag ) : nullptr;
    const git_signature* tagger = tag ? git_tag_tagger( tag ) : nullptr;
    const git_signature* person = tagger ? tagger : git_commit_author( commit.get() );

    detail.message = trimmedMessage( message ? message : git_commit_message( commit.get() ) );

    if( person )
    {
        readPerson( person, detail.authorName, detail.authorEmail );
        // Keeps person and time from the same source where there is a tagger; otherwise the time
        // is the commit's.
        detail.time =
                tagger ? timeOf( tagger->when.time ) : timeOf( git_commit_time( commit.get() ) );
    }

    return detail;
}


std::vector<VEGIT_TAG_INFO> VEGIT_COMMON::GetTags() const
{
    std::vector<VEGIT_TAG_INFO> tags;
    git_strarray                rawNames{};
    OWNED_HANDLE<git_strarray>  names( &rawNames );

    if( !m_repo || git_tag_list( &rawNames, m_repo ) < 0 )
        return tags;

    for( size_t i = 0; i < rawNames.count; ++i )
    {
        VEGIT_TAG_INFO tag;
        tag.name = DecodeRepoText( rawNames.strings[i] );

        const VEGIT_TAG_DETAIL detail = GetTagDetail( tag.name );

        // A tag that leads to no commit stays in the list with its name alone and an invalid time.
        if( detail.found )
        {
            tag.shortId = detail.shortId;
            // The list shows the first line only; GetTagDetail has the full text.
            tag.message = detail.message.BeforeFirst( '\n' );
            tag.time = detail.time;
        }

        tags.push_back( std::move( tag ) );
    }

    // Newest first, with tags without a valid time at the end. Two tags with equal or invalid
    // times compare as equal, and the stable sort leaves them in the order in which libgit2 listed
    // them.
    std::stable_sort( tags.begin(), tags.end(),
                      []( const VEGIT_TAG_INFO& aFirst, const VEGIT_TAG_INFO& aSecond ) {
                          return aFirst.time.IsValid()
                                 && ( !aSecond.time.IsValid() || aFirst.time > aSecond.time );
                      } );

    return tags;
}


namespace VEGIT
{

// Lists references to compare the current state with, the most useful base first and without
// repeats. On "feature" tracking "origin/feature", with a "main" but no "master", the result is
// "main", "feature", "origin/feature", "HEAD". On "main" tracking "origin/main" it is
// "origin/main", "main", "HEAD".
std::vector<wxString> CompareBranchRefs( git_repository* aRepo )
{
    std::vector<wxString> refs;

    if( !aRepo )
        return refs;

    // Both names stay empty when HEAD is detached or unborn, and the steps below skip empty names.
    wxString                    current, upstream;
    OWNED_HANDLE<git_reference> head = headReference( aRepo );

    if( head && git_reference_is_branch( head.get() ) )
    {
        current = wxString::FromUTF8( git_reference_shorthand( head.get() ) );
        OWNED_HANDLE<git_reference> tracked;

        if( Fill( tracked, git_branch_upstream, head.get() ) == 0 )
            upstream = wxString::FromUTF8( git_reference_shorthand( tracked.get() ) );
    }

    for( const wxString& base :
         { wxString( wxS( "main" ) ), wxString( wxS( "master" ) ), upstream } )
    {
        // Comparing a branch with itself shows nothing of what it changed, so the current one
        // can't become the base. Only the first match is taken; the others follow further down.
        if( base != current && !base.IsEmpty() && resolvesToTree( aRepo, base ) )
        {
            refs.push_back( base );
            break;
        }
    }

    // Drops empty names, repeats and names that lead to no tree, so the calls below can offer each
    // candidate without checks of their own.
    auto add = [&]( const wxString& aName ) {
        if( !aName.IsEmpty() && std::find( refs.begin(), refs.end(), aName ) == refs.end()
            && resolvesToTree( aRepo, aName ) )
        {
            refs.push_back( aName );
        }
    };

    // Without a current branch, "HEAD" takes its place in the order, and the last call then finds
    // it already listed.
    add( current.IsEmpty() ? wxString( wxS( "HEAD" ) ) : current );
    add( wxS( "main" ) );
    add( wxS( "master" ) );
    add( upstream );
    add( wxS( "HEAD" ) );
    return refs;
}

} // namespace VEGIT
