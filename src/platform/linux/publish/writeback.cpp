// The writeback of big copies, started on a thread of its own. Starting it means building the
// requests for the disk from the pages just written, about a fifth of what writing a big copy
// costs the program's own thread; on a thread of its own it overlaps the writes of the next
// pages. It is only a start: the batch's flush is what makes a copy durable, and it waits for
// every page, started or not.
//
// The thread works through its own descriptor of the file, so the copy's descriptor may be
// closed or reused meanwhile; a copy dropped before its writeback was started just holds its
// unnamed file a moment longer. The thread runs until the process ends; a child of fork has
// none and starts its writeback itself.
#include "publish/state.h"
#include "threads/threads.h"


#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

host_publish_part &m = publish_state();
host_writeback_state &w = m.writeback;

void *writer(void *)
{
    host_locked hold(w.lock);
    for (;;) {
        while (w.fd < 0)
            host_lock_wait(w.lock, w.asked);
        int fd = w.fd;
        off_t from = w.from;
        off_t length = w.length;
        host_lock_give(w.lock);
        sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
        host_lock_take(w.lock);
        w.fd = -1;
        pthread_cond_broadcast(&w.idle);
    }
    return nullptr;
}

// The writer, started now if need be; false where there is none to be had here (one
// processor, it could not be started, or a child of fork: its parent's is not here).
bool writer_here()
{
    if (!host_budgets().writeback_thread || host_worker_forked(w.writer))
        return false;
    return host_worker_start(w.writer, writer);
}

enum class handed { taken, busy, no_thread };

// Hands the range to the writer, which may still be busy with the last one.
handed hand_over(int fd, off_t from, off_t length)
{
    if (!writer_here())
        return handed::no_thread;
    host_locked hold(w.lock);
    if (w.fd >= 0)
        return handed::busy;
    w.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (w.fd < 0)
        return handed::no_thread;  // no descriptor for it: as if there were no thread
    w.from = from;
    w.length = length;
    pthread_cond_signal(&w.asked);
    return handed::taken;
}

}  // namespace

void host_settle_writeback()
{
    if (!host_worker_here(w.writer))
        return;
    host_locked hold(w.lock);
    while (w.fd >= 0)
        host_lock_wait(w.lock, w.idle);
}

bool host_start_writeback(int fd, off_t from, off_t length, bool even_here)
{
    handed answer = hand_over(fd, from, length);
    if (answer == handed::taken)
        return true;
    if (answer == handed::busy && !even_here)
        return false;
    sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
    return true;
}

bool host_copy_needs_bytes()
{
    return m.verify;
}
