// Whole runs for the command lines that decide what is a source, what is the target, and when
// the usage text ends the run.
#include <cstring>

#include "dos_fixture.h"

using sim::sim_run;

namespace {

// What a finished run leaves in the globals target_path, target_prefix_len, target_drive and
// source_count. They are read after the run has returned, so they show how the arguments were
// sorted even when nothing was copied.
struct target_fields {
    const char *prefix;  // the first target_prefix_len bytes of target_path
    int prefix_len;
    // The drive letter's character code less 64, so A is 1, C is 3 and D is 4. With no target
    // given it is the current drive, here 3, and with no path at all it stays 0.
    int drive;
    // Counts the last path too when that path turns out not to be a target.
    int sources;
};

// One command line with all that is expected of it. In these rows code 1 goes with a run that
// copied nothing and code 3 with one that copied at least one file.
struct command_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;  // after the banner
    std::string err;
    int code;
    // Must be false in a row whose fields are left as {}: prefix is then a null pointer, and
    // comparing a std::string with it is undefined.
    bool check_fields;
    target_fields fields;
};

class CommandLine : public DosTest {
protected:
    // GoogleTest calls this once before each test body, and the table tests call it again for each
    // row. Rows copy the same MAIN.C to the same A: and all expect Copied, so they rely on the
    // base SetUp dropping what the row before left behind.
    void SetUp() override
    {
        DosTest::SetUp();
        sim::add_drive('A');
        sim::add_drive('D');
        // A leading slash also reads as the root directory, so /A used as a source names this
        // file. The pattern /? finds it as well, because ? stands for one character and no other
        // name in the root is that short.
        sim::make_file("C:\\A", "a root file named like the switch", older);
        sim::make_dir("C:\\WORK");
        sim::make_dir("C:\\WORK\\BACK");
        sim::make_dir("C:\\DOCS");
        // Lies outside the current directory, so copying it with no target given has to create a
        // new file in C:\WORK.
        sim::make_file("C:\\DOCS\\NOTE.TXT", "note", older);
        // The only .C file in the current directory, which is why *.C yields exactly one line in
        // the tables.
        sim::make_file("C:\\WORK\\MAIN.C", "int main;", newer);
        sim::make_file("C:\\WORK\\UTIL.H", "extern int main;", newer);
        sim::make_dir("D:\\SAVE");
        // Relative patterns and the target BACK are resolved from here, and a run without a target
        // copies to here.
        sim::set_current_dir("C:\\WORK");
    }
};

// For runs that stop at the usage text before any work. Rows that get as far as the summary expect
// summary(0) instead, even when the usage text follows.
const std::string no_output;

}  // namespace

TEST_F(CommandLine, ArgumentsDecideSourcesTargetAndUsage)
{
    const std::string main_c = line("MAIN.C", "Copied");
    // A walk prints the full path of each file, while a plain pattern prints the name with only
    // the directory the user typed.
    const std::string walked_main_c = line("C:\\WORK\\MAIN.C", "Copied");
    // The arguments are judged from the end: trailing switches are passed over, and the last path
    // left is the target if it is a drive or a directory, otherwise one more source. So *.C A: /A
    // has one source, while /A *.C A: has two, the first being the file C:\A. A leading ? in any
    // argument ends the run with the usage text, but /? does not. In the last row the drive number
    // is worked out from a digit: '1' is 49, and 49 - 64 = -15.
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
        {"/? alone leaves no path", {"/?"}, summary(0),
         "/? is not a switch of TVX; it has no effect\n" + usage, 1, true, {"", 0, 0, 0}},
        {"/? after the last path: no effect", {"*.C", "A:", "/?"}, main_c + summary(1),
         "/? is not a switch of TVX; it has no effect\n", 3, true, {"A:", 2, 1, 1}},
        {"/? before the last path: a source",
         {"/?", "*.C", "A:"},
         line("/A", "Copied") + main_c + summary(2),
         "/? is not a switch of TVX; it is taken as a source\n",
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
        // Without a fresh machine the second row that copies MAIN.C to A: would find its copy
        // there and report it as still current.
        SetUp();
        sim::run_result r = sim::run_args(c.args);
        EXPECT_EQ(body(r.out), c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
        if (c.check_fields) {
            // Cut by length and not read up to a terminator, so bytes that follow the prefix in
            // target_path do not take part in the comparison.
            EXPECT_EQ(std::string(target_path, target_prefix_len), c.fields.prefix);
            EXPECT_EQ(target_prefix_len, c.fields.prefix_len);
            EXPECT_EQ(target_drive, c.fields.drive);
            EXPECT_EQ(source_count, c.fields.sources);
        }
        // Holds for the rows with /G, /GS and /GX too: whatever a walk does on its way, the user
        // must end up in the directory he started from.
        EXPECT_EQ(sim::current_dir('C'), "C:\\WORK");
    }
}

TEST_F(CommandLine, UsageRunsCopyNothing)
{
    // The first element is spelled with its type because the loop's list type is deduced from it;
    // the bare braces after it are then converted to the same vector type.
    for (auto args : {std::vector<std::string>{}, {"?", "*.C", "A:"}, {"/A"}}) {
        SetUp();
        sim::run_args(args);
        EXPECT_TRUE(sim::changes().empty());
    }
}

TEST_F(CommandLine, ArgumentsAreUpperCasedInPlace)
{
    // All three arguments are in lower case, so the pattern, the drive and the switch each have to
    // be recognised after folding.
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
    // The directory part is 8 characters and the extension 2, so with a limit of 127 there are 117
    // X's and the whole is exactly 127 long.
    std::string longest = "C:\\WORK\\" + std::string(DOS_ARG_MAX - 8 - 2, 'X') + ".C";
    ASSERT_EQ(longest.size(), DOS_ARG_MAX);
    // The longest permitted argument has to pass the length check. No file has that name, so the
    // run goes on to its normal end and reports a source that matched nothing.
    sim::run_result fits = sim_run(longest, "A:");
    EXPECT_EQ(fits.code, 1);
    EXPECT_EQ(fits.err, longest + " matched no file\n");
    EXPECT_EQ(body(fits.out), summary(0));

    // One character over the limit as a source, and a switch of 2 + 127 = 129 characters after two
    // valid paths. The second shows that the check covers switches as well and comes before the
    // valid source is copied.
    for (auto args : {std::vector<std::string>{longest + "C", "A:"},
                      {"*.C", "A:", "/V" + std::string(DOS_ARG_MAX, 'L')}}) {
        SetUp();
        sim::run_result r = sim::run_args(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(body(r.out), "");
        // This has to stop the test first: for an empty text find gives npos and size() - 1 wraps
        // round to the same value, so the one-line check below would pass.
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
    // Each level adds a backslash and 8 letters, so the length grows from 2 by 9 to 74 and stops
    // there, since 83 would pass 79. Each parent is made before its child.
    while (dir.size() + 9 <= 79) {
        dir += "\\DDDDDDDD";
        sim::make_dir(dir);
    }
    // 74 characters and a backslash leave room for 79 - 74 - 1 = 4 E's here and 5 in the longer
    // name. Both stay within the 8 characters of a DOS name, and 79 characters with the
    // terminating zero just fill the 80-byte string.
    std::string fits = dir + "\\" + std::string(79 - dir.size() - 1, 'E');
    std::string too_long = dir + "\\" + std::string(80 - dir.size() - 1, 'E');
    ASSERT_EQ(fits.size(), 79u);
    ASSERT_EQ(too_long.size(), 80u);
    // Both directories get a file that could be copied, so in the second run only the length can
    // be the reason that nothing is.
    for (const auto &d : {fits, too_long}) {
        sim::make_dir(d);
        sim::make_file(d + "\\F.C", "f", newer);
    }

    sim::set_current_dir(fits);
    sim::run_result ok = sim_run("*.C", "A:");
    EXPECT_EQ(ok.code, 3) << ok.err;
    EXPECT_EQ(body(ok.out), line("F.C", "Copied") + summary(1));

    sim::set_current_dir(too_long);
    // Forgets the copy made by the first run, so that the last check sees the refused run alone.
    sim::clear_changes();
    sim::run_result r = sim_run("*.C", "A:");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(body(r.out), "");
    // Needed before the one-line check, which an empty text would pass.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_TRUE(sim::changes().empty());
}

// --- Switches and arguments added for Linux users ---------------------------------------------

namespace {

// C:\WORK holds MAIN.C (a copy on A: is older), UTIL.H (its copy on A: is older and read-only)
// and NOTE.TXT (its copy on A: is current).
class AddedSwitches : public DosTest {
protected:
    void SetUp() override
    {
        DosTest::SetUp();
        sim::add_drive('A');
        // Any label other than this makes a /VA: check fail; the tests use OTHER for that.
        sim::set_label('A', "BACKUP1");
        sim::make_dir("C:\\WORK");
        // Only a walk reaches LOG.TXT in here; without one *.* yields just the three files of
        // C:\WORK.
        sim::make_dir("C:\\WORK\\SUB");
        // The expected output lists files in the order they are made here, MAIN.C, UTIL.H,
        // NOTE.TXT, which is not alphabetical. Changing the order of these calls breaks the
        // tables.
        sim::make_file("C:\\WORK\\MAIN.C", "int main;", newer);
        sim::make_file("C:\\WORK\\UTIL.H", "extern int main;", newer);
        sim::make_file("C:\\WORK\\NOTE.TXT", "note", older);
        sim::make_file("C:\\WORK\\SUB\\LOG.TXT", "log", newer);
        sim::make_file("A:\\MAIN.C", "old main", older);
        // The source is newer, so the read-only attribute alone prevents the copy. It counts as a
        // failure and turns the exit code of a run over *.* into 2.
        sim::make_file("A:\\UTIL.H", "old util", older, ATTR_READ_ONLY);
        // Has the same time as its source: an equal time counts as current, only a newer source is
        // copied.
        sim::make_file("A:\\NOTE.TXT", "note", older);
        sim::set_current_dir("C:\\WORK");
        // From here on the list of changes holds only what a run does, so a test can ask for it to
        // be empty.
        sim::clear_changes();
    }
};

// A row of the tables below. The exit code is 1 when nothing was or would be copied, 2 when a copy
// and a failure came together, and 3 when there were copies and no failure.
struct switch_case {
    const char *name;
    std::vector<std::string> args;
    // Decides how out is compared: with the text after the banner, or, in the /Q rows, with the
    // whole of standard output, so that a banner printed by mistake fails the row.
    bool banner;      // the banner comes first
    std::string out;  // after the banner
    std::string err;
    int code;
    // When false, the loops demand an empty list of changes; when true, the copies show only
    // through the expected output and exit code.
    bool changes;     // the run may change the machine
};

}  // namespace

// Help has to win over everything else on the line: sources, a leading ?, --version and a label
// check that would wait for another disk. Its text starts at the first byte of standard output
// with no banner before it, which rfind limited to position 0 checks.
TEST_F(AddedSwitches, HelpAndVersionAnswerOnStandardOutputAndDoNothingElse)
{
    const std::vector<std::vector<std::string>> help = {
        {"--help"}, {"-h"}, {"*.C", "A:", "--HELP"}, {"/A", "--help", "*.C", "A:", "/GS"},
        {"--help", "?"}, {"*.C", "A:", "/VA:OTHER", "-H"}, {"--help", "--version"}};
    for (const auto &args : help) {
        SetUp();
        SCOPED_TRACE(args.front() + " ... " + args.back());
        sim::run_result r = sim::run_args(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        // The usage line names every switch and option; the Part's lines follow it.
        EXPECT_EQ(r.out.rfind("Usage:  TVX source[...] [target] [/A] [/G[S]] [/Vdrive:label...]\n"
                              "            [/L] [/Q] [--verify]\n",
                              0),
                  0u)
            << r.out;
        // The usage text from its Source line to its end must appear unbroken, with the /L line
        // directly after it; searching for both as one string checks the order too.
        EXPECT_NE(r.out.find(usage.substr(usage.find("Source\t")) + "/L\t"), std::string::npos);
        for (const char *text : {"/Q\t", "--verify", "--version", "TVX_DRIVES", "README",
                                 "Exit codes:\n  0  ", "\n  1  ", "\n  2  ", "\n  3  ",
                                 "Examples:", "./--"})
            EXPECT_NE(r.out.find(text), std::string::npos) << text;
        EXPECT_TRUE(sim::changes().empty());
        EXPECT_EQ(sim::presses_left(), 0u);
    }
    // --version also overrides a copy or a label check on the same line, and is found in any mix
    // of upper and lower case.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--version"}, {"*.C", "A:", "/G", "--Version"}, {"--version", "/VA:OTHER"}}) {
        SetUp();
        sim::run_result r = sim::run_args(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(body(r.out), "");  // the two banner lines and nothing else
        EXPECT_TRUE(sim::changes().empty());
    }
}

TEST_F(AddedSwitches, ListOnlyAndQuietThroughWholeRuns)
{
    const std::string current = line("NOTE.TXT", "Target still current");
    const std::string read_only = line("UTIL.H", "Target is read only");
    const std::string first_run = line("MAIN.C", "Copied") + read_only + current;
    const std::string listed = line("MAIN.C", "Would be copied") + read_only + current;
    const std::string would = "\n1 file(s) would be copied\n";
    // A listing gives the same lines and exit code as the real run, with Would be copied in place
    // of Copied: *.* still ends with 2 because UTIL.H is read-only. /Q drops the banner and the
    // lines for current files but keeps copies, failures and the summary. Unlike /ARCHIVE, which
    // counts as /A, the longer words /QUIET and /LIST are not taken for /Q and /L.
    const switch_case cases[] = {
        {"a run without them", {"*.*", "A:"}, true, first_run + summary(1), "", 2, true},
        {"/L", {"*.*", "A:", "/L"}, true, listed + would, "", 2, false},
        {"/l with /A: no archive bit goes", {"*.*", "A:", "/l", "/A"}, true, listed + would, "", 2,
         false},
        {"/L first: also a pattern, which matches nothing",
         {"/L", "*.*", "A:"},
         true,
         listed + would,
         "",
         2,
         false},
        {"/L checks no label (the run would wait for the disk)",
         {"*.*", "A:", "/VA:OTHER", "/L"},
         true,
         listed + would,
         "",
         2,
         false},
        {"/L with /GS",
         {"*.*", "A:", "/GS", "/L"},
         true,
         line("C:\\WORK\\MAIN.C", "Would be copied") +
             line("C:\\WORK\\UTIL.H", "Target is read only") +
             line("C:\\WORK\\NOTE.TXT", "Target still current") +
             line("C:\\WORK\\SUB\\LOG.TXT", "Would be copied") + "\n2 file(s) would be copied\n",
         "",
         2,
         false},
        {"/L, nothing to copy", {"NOTE.TXT", "A:", "/L"}, true,
         current + "\n0 file(s) would be copied\n", "", 1, false},
        {"/Q", {"*.*", "A:", "/Q"}, false, line("MAIN.C", "Copied") + read_only + summary(1), "", 2,
         true},
        {"/q first, with /GS",
         {"/q", "*.*", "A:", "/GS"},
         false,
         line("C:\\WORK\\MAIN.C", "Copied") + line("C:\\WORK\\UTIL.H", "Target is read only") +
             line("C:\\WORK\\SUB\\LOG.TXT", "Copied") + summary(2),
         "",
         2,
         true},
        {"/Q with /L", {"*.*", "A:", "/L", "/Q"}, false,
         line("MAIN.C", "Would be copied") + read_only + would, "", 2, false},
        {"/Q, every file current", {"NOTE.TXT", "A:", "/Q"}, false, summary(0), "", 1, false},
        {"/Q keeps the usage text", {"/Q"}, false, summary(0), usage, 1, false},
        {"/QUIET and /LIST are no switches of ours: said, and the run goes on",
         {"*.*", "A:", "/QUIET", "/LIST"}, true, first_run + summary(1),
         "/QUIET is not a switch of TVX; it has no effect\n"
         "/LIST is not a switch of TVX; it has no effect\n",
         2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::run_result r = sim::run_args(c.args);
        if (c.banner)
            EXPECT_EQ(body(r.out), c.out);
        else
            EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
        if (!c.changes) {
            EXPECT_TRUE(sim::changes().empty());
            // The old text on A: and the archive bit on the source are checked by themselves as
            // well, since /L with /A must neither copy nor clear the bit.
            EXPECT_EQ(sim::contents("A:\\MAIN.C"), "old main");
            EXPECT_NE(sim::attrib("C:\\WORK\\MAIN.C") & ATTR_ARCHIVE, 0);
        }
        // The disks are flushed once, and only by a run that really copied. The plain /L row has
        // code 2 but no changes and expects 0; the /Q row with the same code expects 1.
        EXPECT_EQ(sim::disk_resets(), c.changes && c.code > 1 ? 1u : 0u);
    }
}

// --verify, wherever it stands, asks the machine to read copies back and is neither a source nor
// the target; a listing copies nothing and asks for no read-back.
TEST_F(AddedSwitches, VerifyIsTakenOutOfTheArguments)
{
    const std::string first_run = line("MAIN.C", "Copied") + line("UTIL.H", "Target is read only") +
                                  line("NOTE.TXT", "Target still current") + summary(1);
    // verify is the machine's setting after the run. In the third row the option stands between
    // source and target, and A: must still be found as the last path.
    struct {
        std::vector<std::string> args;
        bool verify;
        std::string out;
    } cases[] = {
        {{"*.*", "A:", "--verify"}, true, first_run},
        {{"--VERIFY", "*.*", "A:"}, true, first_run},
        {{"*.*", "--verify", "A:", "/A"}, true, first_run},
        {{"*.*", "A:"}, false, first_run},
        {{"*.*", "A:", "--verify", "/L"}, false,
         line("MAIN.C", "Would be copied") + line("UTIL.H", "Target is read only") +
             line("NOTE.TXT", "Target still current") + "\n1 file(s) would be copied\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        SetUp();
        sim::run_result r = sim::run_args(c.args);
        EXPECT_EQ(body(r.out), c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sim::verify_on(), c.verify);
    }
    // Alone on the line the option leaves no arguments at all, so the run ends as an empty command
    // line does and must not switch read-back on.
    SetUp();
    sim::run_result r = sim::run_args({"--verify"});
    EXPECT_EQ(r.err, usage);
    EXPECT_FALSE(sim::verify_on());
}

TEST_F(AddedSwitches, WarningsForHostPathsAndMissingDrives)
{
    const std::string main_here = line("MAIN.C", "Target still current");
    // A word after the last path that begins with a slash is taken as a switch, so a host path
    // there would silently do nothing or, like /archive, act as /A. The message gives the drive
    // form if the path lies on a drive. A drive missing from the table is named once, though E: is
    // used twice and in both cases.
    const switch_case cases[] = {
        {"host path after the last path",
         {"MAIN.C", "/media/stick/save"},
         true,
         main_here + summary(0),
         "/media/stick/save is read as a switch; write it with its drive, A:/SAVE\n",
         1,
         false},
        {"host path on no drive",
         {"MAIN.C", "/etc"},
         true,
         main_here + summary(0),
         "/etc is read as a switch; it is on no drive in TVX_DRIVES\n",
         1,
         false},
        {"host path that begins like /A: a switch too",
         {"MAIN.C", "A:", "/archive"},
         true,
         line("MAIN.C", "Copied") + summary(1),
         "/archive is read as a switch; write it with its drive, C:/ARCHIVE\n",
         3,
         true},
        {"before the last path it is a source, read as a DOS path: said once",
         {"/media/stick/save", "MAIN.C", "A:"},
         true,
         line("MAIN.C", "Copied") + summary(1),
         "/media/stick/save is not a switch of TVX; it is taken as a source\n",
         3,
         true},
        {"a plain switch is a switch, whatever the host holds",
         {"MAIN.C", "A:", "/a"},
         true,
         line("MAIN.C", "Copied") + summary(1),
         "",
         3,
         true},
        {"nothing there: it has no effect", {"MAIN.C", "/nowhere"}, true, main_here + summary(0),
         "/nowhere is not a switch of TVX; it has no effect\n", 1, false},
        {"a switch of ours before the last path is a source too, and said as neither",
         {"/A", "MAIN.C", "A:"}, true, line("MAIN.C", "Copied") + summary(1), "", 3, true},
        {"target drive not in the table",
         {"MAIN.C", "B:"},
         true,
         open_line("MAIN.C") + summary(0),
         "Drive B: is not in TVX_DRIVES\nCouldn't open target\n",
         1,
         false},
        {"source drives, each named once (and no more as sources that matched nothing)",
         {"E:*.C", "e:\\*.H", "F:X", "MAIN.C", "A:"},
         true,
         line("MAIN.C", "Copied") + summary(1),
         "Drive E: is not in TVX_DRIVES\nDrive F: is not in TVX_DRIVES\n",
         3,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Pairs a path on the host with its DOS name, which the message then offers: A:/SAVE for
        // this one.
        sim::add_host_path("/media/stick/save", "A:/SAVE");
        // Exists on the host but lies on no drive, so the message has no DOS name to offer.
        sim::add_host_path("/etc", std::nullopt);
        sim::add_host_path("/archive", "C:/ARCHIVE");
        // The host holds this path too, yet the row with /a expects no message: an exact switch is
        // never questioned.
        sim::add_host_path("/a", "C:/A");
        sim::run_result r = sim::run_args(c.args);
        EXPECT_EQ(body(r.out), c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
        if (!c.changes) {
            EXPECT_TRUE(sim::changes().empty());
        }
    }
}

// An argument beginning with "--" that is not an option of ours would become a source or the
// target (a typo of --verify made the target vanish): refused before anything is searched.
TEST_F(AddedSwitches, UnknownOptionIsRefusedBeforeAnyWork)
{
    // The bad word stands last, first and in the middle, once as a bare -- and once behind a valid
    // --verify. --Help-me shows that an option must match as a whole and not by its beginning.
    const std::vector<std::vector<std::string>> refused = {
        {"*.*", "A:", "/GS", "--verfy"}, {"--quiet", "*.*", "A:"}, {"*.*", "--", "A:"},
        {"*.*", "A:", "--verify", "--Help-me"}};
    for (const auto &args : refused) {
        SCOPED_TRACE(args.back());
        SetUp();
        sim::run_result r = sim::run_args(args);
        // Picks the word the message should name: the first argument if it is not *.*, else the
        // bare -- in second place, else the last. The first list gives --verfy, the second
        // --quiet. The word is expected as typed, not in upper case.
        std::string bad = args[0] == "*.*" ? (args[1] == "--" ? "--" : args.back()) : args[0];
        EXPECT_EQ(r.err, "Unknown option " + bad + "\n" + usage);
        EXPECT_EQ(body(r.out), "");  // no line, no summary
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(sim::changes().empty());
        // The last list holds a valid --verify before the bad option; the refusal must come before
        // that takes effect.
        EXPECT_FALSE(sim::verify_on());
    }
    // A single dash is no option: a pattern like any other, and a file of that name is reached
    // through its directory, as ./--name is.
    SetUp();
    sim::make_file("C:\\WORK\\--NAME", "dashes", newer);
    // -v is upper-cased and searched for like a file name, finds nothing and is reported as -V,
    // while the run goes on to copy the other source.
    sim::run_result r = sim::run_args({"-v", ".\\--NAME", "A:"});
    EXPECT_EQ(body(r.out), line(".\\--NAME", "Copied") + summary(1));
    EXPECT_EQ(r.err, "-V matched no file\n");
    EXPECT_EQ(sim::contents("A:\\--NAME"), "dashes");
}

// Under a walk, a target that depends on the directory visited is said once, before any copy;
// one that names a single place is not.
TEST_F(AddedSwitches, TargetThatDependsOnTheWalkIsSaidOnce)
{
    const std::string said =
        "the target is relative: each directory the walk visits gets its own copies\n";
    sim::add_drive('D');
    sim::make_dir("C:\\WORK\\BACK");
    sim::make_dir("C:\\WORK\\SUB\\BACK");
    // The message belongs to targets whose place changes with the directory visited: a relative
    // directory, the walked drive without a path, or no target when the source names a directory.
    // A path from the root, another drive, or a run without a walk gets none.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"*.C", "BACK", "/GS"}, said},
        {{"*.C", "C:", "/GS"}, said},               // the walked drive's current directory
        {{"C:\\WORK\\*.C", "/GS"}, said},          // no target, files from elsewhere
        {{"*.C", "/GS"}, ""},                       // no target: each file is its own
        {{"*.C", "C:\\WORK\\BACK", "/GS"}, ""},  // its copies are their own targets there
        {{"*.C", "\\WORK\\BACK", "/GS"}, ""},
        {{"*.C", "A:", "/GS"}, ""},                 // another drive stays where it is
        {{"*.C", "BACK"}, ""},                      // no walk
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        SetUp();
        sim::add_drive('D');
        sim::make_dir("C:\\WORK\\BACK");
        sim::make_dir("C:\\WORK\\SUB\\BACK");
        sim::run_result r = sim::run_args(c.args);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        // An empty expectation makes the prefix check above pass for any text, so these rows need
        // a check of their own that nothing at all was written.
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            // Before the first line of any file.
            EXPECT_EQ(r.transcript.find(c.err), r.transcript.find('\n', banner_first_line.size()) + 1);
        }
    }
}

// Under a walk a source is said to have matched nothing only after every directory was searched.
TEST_F(AddedSwitches, SourceThatMatchesNothingInTheWholeWalk)
{
    // LOG.TXT is missing from C:\WORK itself and is found only in SUB, so a report made per
    // directory would wrongly name it. The other two patterns match nowhere and are each reported
    // once.
    sim::run_result r = sim::run_args({"LOG.TXT", "*.XYZ", "SUB\\*.C", "A:\\", "/GS"});
    EXPECT_EQ(body(r.out), line("C:\\WORK\\SUB\\LOG.TXT", "Copied") + summary(1));
    EXPECT_EQ(r.err, "*.XYZ matched no file\nSUB\\*.C matched no file\n");
    // The transcript holds both output streams in the order they were written, so this shows that
    // the report came after the copy in the last directory.
    EXPECT_LT(r.transcript.find("LOG.TXT"), r.transcript.find("*.XYZ"));
}

TEST_F(AddedSwitches, SameNameTwiceSaysWhichCopyWasReplaced)
{
    // Together with the OLD file below this gives three sources of one name, made so that the walk
    // meets C:\WORK, then SUB with the newest, then OLD with the oldest.
    sim::make_file("C:\\WORK\\SUB\\MAIN.C", "newest main", newest);
    sim::make_dir("C:\\WORK\\OLD");
    sim::make_file("C:\\WORK\\OLD\\MAIN.C", "oldest main", sim::stamp(1999, 1, 1));
    // A message appears only when the copy in question was made, or listed, in the same run from
    // another source; an older copy already on A: gives none. In the walked row SUB replaces the
    // first copy, so OLD is measured against SUB's copy and the message names SUB. The listing
    // reaches the same result with nothing written to A:.
    const switch_case cases[] = {
        {"the newer second replaces the first",
         {"MAIN.C", "SUB\\MAIN.C", "A:"},
         true,
         line("MAIN.C", "Copied") + line("SUB\\MAIN.C", "Copied") + summary(2),
         "Copy of MAIN.C in A:MAIN.C replaced by SUB\\MAIN.C\n",
         3,
         true},
        {"the older second is current, and said to have no copy",
         {"MAIN.C", "OLD\\MAIN.C", "A:"}, true,
         line("MAIN.C", "Copied") + line("OLD\\MAIN.C", "Target still current") + summary(1),
         "Copy of MAIN.C in A:MAIN.C kept; OLD\\MAIN.C is not newer and is not backed up\n", 3,
         true},
        {"so under /Q, which prints no current line",
         {"MAIN.C", "OLD\\MAIN.C", "A:", "/Q"}, false, line("MAIN.C", "Copied") + summary(1),
         "Copy of MAIN.C in A:MAIN.C kept; OLD\\MAIN.C is not newer and is not backed up\n", 3,
         true},
        {"the same source twice", {"MAIN.C", "MAIN.C", "A:"}, true,
         line("MAIN.C", "Copied") + line("MAIN.C", "Target still current") + summary(1), "", 3,
         true},
        {"an older copy from an earlier run: no line", {"SUB\\MAIN.C", "A:"}, true,
         line("SUB\\MAIN.C", "Copied") + summary(1), "", 3, true},
        {"walked",
         {"MAIN.C", "A:\\", "/GS"},
         true,
         line("C:\\WORK\\MAIN.C", "Copied") + line("C:\\WORK\\SUB\\MAIN.C", "Copied") +
             line("C:\\WORK\\OLD\\MAIN.C", "Target still current") + summary(2),
         "Copy of C:\\WORK\\MAIN.C in A:\\MAIN.C replaced by C:\\WORK\\SUB\\MAIN.C\n"
         "Copy of C:\\WORK\\SUB\\MAIN.C in A:\\MAIN.C kept; C:\\WORK\\OLD\\MAIN.C is not newer "
         "and is not backed up\n",
         3,
         true},
        {"listed: measured against the copy the run would make",
         {"MAIN.C", "A:\\", "/GS", "/L"},
         true,
         line("C:\\WORK\\MAIN.C", "Would be copied") +
             line("C:\\WORK\\SUB\\MAIN.C", "Would be copied") +
             line("C:\\WORK\\OLD\\MAIN.C", "Target still current") +
             "\n2 file(s) would be copied\n",
         "Copy of C:\\WORK\\MAIN.C in A:\\MAIN.C would be replaced by C:\\WORK\\SUB\\MAIN.C\n"
         "Copy of C:\\WORK\\SUB\\MAIN.C in A:\\MAIN.C would be kept; C:\\WORK\\OLD\\MAIN.C is not "
         "newer and would not be backed up\n",
         3,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::run_result r = sim::run_args(c.args);
        EXPECT_EQ(c.banner ? body(r.out) : r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.blocks_at_exit, 0u);
        if (!c.changes) {
            EXPECT_TRUE(sim::changes().empty());
        }
        // The rows share one machine. After the first row A: holds the newest text, and without
        // this step MAIN.C would be reported as current in the next row.
        sim::remove("A:\\MAIN.C");
        sim::make_file("A:\\MAIN.C", "old main", older);  // back as it was
        // Putting the file back must not count as a change, since the listing row asks for an
        // empty list.
        sim::clear_changes();
    }
    // The relative prefix under a walk names another directory in each: no replacement there.
    // (System directories: the walk does not go into them.)
    for (const char *back : {"C:\\WORK\\BACK", "C:\\WORK\\SUB\\BACK", "C:\\WORK\\OLD\\BACK"})
        sim::make_dir(back, ATTR_SYSTEM);
    // Each directory visited copies into its own BACK, so both copies carry the same relative name
    // BACK\MAIN.C without touching each other. Only the message about the relative target may
    // appear.
    sim::run_result r = sim_run("MAIN.C", "BACK", "/GS");
    EXPECT_EQ(r.err, "the target is relative: each directory the walk visits gets its own copies\n");
    EXPECT_TRUE(sim::exists("C:\\WORK\\BACK\\MAIN.C"));
    EXPECT_TRUE(sim::exists("C:\\WORK\\SUB\\BACK\\MAIN.C"));
}

// 65,536 copies (one target name, replaced by ever newer sources) and then one failure: a 16-bit
// count would read 0 here, giving exit code 1, no flush and "0 file(s) copied".
TEST_F(AddedSwitches, CopyCountDoesNotWrap)
{
    sim::make_dir("C:\\T");
    int n = 0;
    for (int i = 0; i < 256; ++i) {
        char top[32];
        std::snprintf(top, sizeof top, "C:\\T\\D%03d", i);
        sim::make_dir(top);
        // 256 directories with 256 subdirectories each give 65,536 sources; n runs on through both
        // loops so that the times keep rising in the order of the walk.
        for (int j = 0; j < 256; ++j, ++n) {
            char dir[48];
            std::snprintf(dir, sizeof dir, "%s\\E%03d", top, j);
            sim::make_dir(dir);
            // Two-second steps from 2010-01-01: each source newer than the one before.
            int day = n / 43200, rest = n % 43200;
            // DOS stores file times in steps of two seconds, so a day has 43,200 steps, an hour
            // 1,800 and a minute 30. The last file, n = 65,535, is day 1 with 22,335 steps left,
            // which is 2010-01-02 12:24:30.
            sim::make_file(std::string(dir) + "\\SAME.TXT", "x",
                           sim::stamp(2010, 1, 1 + day, rest / 1800, rest % 1800 / 30,
                                      rest % 30 * 2));
        }
    }
    sim::make_dir("C:\\T\\ZZ");
    // Made last, so the walk comes here last, and newer than all the others, so a copy is really
    // tried and the read error is met after the 65,536th copy.
    sim::make_file("C:\\T\\ZZ\\SAME.TXT", "unreadable", sim::stamp(2011, 1, 1));
    sim::fail_reads("C:\\T\\ZZ\\SAME.TXT");
    sim::set_current_dir("C:\\T");
    sim::run_result r = sim_run("SAME.TXT", "A:\\", "/GS");
    // Copies and a failure together give 2; a count that had fallen back to 0 would give 1.
    EXPECT_EQ(r.code, 2);
    std::string tail = line("C:\\T\\ZZ\\SAME.TXT", "Couldn't read source") + summary(65536);
    // If the output were shorter than the tail, the subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(sim::disk_resets(), 1u);
}
