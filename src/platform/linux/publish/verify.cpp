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
// One read of a read-back: short enough on a slow medium that the interrupt key is answered
// between two of them.
constexpr std::size_t BUFFER = 128u << 10;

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

// The interrupt key stops every read-back: pressed now (the flush thread sees it too), or
// answered already.
bool given_up()
{
    return host_interrupt_pending() || m.read_back_given_up;
}

enum class read_back { same, differs, given_up };

// Whether what fd holds, read from its medium (ask_from_medium was called for it), has the
// length bytes and the digest. shown, where given, is updated as it reads.
read_back read_and_compare(int fd, unsigned char *buffer, std::uint64_t bytes,
                           std::uint64_t digest, host_read_back_shown *shown, off_t &at)
{
    host_digest d;
    host_digest_begin(d);
    for (at = 0;;) {
        if (given_up())
            return read_back::given_up;
        ssize_t got = pread(fd, buffer, BUFFER, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return read_back::differs;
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
    return d.length == bytes && host_digest_value(d) == digest ? read_back::same
                                                               : read_back::differs;
}

read_back compare(int fd, unsigned char *buffer, std::uint64_t bytes, std::uint64_t digest,
                  host_read_back_shown *shown = nullptr)
{
    off_t at = 0;
    read_back r = read_and_compare(fd, buffer, bytes, digest, shown, at);
    // What was not read is done all the same, for the progress of later read-backs.
    if (static_cast<std::uint64_t>(at) < bytes)
        m.read_back_done.fetch_add(bytes - static_cast<std::uint64_t>(at),
                                   std::memory_order_relaxed);
    return r;
}

int answer(read_back r)
{
    switch (r) {
    case read_back::same:
        return 0;
    case read_back::given_up:
        return HOST_NOT_READ_BACK;
    default:
        return HOST_NOT_AS_WRITTEN;
    }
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
    // All that the run's end needs is set aside now: a run short of memory still proves its
    // copies and says so.
    host_spill_begin(m.checked);
    host_spill_reader_begin(m.checked_reader);
    host_spill_begin(m.clears);
    host_spill_reader_begin(m.clears_reader);
    m.check_window.resize(CHECK_WINDOW);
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

int host_reads_back(const host_pending_copy &c, host_namer who, host_read_back_shown *shown)
{
    if (!c.checked)
        return 0;
    // Every byte read back as written still leaves a copy short of its source short.
    if (c.source.known && static_cast<std::uint64_t>(c.source.size) != c.bytes)
        return HOST_NOT_AS_WRITTEN;
    unsigned char *buffer = m.read_back[who == host_namer::signal_handler ? 1 : 0].data();
    // The copy's own descriptor reads too (host_new_copy_access); one opened for writing alone
    // (made before the run asked for read-back) is opened again.
    int flags = fcntl(c.fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        return answer(compare(c.fd, buffer, c.bytes, c.digest, shown));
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
        return HOST_NOT_AS_WRITTEN;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    read_back same = compare(fd, buffer, c.bytes, c.digest, shown);
    ::close(fd);
    return answer(same);
}

namespace {

// A record of the list read back at the end: these fields, then the three strings.
struct checked_record {
    std::uint64_t serial;
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t bytes;
    std::uint64_t digest;
    std::uint32_t dir_length;
    std::uint32_t name_length;
    std::uint32_t dos_length;
};

bool read_text(std::string &text, std::uint32_t length)
{
    text.resize(length);
    return host_spill_read(m.checked, m.checked_reader, text.data(), length);
}

// The next copy of the list into c; false at its end.
bool next_checked(host_checked_copy &c)
{
    checked_record r;
    if (!host_spill_read(m.checked, m.checked_reader, &r, sizeof r))
        return false;
    c.serial = r.serial;
    c.device = static_cast<dev_t>(r.device);
    c.inode = static_cast<ino_t>(r.inode);
    c.bytes = r.bytes;
    c.digest = r.digest;
    return read_text(c.host_dir, r.dir_length) && read_text(c.name, r.name_length) &&
           read_text(c.dos_path, r.dos_length);
}

}  // namespace

void host_keep_checked(const host_pending_copy &c, const std::string &host_dir)
{
    std::size_t name = std::strlen(c.name);
    std::size_t dos_path = std::strlen(c.dos_path);
    checked_record r{c.serial,
                     static_cast<std::uint64_t>(c.device),
                     static_cast<std::uint64_t>(c.inode),
                     c.bytes,
                     c.digest,
                     static_cast<std::uint32_t>(host_dir.size()),
                     static_cast<std::uint32_t>(name),
                     static_cast<std::uint32_t>(dos_path)};
    host_spill_add(m.checked, &r, sizeof r);
    m.checked_bytes += c.bytes;
    host_spill_add(m.checked, host_dir.data(), host_dir.size());
    host_spill_add(m.checked, c.name, name);
    host_spill_add(m.checked, c.dos_path, dos_path);
}

namespace {

// A record of the clears that wait for the end: these fields, then the source's DOS path.
struct clear_record {
    std::uint64_t serial;
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t size;
    std::int64_t mtime_sec;
    std::int64_t mtime_nsec;
    std::uint32_t known;
    std::uint32_t path_length;
};

}  // namespace

void host_keep_clear(const host_named_copy &n)
{
    const host_copy_source &s = n.source;
    clear_record r{n.serial,
                   static_cast<std::uint64_t>(s.device),
                   static_cast<std::uint64_t>(s.inode),
                   static_cast<std::int64_t>(s.size),
                   static_cast<std::int64_t>(s.mtime.tv_sec),
                   static_cast<std::int64_t>(s.mtime.tv_nsec),
                   s.known ? 1u : 0u,
                   static_cast<std::uint32_t>(n.source_path.size())};
    host_spill_add(m.clears, &r, sizeof r);
    host_spill_add(m.clears, n.source_path.data(), n.source_path.size());
}

bool host_next_kept_clear(host_named_copy &n)
{
    clear_record r;
    bool more = host_spill_read(m.clears, m.clears_reader, &r, sizeof r);
    if (more) {
        n.source_path.resize(r.path_length);
        more = host_spill_read(m.clears, m.clears_reader, n.source_path.data(), r.path_length);
    }
    if (!more) {
        host_spill_clear(m.clears);
        host_spill_rewind(m.clears_reader);
        return false;
    }
    n.serial = r.serial;
    n.clear_waits = true;
    n.source.known = r.known != 0;
    n.source.device = static_cast<dev_t>(r.device);
    n.source.inode = static_cast<ino_t>(r.inode);
    n.source.size = static_cast<off_t>(r.size);
    n.source.mtime.tv_sec = static_cast<time_t>(r.mtime_sec);
    n.source.mtime.tv_nsec = static_cast<long>(r.mtime_nsec);
    return true;
}

bool host_copy_proven(std::uint64_t serial)
{
    return !m.verify || serial <= m.proven_through || host_copy_lost(serial);
}

void host_give_up_read_back()
{
    HOST_ASSERT_MAIN();
    if (!m.verify || m.read_back_given_up)
        return;
    m.read_back_given_up = true;
    // The flush thread stops at its next read; its batch is taken in.
    host_settle_names();
    for (int i = 0; i < m.pending_count; ++i)
        host_drop_pending(i);
}

namespace {

// The named copy c's file, open for reading, or -1 when its name holds another file now (a later
// copy of the same name, or one removed: checked as that one, or not this run's). dir is the
// handle of the directory last_dir names, kept from one copy to the next.
int open_checked(const host_checked_copy &c, std::string &last_dir, int &dir)
{
    if (dir < 0 || last_dir != c.host_dir) {
        if (dir >= 0)
            ::close(dir);
        dir = open(c.host_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        last_dir = c.host_dir;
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
// when it was lost; given_up when the interrupt key stopped the read.
int check_one(const host_checked_copy &c, int fd, host_read_back_shown &shown, bool &stopped)
{
    if (fd < 0)
        return 0;
    read_back same = compare(fd, m.read_back[0].data(), c.bytes, c.digest, &shown);
    ::close(fd);
    stopped = same == read_back::given_up;
    if (same != read_back::differs)
        return 0;
    // Its source keeps its archive bit: its clear, waiting for this, is passed over as lost.
    host_report_lost(c.serial, c.dos_path, HOST_NOT_AS_WRITTEN);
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

// The next window of the list, opened and asked of the medium at once; its size.
std::size_t open_window(int fds[], std::string &last_dir, int &dir)
{
    std::size_t n = 0;
    for (; n < CHECK_WINDOW && next_checked(m.check_window[n]); ++n) {
        const host_checked_copy &c = m.check_window[n];
        // A copy lost after its name (its disk's flush failed) is not read back again.
        bool lost = host_copy_lost(c.serial);
        if (lost)
            m.read_back_done.fetch_add(c.bytes, std::memory_order_relaxed);
        fds[n] = lost ? -1 : open_checked(c, last_dir, dir);
        if (fds[n] >= 0)
            ask_from_medium(fds[n]);
    }
    return n;
}

}  // namespace

namespace {

// Reads every copy of the list back, a window at a time; lost counts those that read otherwise.
// True when the interrupt key stopped it.
bool read_all_again(int &lost)
{
    int fds[CHECK_WINDOW];
    m.read_back_asked.fetch_add(m.checked_bytes, std::memory_order_relaxed);
    m.checked_bytes = 0;
    host_read_back_shown shown;
    std::string last_dir;
    int dir = -1;
    host_spill_rewind(m.checked_reader);
    // The key may have stopped the read-backs before their names too: then nothing is proven.
    bool stopped = given_up();
    for (std::size_t n; !stopped && (n = open_window(fds, last_dir, dir)) > 0;) {
        for (std::size_t k = 0; k < n; ++k) {
            stopped = stopped || given_up();
            if (stopped) {
                if (fds[k] >= 0)
                    ::close(fds[k]);
                continue;
            }
            lost += check_one(m.check_window[k], fds[k], shown, stopped);
            if (!stopped)
                m.proven_through = m.check_window[k].serial;
        }
    }
    if (dir >= 0)
        ::close(dir);
    return stopped;
}

}  // namespace

int host_check_copies_again()
{
    HOST_ASSERT_MAIN();
    // Without --verify nothing was set aside, and nothing is read back.
    if (m.read_back_given_up || m.check_window.empty())
        return 0;
    int lost = 0;
    if (read_all_again(lost)) {
        // What was read back before the key is said, the rest is not claimed: the interrupt
        // routine runs now, and does not come back.
        host_check_interrupt();
        return lost;
    }
    host_spill_clear(m.checked);
    m.proven_through = ~0ull;
    if (m.verify) {
        m.checked_again = true;
        host_make_due_clears();
    }
    return lost;
}
