// Volume labels: the label file, and real labelled filesystems loop-mounted for the test.
#include "services_fixture.h"

#include <sys/sysmacros.h>

using namespace services_test;

namespace {

class host_labels : public scratch_drive {};

TEST_F(host_labels, label_file_first_line_trimmed_and_cut)
{
    struct {
        const char *content;
        bool has_label;
        const char *label;
    } cases[] = {
        {"BACKUP\n", true, "BACKUP"},
        {"Mixed Case  \t\r\n", true, "Mixed Case"},
        {"ARCHIVE0001\nsecond line\n", true, "ARCHIVE0001"},
        {"ARCHIVE00012345\n", true, "ARCHIVE0001"},
        {"ABCDEFGHIJ KLM\n", true, "ABCDEFGHIJ"},  // a blank left at the cut is padding
        {"  LEAD\n", true, "  LEAD"},
        {"NO NEWLINE", true, "NO NEWLINE"},
        {"DOS\r\n", true, "DOS"},
        {"", false, ""},
        {"   \n", false, ""},
        {"\nLATER\n", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        write_host_file(dir + "/.windows-label", c.content);
        std::string label = "unchanged";
        EXPECT_EQ(host_volume_label(3, label), c.has_label);
        if (c.has_label) {
            EXPECT_EQ(label, c.label);
        }
    }
}

TEST_F(host_labels, no_label_file_and_no_filesystem_root_means_no_label)
{
    std::string label;
    EXPECT_FALSE(host_volume_label(3, label));
    EXPECT_FALSE(host_volume_label(17, label));  // not a drive
}

// ext4 answers FS_IOC_GETFSLABEL; ext2, mounted with its own driver, does not, so its label
// comes from the device through libblkid.
TEST_F(host_labels, label_of_a_mounted_filesystem)
{
    struct {
        const char *mkfs;
        const char *type;
        const char *label;
    } cases[] = {
        {"mkfs.ext4 -q -F -L TVXDISK", "ext4", "TVXDISK"},
        {"mkfs.ext4 -q -F -L LongerLabel16ch", "ext4", "LongerLabel"},
        {"mkfs.ext2 -q -F -L FROMBLKID", "ext2", "FROMBLKID"},
        {"mkfs.ext4 -q -F", "ext4", nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mkfs);
#ifndef TVX_HAVE_BLKID
        if (std::string(c.type) == "ext2")
            continue;  // only libblkid names it
#endif
        std::string mounted, why;
        if (!mount_image(c.mkfs, c.type, "FS" + std::to_string(n++), mounted, why))
            GTEST_SKIP() << why;
        use_drive_c(mounted);
        std::string label;
        EXPECT_EQ(host_volume_label(3, label), c.label != nullptr);
        if (c.label != nullptr) {
            EXPECT_EQ(label, c.label);
        }

        // The label file wins over the filesystem's label.
        write_host_file(mounted + "/.windows-label", "FILELABEL\n");
        EXPECT_TRUE(host_volume_label(3, label));
        EXPECT_EQ(label, "FILELABEL");
    }
}

TEST_F(host_labels, subdirectory_of_a_labelled_filesystem_has_no_label)
{
    std::string mounted, why;
    if (!mount_image("mkfs.ext4 -q -F -L TVXDISK", "ext4", "FS", mounted, why))
        GTEST_SKIP() << why;
    mkdir((mounted + "/SUB").c_str(), 0755);
    use_drive_c(mounted + "/SUB");
    std::string label;
    EXPECT_FALSE(host_volume_label(3, label));
}

TEST_F(host_labels, by_label_links_name_the_device)
{
    // Any block device will do: the links are only compared by device number.
    struct stat loop;
    if (stat("/dev/loop0", &loop) != 0 || !S_ISBLK(loop.st_mode))
        GTEST_SKIP() << "no /dev/loop0 block device to point links at";
    std::string links = dir + "/by-label";
    mkdir(links.c_str(), 0755);
    ASSERT_EQ(symlink("/dev/null", (links + "/OTHER").c_str()), 0);
    ASSERT_EQ(symlink("/dev/loop0", (links + "/MY\\x20STICK\\x2fLONGER").c_str()), 0);
    std::string label;
    EXPECT_TRUE(host_label_from_links(links.c_str(), loop.st_rdev, label));
    EXPECT_EQ(label, "MY STICK/LO");
    EXPECT_FALSE(host_label_from_links(links.c_str(), makedev(250, 250), label));
}

}  // namespace
