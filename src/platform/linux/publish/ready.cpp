// Unnamed files made ahead for new copies. Creating an unnamed file is most of what a new copy
// of a small file costs the program's own thread (the filesystem chooses an inode and puts it
// on its orphan list), so once a directory has had a few new copies a maker thread keeps a few
// of them ready there, each already marked as a new copy, holding the maker's handle of the
// directory (counted, not duplicated).
//
// A file made ahead has no name: if it is never taken it goes when the process does, on any
// end, and leaves nothing on the medium. It is made through the maker's own handle of the very
// directory the copy resolved to (checked by device and inode when taken), so it lies nowhere
// else; with the mode and the umask an open by the copy itself would have had. The maker runs
// until the process ends; turned off, it waits holding nothing. A child of fork makes none.
#include "publish/state.h"
#include "attrib/attrib.h"
#include "threads/threads.h"
#include "calls/calls.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

host_publish_part &m = publish_state();
host_ready_state &r = m.ready;

// New copies a directory has before files are made ahead for it: a run that copies one or two
// files makes none it would not use.
constexpr int COPIES_BEFORE = 2;
constexpr int STOCK_FIRST = 4;

// Files ready at most, as the main thread sees it: none where descriptors or processors are
// few, or with no maker.
int ready_limit()
{
    return r.maker.failed ? 0 : host_budgets().ready;
}

// Files kept ready for the directory now: the stock grows with the files taken there, so a run
// that copies a few makes few it would not use, and a long one wakes the maker once for many.
int stock_locked()
{
    HOST_ASSERT_HELD(r.lock);
    return std::min(host_budgets().ready, STOCK_FIRST + r.taken);
}

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void let_go_dir(int &fd)
{
    host_dir_handle_let_go(fd);
    fd = -1;
}

void close_ready_locked()
{
    HOST_ASSERT_HELD(r.lock);
    for (int i = 0; i < r.count; ++i) {
        ::close(r.fd[i]);
        host_dir_handle_let_go(r.dir_fd[i]);
    }
    r.count = 0;
}

// --- The maker --------------------------------------------------------------------------------

// Waits until there is a file to make: true with the directory to make it in current, false
// when turned off (the maker's handles let go meanwhile).
bool wait_for_work_locked()
{
    HOST_ASSERT_HELD(r.lock);
    while (!r.off &&
           (r.next_dir < 0 && (r.dir < 0 || r.count >= stock_locked() || r.refused)))
        host_lock_wait(r.lock, r.wanted);
    if (r.off) {
        let_go_dir(r.dir);
        let_go_dir(r.next_dir);
        host_lock_wait(r.lock, r.wanted);
        return false;
    }
    if (r.next_dir >= 0) {
        let_go_dir(r.dir);
        r.dir = r.next_dir;
        r.next_dir = -1;
        r.refused = false;
    }
    return true;
}

// An unnamed file in dir, marked as a new copy, and its hold on the maker's handle of dir; -1
// when the directory takes none. The maker alone lets go of r.dir, so dir stays that directory
// meanwhile.
int make_one(int dir, long fs_type, int &dir_fd)
{
    dir_fd = host_dir_handle_share(dir);
    if (dir_fd < 0)
        return -1;
    int fd;
    do
        fd = host_calls.open_unnamed(dir, host_new_copy_access() | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        let_go_dir(dir_fd);
        return -1;
    }
    host_mark_new_copy(fd, fs_type);
    return fd;
}

// Keeps what was made for the files ready, unless they were dropped or turned off meanwhile.
void keep_locked(int fd, int dir_fd, unsigned generation)
{
    HOST_ASSERT_HELD(r.lock);
    if (fd < 0 || r.off || generation != r.generation) {
        if (fd < 0 && generation == r.generation)
            r.refused = true;  // the copies open their own; tried again for another directory
        close_fd(fd);
        let_go_dir(dir_fd);
        return;
    }
    r.fd[r.count] = fd;
    r.dir_fd[r.count] = dir_fd;
    ++r.count;
}

void *maker(void *)
{
    host_locked hold(r.lock);
    for (;;) {
        if (!wait_for_work_locked())
            continue;
        int dir = r.dir;
        long fs_type = r.fs_type;
        unsigned generation = r.generation;
        host_lock_give(r.lock);
        int dir_fd = -1;
        int fd = make_one(dir, fs_type, dir_fd);
        host_lock_take(r.lock);
        keep_locked(fd, dir_fd, generation);
    }
    return nullptr;
}

// --- The main thread's side -------------------------------------------------------------------

// A file made ahead for the directory the maker works in, or -1 when none is ready yet.
int take_made_locked(int &dir_fd)
{
    HOST_ASSERT_HELD(r.lock);
    int fd = -1;
    if (r.count > 0) {
        --r.count;
        fd = r.fd[r.count];
        dir_fd = r.dir_fd[r.count];
        ++r.taken;
    }
    if (r.count <= stock_locked() / 2)
        pthread_cond_signal(&r.wanted);
    return fd;
}

// Counts a new copy into another directory; at the few that make it worth it, the maker
// (started now if need be) moves there, and the files made for the last one go.
void count_new_copy_locked(int dir_handle, const struct stat &dir_st, long fs_type)
{
    HOST_ASSERT_HELD(r.lock);
    if (r.seen_dev != dir_st.st_dev || r.seen_ino != dir_st.st_ino) {
        r.seen_dev = dir_st.st_dev;
        r.seen_ino = dir_st.st_ino;
        r.seen = 0;
    }
    if (++r.seen != COPIES_BEFORE)
        return;
    int handle = host_dir_handle_counted(fcntl(dir_handle, F_DUPFD_CLOEXEC, 0));
    if (handle < 0)
        return;
    if (!host_worker_start(r.maker, maker)) {
        host_dir_handle_let_go(handle);
        return;
    }
    close_ready_locked();
    let_go_dir(r.next_dir);
    r.next_dir = handle;
    r.dev = dir_st.st_dev;
    r.ino = dir_st.st_ino;
    r.fs_type = fs_type;
    r.taken = 0;
    ++r.generation;
    pthread_cond_signal(&r.wanted);
}

}  // namespace

int host_take_ready_copy(int dir_handle, const struct stat &dir_st, long fs_type, int &dir_fd)
{
    if (ready_limit() == 0 || host_worker_forked(r.maker))
        return -1;  // none to be had, or a child of fork: its parent's maker is not here
    host_locked hold(r.lock);
    if (r.off)
        return -1;
    if (r.dev == dir_st.st_dev && r.ino == dir_st.st_ino && r.fs_type == fs_type &&
        (r.dir >= 0 || r.next_dir >= 0))
        return take_made_locked(dir_fd);
    count_new_copy_locked(dir_handle, dir_st, fs_type);
    return -1;
}

bool host_stop_ready_copies()
{
    if (!host_worker_here(r.maker))
        return false;
    host_locked hold(r.lock);
    bool held = r.count > 0;
    r.off = true;
    close_ready_locked();
    ++r.generation;
    pthread_cond_signal(&r.wanted);
    return held;
}

void host_reset_ready_copies()
{
    if (host_worker_forked(r.maker))
        return;
    host_locked hold(r.lock);
    r.off = false;
    close_ready_locked();
    ++r.generation;
    r.dev = 0;
    r.ino = 0;
    r.taken = 0;
    r.seen = 0;
}
