// The real binary on a real full disk: a small tmpfs as the target, once as a drive of its own
// and once mounted inside a drive (a stick under C:\MEDIA\STICK), where the free space that
// counts is the stick's, not the drive's. And a target that tells a full disk only at a
// flush, as a share does.
#include "e2e_support.h"

#include <string>
#include <vector>

#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

struct layout {
    const char *name;
    const char *drives;  // TVX_DRIVES
    const char *stick;   // where the tmpfs is mounted, under the scratch tree
    const char *target;  // the target argument
};

const layout layouts[] = {
    {"own_drive", "A={T}/stick;C={T}/c", "stick", "A:"},
    {"mounted_inside_the_drive", "C={T}/c", "c/MEDIA/STICK", "C:\\MEDIA\\STICK"},
};

void PrintTo(const layout &l, std::ostream *os)
{
    *os << l.name;
}

class tvx_full_disk : public scratch, public ::testing::WithParamInterface<layout> {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c/SRC");
        o.args = {"*.DAT", GetParam().target};
        o.drives = drives(GetParam().drives);
        o.cwd = at("c/SRC");
    }
    bool mount_stick(std::size_t pages, std::string &why)
    {
        return mount_tmpfs(GetParam().stick, std::to_string(pages * page / 1024) + "k", why);
    }
    std::string stick(const std::string &name) const
    {
        return at(std::string(GetParam().stick) + "/" + name);
    }

    // The error-stream line of a write that ran out of room.
    std::string no_room(const std::string &name) const
    {
        std::string target = GetParam().target;
        return "Couldn't write target " + target + (target.back() == ':' ? "" : "\\") + name +
               ": No space left on device\n";
    }

    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    run_options o;
};

// 64 pages of tmpfs. A.DAT takes 49 of them; B.DAT does not fit in the 15 left and fails part
// way (its partial copy is deleted, which gives the pages back); C.DAT is one byte too big for
// them; D.DAT fills them exactly; E.DAT then meets a disk with 0 bytes free. After the disk has
// grown, the rerun copies what is missing.
TEST_P(tvx_full_disk, fills_skips_fits_stops_and_rerun_completes)
{
    std::string why;
    if (!mount_stick(64, why))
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
        file(std::string("c/SRC/") + s.name, random_bytes(s.size, seed++));

    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("A.DAT", "Copied") + line("B.DAT", "Couldn't write target") +
                         line("C.DAT", "Not enough room") + line("D.DAT", "Copied") +
                         line("E.DAT", "Target full") + summary(2));
    EXPECT_EQ(r.err, no_room("B.DAT"));
    EXPECT_EQ(r.code(), 2);
    // No partial copy of B.DAT is left behind.
    EXPECT_EQ(list_dir(stick("")), (std::vector<std::string>{"A.DAT", "D.DAT"}));
    EXPECT_EQ(read_file(stick("A.DAT")), read_file(at("c/SRC/A.DAT")));
    EXPECT_EQ(read_file(stick("D.DAT")), read_file(at("c/SRC/D.DAT")));

    ASSERT_TRUE(remount_tmpfs(GetParam().stick, "1m", why)) << why;
    run_result again = run(o);
    EXPECT_EQ(again.out, banner() + line("A.DAT", "Target still current") +
                             line("B.DAT", "Copied") + line("C.DAT", "Copied") +
                             line("D.DAT", "Target still current") + line("E.DAT", "Copied") +
                             summary(3));
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.code(), 3);
    for (const source &s : sources) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(read_file(stick(s.name)), read_file(at(std::string("c/SRC/") + s.name)));
        struct timespec a = mtime_of(stick(s.name));
        struct timespec c = mtime_of(at(std::string("c/SRC/") + s.name));
        EXPECT_EQ(a.tv_sec, c.tv_sec);
        EXPECT_EQ(a.tv_nsec, c.tv_nsec);
    }
}

// 32 pages, an older copy of C.DAT on 2 of them. A.DAT takes 20; B.DAT fails in the 10 left;
// the new C.DAT (30 pages) cannot fit even in the room its older copy gives back, so it is
// skipped and that copy, the only backup, stays; D.DAT still fits.
TEST_P(tvx_full_disk, older_copy_that_cannot_be_replaced_is_kept)
{
    std::string why;
    if (!mount_stick(32, why))
        GTEST_SKIP() << why;
    const std::string old_copy = random_bytes(2 * page, 9);
    file(std::string(GetParam().stick) + "/C.DAT", old_copy);
    stamp(std::string(GetParam().stick) + "/C.DAT", 946684800);
    file("c/SRC/A.DAT", random_bytes(20 * page, 1));
    file("c/SRC/B.DAT", random_bytes(20 * page, 2));
    file("c/SRC/C.DAT", random_bytes(30 * page, 3));
    file("c/SRC/D.DAT", random_bytes(page, 4));

    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("A.DAT", "Copied") + line("B.DAT", "Couldn't write target") +
                         line("C.DAT", "Not enough room") + line("D.DAT", "Copied") + summary(2));
    EXPECT_EQ(r.err, no_room("B.DAT"));
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(list_dir(stick("")), (std::vector<std::string>{"A.DAT", "C.DAT", "D.DAT"}));
    EXPECT_TRUE(read_file(stick("C.DAT")) == old_copy) << "the older copy was changed";
    EXPECT_EQ(mtime_of(stick("C.DAT")).tv_sec, 946684800);
}

// A full disk over an older copy: the older copy gives up its room only when the new one then
// fits (by the source's size); otherwise the write fails and the older copy stays, byte for
// byte. 6 MiB of older copy and 2.6 MiB free: a 30 MiB source cannot fit, an 8 MiB one can.
TEST_P(tvx_full_disk, older_copy_goes_only_for_a_copy_that_fits)
{
    struct row {
        std::size_t source_size;
        const char *message;
    };
    const std::size_t mib = 1 << 20;
    const row rows[] = {
        {30 * mib, "Couldn't write target"},
        {8 * mib, "Copied"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.source_size);
        std::string why;
        if (!mount_stick((6 * mib + 26 * mib / 10) / page, why))
            GTEST_SKIP() << why;
        std::string older = random_bytes(6 * mib, 3);
        file(std::string(GetParam().stick) + "/BIG.DAT", older);
        stamp(std::string(GetParam().stick) + "/BIG.DAT", 946684800);
        std::string source = random_bytes(c.source_size, 7);
        file("c/SRC/BIG.DAT", source);

        o.args[0] = "BIG.DAT";
        run_result r = run(o);
        bool copied = std::string(c.message) == "Copied";
        EXPECT_EQ(r.out, banner() + line("BIG.DAT", c.message) + summary(copied ? 1 : 0));
        EXPECT_EQ(r.err, copied ? "" : no_room("BIG.DAT"));
        EXPECT_EQ(r.code(), copied ? 3 : 1);
        EXPECT_EQ(list_dir(stick("")), std::vector<std::string>{"BIG.DAT"});
        EXPECT_TRUE(read_file(stick("BIG.DAT")) == (copied ? source : older));
        umount2(at(GetParam().stick).c_str(), 0);
        mounts.pop_back();
    }
}

// tmpfs counts a file's room exactly: its pages. 8 pages, 7 of them filled and the eighth an
// older copy: a new copy of one page fits in place exactly and is copied; one byte more does not,
// and the older copy stays, byte for byte.
TEST_P(tvx_full_disk, an_exact_fit_in_place_is_copied)
{
    struct row {
        std::size_t source_size;
        const char *message;
    };
    const row rows[] = {
        {page, "Copied"},
        {page / 2, "Copied"},
        {page + 1, "Couldn't write target"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.source_size);
        std::string why;
        if (!mount_stick(8, why))
            GTEST_SKIP() << why;
        file(std::string(GetParam().stick) + "/FILL.BIN", std::string(7 * page, 'f'));
        std::string older = random_bytes(page, 5);
        file(std::string(GetParam().stick) + "/OLD.DAT", older);
        stamp(std::string(GetParam().stick) + "/OLD.DAT", 946684800);
        std::string source = random_bytes(c.source_size, 6);
        file("c/SRC/OLD.DAT", source);

        run_result r = run(o);
        bool copied = std::string(c.message) == "Copied";
        EXPECT_EQ(r.out, banner() + line("OLD.DAT", c.message) + summary(copied ? 1 : 0));
        EXPECT_EQ(r.err, copied ? "" : no_room("OLD.DAT"));
        EXPECT_EQ(r.code(), copied ? 3 : 1);
        EXPECT_EQ(list_dir(stick("")), (std::vector<std::string>{"FILL.BIN", "OLD.DAT"}));
        EXPECT_TRUE(read_file(stick("OLD.DAT")) == (copied ? source : older));
        umount2(at(GetParam().stick).c_str(), 0);
        mounts.pop_back();
    }
}

// ext4 counts a file's room exactly too: its blocks and the blocks that map them, which
// st_blocks shows. Filled to the last block beside an older copy of 16 KiB, a new copy of the
// same size fits in place and is copied; one that needs a block more than the older copy and
// the free space hold is refused, and the older copy stays.
using ext4_full_disk = scratch;

TEST_F(ext4_full_disk, an_exact_fit_in_place_is_copied)
{
    struct row {
        std::size_t beyond;  // bytes past the older copy's room and the free space
        const char *message;
    };
    const row rows[] = {
        {0, "Copied"},
        {1024, "Couldn't write target"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.beyond);
        dir("a");
        dir("c");
        std::string image = at("a.img");
        std::string make = "truncate -s 8M '" + image + "' && mkfs.ext4 -q -F -m 0 -b 1024 '" +
                           image + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            GTEST_SKIP() << "cannot make an ext4 image (mkfs.ext4)";
        std::string mount = "mount -o loop '" + image + "' '" + at("a") + "' >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0)
            GTEST_SKIP() << "cannot loop-mount an ext4 image (needs root)";
        mounts.push_back(at("a"));
        std::string older = random_bytes(16384, 5);
        file("a/OLD.DAT", older);
        stamp("a/OLD.DAT", 946684800);
        // Filled to the last block, as far as an ordinary write can tell.
        int fd = open(at("a/FILL.BIN").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(1024, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        syncfs(fd);
        close(fd);
        struct statvfs vfs;
        ASSERT_EQ(statvfs(at("a").c_str(), &vfs), 0);
        struct stat st;
        ASSERT_EQ(stat(at("a/OLD.DAT").c_str(), &st), 0);
        std::size_t room = static_cast<std::size_t>(st.st_blocks) * 512 +
                           static_cast<std::size_t>(vfs.f_bavail) * vfs.f_frsize;
        std::string source = random_bytes(room + c.beyond, 6);
        file("c/OLD.DAT", source);

        run_result r = tvx_in("A={T}/a;C={T}/c", "c", {"OLD.DAT", "A:"});
        bool copied = std::string(c.message) == "Copied";
        EXPECT_EQ(r.out, banner() + line("OLD.DAT", c.message) + summary(copied ? 1 : 0));
        EXPECT_EQ(r.err, copied ? "" : "Couldn't write target A:OLD.DAT: No space left on device\n");
        EXPECT_EQ(r.code(), copied ? 3 : 1);
        EXPECT_TRUE(read_file(at("a/OLD.DAT")) == (copied ? source : older));
        umount2(at("a").c_str(), 0);
        mounts.pop_back();
        unlink(image.c_str());
    }
}

// A target that writes behind, as the cifs client writes onto a share: a write with no room is
// answered as done and fails at the flush. faulty_fs in that mode over a tmpfs of 64 pages; the
// run meets the same full disk as on the tmpfs itself, and answers it the same way.
class tvx_write_behind : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
#ifndef TVX_FAULTY_FS
        GTEST_SKIP() << "built without libfuse3 (Debian: libfuse3-dev)";
#else
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse";
        std::string why;
        if (!mount_tmpfs("back", std::to_string(64 * page / 1024) + "k", why))
            GTEST_SKIP() << why;
        dir("stick");
        dir("c/SRC");
        struct stat before;
        ASSERT_EQ(stat(at("stick").c_str(), &before), 0);
        fs = fork();
        ASSERT_GE(fs, 0);
        if (fs == 0) {
            char behind[] = "FAULTY_WRITE_BEHIND=1";
            char *env[] = {behind, nullptr};
            execle(TVX_FAULTY_FS, TVX_FAULTY_FS, at("back").c_str(), at("stick").c_str(), "-",
                   static_cast<char *>(nullptr), env);
            _exit(127);
        }
        for (int i = 0; i < 500 && !mounted; ++i) {
            struct stat now;
            mounted = stat(at("stick").c_str(), &now) == 0 && now.st_dev != before.st_dev;
            int status;
            if (!mounted && waitpid(fs, &status, WNOHANG) == fs) {
                fs = -1;
                GTEST_SKIP() << "faulty_fs could not mount (exit " << status << ")";
            }
            usleep(10000);
        }
        ASSERT_TRUE(mounted) << "faulty_fs did not mount in 5 s";
#endif
    }
    void TearDown() override
    {
        if (mounted)
            umount2(at("stick").c_str(), MNT_DETACH);
        if (fs > 0) {
            kill(fs, SIGTERM);
            waitpid(fs, nullptr, 0);
        }
        scratch::TearDown();
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    pid_t fs = -1;
    bool mounted = false;
};

// As on the tmpfs: A.DAT takes 49 pages; B.DAT fails at its flush, before its line, and its
// partial copy goes; C.DAT is one byte too big for the 15 pages left; D.DAT fills them; E.DAT
// meets a full disk.
TEST_F(tvx_write_behind, a_failure_told_at_the_flush_fails_the_write_before_its_line)
{
    const std::pair<const char *, std::size_t> sources[] = {
        {"A.DAT", 48 * page + page / 2}, {"B.DAT", 25 * page}, {"C.DAT", 15 * page + 1},
        {"D.DAT", 15 * page},            {"E.DAT", 1},
    };
    unsigned seed = 1;
    for (const auto &[name, size] : sources)
        file(std::string("c/SRC/") + name, random_bytes(size, seed++));
    run_options o;
    o.args = {"*.DAT", "A:"};
    o.drives = drives("A={T}/stick;C={T}/c");
    o.cwd = at("c/SRC");
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("A.DAT", "Copied") + line("B.DAT", "Couldn't write target") +
                         line("C.DAT", "Not enough room") + line("D.DAT", "Copied") +
                         line("E.DAT", "Target full") + summary(2));
    EXPECT_EQ(r.err, "Couldn't write target A:B.DAT: No space left on device\n");
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(list_dir(at("back")), (std::vector<std::string>{"A.DAT", "D.DAT"}));
    EXPECT_TRUE(same_content(at("back/A.DAT"), at("c/SRC/A.DAT")));
    EXPECT_TRUE(same_content(at("back/D.DAT"), at("c/SRC/D.DAT")));
}

INSTANTIATE_TEST_SUITE_P(stick, tvx_full_disk, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<layout> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace e2e
