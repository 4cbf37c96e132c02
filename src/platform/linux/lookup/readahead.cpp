// Status read ahead: reader threads make the lstat (and user.DOSATTRIB read) of the names a
// search will give next, and of the same names where the lookups that follow it go, while the
// program decides on the ones before. A rerun over current copies is little but these calls.
//
// A window is taken from in order, each result once. A change the program makes spoils every
// window asked for before it; a run that changes something at every file soon stops asking.
// Readers work through a duplicate of the directory's handle, so a handle the cache lets go
// meanwhile never becomes another directory under their hands. The readers run until the
// process ends, waiting for the next window.
#include "lookup/state.h"
#include "attrib/attrib.h"
#include "threads/threads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

host_lookup_part &m = lookup_state();

// A slot of a window: its result waits for a reader, is being read, is there, or was taken by
// the program before any reader came (it then makes the call itself).
enum class slot : int { waiting, reading, done, taken };

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

// Shared by the main thread and the readers through shared_ptr: whichever lets it go last
// closes its handle. What is not marked is fixed by the main thread before the window is
// queued, and only read after.
struct host_ahead_window {
    int dir_fd = -1;                  // owned duplicate
    std::string dir;
    bool attributes = false;
    std::uint64_t epoch = 0;          // main thread: change_epoch when asked for
    std::string names;                // NUL-separated
    std::size_t count = 0;
    std::unique_ptr<std::size_t[]> offsets;
    std::unique_ptr<std::atomic<slot>[]> states;  // who has each slot (atomic)
    std::unique_ptr<host_ahead_result[]> results;  // a slot's: by its reader before done
                                                   // (release), by main after (acquire)
    std::atomic<std::size_t> claimed{0};  // the next slot a reader tries
    std::atomic<bool> dropped{false};     // main let go of it: readers stop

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

// The window at the front of the queue, once there is one.
std::shared_ptr<host_ahead_window> next_window()
{
    host_locked hold(m.ahead_lock);
    while (m.ahead_queue.empty()) {
        ++m.ahead_idle;
        host_lock_wait(m.ahead_lock, m.ahead_waiting);
        --m.ahead_idle;
    }
    return m.ahead_queue.front();
}

// Reads the slots of w no one has claimed, until there are none or w is dropped.
void read_window(host_ahead_window &w, std::string &path)
{
    for (;;) {
        std::size_t i = w.claimed.fetch_add(1, std::memory_order_relaxed);
        if (i >= w.count || w.dropped.load(std::memory_order_relaxed))
            return;
        slot expected = slot::waiting;
        if (!w.states[i].compare_exchange_strong(expected, slot::reading,
                                                 std::memory_order_acquire))
            continue;  // the program took it first
        read_one(w, i, path);
        w.states[i].store(slot::done, std::memory_order_release);
    }
}

void *reader(void *)
{
    std::string path;
    for (;;) {
        std::shared_ptr<host_ahead_window> w = next_window();
        read_window(*w, path);
        host_locked hold(m.ahead_lock);
        if (!m.ahead_queue.empty() && m.ahead_queue.front() == w)
            m.ahead_queue.pop_front();
    }
    return nullptr;
}

// A child of fork has none of its parent's readers, and a lock one of them held stays held: it
// starts afresh, and what was asked for before is spoiled (a slot being read would never be
// done).
void forget_parents_readers()
{
    host_lock_renew(m.ahead_lock);
    pthread_cond_init(&m.ahead_waiting, nullptr);
    m.ahead_queue.clear();
    m.ahead_idle = 0;
    for (host_worker &w : m.ahead_readers)
        w = host_worker{w.name};
    m.ahead_running = 0;
    m.ahead_tried = false;
    ++m.change_epoch;
}

// Starts the readers on the first window; none on one processor or with few descriptors.
bool readers_ready()
{
    if (host_worker_forked(m.ahead_readers[0]))
        forget_parents_readers();
    if (m.ahead_tried)
        return m.ahead_running > 0;
    m.ahead_tried = true;
    long cpus = host_processors();
    if (cpus < 2 || host_budgets().ahead_windows == 0)
        return false;
    long wanted = std::min<long>(cpus - 1, host_lookup_part::AHEAD_READERS);
    while (m.ahead_running < wanted && host_worker_start(m.ahead_readers[m.ahead_running], reader))
        ++m.ahead_running;
    return m.ahead_running > 0;
}

// A reader is making the call for slot i: that takes a microsecond or two. false in a child of
// fork, where that reader is its parent's and never ends the call: all asked for is spoiled.
bool await_reader(const host_ahead_window &w, std::size_t i)
{
    if (host_worker_forked(m.ahead_readers[0])) {
        forget_parents_readers();
        return false;
    }
    slot state = slot::reading;
    for (int spins = 0; state == slot::reading; ++spins) {
        if (spins < 4096)
            cpu_relax();
        else
            sched_yield();
        state = w.states[i].load(std::memory_order_acquire);
    }
    return true;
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
    w->states.reset(new std::atomic<slot>[count]);
    w->results.reset(new host_ahead_result[count]);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        w->offsets[i] = at;
        w->states[i].store(slot::waiting, std::memory_order_relaxed);
        at += std::strlen(w->names.data() + at) + 1;
    }
    {
        host_locked hold(m.ahead_lock);
        m.ahead_queue.push_back(w);
        if (m.ahead_idle > 0)  // busy readers come to it anyway
            pthread_cond_broadcast(&m.ahead_waiting);
    }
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
        slot state = slot::waiting;
        if (w.states[i].compare_exchange_strong(state, slot::taken, std::memory_order_acquire))
            return nullptr;  // no reader got to it yet: the caller's own call is as quick
        if (state == slot::reading && !await_reader(w, i))
            return nullptr;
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
