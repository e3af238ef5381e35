// Listing and materialising team libraries and the local changes of a
// library copy, through the real program in a library-source session on a
// library repository served by git daemon: libraries and members in pages,
// what the listings refuse, copies created, pinned and unpinned, copies
// whose own commits must not be moved over, and changed members with their
// check-in permission.

#include <cctype>
#include <functional>

#include "plugins/zvr/git/records/zvr_records.h"
#include "tests/support/git_servers.h"
#include "tests/zvr_git/zvr_git_fixture.h"
#include "veapi/libraries.pb.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;
namespace zvr = veapi::zvr;

// Wraps the symbols in a whole library file. The body brings its own indent and line ends: "
// (symbol T)\n" gives a head of two lines, the symbol on a line of its own and the closing
// bracket. An empty body gives a readable library without symbols, which the tests use to empty a
// file after moving its symbol away. The version in the head is the one the format check of the
// changed members expects.
std::string symbols( const std::string& aBody )
{
    return "(lib\n  (version 20240101)\n" + aBody + ")\n";
}

// The two texts of the Basic library differ in C's pin number alone, and R is the same byte for
// byte. That is why C's revision becomes the second commit while R's stays at the first, although
// both live in one file.
const std::string BASIC_FIRST = symbols( "  (symbol C (pin 1))\n  (symbol R (pin 1))\n" );
const std::string BASIC_TIP = symbols( "  (symbol C (pin 2))\n  (symbol R (pin 1))\n" );
const std::string PARTS = symbols( "  (symbol Q)\n" );
// The tests that move S into the other file repeat its text exactly as it stands here. If the two
// drifted apart, the move would become an edit, and the check-in of the released S would no longer
// be expected to be allowed.
const std::string DIR_A = symbols( "  (symbol S (body s))\n" );
const std::string DIR_B = symbols( "  (symbol T)\n" );
const std::string C_0402 = "(footprint C_0402)\n";
const std::string R_0603 = "(footprint R_0603)\n";

// Compared word for word with the reason of a denied check-in, so a change of the program's
// wording has to be made here too.
const std::string RELEASED = "Released; Revise it, then Release";
const std::string NOT_PUBLISHED =
        "The copy holds check-ins the server does not have yet; get changes first";


// The library repository of a test: a first commit with every kind of
// library, a second that changes symbol C only, and published member
// releases of R and S on the first.
struct LIBRARY
{
    // The repository's folder below the daemon's root. The tests push to it by path, while the
    // program reaches the same repository through the url.
    fs::path    bare;
    std::string url;
    // Full ids of "main" after the first and the second commit. Later pushes by a test do not
    // update them, so `tip` then means the commit before that push.
    std::string first;
    std::string tip;
};


// Tags the commit as release `aNumber` of the member, with the record the
// release readers look for.
void TagRelease( const fs::path& aWork, const std::string& aMemberId, int aNumber,
                 const std::string& aCommit )
{
    // The digest is no real hash but the release number behind a prefix: release 1 carries
    // "sha256:1", which the member listing must give back unchanged. The member id goes into the
    // JSON text unescaped, so it must hold no quote or backslash.
    const std::string record = R"({"item_id":")" + aMemberId + R"(","revision":)"
                               + std::to_string( aNumber ) + R"(,"content_digest":"sha256:)"
                               + std::to_string( aNumber ) + R"(","revision_id":")" + aCommit
                               + R"("})";
    // An annotated tag, because the record travels in its message. The two -m options make two
    // paragraphs, which puts the record line in the last one. The tag's name holds the encoded
    // member id, the record the plain one.
    Git( aWork, { "tag", "-a",
                  "ostrel/rel/" + ZvrEncodeItemId( aMemberId ) + "/" + std::to_string( aNumber ),
                  "-m", "Release " + std::to_string( aNumber ), "-m",
                  "Ostrel-ZVR-Record: " + record, aCommit } );
}


// Clones the library, lets the body change the clone, commits and pushes;
// the new tip.
template<typename BODY>
std::string PushToLibrary( const LIBRARY& aLibrary, const fs::path& aScratch,
                           const std::string& aMessage, BODY aBody )
{
    // The clone's folder is removed before and after use, so a test can push again with the same
    // scratch folder; git refuses to clone into a folder that is not empty.
    const fs::path work = aScratch / "library-work";
    fs::remove_all( work );
    Git( aScratch, { "clone", "-q", aLibrary.bare.string(), work.string() } );
    aBody( work );
    // Stages new, changed and deleted files alike, so the body just edits the working tree. It
    // must change something, since git makes no commit without a change.
    Git( work, { "add", "-A" } );
    Git( work, { "commit", "-q", "-m", aMessage } );
    // The body may have made tags in the clone, and a plain push of the branch does not send all
    // of them. Without --tags the release tags would vanish with the clone on the next line.
    Git( work, { "push", "-q", "origin", "main", "--tags" } );
    fs::remove_all( work );
    // Read from the bare repository and not from the clone, so the id returned is one the server
    // really has.
    return GitOut( aLibrary.bare, { "rev-parse", "main" } );
}


LIBRARY MakeLibrary( const fs::path& aScratch )
{
    LIBRARY library;
    // Path and url are both built from RepoName(), which ties what the tests push to what the
    // daemon serves.
    library.bare = GIT_DAEMON::Shared().Root() / RepoName();
    library.url = GIT_DAEMON::Shared().Url( RepoName() );
    // Four libraries with seven members: C and R in Basic, Q in Parts.v2, S and T in Dir, C_0402
    // and R_0603 in Res. The materialising test counts on these numbers, so a library or member
    // added here changes them. The docs folder is there to be no library.
    MakeBareRepo( library.bare, { { "Basic.ostrel_sym", BASIC_FIRST },
                                  { "Parts.v2.ostrel_sym", PARTS },
                                  { "Res.ostrel_fpdir/C_0402.ostrel_mod", C_0402 },
                                  { "Res.ostrel_fpdir/R_0603.ostrel_mod", R_0603 },
                                  // No members: hidden, below the folder, no footprint.
                                  { "Res.ostrel_fpdir/.hidden.ostrel_mod", R_0603 },
                                  { "Res.ostrel_fpdir/sub/X.ostrel_mod", R_0603 },
                                  { "Res.ostrel_fpdir/notes.txt", "notes\n" },
                                  { "Dir.ostrel_symdir/a.ostrel_sym", DIR_A },
                                  { "Dir.ostrel_symdir/b.ostrel_sym", DIR_B },
                                  { "docs/readme.txt", "read me\n" } } );
    // Must be read before the push below: the body captures the library by reference and puts its
    // tags on this commit.
    library.first = GitOut( library.bare, { "rev-parse", "main" } );
    // The tags are made before the second commit exists, which works because they name the first
    // commit by id. The tip then changes C after its release and leaves R and S as released,
    // giving the tests one member in work and two in their released state.
    library.tip = PushToLibrary( library, aScratch, "Change C", [&]( const fs::path& aWork ) {
        WriteFile( aWork / "Basic.ostrel_sym", BASIC_TIP );
        TagRelease( aWork, "Basic.ostrel_sym#C", 1, library.first );
        TagRelease( aWork, "Basic.ostrel_sym#R", 1, library.first );
        TagRelease( aWork, "Dir.ostrel_symdir#S", 1, library.first );
    } );
    return library;
}


// The real program bound to a library source whose session root is the
// folder where the tests materialise their copy.
class LIBRARY_LISTING : public WORKSPACE_PROGRAM
{
protected:
    // Google Test builds a new fixture for each test, so each starts from a newly made library.
    // The library comes before the hello, which needs its url. No copy exists yet: a test that
    // looks into one has to materialise it first.
    void SetUp() override
    {
        m_library = MakeLibrary( m_dir.Path() );
        Start();
        ASSERT_ZVR_OK( Call( MakeHello( CopyPath().string(), m_library.url ) ) );
    }

    fs::path CopyPath() const { return m_dir / "libs" / "team"; }

    // HEAD as git shows it: the branch it is on, or "detached " + its id.
    static std::string HeadOf( const fs::path& aCopy )
    {
        // The last argument lets the command fail, since a detached HEAD is an expected answer
        // here: symbolic-ref with -q then prints nothing and exits with a code other than 0.
        const COMMAND_RESULT branch = Git( aCopy, { "symbolic-ref", "-q", "HEAD" }, false );

        if( branch.exitCode == 0 )
            return branch.out.substr( 0, branch.out.find( '\n' ) );

        return "detached " + GitOut( aCopy, { "rev-parse", "HEAD" } );
    }

    // Makes a commit of the copy's own on its branch.
    static std::string CommitInCopy( const fs::path& aCopy )
    {
        // The file lies outside the libraries, so the commit gives the copy a new HEAD without
        // changing a member. The stale token test needs exactly that difference.
        WriteFile( aCopy / "own.txt", "mine\n" );
        Git( aCopy, { "add", "own.txt" } );
        Git( aCopy, { "commit", "-q", "-m", "Own work" } );
        return GitOut( aCopy, { "rev-parse", "HEAD" } );
    }

    LIBRARY m_library;
};


// Keeps the order and any duplicates of the reply, so comparing the result with a list checks the
// sorting and the number of members as well as their names.
std::vector<std::string> MemberIds( const zvr::ListMembersReply& aReply )
{
    std::vector<std::string> ids;

    for( const zvr::LibraryMember& member : aReply.members() )
        ids.push_back( member.item_id() );

    return ids;
}


TEST_F( LIBRARY_LISTING, LibrariesOfTheTipAreListedInPathOrderWithTheLatestSnapshot )
{
    const zvr::ZvrResponse reply = Call( zvr::ListSharedLibrariesRequest{} );
    ASSERT_ZVR_OK( reply );
    const auto listed = ZvrReplyOf<zvr::ListSharedLibrariesReply>( reply );
    ASSERT_TRUE( listed );

    struct LIBRARY_ENTRY
    {
        std::string        path;
        std::string        displayName;
        zvr::SharedLibType type;
    };

    // The display name loses just the last extension: "Parts.v2.ostrel_sym" becomes "Parts.v2",
    // not "Parts". The docs folder of the repository must not turn up.
    const std::vector<LIBRARY_ENTRY> expected = {
        { "Basic.ostrel_sym", "Basic", zvr::SHARED_LIB_TYPE_SYMBOL },
        { "Dir.ostrel_symdir", "Dir", zvr::SHARED_LIB_TYPE_SYMBOL },
        { "Parts.v2.ostrel_sym", "Parts.v2", zvr::SHARED_LIB_TYPE_SYMBOL },
        { "Res.ostrel_fpdir", "Res", zvr::SHARED_LIB_TYPE_FOOTPRINT },
    };
    // Stops the test on a wrong count, because the loop below indexes the reply by the expected
    // positions.
    ASSERT_EQ( listed->libraries_size(), static_cast<int>( expected.size() ) );

    for( size_t i = 0; i < expected.size(); ++i )
    {
        SCOPED_TRACE( expected[i].path );
        const zvr::SharedLibrary& library = listed->libraries( static_cast<int>( i ) );
        EXPECT_EQ( library.library_id(), expected[i].path );
        EXPECT_EQ( library.path(), expected[i].path );
        EXPECT_EQ( library.display_name(), expected[i].displayName );
        EXPECT_EQ( library.type(), expected[i].type );
    }

    EXPECT_EQ( listed->latest().snapshot_id(), m_library.tip );
    // A snapshot taken from the branch is labelled with the branch name and the first eight
    // characters of its id. A pinned one carries the eight characters alone, as the materialising
    // test shows.
    EXPECT_EQ( listed->latest().label(), "main " + m_library.tip.substr( 0, 8 ) );
}


TEST_F( LIBRARY_LISTING, MembersComePageByPageWithRevisionsReleasesAndStates )
{
    // An empty snapshot stands for the tip and an empty token for the first page. With a page size
    // of 1 the two members of the library need two pages.
    const zvr::ZvrResponse first = ListMembers( "Basic.ostrel_sym", "", "", 1 );
    ASSERT_ZVR_OK( first );
    const auto page1 = ZvrReplyOf<zvr::ListMembersReply>( first );
    ASSERT_EQ( MemberIds( *page1 ), std::vector<std::string>{ "Basic.ostrel_sym#C" } );
    ASSERT_FALSE( page1->next_page_token().empty() );

    // C changed after its release: in work again, its release still listed.
    const zvr::LibraryMember& c = page1->members( 0 );
    EXPECT_EQ( c.library_path(), "Basic.ostrel_sym" );
    EXPECT_EQ( c.member_name(), "C" );
    EXPECT_EQ( c.file_path(), "Basic.ostrel_sym" );
    EXPECT_EQ( c.kind(), zvr::MEMBER_KIND_SYMBOL );
    // The revision is the commit that last changed the member's own text. C gets the tip and R, on
    // the next page, the first commit, although the tip rewrote the file that holds both.
    EXPECT_EQ( c.revision_id(), m_library.tip );
    ASSERT_EQ( c.releases_size(), 1 );
    EXPECT_EQ( c.latest_release_revision_id(), m_library.first );
    EXPECT_EQ( c.state().category(), ws::LIFECYCLE_CATEGORY_IN_WORK );
    // The release does not count as C's state any more, since it lies on the first commit and C's
    // revision is the tip. What is left is the in-work category with no state id.
    EXPECT_EQ( c.state().state_id(), "" );

    const zvr::ZvrResponse second =
            ListMembers( "Basic.ostrel_sym", "", page1->next_page_token(), 1 );
    ASSERT_ZVR_OK( second );
    const auto page2 = ZvrReplyOf<zvr::ListMembersReply>( second );
    ASSERT_EQ( MemberIds( *page2 ), std::vector<std::string>{ "Basic.ostrel_sym#R" } );
    EXPECT_EQ( page2->next_page_token(), "" );

    // R did not change since its release, which is its current state.
    const zvr::LibraryMember& r = page2->members( 0 );
    EXPECT_EQ( r.revision_id(), m_library.first );
    EXPECT_EQ( r.latest_release_revision_id(), m_library.first );
    // The label is the number at the end of the release tag, the digest is taken from the record
    // in its message.
    EXPECT_EQ( r.latest_release_label(), "1" );
    EXPECT_EQ( r.latest_release_content_digest(), "sha256:1" );
    ASSERT_EQ( r.releases_size(), 1 );
    EXPECT_TRUE( r.releases( 0 ).published() );
    EXPECT_EQ( r.releases( 0 ).revision_id(), m_library.first );
    EXPECT_EQ( r.state().state_id(), "released" );
    EXPECT_EQ( r.state().category(), ws::LIFECYCLE_CATEGORY_RELEASED );

    // A page size of 0 lists everything that fits in 500; footprints and
    // symbol folders name their files.
    const zvr::ZvrResponse footprints = ListMembers( "Res.ostrel_fpdir", m_library.first );
    ASSERT_ZVR_OK( footprints );
    const auto fp = ZvrReplyOf<zvr::ListMembersReply>( footprints );
    // Listed at the first commit. The hidden file, the one in a folder further down and the text
    // file are left out, so two members remain of the five files below the library.
    ASSERT_EQ( MemberIds( *fp ), ( std::vector<std::string>{ "Res.ostrel_fpdir#C_0402",
                                                             "Res.ostrel_fpdir#R_0603" } ) );
    EXPECT_EQ( fp->members( 0 ).kind(), zvr::MEMBER_KIND_FOOTPRINT );
    EXPECT_EQ( fp->members( 0 ).file_path(), "Res.ostrel_fpdir/C_0402.ostrel_mod" );
    EXPECT_EQ( fp->members( 0 ).revision_id(), m_library.first );
    EXPECT_EQ( fp->members( 0 ).releases_size(), 0 );
    EXPECT_EQ( fp->members( 0 ).latest_release_label(), "" );
    EXPECT_EQ( fp->next_page_token(), "" );

    const zvr::ZvrResponse folder = ListMembers( "Dir.ostrel_symdir" );
    ASSERT_ZVR_OK( folder );
    const auto dir = ZvrReplyOf<zvr::ListMembersReply>( folder );
    ASSERT_EQ( MemberIds( *dir ),
               ( std::vector<std::string>{ "Dir.ostrel_symdir#S", "Dir.ostrel_symdir#T" } ) );
    // The second member is T, which lives in the folder's second file. The path names that file
    // and not the folder.
    EXPECT_EQ( dir->members( 1 ).file_path(), "Dir.ostrel_symdir/b.ostrel_sym" );
}


// git orders a folder by file name, members go by id: "C_0402-x.ostrel_mod"
// comes before "C_0402.ostrel_mod" in the tree, its member after C_0402.
// Every page names its members' files and revisions.
TEST_F( LIBRARY_LISTING, FootprintsComePageByPageInMemberOrderWithTheirFiles )
{
    // The two orders part at one character: in the file names '-' is compared with '.', and '-' is
    // the smaller byte, while in the ids "C_0402" is a prefix of "C_0402-x" and so comes first. A
    // listing that paged in tree order would fail on the first page.
    const std::string tip =
            PushToLibrary( m_library, m_dir.Path(), "Add a variant", []( const fs::path& aWork ) {
                WriteFile( aWork / "Res.ostrel_fpdir" / "C_0402-x.ostrel_mod",
                           "(footprint C_0402-x)\n" );
            } );

    struct EXPECTED
    {
        std::string id;
        std::string file;
        std::string revision;
    };

    // The new footprint alone has the new tip as its revision. The others keep the first commit,
    // though two commits came after it.
    const std::vector<EXPECTED> expected = {
        { "Res.ostrel_fpdir#C_0402", "Res.ostrel_fpdir/C_0402.ostrel_mod", m_library.first },
        { "Res.ostrel_fpdir#C_0402-x", "Res.ostrel_fpdir/C_0402-x.ostrel_mod", tip },
        { "Res.ostrel_fpdir#R_0603", "Res.ostrel_fpdir/R_0603.ostrel_mod", m_library.first },
    };

    std::string token;

    for( size_t i = 0; i < expected.size(); ++i )
    {
        SCOPED_TRACE( expected[i].id );
        // One member a page, so three requests. The token starts out empty and is then carried
        // from reply to reply, while library, snapshot and page size stay the same as a token
        // requires of its query.
        const zvr::ZvrResponse response = ListMembers( "Res.ostrel_fpdir", tip, token, 1 );
        ASSERT_ZVR_OK( response );
        const auto page = ZvrReplyOf<zvr::ListMembersReply>( response );
        ASSERT_EQ( MemberIds( *page ), std::vector<std::string>{ expected[i].id } );
        EXPECT_EQ( page->members( 0 ).file_path(), expected[i].file );
        EXPECT_EQ( page->members( 0 ).member_name(),
                   expected[i].id.substr( expected[i].id.find( '#' ) + 1 ) );
        EXPECT_EQ( page->members( 0 ).revision_id(), expected[i].revision );
        // There must be a next token after the first and second page and none after the third. A
        // token on the last page would send a client round once more for nothing.
        EXPECT_EQ( page->next_page_token().empty(), i + 1 == expected.size() );
        token = page->next_page_token();
    }
}


TEST_F( LIBRARY_LISTING, MemberListingsRefuseWhatTheyCannotListAndNameIt )
{
    // Two members at one a page leave a token over, which the last refusal below uses with another
    // snapshot.
    const zvr::ZvrResponse atTip = ListMembers( "Basic.ostrel_sym", m_library.tip, "", 1 );
    ASSERT_ZVR_OK( atTip );
    const std::string tipToken = ZvrReplyOf<zvr::ListMembersReply>( atTip )->next_page_token();
    const std::string unknown( 40, 'a' );
    std::string       upper = m_library.tip;

    // The same commit id in capitals, which git itself would accept. The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    for( char& ch : upper )
        ch = static_cast<char>( std::toupper( static_cast<unsigned char>( ch ) ) );

    struct REFUSAL
    {
        std::string   library;
        std::string   snapshot;
        std::string   token;
        ws::ErrorCode code;
        std::string   message;
    };

    // The snapshot must be a full id in small letters that the library has: a 12-character prefix,
    // capitals and an unknown id are refused alike. For libraries, an existing folder that is none
    // gets the same answer as a missing path, an empty one or one that climbs out. An unreadable
    // token is an invalid argument, but a real token whose listing has another snapshot is a
    // conflict, which tells a client to start again.
    const std::vector<REFUSAL> cases = {
        { "Basic.ostrel_sym", m_library.tip.substr( 0, 12 ), "", ws::NO_SUCH_REVISION,
          m_library.tip.substr( 0, 12 ) + " is not a snapshot" },
        { "Basic.ostrel_sym", upper, "", ws::NO_SUCH_REVISION, upper + " is not a snapshot" },
        { "Basic.ostrel_sym", unknown, "", ws::NO_SUCH_REVISION, unknown + " is not a snapshot" },
        { "docs", m_library.tip, "", ws::NOT_FOUND, "No library docs" },
        { "Missing.ostrel_sym", "", "", ws::NOT_FOUND, "No library Missing.ostrel_sym" },
        { "", "", "", ws::NOT_FOUND, "No library " },
        { "../Basic.ostrel_sym", "", "", ws::NOT_FOUND, "No library ../Basic.ostrel_sym" },
        { "Basic.ostrel_sym", m_library.tip, "garbage", ws::INVALID_ARGUMENT,
          "The page token belongs to another query" },
        { "Basic.ostrel_sym", m_library.first, tipToken, ws::CONFLICT,
          "The listing changed between pages" },
    };

    for( const REFUSAL& c : cases )
    {
        SCOPED_TRACE( c.library + " at " + c.snapshot + " token " + c.token );
        const zvr::ZvrResponse reply = ListMembers( c.library, c.snapshot, c.token, 1 );
        EXPECT_ZVR_CODE_IS( reply, c.code );
        EXPECT_EQ( reply.error().message(), c.message );
        // A refusal comes with the error alone, so no client can take a partly filled list for an
        // answer.
        EXPECT_FALSE( reply.has_payload() );
    }
}


TEST_F( LIBRARY_LISTING, ALibraryTheScanCannotReadIsAnErrorNotAShortList )
{
    // One library that does not parse, its brackets left open, and one folder with R in two files,
    // where the id "Dup.ostrel_symdir#R" would name two texts. Each is well out of the way of the
    // other libraries, so the listing of each shows its own problem.
    const std::string broken = PushToLibrary(
            m_library, m_dir.Path(), "Break two libraries", []( const fs::path& aWork ) {
                WriteFile( aWork / "Bad.ostrel_sym", "(lib (symbol R\n" );
                WriteFile( aWork / "Dup.ostrel_symdir/a.ostrel_sym", symbols( "  (symbol R)\n" ) );
                WriteFile( aWork / "Dup.ostrel_symdir/b.ostrel_sym", symbols( "  (symbol R)\n" ) );
            } );

    struct BROKEN
    {
        std::string library;
        std::string message;
    };

    const std::vector<BROKEN> cases = {
        { "Bad.ostrel_sym",
          "Bad.ostrel_sym is not a symbol library this backend can split into symbols" },
        { "Dup.ostrel_symdir", "Dup.ostrel_symdir holds R in both Dup.ostrel_symdir/a.ostrel_sym "
                               "and Dup.ostrel_symdir/b.ostrel_sym" },
    };

    for( const BROKEN& c : cases )
    {
        SCOPED_TRACE( c.library );
        const zvr::ZvrResponse reply = ListMembers( c.library, broken );
        EXPECT_ZVR_CODE( reply, INTERNAL_ERROR );
        EXPECT_EQ( reply.error().message(), c.message );
    }

    // A whole copy of such a snapshot is refused with the first problem,
    // before the copy is moved.
    ASSERT_ZVR_OK( Materialize( CopyPath(), m_library.tip ) );
    // The copy was pinned to the last good commit just before. Without a pin this call aims at the
    // broken tip, so a HEAD still at the old commit proves that the check comes before the move.
    const zvr::ZvrResponse materialized = Materialize( CopyPath() );
    EXPECT_ZVR_CODE( materialized, INTERNAL_ERROR );
    // Bad comes before Dup in path order, so its message is the one reported.
    EXPECT_EQ( materialized.error().message(), cases[0].message );
    EXPECT_EQ( HeadOf( CopyPath() ), "detached " + m_library.tip );
}


TEST_F( LIBRARY_LISTING, AFailedWalkOfTheTipIsAnErrorNotAShortListOfLibraries )
{
    ASSERT_ZVR_OK( Materialize( CopyPath() ) );

    // The copy loses the tree of one library: the walk of the tip cannot
    // enter it.
    const std::string tree =
            GitOut( CopyPath(), { "rev-parse", m_library.tip + ":Res.ostrel_fpdir" } );
    // A fetched repository usually holds its objects in packs, from which a single tree cannot be
    // taken away. The steps below turn them into loose objects, one file each, and then delete the
    // file of the tree.
    const fs::path objects = CopyPath() / ".git" / "objects";
    const fs::path packs = m_dir / "packs";
    fs::create_directories( packs );

    // The packs have to leave the object store before they are unpacked: unpack-objects skips
    // objects the repository already has and would write nothing. The folder also holds index
    // files, which move along and are passed over in the next loop.
    for( const auto& entry : fs::directory_iterator( objects / "pack" ) )
        fs::rename( entry.path(), packs / entry.path().filename() );

    for( const auto& entry : fs::directory_iterator( packs ) )
    {
        // unpack-objects reads the pack from its standard input, hence the shell with its
        // redirection.
        if( entry.path().extension() == ".pack" )
            ostrel_test::Run( { "sh", "-c",
                                "git -C '" + CopyPath().string() + "' unpack-objects -q < '"
                                        + entry.path().string() + "'" } );
    }

    // A loose object lies in a folder named by the first two digits of its id, in a file named by
    // the other 38.
    fs::remove( objects / tree.substr( 0, 2 ) / tree.substr( 2 ) );

    // The served repository is still whole, so the failure expected here relies on the listing
    // reading the objects of the session's copy. Leaving out the Res library and answering with
    // three would be the error this test guards against.
    const zvr::ZvrResponse reply = Call( zvr::ListSharedLibrariesRequest{} );
    EXPECT_ZVR_CODE( reply, INTERNAL_ERROR );
    EXPECT_TRUE( reply.error().message().starts_with( "cannot list the library repository: " ) )
            << reply.error().message();
    EXPECT_FALSE( reply.has_payload() );
}


TEST_F( LIBRARY_LISTING, MaterialisingCreatesACopyPinsItAndUnpinsIt )
{
    // The folder does not exist yet, so this one call both makes the copy and pins it. A pin shows
    // as a detached HEAD, which keeps the branch free of it.
    const zvr::ZvrResponse pinned = Materialize( CopyPath(), m_library.first );
    ASSERT_ZVR_OK( pinned );
    const auto atPin = ZvrReplyOf<zvr::MaterializeSharedLibrariesReply>( pinned );
    EXPECT_EQ( HeadOf( CopyPath() ), "detached " + m_library.first );
    EXPECT_EQ( atPin->snapshot().snapshot_id(), m_library.first );
    EXPECT_EQ( atPin->snapshot().label(), m_library.first.substr( 0, 8 ) );
    EXPECT_EQ( ReadFile( CopyPath() / "Basic.ostrel_sym" ), BASIC_FIRST );
    // The reply covers the whole copy without pages: the four libraries and their seven members,
    // sorted by id.
    EXPECT_EQ( atPin->libraries_size(), 4 );
    EXPECT_EQ( atPin->members_size(), 7 );
    EXPECT_EQ( atPin->members( 0 ).item_id(), "Basic.ostrel_sym#C" );
    EXPECT_EQ( atPin->members( 0 ).revision_id(), m_library.first );

    // Without a pin the copy goes onto its branch at the tip.
    const zvr::ZvrResponse unpinned = Materialize( CopyPath() );
    ASSERT_ZVR_OK( unpinned );
    const auto atTip = ZvrReplyOf<zvr::MaterializeSharedLibrariesReply>( unpinned );
    EXPECT_EQ( HeadOf( CopyPath() ), "refs/heads/main" );
    EXPECT_EQ( GitOut( CopyPath(), { "rev-parse", "HEAD" } ), m_library.tip );
    EXPECT_EQ( atTip->snapshot().label(), "main " + m_library.tip.substr( 0, 8 ) );
    EXPECT_EQ( ReadFile( CopyPath() / "Basic.ostrel_sym" ), BASIC_TIP );
    // git sees no changed and no untracked file, so neither the move from the pin to the tip nor
    // the program's own bookkeeping leaves a trace in the working tree.
    EXPECT_EQ( GitOut( CopyPath(), { "status", "--porcelain" } ), "" );

    // A second copy beside it follows the branch from the start.
    const fs::path second = m_dir / "libs" / "second";
    ASSERT_ZVR_OK( Materialize( second ) );
    EXPECT_EQ( HeadOf( second ), "refs/heads/main" );
    EXPECT_EQ( GitOut( second, { "rev-parse", "HEAD" } ), m_library.tip );

    // Pins that name no snapshot of the library.
    for( const std::string& pin : { m_library.tip.substr( 0, 8 ), std::string( 40, 'b' ) } )
    {
        SCOPED_TRACE( pin );
        const zvr::ZvrResponse refused = Materialize( second, pin );
        EXPECT_ZVR_CODE( refused, NO_SUCH_REVISION );
        EXPECT_EQ( refused.error().message(), pin + " is not a snapshot of this source" );
        EXPECT_EQ( HeadOf( second ), "refs/heads/main" );
    }
}


TEST_F( LIBRARY_LISTING, ACopyWithCommitsOfItsOwnIsNeitherMovedNorUnpinned )
{
    const fs::path onBranch = m_dir / "libs" / "on-branch";
    ASSERT_ZVR_OK( Materialize( onBranch ) );
    const std::string ownOnBranch = CommitInCopy( onBranch );

    // A pinned copy whose branch holds a commit the library lacks.
    const fs::path pinned = CopyPath();
    ASSERT_ZVR_OK( Materialize( pinned, m_library.first ) );
    // The own commit is made on "main" and HEAD is then put back on the pin. From HEAD alone the
    // copy now looks untouched; the unpublished commit can be found on the branch only.
    Git( pinned, { "checkout", "-q", "main" } );
    const std::string ownPinned = CommitInCopy( pinned );
    Git( pinned, { "checkout", "-q", "--detach", m_library.first } );

    struct OWN
    {
        fs::path    copy;
        std::string pin;
        std::string head;
        std::string branch;
    };

    // Three ways to lose sight of own work: following the tip from the branch, pinning away from
    // the branch, and unpinning onto a branch that holds the commit. HEAD and branch are both
    // checked afterwards, since either could have been moved before the refusal.
    const std::vector<OWN> cases = {
        { onBranch, "", "refs/heads/main", ownOnBranch },
        { onBranch, m_library.first, "refs/heads/main", ownOnBranch },
        { pinned, "", "detached " + m_library.first, ownPinned },
    };

    for( const OWN& c : cases )
    {
        SCOPED_TRACE( c.copy.filename().string() + " pin " + c.pin );
        const zvr::ZvrResponse reply = Materialize( c.copy, c.pin );
        EXPECT_ZVR_CODE( reply, CONFLICT );
        EXPECT_EQ( reply.error().message(), NOT_PUBLISHED );
        EXPECT_EQ( HeadOf( c.copy ), c.head );
        EXPECT_EQ( GitOut( c.copy, { "rev-parse", "main" } ), c.branch );
    }

    // Moving a pinned copy to another pin leaves its branch alone.
    ASSERT_ZVR_OK( Materialize( pinned, m_library.tip ) );
    EXPECT_EQ( HeadOf( pinned ), "detached " + m_library.tip );
    EXPECT_EQ( GitOut( pinned, { "rev-parse", "main" } ), ownPinned );
}


// The local changes of the session's copy, materialised at the tip.
class LIBRARY_LOCAL_CHANGES : public LIBRARY_LISTING
{
protected:
    // The base comes first, as it makes the library and binds the session that Materialize needs.
    void SetUp() override
    {
        LIBRARY_LISTING::SetUp();
        ASSERT_ZVR_OK( Materialize( CopyPath() ) );
    }

    // Uses EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot stand
    // in a function that returns one. After a failed call the result is an empty list, which
    // callers then compare as usual. A next page token counts as a failure too, because the list
    // would not be complete.
    std::vector<zvr::LocalChange> AllChanges()
    {
        const zvr::ZvrResponse reply = ListChanges( CopyPath().string() );
        EXPECT_ZVR_OK( reply );
        const auto page = ZvrReplyOf<zvr::ListLocalChangesReply>( reply );
        EXPECT_TRUE( page && page->next_page_token().empty() );
        return page ? std::vector<zvr::LocalChange>( page->changes().begin(),
                                                     page->changes().end() )
                    : std::vector<zvr::LocalChange>();
    }
};


TEST_F( LIBRARY_LOCAL_CHANGES, ChangedMembersAreListedWithTheirFilesRevisionsAndCheckInPermission )
{
    EXPECT_TRUE( AllChanges().empty() );

    // R (released) edited, N added, footprint C_0402 deleted, S (released)
    // moved unchanged to the other file of its folder.
    WriteFile( CopyPath() / "Basic.ostrel_sym",
               symbols( "  (symbol C (pin 2))\n  (symbol N)\n  (symbol R (pin 9))\n" ) );
    fs::remove( CopyPath() / "Res.ostrel_fpdir" / "C_0402.ostrel_mod" );
    // S is taken out of its old file as well as added to the new one. Left in both, it would be
    // the duplicate that makes a folder unreadable.
    WriteFile( CopyPath() / "Dir.ostrel_symdir" / "a.ostrel_sym", symbols( "" ) );
    WriteFile( CopyPath() / "Dir.ostrel_symdir" / "b.ostrel_sym",
               symbols( "  (symbol S (body s))\n  (symbol T)\n" ) );

    struct EXPECTED
    {
        std::string         id;
        ws::ChangeType      change;
        ws::DocumentKind    kind;
        std::string         file;
        std::string         committedFile;
        std::string         revision;
        ws::PermissionState checkin;
    };

    // In order of id. N has neither a committed file nor a revision. R is denied because its text
    // changed while released; S is released too but may be checked in, as it changed its file and
    // not its text. The deleted footprint still names the file it had. C is missing on purpose:
    // its file was rewritten, but its own text equals the committed one.
    const std::vector<EXPECTED> expected = {
        { "Basic.ostrel_sym#N", ws::CHANGE_TYPE_ADDED, ws::DOCUMENT_KIND_SYMBOL, "Basic.ostrel_sym",
          "", "", ws::PERMISSION_STATE_ALLOWED },
        { "Basic.ostrel_sym#R", ws::CHANGE_TYPE_MODIFIED, ws::DOCUMENT_KIND_SYMBOL,
          "Basic.ostrel_sym", "Basic.ostrel_sym", m_library.first, ws::PERMISSION_STATE_DENIED },
        { "Dir.ostrel_symdir#S", ws::CHANGE_TYPE_MODIFIED, ws::DOCUMENT_KIND_SYMBOL,
          "Dir.ostrel_symdir/b.ostrel_sym", "Dir.ostrel_symdir/a.ostrel_sym", m_library.first,
          ws::PERMISSION_STATE_ALLOWED },
        { "Res.ostrel_fpdir#C_0402", ws::CHANGE_TYPE_DELETED, ws::DOCUMENT_KIND_FOOTPRINT,
          "Res.ostrel_fpdir/C_0402.ostrel_mod", "Res.ostrel_fpdir/C_0402.ostrel_mod",
          m_library.first, ws::PERMISSION_STATE_ALLOWED },
    };

    const std::vector<zvr::LocalChange> changes = AllChanges();
    ASSERT_EQ( changes.size(), expected.size() );

    for( size_t i = 0; i < expected.size(); ++i )
    {
        const EXPECTED&         e = expected[i];
        const zvr::LocalChange& c = changes[i];
        SCOPED_TRACE( e.id );
        EXPECT_EQ( c.member().item_id(), e.id );
        EXPECT_EQ( c.member().source(), e.file );
        EXPECT_EQ( c.library_path() + "#" + c.member_name(), e.id );
        EXPECT_EQ( c.change(), e.change );
        EXPECT_EQ( c.kind(), e.kind );
        EXPECT_EQ( c.file_path(), e.file );
        EXPECT_EQ( c.committed_file_path(), e.committedFile );
        EXPECT_EQ( c.base_revision_id(), e.revision );
        EXPECT_EQ( c.checkin().action(), "checkin" );
        EXPECT_EQ( c.checkin().state(), e.checkin );
        // The reason is filled for a denied check-in and empty for an allowed one.
        EXPECT_EQ( c.checkin().reason(), e.checkin == ws::PERMISSION_STATE_DENIED ? RELEASED : "" );
        EXPECT_FALSE( c.provisional() );
    }

    // Symbols carry the format of their committed file; footprints none.
    EXPECT_EQ( changes[1].format_version(), "20240101" );
    EXPECT_EQ( changes[3].format_version(), "" );
}


TEST_F( LIBRARY_LOCAL_CHANGES, APageTokenHoldsWhileTheChangesStayAndGoesStaleWhenTheyChange )
{
    // C and R change in one file and a footprint is added, which makes three changes by member.
    // Pages of two therefore leave one change for the second page.
    WriteFile( CopyPath() / "Basic.ostrel_sym",
               symbols( "  (symbol C (pin 3))\n  (symbol R (pin 3))\n" ) );
    // The file's name and the name in its text differ. The member id expected below is "N_0805",
    // so a footprint is named by its file.
    WriteFile( CopyPath() / "Res.ostrel_fpdir" / "N_0805.ostrel_mod", "(footprint N)\n" );

    const zvr::ZvrResponse first = ListChanges( CopyPath().string(), "", 2 );
    ASSERT_ZVR_OK( first );
    const std::string token = ZvrReplyOf<zvr::ListLocalChangesReply>( first )->next_page_token();
    ASSERT_FALSE( token.empty() );

    // The same changes again: the token leads on to the last change.
    const zvr::ZvrResponse next = ListChanges( CopyPath().string(), token, 2 );
    ASSERT_ZVR_OK( next );
    const auto last = ZvrReplyOf<zvr::ListLocalChangesReply>( next );
    ASSERT_EQ( last->changes_size(), 1 );
    EXPECT_EQ( last->changes( 0 ).member().item_id(), "Res.ostrel_fpdir#N_0805" );
    EXPECT_EQ( last->next_page_token(), "" );

    // An edit of a changed member's text, a member that moves to another
    // file, and a new HEAD each make the token stale.
    const std::vector<std::pair<std::string, std::function<void()>>> edits = {
        { "text",
          [&] {
              WriteFile( CopyPath() / "Res.ostrel_fpdir" / "N_0805.ostrel_mod",
                         "(footprint N (pad 1))\n" );
          } },
        { "file",
          [&] {
              WriteFile( CopyPath() / "Dir.ostrel_symdir" / "a.ostrel_sym", symbols( "" ) );
              WriteFile( CopyPath() / "Dir.ostrel_symdir" / "b.ostrel_sym",
                         symbols( "  (symbol S (body s))\n  (symbol T)\n" ) );
          } },
        { "head", [&] { CommitInCopy( CopyPath() ); } },
    };

    std::string current = token;

    for( const auto& [what, edit] : edits )
    {
        SCOPED_TRACE( what );
        // Takes a new token before each edit. The one from the round before is stale already, and
        // reusing it would make the later edits pass without testing them. More than two changes
        // exist in every round, so there is a next page to ask for.
        const zvr::ZvrResponse before = ListChanges( CopyPath().string(), "", 2 );
        ASSERT_ZVR_OK( before );
        current = ZvrReplyOf<zvr::ListLocalChangesReply>( before )->next_page_token();
        edit();
        const zvr::ZvrResponse stale = ListChanges( CopyPath().string(), current, 2 );
        EXPECT_ZVR_CODE( stale, CONFLICT );
        EXPECT_EQ( stale.error().message(), "The listing changed between pages" );
    }
}


TEST_F( LIBRARY_LOCAL_CHANGES, ACopyThatCannotBeScannedIsAnError )
{
    WriteFile( CopyPath() / "Basic.ostrel_sym", "(lib (symbol R\n" );
    const zvr::ZvrResponse unsplittable = ListChanges( CopyPath().string() );
    EXPECT_ZVR_CODE( unsplittable, INTERNAL_ERROR );
    EXPECT_EQ( unsplittable.error().message(),
               "Basic.ostrel_sym is not a symbol library this backend can split into symbols" );

    // The first problem is repaired before the second is made, so the next answer can come from
    // the link alone.
    WriteFile( CopyPath() / "Basic.ostrel_sym", BASIC_TIP );
    fs::remove_all( CopyPath() / "Res.ostrel_fpdir" );
    // The folder was removed first because the link takes its name. The target is not created
    // here, and the message expected is about the link itself, not about what it leads to.
    fs::create_directory_symlink( m_dir / "elsewhere", CopyPath() / "Res.ostrel_fpdir" );
    const zvr::ZvrResponse linked = ListChanges( CopyPath().string() );
    EXPECT_ZVR_CODE( linked, CONFLICT );
    EXPECT_EQ( linked.error().message(),
               "Res.ostrel_fpdir is a link in the copy, and links are not followed" );
}

} // namespace
} // namespace zvr_git_test

namespace zvr_git_test
{
namespace
{

// The real program in a session of its own, bound by each test.
class LIBRARY_SESSIONS : public WORKSPACE_PROGRAM
{
protected:
    // Starts the program without a hello, because the tests bind different kinds of session: one
    // to a design, one to a library copy.
    void SetUp() override { Start(); }
};


TEST_F( LIBRARY_SESSIONS, ADesignSessionHasNoLibrariesToListOrCopy )
{
    MakeRepo( m_dir / "design" );
    // The hello names no library source, which makes this a session on a design.
    ASSERT_ZVR_OK( Call( MakeHello( ( m_dir / "design" ).string() ) ) );

    zvr::ListMembersRequest members;
    members.set_library_id( "Basic.ostrel_sym" );
    zvr::MaterializeSharedLibrariesRequest materialize;
    // The requests carry usable arguments, so the refusal comes from the kind of session and not
    // from a missing field.
    materialize.set_local_root( ( m_dir / "copy" ).string() );

    // Pointers to the common message type let one loop send three kinds of request. The default
    // instance lives as long as the program and the other two messages outlive the loop, so none
    // of them dangles.
    const std::vector<const google::protobuf::Message*> requests = {
        &zvr::ListSharedLibrariesRequest::default_instance(), &members, &materialize
    };

    for( const google::protobuf::Message* request : requests )
    {
        SCOPED_TRACE( request->GetTypeName() );
        const zvr::ZvrResponse reply = Call( *request );
        EXPECT_ZVR_CODE( reply, NOT_SUPPORTED );
        EXPECT_EQ( reply.error().message(), "This session is not a library source" );
    }

    // The refusal comes before any work on disk: the folder named in the materialise request was
    // not created.
    EXPECT_FALSE( fs::exists( m_dir / "copy" ) );
}


TEST_F( LIBRARY_SESSIONS, ACopyWithoutACommitListsEveryMemberAsAdded )
{
    // The reserved "invalid" domain never resolves, so the test also shows that local changes are
    // listed without reaching the library's server.
    const std::string source = "https://git.example.invalid/team/lib";
    const fs::path    copy = m_dir / "unborn";
    // The last argument leaves the files uncommitted, so HEAD names a branch without a commit and
    // there is nothing to compare the members with.
    MakeRepo( copy,
              { { "Basic.ostrel_sym", BASIC_FIRST },
                { "Res.ostrel_fpdir/R_0603.ostrel_mod", R_0603 } },
              false );
    // This copy was not made by a materialise call, so the test writes the source into its
    // configuration itself. It has to be the same source the hello names.
    Git( copy, { "config", "ostrel.zvrlibrary", source } );
    ASSERT_ZVR_OK( Call( MakeHello( copy.string(), source ) ) );

    const zvr::ZvrResponse reply = ListChanges( copy.string() );
    ASSERT_ZVR_OK( reply );
    const auto               page = ZvrReplyOf<zvr::ListLocalChangesReply>( reply );
    std::vector<std::string> ids;

    for( const zvr::LocalChange& change : page->changes() )
    {
        SCOPED_TRACE( change.member().item_id() );
        ids.push_back( change.member().item_id() );
        EXPECT_EQ( change.change(), ws::CHANGE_TYPE_ADDED );
        EXPECT_EQ( change.base_revision_id(), "" );
        EXPECT_EQ( change.committed_file_path(), "" );
        // Empty even for the two symbols, whose file does state a version: the format is taken
        // from the committed file, and there is none.
        EXPECT_EQ( change.format_version(), "" );
        EXPECT_EQ( change.checkin().state(), ws::PERMISSION_STATE_ALLOWED );
    }

    // Every member of both libraries is there, in order of id, which also shows that the loop
    // above did not run over an empty reply.
    EXPECT_EQ( ids, ( std::vector<std::string>{ "Basic.ostrel_sym#C", "Basic.ostrel_sym#R",
                                                "Res.ostrel_fpdir#R_0603" } ) );
}

} // namespace
} // namespace zvr_git_test
