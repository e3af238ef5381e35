#pragma once
// Progress reporting: the sink a front object's driver supplies, and the
// part of a front object that forwards progress to it.

#include <memory>

#include <wx/string.h>

// Progress sink supplied by whoever drives a front object.
class PROGRESS_REPORTER
{
public:
    virtual ~PROGRESS_REPORTER() = default;
    virtual void SetMessage( const wxString& aMessage ) = 0;
    virtual void SetIndeterminate( bool aIndeterminate ) = 0;
    virtual void SetFraction( double aFraction ) = 0;
    virtual bool KeepGoing( bool aWait ) = 0;
};


class GIT_PROGRESS
{
public:
    GIT_PROGRESS() = default;
    GIT_PROGRESS( GIT_PROGRESS&& aOther ) noexcept;
    GIT_PROGRESS& operator=( GIT_PROGRESS&& aOther ) noexcept;
    GIT_PROGRESS( const GIT_PROGRESS& ) = delete;
    GIT_PROGRESS& operator=( const GIT_PROGRESS& ) = delete;
    ~GIT_PROGRESS() = default;

    // Forwards to the sink; true (go on) when there is none.
    bool ReportProgress( int aCurrent, int aTotal, const wxString& aMessage );

    void SetProgressReporter( std::unique_ptr<PROGRESS_REPORTER> aReporter );

    virtual void UpdateProgress( int aCurrent, int aTotal, const wxString& aMessage ) {}

private:
    int                                m_previousProgress = 0;
    std::unique_ptr<PROGRESS_REPORTER> m_progressReporter;
};
