// The one worker type: its start (signals blocked, the descriptor table grown first), its fork
// rule and join, and the flag that tells the main thread from ours.
#include "threads/threads.h"

#include <atomic>

#include <pthread.h>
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

constexpr std::size_t STACK = 512 << 10;

// Made with every signal blocked: a thread starts with the mask of the one that made it.
bool make_thread(pthread_t &thread, void *(*run)(void *), void *arg)
{
    host_reserve_descriptors();
    host_signal_guard all(host_all_signals());
    // Our workers make a few calls each with small frames: a stack far below the default 8 MiB
    // keeps a run within a modest address-space limit (ulimit -v).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, STACK);
    bool made = pthread_create(&thread, &attr, run, arg) == 0;
    pthread_attr_destroy(&attr);
    return made;
}

// The process's own id, read once and again in every child of fork: the fork rule asks it at
// every window read ahead and every buffered write, where a getpid call each would show.
std::atomic<pid_t> own_pid{0};

void forked_child()
{
    own_pid.store(getpid(), std::memory_order_relaxed);
}

const bool pid_kept = [] {
    own_pid.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, forked_child);
    return true;
}();

pid_t this_process()
{
    return own_pid.load(std::memory_order_relaxed);
}

}  // namespace

bool host_worker_start(host_worker &w, void *(*entry)(void *), void *arg)
{
    if (host_worker_here(w))
        return true;
    if (w.failed && w.pid == this_process())
        return false;
    auto *start = new worker_start{entry, arg};
    bool started = make_thread(w.thread, run_worker, start);
    if (!started)
        delete start;
    w.pid = this_process();
    w.failed = !started;
    if (started)
        pthread_setname_np(w.thread, w.name);
    return started;
}

bool host_worker_here(const host_worker &w)
{
    return w.pid != 0 && w.pid == this_process() && !w.failed;
}

bool host_worker_forked(const host_worker &w)
{
    return w.pid != 0 && w.pid != this_process();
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
