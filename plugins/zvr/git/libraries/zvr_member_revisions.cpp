// Member revisions by a walk back along first parents, the check-in
// trailers that tell the walk which commits changed no member, and the
// freshness check of an edit.

#include "plugins/zvr/git/libraries/zvr_member_revisions.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <git2.h>

#include "common/git/git_backend.h"
#include "plugins/zvr/git/libraries/zvr_library_members.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/server/zvr_request_context.h"

using veapi::workspace::WorkspaceError;

namespace
{

// One unit during a walk: its files as they are at the commit the walk has
// reached, and its members still without a revision. A footprint's file
// names its one member, so its bytes wait unsplit in `unread` until a step
// finds the file changed: most footprints of a library never change on the
// way back, and the walk then settles them without looking at their text.
struct UNIT_WALK
{
    std::string                        path;
    std::map<std::string, std::string> blobs;  // file -> blob id
    std::map<std::string, std::string> unread; // file -> bytes not in `content` yet
    CONTENT                            content;
    std::map<std::string, std::string> pending; // member id -> its file
    std::map<std::string, std::string> found;   // member id -> revision

    void takeUnread()
    {
        for( auto& [file, bytes] : unread )
            content.addFile( file, std::move( bytes ) );

        unread.clear();
    }
};


// The entries directly in one group's folder at a commit, by path: one walk
// of the folder answers what a lookup of each unit's path in it would.
using GROUP_LISTING = std::map<std::string, VEGIT_TREE_ENTRY>;

GROUP_LISTING listGroup( git_repository* aRepo, const std::string& aCommitId,
                         const std::string& aGroup )
{
    GROUP_LISTING listing;

    // A group that is no folder at the commit lists nothing, as a lookup of
    // a path inside it finds nothing.
    GetGitBackend()->WalkTree( aRepo, aCommitId, aGroup,
                               [&]( const VEGIT_TREE_ENTRY& aEntry ) -> VEGIT_WALK {
                                   listing.emplace( aEntry.path, aEntry );
                                   return aEntry.isTree ? VEGIT_WALK_SKIP : VEGIT_WALK_CONTINUE;
                               } );

    return listing;
}


// A group with fewer units than this has each unit's path looked up on its
// own: listing a folder of hundreds of files for two of them costs more.
constexpr size_t LIST_GROUP_FROM = 16;


// unitBlobs of the unit at the commit, out of the listing of the unit's
// group (made when first needed) when the group has `aGroupUnits` units,
// enough to list it; a symbol folder is walked itself.
std::map<std::string, std::string> blobsOfUnit( git_repository* aRepo, const std::string& aCommitId,
                                                const std::string& aUnit, const std::string& aGroup,
                                                size_t                        aGroupUnits,
                                                std::optional<GROUP_LISTING>& aListing )
{
    if( isSymbolFolder( aUnit ) || aGroupUnits < LIST_GROUP_FROM )
        return unitBlobs( aRepo, aCommitId, aUnit );

    if( !aListing )
        aListing = listGroup( aRepo, aCommitId, aGroup );

    std::map<std::string, std::string> blobs;
    const auto                         entry = aListing->find( aUnit );

    if( entry != aListing->end() && !entry->second.isTree && entry->second.mode != GIT_FILEMODE_LINK
        && entry->second.mode != GIT_FILEMODE_COMMIT )
        blobs.emplace( aUnit, entry->second.id );

    return blobs;
}


// The path whose tree entry tells whether anything of the unit can have
// changed: a symbol folder itself, else the folder that holds the file.
std::string groupOf( const std::string& aUnit )
{
    if( isSymbolFolder( aUnit ) )
        return aUnit;

    const size_t slash = aUnit.rfind( '/' );
    return slash == std::string::npos ? std::string() : aUnit.substr( 0, slash );
}


// The member's text at the parent, where the parent is the commit before the
// one whose files the unit holds now. `aChanged` are the unit's files that
// differ between the two; `aParent` holds the parent's texts of them. A
// member found in another file than before moves its current file there.
std::optional<std::string> parentTextOf( const std::string& aMemberId, UNIT_WALK& aUnit,
                                         const std::set<std::string>&      aChanged,
                                         const CONTENT&                    aParent,
                                         const std::optional<std::string>& aCurrent )
{
    std::string& file = aUnit.pending.at( aMemberId );

    if( !aChanged.contains( file ) )
        return aCurrent;

    if( std::optional<std::string> same = aParent.textIn( aMemberId, file ) )
        return same;

    // The member may have moved between the unit's files: the holder with
    // the same text tells that it only moved.
    std::vector<std::pair<std::string, std::optional<std::string>>> holders;

    for( const std::string& other : aParent.filesOf( aMemberId ) )
        holders.emplace_back( other, aParent.textIn( aMemberId, other ) );

    for( const std::string& other : aUnit.content.filesOf( aMemberId ) )
    {
        if( !aChanged.contains( other ) )
            holders.emplace_back( other, aUnit.content.textIn( aMemberId, other ) );
    }

    if( holders.empty() )
        return std::nullopt;

    auto chosen = holders.begin();

    for( auto it = holders.begin(); it != holders.end(); ++it )
    {
        if( it->second == aCurrent )
        {
            chosen = it;
            break;
        }
    }

    file = chosen->first;
    return chosen->second;
}


// Takes one step of the unit back from `aCommit` to `aParent` ("" when the
// history ends there), whose files of the unit are `aParentBlobs`: settles
// the members that changed in `aCommit` and makes the unit hold the
// parent's files.
void stepBack( git_repository* aRepo, UNIT_WALK& aUnit, const std::string& aCommit,
               const std::string& aParent, const std::map<std::string, std::string>& aParentBlobs,
               bool aUpgrade, const std::set<std::string>& aReformatted )
{
    // Where the history ends every member still pending changed last here.
    if( aParent.empty() )
    {
        for( const auto& [member, file] : aUnit.pending )
            aUnit.found[member] = aCommit;

        aUnit.pending.clear();
        return;
    }

    GIT_BACKEND&          git = *GetGitBackend();
    std::set<std::string> changed;

    for( const auto& [file, blob] : aUnit.blobs )
    {
        const auto there = aParentBlobs.find( file );

        if( there == aParentBlobs.end() || there->second != blob )
            changed.insert( file );
    }

    for( const auto& [file, blob] : aParentBlobs )
    {
        if( !aUnit.blobs.contains( file ) )
            changed.insert( file );
    }

    if( changed.empty() )
        return;

    aUnit.takeUnread();

    CONTENT                            parent;
    std::map<std::string, std::string> parentTexts;

    for( const std::string& file : changed )
    {
        const auto there = aParentBlobs.find( file );

        if( there == aParentBlobs.end() )
            continue;

        if( std::optional<std::string> bytes = git.ReadBlob( aRepo, there->second ) )
        {
            parent.addFile( file, *bytes );
            parentTexts.emplace( file, std::move( *bytes ) );
        }
    }

    std::vector<std::string> members;

    for( const auto& [member, file] : aUnit.pending )
        members.push_back( member );

    for( const std::string& member : members )
    {
        const std::optional<std::string> current =
                aUnit.content.textIn( member, aUnit.pending.at( member ) );
        const std::optional<std::string> before =
                parentTextOf( member, aUnit, changed, parent, current );

        // Such a commit rewrote the text without changing what the member
        // is; a member it added or removed still counts as changed.
        const bool ignored = ( aUpgrade || aReformatted.contains( member ) ) && current && before;

        if( current != before && !ignored )
        {
            aUnit.found[member] = aCommit;
            aUnit.pending.erase( member );
        }
    }

    // A step that changed every file of the unit leaves it with only the
    // parent's files, which `parent` holds split already: the walk reads
    // nothing else of a unit's record.
    const bool whole = std::ranges::all_of(
            aUnit.blobs, [&]( const auto& aBlob ) { return changed.contains( aBlob.first ); } );

    if( whole )
    {
        aUnit.content = std::move( parent );
    }
    else
    {
        aUnit.content.forgetFiles( changed );

        for( const auto& [file, text] : parentTexts )
            aUnit.content.addFile( file, text );
    }

    aUnit.blobs = aParentBlobs;
}

} // namespace


bool hasFormatUpgradeTrailer( const std::string& aMessage )
{
    const size_t end = aMessage.find_last_not_of( '\n' );

    if( end == std::string::npos )
        return false;

    return std::string_view( aMessage )
            .substr( 0, end + 1 )
            .ends_with( "\n\n" + ZVR_FORMAT_UPGRADE_TRAILER );
}


std::set<std::string> reformattedMembers( const std::string& aMessage )
{
    std::set<std::string> members;
    const size_t          blank = aMessage.size() < 2 ? std::string::npos : aMessage.find( "\n\n" );

    if( blank == std::string::npos )
        return members;

    for( size_t start = blank + 2; start < aMessage.size(); )
    {
        size_t end = aMessage.find( '\n', start );

        if( end == std::string::npos )
            end = aMessage.size();

        const std::string_view line( aMessage.data() + start, end - start );

        if( line.starts_with( ZVR_REFORMATTED_TRAILER_PREFIX ) )
            members.emplace( line.substr( ZVR_REFORMATTED_TRAILER_PREFIX.size() ) );

        start = end + 1;
    }

    return members;
}


void walkMemberRevisions( git_repository* aRepo, const std::string& aCommitId,
                          const std::set<std::string>&              aUnits,
                          ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache )
{
    GIT_BACKEND& git = *GetGitBackend();

    if( !git.TreeEntryAt( aRepo, aCommitId, "" ) )
        return;

    std::vector<UNIT_WALK>                              units;
    std::map<std::string, std::vector<size_t>>          groups;
    std::map<std::string, std::optional<GROUP_LISTING>> startListings;
    size_t                                              pending = 0;

    std::map<std::string, size_t> groupSizes;

    units.reserve( aUnits.size() );

    for( const std::string& path : aUnits )
        ++groupSizes[groupOf( path )];

    for( const std::string& path : aUnits )
    {
        UNIT_WALK&        unit = units.emplace_back();
        const std::string group = groupOf( path );

        unit.path = path;
        unit.blobs = blobsOfUnit( aRepo, aCommitId, path, group, groupSizes[group],
                                  startListings[group] );

        // A footprint's file is its one member (CONTENT::addFile records
        // nothing else for it).
        const bool footprint = isFootprintLibrary( libraryOfMemberFile( path ) );

        for( const auto& [file, blob] : unit.blobs )
        {
            std::optional<std::string> bytes = git.ReadBlob( aRepo, blob );

            if( !bytes )
                continue;

            if( footprint )
            {
                unit.pending.emplace( memberIdOfFile( file ), file );
                unit.unread.emplace( file, std::move( *bytes ) );
            }
            else
            {
                unit.content.addFile( file, std::move( *bytes ) );
            }
        }

        for( const auto& [member, text] : unit.content.texts )
            unit.pending.emplace( member, unit.content.fileOf( member ) );

        pending += unit.pending.size();
        groups[group].push_back( units.size() - 1 );
    }

    startListings.clear();

    for( std::string cur = aCommitId; !cur.empty() && pending > 0; )
    {
        if( ZvrCurrentRequestCancelled() )
            break;

        const std::optional<VEGIT_COMMIT_RECORD> commit = git.ReadCommit( aRepo, cur );
        std::string parent = commit && !commit->parentIds.empty() ? commit->parentIds.front() : "";

        // A parent whose tree is gone ends the history as a root would.
        if( !parent.empty() && !git.TreeEntryAt( aRepo, parent, "" ) )
            parent.clear();

        const bool                  upgrade = commit && hasFormatUpgradeTrailer( commit->message );
        const std::set<std::string> reformatted =
                commit ? reformattedMembers( commit->message ) : std::set<std::string>();

        for( const auto& [group, members] : groups )
        {
            // A commit that left the group's tree alone changed none of its
            // units: two lookups instead of reading any file.
            if( !parent.empty()
                && objectIdAt( aRepo, parent, group ) == objectIdAt( aRepo, cur, group ) )
                continue;

            std::optional<GROUP_LISTING> listing;

            for( const size_t index : members )
            {
                UNIT_WALK& unit = units[index];

                if( unit.pending.empty() )
                    continue;

                const std::map<std::string, std::string> parentBlobs =
                        parent.empty() ? std::map<std::string, std::string>()
                                       : blobsOfUnit( aRepo, parent, unit.path, group,
                                                      members.size(), listing );
                const size_t before = unit.pending.size();
                stepBack( aRepo, unit, cur, parent, parentBlobs, upgrade, reformatted );
                pending -= before - unit.pending.size();
            }
        }

        cur = parent;
    }

    for( UNIT_WALK& unit : units )
    {
        if( unit.pending.empty() )
            aCache.emplace( std::make_pair( unit.path, aCommitId ), std::move( unit.found ) );
    }
}


std::map<std::string, std::string>
memberRevisions( git_repository* aRepo, const std::string& aCommitId,
                 const std::set<std::string>&              aMemberIds,
                 ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache, const CONTENT* aKnown )
{
    // The units asked for, each looked up in the cache once, and the members
    // with their units in id order: the answer is made in that order.
    using FOUND = std::map<std::string, std::string>;
    std::map<std::string, const FOUND*>                       units;
    std::vector<std::pair<const std::string*, const FOUND**>> asked;
    std::set<std::string>                                     missing;

    // The members of one symbol library share one scan.
    std::map<std::string, CONTENT> scans;

    const std::map<std::string, std::string> none;
    ORDERED_LOOKUP                           files( aKnown ? aKnown->files : none );

    for( const std::string& member : aMemberIds )
    {
        std::string library;
        std::string name;

        if( !splitMemberId( member, library, name ) )
            continue;

        std::string file;

        if( const std::string* known = files.Find( member ) )
        {
            file = *known;
        }
        else if( isFootprintLibrary( library ) )
        {
            file = memberContentAt( aRepo, aCommitId, member ).fileOf( member );
        }
        else
        {
            auto scan = scans.find( library );

            if( scan == scans.end() )
                scan = scans.emplace( library, memberContentAt( aRepo, aCommitId, member ) ).first;

            file = scan->second.fileOf( member );
        }

        if( file.empty() )
            continue;

        auto unit = units.try_emplace( isSymbolFolder( library ) ? library : file, nullptr ).first;
        asked.emplace_back( &member, &unit->second );
    }

    for( const auto& [unit, found] : units )
    {
        if( !aCache.contains( { unit, aCommitId } ) )
            missing.insert( missing.end(), unit );
    }

    if( !missing.empty() )
        walkMemberRevisions( aRepo, aCommitId, missing, aCache );

    for( auto& [unit, found] : units )
    {
        if( const auto entry = aCache.find( { unit, aCommitId } ); entry != aCache.end() )
            found = &entry->second;
    }

    std::map<std::string, std::string> revisions;

    for( const auto& [member, found] : asked )
    {
        if( !*found )
            continue;

        if( const auto revision = ( *found )->find( *member ); revision != ( *found )->end() )
            revisions.emplace_hint( revisions.end(), *member, revision->second );
    }

    return revisions;
}


std::optional<WorkspaceError> checkEditIsCurrent( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy,
                                                  const std::string& aBaseRevision,
                                                  const std::string& aMemberId,
                                                  ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache )
{
    git_repository* const            repo = aCopy.repository.get();
    GIT_BACKEND&                     git = *GetGitBackend();
    const std::optional<std::string> tip = aCopy.trackingTip();

    if( !tip || *tip == aBaseRevision
        || git.IsDescendant( repo, aBaseRevision, *tip ).value_or( false ) )
    {
        return std::nullopt;
    }

    const std::optional<std::string> base = git.MergeBase( repo, aBaseRevision, *tip );

    if( !base )
        return gitFailure( "the copy shares no history with the library repository" );

    const CONTENT atBase = memberContentAt( repo, *base, aMemberId );
    const CONTENT atTip = memberContentAt( repo, *tip, aMemberId );

    if( WorkspaceError problem = contentProblem( { &atBase, &atTip } );
        problem.code() != veapi::workspace::OK )
    {
        return problem;
    }

    if( atBase.textOf( aMemberId ) == atTip.textOf( aMemberId ) )
        return ZvrError( veapi::workspace::LIBRARY_CHANGED,
                         "The library changed since the copy was updated" );

    const std::map<std::string, std::string> revisions =
            memberRevisions( repo, *tip, { aMemberId }, aCache, &atTip );
    const auto                               revision = revisions.find( aMemberId );
    const std::optional<VEGIT_COMMIT_RECORD> commit =
            git.ReadCommit( repo, revision == revisions.end() ? *tip : revision->second );

    std::string library;
    std::string name;
    splitMemberId( aMemberId, library, name );

    return ZvrError( veapi::workspace::CONFLICT,
                     name + " was changed by " + ( commit ? commit->authorName : "a teammate" )
                             + " since this edit began" );
}
