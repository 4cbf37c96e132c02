// The door: every change the program makes to a filesystem, each followed by the forgetting
// it calls for in the caches that lookup/ keeps (the lookups of a decision, the attribute
// values remembered per inode, the listings, what was read ahead). Changes to a new copy that
// has no name yet spoil only the lookups (they find it by its name in the batch) or nothing.
// The naming of a batch (publish/naming.cpp) is the one change made elsewhere: it runs on the
// flush thread and in a signal's handler, and the main flow takes its names in afterwards
// (host_take_in_named).
#include "publish/state.h"
#include "attrib/attrib.h"
#include "calls/calls.h"
#include "terminal/terminal.h"
#include "threads/threads.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The directory a change to t's name is confined to: none for a link, whose entry lies
// elsewhere too, or a root.
const std::string *confined_to(const host_target &t)
{
    return t.is_link || t.is_root ? nullptr : &t.host_dir;
}

int answer(int result)
{
    return result == 0 ? 0 : errno;
}

}  // namespace

void host_door_forget_before_delete(const host_target &t)
{
    host_forget(nullptr, confined_to(t));
}

int host_door_remove(const host_target &t)
{
    return host_door_remove_older(t, t.dir_fd);
}

int host_door_remove_older(const host_target &t, int dir_fd)
{
    if (host_calls.unlinkat(dir_fd, t.host_name.c_str(), 0) != 0)
        return errno;
    host_note_removed(t.host_dir, t.host_name);
    return 0;
}

namespace {

bool same_entry(int dir_fd, const char *a, const char *b)
{
    struct stat x, y;
    return fstatat(dir_fd, a, &x, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstatat(dir_fd, b, &y, AT_SYMLINK_NOFOLLOW) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// from takes the name to, never over another entry: 0 or the errno. A filesystem without the
// flag is asked first whether to is free (another process may take it in the moment between:
// a race no call without the flag closes).
int rename_to_new(int dir_fd, const char *from, const char *to)
{
    if (host_calls.renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat st;
    if (fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return answer(host_calls.renameat(dir_fd, from, dir_fd, to));
}

}  // namespace

int host_door_rename_older(const host_target &t, const std::string &from, const std::string &to)
{
    int fd = t.dir_fd;
    int err = rename_to_new(fd, from.c_str(), to.c_str());
    // Where names fold case, to is from itself, and a rename to it changes nothing: by way of a
    // name of our own for the instant between (a power cut there leaves a temporary, which the
    // next run clears: no copy, never a wrong one).
    if (err == EEXIST && same_entry(fd, from.c_str(), to.c_str())) {
        char step[HOST_TEMP_SIZE];
        host_temp_name(step, true);
        err = rename_to_new(fd, from.c_str(), step);
        if (err == 0 && (err = rename_to_new(fd, step, to.c_str())) != 0)
            host_calls.renameat(fd, step, fd, from.c_str());
    }
    if (err != 0)
        return err;
    host_note_removed(t.host_dir, from);
    host_note_created(t.host_dir, to);
    host_forget(nullptr, &t.host_dir);
    return 0;
}

int host_door_set_stamp(int fd, const struct timespec times[2], bool unnamed)
{
    int err = answer(host_calls.futimens(fd, times));
    // A new copy has no name yet; any other file may be seen under several.
    if (unnamed)
        host_forget_unnamed();
    else
        host_forget(nullptr);
    return err;
}

int host_door_set_mode(int fd, mode_t mode)
{
    return answer(fchmod(fd, mode));
}

int host_door_empty_copy(int fd)
{
    return answer(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 ? 0 : -1);
}

int host_door_open_unnamed(int dir_fd)
{
    int fd;
    do
        fd = host_calls.open_unnamed(dir_fd, host_new_copy_access() | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int host_door_open_new_copy(int dir_fd, std::string &temp, bool &marked)
{
    temp.clear();
    marked = false;
    int fd = host_door_open_unnamed(dir_fd);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    char name[HOST_TEMP_SIZE];
    for (int attempt = 0; attempt < 100; ++attempt) {
        host_temp_name(name, false);
        temp = name;
        // Known to the handler before it exists, so that no instant leaves it behind.
        host_note_in_progress(dir_fd, name);
        fd = openat(dir_fd, name,
                    O_CREAT | O_EXCL | host_new_copy_access() | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    0666);
        // Held from its first instant on; a run clearing stale temporaries that took the lock
        // first removes this file: the copy takes another name.
        if (fd >= 0 && host_hold_temp(fd) == host_temp_hold::taken) {
            ::close(fd);
            host_note_in_progress(-1, nullptr);
            continue;
        }
        if (fd >= 0) {
            // Marked only once held: a run that finds the mark finds the lock taken.
            marked = host_mark_new_temp(fd);
            return fd;
        }
        host_note_in_progress(-1, nullptr);
        if (errno != EEXIST && errno != EINTR)
            break;
    }
    temp.clear();
    return -1;
}

int host_door_probe_stamp(int dir_fd, bool may_name, const struct timespec &set,
                          struct timespec &kept)
{
    // Its file lives while the terminating signals are held off, and the temporary of a copy in
    // progress (the probe may run before that copy closes) stays known to their handler.
    host_signal_guard hold(host_terminating_signals());
    host_publish_part &p = publish_state();
    int in_progress = p.in_progress_dir;
    char in_progress_temp[HOST_TEMP_SIZE];
    std::memcpy(in_progress_temp, p.in_progress_temp, sizeof in_progress_temp);
    std::string temp;
    bool marked = false;  // the file goes with its name
    int fd = may_name ? host_door_open_new_copy(dir_fd, temp, marked)
                      : host_door_open_unnamed(dir_fd);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const struct timespec times[2] = {set, set};
        struct stat st;
        err = host_calls.futimens(fd, times) == 0 && fstat(fd, &st) == 0 ? 0 : errno;
        if (err == 0)
            kept = st.st_mtim;
        // Closed before its name goes: NFS would keep an open file under a name of its own.
        ::close(fd);
        host_door_remove_temp(dir_fd, temp);
    }
    if (in_progress >= 0)
        host_note_in_progress(in_progress, in_progress_temp);
    return err;
}

void host_door_remove_temp(int dir_fd, const std::string &temp)
{
    if (temp.empty())
        return;
    host_calls.unlinkat(dir_fd, temp.c_str(), 0);
    host_note_in_progress(-1, nullptr);
}

namespace {

host_publish_part &m = publish_state();

constexpr std::uint16_t STORED = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;

int set_attributes_now(const host_target &t, std::uint16_t attrib)
{
    host_forget(nullptr);  // decide on what the entry holds now
    errno = 0;
    host_attr_change change;
    struct stat st = t.st;
    if (t.pending >= 0) {
        change = host_set_attributes_of(t.host, st, attrib);
    } else {
        // Changed through a handle on the very entry that was resolved: a name swapped for a
        // link since can lead nowhere else.
        host_fd entry{host_open_entry(t, O_PATH)};
        if (entry.fd < 0)
            return DOS_ERR_FILE_NOT_FOUND;  // fixed: the entry went since it was resolved
        if (fstat(entry.fd, &st) != 0 || st.st_dev != t.st.st_dev || st.st_ino != t.st.st_ino)
            return DOS_ERR_ACCESS_DENIED;  // fixed: another entry under the name now
        char handle_path[HOST_FD_PATH_SIZE];
        host_fd_path(handle_path, entry.fd);
        change = host_set_attributes_of(handle_path, st, attrib);
    }
    // The decision's own reads remembered the value it changed: that goes too.
    if (change.touched)
        host_forget(&st);
    if (change.failed)
        host_note_reason(errno != 0 ? errno : ENOTSUP);
    // fixed: DOS answers any attribute it cannot store as access denied
    return change.failed ? DOS_ERR_ACCESS_DENIED : 0;
}

// t is the source of the copy queued last, as it was read for it.
bool is_last_source(const host_target &t)
{
    const host_copy_source &s = m.last_source;
    return s.known && t.exists && t.pending < 0 && S_ISREG(t.st.st_mode) &&
           t.st.st_dev == s.device && t.st.st_ino == s.inode;
}

bool still_as_copied(const host_target &t, const host_copy_source &s)
{
    return t.st.st_dev == s.device && t.st.st_ino == s.inode && t.st.st_size == s.size &&
           host_same_time(t.st.st_mtim, s.mtime);
}

// The clear waits with the record of the copy queued last, wherever that is now; false when
// the record is gone.
std::string dos_path_of(const host_target &t)
{
    std::string path = t.dos_dir;
    if (path.size() > 3)
        path += '\\';
    path += t.dos_name;
    return path;
}

bool attach_clear(const host_target &t)
{
    std::string path = dos_path_of(t);
    for (int i = 0; i < m.pending_count; ++i) {
        host_pending_copy &c = m.pending[i];
        if (c.serial == m.serial && c.waiting()) {
            c.clear_waits = true;
            std::snprintf(c.source_path, sizeof c.source_path, "%s", path.c_str());
            return true;
        }
    }
    for (host_named_copy &n : m.unflushed) {
        if (n.serial == m.serial) {
            n.clear_waits = true;
            n.source_path = path;
            return true;
        }
    }
    return false;
}

}  // namespace

int host_door_set_attributes(const host_target &t, std::uint16_t attrib)
{
    if (!is_last_source(t))
        return set_attributes_now(t, attrib);
    std::uint16_t now = host_attributes_of(t);
    if ((now & ATTR_ARCHIVE) == 0 || ((now ^ attrib) & STORED) != ATTR_ARCHIVE)
        return set_attributes_now(t, attrib);
    // Only the archive bit goes, and only once the copy is on the medium under its name: a
    // copy that is lost (a failed flush, a crash, a power cut) leaves the bit set.
    if (attach_clear(t))
        return 0;
    if (m.last_outcome == copy_state::durable && still_as_copied(t, m.last_source)) {
        if (!m.verify)
            return set_attributes_now(t, attrib);
        // Read back once more at the end of the run first: the clear waits for that.
        host_named_copy n;
        n.serial = m.serial;
        n.clear_waits = true;
        n.source = m.last_source;
        n.source_path = dos_path_of(t);
        host_keep_clear(n);
    }
    return 0;  // lost or dropped: the bit stays
}

namespace {

// The program asked for the clear long ago and was told it would be made: only the host can
// tell it was not. The copy still counts.
void report_clear_failed(const std::string &dos_path)
{
    std::string text = "Couldn't clear the archive attribute of " + host_printable(dos_path);
    if (const char *why = dos_failure_reason())
        text += std::string(": ") + why;
    text += '\n';
    host_report_after_line(text.data(), text.size());
}

void make_clear(const host_named_copy &n, host_target &t)
{
    // A source changed since it was read is not what the copy holds: its bit stays.
    if (host_resolve(n.source_path.c_str(), t) != 0 || !t.exists ||
        !still_as_copied(t, n.source))
        return;
    std::uint16_t now = host_attributes_of(t);
    if ((now & ATTR_ARCHIVE) != 0 &&
        set_attributes_now(t, static_cast<std::uint16_t>(now & ~ATTR_ARCHIVE)) != 0)
        report_clear_failed(n.source_path);
}

}  // namespace

void host_make_due_clears()
{
    // Read back, a durable copy may still be lost at the run's end: its clear waits for that.
    if (m.verify && !m.checked_again)
        return;
    std::vector<host_named_copy> due;
    due.swap(m.due_clears);
    host_target t;
    for (const host_named_copy &n : due)
        make_clear(n, t);
    host_named_copy kept;
    while (host_next_kept_clear(kept))
        if (!host_copy_lost(kept.serial))
            make_clear(kept, t);
}
