// References moved with compare-and-swap, parentless record commits and
// annotated tags: the storage of everything the workspace shares through refs.

#include <git2/sys/errors.h>
#include <git2/sys/refdb_backend.h>
#include <git2/sys/repository.h>

#include "common/git/libgit_backend.h"
#include "common/git/libgit_primitives.h"
#include "common/git/vegit_handles.h"

using VEGIT::Fill;
using VEGIT::oidHex;
using VEGIT::OWNED_HANDLE;
using VEGIT::parseWriteId;

namespace
{

// libgit2 drops a packed reference from its in-memory copy of the pack before
// it rewrites the file. When the rewrite fails (another process holds
// "packed-refs.lock"), that copy no longer matches the file, and a later
// deletion through this handle would answer success while the reference
// stays. A fresh reference database reads the pack again; the failure's own
// error text is kept for the caller.
void forgetCachedReferences( git_repository* aRepo )
{
    // Copied at once, because git_refdb_open below can replace the error that git_error_last
    // points to.
    const git_error*  last = git_error_last();
    const int         errorClass = last ? last->klass : GIT_ERROR_NONE;
    const std::string message = last && last->message ? last->message : "";

    git_refdb* fresh = nullptr;

    if( git_refdb_open( &fresh, aRepo ) == 0 )
    {
        // The repository takes its own reference to the new database, so the one held here is
        // released right after. If the open fails, the old database stays in use.
        git_repository_set_refdb( aRepo, fresh );
        git_refdb_free( fresh );
    }

    if( errorClass != GIT_ERROR_NONE )
        git_error_set_str( errorClass, message.c_str() );
}

} // namespace


std::optional<std::string> LIBGIT_BACKEND::ReadReference( git_repository*    aRepo,
                                                          const std::string& aName )
{
    if( !aRepo )
        return std::nullopt;

    git_oid id;

    // Follows symbolic references: "HEAD" gives the id of the commit its branch holds. A branch
    // without commits has no id and gives an empty optional.
    if( git_reference_name_to_id( &id, aRepo, aName.c_str() ) < 0 )
        return std::nullopt;

    return oidHex( id );
}


std::string LIBGIT_BACKEND::HeadTarget( git_repository* aRepo )
{
    if( !aRepo )
        return std::string();

    OWNED_HANDLE<git_reference> head;

    // Looked up without resolving, so a branch that has no commit yet still gives its name.
    if( Fill( head, git_reference_lookup, aRepo, "HEAD" ) < 0 )
        return std::string();

    // On a branch the answer is its full name, such as refs/heads/main. A detached HEAD holds an
    // id directly and gives "HEAD" itself, and an empty string means HEAD could not be read.
    if( git_reference_type( head.get() ) == GIT_REFERENCE_SYMBOLIC )
        return git_reference_symbolic_target( head.get() );

    return "HEAD";
}


// Creates or moves a reference under one of three conditions set by aExpectedId: no value moves it
// whatever it holds, an empty text demands that it does not exist, and an id demands that it still
// holds that id. Ids that are not 40 hexadecimal digits are refused before anything is written.
int LIBGIT_BACKEND::SetReference( git_repository* aRepo, const std::string& aName,
                                  const std::string&                aNewId,
                                  const std::optional<std::string>& aExpectedId,
                                  const std::string&                aReflogMessage )
{
    if( !aRepo )
        return GIT_EINVALIDSPEC;

    git_oid newId;

    if( !parseWriteId( aNewId, newId ) )
        return GIT_EINVALIDSPEC;

    // The all-zero id is what libgit2 matches only against an absent
    // reference: an empty expectation means "must not exist yet".
    git_oid expectedId{};

    if( aExpectedId && !aExpectedId->empty() && !parseWriteId( *aExpectedId, expectedId ) )
        return GIT_EINVALIDSPEC;

    OWNED_HANDLE<git_reference> created;
    int                         rc;

    if( aExpectedId )
    {
        // The 1 allows an existing reference to be overwritten; the guard is expectedId, which
        // libgit2 compares with the stored value.
        rc = Fill( created, git_reference_create_matching, aRepo, aName.c_str(), &newId, 1,
                   &expectedId, aReflogMessage.c_str() );
    }
    else
    {
        rc = Fill( created, git_reference_create, aRepo, aName.c_str(), &newId, 1,
                   aReflogMessage.c_str() );
    }

    // Callers retry a lost compare-and-swap; "already exists" is one.
    if( rc == GIT_EEXISTS )
        return GIT_EMODIFIED;

    return rc;
}


int LIBGIT_BACKEND::DeleteReference( git_repository* aRepo, const std::string& aName,
                                     const std::optional<std::string>& aExpectedId )
{
    if( !aRepo )
        return GIT_EINVALIDSPEC;

    OWNED_HANDLE<git_reference> ref;
    int                         rc = Fill( ref, git_reference_lookup, aRepo, aName.c_str() );

    // Already gone counts as deleted, whatever was expected.
    if( rc == GIT_ENOTFOUND )
        return 0;

    if( rc < 0 )
        return rc;

    if( aExpectedId )
    {
        // A symbolic reference holds no id of its own and so cannot meet an expectation. The ids
        // are compared as text, so aExpectedId has to be in the lower-case form that oidHex
        // writes.
        if( git_reference_type( ref.get() ) != GIT_REFERENCE_DIRECT
            || oidHex( *git_reference_target( ref.get() ) ) != *aExpectedId )
        {
            return GIT_EMODIFIED;
        }
    }

    // libgit2 deletes only while the reference still holds what was looked
    // up, so a change in between answers GIT_EMODIFIED.
    rc = git_reference_delete( ref.get() );

    // Done after a failure of whatever kind, so the next call through this handle starts from the
    // references as stored. The code in rc is kept, and the error text is put back by the helper.
    if( rc < 0 )
        forgetCachedReferences( aRepo );

    return rc;
}


std::vector<VEGIT_REFERENCE> LIBGIT_BACKEND::ListReferences( git_repository*    aRepo,
                                                             const std::string& aGlob )
{
    std::vector<VEGIT_REFERENCE> found;

    if( !aRepo )
        return found;

    OWNED_HANDLE<git_reference_iterator> iter;

    if( Fill( iter, git_reference_iterator_glob_new, aRepo, aGlob.c_str() ) < 0 )
        return found;

    OWNED_HANDLE<git_reference> ref;

    // GIT_ITEROVER is the normal end. Another error ends the loop too, and the entries gathered so
    // far are returned.
    while( Fill( ref, git_reference_next, iter.get() ) == 0 )
    {
        if( git_reference_type( ref.get() ) == GIT_REFERENCE_DIRECT )
        {
            found.push_back( { git_reference_name( ref.get() ),
                               oidHex( *git_reference_target( ref.get() ) ) } );
            continue;
        }

        OWNED_HANDLE<git_reference> resolved;

        // A symbolic reference whose target does not exist has no id to list and is left out.
        if( Fill( resolved, git_reference_resolve, ref.get() ) < 0 )
            continue;

        // Listed under its own name with the id it leads to: refs/remotes/origin/HEAD appears with
        // the id of, say, refs/remotes/origin/main.
        found.push_back( { git_reference_name( ref.get() ),
                           oidHex( *git_reference_target( resolved.get() ) ) } );
    }

    return found;
}


std::optional<std::string> LIBGIT_BACKEND::CreateRecordCommit( git_repository*    aRepo,
                                                               const std::string& aMessage,
                                                               const std::string& aAuthorName,
                                                               const std::string& aAuthorEmail )
{
    if( !aRepo )
        return std::nullopt;

    OWNED_HANDLE<git_treebuilder> builder;
    OWNED_HANDLE<git_tree>        tree;
    OWNED_HANDLE<git_signature>   signature;
    git_oid                       treeId;
    git_oid                       commitId;

    // The null source starts an empty tree, and nothing is added to it: a record commit has no
    // files and carries its content in the message.
    if( Fill( builder, git_treebuilder_new, aRepo, nullptr ) < 0 )
        return std::nullopt;

    if( git_treebuilder_write( &treeId, builder.get() ) < 0
        || Fill( tree, git_tree_lookup, aRepo, &treeId ) < 0 )
    {
        return std::nullopt;
    }

    // The signature must exist before the commit is written, and the || keeps that order. The two
    // nulls mean that no reference is moved and that there is no parent, so the commit stays
    // unreachable until a reference is set to the returned id.
    if( VEGIT::makeSignature( signature, aAuthorName, aAuthorEmail ) < 0
        || VEGIT::createCommit( commitId, aRepo, nullptr, signature.get(), aMessage, tree.get(),
                                nullptr )
                   < 0 )
    {
        return std::nullopt;
    }

    return oidHex( commitId );
}


// Writes the tag object first and the reference to it second, so the reference never names an
// object that is not there yet. If the second step fails, the object remains without a reference
// and aTagId is left unchanged.
int LIBGIT_BACKEND::CreateAnnotatedTag( git_repository* aRepo, const std::string& aTagName,
                                        const std::string& aTargetId, const std::string& aMessage,
                                        const std::string& aTaggerName,
                                        const std::string& aTaggerEmail, std::string& aTagId )
{
    git_oid targetId;

    if( !aRepo || !parseWriteId( aTargetId, targetId ) )
        return GIT_EINVALIDSPEC;

    int valid = 0;

    // The call's code tells whether the check could be made, and valid holds its answer; both have
    // to be good.
    if( git_tag_name_is_valid( &valid, aTagName.c_str() ) < 0 || !valid )
        return GIT_EINVALIDSPEC;

    OWNED_HANDLE<git_commit>    target;
    OWNED_HANDLE<git_signature> tagger;
    git_oid                     tagId;

    // Looking the id up as a commit limits tags to commits: the id of a tree, a blob or another
    // tag fails here.
    if( int rc = Fill( target, git_commit_lookup, aRepo, &targetId ); rc < 0 )
        return rc;

    if( int rc = VEGIT::makeSignature( tagger, aTaggerName, aTaggerEmail ); rc < 0 )
        return rc;

    // Writes only the tag object. git_tag_create would also make the reference, which is left to
    // SetReference and its "must not exist" condition.
    if( int rc = git_tag_annotation_create( &tagId, aRepo, aTagName.c_str(),
                                            reinterpret_cast<const git_object*>( target.get() ),
                                            tagger.get(), aMessage.c_str() );
        rc < 0 )
    {
        return rc;
    }

    const std::string tagHex = oidHex( tagId );

    // Published only if the reference does not exist yet: a tag is written once.
    int rc = SetReference( aRepo, "refs/tags/" + aTagName, tagHex, std::string(),
                           "tag: " + aTagName );

    // SetReference reports an existing reference as GIT_EMODIFIED, which its callers take as a
    // reason to retry. A tag name already in use will not become free by retrying, so the code is
    // turned back into GIT_EEXISTS.
    if( rc == GIT_EMODIFIED )
        return GIT_EEXISTS;

    if( rc < 0 )
        return rc;

    aTagId = tagHex;
    return 0;
}


std::optional<VEGIT_TAG_RECORD> LIBGIT_BACKEND::ReadAnnotatedTag( git_repository*    aRepo,
                                                                  const std::string& aRefName )
{
    if( !aRepo )
        return std::nullopt;

    OWNED_HANDLE<git_reference> ref;
    OWNED_HANDLE<git_tag>       tag;

    if( Fill( ref, git_reference_lookup, aRepo, aRefName.c_str() ) < 0 )
        return std::nullopt;

    // A symbolic reference has no direct target, and git_reference_target would give null for the
    // lookup below.
    if( git_reference_type( ref.get() ) != GIT_REFERENCE_DIRECT )
        return std::nullopt;

    // A lightweight tag points straight at a commit, so this lookup fails and the answer is empty,
    // as for a missing reference.
    if( Fill( tag, git_tag_lookup, aRepo, git_reference_target( ref.get() ) ) < 0 )
        return std::nullopt;

    VEGIT_TAG_RECORD record;

    record.tagId = oidHex( *git_tag_id( tag.get() ) );
    record.targetId = oidHex( *git_tag_target_id( tag.get() ) );

    // The message can be null, and a std::string must not be assigned from a null pointer.
    if( const char* message = git_tag_message( tag.get() ) )
        record.message = message;

    // A tag object may lack a tagger; the name, e-mail and time then keep the values the record
    // started with.
    if( const git_signature* tagger = git_tag_tagger( tag.get() ) )
    {
        record.taggerName = tagger->name ? tagger->name : "";
        record.taggerEmail = tagger->email ? tagger->email : "";
        // Seconds since 1970 in UTC; the tagger's time zone offset is not carried over.
        record.time = tagger->when.time;
    }

    return record;
}
