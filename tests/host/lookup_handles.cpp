// Directory handles and the entries reached through them: they never lead out of a drive, not
// through a link, a "..", a root that is a prefix of a sibling's name, or an entry swapped
// between the resolution and the change.
#include "drive_fixture.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using drive_test::scratch_tree;

// C: is {T}/c; beside it lie {T}/c2 (a sibling whose name starts with the root's) and {T}/WORK
// (what a ".." above the root would reach), each with a file the drive must not show.
class handles : public scratch_tree {
protected:
    void SetUp() override
    {
        scratch_tree::SetUp();
        dir("c/WORK");
        dir("c2");
        dir("WORK");
        file("c/WORK/X.TXT", "inside");
        file("c2/X.TXT", "sibling");
        file("WORK/X.TXT", "above");
        link(at("c2"), "c/SIB");      // absolute text naming the sibling
        link("../WORK", "c/UP");      // ".." above the root, then a name the root also has
        link("../c2", "c/UPSIB");
        link("../../c/WORK", "c/WORK/DEEP");  // above the root, back in: still refused
        link("WORK", "c/IN");         // an ordinary link inside the drive
        link(at("c2"), "c/WORK/SUBLINK");
        drives("C={T}/c", "c");
        host_reset_for_tests();
    }
};

TEST_F(handles, resolution_never_leaves_the_drive)
{
    struct row {
        const char *path;
        const char *host;  // below the tree; nullptr: refused
    } rows[] = {
        {"\\IN\\X.TXT", "c/WORK/X.TXT"},
        {"\\SIB\\X.TXT", nullptr},
        {"\\SIB", nullptr},
        {"\\UP\\X.TXT", nullptr},
        {"\\UP", nullptr},
        {"\\UPSIB\\X.TXT", nullptr},
        {"\\WORK\\DEEP\\X.TXT", nullptr},
        {"\\WORK\\SUBLINK\\X.TXT", nullptr},
    };
    host_target t;
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        int result = host_resolve(r.path, t);
        if (r.host == nullptr) {
            EXPECT_NE(result, 0) << t.host;
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(t.real_dir + "/" + t.real_name, at(r.host));
    }
}

// The handles themselves: made only for real directories inside the drive, one name at a time,
// never through a link, and never for a sibling whose path merely starts with the root's.
TEST_F(handles, directory_handles_refuse_links_and_siblings)
{
    struct row {
        const char *dir;  // below the tree
        bool opens;
    } rows[] = {
        {"c", true},       {"c/WORK", true}, {"c/IN", false}, {"c/SIB", false},
        {"c/WORK/SUBLINK", false}, {"c2", false},   {"WORK", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dir);
        errno = 0;
        int fd = host_dir_handle(3, at(r.dir));
        EXPECT_EQ(fd >= 0, r.opens);
        EXPECT_EQ(host_inside_drive(3, at(r.dir)), std::string(r.dir) != "c2" &&
                                                       std::string(r.dir) != "WORK");
    }
    EXPECT_EQ(host_drive_holding(at("c2/X.TXT")), 0);
}

// An attribute change goes to the entry that was resolved: another file renamed over the name
// since is left as it is, and the change is refused.
TEST_F(handles, attribute_change_refused_for_an_entry_swapped_in)
{
    file("c/WORK/OTHER.TXT", "swapped in");
    ASSERT_EQ(chmod(at("c/WORK/OTHER.TXT").c_str(), 0644), 0);
    host_target t;
    ASSERT_EQ(host_resolve("\\WORK\\X.TXT", t), 0);
    ASSERT_EQ(rename(at("c/WORK/OTHER.TXT").c_str(), at("c/WORK/X.TXT").c_str()), 0);
    EXPECT_NE(host_door_set_attributes(t, ATTR_READ_ONLY | ATTR_HIDDEN), 0);
    struct stat st;
    ASSERT_EQ(stat(at("c/WORK/X.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    char value[64];
    EXPECT_LT(getxattr(at("c/WORK/X.TXT").c_str(), "user.DOSATTRIB", value, sizeof value), 0);
}

// An older copy in a directory that lets nothing be removed or renamed over (append-only) is
// refused at its create, before anything could be reported as copied; the copy stays whole.
TEST_F(handles, older_copy_in_an_append_only_directory_refused_up_front)
{
    file("c/WORK/OLD.DAT", "old copy");
    int fd = open(at("c/WORK").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
               (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!set) {
        close(fd);
        GTEST_SKIP() << "no append-only directories here";
    }
    int out = dos_create("\\WORK\\OLD.DAT");
    if (out >= 0)
        dos_close(out);
    dos_disk_reset();
    flags &= ~FS_APPEND_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    EXPECT_LT(out, 0);
    std::ifstream in(at("c/WORK/OLD.DAT"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old copy");
}

}  // namespace
