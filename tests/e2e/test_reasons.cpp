// A failure says why on the error stream, once, in the system's words: the report line on
// standard output stays as it was.
#include "e2e_support.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace e2e {
namespace {

// chattr +i / -i; false with errno set.
bool set_immutable(const std::string &path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

class failure_reasons : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c/SRC");
        dir("a");
        file("c/SRC/F.DAT", "bytes");
        stamp("c/SRC/F.DAT", 1600000000);
        o.args = {"F.DAT", "A:"};
        o.drives = drives("A={T}/a;C={T}/c");
        o.cwd = at("c/SRC");
        o.before_exec = child_defaults;
    }
    void TearDown() override
    {
        if (immutable)
            set_immutable(at("c/SRC/F.DAT"), false);
        scratch::TearDown();
    }
    run_options o;
    bool immutable = false;
};

// The target's filesystem is mounted read-only: the run stops at the first copy, as for any
// target it cannot open, and says why beside the message.
TEST_F(failure_reasons, a_read_only_filesystem_is_named)
{
    std::string why;
    if (!mount_tmpfs("a", "256k", why))
        GTEST_SKIP() << why;
    ASSERT_EQ(::mount("tmpfs", at("a").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    run_result r = run(o);
    std::string open_line = line("F.DAT", "");
    open_line.pop_back();
    EXPECT_EQ(r.out, banner() + open_line + summary(0));
    EXPECT_EQ(r.err, "Couldn't open target A:F.DAT: Read-only file system\n");
    EXPECT_EQ(r.code(), 1);
}

// A directory whose DOS path would not fit the 80 bytes of a current directory is passed over,
// and the limit is the reason given; the walk goes on beside it.
TEST_F(failure_reasons, a_directory_too_deep_for_dos_is_named_with_the_limit)
{
    std::string rel = "c/SRC";
    std::string dos = "C:\\SRC";
    while (dos.size() + 9 <= 75) {
        rel += "/DDDDDDDD";
        dos += "\\DDDDDDDD";
        dir(rel);
    }
    dir(rel + "/EEEEEEEE.EEE");
    file(rel + "/EEEEEEEE.EEE/LOST.DAT", "lost");
    dir(rel + "/F");
    file(rel + "/F/SEEN.DAT", "seen");
    o.args = {"*.DAT", "A:", "/GS"};
    run_result r = run(o);
    EXPECT_EQ(r.err, "Couldn't enter directory " + dos +
                         "\\EEEEEEEE.EEE: its DOS path would be longer than 79 characters\n");
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(read_file(at("a/SEEN.DAT")), "seen");
    EXPECT_FALSE(exists(at("a/LOST.DAT")));
}

// Under /A a source whose attributes cannot be changed is still copied and counted; its archive
// attribute stays set, and the error stream names it with the reason.
TEST_F(failure_reasons, an_archive_attribute_that_cannot_be_cleared_is_named)
{
    if (!set_immutable(at("c/SRC/F.DAT"), true))
        GTEST_SKIP() << "cannot set the immutable flag: " << std::strerror(errno);
    immutable = true;
    o.args = {"F.DAT", "A:", "/A"};
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("F.DAT", "Copied") + summary(1));
    EXPECT_EQ(r.err, "Couldn't clear the archive attribute of C:\\SRC\\F.DAT: "
                     "Operation not permitted\n");
    EXPECT_EQ(r.code(), 3);
    EXPECT_EQ(read_file(at("a/F.DAT")), "bytes");
    // Nothing was written to the source: its archive attribute reads as set still.
    EXPECT_EQ(getfattr_dosattrib(at("c/SRC/F.DAT")), std::nullopt);
}

}  // namespace
}  // namespace e2e
