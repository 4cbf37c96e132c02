// Temporary names of ours: made, held while their run lives, marked, recognised, and cleared
// away when a run left them behind.
//
// A name alone proves nothing: a user may name a file anything, and copy one of ours. So a
// temporary of ours carries a mark only TVX writes: an extended attribute naming the token of
// its name and its own inode (a copy of it, cp -a or rsync -X, has another inode). And it is
// held under an open file description lock (F_OFD_SETLK) for as long as its run has it open,
// taken before the mark is set: a run that finds the mark and can take that lock knows the
// file is an abandoned one of ours, and only then removes it, and only in a directory it is
// about to write a copy into. That lock means something only where one kernel sees every
// holder, or the server keeps the locks: local filesystems, FUSE over a block device (fuseblk),
// SMB without nobrl, NFSv4 unless its locks are kept local. Elsewhere, and where the filesystem
// keeps no extended attributes (vfat, exFAT: nothing there outlives a remount that a user's
// tools could not give as well: inode numbers are made anew at each mount, attribute bits are
// any DOS program's), temporaries stay and the run says so once.
#include "publish/state.h"
#include "attrib/attrib.h"
#include "lookup/lookup.h"
#include "calls/calls.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <algorithm>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "drives/drives.h"

namespace {

host_publish_part &m = publish_state();

constexpr std::size_t TOKEN_DIGITS = HOST_TEMP_TOKEN_DIGITS;

const char *run_token()
{
    if (m.temp_token[0] == '\0') {
        unsigned long long bits = 0;
        if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
            // No random source: the clock and the PID still make clashes unlikely, and a clash
            // only costs another name (O_EXCL) or a lock that cannot be taken.
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            bits = static_cast<unsigned long long>(now.tv_nsec) ^
                   (static_cast<unsigned long long>(now.tv_sec) << 20) ^
                   (static_cast<unsigned long long>(getpid()) << 40);
        }
        static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
        for (std::size_t i = 0; i < TOKEN_DIGITS; ++i, bits >>= 5)
            m.temp_token[i] = digits[bits & 31];
        m.temp_token[TOKEN_DIGITS] = '\0';
    }
    return m.temp_token;
}

// Made before main, so before any thread of ours: the flush thread takes names too.
const char *const token_made = run_token();

// The mark: the token as in the name, a colon, the file's inode in decimal.
constexpr const char *MARK = "user.tvx.temp";
constexpr std::size_t MARK_SIZE = TOKEN_DIGITS + 1 + 24;

std::size_t mark_value(char out[MARK_SIZE], const char *token, ino_t ino)
{
    char *p = out;
    for (std::size_t i = 0; i < TOKEN_DIGITS; ++i)
        *p++ = token[i];
    *p++ = ':';
    p = host_put_number(p, static_cast<unsigned long>(ino));
    return static_cast<std::size_t>(p - out);
}

bool no_marks_here(int err)
{
    return err == ENOTSUP || err == ENOSYS;
}

enum class proof { ours, not_ours, none_kept };

// What the file open as fd (status st), found under the temporary name name, is.
proof proven(int fd, std::string_view name, const struct stat &st)
{
    char want[MARK_SIZE];
    std::size_t n = mark_value(want, name.data() + std::strlen(HOST_TEMP_PREFIX), st.st_ino);
    char got[MARK_SIZE + 1];
    ssize_t length = fgetxattr(fd, MARK, got, sizeof got);
    if (length < 0)
        return no_marks_here(errno) ? proof::none_kept : proof::not_ours;
    return static_cast<std::size_t>(length) == n && std::memcmp(got, want, n) == 0
               ? proof::ours
               : proof::not_ours;
}

// The filesystem's own options of the mount of device, "" when not found.
std::string mount_options(dev_t device)
{
    std::vector<host_mount> mounts;
    std::string options;
    if (host_read_mounts(mounts))
        for (const host_mount &mount : mounts)
            if (mount.device == device)
                options = mount.options;  // the last mount of it is the one that shows
    return options;
}

bool has_option(const std::string &options, std::string_view option)
{
    std::string_view rest(options);
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        if (rest.substr(0, comma) == option)
            return true;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// True where a lock we cannot take is held by a run that lives, whatever machine or namespace it
// runs in: one kernel sees every holder, or the server keeps the locks (and drops those of a
// client that is gone).
bool locks_trusted(int fd, const struct stat &dir_st)
{
    switch (host_kind_of_type(host_fs_type(fd, dir_st.st_dev)).locks) {
    case host_locks::trusted:
        return true;
    case host_locks::on_block_device:
        return major(dir_st.st_dev) != 0;  // fuseblk: the block device is this machine's alone
    case host_locks::server_unless_nobrl: {
        std::string options = mount_options(dir_st.st_dev);
        return !options.empty() && !has_option(options, "nobrl");
    }
    case host_locks::nfs4_server: {
        std::string options = mount_options(dir_st.st_dev);
        return options.find("vers=4") != std::string::npos &&
               !has_option(options, "local_lock=posix") && !has_option(options, "local_lock=all");
    }
    case host_locks::untrusted:
        break;
    }
    return false;
}

enum class stale_answer { removed, look_alike, unproven, left, live };

// Removes dir_fd/name if it is a temporary of ours whose lock can be taken (where locks are
// trusted): its run is gone.
stale_answer clear_one(int dir_fd, const char *name, bool trusted)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return stale_answer::look_alike;
    host_fd owned(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return stale_answer::look_alike;
    switch (proven(fd, name, st)) {
    case proof::not_ours:
        return stale_answer::look_alike;
    case proof::none_kept:
        return stale_answer::unproven;
    case proof::ours:
        break;
    }
    if (!trusted)
        return stale_answer::left;
    // A read lock is refused while the live run holds its write lock.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0)
        return stale_answer::live;
    // Still the same file under that name, still marked: removed while its lock is ours.
    struct stat now;
    if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino || proven(fd, name, st) != proof::ours)
        return stale_answer::look_alike;
    return unlinkat(dir_fd, name, 0) == 0 ? stale_answer::removed : stale_answer::left;
}

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

}  // namespace

void host_temp_name(char out[HOST_TEMP_SIZE], bool for_link)
{
    char *p = out;
    for (const char *s = HOST_TEMP_PREFIX; *s; ++s)
        *p++ = *s;
    for (const char *s = run_token(); *s; ++s)
        *p++ = *s;
    *p++ = '-';
    if (for_link)
        *p++ = 'l';
    p = host_put_number(p, ++m.temp_serial);
    for (const char *s = HOST_TEMP_SUFFIX; *s; ++s)
        *p++ = *s;
    *p = '\0';
}

host_temp_hold host_hold_temp(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return host_temp_hold::held;
    if (errno == EAGAIN || errno == EACCES)
        return host_temp_hold::taken;
    return host_temp_hold::no_locks;
}

void host_clear_stale_temps(const host_target &t, int dir_fd)
{
    if (!m.temps_cleared.insert(t.host_dir).second)
        return;
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::unique_ptr<DIR, dir_closer> dir(fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return;
    }
    struct stat dir_st;
    bool trusted = fstat(fd, &dir_st) == 0 && locks_trusted(fd, dir_st);
    const char *own = run_token();
    bool left = false;
    bool unproven = false;
    while (struct dirent *de = readdir(dir.get())) {
        std::string_view name(de->d_name);
        if (!host_is_temp_name(name) ||
            name.substr(std::strlen(HOST_TEMP_PREFIX), TOKEN_DIGITS) == own)
            continue;
        stale_answer a = clear_one(fd, de->d_name, trusted);
        left = left || a == stale_answer::left;
        unproven = unproven || a == stale_answer::unproven;
    }
    if (left && !m.temps_left_told) {
        m.temps_left_told = true;
        dos_printf(DOS_STDERR,
                   "%s holds temporary files of another run; on this filesystem TVX cannot tell "
                   "whether that run still writes them, so they stay\n",
                   t.dos_dir.c_str());
    }
    if (unproven && !m.temps_unproven_told) {
        m.temps_unproven_told = true;
        dos_printf(DOS_STDERR,
                   "%s holds files named like temporary files of TVX; this filesystem keeps no "
                   "mark that proves them TVX's own, so they stay\n",
                   t.dos_dir.c_str());
    }
}

bool host_mark_temp(int fd, ino_t ino)
{
    if (ino == 0) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return false;
        ino = st.st_ino;
    }
    char value[MARK_SIZE];
    std::size_t n = mark_value(value, run_token(), ino);
    return host_calls.fsetxattr(fd, MARK, value, n, 0) == 0;
}

void host_unmark_temp(int fd)
{
    fremovexattr(fd, MARK);
}

bool host_mark_new_temp(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 ||
        std::find(m.unmarked_devices.begin(), m.unmarked_devices.end(), st.st_dev) !=
            m.unmarked_devices.end())
        return false;
    if (host_mark_temp(fd, st.st_ino))
        return true;
    if (no_marks_here(errno))
        m.unmarked_devices.push_back(st.st_dev);
    return false;
}
