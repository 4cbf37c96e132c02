// Free disk space in DOS figures: available and total clusters, sectors per cluster and bytes
// per sector, each 16-bit.
//
// The caller multiplies the three in 32-bit arithmetic. Below 4 GiB the product is the host's
// free bytes rounded down to a whole cluster: the cluster is the smallest multiple of 512 bytes
// that brings the count of clusters within 16 bits. From 4 GiB on, the figures are fixed at the
// largest product that still fits in 32 bits, so the caller's multiplication never wraps.
#include "drives/state.h"
#include "dos_services.h"

namespace {

constexpr std::uint64_t SECTOR = 512;
constexpr std::uint64_t MAX16 = 65535;
constexpr std::uint64_t FOUR_GIB = 1ULL << 32;

// 60,787 x 138 x 512 = 4,294,966,272, which is 1,023 below 2^32: no product of three 16-bit
// factors reaches 4,294,967,295 itself (one of its prime factors is 65,537).
constexpr std::uint16_t BIG_CLUSTERS = 60787;
constexpr std::uint16_t BIG_SECTORS_PER_CLUSTER = 138;
static_assert(std::uint64_t{BIG_CLUSTERS} * BIG_SECTORS_PER_CLUSTER * SECTOR == DOS_FREE_SPACE_MAX);

}  // namespace

std::uint64_t host_bytes_of(std::uint64_t blocks, std::uint64_t block_size)
{
    std::uint64_t bytes;
    if (__builtin_mul_overflow(blocks, block_size, &bytes))
        return UINT64_MAX;
    return bytes;
}

void host_space_figures(std::uint64_t free_bytes, std::uint64_t total_bytes,
                        std::uint16_t *avail_clusters, std::uint16_t *total_clusters,
                        std::uint16_t *sectors_per_cluster, std::uint16_t *bytes_per_sector)
{
    std::uint64_t sectors;
    std::uint64_t avail;
    if (free_bytes >= FOUR_GIB) {
        sectors = BIG_SECTORS_PER_CLUSTER;
        avail = BIG_CLUSTERS;
    } else {
        // Smallest whole number of sectors per cluster that keeps the count within 16 bits.
        std::uint64_t min_cluster = (free_bytes + MAX16 - 1) / MAX16;
        sectors = (min_cluster + SECTOR - 1) / SECTOR;
        if (sectors == 0)
            sectors = 1;
        avail = free_bytes / (sectors * SECTOR);
    }
    std::uint64_t total = total_bytes / (sectors * SECTOR);
    if (total > MAX16)
        total = MAX16;
    if (total < avail)
        total = avail;
    *avail_clusters = static_cast<std::uint16_t>(avail);
    *total_clusters = static_cast<std::uint16_t>(total);
    *sectors_per_cluster = static_cast<std::uint16_t>(sectors);
    *bytes_per_sector = static_cast<std::uint16_t>(SECTOR);
}

const std::string *host_space_dir(int drive)
{
    const host_drive *d = host_drive_record(drives_state(), drive);
    if (d == nullptr)
        return nullptr;
    return d->last_target_dir.empty() ? &d->cur_host : &d->last_target_dir;
}
