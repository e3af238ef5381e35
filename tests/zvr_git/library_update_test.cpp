// Updating a library copy through the program: a library repository served
// by git daemon, a teammate who pushes library commits with the git command
// line, and the copy the program updates. Fast-forwards, three-way updates
// that keep the copy's own edits, conflicts answered in a second request,
// pre-update references, refusals before anything is written, the put-back
// of written files after a failure, and files that keep the type and mode
// the library gives them.

#include <ctime>
#include <sstream>

#include <git2.h>

#include "common/git/git_backend.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/libraries/zvr_library_update.h"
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
using veapi::zvr::ConflictResolution;
using veapi::zvr::UpdateSharedLibrariesReply;
using veapi::zvr::UpdateSharedLibrariesRequest;

using FILES = std::map<std::string, std::optional<std::string>>;

const std::string SYM = "lib.ostrel_sym";
const std::string FP = "fp.ostrel_fpdir";
const std::string R_ID = SYM + "#R";
const std::string C_ID = SYM + "#C";
const std::string HEADER = "(lib\n  (version 20240101)\n";


std::string Symbol( const std::string& aName, const std::string& aBody )
{
    return "(symbol \"" + aName + "\" " + aBody + ")";
}


// A symbol library of the header and one indented line per symbol.
std::string SymbolLibrary( const std::vector<std::string>& aSymbols,
                           const std::string&              aHeader = HEADER )
{
    std::string text = aHeader;

    for( const std::string& symbol : aSymbols )
        text += "  " + symbol + "\n";

    return text + ")\n";
}


std::string Footprint( const std::string& aName, const std::string& aPad )
{
    return "(footprint " + aName + " (pad " + aPad + "))\n";
}


std::string FootprintPath( const std::string& aName )
{
    return FP + "/" + aName + ".ostrel_mod";
}


std::string BlobIdOf( const std::string& aText )
{
    return Run( { "git", "hash-object", "--stdin" }, {}, {}, aText ).out.substr( 0, 40 );
}


// The library at its first commit: a symbol library file of R and C, two
// footprints and a file that is no library file.
std::map<std::string, std::string> FirstLibrary()
{
    return { { SYM, SymbolLibrary( { Symbol( "R", "(pin 1)" ), Symbol( "C", "(pin 2)" ) } ) },
             { FootprintPath( "A" ), Footprint( "A", "1" ) },
             { FootprintPath( "B" ), Footprint( "B", "1" ) },
             { "README", "read me\n" } };
}


// A library repository on git daemon, a teammate's clone of it, and the
// program serving a library-source session whose copy is made by the
// first update.
class LIBRARY_UPDATE : public ::testing::Test
{
protected:
    ~LIBRARY_UPDATE() override
    {
        if( m_process )
            m_process->Stop();
    }

    // A library of the files under a name of the test's, and a program
    // bound to a new copy of it, made by an update.
    void Begin( const std::map<std::string, std::string>& aFiles = FirstLibrary(),
                const std::string&                        aSuffix = "" )
    {
        if( m_process )
            m_process->Stop();

        m_name = RepoName() + aSuffix;
        m_bare = GIT_DAEMON::Shared().Root() / m_name;
        MakeBareRepo( m_bare, aFiles );
        Git( m_dir.Path(), { "clone", "-q", m_bare.string(), Teammate().string() } );
        m_process = std::make_unique<WORKSPACE_PROCESS>( m_dir / ( "data" + aSuffix ) );
        m_process->Start();
        ASSERT_ZVR_OK( m_process->Call(
                MakeHello( Copy().string(), GIT_DAEMON::Shared().Url( m_name ) ) ) );

        const veapi::zvr::ZvrResponse made = Update();
        ASSERT_ZVR_OK( made );
        ASSERT_EQ( Head(), LibraryTip() );
    }

    fs::path Copy() const { return m_dir / ( "copy-" + m_name ); }
    fs::path Teammate() const { return m_dir / ( "teammate-" + m_name ); }

    std::string LibraryTip() const { return GitOut( m_bare, { "rev-parse", "main" } ); }
    std::string Head() const { return GitOut( Copy(), { "rev-parse", "HEAD" } ); }

    // The teammate commits the files (none: removed) and pushes; the new tip.
    std::string Push( const FILES& aFiles, const std::string& aMessage = "Change" )
    {
        for( const auto& [path, text] : aFiles )
        {
            if( text )
                WriteFile( Teammate() / path, *text );
            else
                fs::remove( Teammate() / path );
        }

        Git( Teammate(), { "add", "-A" } );
        Git( Teammate(), { "commit", "-q", "-m", aMessage } );
        Git( Teammate(), { "push", "-q", "origin", "main" } );
        return LibraryTip();
    }

    // Edits the copy's working files (none: removed).
    void Edit( const FILES& aFiles )
    {
        for( const auto& [path, text] : aFiles )
        {
            if( text )
                WriteFile( Copy() / path, *text );
            else
                fs::remove( Copy() / path );
        }
    }

    veapi::zvr::ZvrResponse Update( const std::vector<ConflictResolution>& aResolutions = {} )
    {
        UpdateSharedLibrariesRequest request;
        request.set_local_root( Copy().string() );

        for( const ConflictResolution& resolution : aResolutions )
            *request.add_resolutions() = resolution;

        return m_process->Call( request );
    }

    static UpdateSharedLibrariesReply ReplyOf( const veapi::zvr::ZvrResponse& aResponse )
    {
        UpdateSharedLibrariesReply reply;
        EXPECT_TRUE( aResponse.payload().UnpackTo( &reply ) );
        return reply;
    }

    std::string CopyFile( const std::string& aPath ) const { return ReadFile( Copy() / aPath ); }

    std::string BranchReflogMessage() const
    {
        return GitOut( Copy(), { "reflog", "-1", "--format=%gs", "refs/heads/main" } );
    }

    // Every entry of the copy but git's own folder.
    std::map<std::string, std::string> WorkingFiles() const
    {
        std::map<std::string, std::string> files = Snapshot( Copy() );
        const std::string                  git = ( Copy() / ".git" ).string();
        std::erase_if( files,
                       [&]( const auto& aEntry ) { return aEntry.first.starts_with( git ); } );
        return files;
    }

    std::string Status() const { return GitOut( Copy(), { "status", "--porcelain" } ); }

    std::vector<std::string> RefsUnder( const std::string& aPrefix ) const
    {
        std::vector<std::string> names;
        std::istringstream       lines( GitOut(
                      Copy(), { "for-each-ref", "--format=%(refname) %(objectname)", aPrefix } ) );

        for( std::string line; std::getline( lines, line ); )
            names.push_back( line );

        return names;
    }

    static ConflictResolution Answer( const veapi::zvr::UpdateConflict& aConflict )
    {
        ConflictResolution resolution;
        resolution.set_item_id( aConflict.item().item_id() );
        resolution.set_theirs_revision_id( aConflict.theirs_revision_id() );
        resolution.set_ours_token( aConflict.ours_token() );
        return resolution;
    }

    TEMP_DIR                           m_dir;
    std::string                        m_name;
    fs::path                           m_bare;
    std::unique_ptr<WORKSPACE_PROCESS> m_process;
};


TEST_F( LIBRARY_UPDATE, FastForwardListsEveryChangedMemberAndMovesTheCopyToTheTip )
{
    Begin();
    const std::string first = Head();

    // At the tip nothing changes and nothing moves.
    const veapi::zvr::ZvrResponse same = Update();
    ASSERT_ZVR_OK( same );
    UpdateSharedLibrariesReply reply = ReplyOf( same );
    EXPECT_EQ( reply.changes_size(), 0 );
    EXPECT_EQ( reply.members_size(), 4 );
    EXPECT_EQ( reply.snapshot().snapshot_id(), first );
    EXPECT_EQ( GitOut( Copy(), { "reflog", "--format=%gs", "refs/heads/main" } ).find( '\n' ),
               std::string::npos );

    const std::string tip = Push(
            { { SYM, SymbolLibrary( { Symbol( "R", "(pin 9)" ), Symbol( "C", "(pin 2)" ) } ) },
              { FootprintPath( "B" ), std::nullopt },
              { FootprintPath( "D" ), Footprint( "D", "1" ) } } );

    const veapi::zvr::ZvrResponse forward = Update();
    ASSERT_ZVR_OK( forward );
    reply = ReplyOf( forward );

    struct EXPECTED
    {
        std::string    id;
        std::string    file;
        ws::ChangeType change;
        std::string    oldRevision;
        std::string    newRevision;
    };

    const std::vector<EXPECTED> expected = {
        { FP + "#B", FootprintPath( "B" ), ws::CHANGE_TYPE_DELETED, first.substr( 0, 8 ), "" },
        { FP + "#D", FootprintPath( "D" ), ws::CHANGE_TYPE_ADDED, "", tip.substr( 0, 8 ) },
        { R_ID, SYM, ws::CHANGE_TYPE_MODIFIED, first.substr( 0, 8 ), tip.substr( 0, 8 ) },
    };

    ASSERT_EQ( reply.changes_size(), static_cast<int>( expected.size() ) );

    for( size_t i = 0; i < expected.size(); ++i )
    {
        SCOPED_TRACE( expected[i].id );
        const veapi::zvr::MemberChange& change = reply.changes( static_cast<int>( i ) );
        EXPECT_EQ( change.member().item_id(), expected[i].id );
        EXPECT_EQ( change.member().source(), expected[i].file );
        EXPECT_EQ( change.change(), expected[i].change );
        EXPECT_EQ( change.old_revision(), expected[i].oldRevision );
        EXPECT_EQ( change.new_revision(), expected[i].newRevision );
    }

    EXPECT_EQ( reply.members_size(), 4 );
    EXPECT_EQ( reply.snapshot().snapshot_id(), tip );
    EXPECT_EQ( Head(), tip );
    EXPECT_EQ( Status(), "" );
    EXPECT_FALSE( fs::exists( Copy() / FootprintPath( "B" ) ) );
}


TEST_F( LIBRARY_UPDATE, ThreeWayUpdateKeepsTheCopysOwnEditsOnTopOfTheTip )
{
    Begin();
    const std::string ownC = Symbol( "C", "(pin 2) (mine)" );
    Edit( { { SYM, SymbolLibrary( { Symbol( "R", "(pin 1)" ), ownC } ) },
            { "README", "my notes\n" } } );
    const std::string tip = Push(
            { { SYM, SymbolLibrary( { Symbol( "R", "(pin 9)" ), Symbol( "C", "(pin 2)" ) } ) },
              { FootprintPath( "A" ), Footprint( "A", "7" ) },
              { "README", "read me, teammates\n" } } );

    const veapi::zvr::ZvrResponse updated = Update();
    ASSERT_ZVR_OK( updated );
    const UpdateSharedLibrariesReply reply = ReplyOf( updated );

    ASSERT_EQ( reply.changes_size(), 2 );
    EXPECT_EQ( reply.changes( 0 ).member().item_id(), FP + "#A" );
    EXPECT_EQ( reply.changes( 1 ).member().item_id(), R_ID );
    EXPECT_EQ( reply.conflicts_size(), 0 );

    EXPECT_EQ( CopyFile( SYM ), SymbolLibrary( { Symbol( "R", "(pin 9)" ), ownC } ) );
    EXPECT_EQ( CopyFile( FootprintPath( "A" ) ), Footprint( "A", "7" ) );
    EXPECT_EQ( CopyFile( "README" ), "my notes\n" );
    EXPECT_EQ( Head(), tip );
    EXPECT_EQ( BranchReflogMessage(), "update" );
    EXPECT_EQ( GitOut( Copy(), { "diff", "--name-only" } ), "README\n" + SYM );
    EXPECT_EQ( GitOut( Copy(), { "diff", "--cached", "--name-only" } ), "" );
    EXPECT_TRUE( RefsUnder( "refs/ostrel/pre-update/" ).empty() );
}


TEST_F( LIBRARY_UPDATE, ConflictGoesBackWithTokensAndItsAnswerIsAppliedAndKept )
{
    Begin();
    const std::string first = Head();
    const std::string ours = Symbol( "R", "(pin 1) (ours)" );
    const std::string ownFile = SymbolLibrary( { ours, Symbol( "C", "(pin 2)" ) } );
    Edit( { { SYM, ownFile } } );
    const std::string tip = Push( { { SYM, SymbolLibrary( { Symbol( "R", "(pin 1) (theirs)" ),
                                                            Symbol( "C", "(pin 2)" ) } ) } } );

    const veapi::zvr::ZvrResponse asked = Update();
    ASSERT_ZVR_OK( asked );
    UpdateSharedLibrariesReply reply = ReplyOf( asked );

    ASSERT_EQ( reply.conflicts_size(), 1 );
    const veapi::zvr::UpdateConflict conflict = reply.conflicts( 0 );
    EXPECT_EQ( conflict.item().item_id(), R_ID );
    EXPECT_EQ( conflict.item().source(), SYM );
    EXPECT_EQ( conflict.kind(), ws::DOCUMENT_KIND_SYMBOL );
    EXPECT_EQ( conflict.base_revision_id(), first );
    EXPECT_EQ( conflict.theirs_revision_id(), tip );
    EXPECT_EQ( conflict.file_path(), SYM );
    EXPECT_EQ( conflict.member_name(), "R" );
    EXPECT_EQ( conflict.ours_token(), BlobIdOf( ours ) );
    EXPECT_EQ( reply.changes_size(), 0 );
    EXPECT_EQ( reply.members_size(), 0 );
    EXPECT_EQ( reply.snapshot().snapshot_id(), tip );

    // Nothing was written and the branch stayed.
    EXPECT_EQ( CopyFile( SYM ), ownFile );
    EXPECT_EQ( Head(), first );

    const std::string  merged = Symbol( "R", "(pin 1) (ours) (theirs)" );
    ConflictResolution answer = Answer( conflict );
    answer.set_merged( SymbolLibrary( { merged } ) );

    const veapi::zvr::ZvrResponse answered = Update( { answer } );
    ASSERT_ZVR_OK( answered );
    reply = ReplyOf( answered );

    EXPECT_EQ( reply.conflicts_size(), 0 );
    ASSERT_EQ( reply.changes_size(), 1 );
    EXPECT_EQ( reply.changes( 0 ).member().item_id(), R_ID );
    EXPECT_EQ( CopyFile( SYM ), SymbolLibrary( { merged, Symbol( "C", "(pin 2)" ) } ) );
    EXPECT_EQ( Head(), tip );
    EXPECT_EQ( GitOut( Copy(), { "rev-parse", "refs/ostrel/kept/" + ZvrEncodeItemId( R_ID ) } ),
               tip );
}


TEST_F( LIBRARY_UPDATE, ADivergedCopyKeepsItsCommitsUnderAPreUpdateReference )
{
    Begin();
    Edit( { { FootprintPath( "A" ), Footprint( "A", "mine" ) } } );
    Git( Copy(), { "commit", "-q", "-am", "Mine" } );
    const std::string own = Head();
    const std::string tip = Push( { { FootprintPath( "B" ), Footprint( "B", "2" ) } } );

    ASSERT_ZVR_OK( Update() );

    const std::vector<std::string> kept = RefsUnder( "refs/ostrel/pre-update/" );
    ASSERT_EQ( kept.size(), 1u );
    EXPECT_EQ( kept[0].substr( kept[0].size() - 40 ), own );
    EXPECT_EQ( Head(), tip );
    EXPECT_EQ( CopyFile( FootprintPath( "A" ) ), Footprint( "A", "mine" ) );
    EXPECT_EQ( CopyFile( FootprintPath( "B" ) ), Footprint( "B", "2" ) );

    // A second update within the same second takes the next free name: the
    // names of the coming seconds are taken beforehand, so the update finds
    // its own second's name taken whenever it runs.
    Git( Copy(), { "commit", "-q", "-am", "Mine again" } );
    const std::string again = Head();
    Push( { { FootprintPath( "B" ), Footprint( "B", "3" ) } } );

    const std::time_t now = std::time( nullptr );

    for( std::time_t second = now; second < now + 30; ++second )
    {
        std::tm parts{};
        gmtime_r( &second, &parts );
        char stamp[32];
        std::strftime( stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts );
        Git( Copy(), { "update-ref", std::string( "refs/ostrel/pre-update/" ) + stamp, own } );
    }

    ASSERT_ZVR_OK( Update() );

    std::vector<std::string> numbered;

    for( const std::string& line : RefsUnder( "refs/ostrel/pre-update/" ) )
    {
        if( line.find( "-1 " ) != std::string::npos )
            numbered.push_back( line );
    }

    ASSERT_EQ( numbered.size(), 1u );
    EXPECT_EQ( numbered[0].substr( numbered[0].size() - 40 ), again );
}


TEST_F( LIBRARY_UPDATE, StagedChangesAreRefusedAfterTheFetch )
{
    Begin();
    const std::string first = Head();
    Edit( { { "README", "staged\n" } } );
    Git( Copy(), { "add", "README" } );
    const std::string tip = Push( { { FootprintPath( "A" ), Footprint( "A", "2" ) } } );

    const veapi::zvr::ZvrResponse refused = Update();
    ASSERT_ZVR_CODE( refused, CONFLICT );
    EXPECT_EQ( refused.error().message(),
               "The copy has changes staged with git; commit or unstage them before getting "
               "changes" );
    EXPECT_EQ( GitOut( Copy(), { "rev-parse", "refs/remotes/origin/main" } ), tip );
    EXPECT_EQ( Head(), first );
    EXPECT_EQ( CopyFile( FootprintPath( "A" ) ), Footprint( "A", "1" ) );
    EXPECT_EQ( CopyFile( "README" ), "staged\n" );
}


TEST_F( LIBRARY_UPDATE, WorkOfTheCopysOwnOrAnyAnswerTakesTheThreeWayPath )
{
    Begin();

    struct CASE
    {
        std::string                     name;
        FILES                           edit;
        std::vector<ConflictResolution> answers;
        std::string                     reflog; // of the branch move
    };

    ConflictResolution anyAnswer;
    anyAnswer.set_item_id( C_ID );

    const std::vector<CASE> cases = {
        { "an untracked member file",
          { { FootprintPath( "U" ), Footprint( "U", "1" ) } },
          {},
          "update" },
        { "a modified file", { { "README", "edited\n" } }, {}, "update" },
        { "an answer", {}, { anyAnswer }, "update" },
        { "nothing of its own", {}, {}, "checkout" },
    };

    int round = 10;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        const std::string tip =
                Push( { { FootprintPath( "A" ), Footprint( "A", std::to_string( ++round ) ) } } );
        Edit( c.edit );

        ASSERT_ZVR_OK( Update( c.answers ) );
        EXPECT_EQ( Head(), tip );
        EXPECT_EQ( CopyFile( FootprintPath( "A" ) ), Footprint( "A", std::to_string( round ) ) );
        EXPECT_EQ( BranchReflogMessage().substr( 0, c.reflog.size() ), c.reflog );

        // The copy's own work stays as it was.
        for( const auto& [path, text] : c.edit )
            EXPECT_EQ( CopyFile( path ), *text );

        Git( Copy(), { "checkout", "-q", "--", "." } );
        Git( Copy(), { "clean", "-qfd" } );
    }
}


TEST_F( LIBRARY_UPDATE, EditsOnBothSidesAreSortedByTheirCanonicalForm )
{
    std::map<std::string, std::string> library;

    for( const char* name : { "Same", "Layout", "LayoutKept", "Deleted" } )
        library[FootprintPath( name )] = Footprint( name, "1" );

    Begin( library );

    // The copy: an edit the teammate makes too in other words, a layout
    // change of two footprints, and a removal.
    const std::string sameHere = "(footprint Same (pad 2))\n";
    const std::string layoutHere = "(footprint  Layout\n  (pad 1))\n";
    const std::string layoutKept = "(footprint LayoutKept\n\t(pad 1))\n";
    Edit( { { FootprintPath( "Same" ), sameHere },
            { FootprintPath( "Layout" ), layoutHere },
            { FootprintPath( "LayoutKept" ), layoutKept },
            { FootprintPath( "Deleted" ), std::nullopt } } );

    const std::string tip = Push( { { FootprintPath( "Same" ), "(footprint Same\n (pad 2))\n" },
                                    { FootprintPath( "Layout" ), Footprint( "Layout", "9" ) },
                                    { FootprintPath( "Deleted" ), Footprint( "Deleted", "7" ) } } );

    const veapi::zvr::ZvrResponse asked = Update();
    ASSERT_ZVR_OK( asked );
    const UpdateSharedLibrariesReply reply = ReplyOf( asked );
    ASSERT_EQ( reply.conflicts_size(), 1 );
    EXPECT_EQ( reply.conflicts( 0 ).item().item_id(), FP + "#Deleted" );
    EXPECT_EQ( reply.conflicts( 0 ).kind(), ws::DOCUMENT_KIND_FOOTPRINT );
    EXPECT_EQ( reply.conflicts( 0 ).ours_token(), "" );

    // Keeping the copy's side of the one conflict lets the update through.
    ASSERT_ZVR_OK( Update( { Answer( reply.conflicts( 0 ) ) } ) );
    EXPECT_EQ( Head(), tip );

    const std::vector<std::pair<std::string, std::optional<std::string>>> outcomes = {
        { "Same", sameHere },                     // the same edit: the copy's stays
        { "Layout", Footprint( "Layout", "9" ) }, // only layout here: upstream wins
        { "LayoutKept", layoutKept },             // only layout, upstream unchanged: kept
        { "Deleted", std::nullopt },              // answered for the copy
    };

    for( const auto& [name, text] : outcomes )
    {
        SCOPED_TRACE( name );
        const fs::path file = Copy() / FootprintPath( name );

        if( text )
            EXPECT_EQ( ReadFile( file ), *text );
        else
            EXPECT_FALSE( fs::exists( file ) );
    }

    EXPECT_EQ( GitOut( Copy(),
                       { "rev-parse", "refs/ostrel/kept/" + ZvrEncodeItemId( FP + "#Deleted" ) } ),
               tip );
}


TEST_F( LIBRARY_UPDATE, AMemberMovedHereTakesUpstreamsTextInItsNewFile )
{
    // Files of one symbol folder: a symbol keeps its member id in any of them.
    const std::string first = "lib.ostrel_symdir/a.ostrel_sym";
    const std::string second = "lib.ostrel_symdir/b.ostrel_sym";
    Begin( { { first, SymbolLibrary( { Symbol( "R", "(pin 1)" ), Symbol( "C", "(pin 2)" ) } ) } } );
    Edit( { { first, SymbolLibrary( { Symbol( "C", "(pin 2)" ) } ) },
            { second, SymbolLibrary( { Symbol( "R", "(pin 1)" ) } ) } } );
    const std::string tip = Push( { { first, SymbolLibrary( { Symbol( "R", "(pin 1) (theirs)" ),
                                                              Symbol( "C", "(pin 2)" ) } ) } } );

    const veapi::zvr::ZvrResponse updated = Update();
    ASSERT_ZVR_OK( updated );
    EXPECT_EQ( ReplyOf( updated ).conflicts_size(), 0 );
    EXPECT_EQ( CopyFile( first ), SymbolLibrary( { Symbol( "C", "(pin 2)" ) } ) );
    EXPECT_EQ( CopyFile( second ), SymbolLibrary( { Symbol( "R", "(pin 1) (theirs)" ) } ) );
    EXPECT_EQ( Head(), tip );
}


TEST_F( LIBRARY_UPDATE, StaleAnswersAreReportedAgainOrRefused )
{
    Begin();
    const std::string first = Head();
    Edit( { { SYM,
              SymbolLibrary( { Symbol( "R", "(pin 1) (ours)" ), Symbol( "C", "(pin 2)" ) } ) } } );
    Push( { { SYM, SymbolLibrary(
                           { Symbol( "R", "(pin 1) (theirs)" ), Symbol( "C", "(pin 2)" ) } ) } } );

    const veapi::zvr::ZvrResponse asked = Update();
    ASSERT_ZVR_OK( asked );
    const veapi::zvr::UpdateConflict conflict = ReplyOf( asked ).conflicts( 0 );

    // The copy's text moved after the conflict was reported: the answer is
    // stale, and the conflict comes back with the new copy-side token.
    const std::string again = Symbol( "R", "(pin 1) (ours again)" );
    const std::string againFile = SymbolLibrary( { again, Symbol( "C", "(pin 2)" ) } );
    Edit( { { SYM, againFile } } );
    ConflictResolution late = Answer( conflict );
    late.set_merged( SymbolLibrary( { Symbol( "R", "(pin 1) (merged)" ) } ) );

    const veapi::zvr::ZvrResponse reported = Update( { late } );
    ASSERT_ZVR_OK( reported );
    const UpdateSharedLibrariesReply reply = ReplyOf( reported );
    ASSERT_EQ( reply.conflicts_size(), 1 );
    EXPECT_EQ( reply.conflicts( 0 ).ours_token(), BlobIdOf( again ) );
    EXPECT_EQ( CopyFile( SYM ), againFile );
    EXPECT_EQ( Head(), first );

    // An answer for a member the library did not change is no conflict to
    // answer any more.
    ConflictResolution none;
    none.set_item_id( C_ID );
    none.set_merged( SymbolLibrary( { Symbol( "C", "(pin 5)" ) } ) );
    const veapi::zvr::ZvrResponse refused = Update( { none } );
    ASSERT_ZVR_CODE( refused, CONFLICT );
    EXPECT_EQ( refused.error().message(),
               C_ID + " changed while its conflict was resolved; get the latest again" );
    EXPECT_EQ( CopyFile( SYM ), againFile );
}


TEST_F( LIBRARY_UPDATE, AnswersThatCannotStandAreRefusedBeforeAnythingIsWritten )
{
    Begin();
    const std::string first = Head();
    const std::string ownFile =
            SymbolLibrary( { Symbol( "R", "(pin 1) (ours)" ), Symbol( "C", "(pin 2) (ours)" ) } );
    Edit( { { SYM, ownFile } } );
    Push( { { SYM, SymbolLibrary( { Symbol( "R", "(pin 1) (theirs)" ),
                                    Symbol( "C", "(pin 2) (theirs)" ) } ) } } );

    const veapi::zvr::ZvrResponse asked = Update();
    ASSERT_ZVR_OK( asked );
    const UpdateSharedLibrariesReply reply = ReplyOf( asked );
    ASSERT_EQ( reply.conflicts_size(), 2 );
    const veapi::zvr::UpdateConflict& c = reply.conflicts( 0 );
    const veapi::zvr::UpdateConflict& r = reply.conflicts( 1 );
    ASSERT_EQ( r.item().item_id(), R_ID );

    // C answered alone, then R answered with the whole file, which gives C
    // another text than C's own answer did.
    ConflictResolution cAlone = Answer( c );
    cAlone.set_merged( SymbolLibrary( { Symbol( "C", "(pin 2) (alone)" ) } ) );
    ConflictResolution rWhole = Answer( r );
    rWhole.set_whole_file_of( BlobIdOf( ownFile ) );
    rWhole.set_merged( SymbolLibrary(
            { Symbol( "R", "(pin 1) (whole)" ), Symbol( "C", "(pin 2) (whole)" ) } ) );

    ConflictResolution twoSymbols = Answer( r );
    twoSymbols.set_merged(
            SymbolLibrary( { Symbol( "R", "(pin 1)" ), Symbol( "X", "(pin 3)" ) } ) );

    const std::vector<std::pair<std::vector<ConflictResolution>, std::string>> cases = {
        { { cAlone, rWhole }, "the answers in " + SYM + " disagree on " + C_ID },
        { { twoSymbols }, "the merge of " + R_ID + " holds other symbols" },
    };

    for( const auto& [answers, message] : cases )
    {
        SCOPED_TRACE( message );
        const veapi::zvr::ZvrResponse refused = Update( answers );
        ASSERT_ZVR_CODE( refused, INVALID_ARGUMENT );
        EXPECT_EQ( refused.error().message(), message );
        EXPECT_EQ( CopyFile( SYM ), ownFile );
        EXPECT_EQ( Head(), first );
    }
}


TEST_F( LIBRARY_UPDATE, TheTextOutsideTheSymbolsFollowsTheHeaderRules )
{
    const std::vector<std::string> symbols = { Symbol( "R", "(pin 1)" ) };
    const std::string headerMine = "(lib\n  (version 20240101)\n  (property \"mine\")\n";
    const std::string headerTheirs = "(lib\n  (version 20240101)\n  (property \"theirs\")\n";

    struct CASE
    {
        std::string   name;
        std::string   copy; // the copy's file
        std::string   tip;  // the teammate's file
        ws::ErrorCode code;
        std::string   result; // the copy's file afterwards, or the refusal
    };

    const std::vector<CASE> cases = {
        { "header edited here, symbols added upstream", SymbolLibrary( symbols, headerMine ),
          SymbolLibrary( { Symbol( "R", "(pin 1)" ), Symbol( "N", "(pin 4)" ) } ), ws::OK,
          SymbolLibrary( { Symbol( "R", "(pin 1)" ) }, headerMine )
                          .substr( 0,
                                   SymbolLibrary( { Symbol( "R", "(pin 1)" ) }, headerMine ).size()
                                           - 2 )
                  + "\t" + Symbol( "N", "(pin 4)" ) + "\n)\n" },
        { "a newer version stamp here", SymbolLibrary( symbols, "(lib\n  (version 20250101)\n" ),
          SymbolLibrary( symbols, "(lib\n  (version 20240601)\n" ), ws::OK,
          SymbolLibrary( symbols, "(lib\n  (version 20250101)\n" ) },
        { "an older version stamp here", SymbolLibrary( symbols, "(lib\n  (version 20240301)\n" ),
          SymbolLibrary( symbols, "(lib\n  (version 20240601)\n" ), ws::OK,
          SymbolLibrary( symbols, "(lib\n  (version 20240601)\n" ) },
        { "other header edits on both sides", SymbolLibrary( symbols, headerMine ),
          SymbolLibrary( symbols, headerTheirs ), ws::CONFLICT,
          SYM + " changed outside its symbols both here and upstream" },
    };

    int number = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        Begin( { { SYM, SymbolLibrary( symbols ) } }, "-" + std::to_string( ++number ) );
        Edit( { { SYM, c.copy } } );
        Push( { { SYM, c.tip } } );

        const veapi::zvr::ZvrResponse updated = Update();
        ASSERT_ZVR_CODE_IS( updated, c.code );

        if( c.code == ws::OK )
        {
            EXPECT_EQ( CopyFile( SYM ), c.result );
            EXPECT_EQ( Head(), LibraryTip() );
        }
        else
        {
            EXPECT_EQ( updated.error().message(), c.result );
            EXPECT_EQ( CopyFile( SYM ), c.copy );
        }
    }
}


TEST_F( LIBRARY_UPDATE, TheComposedFileKeepsTheLineEndsTheLibraryCommittedItWith )
{
    const std::string headerMine = "(lib\n  (version 20240101)\n  (property \"mine\")\n";
    const std::string ownC = Symbol( "C", "(pin 2) (mine)" );
    const auto        withEnds = []( const std::string& aText, const std::string& aEnd ) {
        std::string text;

        for( const char c : aText )
        {
            if( c == '\n' )
                text += aEnd;
            else
                text.push_back( c );
        }

        return text;
    };

    struct CASE
    {
        std::string name;
        std::string copy;   // the copy's edit, with LF line ends
        std::string result; // the copy's file afterwards, with LF line ends
    };

    // The copy's edit of C is spliced into the tip's file; with the header
    // edited here as well, the tip's R is spliced into the copy's file.
    const std::vector<CASE> cases = {
        { "three-way", SymbolLibrary( { Symbol( "R", "(pin 1)" ), ownC } ),
          SymbolLibrary( { Symbol( "R", "(pin 9)" ), ownC } ) },
        { "copy start", SymbolLibrary( { Symbol( "R", "(pin 1)" ), ownC }, headerMine ),
          SymbolLibrary( { Symbol( "R", "(pin 9)" ), ownC }, headerMine ) },
    };

    int number = 0;

    for( const std::string& end : { std::string( "\r\n" ), std::string( "\n" ) } )
    {
        for( const CASE& c : cases )
        {
            SCOPED_TRACE( c.name + ( end == "\n" ? ", LF" : ", CRLF" ) );
            const std::string first =
                    SymbolLibrary( { Symbol( "R", "(pin 1)" ), Symbol( "C", "(pin 2)" ) } );
            Begin( { { SYM, withEnds( first, end ) } }, "-" + std::to_string( ++number ) );
            ASSERT_EQ( CopyFile( SYM ), withEnds( first, end ) );

            Edit( { { SYM, withEnds( c.copy, end ) } } );
            Push( { { SYM, withEnds( SymbolLibrary( { Symbol( "R", "(pin 9)" ),
                                                      Symbol( "C", "(pin 2)" ) } ),
                                     end ) } } );

            ASSERT_ZVR_OK( Update() );
            EXPECT_EQ( Head(), LibraryTip() );
            EXPECT_EQ( CopyFile( SYM ), withEnds( c.result, end ) );

            // Only the copy's own lines differ from the tip's file.
            const std::string changed = c.name == "three-way" ? "1\t1\t" : "2\t1\t";
            EXPECT_EQ( GitOut( Copy(), { "diff", "--numstat" } ), changed + SYM );
        }
    }
}


TEST_F( LIBRARY_UPDATE, AFailedWritePutsBackEveryFileWrittenBefore )
{
    Begin( { { "a.ostrel_fpdir/F1.ostrel_mod", Footprint( "F1", "1" ) },
             { "README", "read me\n" } } );
    Edit( { { "README", "mine\n" } } );
    Git( Copy(), { "commit", "-q", "-am", "Mine" } );
    const std::string own = Head();

    // The third path to write is a folder in the copy.
    fs::create_directories( Copy() / "c.ostrel_fpdir/F3.ostrel_mod" );
    WriteFile( Copy() / "c.ostrel_fpdir/F3.ostrel_mod/inside", "x" );
    const std::map<std::string, std::string> before = WorkingFiles();
    Push( { { "a.ostrel_fpdir/F1.ostrel_mod", Footprint( "F1", "2" ) },
            { "b.ostrel_fpdir/F2.ostrel_mod", Footprint( "F2", "1" ) },
            { "c.ostrel_fpdir/F3.ostrel_mod", Footprint( "F3", "1" ) } } );

    const veapi::zvr::ZvrResponse failed = Update();
    ASSERT_ZVR_CODE( failed, INTERNAL_ERROR );
    EXPECT_EQ( failed.error().message().rfind( "Cannot write c.ostrel_fpdir/F3.ostrel_mod: ", 0 ),
               0u )
            << failed.error().message();
    EXPECT_EQ( WorkingFiles(), before );
    EXPECT_FALSE( fs::exists( Copy() / "b.ostrel_fpdir" ) );
    EXPECT_EQ( Head(), own );
    EXPECT_TRUE( RefsUnder( "refs/ostrel/pre-update/" ).empty() );
}


TEST_F( LIBRARY_UPDATE, AFailedBranchMovePutsBackTheFilesAndTheIndex )
{
    Begin();
    Edit( { { "README", "mine\n" } } );
    const std::string first = Head();
    const std::string before = CopyFile( FootprintPath( "A" ) );
    Push( { { FootprintPath( "A" ), Footprint( "A", "2" ) } } );

    struct CASE
    {
        std::string name;
        std::string lock;   // a lock file of git's that stops the step
        std::string suffix; // the end of the message
    };

    const std::vector<CASE> cases = {
        { "the branch is locked", ".git/refs/heads/main.lock", "" },
        { "the index is locked too", ".git/index.lock", ", and the index could not be put back" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        WriteFile( Copy() / c.lock, "" );

        const veapi::zvr::ZvrResponse failed = Update();
        fs::remove( Copy() / c.lock );

        ASSERT_ZVR_CODE( failed, INTERNAL_ERROR );
        const std::string& message = failed.error().message();
        EXPECT_EQ( message.rfind( "cannot move the copy forward: ", 0 ), 0u ) << message;
        EXPECT_TRUE( message.ends_with( c.suffix ) ) << message;
        EXPECT_EQ( c.suffix.empty(), message.find( "could not be put back" ) == std::string::npos )
                << message;
        EXPECT_EQ( CopyFile( FootprintPath( "A" ) ), before );
        EXPECT_EQ( Head(), first );
        EXPECT_EQ( GitOut( Copy(), { "diff", "--cached", "--name-only" } ), "" );
    }
}


TEST_F( LIBRARY_UPDATE, LinksAndExecutablesArriveAsTheLibraryHasThem )
{
    Begin();
    Edit( { { "README", "mine\n" } } );

    fs::create_directories( Teammate() / "tools" );
    WriteFile( Teammate() / "tools/run.sh", "#!/bin/sh\necho run\n" );
    fs::permissions( Teammate() / "tools/run.sh",
                     fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                             | fs::perms::others_read | fs::perms::others_exec );
    fs::create_symlink( "../README", Teammate() / "tools/readme-link" );
    Git( Teammate(), { "add", "-A" } );
    Git( Teammate(), { "commit", "-q", "-m", "Tools" } );
    Git( Teammate(), { "push", "-q", "origin", "main" } );

    ASSERT_ZVR_OK( Update() );
    EXPECT_TRUE( fs::is_symlink( Copy() / "tools/readme-link" ) );
    EXPECT_EQ( fs::read_symlink( Copy() / "tools/readme-link" ), "../README" );
    EXPECT_NE( PermissionBits( Copy() / "tools/run.sh" ) & 0100, 0u );
    EXPECT_EQ( Status(), " M README" );

    // A link that moves upstream is moved, never written through; an
    // executable that stops being one loses its bits.
    fs::remove( Teammate() / "tools/readme-link" );
    fs::create_symlink( "run.sh", Teammate() / "tools/readme-link" );
    fs::permissions( Teammate() / "tools/run.sh", fs::perms::owner_read | fs::perms::owner_write
                                                          | fs::perms::group_read
                                                          | fs::perms::others_read );
    Git( Teammate(), { "add", "-A" } );
    Git( Teammate(), { "commit", "-q", "-m", "Tools again" } );
    Git( Teammate(), { "push", "-q", "origin", "main" } );

    ASSERT_ZVR_OK( Update() );
    EXPECT_EQ( fs::read_symlink( Copy() / "tools/readme-link" ), "run.sh" );
    EXPECT_EQ( PermissionBits( Copy() / "tools/run.sh" ) & 0111, 0u );
    EXPECT_EQ( CopyFile( "README" ), "mine\n" );
    EXPECT_EQ( Status(), " M README" );
}


TEST_F( LIBRARY_UPDATE, UpdatesThatCannotBeComposedLeaveTheCopyAsItWas )
{
    const std::string attributes = ".gitattributes";
    const std::string newer = "(lib\n  (version 20250101)\n";

    struct CASE
    {
        std::string   name;
        FILES         copy;     // the copy's edits
        FILES         upstream; // the teammate's commit
        std::string   link;     // a link the teammate adds, to the symbol library file
        ws::ErrorCode code;
        std::string   message;  // of a refusal
        std::string   conflict; // the one conflict of a code 1 reply
    };

    const std::vector<CASE> cases = {
        { "attributes edited on both sides",
          { { attributes, "*.txt -text\n" } },
          { { attributes, "*.txt text\n" } },
          "",
          ws::CONFLICT,
          attributes + " was edited here and differs from upstream's",
          "" },
        { "attributes edited alike on both sides",
          { { attributes, "*.txt text\r\n" } },
          { { attributes, "*.txt text\n" } },
          "",
          ws::OK,
          "",
          "" },
        { "a link to a library file new upstream",
          { { "README", "mine\n" } },
          {},
          "link.ostrel_sym",
          ws::CONFLICT,
          "link.ostrel_sym became a link upstream",
          "" },
        { "a member upstream in an older format than the copy's file",
          { { SYM, SymbolLibrary( { Symbol( "R", "(pin 1) (mine)" ), Symbol( "C", "(pin 2)" ) },
                                  newer ) } },
          { { SYM,
              SymbolLibrary( { Symbol( "R", "(pin 1)" ), Symbol( "C", "(pin 2) (theirs)" ) } ) } },
          "",
          ws::OK,
          "",
          C_ID },
    };

    int number = 0;

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.name );
        std::map<std::string, std::string> library = FirstLibrary();
        library[attributes] = "*.txt text\n";
        Begin( library, "-" + std::to_string( ++number ) );
        Edit( c.copy );
        const std::map<std::string, std::string> before = WorkingFiles();
        const std::string                        first = Head();

        if( !c.link.empty() )
            fs::create_symlink( SYM, Teammate() / c.link );

        FILES upstream = c.upstream;
        upstream[FootprintPath( "A" )] = Footprint( "A", "upstream" );
        Push( upstream );

        const veapi::zvr::ZvrResponse updated = Update();
        ASSERT_ZVR_CODE_IS( updated, c.code );

        if( c.code != ws::OK )
        {
            EXPECT_EQ( updated.error().message(), c.message );
        }
        else if( !c.conflict.empty() )
        {
            const UpdateSharedLibrariesReply reply = ReplyOf( updated );
            ASSERT_EQ( reply.conflicts_size(), 1 );
            EXPECT_EQ( reply.conflicts( 0 ).item().item_id(), c.conflict );
            EXPECT_EQ( reply.members_size(), 0 );
        }
        else
        {
            EXPECT_EQ( Head(), LibraryTip() );
            EXPECT_EQ( CopyFile( FootprintPath( "A" ) ), Footprint( "A", "upstream" ) );
            continue;
        }

        EXPECT_EQ( WorkingFiles(), before );
        EXPECT_EQ( Head(), first );
    }
}


// The put-back leaves alone a file another program changed after the update
// wrote it, and names it.
TEST( LIBRARY_UPDATE_PUT_BACK, AFileChangedMeanwhileIsLeftAndNamed )
{
    TEMP_DIR dir;
    MakeRepo( dir.Path(), { { "one.txt", "one\n" }, { "two.txt", "two\n" } } );

    ZVR_GIT_SHARED_LIBRARIES::COPY copy;
    copy.root = dir.Path();
    copy.repository.reset( GetGitBackend()->OpenRepositoryAt( dir.Path().string() ) );
    ASSERT_TRUE( copy.repository );

    PUT_BACK putBack{ copy, {}, {}, {}, {}, GitOut( dir.Path(), { "rev-parse", "HEAD" } ), "" };

    for( const char* name : { "one.txt", "two.txt" } )
    {
        putBack.before[name] = WORKING_FILE{ ReadFile( dir / name ), false, false };
        putBack.after[name] = WORKING_FILE{ "new\n", false, false };
        ASSERT_EQ( writeFileWithFolders( dir / name, *putBack.after[name] ), "" );
        putBack.written.push_back( name );
    }

    putBack.before["three.txt"] = std::nullopt;
    putBack.after["three.txt"] = WORKING_FILE{ "three\n", false, false };
    ASSERT_EQ( writeFileWithFolders( dir / "sub/three.txt", *putBack.after["three.txt"] ), "" );
    fs::rename( dir / "sub/three.txt", dir / "three.txt" );
    fs::remove( dir / "sub" );
    putBack.written.push_back( "three.txt" );

    WriteFile( dir / "two.txt", "another program\n" );

    const ws::WorkspaceError failure =
            putBack.Undo( ZvrError( ws::INTERNAL_ERROR, "Cannot write four.txt: broken" ), false );
    EXPECT_ZVR_CODE( failure, INTERNAL_ERROR );
    EXPECT_EQ( failure.message(),
               "Cannot write four.txt: broken, and two.txt could not be put back" );
    EXPECT_EQ( ReadFile( dir / "one.txt" ), "one\n" );
    EXPECT_EQ( ReadFile( dir / "two.txt" ), "another program\n" );
    EXPECT_FALSE( fs::exists( dir / "three.txt" ) );
}

} // namespace
} // namespace zvr_git_test
