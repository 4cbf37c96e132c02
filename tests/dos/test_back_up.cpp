// The per-file decision through whole runs: currency, outcomes and their lines, exit codes, /A,
// a disk that fills, and the interrupt key during a copy.
#include <functional>

#include "dos_fixture.h"

using sim::sim_run;

namespace {

// Adds drive A as the destination to the base fixture's drive C. Tests that loop over cases call
// SetUp again themselves for a new machine, and tests that need a small disk start with sim::reset
// and add both drives by hand.
class BackUp : public DosTest {
protected:
    void SetUp() override
    {
        DosTest::SetUp();
        sim::add_drive('A');
    }
};

struct decision_case {
    const char *name;
    std::function<void()> setup;  // the source is C:\F.DAT, its copy A:\F.DAT
    std::string message;
    int code;
    std::string err;
    std::optional<std::string> target;  // what A:\F.DAT holds afterwards; nullopt: absent
};

}  // namespace

TEST_F(BackUp, DecisionRules)
{
    const decision_case cases[] = {
        {"target missing", [] { sim::make_file("C:\\F.DAT", "source", newer); }, "Copied", 3, "",
         "source"},
        {"equal stamps, other sizes",
         [] {
             // The sizes differ, 13 bytes against 3, yet the target must stay "old": with equal
             // stamps the length of the files has no say.
             sim::make_file("C:\\F.DAT", "longer source", newer);
             sim::make_file("A:\\F.DAT", "old", newer);
         },
         "Target still current", 1, "", "old"},
        {"target newer",
         [] {
             sim::make_file("C:\\F.DAT", "source", older);
             sim::make_file("A:\\F.DAT", "old", newer);
         },
         "Target still current", 1, "", "old"},
        {"target older: overwritten",
         [] {
             sim::make_file("C:\\F.DAT", "src", newer);
             // The old copy is longer than the new source, so the exact match with "src" later on
             // also shows that no tail of the old text is left behind.
             sim::make_file("A:\\F.DAT", "a much longer old copy", older);
         },
         "Copied", 3, "", "src"},
        {"read-only older target",
         [] {
             sim::make_file("C:\\F.DAT", "source", newer);
             // By its stamp this target is due for replacement; the read-only attribute alone has
             // to stop the copy.
             sim::make_file("A:\\F.DAT", "old", older, ATTR_READ_ONLY);
         },
         "Target is read only", 1, "", "old"},
        {"source gone before the copy",
         [] {
             sim::make_file("C:\\F.DAT", "source", newer);
             // The hook removes the source at the moment it is to be opened, after the program has
             // already found it. The exists test keeps a further open_read call from removing it
             // twice.
             sim::on_path_call([](const std::string &service, const std::string &) {
                 if (service == "open_read" && sim::exists("C:\\F.DAT"))
                     sim::remove("C:\\F.DAT");
             });
         },
         "Couldn't open source", 1, "Couldn't open source F.DAT: No such file or directory\n",
         std::nullopt},
        {"source gone before its status is read",
         [] {
             sim::make_file("C:\\F.DAT", "source", newer);
             // Here an old copy is present, and the source vanishes at an exists call, earlier
             // than in the case before. The report line has the same message, but nothing goes to
             // the error stream and the old copy must survive.
             sim::make_file("A:\\F.DAT", "old", older);
             sim::on_path_call([](const std::string &service, const std::string &) {
                 if (service == "exists" && sim::exists("C:\\F.DAT"))
                     sim::remove("C:\\F.DAT");
             });
         },
         "Couldn't open source", 1, "", "old"},
        {"read fails: no incomplete copy left",
         [] {
             sim::make_file("C:\\F.DAT", std::string(3000, 'r'), newer);
             // Blocks of 512 bytes force the 3000-byte source to be read in pieces, so the read
             // error comes partway through, when a target may already hold data. It has to be
             // deleted, hence nullopt.
             sim::set_largest_block(512);
             sim::fail_reads("C:\\F.DAT", 1024);
         },
         "Couldn't read source", 1, "Couldn't read source F.DAT: Input/output error\n",
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp once for the whole test. Calling it again gives
        // every row its own machine; otherwise a target left by one row would decide the outcome
        // of the next.
        SetUp();
        c.setup();
        sim::run_result r = sim_run("F.DAT", "A:\\");
        // With a single source file the count follows from the code: 3 means one file copied, and
        // the other rows expect 1 and a count of 0.
        EXPECT_EQ(body(r.out), line("F.DAT", c.message) + summary(c.code == 3 ? 1 : 0));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.handles_at_exit, 0u);
        EXPECT_EQ(r.blocks_at_exit, 0u);
        // This is an ASSERT because the next check reads the target's contents, which makes sense
        // just when the file is there. A mismatch ends the test and skips the remaining rows.
        ASSERT_EQ(sim::exists("A:\\F.DAT"), c.target.has_value());
        if (c.target) {
            EXPECT_EQ(sim::contents("A:\\F.DAT"), *c.target);
        }
        // The copy must carry its source's stamp and not the time of writing. Both rows that
        // expect "Copied" give the source the stamp newer; a row with another source stamp would
        // fail here.
        if (c.message == "Copied") {
            EXPECT_TRUE(same_stamp(sim::stamp_of("A:\\F.DAT"), newer));
        }
    }
}

TEST_F(BackUp, FatalOutcomesEndTheRunAfterTheLineIsOpened)
{
    sim::make_file("C:\\E.DAT", "e", newer);
    sim::make_file("C:\\F.DAT", "f", newer);
    sim::make_file("C:\\G.DAT", "g", newer);
    // Memory runs out at the second file.
    sim::on_path_call([](const std::string &service, const std::string &path) {
        // The shortage is set while E.DAT's target is being created. E.DAT still completes, so the
        // first file to suffer is F.DAT, whose line is already open.
        if (service == "create" && path == "A:\\E.DAT")
            sim::set_largest_block(0);
    });
    sim::run_result r = sim_run("*.DAT", "A:\\");
    // F.DAT's line gets no message on standard output. The newline that starts the summary is what
    // ends it.
    EXPECT_EQ(body(r.out), line("E.DAT", "Copied") + open_line("F.DAT") + summary(1));
    EXPECT_EQ(r.err, "Insufficient memory\n");
    EXPECT_EQ(r.code, 2);
    // The transcript holds both streams in the order they were written. Cutting the summary off
    // the output and putting the error text before it shows that the error comes between the open
    // line and the count.
    EXPECT_EQ(r.transcript, r.out.substr(0, r.out.size() - summary(1).size()) +
                                "Insufficient memory\n" + summary(1));
    EXPECT_FALSE(sim::exists("A:\\F.DAT"));
    EXPECT_FALSE(sim::exists("A:\\G.DAT"));
}

TEST_F(BackUp, FreshCopyIsCurrentOnTheNextRun)
{
    // The seconds are even because a DOS stamp stores them in steps of two, so the stamps can be
    // kept exactly.
    sim::make_file("C:\\F.DAT", "f", sim::stamp(2010, 7, 8, 9, 10, 12));
    sim::make_file("C:\\G.DAT", "g", sim::stamp(2011, 1, 2, 3, 4, 58));
    EXPECT_EQ(sim_run("*.DAT", "A:").code, 3);
    // Forgets what the first run wrote, so that the check at the end covers the second run alone.
    sim::clear_changes();
    sim::run_result again = sim_run("*.DAT", "A:");
    EXPECT_EQ(body(again.out), line("F.DAT", "Target still current") +
                                   line("G.DAT", "Target still current") + summary(0));
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(sim::changes().empty());
}

// Exit codes come from two rules and never depend on the order of successes and failures.
TEST_F(BackUp, ExitCodeWhateverTheOrder)
{
    struct exit_case {
        const char *files;  // per file: C copied, R read-only target, F read fails, S current
        int code;
    };
    // The rows show 3 when something was copied and nothing failed, 2 when copies and failures are
    // mixed, and 1 when nothing was copied. A current file counts as neither: SCS gives 3, while
    // RSF gives 1.
    const exit_case cases[] = {
        {"CRC", 2}, {"RCC", 2}, {"CCR", 2}, {"FC", 2}, {"CF", 2}, {"CCC", 3},
        {"SCS", 3}, {"SSS", 1}, {"RRR", 1}, {"RSF", 1}, {"C", 3},   {"S", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files);
        SetUp();
        std::string expected;
        unsigned copied = 0;
        std::string kinds = c.files;
        // The position gives the name, so "CRC" makes A.DAT, B.DAT and C.DAT. B.DAT meets an older
        // read-only target, the other two are copied, and the expected result is three lines, a
        // count of 2 and code 2.
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            std::string name = std::string(1, static_cast<char>('A' + i)) + ".DAT";
            sim::make_file("C:\\" + name, "data", newer);
            const char *message = "Copied";
            switch (kinds[i]) {
            case 'R':
                sim::make_file("A:\\" + name, "old", older, ATTR_READ_ONLY);
                message = "Target is read only";
                break;
            case 'F':
                sim::fail_reads("C:\\" + name);
                message = "Couldn't read source";
                break;
            case 'S':
                sim::make_file("A:\\" + name, "same", newer);
                message = "Target still current";
                break;
            default:
                ++copied;
            }
            expected += line(name, message);
        }
        sim::run_result r = sim_run("*.DAT", "A:");
        EXPECT_EQ(body(r.out), expected + summary(copied));
        EXPECT_EQ(r.code, c.code);
    }
}

TEST_F(BackUp, ArchiveClearedOnlyOnCopied)
{
    // The source is read-only and hidden as well, to show that neither attribute keeps it from
    // being copied and that /A takes away the archive bit alone.
    const std::uint16_t ra = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_ARCHIVE;
    sim::make_file("C:\\COPIED.DAT", "c", newer, ra);
    sim::make_file("C:\\CURRENT.DAT", "s", newer);
    sim::make_file("A:\\CURRENT.DAT", "s", newer);
    sim::make_file("C:\\RDONLY.DAT", "r", newer);
    sim::make_file("A:\\RDONLY.DAT", "old", older, ATTR_READ_ONLY);
    sim::make_file("C:\\BADREAD.DAT", "f", newer);
    sim::fail_reads("C:\\BADREAD.DAT");
    sim::run_result r = sim_run("*.DAT", "A:", "/A");
    // The lines follow the order in which the sources were created, not their names: BADREAD.DAT
    // comes last.
    EXPECT_EQ(body(r.out), line("COPIED.DAT", "Copied") + line("CURRENT.DAT", "Target still current") +
                               line("RDONLY.DAT", "Target is read only") +
                               line("BADREAD.DAT", "Couldn't read source") + summary(1));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(sim::attrib("C:\\COPIED.DAT"), ATTR_READ_ONLY | ATTR_HIDDEN);
    // These sources were made without an attribute argument, which gives them the archive bit. It
    // must still be set, since a file that was not copied still needs its backup.
    EXPECT_EQ(sim::attrib("C:\\CURRENT.DAT"), ATTR_ARCHIVE);
    EXPECT_EQ(sim::attrib("C:\\RDONLY.DAT"), ATTR_ARCHIVE);
    EXPECT_EQ(sim::attrib("C:\\BADREAD.DAT"), ATTR_ARCHIVE);

    // Without /A nothing changes.
    SetUp();
    sim::make_file("C:\\COPIED.DAT", "c", newer, ra);
    EXPECT_EQ(sim_run("*.DAT", "A:").code, 3);
    EXPECT_EQ(sim::attrib("C:\\COPIED.DAT"), ra);
}

// A clear that fails is named with its reason once the file's line has ended; the copy counts
// and the exit code is what the copies make it.
TEST_F(BackUp, ArchiveThatCannotBeClearedIsNamed)
{
    sim::make_file("C:\\FIXED.DAT", "f", newer);
    sim::fix_attributes("C:\\FIXED.DAT");
    sim::make_file("C:\\FREE.DAT", "g", newer);
    sim::run_result r = sim_run("*.DAT", "A:", "/A");
    const std::string fixed = line("FIXED.DAT", "Copied");
    EXPECT_EQ(body(r.out), fixed + line("FREE.DAT", "Copied") + summary(2));
    const std::string why =
        "Couldn't clear the archive attribute of FIXED.DAT: Permission denied\n";
    EXPECT_EQ(r.err, why);
    // Searching for the two texts joined together proves that the reason follows the finished line
    // directly, which the separate streams could not show.
    EXPECT_NE(r.transcript.find(fixed + why), std::string::npos) << r.transcript;
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(sim::attrib("C:\\FIXED.DAT"), ATTR_ARCHIVE);
    EXPECT_EQ(sim::attrib("C:\\FREE.DAT"), 0);
}

TEST_F(BackUp, DiskThatFills)
{
    // 13 clusters of 512 bytes on A:, two old copies already there (F4 one cluster, F5 two).
    sim::reset();
    sim::add_drive('C');
    sim::add_drive('A', {13, 1, 512});
    sim::make_file("A:\\F4.DAT", std::string(512, 'o'), older);
    sim::make_file("A:\\F5.DAT", std::string(1024, 'o'), older);
    const std::pair<const char *, std::size_t> sources[] = {
        {"F1.DAT", 3000}, {"F2.DAT", 3000}, {"F3.DAT", 2500}, {"F4.DAT", 3000},
        {"F5.DAT", 2500}, {"F6.DAT", 100},  {"F7.DAT", 10},   {"F8.DAT", 10},
    };
    // Each file is filled with the digit from its own name, so a target's contents tell which
    // source wrote it.
    for (auto [name, size] : sources)
        sim::make_file(std::string("C:\\") + name, std::string(size, name[1]), newer);

    sim::run_result r = sim_run("F*.DAT", "A:");
    // The first two files are tried without a look at the free space. After F2.DAT's write fails,
    // sizes are compared first, so F3.DAT and F4.DAT are refused before their targets are touched.
    EXPECT_EQ(body(r.out),
              line("F1.DAT", "Copied") +                  // 6 clusters; 4 left
                  line("F2.DAT", "Couldn't write target") +  // 2048 put, then deleted
                  line("F3.DAT", "Not enough room") +        // 2500 > 2048
                  line("F4.DAT", "Not enough room") +        // 3000 > 2048 + 512
                  line("F5.DAT", "Copied") +                 // 2500 <= 2048 + 1024; 1 left
                  line("F6.DAT", "Copied") +                 // fits the last cluster
                  line("F7.DAT", "Target full") + summary(3));
    EXPECT_EQ(r.err, "Couldn't write target A:F2.DAT: No space left on device\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(sim::contents("A:\\F1.DAT"), std::string(3000, '1'));
    EXPECT_FALSE(sim::exists("A:\\F2.DAT"));
    EXPECT_FALSE(sim::exists("A:\\F3.DAT"));
    // Refused for lack of room, F4.DAT keeps its old copy whole.
    EXPECT_EQ(sim::contents("A:\\F4.DAT"), std::string(512, 'o'));
    EXPECT_EQ(sim::contents("A:\\F5.DAT"), std::string(2500, '5'));
    EXPECT_EQ(sim::contents("A:\\F6.DAT"), std::string(100, '6'));
    EXPECT_FALSE(sim::exists("A:\\F7.DAT"));
    // F8.DAT has no report line either: "Target full" ends the run at F7.DAT.
    EXPECT_FALSE(sim::exists("A:\\F8.DAT"));
    EXPECT_EQ(sim::free_bytes('A'), 0u);
    EXPECT_EQ(r.handles_at_exit, 0u);
    EXPECT_EQ(r.blocks_at_exit, 0u);
}

// With the disk full, a copy that would replace an old one still has that one's room; only when
// that too comes to nothing is the target full.
TEST_F(BackUp, FullDiskCountsTheCopyItReplaces)
{
    sim::reset();
    sim::add_drive('C');
    // Three clusters make 1536 bytes. FILL.DAT takes two and OLD.DAT one, while EMPTY.DAT takes
    // none, so the disk is full from the start.
    sim::add_drive('A', {3, 1, 512});
    sim::make_file("A:\\FILL.DAT", std::string(1024, 'f'), older);
    sim::make_file("A:\\OLD.DAT", std::string(512, 'o'), older);
    sim::make_file("A:\\EMPTY.DAT", "", older);
    sim::make_file("C:\\BIG.DAT", std::string(2000, 'b'), newer);  // fails and sets the check
    sim::make_file("C:\\OLD.DAT", std::string(500, 'n'), newer);
    // OLD.DAT's 500 bytes fit the 512 its old copy gives back. EMPTY.DAT's old copy gives back
    // nothing, so even one byte finds the target full.
    sim::make_file("C:\\EMPTY.DAT", "x", newer);
    sim::run_result r = sim_run("*.DAT", "A:");
    EXPECT_EQ(body(r.out), line("BIG.DAT", "Couldn't write target") + line("OLD.DAT", "Copied") +
                               line("EMPTY.DAT", "Target full") + summary(1));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(sim::contents("A:\\OLD.DAT"), std::string(500, 'n'));
    EXPECT_EQ(sim::contents("A:\\EMPTY.DAT"), "");
}

TEST_F(BackUp, FailedWriteOverAnOlderCopyLeavesNoCopy)
{
    sim::reset();
    sim::add_drive('C');
    sim::add_drive('A', {2, 1, 512});
    // The 600 bytes occupy both clusters. The new 1500 bytes exceed all 1024 on the disk, but no
    // write has failed yet, so the copy is attempted and the old contents are lost.
    sim::make_file("A:\\F.DAT", std::string(600, 'o'), older);
    sim::make_file("C:\\F.DAT", std::string(1500, 'n'), newer);
    sim::run_result r = sim_run("F.DAT", "A:");
    EXPECT_EQ(body(r.out), line("F.DAT", "Couldn't write target") + summary(0));
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(sim::exists("A:\\F.DAT"));
    // Both clusters are free again, so neither the old copy nor the partial new one still holds
    // space.
    EXPECT_EQ(sim::free_bytes('A'), 1024u);
}

// A copy whose stamp cannot be set (a server gone for that instant) would carry its time of
// writing, newer than its source, and pass for current on every later run: it is a failed
// copy, reported, and the next run copies the file again.
TEST_F(BackUp, CopyWhoseStampIsRefusedIsNoCopy)
{
    sim::reset();
    sim::add_drive('C');
    sim::add_drive('A');
    sim::make_file("C:\\F.DAT", "data", newer);
    // The four bytes of data can be written; it is the stamping afterwards that fails, and it is
    // reported with the message for a failed write.
    sim::fail_stamps();
    sim::run_result r = sim_run("F.DAT", "A:");
    EXPECT_EQ(body(r.out), line("F.DAT", "Couldn't write target") + summary(0));
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(sim::exists("A:\\F.DAT"));
}

TEST_F(BackUp, InterruptDuringACopyDeletesTheIncompleteTarget)
{
    for (unsigned kind : {sim::CHECK_FILE_WRITE, sim::CHECK_FILE_READ}) {
        SCOPED_TRACE(kind);
        SetUp();
        sim::make_file("C:\\DONE.DAT", "small", newer);
        sim::make_file("C:\\BIG.DAT", std::string(3000, 'b'), newer);
        sim::make_file("A:\\BIG.DAT", "older copy", older);
        // With 512-byte blocks BIG.DAT needs six pieces. The third write and the fourth read are
        // both its second, so the key finds a target that is already begun.
        sim::set_largest_block(512);
        // DONE.DAT takes two reads and one write; the key comes in the middle of BIG.DAT.
        sim::interrupt_at(kind == sim::CHECK_FILE_WRITE ? 3 : 4, kind);
        sim::run_result r = sim_run("*.DAT", "A:");
        EXPECT_EQ(body(r.out),
                  line("DONE.DAT", "Copied") + open_line("BIG.DAT") + "Aborted at your request\n");
        EXPECT_EQ(r.err, "");
        // An interrupted run exits with 0 and prints no summary, although DONE.DAT was copied.
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(sim::contents("A:\\DONE.DAT"), "small");
        // The older copy is gone too, since the new one had begun to overwrite it.
        EXPECT_FALSE(sim::exists("A:\\BIG.DAT"));
    }
}

TEST_F(BackUp, InterruptBetweenFilesLeavesCopiesAlone)
{
    sim::make_file("C:\\F.DAT", "f", newer);
    sim::make_file("C:\\G.DAT", "g", newer);
    // Banner, F's line, its message: the key comes with G's line.
    sim::interrupt_at(4, sim::CHECK_CONSOLE);
    sim::run_result r = sim_run("*.DAT", "A:");
    // The key stops G.DAT's line before any of it is printed, so the abort message follows F.DAT's
    // finished line.
    EXPECT_EQ(body(r.out), line("F.DAT", "Copied") + "Aborted at your request\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(sim::contents("A:\\F.DAT"), "f");
    EXPECT_FALSE(sim::exists("A:\\G.DAT"));
}
