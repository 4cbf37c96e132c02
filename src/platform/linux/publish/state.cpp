// The publish part's state, in one place, and its reset for tests.
#include "publish/state.h"

#include <unistd.h>

host_publish_part &publish_state()
{
    // Never destroyed: a signal handler or a thread of ours may still read it while the process
    // ends.
    static host_publish_part &part = *new host_publish_part;
    return part;
}

void host_reset_publish_for_tests()
{
    host_publish_part &m = publish_state();
    // A test's copies waiting for their names go with its scratch directory.
    host_settle_names();
    host_reset_ready_copies();
    for (int i = 0; i < m.pending_count; ++i)
        if (m.pending[i].state == copy_state::complete)
            host_drop_pending(i);
    m.pending_count = 0;
    m.pending_by_name.clear();
    m.pending_bytes = 0;
    for (const auto &[device, fd] : m.written)
        ::close(fd);
    m.written.clear();
    m.lost_copies = 0;
    m.unflushed.clear();
    m.due_clears.clear();
    m.last_source = {};
    m.last_outcome = copy_state::dropped;
    m.in_progress_dir = -1;
    m.temps_cleared.clear();
    m.temps_left_told = false;
    m.verify = false;
    host_spill_clear(m.checked);
    host_spill_clear(m.clears);
    m.proven_through = 0;
    m.read_back_given_up = false;
    m.lost_serials.clear();
    m.lost_sorted = true;
    m.checked_again = false;
}
