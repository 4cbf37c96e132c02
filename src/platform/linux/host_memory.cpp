// The copy buffer's memory. DOS reports the largest block of its heap; here the heap is as large
// as the machine, so the figure is the chunk size that copies fastest within the 16-bit limit.
#include "host.h"
#include "dos_services.h"

#include <cstdlib>

namespace {

// Measured on this machine: a 1 GiB file (in the page cache) copied with read()/write() of
// each size, page-aligned buffer, 7 runs each, median seconds:
//   size     ext4 (twice)    tmpfs
//   32768    0.571 0.564     0.617
//   49152    0.653 0.530     0.608
//   61440    0.615 0.610     0.587
//   65024    0.810 0.909     0.610
//   65534    0.781 0.646     0.808
// Sizes that are not whole 4 KiB pages lose (every write ends in a partial page); among page
// multiples the ext4 runs are within their noise, and tmpfs, the steadiest, favours 61440 (15
// pages), the largest page multiple below 65,535 and the fewest calls.
constexpr std::uint16_t LARGEST_BLOCK = 61440;

constexpr std::size_t PAGE = 4096;

}  // namespace

std::uint16_t dos_largest_block()
{
    return LARGEST_BLOCK;
}

void *dos_alloc(std::uint16_t size)
{
    if (size == 0)
        return nullptr;
    // Page-aligned, so the kernel copies whole pages out of and into the buffer.
    std::size_t rounded = (static_cast<std::size_t>(size) + PAGE - 1) / PAGE * PAGE;
    return std::aligned_alloc(PAGE, rounded);
}

void dos_free(void *block)
{
    std::free(block);
}
