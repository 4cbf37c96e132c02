// Attributes (permission bits, user.DOSATTRIB in both forms, fallbacks, a filesystem without
// user extended attributes) and file status with its stamps, on real files.
#include "drive_fixture.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utime.h>

namespace {

using drive_test::scratch_tree;

std::uint16_t attributes(const std::string &path)
{
    std::uint16_t a = 0xBEEF;
    return dos_get_attributes(path.c_str(), &a) == 0 ? a : 0xFFFF;
}

// What getfattr (Debian's attr package) prints as the value, in hex.
std::string getfattr_hex(const std::string &path)
{
    std::string cmd = "getfattr --absolute-names -e hex -n user.DOSATTRIB '" + path + "' 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    std::size_t eq = out.find("user.DOSATTRIB=");
    if (eq == std::string::npos)
        return "<none>";
    std::string value = out.substr(eq + 15);
    return value.substr(0, value.find('\n'));
}

// Samba's binary form: a hex text (empty from current Samba) and its NUL, 2-aligned the version
// twice, 4-aligned the info: valid flags, the attribute word, then per version the sizes and
// times (v3: 36 bytes, v4: 16, v5: 8), here filled with a recognisable pattern.
std::string samba_blob(unsigned version, std::uint32_t attrib, std::uint32_t flags = 0x11,
                       const std::string &hex = "")
{
    std::string b = hex + '\0';
    if (b.size() % 2)
        b += '\0';
    b += static_cast<char>(version);
    b += '\0';
    b += static_cast<char>(version);
    b += '\0';
    while (b.size() % 4)
        b += '\0';
    for (std::uint32_t v : {flags, attrib})
        for (int i = 0; i < 4; ++i)
            b += static_cast<char>(v >> (8 * i));
    std::size_t rest = version == 3 ? 36 : version == 4 ? 16 : 8;
    for (std::size_t i = 0; i < rest; ++i)
        b += static_cast<char>(0xA0 + i);
    return b;
}

std::string raw_dosattrib(const std::string &path)
{
    char buf[256];
    ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
}

class attrib : public scratch_tree {
protected:
    void SetUp() override
    {
        scratch_tree::SetUp();
        dir("c");
        drives("C={T}/c", "c");
    }
};

TEST_F(attrib, read_table)
{
    struct row {
        const char *name;
        bool is_dir;
        mode_t mode;
        std::string xattr;  // empty: none
        std::uint16_t expected;
    } rows[] = {
        {"PLAIN.TXT", false, 0644, "", 0x20},
        {"RO.TXT", false, 0444, "", 0x21},  // read-only for root too
        {"RO2.TXT", false, 0466, "", 0x21},  // the owner's bit decides
        {"HEX.TXT", false, 0644, std::string("0x22", 5), 0x22},
        {"NONUL.TXT", false, 0644, "0x3", 0x03},  // without the NUL, as some write it
        {"UPPER.TXT", false, 0644, std::string("0x2A\0", 5), 0x22},  // only 0x27 counts
        {"ZERO.TXT", false, 0644, std::string("0x0", 4), 0x00},
        {"ROBIT.TXT", false, 0644, std::string("0x21", 5), 0x21},
        {"SAMBA3.TXT", false, 0644, samba_blob(3, 0x24), 0x24},
        {"SAMBA4.TXT", false, 0644, samba_blob(4, 0x26), 0x26},
        {"SAMBA5.TXT", false, 0644, samba_blob(5, 0x1022), 0x22},
        {"SAMBAHEX.TXT", false, 0644, samba_blob(3, 0x06, 0x11, "0x6"), 0x06},  // after a text
        {"NOWORD.TXT", false, 0644, samba_blob(5, 0x26, 0x10), 0x20},  // flags: no word kept
        {"SAMBA6.TXT", false, 0644, samba_blob(6, 0x26), 0x20},  // unknown: as if absent
        {"SHORT.TXT", false, 0644, samba_blob(3, 0x26).substr(0, 40), 0x20},
        {"JUNK.TXT", false, 0644, "hidden", 0x20},
        {"BADHEX.TXT", false, 0644, std::string("0xZZ", 5), 0x20},
        {".dot", false, 0644, "", 0x22},
        {".dot2", false, 0644, std::string("0x20", 5), 0x20},  // the attribute wins
        {"DIR", true, 0755, "", 0x10},
        {"HIDDIR", true, 0755, std::string("0x12", 5), 0x12},
        {".dotdir", true, 0755, "", 0x12},
    };
    for (const row &r : rows) {
        std::string host = at("c/") + r.name;
        if (r.is_dir)
            dir(std::string("c/") + r.name);
        else
            file(std::string("c/") + r.name);
        if (!r.xattr.empty())
            dosattrib(std::string("c/") + r.name, r.xattr);
        chmod(host.c_str(), r.mode);
        char dos[DOS_NAME_SIZE];
        if (!host_plain_dos_name(r.name, dos))
            host_alias_of(r.name, 0, dos);
        EXPECT_EQ(attributes(std::string("C:\\") + dos), r.expected) << r.name;
    }
    ASSERT_EQ(mkfifo(at("c/FIFO").c_str(), 0644), 0);
    EXPECT_EQ(attributes("FIFO"), 0x04);
    EXPECT_EQ(attributes("C:\\"), 0x10);
    // Nothing is named by "" or a bare drive, or an empty argument would stand for a directory.
    EXPECT_EQ(attributes("C:"), 0xFFFF);
    EXPECT_EQ(attributes(""), 0xFFFF);
    EXPECT_EQ(attributes("\\"), 0x10);
    EXPECT_EQ(attributes("DIR\\"), 0x10);
    EXPECT_EQ(attributes("PLAIN.TXT\\"), 0xFFFF);
    EXPECT_EQ(attributes("MISSING.TXT"), 0xFFFF);
    EXPECT_EQ(attributes("B:\\"), 0xFFFF);
    EXPECT_TRUE(dos_exists("plain.txt"));
    EXPECT_FALSE(dos_exists("MISSING.TXT"));
    std::uint16_t untouched = 0x1234;
    EXPECT_NE(dos_get_attributes("MISSING.TXT", &untouched), 0);
    EXPECT_EQ(untouched, 0x1234);
}

TEST_F(attrib, set_table)
{
    struct row {
        mode_t mode;
        std::string xattr;  // before
        std::uint16_t set;
        std::uint16_t expected;
        mode_t mode_after;
        const char *getfattr;  // the value as getfattr shows it
    } rows[] = {
        {0644, "", 0x20, 0x20, 0644, "<none>"},  // unchanged: nothing written
        {0644, "", 0x00, 0x00, 0644, "0x30783000"},  // "0x0" and its NUL
        {0644, "", 0x22, 0x22, 0644, "0x3078323200"},
        {0664, "", 0x27, 0x27, 0444, "0x3078323600"},  // read-only clears every write bit
        {0444, "", 0x20, 0x20, 0644, "<none>"},        // clearing gives the owner's back
        {0444, "", 0x23, 0x23, 0444, "0x3078323200"},  // hidden on a read-only file
        {0644, std::string("0x21", 5), 0x20, 0x20, 0644, "0x3078323000"},  // a stored RO goes
    };
    int i = 0;
    for (const row &r : rows) {
        std::string name = "F" + std::to_string(i++) + ".TXT";
        file("c/" + name);
        if (!r.xattr.empty())
            dosattrib("c/" + name, r.xattr);
        chmod(at("c/" + name).c_str(), r.mode);
        EXPECT_EQ(dos_set_attributes(name.c_str(), r.set), 0) << name;
        EXPECT_EQ(attributes(name), r.expected) << name;
        struct stat st;
        ASSERT_EQ(stat(at("c/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.mode_after) << name;
        EXPECT_EQ(getfattr_hex(at("c/" + name)), r.getfattr) << name;
    }
    // The other tools' side: what setfattr writes, we read.
    file("c/OTHER.TXT");
    std::string cmd = "setfattr -n user.DOSATTRIB -v '\"0x6\"' " + at("c/OTHER.TXT");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(attributes("OTHER.TXT"), 0x06);
    // Read words are remembered per inode and change time: a later change by another tool
    // (in a later clock tick, which coarse change times need) is seen at once.
    usleep(20000);
    cmd = "setfattr -n user.DOSATTRIB -v '\"0x20\"' " + at("c/OTHER.TXT");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    host_forget(nullptr);
    EXPECT_EQ(attributes("OTHER.TXT"), 0x20);

    EXPECT_NE(dos_set_attributes("OTHER.TXT", 0x08), 0);
    EXPECT_NE(dos_set_attributes("OTHER.TXT", 0x10), 0);
    EXPECT_NE(dos_set_attributes("C:\\", 0x00), 0);
    EXPECT_NE(dos_set_attributes("MISSING.TXT", 0x00), 0);
    dir("c/SUB");
    EXPECT_EQ(dos_set_attributes("SUB", 0x12), 0);
    EXPECT_EQ(attributes("SUB"), 0x12);
}

// A binary value changes in its attribute word alone: the create time and every other field and
// bit stay, and a value whose flags held no word gets the flag with it.
TEST_F(attrib, binary_value_keeps_all_but_the_word)
{
    struct row {
        std::string before;
        std::uint16_t set;
        std::string after;
    } rows[] = {
        {samba_blob(5, 0x20), 0x00, samba_blob(5, 0x00)},
        {samba_blob(5, 0x1022), 0x02, samba_blob(5, 0x1002)},  // beyond the DOS bits: kept
        {samba_blob(4, 0x26), 0x20, samba_blob(4, 0x20)},
        {samba_blob(3, 0x21), 0x20, samba_blob(3, 0x20)},  // a stored read-only goes
        {samba_blob(3, 0x06, 0x11, "0x6"), 0x26, samba_blob(3, 0x26, 0x11, "0x6")},
        {samba_blob(5, 0x80, 0x10), 0x22, samba_blob(5, 0x22, 0x11)},
        {samba_blob(5, 0x22), 0x20, samba_blob(5, 0x20)},
    };
    int i = 0;
    for (const row &r : rows) {
        std::string name = "B" + std::to_string(i++) + ".TXT";
        file("c/" + name);
        dosattrib("c/" + name, r.before);
        EXPECT_EQ(dos_set_attributes(name.c_str(), r.set), 0) << name;
        EXPECT_EQ(raw_dosattrib(at("c/" + name)), r.after) << name;
        EXPECT_EQ(attributes(name), r.set) << name;
    }
}

// What a new copy records, and what the successor of a replaced copy takes over from it.
TEST_F(attrib, new_copy_and_successor)
{
    file("c/NEW.TXT");
    {
        int fd = open(at("c/NEW.TXT").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(host_mark_new_copy(fd), 0);
        close(fd);
    }
    EXPECT_EQ(raw_dosattrib(at("c/NEW.TXT")), std::string("0x20", 5));

    struct row {
        const char *old_name;
        std::string old_value;  // empty: none
        mode_t old_mode;
        std::string new_value;
        std::uint16_t new_attrib;
    } rows[] = {
        {"BLOB.TXT", samba_blob(5, 0x02), 0640, samba_blob(5, 0x22), 0x22},
        {"BLOB3.TXT", samba_blob(3, 0x06), 0600, samba_blob(3, 0x26), 0x26},
        {"TEXT.TXT", std::string("0x4", 4), 0644, std::string("0x24", 5), 0x24},
        {"NONE.TXT", "", 0604, std::string("0x20", 5), 0x20},
        {".dot", "", 0644, std::string("0x22", 5), 0x22},  // hidden by its name before
        {"ODD.TXT", "odd", 0644, "odd", 0x20},              // someone's data: kept as it is
    };
    int i = 0;
    for (const row &r : rows) {
        std::string old_rel = std::string("c/") + r.old_name;
        file(old_rel);
        if (!r.old_value.empty())
            dosattrib(old_rel, r.old_value);
        chmod(at(old_rel).c_str(), r.old_mode);
        struct stat old_st;
        ASSERT_EQ(stat(at(old_rel).c_str(), &old_st), 0);
        // The successor is made beside it and reached through a handle, as the file layer does.
        std::string succ = "SUCC" + std::to_string(i++) + ".TXT";
        int fd = open(at("c/" + succ).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        int dirfd = open(at("c").c_str(), O_PATH | O_DIRECTORY);
        std::string via = "/proc/self/fd/" + std::to_string(dirfd) + "/" + r.old_name;
        EXPECT_EQ(host_take_over_attributes(via, old_st, fd), 0) << r.old_name;
        close(fd);
        close(dirfd);
        EXPECT_EQ(raw_dosattrib(at("c/" + succ)), r.new_value) << r.old_name;
        EXPECT_EQ(attributes(succ), r.new_attrib) << r.old_name;
        struct stat st;
        ASSERT_EQ(stat(at("c/" + succ).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.old_mode) << r.old_name;
    }
}

TEST_F(attrib, filesystem_without_user_attributes)
{
    dir("c/RAM");
    if (mount("tvxtest", at("c/RAM").c_str(), "ramfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(errno);
    file("c/RAM/F.TXT");
    file("c/RAM/.dot");
    EXPECT_EQ(attributes("RAM\\F.TXT"), 0x20);
    EXPECT_EQ(dos_set_attributes("RAM\\F.TXT", 0x20), 0);  // unchanged: fine
    EXPECT_EQ(dos_set_attributes("RAM\\F.TXT", 0x21), 0);  // read-only lives in the mode
    EXPECT_EQ(attributes("RAM\\F.TXT"), 0x21);
    EXPECT_NE(dos_set_attributes("RAM\\F.TXT", 0x01), 0);  // archive cannot be cleared
    EXPECT_NE(dos_set_attributes("RAM\\F.TXT", 0x23), 0);  // nor hidden set
    EXPECT_EQ(attributes("RAM\\F.TXT"), 0x21);             // and nothing half done
    char dot[DOS_NAME_SIZE];
    host_alias_of(".dot", 0, dot);
    EXPECT_EQ(attributes(std::string("RAM\\") + dot), 0x22);
    // A new copy there has nowhere to record its archive bit, and needs none.
    int fd = open(at("c/RAM/F.TXT").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host_mark_new_copy(fd), 0);
    close(fd);
    // What that filesystem answered holds for it alone.
    file("c/HID.TXT");
    dosattrib("c/HID.TXT", std::string("0x22", 5));
    EXPECT_EQ(attributes("HID.TXT"), 0x22);
    umount2(at("c/RAM").c_str(), MNT_DETACH);
}

TEST_F(attrib, fat_filesystem_uses_its_own_attributes)
{
    dir("c/FAT");
    std::string image = at("fat.img");
    std::string make = "truncate -s 4M " + image + " && mkfs.vfat " + image + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "no mkfs.vfat here";
    std::string mnt = "mount -t vfat -o loop " + image + " " + at("c/FAT") + " >/dev/null 2>&1";
    if (std::system(mnt.c_str()) != 0)
        GTEST_SKIP() << "cannot loop-mount a FAT image here";
    file("c/FAT/F.TXT");
    EXPECT_EQ(attributes("FAT\\F.TXT"), 0x20);
    EXPECT_EQ(dos_set_attributes("FAT\\F.TXT", 0x06), 0);
    EXPECT_EQ(attributes("FAT\\F.TXT"), 0x06);
    umount2(at("c/FAT").c_str(), MNT_DETACH);
}

TEST_F(attrib, read_only_for_another_user_by_permission)
{
    file("c/ROOTS.TXT");
    chmod(at("c/ROOTS.TXT").c_str(), 0644);
    chmod(at("c").c_str(), 0755);
    chmod(top.c_str(), 0755);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    pid_t pid = fork();
    if (pid == 0) {
        // The file is root's; nobody may read it but not write it.
        if (setegid(65534) != 0 || seteuid(65534) != 0)
            _exit(3);
        host_reset_identity();
        _exit(attributes("ROOTS.TXT") == 0x21 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// File status: size and a time value from the local-time stamp.
class status : public attrib {
protected:
    void set_mtime(const std::string &rel, time_t t, long ns = 0)
    {
        struct timespec times[2] = {{t, ns}, {t, ns}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
        // A change by another process is seen from the next decision on.
        host_forget(nullptr);
    }
    std::uint32_t time_value(const char *path)
    {
        std::uint32_t size = 0, value = 0;
        EXPECT_EQ(dos_file_status(path, &size, &value), 0) << path;
        return value;
    }
};

TEST_F(status, stamps_in_local_time_clamped)
{
    const char *saved = std::getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    file("c/F.TXT");
    struct row {
        time_t mtime;
        long ns;
        std::uint16_t date, time;
    } rows[] = {
        {1689342331, 999999999, (43 << 9) | (7 << 5) | 14, (13 << 11) | (45 << 5) | 15},
        {315532800, 0, (0 << 9) | (1 << 5) | 1, 0},       // 1980-01-01 00:00:00
        {315532799, 0, (0 << 9) | (1 << 5) | 1, 0},       // before: clamped
        {-1000000000, 0, (0 << 9) | (1 << 5) | 1, 0},
        {4354819198, 0, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},  // 2107 end
        {4354819200, 0, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},  // beyond
        {32503680000, 0, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
    };
    for (const row &r : rows) {
        set_mtime("c/F.TXT", r.mtime, r.ns);
        EXPECT_EQ(time_value("F.TXT"), static_cast<std::uint32_t>(r.date) << 16 | r.time)
            << r.mtime;
        dos_stamp s = host_stamp_of({r.mtime, r.ns});
        EXPECT_EQ(s.date, r.date);
        EXPECT_EQ(s.time, r.time);
    }
    // Local time, not UTC: three hours east moves the clock three hours on.
    set_mtime("c/F.TXT", 1689342331);
    setenv("TZ", "XYZ-3", 1);
    tzset();
    EXPECT_EQ(time_value("F.TXT") & 0xFFFF, (16u << 11) | (45 << 5) | 15);
    // And back: a stamp gives the local time it stands for, to the even second.
    struct timespec back = host_time_of(host_stamp_of({1689342331, 5}));
    EXPECT_EQ(back.tv_sec, 1689342330);
    EXPECT_EQ(back.tv_nsec, 0);
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(status, values_order_as_stamps_and_sizes_saturate)
{
    file("c/A.TXT", "12345");
    file("c/B.TXT");
    file("c/C.TXT");
    set_mtime("c/A.TXT", 1700000000);
    set_mtime("c/B.TXT", 1700000001);  // the same 2-second step
    set_mtime("c/C.TXT", 1700000002);
    EXPECT_EQ(time_value("A.TXT"), time_value("B.TXT"));
    EXPECT_LT(time_value("B.TXT"), time_value("C.TXT"));
    set_mtime("c/C.TXT", 1800000000);  // a later day beats any time of day
    EXPECT_LT(time_value("A.TXT"), time_value("C.TXT"));

    std::uint32_t size = 7, value = 7;
    ASSERT_EQ(dos_file_status("A.TXT", &size, &value), 0);
    EXPECT_EQ(size, 5u);
    ASSERT_EQ(truncate(at("c/B.TXT").c_str(), (4LL << 30) + 1), 0);
    ASSERT_EQ(dos_file_status("B.TXT", &size, &value), 0);
    EXPECT_EQ(size, 0xFFFFFFFFu);
    ASSERT_EQ(truncate(at("c/B.TXT").c_str(), 0xFFFFFFFFLL), 0);
    ASSERT_EQ(dos_file_status("B.TXT", &size, &value), 0);
    EXPECT_EQ(size, 0xFFFFFFFFu);

    // Hidden and system files and directories are found; what is not there is not.
    file("c/H.TXT");
    dosattrib("c/H.TXT", std::string("0x26", 5));
    dir("c/SUB");
    EXPECT_EQ(dos_file_status("H.TXT", &size, &value), 0);
    EXPECT_EQ(dos_file_status("SUB", &size, &value), 0);
    EXPECT_EQ(size, 0u);
    size = value = 7;
    EXPECT_NE(dos_file_status("NONE.TXT", &size, &value), 0);
    EXPECT_NE(dos_file_status("B:\\A.TXT", &size, &value), 0);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(value, 7u);
}

}  // namespace

// What one decision learned of a file is remembered only until the next search step or the
// program's own next change: a change by others between two files is always seen.
TEST_F(status, lookups_remembered_within_one_decision_only)
{
    file("c/A.TXT", "1");
    file("c/B.TXT", "22");
    set_mtime("c/A.TXT", 1700000000);
    find_record rec;
    ASSERT_EQ(dos_find_first("*.TXT", 0, &rec), 0);
    ASSERT_STREQ(rec.name, "A.TXT");
    std::uint32_t before = time_value("A.TXT");

    struct timespec later[2] = {{1800000000, 0}, {1800000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("c/A.TXT").c_str(), later, 0), 0);
    ASSERT_EQ(dos_find_next(&rec), 0);
    EXPECT_LT(before, time_value("A.TXT"));

    // The program's own write is seen at once, by size.
    int h = dos_open_write_truncate("A.TXT");
    ASSERT_GE(h, 0);
    ASSERT_EQ(dos_write(h, "12345", 5), 5);
    ASSERT_EQ(dos_close(h), 0);
    std::uint32_t size = 0, value = 0;
    ASSERT_EQ(dos_file_status("A.TXT", &size, &value), 0);
    EXPECT_EQ(size, 5u);
}
