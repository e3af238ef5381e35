#pragma once
// The front object of switching branches: the back end reads only its
// repository state and puts what the user must know into its error list.

#include "common/git/git_repo_mixin.h"

class GIT_BRANCH_HANDLER : public VEGIT_REPO_MIXIN
{
public:
    explicit GIT_BRANCH_HANDLER( VEGIT_COMMON* aCommon ) :
            VEGIT_REPO_MIXIN( aCommon )
    {
    }
    ~GIT_BRANCH_HANDLER() override = default;
};
