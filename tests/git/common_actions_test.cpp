// The project actions the repository state hands to the process-wide back
// end, starting an unborn branch, and the notification of refresh
// listeners.

#include "common/git/libgit_backend.h"
#include "common/git/ostrel_git_common.h"
#include "tests/git/git_test_fixture.h"

using namespace vegit_test;
using ostrel_test::Git;
using ostrel_test::GitOut;
using ostrel_test::ReadFile;
using ostrel_test::WriteFile;

namespace
{

// The real back end, counting the branches it is asked to make.
class COUNTING_BACKEND : public LIBGIT_BACKEND
{
public:
    // The count goes up before the real call, so a creation that then fails, such as one for a
    // name already taken, is counted too. A name that is refused before the back end is asked
    // leaves the count alone.
    int CreateBranch( git_repository* aRepo, const wxString& aName,
                      const wxString& aStartPoint ) override
    {
        ++m_created;
        return LIBGIT_BACKEND::CreateBranch( aRepo, aName, aStartPoint );
    }

    int m_created = 0;
};

} // namespace


// Puts the counting back end in the process-wide slot for the length of one test. The slot holds a
// pointer to a member of this fixture, so it must be emptied before the fixture is destroyed.
class COMMON_ACTIONS_TEST : public GIT_REPO_TEST
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the steps after it work on m_path.
        GIT_REPO_TEST::SetUp();
        // Stashing writes commits, and git needs an identity for those.
        ConfigureAuthor( m_path );
        SetGitBackend( &m_counting );
    }

    void TearDown() override
    {
        SetGitBackend( nullptr );
        GIT_REPO_TEST::TearDown();
    }

    COUNTING_BACKEND m_counting;
};


// Name checking happens before the back end is asked: both bad names return false and the count is
// still 0.
TEST_F( COMMON_ACTIONS_TEST, CreateBranchAsksTheBackEndOnlyForAnAcceptableName )
{
    VEGIT_COMMON common( m_repo, W( m_path ) );

    EXPECT_FALSE( common.CreateBranch( wxS( "with space" ), wxString() ) );
    EXPECT_FALSE( common.CreateBranch( wxS( "-dash" ), wxString() ) );
    EXPECT_EQ( 0, m_counting.m_created );

    EXPECT_TRUE( common.CreateBranch( wxS( "feature/x" ), wxString() ) );
    // The repeated name is acceptable in form, so it reaches the back end and fails there. That is
    // why the count is 2 although one branch was made.
    EXPECT_FALSE( common.CreateBranch( wxS( "feature/x" ), wxString() ) );
    EXPECT_EQ( 2, m_counting.m_created );
    // Given an empty start point, the new branch sits on HEAD's commit. This compares commits, so
    // it does not say which branch is checked out.
    EXPECT_EQ( GitRef( "HEAD" ), GitRef( "refs/heads/feature/x" ) );

    // Without a repository even an acceptable name is refused before the back end, so the count
    // stays at 2.
    VEGIT_COMMON none( nullptr, wxString() );
    EXPECT_FALSE( none.CreateBranch( wxS( "fine" ), wxString() ) );
    EXPECT_EQ( 2, m_counting.m_created );
}


// The members reach the installed back end with the state's repository.
TEST_F( COMMON_ACTIONS_TEST, ActionsReachTheBackEndWithTheRepository )
{
    VEGIT_COMMON      common( m_repo, W( m_path ) );
    // Kept as the version to restore later: a.txt holds "a" in this commit and "second" in the
    // next one.
    const std::string first = GitRef( "HEAD" );
    CommitFile( "a.txt", "second\n" );

    EXPECT_TRUE( common.CreateTag( wxS( "v1" ), wxString() ) );
    EXPECT_TRUE( common.IsPathInHead( wxS( "a.txt" ) ) );

    // The edit gives the stash something to save. Saving and popping must bring back "mine", not
    // the committed "second".
    WriteFile( m_path / "a.txt", "mine\n" );
    EXPECT_TRUE( common.StashSave( wxS( "kept" ) ) );
    EXPECT_TRUE( common.StashPop( 0 ) );
    EXPECT_EQ( "mine\n", ReadFile( m_path / "a.txt" ) );

    wxString error;
    // Discarding returns the file to the text of the latest commit, so the restore below starts
    // without this edit.
    EXPECT_TRUE( common.DiscardChanges( { wxS( "a.txt" ) }, error ) ) << U8( error );
    EXPECT_EQ( "second\n", ReadFile( m_path / "a.txt" ) );

    VEGIT_ERROR_MESSAGE restored;
    EXPECT_EQ( RestoreResult::Restored,
               common.RestoreVersion( wxString::FromUTF8( first ), restored ) )
            << U8( restored.detail );
    EXPECT_EQ( "a\n", ReadFile( m_path / "a.txt" ) );

    // Checking out a tag leaves HEAD on the commit itself, not on the tag, so the tag can be
    // deleted while its commit is checked out.
    EXPECT_TRUE( common.CheckoutTag( wxS( "v1" ) ) );
    EXPECT_TRUE( common.IsHeadDetached() );
    EXPECT_TRUE( common.DeleteTag( wxS( "v1" ) ) );
    // No merge or rebase was started here, and abandoning still reports success.
    EXPECT_TRUE( common.AbandonOperation( error ) );
    EXPECT_TRUE( common.SetUserConfig( wxS( "Someone" ), wxS( "someone@example.invalid" ) ) );
    // Reading with --local shows that the name went into this repository's own configuration; a
    // name set for the whole user account would not satisfy it.
    EXPECT_EQ( "Someone", GitOut( m_path, { "config", "--local", "user.name" } ) );
}


TEST_F( COMMON_ACTIONS_TEST, StartUnbornBranchRenamesOnlyABranchWithoutCommits )
{
    VEGIT_COMMON common( m_repo, W( m_path ) );
    // main already has a commit, so the call is refused and HEAD must still point at main.
    EXPECT_FALSE( common.StartUnbornBranch( wxS( "trunk" ) ) );
    EXPECT_EQ( "refs/heads/main", GitOut( m_path, { "symbolic-ref", "HEAD" } ) );

    const fs::path fresh = m_dir / "fresh";
    // No files and a last argument of false give a repository without a commit, so its HEAD names
    // a branch that does not exist yet.
    ostrel_test::MakeRepo( fresh, {}, false );
    git_repository* repo = OpenRepo( fresh );
    VEGIT_COMMON    unborn( repo, W( fresh ) );

    EXPECT_FALSE( unborn.StartUnbornBranch( wxS( "bad name" ) ) );
    // An unborn branch has no ref of its own, so starting another one changes just the name HEAD
    // points at.
    ASSERT_TRUE( unborn.StartUnbornBranch( wxS( "trunk" ) ) );
    EXPECT_EQ( "refs/heads/trunk", GitOut( fresh, { "symbolic-ref", "HEAD" } ) );
    // Until the first commit the state reports no current branch, although HEAD names trunk, and
    // git lists no branch either.
    EXPECT_EQ( "", U8( unborn.GetCurrentBranchName() ) );
    EXPECT_EQ( "", GitOut( fresh, { "branch", "--list" } ) );
    git_repository_free( repo );
}


// Listeners need no repository, so the state is built over a null one. The listeners append to
// m_calls, which thereby records who was called and in what order.
class REFRESH_LISTENERS_TEST : public ::testing::Test
{
protected:
    VEGIT_COMMON             m_common{ nullptr, wxString() };
    std::vector<std::string> m_calls;
    // The three integers serve as distinct addresses to register under; their values are not read.
    int                      m_first = 0;
    int                      m_second = 0;
    int                      m_third = 0;
};


TEST_F( REFRESH_LISTENERS_TEST, ListenersAreCalledInOrderAndOncePerRegistration )
{
    m_common.AddRefreshListener( &m_first, [&] { m_calls.push_back( "first" ); } );
    m_common.AddRefreshListener( &m_second, [&] { m_calls.push_back( "second" ); } );
    // A second registration under the same address adds to the first instead of replacing it, so
    // both run.
    m_common.AddRefreshListener( &m_first, [&] { m_calls.push_back( "first again" ); } );

    m_common.NotifyRefreshListeners();
    EXPECT_EQ( ( std::vector<std::string>{ "first", "second", "first again" } ), m_calls );

    m_calls.clear();
    // Removing an address that was not registered changes nothing, while removing m_first drops
    // both of its registrations.
    m_common.RemoveRefreshListener( &m_third );
    m_common.RemoveRefreshListener( &m_first );
    m_common.NotifyRefreshListeners();
    EXPECT_EQ( ( std::vector<std::string>{ "second" } ), m_calls );
}


TEST_F( REFRESH_LISTENERS_TEST, ListenersChangingTheListDuringANotification )
{
    // The first removes itself and the third, and adds a fourth.
    m_common.AddRefreshListener( &m_first, [&] {
        m_calls.push_back( "first" );
        // The callback goes on running after its own registration is gone, so its captures must
        // stay usable until it returns.
        m_common.RemoveRefreshListener( &m_first );
        // The third is removed before its turn comes, so it is skipped in the round already under
        // way.
        m_common.RemoveRefreshListener( &m_third );
        // A listener added during a round waits for the next one. The address of m_calls is just
        // another unused key.
        m_common.AddRefreshListener( &m_calls, [&] { m_calls.push_back( "added" ); } );
    } );
    m_common.AddRefreshListener( &m_second, [&] { m_calls.push_back( "second" ); } );
    m_common.AddRefreshListener( &m_third, [&] { m_calls.push_back( "third" ); } );

    m_common.NotifyRefreshListeners();
    EXPECT_EQ( ( std::vector<std::string>{ "first", "second" } ), m_calls );

    m_calls.clear();
    // The second round shows the lasting result: the first and third are gone, the second keeps
    // its place and the new one comes last.
    m_common.NotifyRefreshListeners();
    EXPECT_EQ( ( std::vector<std::string>{ "second", "added" } ), m_calls );
}


TEST_F( REFRESH_LISTENERS_TEST, ANotificationFromAListenerIsNotRepeated )
{
    m_common.AddRefreshListener( &m_first, [&] {
        m_calls.push_back( "first" );
        // The nested call must return without calling anyone; otherwise this listener would call
        // itself without end. It is not saved up for later either, as one entry per listener
        // shows.
        m_common.NotifyRefreshListeners();
    } );
    m_common.AddRefreshListener( &m_second, [&] { m_calls.push_back( "second" ); } );

    m_common.NotifyRefreshListeners();
    EXPECT_EQ( ( std::vector<std::string>{ "first", "second" } ), m_calls );
}


TEST_F( REFRESH_LISTENERS_TEST, AListenerThatThrowsEndsTheNotificationButNotTheNextOne )
{
    // Captured by reference, so changing it later alters the listener already registered.
    bool raise = true;
    m_common.AddRefreshListener( &m_first, [&] {
        m_calls.push_back( "first" );

        if( raise )
            throw std::runtime_error( "listener failed" );
    } );
    m_common.AddRefreshListener( &m_second, [&] { m_calls.push_back( "second" ); } );

    // The exception reaches the caller and the second listener is not called in this round.
    EXPECT_THROW( m_common.NotifyRefreshListeners(), std::runtime_error );
    EXPECT_EQ( ( std::vector<std::string>{ "first" } ), m_calls );

    raise = false;
    m_calls.clear();
    // Whatever marks a notification as running must be reset when an exception leaves it;
    // otherwise this call would be taken for a nested one and reach nobody.
    m_common.NotifyRefreshListeners();
    EXPECT_EQ( ( std::vector<std::string>{ "first", "second" } ), m_calls );
}
