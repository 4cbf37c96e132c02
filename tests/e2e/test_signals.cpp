// Signals in the middle of a run: whatever ends it, no target is left that a later run takes as
// current while it differs from its source, the last good copy survives, and a clean rerun
// converges. A dead standard output and a file-size limit never stop a backup.
#include "e2e_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

// Big enough that its copy is caught under way; real data, so that a copy that skips holes
// still has to write it all.
constexpr off_t kBig = 32LL << 20;
constexpr long long kSourceTime = 1600000000;  // the sources' stamps, in the past
constexpr long long kOldTime = 946684800;      // older copies already on the target

char process_state(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t p = text.rfind(')');
    return p == std::string::npos || p + 2 >= text.size() ? '?' : text[p + 2];
}

bool stopped(pid_t pid)
{
    for (int i = 0; i < 1000; ++i) {
        if (process_state(pid) == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Twenty small files, then the big M.DAT, then twenty more; older copies of three of them are
// on the target already, M.DAT's among them.
class tvx_signals : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c");
        dir("a");
        unsigned seed = 1;
        for (const char *group : {"A", "Z"})
            for (int i = 0; i < 20; ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "%s%02d.DAT", group, i);
                names.push_back(name);
                file(std::string("c/") + name, random_bytes(8192, seed++));
            }
        names.push_back("M.DAT");
        std::sort(names.begin(), names.end());
        int fd = open(at("c/M.DAT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block = random_bytes(1 << 20, 99);
        for (off_t done = 0; done < kBig; done += static_cast<off_t>(block.size()))
            ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        close(fd);
        for (std::size_t i = 0; i < names.size(); ++i)
            stamp("c/" + names[i], kSourceTime + 2 * static_cast<long long>(i), 123456789);
        options.args = {"*.DAT", "A:"};
        options.drives = drives("A={T}/a;C={T}/c");
        options.cwd = at("c");
        options.before_exec = child_defaults;
    }

    void older_copies()
    {
        std::filesystem::remove_all(at("a"));
        dir("a");
        for (const char *name : {"A05.DAT", "M.DAT", "Z05.DAT"}) {
            file(std::string("a/") + name, std::string("old copy of ") + name);
            stamp(std::string("a/") + name, kOldTime);
        }
    }

    // Every target is absent, older than its source, or a true copy.
    void expect_no_lying_copy()
    {
        for (const std::string &n : names)
            EXPECT_EQ(lying_copy(at("c/" + n), at("a/" + n)), "") << n;
    }

    void expect_true_copy(const std::string &name)
    {
        SCOPED_TRACE(name);
        ASSERT_TRUE(exists(at("a/" + name)));
        EXPECT_TRUE(same_content(at("c/" + name), at("a/" + name)));
        struct timespec s = mtime_of(at("c/" + name)), t = mtime_of(at("a/" + name));
        EXPECT_EQ(t.tv_sec, s.tv_sec);
        EXPECT_EQ(t.tv_nsec, s.tv_nsec);
    }

    // A clean rerun copies the rest; a third run finds everything current.
    void expect_rerun_converges()
    {
        run_options o = options;
        run_result again = run(o);
        ASSERT_FALSE(again.timed_out);
        EXPECT_EQ(again.code(), 3) << again.out << again.err;
        EXPECT_EQ(again.err, "");
        for (const std::string &n : names)
            expect_true_copy(n);
        EXPECT_EQ(list_dir(at("a")), names);
        run_result third = run(o);
        std::string expected = banner();
        for (const std::string &n : names)
            expected += line(n, "Target still current");
        EXPECT_EQ(third.out, expected + summary(0));
        EXPECT_EQ(third.code(), 1);
    }

    std::vector<std::string> names;
    run_options options;
};

struct signal_case {
    int sig;
    // Handled like SIGTERM: every copy already reported "Copied" is kept. The rest (SIGKILL, and
    // the signals of a program fault) may lose those, but never leave a lying copy.
    bool keeps_copied;
};

const signal_case signal_cases[] = {
    {SIGHUP, true},    {SIGINT, true},   {SIGQUIT, true},    {SIGTERM, true},  {SIGUSR1, true},
    {SIGUSR2, true},   {SIGALRM, true},  {SIGVTALRM, true},  {SIGPROF, true},  {SIGXCPU, true},
    {SIGIO, true},     {SIGPWR, true},   {SIGSTKFLT, true},  {SIGSYS, false},  {SIGTRAP, false},
    {SIGABRT, false},  {SIGBUS, false},  {SIGFPE, false},    {SIGILL, false},  {SIGSEGV, false},
    {SIGKILL, false},
};

void PrintTo(const signal_case &c, std::ostream *os)
{
    *os << "SIG" << sigabbrev_np(c.sig);
}

class tvx_signal_table : public tvx_signals, public ::testing::WithParamInterface<signal_case> {};

// Each signal lands while M.DAT is being copied: the run is stopped there, sent the signal, and
// let go.
TEST_P(tvx_signal_table, mid_copy_leaves_no_lying_copy_and_rerun_converges)
{
    const signal_case c = GetParam();
    const std::string m_line = std::string("M.DAT") + std::string(40 - 5, ' ') + "   ";
    std::unique_ptr<pty_process> started;
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        older_copies();
        started = std::make_unique<pty_process>(options);
        pty_process &p = *started;
        ASSERT_TRUE(p.wait_for_output(m_line, 20000)) << p.output();
        bool under_way = false;
        for (int i = 0; i < 20000 && !p.ended(); ++i) {
            if (largest_open_for_writing(p.pid()) >= (2 << 20)) {
                under_way = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(under_way) << "the copy of M.DAT never got going";
        p.kill(SIGSTOP);
        ASSERT_TRUE(stopped(p.pid()));
        // On a busy machine the copy may end before the stop lands: then the run is made again.
        caught = largest_open_for_writing(p.pid()) < kBig;
        if (!caught) {
            p.kill(SIGKILL);
            p.wait_exit(20000);
        }
    }
    ASSERT_TRUE(caught) << "M.DAT was copied before the stop, five times over";
    pty_process &p = *started;
    p.kill(c.sig);
    p.kill(SIGCONT);
    ASSERT_TRUE(p.wait_exit(20000)) << "tvx did not end after the signal";
    if (c.sig == SIGINT) {
        EXPECT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 0) << p.status();
        const std::string tail = m_line + "Aborted at your request\n";
        EXPECT_TRUE(p.output().size() >= tail.size() &&
                    p.output().compare(p.output().size() - tail.size(), tail.size(), tail) == 0)
            << p.output();
    } else {
        EXPECT_TRUE(WIFSIGNALED(p.status()) && WTERMSIG(p.status()) == c.sig) << p.status();
    }
    expect_no_lying_copy();
    // The last good backup of M.DAT is never given up for a copy that did not finish.
    const std::string m_now = read_file(at("a/M.DAT"));
    EXPECT_TRUE(m_now == "old copy of M.DAT")
        << "a/M.DAT now " << (exists(at("a/M.DAT")) ? std::to_string(m_now.size()) + " bytes" : "gone");
    EXPECT_EQ(mtime_of(at("a/M.DAT")).tv_sec, kOldTime);
    if (c.keeps_copied) {
        std::vector<std::string> copied = copied_names(p.output());
        EXPECT_EQ(copied.size(), 20u) << p.output();
        for (const std::string &n : copied)
            expect_true_copy(n);
    }
    expect_rerun_converges();
}

INSTANTIATE_TEST_SUITE_P(terminating, tvx_signal_table, ::testing::ValuesIn(signal_cases),
                         [](const ::testing::TestParamInfo<signal_case> &row) {
                             return std::string("SIG") + sigabbrev_np(row.param.sig);
                         });

// `tvx ... | head -2`: the pipe dies after the banner, and every file is still backed up.
TEST_F(tvx_signals, dead_standard_output_does_not_stop_the_backup)
{
    std::filesystem::remove_all(at("c"));
    dir("c");
    names.clear();
    for (int i = 0; i < 3000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%04d.DAT", i);
        names.push_back(name);
        file(std::string("c/") + name, "file " + std::to_string(i));
        stamp(std::string("c/") + name, kSourceTime + 2 * i, 5000);
    }
    run_result r = run_head(options, 2);
    ASSERT_FALSE(r.timed_out) << "tvx did not end after its output died";
    EXPECT_EQ(r.out, banner());
    std::size_t missing = 0;
    for (const std::string &n : names)
        missing += !exists(at("a/" + n)) || read_file(at("a/" + n)) != read_file(at("c/" + n)) ||
                   mtime_of(at("a/" + n)).tv_nsec != 5000;
    EXPECT_EQ(missing, 0u) << "of " << names.size() << " files, status " << r.status;
}

void one_mebibyte_limit()
{
    child_defaults();
    struct rlimit limit = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Under `ulimit -f` a file over the limit fails on its own line and the run goes on.
TEST_F(tvx_signals, file_size_limit_fails_that_file_only_and_leaves_nothing_partial)
{
    std::filesystem::remove_all(at("c"));
    dir("c");
    file("c/A.DAT", random_bytes(10000, 1));
    file("c/BIG.DAT", random_bytes(2 << 20, 2));
    file("c/C.DAT", random_bytes(10000, 3));
    file("c/OLD.DAT", random_bytes(2 << 20, 4));
    file("a/OLD.DAT", "old copy");
    stamp("a/OLD.DAT", kOldTime);
    names = {"A.DAT", "BIG.DAT", "C.DAT", "OLD.DAT"};
    run_options o = options;
    o.before_exec = one_mebibyte_limit;
    run_result r = run(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, banner() + line("A.DAT", "Copied") + line("BIG.DAT", "Couldn't write target") +
                         line("C.DAT", "Copied") + line("OLD.DAT", "Couldn't write target") +
                         summary(2));
    EXPECT_EQ(r.err, "Couldn't write target A:BIG.DAT: File too large\n"
                     "Couldn't write target A:OLD.DAT: File too large\n");
    EXPECT_EQ(r.code(), 2) << "status " << r.status;
    EXPECT_FALSE(exists(at("a/BIG.DAT")));
    expect_no_lying_copy();
    expect_true_copy("A.DAT");
    expect_true_copy("C.DAT");

    run_result again = run(options);
    EXPECT_EQ(again.out, banner() + line("A.DAT", "Target still current") + line("BIG.DAT", "Copied") +
                             line("C.DAT", "Target still current") + line("OLD.DAT", "Copied") +
                             summary(2));
    for (const std::string &n : names)
        expect_true_copy(n);
}

}  // namespace
}  // namespace e2e
