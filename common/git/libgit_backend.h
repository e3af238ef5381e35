#pragma once
// The libgit2 implementation of the git back end.

#include "common/git/git_backend.h"

class LIBGIT_BACKEND : public GIT_BACKEND
{
public:
    LIBGIT_BACKEND() = default;
    ~LIBGIT_BACKEND() override = default;

    void Init() override;
    void Shutdown() override;
    bool IsLibraryAvailable() override;
};
