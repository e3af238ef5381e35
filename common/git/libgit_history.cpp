// The history primitives: the newest change of many paths in one walk, the
// changes of one path, plain walks over a reference, merge bases, ancestry,
// single commits and the paths that differ between two trees.

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <queue>
#include <set>
#include <span>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <git2.h>

#include "common/git/libgit_backend.h"
#include "common/git/libgit_primitives.h"
#include "common/git/vegit_handles.h"

using VEGIT::commitTree;
using VEGIT::lookupCommit;
using VEGIT::oidHex;
using VEGIT::OWNED_HANDLE;

namespace
{

constexpr uint32_t TREE_MODE = 040000;


struct OID_HASH
{
    // Object ids are uniformly distributed already.
    size_t operator()( const git_oid& aId ) const
    {
        size_t hash;
        std::memcpy( &hash, aId.id, sizeof( hash ) );
        return hash;
    }
};


struct OID_EQUAL
{
    bool operator()( const git_oid& aFirst, const git_oid& aSecond ) const
    {
        return git_oid_equal( &aFirst, &aSecond );
    }
};


// The commits one search looked up, each once, released together when it ends.
class LOOKED_UP_COMMITS
{
public:
    explicit LOOKED_UP_COMMITS( git_repository* aRepo ) :
            m_repo( aRepo )
    {
    }

    // Null when the commit cannot be read.
    git_commit* Get( const git_oid& aId )
    {
        if( auto known = m_commits.find( aId ); known != m_commits.end() )
            return known->second.get();

        git_commit* raw = nullptr;

        if( git_commit_lookup( &raw, m_repo, &aId ) < 0 )
            return nullptr;

        m_commits.emplace( aId, OWNED_HANDLE<git_commit>( raw ) );
        return raw;
    }

private:
    git_repository*                                                            m_repo;
    std::unordered_map<git_oid, OWNED_HANDLE<git_commit>, OID_HASH, OID_EQUAL> m_commits;
};


// Visits queued commits newest first until the queue runs dry, the search
// has all it wants, or the cancel check says stop.
template<typename QUEUE, typename DONE, typename VISIT>
void visitNewestFirst( QUEUE& aQueue, const std::function<bool()>& aCancel, DONE aDone,
                       VISIT aVisit )
{
    while( !aDone() && !aQueue.empty() )
    {
        if( aCancel && aCancel() )
            return;

        git_commit* commit = aQueue.top();
        aQueue.pop();
        aVisit( commit );
    }
}


// The fields both kinds of commit record have: the id, the parent ids, the
// author's name and the committer time.
template<typename RECORD>
RECORD commitBasics( const git_commit* aCommit )
{
    RECORD record;
    record.id = oidHex( *git_commit_id( aCommit ) );

    for( unsigned i = 0; i < git_commit_parentcount( aCommit ); ++i )
        record.parentIds.push_back( oidHex( *git_commit_parent_id( aCommit, i ) ) );

    if( const git_signature* author = git_commit_author( aCommit ) )
        record.authorName = author->name ? author->name : "";

    record.time = git_commit_time( aCommit );
    return record;
}


VEGIT_COMMIT_RECORD makeCommitRecord( const git_commit* aCommit )
{
    VEGIT_COMMIT_RECORD record = commitBasics<VEGIT_COMMIT_RECORD>( aCommit );

    if( const git_signature* author = git_commit_author( aCommit ) )
        record.authorEmail = author->email ? author->email : "";

    if( const char* message = git_commit_message( aCommit ) )
        record.message = message;

    return record;
}


VEGIT_PATH_COMMIT makePathCommit( git_commit* aCommit )
{
    VEGIT_PATH_COMMIT record = commitBasics<VEGIT_PATH_COMMIT>( aCommit );

    if( const char* summary = git_commit_summary( aCommit ) )
        record.summary = summary;

    return record;
}


// The newest commit first; among equal commit times the greater raw id.
struct OLDER_FIRST
{
    bool operator()( const git_commit* aFirst, const git_commit* aSecond ) const
    {
        const git_time_t first = git_commit_time( aFirst );
        const git_time_t second = git_commit_time( aSecond );

        if( first != second )
            return first < second;

        return git_oid_cmp( git_commit_id( aFirst ), git_commit_id( aSecond ) ) < 0;
    }
};


// Finds the entries of one tree for names asked in ascending byte order,
// which is git's own order but for folders: the entry sought mostly lies
// at or after the last one found, often just after it, so a search forward
// from there spares a binary search of the whole of a large folder. A name
// not found that way (git sorts a folder as if its name ended in "/") is
// searched for as usual.
class ENTRY_CURSOR
{
public:
    explicit ENTRY_CURSOR( git_tree* aTree ) :
            m_tree( aTree ),
            m_count( aTree ? git_tree_entrycount( aTree ) : 0 )
    {
    }

    const git_tree_entry* Find( const std::string& aName )
    {
        if( !m_tree )
            return nullptr;

        const char* name = aName.c_str();

        // Galloping: steps of 1, 2, 4... until an entry is not below the
        // name, then a binary search between the last two steps.
        size_t low = m_next;
        size_t high = m_next;

        for( size_t step = 1; high < m_count && compareAt( high, name ) < 0; step *= 2 )
        {
            low = high + 1;
            high = m_next + step;
        }

        high = std::min( high, m_count );

        while( low < high )
        {
            const size_t middle = low + ( high - low ) / 2;

            if( compareAt( middle, name ) < 0 )
                low = middle + 1;
            else
                high = middle;
        }

        if( low < m_count && compareAt( low, name ) == 0 )
        {
            m_next = low + 1;
            return git_tree_entry_byindex( m_tree, low );
        }

        return git_tree_entry_byname( m_tree, name );
    }

private:
    // The entry's name against the one sought, in byte order.
    int compareAt( size_t aIndex, const char* aName ) const
    {
        return std::strcmp( git_tree_entry_name( git_tree_entry_byindex( m_tree, aIndex ) ),
                            aName );
    }

    git_tree* m_tree;
    size_t    m_count;
    size_t    m_next = 0;
};


// Shallow and grafted histories give commits other parents than their ids
// name, and a deepening fetch or a new graft changes them again.
bool parentsRewritten( git_repository* aRepo )
{
    std::error_code ignored;
    return git_repository_is_shallow( aRepo ) == 1
           || std::filesystem::exists( std::filesystem::path( git_repository_commondir( aRepo ) )
                                               / "info" / "grafts",
                                       ignored );
}


// One call of LastChanges. Each commit carries the paths handed down to it
// from a child in which they were unchanged; a commit whose tree differs
// from every parent's at a path is that path's answer. Paths are compared
// level by level, so a folder whose tree id is the same on both sides ends
// the comparison of every path below it at once.
//
// The paths are numbered in the order of their components, so that every
// list of numbers kept in ascending order is grouped by component at every
// depth: no list is ever sorted during the walk.
//
// With a memo, a path handed down to the commit an earlier search of it
// started at takes that search's answer and goes no further.
class LAST_CHANGE_SEARCH
{
public:
    LAST_CHANGE_SEARCH( git_repository* aRepo, const std::vector<std::string>& aPaths,
                        VEGIT::LAST_CHANGE_MEMO* aMemo ) :
            m_commits( aRepo ),
            m_memo( aMemo )
    {
        std::vector<std::pair<std::vector<std::string>, const std::string*>> split;
        split.reserve( aPaths.size() );

        for( const std::string& path : aPaths )
            split.emplace_back( components( path ), &path );

        std::sort( split.begin(), split.end(), []( const auto& aFirst, const auto& aSecond ) {
            return aFirst.first < aSecond.first;
        } );

        for( auto& [parts, path] : split )
        {
            if( !m_components.empty() && m_components.back() == parts )
                continue;

            m_components.push_back( std::move( parts ) );
            m_paths.push_back( *path );
        }

        m_done.assign( m_paths.size(), 0 );
        m_same.assign( m_paths.size(), 0 );
        m_answers.assign( m_paths.size(), nullptr );

        if( m_memo )
            m_known = m_memo->Recall( m_paths );

        if( std::none_of( m_known.begin(), m_known.end(),
                          []( const auto& aKnown ) { return aKnown.has_value(); } ) )
        {
            m_known.clear();
        }

        m_words = ( m_paths.size() + 63 ) / 64;
        m_unanswered = m_paths.size();
    }

    void Run( const git_oid& aHead, const std::function<bool()>& aCancel )
    {
        std::vector<uint32_t> all( m_paths.size() );

        for( uint32_t i = 0; i < all.size(); ++i )
            all[i] = i;

        OWNED_HANDLE<git_tree> noTree;
        queuePaths( aHead, all, noTree );

        bool                        stopped = false;
        const std::function<bool()> cancel = [&] {
            stopped = aCancel && aCancel();
            return stopped;
        };

        visitNewestFirst(
                m_queue, cancel, [this] { return m_unanswered == 0; },
                [this]( git_commit* aCommit ) { visit( aCommit ); } );

        if( m_memo )
            remember( aHead, stopped );
    }

    // The answers in the order of the given paths, those the search was made
    // with.
    std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>
    InOrder( const std::vector<std::string>& aPaths ) const
    {
        std::unordered_map<std::string_view, uint32_t> numbers;
        numbers.reserve( m_paths.size() );

        for( uint32_t i = 0; i < m_paths.size(); ++i )
            numbers.emplace( m_paths[i], i );

        std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>> answers;
        answers.reserve( aPaths.size() );

        for( const std::string& path : aPaths )
        {
            const auto found = numbers.find( path );
            answers.push_back( found == numbers.end() ? nullptr : m_answers[found->second] );
        }

        return answers;
    }

private:
    using BITS = std::vector<uint64_t>;

    struct COMMIT_STATE
    {
        BITS                   pending;
        BITS                   visited;
        size_t                 pendingCount = 0;
        OWNED_HANDLE<git_tree> tree; // kept from the comparison that queued it
    };

    static std::vector<std::string> components( const std::string& aPath )
    {
        std::vector<std::string> parts;

        if( aPath.empty() )
            return parts;

        size_t start = 0;

        for( size_t slash; ( slash = aPath.find( '/', start ) ) != std::string::npos;
             start = slash + 1 )
        {
            parts.push_back( aPath.substr( start, slash - start ) );
        }

        parts.push_back( aPath.substr( start ) );
        return parts;
    }

    static bool test( const BITS& aBits, uint32_t aIndex )
    {
        return ( aBits[aIndex / 64] >> ( aIndex % 64 ) ) & 1;
    }

    static void set( BITS& aBits, uint32_t aIndex )
    {
        aBits[aIndex / 64] |= uint64_t( 1 ) << ( aIndex % 64 );
    }

    // Hands paths down to a commit; a commit that was not waiting joins the
    // queue. Paths it has visited already are not handed again.
    void queuePaths( const git_oid& aId, const std::vector<uint32_t>& aIndices,
                     OWNED_HANDLE<git_tree>& aTree )
    {
        COMMIT_STATE& state = m_states[aId];

        if( state.pending.empty() )
        {
            state.pending.assign( m_words, 0 );
            state.visited.assign( m_words, 0 );
        }

        const bool wasWaiting = state.pendingCount > 0;

        for( uint32_t index : aIndices )
        {
            if( !test( state.visited, index ) && !test( state.pending, index ) )
            {
                set( state.pending, index );
                ++state.pendingCount;
            }
        }

        if( wasWaiting || state.pendingCount == 0 )
            return;

        git_commit* commit = m_commits.Get( aId );

        if( !commit )
            return;

        if( !state.tree && aTree )
            state.tree = std::move( aTree );

        m_queue.push( commit );
    }

    // The paths of C still open, in number order; all become visited.
    std::vector<uint32_t> takePending( COMMIT_STATE& aState )
    {
        std::vector<uint32_t> take;

        for( size_t word = 0; word < m_words; ++word )
        {
            uint64_t bits = aState.pending[word];
            aState.visited[word] |= bits;
            aState.pending[word] = 0;

            while( bits )
            {
                const uint32_t index = uint32_t( word * 64 + __builtin_ctzll( bits ) );
                bits &= bits - 1;

                if( !m_done[index] )
                    take.push_back( index );
            }
        }

        aState.pendingCount = 0;
        return take;
    }

    void visit( git_commit* aCommit )
    {
        COMMIT_STATE&         state = m_states[*git_commit_id( aCommit )];
        std::vector<uint32_t> take = takePending( state );

        if( !m_known.empty() )
            take = answerKnown( aCommit, take );

        if( take.empty() )
            return;

        OWNED_HANDLE<git_tree> tree = state.tree ? std::move( state.tree ) : commitTree( aCommit );
        const unsigned         parents = git_commit_parentcount( aCommit );

        for( unsigned i = 0; i < parents && !take.empty(); ++i )
            take = handDown( tree.get(), *git_commit_parent_id( aCommit, i ), take );

        if( take.empty() )
            return;

        // A root commit answers the paths it holds; any other commit answers
        // what differs from every parent (or what no parent could show).
        if( parents == 0 )
            compareTreesAt( tree.get(), nullptr, take, 0 );

        std::shared_ptr<const VEGIT_PATH_COMMIT> record;

        for( uint32_t index : take )
        {
            if( parents > 0 || !m_same[index] )
                answer( index, aCommit, record );
        }
    }

    // Answers the paths the memo knows at this commit; the others remain.
    std::vector<uint32_t> answerKnown( git_commit* aCommit, const std::vector<uint32_t>& aTake )
    {
        const unsigned char*  id = git_commit_id( aCommit )->id;
        std::vector<uint32_t> remain;

        for( uint32_t index : aTake )
        {
            const std::optional<VEGIT::LAST_CHANGE_MEMO::KNOWN>& known = m_known[index];

            if( !known || std::memcmp( known->start.data(), id, known->start.size() ) != 0 )
            {
                remain.push_back( index );
                continue;
            }

            m_done[index] = 1;
            --m_unanswered;
            m_answers[index] = known->change;
        }

        return remain;
    }

    // Keeps what this search knows for certain: every path's answer when it
    // ran to the end, only the paths answered when it was stopped.
    void remember( const git_oid& aHead, bool aStopped )
    {
        VEGIT::LAST_CHANGE_MEMO::COMMIT_ID start;
        std::memcpy( start.data(), aHead.id, start.size() );

        std::vector<std::string>                              paths;
        std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>> changes;

        for( size_t i = 0; i < m_paths.size(); ++i )
        {
            // What the memo knew from a search at this very start stays.
            if( ( aStopped && !m_done[i] )
                || ( !m_known.empty() && m_known[i] && m_known[i]->start == start ) )
                continue;

            paths.push_back( m_paths[i] );
            changes.push_back( m_answers[i] );
        }

        m_memo->Remember( start, paths, changes );
    }

    // Compares the paths with one parent: the unchanged ones go to it, the
    // others are answered.
    std::vector<uint32_t> handDown( git_tree* aTree, const git_oid& aParentId,
                                    const std::vector<uint32_t>& aTake )
    {
        git_commit* parent = m_commits.Get( aParentId );

        if( !parent )
            return aTake;

        auto known = m_states.find( aParentId );

        OWNED_HANDLE<git_tree> ownTree;
        git_tree*              parentTree = nullptr;

        if( known != m_states.end() && known->second.tree )
        {
            parentTree = known->second.tree.get();
        }
        else
        {
            ownTree = commitTree( parent );
            parentTree = ownTree.get();
        }

        compareTreesAt( aTree, parentTree, aTake, 0 );

        std::vector<uint32_t> pass, keep;

        for( uint32_t index : aTake )
            ( m_same[index] ? pass : keep ).push_back( index );

        if( !pass.empty() )
            queuePaths( aParentId, pass, ownTree );

        return keep;
    }

    void answer( uint32_t aIndex, git_commit* aCommit,
                 std::shared_ptr<const VEGIT_PATH_COMMIT>& aRecord )
    {
        if( !aRecord )
            aRecord = std::make_shared<const VEGIT_PATH_COMMIT>( makePathCommit( aCommit ) );

        m_done[aIndex] = 1;
        --m_unanswered;
        m_answers[aIndex] = aRecord;
    }

    // Sets the same flag of every listed path: whether it holds the same at
    // depth aDepth and below in both trees (an absent tree holds nothing).
    void compareTreesAt( git_tree* aFirst, git_tree* aSecond, std::span<const uint32_t> aList,
                         size_t aDepth )
    {
        if( ( !aFirst && !aSecond )
            || ( aFirst && aSecond
                 && git_oid_equal( git_tree_id( aFirst ), git_tree_id( aSecond ) ) ) )
        {
            for( uint32_t index : aList )
                m_same[index] = 1;

            return;
        }

        ENTRY_CURSOR first( aFirst );
        ENTRY_CURSOR second( aSecond );
        size_t       i = 0;

        while( i < aList.size() )
        {
            const std::vector<std::string>& parts = m_components[aList[i]];

            // A path that ends above this depth (the empty path) changed.
            if( parts.size() <= aDepth )
            {
                m_same[aList[i++]] = 0;
                continue;
            }

            const std::string& name = parts[aDepth];
            size_t             end = i + 1;

            while( end < aList.size() && m_components[aList[end]].size() > aDepth
                   && m_components[aList[end]][aDepth] == name )
            {
                ++end;
            }

            compareRun( aFirst, aSecond, first.Find( name ), second.Find( name ),
                        aList.subspan( i, end - i ), aDepth );
            i = end;
        }
    }

    // The paths that meet at one name, with its entry in each tree: the
    // path ending there (it sorts first) and those below it.
    void compareRun( git_tree* aFirst, git_tree* aSecond, const git_tree_entry* aFirstEntry,
                     const git_tree_entry* aSecondEntry, std::span<const uint32_t> aRun,
                     size_t aDepth )
    {
        const git_tree_entry* first = aFirstEntry;
        const git_tree_entry* second = aSecondEntry;

        if( m_components[aRun.front()].size() == aDepth + 1 )
        {
            m_same[aRun.front()] =
                    ( !first && !second )
                    || ( first && second
                         && git_tree_entry_filemode( first ) == git_tree_entry_filemode( second )
                         && git_oid_equal( git_tree_entry_id( first ),
                                           git_tree_entry_id( second ) ) );

            aRun = aRun.subspan( 1 );
        }

        if( aRun.empty() )
            return;

        if( first && git_tree_entry_type( first ) != GIT_OBJECT_TREE )
            first = nullptr;

        if( second && git_tree_entry_type( second ) != GIT_OBJECT_TREE )
            second = nullptr;

        if( first && second
            && git_oid_equal( git_tree_entry_id( first ), git_tree_entry_id( second ) ) )
        {
            for( uint32_t index : aRun )
                m_same[index] = 1;

            return;
        }

        const std::shared_ptr<git_tree> firstTree = subtree( aFirst, first );
        const std::shared_ptr<git_tree> secondTree = subtree( aSecond, second );
        compareTreesAt( firstTree.get(), secondTree.get(), aRun, aDepth + 1 );
    }

    // A folder's tree, from the trees looked up lately when it is one of
    // them: walking newest first, the tree a commit was compared with is
    // mostly the next commit's own.
    std::shared_ptr<git_tree> subtree( git_tree* aTree, const git_tree_entry* aEntry )
    {
        if( !aEntry )
            return nullptr;

        const git_oid& id = *git_tree_entry_id( aEntry );

        if( auto cached = m_subtrees.find( id ); cached != m_subtrees.end() )
            return cached->second;

        git_tree* raw = nullptr;

        if( git_tree_lookup( &raw, git_tree_owner( aTree ), &id ) < 0 )
            return nullptr;

        std::shared_ptr<git_tree> tree( raw, git_tree_free );

        // Trees in use up the comparison stay alive through their shares.
        if( m_subtreeOrder.size() >= SUBTREE_CACHE_SIZE )
        {
            m_subtrees.erase( m_subtreeOrder.front() );
            m_subtreeOrder.pop_front();
        }

        m_subtrees.emplace( id, tree );
        m_subtreeOrder.push_back( id );
        return tree;
    }

    static constexpr size_t SUBTREE_CACHE_SIZE = 64;

    LOOKED_UP_COMMITS                                                           m_commits;
    std::unordered_map<git_oid, std::shared_ptr<git_tree>, OID_HASH, OID_EQUAL> m_subtrees;
    std::deque<git_oid>                   m_subtreeOrder; // oldest first
    std::vector<std::string>              m_paths;        // distinct, in component order
    std::vector<std::vector<std::string>> m_components;
    std::vector<char>                     m_done;
    std::vector<char>                     m_same;
    size_t                                m_words = 0;
    size_t                                m_unanswered = 0;

    std::unordered_map<git_oid, COMMIT_STATE, OID_HASH, OID_EQUAL>          m_states;
    std::priority_queue<git_commit*, std::vector<git_commit*>, OLDER_FIRST> m_queue;

    VEGIT::LAST_CHANGE_MEMO*                                   m_memo;
    std::vector<std::optional<VEGIT::LAST_CHANGE_MEMO::KNOWN>> m_known;   // empty without a memo
    std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>      m_answers; // null: none yet
};


// What a commit holds at a path: all zero when it holds nothing there.
struct PATH_ENTRY
{
    git_oid  id{};
    uint32_t mode = 0;

    bool operator==( const PATH_ENTRY& aOther ) const
    {
        return mode == aOther.mode && git_oid_equal( &id, &aOther.id );
    }
};


PATH_ENTRY entryAt( git_commit* aCommit, const std::string& aPath )
{
    PATH_ENTRY             found;
    OWNED_HANDLE<git_tree> tree = commitTree( aCommit );

    if( !tree )
        return found;

    if( aPath.empty() )
    {
        git_oid_cpy( &found.id, git_tree_id( tree.get() ) );
        found.mode = TREE_MODE;
        return found;
    }

    OWNED_HANDLE<git_tree_entry> entry;

    if( Fill( entry, git_tree_entry_bypath, tree.get(), aPath.c_str() ) < 0 )
        return found;

    git_oid_cpy( &found.id, git_tree_entry_id( entry.get() ) );
    found.mode = git_tree_entry_filemode( entry.get() );
    return found;
}


struct NEWER_BY_TIME
{
    bool operator()( const git_commit* aFirst, const git_commit* aSecond ) const
    {
        return git_commit_time( aFirst ) < git_commit_time( aSecond );
    }
};


// One call of PathHistory: every commit is visited at most once, and the
// entry at the path of each commit is read once.
class PATH_HISTORY_SEARCH
{
public:
    PATH_HISTORY_SEARCH( git_repository* aRepo, const std::string& aPath ) :
            m_commits( aRepo ),
            m_path( aPath )
    {
    }

    std::vector<VEGIT_PATH_COMMIT> Run( const git_oid& aHead, const std::function<bool()>& aCancel )
    {
        queueUnseen( aHead );

        visitNewestFirst(
                m_queue, aCancel, [] { return false; },
                [this]( git_commit* aCommit ) { visit( aCommit ); } );

        return std::move( m_found );
    }

private:
    void visit( git_commit* aCommit )
    {
        const PATH_ENTRY entry = entryOf( aCommit );
        const unsigned   count = git_commit_parentcount( aCommit );

        if( count == 0 )
        {
            if( !git_oid_is_zero( &entry.id ) )
                m_found.push_back( makePathCommit( aCommit ) );

            return;
        }

        std::vector<git_commit*> parents( count, nullptr );

        for( unsigned i = 0; i < count; ++i )
        {
            parents[i] = m_commits.Get( *git_commit_parent_id( aCommit, i ) );

            // Following the parent in which the path is unchanged skips a
            // merged side that never touched it.
            if( parents[i] && entryOf( parents[i] ) == entry )
            {
                queueUnseen( *git_commit_parent_id( aCommit, i ) );
                return;
            }
        }

        m_found.push_back( makePathCommit( aCommit ) );

        for( unsigned i = 0; i < count; ++i )
            queueUnseen( *git_commit_parent_id( aCommit, i ) );
    }

    const PATH_ENTRY& entryOf( git_commit* aCommit )
    {
        auto [it, added] = m_entries.try_emplace( *git_commit_id( aCommit ) );

        if( added )
            it->second = entryAt( aCommit, m_path );

        return it->second;
    }

    void queueUnseen( const git_oid& aId )
    {
        if( !m_seen.insert( aId ).second )
            return;

        if( git_commit* commit = m_commits.Get( aId ) )
            m_queue.push( commit );
    }

    LOOKED_UP_COMMITS                                                         m_commits;
    const std::string&                                                        m_path;
    std::unordered_set<git_oid, OID_HASH, OID_EQUAL>                          m_seen;
    std::unordered_map<git_oid, PATH_ENTRY, OID_HASH, OID_EQUAL>              m_entries;
    std::priority_queue<git_commit*, std::vector<git_commit*>, NEWER_BY_TIME> m_queue;
    std::vector<VEGIT_PATH_COMMIT>                                            m_found;
};


std::optional<git_oid> headId( git_repository* aRepo )
{
    git_oid id;

    if( !aRepo || git_reference_name_to_id( &id, aRepo, "HEAD" ) < 0 )
        return std::nullopt;

    return id;
}


std::optional<std::vector<std::string>> deltaPaths( git_diff* aDiff )
{
    std::set<std::string> paths;
    const size_t          count = git_diff_num_deltas( aDiff );

    for( size_t i = 0; i < count; ++i )
    {
        const git_diff_delta* delta = git_diff_get_delta( aDiff, i );

        if( delta->old_file.path )
            paths.insert( delta->old_file.path );

        if( delta->new_file.path )
            paths.insert( delta->new_file.path );
    }

    return std::vector<std::string>( paths.begin(), paths.end() );
}

} // namespace


std::map<std::string, VEGIT_PATH_COMMIT>
LIBGIT_BACKEND::LastChanges( git_repository* aRepo, const std::vector<std::string>& aPaths,
                             const std::function<bool()>& aCancel, VEGIT::LAST_CHANGE_MEMO* aMemo )
{
    const std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>> changes =
            LastChangesInOrder( aRepo, aPaths, aCancel, aMemo );
    std::map<std::string, VEGIT_PATH_COMMIT> found;

    for( size_t i = 0; i < aPaths.size(); ++i )
    {
        if( changes[i] )
            found.emplace( aPaths[i], *changes[i] );
    }

    return found;
}


std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>
LIBGIT_BACKEND::LastChangesInOrder( git_repository* aRepo, const std::vector<std::string>& aPaths,
                                    const std::function<bool()>& aCancel,
                                    VEGIT::LAST_CHANGE_MEMO*     aMemo )
{
    std::optional<git_oid> head = headId( aRepo );

    if( !head )
        return std::vector<std::shared_ptr<const VEGIT_PATH_COMMIT>>( aPaths.size() );

    VEGIT::LAST_CHANGE_MEMO* memo = aMemo && !parentsRewritten( aRepo ) ? aMemo : nullptr;

    // Asked again at the same commit, as a listing is until the next commit:
    // no search needed.
    if( memo )
    {
        VEGIT::LAST_CHANGE_MEMO::COMMIT_ID start;
        std::memcpy( start.data(), head->id, start.size() );

        if( auto known = memo->AllKnownAt( start, aPaths ) )
            return std::move( *known );
    }

    LAST_CHANGE_SEARCH search( aRepo, aPaths, memo );
    search.Run( *head, aCancel );
    return search.InOrder( aPaths );
}


std::vector<VEGIT_PATH_COMMIT> LIBGIT_BACKEND::PathHistory( git_repository*              aRepo,
                                                            const std::string&           aPath,
                                                            const std::function<bool()>& aCancel )
{
    std::optional<git_oid> head = headId( aRepo );

    if( !head )
        return {};

    return PATH_HISTORY_SEARCH( aRepo, aPath ).Run( *head, aCancel );
}


std::optional<std::string> LIBGIT_BACKEND::MergeBase( git_repository*    aRepo,
                                                      const std::string& aFirst,
                                                      const std::string& aSecond )
{
    OWNED_HANDLE<git_commit> first = lookupCommit( aRepo, aFirst );
    OWNED_HANDLE<git_commit> second = lookupCommit( aRepo, aSecond );

    if( !first || !second )
        return std::nullopt;

    git_oid base;

    if( git_merge_base( &base, aRepo, git_commit_id( first.get() ), git_commit_id( second.get() ) )
        < 0 )
    {
        return std::nullopt;
    }

    return oidHex( base );
}


std::optional<std::vector<std::string>> LIBGIT_BACKEND::ChangedPaths( git_repository*    aRepo,
                                                                      const std::string& aFromId,
                                                                      const std::string& aToId )
{
    OWNED_HANDLE<git_commit> from = lookupCommit( aRepo, aFromId );
    OWNED_HANDLE<git_tree>   fromTree = commitTree( from.get() );

    if( !fromTree )
        return std::nullopt;

    git_diff* rawDiff = nullptr;

    if( !aToId.empty() )
    {
        OWNED_HANDLE<git_commit> to = lookupCommit( aRepo, aToId );
        OWNED_HANDLE<git_tree>   toTree = commitTree( to.get() );

        if( !toTree
            || git_diff_tree_to_tree( &rawDiff, aRepo, fromTree.get(), toTree.get(), nullptr ) < 0 )
        {
            return std::nullopt;
        }
    }
    else
    {
        OWNED_HANDLE<git_index> index;

        if( Fill( index, git_repository_index, aRepo ) < 0 )
            return std::nullopt;

        if( git_index_read( index.get(), 0 ) < 0
            || git_diff_tree_to_index( &rawDiff, aRepo, fromTree.get(), index.get(), nullptr ) < 0 )
        {
            return std::nullopt;
        }
    }

    OWNED_HANDLE<git_diff> diff( rawDiff );
    return deltaPaths( diff.get() );
}


std::optional<bool> LIBGIT_BACKEND::IsDescendant( git_repository*    aRepo,
                                                  const std::string& aCommitId,
                                                  const std::string& aAncestorId )
{
    OWNED_HANDLE<git_commit> commit = lookupCommit( aRepo, aCommitId );
    OWNED_HANDLE<git_commit> ancestor = lookupCommit( aRepo, aAncestorId );

    if( !commit || !ancestor )
        return std::nullopt;

    int rc = git_graph_descendant_of( aRepo, git_commit_id( commit.get() ),
                                      git_commit_id( ancestor.get() ) );

    if( rc < 0 )
        return std::nullopt;

    return rc == 1;
}


std::optional<VEGIT_COMMIT_RECORD> LIBGIT_BACKEND::ReadCommit( git_repository*    aRepo,
                                                               const std::string& aCommitId )
{
    OWNED_HANDLE<git_commit> commit = lookupCommit( aRepo, aCommitId );

    if( !commit )
        return std::nullopt;

    return makeCommitRecord( commit.get() );
}


int LIBGIT_BACKEND::WalkCommits( git_repository* aRepo, const std::string& aRefName,
                                 const std::string&                                       aHiddenId,
                                 const std::function<bool( const VEGIT_COMMIT_RECORD& )>& aVisitor )
{
    if( !aRepo )
        return GIT_EINVALIDSPEC;

    OWNED_HANDLE<git_revwalk> walk;

    if( int rc = Fill( walk, git_revwalk_new, aRepo ); rc < 0 )
        return rc;

    if( int rc = git_revwalk_sorting( walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME ); rc < 0 )
        return rc;

    // libgit2's push of a reference by name answers a bare -1 for a missing
    // reference; resolving it first keeps GIT_ENOTFOUND.
    git_oid tip;

    if( int rc = git_reference_name_to_id( &tip, aRepo, aRefName.c_str() ); rc < 0 )
        return rc;

    if( int rc = git_revwalk_push( walk.get(), &tip ); rc < 0 )
        return rc;

    if( !aHiddenId.empty() )
    {
        OWNED_HANDLE<git_commit> hidden = lookupCommit( aRepo, aHiddenId );

        if( !hidden )
            return GIT_ENOTFOUND;

        if( int rc = git_revwalk_hide( walk.get(), git_commit_id( hidden.get() ) ); rc < 0 )
            return rc;
    }

    git_oid id;
    int     rc;

    while( ( rc = git_revwalk_next( &id, walk.get() ) ) == 0 )
    {
        OWNED_HANDLE<git_commit> commit;

        if( int lookupRc = Fill( commit, git_commit_lookup, aRepo, &id ); lookupRc < 0 )
            return lookupRc;

        if( !aVisitor( makeCommitRecord( commit.get() ) ) )
            return GIT_EUSER;
    }

    return rc == GIT_ITEROVER ? 0 : rc;
}
