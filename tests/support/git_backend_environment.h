#pragma once
// The process-wide git back end of a test program whose code under test
// reaches git through GetGitBackend, as the program does. Register it once
// per program:
//   const auto* const env = ::testing::AddGlobalTestEnvironment( new GIT_BACKEND_ENVIRONMENT );
// It starts libgit2 only when the tests begin, after the isolated test home
// is in place, and clears the back end before it is deleted.

#include <memory>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "common/git/git_backend.h"
#include "common/git/libgit_backend.h"

namespace ostrel_test
{

class GIT_BACKEND_ENVIRONMENT : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_wx = std::make_unique<wxInitializer>();
        m_backend = std::make_unique<LIBGIT_BACKEND>();
        m_backend->Init();
        SetGitBackend( m_backend.get() );
    }

    void TearDown() override
    {
        SetGitBackend( nullptr );
        m_backend->Shutdown();
        m_backend.reset();
        m_wx.reset();
    }

private:
    std::unique_ptr<wxInitializer>  m_wx;
    std::unique_ptr<LIBGIT_BACKEND> m_backend;
};

} // namespace ostrel_test
