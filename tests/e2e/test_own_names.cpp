// Copies under their sources' own names: what the DOS side reports stays the DOS name, the copy
// in the target carries the name a user restores it by, no two names share a copy whatever
// their aliases, and copies an earlier version kept under DOS names are taken over, never a
// file that merely looks like one.
#include "e2e_support.h"

#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr long long kOld = 946684800;     // 2000-01-01 00:00:00 UTC
constexpr long long kSource = 1262304000;  // 2010-01-01 00:00:00 UTC

// Both hash to RE~5K3O5.TXT: the one sorted first (2912) takes it, the other a salted alias.
const char kClashA[] = "report 43290.txt";
const char kClashB[] = "report 2912.txt";

class own_names : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c");
        dir("a");
    }
    run_result tvx(std::vector<std::string> args, const std::string &cwd = "c")
    {
        return tvx_in("A={T}/a;C={T}/c", cwd, std::move(args));
    }
    void source(const std::string &name, const std::string &content, long long sec)
    {
        file("c/" + name, content);
        stamp("c/" + name, sec, 123456789);
    }
    // Every source in c has its copy in a under its own name, with its bytes, and a holds
    // nothing else but extra.
    void expect_copies(std::vector<std::string> extra = {})
    {
        std::vector<std::string> want = list_dir(at("c"));
        for (const std::string &name : want) {
            SCOPED_TRACE(name);
            EXPECT_EQ(read_file(at("a/" + name)), read_file(at("c/" + name)));
        }
        want.insert(want.end(), extra.begin(), extra.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(list_dir(at("a")), want);
    }
};

TEST_F(own_names, copies_carry_their_sources_names_and_reruns_find_them_current)
{
    source("Annual Report 2026.txt", "annual", kSource);
    source("budget.txt", "budget", kSource);
    source("README.TXT", "readme", kSource);
    source(kClashA, "a", kSource);
    source(kClashB, "b", kSource);
    run_result r = tvx({"*.*", "A:\\"});
    EXPECT_EQ(r.out, banner() + line("AN~OSKJW.TXT", "Copied") + line("BUDGET.TXT", "Copied") +
                         line("README.TXT", "Copied") + line("RE~44RSB.TXT", "Copied") +
                         line("RE~5K3O5.TXT", "Copied") + summary(5));
    EXPECT_EQ(r.err, "");
    expect_copies();
    r = tvx({"*.*", "A:\\"});
    EXPECT_EQ(r.out, banner() + line("AN~OSKJW.TXT", "Target still current") +
                         line("BUDGET.TXT", "Target still current") +
                         line("README.TXT", "Target still current") +
                         line("RE~44RSB.TXT", "Target still current") +
                         line("RE~5K3O5.TXT", "Target still current") + summary(0));
    EXPECT_EQ(r.code(), 1);
}

// The two names whose aliases clash, the second made in a later run, in either order: the
// alias each one shows changes with the other's arrival, its copy does not.
TEST_F(own_names, names_whose_aliases_clash_keep_a_copy_each_in_any_order)
{
    for (bool a_first : {true, false}) {
        SCOPED_TRACE(a_first ? "43290 first" : "2912 first");
        const char *first = a_first ? kClashA : kClashB;
        const char *second = a_first ? kClashB : kClashA;
        source(first, std::string("first ") + first, kSource);
        EXPECT_EQ(tvx({"*.TXT", "A:\\"}).code(), 3);
        source(second, std::string("second ") + second, kSource + 60);
        run_result r = tvx({"*.TXT", "A:\\"});
        const char *current = "Target still current";
        EXPECT_EQ(r.out, banner() + line("RE~44RSB.TXT", a_first ? current : "Copied") +
                             line("RE~5K3O5.TXT", a_first ? "Copied" : current) + summary(1));
        expect_copies();
        EXPECT_EQ(tvx({"*.TXT", "A:\\"}).out.find("Copied"), std::string::npos);
        for (const char *name : {kClashA, kClashB}) {
            unlink(at(std::string("c/") + name).c_str());
            unlink(at(std::string("a/") + name).c_str());
        }
    }
}

// A walk meets the same alias in two directories: two names, two copies in the flat target, and
// nothing said of a replaced copy. The same name in two directories is one copy, as always.
TEST_F(own_names, a_walk_keeps_a_copy_of_each_name_that_shows_under_the_same_alias)
{
    dir("c/one");
    dir("c/two");
    file("c/one/" + std::string(kClashA), "one");
    file("c/two/" + std::string(kClashB), "two");
    file("c/one/notes.txt", "first notes");
    stamp("c/one/notes.txt", kOld);
    file("c/two/notes.txt", "second notes");
    stamp("c/two/notes.txt", kSource);
    run_result r = tvx({"*.TXT", "A:\\", "/GS"});
    EXPECT_EQ(r.code(), 3) << r.out;
    EXPECT_EQ(r.err,
              "Copy of C:\\ONE\\NOTES.TXT in A:\\NOTES.TXT replaced by C:\\TWO\\NOTES.TXT\n");
    EXPECT_EQ(list_dir(at("a")), (std::vector<std::string>{"notes.txt", kClashB, kClashA}));
    EXPECT_EQ(read_file(at("a/") + kClashA), "one");
    EXPECT_EQ(read_file(at("a/") + kClashB), "two");
    EXPECT_EQ(read_file(at("a/notes.txt")), "second notes");
}

// What an earlier version left in the target under DOS names, and what becomes of it.
struct older_case {
    const char *name;
    const char *source;         // its name in c, made with kSource
    const char *content;        // its bytes
    const char *left;           // the file found in a
    const char *left_content;   // "" for the source's own bytes
    long long left_time;        // 0 for the source's own time
    const char *message;        // the run's line for the source
    bool taken;                 // left goes (taken over by the copy under the source's name)
};

const older_case older_cases[] = {
    // The same bytes and time: the copy itself, renamed; nothing is copied.
    {"alias_copy_renamed", "Annual Report 2026.txt", "annual", "AN~OSKJW.TXT", "", 0,
     "Target still current", true},
    // Older under the source's DOS name: copied over, under the source's name.
    {"upper_case_copy_replaced", "budget.txt", "budget", "BUDGET.TXT", "an old budget", kOld,
     "Copied", true},
    {"older_alias_copy_replaced", "Annual Report 2026.txt", "annual", "AN~OSKJW.TXT", "old", kOld,
     "Copied", true},
    // Newer than the source and not its bytes: not known to be its copy; left alone.
    {"newer_file_under_the_dos_name_left", "budget.txt", "budget", "BUDGET.TXT", "mine",
     kSource + 3600, "Copied", false},
    // Same time and size, other bytes: not the copy either.
    {"same_stamp_other_bytes_left", "budget.txt", "budget", "BUDGET.TXT", "BUDGET", 0, "Copied",
     false},
    // Looks like an alias, of no source here.
    {"unrelated_alias_left", "budget.txt", "budget", "ZZ~ABCDE.TXT", "mine", kOld, "Copied", false},
};

void PrintTo(const older_case &c, std::ostream *os)
{
    *os << c.name;
}

class own_names_older : public own_names, public ::testing::WithParamInterface<older_case> {};

TEST_P(own_names_older, an_older_copy_is_taken_over_only_when_it_is_the_sources)
{
    const older_case &c = GetParam();
    std::string content = c.content;
    source(c.source, content, kSource);
    file(std::string("a/") + c.left, *c.left_content ? c.left_content : content);
    stamp(std::string("a/") + c.left, c.left_time ? c.left_time : kSource,
          c.left_time ? 0 : 123456789);

    // A listing run changes nothing: the older copy stands in for the copy.
    run_result r = tvx({"*.*", "A:\\", "/L"});
    std::string dos = std::string(c.source) == "budget.txt" ? "BUDGET.TXT" : "AN~OSKJW.TXT";
    bool current = std::string(c.message) == "Target still current";
    EXPECT_NE(r.out.find(line(dos, current ? "Target still current" : "Would be copied")),
              std::string::npos) << r.out;
    EXPECT_EQ(list_dir(at("a")), (std::vector<std::string>{c.left}));

    r = tvx({"*.*", "A:\\"});
    EXPECT_EQ(r.out, banner() + line(dos, c.message) + summary(current ? 0 : 1));
    EXPECT_EQ(r.err, "");
    if (c.taken) {
        expect_copies();
    } else {
        expect_copies({c.left});
        EXPECT_EQ(read_file(at("a/") + c.left), *c.left_content ? c.left_content : content);
    }
    EXPECT_EQ(tvx({"*.*", "A:\\"}).out.find("Copied"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(earlier, own_names_older, ::testing::ValuesIn(older_cases),
                         [](const ::testing::TestParamInfo<older_case> &row) {
                             return std::string(row.param.name);
                         });

// The clashing pair backed up by an earlier version while 43290 was alone (its copy under the
// alias 2912 has now): each source ends with its own true copy, and the alias goes.
TEST_F(own_names, an_earlier_alias_of_a_clashing_name_goes_to_its_own_source)
{
    source(kClashA, "a", kSource);
    source(kClashB, "b", kSource + 60);
    file("a/RE~5K3O5.TXT", "a");
    stamp("a/RE~5K3O5.TXT", kSource, 123456789);
    run_result r = tvx({"*.TXT", "A:\\"});
    EXPECT_EQ(r.out, banner() + line("RE~44RSB.TXT", "Target still current") +
                         line("RE~5K3O5.TXT", "Copied") + summary(1));
    expect_copies();
}

}  // namespace
}  // namespace e2e
