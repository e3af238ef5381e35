// The primitives that read trees, blobs, the index and git's filters,
// judged by `git ls-files`, `git ls-tree`, `git rev-parse` and `git
// hash-object`.

#include <functional>
#include <sstream>

#include <git2/sys/errors.h>

#include "common/git/vegit_blob_memo.h"
#include "common/git/vegit_handles.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::MakeRepo;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

namespace
{

std::string modeText( int32_t aMode )
{
    char text[8];
    std::snprintf( text, sizeof( text ), "%06o", unsigned( aMode ) );
    return text;
}

} // namespace


// a.txt (from the base fixture), a tree with a folder, an executable, a
// link, and a name that sorts between a folder and its files.
class TREE_PRIMITIVES_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        WriteFile( m_path / "dir" / "b.txt", "b\n" );
        WriteFile( m_path / "dir" / "sub" / "c.txt", "c\n" );
        WriteFile( m_path / "dir-x", "x\n" );
        WriteFile( m_path / "run.sh", "echo\n" );
        fs::permissions( m_path / "run.sh", fs::perms::owner_exec, fs::perm_options::add );
        fs::create_symlink( "a.txt", m_path / "link" );
        Git( m_path, { "add", "-A" } );
        Git( m_path, { "commit", "-q", "-m", "tree" } );
        m_head = GitOut( m_path, { "rev-parse", "HEAD" } );
    }

    std::string m_head;
};


TEST_F( TREE_PRIMITIVES_TEST, IndexedPathsAnswersTheStagedPathsAsGitListsThem )
{
    WriteFile( m_path / "staged only.txt", "s\n" );
    Git( m_path, { "add", "staged only.txt" } );
    Git( m_path, { "rm", "-q", "--cached", "dir-x" } );

    std::optional<std::vector<std::string>> paths = m_backend.IndexedPaths( m_repo );
    ASSERT_TRUE( paths );
    EXPECT_EQ( Lines( Git( m_path, { "ls-files" } ).out ), *paths );

    // Another program changes the index file: the next answer sees it.
    Git( m_path, { "rm", "-q", "--cached", "a.txt" } );
    paths = m_backend.IndexedPaths( m_repo );
    ASSERT_TRUE( paths );
    EXPECT_EQ( Lines( Git( m_path, { "ls-files" } ).out ), *paths );

    EXPECT_FALSE( m_backend.IndexedPaths( nullptr ) );
}


TEST_F( TREE_PRIMITIVES_TEST, IndexedPathsLeavesOutConflictsAndAnswersAnEmptyIndex )
{
    Git( m_path, { "checkout", "-q", "-b", "other" } );
    CommitFile( "a.txt", "other\n" );
    Git( m_path, { "checkout", "-q", "main" } );
    CommitFile( "a.txt", "main\n" );
    EXPECT_NE( 0, Git( m_path, { "merge", "-q", "other" }, false ).exitCode );

    std::optional<std::vector<std::string>> paths = m_backend.IndexedPaths( m_repo );
    ASSERT_TRUE( paths );
    EXPECT_EQ( paths->end(), std::find( paths->begin(), paths->end(), "a.txt" ) );
    EXPECT_EQ( Lines( GitOut( m_path, { "ls-files", "--stage" } ) ).size() - 3, paths->size() );

    ostrel_test::TEMP_DIR fresh;
    ostrel_test::MakeRepo( fresh.Path(), {}, false );
    git_repository* empty = OpenRepo( fresh.Path() );
    paths = m_backend.IndexedPaths( empty );
    ASSERT_TRUE( paths ) << "an empty index is an answer";
    EXPECT_TRUE( paths->empty() );
    git_repository_free( empty );
}


TEST_F( TREE_PRIMITIVES_TEST, LocatePathsTellsWhereEachPathIs )
{
    WriteFile( m_path / "new.txt", "n\n" );
    Git( m_path, { "add", "new.txt" } );
    Git( m_path, { "rm", "-q", "--cached", "dir-x" } );
    Git( m_path, { "update-index", "--add", "--cacheinfo", "160000," + m_head + ",module" } );

    struct CASE
    {
        std::string path;
        bool        inHead, inIndex;
    };

    const std::vector<CASE> cases = {
        { "a.txt", true, true },     { "dir/sub/c.txt", true, true }, { "run.sh", true, true },
        { "link", true, true },      { "new.txt", false, true }, // staged, not committed
        { "dir-x", true, false },                                // committed, unstaged
        { "dir", false, false },                                 // a folder is no item
        { "missing", false, false }, { "module", false, true },       { "", false, false },
    };

    std::vector<std::string> paths;

    for( const CASE& c : cases )
        paths.push_back( c.path );

    const std::vector<VEGIT_PATH_PLACE> places = m_backend.LocatePaths( m_repo, paths );
    ASSERT_EQ( cases.size(), places.size() );

    for( size_t i = 0; i < cases.size(); ++i )
    {
        SCOPED_TRACE( cases[i].path );
        EXPECT_EQ( cases[i].inHead, places[i].inHead );
        EXPECT_EQ( cases[i].inIndex, places[i].inIndex );
    }

    const std::vector<VEGIT_PATH_PLACE> none = m_backend.LocatePaths( nullptr, { "a", "b" } );
    ASSERT_EQ( 2u, none.size() );
    EXPECT_FALSE( none[0].inHead || none[0].inIndex || none[1].inHead || none[1].inIndex );
}


TEST_F( TREE_PRIMITIVES_TEST, LocatePathsOnAnUnbornBranchFindsOnlyTheIndex )
{
    ostrel_test::TEMP_DIR fresh;
    ostrel_test::MakeRepo( fresh.Path(), { { "f.txt", "f\n" } }, false );
    Git( fresh.Path(), { "add", "f.txt" } );
    git_repository* repo = OpenRepo( fresh.Path() );

    const std::vector<VEGIT_PATH_PLACE> places = m_backend.LocatePaths( repo, { "f.txt", "g" } );
    ASSERT_EQ( 2u, places.size() );
    EXPECT_FALSE( places[0].inHead );
    EXPECT_TRUE( places[0].inIndex );
    EXPECT_FALSE( places[1].inHead || places[1].inIndex );
    git_repository_free( repo );
}


TEST_F( TREE_PRIMITIVES_TEST, TreeEntryAtAnswersTheEntryGitNames )
{
    for( const std::string path : { "", "dir", "dir/sub/c.txt", "run.sh", "link" } )
    {
        SCOPED_TRACE( path );
        std::optional<VEGIT_TREE_ENTRY> entry = m_backend.TreeEntryAt( m_repo, m_head, path );
        ASSERT_TRUE( entry );
        EXPECT_EQ( path, entry->path );
        EXPECT_EQ( GitOut( m_path, { "rev-parse", "HEAD:" + path } ), entry->id );

        if( path.empty() )
        {
            EXPECT_EQ( 040000, entry->mode );
            EXPECT_TRUE( entry->isTree );
            continue;
        }

        const std::string listed = GitOut( m_path, { "ls-tree", "HEAD", path } );
        EXPECT_EQ( listed.substr( 0, 6 ), modeText( entry->mode ) );
        EXPECT_EQ( listed.find( " tree " ) != std::string::npos, entry->isTree );
    }

    EXPECT_TRUE( m_backend.TreeEntryAt( m_repo, m_head.substr( 0, 7 ), "a.txt" ) );
    EXPECT_FALSE( m_backend.TreeEntryAt( m_repo, m_head, "missing" ) );
    EXPECT_FALSE( m_backend.TreeEntryAt( m_repo, m_head, "a.txt/deeper" ) );
    EXPECT_FALSE( m_backend.TreeEntryAt( m_repo, std::string( 40, 'e' ), "a.txt" ) );
    EXPECT_FALSE( m_backend.TreeEntryAt( nullptr, m_head, "a.txt" ) );
}


TEST_F( TREE_PRIMITIVES_TEST, ReadBlobAnswersRawBytesByAnyUniquePrefix )
{
    const std::string binary( "one\0two\r\n", 9 );
    WriteFile( m_path / "bin.dat", binary );
    Git( m_path, { "add", "bin.dat" } );
    const std::string blob = GitOut( m_path, { "rev-parse", ":bin.dat" } );
    std::string       upperPrefix = blob.substr( 0, 7 );

    for( char& c : upperPrefix )
        c = char( std::toupper( static_cast<unsigned char>( c ) ) );

    struct CASE
    {
        std::string                id;
        std::optional<std::string> expected;
    };

    const std::vector<CASE> cases = {
        { blob, binary },
        { upperPrefix, binary },
        { m_head, std::nullopt }, // a commit is no blob
        { "zzzz", std::nullopt }, // not hexadecimal
        { "", std::nullopt },     //
        { std::string( 40, 'e' ), std::nullopt },
        { blob + "0", std::nullopt }, // 41 digits
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.id );
        EXPECT_EQ( c.expected, m_backend.ReadBlob( m_repo, c.id ) );
    }

    EXPECT_FALSE( m_backend.ReadBlob( nullptr, blob ) );
}


// A memo answers only what its own repository holds: a failed read is not
// kept, so a blob written afterwards reads, and another repository that
// lacks a blob the memo holds still lacks it.
TEST_F( TREE_PRIMITIVES_TEST, ReadBlobUnderAMemoAnswersAsTheRepositoryWould )
{
    const fs::path other = m_dir / "other";
    MakeRepo( other, {}, false );
    VEGIT::OWNED_HANDLE<git_repository> otherRepo( OpenRepo( other ) );
    ASSERT_TRUE( otherRepo );

    const std::string a = GitOut( m_path, { "rev-parse", "HEAD:a.txt" } );
    const std::string aBytes = ReadFile( m_path / "a.txt" );
    const std::string later = "written after a failed read\n";
    const fs::path    laterFile = m_dir / "later.txt";
    WriteFile( laterFile, later );
    const std::string laterId = GitOut( m_path, { "hash-object", laterFile.string() } );

    const VEGIT::BLOB_MEMO memo( m_repo );
    const VEGIT::BLOB_MEMO otherMemo( otherRepo.get() );

    for( int pass = 0; pass < 2; ++pass )
    {
        SCOPED_TRACE( pass );
        EXPECT_EQ( aBytes, m_backend.ReadBlob( m_repo, a ) );
        EXPECT_EQ( aBytes, m_backend.ReadBlob( m_repo, a.substr( 0, 10 ) ) );
        EXPECT_FALSE( m_backend.ReadBlob( otherRepo.get(), a ) );
        EXPECT_FALSE( m_backend.ReadBlob( m_repo, m_head ) ); // a commit is no blob
    }

    EXPECT_FALSE( m_backend.ReadBlob( m_repo, laterId ) );
    GitOut( m_path, { "hash-object", "-w", laterFile.string() } );
    EXPECT_EQ( later, m_backend.ReadBlob( m_repo, laterId ) );
}


TEST_F( TREE_PRIMITIVES_TEST, WalkTreeVisitsInPreOrderWithFullPaths )
{
    struct CASE
    {
        const char* folder;
        const char* judge; // ls-tree path argument, "" for the whole tree
    };

    for( const CASE& c : { CASE{ "", "" }, CASE{ "dir", "dir/" }, CASE{ "dir/sub", "dir/sub/" } } )
    {
        SCOPED_TRACE( c.folder );
        std::vector<std::string> visited;

        EXPECT_GIT_OK( m_backend.WalkTree(
                m_repo, m_head, c.folder, [&]( const VEGIT_TREE_ENTRY& aEntry ) {
                    const char* type = aEntry.isTree ? " tree " : " blob ";
                    visited.push_back( modeText( aEntry.mode ) + type + aEntry.id + "\t"
                                       + aEntry.path );
                    return VEGIT_WALK_CONTINUE;
                } ) );

        std::vector<std::string> args = { "ls-tree", "-r", "-t", "HEAD" };

        if( *c.judge )
            args.push_back( c.judge );

        // With a path, ls-tree -t also names the folders leading to it.
        std::vector<std::string> judged;

        for( const std::string& line : Lines( Git( m_path, args ).out ) )
        {
            if( line.compare( line.find( '\t' ) + 1, strlen( c.judge ), c.judge ) == 0 )
                judged.push_back( line );
        }

        EXPECT_EQ( judged, visited );
    }
}


TEST_F( TREE_PRIMITIVES_TEST, WalkTreeSkipsFoldersAndStopsWhereAsked )
{
    std::vector<std::string> visited;
    auto                     skipDir = [&]( const VEGIT_TREE_ENTRY& aEntry ) {
        visited.push_back( aEntry.path );
        return aEntry.path == "dir" ? VEGIT_WALK_SKIP : VEGIT_WALK_CONTINUE;
    };

    EXPECT_GIT_OK( m_backend.WalkTree( m_repo, m_head, "", skipDir ) );
    EXPECT_EQ( ( std::vector<std::string>{ "a.txt", "dir-x", "dir", "link", "run.sh" } ), visited );

    int calls = 0;
    EXPECT_GIT_RESULT( m_backend.WalkTree( m_repo, m_head, "",
                                           [&]( const VEGIT_TREE_ENTRY& ) {
                                               ++calls;
                                               return VEGIT_WALK_STOP;
                                           } ),
                       GIT_EUSER );
    EXPECT_EQ( 1, calls );

    auto never = []( const VEGIT_TREE_ENTRY& ) -> VEGIT_WALK {
        ADD_FAILURE() << "no entry expected";
        return VEGIT_WALK_CONTINUE;
    };

    // Every refusal names its reason, so a caller quoting libgit2's last
    // error never shows an older, unrelated text.
    git_error_set_str( GIT_ERROR_NET, "an older failure" );
    EXPECT_GIT_RESULT( m_backend.WalkTree( m_repo, m_head, "a.txt", never ), GIT_ENOTFOUND );
    EXPECT_STREQ( "a.txt is not a folder", git_error_last()->message );
    EXPECT_GIT_RESULT( m_backend.WalkTree( m_repo, m_head, "missing", never ), GIT_ENOTFOUND );
    git_error_set_str( GIT_ERROR_NET, "an older failure" );
    EXPECT_GIT_RESULT( m_backend.WalkTree( m_repo, "not-an-id", "", never ), GIT_ENOTFOUND );
    EXPECT_STREQ( "'not-an-id' is not a commit id", git_error_last()->message );
    EXPECT_GIT_RESULT( m_backend.WalkTree( m_repo, std::string( 40, 'e' ), "", never ),
                       GIT_ENOTFOUND );
    EXPECT_GIT_RESULT( m_backend.WalkTree( nullptr, m_head, "", never ), GIT_ENOTFOUND );

    // A visitor that raises ends the walk, and the exception reaches the caller.
    EXPECT_THROW( m_backend.WalkTree( m_repo, m_head, "",
                                      []( const VEGIT_TREE_ENTRY& ) -> VEGIT_WALK {
                                          throw std::runtime_error( "visitor" );
                                      } ),
                  std::runtime_error );
}


TEST_F( TREE_PRIMITIVES_TEST, FilterTextConvertsLineEndingsAsTheAttributesSay )
{
    WriteFile( m_path / ".gitattributes", "*.txt text eol=crlf\n*.bin -text\n" );

    struct CASE
    {
        const char* path;
        std::string text;
        bool        toOdb;
        std::string expected;
    };

    const std::vector<CASE> cases = {
        { "f.txt", "a\nb\n", false, "a\r\nb\r\n" },
        { "f.txt", "a\r\nb\r\n", true, "a\nb\n" },
        { "f.bin", std::string( "a\r\nb\0\n", 6 ), false, std::string( "a\r\nb\0\n", 6 ) },
        { "f.bin", std::string( "a\r\nb\0\n", 6 ), true, std::string( "a\r\nb\0\n", 6 ) },
        { "no-rule", "a\r\nb\n", true, "a\r\nb\n" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( std::string( c.path ) + ( c.toOdb ? " to odb" : " to worktree" ) );
        EXPECT_EQ( c.expected, m_backend.FilterText( m_repo, c.path, c.text, c.toOdb ) );
    }

    EXPECT_FALSE( m_backend.FilterText( nullptr, "f.txt", "a\n", false ) );
}


// The commit's attribute file says CRLF; the working tree's says nothing
// applies: the texts follow the commit.
TEST_F( TREE_PRIMITIVES_TEST, FilterTextsAtAppliesTheCommitsAttributesNotTheWorkingTrees )
{
    WriteFile( m_path / ".gitattributes", "*.txt text eol=crlf\n" );
    Git( m_path, { "add", ".gitattributes" } );
    Git( m_path, { "commit", "-q", "-m", "crlf" } );
    const std::string withRule = GitOut( m_path, { "rev-parse", "HEAD" } );
    WriteFile( m_path / ".gitattributes", "*.txt -text\n" );

    const std::map<std::string, std::string> texts = { { "a.txt", "x\ny\n" },
                                                       { "dir/new.txt", "z\n" },
                                                       { "run.sh", "s\n" } };

    const auto filtered = m_backend.FilterTextsAt( m_repo, withRule, texts, false );
    ASSERT_EQ( 3u, filtered.size() );
    EXPECT_EQ( "x\r\ny\r\n", filtered.at( "a.txt" ) );
    EXPECT_EQ( "z\r\n", filtered.at( "dir/new.txt" ) );
    EXPECT_EQ( "s\n", filtered.at( "run.sh" ) );

    EXPECT_EQ( "x\ny\n", m_backend.FilterText( m_repo, "a.txt", "x\ny\n", false ) )
            << "the working tree's rule";

    const auto towardsOdb =
            m_backend.FilterTextsAt( m_repo, withRule, { { "a.txt", "x\r\ny\r\n" } }, true );
    EXPECT_EQ( "x\ny\n", towardsOdb.at( "a.txt" ) );

    // The commit before the rule filters nothing.
    const auto before = m_backend.FilterTextsAt( m_repo, m_head, texts, false );
    EXPECT_EQ( "x\ny\n", before.at( "a.txt" ) );

    for( const auto& answer :
         { m_backend.FilterTextsAt( m_repo, std::string( 40, 'e' ), texts, false ),
           m_backend.FilterTextsAt( nullptr, withRule, texts, false ) } )
    {
        ASSERT_EQ( 3u, answer.size() );

        for( const auto& [path, text] : answer )
            EXPECT_FALSE( text ) << path;
    }
}


// Attributes that reach only some texts, from below the top of the commit or
// from outside any tree, and a setting that converts texts without any: each
// text gets the filters its own attributes give it.
TEST_F( TREE_PRIMITIVES_TEST, FilterTextsAtFollowsEveryPlaceAttributesAndSettingsComeFrom )
{
    struct CASE
    {
        std::string                        name;
        std::function<std::string()>       prepare; // answers the commit
        std::map<std::string, std::string> expected;
    };

    const std::map<std::string, std::string> texts = { { "a.txt", "x\ny\n" },
                                                       { "dir/new.txt", "z\n" },
                                                       { "dir/sub/c.txt", "c\n" } };
    const fs::path                           info = m_path / ".git" / "info" / "attributes";
    const auto                               crlf = [&]( const std::string& aFolder ) {
        return CommitBesideChanging( m_head, aFolder + ".gitattributes", "*.txt eol=crlf\n" );
    };

    const std::vector<CASE> cases = {
        { "none", [&] { return m_head; }, texts },
        { "in a folder of the commit only",
          [&] { return crlf( "dir/" ); },
          { { "a.txt", "x\ny\n" }, { "dir/new.txt", "z\r\n" }, { "dir/sub/c.txt", "c\r\n" } } },
        { "in a folder below",
          [&] { return crlf( "dir/sub/" ); },
          { { "a.txt", "x\ny\n" }, { "dir/new.txt", "z\n" }, { "dir/sub/c.txt", "c\r\n" } } },
        { "in info/attributes",
          [&] {
              WriteFile( info, "dir/*.txt eol=crlf\n" );
              return m_head;
          },
          { { "a.txt", "x\ny\n" }, { "dir/new.txt", "z\r\n" }, { "dir/sub/c.txt", "c\n" } } },
        { "core.autocrlf",
          [&] {
              Git( m_path, { "config", "core.autocrlf", "true" } );
              return m_head;
          },
          { { "a.txt", "x\r\ny\r\n" }, { "dir/new.txt", "z\r\n" }, { "dir/sub/c.txt", "c\r\n" } } },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        fs::remove( info );
        Git( m_path, { "config", "--unset-all", "core.autocrlf" }, false );
        const std::string commit = c.prepare();

        // A handle of its own, as each request opens one, sees the settings
        // as they are now.
        git_repository* repo = nullptr;
        ASSERT_EQ( 0, git_repository_open( &repo, m_path.c_str() ) );
        const auto filtered = m_backend.FilterTextsAt( repo, commit, texts, false );
        git_repository_free( repo );

        ASSERT_EQ( texts.size(), filtered.size() );

        for( const auto& [path, text] : c.expected )
            EXPECT_EQ( text, filtered.at( path ) ) << path;
    }
}


TEST_F( TREE_PRIMITIVES_TEST, BlobIdEqualsGitHashObject )
{
    for( const std::string& text :
         { std::string(), std::string( "abc" ), std::string( "a\0b\r\n", 5 ) } )
    {
        SCOPED_TRACE( text.size() );
        const std::string judged =
                ostrel_test::Run( { "git", "hash-object", "--stdin" }, m_path, {}, text ).out;
        EXPECT_EQ( judged.substr( 0, 40 ), m_backend.BlobId( text ) );
    }

    EXPECT_EQ( "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", m_backend.BlobId( "" ) );
}
