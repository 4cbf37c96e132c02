// TVX on an NTFS disk mounted with ntfs-3g (an image made with mkntfs): the disk's own attribute
// word (system.ntfs_attrib_be) is the attribute store. Needs root, ntfs-3g and FUSE.
#include "e2e_support.h"
#include "peer_tools.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "attrib/attrib.h"
#include "drives/drives.h"
#include "files/files.h"
#include "host.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "terminal/terminal.h"

namespace {

using e2e::line;

std::uint32_t ntfs_word(const std::string &path)
{
    unsigned char be[4];
    if (getxattr(path.c_str(), "system.ntfs_attrib_be", be, sizeof be) != 4)
        return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(be[0]) << 24 | be[1] << 16 | be[2] << 8 | be[3];
}

void set_ntfs_word(const std::string &path, std::uint32_t word)
{
    unsigned char be[4] = {static_cast<unsigned char>(word >> 24),
                           static_cast<unsigned char>(word >> 16),
                           static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
    ASSERT_EQ(setxattr(path.c_str(), "system.ntfs_attrib_be", be, sizeof be, 0), 0) << path;
}

class ntfs_disk : public e2e::scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting needs root";
        if (!peers::have("mkntfs") || !peers::have("ntfs-3g"))
            GTEST_SKIP() << "ntfs-3g is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no FUSE here (/dev/fuse)";
        std::string image = at("ntfs.img");
        dir("n");
        int code = 0;
        peers::shell("truncate -s 8M " + image + " && mkntfs -F -f -q " + image + " 2>&1", &code);
        if (code != 0)
            GTEST_SKIP() << "mkntfs failed";
        std::string why = peers::shell("ntfs-3g " + image + " " + at("n") + " 2>&1", &code);
        if (code != 0)
            GTEST_SKIP() << "ntfs-3g cannot mount here: " << why;
        mounted = true;
        dir("n/SRC");
        dir("n/BAK");
    }
    void TearDown() override
    {
        if (mounted)
            umount2(at("n").c_str(), 0) == 0 || umount2(at("n").c_str(), MNT_DETACH);
        scratch::TearDown();
    }
    e2e::run_result tvx(std::vector<std::string> args)
    {
        return tvx_in("C={T}/n/SRC;A={T}/n/BAK", "n/SRC", std::move(args));
    }

    bool mounted = false;
};

}  // namespace

// A system file is not copied, a read-only copy is not overwritten, and /A clears the archive
// bit in the disk's word (no named stream appears instead).
TEST_F(ntfs_disk, the_disks_own_attributes)
{
    file("n/SRC/PLAIN.TXT", "plain");
    file("n/SRC/HIDDEN.TXT", "hidden");
    file("n/SRC/SYS.TXT", "system");
    file("n/SRC/RO.TXT", "newer");
    file("n/BAK/RO.TXT", "older");
    stamp("n/BAK/RO.TXT", 1000000000);
    stamp("n/SRC/RO.TXT", 1600000000);
    set_ntfs_word(at("n/SRC/HIDDEN.TXT"), 0x22);
    set_ntfs_word(at("n/SRC/SYS.TXT"), 0x24);
    set_ntfs_word(at("n/BAK/RO.TXT"), 0x21);

    e2e::run_result r = tvx({"*.*", "A:", "/A"});
    EXPECT_EQ(r.out.substr(e2e::banner().size()),
              line("HIDDEN.TXT", "Copied") + line("PLAIN.TXT", "Copied") +
                  line("RO.TXT", "Target is read only") + e2e::summary(2))
        << r.err;
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(e2e::read_file(at("n/BAK/RO.TXT")), "older");
    EXPECT_EQ(ntfs_word(at("n/SRC/PLAIN.TXT")) & 0x27, 0x00u);
    EXPECT_EQ(ntfs_word(at("n/SRC/HIDDEN.TXT")) & 0x27, 0x02u);
    EXPECT_EQ(ntfs_word(at("n/SRC/SYS.TXT")) & 0x27, 0x24u);
    EXPECT_EQ(ntfs_word(at("n/SRC/RO.TXT")) & 0x27, 0x20u);  // not copied: kept
    for (const char *name : {"PLAIN.TXT", "HIDDEN.TXT"})
        EXPECT_EQ(peers::xattr(at(std::string("n/SRC/") + name), "user.DOSATTRIB"), "<none>")
            << name;
    EXPECT_FALSE(e2e::exists(at("n/BAK/SYS.TXT")));
    EXPECT_EQ(ntfs_word(at("n/BAK/PLAIN.TXT")) & 0x27, 0x20u);  // a fresh copy is archive

    // A rerun finds the copies current.
    r = tvx({"*.*", "A:"});
    EXPECT_NE(r.out.find(line("PLAIN.TXT", "Target still current")), std::string::npos) << r.out;
}

// A new copy is archive in the disk's word; the successor of a replaced copy takes over its
// hidden and system bits there, and no user.DOSATTRIB stream is made for either.
TEST_F(ntfs_disk, new_copy_and_successor)
{
    file("n/BAK/NEW.TXT", "");
    set_ntfs_word(at("n/BAK/NEW.TXT"), 0x80);
    int fd = open(at("n/BAK/NEW.TXT").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host_mark_new_copy(fd), 0);
    close(fd);
    EXPECT_EQ(ntfs_word(at("n/BAK/NEW.TXT")) & 0xA7, 0x20u);

    file("n/BAK/OLD.TXT", "old");
    set_ntfs_word(at("n/BAK/OLD.TXT"), 0x06);
    struct stat old_st;
    ASSERT_EQ(stat(at("n/BAK/OLD.TXT").c_str(), &old_st), 0);
    fd = open(at("n/BAK/SUCC.TXT").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host_take_over_attributes(at("n/BAK/OLD.TXT"), old_st, fd), 0);
    close(fd);
    EXPECT_EQ(ntfs_word(at("n/BAK/SUCC.TXT")) & 0xA7, 0x26u);
    for (const char *name : {"NEW.TXT", "SUCC.TXT"})
        EXPECT_EQ(peers::xattr(at(std::string("n/BAK/") + name), "user.DOSATTRIB"), "<none>")
            << name;
}
