// The drives part's state, in one place, and its reset for tests.
#include "drives/state.h"

host_drives_part &drives_state()
{
    // Never destroyed: what runs at exit (the batch's last flush and naming) still finds the
    // drives' roots through it.
    static host_drives_part &part = *new host_drives_part;
    return part;
}

void host_reset_drives_for_tests()
{
    host_drives_part &m = drives_state();
    for (int d = 1; d <= HOST_DRIVES; ++d)
        m.drives[d].warned_times = false;
}
