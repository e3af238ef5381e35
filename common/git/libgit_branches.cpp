// Branches and tags: create, delete and switch branches; create, delete and
// check out tags. Checkouts keep local changes and untracked files; a
// lightweight tag is created only while no tag of its name exists.

#include <wx/intl.h>
#include <wx/log.h>

#include "common/git/git_branch_handler.h"
#include "common/git/libgit_backend.h"
#include "common/git/libgit_primitives.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_trace.h"
#include "common/git/vegit_translate.h"

using VEGIT::OWNED_HANDLE;

using VEGIT::tr;

namespace
{

// How many files in the way a refused switch names before it counts the rest.
constexpr size_t LISTED_CONFLICTS = 10;


// Called by git_checkout_tree once for each conflicting path. aPayload must point to the caller's
// vector of wxString, which has to outlive the checkout call.
int collectConflict( git_checkout_notify_t, const char* aPath, const git_diff_file*,
                     const git_diff_file*, const git_diff_file*, void* aPayload )
{
    if( aPath )
        static_cast<std::vector<wxString>*>( aPayload )->push_back( wxString::FromUTF8( aPath ) );

    // A nonzero answer would cancel the checkout at the first conflict; zero lets the remaining
    // ones be collected too.
    return 0;
}


// The branch as a full reference name, else as a local branch's name, else
// as git's short-name rules find it (which try a tag before a branch).
int lookUpBranch( git_repository* aRepo, const wxString& aBranch,
                  OWNED_HANDLE<git_reference>& aReference )
{
    git_reference* raw = nullptr;
    int            rc = git_reference_lookup( &raw, aRepo, aBranch.utf8_str() );

    // A bare name such as "main" is not found as a full reference name, so it is tried here as
    // refs/heads/main. This step comes before the short-name rules so that a local branch beats a
    // tag of the same name.
    if( rc < 0 )
        rc = git_branch_lookup( &raw, aRepo, aBranch.utf8_str(), GIT_BRANCH_LOCAL );

    if( rc < 0 )
        rc = git_reference_dwim( &raw, aRepo, aBranch.utf8_str() );

    // The handle takes ownership only of a found reference. The code returned is that of the last
    // lookup tried, so GIT_ENOTFOUND means the short-name rules found nothing either.
    aReference.reset( rc == 0 ? raw : nullptr );
    return rc;
}


} // namespace


// Creates the branch without switching to it. Returns 0 or the negative code of the step that
// failed; an empty start point means HEAD, which cannot be resolved while the current branch has
// no commits.
int LIBGIT_BACKEND::CreateBranch( git_repository* aRepo, const wxString& aName,
                                  const wxString& aStartPoint )
{
    if( !aRepo )
        return GIT_EINVALIDSPEC;

    const wxString start = aStartPoint.IsEmpty() ? wxString( wxS( "HEAD" ) ) : aStartPoint;
    OWNED_HANDLE<git_object> target;

    if( int rc = Fill( target, git_revparse_single, aRepo, start.utf8_str() ); rc < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to resolve branch start point '%s': %s", start,
                    VEGIT::LastGitErrorText() );
        return rc;
    }

    OWNED_HANDLE<git_object> commit;

    // The start point may name an annotated tag, which is followed to its commit. One that leads
    // to no commit, such as a file's blob, fails here. The peel is also what makes the cast to
    // git_commit below valid.
    if( int rc = Fill( commit, git_object_peel, target.get(), GIT_OBJECT_COMMIT ); rc < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to lookup commit: %s", VEGIT::LastGitErrorText() );
        return rc;
    }

    git_reference* rawBranch = nullptr;

    // The final 0 means no force: an existing branch of this name is left where it is and the call
    // fails.
    if( int rc = git_branch_create( &rawBranch, aRepo, aName.utf8_str(),
                                    reinterpret_cast<git_commit*>( commit.get() ), 0 );
        rc < 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "Failed to create branch: %s", VEGIT::LastGitErrorText() );
        return rc;
    }

    // libgit2 hands the new reference to the caller, who needs only the result, so it is released
    // at once.
    git_reference_free( rawBranch );
    return 0;
}


// Looks among local branches only, so a remote-tracking name is not found. A missing branch and a
// refused deletion both answer false.
bool LIBGIT_BACKEND::DeleteBranch( git_repository* aRepo, const wxString& aName )
{
    if( !aRepo || aName.IsEmpty() )
        return false;

    OWNED_HANDLE<git_reference> branch;

    if( Fill( branch, git_branch_lookup, aRepo, aName.utf8_str(), GIT_BRANCH_LOCAL ) < 0 )
        return false;

    // libgit2 deletes only while the branch still holds what was looked up,
    // and never the branch HEAD is on.
    return git_branch_delete( branch.get() ) == 0;
}


// Works in two steps: the files are checked out first, and HEAD moves only once that has
// succeeded. Each failure leaves a message on the handler before its result is returned.
BranchResult LIBGIT_BACKEND::SwitchToBranch( GIT_BRANCH_HANDLER* aHandler, const wxString& aBranch )
{
    git_repository* repo = aHandler->GetRepo();

    if( !repo )
    {
        aHandler->AddError( tr( "No repository available" ), wxString() );
        return BranchResult::Error;
    }

    OWNED_HANDLE<git_reference> branch;

    if( int rc = lookUpBranch( repo, aBranch, branch ); rc < 0 )
    {
        if( rc == GIT_ENOTFOUND )
        {
            aHandler->AddError(
                    wxString::Format( tr( "The branch '%s' no longer exists." ), aBranch ),
                    wxString() );
            return BranchResult::NoSuchBranch;
        }

        aHandler->AddGitError(
                wxString::Format( tr( "Could not open the branch '%s'." ), aBranch ) );
        return BranchResult::Error;
    }

    // A name like "origin/main" can get this far through the short-name rules, as
    // refs/remotes/origin/main. HEAD cannot be attached to such a reference, so it is refused
    // before any file is touched.
    if( git_reference_is_remote( branch.get() ) )
    {
        aHandler->AddError( wxString::Format( tr( "'%s' is a branch on the remote, so the project "
                                                  "cannot be switched to it. Make a local branch "
                                                  "from it instead." ),
                                              aBranch ),
                            wxString() );
        return BranchResult::Error;
    }

    // The branch found above, not the text again: a tag of the same name
    // would win git's short-name rules for a revision.
    OWNED_HANDLE<git_object> commit;

    if( Fill( commit, git_reference_peel, branch.get(), GIT_OBJECT_COMMIT ) < 0 )
    {
        aHandler->AddGitError(
                wxString::Format( tr( "Could not open the branch '%s'." ), aBranch ) );
        return BranchResult::Error;
    }

    std::vector<wxString> inTheWay;
    git_checkout_options  options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_SAFE;
    options.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
    options.notify_cb = collectConflict;
    options.notify_payload = &inTheWay;

    // In safe mode libgit2 looks for conflicts before it writes, so GIT_ECONFLICT means no file
    // was changed and inTheWay holds the paths. Other codes are reported with git's own error
    // text.
    if( int rc = git_checkout_tree( repo, commit.get(), &options ); rc < 0 )
    {
        if( rc != GIT_ECONFLICT )
        {
            aHandler->AddGitError(
                    wxString::Format( tr( "Could not switch to the branch '%s'." ), aBranch ) );
            return BranchResult::CheckoutFailed;
        }

        wxString list;
        bool     neverCommitted = false;

        for( size_t i = 0; i < inTheWay.size() && i < LISTED_CONFLICTS; ++i )
        {
            list << inTheWay[i];

            // HEAD still names the old branch here, so this asks whether the file is in the commit
            // the user is leaving.
            if( !IsPathInHead( repo, inTheWay[i] ) )
            {
                list << wxS( " " ) << tr( "(never committed)" );
                neverCommitted = true;
            }

            list << wxS( "\n" );
        }

        // With 13 conflicts the loop lists ten and this line adds "and 3 more"; with exactly ten
        // nothing is added.
        if( inTheWay.size() > LISTED_CONFLICTS )
            list << wxString::Format( tr( "and %zu more\n" ), inTheWay.size() - LISTED_CONFLICTS );

        const wxString advice =
                neverCommitted ? tr( "Commit or stash your changes first. Files that were never "
                                     "committed are not included in a stash, so commit or "
                                     "discard those from the Version Control panel." )
                               : tr( "Commit or stash your changes first." );

        aHandler->AddError( wxString::Format( tr( "Switching to branch '%s' would overwrite:\n\n%s"
                                                  "\n%s" ),
                                              aBranch, list, advice ),
                            wxString() );
        return BranchResult::WouldOverwriteChanges;
    }

    // HEAD must move after the checkout, which compares the working files with HEAD's tree: moved
    // earlier, untouched files of the old branch would look like local edits. The full reference
    // name is passed because a short one would not be accepted as a branch.
    if( git_repository_set_head( repo, git_reference_name( branch.get() ) ) < 0 )
    {
        aHandler->AddGitError(
                wxString::Format( tr( "Could not switch to the branch '%s'." ), aBranch ) );
        return BranchResult::Error;
    }

    wxLogTrace( VEGIT_TRACE_MASK, "Successfully switched to branch '%s'", aBranch );
    return BranchResult::Switched;
}


// Tags the commit HEAD points at. An empty message makes a lightweight tag, any other an annotated
// one; every failure answers false without a message.
bool LIBGIT_BACKEND::CreateTag( git_repository* aRepo, const wxString& aName,
                                const wxString& aMessage )
{
    if( !aRepo || aName.IsEmpty() )
        return false;

    git_oid head;

    // Follows HEAD through its branch to a commit id, and fails on a branch without commits, as
    // there is nothing to tag.
    if( git_reference_name_to_id( &head, aRepo, "HEAD" ) < 0 )
        return false;

    const std::string name( aName.utf8_str() );
    int               valid = 0;

    // The return value tells only whether the check could run; the verdict on the name comes back
    // in valid, so both are tested.
    if( git_tag_name_is_valid( &valid, name.c_str() ) < 0 || !valid )
        return false;

    // A lightweight tag is just a reference to the commit, for example refs/tags/v1.0 for the name
    // "v1.0", so it needs no tagger.
    if( aMessage.IsEmpty() )
    {
        return SetReference( aRepo, "refs/tags/" + name, VEGIT::oidHex( head ), std::string(),
                             "tag: " + name )
               == 0;
    }

    OWNED_HANDLE<git_signature> tagger;

    if( VEGIT::makeSignature( tagger, aRepo ) < 0 )
        return false;

    std::string tagId;

    return CreateAnnotatedTag( aRepo, name, VEGIT::oidHex( head ),
                               std::string( aMessage.utf8_str() ), tagger->name, tagger->email,
                               tagId )
           == 0;
}


bool LIBGIT_BACKEND::DeleteTag( git_repository* aRepo, const wxString& aName )
{
    if( !aRepo || aName.IsEmpty() )
        return false;

    // Takes the bare name, "v1.0" and not "refs/tags/v1.0". Only the reference goes; the commit it
    // led to stays.
    return git_tag_delete( aRepo, aName.utf8_str() ) == 0;
}


bool LIBGIT_BACKEND::CheckoutTag( git_repository* aRepo, const wxString& aName )
{
    if( !aRepo || aName.IsEmpty() )
        return false;

    OWNED_HANDLE<git_object> commit;
    // The suffix makes git follow an annotated tag to its commit: "v1.0^{commit}" gives a commit
    // whether the tag is annotated or lightweight, and fails for a tag on anything else.
    const std::string        revision = std::string( aName.utf8_str() ) + "^{commit}";

    if( Fill( commit, git_revparse_single, aRepo, revision.c_str() ) < 0 )
        return false;

    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_SAFE;

    // Conflicts are not collected here as they are in SwitchToBranch; a local change in the way
    // simply answers false, and HEAD stays where it was.
    if( git_checkout_tree( aRepo, commit.get(), &options ) < 0 )
        return false;

    // HEAD cannot be attached to a tag, so it is set to the commit itself. Commits made from here
    // belong to no branch until one is created.
    return git_repository_set_head_detached( aRepo, git_object_id( commit.get() ) ) == 0;
}
