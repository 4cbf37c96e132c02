// Temporary names of ours: made, held while their run lives, recognised, and cleared away when
// a run left them behind.
//
// A name alone proves nothing: another process may live in another PID namespace, a PID is
// reused, a user may name a file anything. So a temporary of ours carries a random token and
// is held under an open file description lock (F_OFD_SETLK) for as long as its run has it open:
// a run that can take that lock knows the file is abandoned, and only then removes it, and only
// in a directory it is about to write a copy into. Creating a temporary and locking it are two
// steps; a clearing run that takes the lock between them makes the creator give that name up
// (host_hold_temp answers taken), so no live copy is ever removed.
#include "publish/state.h"
#include "attrib/attrib.h"
#include "lookup/lookup.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

enum class stale_answer { removed, kept, live };

// Removes dir_fd/name if it is a regular file whose lock can be taken: its run is gone.
stale_answer clear_one(int dir_fd, const char *name)
{
    int fd = openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return stale_answer::kept;
    host_fd owned(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return stale_answer::kept;
    if (host_hold_temp(fd) != host_temp_hold::held)
        return stale_answer::live;
    // Still the same file under that name: removed while its lock is ours.
    struct stat now;
    if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino)
        return stale_answer::kept;
    return unlinkat(dir_fd, name, 0) == 0 ? stale_answer::removed : stale_answer::kept;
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
    bool trusted = fstat(fd, &dir_st) == 0 && !host_fs_remote(host_fs_type(fd, dir_st.st_dev));
    const char *own = run_token();
    bool left = false;
    while (struct dirent *de = readdir(dir.get())) {
        std::string_view name(de->d_name);
        if (!host_is_temp_name(name) ||
            name.substr(std::strlen(HOST_TEMP_PREFIX), TOKEN_DIGITS) == own)
            continue;
        if (!trusted) {
            left = true;
            continue;
        }
        clear_one(fd, de->d_name);
    }
    if (left && !m.temps_left_told) {
        m.temps_left_told = true;
        dos_printf(DOS_STDERR,
                   "%s holds temporary files of another run; on this filesystem TVX cannot tell "
                   "whether that run still writes them, so they stay\n",
                   t.dos_dir.c_str());
    }
}
