// Records kept in an unnamed file rather than in memory (spill.h).
#include "spill.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t BUFFER = 64 << 10;

// Where temporary files go, as every tool asks (TMPDIR, else /tmp); never the target, which
// may be the very medium under suspicion. Where that directory takes no unnamed file, an
// anonymous one in memory: still outside the process's own address space.
int make_unnamed()
{
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] != '/')
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && std::strcmp(dir, "/tmp") != 0)
        fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = memfd_create("tvx-held", MFD_CLOEXEC);
    return fd;
}

// Writes the tail out at the file's end; what cannot be written stays in memory from then on.
void write_tail(host_spill &s)
{
    if (s.fd < 0 && !s.in_memory) {
        s.fd = make_unnamed();
        s.in_memory = s.fd < 0;
    }
    if (s.in_memory)
        return;
    std::size_t done = 0;
    while (done < s.tail.size()) {
        ssize_t n = pwrite(s.fd, s.tail.data() + done, s.tail.size() - done,
                           static_cast<off_t>(s.in_file + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            s.in_memory = true;  // a full /tmp: the rest is kept here
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    s.in_file += done;
    s.tail.erase(s.tail.begin(), s.tail.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace

void host_spill_begin(host_spill &s)
{
    s.tail.reserve(BUFFER);
}

void host_spill_add(host_spill &s, const void *bytes, std::size_t n)
{
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        if (!s.in_memory && s.tail.size() >= BUFFER)
            write_tail(s);
        std::size_t take = s.in_memory ? n : std::min(n, BUFFER - s.tail.size());
        s.tail.insert(s.tail.end(), p, p + take);
        p += take;
        n -= take;
    }
}

bool host_spill_empty(const host_spill &s)
{
    return s.in_file == 0 && s.tail.empty();
}

void host_spill_clear(host_spill &s)
{
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
    s.in_memory = false;
    s.in_file = 0;
    s.tail = {};
}

void host_spill_reader_begin(host_spill_reader &r)
{
    r.buffer.resize(BUFFER);
}

void host_spill_rewind(host_spill_reader &r)
{
    r.at = 0;
    r.used = r.filled = 0;
}

bool host_spill_read(const host_spill &s, host_spill_reader &r, void *out, std::size_t n)
{
    char *to = static_cast<char *>(out);
    while (n > 0) {
        if (r.used == r.filled) {
            r.used = r.filled = 0;
            if (r.at < s.in_file) {
                std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(r.buffer.size(), s.in_file - r.at));
                ssize_t got = pread(s.fd, r.buffer.data(), want, static_cast<off_t>(r.at));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return false;
                r.filled = static_cast<std::size_t>(got);
            } else {
                // The tail is read where it is.
                std::uint64_t from = r.at - s.in_file;
                if (from + n > s.tail.size())
                    return false;
                std::memcpy(to, s.tail.data() + from, n);
                r.at += n;
                return true;
            }
        }
        std::size_t take = std::min(n, r.filled - r.used);
        std::memcpy(to, r.buffer.data() + r.used, take);
        r.used += take;
        r.at += take;
        to += take;
        n -= take;
    }
    return true;
}
