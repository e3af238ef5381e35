// TEMPORARY stand-ins, see zvr_library_update_standin.h.

#include "plugins/zvr/git/zvr_library_update_standin.h"

#include "common/git/git_backend.h"
#include "plugins/zvr/git/zvr_git_helpers.h"
#include "plugins/zvr/git/zvr_library_scan.h"

// Finds for each member the commit that gave it its present text, by going back from aCommitId as
// long as the parent has the same text. With text x in commit A and y in its successors B, C and
// D, a start at D goes through C to B and stops, since A differs. Members without text at
// aCommitId get no entry.
std::map<std::string, std::string> memberRevisions( git_repository*              aRepo,
                                                    const std::string&           aCommitId,
                                                    const std::set<std::string>& aMemberIds,
                                                    ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE&,
                                                    const CONTENT* )
{
    std::map<std::string, std::string> revisions;

    for( const std::string& id : aMemberIds )
    {
        std::string                      cur = aCommitId;
        const std::optional<std::string> text = memberContentAt( aRepo, cur, id ).textOf( id );

        if( !text )
            continue;

        for( ;; )
        {
            const std::optional<VEGIT_COMMIT_RECORD> commit =
                    GetGitBackend()->ReadCommit( aRepo, cur );

            // Only first parents are followed, so a change that came in through a merge is
            // credited to the merge commit. A parent without the member has no text and therefore
            // differs, which makes the adding commit the answer; a root commit or an unreadable
            // one ends the walk where it stands.
            if( !commit || commit->parentIds.empty()
                || memberContentAt( aRepo, commit->parentIds.front(), id ).textOf( id ) != text )
                break;

            cur = commit->parentIds.front();
        }

        revisions[id] = cur;
    }

    return revisions;
}


// A given label is used unchanged; the shortened id appears only in the label, while the snapshot
// id stays complete.
void fillSnapshot( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aCommitId,
                   const std::string& aLabel, veapi::zvr::Snapshot& aSnapshot )
{
    aSnapshot.set_snapshot_id( aCommitId );
    aSnapshot.set_label( aLabel.empty() ? aCopy.branch + " " + aCommitId.substr( 0, 8 ) : aLabel );
}


// Appends to the list without clearing it. The path serves as the library's id as well.
void listLibrariesStandin( const CONTENT&                                                 aContent,
                           google::protobuf::RepeatedPtrField<veapi::zvr::SharedLibrary>& aOut )
{
    for( const auto& [path, kind] : aContent.libraries )
    {
        veapi::zvr::SharedLibrary* library = aOut.Add();
        library->set_library_id( path );
        library->set_path( path );
        // The cast takes over the bare number, so the kinds must be numbered like the protobuf
        // enum.
        library->set_type( static_cast<veapi::zvr::SharedLibType>( kind ) );
    }
}


// An empty aLibrary selects the members of all libraries; ids that do not split into library and
// name are left out.
std::set<std::string> membersOfLibrary( const CONTENT& aContent, const std::string& aLibrary )
{
    std::set<std::string> ids;

    for( const auto& [id, text] : aContent.texts )
    {
        std::string library;
        std::string name;

        if( splitMemberId( id, library, name ) && ( aLibrary.empty() || library == aLibrary ) )
            ids.insert( id );
    }

    return ids;
}


veapi::workspace::WorkspaceError
addLibraryMembersStandin( git_repository* aRepo, const std::string& aCommitId,
                          const CONTENT& aContent, const std::set<std::string>& aIds,
                          ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE&                      aCache,
                          google::protobuf::RepeatedPtrField<veapi::zvr::LibraryMember>& aOut )
{
    // Checked first, so that on an error nothing has been appended.
    if( !aContent.error.empty() )
        return ZvrError( veapi::workspace::INTERNAL_ERROR, aContent.error );

    // The revisions come from aCommitId but the file paths below from aContent, so the two should
    // describe the same commit.
    const std::map<std::string, std::string> revisions =
            memberRevisions( aRepo, aCommitId, aIds, aCache, &aContent );

    for( const std::string& id : aIds )
    {
        std::string library;
        std::string name;
        splitMemberId( id, library, name );
        veapi::zvr::LibraryMember* member = aOut.Add();
        member->set_item_id( id );
        member->set_library_path( library );
        member->set_member_name( name );
        member->set_file_path( aContent.fileOf( id ) );

        // A member without text at the commit is still listed, with its revision id unset.
        if( auto it = revisions.find( id ); it != revisions.end() )
            member->set_revision_id( it->second );
    }

    return ZvrOk();
}
