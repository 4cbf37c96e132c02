// /G and /GS: which directories are visited, in which order, where copies land, and where the
// walk leaves the current directory.
#include "dos_fixture.h"

using sim::sim_run;

namespace {

// C:\ROOT.TXT, C:\WORK (W.TXT, SUB with S.TXT, SUB2 with T.TXT), C:\HIDE hidden (H.TXT, INNER
// with I.TXT), C:\SYS system (X.TXT, DEEP with D.TXT), C:\EMPTY; listed in that order.
class Walk : public DosTest {
protected:
    void SetUp() override
    {
        DosTest::SetUp();
        sim::add_drive('A');
        sim::make_dir("A:\\KEEP");
        sim::set_current_dir("A:\\KEEP");
        sim::make_dir("C:\\WORK");
        sim::make_file("C:\\ROOT.TXT", "root", newer);
        sim::make_file("C:\\WORK\\W.TXT", "w", newer);
        sim::make_dir("C:\\WORK\\SUB");
        sim::make_file("C:\\WORK\\SUB\\S.TXT", "s", newer);
        sim::make_dir("C:\\WORK\\SUB2");
        sim::make_file("C:\\WORK\\SUB2\\T.TXT", "t", newer);
        sim::make_dir("C:\\HIDE", ATTR_HIDDEN);
        sim::make_file("C:\\HIDE\\H.TXT", "h", newer);
        sim::make_dir("C:\\HIDE\\INNER");
        sim::make_file("C:\\HIDE\\INNER\\I.TXT", "i", newer);
        sim::make_dir("C:\\SYS", ATTR_SYSTEM);
        sim::make_file("C:\\SYS\\X.TXT", "x", newer);
        sim::make_dir("C:\\SYS\\DEEP");
        sim::make_file("C:\\SYS\\DEEP\\D.TXT", "d", newer);
        sim::make_dir("C:\\EMPTY");
    }

    static std::string copied(std::initializer_list<const char *> paths)
    {
        std::string out;
        for (const char *p : paths)
            out += line(p, "Copied");
        return out + summary(static_cast<unsigned>(paths.size()));
    }
};

}  // namespace

TEST_F(Walk, FromTheRootPreOrderAndBack)
{
    sim::set_current_dir("C:\\WORK\\SUB");
    sim::run_result r = sim_run("*.TXT", "A:", "/G");
    EXPECT_EQ(body(r.out), copied({"C:\\ROOT.TXT", "C:\\WORK\\W.TXT", "C:\\WORK\\SUB\\S.TXT",
                                   "C:\\WORK\\SUB2\\T.TXT", "C:\\HIDE\\H.TXT",
                                   "C:\\HIDE\\INNER\\I.TXT"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(sim::current_dir('C'), "C:\\WORK\\SUB");
    EXPECT_EQ(sim::current_dir('A'), "A:\\KEEP");
    EXPECT_EQ(sim::list("A:\\KEEP"),
              (std::vector<std::string>{"ROOT.TXT", "W.TXT", "S.TXT", "T.TXT", "H.TXT", "I.TXT"}));
    EXPECT_EQ(sim::live_searches(), 0u);
    for (const auto &change : sim::changes())
        EXPECT_EQ(change.path.rfind("A:\\KEEP\\", 0), 0u) << change.path;
}

TEST_F(Walk, SubdirectoriesInTheOrderTheSystemListsThem)
{
    sim::set_order(sim::order::sorted);  // EMPTY, HIDE, ROOT.TXT, SYS, WORK
    sim::run_result r = sim_run("*.TXT", "A:", "/G");
    EXPECT_EQ(body(r.out), copied({"C:\\ROOT.TXT", "C:\\HIDE\\H.TXT", "C:\\HIDE\\INNER\\I.TXT",
                                   "C:\\WORK\\W.TXT", "C:\\WORK\\SUB\\S.TXT",
                                   "C:\\WORK\\SUB2\\T.TXT"}));
}

TEST_F(Walk, FromTheCurrentDirectoryDown)
{
    sim::set_current_dir("C:\\WORK");
    sim::run_result r = sim_run("*.txt", "a:", "/gs");
    EXPECT_EQ(body(r.out),
              copied({"C:\\WORK\\W.TXT", "C:\\WORK\\SUB\\S.TXT", "C:\\WORK\\SUB2\\T.TXT"}));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(sim::current_dir('C'), "C:\\WORK");

    // From a hidden directory: the walk includes it and its subdirectories.
    SetUp();
    sim::set_current_dir("C:\\HIDE");
    r = sim_run("*.TXT", "A:", "/GS");
    EXPECT_EQ(body(r.out), copied({"C:\\HIDE\\H.TXT", "C:\\HIDE\\INNER\\I.TXT"}));
    EXPECT_EQ(sim::current_dir('C'), "C:\\HIDE");
}

TEST_F(Walk, EmptyTreeAndNoTarget)
{
    sim::set_current_dir("C:\\EMPTY");
    sim::run_result r = sim_run("*.TXT", "A:", "/GS");
    EXPECT_EQ(body(r.out), summary(0));
    EXPECT_EQ(r.code, 1);

    // No target: every file is its own copy.
    SetUp();
    sim::set_current_dir("C:\\WORK");
    r = sim_run("*.TXT", "/GS");
    EXPECT_EQ(body(r.out), line("C:\\WORK\\W.TXT", "Target still current") +
                               line("C:\\WORK\\SUB\\S.TXT", "Target still current") +
                               line("C:\\WORK\\SUB2\\T.TXT", "Target still current") + summary(0));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(sim::changes().empty());
}

TEST_F(Walk, DirectoryThatCannotBeEntered)
{
    sim::lock_dir("C:\\WORK\\SUB");
    sim::set_current_dir("C:\\WORK");
    sim::run_result r = sim_run("*.TXT", "A:", "/GS");
    EXPECT_EQ(body(r.out), copied({"C:\\WORK\\W.TXT", "C:\\WORK\\SUB2\\T.TXT"}));
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("C:\\WORK\\SUB"), std::string::npos) << r.err;
    EXPECT_EQ(r.code, 2);  // its files were not backed up
    EXPECT_EQ(sim::current_dir('C'), "C:\\WORK");
}

// A directory that can be entered but not listed is reported like one that cannot be entered,
// not taken for an empty one: one line, a failure booked, and the walk goes on beside it. So is
// the directory a /GS walk starts in, and then nothing else is visited.
TEST_F(Walk, DirectoryThatCannotBeListed)
{
    sim::unlist_dir("C:\\WORK\\SUB");
    sim::set_current_dir("C:\\WORK");
    sim::run_result r = sim_run("*.TXT", "A:", "/GS");
    EXPECT_EQ(body(r.out), copied({"C:\\WORK\\W.TXT", "C:\\WORK\\SUB2\\T.TXT"}));
    EXPECT_EQ(r.err, "Couldn't enter directory C:\\WORK\\SUB: Permission denied\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(sim::current_dir('C'), "C:\\WORK");
    EXPECT_EQ(sim::live_searches(), 0u);

    SetUp();
    sim::unlist_dir("C:\\WORK");
    sim::set_current_dir("C:\\WORK");
    r = sim_run("*.TXT", "A:", "/GS");
    EXPECT_EQ(body(r.out), summary(0));
    EXPECT_EQ(r.err, "Couldn't enter directory C:\\WORK: Permission denied\n"
                     "*.TXT matched no file\n");
    EXPECT_EQ(r.code, 1);

    // A relative source directory that cannot be listed is named in full under a walk.
    SetUp();
    sim::unlist_dir("C:\\WORK\\SUB");
    sim::set_current_dir("C:\\WORK");
    r = sim_run("SUB\\*.TXT", "A:", "/GS");
    EXPECT_EQ(r.err, "Couldn't list directory C:\\WORK\\SUB: Permission denied\n"
                     "Couldn't enter directory C:\\WORK\\SUB: Permission denied\n");
    EXPECT_EQ(r.code, 1);

    // From the root under /G: the root itself cannot be listed.
    SetUp();
    sim::unlist_dir("C:\\");
    r = sim_run("*.TXT", "A:", "/G");
    EXPECT_EQ(r.err, "Couldn't enter directory C:\\: Permission denied\n"
                     "*.TXT matched no file\n");
    EXPECT_EQ(sim::current_dir('C'), "C:\\");
}

TEST_F(Walk, DirectoryTooDeepForTheCurrentDirectoryString)
{
    // C:\WORK\SUB\ + names up to 79 characters, then one more level that would not fit.
    std::string dir = "C:\\WORK\\SUB";
    while (dir.size() + 9 <= 79) {
        dir += "\\DDDDDDDD";
        sim::make_dir(dir);
    }
    sim::make_file(dir + "\\FITS.TXT", "fits", newer);
    std::string deep = dir + "\\" + std::string(80 - dir.size() - 1, 'E');
    sim::make_dir(deep);
    sim::make_file(deep + "\\LOST.TXT", "lost", newer);
    sim::set_current_dir("C:\\WORK\\SUB");
    sim::run_result r = sim_run("*.TXT", "A:", "/GS");
    EXPECT_EQ(body(r.out), line("C:\\WORK\\SUB\\S.TXT", "Copied") +
                               line(dir + "\\FITS.TXT", "Copied") + summary(2));
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(deep), std::string::npos) << r.err;
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(sim::current_dir('C'), "C:\\WORK\\SUB");
}

TEST_F(Walk, RelativeTargetBelowEachVisitedDirectory)
{
    sim::make_dir("C:\\BACK");
    sim::run_result r = sim_run("*.TXT", "BACK", "/G");
    EXPECT_EQ(body(r.out),
              line("C:\\ROOT.TXT", "Copied") + open_line("C:\\WORK\\W.TXT") + summary(1));
    EXPECT_EQ(r.err, "the target is relative: each directory the walk visits gets its own copies\n"
                     "Couldn't open target BACK\\W.TXT: No such file or directory\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(sim::contents("C:\\BACK\\ROOT.TXT"), "root");
    EXPECT_EQ(sim::current_dir('C'), "C:\\");
}

TEST_F(Walk, TargetOnTheWalkedDrive)
{
    sim::make_dir("C:\\ARC");
    sim::run_result r = sim_run("*.TXT", "C:\\ARC", "/G");
    EXPECT_EQ(body(r.out),
              line("C:\\ROOT.TXT", "Copied") + line("C:\\WORK\\W.TXT", "Copied") +
                  line("C:\\WORK\\SUB\\S.TXT", "Copied") + line("C:\\WORK\\SUB2\\T.TXT", "Copied") +
                  line("C:\\HIDE\\H.TXT", "Copied") + line("C:\\HIDE\\INNER\\I.TXT", "Copied") +
                  line("C:\\ARC\\ROOT.TXT", "Target still current") +
                  line("C:\\ARC\\W.TXT", "Target still current") +
                  line("C:\\ARC\\S.TXT", "Target still current") +
                  line("C:\\ARC\\T.TXT", "Target still current") +
                  line("C:\\ARC\\H.TXT", "Target still current") +
                  line("C:\\ARC\\I.TXT", "Target still current") + summary(6));
    EXPECT_EQ(r.code, 3);
}

// A pattern with a directory part is searched there at every visit (below the visited directory
// when relative), and the source path names the file found there, in full.
TEST_F(Walk, PatternWithADirectoryPart)
{
    struct walk_case {
        const char *name;
        std::vector<std::string> args;
        std::string out;  // after the banner
        int code;
    };
    const walk_case cases[] = {
        {"relative: below each visited directory",
         {"DOCS\\*.DOC", "A:", "/G"},
         line("C:\\DOCS\\R.DOC", "Copied") + line("C:\\WORK\\DOCS\\W.DOC", "Copied") +
             summary(2),
         3},
        {"absolute: the same directory at every visit",
         {"C:\\DOCS\\*.DOC", "A:", "/G"},
         line("C:\\DOCS\\R.DOC", "Copied") + line("C:\\DOCS\\R.DOC", "Target still current") +
             line("C:\\DOCS\\R.DOC", "Target still current") +
             line("C:\\DOCS\\R.DOC", "Target still current") + summary(1),
         3},
        {"absolute without a drive",
         {"\\DOCS\\*.DOC", "A:", "/GS"},
         line("C:\\DOCS\\R.DOC", "Copied") +
             line("C:\\DOCS\\R.DOC", "Target still current") + summary(1),
         3},
        {"drive and relative directory: from the drive's current directory",
         {"C:DOCS\\*.DOC", "A:", "/GS"},
         line("C:\\WORK\\DOCS\\W.DOC", "Copied") + summary(1),
         3},
    };
    for (const walk_case &c : cases) {
        sim::reset();
        sim::add_drive('A');
        sim::add_drive('C');
        sim::set_current_drive('C');
        sim::make_dir("C:\\WORK");
        sim::make_dir("C:\\WORK\\DOCS");
        sim::make_file("C:\\WORK\\DOCS\\W.DOC", "work", newer);
        sim::make_file("C:\\WORK\\R.DOC", "decoy", newest);
        sim::make_dir("C:\\DOCS");
        sim::make_file("C:\\DOCS\\R.DOC", "docs", newer);
        if (c.args[2] == "/GS")
            sim::set_current_dir("C:\\WORK");
        sim::run_result r = sim::run_args(c.args);
        EXPECT_EQ(body(r.out), c.out) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        if (r.out.find("R.DOC") != std::string::npos) {
            EXPECT_EQ(sim::contents("A:\\R.DOC"), "docs") << c.name;
        }
    }
}

TEST_F(Walk, InterruptLeavesTheWalkWhereItIs)
{
    sim::set_current_dir("C:\\WORK");
    // Console checks: the banner, then two per file; the key comes with S.TXT's line.
    sim::interrupt_at(6, sim::CHECK_CONSOLE);
    sim::run_result r = sim_run("*.TXT", "A:", "/G");
    EXPECT_EQ(body(r.out), line("C:\\ROOT.TXT", "Copied") + line("C:\\WORK\\W.TXT", "Copied") +
                               "Aborted at your request\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(sim::current_dir('C'), "C:\\WORK\\SUB");
}
