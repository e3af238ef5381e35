#pragma once
// The front object of setting a repository up: the back end reads only its
// repository state and fills its error list; a repository it creates
// becomes the state's (borrowed) handle, which the caller then frees.

#include "common/git/git_repo_mixin.h"

class GIT_INIT_HANDLER : public VEGIT_REPO_MIXIN
{
public:
    explicit GIT_INIT_HANDLER( VEGIT_COMMON* aCommon ) :
            VEGIT_REPO_MIXIN( aCommon )
    {
    }
    ~GIT_INIT_HANDLER() override = default;
};
