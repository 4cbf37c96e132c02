// The system calls through which the host changes what is on a disk and puts it on the medium:
// the door's, the naming's and the flushing's. They go through one table of the host's own, so
// that a test can fail any of them, the Nth call from now, with the errno it chooses, and see
// what a failing disk, server or kernel would leave. Each slot calls the real function unless a
// test has put its own or armed a failure. Any thread; async-signal-safe (atomics only).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>

#include <sys/types.h>
#include <time.h>

// One call of the table: its name, the function called, and a failure a test may arm.
template <typename R, typename... A>
struct host_call_slot {
    using function = R (*)(A...);
    const char *name;
    function real;
    std::atomic<function> now{real};    // real, or a test's own
    std::atomic<long> fail_at{0};       // the count of the call that fails (0: none armed)
    std::atomic<long> made{0};          // calls since the failure was armed
    std::atomic<int> error{0};          // the errno it fails with
    std::atomic<bool> every{false};     // every call from the Nth on fails, not the Nth alone

    host_call_slot(const char *n, function f) : name(n), real(f) {}

    R operator()(A... args)
    {
        if (fail_at.load(std::memory_order_relaxed) != 0 && fails()) {
            errno = error.load(std::memory_order_relaxed);
            return static_cast<R>(-1);
        }
        return now.load(std::memory_order_relaxed)(args...);
    }
    bool fails()
    {
        long n = made.fetch_add(1, std::memory_order_relaxed) + 1;
        long at = fail_at.load(std::memory_order_relaxed);
        return at != 0 && (n == at || (n > at && every.load(std::memory_order_relaxed)));
    }
    // Tests: the nth call from now fails with err (and, with from_then_on, every one after).
    void fail(long nth, int err, bool from_then_on = false)
    {
        made.store(0);
        error.store(err);
        every.store(from_then_on);
        fail_at.store(nth);
    }
    void restore()
    {
        fail_at.store(0);
        made.store(0);
        now.store(real);
    }
};

struct host_call_table {
    host_call_slot<int, int> syncfs;
    host_call_slot<int, int> fsync;
    host_call_slot<int, int, const char *, int, const char *, int> linkat;
    host_call_slot<int, int, const char *, int, const char *> renameat;
    host_call_slot<int, int, const char *, int, const char *, unsigned> renameat2;
    host_call_slot<int, int, const char *, int> unlinkat;
    host_call_slot<int, int, const struct timespec *> futimens;
    host_call_slot<int, int, const char *, const void *, std::size_t, int> fsetxattr;
    host_call_slot<int, const char *, const char *, const void *, std::size_t, int> setxattr;
    // openat(dir, ".", O_TMPFILE | flags, mode): an unnamed file in dir.
    host_call_slot<int, int, int, mode_t> open_unnamed;
    host_call_slot<ssize_t, int, off_t *, int, off_t *, std::size_t, unsigned> copy_file_range;
};
extern host_call_table host_calls;

// Tests: every slot back to the real call, no failure armed.
void host_restore_calls();
