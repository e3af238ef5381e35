/*
 * Builds a small Git history of library files for tests: a working repository makes five commits
 * and pushes them to a bare origin. The commit hashes returned in LIBRARY_HISTORY are what the
 * later helpers tag, so MakeLibraryHistory has to run first. Releases and state changes of a
 * member are annotated tags whose message carries a JSON record; the tagging helpers create them
 * locally and PushTag sends them to origin. Tagging one release number differently at origin and
 * in a copy gives a test two diverging sets of releases.
 */
#include "tests/zvr_git/library_history_fixture.h"

#include <nlohmann/json.hpp>

#include "plugins/zvr/git/requests/zvr_git_backend.h"
#include "plugins/zvr/git/remote/zvr_git_remote.h"
#include "plugins/zvr/git/libraries/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/records/zvr_records.h"
#include "plugins/zvr/server/zvr_backend_server.h"
#include "tests/support/git_servers.h"
#include "tests/support/test_support.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{

using namespace ostrel_test;

namespace
{

const std::string ONE = HISTORY_FOLDER + "/one.ostrel_sym";
const std::string TWO = HISTORY_FOLDER + "/two.ostrel_sym";
const std::string FOOTPRINT = HISTORY_FOOTPRINTS + "/F.ostrel_mod";
const std::string FOOTPRINT_G = HISTORY_FOOTPRINTS + "/G.ostrel_mod";


// Writes the given files over the work tree, stages everything and returns the hash of the new
// HEAD. Files left out of aFiles keep their content from the previous commit, and none can be
// deleted this way. aMessage holds raw arguments for git commit, so it can carry --author as well
// as -m. At least one file must change, or Git finds nothing to commit.
std::string Commit( const fs::path& aWork, const std::map<std::string, std::string>& aFiles,
                    const std::vector<std::string>& aMessage )
{
    for( const auto& [path, text] : aFiles )
        WriteFile( aWork / path, text );

    Git( aWork, { "add", "-A" } );
    std::vector<std::string> args = { "commit", "-q" };
    args.insert( args.end(), aMessage.begin(), aMessage.end() );
    Git( aWork, args );
    return GitOut( aWork, { "rev-parse", "HEAD" } );
}


std::string Tag( const fs::path& aRepo, const std::string& aName, const std::string& aCommit,
                 const std::string& aMessage )
{
    // The message file sits inside .git so that a later "add -A" can't stage it. This needs a
    // repository with a work tree, not a bare one.
    const fs::path message = aRepo / ".git" / "tag-message";
    WriteFile( message, aMessage );
    Git( aRepo, { "tag", "-a", aName, "-F", message.string(), aCommit } );
    fs::remove( message );
    return "refs/tags/" + aName;
}


std::string MemberName( const std::string& aMemberId )
{
    // "x#A" gives "A". Without a '#', rfind returns npos, adding 1 wraps to 0, and the whole id
    // comes back.
    return aMemberId.substr( aMemberId.rfind( '#' ) + 1 );
}

} // namespace


LIBRARY_HISTORY MakeLibraryHistory( const fs::path& aBare, const fs::path& aScratch )
{
    LIBRARY_HISTORY history;
    history.bare = aBare;
    history.work = aScratch / "library-work";
    Git( aScratch, { "init", "-q", "--bare", "-b", "main", aBare.string() } );
    Git( aScratch, { "init", "-q", "-b", "main", history.work.string() } );
    Git( history.work, { "remote", "add", "origin", aBare.string() } );

    const fs::path& work = history.work;
    history.added =
            Commit( work,
                    { { HISTORY_SYMBOLS,
                        "(lib\n  (version 1)\n  (symbol A (pin 1))\n  (symbol B (pin 2))\n)\n" },
                      { ONE, "(lib\n  (symbol M (pin 3))\n)\n" },
                      { TWO, "(lib\n  (symbol N (pin 4))\n)\n" },
                      { FOOTPRINT, "(footprint F (pad 1))\n" },
                      { "docs/readme.txt", "libraries\n" } },
                    { "-m", "Add the libraries" } );
    // Only A differs here, its pin going from 1 to 10; B and the other files stay as they were.
    history.changedA =
            Commit( work,
                    { { HISTORY_SYMBOLS,
                        "(lib\n  (version 1)\n  (symbol A (pin 10))\n  (symbol B (pin 2))\n)\n" } },
                    { "-m", "Change A" } );
    // A, B, M and N gain a second space but keep their pin values, so their text changes while
    // their content doesn't. C and G are new in this commit. The trailer needs the blank line
    // before it to stand apart from the subject.
    history.upgraded =
            Commit( work,
                    { { HISTORY_SYMBOLS,
                        "(lib\n  (version 2)\n  (symbol A  (pin 10))\n  (symbol B  (pin 2))\n"
                        "  (symbol C (pin 5))\n)\n" },
                      { ONE, "(lib\n  (version 2)\n  (symbol M  (pin 3))\n)\n" },
                      { TWO, "(lib\n  (version 2)\n  (symbol N  (pin 4))\n)\n" },
                      { FOOTPRINT, TIP_TEXT_F },
                      { FOOTPRINT_G, "(footprint G  (pad 2))\n" } },
                    { "-m", "Upgrade the format\n\nOstrel-Format-Upgrade: yes\n" } );
    // B returns to single spacing with pin 2 unchanged, and the trailer names it as reformatted.
    // --author changes the author alone; the committer stays the configured user.
    history.reformatted =
            Commit( work,
                    { { HISTORY_SYMBOLS, HISTORY_HEAD + TIP_TEXT_A
                                                 + "\n  (symbol B (pin 2))\n"
                                                   "  (symbol C (pin 5))\n)\n" } },
                    { "--author", TEAMMATE + " <tina@example.org>", "-m",
                      "Change A, tidy B\n\nOstrel-Reformatted: " + MEMBER_B + "\n" } );
    // M leaves one file and appears with identical text in the other within a single commit. The
    // first file remains, holding just its version.
    history.moved = Commit( work,
                            { { ONE, "(lib\n  (version 2)\n)\n" },
                              { TWO, "(lib\n  (version 2)\n  (symbol N  (pin 4))\n"
                                     "  (symbol M  (pin 3))\n)\n" } },
                            { "-m", "Move M" } );
    Git( work, { "push", "-q", "origin", "main" } );
    return history;
}


// Creates the tag locally and returns its full ref for PushTag. The digest is a made-up value, not
// a hash of the content: number 2 with title " theirs" gives "sha256:2 theirs". A different title
// therefore makes two releases of the same number differ in digest, comment and subject.
std::string TagMemberRelease( const fs::path& aRepo, const std::string& aMemberId, int aNumber,
                              const std::string& aCommit, const std::string& aTitle )
{
    const nlohmann::json record = {
        { "item_id", aMemberId },
        { "member", MemberName( aMemberId ) },
        { "revision", aNumber },
        { "revision_id", aCommit },
        { "content_digest", "sha256:" + std::to_string( aNumber ) + aTitle },
        { "comment", "release " + std::to_string( aNumber ) + aTitle },
    };

    return Tag( aRepo,
                "ostrel/rel/" + ZvrEncodeItemId( aMemberId ) + "/" + std::to_string( aNumber ),
                aCommit,
                ZvrRecordMessage( "Release " + std::to_string( aNumber ) + " of "
                                          + MemberName( aMemberId ) + aTitle,
                                  "", record ) );
}


// The sequence ends the tag name, so successive moves of one release get separate tags. A nonzero
// aRecordRelease makes the record disagree with the name: release 3, sequence 1 and aRecordRelease
// 5 give a tag ending in /3/1 whose record says revision 5. Zero keeps both the same.
std::string TagStateMove( const fs::path& aRepo, const std::string& aMemberId, int aRelease,
                          int aSequence, const std::string& aCommit, const std::string& aState,
                          int aRecordRelease )
{
    const nlohmann::json record = {
        { "item_id", aMemberId },
        { "member", MemberName( aMemberId ) },
        { "revision", aRecordRelease != 0 ? aRecordRelease : aRelease },
        { "sequence", aSequence },
        { "state", aState },
        { "revision_id", aCommit },
        { "by", "Test User" },
        { "date", 1 },
        { "comment", "" },
        { "operation", "" },
    };

    return Tag( aRepo,
                "ostrel/state/" + ZvrEncodeItemId( aMemberId ) + "/" + std::to_string( aRelease )
                        + "/" + std::to_string( aSequence ),
                aCommit,
                ZvrRecordMessage( "Rev " + std::to_string( aRelease ) + " of "
                                          + MemberName( aMemberId ) + " is " + aState,
                                  "", record ) );
}


void PushTag( const fs::path& aRepo, const std::string& aTag )
{
    // The push isn't forced, so Git rejects it if origin already has a different tag of that name.
    Git( aRepo, { "push", "-q", "origin", aTag + ":" + aTag } );
}


void PublishReleasesOfA( const LIBRARY_HISTORY& aHistory )
{
    const fs::path& work = aHistory.work;
    PushTag( work, TagMemberRelease( work, MEMBER_A, 1, aHistory.added ) );
    PushTag( work, TagMemberRelease( work, MEMBER_A, 2, aHistory.changedA, " theirs" ) );
    PushTag( work, TagMemberRelease( work, MEMBER_A, 3, aHistory.reformatted ) );
    PushTag( work, TagStateMove( work, MEMBER_A, 3, 1, aHistory.reformatted, "obsolete" ) );
}


void MakeOwnReleasesOfA( const fs::path& aCopy, const LIBRARY_HISTORY& aHistory )
{
    // Git refuses to create a tag whose name exists, so the copy's release 2 goes first. The copy
    // must therefore already hold the published tags.
    Git( aCopy, { "tag", "-d", "ostrel/rel/" + ZvrEncodeItemId( MEMBER_A ) + "/2" } );
    // Neither tag is pushed: origin keeps release 2 on changedA while the copy has it on upgraded,
    // plus a release 4 that PublishReleasesOfA never makes.
    TagMemberRelease( aCopy, MEMBER_A, 2, aHistory.upgraded, " ours" );
    TagMemberRelease( aCopy, MEMBER_A, 4, aHistory.moved );
}


void MakeLibraryCopy( const fs::path& aScratch, const fs::path& aCopy, const std::string& aUrl )
{
    ZVR_BACKEND_SERVER       server;
    ZVR_GIT_REMOTE           remote;
    std::mutex               repoMutex;
    // This object is given the addresses of remote and repoMutex, so it is declared after them and
    // destroyed before them.
    ZVR_GIT_SHARED_LIBRARIES libraries( server, &remote, &repoMutex, aScratch / "maker-cache" );
    fs::create_directories( aScratch / "maker-journal" );
    server.SetDescriptor( ZVR_GIT_BACKEND::Descriptor() );
    server.setIdempotencyRoot( aScratch / "maker-journal" );
    ASSERT_ZVR_OK( server.bindSession( MakeHello( aCopy.string(), aUrl ) ) );

    ZVR_GIT_SHARED_LIBRARIES::COPY copy;
    ASSERT_ZVR_OK( libraries.openCopy( aCopy.string(), true, copy, "" ) );
}

} // namespace zvr_git_test
