// The cache-tree and checksum of index files written by the git command
// line, judged by git's own answers.

#include <gtest/gtest.h>

#include <git2.h>

#include "common/git/vegit_index_tree.h"
#include "tests/support/test_support.h"

namespace
{

namespace fs = std::filesystem;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::MakeRepo;
using ostrel_test::TEMP_DIR;
using ostrel_test::WriteFile;


std::string hex( const VEGIT::RAW_SHA1& aId )
{
    git_oid id;
    git_oid_fromraw( &id, aId.data() );
    return git_oid_tostr_s( &id );
}


// The last 20 bytes of the file, as hexadecimal digits.
std::string trailer( const fs::path& aFile )
{
    const std::string bytes = ostrel_test::ReadFile( aFile );
    VEGIT::RAW_SHA1   id{};
    std::copy( bytes.end() - id.size(), bytes.end(), id.begin() );
    return hex( id );
}


TEST( INDEX_TREE, RootIsTheTreeOfTheIndexUntilAnEntryChanges )
{
    TEMP_DIR       dir;
    const fs::path repo = dir / "repo";
    const fs::path index = repo / ".git" / "index";
    MakeRepo( repo, { { "a.txt", "a\n" }, { "sub/b.txt", "b\n" }, { "sub/deep/c.txt", "c\n" } } );

    // A commit writes the cache-tree; a path too long for the length in an
    // entry's flags ends at its NUL instead (in the index only, since no file
    // system takes it).
    std::string longPath = "long";

    while( longPath.size() <= 0x1000 )
        longPath += "/" + std::string( 200, 'n' );

    const std::string blob = GitOut( repo, { "rev-parse", "HEAD:a.txt" } );
    Git( repo, { "update-index", "--add", "--cacheinfo", "100644," + blob + "," + longPath } );
    Git( repo, { "commit", "-qm", "long" } );

    struct CASE
    {
        std::string                           name;
        std::vector<std::vector<std::string>> commands;
        bool                                  valid; // git write-tree would answer from the cache
    };

    const std::vector<CASE> cases = {
        { "committed", {}, true },
        { "version 3", { { "update-index", "--index-version", "3" } }, true },
        // Marking an entry invalidates its trees; writing the tree fills them in.
        { "extended flags of version 3",
          { { "update-index", "--skip-worktree", "a.txt" }, { "write-tree" } },
          true },
        { "a staged change",
          { { "update-index", "--no-skip-worktree", "a.txt" },
            { "rm", "-q", "--cached", "sub/b.txt" } },
          false },
        { "read back from HEAD", { { "read-tree", "HEAD" } }, true },
        { "an entry only intended to be added",
          { { "read-tree", "HEAD" }, { "add", "-N", "sub/new.txt" } },
          false },
    };

    WriteFile( repo / "sub" / "new.txt", "new\n" );

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );

        for( const std::vector<std::string>& command : c.commands )
            Git( repo, command );

        const std::optional<VEGIT::INDEX_TREE> tree = VEGIT::ReadIndexTree( index.string() );
        ASSERT_TRUE( tree.has_value() );
        EXPECT_EQ( hex( tree->checksum ), trailer( index ) );

        if( c.valid )
        {
            ASSERT_TRUE( tree->root.has_value() );
            EXPECT_EQ( hex( *tree->root ), GitOut( repo, { "write-tree" } ) );
        }
        else
        {
            EXPECT_FALSE( tree->root.has_value() );
        }
    }
}


TEST( INDEX_TREE, NothingIsReadOfAnIndexItCannotWalk )
{
    TEMP_DIR       dir;
    const fs::path repo = dir / "repo";
    const fs::path index = repo / ".git" / "index";
    MakeRepo( repo, { { "a.txt", "a\n" }, { "sub/b.txt", "b\n" } } );

    EXPECT_FALSE( VEGIT::ReadIndexTree( ( dir / "missing" ).string() ).has_value() );

    // Version 4 compresses paths.
    Git( repo, { "update-index", "--index-version", "4" } );
    EXPECT_FALSE( VEGIT::ReadIndexTree( index.string() ).has_value() );

    Git( repo, { "update-index", "--index-version", "2" } );
    const std::string whole = ostrel_test::ReadFile( index );
    ASSERT_TRUE( VEGIT::ReadIndexTree( index.string() ).has_value() );

    // Cut short anywhere, it is no index.
    for( size_t size :
         { size_t( 0 ), size_t( 11 ), size_t( 40 ), whole.size() / 2, whole.size() - 21 } )
    {
        SCOPED_TRACE( size );
        WriteFile( index, whole.substr( 0, size ) );
        EXPECT_FALSE( VEGIT::ReadIndexTree( index.string() ).has_value() );
    }
}

} // namespace
