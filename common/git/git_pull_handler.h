#pragma once
// The front object of getting changes: the back end reads its repository
// state, lock policy, cancellation flag and transfer callbacks, and puts
// what the user must know into its error list.

#include "common/git/git_repo_mixin.h"

class GIT_PULL_HANDLER : public VEGIT_REPO_MIXIN
{
public:
    explicit GIT_PULL_HANDLER( VEGIT_COMMON* aCommon ) :
            VEGIT_REPO_MIXIN( aCommon )
    {
    }
    ~GIT_PULL_HANDLER() override = default;
};
