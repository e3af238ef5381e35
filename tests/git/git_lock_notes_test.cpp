// The notes that let a later run remove the git lock files a killed run of
// this program left, and only those: a lock of a running program, or one
// that was there before the note, stays.

#include <algorithm>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/git/vegit_git_lock_notes.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::WriteFile;

namespace
{

std::vector<std::string> NamesOf( const std::vector<fs::path>& aPaths )
{
    std::vector<std::string> names;

    for( const fs::path& path : aPaths )
        names.push_back( path.filename().string() );

    std::sort( names.begin(), names.end() );
    return names;
}

} // namespace


class GIT_LOCK_NOTES_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        GIT_REPO_TEST::SetUp();
        CommitFile( "noted.txt", "noted\n" );
    }

    fs::path GitFolder() const { return fs::canonical( m_path / ".git" ); }

    fs::path Notes() const { return GitFolder() / VEGIT::GIT_LOCK_NOTES_FOLDER; }

    // A process that writes its note, makes the lock files and dies without
    // removing either, as a killed run does.
    void DieHolding( const std::vector<fs::path>& aLocks )
    {
        const pid_t child = ::fork();
        ASSERT_NE( -1, child );

        if( child == 0 )
        {
            [[maybe_unused]] auto* note = new VEGIT::GIT_LOCK_NOTE( m_repo );

            for( const fs::path& lock : aLocks )
                ::close( ::open( lock.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644 ) );

            ::_exit( 0 );
        }

        int status = 0;
        ASSERT_EQ( child, ::waitpid( child, &status, 0 ) );
        ASSERT_TRUE( WIFEXITED( status ) );
        m_dead = child;
    }

    pid_t m_dead = 0;
};


TEST_F( GIT_LOCK_NOTES_TEST, ANoteNamesTheIndexHeadPackedRefsAndTheCurrentBranch )
{
    EXPECT_EQ( ( std::vector<std::string>{ "HEAD.lock", "index.lock", "main.lock",
                                           "packed-refs.lock" } ),
               NamesOf( VEGIT::GitLockFilesOf( m_repo ) ) );

    {
        VEGIT::GIT_LOCK_NOTE note( m_repo );
        ASSERT_TRUE( note.Written() );
        EXPECT_EQ( Notes(), fs::canonical( note.Path().parent_path() ) );
    }

    EXPECT_TRUE( fs::is_empty( Notes() ) ) << "a note goes with its work";
}


TEST_F( GIT_LOCK_NOTES_TEST, OnlyTheLocksADeadWriterMadeAfterItsNoteAndNobodyHoldsAreRemoved )
{
    // There before the note: somebody else's.
    const fs::path packed = GitFolder() / "packed-refs.lock";
    WriteFile( packed, "" );
    const struct timespec hourAgo[2] = { { ::time( nullptr ) - 3600, 0 },
                                         { ::time( nullptr ) - 3600, 0 } };
    ASSERT_EQ( 0, ::utimensat( AT_FDCWD, packed.c_str(), hourAgo, 0 ) );

    const fs::path index = GitFolder() / "index.lock";
    const fs::path branch = GitFolder() / "refs" / "heads" / "main.lock";
    ASSERT_NO_FATAL_FAILURE( DieHolding( { index, branch } ) );

    // A note the dead writer was still writing.
    const fs::path halfWritten = Notes() / ( std::to_string( m_dead ) + ".2.0123456789abcdef.tmp" );
    WriteFile( halfWritten, "boot" );

    // Made after the note, but a running program holds it open.
    const fs::path headLock = GitFolder() / "HEAD.lock";
    const int      held = ::open( headLock.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644 );
    ASSERT_LE( 0, held );

    // A note of this running process names the index too.
    {
        VEGIT::GIT_LOCK_NOTE mine( m_repo );
        ASSERT_TRUE( mine.Written() );
        EXPECT_EQ( ( std::vector<std::string>{ "index.lock", "main.lock" } ),
                   NamesOf( VEGIT::ClearStaleGitLocks( m_repo ) ) );
    }

    EXPECT_FALSE( fs::exists( index ) );
    EXPECT_FALSE( fs::exists( branch ) );
    EXPECT_TRUE( fs::exists( packed ) );
    EXPECT_TRUE( fs::exists( headLock ) );
    EXPECT_FALSE( fs::exists( halfWritten ) );
    EXPECT_TRUE( fs::is_empty( Notes() ) );

    ::close( held );
    fs::remove( headLock );
    fs::remove( packed );

    // Nothing left to clear: a second pass changes nothing.
    EXPECT_TRUE( VEGIT::ClearStaleGitLocks( m_repo ).empty() );
    ostrel_test::Git( m_path, { "update-ref", "refs/heads/main", "HEAD" } );
    ExpectFsckClean();
}


TEST_F( GIT_LOCK_NOTES_TEST, TheLocksOfARunningWriterStay )
{
    VEGIT::GIT_LOCK_NOTE note( m_repo );
    ASSERT_TRUE( note.Written() );
    WriteFile( GitFolder() / "index.lock", "" );

    EXPECT_TRUE( VEGIT::ClearStaleGitLocks( m_repo ).empty() );
    EXPECT_TRUE( fs::exists( GitFolder() / "index.lock" ) );
    EXPECT_TRUE( fs::exists( note.Path() ) );
    fs::remove( GitFolder() / "index.lock" );
}
