// Host services at edges the other tests pass by: stamps within 1980, free space beyond 32 bits
// and without the blocks kept for root, and a file made again under the name the program
// deleted.
#include "services_fixture.h"

#include <cstdlib>
#include <ctime>

#include <sys/statvfs.h>

using namespace services_test;

namespace {

class host_edges : public scratch_drive {};

// 1980 is DOS's first year, not a year before it: its days keep their dates.
TEST_F(host_edges, stamps_within_1980_keep_their_date)
{
    const char *saved = std::getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    struct row {
        time_t t;
        std::uint16_t date, time;
    } rows[] = {
        {331819200, (0 << 9) | (7 << 5) | 7, 12 << 11},                         // 1980-07-07 12:00
        {347155199, (0 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},  // 1980-12-31 23:59:59
    };
    for (const row &r : rows) {
        dos_stamp s = host_stamp_of({r.t, 0});
        EXPECT_EQ(s.date, r.date) << r.t;
        EXPECT_EQ(s.time, r.time) << r.t;
    }
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The free space told is what an ordinary user may write (root's reserve left out), and past
// 4 GiB the largest figures whose product fits in 32 bits.
TEST_F(host_edges, free_space_is_what_users_may_write_and_saturates_past_4_gib)
{
    struct row {
        const char *what;
        bool image;       // an ext4 image with half its blocks reserved, else a big tmpfs
        bool saturated;   // 60,787 clusters of 138 sectors
    } rows[] = {
        {"ext4 with half its blocks kept for root", true, false},
        {"tmpfs of 8 GiB", false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string mounted, why;
        bool ok = r.image ? mount_image("mkfs.ext4 -q -F -m 50", "ext4", "RES", mounted, why)
                          : mount_tmpfs("BIG", "8g", mounted, why);
        if (!ok)
            GTEST_SKIP() << why;
        use_drive_c(mounted);
        struct statvfs vfs;
        ASSERT_EQ(statvfs(mounted.c_str(), &vfs), 0);
        std::uint64_t free_bytes = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
        if (r.image) {
            ASSERT_LT(vfs.f_bavail, vfs.f_bfree);
        }
        std::uint16_t avail, clusters, sectors, bytes;
        ASSERT_EQ(dos_get_free_space(3, &avail, &clusters, &sectors, &bytes), 0);
        std::uint64_t cluster = std::uint64_t{sectors} * bytes;
        if (r.saturated) {
            EXPECT_EQ(avail, 60787);
            EXPECT_EQ(sectors, 138);
        } else {
            EXPECT_EQ(avail * cluster, free_bytes - free_bytes % cluster);
        }
    }
}

std::vector<std::string> listed()
{
    std::vector<std::string> out;
    find_record rec;
    for (int r = dos_find_first("C:\\*.*", 0, &rec); r == 0; r = dos_find_next(&rec))
        out.push_back(rec.name);
    return out;
}

// A name the program deleted and then made again is listed, opened and seen by the next search.
TEST_F(host_edges, file_made_again_after_its_delete_is_listed)
{
    write_host_file(dir + "/F.TXT", "first");
    ASSERT_EQ(listed(), std::vector<std::string>{"F.TXT"});
    ASSERT_EQ(dos_delete("C:\\F.TXT"), 0);
    ASSERT_TRUE(listed().empty());
    int fd = dos_create("C:\\F.TXT");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dos_write(fd, "again", 5), 5);
    ASSERT_EQ(dos_close(fd), 0);
    ASSERT_EQ(dos_disk_reset(), 0);
    EXPECT_EQ(listed(), std::vector<std::string>{"F.TXT"});
    std::uint16_t attrib = 0;
    EXPECT_EQ(dos_get_attributes("C:\\F.TXT", &attrib), 0);
    EXPECT_EQ(read_host_file(dir + "/F.TXT"), "again");
}

}  // namespace
