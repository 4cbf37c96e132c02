// A new copy's states and the one table of the moves between them.
#include "publish/state.h"

#include <cassert>
#include <cstdlib>

namespace {

using s = copy_state;
constexpr int at(s state)
{
    return static_cast<int>(state);
}

// allowed[from][to]. A named copy is lost when the flush that should have put its name on the
// medium fails; durable, lost and dropped are ends.
constexpr bool ALLOWED[HOST_COPY_STATES][HOST_COPY_STATES] = {
    //            writing complete in_flight named  durable lost   dropped
    /* writing */ {false,  true,    false,    false, false,  false, true},
    /* complete */{false,  false,   true,     true,  false,  true,  true},
    /* in_flight*/{false,  false,   false,    true,  false,  true,  false},
    /* named */   {false,  false,   false,    false, true,   true,  false},
    /* durable */ {false,  false,   false,    false, false,  false, false},
    /* lost */    {false,  false,   false,    false, false,  false, false},
    /* dropped */ {false,  false,   false,    false, false,  false, false},
};

}  // namespace

bool host_copy_move_allowed(copy_state state, copy_state next)
{
    return ALLOWED[at(state)][at(next)];
}

void host_copy_move(copy_state &state, copy_state next)
{
    assert(host_copy_move_allowed(state, next));
    state = next;
}

void host_copy_move_on_signal(copy_state &state, copy_state next)
{
#ifdef TVX_CHECK_THREADS
    if (!host_copy_move_allowed(state, next))
        std::abort();
#endif
    state = next;
}
