/*
 * Supplies the fixed list of lifecycle states, built afresh from a constant table on each call, so
 * a caller may change its copy freely. The store itself holds only a pointer to its backend.
 */
#include "plugins/zvr/git/zvr_git_lifecycle.h"

// Only stores the pointer: the store is a member of the backend, which is still being constructed
// when this runs.
ZVR_GIT_LIFECYCLE::ZVR_GIT_LIFECYCLE( ZVR_GIT_BACKEND* aBackend ) :
        m_backend( aBackend )
{
}


std::vector<veapi::workspace::CustomState> ZVR_GIT_LIFECYCLE::CustomStates()
{
    return ZvrBuiltInStates();
}


std::vector<veapi::workspace::CustomState> ZvrBuiltInStates()
{
    // Plain character pointers keep the row a literal type, which the constexpr table needs.
    struct ROW
    {
        const char*                         id;
        const char*                         name;
        const char*                         description;
        veapi::workspace::LifecycleCategory category;
        bool                                notForNewDesigns;
    };

    // Row order is the order callers receive. The first two rows share the released category, so
    // only the flag and the texts tell them apart.
    static constexpr ROW ROWS[] = {
        { "released", "Released", "Tagged as a numbered release the team shares",
          veapi::workspace::LIFECYCLE_CATEGORY_RELEASED, false },
        { "not_for_new_designs", "Not for New Designs", "Released, but not for use in new designs",
          veapi::workspace::LIFECYCLE_CATEGORY_RELEASED, true },
        { "obsolete", "Obsolete", "Withdrawn from use",
          veapi::workspace::LIFECYCLE_CATEGORY_OBSOLETE, false },
    };

    std::vector<veapi::workspace::CustomState> states;

    for( const ROW& row : ROWS )
    {
        // The reference is good only until the next emplace_back, which may move the elements.
        veapi::workspace::CustomState& state = states.emplace_back();
        state.set_state_id( row.id );
        state.set_display_name( row.name );
        state.set_description( row.description );
        state.set_category( row.category );
        state.set_not_for_new_designs( row.notForNewDesigns );
    }

    return states;
}


void ZvrServeLifecycle( ZVR_BACKEND_SERVER&, const ZVR_LIFECYCLE_HOOKS& )
{
    // No lifecycle request is served in this form: each stays unregistered,
    // so the server answers it as unsupported rather than pretending.
}
