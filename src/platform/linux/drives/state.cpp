// The drives part's state, in one place, and its reset for tests.
#include "drives/state.h"

#include <unistd.h>

host_drives_part &drives_state()
{
    // Never destroyed: a signal handler or a thread of ours may still read it while the process
    // ends.
    static host_drives_part &part = *new host_drives_part;
    return part;
}

void host_reset_drives_for_tests()
{
    host_drives_part &m = drives_state();
    for (int d = 1; d <= 26; ++d)
        m.drives[d].warned_times = false;
}
