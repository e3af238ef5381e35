/*
 * Checks the git objects that the backend writes and reads directly: record commits that no
 * reference points to, annotated tags, and commits looked up by full or shortened id. The backend
 * writes an object and the git command line then reads it back raw, so the two implementations
 * check each other. For refusals, the tests compare references, object counts or output arguments
 * from before and after the call. The tag tests share a fixture that keeps the id of HEAD as a
 * valid target.
 */
#include <set>
#include <sstream>

#include "common/git/libgit_primitives.h"
#include "common/git/vegit_handles.h"
#include "tests/git/git_assert.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;

namespace
{

// Git derives an id from the content alone, so a tree without entries has this id in every SHA-1
// repository.
const std::string EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// The raw object as git stores it, headers and message.
std::string catFile( const fs::path& aRepo, const std::string& aType, const std::string& aId )
{
    // Returns the output untouched. GitOut drops the final newline, which would spoil the byte
    // comparisons of messages made below.
    return Git( aRepo, { "cat-file", aType, aId } ).out;
}

// A snapshot of names and targets in a fixed order. Comparing two of them shows a reference that
// was added, removed or moved.
std::string allRefs( const fs::path& aRepo )
{
    return GitOut( aRepo, { "for-each-ref", "--format=%(refname) %(objectname)" } );
}

} // namespace


TEST_F( GIT_REPO_TEST, RecordCommitIsParentlessOnTheEmptyTree )
{
    const std::string refsBefore = allRefs( m_path );
    const std::string message = "Claim item\n\nOstrel-ZVR-Record: {\"item\":\"a.txt\"}\n";
    // Letters outside ASCII show that the name is stored as UTF-8 as given and that no encoding
    // header is added for it.
    const std::string name = "Zoë Ärger";
    const std::string email = "zoe@example.invalid";

    std::optional<std::string> id = m_backend.CreateRecordCommit( m_repo, message, name, email );
    ASSERT_TRUE( id );
    EXPECT_EQ( 40u, id->size() );

    const std::string raw = catFile( m_path, "commit", *id );
    // Headers contain no blank line, so the first one ends them, even though the message has a
    // blank line of its own.
    const size_t      bodyStart = raw.find( "\n\n" );
    ASSERT_NE( std::string::npos, bodyStart );

    std::stringstream headers( raw.substr( 0, bodyStart ) );
    std::string       line;
    std::getline( headers, line );
    EXPECT_EQ( "tree " + EMPTY_TREE, line );
    std::getline( headers, line );
    // Calling rfind with position 0 tests for a prefix. The line goes on with the time and zone,
    // which differ from run to run.
    EXPECT_EQ( 0u, line.rfind( "author " + name + " <" + email + "> ", 0 ) ) << line;
    std::getline( headers, line );
    EXPECT_EQ( 0u, line.rfind( "committer " + name + " <" + email + "> ", 0 ) ) << line;
    // Nothing may follow the committer line. A parent would be listed between tree and author, and
    // an encoding after the committer.
    EXPECT_FALSE( std::getline( headers, line ) ) << "no parent, no encoding: " << line;

    EXPECT_EQ( message, raw.substr( bodyStart + 2 ) );
    EXPECT_EQ( refsBefore, allRefs( m_path ) ) << "no reference may move";
    ExpectFsckClean();
}


TEST_F( GIT_REPO_TEST, RecordCommitKeepsTheMessageByteForByte )
{
    // Git's usual message cleanup would add a final newline to the first text and strip the extra
    // blank lines and trailing spaces from the second. Both must come back unchanged.
    for( const std::string& message :
         { std::string( "no newline at the end" ), std::string( "  lead\n\n\ntrail  \n\n" ) } )
    {
        std::optional<std::string> id = m_backend.CreateRecordCommit( m_repo, message, "A", "a@b" );
        ASSERT_TRUE( id );
        const std::string raw = catFile( m_path, "commit", *id );
        EXPECT_EQ( message, raw.substr( raw.find( "\n\n" ) + 2 ) );
    }
}


TEST_F( GIT_REPO_TEST, RecordCommitRefusesUnusableSignatures )
{
    EXPECT_EQ( std::nullopt, m_backend.CreateRecordCommit( m_repo, "m", "", "a@b" ) );
    EXPECT_EQ( std::nullopt, m_backend.CreateRecordCommit( m_repo, "m", "A", "" ) );
    // Angle brackets mark off the email in a stored signature, so a name containing them could not
    // be read back correctly.
    EXPECT_EQ( std::nullopt, m_backend.CreateRecordCommit( m_repo, "m", "A <x>", "a@b" ) );
    EXPECT_EQ( std::nullopt, m_backend.CreateRecordCommit( nullptr, "m", "A", "a@b" ) );
}


class ANNOTATED_TAG_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        // Needs the repository from the base set-up, so it is read after that.
        m_head = GitOut( m_path, { "rev-parse", "HEAD" } );
    }

    std::string m_head;
};


TEST_F( ANNOTATED_TAG_TEST, WritesTagOnceAndReadsItBack )
{
    // The slashes make this a nested reference, below several folders under refs/tags.
    const std::string name = "ostrel/rel/item/1";
    const std::string message = "Release 1\n\nOstrel-ZVR-Record: {\"n\":1}\n";
    std::string       tagId;

    ASSERT_GIT_OK( m_backend.CreateAnnotatedTag( m_repo, name, m_head, message, "Rel Ease",
                                                 "rel@ex", tagId ) );
    EXPECT_EQ( tagId, GitRef( "refs/tags/" + name ) );
    // Tells an annotated tag from a lightweight one: the reference leads to a tag object, not
    // straight to the commit.
    EXPECT_EQ( "tag", GitOut( m_path, { "cat-file", "-t", tagId } ) );

    const std::string raw = catFile( m_path, "tag", tagId );
    // The comparison stops just before the time, the one part of the headers that the test cannot
    // know in advance.
    EXPECT_EQ( 0u, raw.rfind( "object " + m_head + "\ntype commit\ntag " + name
                                      + "\ntagger Rel Ease <rel@ex> ",
                              0 ) )
            << raw;
    EXPECT_EQ( message, raw.substr( raw.find( "\n\n" ) + 2 ) );

    std::optional<VEGIT_TAG_RECORD> record =
            m_backend.ReadAnnotatedTag( m_repo, "refs/tags/" + name );
    ASSERT_TRUE( record );
    EXPECT_EQ( tagId, record->tagId );
    EXPECT_EQ( m_head, record->targetId );
    EXPECT_EQ( message, record->message );
    EXPECT_EQ( "Rel Ease", record->taggerName );
    EXPECT_EQ( "rel@ex", record->taggerEmail );
    // The exact time is unknown, so a floor is enough to show that a real clock value in seconds
    // was stored and read.
    EXPECT_GT( record->time, 1600000000 );

    // The second attempt finds the reference and leaves the out id alone.
    std::string untouched = "untouched";
    EXPECT_GIT_RESULT(
            m_backend.CreateAnnotatedTag( m_repo, name, m_head, "again", "R", "r@x", untouched ),
            GIT_EEXISTS );
    EXPECT_EQ( "untouched", untouched );
    EXPECT_EQ( tagId, GitRef( "refs/tags/" + name ) );

    ExpectFsckClean();
}


TEST_F( ANNOTATED_TAG_TEST, RefusesBadArgumentsAndWritesNothing )
{
    const std::string tree = GitOut( m_path, { "rev-parse", "HEAD^{tree}" } );
    const std::string refsBefore = allRefs( m_path );
    // Counts loose objects. A tag object written before its name was refused would leave the
    // references unchanged but raise this count.
    const std::string objectsBefore = GitOut( m_path, { "count-objects" } );

    struct CASE
    {
        std::string name;
        std::string target;
        int         code;
    };

    // Bad names and ids of the wrong length, 39 or 41 digits, are invalid input. A well-formed id
    // that names no commit, be it a tree or an absent object, is reported as not found instead.
    const CASE cases[] = {
        { "with space", m_head, GIT_EINVALIDSPEC },
        { "two..dots", m_head, GIT_EINVALIDSPEC },
        { "-leading-dash", m_head, GIT_EINVALIDSPEC },
        { "", m_head, GIT_EINVALIDSPEC },
        { "ok", m_head.substr( 0, 39 ), GIT_EINVALIDSPEC },
        { "ok", m_head + "0", GIT_EINVALIDSPEC },
        { "ok", tree, GIT_ENOTFOUND },
        { "ok", std::string( 40, 'a' ), GIT_ENOTFOUND },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( "'" + c.name + "' on " + c.target );
        // Set again for each case, so a value written by one failure cannot hide in the next.
        std::string out = "untouched";
        EXPECT_EQ( c.code,
                   m_backend.CreateAnnotatedTag( m_repo, c.name, c.target, "m", "T", "t@x", out ) );
        EXPECT_EQ( "untouched", out );
    }

    std::string out;
    EXPECT_GIT_RESULT( m_backend.CreateAnnotatedTag( nullptr, "ok", m_head, "m", "T", "t@x", out ),
                       GIT_EINVALIDSPEC );

    EXPECT_EQ( refsBefore, allRefs( m_path ) );
    EXPECT_EQ( objectsBefore, GitOut( m_path, { "count-objects" } ) );
}


TEST_F( ANNOTATED_TAG_TEST, ReadAnnotatedTagAnswersOnlyAnnotatedTags )
{
    // Made without -a, so the reference points straight at the commit and there is no tag object
    // to read.
    Git( m_path, { "tag", "light" } );
    EXPECT_EQ( std::nullopt, m_backend.ReadAnnotatedTag( m_repo, "refs/tags/light" ) );
    EXPECT_EQ( std::nullopt, m_backend.ReadAnnotatedTag( m_repo, "refs/tags/none" ) );
    EXPECT_EQ( std::nullopt, m_backend.ReadAnnotatedTag( nullptr, "refs/tags/light" ) );

    Git( m_path, { "tag", "-a", "-m", "annotated", "annot" } );
    // The link leads to a proper annotated tag, yet it is refused: the reference itself has to
    // hold the id of the tag object.
    Git( m_path, { "symbolic-ref", "refs/tags/link", "refs/tags/annot" } );
    EXPECT_EQ( std::nullopt, m_backend.ReadAnnotatedTag( m_repo, "refs/tags/link" ) );

    // A tag object without a tagger line.
    const std::string bare = "object " + m_head + "\ntype commit\ntag bare\n\nno tagger\n";
    // Git normally rejects a tag object without a tagger, so --literally is needed to store one.
    ostrel_test::COMMAND_RESULT written =
            ostrel_test::Run( { "git", "hash-object", "-t", "tag", "-w", "--literally", "--stdin" },
                              m_path, {}, bare );
    ASSERT_EQ( 0, written.exitCode ) << written.err;
    // The command prints the id followed by a newline, so the first 40 characters are the id.
    std::string tagId = written.out.substr( 0, 40 );
    Git( m_path, { "update-ref", "refs/tags/bare", tagId } );

    std::optional<VEGIT_TAG_RECORD> record = m_backend.ReadAnnotatedTag( m_repo, "refs/tags/bare" );
    ASSERT_TRUE( record );
    EXPECT_EQ( tagId, record->tagId );
    EXPECT_EQ( m_head, record->targetId );
    EXPECT_EQ( "no tagger\n", record->message );
    // A missing tagger is not a failed read: the record is returned, with empty names and a time
    // of zero.
    EXPECT_EQ( "", record->taggerName );
    EXPECT_EQ( "", record->taggerEmail );
    EXPECT_EQ( 0, record->time );
}


TEST_F( GIT_REPO_TEST, LookupCommitAcceptsOnlyWhatPeelsToACommit )
{
    const std::string head = GitOut( m_path, { "rev-parse", "HEAD" } );
    const std::string tree = GitOut( m_path, { "rev-parse", "HEAD^{tree}" } );
    const std::string blob = GitOut( m_path, { "rev-parse", "HEAD:a.txt" } );
    Git( m_path, { "tag", "-a", "-m", "t", "annotated" } );
    // A tag that points to another tag, so the lookup has to peel two levels to reach the commit.
    Git( m_path, { "tag", "-a", "-m", "t2", "nested", "annotated" } );
    const std::string tag = GitRef( "refs/tags/annotated" );
    const std::string nested = GitRef( "refs/tags/nested" );
    // Four is a minimum: git prints more digits if four would be ambiguous in this repository.
    const std::string shortest = GitOut( m_path, { "rev-parse", "--short=4", head } );

    // Turns the result into text, with "null" for a refusal, so that one table can hold both
    // outcomes.
    auto commitOf = [&]( const std::string& aId ) -> std::string {
        VEGIT::OWNED_HANDLE<git_commit> commit = VEGIT::lookupCommit( m_repo, aId );
        return commit ? VEGIT::oidHex( *git_commit_id( commit.get() ) ) : "null";
    };

    struct CASE
    {
        std::string id;
        std::string commit;
    };

    std::string upperHead = head;
    for( char& c : upperHead )
        c = static_cast<char>( std::toupper( static_cast<unsigned char>( c ) ) );

    // Accepted are 4 to 40 lowercase hex digits that lead to a commit, directly or through tags.
    // Three digits are too few, 41 too many, and capital letters and reference names are refused
    // although git itself would resolve them.
    const CASE cases[] = {
        { head, head },
        { shortest, head },
        { head.substr( 0, 12 ), head },
        { tag, head },
        { nested, head },
        { tree, "null" },
        { blob, "null" },
        { head.substr( 0, 3 ), "null" },
        { head + "0", "null" },
        { upperHead, "null" },
        { std::string( 40, '0' ), "null" },
        { "refs/heads/main", "null" },
    };

    for( const CASE& c : cases )
        EXPECT_EQ( c.commit, commitOf( c.id ) ) << c.id;

    EXPECT_EQ( nullptr, VEGIT::lookupCommit( nullptr, head ) );
}


TEST_F( GIT_REPO_TEST, LookupCommitRefusesAnAmbiguousPrefix )
{
    // Write blobs until two ids share their first four digits.
    std::map<std::string, std::string> byPrefix;
    std::string                        shared;

    // Four hex digits allow 65536 prefixes, so 65537 different ids must contain a repeat and the
    // bound of 100000 is never the reason to stop. In practice a few hundred blobs are usually
    // enough.
    for( int i = 0; shared.empty() && i < 100000; ++i )
    {
        const std::string content = "blob " + std::to_string( i );
        git_oid           id;
        ASSERT_GIT_OK( git_blob_create_from_buffer( &id, m_repo, content.data(), content.size() ) );
        const std::string hex = VEGIT::oidHex( id );

        // emplace does not replace an existing entry and reports false for it. That means an
        // earlier blob has the same four digits, and setting shared ends the loop.
        if( !byPrefix.emplace( hex.substr( 0, 4 ), hex ).second )
            shared = hex.substr( 0, 4 );
    }

    ASSERT_FALSE( shared.empty() );
    EXPECT_EQ( nullptr, VEGIT::lookupCommit( m_repo, shared ) );
}
