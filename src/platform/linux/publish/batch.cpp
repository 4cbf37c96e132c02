// Copies not yet named: the batch of complete copies waiting for their flush, and their naming.
//
// Order of a batch: every copy of it complete (written, stamped, closed by the program); one
// flush per filesystem (syncfs); then the names, each in one step (linkat of the unnamed file,
// or a rename over the older copy), so that a name is never on the medium before its data. The
// names themselves reach the medium with the next batch's flush or the final one; a power cut
// before that leaves the older copy or none, never a lying one. A flush that fails loses the
// whole batch of that filesystem: nothing of it is named, each copy is reported.
//
// The flush thread flushes a batch and then names it, while the main flow copies the next one;
// the main flow takes in what it did (listings, losses) at the next batch or when it looks up
// a name of it. The handler of a terminating signal runs the same naming for copies already
// reported as copied, with async-signal-safe calls only, so the batch is kept in fixed arrays,
// each copy is named by whoever claims it first, and the main flow holds those signals off
// while it names or releases copies itself.
#include "publish/state.h"
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "attrib/attrib.h"
#include "files/files.h"
#include "terminal/terminal.h"
#include "threads/threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

host_publish_part &m = publish_state();

// --- Async-signal-safe pieces ------------------------------------------------------------------

// Gives the unnamed file fd the name dir_fd/name; 0 or errno. The direct form first (allowed
// to the privileged, and since Linux 6.10 to whoever opened the file): it walks no /proc path.
int link_unnamed(int fd, int dir_fd, const char *name)
{
    if (!m.no_empty_path_link) {
        if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return errno;
        m.no_empty_path_link = true;  // refused: the /proc form from now on
    }
    char path[HOST_FD_PATH_SIZE];
    host_fd_path(path, fd);
    if (linkat(AT_FDCWD, path, dir_fd, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    return errno;
}

// Names one complete copy; 0 or errno.
int name_copy(host_pending_copy &c)
{
    if (c.temp[0] != '\0')
        return renameat(c.dir_fd, c.temp, c.dir_fd, c.name) == 0 ? 0 : errno;
    if (!c.replaces) {
        int err = link_unnamed(c.fd, c.dir_fd, c.name);
        if (err != EEXIST)
            return err;
        // Another process made the name since we looked: decide again on what is there. A
        // file at least as new as our source is current already; anything else is replaced,
        // but never a directory or a link.
        struct stat st;
        if (fstatat(c.dir_fd, c.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return EEXIST;
        if (st.st_mtim.tv_sec >= c.mtime.tv_sec)
            return 0;
    }
    char temp[HOST_TEMP_SIZE];
    int err = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        host_temp_name(temp, true);
        err = link_unnamed(c.fd, c.dir_fd, temp);
        if (err != EEXIST)
            break;
    }
    if (err != 0)
        return err;
    if (renameat(c.dir_fd, temp, c.dir_fd, c.name) != 0) {
        err = errno;
        unlinkat(c.dir_fd, temp, 0);
        return err;
    }
    return 0;
}

bool take_claim(host_pending_copy &c)
{
    int expected = CLAIM_FREE;
    return std::atomic_ref<int>(c.claim).compare_exchange_strong(expected, CLAIM_TAKEN);
}

void end_claim(host_pending_copy &c)
{
    std::atomic_ref<int>(c.claim).store(CLAIM_DONE);
}

// For the handler: lets the flush thread finish the name it is giving (one call), so that the
// last flush covers it; a second at most, should that call hang.
void await_claim(host_pending_copy &c)
{
    struct timespec start;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const struct timespec pause = {0, 100000};
    while (std::atomic_ref<int>(c.claim).load() != CLAIM_DONE) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 1)
            return;
        nanosleep(&pause, nullptr);
    }
}

void release(host_pending_copy &c, bool remove_temp)
{
    if (remove_temp && c.temp[0] != '\0')
        unlinkat(c.dir_fd, c.temp, 0);
    ::close(c.fd);
    ::close(c.dir_fd);
    c.fd = c.dir_fd = -1;
}

// Flushes the filesystem of every live copy; failed[i] tells the copies whose flush failed.
void flush_batch(int count, bool failed[], int errors[])
{
    for (int i = 0; i < count; ++i) {
        failed[i] = false;
        errors[i] = 0;
    }
#ifdef TVX_EAGER_PUBLISH
    return;  // the power-cut tests' counter-example: names before their data
#endif
    for (int i = 0; i < count; ++i) {
        host_pending_copy &c = m.pending[i];
        if (c.dropped)
            continue;
        bool done = false;
        for (int j = 0; j < i && !done; ++j)
            done = !m.pending[j].dropped && m.pending[j].device == c.device;
        if (done)
            continue;
        if (syncfs(c.fd) == 0)
            continue;
        int err = errno;
        for (int j = i; j < count; ++j)
            if (!m.pending[j].dropped && m.pending[j].device == c.device) {
                failed[j] = true;
                errors[j] = err;
            }
    }
}

// --- Signal blocking for the main flow ---------------------------------------------------------

struct hold_signals {
    sigset_t saved;
    hold_signals()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &saved);
    }
    ~hold_signals() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
    hold_signals(const hold_signals &) = delete;
    hold_signals &operator=(const hold_signals &) = delete;
};

// The key of pending_by_name for a look-up: built in a scratch string, so that the lookups a
// file makes (several per file) allocate nothing.
const std::string &key_of(const std::string &host_dir, std::string_view dos_name)
{
    std::string &key = m.pending_key;
    key.assign(host_dir).append(1, '\0').append(dos_name);
    return key;
}

void report_lost(const std::string &dos_path, int err)
{
    ++m.lost_copies;
    std::string text = host_printable(dos_path);
    dos_printf(DOS_STDERR, "Couldn't write target %s: %s; it is not backed up\n", text.c_str(),
               std::strerror(err));
}

// The copies named on device since its last good flush: forgotten once a flush of it succeeds,
// reported as lost when one fails.
void settle_unflushed(dev_t device, bool flushed, int err)
{
    auto keep = m.unflushed.begin();
    for (auto it = m.unflushed.begin(); it != m.unflushed.end(); ++it) {
        if (it->first != device) {
            *keep++ = std::move(*it);
            continue;
        }
        if (!flushed)
            report_lost(it->second, err);
    }
    m.unflushed.erase(keep, m.unflushed.end());
}

int finish_in_flight();
void start_flush();

}  // namespace

bool host_pending_lookup(host_target &t)
{
    if (m.pending_by_name.empty())
        return false;
    auto it = m.pending_by_name.find(key_of(t.host_dir, t.dos_name));
    if (it == m.pending_by_name.end())
        return false;
    if (it->second < m.in_flight) {
        // The flush thread may be naming it: settled, it is on the disk, or lost.
        finish_in_flight();
        return false;
    }
    host_pending_copy &c = m.pending[it->second];
    if (fstat(c.fd, &t.st) != 0)
        return false;
    char path[HOST_FD_PATH_SIZE];
    host_fd_path(path, c.fd);
    t.host.assign(path);
    t.host_name.assign(c.name);
    t.real_name = t.host_name;
    t.pending = it->second;
    return true;
}

void host_drop_pending(int index)
{
    host_pending_copy &c = m.pending[index];
    if (c.dropped)
        return;
    {
        hold_signals hold;
        c.dropped = true;
    }
    release(c, true);
    m.pending_by_name.erase(key_of(m.pending_dir[index], c.dos_name));
}

void host_drop_pending_named(const std::string &host_dir, const std::string &dos_name)
{
    auto it = m.pending_by_name.find(key_of(host_dir, dos_name));
    if (it != m.pending_by_name.end())
        host_drop_pending(it->second);
}

bool host_pending_in(const std::string &host_dir)
{
    for (int i = 0; i < m.pending_count; ++i)
        if (!m.pending[i].dropped && m.pending_dir[i] == host_dir)
            return true;
    return false;
}

bool host_batch_holds_room()
{
    for (int i = 0; i < m.pending_count; ++i)
        if (!m.pending[i].dropped && m.pending[i].replaces)
            return true;
    return false;
}

std::uint64_t host_room_held(dev_t device)
{
    std::uint64_t held = 0;
    for (int i = 0; i < m.pending_count; ++i)
        if (!m.pending[i].dropped && m.pending[i].device == device)
            held += m.pending[i].held;
    return held;
}

void host_queue_copy(int fd, int dir_fd, const host_target &t, const std::string &temp,
                     bool replaces, std::uint64_t held, std::uint64_t bytes,
                     const struct stat *stamped)
{
    if (m.pending_count >= host_budgets().pending)
        host_publish_copies();
    int i = m.pending_count;
    host_pending_copy &c = m.pending[i];
    c = host_pending_copy{};
    c.fd = fd;
    c.dir_fd = dir_fd;
    struct stat st;
    if (stamped != nullptr) {
        c.device = stamped->st_dev;
        c.mtime = stamped->st_mtim;
    } else if (fstat(fd, &st) == 0) {
        c.device = st.st_dev;
        c.mtime = st.st_mtim;
    }
    c.replaces = replaces;
    c.held = replaces ? held : 0;
    c.bytes = bytes;
    std::snprintf(c.name, sizeof c.name, "%s", t.host_name.c_str());
    std::snprintf(c.temp, sizeof c.temp, "%s", temp.c_str());
    std::snprintf(c.dos_path, sizeof c.dos_path, "%s%s%s", t.dos_dir.c_str(),
                  t.dos_dir.size() > 3 ? "\\" : "", t.dos_name.c_str());
    std::snprintf(c.dos_name, sizeof c.dos_name, "%s", t.dos_name.c_str());
    m.pending_dir[i] = t.host_dir;
    m.pending_by_name[key_of(t.host_dir, t.dos_name)] = i;
    if (m.pending_count == m.in_flight)
        clock_gettime(CLOCK_MONOTONIC, &m.batch_start);
    m.pending_bytes += bytes;
    // Published with one store: from here the handler names it too.
    m.pending_count = i + 1;
    host_note_in_progress(-1, nullptr);

    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool old = now.tv_sec - m.batch_start.tv_sec >= 2 ||
               (now.tv_sec - m.batch_start.tv_sec == 1 && now.tv_nsec >= m.batch_start.tv_nsec);
#ifdef TVX_EAGER_PUBLISH
    host_publish_copies();
    return;
#endif
    // A batch full, big or old: the one flushed before gets its names, and this one's flush
    // starts while the next batch is copied.
    int batch = std::max(1, host_budgets().pending / 2);
    if (m.pending_count - m.in_flight >= batch || m.pending_bytes >= host_publish_part::PENDING_BYTES ||
        old) {
        finish_in_flight();
        start_flush();
    }
}

namespace {

// Names the first count entries, whose flush answered flush_failed and flush_error, reports
// what was lost, and moves the entries behind them to the front. The number lost. given: the
// flush thread gave the names already, and flush_error holds the errno of each naming too.
int name_first(int count, const bool flush_failed[], const int flush_error[], bool given)
{
    enum : char { SKIPPED, NAMED, LOST };
    char outcome[HOST_PENDING_MAX];
    int errors[HOST_PENDING_MAX];
    {
        hold_signals hold;
        for (int i = 0; i < count; ++i) {
            host_pending_copy &c = m.pending[i];
            outcome[i] = SKIPPED;
            if (c.dropped)
                continue;
            errors[i] = flush_failed[i] || given ? flush_error[i] : name_copy(c);
            outcome[i] = errors[i] != 0 ? LOST : NAMED;
            release(c, errors[i] != 0);
            c.dropped = true;
        }
    }
    // The flush of a filesystem also put on the medium the names given before it; a flush that
    // failed says those may be lost too.
    for (int i = 0; i < count; ++i)
        if (outcome[i] != SKIPPED)
            settle_unflushed(m.pending[i].device, !flush_failed[i], flush_error[i]);
    int lost = 0;
    // The listing takes the names of one directory at once: one status read of it, not one
    // per name.
    std::string_view named[HOST_PENDING_MAX];
    std::size_t named_count = 0;
    const std::string *named_dir = nullptr;
    for (int i = 0; i < count; ++i) {
        host_pending_copy &c = m.pending[i];
        if (outcome[i] == LOST) {
            report_lost(c.dos_path, errors[i]);
            ++lost;
        } else if (outcome[i] == NAMED) {
            if (named_dir != nullptr && *named_dir != m.pending_dir[i]) {
                host_note_created(*named_dir, named, named_count);
                named_count = 0;
            }
            named_dir = &m.pending_dir[i];
            named[named_count++] = c.name;
            m.unflushed.emplace_back(c.device, c.dos_path);
        }
    }
    if (named_count > 0)
        host_note_created(*named_dir, named, named_count);
    int total = m.pending_count;
    {
        hold_signals hold;
        for (int j = count; j < total; ++j) {
            m.pending[j - count] = m.pending[j];
            m.pending[j].dropped = true;  // moved: the old place holds nothing any more
            m.pending[j].fd = m.pending[j].dir_fd = -1;
        }
        m.pending_count = total - count;
    }
    for (int j = 0; j < total - count; ++j)
        std::swap(m.pending_dir[j], m.pending_dir[j + count]);
    // The names index the entries that stay, which moved count places down; those named are
    // gone (a dropped entry has no name there).
    for (auto it = m.pending_by_name.begin(); it != m.pending_by_name.end();) {
        if (it->second < count) {
            it = m.pending_by_name.erase(it);
        } else {
            it->second -= count;
            ++it;
        }
    }
    host_forget(nullptr);
    return lost;
}

// The flush thread's work for the entries in flight: one flush per filesystem, then the names
// of the copies whose flush succeeded. Also run by the main flow where there is no thread.
void flush_and_name()
{
    for (std::size_t k = 0; k < m.flush_fds.size(); ++k)
        m.flush_errors[k] = syncfs(m.flush_fds[k].second) == 0 ? 0 : errno;
    for (int i = 0; i < m.in_flight; ++i) {
        host_pending_copy &c = m.pending[i];
        m.flight_failed[i] = false;
        m.flight_error[i] = 0;
        if (c.dropped)
            continue;
        int err = 0;
        bool covered = false;
        for (std::size_t k = 0; k < m.flush_fds.size(); ++k)
            if (m.flush_fds[k].first == c.device) {
                covered = true;
                err = m.flush_errors[k];
            }
        // A filesystem with no descriptor for the flush is flushed through the copy itself.
        if (!covered && syncfs(c.fd) != 0)
            err = errno;
        if (err != 0) {
            m.flight_failed[i] = true;
            m.flight_error[i] = err;
            continue;
        }
        // Not taken: a signal's handler names it, and the process is ending.
        if (!take_claim(c))
            continue;
        m.flight_error[i] = name_copy(c);
        end_claim(c);
    }
}

// The flush thread: made once, it sleeps until a batch is handed to it. One thread for the
// run, not one per batch: making a thread costs more than a batch's flush asks of the main
// thread.
void *flusher(void *)
{
    pthread_mutex_lock(&m.flush_lock);
    for (;;) {
        while (m.flushes_done == m.flushes_asked)
            pthread_cond_wait(&m.flush_asked_cond, &m.flush_lock);
        std::uint64_t asked = m.flushes_asked;
        pthread_mutex_unlock(&m.flush_lock);
        flush_and_name();
        pthread_mutex_lock(&m.flush_lock);
        m.flushes_done = asked;
        pthread_cond_signal(&m.flush_done_cond);
    }
    return nullptr;
}

// Hands the batch to the flush thread, made now if need be (signals stay with the main thread);
// false when there is no thread to be had.
bool ask_flusher()
{
    // A child of fork has no flush thread, and the lock may have been held when it was made.
    if (m.flusher_started && m.flusher_pid != getpid())
        m.flusher_started = false;
    if (!m.flusher_started) {
        pthread_mutex_init(&m.flush_lock, nullptr);
        pthread_cond_init(&m.flush_asked_cond, nullptr);
        pthread_cond_init(&m.flush_done_cond, nullptr);
        m.flushes_asked = m.flushes_done = 0;
        m.flusher_pid = getpid();
        m.flusher_started = host_start_thread(m.flush_thread, flusher);
        if (!m.flusher_started)
            return false;
    }
    pthread_mutex_lock(&m.flush_lock);
    ++m.flushes_asked;
    pthread_cond_signal(&m.flush_asked_cond);
    pthread_mutex_unlock(&m.flush_lock);
    return true;
}

void wait_for_flusher()
{
    if (m.flusher_pid != getpid()) {
        flush_and_name();  // forked while the batch was under way: it is done here
        return;
    }
    pthread_mutex_lock(&m.flush_lock);
    while (m.flushes_done != m.flushes_asked)
        pthread_cond_wait(&m.flush_done_cond, &m.flush_lock);
    pthread_mutex_unlock(&m.flush_lock);
}

// Starts the flush and naming of every entry there is now on the flush thread; where no thread
// can be had, does both at once.
void start_flush()
{
    m.in_flight = m.pending_count;
    m.flush_fds.clear();
    m.naming_dirs.clear();
    for (int i = 0; i < m.in_flight; ++i) {
        const host_pending_copy &c = m.pending[i];
        if (c.dropped)
            continue;
        bool known = false;
        for (const auto &[device, fd] : m.flush_fds)
            known = known || device == c.device;
        int fd = known ? -1 : fcntl(c.fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0)
            m.flush_fds.emplace_back(c.device, fd);
        if (std::find(m.naming_dirs.begin(), m.naming_dirs.end(), m.pending_dir[i]) ==
            m.naming_dirs.end())
            m.naming_dirs.push_back(m.pending_dir[i]);
    }
    m.flush_errors.assign(m.flush_fds.size(), 0);
    m.pending_bytes = 0;
    m.flush_running = ask_flusher();
    if (!m.flush_running)
        flush_and_name();
}

// Waits for the batch in flight and takes in what the flush thread did. The number lost.
int finish_in_flight()
{
    if (m.in_flight == 0)
        return 0;
    if (m.flush_running)
        wait_for_flusher();
    m.flush_running = false;
    m.naming_dirs.clear();
    for (const auto &[device, fd] : m.flush_fds)
        ::close(fd);
    m.flush_fds.clear();
    int count = m.in_flight;
    m.in_flight = 0;
    return name_first(count, m.flight_failed, m.flight_error, true);
}

}  // namespace

int host_settle_names()
{
    return finish_in_flight();
}

bool host_naming_in(const std::string &host_dir)
{
    return m.flush_running &&
           std::find(m.naming_dirs.begin(), m.naming_dirs.end(), host_dir) != m.naming_dirs.end();
}

int host_publish_copies()
{
    int lost = finish_in_flight();
    int count = m.pending_count;
    if (count > 0) {
        bool failed[HOST_PENDING_MAX];
        int errors[HOST_PENDING_MAX];
        {
            hold_signals hold;
            flush_batch(count, failed, errors);
        }
        lost += name_first(count, failed, errors, false);
    }
    m.pending_bytes = 0;
    return lost == 0 ? 0 : DOS_ERR_WRITE_FAULT;
}

void host_note_written(int dir_fd, const struct stat &st)
{
    for (const auto &[device, handle] : m.written)
        if (device == st.st_dev)
            return;
    // syncfs needs a descriptor that is not a bare path handle.
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        m.written.emplace_back(st.st_dev, fd);
}

int host_flush_written()
{
    int result = 0;
    for (const auto &[device, fd] : m.written) {
        // Each batch's data was flushed before its names: what is left are the names given since
        // a disk's last flush.
        bool named_since = false;
        for (const auto &[named_on, dos_path] : m.unflushed)
            named_since = named_since || named_on == device;
        if (!named_since)
            continue;
        bool flushed = syncfs(fd) == 0;
        int err = errno;
        std::size_t before = m.lost_copies;
        settle_unflushed(device, flushed, err);
        if (!flushed) {
            result = DOS_ERR_WRITE_FAULT;
            if (m.lost_copies == before)
                dos_printf(DOS_STDERR, "Couldn't write to the target's disk: %s\n",
                           std::strerror(err));
        }
    }
    return result;
}

void host_note_in_progress(int dir_fd, const char *temp)
{
    m.in_progress_dir = -1;
    if (dir_fd < 0 || temp == nullptr)
        return;
    std::size_t n = std::strlen(temp);
    if (n >= sizeof m.in_progress_temp)
        return;
    std::memcpy(m.in_progress_temp, temp, n + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m.in_progress_dir = dir_fd;
}

void host_settle_copies_on_signal()
{
    int dir = m.in_progress_dir;
    if (dir >= 0) {
        unlinkat(dir, m.in_progress_temp, 0);
        m.in_progress_dir = -1;
    }
    int count = m.pending_count;
    if (count == 0)
        return;
    bool failed[HOST_PENDING_MAX];
    int errors[HOST_PENDING_MAX];
    flush_batch(count, failed, errors);
    for (int i = 0; i < count; ++i) {
        host_pending_copy &c = m.pending[i];
        if (c.dropped)
            continue;
        if (!failed[i] && !take_claim(c)) {
            await_claim(c);  // the flush thread names it
            continue;
        }
        if (failed[i] || name_copy(c) != 0) {
            if (c.temp[0] != '\0')
                unlinkat(c.dir_fd, c.temp, 0);
        }
        end_claim(c);
    }
    // The names too, before the process goes.
    for (int i = 0; i < count; ++i) {
        bool done = false;
        for (int j = 0; j < i && !done; ++j)
            done = m.pending[j].device == m.pending[i].device;
        if (!done && m.pending[i].fd >= 0)
            syncfs(m.pending[i].fd);
    }
    m.pending_count = 0;
}

bool host_copies_waiting()
{
    return m.pending_count > 0;
}

std::uint32_t dos_lost_copies()
{
    std::uint32_t lost = m.lost_copies;
    m.lost_copies = 0;
    return lost;
}
