#pragma once
// Makes the atomic writer's flush of a folder after its move fail, for the
// object's life, and keeps the lines it traces out of the test's output.

#include <string>

#include <gtest/gtest.h>

#include "plugins/zvr/server/zvr_file_utils.h"

namespace ostrel_test
{

class FOLDER_FLUSH_FAILURE
{
public:
    explicit FOLDER_FLUSH_FAILURE( int error )
    {
        ::testing::internal::CaptureStderr();
        ZvrInjectFolderFlushFailure( error );
    }

    ~FOLDER_FLUSH_FAILURE()
    {
        ZvrInjectFolderFlushFailure( 0 );
        if( !m_ended )
            ::testing::internal::GetCapturedStderr();
    }

    FOLDER_FLUSH_FAILURE( const FOLDER_FLUSH_FAILURE& ) = delete;
    FOLDER_FLUSH_FAILURE& operator=( const FOLDER_FLUSH_FAILURE& ) = delete;

    // Ends the failure early; answers what was written to standard error.
    std::string End()
    {
        ZvrInjectFolderFlushFailure( 0 );
        m_ended = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool m_ended = false;
};

} // namespace ostrel_test
