// Two floors (the rerun's in three forms), each the least a tool must do, on one thread and with no logic of its own.
//
//     floor SOURCE_DIR TARGET_DIR
//     floor --attributes SOURCE_DIR TARGET_DIR
//     floor --batched SOURCE_DIR TARGET_DIR
//     floor --copy SOURCE_DIR TARGET_DIR
//
// The first is a rerun's: it lists the source directory once and reads the status of each
// source and of its target by the same name, both relative to an open directory so no path is
// walked twice, and says at the end how many targets were current. With --attributes it also
// reads each source's stored DOS attributes (user.DOSATTRIB), as a tool must that shows no
// system file: the least a rerun of tvx must do. With --batched it does the same, but both
// status reads of each file go through an io_uring ring, 256 files a call: the kernel then
// makes them on its own workers, so there are all but no calls per file, and what that costs
// in processor time shows. (The attribute read stays a call: io_uring reads one only through
// an open file or a path from the working directory.)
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
#include <string>
#include <vector>

#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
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

// a later than b, for struct timespec and struct statx_timestamp alike.
template <typename Time>
bool newer(const Time &a, const Time &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool dot_entry(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int rerun(DIR *source, int target, bool attributes)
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
        char attr[256];
        if (attributes)
            attribute_at(source_fd, e->d_name, attr, sizeof attr);
        if (fstatat(target, e->d_name, &t, 0) == 0 && !newer(s.st_mtim, t.st_mtim))
            ++current;
        else
            ++stale;
    }
    std::printf("%lu current, %lu to copy\n", current, stale);
    return 0;
}

// A ring of io_uring, mapped; statx requests go in, their results come out.
struct ring {
    int fd = -1;
    unsigned entries = 0;
    unsigned *sq_tail = nullptr, *sq_mask = nullptr, *sq_array = nullptr;
    unsigned *cq_head = nullptr, *cq_tail = nullptr, *cq_mask = nullptr;
    io_uring_sqe *sqes = nullptr;
    io_uring_cqe *cqes = nullptr;
};

bool ring_open(ring &r, unsigned entries)
{
    io_uring_params p{};
    r.fd = static_cast<int>(syscall(__NR_io_uring_setup, entries, &p));
    if (r.fd < 0)
        return false;
    auto map = [&](std::size_t size, off_t what) {
        void *at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.fd, what);
        return at == MAP_FAILED ? nullptr : static_cast<char *>(at);
    };
    char *sq = map(p.sq_off.array + p.sq_entries * sizeof(unsigned), IORING_OFF_SQ_RING);
    char *cq = map(p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe), IORING_OFF_CQ_RING);
    char *sqes = map(p.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES);
    if (sq == nullptr || cq == nullptr || sqes == nullptr)
        return false;
    r.entries = p.sq_entries;
    r.sq_tail = reinterpret_cast<unsigned *>(sq + p.sq_off.tail);
    r.sq_mask = reinterpret_cast<unsigned *>(sq + p.sq_off.ring_mask);
    r.sq_array = reinterpret_cast<unsigned *>(sq + p.sq_off.array);
    r.cq_head = reinterpret_cast<unsigned *>(cq + p.cq_off.head);
    r.cq_tail = reinterpret_cast<unsigned *>(cq + p.cq_off.tail);
    r.cq_mask = reinterpret_cast<unsigned *>(cq + p.cq_off.ring_mask);
    r.cqes = reinterpret_cast<io_uring_cqe *>(cq + p.cq_off.cqes);
    r.sqes = reinterpret_cast<io_uring_sqe *>(sqes);
    return true;
}

// The status of each name in names (relative to dir) into out, in one call per ring's worth.
bool statx_all(ring &r, int dir, const std::vector<const char *> &names,
               std::vector<struct statx> &out, std::vector<int> &results)
{
    for (std::size_t i = 0; i < names.size();) {
        unsigned tail = __atomic_load_n(r.sq_tail, __ATOMIC_ACQUIRE);
        unsigned n = 0;
        for (; n < r.entries && i < names.size(); ++n, ++i) {
            unsigned slot = (tail + n) & *r.sq_mask;
            io_uring_sqe &e = r.sqes[slot];
            std::memset(&e, 0, sizeof e);
            e.opcode = IORING_OP_STATX;
            e.fd = dir;
            e.addr = reinterpret_cast<std::uintptr_t>(names[i]);
            e.len = STATX_TYPE | STATX_MTIME;
            e.off = reinterpret_cast<std::uintptr_t>(&out[i]);
            e.statx_flags = AT_SYMLINK_NOFOLLOW;
            e.user_data = i;
            r.sq_array[slot] = slot;
        }
        __atomic_store_n(r.sq_tail, tail + n, __ATOMIC_RELEASE);
        if (syscall(__NR_io_uring_enter, r.fd, n, n, IORING_ENTER_GETEVENTS, nullptr, 0) < 0)
            return false;
        unsigned head = __atomic_load_n(r.cq_head, __ATOMIC_ACQUIRE);
        for (; head != __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE); ++head) {
            const io_uring_cqe &c = r.cqes[head & *r.cq_mask];
            results[c.user_data] = c.res;
        }
        __atomic_store_n(r.cq_head, head, __ATOMIC_RELEASE);
    }
    return true;
}

// The attribute floor's work, with each source's and each target's status read in batches: one
// batch of sources, each regular file's attributes read, then one batch of targets.
int batched_rerun(DIR *source, int target)
{
    ring r;
    if (!ring_open(r, 256)) {
        std::perror("floor: io_uring");
        return 2;
    }
    int source_fd = dirfd(source);
    std::vector<std::string> names;
    while (const struct dirent *e = readdir(source))
        if (!dot_entry(e->d_name))
            names.emplace_back(e->d_name);
    std::vector<const char *> all;
    for (const std::string &n : names)
        all.push_back(n.c_str());
    std::vector<struct statx> src(all.size());
    std::vector<int> src_res(all.size());
    if (!statx_all(r, source_fd, all, src, src_res))
        return 2;
    std::vector<const char *> files;
    std::vector<struct statx> seen;
    char attr[256];
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (src_res[i] != 0 || !S_ISREG(src[i].stx_mode))
            continue;
        attribute_at(source_fd, all[i], attr, sizeof attr);
        files.push_back(all[i]);
        seen.push_back(src[i]);
    }
    std::vector<struct statx> dst(files.size());
    std::vector<int> dst_res(files.size());
    if (!statx_all(r, target, files, dst, dst_res))
        return 2;
    unsigned long current = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (dst_res[i] == 0 && !newer(seen[i].stx_mtime, dst[i].stx_mtime))
            ++current;
    std::printf("%lu current, %lu to copy\n", current, files.size() - current);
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
    bool attributes = argc == 4 && std::strcmp(argv[1], "--attributes") == 0;
    bool batched = argc == 4 && std::strcmp(argv[1], "--batched") == 0;
    if (argc != 3 && !copying && !attributes && !batched) {
        std::fprintf(stderr, "usage: floor [--attributes | --batched | --copy] SOURCE_DIR TARGET_DIR\n");
        return 2;
    }
    DIR *source = opendir(argv[argc - 2]);
    int target = open(argv[argc - 1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source == nullptr || target < 0) {
        std::perror("floor");
        return 2;
    }
    int result = copying   ? copy(source, target)
                 : batched ? batched_rerun(source, target)
                           : rerun(source, target, attributes);
    closedir(source);
    close(target);
    return result;
}
