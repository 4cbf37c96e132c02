// The real binary on a real full disk: a small tmpfs as drive A.
#include "e2e_support.h"

#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace e2e {
namespace {

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

class tvx_full_disk : public scratch {};

// 64 pages of tmpfs. A.DAT takes 49 of them; B.DAT does not fit in the 15 left and fails part
// way (its partial copy is deleted, which gives the pages back); C.DAT is one byte too big for
// them; D.DAT fills them exactly; E.DAT then meets a disk with 0 bytes free. After the disk has
// grown, the rerun copies what is missing.
TEST_F(tvx_full_disk, fills_skips_fits_stops_and_rerun_completes)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    dir("c");
    std::string why;
    if (!mount_tmpfs("a", std::to_string(64 * page / 1024) + "k", why))
        GTEST_SKIP() << why;

    struct source {
        const char *name;
        std::size_t size;
    };
    const source sources[] = {
        {"A.DAT", 48 * page + page / 2},
        {"B.DAT", 25 * page},
        {"C.DAT", 15 * page + 1},
        {"D.DAT", 15 * page},
        {"E.DAT", 1},
    };
    unsigned seed = 1;
    for (const source &s : sources)
        file(std::string("c/") + s.name, random_bytes(s.size, seed++));

    run_options o;
    o.args = {"*.DAT", "A:"};
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at("c");
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("A.DAT", "Copied") + line("B.DAT", "Couldn't write target") +
                         line("C.DAT", "Not enough room") + line("D.DAT", "Copied") +
                         line("E.DAT", "Target full") + summary(2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 2);
    // No partial copy of B.DAT is left behind.
    EXPECT_EQ(list_dir(at("a")), (std::vector<std::string>{"A.DAT", "D.DAT"}));
    EXPECT_EQ(read_file(at("a/A.DAT")), read_file(at("c/A.DAT")));
    EXPECT_EQ(read_file(at("a/D.DAT")), read_file(at("c/D.DAT")));

    ASSERT_TRUE(remount_tmpfs("a", "1m", why)) << why;
    run_result again = run(o);
    EXPECT_EQ(again.out, banner() + line("A.DAT", "Target still current") +
                             line("B.DAT", "Copied") + line("C.DAT", "Copied") +
                             line("D.DAT", "Target still current") + line("E.DAT", "Copied") +
                             summary(3));
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.code(), 3);
    for (const source &s : sources) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(read_file(at(std::string("a/") + s.name)), read_file(at(std::string("c/") + s.name)));
        struct timespec a = mtime_of(at(std::string("a/") + s.name));
        struct timespec c = mtime_of(at(std::string("c/") + s.name));
        EXPECT_EQ(a.tv_sec, c.tv_sec);
        EXPECT_EQ(a.tv_nsec, c.tv_nsec);
    }
}

// A write that fails over an older copy leaves no copy at all: the old one was cut when it was
// opened, and the incomplete new one is deleted.
TEST_F(tvx_full_disk, failed_write_over_an_older_copy_leaves_none)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    dir("c");
    std::string why;
    if (!mount_tmpfs("a", std::to_string(16 * page / 1024) + "k", why))
        GTEST_SKIP() << why;
    file("a/BIG.DAT", "old copy");
    stamp("a/BIG.DAT", 946684800);
    file("c/BIG.DAT", random_bytes(20 * page, 7));

    run_options o;
    o.args = {"BIG.DAT", "A:"};
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at("c");
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("BIG.DAT", "Couldn't write target") + summary(0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 1);
    EXPECT_TRUE(list_dir(at("a")).empty());
}

}  // namespace
}  // namespace e2e
