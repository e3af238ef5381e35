#include "common/git/vegit_blob_memo.h"

namespace VEGIT
{

namespace
{

// The innermost memo of this thread; each one remembers the one it hides.
thread_local BLOB_MEMO* t_memo = nullptr;

} // namespace


BLOB_MEMO::BLOB_MEMO( git_repository* aRepo ) :
        m_repo( aRepo ),
        m_outer( t_memo )
{
    t_memo = this;
}


BLOB_MEMO::~BLOB_MEMO()
{
    t_memo = m_outer;
}


BLOB_MEMO* BLOB_MEMO::Of( git_repository* aRepo )
{
    for( BLOB_MEMO* memo = t_memo; memo; memo = memo->m_outer )
    {
        if( memo->m_repo == aRepo )
            return memo;
    }

    return nullptr;
}

} // namespace VEGIT
