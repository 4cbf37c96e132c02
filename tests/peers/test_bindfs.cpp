// TVX into a FUSE filesystem (bindfs over an ext4 image), where syncfs does not reach the
// backing filesystem: each copy must be flushed itself (fsync) before it gets its name, and the
// directory of the names after. The calls are read from strace of the real binary. Needs root,
// bindfs, strace, mkfs.ext4 and FUSE.
#include "e2e_support.h"
#include "peer_tools.h"

#include <map>
#include <regex>
#include <sstream>

#include <sys/mount.h>
#include <unistd.h>

namespace {

class bindfs_target : public e2e::scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting needs root";
        for (const char *tool : {"bindfs", "strace", "mkfs.ext4"})
            if (!peers::have(tool))
                GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no FUSE here (/dev/fuse)";
        dir("back");
        dir("x");
        dir("c");
        int code = 0;
        std::string why = peers::shell("truncate -s 32M " + at("ext4.img") + " && mkfs.ext4 -q -F " +
                                           at("ext4.img") + " 2>&1 && mount -o loop " +
                                           at("ext4.img") + " " + at("back") + " 2>&1",
                                       &code);
        if (code != 0)
            GTEST_SKIP() << "no loop-mounted ext4: " << why;
        backing = true;
        why = peers::shell("bindfs " + at("back") + " " + at("x") + " 2>&1", &code);
        if (code != 0)
            GTEST_SKIP() << "bindfs cannot mount here: " << why;
        fused = true;
    }
    void TearDown() override
    {
        if (fused)
            umount2(at("x").c_str(), 0) == 0 || umount2(at("x").c_str(), MNT_DETACH);
        if (backing)
            umount2(at("back").c_str(), 0) == 0 || umount2(at("back").c_str(), MNT_DETACH);
        scratch::TearDown();
    }
    // The run under strace: its report, and the calls that flush and name, in order.
    std::string traced(const std::string &calls_file)
    {
        return peers::shell("cd " + at("c") + " && TVX_DRIVES='C=" + at("c") + ";A=" + at("x") +
                            "' strace -f -qq -y -o " + calls_file +
                            " -e trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,linkat " +
                            TVX_BINARY + " '*.DAT' A: 2>&1");
    }

    bool backing = false;
    bool fused = false;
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

}  // namespace
