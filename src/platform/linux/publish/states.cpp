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

// allowed[from][to]. A state added between complete and named (a flush of the copy alone, a
// read-back) takes complete's place as the way to in_flight, and may go to lost or dropped.
constexpr bool ALLOWED[HOST_COPY_STATES][HOST_COPY_STATES] = {
    //            writing complete in_flight named  lost   dropped
    /* writing */ {false,  true,    false,    false, false, true},
    /* complete */{false,  false,   true,     true,  true,  true},
    /* in_flight*/{false,  false,   false,    true,  true,  false},
    /* named */   {false,  false,   false,    false, false, false},
    /* lost */    {false,  false,   false,    false, false, false},
    /* dropped */ {false,  false,   false,    false, false, false},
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
