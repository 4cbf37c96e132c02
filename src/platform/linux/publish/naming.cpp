// Naming a batch: one flush per filesystem (or, where syncfs does not reach the medium, one per
// copy), then each copy's name in one step (linkat of the unnamed file, or a rename over the
// older copy), so that a name is never on the medium before its data. The same code for the flush thread, the main flow and a terminating signal's
// handler, so async-signal-safe calls only; each copy is named by whoever claims it first.
#include "publish/state.h"
#include "attrib/attrib.h"
#include "calls/calls.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

host_publish_part &m = publish_state();

#ifdef TVX_EAGER_PUBLISH
constexpr bool EAGER = true;  // the power-cut tests' counter-example: names before their data
#else
constexpr bool EAGER = false;
#endif

// Gives the unnamed file fd the name dir_fd/name; 0 or errno. The direct form first (allowed
// to the privileged, and since Linux 6.10 to whoever opened the file): it walks no /proc path.
int link_unnamed(int fd, int dir_fd, const char *name)
{
    if (!m.no_empty_path_link) {
        if (host_calls.linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return errno;
        m.no_empty_path_link = true;  // refused: the /proc form from now on
    }
    char path[HOST_FD_PATH_SIZE];
    host_fd_path(path, fd);
    if (host_calls.linkat(AT_FDCWD, path, dir_fd, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    return errno;
}

// Another process made the name since we looked: decide again on what is there. A file at
// least as new as our source is current already (true); anything else is replaced, but never
// a directory or a link (EEXIST in err).
bool current_there(const host_pending_copy &c, int &err)
{
    struct stat st;
    err = 0;
    if (fstatat(c.dir_fd, c.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        err = EEXIST;
        return false;
    }
    // To the step the filesystem keeps, as the copy's own stamp was read back: a file made a
    // moment before ours, in the same second, is older.
    return st.st_mtim.tv_sec > c.mtime.tv_sec ||
           (st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec >= c.mtime.tv_nsec);
}

// Puts the unnamed copy over the older one: linked under a temporary name, then renamed.
int replace_with_unnamed(const host_pending_copy &c)
{
    char temp[HOST_TEMP_SIZE];
    int err = 0;
    // Under its temporary name for an instant: held and marked, so that a run that finds it
    // there after a crash knows it for ours, and no other run takes it for stale before.
    host_hold_temp(c.fd);
    bool marked = host_mark_temp(c.fd, c.inode);
    for (int attempt = 0; attempt < 10; ++attempt) {
        host_temp_name(temp, true);
        err = link_unnamed(c.fd, c.dir_fd, temp);
        if (err != EEXIST)
            break;
    }
    if (err != 0)
        return err;
    if (host_calls.renameat(c.dir_fd, temp, c.dir_fd, c.name) != 0) {
        err = errno;
        host_calls.unlinkat(c.dir_fd, temp, 0);
        return err;
    }
    if (marked)
        host_unmark_temp(c.fd);
    return 0;
}

// Names one complete copy; 0 or errno.
int name_copy(const host_pending_copy &c)
{
    if (c.temp[0] != '\0') {
        if (host_calls.renameat(c.dir_fd, c.temp, c.dir_fd, c.name) != 0)
            return errno;
        // Named, the copy is no temporary: a crash before this leaves a mark, never a lie.
        if (c.marked)
            host_unmark_temp(c.fd);
        return 0;
    }
    if (!c.replaces) {
        int err = link_unnamed(c.fd, c.dir_fd, c.name);
        if (err != EEXIST)
            return err;
        if (current_there(c, err) || err != 0)
            return err;
    }
    return replace_with_unnamed(c);
}

bool take_claim(host_pending_copy &c)
{
    int expected = CLAIM_FREE;
    return std::atomic_ref<int>(c.claim).compare_exchange_strong(expected, CLAIM_TAKEN);
}

void end_claim(host_pending_copy &c)
{
    std::atomic_ref<int>(c.claim).store(CLAIM_DONE);
}

// For the handler: lets the flush thread finish the name it is giving (one call), so that the
// last flush covers it; a second at most, should that call hang.
void await_claim(host_pending_copy &c)
{
    struct timespec start;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const struct timespec pause = {0, 100000};
    while (std::atomic_ref<int>(c.claim).load() != CLAIM_DONE) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 1)
            return;
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

bool host_flushes_each(long fs_type)
{
    // Block filesystems flush their whole device with syncfs. A FUSE daemon's backing files,
    // and a server's disks, are reached by fsync alone; a kind not known is treated the same:
    // an fsync per copy is never wrong.
    return !host_kind_of_type(fs_type).syncfs_reaches;
}

namespace {

// 0 where the filesystem of dir takes a change now, else the errno that refused it. A new unnamed
// file is a change that leaves nothing behind; where a filesystem has none (EOPNOTSUPP, EISDIR)
// or is merely full, the flush's own answer stands.
int takes_changes(int dir)
{
    int probe = host_calls.open_unnamed(dir, O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0) {
        ::close(probe);
        return 0;
    }
    return errno == EROFS || errno == EIO ? errno : 0;
}

}  // namespace

void host_flush_filesystems(int n, const dev_t device[], const int fd[], const int dir[],
                            int error[])
{
    for (int i = 0; i < n; ++i) {
        if (fd[i] < 0)
            continue;
        int first = i;
        for (int j = 0; j < i && first == i; ++j)
            if (fd[j] >= 0 && device[j] == device[i])
                first = j;
        if (first != i) {
            error[i] = error[first];
            continue;
        }
        error[i] = host_calls.syncfs(fd[i]) == 0 ? 0 : errno;
        struct statfs fs;
        if (error[i] == 0 && fstatfs(fd[i], &fs) == 0 && (fs.f_flags & ST_RDONLY) != 0)
            error[i] = EROFS;
        if (error[i] == 0)
            error[i] = takes_changes(dir[i]);
    }
}

namespace {

int fsync_answer(int fd)
{
    return host_calls.fsync(fd) == 0 ? 0 : errno;
}

// The copies on filesystems flushed file by file, each on its own, unless flushed before they
// were reported (nothing of them changed since).
void flush_each_copy(int count, const bool live[], int flush_error[])
{
    for (int i = 0; i < count; ++i)
        if (live[i] && m.pending[i].flush_each && !m.pending[i].flushed)
            flush_error[i] = fsync_answer(m.pending[i].fd);
}

// After the names: each directory named in (on a filesystem flushed file by file) once, so
// that the names are on the medium as the next batch's syncfs would have put them.
void flush_named_directories(int count, const bool live[], const int name_error[],
                             int sync_error[])
{
    for (int i = 0; i < count; ++i) {
        const host_pending_copy &c = m.pending[i];
        if (!live[i] || !c.flush_each || name_error[i] != 0)
            continue;
        int first = i;
        for (int j = 0; j < i && first == i; ++j)
            if (live[j] && m.pending[j].flush_each && name_error[j] == 0 &&
                m.pending[j].device == c.device && m.pending[j].dir_inode == c.dir_inode)
                first = j;
        if (first != i) {
            sync_error[i] = sync_error[first];
            continue;
        }
        // The copy's directory handle is a bare path handle: fsync needs an open directory.
        int dir = openat(c.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            sync_error[i] = errno;
            continue;
        }
        sync_error[i] = fsync_answer(dir);
        ::close(dir);
    }
}

}  // namespace

void host_flush_and_name(host_namer who, int count, const bool live[], int flush_error[],
                         int name_error[], int sync_error[])
{
    // Per thread, not on the stack: the handler of an end for want of memory names from here
    // where the stack may not grow.
    static thread_local dev_t device[HOST_PENDING_MAX];
    static thread_local int fd[HOST_PENDING_MAX];
    static thread_local int dir[HOST_PENDING_MAX];
    for (int i = 0; i < count; ++i) {
        device[i] = m.pending[i].device;
        fd[i] = live[i] && !m.pending[i].flush_each ? m.pending[i].fd : -1;
        dir[i] = m.pending[i].dir_fd;
        flush_error[i] = name_error[i] = sync_error[i] = 0;
    }
    if (!EAGER) {
        host_flush_filesystems(count, device, fd, dir, flush_error);
        flush_each_copy(count, live, flush_error);
    }
    if (m.verify)
        for (int i = 0; i < count; ++i)
            if (live[i] && flush_error[i] == 0) {
                host_ask_back(m.pending[i]);
                if (m.pending[i].checked)
                    m.read_back_asked.fetch_add(m.pending[i].bytes, std::memory_order_relaxed);
            }
    // The main flow waits for what it reads back itself: its progress shows meanwhile.
    std::optional<host_read_back_shown> shown;
    if (m.verify && who == host_namer::main_flow)
        shown.emplace();
    for (int i = 0; i < count; ++i) {
        host_pending_copy &c = m.pending[i];
        if (!live[i])
            continue;
        if (flush_error[i] != 0) {
            name_error[i] = flush_error[i];
            // The handler's word is the last: the flush thread names nothing it found lost.
            if (who == host_namer::signal_handler)
                end_claim(c);
            continue;
        }
        if (!take_claim(c)) {
            // The flush thread lets the handler name it (the process is ending); the handler
            // waits for the thread's naming, for the last flush to cover it.
            if (who == host_namer::signal_handler)
                await_claim(c);
            continue;
        }
        // Read back after the flush, before the name: a copy the medium garbled keeps its older
        // copy (or none) under the name.
        name_error[i] = host_reads_back(c, who, shown ? &*shown : nullptr);
        if (name_error[i] == 0)
            name_error[i] = name_copy(c);
        // Hidden and read-only of a copy on a share, which its temporary could not keep. A
        // failure leaves the attributes wrong, not the copy: it is named and whole.
        if (name_error[i] == 0 && c.share_word != 0)
            host_set_share_word(c.fd, c.share_word);
        end_claim(c);
    }
    if (!EAGER)
        flush_named_directories(count, live, name_error, sync_error);
}

void host_release_copy(host_pending_copy &c, bool remove_temp)
{
    if (remove_temp && c.temp[0] != '\0')
        host_calls.unlinkat(c.dir_fd, c.temp, 0);
    ::close(c.fd);
    host_dir_handle_let_go(c.dir_fd);
    c.fd = c.dir_fd = -1;
}

void host_name_waiting(host_namer who, host_naming_round &round)
{
    round.count = m.pending_count;
    for (int i = 0; i < round.count; ++i)
        round.live[i] = m.pending[i].waiting();
    host_flush_and_name(who, round.count, round.live, round.flush_error, round.name_error,
                        round.sync_error);
}
