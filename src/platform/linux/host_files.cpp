// Files: open, create, read, write, close, delete; handle date and time; disk reset.
//
// A DOS handle is the host descriptor itself. Beside it this file keeps, per descriptor, what
// DOS would know from its own tables: the status of a source as it was when opened, and, for a
// file opened for writing, whether a write ran out of room or failed. The host path of every
// file opened for writing sits in a preallocated slot until the file is closed complete or
// deleted, so that the SIGTERM/SIGHUP handler can delete incomplete copies with unlink() alone.
#include "host.h"
#include "dos_services.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {


// --- Files open for writing, as the terminating signals see them ----------------------------
// The copy holds one target at a time; a few more slots leave room without costing anything.
constexpr int WRITE_SLOTS = 8;

enum : int {
    SLOT_FREE = 0,
    SLOT_OPEN = 1,       // open for writing: incomplete until closed
    SLOT_UNFINISHED = 2  // closed after a failed read or write: the caller is about to delete it
};

struct write_slot {
    volatile std::sig_atomic_t state;
    char path[PATH_MAX];
};
write_slot slots[WRITE_SLOTS];

// Claims a slot for path; -1 when none is free (a slot of an unfinished file that was never
// deleted is reused before giving up). The handler may run between any two statements: it reads
// a path only once the state says so, so the state is cleared before the path is written and
// published after it, with signal fences keeping the compiler from moving the path's bytes
// across either store. No signal mask is needed.
int claim_slot(const std::string &path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    int chosen = -1;
    for (int i = 0; i < WRITE_SLOTS && chosen < 0; ++i)
        if (slots[i].state == SLOT_FREE)
            chosen = i;
    for (int i = 0; i < WRITE_SLOTS && chosen < 0; ++i)
        if (slots[i].state == SLOT_UNFINISHED)
            chosen = i;
    if (chosen < 0)
        return -1;
    slots[chosen].state = SLOT_FREE;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(slots[chosen].path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slots[chosen].state = SLOT_OPEN;
    return chosen;
}

// --- Per-descriptor state -------------------------------------------------------------------
enum class handle_kind { none, read, write };

struct handle_info {
    handle_kind kind = handle_kind::none;
    struct timespec mtime {};  // read: the source's modification time when it was opened
    int slot = -1;             // write: its slot
    bool out_of_room = false;  // write: a write ran out of room; every later one fails
    bool unfinished = false;   // write: a write or a read failed while it was open
    off_t written = 0;         // write: bytes put so far
    off_t handed_over = 0;     // write: bytes whose writeback has been started
};

std::vector<handle_info> handles;

// The summary waits for everything written to reach the medium. Starting the writeback of each
// few MiB of a big file as they are written (and of its rest at close) lets the disk work while
// the copy goes on, so the final flush has less left to wait for. Small files are left to that
// flush: a call each costs more than it saves.
constexpr off_t WRITEBACK_STEP = 8 << 20;

void start_writeback(int fd, handle_info &h, bool closing)
{
    off_t pending = h.written - h.handed_over;
    if (pending <= 0 || (!closing && pending < WRITEBACK_STEP) || (closing && h.handed_over == 0))
        return;
    sync_file_range(fd, h.handed_over, pending, SYNC_FILE_RANGE_WRITE);
    h.handed_over = h.written;
}

handle_info *info_of(int fd)
{
    if (fd < 0 || static_cast<std::size_t>(fd) >= handles.size())
        return nullptr;
    handle_info &h = handles[static_cast<std::size_t>(fd)];
    return h.kind == handle_kind::none ? nullptr : &h;
}

handle_info &new_info(int fd)
{
    if (static_cast<std::size_t>(fd) >= handles.size())
        handles.resize(static_cast<std::size_t>(fd) + 1);
    handles[static_cast<std::size_t>(fd)] = handle_info{};
    return handles[static_cast<std::size_t>(fd)];
}

// --- The source time last read, carried to the nanosecond ------------------------------------
struct exact_time {
    bool valid = false;
    dos_stamp stamp{};
    struct timespec time {};
};
exact_time last_read;

// --- Filesystems written to, for the disk reset ----------------------------------------------
struct written_fs {
    dev_t device;
    int dir_fd;  // a directory on it, kept open for syncfs()
};
std::vector<written_fs> written;
std::string last_written_dir;  // a file created there is on a filesystem already noted

void note_written(int fd, const std::string &host_dir, bool created)
{
    // A new file lives on its directory's filesystem; an existing one may be a mount of its own.
    if (created && host_dir == last_written_dir)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    bool known = false;
    for (const written_fs &w : written)
        known = known || w.device == st.st_dev;
    if (!known) {
        int dir_fd = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0)
            return;
        written.push_back({st.st_dev, dir_fd});
    }
    if (created)
        last_written_dir = host_dir;
}

// Opens t.host for writing under a slot; flags as for open(2). -1 on failure.
int open_for_writing(const host_target &t, int flags, int *slot_out)
{
    host_install_signal_handlers();
    // The slot is claimed before the open, so there is no moment at which a file we created or
    // cut is not known to their handler. A signal between the claim and the open deletes at
    // worst an older complete copy, which the next run makes again.
    int slot = claim_slot(t.host);
    if (slot < 0) {
        errno = EMFILE;
        return -1;
    }
    int fd;
    do
        fd = ::open(t.host.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        slots[slot].state = SLOT_FREE;
        return -1;
    }
    *slot_out = slot;
    return fd;
}

int finish_write_open(int fd, int slot, const host_target &t, bool created)
{
    handle_info &h = new_info(fd);
    h.kind = handle_kind::write;
    h.slot = slot;
    note_written(fd, t.host_dir, created);
    return fd;
}

// An existing regular file opened for writing and cut to length 0. DOS refuses a read-only file
// even to a privileged user, so the attribute is checked here, not left to the permissions.
int open_existing_for_writing(const host_target &t)
{
    if (!S_ISREG(t.st.st_mode))
        return -1;
    std::uint16_t attrib = host_attributes_of(t);
    if ((attrib & ATTR_READ_ONLY) != 0)
        return -1;
    int slot;
    int fd = open_for_writing(t, O_TRUNC, &slot);
    if (fd < 0)
        return -1;
    // Writing sets the archive bit, as on DOS. Without a stored attribute a regular file already
    // reads as archive, so only a stored word that lacks the bit is rewritten.
    if ((attrib & ATTR_ARCHIVE) == 0)
        host_set_attributes_of(t.host, t.st, static_cast<std::uint16_t>(attrib | ATTR_ARCHIVE));
    return finish_write_open(fd, slot, t, false);
}

}  // namespace

void host_discard_open_writes()
{
    for (write_slot &s : slots) {
        if (s.state == SLOT_FREE)
            continue;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        unlink(s.path);
        s.state = SLOT_FREE;
    }
}

int dos_open_read(const char *path)
{
    static host_target t;  // reused: resolving keeps its strings' capacity
    if (host_resolve(path, t) != 0 || !t.exists || !S_ISREG(t.st.st_mode))
        return -1;
    // O_NONBLOCK: should the entry have been swapped for a FIFO since, the open must not wait for
    // a writer; the fstat below then refuses it. On a regular file the flag does nothing.
    int fd;
    do
        fd = ::open(t.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // A big source is read once from start to end: let the host read ahead further.
    if (st.st_size >= WRITEBACK_STEP)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    handle_info &h = new_info(fd);
    h.kind = handle_kind::read;
    // The stamp DOS gives a handle is the file's as it was opened. Taking it here also means a
    // source changed during its copy stamps the copy older than itself, so the next run copies
    // it again instead of keeping a torn copy as current.
    h.mtime = st.st_mtim;
    return fd;
}

int dos_open_write_truncate(const char *path)
{
    static host_target t;  // reused: resolving keeps its strings' capacity
    if (host_resolve(path, t) != 0 || !t.exists)
        return -1;
    host_lookups_changed();
    return open_existing_for_writing(t);
}

int dos_create(const char *path)
{
    static host_target t;  // reused: resolving keeps its strings' capacity
    if (host_resolve(path, t) != 0 || t.is_root)
        return -1;
    if (t.exists) {
        host_lookups_changed();
        return open_existing_for_writing(t);
    }
    int slot;
    int fd = open_for_writing(t, O_CREAT | O_EXCL, &slot);
    if (fd < 0) {
        // Someone made it in the meantime: treat it as the existing file it now is.
        if (errno == EEXIST && host_resolve(path, t) == 0 && t.exists)
            return open_existing_for_writing(t);
        return -1;
    }
    host_note_created(t.host_dir, t.host_name);
    return finish_write_open(fd, slot, t, true);
}

std::uint16_t dos_read(int handle, void *buf, std::uint16_t count)
{
    host_check_interrupt();
    for (;;) {
        ssize_t n = ::read(handle, buf, count);
        if (n >= 0)
            return static_cast<std::uint16_t>(n);
        if (errno == EINTR) {
            host_check_interrupt();
            continue;
        }
        // Whatever is being written now is a copy of this file and will stay incomplete.
        for (handle_info &h : handles)
            if (h.kind == handle_kind::write)
                h.unfinished = true;
        return DOS_IO_FAILED;
    }
}

// Puts all count bytes unless the disk runs out of room: then it returns the bytes it put (0
// included) and every later write on the handle fails, as DOS answers a full disk. EINTR and
// short host writes go round again.
std::uint16_t dos_write(int handle, const void *buf, std::uint16_t count)
{
    host_check_interrupt();
    host_lookups_changed();
    handle_info *h = info_of(handle);
    if (h != nullptr && h->kind != handle_kind::write)
        h = nullptr;
    if (h != nullptr && h->out_of_room)
        return DOS_IO_FAILED;
    const char *bytes = static_cast<const char *>(buf);
    std::size_t put = 0;
    while (put < count) {
        ssize_t n = ::write(handle, bytes + put, count - put);
        if (n > 0) {
            put += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            host_check_interrupt();
            continue;
        }
        bool no_room = n == 0 || errno == ENOSPC || errno == EDQUOT;
        if (h != nullptr) {
            h->out_of_room = true;
            h->unfinished = true;
        }
        if (no_room || put > 0)
            return static_cast<std::uint16_t>(put);
        return DOS_IO_FAILED;
    }
    if (h != nullptr) {
        h->written += static_cast<off_t>(put);
        start_writeback(handle, *h, false);
    }
    return static_cast<std::uint16_t>(put);
}

int dos_close(int handle)
{
    handle_info *h = info_of(handle);
    if (h != nullptr) {
        if (h->kind == handle_kind::write) {
            host_lookups_changed();
            start_writeback(handle, *h, true);
            // One store, so the handler sees the slot open or settled. Closed complete, it is a
            // finished copy; after a failure it stays known to the handler until the caller
            // deletes it.
            slots[h->slot].state = h->unfinished ? SLOT_UNFINISHED : SLOT_FREE;
        }
        *h = handle_info{};
    }
    // Linux releases the descriptor even when close() reports EINTR: never close twice.
    if (::close(handle) != 0 && errno != EINTR)
        return DOS_ERR_INVALID_HANDLE;
    return 0;
}

int dos_delete(const char *path)
{
    static host_target t;  // reused: resolving keeps its strings' capacity
    if (host_resolve(path, t) != 0 || !t.exists)
        return DOS_ERR_FILE_NOT_FOUND;
    if (t.is_root || S_ISDIR(t.st.st_mode) || (host_attributes_of(t) & ATTR_READ_ONLY) != 0)
        return DOS_ERR_ACCESS_DENIED;
    if (unlink(t.host.c_str()) != 0)
        return DOS_ERR_ACCESS_DENIED;
    host_note_removed(t.host_dir, t.host_name);
    // A handler that runs before the slot is freed unlinks a name already gone: harmless.
    for (write_slot &s : slots)
        if (s.state != SLOT_FREE && t.host == s.path)
            s.state = SLOT_FREE;
    return 0;
}

int dos_get_file_time(int handle, std::uint16_t *date, std::uint16_t *time)
{
    struct timespec mtime;
    handle_info *h = info_of(handle);
    if (h != nullptr && h->kind == handle_kind::read) {
        mtime = h->mtime;
    } else {
        struct stat st;
        if (fstat(handle, &st) != 0)
            return DOS_ERR_INVALID_HANDLE;
        mtime = st.st_mtim;
    }
    dos_stamp stamp = host_stamp_of(mtime);
    last_read = {true, stamp, mtime};
    *date = stamp.date;
    *time = stamp.time;
    return 0;
}

// Words that are those last read come with that file's exact host time: the copy then carries
// its source's time to the nanosecond, and its stamp is the source's by construction.
int dos_set_file_time(int handle, std::uint16_t date, std::uint16_t time)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    if (last_read.valid && last_read.stamp.date == date && last_read.stamp.time == time)
        times[1] = last_read.time;
    else
        times[1] = host_time_of({date, time});
    host_lookups_changed();
    if (futimens(handle, times) != 0)
        return DOS_ERR_ACCESS_DENIED;
    return 0;
}

int dos_disk_reset()
{
    int result = 0;
    for (const written_fs &w : written)
        if (syncfs(w.dir_fd) != 0)
            result = DOS_ERR_ACCESS_DENIED;
    return result;
}

void host_reset_files_for_tests()
{
    for (const written_fs &w : written)
        ::close(w.dir_fd);
    written.clear();
    last_written_dir.clear();
    last_read = {};
}
