// Helpers for the test machine where busybox sh is too slow under emulation (a process start
// costs milliseconds there):
//   vm_tool tree SEED COUNT SRC OLD     sources (small and large) and older copies of every second
//   vm_tool verdict SRC TGT             classifies every target copy after a power cut
//   vm_tool ticker FILE                 writes and fsyncs FILE every 0.1 s until killed
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::uint64_t rng_state;

std::uint64_t next_random()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

bool write_file(const std::string &path, std::size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<std::uint64_t> buf(8192);
    while (size > 0) {
        for (auto &w : buf)
            w = next_random();
        std::size_t n = size < buf.size() * 8 ? size : buf.size() * 8;
        if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
            close(fd);
            return false;
        }
        size -= n;
    }
    return close(fd) == 0;
}

int make_tree(unsigned seed, int count, const std::string &src, const std::string &old)
{
    rng_state = 0x9E3779B97F4A7C15ull ^ seed;
    for (int i = 0; i < count; ++i) {
        // Every tenth name in lower case: its older copy is where an earlier version made it,
        // under the upper-case DOS name, and takes the source's name on the way.
        char name[16], old_name[16];
        std::snprintf(name, sizeof name, i % 10 == 4 ? "f%03d.dat" : "F%03d.DAT", i);
        std::snprintf(old_name, sizeof old_name, "F%03d.DAT", i);
        bool big = i % 15 == 7;
        std::size_t size = big ? 1048576 + next_random() % 1048576 : next_random() % 32768;
        if (!write_file(src + "/" + name, size))
            return std::perror(name), 1;
        if (i % 2 == 0) {
            std::string path = old + "/" + old_name;
            if (!write_file(path, size / 2 + 100))
                return std::perror(name), 1;
            struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
            if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
                return std::perror(name), 1;
        }
    }
    return 0;
}

bool same_bytes(const std::string &a, const std::string &b)
{
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    static char ba[65536], bb[65536];
    while (same) {
        ssize_t na = read(fa, ba, sizeof ba), nb = read(fb, bb, sizeof bb);
        if (na != nb || na < 0 || std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0)
            same = false;
        else if (na == 0)
            break;
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

// Prints "absent complete stale lying replacing misstamped" and one line per lying or misstamped
// copy. replacing: the lying copies that took the place of an older copy (tree made those for the
// even-numbered files); misstamped: complete copies without their source's stamp. A copy whose bytes differ
// from its source must carry an older stamp (in DOS steps of 2 seconds) so that the next run
// copies it again; anything else would pass for current.
int verdict(const std::string &src, const std::string &tgt)
{
    DIR *d = opendir(src.c_str());
    if (!d)
        return std::perror(src.c_str()), 1;
    int absent = 0, complete = 0, stale = 0, lying = 0, replacing = 0, misstamped = 0;
    std::string details;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string s = src + "/" + e->d_name, t = tgt + "/" + e->d_name;
        struct stat ss, ts;
        if (stat(s.c_str(), &ss) != 0)
            continue;
        if (stat(t.c_str(), &ts) != 0) {
            ++absent;
            continue;
        }
        if (ts.st_size == ss.st_size && same_bytes(s, t)) {
            if (ts.st_mtim.tv_sec / 2 == ss.st_mtim.tv_sec / 2) {
                ++complete;
                continue;
            }
            ++misstamped;
            char line[512];
            std::snprintf(line, sizeof line, "%s: complete, stamped %+lld s from its source\n",
                          e->d_name,
                          static_cast<long long>(ts.st_mtim.tv_sec - ss.st_mtim.tv_sec));
            details += line;
            continue;
        }
        if (ts.st_mtim.tv_sec / 2 < ss.st_mtim.tv_sec / 2) {
            ++stale;
            continue;
        }
        ++lying;
        int number = -1;
        if (std::sscanf(e->d_name + 1, "%d", &number) == 1 && number % 2 == 0)
            ++replacing;
        char line[512];
        std::snprintf(line, sizeof line, "%s: %lld of %lld bytes, stamped %+lld s from its source\n",
                      e->d_name, static_cast<long long>(ts.st_size),
                      static_cast<long long>(ss.st_size),
                      static_cast<long long>(ts.st_mtim.tv_sec - ss.st_mtim.tv_sec));
        details += line;
    }
    closedir(d);
    std::printf("%d %d %d %d %d %d\n%s", absent, complete, stale, lying, replacing, misstamped,
                details.c_str());
    return 0;
}

int ticker(const char *path)
{
    for (unsigned long i = 0;; ++i) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            char text[32];
            int n = std::snprintf(text, sizeof text, "%lu\n", i);
            if (write(fd, text, static_cast<std::size_t>(n)) != n || fsync(fd) != 0) {
                // The filesystem under test may fail; keep ticking until killed.
            }
            close(fd);
        }
        struct timespec pause = {0, 100000000};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "tree" && argc == 6)
        return make_tree(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)),
                         std::atoi(argv[3]), argv[4], argv[5]);
    if (cmd == "verdict" && argc == 4)
        return verdict(argv[2], argv[3]);
    if (cmd == "ticker" && argc == 3)
        return ticker(argv[2]);
    std::fprintf(stderr, "usage: vm_tool tree SEED COUNT SRC OLD | verdict SRC TGT | ticker FILE\n");
    return 2;
}
