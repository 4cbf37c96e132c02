// What the host cannot give must never pass for nothing: a directory whose listing fails (EIO
// from a FUSE filesystem of our own), too few descriptors, too little address space. Each is
// reported on the error stream and counted as a failure, or refused at start; a run never ends
// with "nothing failed" over files it did not back up, nor by an uncaught exception.
#include "e2e_support.h"

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace e2e {
namespace {

std::set<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> v = list_dir(dir);
    return {v.begin(), v.end()};
}

// --- Unreadable directories --------------------------------------------------------------------
// C: is faulty_fs over {T}/back: every directory named BAD there fails readdir with EIO; an
// entry named SICK is listed but its status fails with EIO, one named GONE is listed but not
// found. The target A: is a plain directory.
class unreadable_dirs : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        for (const char *d : {"back", "back/BAD", "back/SUB", "back/SUB/BAD", "c", "a"})
            dir(d);
        file("back/GOOD.TXT", "good");
        file("back/BAD/IN.TXT", "in");
        file("back/BAD/good.txt", "an older copy");  // shown as GOOD.TXT
        stamp("back/BAD/good.txt", 946684800);
        file("back/SUB/OK.TXT", "ok");
        file("back/SUB/BAD/DEEP.TXT", "deep");
        std::string why;
        fs = start_faulty_fs({at("back"), at("c"), "BAD", "SICK", "GONE"}, at("c"), why);
        if (fs < 0)
            GTEST_SKIP() << why;
        ASSERT_GT(fs, 0) << why;
        mounted = true;
    }
    void TearDown() override
    {
        stop_faulty_fs(fs, at("c"), mounted);
        scratch::TearDown();
    }
    pid_t fs = -1;
    bool mounted = false;
};

struct unreadable_case {
    const char *what;
    std::vector<std::string> args;
    const char *cwd;                 // in the FUSE drive
    const char *err;                 // the whole error stream
    int code;
    std::set<std::string> copied;    // what the target directory holds after
};

TEST_F(unreadable_dirs, a_listing_that_fails_is_reported_and_counted_as_a_failure)
{
    const unreadable_case cases[] = {
        {"a pattern in it", {"C:\\BAD\\*.*", "A:"}, "c",
         "Couldn't list directory C:\\BAD: Input/output error\n", 1, {}},
        {"the directory named", {"C:\\BAD", "A:"}, "c",
         "Couldn't list directory C:\\BAD: Input/output error\n", 1, {}},
        {"a walk from here", {"*.*", "A:", "/GS"}, "c",
         "Couldn't enter directory C:\\BAD: Input/output error\n"
         "Couldn't enter directory C:\\SUB\\BAD: Input/output error\n",
         2, {"GOOD.TXT", "OK.TXT"}},
        {"a walk of the drive", {"*.*", "A:", "/G"}, "c/SUB",
         "Couldn't enter directory C:\\BAD: Input/output error\n"
         "Couldn't enter directory C:\\SUB\\BAD: Input/output error\n",
         2, {"GOOD.TXT", "OK.TXT"}},
    };
    for (const unreadable_case &c : cases) {
        SCOPED_TRACE(c.what);
        run_options o;
        o.args = c.args;
        o.drives = drives("C={T}/c;A={T}/a");
        o.cwd = at(c.cwd);
        o.before_exec = child_defaults;
        run_result r = run(o);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code(), c.code) << r.out;
        EXPECT_EQ(names_in(at("a")), c.copied);
        for (const std::string &name : list_dir(at("a")))
            unlink(at("a/" + name).c_str());
    }
}

// For before_exec: one processor, where a run reads no status ahead on helper threads.
void one_processor()
{
    child_defaults();
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) {
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
            return;
        }
}

// An entry that is listed but whose status cannot be read is no entry gone: left out, it would
// be missing from the backup without a word. Its file cannot be opened and its directory cannot
// be entered, and both count. An entry listed and then not found went away: nothing to say.
TEST_F(unreadable_dirs, an_entry_whose_status_fails_is_reported_and_counted_as_a_failure)
{
    file("back/SICK", "its status fails");
    dir("back/SUB/SICK");
    file("back/SUB/SICK/BELOW.TXT", "below");
    file("back/GONE", "listed, then not found");
    struct entry_case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> failed;  // the report lines that say so
        const char *err;
        std::set<std::string> copied;
        void (*before_exec)() = child_defaults;  // one_processor: the status read by the run
    };
    const entry_case cases[] = {
        {"a pattern", {"*.*", "A:"}, {"SICK"}, "Couldn't open source SICK: Input/output error\n",
         {"GOOD.TXT"}},
        {"a pattern, nothing read ahead", {"*.*", "A:"}, {"SICK"},
         "Couldn't open source SICK: Input/output error\n", {"GOOD.TXT"}, one_processor},
        {"a walk", {"*.*", "A:", "/GS"}, {"C:\\SICK", "C:\\SUB\\SICK"},
         "Couldn't open source C:\\SICK: Input/output error\n"
         "Couldn't enter directory C:\\BAD: Input/output error\n"
         "Couldn't enter directory C:\\SICK: Input/output error\n"
         "Couldn't open source C:\\SUB\\SICK: Input/output error\n"
         "Couldn't enter directory C:\\SUB\\BAD: Input/output error\n"
         "Couldn't enter directory C:\\SUB\\SICK: Input/output error\n",
         {"GOOD.TXT", "OK.TXT"}},
        {"a listing", {"*.*", "A:", "/L"}, {"SICK"}, "", {}},
    };
    for (const entry_case &c : cases) {
        SCOPED_TRACE(c.what);
        run_options o;
        o.args = c.args;
        o.drives = drives("C={T}/c;A={T}/a");
        o.cwd = at("c");
        o.before_exec = c.before_exec;
        run_result r = run(o);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code(), 2) << r.out;
        for (const std::string &path : c.failed)
            EXPECT_NE(r.out.find(line(path, "Couldn't open source")), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("GONE"), std::string::npos) << r.out;
        EXPECT_EQ(names_in(at("a")), c.copied);
        for (const std::string &name : list_dir(at("a")))
            unlink(at("a/" + name).c_str());
    }
}

// A copy is found by its source's own name, which needs no listing where names keep their case:
// a directory whose listing fails still takes GOOD.TXT's copy, and good.txt (shown as GOOD.TXT
// there, the copy of another name) is left as it was.
TEST_F(unreadable_dirs, a_target_directory_that_cannot_be_listed_takes_copies_by_their_own_names)
{
    run_options o;
    o.args = {"C:\\GOOD.TXT", "C:\\BAD"};
    o.drives = drives("C={T}/c");
    o.cwd = at("c");
    o.before_exec = child_defaults;
    run_result r = run(o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 3) << r.out;
    EXPECT_EQ(names_in(at("back/BAD")), (std::set<std::string>{"GOOD.TXT", "IN.TXT", "good.txt"}));
    EXPECT_EQ(read_file(at("back/BAD/GOOD.TXT")), "good");
    EXPECT_EQ(read_file(at("back/BAD/good.txt")), "an older copy");
}

// --- Descriptor limits -------------------------------------------------------------------------
// A /GS tree of a few hundred files in nested directories, and one file large enough to be
// written back while it is copied.
class descriptor_limits : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("a");
        std::string path = "c";
        dir(path);
        for (int level = 1; level <= 6; ++level) {
            path += "/L" + std::to_string(level);
            dir(path);
            for (int branch = 1; branch <= 2; ++branch) {
                std::string d = path + "/B" + std::to_string(branch);
                dir(d);
                for (int i = 0; i < 20; ++i) {
                    // Appended piece by piece: "F" + to_string(...) sets off GCC 12's false
                    // -Wrestrict at -O3.
                    std::string name = "F";
                    name += std::to_string(level);
                    name += std::to_string(branch);
                    name += "_";
                    name += std::to_string(i);
                    name += ".TXT";
                    file(d + "/" + name, name);
                    expected.insert(name);
                }
            }
        }
        file("c/L1/BIG.DAT", random_bytes(9 << 20, 7));
        expected.insert("BIG.DAT");
    }
    run_result run_with(int limit)
    {
        descriptors = limit;
        run_options o;
        o.args = {"*.*", "A:", "/GS", "/Q"};
        o.drives = drives("C={T}/c;A={T}/a");
        o.cwd = at("c");
        o.before_exec = limited;
        o.timeout_ms = 120000;
        return run(o);
    }
    void empty_target()
    {
        for (const std::string &name : list_dir(at("a")))
            unlink(at("a/" + name).c_str());
    }
    // The child holds its three streams alone: nothing of the test's own counts against it.
    static void limited()
    {
        child_defaults();
        syscall(SYS_close_range, 3U, ~0U, 0U);
        struct rlimit lim = {static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    static inline int descriptors = 0;
    std::set<std::string> expected;
};

// Below the least a run can work with, it refuses at start with one line; from that least up
// every file is backed up.
TEST_F(descriptor_limits, too_few_are_refused_at_start_and_the_least_allowed_is_enough)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer needs descriptors of its own at a run's exit";
#endif
    run_result refused = run_with(5);
    std::smatch m;
    std::regex line("Too few file descriptors: ulimit -n is 5, this run needs ([0-9]+)\n");
    ASSERT_TRUE(std::regex_match(refused.err, m, line)) << refused.err << refused.out;
    EXPECT_EQ(refused.code(), 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(list_dir(at("a")).empty());
    int least = std::stoi(m[1]);
    ASSERT_GT(least, 5);

    for (int limit : {6, 8, least - 1}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        run_result r = run_with(limit);
        EXPECT_EQ(r.err, "Too few file descriptors: ulimit -n is " + std::to_string(limit) +
                             ", this run needs " + std::to_string(least) + "\n");
        EXPECT_EQ(r.code(), 1);
        EXPECT_TRUE(list_dir(at("a")).empty());
    }
    for (int limit = least; limit <= 40; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        run_result r = run_with(limit);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code(), 3);
        EXPECT_EQ(names_in(at("a")), expected);
        empty_target();
    }
}

// --- Address space -----------------------------------------------------------------------------
// C:\HUGE holds so many long names that its listing needs megabytes; C:\SMALL a few files. The
// limit on the address space is the least (in steps of 512 KiB) under which a walk of the tree
// with HUGE empty backs everything up; 1 MiB is added, far less than HUGE's listing needs.
class address_space : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        for (const char *d : {"a", "c", "c/HUGE", "c/SMALL"})
            dir(d);
        for (int i = 0; i < 5; ++i)
            file("c/SMALL/S" + std::to_string(i) + ".TXT", "small");
    }
    void fill_huge()
    {
        std::string stem(110, 'n');
        for (int i = 0; i < 60000; ++i) {
            int fd = creat(at("c/HUGE/" + stem + std::to_string(i)).c_str(), 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            close(fd);
        }
    }
    run_result run_in(long kib, std::vector<std::string> args)
    {
        address_kib = kib;
        run_options o;
        o.args = std::move(args);
        o.drives = drives("C={T}/c;A={T}/a");
        o.cwd = at("c");
        o.before_exec = limited_space;
        run_result r = run(o);
        copied = names_in(at("a"));
        for (const std::string &name : list_dir(at("a")))
            unlink(at("a/" + name).c_str());
        return r;
    }
    static void limited_space()
    {
        child_defaults();
        struct rlimit lim = {static_cast<rlim_t>(address_kib) * 1024,
                             static_cast<rlim_t>(address_kib) * 1024};
        setrlimit(RLIMIT_AS, &lim);
    }
    static inline long address_kib = 0;
    std::set<std::string> copied;
};

struct memory_case {
    const char *what;
    std::vector<std::string> args;
    const char *err;
    int code;
    std::set<std::string> copied;
};

TEST_F(address_space, a_listing_that_runs_out_of_memory_is_reported_not_an_abort)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#endif
    const std::set<std::string> small = {"S0.TXT", "S1.TXT", "S2.TXT", "S3.TXT", "S4.TXT"};
    long enough = 0;
    for (long kib = 6144; kib <= 65536 && enough == 0; kib += 512)
        if (run_in(kib, {"*.*", "A:", "/GS", "/Q"}).code() == 3 && copied == small)
            enough = kib;
    ASSERT_NE(enough, 0) << "no limit up to 64 MiB lets the walk run";
    fill_huge();

    const memory_case cases[] = {
        {"the directory searched", {"C:\\HUGE\\*.*", "A:", "/Q"},
         "Couldn't list directory C:\\HUGE: Cannot allocate memory\n", 1, {}},
        {"a walk through it", {"*.*", "A:", "/GS", "/Q"},
         "Couldn't enter directory C:\\HUGE: Cannot allocate memory\n", 2, small},
    };
    for (const memory_case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", ulimit -v " + std::to_string(enough + 1024));
        run_result r = run_in(enough + 1024, c.args);
        EXPECT_EQ(r.signal(), 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(copied, c.copied);
    }
}

// Whatever the limit, no allocation failure escapes: no abort, an exit code of 1 to 3, a line
// saying what ran out where the run did not finish, and no copy that lies. With room enough
// (64 MiB, where the copy buffer once stepped down a byte at a time) every file is copied.
TEST_F(address_space, every_limit_ends_in_a_report_never_an_abort)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#endif
    std::set<std::string> all;
    for (int d = 0; d < 4; ++d) {
        std::string sub = "c/SMALL/D" + std::to_string(d);
        dir(sub);
        for (int i = 0; i < 40; ++i) {
            std::string name = "F";
            name += std::to_string(d);
            name += "_";
            name += std::to_string(i);
            name += ".DAT";
            file(sub + "/" + name, std::string(1000 + 997 * i, static_cast<char>('a' + i % 26)));
            all.insert(name);
        }
    }
    all.insert({"S0.TXT", "S1.TXT", "S2.TXT", "S3.TXT", "S4.TXT"});
    for (long kib : {8192L, 8704L, 9216L, 10240L, 12288L, 16384L, 32768L, 65536L}) {
        SCOPED_TRACE("ulimit -v " + std::to_string(kib));
        run_result r = run_in(kib, {"*.*", "A:", "/GS", "/Q"});
        EXPECT_EQ(r.signal(), 0) << r.err;
        EXPECT_GE(r.code(), 1);
        EXPECT_LE(r.code(), 3);
        if (r.code() != 3) {
            EXPECT_TRUE(r.err.find("Insufficient memory") != std::string::npos ||
                        r.err.find("Couldn't") != std::string::npos)
                << r.err;
        }
        if (kib == 65536) {
            EXPECT_EQ(r.code(), 3) << r.err;
            EXPECT_EQ(copied, all);
        }
    }
}

}  // namespace
}  // namespace e2e
