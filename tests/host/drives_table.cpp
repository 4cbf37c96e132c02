// The drive table, current directories and DOS path resolution on real directories.
#include "drive_fixture.h"

#include <cstring>

namespace {

using drive_test::scratch_tree;

std::string current_dir(int drive, std::size_t size = DOS_CURDIR_SIZE)
{
    char buf[DOS_PATH_SIZE];
    if (dos_get_current_dir(drive, buf, size) != 0)
        return "<fail>";
    return buf;
}

class drive_table : public scratch_tree {
protected:
    void SetUp() override
    {
        scratch_tree::SetUp();
        dir("c/WORK/SUB");
        dir("a/SUB");
        dir("c/Long Directory");
        file("c/FILE.TXT");
        link(at("a"), "c/TOA");
    }
};

TEST_F(drive_table, accepts_tables_and_places_the_working_directory)
{
    struct row {
        const char *table;
        const char *cwd;  // below the scratch tree
        int drive;
        const char *dir;
    } rows[] = {
        {"C={T}/c", "c", 3, "C:\\"},
        {"c={T}/c", "c/WORK/SUB", 3, "C:\\WORK\\SUB"},
        {"C={T}/c;A={T}/a;", "a/SUB", 1, "A:\\SUB"},
        {";C={T};;A={T}/a", "a", 1, "A:\\"},          // the deepest root wins
        {"D={T}/c;C={T}/c", "c/WORK", 3, "C:\\WORK"},  // equal roots: the first letter
        {"C={T}/c/TOA", "a/SUB", 3, "C:\\SUB"},        // a linked root is taken as its real path
        {"C={T}/c", "c/TOA/SUB", 0, nullptr},          // the working directory's real path is in a/
    };
    for (const row &r : rows) {
        std::string table = r.table;
        for (std::size_t p; (p = table.find("{T}")) != std::string::npos;)
            table.replace(p, 3, top);
        std::string error;
        int result = host_reset_drives(table.c_str(), at(r.cwd).c_str(), error);
        if (r.dir == nullptr) {
            EXPECT_NE(result, 0) << r.table << " " << r.cwd;
            EXPECT_NE(error.find("TVX_DRIVES"), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(result, 0) << r.table << ": " << error;
        EXPECT_EQ(dos_get_current_drive(), r.drive) << r.table;
        EXPECT_EQ(current_dir(0), r.dir) << r.table;
    }
}

TEST_F(drive_table, aliased_working_directory_and_roots_of_other_drives)
{
    drives("C={T}/c;A={T}/a", "c/Long Directory");
    char alias[DOS_NAME_SIZE];
    host_alias_of("Long Directory", 0, alias);
    EXPECT_EQ(current_dir(3), std::string("C:\\") + alias);
    EXPECT_EQ(current_dir(1), "A:\\");
    EXPECT_EQ(*host_drive_root(1), at("a"));
    EXPECT_EQ(host_drive_root(2), nullptr);
    EXPECT_EQ(current_dir(2), "<fail>");
}

TEST_F(drive_table, default_table_is_the_host_root_as_c)
{
    for (const char *table : {static_cast<const char *>(nullptr), "", ";"}) {
        std::string error;
        ASSERT_EQ(host_reset_drives(table, "/", error), 0) << error;
        EXPECT_EQ(*host_drive_root(3), "/");
        EXPECT_EQ(dos_get_current_drive(), 3);
        EXPECT_EQ(current_dir(0), "C:\\");
    }
}

TEST_F(drive_table, refuses_malformed_entries_naming_them)
{
    struct row {
        const char *table;
        const char *entry;  // what the message must quote
    } rows[] = {
        {"={T}/c", "={T}/c"},                      // no letter
        {"1={T}/c", "1={T}/c"},                    // not a letter
        {"C{T}/c", "C{T}/c"},                      // no '='
        {"C", "C"},                                // nothing at all
        {"C={T}/c;c={T}/a", "c={T}/a"},            // a letter twice
        {"C=tmp", "C=tmp"},                        // relative
        {"C=", "C="},                              // empty path
        {"C={T}/missing", "C={T}/missing"},        // no such directory
        {"C={T}/c/FILE.TXT", "C={T}/c/FILE.TXT"},  // not a directory
        {"C={T}/c;A=/nowhere/x", "A=/nowhere/x"},  // one bad entry spoils the table
    };
    drives("C={T}/c", "c/WORK");
    auto fill = [this](std::string text) {
        for (std::size_t p; (p = text.find("{T}")) != std::string::npos;)
            text.replace(p, 3, top);
        return text;
    };
    for (const row &r : rows) {
        std::string error;
        EXPECT_NE(host_reset_drives(fill(r.table).c_str(), at("c").c_str(), error), 0) << r.table;
        EXPECT_NE(error.find("TVX_DRIVES"), std::string::npos) << error;
        EXPECT_NE(error.find("\"" + fill(r.entry) + "\""), std::string::npos) << error;
        EXPECT_EQ(current_dir(0), "C:\\WORK");  // the table in use is kept
    }
}

TEST_F(drive_table, no_drive_holding_the_working_directory_is_refused)
{
    std::string error;
    std::string table = "C=" + at("c");
    EXPECT_NE(host_reset_drives(table.c_str(), at("a").c_str(), error), 0);
    EXPECT_NE(error.find("TVX_DRIVES"), std::string::npos) << error;
}

TEST_F(drive_table, host_start_ends_the_process_on_a_bad_table)
{
    std::string table = "C=" + at("c") + ";Q=relative/dir";
    setenv("TVX_DRIVES", table.c_str(), 1);
    EXPECT_EXIT(host_start(), ::testing::ExitedWithCode(1),
                "TVX_DRIVES: bad entry \"Q=relative/dir\"");
    unsetenv("TVX_DRIVES");
}

// DOS paths: what they name on the host, or that they are refused.
class paths : public scratch_tree {
protected:
    void SetUp() override
    {
        scratch_tree::SetUp();
        dir("c/WORK/SUB");
        dir("c/Long Directory");
        dir("a/SUB");
        dir("outside");
        file("c/WORK/X.TXT");
        file("c/WORK/lower.txt");
        file("c/TOP.TXT");
        file("c/Long Directory/F.TXT");
        file("a/SUB/F.TXT");
        file("outside/SECRET.TXT");
        link("../outside", "c/LINKOUT");
        link(at("outside/SECRET.TXT"), "c/SECRET.TXT");
        link("WORK", "c/LINKIN");
        link("LOOP2", "c/LOOP1");
        link("LOOP1", "c/LOOP2");
        link("NOWHERE", "c/DANGLE.TXT");
        drives("C={T}/c;A={T}/a", "c/WORK");
    }
};

TEST_F(paths, resolve_table)
{
    char long_alias[DOS_NAME_SIZE];
    host_alias_of("Long Directory", 0, long_alias);
    std::string long_dir = std::string("\\") + long_alias;
    std::string fits;  // 125 bytes naming X.TXT
    while (fits.size() < 120)
        fits += ".\\";
    fits += "X.TXT";
    std::string too_long = "SUB\\..\\SUB\\..\\SUB\\..\\" + fits;

    struct row {
        std::string path;
        const char *host;  // below the scratch tree; nullptr = refused
        bool exists;
        const char *dos_dir;
    } rows[] = {
        {"X.TXT", "c/WORK/X.TXT", true, "C:\\WORK"},
        {"x.txt", "c/WORK/X.TXT", true, "C:\\WORK"},
        {"LOWER.TXT", "c/WORK/lower.txt", true, "C:\\WORK"},
        {"new.txt", "c/WORK/NEW.TXT", false, "C:\\WORK"},  // created under its DOS name
        {".\\SUB\\..\\X.TXT", "c/WORK/X.TXT", true, "C:\\WORK"},
        {"..\\TOP.TXT", "c/TOP.TXT", true, "C:\\"},
        {"C:..\\TOP.TXT", "c/TOP.TXT", true, "C:\\"},
        {"\\WORK\\X.TXT", "c/WORK/X.TXT", true, "C:\\WORK"},
        {"c:/work/sub", "c/WORK/SUB", true, "C:\\WORK"},
        {"C:", "c/WORK", true, "C:\\"},
        {"", "c/WORK", true, "C:\\"},
        {"SUB\\", "c/WORK/SUB", true, "C:\\WORK"},
        {"A:SUB\\F.TXT", "a/SUB/F.TXT", true, "A:\\SUB"},
        {"a:\\sub\\f.txt", "a/SUB/F.TXT", true, "A:\\SUB"},
        {long_dir + "\\F.TXT", "c/Long Directory/F.TXT", true, nullptr},
        {"\\LINKIN\\X.TXT", "c/WORK/X.TXT", true, "C:\\LINKIN"},  // a link inside the drive
        {"..\\..\\TOP.TXT", nullptr, false, nullptr},              // above the root
        {"C:\\..", nullptr, false, nullptr},
        {"B:\\X.TXT", nullptr, false, nullptr},  // no drive B
        {"1:\\X.TXT", nullptr, false, nullptr},
        {"\\NOPE\\X.TXT", nullptr, false, nullptr},
        {"X.TXT\\Y", nullptr, false, nullptr},  // a file on the way
        {"X.TXT\\", nullptr, false, nullptr},   // a file written as a directory
        {"LONGNAMEXX.TXT", nullptr, false, nullptr},
        {"A B.TXT", nullptr, false, nullptr},
        {"*.TXT", nullptr, false, nullptr},
        {"Long Directory\\F.TXT", nullptr, false, nullptr},  // host names are not DOS names
        {"\\LINKOUT\\SECRET.TXT", nullptr, false, nullptr},  // links out of the drive
        {"\\LINKOUT", nullptr, false, nullptr},
        {"\\SECRET.TXT", nullptr, false, nullptr},
        {"\\DANGLE.TXT", nullptr, false, nullptr},  // would create through the link
        {"\\LOOP1\\X", nullptr, false, nullptr},
        {"\\LOOP1", nullptr, false, nullptr},
        {fits, "c/WORK/X.TXT", true, "C:\\WORK"},
        {too_long, nullptr, false, nullptr},  // 149 bytes: no DOS path is that long
    };
    host_target t;
    for (const row &r : rows) {
        int result = host_resolve(r.path.c_str(), t);
        if (r.host == nullptr) {
            EXPECT_NE(result, 0) << r.path << " -> " << t.host;
            continue;
        }
        ASSERT_EQ(result, 0) << r.path;
        std::string expected = at(r.host);
        std::string real = t.host;
        char buf[PATH_MAX];
        if (t.exists && realpath(t.host.c_str(), buf))
            real = buf;
        EXPECT_EQ(real, expected) << r.path;
        EXPECT_EQ(t.exists, r.exists) << r.path;
        if (r.dos_dir) {
            EXPECT_EQ(t.dos_dir, r.dos_dir) << r.path;
        }
    }
}

TEST_F(paths, roots_and_names)
{
    host_target t;
    ASSERT_EQ(host_resolve("C:\\", t), 0);
    EXPECT_TRUE(t.is_root);
    EXPECT_TRUE(t.exists);
    EXPECT_EQ(t.host, at("c"));
    ASSERT_EQ(host_resolve("\\WORK\\..", t), 0);
    EXPECT_TRUE(t.is_root);
    ASSERT_EQ(host_resolve("lower.txt", t), 0);
    EXPECT_EQ(t.dos_name, "LOWER.TXT");
    EXPECT_EQ(t.host_name, "lower.txt");
    EXPECT_EQ(t.host_dir, at("c/WORK"));
    ASSERT_EQ(host_resolve("\\LINKIN", t), 0);
    EXPECT_TRUE(t.is_link);
    EXPECT_TRUE(S_ISDIR(t.st.st_mode));
}

TEST_F(paths, change_dir_sequence)
{
    struct step {
        const char *change;  // nullptr: only read
        int result;          // 0 or non-zero
        const char *c_dir;
        const char *a_dir;
    } steps[] = {
        {"SUB", 0, "C:\\WORK\\SUB", "A:\\"},
        {"..", 0, "C:\\WORK", "A:\\"},
        {"sub\\", 0, "C:\\WORK\\SUB", "A:\\"},
        {"\\", 0, "C:\\", "A:\\"},
        {"..", 1, "C:\\", "A:\\"},  // above the root, as on DOS
        {"WORK/SUB", 0, "C:\\WORK\\SUB", "A:\\"},
        {"A:SUB", 0, "C:\\WORK\\SUB", "A:\\SUB"},  // another drive's directory, not the drive
        {"A:..", 0, "C:\\WORK\\SUB", "A:\\"},
        {"NOPE", 1, "C:\\WORK\\SUB", "A:\\"},
        {"C:\\WORK\\X.TXT", 1, "C:\\WORK\\SUB", "A:\\"},  // a file
        {"B:\\", 1, "C:\\WORK\\SUB", "A:\\"},
        {"", 1, "C:\\WORK\\SUB", "A:\\"},
        {"\\LINKOUT", 1, "C:\\WORK\\SUB", "A:\\"},
        {"\\LINKIN", 0, "C:\\LINKIN", "A:\\"},  // a path naming a link still works
        {"SUB", 0, "C:\\LINKIN\\SUB", "A:\\"},
        {"..\\..", 0, "C:\\", "A:\\"},
    };
    for (const step &s : steps) {
        int result = dos_change_dir(s.change);
        EXPECT_EQ(result != 0, s.result != 0) << s.change;
        EXPECT_EQ(dos_get_current_drive(), 3) << s.change;
        EXPECT_EQ(current_dir(0), s.c_dir) << s.change;
        EXPECT_EQ(current_dir(1), s.a_dir) << s.change;
    }
    // Relative paths follow the current directory of their drive.
    ASSERT_EQ(dos_change_dir("\\WORK\\SUB"), 0);
    host_target t;
    ASSERT_EQ(host_resolve("..\\X.TXT", t), 0);
    EXPECT_TRUE(t.exists);
    ASSERT_EQ(dos_change_dir("A:\\SUB"), 0);
    ASSERT_EQ(host_resolve("A:F.TXT", t), 0);
    EXPECT_TRUE(t.exists);
    // An absolute path through the current directory starts from it, a link kept followed;
    // a name that only begins like it does not.
    dir("c/WORKX");
    file("c/WORKX/X.TXT", "other");
    ASSERT_EQ(dos_change_dir("\\LINKIN"), 0);
    ASSERT_EQ(host_resolve("C:\\LINKIN\\X.TXT", t), 0);
    EXPECT_EQ(t.host, at("c/WORK/X.TXT"));
    EXPECT_EQ(t.dos_dir, "C:\\LINKIN");
    ASSERT_EQ(dos_change_dir("\\WORK"), 0);
    ASSERT_EQ(host_resolve("\\WORKX\\X.TXT", t), 0);
    EXPECT_EQ(t.host, at("c/WORKX/X.TXT"));
    ASSERT_EQ(host_resolve("\\WORK\\SUB\\..\\X.TXT", t), 0);
    EXPECT_EQ(t.host, at("c/WORK/X.TXT"));
}

TEST_F(paths, current_dir_limits)
{
    // Eight 8-character levels: C:\ + 8 * 9 - 1 = 74 bytes fit 80, a ninth does not.
    std::string host = at("c");
    for (int i = 0; i < 9; ++i) {
        host += "/LEVEL00" + std::to_string(i);
        ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
    }
    ASSERT_EQ(dos_change_dir("\\"), 0);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(dos_change_dir(("LEVEL00" + std::to_string(i)).c_str()), 0) << i;
    EXPECT_EQ(current_dir(0).size(), 74u);
    EXPECT_NE(dos_change_dir("LEVEL008"), 0);  // 83 bytes would not fit: refused, not cut
    EXPECT_EQ(current_dir(0).size(), 74u);
    EXPECT_EQ(current_dir(0, 75), current_dir(0));
    EXPECT_EQ(current_dir(0, 74), "<fail>");  // no room for the terminator
}

}  // namespace
