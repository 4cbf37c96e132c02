// Threads of ours: the one worker type, its start and fork rule, the lock that knows its
// holder, the signal guard; and the budgets sized at start that they and the parts live by.
#include "threads/threads.h"

#include <algorithm>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// Set on every worker before its entry runs: the main thread is the one thread without it.
thread_local bool in_worker = false;

struct worker_start {
    void *(*entry)(void *);
    void *arg;
};

void *run_worker(void *p)
{
    worker_start start = *static_cast<worker_start *>(p);
    delete static_cast<worker_start *>(p);
    in_worker = true;
    return start.entry(start.arg);
}

// Written once at start, before any thread of ours runs; read-only after.
host_budget budget;
bool descriptors_reserved = false;  // main thread only
}  // namespace

const host_budget &host_budgets()
{
    return budget;
}

long host_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

// Each copy waiting for its batch's flush holds two descriptors, each cached directory one and
// each window read ahead one; all are kept within what the process may open, beside the
// standard streams, the roots, one handle per filesystem written, a source, the copy under way
// and a listing being read.
void host_size_budgets(int roots)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    long limit = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<long>(lim.rlim_cur) : 1024;
    long spare = limit - 16;
    spare -= roots;
    long windows = spare >= 256 ? std::min<long>(spare / 16, HOST_AHEAD_WINDOWS) : 0;
    spare -= windows;
    // Files made ahead hold two descriptors each, and want a processor of their own.
    long cpus = host_processors();
    long ready = spare >= 512 && cpus > 1 ? HOST_READY_MAX : 0;
    spare -= 2 * ready;
    long handles = std::clamp<long>(spare / 3, 2, HOST_DIR_HANDLES);
    long batch = std::clamp<long>((spare - handles) / 2, 1, HOST_PENDING_MAX);
    budget.dir_handles = static_cast<std::size_t>(handles);
    budget.pending = static_cast<int>(batch);
    budget.ahead_windows = static_cast<int>(windows);
    budget.ready = static_cast<int>(ready);
    budget.writeback_thread = cpus > 1;
}

void host_reserve_descriptors()
{
    if (descriptors_reserved)
        return;
    descriptors_reserved = true;
    // Two per waiting copy, the cached directories, two per file made ahead, and room for the
    // rest (see host_size_budgets).
    long want = 2L * budget.pending + static_cast<long>(budget.dir_handles) +
                2L * HOST_READY_MAX + 32;
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(want) >= lim.rlim_cur)
        want = static_cast<long>(lim.rlim_cur) - 1;
    int probe = open("/", O_PATH | O_CLOEXEC);
    if (probe < 0)
        return;
    int high = fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(want));
    if (high >= 0)
        ::close(high);
    ::close(probe);
}

namespace {

// Made with every signal blocked: a thread starts with the mask of the one that made it.
bool make_thread(pthread_t &thread, void *(*run)(void *), void *arg)
{
    host_reserve_descriptors();
    host_signal_guard all(host_all_signals());
    return pthread_create(&thread, nullptr, run, arg) == 0;
}

}  // namespace

bool host_start_thread(pthread_t &thread, void *(*run)(void *))
{
    return make_thread(thread, run, nullptr);
}

bool host_worker_start(host_worker &w, void *(*entry)(void *), void *arg)
{
    if (host_worker_here(w))
        return true;
    if (w.failed && w.pid == getpid())
        return false;
    auto *start = new worker_start{entry, arg};
    bool started = make_thread(w.thread, run_worker, start);
    if (!started)
        delete start;
    w.pid = getpid();
    w.failed = !started;
    if (started)
        pthread_setname_np(w.thread, w.name);
    return started;
}

bool host_worker_here(const host_worker &w)
{
    return w.pid != 0 && w.pid == getpid() && !w.failed;
}

bool host_worker_forked(const host_worker &w)
{
    return w.pid != 0 && w.pid != getpid();
}

void host_worker_join(host_worker &w)
{
    if (!host_worker_here(w))
        return;
    pthread_join(w.thread, nullptr);
    w.pid = 0;
}

bool host_on_main_thread()
{
    return !in_worker;
}

namespace {

// The holder, for HOST_ASSERT_HELD: noted by each thread as it gets the mutex, cleared before it
// lets it go.
void note_taken(host_lock &l)
{
#ifdef TVX_CHECK_THREADS
    l.holder = pthread_self();
    l.held = true;
#else
    (void)l;
#endif
}

void note_given(host_lock &l)
{
#ifdef TVX_CHECK_THREADS
    assert(host_lock_held(l));
    l.held = false;
#else
    (void)l;
#endif
}

}  // namespace

void host_lock_take(host_lock &l)
{
    pthread_mutex_lock(&l.mutex);
    note_taken(l);
}

void host_lock_give(host_lock &l)
{
    note_given(l);
    pthread_mutex_unlock(&l.mutex);
}

void host_lock_wait(host_lock &l, pthread_cond_t &cond)
{
    note_given(l);
    pthread_cond_wait(&cond, &l.mutex);
    note_taken(l);
}

bool host_lock_wait_until(host_lock &l, pthread_cond_t &cond, const struct timespec &abstime)
{
    note_given(l);
    int rc = pthread_cond_timedwait(&cond, &l.mutex, &abstime);
    note_taken(l);
    return rc == 0;
}

void host_lock_renew(host_lock &l)
{
    l = host_lock{};
}

bool host_lock_held(const host_lock &l)
{
#ifdef TVX_CHECK_THREADS
    return l.held && pthread_equal(l.holder, pthread_self());
#else
    (void)l;
    return true;
#endif
}

host_signal_guard::host_signal_guard(const sigset_t &hold)
{
    pthread_sigmask(SIG_BLOCK, &hold, &saved_);
}

host_signal_guard::~host_signal_guard()
{
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

const sigset_t &host_all_signals()
{
    static const sigset_t all = [] {
        sigset_t set;
        sigfillset(&set);
        return set;
    }();
    return all;
}
