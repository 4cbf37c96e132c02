// The real binary at the edges of its command line and its drive table: help, switches only,
// lower case, malformed TVX_DRIVES, and input too long for the DOS buffers.
#include "e2e_support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr const char *kFirstBannerLine = "TVX  Backs up new and changed files\n";

// C: holds one document in its root (the working directory); A: is empty.
class tvx_command_line : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c");
        dir("a");
        file("c/REPORT.DOC", "report");
    }
    run_result tvx(std::vector<std::string> args)
    {
        return tvx_in("A={T}/a;C={T}/c", "c", std::move(args));
    }
};

TEST_F(tvx_command_line, banner_is_two_lines_and_begins_with_the_name)
{
    const std::string &text = banner();
    ASSERT_EQ(text.rfind(kFirstBannerLine, 0), 0u) << text;
    std::string second = text.substr(std::string(kFirstBannerLine).size());
    EXPECT_GT(second.size(), 1u);
    EXPECT_EQ(second.find('\n'), second.size() - 1) << text;
}

// The help request and no arguments at all: usage on the error stream, no summary line.
TEST_F(tvx_command_line, help_shows_usage_without_summary)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"?"},
        {"*.DOC", "A:", "?"},
        {"?", "*.DOC", "A:"},
        {"*.DOC", "?X", "A:", "/A"},
        {"?.DOC", "A:"},
        {"???.DOC", "A:"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        SCOPED_TRACE("tvx " + shown);
        run_result r = tvx(args);
        EXPECT_EQ(r.out, banner());
        EXPECT_EQ(r.err, usage_text);
        EXPECT_EQ(r.code(), 1);
        EXPECT_TRUE(list_dir(at("a")).empty());
    }
}

// No path left once the trailing switches are skipped: usage, then the summary with 0.
TEST_F(tvx_command_line, switches_only_show_usage_with_summary)
{
    const std::vector<std::vector<std::string>> cases = {
        {"/A"}, {"/G"}, {"/GS"}, {"/A", "/GS"}, {"/?"}, {"/x"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE("tvx " + args[0]);
        run_result r = tvx(args);
        EXPECT_EQ(r.out, banner() + summary(0));
        // A slash that is no switch of ours says so first.
        bool said = args[0] == "/x" || args[0] == "/?";
        EXPECT_EQ(r.err, (said ? args[0] + " is not a switch of TVX; it has no effect\n" : "") +
                             std::string(usage_text));
        EXPECT_EQ(r.code(), 1);
    }
}

TEST_F(tvx_command_line, lower_case_input_means_upper_case)
{
    dir("c/sub");
    file("c/sub/notes.doc", "notes");
    run_result r = tvx({"*.doc", "a:", "/gs"});
    EXPECT_EQ(r.out, banner() + line("C:\\REPORT.DOC", "Copied") +
                         line("C:\\SUB\\NOTES.DOC", "Copied") + summary(2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 3);
    // The DOS names are upper case; the copies keep their sources' own names.
    EXPECT_EQ(list_dir(at("a")), (std::vector<std::string>{"REPORT.DOC", "notes.doc"}));
}

// A malformed table is refused before any work: one line on the error stream that names
// TVX_DRIVES and the entry, exit code 1, nothing copied.
TEST_F(tvx_command_line, malformed_drive_table_is_refused)
{
    file("plain.txt", "not a directory");
    struct row {
        const char *table;
        const char *entry;  // what the message must name
    };
    const row rows[] = {
        {"=/tmp;C={T}/c", "=/tmp"},
        {"1=/tmp;C={T}/c", "1=/tmp"},
        {"A/tmp;C={T}/c", "A/tmp"},
        {"AB=/tmp;C={T}/c", "AB=/tmp"},
        {"A={T}/a;a={T}/a;C={T}/c", "a={T}/a"},
        {"C={T}/c;c={T}/a", "c={T}/a"},
        {"A=a;C={T}/c", "A=a"},
        {"A=./a;C={T}/c", "A=./a"},
        {"A={T}/missing;C={T}/c", "A={T}/missing"},
        {"A={T}/plain.txt;C={T}/c", "A={T}/plain.txt"},
    };
    for (const row &c : rows) {
        std::string table = drives(c.table);
        std::string entry = drives(c.entry);
        SCOPED_TRACE("TVX_DRIVES=" + table);
        run_options o;
        o.args = {"*.DOC", "A:"};
        o.drives = table;
        o.cwd = at("c");
        run_result r = run(o);
        EXPECT_TRUE(r.out.empty() || r.out == banner()) << r.out;
        EXPECT_NE(r.err.find("TVX_DRIVES"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(entry), std::string::npos) << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(r.code(), 1);
        EXPECT_TRUE(list_dir(at("a")).empty());
    }
}

TEST_F(tvx_command_line, working_directory_outside_every_drive_is_refused)
{
    run_options o;
    o.args = {"*.DOC", "A:"};
    o.drives = drives("A={T}/a");
    o.cwd = at("c");
    run_result r = run(o);
    EXPECT_TRUE(r.out.empty() || r.out == banner()) << r.out;
    EXPECT_NE(r.err.find("TVX_DRIVES"), std::string::npos) << r.err;
    EXPECT_EQ(r.code(), 1);
}

// A host path in a message shows its control bytes escaped: a directory name cannot drive the
// terminal.
TEST_F(tvx_command_line, control_bytes_in_a_refused_working_directory_are_escaped)
{
    std::string odd = std::string("c/odd\x1b]0;owned\x07") + "dir";
    dir(odd);
    run_options o;
    o.args = {"*.DOC", "A:"};
    o.drives = drives("A={T}/a");
    o.cwd = at(odd);
    run_result r = run(o);
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("odd\\x1B]0;owned\\x07dir"), std::string::npos) << r.err;
}

// Unset or empty: one drive, C:, the host's root; the working directory is on it.
TEST_F(tvx_command_line, default_drive_table_is_the_host_root)
{
    for (const char *table : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(table ? "empty" : "unset");
        run_options o;
        o.args = {"*.DOC"};
        if (table)
            o.drives = table;
        o.cwd = at("c");
        run_result r = run(o);
        // No target: the file is its own target.
        EXPECT_EQ(r.out, banner() + line("REPORT.DOC", "Target still current") + summary(0));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code(), 1);
    }
}

// 127 bytes is what a DOS command tail can carry; one more is refused before any work.
TEST_F(tvx_command_line, argument_longer_than_127_bytes_is_refused)
{
    std::string pattern = "NOSUCH\\";
    while (pattern.size() + 5 < 127)
        pattern += "X\\";
    pattern.resize(127 - 5, 'X');
    pattern += "*.DOC";
    ASSERT_EQ(pattern.size(), 127u);

    run_result fits = tvx({"*.DOC", pattern, "A:"});
    EXPECT_EQ(fits.out, banner() + line("REPORT.DOC", "Copied") + summary(1));
    EXPECT_EQ(fits.err, pattern + " matched no file\n");
    EXPECT_EQ(fits.code(), 3);

    std::remove(at("a/REPORT.DOC").c_str());
    run_result too_long = tvx({"*.DOC", pattern + "X", "A:"});
    EXPECT_EQ(too_long.out, banner());
    ASSERT_FALSE(too_long.err.empty());
    EXPECT_EQ(too_long.err.find('\n'), too_long.err.size() - 1) << too_long.err;
    EXPECT_EQ(too_long.code(), 1);
    EXPECT_TRUE(list_dir(at("a")).empty());
}

// The current directory in DOS form has 80 bytes with its terminator: 79 characters run, 80 are
// refused before any work.
TEST_F(tvx_command_line, current_directory_longer_than_79_characters_is_refused)
{
    std::string deep = "c";
    for (int i = 0; i < 8; ++i)
        deep += "/DIR0000" + std::to_string(i);  // 8 x 9 characters after "C:"
    dir(deep + "/ABCD");                       // C: + 72 + 5 = 79
    dir(deep + "/ABCDE");                      // 80
    file(deep + "/ABCD/FIT.DOC", "fits");
    file(deep + "/ABCDE/LONG.DOC", "too deep");

    run_options o;
    o.args = {"*.DOC", "A:"};
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at(deep + "/ABCD");
    run_result fits = run(o);
    EXPECT_EQ(fits.out, banner() + line("FIT.DOC", "Copied") + summary(1));
    EXPECT_EQ(fits.err, "");
    EXPECT_EQ(fits.code(), 3);

    o.cwd = at(deep + "/ABCDE");
    run_result too_long = run(o);
    EXPECT_TRUE(too_long.out.empty() || too_long.out == banner()) << too_long.out;
    ASSERT_FALSE(too_long.err.empty());
    EXPECT_EQ(too_long.err.find('\n'), too_long.err.size() - 1) << too_long.err;
    EXPECT_EQ(too_long.code(), 1);
    EXPECT_EQ(list_dir(at("a")), std::vector<std::string>{"FIT.DOC"});
}

}  // namespace
}  // namespace e2e
