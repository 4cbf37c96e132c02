// Whole runs for the command lines that decide what is a source, what is the target, and when
// the usage text ends the run.
#include <cstring>

#include "dos_fixture.h"

using sim::sim_run;

namespace {

struct target_fields {
    const char *prefix;  // the first target_prefix_len bytes of target_path
    int prefix_len;
    int drive;
    int sources;
};

struct command_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;  // after the banner
    std::string err;
    int code;
    bool check_fields;
    target_fields fields;
};

class CommandLine : public DosTest {
protected:
    void SetUp() override
    {
        DosTest::SetUp();
        sim::add_drive('A');
        sim::add_drive('D');
        sim::make_file("C:\\A", "a root file named like the switch", older);
        sim::make_dir("C:\\WORK");
        sim::make_dir("C:\\WORK\\BACK");
        sim::make_dir("C:\\DOCS");
        sim::make_file("C:\\DOCS\\NOTE.TXT", "note", older);
        sim::make_file("C:\\WORK\\MAIN.C", "int main;", newer);
        sim::make_file("C:\\WORK\\UTIL.H", "extern int main;", newer);
        sim::make_dir("D:\\SAVE");
        sim::set_current_dir("C:\\WORK");
    }
};

const std::string no_output;

}  // namespace

TEST_F(CommandLine, ArgumentsDecideSourcesTargetAndUsage)
{
    const std::string main_c = line("MAIN.C", "Copied");
    const std::string walked_main_c = line("C:\\WORK\\MAIN.C", "Copied");
    const command_case cases[] = {
        {"drive target", {"*.C", "A:"}, main_c + summary(1), "", 3, true, {"A:", 2, 1, 1}},
        {"no target: its own target",
         {"*.C"},
         line("MAIN.C", "Target still current") + summary(0),
         "",
         1,
         true,
         {"", 0, 3, 1}},
        {"two sources, the last no directory",
         {"*.C", "*.H"},
         line("MAIN.C", "Target still current") + line("UTIL.H", "Target still current") +
             summary(0),
         "",
         1,
         true,
         {"", 0, 3, 2}},
        {"relative directory target", {"*.C", "BACK"}, main_c + summary(1), "", 3, true,
         {"BACK\\", 5, 3, 1}},
        {"directory target with its backslash",
         {"*.C", "D:\\SAVE\\"},
         main_c + summary(1),
         "",
         3,
         true,
         {"D:\\SAVE\\", 8, 4, 1}},
        {"directory target written with a slash",
         {"*.C", "D:/SAVE"},
         main_c + summary(1),
         "",
         3,
         true,
         {"D:/SAVE\\", 8, 4, 1}},
        {"last path names nothing: one more source, copied here",
         {"*.C", "C:\\DOCS\\*.TXT"},
         line("MAIN.C", "Target still current") + line("C:\\DOCS\\NOTE.TXT", "Copied") +
             summary(1),
         "",
         3,
         true,
         {"", 0, 3, 2}},
        {"trailing switches skipped", {"*.C", "A:", "/A", "/G"}, walked_main_c + summary(1), "",
         3, true, {"A:", 2, 1, 1}},
        {"a switch before the last path is a source",
         {"/A", "*.C", "A:"},
         line("/A", "Copied") + main_c + summary(2),
         "",
         3,
         true,
         {"A:", 2, 1, 2}},
        {"switches only", {"/A"}, summary(0), usage, 1, true, {"", 0, 0, 0}},
        {"no arguments", {}, no_output, usage, 1, false, {}},
        {"? last", {"*.C", "A:", "?"}, no_output, usage, 1, false, {}},
        {"? first, valid paths after", {"?", "*.C", "A:"}, no_output, usage, 1, false, {}},
        {"pattern beginning with ?", {"*.C", "?.TXT", "A:"}, no_output, usage, 1, false, {}},
        {"lower-case ? pattern", {"???.doc"}, no_output, usage, 1, false, {}},
        {"/? alone leaves no path", {"/?"}, summary(0), usage, 1, true, {"", 0, 0, 0}},
        {"/? after the last path: no effect", {"*.C", "A:", "/?"}, main_c + summary(1), "", 3,
         true, {"A:", 2, 1, 1}},
        {"/? before the last path: a source",
         {"/?", "*.C", "A:"},
         line("/A", "Copied") + main_c + summary(2),
         "",
         3,
         true,
         {"A:", 2, 1, 2}},
        {"lower-case input", {"*.c", "a:", "/gs"}, walked_main_c + summary(1), "", 3, true,
         {"A:", 2, 1, 1}},
        {"/GX walks from the root", {"*.C", "A:", "/GX"}, walked_main_c + summary(1), "", 3, true,
         {"A:", 2, 1, 1}},
        {"/ARCHIVE counts as /A", {"*.C", "A:", "/ARCHIVE"}, main_c + summary(1), "", 3, true,
         {"A:", 2, 1, 1}},
        {"two-character target that is no letter",
         {"*.C", "1:"},
         open_line("MAIN.C") + summary(0),
         "Drive 1: is not in TVX_DRIVES\nCouldn't open target\n",
         1,
         true,
         {"1:", 2, '1' - 64, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::run_result r = sim::run_args(c.args);
        EXPECT_EQ(body(r.out), c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
        if (c.check_fields) {
            EXPECT_EQ(std::string(target_path, target_prefix_len), c.fields.prefix);
            EXPECT_EQ(target_prefix_len, c.fields.prefix_len);
            EXPECT_EQ(target_drive, c.fields.drive);
            EXPECT_EQ(source_count, c.fields.sources);
        }
        EXPECT_EQ(sim::current_dir('C'), "C:\\WORK");
    }
}

TEST_F(CommandLine, UsageRunsCopyNothing)
{
    for (auto args : {std::vector<std::string>{}, {"?", "*.C", "A:"}, {"/A"}}) {
        SetUp();
        sim::run_args(args);
        EXPECT_TRUE(sim::changes().empty());
    }
}

TEST_F(CommandLine, ArgumentsAreUpperCasedInPlace)
{
    sim::run_result r = sim_run("*.c", "a:", "/a");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(sim::exists("A:\\MAIN.C"));
    // /A was found whatever its case: the source lost its archive bit.
    EXPECT_EQ(sim::attrib("C:\\WORK\\MAIN.C") & ATTR_ARCHIVE, 0);
}

// DOS never passes more than 127 bytes in an argument, nor a current directory longer than its
// 80-byte string; such input is refused before any work.
TEST_F(CommandLine, OverLongArgumentIsRefused)
{
    std::string longest = "C:\\WORK\\" + std::string(DOS_ARG_MAX - 8 - 2, 'X') + ".C";
    ASSERT_EQ(longest.size(), DOS_ARG_MAX);
    sim::run_result fits = sim_run(longest, "A:");
    EXPECT_EQ(fits.code, 1);
    EXPECT_EQ(fits.err, "");
    EXPECT_EQ(body(fits.out), summary(0));

    for (auto args : {std::vector<std::string>{longest + "C", "A:"},
                      {"*.C", "A:", "/V" + std::string(DOS_ARG_MAX, 'L')}}) {
        SetUp();
        sim::run_result r = sim::run_args(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(body(r.out), "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
        EXPECT_NE(r.err.find("127"), std::string::npos) << r.err;
        EXPECT_TRUE(sim::changes().empty());
        EXPECT_FALSE(sim::exists("A:\\MAIN.C"));
    }
}

TEST_F(CommandLine, OverLongCurrentDirectoryIsRefused)
{
    // Nested names up to a current directory of exactly 79 characters, then one of 80.
    std::string dir = "C:";
    while (dir.size() + 9 <= 79) {
        dir += "\\DDDDDDDD";
        sim::make_dir(dir);
    }
    std::string fits = dir + "\\" + std::string(79 - dir.size() - 1, 'E');
    std::string too_long = dir + "\\" + std::string(80 - dir.size() - 1, 'E');
    ASSERT_EQ(fits.size(), 79u);
    ASSERT_EQ(too_long.size(), 80u);
    for (const auto &d : {fits, too_long}) {
        sim::make_dir(d);
        sim::make_file(d + "\\F.C", "f", newer);
    }

    sim::set_current_dir(fits);
    sim::run_result ok = sim_run("*.C", "A:");
    EXPECT_EQ(ok.code, 3) << ok.err;
    EXPECT_EQ(body(ok.out), line("F.C", "Copied") + summary(1));

    sim::set_current_dir(too_long);
    sim::clear_changes();
    sim::run_result r = sim_run("*.C", "A:");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(body(r.out), "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_TRUE(sim::changes().empty());
}
