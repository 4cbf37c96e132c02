// TVX into a FUSE filesystem (bindfs over an ext4 or XFS image), where syncfs does not reach the
// backing filesystem: each copy must be flushed itself (fsync) before it gets its name, and the
// directory of the names after. The calls are read from strace of the real binary, and the
// copies from the XFS image after a power cut. Needs root, bindfs, strace, mkfs.ext4, xfsprogs
// and FUSE.
#include "e2e_support.h"
#include "peer_tools.h"

#include <map>
#include <string>
#include <vector>
#include <regex>
#include <sstream>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

class bindfs_target : public e2e::scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting needs root";
        const std::string mkfs = xfs ? "mkfs.xfs" : "mkfs.ext4";
        for (const std::string &tool : {std::string("bindfs"), std::string("strace"), mkfs,
                                        std::string(xfs ? "xfs_io" : "true")})
            if (!peers::have(tool.c_str()))
                GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no FUSE here (/dev/fuse)";
        dir("back");
        dir("x");
        dir("c");
        int code = 0;
        // XFS takes no less than 300 MiB; the image is sparse.
        std::string why = peers::shell("truncate -s " + std::string(xfs ? "320M " : "32M ") +
                                           image() + " && " + mkfs + " -q " +
                                           (xfs ? "-f " : "-F ") + image() + " 2>&1",
                                       &code);
        if (code != 0)
            GTEST_SKIP() << "no " << mkfs << ": " << why;
        why = mount_backing();
        if (!backing)
            GTEST_SKIP() << "no loop-mounted image: " << why;
        why = peers::shell("bindfs " + at("back") + " " + at("x") + " 2>&1", &code);
        if (code != 0)
            GTEST_SKIP() << "bindfs cannot mount here: " << why;
        fused = true;
    }
    void TearDown() override
    {
        unmount();
        scratch::TearDown();
    }
    std::string image() const { return at(xfs ? "xfs.img" : "ext4.img"); }
    std::string mount_backing()
    {
        int code = 0;
        std::string why = peers::shell("mount -o loop " + image() + " " + at("back") + " 2>&1",
                                       &code);
        backing = code == 0;
        return why;
    }
    void unmount()
    {
        if (fused)
            umount2(at("x").c_str(), 0) == 0 || umount2(at("x").c_str(), MNT_DETACH);
        // The bindfs daemon lets go of the backing files only as it exits, after its unmount:
        // a lazy unmount of the backing image then would keep it mounted, and mounting it again
        // (after the power cut) would be refused for its duplicate UUID.
        for (int i = 0; backing && i < 100; ++i) {
            if (umount2(at("back").c_str(), 0) == 0)
                backing = false;
            else
                usleep(50000);
        }
        if (backing)
            umount2(at("back").c_str(), MNT_DETACH);
        fused = backing = false;
    }
    // The run under strace: its report, and the calls that flush and name, in order.
    std::string traced(const std::string &calls_file)
    {
        return peers::shell("cd " + at("c") + " && TVX_DRIVES='C=" + at("c") + ";A=" + at("x") +
                            "' ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -o " + calls_file +
                            " -e trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,linkat " +
                            TVX_BINARY + " '*.DAT' A: 2>&1");
    }

    bool xfs = false;
    bool backing = false;
    bool fused = false;
};

class bindfs_over_xfs : public bindfs_target {
protected:
    bindfs_over_xfs() { xfs = true; }
};

// Every name given on the FUSE target (a temporary renamed, or an unnamed file linked) follows
// a successful fsync of that very file, and a flush of the directory follows the last name:
// syncfs alone would leave every copy empty on the backing disk after a power cut.
TEST_F(bindfs_target, each_copy_is_flushed_before_its_name_and_the_names_after)
{
    const int files = 12;
    for (int i = 0; i < files; ++i)
        file("c/F" + std::to_string(i) + ".DAT", e2e::random_bytes(5000 + i * 1000, i + 1));
    file("x/F0.DAT", "older copy");  // one replaces an older copy
    stamp("x/F0.DAT", 1000000000);
    std::string calls_file = at("calls.txt");
    std::string out = traced(calls_file);
    ASSERT_NE(out.find(e2e::summary(files)), std::string::npos) << out;

    std::istringstream calls(e2e::read_file(calls_file));
    std::string x = at("x");
    std::map<std::string, bool> flushed;  // files of x fsynced, by path
    int names = 0;
    bool dir_flushed_after_last_name = false;
    std::regex flush(R"((?:fsync|fdatasync)\(\d+<([^>]*)>\) += 0)");
    std::regex name_from(R"((?:rename|renameat2?|linkat)\((?:\d+<([^>]*)>, )?\"([^\"]*)\")");
    for (std::string l; std::getline(calls, l);) {
        std::smatch mt;
        if (std::regex_search(l, mt, flush)) {
            flushed[mt[1]] = true;
            if (mt[1] == x)
                dir_flushed_after_last_name = true;
            continue;
        }
        if (l.find("= 0") == std::string::npos || !std::regex_search(l, mt, name_from))
            continue;
        std::string from = mt[1].str().empty() ? mt[2].str() : mt[1].str() + "/" + mt[2].str();
        if (from.rfind(x + "/", 0) != 0)
            continue;
        ++names;
        dir_flushed_after_last_name = false;
        EXPECT_TRUE(flushed[from]) << "named before its own flush: " << l;
    }
    EXPECT_GE(names, files);
    EXPECT_TRUE(dir_flushed_after_last_name) << "the names' directory was not flushed after them";
    for (int i = 0; i < files; ++i)
        EXPECT_TRUE(e2e::same_content(at("c/F" + std::to_string(i) + ".DAT"),
                                      at("back/F" + std::to_string(i) + ".DAT")));
}

// A copy stamped on an even whole second tells nothing of what a FUSE filesystem keeps: bindfs
// over ext4 keeps nanoseconds, so a source changed 1.5 s later is copied again. What it keeps is
// learnt without leaving anything in the target, and under /L without making a file there.
TEST_F(bindfs_target, a_source_changed_within_two_seconds_of_its_copy_is_copied_again)
{
    const std::string run =
        "cd " + at("c") + " && TVX_DRIVES='C=" + at("c") + ";A=" + at("x") + "' ";
    file("c/F.DAT", "first");
    stamp("c/F.DAT", 1589704220);  // 2020-05-17, an even whole second
    std::string out = peers::shell(run + TVX_BINARY + " F.DAT A: 2>&1");
    ASSERT_NE(out.find(e2e::line("F.DAT", "Copied")), std::string::npos) << out;

    file("c/F.DAT", "second");
    stamp("c/F.DAT", 1589704221, 500000000);
    std::string calls_file = at("listing.txt");
    int code = 0;
    // LeakSanitizer cannot work under ptrace: a sanitized build's exit would fail on it.
    out = peers::shell(run + "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -o " + calls_file +
                           " -e trace=open,openat,openat2,creat,mknodat,linkat,renameat2 " +
                           TVX_BINARY + " F.DAT A: /L 2>&1",
                       &code);
    EXPECT_EQ(code, 3) << out;
    std::istringstream calls(e2e::read_file(calls_file));
    for (std::string l; std::getline(calls, l);) {
        bool in_target = l.find(at("x")) != std::string::npos;
        EXPECT_FALSE(in_target && (l.find("O_CREAT") != std::string::npos ||
                                   l.find("linkat") != std::string::npos ||
                                   l.find("rename") != std::string::npos))
            << "a listing made a file in the target: " << l;
    }

    out = peers::shell(run + TVX_BINARY + " F.DAT A: 2>&1", &code);
    EXPECT_EQ(code, 3) << out;
    EXPECT_NE(out.find(e2e::line("F.DAT", "Copied")), std::string::npos) << out;
    EXPECT_EQ(e2e::read_file(at("x/F.DAT")), "second");
    EXPECT_EQ(e2e::list_dir(at("x")), (std::vector<std::string>{"F.DAT", "lost+found"}));
}

// A temporary that a killed run left, proven ours by its mark: on FUSE the daemon may serve
// other machines and its locks may be this kernel's alone, so a lock nobody holds here proves
// nothing. It stays, beside a user's file of the same form, and the run says so once.
TEST_F(bindfs_target, a_killed_runs_temporary_stays_and_is_told_once)
{
    const std::string dead = ".tvx-0123456789-5.tmp";
    file("x/" + dead, "partial");
    file("x/.tvx-notes00000-l7.tmp", "a user's");
    struct stat st;
    ASSERT_EQ(stat(at("x/" + dead).c_str(), &st), 0);
    std::string mark = "0123456789:" + std::to_string(st.st_ino);
    ASSERT_EQ(setxattr(at("x/" + dead).c_str(), "user.tvx.temp", mark.data(), mark.size(), 0), 0)
        << std::strerror(errno);
    file("c/NEW.DAT", "new");
    std::string out = peers::shell("cd " + at("c") + " && TVX_DRIVES='C=" + at("c") + ";A=" +
                                   at("x") + "' " + TVX_BINARY + " '*.DAT' A: 2>&1");
    EXPECT_NE(out.find(e2e::summary(1)), std::string::npos) << out;
    const std::string told = "holds temporary files of another run";
    std::size_t at_told = out.find(told);
    EXPECT_NE(at_told, std::string::npos) << out;
    EXPECT_EQ(out.find(told, at_told + 1), std::string::npos) << out;
    EXPECT_EQ(e2e::read_file(at("back/" + dead)), "partial");
    EXPECT_EQ(e2e::read_file(at("back/.tvx-notes00000-l7.tmp")), "a user's");
}

// The power cut that follows another process's fsync: XFS commits its log, with the names TVX
// gave and the sizes the disk has for them. A copy only in the page cache (all that syncfs of
// the FUSE mount gives) is then empty after the remount, under its source's stamp, and the next
// run takes it for current. Every copy reported Copied must be whole.
TEST_F(bindfs_over_xfs, every_copy_reported_survives_a_power_cut)
{
    const int files = 40;
    for (int i = 0; i < files; ++i)
        file("c/F" + std::to_string(i) + ".DAT", e2e::random_bytes(20000 + i * 3000, i + 1));
    std::string out = peers::shell("cd " + at("c") + " && TVX_DRIVES='C=" + at("c") + ";A=" +
                                   at("x") + "' " + TVX_BINARY + " '*.DAT' A: 2>&1");
    std::vector<std::string> copied = e2e::copied_names(out);
    ASSERT_EQ(copied.size(), static_cast<std::size_t>(files)) << out;
    int code = 0;
    std::string why = peers::shell("xfs_io -f -c 'pwrite -q 0 4096' -c fsync " + at("back/OTHER") +
                                       " 2>&1 && xfs_io -x -c shutdown " + at("back") + " 2>&1",
                                   &code);
    ASSERT_EQ(code, 0) << why;
    unmount();
    why = mount_backing();
    ASSERT_TRUE(backing) << why;
    for (const std::string &name : copied)
        EXPECT_TRUE(e2e::same_content(at("c/" + name), at("back/" + name)))
            << name << " was reported Copied and is not whole after the power cut";
}

}  // namespace
