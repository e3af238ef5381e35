#pragma once
// The record of a libgit2 failure, read from libgit2's last error.

#include <cstdint>

#include <wx/string.h>

// A libgit2 failure: the class and text of libgit2's last error on this
// thread and the failing call's result code.
struct VEGIT_ERROR_INFO
{
    int32_t  errorClass = 0;
    int32_t  code = 0;
    wxString message;
};

namespace VEGIT
{

// The error of a libgit2 call that returned `aCode`, from this thread's last
// libgit2 error; class 0 and an empty message when libgit2 has none.
VEGIT_ERROR_INFO GetLastGitErrorInfo( int aCode );

} // namespace VEGIT
