// The copy buffer's memory, and what happens when memory runs out. DOS reports the largest block
// of its heap; here the heap is as large as the machine, so the figure is the chunk size that
// copies fastest within the 16-bit limit.
//
// Out of memory (a limit such as ulimit -v): the host keeps a reserve, given back at the first
// allocation that fails, so that call succeeds after all. The next copy then sets the reserve
// aside again if it can (what was short was a passing peak, a big listing say); if it cannot,
// the largest block is 0 and the copy ends the run with "Insufficient memory" through the
// program's own finish, its copies named. With the reserve spent an allocation fails: where
// a service answers that (a listing, a resolution), as its own failure; elsewhere the process
// ends as a terminating signal ends it, the copies already reported named after their flush,
// the one in progress gone, the terminal's mode given back.
#include "files/files.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"
#include "dos_services.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include <unistd.h>

namespace {

// 61440 = 15 pages, the largest page multiple below 65,535 and the fewest calls; the
// measurements that chose it are in bench/RESULTS.md, where benchmark logs are kept.
constexpr std::uint16_t LARGEST_BLOCK = 61440;

constexpr std::size_t PAGE = 4096;
constexpr std::size_t RESERVE = 256 << 10;

// Written by the main thread, and by the handler below on whichever thread ran out.
std::atomic<void *> reserve{nullptr};
std::atomic<bool> memory_short{false};
std::atomic<bool> host_running{false};

void out_of_memory()
{
    void *spare = reserve.exchange(nullptr);
    if (spare == nullptr)
        throw std::bad_alloc();  // the listing and the resolver answer it as their own failure
    memory_short = true;
    std::free(spare);  // and the allocation is tried again
}

// An allocation failure that no service answers ends the run as a terminating signal does.
[[noreturn]] void on_terminate()
{
    bool memory = false;
    try {
        if (std::exception_ptr e = std::current_exception())
            std::rethrow_exception(e);
    } catch (const std::bad_alloc &) {
        memory = true;
    } catch (...) {
    }
    if (!memory)
        std::abort();
    static const char text[] = "Insufficient memory\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    // On the main thread the copies already reported are named after their flush; a worker
    // cannot settle them under the main flow's feet, and they stay absent.
    if (host_running && host_on_main_thread()) {
        host_settle_copies_on_signal();
        host_restore_terminal();
    }
    _exit(host_running ? 2 : 1);  // before start-up nothing can have been copied
}

// Before any other static state of the host is made, where that order can be had.
const bool handler_set = [] {
    std::set_new_handler(out_of_memory);
    std::set_terminate(on_terminate);
    return true;
}();

}  // namespace

void host_reserve_memory()
{
    (void)handler_set;  // the handlers are in place since static initialisation
    if (reserve == nullptr && !memory_short)
        reserve = std::malloc(RESERVE);
    host_running = true;
}

std::uint16_t dos_largest_block()
{
    HOST_ASSERT_MAIN();
    if (memory_short) {
        void *again = std::malloc(RESERVE);
        if (again == nullptr)
            return 0;
        reserve = again;
        memory_short = false;
    }
    return LARGEST_BLOCK;
}

void *dos_alloc(std::uint16_t size)
{
    HOST_ASSERT_MAIN();
    if (size == 0)
        return nullptr;
    // Page-aligned, so the kernel copies whole pages out of and into the buffer.
    std::size_t rounded = (static_cast<std::size_t>(size) + PAGE - 1) / PAGE * PAGE;
    return std::aligned_alloc(PAGE, rounded);
}

void dos_free(void *block)
{
    HOST_ASSERT_MAIN();
    std::free(block);
}
