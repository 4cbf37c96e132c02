// The file services: handles opened, read, written and closed, their date and time; delete and
// disk reset.
//
// A DOS handle is the host descriptor itself; host_files_part::handles keeps beside it what DOS
// would know from its own tables. Opening "for writing" an existing target or creating a new
// one both start a new copy that has no name yet (publish/writing.cpp): the older copy stays
// whole until its successor is complete and on the medium, so no failure and no signal at any
// instant leaves a partial file under a target's name. Every change to a filesystem here goes
// through publish/'s door.
#include "files/state.h"
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "attrib/attrib.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"
#include "dos_services.h"
#include "calls/calls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

host_files_part &m = files_state();

// What a failed read says of a source that did not hold still.
constexpr const char *SOURCE_CHANGED = "it changed while it was read";
constexpr const char *SOURCE_NOT_A_FILE = "it is no longer a regular file";
constexpr const char *SOURCE_ENDED_SHORT = "it ended before its size";

// Big files start their writeback as they go, so the batch flush finds little left to do;
// small ones are left to that flush.
constexpr off_t WRITEBACK_STEP = 8 << 20;

// Reads again after an end before the source's size, before the read is taken for failed.
constexpr int EARLY_ENDS_MAX = 3;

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
    mode_t &wanted = h.copy.wanted_mode;
    if (wanted == 0)
        return;
    if (st == nullptr || (st->st_mode & 07777) != wanted)
        host_door_set_mode(fd, wanted);
    wanted = 0;
}

// A client that writes behind (a share, FUSE) tells a full disk or a lost server only at a
// flush: the complete copy is flushed before it is reported, so that such a failure is a failed
// write (its partial copy goes, and free space is measured from then on) and not a copy
// reported and then lost. The last call the copy makes before its close, stamp and mode set.
int flush_copy(int fd, host_handle &h)
{
    if (h.unfinished)
        return 0;
    int err = host_copy_flush(fd, h.copy);
    if (err == 0)
        return 0;
    host_note_reason(err);
    h.unfinished = true;
    return DOS_ERR_WRITE_FAULT;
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
    return a.st_size == b.st_size && a.st_ino == b.st_ino && a.st_dev == b.st_dev &&
           host_same_time(a.st_mtim, b.st_mtim) && host_same_time(a.st_ctim, b.st_ctim);
}

// The largest file the filesystem of fd takes (0: no limit told).
std::uint64_t file_max_of(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 ? host_kind_of_type(static_cast<long>(fs.f_type)).file_max : 0;
}

// The source's size (the copy under way's) does not fit the target's filesystem.
bool too_big_for(const host_new_copy &c, int fd)
{
    if (m.copy_source < 0)
        return false;
    std::uint64_t max = c.fs_type != 0 ? host_kind_of_type(c.fs_type).file_max : file_max_of(fd);
    if (max == 0)
        return false;
    host_handle *src = info_of(m.copy_source);
    return src != nullptr && static_cast<std::uint64_t>(src->opened.st_size) > max;
}

// The errno Linux gives for opening t as a file where t is none; 0 when it has none.
int what_is_not_a_file(const host_target &t)
{
    if (!t.exists && !t.is_root)
        return ENOENT;
    if (t.is_root || S_ISDIR(t.st.st_mode))
        return EISDIR;
    return t.trailing_separator ? ENOTDIR : 0;
}

// A new copy for t, existing or not (publish/writing.cpp), and its write handle.
int start_copy(const host_target &t, bool keep_attributes)
{
    host_new_copy copy;
    host_handle *src = info_of(m.copy_source);
    mode_t source_mode =
        src != nullptr && src->kind == host_handle_kind::read ? src->opened.st_mode : 0;
    int fd = host_copy_start(t, keep_attributes, source_mode, copy);
    if (fd < 0)
        return -1;
    host_handle &h = new_info(fd);
    h.kind = host_handle_kind::write;
    h.copy = std::move(copy);
    h.too_big = too_big_for(h.copy, fd);
    m.copy_target = fd;
    m.failed_dir.clear();
    return fd;
}

// The copy begins again from the start: the source changed while it was read.
bool restart_copy(int source, host_handle &src)
{
    host_handle *to = info_of(m.copy_target);
    if (to == nullptr || to->kind != host_handle_kind::write || src.restarts > 0)
        return false;
    struct stat now;
    // The entry opened may have been swapped for a FIFO or a device since the decision.
    if (fstat(source, &now) != 0 || !S_ISREG(now.st_mode) || lseek(source, 0, SEEK_SET) != 0 ||
        host_door_empty_copy(m.copy_target) != 0)
        return false;
    ++src.restarts;
    src.opened = now;
    src.read_to = 0;
    src.at_end = false;
    src.past_size = false;
    src.early_ends = 0;
    to->written = to->handed_over = 0;
    return true;
}

// What is left to write of the copy under way, by its source's size when opened (at least the
// rest of this write), and whether the source has grown since: the older copy is given up for
// room only where the copy then fits.
bool make_room(host_handle &to, std::uint64_t written, std::uint64_t rest_of_write)
{
    std::uint64_t still = rest_of_write;
    bool grew = false;
    if (host_handle *src = info_of(m.copy_source); src != nullptr && src->kind == host_handle_kind::read) {
        auto opened = static_cast<std::uint64_t>(src->opened.st_size);
        struct stat now;
        grew = written > opened ||
               (fstat(m.copy_source, &now) == 0 && now.st_size > src->opened.st_size);
        still = std::max(still, opened > written ? opened - written : 0);
    }
    return host_copy_make_room(to.copy, still, grew);
}

// The source of the copy under way closes: the copy's record learns what it is a copy of.
void note_source(const host_handle &src)
{
    host_handle *to = info_of(m.copy_target);
    if (to == nullptr || to->kind != host_handle_kind::write)
        return;
    host_copy_source &s = to->copy.source;
    s.known = true;
    s.device = src.opened.st_dev;
    s.inode = src.opened.st_ino;
    s.size = src.opened.st_size;
    s.mtime = src.opened.st_mtim;
}

// A filesystem keeps times in steps of a power of ten nanoseconds (FAT's writes: two seconds),
// and a time is kept exactly where it falls on a step. So one copy's stamp read back exactly
// proves every later stamp there that falls on its own coarsest step: a source stamped to the
// whole second needs no read-back after one whole second kept (an even one after an even one).
// Times up to 2038, and the mode the copy is made with, as one read-back showed. Copies read
// back against their digest (--verify) still are: the check needs the file's inode. A copy that
// is flushed on its own (FUSE, network) always is.
bool kept_as_set(const host_handle &h, const struct timespec &mtime)
{
    const host_new_copy &c = h.copy;
    return !m.exact.host_dir.empty() && m.exact.host_dir == c.target.host_dir &&
           c.fs_type != 0 && !host_fs_remote(c.fs_type) && h.written > 0 && !c.checked &&
           mtime.tv_sec >= 0 && mtime.tv_sec < (1ll << 31) &&
           host_time_step(mtime) % m.exact.step == 0;
}

// What a read-back showed: the stamp kept to the nanosecond, and the mode a new copy is made
// with. A finer stamp kept later makes the proof finer.
void learn_from_read_back(const host_handle &h, const struct stat &st, const struct timespec &set)
{
    const host_new_copy &c = h.copy;
    if (c.wanted_mode == 0 || c.mode_changed || (st.st_mode & 07777) != c.wanted_mode ||
        !host_same_time(st.st_mtim, set) || c.fs_type == 0 || host_fs_remote(c.fs_type))
        return;
    std::int64_t step = host_time_step(set);
    if (m.exact.host_dir != c.target.host_dir || m.exact.device != st.st_dev) {
        m.exact.host_dir = c.target.host_dir;
        m.exact.device = st.st_dev;
        m.exact.step = step;
    } else if (step < m.exact.step) {
        m.exact.step = step;
    }
}

}  // namespace


std::int64_t host_time_step(const struct timespec &t)
{
    if (t.tv_nsec == 0)
        return t.tv_sec % 2 == 0 ? 2'000'000'000 : 1'000'000'000;
    std::int64_t step = 1;
    for (long n = t.tv_nsec; n % 10 == 0; n /= 10)
        step *= 10;
    return step;
}

bool host_take_failed_copy(const host_target &t)
{
    if (m.failed_dir.empty() || m.failed_dir != t.host_dir || m.failed_name != t.dos_name)
        return false;
    m.failed_dir.clear();
    return true;
}

int dos_open_read(const char *path)
{
    HOST_ASSERT_MAIN();
    host_reason_begin();
    host_target &t = m.scratch_target;
    if (host_resolve(path, t) != 0 || !t.exists || !S_ISREG(t.st.st_mode)) {
        host_note_reason(errno != 0 ? errno : what_is_not_a_file(t));
        return -1;
    }
    int fd;
    if (t.pending >= 0) {
        fd = open(t.host.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        // O_NONBLOCK: an entry swapped for a FIFO since must not wait for a writer; the fstat
        // below then refuses it. On a regular file the flag does nothing.
        fd = host_open_entry(t, O_RDONLY | O_NONBLOCK);
    }
    if (fd < 0) {
        host_note_reason(errno);
        return -1;
    }
    // The status the decision was made on stands in for one read at the open: the end of the
    // read compares the handle's own status with it (copied once more from the start, then a
    // failed read), so an entry swapped or changed since the decision is caught there as surely
    // as by a status read now. A copy of ours still in the batch is read now.
    struct stat st;
    if (t.pending < 0) {
        st = t.st;
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        host_note_reason(errno);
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
    HOST_ASSERT_MAIN();
    host_reason_begin();
    host_target &t = m.scratch_target;
    int fd = host_resolve(path, t) != 0 || !t.exists ? -1 : start_copy(t, true);
    if (fd < 0)
        host_note_reason(errno != 0 ? errno : what_is_not_a_file(t));
    return fd;
}

int dos_create(const char *path)
{
    HOST_ASSERT_MAIN();
    host_reason_begin();
    host_target &t = m.scratch_target;
    int fd = host_resolve(path, t) != 0 ? -1 : start_copy(t, false);
    if (fd < 0)
        host_note_reason(errno);
    return fd;
}

std::uint16_t dos_read(int handle, void *buf, std::uint16_t count)
{
    HOST_ASSERT_MAIN();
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
                h->early_ends = 0;
                h->read_to += n;
                h->at_end = n < count && h->read_to == h->opened.st_size;
                // A source that gives more than its size grew, or is no file at all (swapped
                // for a device since the decision: it would never end).
                if (h->read_to > h->opened.st_size && !h->past_size) {
                    struct stat now;
                    if (fstat(handle, &now) != 0 || !S_ISREG(now.st_mode)) {
                        host_note_reason(SOURCE_NOT_A_FILE);
                        if (host_handle *to = info_of(m.copy_target))
                            to->unfinished = true;
                        return DOS_IO_FAILED;
                    }
                    h->past_size = true;
                }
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
            if (fstat(handle, &now) == 0 && same_content_state(now, h->opened)) {
                if (h->read_to >= h->opened.st_size)
                    return 0;
                // An end before the size the source had, its status unchanged, is no end: a
                // FUSE or network source dropped a reply. Read again from there; one that keeps
                // ending short is a failed read, never a short copy.
                if (++h->early_ends <= EARLY_ENDS_MAX)
                    continue;
                host_note_reason(SOURCE_ENDED_SHORT);
            } else if (restart_copy(handle, *h)) {
                continue;
            } else {
                host_note_reason(SOURCE_CHANGED);
            }
        } else if (errno == EINTR) {
            host_check_interrupt();
            continue;
        } else {
            host_note_reason(errno);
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
    HOST_ASSERT_MAIN();
    host_check_interrupt();
    host_handle *h = info_of(handle);
    if (h != nullptr && h->kind != host_handle_kind::write)
        h = nullptr;
    if (h != nullptr && (h->out_of_room || h->too_big)) {
        host_note_reason(h->too_big ? EFBIG : ENOSPC);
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
        if (no_room && h != nullptr && room_made < 2 &&
            make_room(*h, static_cast<std::uint64_t>(h->written) + put, count - put)) {
            ++room_made;
            continue;
        }
        host_note_reason(n == 0 ? ENOSPC : errno);
        if (h != nullptr) {
            h->out_of_room = true;
            h->unfinished = true;
        }
        if (no_room || put > 0)
            return static_cast<std::uint16_t>(put);
        return DOS_IO_FAILED;
    }
    if (h != nullptr) {
        host_copy_wrote(h->copy, static_cast<std::uint64_t>(h->written), buf, put);
        h->written += static_cast<off_t>(put);
        start_writeback(handle, *h);
    }
    return static_cast<std::uint16_t>(put);
}

// copy_file_range: the kernel moves the bytes (or shares them, where the filesystem clones),
// sparing the program's buffer two copies of each. Where anything of what dos_write does with
// the bytes is needed (the digest of --verify, room made on a full disk, a source too big for
// the target), or the kernel says no (another filesystem, one that cannot), the copy is refused
// and the program reads and writes: dos_read and dos_write then meet and tell any failure.
int dos_copy_between(int from, int to, std::uint32_t count, std::uint32_t *got,
                     std::uint32_t *put)
{
    HOST_ASSERT_MAIN();
    *got = *put = 0;
    host_handle *src = info_of(from);
    host_handle *dst = info_of(to);
    if (src == nullptr || src->kind != host_handle_kind::read || dst == nullptr ||
        dst->kind != host_handle_kind::write || to != m.copy_target || dst->out_of_room ||
        dst->too_big || dst->unfinished || host_copy_needs_bytes())
        return DOS_COPY_REFUSED;
    host_check_interrupt();
    for (;;) {
        ssize_t n = src->at_end ? 0 : host_calls.copy_file_range(from, nullptr, to, nullptr, count, 0);
        if (n > 0) {
            src->read_to += n;
            src->at_end = static_cast<std::uint32_t>(n) < count &&
                          src->read_to == src->opened.st_size;
            dst->written += n;
            start_writeback(to, *dst);
            *got = *put = static_cast<std::uint32_t>(n);
            return DOS_COPY_MOVED;
        }
        if (n < 0 && errno == EINTR) {
            host_check_interrupt();
            continue;
        }
        // A failed call moved nothing: the read and the write find out why, or do the copy.
        if (n < 0)
            return DOS_COPY_REFUSED;
        // The end, told as dos_read tells it: a source changed while it was copied is copied
        // once more from the start, and a second change fails as a read.
        src->at_end = false;
        struct stat now;
        if (fstat(from, &now) == 0 && same_content_state(now, src->opened)) {
            // Short of the size the source had: dos_read reads on from here, or fails.
            return src->read_to < src->opened.st_size ? DOS_COPY_REFUSED : DOS_COPY_MOVED;
        }
        if (restart_copy(from, *src))
            continue;
        host_note_reason(SOURCE_CHANGED);
        dst->unfinished = true;
        return DOS_COPY_READ_FAILED;
    }
}

int dos_close(int handle)
{
    HOST_ASSERT_MAIN();
    host_handle *h = info_of(handle);
    if (h == nullptr || h->kind == host_handle_kind::read) {
        if (handle == m.copy_source) {
            if (h != nullptr)
                note_source(*h);
            m.copy_source = -1;
        }
        if (h != nullptr)
            *h = host_handle{};
        // Linux releases the descriptor even when close() reports EINTR: never close twice.
        if (::close(handle) != 0 && errno != EINTR)
            return DOS_ERR_INVALID_HANDLE;  // fixed: DOS knows no other failure of a close
        return 0;
    }
    if (handle == m.copy_target)
        m.copy_target = -1;
    if (h->unfinished) {
        m.failed_dir = h->copy.target.host_dir;
        m.failed_name = h->copy.target.dos_name;
    } else {
        settle_mode(handle, *h, nullptr);
        if (h->written > 0 && h->handed_over > 0)
            host_start_writeback(handle, h->handed_over, h->written - h->handed_over, true);
    }
    // The handle stays open in the batch until the copy is named, or is closed with the copy.
    host_copy_close(handle, h->copy, h->unfinished, static_cast<std::uint64_t>(h->written),
                    h->stamp_read ? &h->stamped : nullptr);
    *h = host_handle{};
    return 0;
}

int dos_delete(const char *path)
{
    HOST_ASSERT_MAIN();
    host_target &t = m.scratch_target;
    if (host_resolve(path, t) != 0)
        return DOS_ERR_FILE_NOT_FOUND;  // fixed: DOS reports any path it cannot delete so
    host_door_forget_before_delete(t);
    // The copy that just failed is gone already, and the one in progress (an interrupted run
    // deletes it) goes now; the older copy under its name stays, since it is all the backup
    // there is.
    if (host_take_failed_copy(t))
        return 0;
    if (host_handle *h = info_of(m.copy_target);
        h != nullptr && h->kind == host_handle_kind::write && !h->unfinished &&
        h->copy.target.host_dir == t.host_dir && h->copy.target.dos_name == t.dos_name) {
        h->unfinished = true;
        host_copy_remove_temp(h->copy);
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
    if (int err = host_door_remove(t); err != 0)
        return host_dos_error(err);
    return 0;
}

int dos_get_file_time(int handle, std::uint16_t *date, std::uint16_t *time)
{
    HOST_ASSERT_MAIN();
    struct timespec mtime;
    host_handle *h = info_of(handle);
    if (h != nullptr && h->kind == host_handle_kind::read) {
        mtime = h->opened.st_mtim;
    } else {
        struct stat st;
        if (fstat(handle, &st) != 0)
            return DOS_ERR_INVALID_HANDLE;  // fixed: a descriptor that cannot be read is no handle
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
    HOST_ASSERT_MAIN();
    host_handle *h = info_of(handle);
    if (h == nullptr)
        return DOS_ERR_INVALID_HANDLE;
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    if (m.last_read.valid && m.last_read.stamp.date == date && m.last_read.stamp.time == time)
        times[1] = m.last_read.time;
    else
        times[1] = host_time_of({date, time});
    if (host_door_set_stamp(handle, times, h->kind == host_handle_kind::write) != 0) {
        host_note_reason(errno);
        return DOS_ERR_ACCESS_DENIED;
    }  // fixed: DOS refuses a stamp only as access denied
    if (h->kind != host_handle_kind::write)
        return 0;
    if (kept_as_set(*h, times[1])) {
        h->stamped = {};
        h->stamped.st_dev = m.exact.device;
        h->stamped.st_mtim = times[1];
        h->stamp_read = true;
        h->copy.wanted_mode = 0;  // made with it, as the copy read back here was, or set since
        return flush_copy(handle, *h);
    }
    struct stat st;
    dos_stamp wanted{date, time};
    if (fstat(handle, &st) == 0) {
        learn_from_read_back(*h, st, times[1]);
        dos_stamp kept = host_stamp_of(st.st_mtim);
        // A filesystem of steps coarser than the stamp's keeps the time cut to its step, which
        // its measure says, once.
        if ((kept.date != wanted.date || kept.time != wanted.time) &&
            !host_time_kept(h->copy.target.drive, st.st_dev, h->copy.dir_fd, h->copy.fs_type,
                            times[1], st.st_mtim))
            host_say_times_not_kept(h->copy.target.drive);
        h->stamped = st;
        h->stamp_read = true;
        settle_mode(handle, *h, &st);
    }
    return flush_copy(handle, *h);
}

int dos_disk_reset()
{
    HOST_ASSERT_MAIN();
    int result = host_publish_copies();
    if (host_flush_written() != 0)
        result = DOS_ERR_WRITE_FAULT;
    if (host_check_copies_again() != 0)
        result = DOS_ERR_WRITE_FAULT;
    // Every copy's fate is known now.
    host_release_console();
    return result;
}
