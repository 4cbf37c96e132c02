// The DOS free-space figures for given byte counts: exact below 4 GiB, never wrapping above;
// and the room test at full width that takes over where they stop.
#include "services_fixture.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

// Past 4 GiB the figures and the 32-bit sizes cannot tell: sparse sources on the scratch disk,
// sized against its real free space, are measured at full width, an older copy's size counted.
class room_at_full_width : public services_test::scratch_drive {
protected:
    void sized(const std::string &name, std::uint64_t size)
    {
        int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
        close(fd);
    }
};

TEST_F(room_at_full_width, a_big_file_fits_where_the_disk_has_room)
{
    constexpr std::uint64_t GIB = 1ULL << 30;
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
    std::uint64_t free_bytes = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    if (free_bytes < 8 * GIB)
        GTEST_SKIP() << "the scratch disk has under 8 GiB free";
    // Margins of GiBs: other processes write on this disk meanwhile.
    struct room_case {
        const char *what;
        std::uint64_t size;
        std::uint64_t older;  // 0: no older copy
        int answer;
    };
    const room_case cases[] = {
        {"5 GiB", 5 * GIB, 0, DOS_ROOM_FITS},
        {"just past the figures' free space", DOS_FREE_SPACE_MAX + 1ull, 0, DOS_ROOM_FITS},
        {"more than is free", free_bytes + 4 * GIB, 0, DOS_ROOM_SHORT},
        {"in the room of its older copy", free_bytes + 4 * GIB, 8 * GIB, DOS_ROOM_FITS},
    };
    mkdir((dir + "/T").c_str(), 0755);
    for (const room_case &c : cases) {
        SCOPED_TRACE(c.what);
        sized("BIG.DAT", c.size);
        if (c.older != 0)
            sized("T/BIG.DAT", c.older);
        host_reset_for_tests();
        const char *older = c.older != 0 ? "C:\\T\\BIG.DAT" : nullptr;
        EXPECT_EQ(dos_room_at_full_width(3, "C:\\BIG.DAT", older), c.answer);
        unlink((dir + "/T/BIG.DAT").c_str());
    }
    host_reset_for_tests();
    EXPECT_EQ(dos_room_at_full_width(3, "C:\\NONE.DAT", nullptr), DOS_ROOM_UNKNOWN);
    EXPECT_EQ(dos_room_at_full_width(3, "C:\\T", nullptr), DOS_ROOM_UNKNOWN);
    EXPECT_EQ(dos_room_at_full_width(9, "C:\\BIG.DAT", nullptr), DOS_ROOM_UNKNOWN);
}

}  // namespace
