// The run's budgets: what each part may hold at once, sized at start from the descriptor limit
// and the processors, and the descriptor table grown once to fit them.
#include "threads/threads.h"

#include <algorithm>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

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

// Each copy waiting for its batch's flush holds at most two descriptors (its file, and a
// directory handle the files made ahead share), each cached directory one and each window read
// ahead one; all are kept within what the process may open, beside the standard streams, the
// roots, one handle per filesystem written, a source, the copy under way and a listing being
// read.
namespace {

// Under an address-space limit (ulimit -v) every thread costs its stack and, in glibc, an arena
// of its own reserved ahead (64 MiB of addresses): a limited run does without the helpers that
// only make it faster, and keeps one arena.
constexpr rlim_t ROOMY_ADDRESS_SPACE = 1ull << 30;

void fit_to_address_space()
{
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY ||
        as.rlim_cur >= ROOMY_ADDRESS_SPACE)
        return;
    budget.ahead_windows = 0;
    budget.ready = 0;
    budget.writeback_thread = false;
    mallopt(M_ARENA_MAX, 1);
}

}  // namespace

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
    // Files made ahead hold at most two descriptors each, and want a processor of their own.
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
    fit_to_address_space();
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
