// The attrib part's state, in one place, and its reset for tests.
#include "attrib/state.h"

host_attrib_part &attrib_state()
{
    // Never destroyed: a signal handler or a thread of ours may still read it while the process
    // ends.
    static host_attrib_part &part = *new host_attrib_part;
    return part;
}

void host_reset_attrib_for_tests()
{
    host_reset_identity();
}
