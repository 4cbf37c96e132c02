// The writeback of big copies, started on a thread of its own. Starting it means building the
// requests for the disk from the pages just written, about a fifth of what writing a big copy
// costs the program's own thread; on a thread of its own it overlaps the writes of the next
// pages. It is only a start: the batch's flush is what makes a copy durable, and it waits for
// every page, started or not.
//
// The thread works through its own descriptor of the file, so the copy's descriptor may be
// closed or reused meanwhile; a copy dropped before its writeback was started just holds its
// unnamed file a moment longer.
#include "publish/state.h"
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "attrib/attrib.h"
#include "files/files.h"
#include "terminal/terminal.h"
#include "threads/threads.h"

#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

host_publish_part &m = publish_state();
host_writeback_state &w = m.writeback;

void *writer(void *)
{
    pthread_mutex_lock(&w.lock);
    for (;;) {
        while (w.fd < 0)
            pthread_cond_wait(&w.asked, &w.lock);
        int fd = w.fd;
        off_t from = w.from;
        off_t length = w.length;
        pthread_mutex_unlock(&w.lock);
        sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
        pthread_mutex_lock(&w.lock);
        w.fd = -1;
        pthread_cond_broadcast(&w.idle);
    }
    return nullptr;
}

bool start_writer()
{
    if (w.started)
        return true;
    if (w.no_thread || !host_budgets().writeback_thread)
        return false;
    w.started = host_start_thread(w.thread, writer);
    if (w.started)
        w.pid = getpid();
    else
        w.no_thread = true;
    return w.started;
}

// Hands the range to the thread: 1 taken, 0 the thread is busy with the last one, -1 there is
// no thread here (a child of fork has none).
int hand_over(int fd, off_t from, off_t length)
{
    if (!start_writer() || w.pid != getpid())
        return -1;
    pthread_mutex_lock(&w.lock);
    int taken = 0;
    if (w.fd < 0) {
        w.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        taken = w.fd >= 0 ? 1 : -1;
        if (taken > 0) {
            w.from = from;
            w.length = length;
            pthread_cond_signal(&w.asked);
        }
    }
    pthread_mutex_unlock(&w.lock);
    return taken;
}

}  // namespace

void host_settle_writeback()
{
    if (!w.started || w.pid != getpid())
        return;
    pthread_mutex_lock(&w.lock);
    while (w.fd >= 0)
        pthread_cond_wait(&w.idle, &w.lock);
    pthread_mutex_unlock(&w.lock);
}

bool host_start_writeback(int fd, off_t from, off_t length, bool even_here)
{
    int taken = hand_over(fd, from, length);
    if (taken > 0)
        return true;
    if (taken == 0 && !even_here)
        return false;
    sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
    return true;
}
