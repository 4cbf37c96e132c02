// The simulated machine keeps the DOS rules the program relies on; the other tests trust it, so
// its paths, masks, disk and interrupt key are checked here.
#include "dos_fixture.h"

namespace {

// Calls the DOS layer directly and compares return codes, output buffers and the state left on the
// simulated disks. SetUp gives the tests a tiny A: with one file, and a C:\WORK whose files differ
// in name and attribute, so that a table row can show one path or mask rule at a time. Relative
// paths start from the current directories set there, A:\SUB and C:\WORK. The expected search
// lists follow the order in which SetUp makes the files, so moving a line there changes them.
class SimMachine : public DosTest {
protected:
    void SetUp() override
    {
        DosTest::SetUp();
        // Clusters, sectors per cluster and bytes per sector, as DiskRunsOutExactly reads them
        // back: 4 * 2 * 256 = 2,048 bytes, few enough to fill in two writes.
        sim::add_drive('A', {4, 2, 256});
        sim::make_dir("A:\\SUB");
        sim::set_current_dir("A:\\SUB");
        sim::make_file("A:\\SUB\\IN.DAT", "in", older);
        sim::make_dir("C:\\WORK");
        sim::make_file("C:\\WORK\\F.TXT", "f", older);
        sim::make_file("C:\\WORK\\FILE.TXT", "file", older);
        sim::make_file("C:\\WORK\\NOEXT", "n", older);
        // An attribute given here replaces the default archive bit: the path table expects exactly
        // ATTR_HIDDEN for H.TXT but ATTR_ARCHIVE for F.TXT.
        sim::make_file("C:\\WORK\\H.TXT", "h", older, ATTR_HIDDEN);
        sim::make_file("C:\\WORK\\S.TXT", "s", older, ATTR_SYSTEM);
        sim::make_file("C:\\WORK\\R.TXT", "r", older, ATTR_READ_ONLY);
        sim::make_dir("C:\\WORK\\D");
        sim::set_current_dir("C:\\WORK");
    }
};

// Runs one search to its end and returns the names in the order found. The first call already
// fills the record, hence the do loop. A failing first call gives an empty list, so a missing
// directory and a pattern without matches look alike to the table.
std::vector<std::string> search(const char *pattern, std::uint16_t mask)
{
    std::vector<std::string> names;
    find_record rec;
    if (dos_find_first(pattern, mask, &rec) == 0)
        do
            names.push_back(rec.name);
        while (dos_find_next(&rec) == 0);
    return names;
}

using names = std::vector<std::string>;

}  // namespace

TEST_F(SimMachine, PathsNameWhatDosWould)
{
    struct path_case {
        const char *path;
        int attrib;  // -1: the query fails
    };
    // A path may not climb above the root, even if it comes back down: C:\..\WORK fails. A:..\..
    // starts in A:\SUB, so its first step reaches the root and its second fails. A closing
    // backslash suits a directory but not a file.
    const path_case cases[] = {
        {"C:\\", ATTR_DIRECTORY},
        {"\\", ATTR_DIRECTORY},
        {"C:\\WORK", ATTR_DIRECTORY},
        {"C:\\WORK\\", ATTR_DIRECTORY},
        {"c:/work/", ATTR_DIRECTORY},
        {".", ATTR_DIRECTORY},
        {"..", ATTR_DIRECTORY},
        {"D", ATTR_DIRECTORY},
        {"F.TXT", ATTR_ARCHIVE},
        {"c:\\work\\..\\WORK\\.\\r.txt", ATTR_READ_ONLY},
        {"H.TXT", ATTR_HIDDEN},
        {"A:IN.DAT", ATTR_ARCHIVE},  // A's own current directory
        {"A:..\\SUB\\IN.DAT", ATTR_ARCHIVE},
        {"F.TXT\\", -1},
        {"C:\\..", -1},
        {"C:\\..\\WORK", -1},
        {"A:..\\..", -1},
        {"Q:\\", -1},
        {"Q:F.TXT", -1},
        {"", -1},
        {"C:", -1},
        {"*.TXT", -1},
        {"C:\\\\WORK", -1},
        {"MISSING.TXT", -1},
        {"MISSING\\F.TXT", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A marker no row expects: a failing query must leave the caller's variable as it was.
        std::uint16_t attrib = 0xBEEF;
        int result = dos_get_attributes(c.path, &attrib);
        if (c.attrib < 0) {
            EXPECT_NE(result, 0);
            EXPECT_EQ(attrib, 0xBEEF);
            EXPECT_FALSE(dos_exists(c.path));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(attrib, c.attrib);
        }
    }
}

TEST_F(SimMachine, CurrentDirectoriesPerDrive)
{
    char buf[DOS_CURDIR_SIZE];
    // Drive 0 is the current drive and 1 is A:, so 17 is Q:, which SetUp never adds.
    ASSERT_EQ(dos_get_current_dir(0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "C:\\WORK");
    ASSERT_EQ(dos_get_current_dir(1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "A:\\SUB");
    EXPECT_NE(dos_get_current_dir(17, buf, sizeof buf), 0);
    EXPECT_NE(dos_get_current_dir(0, buf, 7), 0);  // "C:\WORK" needs 8 bytes

    EXPECT_EQ(dos_change_dir("A:\\"), 0);  // A's directory, not the current drive
    EXPECT_EQ(dos_get_current_drive(), 3);
    EXPECT_EQ(sim::current_dir('A'), "A:\\");
    // A: is at its root by now, so there is no parent to go to.
    EXPECT_NE(dos_change_dir("A:.."), 0);
    EXPECT_EQ(dos_change_dir("D"), 0);
    EXPECT_EQ(sim::current_dir('C'), "C:\\WORK\\D");
    EXPECT_EQ(dos_change_dir(".."), 0);
    EXPECT_EQ(dos_change_dir("\\"), 0);
    EXPECT_EQ(sim::current_dir('C'), "C:\\");
    EXPECT_NE(dos_change_dir(".."), 0);
    EXPECT_NE(dos_change_dir("WORK\\F.TXT"), 0);
    EXPECT_NE(dos_change_dir("Q:\\"), 0);
    // The three refused changes above must leave the directory at the root.
    EXPECT_EQ(sim::current_dir('C'), "C:\\");
}

TEST_F(SimMachine, SearchMasksAndPatterns)
{
    // Eleven characters, so the search has to return the label in 8.3 form, with a dot after the
    // eighth.
    sim::set_label('C', "DISK0000001");
    struct search_case {
        const char *pattern;
        std::uint16_t mask;
        names found;
    };
    // Hidden, system and directory bits in the mask add such entries to the plain files; read-only
    // R.TXT is found even with mask 0. The volume bit alone returns just the label. Whatever
    // follows a star within the name part is ignored, so F*XYZ.TXT finds what F*.TXT does, and a
    // star without an extension finds only NOEXT.
    const search_case cases[] = {
        {"*.*", 0, {"F.TXT", "FILE.TXT", "NOEXT", "R.TXT"}},
        {"*.*", ATTR_HIDDEN, {"F.TXT", "FILE.TXT", "NOEXT", "H.TXT", "R.TXT"}},
        {"*.*", ATTR_SYSTEM, {"F.TXT", "FILE.TXT", "NOEXT", "S.TXT", "R.TXT"}},
        {"*.*", ATTR_DIRECTORY, {".", "..", "F.TXT", "FILE.TXT", "NOEXT", "R.TXT", "D"}},
        {"C:\\*.*", ATTR_DIRECTORY, {"WORK"}},
        {"*", 0, {"NOEXT"}},
        {"FILE?.TXT", 0, {"FILE.TXT"}},  // '?' matches the padding blank
        {"f*.txt", 0, {"F.TXT", "FILE.TXT"}},
        {"F*XYZ.TXT", 0, {"F.TXT", "FILE.TXT"}},
        {"?.TXT", ATTR_HIDDEN | ATTR_SYSTEM, {"F.TXT", "H.TXT", "S.TXT", "R.TXT"}},
        {"C:\\*.*", ATTR_VOLUME, {"DISK0000.001"}},
        {"*.*", ATTR_VOLUME, {}},  // the label lives in the root alone
        {"A:\\*.*", ATTR_VOLUME, {}},
        {"Q:*.*", 0, {}},
        {"MISSING\\*.*", 0, {}},
        {"C:\\WORK\\", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " mask " + std::to_string(c.mask));
        names found = search(c.pattern, c.mask);
        EXPECT_EQ(found, c.found);
    }
    // Searches that ran out and searches that failed at once must both leave nothing open.
    EXPECT_EQ(sim::live_searches(), 0u);
}

TEST_F(SimMachine, SearchesNest)
{
    // Each search keeps its place in its own record, so a whole inner search on another drive must
    // not disturb the outer one.
    find_record outer;
    find_record inner;
    names seen;
    ASSERT_EQ(dos_find_first("*.TXT", 0, &outer), 0);
    do {
        seen.push_back(outer.name);
        ASSERT_EQ(dos_find_first("A:*.*", 0, &inner), 0);
        seen.push_back(inner.name);
        EXPECT_NE(dos_find_next(&inner), 0);
    } while (dos_find_next(&outer) == 0);
    EXPECT_EQ(seen, (names{"F.TXT", "IN.DAT", "FILE.TXT", "IN.DAT", "R.TXT", "IN.DAT"}));
}

TEST_F(SimMachine, DiskRunsOutExactly)
{
    // A: 4 clusters of 512 bytes, IN.DAT holds one.
    EXPECT_EQ(sim::free_bytes('A'), 1536u);
    int h = dos_create("A:\\NEW.DAT");
    ASSERT_GE(h, 0);
    std::string chunk(1000, 'x');
    EXPECT_EQ(dos_write(h, chunk.data(), 1000), 1000);
    // Of 1,536 free bytes the first write took 1,000, which leaves 536. Once nothing fits, the
    // next write fails instead of returning a count of 0.
    EXPECT_EQ(dos_write(h, chunk.data(), 1000), 536);  // what fits
    EXPECT_EQ(dos_write(h, chunk.data(), 1), DOS_IO_FAILED);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(sim::free_bytes('A'), 0u);
    // Starts away from 0 so that the 0 expected below must come from the call.
    std::uint16_t avail = 9;
    std::uint16_t total = 0;
    std::uint16_t spc = 0;
    std::uint16_t bps = 0;
    ASSERT_EQ(dos_get_free_space(1, &avail, &total, &spc, &bps), 0);
    EXPECT_EQ(avail, 0);
    EXPECT_EQ(total, 4);
    EXPECT_EQ(spc, 2);
    EXPECT_EQ(bps, 256);
    EXPECT_NE(dos_get_free_space(17, &avail, &total, &spc, &bps), 0);
    EXPECT_EQ(dos_delete("A:\\NEW.DAT"), 0);
    EXPECT_EQ(sim::free_bytes('A'), 1536u);
}

TEST_F(SimMachine, ReadOnlyFilesRefuseWritingAndDeletion)
{
    EXPECT_LT(dos_open_write_truncate("R.TXT"), 0);
    EXPECT_LT(dos_create("R.TXT"), 0);
    EXPECT_NE(dos_delete("R.TXT"), 0);
    EXPECT_EQ(sim::contents("C:\\WORK\\R.TXT"), "r");
    EXPECT_LT(dos_create("D"), 0);
    EXPECT_LT(dos_create("BAD NAME"), 0);
    EXPECT_LT(dos_create("Q:\\X"), 0);
    EXPECT_LT(dos_open_read("D"), 0);
    // A refused call may neither touch the disk nor leave a handle open.
    EXPECT_TRUE(sim::changes().empty());
    EXPECT_EQ(sim::open_handles(), 0u);
}

TEST_F(SimMachine, FileStatusOrdersByStamp)
{
    sim::make_file("C:\\WORK\\LATER.TXT", "later", sim::stamp(2001, 1, 1, 0, 0, 2));
    sim::make_file("C:\\WORK\\SAME.TXT", "same", older);
    std::uint32_t size = 0;
    std::uint32_t t_old = 0;
    std::uint32_t t_same = 0;
    std::uint32_t t_later = 0;
    ASSERT_EQ(dos_file_status("F.TXT", &size, &t_old), 0);
    ASSERT_EQ(dos_file_status("SAME.TXT", &size, &t_same), 0);
    ASSERT_EQ(dos_file_status("LATER.TXT", &size, &t_later), 0);
    // The size comes from the last query, LATER.TXT, whose text has five letters.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(t_old, t_same);
    EXPECT_GT(t_later, t_old);
    EXPECT_EQ(dos_file_status("H.TXT", &size, &t_old), 0);
    EXPECT_EQ(dos_file_status("D", &size, &t_old), 0);
    EXPECT_NE(dos_file_status("MISSING", &size, &t_old), 0);
}

namespace {
// Global because the routine takes no arguments; it outlives a test, so the test sets it to 0
// first.
int routine_runs;
void count_routine()
{
    ++routine_runs;
}
}  // namespace

TEST_F(SimMachine, InterruptRoutineRunsOnceAtTheChosenCheck)
{
    routine_runs = 0;
    dos_set_interrupt_routine(count_routine);
    // Counts console checks on both streams: writing "a" is the first, writing "b" the second.
    sim::interrupt_at(2, sim::CHECK_CONSOLE);
    dos_console_write(DOS_STDOUT, "a", 1);
    EXPECT_EQ(routine_runs, 0);
    dos_console_write(DOS_STDERR, "b", 1);
    EXPECT_EQ(routine_runs, 1);
    EXPECT_EQ(sim::transcript(), "ab");  // the routine ran first, then the write went on
    sim::interrupt_at(1);
    dos_console_write(DOS_STDOUT, "c", 1);
    EXPECT_EQ(routine_runs, 1);  // ignored from then on
    EXPECT_EQ(sim::out_text(), "ac");
    EXPECT_EQ(sim::err_text(), "b");
}

TEST_F(SimMachine, KeyboardScript)
{
    sim::type_ahead("ab");
    // Both keys arrive together: 'c' ends the wait and 'd' is then already waiting.
    sim::press("cd");
    EXPECT_EQ(dos_key_waiting(), 1);
    EXPECT_EQ(dos_read_key(), 'a');
    EXPECT_EQ(dos_read_key(), 'b');
    EXPECT_EQ(dos_key_waiting(), 0);
    EXPECT_EQ(dos_read_key(), 'c');  // the press comes when the program waits
    EXPECT_EQ(dos_key_waiting(), 1);
    EXPECT_EQ(dos_read_key(), 'd');
    // A script that has run out keeps returning -1 instead of blocking.
    EXPECT_EQ(dos_read_key(), -1);
    EXPECT_EQ(dos_read_key(), -1);
}

TEST_F(SimMachine, MemoryAccounting)
{
    sim::set_largest_block(0xFFFF);
    EXPECT_EQ(dos_largest_block(), 0xFFFE);
    // The limit is inclusive: 11 bytes are refused, 10 are granted.
    sim::set_alloc_limit(10);
    EXPECT_EQ(dos_alloc(11), nullptr);
    void *block = dos_alloc(10);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(sim::live_blocks(), 1u);
    dos_free(block);
    EXPECT_EQ(sim::live_blocks(), 0u);
    int local = 0;
    // An address that dos_alloc never gave out is counted as a bad free.
    dos_free(&local);
    EXPECT_EQ(sim::bad_frees(), 1u);
}
