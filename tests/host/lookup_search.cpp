// Directory search on real directories: DOS matching on DOS names, masks, order, dot entries,
// links, pseudo-filesystems, labels, and searches that nest.
#include "drive_fixture.h"

#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utime.h>
#include <vector>

namespace {

using drive_test::scratch_tree;

std::string alias(const char *host_name)
{
    char dos[DOS_NAME_SIZE];
    host_alias_of(host_name, 0, dos);
    return dos;
}

// All entries a search returns, each as NAME or NAME:attrib when attrib is not the usual
// (0x20 for a file, 0x10 for a directory).
std::vector<std::string> search(const std::string &pattern, std::uint16_t mask)
{
    std::vector<std::string> out;
    find_record rec;
    for (int r = dos_find_first(pattern.c_str(), mask, &rec); r == 0; r = dos_find_next(&rec)) {
        std::string item = rec.name;
        if (rec.attrib != ATTR_ARCHIVE && rec.attrib != ATTR_DIRECTORY) {
            char hex[8];
            std::snprintf(hex, sizeof hex, ":%02x", rec.attrib);
            item += hex;
        }
        out.push_back(item);
    }
    return out;
}

class search_tree : public scratch_tree {
protected:
    void SetUp() override
    {
        scratch_tree::SetUp();
        dir("c/SUBDIR/INNER");
        dir("c/.dotdir");
        dir("c/HIDDIR");
        dir("c/SYSDIR");
        file("c/README.TXT", "hello");
        file("c/notes.doc");
        file("c/FILE");
        file("c/FILE.TXT");
        file("c/FILE1.TXT");
        file("c/long report name.text");
        file("c/.hidden");
        file("c/HID.TXT");
        file("c/SYS.TXT");
        file("c/RO.TXT");
        file("c/SUBDIR/IN.TXT");
        file("c/" + std::string(HOST_LABEL_FILE), "BACKUPDISK1\n");
        file("outside.txt");
        chmod(at("c/RO.TXT").c_str(), 0444);
        dosattrib("c/HID.TXT", std::string("0x22", 5));
        dosattrib("c/SYS.TXT", std::string("0x24", 5));
        dosattrib("c/HIDDIR", std::string("0x12", 5));
        dosattrib("c/SYSDIR", std::string("0x14", 5));
        link("SUBDIR", "c/LINKDIR");
        link("README.TXT", "c/LINKFILE.TXT");
        link(at("outside.txt"), "c/LINKOUT.TXT");
        link("LOOP2", "c/LOOP1");
        link("LOOP1", "c/LOOP2");
        link(".", "c/SELF");
        ASSERT_EQ(mkfifo(at("c/FIFO").c_str(), 0644), 0);
        drives("C={T}/c", "c");
    }
};

TEST_F(search_tree, patterns_and_masks)
{
    const std::string hidden = alias(".hidden");
    const std::string dotdir = alias(".dotdir");
    const std::string report = alias("long report name.text");
    struct row {
        const char *pattern;
        std::uint16_t mask;
        std::vector<std::string> found;
    } rows[] = {
        {"*.*", 0,
         {"FILE", "FILE.TXT", "FILE1.TXT", "LINKFILE.TXT", "NOTES.DOC", "README.TXT",
          "RO.TXT:21", report}},
        {"*.*", ATTR_HIDDEN,
         {hidden + ":22", "FILE", "FILE.TXT", "FILE1.TXT", "HID.TXT:22", "LINKFILE.TXT",
          "NOTES.DOC", "README.TXT", "RO.TXT:21", report}},
        {"*.*", ATTR_SYSTEM,
         {"FIFO:04", "FILE", "FILE.TXT", "FILE1.TXT", "LINKFILE.TXT", "LINKOUT.TXT:04",
          "LOOP1:04", "LOOP2:04", "NOTES.DOC", "README.TXT", "RO.TXT:21", "SYS.TXT:24", report}},
        {"*.*", ATTR_DIRECTORY,  // the root lists no "." and ".."
         {"FILE", "FILE.TXT", "FILE1.TXT", "LINKFILE.TXT", "NOTES.DOC", "README.TXT",
          "RO.TXT:21", "SUBDIR", report}},
        {"*.*", ATTR_DIRECTORY | ATTR_HIDDEN,  // what a walk asks for
         {hidden + ":22", dotdir + ":12", "FILE", "FILE.TXT", "FILE1.TXT", "HID.TXT:22",
          "HIDDIR:12", "LINKFILE.TXT", "NOTES.DOC", "README.TXT", "RO.TXT:21", "SUBDIR",
          report}},
        {"*.*", ATTR_DIRECTORY | ATTR_SYSTEM,
         {"FIFO:04", "FILE", "FILE.TXT", "FILE1.TXT", "LINKDIR:14", "LINKFILE.TXT",
          "LINKOUT.TXT:04", "LOOP1:04", "LOOP2:04", "NOTES.DOC", "README.TXT", "RO.TXT:21",
          "SELF:14", "SUBDIR", "SYS.TXT:24", "SYSDIR:14", report}},
        {"*.*", ATTR_READ_ONLY | ATTR_ARCHIVE,  // these two never exclude, nor select
         {"FILE", "FILE.TXT", "FILE1.TXT", "LINKFILE.TXT", "NOTES.DOC", "README.TXT",
          "RO.TXT:21", report}},
        {"*", 0, {"FILE"}},  // a blank extension
        {"*.", 0, {"FILE"}},
        {"FILE?.TXT", 0, {"FILE.TXT", "FILE1.TXT"}},  // '?' matches the padding blank
        {"FILE.*", 0, {"FILE", "FILE.TXT"}},
        {"F*X.TXT", 0, {"FILE.TXT", "FILE1.TXT"}},  // characters after '*' are ignored
        {"readme.txt", 0, {"README.TXT"}},
        {"R*.T?T", 0, {"README.TXT", "RO.TXT:21"}},
        {"*.TEX", 0, {report}},
        {"LONG*.*", 0, {}},  // matching is on DOS names, never on host names
        {"*.doc", 0, {"NOTES.DOC"}},
        {"NOPE.*", 0, {}},
        {"SUBDIR", ATTR_DIRECTORY, {"SUBDIR"}},
        {"SUBDIR", 0, {}},
        {"SUBDIR\\*.*", ATTR_DIRECTORY, {".", "..", "IN.TXT", "INNER"}},
        {"C:/SUBDIR/*.*", 0, {"IN.TXT"}},
        {"SUBDIR\\INNER\\*.*", ATTR_DIRECTORY, {".", ".."}},
        {"SUBDIR\\*", ATTR_DIRECTORY, {".", "..", "INNER"}},
        {"LINKDIR\\*.*", 0, {"IN.TXT"}},  // a path naming the link still works
        {"SELF\\SELF\\SELF\\*.TXT", 0, {"FILE.TXT", "FILE1.TXT", "LINKFILE.TXT", "README.TXT",
                                        "RO.TXT:21"}},
        {"LOOP1\\*.*", 0, {}},
        {"NOPE\\*.*", 0, {}},
        {"B:*.*", ATTR_DIRECTORY, {}},  // no drive B
        {"C:\\", ATTR_DIRECTORY, {}},  // no name part
        {"*.*", ATTR_VOLUME, {"BACKUPDI.SK1:08"}},
        {"*.*", ATTR_VOLUME | ATTR_DIRECTORY | ATTR_HIDDEN, {"BACKUPDI.SK1:08"}},
        {"SUBDIR\\*.*", ATTR_VOLUME, {}},  // the label lives in the root alone
        {"X*.*", ATTR_VOLUME, {}},
    };
    for (row &r : rows) {
        // In DOS-name order, "." and ".." first.
        std::sort(r.found.begin(), r.found.end(), [](const std::string &a, const std::string &b) {
            bool dots_a = a[0] == '.', dots_b = b[0] == '.';
            return dots_a != dots_b ? dots_a : a.substr(0, a.find(':')) < b.substr(0, b.find(':'));
        });
        EXPECT_EQ(search(r.pattern, r.mask), r.found)
            << r.pattern << " mask " << std::hex << r.mask;
    }
}

TEST_F(search_tree, label_file_never_shows_nor_opens)
{
    for (std::uint16_t mask : {0x00, 0x02, 0x04, 0x10, 0x16, 0x37})
        for (const std::string &name : search("C:\\*.*", mask))
            EXPECT_EQ(name.find(alias(HOST_LABEL_FILE)), std::string::npos);
    EXPECT_FALSE(dos_exists(("C:\\" + alias(HOST_LABEL_FILE)).c_str()));
    host_target t;
    ASSERT_EQ(host_resolve(("\\" + alias(HOST_LABEL_FILE)).c_str(), t), 0);
    EXPECT_FALSE(t.exists);  // a create would make a new file, not touch the label
    EXPECT_NE(t.host, at("c/" + std::string(HOST_LABEL_FILE)));

    // A label up to 8 characters long is shown as it is.
    file("c/" + std::string(HOST_LABEL_FILE), "MY DISK\n");
    EXPECT_EQ(search("*.*", ATTR_VOLUME), std::vector<std::string>{"MY DISK:08"});
}

TEST_F(search_tree, record_fields)
{
    struct utimbuf times{};
    struct tm tm{};
    tm.tm_year = 2023 - 1900;
    tm.tm_mon = 6;
    tm.tm_mday = 14;
    tm.tm_hour = 13;
    tm.tm_min = 45;
    tm.tm_sec = 31;
    tm.tm_isdst = -1;
    times.actime = times.modtime = mktime(&tm);
    ASSERT_EQ(utime(at("c/README.TXT").c_str(), &times), 0);
    find_record rec;
    ASSERT_EQ(dos_find_first("README.TXT", 0, &rec), 0);
    EXPECT_EQ(rec.size, 5u);
    EXPECT_EQ(rec.date, (2023 - 1980) << 9 | 7 << 5 | 14);
    EXPECT_EQ(rec.time, 13 << 11 | 45 << 5 | 15);
    EXPECT_EQ(rec.attrib, ATTR_ARCHIVE);
    EXPECT_NE(dos_find_next(&rec), 0);

    // Beyond 4 GiB the size saturates.
    ASSERT_EQ(truncate(at("c/FILE").c_str(), 5LL << 30), 0);
    ASSERT_EQ(dos_find_first("FILE", 0, &rec), 0);
    EXPECT_EQ(rec.size, 0xFFFFFFFFu);
    ASSERT_EQ(dos_find_first("SUBDIR", ATTR_DIRECTORY, &rec), 0);
    EXPECT_EQ(rec.size, 0u);
}

TEST_F(search_tree, searches_nest_and_restart)
{
    find_record outer;
    find_record inner;
    std::vector<std::string> seen;
    for (int r = dos_find_first("*.*", ATTR_DIRECTORY, &outer); r == 0;
         r = dos_find_next(&outer)) {
        seen.push_back(outer.name);
        if (std::strcmp(outer.name, "SUBDIR") == 0)
            for (int q = dos_find_first("SUBDIR\\*.*", 0, &inner); q == 0;
                 q = dos_find_next(&inner))
                seen.push_back(std::string("  ") + inner.name);
        if (std::strcmp(outer.name, "FILE") == 0) {
            // A search begun on a record that is still searching starts over.
            ASSERT_EQ(dos_find_first("*.DOC", 0, &inner), 0);
            EXPECT_STREQ(inner.name, "NOTES.DOC");
            ASSERT_EQ(dos_find_first("FILE*.TXT", 0, &inner), 0);
            EXPECT_STREQ(inner.name, "FILE.TXT");
            ASSERT_EQ(dos_find_next(&inner), 0);
            EXPECT_STREQ(inner.name, "FILE1.TXT");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"FILE", "FILE.TXT", "FILE1.TXT", "LINKFILE.TXT",
                                               alias("long report name.text"), "NOTES.DOC",
                                               "README.TXT", "RO.TXT", "SUBDIR", "  IN.TXT"}));
    EXPECT_NE(dos_find_next(&outer), 0);  // it ran out and stays out
    find_record never;
    EXPECT_NE(dos_find_next(&never), 0);
}

// A search for directories begun before a search over the same files and taken up after it, as
// a walk's pass for subdirectories around its copy pass: each entry is given as it is by then,
// whoever changed it in between.
TEST_F(search_tree, a_search_for_directories_gives_entries_as_they_are_after_the_copy_pass)
{
    struct change_case {
        const char *dir;
        std::function<void(const std::string &)> change;  // given the directory's host path
        std::vector<std::string> expected;                // NAME:attrib size
    };
    const std::vector<change_case> cases = {
        {"K0", [](const std::string &) {},
         {".:10 0", "..:10 0", "A.TXT:20 1", "B.TXT:20 2", "C.TXT:21 3"}},
        // Another process: a file replaced by a directory is one the walk must enter.
        {"K1",
         [](const std::string &host) {
             ASSERT_EQ(unlink((host + "/B.TXT").c_str()), 0);
             ASSERT_EQ(mkdir((host + "/B.TXT").c_str(), 0755), 0);
         },
         {".:10 0", "..:10 0", "A.TXT:20 1", "B.TXT:10 0", "C.TXT:21 3"}},
        // The program itself: a file it hid is no longer given without the hidden bit.
        {"K2",
         [](const std::string &) { ASSERT_EQ(dos_set_attributes("K2\\A.TXT", ATTR_HIDDEN), 0); },
         {".:10 0", "..:10 0", "B.TXT:20 2", "C.TXT:21 3"}},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.dir);
        std::string dir = std::string("c/") + c.dir;
        this->dir(dir);
        file(dir + "/A.TXT", "a");
        file(dir + "/B.TXT", "bb");
        file(dir + "/C.TXT", "ccc");
        chmod(at(dir + "/C.TXT").c_str(), 0444);
        std::string pattern = std::string(c.dir) + "\\*.*";
        find_record outer;
        std::vector<std::string> given;
        auto give = [&given](const find_record &rec) {
            char item[40];
            std::snprintf(item, sizeof item, "%s:%02x %u", rec.name, rec.attrib, rec.size);
            given.push_back(item);
        };
        ASSERT_EQ(dos_find_first(pattern.c_str(), ATTR_DIRECTORY, &outer), 0);
        give(outer);
        EXPECT_EQ(search(pattern, 0), (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT:21"}));
        c.change(at(dir));
        while (dos_find_next(&outer) == 0)
            give(outer);
        EXPECT_EQ(given, c.expected);
    }
    // What was seen before a search for directories began is not taken by it: another process
    // rewrote a file in place (the directory's times stay) after a walk's two passes over it.
    dir("c/K3");
    file("c/K3/A.TXT", "a");
    auto size_of_a = [](bool copy_pass) {
        find_record rec;
        std::uint32_t size = 0;
        for (int r = dos_find_first("K3\\*.*", ATTR_DIRECTORY, &rec); r == 0;
             r = dos_find_next(&rec)) {
            if (std::strcmp(rec.name, "A.TXT") == 0)
                size = rec.size;
            if (copy_pass && std::strcmp(rec.name, "..") == 0) {
                EXPECT_EQ(search("K3\\*.*", 0), (std::vector<std::string>{"A.TXT"}));
            }
        }
        return size;
    };
    EXPECT_EQ(size_of_a(true), 1u);
    file("c/K3/A.TXT", "aaaa");
    EXPECT_EQ(size_of_a(false), 4u);
}

// A walk over directories with mask 0x12, as the tree walk does: links and link loops are
// system entries, so it ends and visits each real directory once.
TEST_F(search_tree, walk_does_not_follow_links)
{
    link("..", "c/SUBDIR/UP");
    std::vector<std::string> visited;
    std::function<void(const std::string &)> walk = [&](const std::string &dos_dir) {
        visited.push_back(dos_dir);
        ASSERT_LT(visited.size(), 50u);
        find_record rec;
        for (int r = dos_find_first((dos_dir + "\\*.*").c_str(), 0x12, &rec); r == 0;
             r = dos_find_next(&rec))
            if ((rec.attrib & ATTR_DIRECTORY) && rec.name[0] != '.')
                walk(dos_dir + "\\" + rec.name);
    };
    walk("C:");
    EXPECT_EQ(visited, (std::vector<std::string>{"C:", "C:\\" + alias(".dotdir"), "C:\\HIDDIR",
                                                  "C:\\SUBDIR", "C:\\SUBDIR\\INNER"}));
}

// The attributes a path gives agree with the listing's: a link to a directory is a system
// entry whether the walk lists it or the program asks for it by name, a link to a file is
// its file.
TEST_F(search_tree, a_link_named_by_its_path_has_the_attributes_the_listing_gives)
{
    const struct {
        const char *path;
        std::uint16_t attrib;  // the directory and system bits
    } rows[] = {
        {"C:\\LINKDIR", ATTR_DIRECTORY | ATTR_SYSTEM},
        {"C:\\SELF\\LINKDIR", ATTR_DIRECTORY | ATTR_SYSTEM},
        {"C:\\SUBDIR", ATTR_DIRECTORY},
        {"C:\\LINKFILE.TXT", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        std::uint16_t attrib = 0xFFFF;
        ASSERT_EQ(dos_get_attributes(row.path, &attrib), 0);
        EXPECT_EQ(attrib & (ATTR_DIRECTORY | ATTR_SYSTEM), row.attrib);
    }
}

TEST_F(search_tree, pseudo_filesystems_are_system_entries)
{
    struct stat st;
    if (stat("/proc/self", &st) != 0)
        GTEST_SKIP() << "no /proc here";
    dir("c/MNT");
    if (mount("tvxtest", at("c/MNT").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::string error;
    std::string table = "C=/;D=" + at("c");
    ASSERT_EQ(host_reset_drives(table.c_str(), "/", error), 0) << error;
    auto attrib_of = [](const char *pattern) {
        find_record rec;
        return dos_find_first(pattern, ATTR_DIRECTORY | ATTR_SYSTEM | ATTR_HIDDEN, &rec) == 0
                   ? rec.attrib
                   : 0;
    };
    EXPECT_EQ(attrib_of("C:\\PROC") & (ATTR_SYSTEM | ATTR_DIRECTORY), 0x14);
    EXPECT_EQ(attrib_of("C:\\SYS") & (ATTR_SYSTEM | ATTR_DIRECTORY), 0x14);
    auto walked = search("C:\\*.*", ATTR_DIRECTORY | ATTR_HIDDEN);
    EXPECT_EQ(std::find(walked.begin(), walked.end(), "PROC"), walked.end());
    // An ordinary filesystem mounted in a drive is walked like any directory.
    auto d = search("D:\\*.*", ATTR_DIRECTORY | ATTR_HIDDEN);
    EXPECT_NE(std::find(d.begin(), d.end(), "MNT"), d.end());
    umount2(at("c/MNT").c_str(), MNT_DETACH);
}

// Directories another user may not list: the search says "access denied", not "no more files"
// or "path not found", so the DOS logic can tell them from empty ones.
TEST_F(search_tree, directories_that_cannot_be_listed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    dir("c/EMPTY");
    for (const char *d : {"c/D700", "c/D711", "c/D600", "c/D755"}) {
        dir(d);
        file(std::string(d) + "/IN.TXT");
    }
    chmod(at("c/D700").c_str(), 0700);
    chmod(at("c/D711").c_str(), 0711);
    chmod(at("c/D600").c_str(), 0600);
    chmod(at("c/D755").c_str(), 0755);
    chmod(at("c").c_str(), 0755);
    chmod(top.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        if (setegid(65534) != 0 || seteuid(65534) != 0)
            _exit(100);
        struct row {
            const char *pattern;
            int result;
        } rows[] = {
            {"D700\\*.*", DOS_ERR_ACCESS_DENIED},
            {"D711\\*.*", DOS_ERR_ACCESS_DENIED},
            {"D600\\*.*", DOS_ERR_ACCESS_DENIED},  // names, but no entry can be looked at
            {"D755\\*.*", 0},
            {"EMPTY\\*.*", DOS_ERR_NO_MORE_FILES},
            {"NONE\\*.*", DOS_ERR_PATH_NOT_FOUND},
        };
        int bad = 0;
        for (const row &r : rows) {
            find_record rec;
            int got = dos_find_first(r.pattern, ATTR_HIDDEN, &rec);
            if (got != r.result) {
                std::fprintf(stderr, "%s: %d, not %d\n", r.pattern, got, r.result);
                ++bad;
            }
        }
        _exit(bad);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
