// Files: open, create, read, write, close, delete; handle date and time; disk reset.
//
// A DOS handle is the host descriptor itself; host_machine::handles keeps beside it what DOS
// would know from its own tables. Opening "for writing" an existing target or creating a new
// one both start a new copy that has no name yet (host_copies.cpp): the older copy stays
// whole until its successor is complete and on the medium, so no failure and no signal at any
// instant leaves a partial file under a target's name.
#include "files/state.h"
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "attrib/attrib.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"
#include "dos_services.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

host_files_part &m = files_state();

// Big files start their writeback as they go, so the batch flush finds little left to do;
// small ones are left to that flush.
constexpr off_t WRITEBACK_STEP = 8 << 20;

// FAT keeps sizes in 32 bits.
constexpr off_t FAT_FILE_MAX = 0xFFFFFFFFll;

// A few handles are open at a time, and the batch's descriptors number in thousands: the
// handles are looked for, not indexed by descriptor.
host_handle *info_of(int fd)
{
    if (fd < 0)
        return nullptr;
    for (host_handle &h : m.handles)
        if (h.fd == fd && h.kind != host_handle_kind::none)
            return &h;
    return nullptr;
}

host_handle &new_info(int fd)
{
    host_handle *slot = nullptr;
    for (host_handle &h : m.handles)
        if (h.fd == fd || (slot == nullptr && h.kind == host_handle_kind::none))
            slot = &h;
    if (slot == nullptr)
        slot = &m.handles.emplace_back();
    *slot = host_handle{};
    slot->fd = fd;
    return *slot;
}

// Gives the new copy the permission bits it must end with, if st (its status) lacks them.
void settle_mode(int fd, host_handle &h, const struct stat *st)
{
    if (h.wanted_mode == 0)
        return;
    if (st == nullptr || (st->st_mode & 07777) != h.wanted_mode)
        fchmod(fd, h.wanted_mode);
    h.wanted_mode = 0;
}

void start_writeback(int fd, host_handle &h)
{
    off_t pending = h.written - h.handed_over;
    if (pending < WRITEBACK_STEP)
        return;
    // A busy writeback thread takes this range with the next one: the writes never wait for it.
    if (host_start_writeback(fd, h.handed_over, pending, false))
        h.handed_over = h.written;
}

bool same_content_state(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_ino == b.st_ino && host_same_time(a.st_mtim, b.st_mtim) &&
           host_same_time(a.st_ctim, b.st_ctim);
}

bool on_fat(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

// A temporary name unique to this process: .tvx-<pid>-<n>.tmp.
std::string temp_name()
{
    char buf[HOST_TEMP_SIZE];
    host_temp_name(buf, false);
    return buf;
}

// The new copy's file in the target directory: unnamed where the filesystem allows it.
int open_new_copy(int dir_fd, std::string &temp)
{
    temp.clear();
    int fd;
    do
        fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temp_name();
        // Known to the handler before it exists, so that no instant leaves it behind.
        host_note_in_progress(dir_fd, temp.c_str());
        fd = openat(dir_fd, temp.c_str(),
                    O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd >= 0)
            return fd;
        host_note_in_progress(-1, nullptr);
        if (errno != EEXIST && errno != EINTR)
            break;
    }
    temp.clear();
    return -1;
}

// True when the inode flags of fd forbid replacing or removing (immutable, append-only).
bool fixed_in_place(int fd)
{
    int flags = 0;
    return fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// DOS refuses a read-only file even to a privileged user, so the attribute decides, not the
// permissions. An older copy that its filesystem will not let anyone replace (immutable, or in
// an append-only directory) is refused here too, before anything is reported as copied.
bool refuses_writing(const host_target &t)
{
    if (!S_ISREG(t.st.st_mode) || (host_attributes_of(t) & ATTR_READ_ONLY) != 0)
        return true;
    if (t.pending >= 0)
        return false;
    int file = host_open_entry(t, O_RDONLY | O_NONBLOCK);
    int dir = openat(t.is_link ? host_dir_handle(t.drive, t.real_dir) : t.dir_fd, ".",
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool fixed = fixed_in_place(file) || fixed_in_place(dir);
    if (file >= 0)
        ::close(file);
    if (dir >= 0)
        ::close(dir);
    return fixed;
}

// The directory a change to t's name is confined to, for the door: none for a link, whose
// entry lies elsewhere too.
const std::string *confined_to(const host_target &t)
{
    return t.is_link || t.is_root ? nullptr : &t.host_dir;
}

// A new copy for t, existing or not. Opened for writing, the new copy takes over what an
// in-place truncation would have kept of the older one (its attribute word, stored value and
// permissions); created, it is an ordinary file whatever was there. It is never made read-only
// by the umask, so a later run can always replace it.
int start_copy(const host_target &t, bool keep_attributes)
{
    if (t.is_root || t.trailing_separator || (t.exists && refuses_writing(t)))
        return -1;
    host_install_signal_handlers();
    // One status read of the directory tells the filesystem for the flush, its type for the
    // attributes and the size limit, and which files made ahead are there.
    struct stat dir_st;
    bool dir_known = fstat(t.dir_fd, &dir_st) == 0;
    long fs_type = dir_known ? host_fs_type(t.dir_fd, dir_st.st_dev) : 0;
    bool taken_over = t.exists && keep_attributes;
    int dir_fd = -1;
    int fd = !taken_over && dir_known && fs_type != 0
                 ? host_take_ready_copy(t.dir_fd, dir_st, fs_type, dir_fd)
                 : -1;
    bool made_ahead = fd >= 0;
    std::string temp;
    if (!made_ahead) {
        dir_fd = fcntl(t.dir_fd, F_DUPFD_CLOEXEC, 0);
        if (dir_fd < 0 && errno == EMFILE && host_copies_waiting()) {
            host_publish_copies();  // the batch holds descriptors: name it now
            dir_fd = fcntl(t.dir_fd, F_DUPFD_CLOEXEC, 0);
        }
        if (dir_fd < 0)
            return -1;
        fd = open_new_copy(dir_fd, temp);
        if (fd < 0 && errno == EMFILE && host_copies_waiting()) {
            host_publish_copies();
            fd = open_new_copy(dir_fd, temp);
        }
        if (fd < 0) {
            ::close(dir_fd);
            return -1;
        }
    }
    mode_t mode = (0666 & ~host_umask()) | S_IWUSR | S_IRUSR;
    if (taken_over)
        host_take_over_attributes(t.host, t.st, fd);
    else if (made_ahead)
        ;  // marked as a new copy by its maker
    else if (fs_type != 0)
        host_mark_new_copy(fd, fs_type);
    else
        host_mark_new_copy(fd);
    host_handle &h = new_info(fd);
    // The umask alone would leave the bits right; a default ACL of the directory may not. The
    // stamp's read-back tells, so the change costs a call only where it is needed.
    if (!taken_over)
        h.wanted_mode = mode;
    h.kind = host_handle_kind::write;
    h.dir_fd = dir_fd;
    h.replaces = t.exists && t.pending < 0;
    h.held = h.replaces ? static_cast<std::uint64_t>(t.st.st_blocks) * 512 : 0;
    host_note_target_dir(t.drive, t.host_dir);
    h.temp = std::move(temp);
    h.target = t;
    h.target.dir_fd = -1;
    h.target.real_dir_fd = -1;
    if (m.copy_source >= 0 && (fs_type != 0 ? fs_type == MSDOS_SUPER_MAGIC : on_fat(fd))) {
        host_handle *src = info_of(m.copy_source);
        h.too_big = src != nullptr && src->opened.st_size > FAT_FILE_MAX;
    }
    if (dir_known)
        host_note_written(dir_fd, dir_st);
    m.copy_target = fd;
    m.failed_dir.clear();
    return fd;
}

// Drops an unfinished copy: the older one, if any, stays as it was.
void drop_copy(host_handle &h)
{
    if (!h.temp.empty()) {
        unlinkat(h.dir_fd, h.temp.c_str(), 0);
        host_note_in_progress(-1, nullptr);
    }
    m.failed_dir = h.target.host_dir;
    m.failed_name = h.target.dos_name;
    ::close(h.dir_fd);
}

// Makes room that replaced copies still hold, once a write ran out of it (a dropped copy the
// writeback thread still holds is let go first): first the files made ahead, then the older
// copies of the batch waiting to be named, then this copy's own older copy, whose room the
// decision already counted as free (an in-place copy would have cut it to nothing by now).
// false when there is nothing left to free.
bool make_room(host_handle &h)
{
    host_settle_writeback();
    if (host_stop_ready_copies())
        return true;
    if (host_batch_holds_room()) {
        host_publish_copies();
        return true;
    }
    if (!h.replaces)
        return false;
    const host_target &t = h.target;
    if (unlinkat(h.dir_fd, t.host_name.c_str(), 0) != 0)
        return false;
    host_note_removed(t.host_dir, t.host_name);
    h.replaces = false;
    return true;
}

// The copy begins again from the start: the source changed while it was read.
bool restart_copy(int source, host_handle &src)
{
    host_handle *to = info_of(m.copy_target);
    if (to == nullptr || to->kind != host_handle_kind::write || src.restarts > 0)
        return false;
    struct stat now;
    if (fstat(source, &now) != 0 || lseek(source, 0, SEEK_SET) != 0 ||
        ftruncate(m.copy_target, 0) != 0 || lseek(m.copy_target, 0, SEEK_SET) != 0)
        return false;
    ++src.restarts;
    src.opened = now;
    src.read_to = 0;
    src.at_end = false;
    to->written = to->handed_over = 0;
    return true;
}

}  // namespace


bool host_take_failed_copy(const host_target &t)
{
    if (m.failed_dir.empty() || m.failed_dir != t.host_dir || m.failed_name != t.dos_name)
        return false;
    m.failed_dir.clear();
    return true;
}

int dos_open_read(const char *path)
{
    host_target &t = m.scratch_target;
    if (host_resolve(path, t) != 0 || !t.exists || !S_ISREG(t.st.st_mode))
        return -1;
    int fd;
    if (t.pending >= 0) {
        fd = open(t.host.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        // O_NONBLOCK: an entry swapped for a FIFO since must not wait for a writer; the fstat
        // below then refuses it. On a regular file the flag does nothing.
        fd = host_open_entry(t, O_RDONLY | O_NONBLOCK);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (st.st_size >= WRITEBACK_STEP)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    host_handle &h = new_info(fd);
    h.kind = host_handle_kind::read;
    // The stamp DOS gives a handle is the file's as it was opened.
    h.opened = st;
    m.copy_source = fd;
    return fd;
}

int dos_open_write_truncate(const char *path)
{
    host_target &t = m.scratch_target;
    if (host_resolve(path, t) != 0 || !t.exists)
        return -1;
    host_forget_unnamed();
    return start_copy(t, true);
}

int dos_create(const char *path)
{
    host_target &t = m.scratch_target;
    if (host_resolve(path, t) != 0)
        return -1;
    host_forget_unnamed();
    return start_copy(t, false);
}

std::uint16_t dos_read(int handle, void *buf, std::uint16_t count)
{
    host_check_interrupt();
    host_handle *h = info_of(handle);
    if (h != nullptr && h->kind != host_handle_kind::read)
        h = nullptr;
    for (;;) {
        // A read that stopped short at the size the source had when opened was at its end: the
        // status read below tells a change as surely as one more read would.
        ssize_t n = h != nullptr && h->at_end ? 0 : ::read(handle, buf, count);
        if (n > 0) {
            if (h != nullptr) {
                h->read_to += n;
                h->at_end = n < count && h->read_to == h->opened.st_size;
            }
            return static_cast<std::uint16_t>(n);
        }
        if (h != nullptr)
            h->at_end = false;
        if (n == 0) {
            // The end: a source that changed while it was read would give a torn copy. It is
            // copied once more from the start; a second change is a failed read.
            struct stat now;
            if (h == nullptr)
                return 0;
            if (fstat(handle, &now) == 0 && same_content_state(now, h->opened))
                return 0;
            if (restart_copy(handle, *h))
                continue;
        } else if (errno == EINTR) {
            host_check_interrupt();
            continue;
        }
        // Whatever is being written now is a copy of this file and will stay incomplete.
        if (host_handle *to = info_of(m.copy_target))
            to->unfinished = true;
        return DOS_IO_FAILED;
    }
}

// Puts all count bytes unless the disk runs out of room: then it returns the bytes it put (0
// included) and every later write on the handle fails, as DOS answers a full disk. EINTR and
// short host writes go round again.
std::uint16_t dos_write(int handle, const void *buf, std::uint16_t count)
{
    host_check_interrupt();
    host_handle *h = info_of(handle);
    if (h != nullptr && h->kind != host_handle_kind::write)
        h = nullptr;
    if (h != nullptr && (h->out_of_room || h->too_big)) {
        h->unfinished = true;
        return DOS_IO_FAILED;
    }
    const char *bytes = static_cast<const char *>(buf);
    std::size_t put = 0;
    int room_made = 0;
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
        if (no_room && h != nullptr && room_made < 2 && make_room(*h)) {
            ++room_made;
            continue;
        }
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
        start_writeback(handle, *h);
    }
    return static_cast<std::uint16_t>(put);
}

int dos_close(int handle)
{
    host_handle *h = info_of(handle);
    if (h == nullptr || h->kind == host_handle_kind::read) {
        if (h != nullptr)
            *h = host_handle{};
        if (handle == m.copy_source)
            m.copy_source = -1;
        // Linux releases the descriptor even when close() reports EINTR: never close twice.
        if (::close(handle) != 0 && errno != EINTR)
            return DOS_ERR_INVALID_HANDLE;
        return 0;
    }
    // The copy joins the batch, unnamed: only a copy of the same name there may go.
    host_forget_unnamed();
    if (handle == m.copy_target)
        m.copy_target = -1;
    if (h->unfinished) {
        drop_copy(*h);
        *h = host_handle{};
        ::close(handle);
        return 0;
    }
    settle_mode(handle, *h, nullptr);
    if (h->written > 0 && h->handed_over > 0)
        host_start_writeback(handle, h->handed_over, h->written - h->handed_over, true);
    // A copy of the same name still waiting in the batch is superseded (found by name: the batch
    // may have moved since the open).
    host_drop_pending_named(h->target.host_dir, h->target.dos_name);
    // The handle stays open in the batch until the copy is named.
    host_queue_copy(handle, h->dir_fd, h->target, h->temp, h->replaces, h->held,
                    static_cast<std::uint64_t>(h->written), h->stamp_read ? &h->stamped : nullptr);
    *h = host_handle{};
    return 0;
}

int dos_delete(const char *path)
{
    host_target &t = m.scratch_target;
    if (host_resolve(path, t) != 0)
        return DOS_ERR_FILE_NOT_FOUND;
    host_forget(nullptr, confined_to(t));
    // The copy that just failed is gone already, and the one in progress (an interrupted run
    // deletes it) goes now; the older copy under its name stays, since it is all the backup
    // there is.
    if (host_take_failed_copy(t))
        return 0;
    if (host_handle *h = info_of(m.copy_target);
        h != nullptr && h->kind == host_handle_kind::write && !h->unfinished &&
        h->target.host_dir == t.host_dir && h->target.dos_name == t.dos_name) {
        h->unfinished = true;
        if (!h->temp.empty()) {
            unlinkat(h->dir_fd, h->temp.c_str(), 0);
            host_note_in_progress(-1, nullptr);
            h->temp.clear();
        }
        return 0;
    }
    if (!t.exists)
        return DOS_ERR_FILE_NOT_FOUND;
    if (t.pending >= 0) {
        host_drop_pending(t.pending);
        return 0;
    }
    if (t.is_root || S_ISDIR(t.st.st_mode) || (host_attributes_of(t) & ATTR_READ_ONLY) != 0)
        return DOS_ERR_ACCESS_DENIED;
    if (unlinkat(t.dir_fd, t.host_name.c_str(), 0) != 0)
        return host_dos_error(errno);
    host_note_removed(t.host_dir, t.host_name);
    return 0;
}

int dos_get_file_time(int handle, std::uint16_t *date, std::uint16_t *time)
{
    struct timespec mtime;
    host_handle *h = info_of(handle);
    if (h != nullptr && h->kind == host_handle_kind::read) {
        mtime = h->opened.st_mtim;
    } else {
        struct stat st;
        if (fstat(handle, &st) != 0)
            return DOS_ERR_INVALID_HANDLE;
        mtime = st.st_mtim;
    }
    dos_stamp stamp = host_stamp_of(mtime);
    m.last_read = {true, stamp, mtime};
    *date = stamp.date;
    *time = stamp.time;
    return 0;
}

// Words that are those last read come with that file's exact host time: the copy then carries
// its source's time to the nanosecond. Both times are set: some drivers (exFAT and FAT over
// FUSE) keep the time of writing when the access time is left out. The time is read back, and
// a filesystem that does not keep it is named once per run.
int dos_set_file_time(int handle, std::uint16_t date, std::uint16_t time)
{
    host_handle *h = info_of(handle);
    if (h == nullptr)
        return DOS_ERR_INVALID_HANDLE;
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    if (m.last_read.valid && m.last_read.stamp.date == date && m.last_read.stamp.time == time)
        times[1] = m.last_read.time;
    else
        times[1] = host_time_of({date, time});
    // A new copy has no name yet; any other file may be seen under several.
    if (h->kind == host_handle_kind::write)
        host_forget_unnamed();
    else
        host_forget(nullptr);
    if (futimens(handle, times) != 0)
        return DOS_ERR_ACCESS_DENIED;
    if (h->kind != host_handle_kind::write)
        return 0;
    struct stat st;
    dos_stamp wanted{date, time};
    if (fstat(handle, &st) == 0) {
        dos_stamp kept = host_stamp_of(st.st_mtim);
        if (kept.date != wanted.date || kept.time != wanted.time) {
            if (host_warn_times_once(h->target.drive)) {
                dos_printf(DOS_STDERR,
                           "Drive %c: the target's filesystem does not keep file times: every "
                           "run will copy these files again\n",
                           static_cast<char>(h->target.drive + 64));
            }
        }
        h->stamped = st;
        h->stamp_read = true;
        settle_mode(handle, *h, &st);
    }
    return 0;
}

int dos_disk_reset()
{
    int result = host_publish_copies();
    if (host_flush_written() != 0)
        result = DOS_ERR_WRITE_FAULT;
    return result;
}
