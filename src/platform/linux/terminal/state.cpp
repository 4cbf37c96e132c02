// The terminal part's state, in one place, and its reset for tests.
#include "terminal/state.h"

host_terminal_part &terminal_state()
{
    // Never destroyed: a signal handler or a thread of ours may still read it while the process
    // ends.
    static host_terminal_part &part = *new host_terminal_part;
    return part;
}

void host_reset_terminal_for_tests()
{
    host_reset_interrupt();
    host_reset_keyboard();
    host_reset_console();
}
