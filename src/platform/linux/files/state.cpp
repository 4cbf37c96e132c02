// The files part's state, in one place, and its reset for tests.
#include "files/state.h"

#include <unistd.h>

host_files_part &files_state()
{
    // Never destroyed: a signal handler or a thread of ours may still read it while the process
    // ends.
    static host_files_part &part = *new host_files_part;
    return part;
}

void host_reset_files_for_tests()
{
    host_files_part &m = files_state();
    for (const host_handle &h : m.handles)
        if (h.kind == host_handle_kind::write)
            host_dir_handle_let_go(h.copy.dir_fd);
    m.handles.clear();
    m.copy_source = m.copy_target = -1;
    m.failed_dir.clear();
    m.last_read = {};
    m.exact.host_dir.clear();
}
