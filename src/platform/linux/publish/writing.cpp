// A new copy while it is written: its start (the file, unnamed or made ahead, its attributes),
// the room it may need freed, and its end, when the program closes it: into the batch, or
// dropped.
#include "publish/state.h"
#include "attrib/attrib.h"
#include "drives/drives.h"
#include "terminal/terminal.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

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
    host_fd file{host_open_entry(t, O_RDONLY | O_NONBLOCK)};
    host_fd dir{openat(t.is_link ? host_dir_handle(t.drive, t.real_dir) : t.dir_fd, ".",
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return fixed_in_place(file.fd) || fixed_in_place(dir.fd);
}

bool may_start(const host_target &t)
{
    return !t.is_root && !t.trailing_separator && !(t.exists && refuses_writing(t));
}

// A descriptor the batch holds may be what is missing: the batch is named now, and the call
// tried once more.
template <typename Call>
int retried_if_out_of_descriptors(Call call)
{
    int fd = call();
    if (fd < 0 && errno == EMFILE && host_copies_waiting()) {
        host_publish_copies();
        fd = call();
    }
    return fd;
}

// The copy's own file and its own handle of the target directory: opened here, or made ahead.
// -1 with errno.
int obtain_file(const host_target &t, const struct stat *dir_st, bool made_ahead_allowed,
                host_new_copy &c, bool &made_ahead)
{
    made_ahead = false;
    if (made_ahead_allowed && dir_st != nullptr && c.fs_type != 0) {
        int fd = host_take_ready_copy(t.dir_fd, *dir_st, c.fs_type, c.dir_fd);
        made_ahead = fd >= 0;
        if (made_ahead)
            return fd;
    }
    c.dir_fd = host_dir_handle_counted(
        retried_if_out_of_descriptors([&] { return fcntl(t.dir_fd, F_DUPFD_CLOEXEC, 0); }));
    if (c.dir_fd < 0)
        return -1;
    host_clear_stale_temps(t, c.dir_fd);
    int fd = retried_if_out_of_descriptors([&] { return host_door_open_new_copy(c.dir_fd, c.temp, c.marked); });
    if (fd < 0) {
        host_dir_handle_let_go(c.dir_fd);
        c.dir_fd = -1;
    }
    return fd;
}

// Opened for writing, the new copy takes over what an in-place truncation would have kept of
// the older one (its attribute word, stored value and permissions); created, it is marked as a
// new copy (one made ahead was marked by its maker).
void mark_attributes(const host_target &t, int fd, bool taken_over, bool made_ahead, long fs_type,
                     std::uint32_t &after_naming)
{
    if (taken_over)
        host_take_over_attributes(t, fd, &after_naming);
    else if (made_ahead)
        ;
    else if (fs_type != 0)
        host_mark_new_copy(fd, fs_type);
    else
        host_mark_new_copy(fd);
}

// The permission bits of a copy of a file of mode source: the source's within base, none of
// the special bits (as cp without -p), and read and write for the owner always: without its
// owner's write bit a copy reads as read-only, which a new copy never is, and a later run could
// not replace it.
mode_t copy_mode(mode_t source, mode_t base)
{
    return (source & base & 0777) | S_IRUSR | S_IWUSR;
}

// A new copy gets its source's bits less the umask; one that replaces an older copy keeps what
// the older one had (taken over), but never more than its source. Where they differ from the
// bits the file was made with they are set now, before its first byte: a temporary name is
// open to whoever the directory lets in. A default ACL of the directory may still have made it
// otherwise: the stamp's read-back tells. Where the filesystem keeps no bits of its own, the
// umask's alone are asked for, never read-only.
void settle_start_mode(const host_target &t, int fd, bool taken_over, mode_t source_mode,
                       host_new_copy &c)
{
    if (!host_keeps_modes(c.fs_type, fd)) {
        if (!taken_over)
            c.wanted_mode = (0666 & ~host_umask()) | S_IWUSR | S_IRUSR;
        return;
    }
    // What a replacing copy has is read: its take-over may have carried nothing over.
    struct stat now;
    mode_t made = 0666 & ~host_umask();
    if (taken_over)
        made = fstat(fd, &now) == 0 ? now.st_mode & 07777 : 07777;
    c.wanted_mode = copy_mode(source_mode != 0 ? source_mode : 0666,
                              taken_over ? t.st.st_mode : ~host_umask());
    c.mode_changed = taken_over;
    if (c.wanted_mode != made) {
        host_door_set_mode(fd, c.wanted_mode);
        c.mode_changed = true;
    }
}

}  // namespace

int host_copy_start(const host_target &t, bool keep_attributes, mode_t source_mode,
                    host_new_copy &c)
{
    HOST_ASSERT_MAIN();
    host_forget_unnamed();  // the lookups find the name's copies in the batch
    c = host_new_copy{};
    if (!may_start(t)) {
        errno = t.is_root || t.trailing_separator || !S_ISREG(t.st.st_mode) ? EISDIR : EACCES;
        return -1;
    }
    host_install_signal_handlers();
    // One status read of the directory tells the filesystem for the flush, its type for the
    // attributes and the size limit, and which files made ahead are there: the lookup of the
    // name made it already.
    struct stat dir_st;
    bool dir_known = host_dir_status(t.host_dir, t.dir_fd, dir_st);
    c.fs_type = dir_known ? host_fs_type(t.dir_fd, dir_st.st_dev) : 0;
    bool taken_over = t.exists && keep_attributes;
    bool made_ahead = false;
    int fd = obtain_file(t, dir_known ? &dir_st : nullptr, !taken_over, c, made_ahead);
    if (fd < 0)
        return -1;
    mark_attributes(t, fd, taken_over, made_ahead, c.fs_type, c.share_word);
    settle_start_mode(t, fd, taken_over, source_mode, c);
    c.replaces = t.exists && t.pending < 0;
    c.room_held = c.replaces ? static_cast<std::uint64_t>(t.st.st_blocks) * 512 : 0;
    host_note_target_dir(t.drive, t.host_dir);
    c.target = t;
    c.target.dir_fd = -1;
    c.target.real_dir_fd = -1;
    if (dir_known)
        host_note_written(c.dir_fd, dir_st);
    return fd;
}

namespace {

// The room the filesystem of fd has free now, and its block size; false when it cannot tell.
bool free_room(int fd, std::uint64_t &free_bytes, std::uint64_t &block)
{
    struct statvfs vfs;
    if (fstatvfs(fd, &vfs) != 0)
        return false;
    block = vfs.f_frsize != 0 ? vfs.f_frsize : 4096;
    free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * block;
    return true;
}

// What the filesystem needs beyond the data blocks of need bytes (need rounded to blocks). Where
// its accounting is exact, as much for as much as the older copy took beyond its own data
// blocks (the extent or indirect blocks st_blocks shows): an exact fit in place is copied. On
// FAT one cluster, for the directory's growth by the new name. Elsewhere (a share's server,
// FUSE) what the free space tells is counted short: a guess that is wrong loses the older
// copy for a copy that fails anyway.
std::uint64_t room_beyond_data(const host_new_copy &c, std::uint64_t need, std::uint64_t block)
{
    switch (host_room_accounting_of(c.fs_type)) {
    case host_room_accounting::exact: {
        auto size = static_cast<std::uint64_t>(std::max<off_t>(c.target.st.st_size, 0));
        std::uint64_t data = (size + block - 1) / block * block;
        if (data == 0 || c.room_held <= data)
            return 0;
        long double share = static_cast<long double>(c.room_held - data) * need / data;
        return static_cast<std::uint64_t>(std::ceil(share));
    }
    case host_room_accounting::clusters:
        return block;
    case host_room_accounting::loose:
    default:
        return std::max<std::uint64_t>(4 * block, need / 64);
    }
}

// True when the rest of the copy fits in the room the older copy holds and the free space: the
// older copy may go.
bool older_copy_makes_it_fit(const host_new_copy &c, std::uint64_t still_to_write)
{
    std::uint64_t free_bytes = 0;
    std::uint64_t block = 0;
    if (!free_room(c.dir_fd, free_bytes, block))
        return false;
    std::uint64_t need = (still_to_write + block - 1) / block * block;
    need += room_beyond_data(c, need, block);
    return c.room_held + free_bytes >= need;
}

}  // namespace

// First the files made ahead, then the older copies of the batch waiting to be named, then
// this copy's own older copy, whose room the decision already counted as free (an in-place copy
// would have cut it to nothing by now), but only when the copy fits then. A dropped copy the
// writeback thread still holds is let go first.
bool host_copy_make_room(host_new_copy &c, std::uint64_t still_to_write, bool source_grew)
{
    host_settle_writeback();
    if (host_stop_ready_copies())
        return true;
    if (host_batch_holds_room()) {
        host_publish_copies();
        return true;
    }
    if (!c.replaces || source_grew || !older_copy_makes_it_fit(c, still_to_write) ||
        host_door_remove_older(c.target, c.dir_fd) != 0)
        return false;
    c.replaces = false;
    return true;
}

void host_copy_remove_temp(host_new_copy &c)
{
    host_door_remove_temp(c.dir_fd, c.temp);
    c.temp.clear();
}

void host_copy_close(int fd, host_new_copy &c, bool unfinished, std::uint64_t bytes,
                     const struct stat *stamped)
{
    // The copy joins the batch, unnamed: only a copy of the same name there may go.
    host_forget_unnamed();
    if (unfinished) {
        // The older copy, if any, stays as it was.
        host_door_remove_temp(c.dir_fd, c.temp);
        host_dir_handle_let_go(c.dir_fd);
        ::close(fd);
        host_copy_move(c.state, copy_state::dropped);
        return;
    }
    // A copy of the same name still waiting in the batch is superseded (found by name: the batch
    // may have moved since the open).
    host_drop_pending_named(c.target);
    // The handle stays open in the batch until the copy is named.
    host_queue_copy(fd, c, bytes, stamped);
    // No resolution is under way here: the clears whose copies became durable are made.
    host_make_due_clears();
}

int host_copy_flush(int fd, host_new_copy &c)
{
    if (!host_flushes_each(c.fs_type))
        return 0;
    int err;
    do
        err = fsync(fd) == 0 ? 0 : errno;
    while (err == EINTR);
    c.flushed = err == 0;
    return err;
}
