// Threads of ours and what the run may hold at once.
#pragma once

#include <cstddef>

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

// The most the parts ever hold; the budget below lowers them where descriptors are few.
constexpr std::size_t HOST_DIR_HANDLES = 64;   // cached directory handles
constexpr int HOST_AHEAD_WINDOWS = 32;         // windows read ahead, a descriptor each
constexpr int HOST_PENDING_MAX = 2048;         // copies waiting for their names, two batches
constexpr int HOST_READY_MAX = 16;             // unnamed files made ahead

// What each part may hold, sized once at start from the descriptor limit and the processors.
struct host_budget {
    std::size_t dir_handles = HOST_DIR_HANDLES;
    int pending = HOST_PENDING_MAX;
    int ahead_windows = 0;
    int ready = 0;
    bool writeback_thread = false;
};
const host_budget &host_budgets();
// Raises the soft descriptor limit and sizes the budgets; roots: the drives' root handles.
void host_size_budgets(int roots);
// The processors this process may run on (taskset, a container's cpuset), not all there are.
long host_processors();

// One thread of ours: every thread the host runs is one of these.
// - Started with every signal blocked (the handlers settle the run on the main thread), after
//   the descriptor table has grown (host_reserve_descriptors).
// - Fork rule: a child of fork has none of its parent's workers; host_worker_here is false
//   there, and the part starts its own when it needs one (or does the work itself).
// - Stop: the owner tells it through its own lock and condition, then host_worker_join.
struct host_worker {
    const char *name = "tvx";         // the thread's name, as ps -L and debuggers show it
    pthread_t thread {};
    pid_t pid = 0;                    // the process it was started in; 0: not started
    bool failed = false;              // could not be started: the owner does without it
};
// Starts entry(arg) on w (once per process); true when w runs here.
bool host_worker_start(host_worker &w, void *(*entry)(void *), void *arg = nullptr);
// True when w was started in this process and not joined.
bool host_worker_here(const host_worker &w);
// Waits for w to end (its owner has told it to stop); nothing where it does not run here.
void host_worker_join(host_worker &w);

// A lock that knows its holder in Debug and sanitizer builds, so that a field it guards can
// assert it is held (HOST_ASSERT_HELD). Plain pthread objects: no destructor, so the process may
// end while a worker waits on it.
struct host_lock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
#ifdef TVX_CHECK_THREADS
    pthread_t holder {};
    bool held = false;
#endif
};
void host_lock_take(host_lock &l);
void host_lock_give(host_lock &l);
// Waits on cond, giving l back meanwhile.
void host_lock_wait(host_lock &l, pthread_cond_t &cond);
// false when the time passed first (abstime on CLOCK_REALTIME, as pthread_cond_timedwait).
bool host_lock_wait_until(host_lock &l, pthread_cond_t &cond, const struct timespec &abstime);
// Holds l for a scope.
struct host_locked {
    host_lock &l;
    explicit host_locked(host_lock &lock) : l(lock) { host_lock_take(l); }
    ~host_locked() { host_lock_give(l); }
    host_locked(const host_locked &) = delete;
    host_locked &operator=(const host_locked &) = delete;
};

// True on the process's main thread (the DOS services run there and nowhere else).
bool host_on_main_thread();
bool host_lock_held(const host_lock &l);
#ifdef TVX_CHECK_THREADS
#include <cassert>
#define HOST_ASSERT_MAIN() assert(host_on_main_thread())
#define HOST_ASSERT_HELD(l) assert(host_lock_held(l))
#else
#define HOST_ASSERT_MAIN() ((void)0)
#define HOST_ASSERT_HELD(l) ((void)0)
#endif

// Grows the descriptor table once to what a full batch needs. Called before a thread starts: a
// table shared with another thread waits for an RCU grace period (milliseconds) at each growth.
void host_reserve_descriptors();
// Starts run on a thread of its own, with every signal blocked there (the handlers settle the
// run on the main thread), after host_reserve_descriptors. false when no thread can be had.
bool host_start_thread(pthread_t &thread, void *(*run)(void *));
