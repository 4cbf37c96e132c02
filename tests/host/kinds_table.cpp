// The table of filesystem kinds: every row found by its own type, and the rows of the
// filesystems this machine has agree with what those filesystems do.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "kinds/kinds.h"

namespace {

TEST(kinds, every_row_is_found_by_its_type_alone)
{
    std::size_t count = 0;
    const host_fs_kind *kinds = host_fs_kinds(count);
    std::set<unsigned long> seen;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(kinds[i].name);
        EXPECT_TRUE(seen.insert(static_cast<std::uint32_t>(kinds[i].magic)).second);
        EXPECT_EQ(&host_kind_of_type(kinds[i].magic), &kinds[i]);
        // A magic with its top bit set may come back from statfs as a negative long.
        long sign_extended = static_cast<std::int32_t>(static_cast<std::uint32_t>(kinds[i].magic));
        EXPECT_EQ(&host_kind_of_type(sign_extended), &kinds[i]);
        // A filesystem that leaves each copy to be flushed on its own is also not trusted with
        // locks: both come from the same doubt about what is behind it.
        EXPECT_EQ(kinds[i].syncfs_reaches, kinds[i].locks == host_locks::trusted);
        EXPECT_GT(kinds[i].name_max, 0);
    }
}

TEST(kinds, a_type_no_row_names_is_a_local_disk)
{
    const host_fs_kind &other = host_kind_of_type(0x12345678);
    EXPECT_STREQ(other.name, "other");
    EXPECT_TRUE(other.syncfs_reaches);
    EXPECT_EQ(other.locks, host_locks::trusted);
    EXPECT_EQ(other.store, host_store_id::dosattrib);
    EXPECT_FALSE(host_fs_remote(0x12345678));
    // A type that could not be told is not.
    EXPECT_TRUE(host_fs_remote(0));
    EXPECT_STREQ(host_kind_untold().name, "fuse");
}

// The steps the kinds are known to keep, from their on-disk formats, which decide currency where
// the target's own cannot be measured (nothing can be made there): FAT's stamps are two seconds
// of local time, exFAT's times carry 10 ms, NTFS's and SMB's 100 ns; a FUSE filesystem may be
// anything and is taken at the finest.
TEST(kinds, the_time_steps_are_those_of_the_formats)
{
    constexpr std::int64_t kMs = 1'000'000;
    const struct {
        const char *name;
        std::int64_t step;  // 0: DOS stamps alone
    } rows[] = {
        {"vfat", 0}, {"exfat", 10 * kMs}, {"ntfs3", 100}, {"cifs", 100},
        {"smb3", 100}, {"fuse", 1},       {"ext4", 1},    {"tmpfs", 1},
    };
    std::size_t count = 0;
    const host_fs_kind *kinds = host_fs_kinds(count);
    for (const auto &r : rows) {
        const host_fs_kind *kind = nullptr;
        for (std::size_t i = 0; i < count; ++i)
            if (std::strcmp(kinds[i].name, r.name) == 0)
                kind = &kinds[i];
        ASSERT_NE(kind, nullptr) << r.name;
        EXPECT_EQ(kind->time_step, r.step) << r.name;
    }
}

TEST(kinds, pseudo_filesystems_by_name_and_by_magic)
{
    EXPECT_TRUE(host_pseudo_type_name("proc"));
    EXPECT_TRUE(host_pseudo_type_name("nfsd"));
    EXPECT_FALSE(host_pseudo_type_name("tmpfs"));
    struct statfs sf;
    ASSERT_EQ(statfs("/proc", &sf), 0);
    EXPECT_TRUE(host_pseudo_magic(static_cast<long>(sf.f_type)));
    // No kind that holds files passes for a pseudo-filesystem.
    std::size_t count = 0;
    const host_fs_kind *kinds = host_fs_kinds(count);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_FALSE(host_pseudo_magic(kinds[i].magic)) << kinds[i].name;
}

// What the row of the filesystem under dir says of unnamed files, names' length, characters and
// case, tried there.
void row_agrees_with(const std::string &where)
{
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "%s/tvx-kinds-XXXXXX", where.c_str());
    if (mkdtemp(pattern) == nullptr)
        GTEST_SKIP() << "no directory to try in under " << where;
    std::string dir = pattern;
    struct statfs sf;
    ASSERT_EQ(statfs(dir.c_str(), &sf), 0);
    const host_fs_kind &kind = host_kind_of_type(static_cast<long>(sf.f_type));
    SCOPED_TRACE(std::string(kind.name) + " under " + where);

    int unnamed = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0)
        close(unnamed);
    if (kind.unnamed != host_unnamed::ask) {
        EXPECT_EQ(unnamed >= 0, kind.unnamed == host_unnamed::yes) << std::strerror(errno);
    }

    EXPECT_EQ(static_cast<long>(sf.f_namelen), kind.name_max);
    std::string longest(static_cast<std::size_t>(kind.name_max), 'n');
    int fd = open((dir + "/" + longest).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0)
        close(fd);

    bool colon_taken = mkdir((dir + "/a:b").c_str(), 0700) == 0;
    EXPECT_EQ(colon_taken, std::strchr(kind.name_forbidden, ':') == nullptr);

    ASSERT_EQ(mkdir((dir + "/case").c_str(), 0700), 0);
    struct stat st;
    if (kind.case_blind != host_case::maybe) {
        EXPECT_EQ(stat((dir + "/CASE").c_str(), &st) == 0, kind.case_blind == host_case::blind);
    }

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(kinds, rows_agree_with_the_filesystems_here)
{
    for (const char *where : {"/tmp", "/dev/shm"}) {
        struct stat st;
        if (stat(where, &st) == 0 && S_ISDIR(st.st_mode))
            row_agrees_with(where);
    }
}

}  // namespace
