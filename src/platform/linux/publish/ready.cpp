// Unnamed files made ahead for new copies. Creating an unnamed file is most of what a new copy
// of a small file costs the program's own thread (the filesystem chooses an inode and puts it
// on its orphan list), so once a directory has had a few new copies a maker thread keeps a few
// of them ready there, each already marked as a new copy, with its own handle of the directory.
//
// A file made ahead has no name: if it is never taken it goes when the process does, on any
// end, and leaves nothing on the medium. It is made through the maker's own handle of the very
// directory the copy resolved to (checked by device and inode when taken), so it lies nowhere
// else; with the mode and the umask an open by the copy itself would have had.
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
host_ready_state &r = m.ready;

// Files ready at most: none where descriptors or processors are few, or with no maker.
int ready_limit()
{
    return r.no_thread ? 0 : host_budgets().ready;
}

// New copies a directory has before files are made ahead for it: a run that copies one or two
// files makes none it would not use.
constexpr int COPIES_BEFORE = 2;

void close_ready_locked()
{
    for (int i = 0; i < r.count; ++i) {
        ::close(r.fd[i]);
        ::close(r.dir_fd[i]);
    }
    r.count = 0;
}

void *maker(void *)
{
    pthread_mutex_lock(&r.lock);
    for (;;) {
        while (!r.off && (r.next_dir < 0 && (r.dir < 0 || r.count >= ready_limit() || r.refused)))
            pthread_cond_wait(&r.wanted, &r.lock);
        if (r.off) {
            if (r.dir >= 0)
                ::close(r.dir);
            r.dir = -1;
            if (r.next_dir >= 0)
                ::close(r.next_dir);
            r.next_dir = -1;
            pthread_cond_wait(&r.wanted, &r.lock);
            continue;
        }
        if (r.next_dir >= 0) {
            if (r.dir >= 0)
                ::close(r.dir);
            r.dir = r.next_dir;
            r.next_dir = -1;
            r.refused = false;
        }
        int dir = r.dir;
        long fs_type = r.fs_type;
        unsigned generation = r.generation;
        pthread_mutex_unlock(&r.lock);

        // The maker alone closes r.dir, so it stays this directory while unlocked.
        int dir_fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
        int fd = -1;
        if (dir_fd >= 0) {
            do
                fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            while (fd < 0 && errno == EINTR);
        }
        if (fd >= 0)
            host_mark_new_copy(fd, fs_type);

        pthread_mutex_lock(&r.lock);
        if (fd < 0 || r.off || generation != r.generation) {
            if (fd < 0 && generation == r.generation)
                r.refused = true;  // the copies open their own; tried again for another directory
            if (fd >= 0)
                ::close(fd);
            if (dir_fd >= 0)
                ::close(dir_fd);
            continue;
        }
        r.fd[r.count] = fd;
        r.dir_fd[r.count] = dir_fd;
        ++r.count;
    }
    return nullptr;
}

bool start_maker()
{
    if (r.started)
        return true;
    if (ready_limit() == 0)
        return false;
    r.started = host_start_thread(r.thread, maker);
    if (!r.started)
        r.no_thread = true;
    return r.started;
}

}  // namespace

int host_take_ready_copy(int dir_handle, const struct stat &dir_st, long fs_type, int &dir_fd)
{
    if (ready_limit() == 0 || (r.pid != 0 && r.pid != getpid()))
        return -1;  // none to be had, or a child of fork: its parent's maker is not here
    pthread_mutex_lock(&r.lock);
    if (r.off) {
        pthread_mutex_unlock(&r.lock);
        return -1;
    }
    if (r.dev == dir_st.st_dev && r.ino == dir_st.st_ino && r.fs_type == fs_type &&
        (r.dir >= 0 || r.next_dir >= 0)) {
        int fd = -1;
        if (r.count > 0) {
            --r.count;
            fd = r.fd[r.count];
            dir_fd = r.dir_fd[r.count];
        }
        if (r.count <= ready_limit() / 2)
            pthread_cond_signal(&r.wanted);
        pthread_mutex_unlock(&r.lock);
        return fd;
    }
    if (r.seen_dev != dir_st.st_dev || r.seen_ino != dir_st.st_ino) {
        r.seen_dev = dir_st.st_dev;
        r.seen_ino = dir_st.st_ino;
        r.seen = 0;
    }
    if (++r.seen == COPIES_BEFORE) {
        int handle = fcntl(dir_handle, F_DUPFD_CLOEXEC, 0);
        if (handle >= 0) {
            r.pid = getpid();
            if (start_maker()) {
                close_ready_locked();
                if (r.next_dir >= 0)
                    ::close(r.next_dir);
                r.next_dir = handle;
                r.dev = dir_st.st_dev;
                r.ino = dir_st.st_ino;
                r.fs_type = fs_type;
                ++r.generation;
                pthread_cond_signal(&r.wanted);
            } else {
                ::close(handle);
            }
        }
    }
    pthread_mutex_unlock(&r.lock);
    return -1;
}

bool host_stop_ready_copies()
{
    if (!r.started || r.pid != getpid())
        return false;
    pthread_mutex_lock(&r.lock);
    bool held = r.count > 0;
    r.off = true;
    close_ready_locked();
    ++r.generation;
    pthread_cond_signal(&r.wanted);
    pthread_mutex_unlock(&r.lock);
    return held;
}

void host_reset_ready_copies()
{
    if (r.pid != 0 && r.pid != getpid())
        return;
    pthread_mutex_lock(&r.lock);
    r.off = false;
    close_ready_locked();
    ++r.generation;
    r.dev = 0;
    r.ino = 0;
    r.seen = 0;
    pthread_mutex_unlock(&r.lock);
}
