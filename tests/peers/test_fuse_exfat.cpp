// TVX onto exFAT mounted with the FUSE driver (exfat-fuse), which keeps the time of writing
// unless both times of a file are set: a copy must still carry its source's stamp, so that a
// changed source is copied again and an unchanged one is not. Needs root, exfat-fuse, mkfs.exfat
// and FUSE.
#include "e2e_support.h"
#include "peer_tools.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::line;

class fuse_exfat : public e2e::scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting needs root";
        if (!peers::have("mkfs.exfat") || !peers::have("mount.exfat-fuse"))
            GTEST_SKIP() << "exfatprogs or exfat-fuse is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no FUSE here (/dev/fuse)";
        std::string image = at("exfat.img");
        dir("x");
        dir("c");
        int code = 0;
        peers::shell("truncate -s 16M " + image + " && mkfs.exfat " + image + " 2>&1", &code);
        if (code != 0)
            GTEST_SKIP() << "mkfs.exfat failed";
        // The FUSE driver wants a block device: a loop device over the image.
        loop = peers::shell("losetup -f --show " + image + " 2>/dev/null", &code);
        while (!loop.empty() && loop.back() == '\n')
            loop.pop_back();
        if (code != 0 || loop.empty())
            GTEST_SKIP() << "no loop device";
        std::string why = peers::shell("mount.exfat-fuse " + loop + " " + at("x") + " 2>&1", &code);
        if (code != 0)
            GTEST_SKIP() << "exfat-fuse cannot mount here: " << why;
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            umount2(at("x").c_str(), 0) == 0 || umount2(at("x").c_str(), MNT_DETACH);
        if (!loop.empty())
            peers::shell("losetup -d " + loop + " 2>&1");
        scratch::TearDown();
    }
    e2e::run_result tvx() { return tvx_in("C={T}/c;A={T}/x", "c", {"*.TXT", "A:"}); }

    std::string loop;
    bool mounted = false;
};

}  // namespace

TEST_F(fuse_exfat, copies_keep_their_source_stamp_and_a_changed_source_is_copied_again)
{
    file("c/NOTE.TXT", "first");
    stamp("c/NOTE.TXT", 1589704201);  // 2020-05-17, an odd second
    e2e::run_result first = tvx();
    EXPECT_EQ(first.code(), 3) << first.out << first.err;
    EXPECT_EQ(first.err, "");
    struct stat st {};
    ASSERT_EQ(stat(at("x/NOTE.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec / 2, 1589704201 / 2) << "the copy keeps the time of writing";

    e2e::run_result again = tvx();
    EXPECT_NE(again.out.find(line("NOTE.TXT", "Target still current")), std::string::npos)
        << again.out;

    // Changed since, and still older than the time the first copy was written.
    file("c/NOTE.TXT", "second");
    stamp("c/NOTE.TXT", 1600000000);
    e2e::run_result changed = tvx();
    EXPECT_NE(changed.out.find(line("NOTE.TXT", "Copied")), std::string::npos) << changed.out;
    EXPECT_EQ(e2e::read_file(at("x/NOTE.TXT")), "second");
}

// exfat-fuse keeps whole seconds, which a copy stamped on one does not show: a copy of a source
// stamped within a second is current on the next run, and a source changed within two seconds
// of it is copied again. Nothing is left on the disk by learning what it keeps.
TEST_F(fuse_exfat, currency_at_the_whole_seconds_it_keeps)
{
    file("c/NOTE.TXT", "first");
    stamp("c/NOTE.TXT", 1589704220, 300000000);
    e2e::run_result first = tvx();
    EXPECT_EQ(first.code(), 3) << first.out << first.err;

    e2e::run_result again = tvx();
    EXPECT_EQ(again.code(), 1) << again.out << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_NE(again.out.find(line("NOTE.TXT", "Target still current")), std::string::npos)
        << again.out;

    file("c/NOTE.TXT", "second");
    stamp("c/NOTE.TXT", 1589704221, 200000000);
    e2e::run_result changed = tvx();
    EXPECT_NE(changed.out.find(line("NOTE.TXT", "Copied")), std::string::npos) << changed.out;
    EXPECT_EQ(e2e::read_file(at("x/NOTE.TXT")), "second");
    EXPECT_EQ(e2e::list_dir(at("x")), std::vector<std::string>{"NOTE.TXT"});
}
