// A terminating signal's handler settles the batch: the copies already reported as copied are
// flushed and named (host_flush_and_name, as the main flow would), those that cannot be are
// left as nothing, and the temporary file of the copy in progress goes. Under read-back none is
// reported yet, and all are left as nothing. Async-signal-safe calls
// only; the main flow holds signals off while it changes the batch.
#include "publish/state.h"
#include "calls/calls.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace {
host_publish_part &m = publish_state();
}  // namespace

void host_note_in_progress(int dir_fd, const char *temp)
{
    m.in_progress_dir = -1;
    if (dir_fd < 0 || temp == nullptr)
        return;
    std::size_t n = std::strlen(temp);
    if (n >= sizeof m.in_progress_temp)
        return;
    std::memcpy(m.in_progress_temp, temp, n + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m.in_progress_dir = dir_fd;
}

void host_settle_copies_on_signal()
{
    int in_progress = m.in_progress_dir;
    if (in_progress >= 0) {
        host_calls.unlinkat(in_progress, m.in_progress_temp, 0);
        m.in_progress_dir = -1;
    }
    int count = m.pending_count;
    if (count == 0)
        return;
    if (m.verify) {
        // Under read-back no line claims a copy yet: what waits is dropped, not read back or
        // named, and no naming of the flush thread is waited for, so the signal is answered at
        // once. A name the flush thread gives meanwhile is of a copy that read back whole.
        for (int i = 0; i < count; ++i)
            if (m.pending[i].waiting() && m.pending[i].temp[0] != '\0')
                unlinkat(m.pending[i].dir_fd, m.pending[i].temp, 0);
        m.pending_count = 0;
        return;
    }
    // Not on the stack: this runs where the stack may not grow (an end for want of memory under
    // an address-space limit), and only ever on the main thread.
    static host_naming_round round;
    static dev_t device[HOST_PENDING_MAX];
    static int fd[HOST_PENDING_MAX];
    static int dir[HOST_PENDING_MAX];
    host_name_waiting(host_namer::signal_handler, round);
    const bool *live = round.live;
    const int *name_error = round.name_error;
    int *flush_error = round.flush_error;
    for (int i = 0; i < count; ++i) {
        host_pending_copy &c = m.pending[i];
        device[i] = c.device;
        fd[i] = c.fd;
        dir[i] = c.dir_fd;
        if (!live[i])
            continue;
        if (name_error[i] != 0 && c.temp[0] != '\0')
            host_calls.unlinkat(c.dir_fd, c.temp, 0);
        // A copy the flush thread names counts as named: the last flush below covers it. The
        // archive clears waiting for these copies are not made: the bits stay set, which is
        // safe, and changing an attribute store is not a handler's work.
        host_copy_move_on_signal(c.state, name_error[i] == 0 ? copy_state::named : copy_state::lost);
    }
    // The names too, before the process goes.
    host_flush_filesystems(count, device, fd, dir, flush_error);
    m.pending_count = 0;
}
