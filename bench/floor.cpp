// Two floors, each the least a tool must do, on one thread and with no logic of its own.
//
//     floor SOURCE_DIR TARGET_DIR
//     floor --copy SOURCE_DIR TARGET_DIR
//
// The first is a rerun's: it lists the source directory once and reads the status of each
// source and of its target by the same name, both relative to an open directory so no path is
// walked twice, and says at the end how many targets were current.
//
// The second is a durable first copy's: the calls tvx makes for each new copy with every
// guarantee on, and nothing else. For each regular file of the source directory: its status and
// its stored DOS attributes (user.DOSATTRIB), opened and its status read again, an unnamed file
// in the target marked with the archive bit, the bytes read and written, the source's status
// once more (changed while read?), the stamp set, and the copy named; every 1,024 copies, and
// at the end, one syncfs before the names. What tvx spends beyond this is its own work.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A stored attribute of a name in a directory, in one call where the kernel has getxattrat
// (6.13), as tvx reads it; else through the descriptor's path.
ssize_t attribute_at(int dir, const char *name, char *value, size_t size)
{
#if defined(__x86_64__) || defined(__aarch64__)
    struct {
        std::uint64_t value;
        std::uint32_t size;
        std::uint32_t flags;
    } args = {reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
    long n = syscall(464, dir, name, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB", &args, sizeof args);
    if (n >= 0 || errno != ENOSYS)
        return n;
#endif
    char path[4096];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dir, name);
    return lgetxattr(path, "user.DOSATTRIB", value, size);
}

bool newer(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool dot_entry(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int rerun(DIR *source, int target)
{
    int source_fd = dirfd(source);
    unsigned long current = 0;
    unsigned long stale = 0;
    while (const struct dirent *e = readdir(source)) {
        if (dot_entry(e->d_name))
            continue;
        struct stat s;
        struct stat t;
        if (fstatat(source_fd, e->d_name, &s, 0) != 0 || !S_ISREG(s.st_mode))
            continue;
        if (fstatat(target, e->d_name, &t, 0) == 0 && !newer(s.st_mtim, t.st_mtim))
            ++current;
        else
            ++stale;
    }
    std::printf("%lu current, %lu to copy\n", current, stale);
    return 0;
}

struct made {
    int fd;
    char name[256];
};

// Flushes the filesystem, then names the copies made since the last flush.
bool name_all(int target, std::vector<made> &batch)
{
    bool ok = batch.empty() || syncfs(target) == 0;
    for (made &m : batch) {
        ok = linkat(m.fd, "", target, m.name, AT_EMPTY_PATH) == 0 && ok;
        close(m.fd);
    }
    batch.clear();
    return ok;
}

int copy(DIR *source, int target)
{
    int source_fd = dirfd(source);
    std::vector<char> buffer(61440);
    std::vector<made> batch;
    unsigned long copied = 0;
    bool ok = true;
    while (const struct dirent *e = readdir(source)) {
        if (dot_entry(e->d_name))
            continue;
        struct stat s;
        char attr[256];
        if (fstatat(source_fd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(s.st_mode))
            continue;
        attribute_at(source_fd, e->d_name, attr, sizeof attr);
        int in = openat(source_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0 || fstat(in, &s) != 0) {
            ok = false;
            continue;
        }
        int out = openat(target, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (out < 0 || fsetxattr(out, "user.DOSATTRIB", "0x20", 5, 0) != 0) {
            ok = false;
            close(in);
            continue;
        }
        ssize_t n;
        while ((n = read(in, buffer.data(), buffer.size())) > 0)
            if (write(out, buffer.data(), static_cast<size_t>(n)) != n)
                ok = false;
        struct stat after;
        const struct timespec times[2] = {{0, UTIME_NOW}, s.st_mtim};
        ok = n == 0 && fstat(in, &after) == 0 && futimens(out, times) == 0 && ok;
        close(in);
        made m{out, {}};
        std::snprintf(m.name, sizeof m.name, "%s", e->d_name);
        batch.push_back(m);
        ++copied;
        if (batch.size() == 1024)
            ok = name_all(target, batch) && ok;
    }
    ok = name_all(target, batch) && ok;
    std::printf("%lu copied\n", copied);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    bool copying = argc == 4 && std::strcmp(argv[1], "--copy") == 0;
    if (argc != 3 && !copying) {
        std::fprintf(stderr, "usage: floor [--copy] SOURCE_DIR TARGET_DIR\n");
        return 2;
    }
    DIR *source = opendir(argv[argc - 2]);
    int target = open(argv[argc - 1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source == nullptr || target < 0) {
        std::perror("floor");
        return 2;
    }
    int result = copying ? copy(source, target) : rerun(source, target);
    closedir(source);
    close(target);
    return result;
}
