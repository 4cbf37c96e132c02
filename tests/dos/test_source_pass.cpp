// The source pass: how each source argument becomes files, their source paths and targets.
#include "dos_fixture.h"

using sim::sim_run;

namespace {

// One run for PatternsBecomeFiles. Both streams are compared whole, so a row that gives no err
// also asserts that the run wrote nothing there.
struct pass_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;  // after the banner, summary included
    // In these rows 3 means at least one file was copied and 1 that none was. A pattern that
    // matches nothing does not alter a 3 earned by another source.
    int code;
    // Compared as a vector, so the order counts as well as the names. It stays empty when the copy
    // lands elsewhere, as with an absolute pattern and no target.
    std::vector<std::string> in_arc;  // what A:\ARC holds afterwards
    std::string err = "";             // the error stream
};

class SourcePass : public DosTest {
protected:
    // Besides the framework's call before each test, the tests call this again between runs. The
    // rows rely on a fresh start: one that expects an empty A:\ARC follows rows that filled it.
    void SetUp() override
    {
        DosTest::SetUp();
        sim::add_drive('A');
        sim::make_dir("A:\\ARC");
        // Lets a target of plain A: resolve to A:\ARC.
        sim::set_current_dir("A:\\ARC");
        sim::make_dir("C:\\WORK");
        sim::make_file("C:\\WORK\\REPORT.DOC", "work report", newer);
        sim::make_file("C:\\WORK\\NOTES.DOC", "notes", newer);
        sim::make_file("C:\\WORK\\HIDDEN.DOC", "hidden", newer, ATTR_HIDDEN | ATTR_ARCHIVE);
        // This system file and the directory SUB.DOC below both match *.DOC. They are here to be
        // passed over, so either one showing up in the output fails the bare pattern row.
        sim::make_file("C:\\WORK\\SYS.DOC", "system", newer, ATTR_SYSTEM);
        sim::make_dir("C:\\WORK\\SUB.DOC");
        sim::make_dir("C:\\DOCS");
        // Shares its name with the file in C:\WORK but has a later stamp, so the order of the
        // sources decides the outcome. With WORK first, REPORT.DOC is copied twice and the summary
        // says 4 for three names in the target; with DOCS first, the second is not newer and is
        // kept out.
        sim::make_file("C:\\DOCS\\REPORT.DOC", "docs report", newest);
        sim::make_file("C:\\DOCS\\LETTER.TXT", "letter", newer);
        // Bare patterns, ..\DOCS and C:N*.DOC all start from here, and a run without a target
        // copies into it.
        sim::set_current_dir("C:\\WORK");
    }
};

using names = std::vector<std::string>;

}  // namespace

TEST_F(SourcePass, PatternsBecomeFiles)
{
    const std::string none;
    const pass_case cases[] = {
        {"bare pattern: names as found, hidden in, system and directories out",
         {"*.DOC", "A:\\ARC"},
         line("REPORT.DOC", "Copied") + line("NOTES.DOC", "Copied") +
             line("HIDDEN.DOC", "Copied") + summary(3),
         3,
         {"REPORT.DOC", "NOTES.DOC", "HIDDEN.DOC"}},
        {"absolute pattern",
         {"C:\\DOCS\\*.DOC", "A:\\ARC"},
         line("C:\\DOCS\\REPORT.DOC", "Copied") + summary(1),
         3,
         {"REPORT.DOC"}},
        {"directory as source",
         {"C:\\DOCS", "A:\\ARC"},
         line("C:\\DOCS\\REPORT.DOC", "Copied") + line("C:\\DOCS\\LETTER.TXT", "Copied") +
             summary(2),
         3,
         {"REPORT.DOC", "LETTER.TXT"}},
        {"directory as source with its backslash",
         {"C:\\DOCS\\", "A:\\ARC"},
         line("C:\\DOCS\\REPORT.DOC", "Copied") + line("C:\\DOCS\\LETTER.TXT", "Copied") +
             summary(2),
         3,
         {"REPORT.DOC", "LETTER.TXT"}},
        {"relative directory as source",
         {"..\\DOCS", "A:\\ARC"},
         line("..\\DOCS\\REPORT.DOC", "Copied") + line("..\\DOCS\\LETTER.TXT", "Copied") +
             summary(2),
         3,
         {"REPORT.DOC", "LETTER.TXT"}},
        {"slashes kept as typed",
         {"C:/DOCS/*.TXT", "A:\\ARC"},
         line("C:/DOCS/LETTER.TXT", "Copied") + summary(1),
         3,
         {"LETTER.TXT"}},
        {"drive with no directory",
         {"C:N*.DOC", "A:\\ARC"},
         line("C:NOTES.DOC", "Copied") + summary(1),
         3,
         {"NOTES.DOC"}},
        {"drive target: its current directory",
         {"C:\\DOCS\\*.TXT", "A:"},
         line("C:\\DOCS\\LETTER.TXT", "Copied") + summary(1),
         3,
         {"LETTER.TXT"}},
        {"no target: each file is its own",
         {"*.DOC"},
         line("REPORT.DOC", "Target still current") + line("NOTES.DOC", "Target still current") +
             line("HIDDEN.DOC", "Target still current") + summary(0),
         1,
         {}},
        {"no target, absolute pattern: copied here",
         {"C:\\DOCS\\*.TXT"},
         line("C:\\DOCS\\LETTER.TXT", "Copied") + summary(1),
         3,
         {}},
        {"two sources, one target name: the newer second is copied too",
         {"*.DOC", "C:\\DOCS\\R*.DOC", "A:\\ARC"},
         line("REPORT.DOC", "Copied") + line("NOTES.DOC", "Copied") +
             line("HIDDEN.DOC", "Copied") + line("C:\\DOCS\\REPORT.DOC", "Copied") + summary(4),
         3,
         {"REPORT.DOC", "NOTES.DOC", "HIDDEN.DOC"},
         "Copy of REPORT.DOC in A:\\ARC\\REPORT.DOC replaced by C:\\DOCS\\REPORT.DOC\n"},
        {"two sources, one target name: the older second is current",
         {"C:\\DOCS\\R*.DOC", "R*.DOC", "A:\\ARC"},
         line("C:\\DOCS\\REPORT.DOC", "Copied") + line("REPORT.DOC", "Target still current") +
             summary(1),
         3,
         {"REPORT.DOC"},
         "Copy of C:\\DOCS\\REPORT.DOC in A:\\ARC\\REPORT.DOC kept; REPORT.DOC is not newer and "
         "is not backed up\n"},
        {"a source that matches nothing: said after its search, in its turn",
         {"*.XYZ", "NOTES.DOC", "NOPE\\*.*", "A:\\ARC"},
         line("NOTES.DOC", "Copied") + summary(1),
         3,
         {"NOTES.DOC"},
         "*.XYZ matched no file\nNOPE\\*.* matched no file\n"},
        {"nothing matches at all", {"*.XYZ", "A:\\ARC"}, summary(0), 1, {},
         "*.XYZ matched no file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::run_result r = sim::run_args(c.args);
        EXPECT_EQ(body(r.out), c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(sim::list("A:\\ARC"), c.in_arc);
    }
}

// A source directory that cannot be listed does not pass for an empty one: one line on the error
// stream names it, and the run counts a failure; the other sources go on.
TEST_F(SourcePass, DirectoryThatCannotBeListed)
{
    // The message repeats the directory as typed, less the pattern or closing slash: C:/CLOSED/ is
    // reported as C:/CLOSED, and \CLOSED gets no drive.
    struct row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"C:\\CLOSED\\*.*", "A:\\ARC"}, "Couldn't list directory C:\\CLOSED: Permission denied\n"},
        // as a directory
        {{"\\CLOSED", "A:\\ARC"}, "Couldn't list directory \\CLOSED: Permission denied\n"},
        // not entered
        {{"C:\\SHUT\\*.TXT", "A:\\ARC"}, "Couldn't list directory C:\\SHUT: Permission denied\n"},
        {{"C:/CLOSED/", "A:\\ARC"}, "Couldn't list directory C:/CLOSED: Permission denied\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.args[0]);
        SetUp();
        sim::make_dir("C:\\CLOSED");
        sim::make_file("C:\\CLOSED\\IN.TXT", "in", newer);
        // Two ways to be closed: CLOSED can be entered but not listed, SHUT cannot be entered at
        // all. Both must give the same message.
        sim::unlist_dir("C:\\CLOSED");
        sim::make_dir("C:\\SHUT");
        sim::make_file("C:\\SHUT\\IN.TXT", "in", newer);
        sim::lock_dir("C:\\SHUT");
        std::vector<std::string> args = w.args;
        // Goes between the closed source and the target, which has to stay last. LETTER.TXT can
        // then be copied only if the run carries on after the failure.
        args.insert(args.begin() + 1, "C:\\DOCS\\*.TXT");
        sim::run_result r = sim::run_args(args);
        EXPECT_EQ(body(r.out), line("C:\\DOCS\\LETTER.TXT", "Copied") + summary(1));
        // An exact match also shows that the closed directory is not reported a second time as a
        // pattern that matched no file.
        EXPECT_EQ(r.err, w.err);
        // 2 is a failure beside a successful copy; the run below, where nothing is copied, gives
        // 1.
        EXPECT_EQ(r.code, 2);
    }

    // A bare pattern in a current directory that cannot be listed names that directory.
    SetUp();
    sim::unlist_dir("C:\\WORK");
    sim::run_result r = sim_run("*.DOC", "A:\\ARC");
    EXPECT_EQ(r.err, "Couldn't list directory C:\\WORK: Permission denied\n");
    EXPECT_EQ(r.code, 1);
}

TEST_F(SourcePass, CopiesCarryTheirOwnSource)
{
    EXPECT_EQ(sim_run("*.DOC", "C:\\DOCS\\R*.DOC", "A:\\ARC").code, 3);
    // Both sources write this name, and the second is newer. Its text and stamp must both come
    // from C:\DOCS; "work report" here would mean the second copy was not made from its own
    // source.
    EXPECT_EQ(sim::contents("A:\\ARC\\REPORT.DOC"), "docs report");
    EXPECT_EQ(sim::contents("A:\\ARC\\HIDDEN.DOC"), "hidden");
    EXPECT_TRUE(same_stamp(sim::stamp_of("A:\\ARC\\REPORT.DOC"), newest));

    // With no target, the copy lands in the current directory of the current drive.
    SetUp();
    EXPECT_EQ(sim_run("C:\\DOCS\\*.TXT").code, 3);
    EXPECT_EQ(sim::contents("C:\\WORK\\LETTER.TXT"), "letter");
}

TEST_F(SourcePass, NothingWrittenOutsideTheTarget)
{
    sim::run_result r = sim_run("*.DOC", "C:\\DOCS", "A:\\ARC");
    // Needed before the loop, which would pass without checking anything if no change had been
    // made.
    EXPECT_EQ(r.code, 3);
    for (const auto &change : sim::changes())
        EXPECT_EQ(change.path.rfind("A:\\ARC\\", 0), 0u) << change.path;
}

// The road of one run: TVX *.DOC A:\ARC /A with an older copy in A:\ARC.
TEST_F(SourcePass, RoadOfOneRun)
{
    // Drops the fixture's disks, whose current directory is C:\WORK. Here the file lies in the
    // root of C:, so the drives are added again and the bare pattern searches there.
    sim::reset();
    sim::add_drive('A');
    sim::add_drive('C');
    sim::set_current_drive('C');
    sim::make_dir("A:\\ARC");
    sim::make_file("A:\\ARC\\REPORT.DOC", "old", older);
    sim::make_file("C:\\REPORT.DOC", "new report", newer);
    // Typed in lower case on purpose: the output and target_path below are expected in capitals,
    // and the switch must work all the same.
    sim::run_result r = sim_run("*.doc", "a:\\arc", "/a");
    EXPECT_EQ(r.out.substr(0, banner_first_line.size()), banner_first_line);
    EXPECT_EQ(body(r.out), line("REPORT.DOC", "Copied") + summary(1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(std::string(target_path), "A:\\ARC\\REPORT.DOC");
    EXPECT_EQ(target_prefix_len, 7);
    // Drives count from 1 for A:.
    EXPECT_EQ(target_drive, 1);
    // Neither the target nor the switch is counted as a source.
    EXPECT_EQ(source_count, 1);
    EXPECT_EQ(sim::contents("A:\\ARC\\REPORT.DOC"), "new report");
    EXPECT_TRUE(same_stamp(sim::stamp_of("A:\\ARC\\REPORT.DOC"), newer));
    // Under /A the source loses its archive attribute once it has been copied.
    EXPECT_EQ(sim::attrib("C:\\REPORT.DOC") & ATTR_ARCHIVE, 0);
    EXPECT_EQ(sim::disk_resets(), 1u);
}
