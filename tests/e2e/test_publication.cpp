// Publication under faults the real disk rarely gives on cue: a flush or a naming that fails
// (injected by strace into the real binary), a disk filled by the older copies still waiting
// in the batch, a source that changes while it is copied. After each, the report, the count and
// the exit code say what is really on the disk.
#include "e2e_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

constexpr long long kOldTime = 946684800;
constexpr long long kSourceTime = 1600000000;

// With 64 descriptors a batch is 7 copies: the first 7 go to the flush thread, the rest are
// named by the main flow at the end (its first syncfs), and then comes the final flush (its
// second). strace counts injections per thread, so when=N picks one flush of each thread.
constexpr int kDescriptors = 64;
constexpr int kBatch = 7;

struct traced_result {
    std::string out;
    std::string err;
    int code = -1;
};

class tvx_publication : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c/SRC");
        dir("a/ARC");
    }

    // The run of tvx under strace with the given injection, from C:\SRC into A:\ARC; with calls
    // given, those (and the injected one) are written to the file "calls".
    traced_result traced(const std::string &inject, const std::vector<std::string> &args,
                         const std::string &calls = "")
    {
        traced_result r;
        if (std::system("command -v strace >/dev/null 2>&1") != 0) {
            r.code = -2;
            return r;
        }
        std::string cmd = "cd '" + at("c/SRC") + "' && ulimit -n " +
                          std::to_string(kDescriptors) + " && env -i PATH=/usr/bin:/bin LANG=C " +
                          // LeakSanitizer cannot work under ptrace: a sanitized build's exit
                          // would fail on it.
                          "ASAN_OPTIONS=detect_leaks=0 " +
                          "TVX_DRIVES='" + drives("A={T}/a;C={T}/c") + "' timeout 60 strace -f " +
                          "-qq -o " +
                          (calls.empty() ? "/dev/null" : "'" + at("calls") + "' -e trace=" + calls) +
                          " -e inject=" + inject + " " + TVX_BINARY;
        for (const std::string &a : args)
            cmd += " '" + a + "'";
        cmd += " >'" + at("out") + "' 2>'" + at("err") + "' </dev/null";
        int status = std::system(cmd.c_str());
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(at("out"));
        r.err = read_file(at("err"));
        return r;
    }

    std::vector<std::string> sources(int n)
    {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%02d.DAT", i);
            names.push_back(name);
            file(std::string("c/SRC/") + name, random_bytes(3000 + 100 * i, i + 1));
            stamp(std::string("c/SRC/") + name, kSourceTime + 2 * i);
        }
        return names;
    }
};

unsigned lines_naming(const std::string &text, const std::string &name)
{
    unsigned n = 0;
    for (std::size_t i = text.find(name); i != std::string::npos; i = text.find(name, i + 1))
        ++n;
    return n;
}

// The whole report of a run that copied names (in order) and counts copied of them at the end.
std::string report(const std::vector<std::string> &names, unsigned counted)
{
    std::string out = banner();
    for (const std::string &n : names)
        out += line(n, "Copied");
    return out + summary(counted);
}

// A flush that fails loses every copy it should have covered: the batch it flushed (never named)
// and the names given since the last good flush. Each is reported on the error stream, taken out
// of the count, and turns the exit code: 1 when nothing is left copied.
struct flush_case {
    const char *name;
    int files;
    const char *inject;
    bool none_named;  // no copy had its name before a flush failed
};

const flush_case flush_cases[] = {
    // The flush thread's batch and the main flow's last one: nothing may be named.
    {"every_flush_fails", kBatch + 3, "syncfs:error=EIO", true},
    // The batch flushed and named; the final flush fails: the names may not be on the disk.
    {"the_final_flush_fails", 1, "syncfs:error=EIO:when=2", false},
    // The flush thread's second batch fails: the first batch's names, given since the last good
    // flush, are lost with it.
    {"a_later_batch_flush_fails", 2 * kBatch, "syncfs:error=EIO:when=2", false},
};

class tvx_flush_fails : public tvx_publication,
                        public ::testing::WithParamInterface<flush_case> {};

TEST_P(tvx_flush_fails, every_copy_is_reported_lost_and_none_counted)
{
    const flush_case &c = GetParam();
    std::vector<std::string> names = sources(c.files);
    traced_result r = traced(c.inject, {"*.DAT", "A:\\ARC"});
    if (r.code == -2)
        GTEST_SKIP() << "strace is not installed";
    EXPECT_EQ(r.out, report(names, 0));
    EXPECT_EQ(r.code, 1) << r.err;
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(lines_naming(r.err, "A:\\ARC\\" + n), 1u) << r.err;
        EXPECT_EQ(lying_copy(at("c/SRC/" + n), at("a/ARC/" + n)), "");
    }
    if (c.none_named) {
        EXPECT_EQ(list_dir(at("a/ARC")), std::vector<std::string>{}) << "named without a flush";
    }
}

INSTANTIATE_TEST_SUITE_P(publication, tvx_flush_fails, ::testing::ValuesIn(flush_cases),
                         [](const ::testing::TestParamInfo<flush_case> &row) {
                             return std::string(row.param.name);
                         });

// A copy whose stamp cannot be set (a share's server gone: EAGAIN) would carry the time of its
// writing, newer than its source, and pass for current on every later run: it is a failed copy,
// never named, and the others are whole.
TEST_F(tvx_publication, a_copy_whose_stamp_fails_is_a_failed_write)
{
    std::vector<std::string> names = sources(3);
    traced_result r = traced("utimensat:error=EAGAIN:when=2", {"*.DAT", "A:\\ARC"});
    if (r.code == -2)
        GTEST_SKIP() << "strace is not installed";
    EXPECT_EQ(r.out, banner() + line(names[0], "Copied") + line(names[1], "Couldn't write target") +
                         line(names[2], "Copied") + summary(2));
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_FALSE(exists(at("a/ARC/" + names[1])));
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(lying_copy(at("c/SRC/" + n), at("a/ARC/" + n)), "");
    }
}

// One naming fails (the second linkat of a thread): that copy alone is lost, reported, taken
// out of the count, and the run ends with 2; the others are whole. On the flush thread the loss
// is taken in while the run goes on, not by the final flush.
struct naming_case {
    const char *name;
    int files;
};

const naming_case naming_cases[] = {
    {"by_the_main_flow", 3},
    {"by_the_flush_thread", 2 * kBatch},
};

class tvx_naming_fails : public tvx_publication,
                         public ::testing::WithParamInterface<naming_case> {};

TEST_P(tvx_naming_fails, loses_that_copy_alone)
{
    const naming_case &c = GetParam();
    std::vector<std::string> names = sources(c.files);
    traced_result r = traced("linkat:error=EIO:when=2", {"*.DAT", "A:\\ARC"});
    if (r.code == -2)
        GTEST_SKIP() << "strace is not installed";
    EXPECT_EQ(r.out, report(names, c.files - 1));
    EXPECT_EQ(r.code, 2) << r.err;
    unsigned lost = 0;
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        if (lines_naming(r.err, "A:\\ARC\\" + n) == 1) {
            ++lost;
            EXPECT_FALSE(exists(at("a/ARC/" + n)));
        } else {
            EXPECT_TRUE(same_content(at("c/SRC/" + n), at("a/ARC/" + n)));
        }
    }
    EXPECT_EQ(lost, 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(publication, tvx_naming_fails, ::testing::ValuesIn(naming_cases),
                         [](const ::testing::TestParamInfo<naming_case> &row) {
                             return std::string(row.param.name);
                         });

// Two sources of one name into the flat target: the later copy takes the place of the earlier
// one while both wait in the batch, so a failed flush loses one target, reported once.
TEST_F(tvx_publication, a_superseded_copy_is_not_reported_lost)
{
    dir("c/X");
    dir("c/Y");
    file("c/X/A.DAT", "first source");
    stamp("c/X/A.DAT", kSourceTime);
    file("c/Y/A.DAT", "second source, newer");
    stamp("c/Y/A.DAT", kSourceTime + 10);
    traced_result r = traced("syncfs:error=EIO", {"C:\\X\\A.DAT", "C:\\Y\\A.DAT", "A:\\ARC"});
    if (r.code == -2)
        GTEST_SKIP() << "strace is not installed";
    EXPECT_EQ(lines_naming(r.err, "Couldn't write target A:\\ARC\\A.DAT"), 1u) << r.err;
    EXPECT_FALSE(exists(at("a/ARC/A.DAT")));
    EXPECT_NE(r.code, 3);
}

// A copy of the same name still being flushed by the flush thread (its syncfs held up) when the
// later source is decided: the later copy must wait for it, and end up the one on the disk.
TEST_F(tvx_publication, a_copy_in_flight_is_replaced_only_once_named)
{
    dir("c/X");
    for (int i = 0; i < kBatch - 1; ++i) {
        std::string n = "c/X/F" + std::to_string(i) + ".DAT";
        file(n, random_bytes(2000, i + 1));
        stamp(n, kSourceTime);
    }
    file("c/X/Z.DAT", "first source");  // the last of the first batch
    stamp("c/X/Z.DAT", kSourceTime);
    file("c/SRC/Z.DAT", "second source, newer");
    stamp("c/SRC/Z.DAT", kSourceTime + 10);
    traced_result r = traced("syncfs:delay_enter=500000",
                             {"C:\\X\\F*.DAT", "C:\\X\\Z.DAT", "C:\\SRC\\Z.DAT", "A:\\ARC"},
                             "syncfs,linkat,renameat");
    if (r.code == -2)
        GTEST_SKIP() << "strace is not installed";
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_EQ(lines_naming(r.err, "Couldn't"), 0u) << r.err;
    EXPECT_EQ(read_file(at("a/ARC/Z.DAT")), "second source, newer");
    EXPECT_EQ(mtime_of(at("a/ARC/Z.DAT")).tv_sec, kSourceTime + 10);
    // The flush thread names through the descriptors it was given: none closed under it.
    EXPECT_EQ(read_file(at("calls")).find("EBADF"), std::string::npos) << read_file(at("calls"));
}

// A full target where older copies wait in the batch over their replacements: their room comes
// back when the batch is named, so it counts as free both in the check after a failed write and
// when the next copy runs out of room. 32 pages: BIG.DAT (30) fails, OLD.DAT (10 pages) replaces
// its 10-page older copy, then NEW.DAT (15) fits only in the room the older copy gives back.
TEST_F(tvx_publication, room_of_older_copies_waiting_in_the_batch_is_free)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::string why;
    if (!mount_tmpfs("a", std::to_string(32 * page / 1024) + "k", why))
        GTEST_SKIP() << why;
    dir("a/ARC");
    file("a/ARC/OLD.DAT", random_bytes(10 * page, 9));
    stamp("a/ARC/OLD.DAT", kOldTime);
    file("c/SRC/BIG.DAT", random_bytes(30 * page, 1));
    file("c/SRC/OLD.DAT", random_bytes(10 * page, 2));
    file("c/SRC/NEW.DAT", random_bytes(15 * page, 3));
    run_options o;
    o.args = {"BIG.DAT", "OLD.DAT", "NEW.DAT", "A:\\ARC"};
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at("c/SRC");
    o.before_exec = child_defaults;
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("BIG.DAT", "Couldn't write target") +
                         line("OLD.DAT", "Copied") + line("NEW.DAT", "Copied") + summary(2));
    EXPECT_EQ(r.err, "Couldn't write target A:\\ARC\\BIG.DAT: No space left on device\n");
    EXPECT_EQ(r.code(), 2);
    EXPECT_TRUE(same_content(at("c/SRC/OLD.DAT"), at("a/ARC/OLD.DAT")));
    EXPECT_TRUE(same_content(at("c/SRC/NEW.DAT"), at("a/ARC/NEW.DAT")));
    EXPECT_FALSE(exists(at("a/ARC/BIG.DAT")));
}

// A source rewritten, shorter, while its copy is under way (its second read held): the copy
// begins again from the start, cut to nothing first, and is a true copy of what the source is
// now, with its new stamp.
TEST_F(tvx_publication, a_source_changed_while_copied_is_copied_again_whole)
{
    file("c/SRC/BIG.DAT", random_bytes(256 * 1024, 1));
    stamp("c/SRC/BIG.DAT", kSourceTime);
    held_call hold(at("c/SRC/BIG.DAT"), FAN_ACCESS_PERM);
    if (!hold.why_not().empty())
        GTEST_SKIP() << hold.why_not();
    run_options o;
    o.args = {"BIG.DAT", "A:\\ARC"};
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at("c/SRC");
    o.before_exec = child_defaults;
    process p(o);
    ASSERT_TRUE(hold.wait(p.pid(), 2, 10000)) << "tvx never read BIG.DAT twice";
    {
        std::ofstream f(at("c/SRC/BIG.DAT"), std::ios::binary | std::ios::trunc);
        f << random_bytes(5000, 2);
    }
    stamp("c/SRC/BIG.DAT", kSourceTime + 100);
    hold.release();
    run_result r = p.finish(20000);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, banner() + line("BIG.DAT", "Copied") + summary(1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 3);
    EXPECT_TRUE(same_content(at("c/SRC/BIG.DAT"), at("a/ARC/BIG.DAT")));
    EXPECT_EQ(mtime_of(at("a/ARC/BIG.DAT")).tv_sec, kSourceTime + 100);
}

}  // namespace
}  // namespace e2e
