// Threads of ours and what the run may hold at once.
#pragma once

#include <cstddef>

#include <pthread.h>
#include <sys/types.h>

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

// Grows the descriptor table once to what a full batch needs. Called before a thread starts: a
// table shared with another thread waits for an RCU grace period (milliseconds) at each growth.
void host_reserve_descriptors();
// Starts run on a thread of its own, with every signal blocked there (the handlers settle the
// run on the main thread), after host_reserve_descriptors. false when no thread can be had.
bool host_start_thread(pthread_t &thread, void *(*run)(void *));
