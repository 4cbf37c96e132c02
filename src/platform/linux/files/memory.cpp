// The copy buffer's memory. DOS reports the largest block of its heap; here the heap is as large
// as the machine, so the figure is the chunk size that copies fastest within the 16-bit limit.
#include "threads/threads.h"
#include "dos_services.h"

#include <cstdlib>

namespace {

// 61440 = 15 pages, the largest page multiple below 65,535 and the fewest calls; the
// measurements that chose it are in bench/RESULTS.md, where benchmark logs are kept.
constexpr std::uint16_t LARGEST_BLOCK = 61440;

constexpr std::size_t PAGE = 4096;

}  // namespace

std::uint16_t dos_largest_block()
{
    HOST_ASSERT_MAIN();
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
