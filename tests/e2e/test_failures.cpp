// Failures are never success: a write that fails where the partial copy cannot be deleted, a
// umask that would make tvx's own copy read-only, a directory that takes no deletes, an older
// copy that cannot be changed. After each, the report and the exit code tell the truth, and no
// target looks current while it differs from its source.
#include "e2e_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

// chattr: the inode flags of path (FS_APPEND_FL, FS_IMMUTABLE_FL); false with errno set.
bool set_inode_flags(const std::string &path, int flags)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int now = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    now = (now & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

void umask_0222()
{
    child_defaults();
    umask(0222);
}

constexpr long long kOldTime = 946684800;

// Sources in C:\SRC, the target A:\ARC (on a small tmpfs as A where the disk must fill).
class tvx_failures : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c/SRC");
        o.args = {"*.DAT", "A:\\ARC"};
        o.drives = drives("A={T}/a;C={T}/c");
        o.cwd = at("c/SRC");
        o.before_exec = child_defaults;
    }
    void TearDown() override
    {
        for (const std::string &p : flagged)
            set_inode_flags(p, 0);
        scratch::TearDown();
    }
    bool small_target(std::size_t pages, std::string &why)
    {
        if (!mount_tmpfs("a", std::to_string(pages * page / 1024) + "k", why))
            return false;
        dir("a/ARC");
        return true;
    }
    bool flag(const std::string &rel, int flags, std::string &why)
    {
        if (!set_inode_flags(at(rel), flags)) {
            why = "cannot set inode flags on " + at(rel) + ": " + std::strerror(errno);
            return false;
        }
        flagged.push_back(at(rel));
        return true;
    }

    // Every "Copied" is a true copy with its source's stamp unless the error stream says it was
    // lost after all; no target lies; a failure on any line means the exit code is not 3.
    void expect_truthful(const run_result &r, const std::vector<std::string> &names)
    {
        ASSERT_FALSE(r.timed_out);
        for (const std::string &n : copied_names(r.out)) {
            if (r.err.find(n) != std::string::npos)
                continue;
            SCOPED_TRACE(n);
            EXPECT_TRUE(same_content(at("c/SRC/" + n), at("a/ARC/" + n)));
            EXPECT_EQ(mtime_of(at("a/ARC/" + n)).tv_nsec, mtime_of(at("c/SRC/" + n)).tv_nsec);
        }
        for (const std::string &n : names)
            EXPECT_EQ(lying_copy(at("c/SRC/" + n), at("a/ARC/" + n)), "") << n;
        bool failed = !r.err.empty();
        for (const char *m : {"Couldn't", "Target is read only", "Target full"})
            failed = failed || r.out.find(m) != std::string::npos;
        if (failed) {
            EXPECT_NE(r.code(), 3) << r.out << r.err;
        }
    }

    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    run_options o;
    std::vector<std::string> flagged;
};

// Under umask 0222 tvx's own new copy stays writable, so a later run can replace it.
TEST_F(tvx_failures, umask_never_makes_a_new_copy_read_only)
{
    dir("a/ARC");
    file("c/SRC/A.DAT", "first");
    stamp("c/SRC/A.DAT", 1600000000);
    o.before_exec = umask_0222;
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("A.DAT", "Copied") + summary(1));
    struct stat st {};
    ASSERT_EQ(stat(at("a/ARC/A.DAT").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u) << std::oct << st.st_mode;

    file("c/SRC/A.DAT", "second");
    stamp("c/SRC/A.DAT", 1600000100);
    run_result again = run(o);
    EXPECT_EQ(again.out, banner() + line("A.DAT", "Copied") + summary(1));
    EXPECT_EQ(again.code(), 3);
    EXPECT_EQ(read_file(at("a/ARC/A.DAT")), "second");
}

// A write that fails under umask 0222: the partial copy must not survive as current because
// tvx's own new file came out read-only.
TEST_F(tvx_failures, umask_and_a_failed_write_leave_no_lying_copy)
{
    std::string why;
    if (!small_target(16, why))
        GTEST_SKIP() << why;
    file("c/SRC/BIG.DAT", random_bytes(20 * page, 1));
    file("c/SRC/SMALL.DAT", random_bytes(page, 2));
    o.before_exec = umask_0222;
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("BIG.DAT", "Couldn't write target") +
                         line("SMALL.DAT", "Copied") + summary(1));
    EXPECT_EQ(r.code(), 2);
    expect_truthful(r, {"BIG.DAT", "SMALL.DAT"});
    EXPECT_FALSE(exists(at("a/ARC/BIG.DAT")));

    ASSERT_TRUE(remount_tmpfs("a", "1m", why)) << why;
    run_result again = run(o);
    EXPECT_EQ(again.out, banner() + line("BIG.DAT", "Copied") +
                             line("SMALL.DAT", "Target still current") + summary(1));
    EXPECT_TRUE(same_content(at("c/SRC/BIG.DAT"), at("a/ARC/BIG.DAT")));
}

// The target directory takes new names but gives none up (append-only): a copy whose write
// fails cannot be deleted afterwards, so it must never have had its name, or never its stamp.
TEST_F(tvx_failures, failed_write_where_the_delete_fails_leaves_no_lying_copy)
{
    std::string why;
    if (!small_target(16, why) || !flag("a/ARC", FS_APPEND_FL, why))
        GTEST_SKIP() << why;
    file("c/SRC/BIG.DAT", random_bytes(20 * page, 1));
    file("c/SRC/SMALL.DAT", random_bytes(page, 2));
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("BIG.DAT", "Couldn't write target") +
                         line("SMALL.DAT", "Copied") + summary(1));
    EXPECT_EQ(r.code(), 2);
    expect_truthful(r, {"BIG.DAT", "SMALL.DAT"});
}

// Replacing an older copy in an append-only directory: whatever tvx does, it says so truly.
TEST_F(tvx_failures, older_copy_in_an_append_only_directory)
{
    std::string why;
    dir("a/ARC");
    file("a/ARC/OLD.DAT", "old copy");
    stamp("a/ARC/OLD.DAT", kOldTime);
    file("c/SRC/NEW.DAT", "new");
    file("c/SRC/OLD.DAT", "newer content");
    if (!flag("a/ARC", FS_APPEND_FL, why))
        GTEST_SKIP() << why;
    run_result r = run(o);
    expect_truthful(r, {"NEW.DAT", "OLD.DAT"});
    EXPECT_NE(r.out.find(line("NEW.DAT", "Copied")), std::string::npos) << r.out;
    if (r.out.find(line("OLD.DAT", "Copied")) == std::string::npos) {
        EXPECT_EQ(read_file(at("a/ARC/OLD.DAT")), "old copy");
    }
}

// An older copy that nothing may change (immutable): never reported "Copied", left as it was.
TEST_F(tvx_failures, immutable_older_copy_is_never_reported_copied)
{
    std::string why;
    dir("a/ARC");
    file("a/ARC/IMM.DAT", "old copy");
    stamp("a/ARC/IMM.DAT", kOldTime);
    file("c/SRC/IMM.DAT", "newer content");
    if (!flag("a/ARC/IMM.DAT", FS_IMMUTABLE_FL, why))
        GTEST_SKIP() << why;
    run_result r = run(o);
    expect_truthful(r, {"IMM.DAT"});
    EXPECT_EQ(r.out.find(line("IMM.DAT", "Copied")), std::string::npos) << r.out;
    EXPECT_NE(r.code(), 3);
    EXPECT_EQ(read_file(at("a/ARC/IMM.DAT")), "old copy");
    EXPECT_EQ(mtime_of(at("a/ARC/IMM.DAT")).tv_sec, kOldTime);
}

// A loop-mounted ext4 as drive A that remounts itself read-only at its first error. TearDown
// of the scratch tree unmounts it.
bool mount_ext4(const std::string &image, const std::string &mountpoint, std::string &why)
{
    std::string make = "truncate -s 32M '" + image + "' && mkfs.ext4 -q -F -E nodiscard '" +
                       image + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        why = "cannot make an ext4 image (mkfs.ext4)";
        return false;
    }
    std::string mount = "mount -o loop,errors=remount-ro '" + image + "' '" + mountpoint +
                        "' >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) {
        why = "cannot loop-mount an ext4 image (needs root)";
        return false;
    }
    return true;
}

// The filesystem error that makes ext4 abort its journal and turn read-only, as a failing
// disk does: what it had not committed is lost.
bool fail_ext4(const std::string &mountpoint)
{
    FILE *p = popen(("findmnt -no SOURCE '" + mountpoint + "'").c_str(), "r");
    char dev[256] = {};
    bool got = p != nullptr && fgets(dev, sizeof dev, p) != nullptr;
    if (p != nullptr)
        pclose(p);
    if (!got)
        return false;
    std::string name = dev;
    name = name.substr(name.rfind('/') + 1);
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    std::ofstream f("/sys/fs/ext4/" + name + "/trigger_fs_error");
    f << "test";
    f.close();
    return f.good();
}

// Unmounts (only what reached the disk stays), repairs and mounts again read-write.
bool remount_ext4(const std::string &image, const std::string &mountpoint)
{
    umount2(mountpoint.c_str(), 0);
    std::string cmd = "e2fsck -fy '" + image + "' >/dev/null 2>&1; mount -o loop '" + image +
                      "' '" + mountpoint + "' >/dev/null 2>&1";
    std::system(cmd.c_str());
    struct stat st {};
    return stat((mountpoint + "/ARC").c_str(), &st) == 0;
}

// The target's filesystem fails part way: twenty files have been reported, their names and
// stamps committed by someone else's fsync, then the error strikes while tvx opens the next
// source. Afterwards, on the disk as it really is: every "Copied" that no error line takes back
// is a true copy, no target lies, the exit code says a failure happened, and once the disk
// is sound again a rerun converges.
TEST_F(tvx_failures, target_filesystem_forced_read_only_mid_run_tells_the_truth)
{
    std::string why;
    dir("a");
    if (!mount_ext4(at("ext4.img"), at("a"), why))
        GTEST_SKIP() << why;
    mounts.push_back(at("a"));
    dir("a/ARC");
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%02d.DAT", i);
        names.push_back(name);
        file(std::string("c/SRC/") + name, random_bytes(65536, static_cast<unsigned>(i + 1)));
        stamp(std::string("c/SRC/") + name, 1600000000 + 2 * i, 1000);
    }
    held_call hold(at("c/SRC/F20.DAT"), FAN_OPEN_PERM);
    if (!hold.why_not().empty())
        GTEST_SKIP() << hold.why_not();
    process p(o);
    ASSERT_TRUE(hold.wait(p.pid(), 1, 10000)) << "tvx never opened F20.DAT";
    {
        // Someone else on the disk: its fsync commits the journal, tvx's names and stamps too.
        int fd = open(at("a/OTHER.TMP").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "x", 1), 1);
        fsync(fd);
        close(fd);
    }
    ASSERT_TRUE(fail_ext4(at("a"))) << "cannot trigger an ext4 error";
    hold.release();
    run_result r = p.finish(20000);
    ASSERT_FALSE(r.timed_out) << "tvx hung";
    ASSERT_TRUE(remount_ext4(at("ext4.img"), at("a")));

    for (const std::string &n : copied_names(r.out)) {
        if (r.err.find(n) != std::string::npos)
            continue;  // an error line says this one did not make it
        SCOPED_TRACE(n);
        EXPECT_TRUE(same_content(at("c/SRC/" + n), at("a/ARC/" + n)))
            << "reported Copied and named on no error line";
    }
    for (const std::string &n : names)
        EXPECT_EQ(lying_copy(at("c/SRC/" + n), at("a/ARC/" + n)), "") << n;
    EXPECT_NE(r.code(), 3) << r.out << r.err;

    run_result again = run(o);
    EXPECT_EQ(again.err, "");
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(same_content(at("c/SRC/" + n), at("a/ARC/" + n)));
        EXPECT_EQ(mtime_of(at("a/ARC/" + n)).tv_nsec, 1000);
    }
    run_result third = run(o);
    EXPECT_EQ(third.code(), 1);
    EXPECT_NE(third.out.find(summary(0)), std::string::npos) << third.out;
}

}  // namespace
}  // namespace e2e
