#include <git2.h>
#include <git2/sys/errors.h>
#include <gtest/gtest.h>

#include "common/git/vegit_errors.h"
#include "common/git/vegit_progress.h"
#include "common/git/vegit_error_info.h"
#include "tests/git/git_test_fixture.h"

TEST( VEGIT_ERRORS_TEST, StoresSanitisedTextsNewestLast )
{
    VEGIT_ERRORS errors;
    errors.AddError( wxS( "Cannot reach https://alice:secret@host/repo" ),
                     wxS( "line one https://a:b@h1/x\nline two ssh://c@h2/y" ) );
    errors.AddErrorString( std::string( "Caf\xC3\xA9 failed" ) );

    ASSERT_EQ( 2u, errors.GetErrorStrings().size() );
    EXPECT_EQ( wxS( "Cannot reach https://host/repo" ), errors.GetErrorStrings()[0] );

    VEGIT_ERROR_MESSAGE newest = errors.PopError();
    EXPECT_EQ( wxString::FromUTF8( "Caf\xC3\xA9 failed" ), newest.message );
    EXPECT_EQ( wxString(), newest.detail );

    VEGIT_ERROR_MESSAGE first = errors.PopError();
    EXPECT_EQ( wxS( "line one https://h1/x\nline two ssh://h2/y" ), first.detail );

    VEGIT_ERROR_MESSAGE none = errors.PopError();
    EXPECT_EQ( wxString(), none.message );
    EXPECT_EQ( wxString(), none.detail );

    EXPECT_EQ( wxS( "No error" ), errors.GetErrorString() );
    EXPECT_TRUE( errors.GetErrorStrings().empty() );
}


TEST( VEGIT_ERRORS_TEST, GitErrorsCarryLibgit2sText )
{
    vegit_test::EnsureLibgit2();

    git_error_clear();
    VEGIT_ERROR_INFO none = VEGIT::GetLastGitErrorInfo( -1 );
    EXPECT_EQ( 0, none.errorClass );
    EXPECT_EQ( -1, none.code );
    EXPECT_EQ( wxString(), none.message );
    EXPECT_EQ( wxS( "No error" ), VEGIT::LastGitErrorText() );

    git_error_set_str( GIT_ERROR_NET, "cannot reach https://u:p@host/r for Zo\xC3\xAB" );
    VEGIT_ERROR_INFO info = VEGIT::GetLastGitErrorInfo( GIT_EAUTH );
    EXPECT_EQ( GIT_ERROR_NET, info.errorClass );
    EXPECT_EQ( GIT_EAUTH, info.code );
    EXPECT_EQ( wxString::FromUTF8( "cannot reach https://u:p@host/r for Zo\xC3\xAB" ),
               info.message );

    VEGIT_ERRORS errors;
    errors.AddGitError( wxS( "Push failed" ) );
    VEGIT_ERROR_MESSAGE error = errors.PopError();
    EXPECT_EQ( wxS( "Push failed" ), error.message );
    EXPECT_EQ( wxString::FromUTF8( "cannot reach https://host/r for Zo\xC3\xAB" ), error.detail );

    git_error_clear();
}


namespace
{

struct RECORDING_REPORTER : public PROGRESS_REPORTER
{
    struct LOG
    {
        std::vector<wxString> messages;
        std::vector<bool>     indeterminate;
        std::vector<double>   fractions;
        bool                  answer = true;
    };

    explicit RECORDING_REPORTER( LOG& aLog ) :
            log( aLog )
    {
    }

    void SetMessage( const wxString& aMessage ) override { log.messages.push_back( aMessage ); }
    void SetIndeterminate( bool aValue ) override { log.indeterminate.push_back( aValue ); }
    void SetFraction( double aFraction ) override { log.fractions.push_back( aFraction ); }
    bool KeepGoing( bool ) override { return log.answer; }

    LOG& log;
};

} // namespace


TEST( GIT_PROGRESS_TEST, ReportsToItsSink )
{
    GIT_PROGRESS progress;
    EXPECT_TRUE( progress.ReportProgress( 1, 2, wxS( "no sink" ) ) );

    RECORDING_REPORTER::LOG log;
    progress.SetProgressReporter( std::make_unique<RECORDING_REPORTER>( log ) );

    log.answer = false;
    EXPECT_FALSE( progress.ReportProgress( 5, 0, wxS( "counting" ) ) );
    EXPECT_EQ( std::vector<bool>{ true }, log.indeterminate );
    EXPECT_TRUE( log.fractions.empty() );
    EXPECT_EQ( wxS( "counting" ), log.messages.back() );

    log.answer = true;
    progress.ReportProgress( 6, 10, wxS( "a" ) );
    progress.ReportProgress( 6, 10, wxS( "b" ) );
    EXPECT_EQ( std::vector<double>{ 0.6 }, log.fractions ) << "an unchanged value is not set again";
    EXPECT_EQ( ( std::vector<bool>{ true, false, false } ), log.indeterminate );
    EXPECT_EQ( 3u, log.messages.size() );

    // Moving hands the sink over.
    GIT_PROGRESS moved( std::move( progress ) );
    EXPECT_TRUE( progress.ReportProgress( 1, 2, wxS( "gone" ) ) );
    EXPECT_EQ( 3u, log.messages.size() );
    moved.ReportProgress( 7, 10, wxS( "c" ) );
    EXPECT_EQ( 4u, log.messages.size() );
}
