#include "common/git/git_backend.h"

namespace
{

// Written only at start and at the end, while no worker thread exists.
GIT_BACKEND* gitBackend = nullptr;

} // namespace


void SetGitBackend( GIT_BACKEND* aBackend )
{
    gitBackend = aBackend;
}


GIT_BACKEND* GetGitBackend()
{
    return gitBackend;
}
