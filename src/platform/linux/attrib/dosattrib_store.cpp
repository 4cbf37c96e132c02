// The user.DOSATTRIB store (Samba, Wine, dosemu2): its extended attribute read (through a
// directory handle where the kernel allows, or from what a reader read ahead), remembered per
// inode, and written.
#include "attrib/stores.h"
#include "calls/calls.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

// getxattrat (Linux 6.13) has the same number on every architecture that took the common table.
#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_getxattrat 464
#endif

namespace {

host_attrib_part &m = attrib_state();

// getxattr of a place: by path, links followed as getxattr does; through the handle, the entry
// itself (it is no link: its status said so).
ssize_t get_xattr(const host_attr_place &at, const char *name, void *buf, std::size_t size)
{
    if (at.dir_fd >= 0)
        return host_xattr_at(at.dir_fd, at.entry, at.path, name, buf, size);
    return getxattr(at.path, name, buf, size);
}

}  // namespace

bool host_xattrs_unsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

stored host_read_raw(const host_attr_place &at, int fd, const char *name,
                     std::vector<unsigned char> &raw)
{
    raw.resize(256);
    ssize_t n;
    if (at.ahead != nullptr && at.ahead->attr_length != HOST_AHEAD_NO_ATTR &&
        std::strcmp(name, HOST_DOSATTRIB) == 0) {
        n = at.ahead->attr_length;
        if (n >= 0)
            std::memcpy(raw.data(), at.ahead->attr, static_cast<std::size_t>(n));
        else
            errno = static_cast<int>(-n);
    } else {
        n = fd >= 0 ? fgetxattr(fd, name, raw.data(), raw.size())
                    : get_xattr(at, name, raw.data(), raw.size());
    }
    if (n < 0)
        return host_xattrs_unsupported(errno) ? stored::unsupported : stored::absent;
    raw.resize(static_cast<std::size_t>(n));
    return stored::found;
}

stored host_read_dosattrib(const host_attr_place &at, dosattrib_value &v)
{
    std::vector<unsigned char> raw;
    stored s = host_read_raw(at, -1, HOST_DOSATTRIB, raw);
    if (s != stored::found)
        return s;
    return host_parse_dosattrib(raw, v) && v.has_word ? stored::found : stored::absent;
}

namespace {

stored read_word(const host_attr_place &at, std::uint32_t &word)
{
    dosattrib_value v;
    stored s = host_read_dosattrib(at, v);
    if (s == stored::found)
        word = v.word;
    return s;
}

}  // namespace

// What user.DOSATTRIB held, through the memo (attrib/memo.cpp). FAT answers through an ioctl
// whose changes need not move the change time, so only answers from the extended attribute
// itself are kept.
stored host_cached_dosattrib(const host_attr_place &at, const struct stat &st,
                             std::uint32_t &word)
{
    int answer;
    if (host_no_user_xattrs(st.st_dev))
        return stored::unsupported;
    if (host_recall_dosattrib(st, word, answer))
        return static_cast<stored>(answer);
    stored s = read_word(at, word);
    if (s != stored::unsupported)
        host_remember_dosattrib(st, s == stored::found ? word : 0, static_cast<int>(s));
    else
        host_note_no_user_xattrs(st.st_dev);
    return s;
}

int host_write_dosattrib(const char *path, int fd, const std::vector<unsigned char> &value)
{
    int r = fd >= 0 ? host_calls.fsetxattr(fd, HOST_DOSATTRIB, value.data(), value.size(), 0)
                    : host_calls.setxattr(path, HOST_DOSATTRIB, value.data(), value.size(), 0);
    return r == 0 ? 0 : errno;
}

ssize_t host_xattr_at(int dir_fd, const char *name, const char *host_path, const char *xattr,
                      void *buf, std::size_t size)
{
#ifdef SYS_getxattrat
    if (!m.no_getxattrat.load(std::memory_order_relaxed)) {
        struct {
            std::uint64_t value;
            std::uint32_t size;
            std::uint32_t flags;
        } args{reinterpret_cast<std::uintptr_t>(buf), static_cast<std::uint32_t>(size), 0};
        long n = syscall(SYS_getxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, xattr, &args,
                         sizeof args);
        if (n >= 0 || errno != ENOSYS)
            return n;
        m.no_getxattrat.store(true, std::memory_order_relaxed);
    }
#endif
    // The directory by its handle's own link in /proc, the entry by name beneath it: no name on
    // the way that another process could swap for a link out of the drive.
    char through_handle[HOST_FD_PATH_SIZE];
    if (m.proc_fds.load(std::memory_order_relaxed) == proc_fds_state::unknown)
        m.proc_fds.store(access("/proc/self/fd", X_OK) == 0 ? proc_fds_state::usable
                                                             : proc_fds_state::unusable,
                         std::memory_order_relaxed);
    if (m.proc_fds.load(std::memory_order_relaxed) == proc_fds_state::usable &&
        host_fd_path(through_handle, dir_fd, name))
        return lgetxattr(through_handle, xattr, buf, size);
    return lgetxattr(host_path, xattr, buf, size);
}
