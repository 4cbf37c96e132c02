// Read-back (--verify): each copy's bytes are digested as they are written, and after its
// batch's flush it is read again from the medium, its cached pages dropped first, before it
// gets its name. A copy that reads back otherwise is lost: never named, so its older copy stays.
// Media that wrap late writes onto early data (sticks claiming more room than they have) spoil
// copies that were right when checked, so the run's end reads all of them once more.
#include "publish/state.h"
#include "terminal/terminal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

host_publish_part &m = publish_state();

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ull;
constexpr std::size_t BUFFER = 1u << 20;

std::uint64_t rotl(std::uint64_t x, int r)
{
    return (x << r) | (x >> (64 - r));
}

std::uint64_t mix(std::uint64_t lane, std::uint64_t word)
{
    return rotl(lane + word * P2, 31) * P1;
}

std::uint64_t word_at(const unsigned char *p)
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Four lanes of 8 bytes each: four multiplications in flight, not one chain.
void add_stripe(host_digest &d, const unsigned char *p)
{
    for (int i = 0; i < 4; ++i)
        d.lane[i] = mix(d.lane[i], word_at(p + 8 * i));
}

// How much of one copy is asked from the medium ahead, all copies of a batch at once: the
// device then works on many reads together, not one small file after another. Past it, the
// reads' own readahead takes over.
constexpr off_t AHEAD = 4 << 20;
constexpr int CHECK_WINDOW = 256;  // named copies opened and asked ahead at once at the end

// Clean after the flush, the file's cached pages go, and its first part is asked again from the
// medium.
void ask_from_medium(int fd)
{
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    posix_fadvise(fd, 0, AHEAD, POSIX_FADV_WILLNEED);
}

// The digest of what fd holds, read from its medium (ask_from_medium was called for it); false
// when it cannot be read whole.
bool digest_of_file(int fd, unsigned char *buffer, std::uint64_t &length, std::uint64_t &value,
                    host_read_back_shown *shown)
{
    host_digest d;
    host_digest_begin(d);
    for (off_t at = 0;;) {
        ssize_t got = pread(fd, buffer, BUFFER, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            length = static_cast<std::uint64_t>(at);
            return false;
        }
        if (got == 0)
            break;
        host_digest_add(d, buffer, static_cast<std::size_t>(got));
        m.read_back_done.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        if (shown != nullptr)
            shown->update();
        at += got;
    }
    // What was read is not kept: it would only crowd out the cache of what is still to copy.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    length = d.length;
    value = host_digest_value(d);
    return true;
}

bool matches(int fd, unsigned char *buffer, std::uint64_t bytes, std::uint64_t digest,
             host_read_back_shown *shown = nullptr)
{
    std::uint64_t length = 0;
    std::uint64_t value = 0;
    bool read = digest_of_file(fd, buffer, length, value, shown);
    // What was not read is done all the same, for the progress of later read-backs.
    if (length < bytes)
        m.read_back_done.fetch_add(bytes - length, std::memory_order_relaxed);
    return read && length == bytes && value == digest;
}

}  // namespace

// As a copy's own progress: nothing for the first second, then four times a second.
host_read_back_shown::host_read_back_shown()
    : from_(m.read_back_done.load(std::memory_order_relaxed)), began_ms_(dos_clock_ms())
{
}

host_read_back_shown::~host_read_back_shown()
{
    if (shown_)
        dos_show_status("");
}

void host_read_back_shown::update()
{
    std::uint32_t now = dos_clock_ms();
    if (!m.verify || now - began_ms_ < 1000 || (shown_ && now - shown_ms_ < 250))
        return;
    std::uint64_t done = m.read_back_done.load(std::memory_order_relaxed) - from_;
    std::uint64_t asked = m.read_back_asked.load(std::memory_order_relaxed) - from_;
    std::uint64_t percent = asked == 0 ? 100 : std::min<std::uint64_t>(done * 100 / asked, 100);
    char text[64];
    std::snprintf(text, sizeof text, "Reading the copies back: %3u%%",
                  static_cast<unsigned>(percent));
    dos_show_status(text);
    shown_ = true;
    shown_ms_ = now;
}

void host_digest_begin(host_digest &d)
{
    d = host_digest{};
    d.lane[0] = P1 + P2;
    d.lane[1] = P2;
    d.lane[2] = 0;
    d.lane[3] = 0 - P1;
}

void host_digest_add(host_digest &d, const void *bytes, std::size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    d.length += n;
    if (d.tail_length > 0) {
        std::size_t take = std::min<std::size_t>(n, sizeof d.tail - d.tail_length);
        std::memcpy(d.tail + d.tail_length, p, take);
        d.tail_length += static_cast<unsigned>(take);
        p += take;
        n -= take;
        if (d.tail_length < sizeof d.tail)
            return;
        add_stripe(d, d.tail);
        d.tail_length = 0;
    }
    for (; n >= sizeof d.tail; p += sizeof d.tail, n -= sizeof d.tail)
        add_stripe(d, p);
    std::memcpy(d.tail, p, n);
    d.tail_length = static_cast<unsigned>(n);
}

std::uint64_t host_digest_value(const host_digest &d)
{
    std::uint64_t h = rotl(d.lane[0], 1) + rotl(d.lane[1], 7) + rotl(d.lane[2], 12) +
                      rotl(d.lane[3], 18);
    for (std::uint64_t lane : d.lane)
        h = (h ^ mix(0, lane)) * P1 + P4;
    h += d.length;
    unsigned i = 0;
    for (; i + 8 <= d.tail_length; i += 8)
        h = rotl(h ^ mix(0, word_at(d.tail + i)), 27) * P1 + P4;
    for (; i < d.tail_length; ++i)
        h = rotl(h ^ (d.tail[i] * P3), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

void dos_set_verify(bool on)
{
    HOST_ASSERT_MAIN();
    m.verify = on;
    // Before the first copy, and so before any thread that reads back.
    if (!on)
        return;
    for (auto &buffer : m.read_back)
        buffer.resize(BUFFER);
    // A copy's line waits for its last read-back.
    host_hold_console();
}

void host_copy_wrote(host_new_copy &c, std::uint64_t at, const void *bytes, std::size_t n)
{
    if (!m.verify)
        return;
    if (!c.checked || at != c.digest.length) {
        // A copy begun again starts at 0; a write elsewhere is never made by a copy, and the
        // digest then covers what follows it, which the read-back will not match.
        host_digest_begin(c.digest);
        c.checked = true;
        if (at != 0)
            c.digest.length = ~0ull;
    }
    host_digest_add(c.digest, bytes, n);
}

void host_ask_back(const host_pending_copy &c)
{
    if (c.checked)
        ask_from_medium(c.fd);  // advice needs no right to read
}

int host_new_copy_access()
{
    return m.verify ? O_RDWR : O_WRONLY;
}

bool host_reads_back(const host_pending_copy &c, host_namer who, host_read_back_shown *shown)
{
    if (!c.checked)
        return true;
    unsigned char *buffer = m.read_back[who == host_namer::signal_handler ? 1 : 0].data();
    // The copy's own descriptor reads too (host_new_copy_access); one opened for writing alone
    // (made before the run asked for read-back) is opened again.
    int flags = fcntl(c.fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        return matches(c.fd, buffer, c.bytes, c.digest, shown);
    int fd;
    if (c.temp[0] != '\0') {
        fd = openat(c.dir_fd, c.temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } else {
        // The unnamed file was opened for writing only: a reading descriptor of its own.
        char path[HOST_FD_PATH_SIZE];
        host_fd_path(path, c.fd);
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    bool same = matches(fd, buffer, c.bytes, c.digest, shown);
    ::close(fd);
    return same;
}

void host_forget_checked(std::uint64_t serial)
{
    std::erase_if(m.checked, [serial](const host_checked_copy &c) { return c.serial == serial; });
}

namespace {

// The named copy c's file, open for reading, or -1 when its name holds another file now (a later
// copy of the same name, or one removed: checked as that one, or not this run's). dir is the
// handle of the directory last_dir names, kept from one copy to the next.
int open_checked(const host_checked_copy &c, const std::string *&last_dir, int &dir)
{
    if (last_dir == nullptr || *last_dir != c.host_dir) {
        if (dir >= 0)
            ::close(dir);
        dir = open(c.host_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        last_dir = &c.host_dir;
    }
    if (dir < 0)
        return -1;
    int fd = openat(dir, c.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != c.device || st.st_ino != c.inode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads c back through fd (closed here); one that reads otherwise is reported and removed. 1
// when it was lost.
int check_one(const host_checked_copy &c, int fd, host_read_back_shown &shown)
{
    if (fd < 0)
        return 0;
    bool same = matches(fd, m.read_back[0].data(), c.bytes, c.digest, &shown);
    ::close(fd);
    if (same)
        return 0;
    host_report_lost(c.serial, c.dos_path, HOST_NOT_AS_WRITTEN);
    // Its source keeps its archive bit.
    std::erase_if(m.due_clears, [&c](const host_named_copy &n) { return n.serial == c.serial; });
    // Its older copy went with the rename: no copy at all is what stays true.
    int dir = open(c.host_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        host_target t;
        t.host_dir = c.host_dir;
        t.host_name = c.name;
        host_door_remove_older(t, dir);
        ::close(dir);
    }
    return 1;
}

}  // namespace

int host_check_copies_again()
{
    HOST_ASSERT_MAIN();
    int lost = 0;
    int fds[CHECK_WINDOW];
    for (const host_checked_copy &c : m.checked)
        m.read_back_asked.fetch_add(c.bytes, std::memory_order_relaxed);
    host_read_back_shown shown;
    const std::string *last_dir = nullptr;
    int dir = -1;
    for (std::size_t from = 0; from < m.checked.size(); from += CHECK_WINDOW) {
        std::size_t n = std::min<std::size_t>(CHECK_WINDOW, m.checked.size() - from);
        // A window asked of the medium at once, then read one by one.
        for (std::size_t k = 0; k < n; ++k) {
            fds[k] = open_checked(m.checked[from + k], last_dir, dir);
            if (fds[k] >= 0)
                ask_from_medium(fds[k]);
        }
        for (std::size_t k = 0; k < n; ++k)
            lost += check_one(m.checked[from + k], fds[k], shown);
    }
    if (dir >= 0)
        ::close(dir);
    m.checked.clear();
    if (m.verify) {
        m.checked_again = true;
        host_make_due_clears();
    }
    return lost;
}
