// The attributes of a resolved entry, read and carried over through a handle of that very
// entry: a name exchanged since for a link out of the drive leads nowhere else.
#include "lookup/state.h"
#include "attrib/attrib.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// A resolved entry pinned: an O_PATH handle of that very entry (checked by device and inode),
// reached as /proc/self/fd/N, so that every call made by path reaches that file even when its
// name has been exchanged since for a link out of the drive.
struct pinned_entry {
    host_fd handle{-1};
    char path[HOST_FD_PATH_SIZE] = {};
};

bool pin(const host_target &t, pinned_entry &p)
{
    p.handle.fd = host_open_entry(t, O_PATH);
    struct stat st;
    if (p.handle.fd < 0 || fstat(p.handle.fd, &st) != 0 || st.st_dev != t.st.st_dev ||
        st.st_ino != t.st.st_ino)
        return false;
    return host_fd_path(p.path, p.handle.fd);
}

}  // namespace

std::uint16_t host_attributes_of(const host_target &t)
{
    if (t.is_root)
        return ATTR_DIRECTORY;
    // A copy not yet named is reached through its own descriptor already.
    if (t.pending >= 0)
        return host_attributes_of(t.host, t.st);
    pinned_entry p;
    if (!pin(t, p))
        return host_attributes_from_status(t.host, t.st);
    std::uint16_t attrib = host_attributes_via(t.host, p.path, t.st);
    // Links to directories and pseudo-filesystems are system entries: no walk follows them.
    if (S_ISDIR(t.st.st_mode) && (t.is_link || host_is_pseudo_fs(p.path, t.st)))
        attrib |= ATTR_SYSTEM;
    return attrib;
}

int host_take_over_attributes(const host_target &old, int new_fd, std::uint32_t *after_naming)
{
    pinned_entry p;
    if (old.pending >= 0)
        return host_take_over_attributes(old.host, old.st, new_fd, after_naming);
    // The older copy is no longer the file decided on: nothing of it is carried over.
    if (!pin(old, p)) {
        host_mark_new_copy(new_fd);
        return EAGAIN;
    }
    return host_take_over_via(old.host, p.path, old.st, new_fd, after_naming);
}
