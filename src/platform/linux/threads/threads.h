// Threads of ours: the one worker type, the lock that knows its holder, the guard that holds
// signals off, and the budgets of what the run may hold at once.
//
// The thread contract. The DOS services and every signal handler run on the main thread alone
// (HOST_ASSERT_MAIN; each worker blocks every signal). A worker touches only what its entry
// below names, under the guard named there; all else is the main thread's.
//
// main             main (main.cpp), then the DOS program
//   touches        everything not named below
//   guard          the fields a signal handler reads: signals held off while main changes them
// console flusher  flusher (terminal/console.cpp)
//   touches        the console's buffer, used, since, stopping; writes standard output
//   guard          the console lock, and its condition waiting
// flush thread     flusher (publish/flusher.cpp)
//   touches        the batch in flight: reads its entries and flush descriptors, writes the
//                  flush answers and gives the names; each entry's claim, the temporary serial
//                  and the link fallback
//   guard          flush_lock and its conditions (a flush asked, done); main fills the batch
//                  before it asks and reads the answers once the flush is done; the claims
//                  (shared with the signal handler) and the other two are atomic
// readers (<= 3)   reader (lookup/readahead.cpp)
//   touches        the queue of windows and the count of idle readers; a window's slots: claims
//                  one, writes its result; reads the window's names and directory handle
//   guard          ahead_lock and ahead_waiting for the queue; a slot's state (atomic, release
//                  and acquire) for its result; a window is fixed before it is queued
// maker            maker (publish/ready.cpp)
//   touches        the ready state's directory handles, off, refused, generation, fs_type and
//                  the files made (fd, dir_fd, count); makes unnamed files
//   guard          the ready lock, and its condition wanted
// writeback        writer (publish/writeback.cpp)
//   touches        the range handed over (fd, from, length), on a descriptor of its own
//   guard          the writeback lock, and its conditions asked (to it) and idle (from it)
//
// Fork: a child of fork has none of its parent's workers, and a lock one of them held at the
// fork stays held there. host_worker_here is false in the child, and each part then does
// without its thread or starts its own; it never waits on, joins or locks with its parent's:
//   console flusher  the lock made anew if held; its own flusher (and condition) at its next
//                    buffered output
//   flush thread     its own thread; a batch in flight at the fork is flushed and named inline
//   readers          lock and condition made anew, queue dropped, all asked before spoiled; its
//                    own readers at its next window
//   maker            none: the child takes no file made ahead and leaves the lock alone
//   writeback        none: the child starts writeback itself and leaves the lock alone
// Stop: the console flusher is told at exit through its lock and joined, so that none of the
// output runs while the process ends. The others wait for work until the process ends: they
// hold no output, their state is never destroyed, and a stop would cost the exit a wait.
#pragma once

#include <cstddef>

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

// The most the parts ever hold; the budget below lowers them where descriptors are few.
constexpr std::size_t HOST_DIR_HANDLES = 64;   // cached directory handles
constexpr int HOST_AHEAD_WINDOWS = 32;         // windows read ahead, a descriptor each
constexpr int HOST_PENDING_MAX = 2048;         // copies waiting for their names, two batches
constexpr int HOST_READY_MAX = 64;             // unnamed files made ahead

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
// - Fork rule: see the contract above. host_worker_forked tells the child it is one.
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
// True in a child of fork of the process that started w (or tried to): that thread is not
// here, and a lock it held at the fork stays held.
bool host_worker_forked(const host_worker &w);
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
// Takes l if no one holds it; false, and nothing taken, otherwise.
bool host_lock_try(host_lock &l);
void host_lock_give(host_lock &l);
// Waits on cond, giving l back meanwhile.
void host_lock_wait(host_lock &l, pthread_cond_t &cond);
// false when the time passed first (abstime on the clock cond was made with).
bool host_lock_wait_until(host_lock &l, pthread_cond_t &cond, const struct timespec &abstime);
// In a child of fork only (host_worker_forked): l as new, whoever held it in the parent.
void host_lock_renew(host_lock &l);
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

// Holds the signals of a set off on this thread for a scope: while state a handler reads is
// changed (the terminating signals, terminal.h), or while a worker is made (all of them: it
// starts with the mask it was made under).
class host_signal_guard {
public:
    explicit host_signal_guard(const sigset_t &hold);
    ~host_signal_guard();
    host_signal_guard(const host_signal_guard &) = delete;
    host_signal_guard &operator=(const host_signal_guard &) = delete;

private:
    sigset_t saved_;
};
// Every signal there is.
const sigset_t &host_all_signals();

// Grows the descriptor table once to what a full batch needs. Called before a thread starts: a
// table shared with another thread waits for an RCU grace period (milliseconds) at each growth.
void host_reserve_descriptors();
