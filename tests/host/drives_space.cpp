// The DOS free-space figures for given byte counts: exact below 4 GiB, never wrapping above.
#include "services_fixture.h"

namespace {

TEST(host_space, figures_for_free_bytes)
{
    constexpr std::uint64_t GIB = 1ULL << 30;
    const std::uint64_t cases[] = {
        0,          511,         512,         4096,           65535ULL * 512,
        65535ULL * 512 + 512,    100000000,   4 * GIB - 4096, 4 * GIB - 1,
        4 * GIB,    4 * GIB + 1, 2000 * GIB,  UINT64_MAX,
    };
    for (std::uint64_t free_bytes : cases) {
        SCOPED_TRACE(free_bytes);
        std::uint16_t avail, total, sectors, bytes;
        host_space_figures(free_bytes, free_bytes * 2, &avail, &total, &sectors, &bytes);
        std::uint64_t cluster = std::uint64_t{sectors} * bytes;
        std::uint64_t product = avail * cluster;
        ASSERT_GT(cluster, 0u);
        EXPECT_LE(avail, total);
        // The caller's 32-bit product is the true one: it never wraps.
        std::uint32_t as_dos = static_cast<std::uint32_t>(avail) * sectors * bytes;
        EXPECT_EQ(as_dos, product);
        if (free_bytes < 4 * GIB) {
            EXPECT_EQ(product, free_bytes - free_bytes % cluster);
            EXPECT_LE(cluster, 129u * 512u);  // the least cluster that keeps 16 bits
        } else {
            EXPECT_LE(product, 4294967295ULL);
            EXPECT_GT(product, 4294967295ULL - 65536);  // as roomy as 32 bits can say
        }
    }
}

}  // namespace
