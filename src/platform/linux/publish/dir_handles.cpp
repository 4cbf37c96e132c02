// Handles of target directories held by the copies in a batch. The files made ahead for one
// directory share the maker's handle of it, counted here instead of duplicated for each file:
// each holder lets go of it once, and the last one closes it. A handle past the table's end is
// duplicated and closed as any other.
#include "publish/publish.h"

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int COUNTED = 8192;
// Holders of each descriptor; 0: not counted here. Any thread (the main one, the maker, the
// flush thread, a signal's handler); lock-free, so letting go is async-signal-safe.
std::atomic<int> holders[COUNTED];
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

int host_dir_handle_counted(int fd)
{
    if (fd >= 0 && fd < COUNTED)
        holders[fd].store(1, std::memory_order_release);
    return fd;
}

int host_dir_handle_share(int fd)
{
    if (fd >= 0 && fd < COUNTED && holders[fd].load(std::memory_order_acquire) > 0) {
        holders[fd].fetch_add(1, std::memory_order_relaxed);
        return fd;
    }
    return host_dir_handle_counted(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

void host_dir_handle_let_go(int fd)
{
    if (fd < 0)
        return;
    if (fd < COUNTED && holders[fd].load(std::memory_order_acquire) > 0 &&
        holders[fd].fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    ::close(fd);
}
