// Status read ahead: reader threads make the lstat (and user.DOSATTRIB read) of the names a
// search will give next, and of the same names where the lookups that follow it go, while the
// program decides on the ones before. A rerun over current copies is little but these calls.
//
// A window is taken from in order, each result once. A change the program makes spoils every
// window asked for before it; a run that changes something at every file soon stops asking.
// Readers work through a duplicate of the directory's handle, so a handle the cache lets go
// meanwhile never becomes another directory under their hands.
#include "lookup/state.h"
#include "drives/drives.h"
#include "attrib/attrib.h"
#include "files/files.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

host_lookup_part &m = lookup_state();

// More readers gain nothing: the program takes the results one by one.
constexpr int MAX_READERS = 3;

enum slot_state : int { waiting, reading, done, taken };

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

struct host_ahead_window {
    int dir_fd = -1;                  // owned duplicate
    std::string dir;
    bool attributes = false;
    std::uint64_t epoch = 0;          // change_epoch when asked for
    std::string names;                // NUL-separated
    std::size_t count = 0;
    std::unique_ptr<std::size_t[]> offsets;
    std::unique_ptr<std::atomic<int>[]> states;
    std::unique_ptr<host_ahead_result[]> results;
    std::atomic<std::size_t> claimed{0};
    std::atomic<bool> dropped{false};

    ~host_ahead_window()
    {
        if (dir_fd >= 0)
            ::close(dir_fd);
        m.ahead_windows.fetch_sub(1, std::memory_order_relaxed);
    }
};

namespace {

void read_one(const host_ahead_window &w, std::size_t i, std::string &path)
{
    host_ahead_result &r = w.results[i];
    const char *name = w.names.data() + w.offsets[i];
    r.attr_length = HOST_AHEAD_NO_ATTR;
    r.stat_error = fstatat(w.dir_fd, name, &r.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (r.stat_error != 0 || !w.attributes || S_ISLNK(r.st.st_mode))
        return;
    host_join(path, w.dir, name);
    ssize_t n = host_xattr_at(w.dir_fd, name, path.c_str(), HOST_DOSATTRIB, r.attr, sizeof r.attr);
    r.attr_length = n >= 0 ? static_cast<int>(n) : -errno;
}

void *reader(void *)
{
    std::string path;
    for (;;) {
        pthread_mutex_lock(&m.ahead_lock);
        while (m.ahead_queue.empty()) {
            ++m.ahead_idle;
            pthread_cond_wait(&m.ahead_waiting, &m.ahead_lock);
            --m.ahead_idle;
        }
        std::shared_ptr<host_ahead_window> w = m.ahead_queue.front();
        pthread_mutex_unlock(&m.ahead_lock);
        for (;;) {
            std::size_t i = w->claimed.fetch_add(1, std::memory_order_relaxed);
            if (i >= w->count || w->dropped.load(std::memory_order_relaxed))
                break;
            int expected = waiting;
            if (!w->states[i].compare_exchange_strong(expected, reading, std::memory_order_acquire))
                continue;  // the program took it first
            read_one(*w, i, path);
            w->states[i].store(done, std::memory_order_release);
        }
        pthread_mutex_lock(&m.ahead_lock);
        if (!m.ahead_queue.empty() && m.ahead_queue.front() == w)
            m.ahead_queue.pop_front();
        pthread_mutex_unlock(&m.ahead_lock);
    }
    return nullptr;
}

// A child of fork has none of the readers, and a lock one of them held stays held: it starts
// afresh, and what was asked for before is spoiled (a slot being read would never be done).
void forked_child()
{
    pthread_mutex_init(&m.ahead_lock, nullptr);
    pthread_cond_init(&m.ahead_waiting, nullptr);
    m.ahead_queue.clear();
    m.ahead_readers = -1;
    m.ahead_idle = 0;
    ++m.change_epoch;
}

// Starts the readers on the first window; none on one processor or with few descriptors.
bool readers_ready()
{
    if (m.ahead_readers >= 0)
        return m.ahead_readers > 0;
    m.ahead_readers = 0;
    if (!m.ahead_fork_handled)  // once per process: atfork handlers are never removed
        m.ahead_fork_handled = pthread_atfork(nullptr, nullptr, forked_child) == 0;
    long cpus = host_processors();
    if (cpus < 2 || host_budgets().ahead_windows == 0)
        return false;
    int wanted = cpus - 1 < MAX_READERS ? static_cast<int>(cpus - 1) : MAX_READERS;
    for (int i = 0; i < wanted; ++i) {
        pthread_t thread;
        if (!host_start_thread(thread, reader))
            break;
        pthread_detach(thread);
        ++m.ahead_readers;
    }
    return m.ahead_readers > 0;
}

void drop(std::shared_ptr<host_ahead_window> &w)
{
    if (w)
        w->dropped.store(true, std::memory_order_relaxed);
    w.reset();
}

// A window spoiled or ended: the next one comes after a pause that grows while windows keep
// being spoiled early, and goes back to none once one is taken whole.
void retire(host_ahead_stream &s, bool spoiled)
{
    if (spoiled && s.pos < s.now->count / 2) {
        s.backoff = s.backoff == 0 ? 16 : std::min<std::size_t>(s.backoff * 2, 4096);
        s.pause = s.backoff;
        drop(s.next);
    } else if (!spoiled) {
        s.backoff = 0;
    }
    drop(s.now);
    s.pos = 0;
    if (s.next && s.next->epoch == m.change_epoch) {
        s.now = std::move(s.next);
        s.next.reset();
    } else {
        drop(s.next);
        s.asked_to = 0;  // nothing asked for is left: the next window starts where the caller is
    }
}

}  // namespace

host_ahead_stream::~host_ahead_stream()
{
    host_ahead_stop(*this);
}

void host_ahead_stop(host_ahead_stream &s)
{
    drop(s.now);
    drop(s.next);
    s.pos = s.asked_to = s.pause = s.backoff = 0;
}

bool host_ahead_wanted(const host_ahead_stream &s)
{
    if (s.pause > 0 || s.next)
        return false;
    return !s.now || s.pos >= s.now->count / 2;
}

void host_ahead_ask(host_ahead_stream &s, int dir_fd, const std::string &host_dir,
                    const std::string &names, std::size_t count, bool attributes)
{
    if (count == 0 || dir_fd < 0 || !readers_ready() ||
        m.ahead_windows.load(std::memory_order_relaxed) >= host_budgets().ahead_windows)
        return;
    int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return;
    m.ahead_windows.fetch_add(1, std::memory_order_relaxed);
    auto w = std::make_shared<host_ahead_window>();
    w->dir_fd = fd;
    w->dir = host_dir;
    w->attributes = attributes;
    w->epoch = m.change_epoch;
    w->names = names;
    w->count = count;
    w->offsets.reset(new std::size_t[count]);
    w->states.reset(new std::atomic<int>[count]);
    w->results.reset(new host_ahead_result[count]);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        w->offsets[i] = at;
        w->states[i].store(waiting, std::memory_order_relaxed);
        at += std::strlen(w->names.data() + at) + 1;
    }
    pthread_mutex_lock(&m.ahead_lock);
    m.ahead_queue.push_back(w);
    if (m.ahead_idle > 0)  // busy readers come to it anyway
        pthread_cond_broadcast(&m.ahead_waiting);
    pthread_mutex_unlock(&m.ahead_lock);
    if (s.now)
        s.next = std::move(w);
    else
        s.now = std::move(w);
}

const host_ahead_result *host_ahead_take(host_ahead_stream &s, std::string_view name)
{
    while (s.now) {
        host_ahead_window &w = *s.now;
        if (w.epoch != m.change_epoch) {
            retire(s, true);
            continue;
        }
        if (s.pos == w.count) {
            retire(s, false);
            continue;
        }
        // The caller passes over names it does not want (its filter said no), rarely many; a
        // name the window does not hold is the caller's own call.
        std::size_t i = s.pos;
        while (i < w.count && name != w.names.data() + w.offsets[i])
            ++i;
        if (i == w.count)
            return nullptr;
        s.pos = i + 1;
        int state = waiting;
        if (w.states[i].compare_exchange_strong(state, taken, std::memory_order_acquire))
            return nullptr;  // no reader got to it yet: the caller's own call is as quick
        // A reader is making the call: that takes a microsecond or two.
        for (int spins = 0; state == reading; ++spins) {
            if (spins < 4096)
                cpu_relax();
            else
                sched_yield();
            state = w.states[i].load(std::memory_order_acquire);
        }
        return &w.results[i];
    }
    if (s.pause > 0)
        --s.pause;  // one more name let pass
    return nullptr;
}

void host_ahead_spoil()
{
    ++m.change_epoch;
}

void host_ahead_spoil_stream(host_ahead_stream &s)
{
    // Taken for a window of another time: the next take retires them as any spoiled window.
    for (std::shared_ptr<host_ahead_window> *w : {&s.now, &s.next})
        if (*w)
            (*w)->epoch = 0;
}
