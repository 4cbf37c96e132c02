// A passthrough FUSE filesystem over a backing directory whose directories of one name cannot
// be read: readdir fails with EIO there (opening them and everything else works), as a failing
// disk answers getdents. Entries of a second name, where one is given, are listed but their
// status fails with EIO, as an inode the disk cannot read; those of a third are listed and then
// not found, as an entry removed meanwhile. Files of a fourth name end early once: the first
// read of each gives only the first third of what it asked (the kernel takes a short read for
// the end), its status unchanged, as a network source that drops a reply. Files of a fifth
// name end at a third of their size on every read, their status still giving all of it.
//
// With --time-step=S, the modification time set on a file is kept cut down to a multiple
// of S seconds (whole, or a fraction of one that divides it: 0.01 as exFAT), and with
// --time-step=0 not at all: the file keeps the time of the call, as a
// filesystem that ignores the times it is given.
//
// With --lying, every read answers each byte inverted: a medium that does not keep what
// it was given. What was written stays in the kernel's page cache (the mount is not direct_io),
// so only a reader that drops those pages and asks the medium sees the lie.
//
// faulty_fs [--time-step=S] [--lying] BACKING MOUNTPOINT BADNAME [SICK [GONE [SHORT [ENDS]]]]
//   (foreground until unmounted)
//
// With FAULTY_WRITE_BEHIND=1 in its environment it writes as a network client does: a write the
// backing disk has no room for is answered as done, and the failure is told at the file's next
// fsync or flush (close), as the cifs client tells a full share.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

int backing = -1;
long long time_step = -1;  // ns a set time is cut to; 0: times set are not kept; -1 exact
bool lying = false;
constexpr long long NS = 1'000'000'000;

// "S" or "S.F" seconds in nanoseconds; -2 for anything else: a step past a second is whole
// seconds, one below divides a second.
long long parse_step(const char *text)
{
    char *end = nullptr;
    long long whole = std::strtoll(text, &end, 10);
    if (end == text || whole < 0)
        return -2;
    long long part = 0, scale = NS;
    if (*end == '.')
        for (++end; *end >= '0' && *end <= '9' && scale > 1; ++end) {
            scale /= 10;
            part += (*end - '0') * scale;
        }
    if (*end != '\0')
        return -2;
    long long step = whole * NS + part;
    return (step > 0 && step < NS && NS % step != 0) || (step > NS && step % NS != 0) ? -2 : step;
}
std::string bad_name;
std::string sick_name;
std::string gone_name;
std::string short_name;
std::string ends_name;
std::set<std::string> cut_once;  // files of short_name whose read has ended early
bool write_behind = false;
std::map<int, int> late_errors;  // backing descriptor -> the failure its next flush tells

// The path relative to the backing directory ("." for the root).
std::string rel(const char *path)
{
    // FUSE paths begin with a slash: "/SUB/OK.TXT" becomes "SUB/OK.TXT". With the slash left on,
    // an *at call would ignore backing and look from the host's own root.
    return path[1] == '\0' ? std::string(".") : std::string(path + 1);
}

// Turns the -1 and errno of a system call into the negative errno that libfuse expects. Results of
// zero or more pass through, which is how reads and writes return their byte counts.
int fail(int rc)
{
    return rc < 0 ? -errno : rc;
}

bool last_is(const char *path, const std::string &name)
{
    const char *last = std::strrchr(path, '/');
    // "/SUB/BAD" matches BAD, "/BAD/IN.TXT" does not. An unset name must match nothing: the root
    // "/" has an empty last component and would otherwise equal it.
    return !name.empty() && last != nullptr && name == last + 1;
}

bool is_bad(const char *path)
{
    return last_is(path, bad_name);
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    // Decided before the backing entry is looked at, so a real entry can be listed and still fail
    // here. Lookups below a sick directory fail too, as the kernel must first resolve the
    // directory itself.
    if (last_is(path, sick_name))
        return -EIO;
    if (last_is(path, gone_name))
        return -ENOENT;
    // A symbolic link is reported as a link; the kernel then asks fs_readlink for its target.
    return fail(fstatat(backing, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int fs_readlink(const char *path, char *buf, size_t size)
{
    // readlinkat writes no terminator, so one byte is held back for it. A longer target is cut
    // short.
    ssize_t n = readlinkat(backing, rel(path).c_str(), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags)
{
    if (is_bad(path))
        return -EIO;
    // backing is an O_PATH handle and cannot be read from, so even the root is opened anew.
    int fd = openat(backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    // From here the stream owns fd and closedir closes it; only the failure branch closes it by
    // hand.
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -errno;
    }
    // Offset 0 hands libfuse the whole listing in one call. No status is given with a name, so the
    // sick and gone entries appear here and fail only in fs_getattr.
    while (struct dirent *de = readdir(dir))
        fill(buf, de->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

int fs_mkdir(const char *path, mode_t mode)
{
    return fail(mkdirat(backing, rel(path).c_str(), mode));
}

int fs_unlink(const char *path)
{
    return fail(unlinkat(backing, rel(path).c_str(), 0));
}

int fs_rmdir(const char *path)
{
    return fail(unlinkat(backing, rel(path).c_str(), AT_REMOVEDIR));
}

int fs_rename(const char *from, const char *to, unsigned int flags)
{
    // The flags go through, so that a request such as RENAME_NOREPLACE is honoured by the backing
    // filesystem in one step.
    return fail(renameat2(backing, rel(from).c_str(), backing, rel(to).c_str(), flags));
}

int fs_link(const char *from, const char *to)
{
    return fail(linkat(backing, rel(from).c_str(), backing, rel(to).c_str(), 0));
}

int fs_chmod(const char *path, mode_t mode, fuse_file_info *)
{
    return fail(fchmodat(backing, rel(path).c_str(), mode, 0));
}

int fs_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    // An open handle is used where there is one, since its access was settled at open; otherwise a
    // descriptor is opened for this call alone.
    if (fi != nullptr)
        return fail(ftruncate(static_cast<int>(fi->fh), size));
    int fd = openat(backing, rel(path).c_str(), O_WRONLY);
    if (fd < 0)
        return -errno;
    // errno is taken before close can change it.
    int rc = fail(ftruncate(fd, size));
    close(fd);
    return rc;
}

int fs_utimens(const char *path, const struct timespec tv[2], fuse_file_info *)
{
    struct timespec kept[2] = {tv[0], tv[1]};
    for (struct timespec &t : kept) {
        if (time_step < 0 || t.tv_nsec == UTIME_OMIT)
            continue;
        if (time_step == 0) {
            t.tv_nsec = UTIME_NOW;
        } else if (t.tv_nsec != UTIME_NOW && time_step < NS) {
            t.tv_nsec = t.tv_nsec / time_step * time_step;
        } else if (t.tv_nsec != UTIME_NOW) {
            long long per = time_step / NS, s = t.tv_sec;
            t.tv_sec = static_cast<time_t>((s >= 0 ? s : s - per + 1) / per * per);
            t.tv_nsec = 0;
        }
    }
    return fail(utimensat(backing, rel(path).c_str(), kept, AT_SYMLINK_NOFOLLOW));
}

int fs_open(const char *path, fuse_file_info *fi)
{
    int fd = openat(backing, rel(path).c_str(), fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    // The backing descriptor travels in fh to the read, write, truncate and fsync callbacks, until
    // fs_release closes it.
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_create(const char *path, mode_t mode, fuse_file_info *fi)
{
    int fd = openat(backing, rel(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_read(const char *path, char *buf, size_t size, off_t at, fuse_file_info *fi)
{
    if (last_is(path, short_name) && cut_once.insert(path).second)
        size = size / 3;
    struct stat st;
    if (last_is(path, ends_name) && fstat(static_cast<int>(fi->fh), &st) == 0) {
        off_t end = st.st_size / 3;
        size = at >= end ? 0 : std::min<size_t>(size, static_cast<size_t>(end - at));
    }
    ssize_t got = pread(static_cast<int>(fi->fh), buf, size, at);
    for (ssize_t i = 0; lying && i < got; ++i)
        buf[i] = static_cast<char>(~buf[i]);
    return fail(static_cast<int>(got));
}

int fs_write(const char *, const char *buf, size_t size, off_t at, fuse_file_info *fi)
{
    int fd = static_cast<int>(fi->fh);
    ssize_t put = pwrite(fd, buf, size, at);
    if (write_behind && (put < 0 ? errno == ENOSPC || errno == EDQUOT
                                 : static_cast<size_t>(put) < size)) {
        late_errors[fd] = ENOSPC;
        return static_cast<int>(size);
    }
    return fail(static_cast<int>(put));
}

// The failure a write behind kept for fd, told once.
int late_error(int fd)
{
    auto it = late_errors.find(fd);
    if (it == late_errors.end())
        return 0;
    int err = it->second;
    late_errors.erase(it);
    return -err;
}

int fs_flush(const char *, fuse_file_info *fi)
{
    return late_error(static_cast<int>(fi->fh));
}

int fs_statfs(const char *, struct statvfs *st)
{
    return fail(fstatvfs(backing, st));
}

int fs_release(const char *, fuse_file_info *fi)
{
    late_errors.erase(static_cast<int>(fi->fh));
    close(static_cast<int>(fi->fh));
    return 0;
}

int fs_fsync(const char *, int datasync, fuse_file_info *fi)
{
    int fd = static_cast<int>(fi->fh);
    if (int err = late_error(fd))
        return err;
    return fail(datasync ? fdatasync(fd) : fsync(fd));
}

// Attributes through /proc/self/fd of an O_PATH handle: the xattr calls have no *at form.
std::string proc_path(const char *path, int &fd)
{
    // O_PATH needs no read permission on the entry. The caller must keep fd open while it uses the
    // path, then close it; on failure fd is negative and errno tells why.
    fd = openat(backing, rel(path).c_str(), O_PATH | O_NOFOLLOW);
    return fd < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd);
}

int fs_setxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
    int fd;
    std::string p = proc_path(path, fd);
    if (fd < 0)
        return -errno;
    int rc = fail(setxattr(p.c_str(), name, value, size, flags));
    close(fd);
    return rc;
}

int fs_getxattr(const char *path, const char *name, char *value, size_t size)
{
    int fd;
    std::string p = proc_path(path, fd);
    if (fd < 0)
        return -errno;
    // A size of 0 asks only for the value's length, which comes back as the positive result.
    int rc = fail(static_cast<int>(getxattr(p.c_str(), name, value, size)));
    close(fd);
    return rc;
}

int fs_listxattr(const char *path, char *list, size_t size)
{
    int fd;
    std::string p = proc_path(path, fd);
    if (fd < 0)
        return -errno;
    int rc = fail(static_cast<int>(listxattr(p.c_str(), list, size)));
    close(fd);
    return rc;
}

int fs_removexattr(const char *path, const char *name)
{
    int fd;
    std::string p = proc_path(path, fd);
    if (fd < 0)
        return -errno;
    int rc = fail(removexattr(p.c_str(), name));
    close(fd);
    return rc;
}

// A lying medium's written pages stay cached: not dropped at each open (kernel_cache), nor when
// a status shows the file changed (auto_inval_data).
void *fs_init(fuse_conn_info *conn, fuse_config *cfg)
{
    if (lying) {
        cfg->kernel_cache = 1;
        conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    char *program = argv[0];
    for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0; ++argv, --argc) {
        if (std::strncmp(argv[1], "--time-step=", 12) == 0)
            time_step = parse_step(argv[1] + 12);
        else if (std::strcmp(argv[1], "--lying") == 0)
            lying = true;
        else
            break;
    }
    if (argc < 4 || argc > 8 || time_step < -1) {
        std::fprintf(stderr, "usage: faulty_fs [--time-step=S] [--lying] BACKING MOUNTPOINT "
                             "BADNAME [SICK [GONE [SHORT [ENDS]]]]\n");
        return 2;
    }
    backing = open(argv[1], O_PATH | O_DIRECTORY);
    if (backing < 0) {
        std::perror(argv[1]);
        return 1;
    }
    bad_name = argv[3];
    const char *behind = std::getenv("FAULTY_WRITE_BEHIND");
    write_behind = behind != nullptr && std::strcmp(behind, "1") == 0;
    if (argc >= 5)
        sick_name = argv[4];
    if (argc >= 6)
        gone_name = argv[5];
    if (argc >= 7)
        short_name = argv[6];
    if (argc == 8)
        ends_name = argv[7];
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.readdir = fs_readdir;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.flush = fs_flush;
    ops.setxattr = fs_setxattr;
    ops.getxattr = fs_getxattr;
    ops.listxattr = fs_listxattr;
    ops.removexattr = fs_removexattr;
    // Foreground, one thread, and the kernel's own permission checks (we run as root).
    char *args[] = {program, argv[2], const_cast<char *>("-f"), const_cast<char *>("-s"),
                    const_cast<char *>("-o"),
                    const_cast<char *>("default_permissions,allow_other,fsname=faulty"),
                    nullptr};
    return fuse_main(6, args, &ops, nullptr);
}
