// --verify at its limits: a run that runs out of memory still says every copy it made, the
// interrupt key or a terminating signal in the middle of a read-back ends the run there, with
// no line claiming a copy the run did not prove, and a medium that does not keep what it was
// given is caught before the copy takes the place of an older one.
#include "e2e_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <unistd.h>

namespace e2e {
namespace {

// --- Out of memory ---------------------------------------------------------------------------

rlim_t address_space_limit = RLIM_INFINITY;

void limit_address_space()
{
    child_defaults();
    struct rlimit r = {address_space_limit, address_space_limit};
    setrlimit(RLIMIT_AS, &r);
}

struct memory_case {
    const char *name;
    bool clear_archive;  // /A: each source's clear waits for the end's read-back too
};

class read_back_memory : public scratch, public ::testing::WithParamInterface<memory_case> {};

// Under any address-space limit the run ends by its own exit, and once it made a copy, its
// summary counts exactly the copies its lines call copied, and those are the copies on the
// target. The limits tried close in on the one where the run stops part way, where a run that
// keeps a record of each copy in memory dies of it with nothing said.
TEST_P(read_back_memory, a_run_short_of_memory_says_every_copy_it_made)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#endif
    const memory_case &c = GetParam();
    constexpr int files = 10000;
    dir("c");
    dir("a");
    // A target in memory: the runs cost no disk flushes.
    std::string why;
    if (!mount_tmpfs("a", "64m", why))
        GTEST_SKIP() << why;
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%05d.DAT", i);
        names.push_back(name);
        file(std::string("c/") + name, name);
    }
    run_options o;
    o.args = {"C:\\*.DAT", "A:\\", "--verify"};
    if (c.clear_archive)
        o.args.push_back("/A");
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at("c");
    o.before_exec = limit_address_space;
    o.timeout_ms = 120000;
    rlim_t low = 4 << 20;
    rlim_t high = 128 << 20;
    bool stopped_part_way = false;
    while (high - low > (256 << 10)) {
        rlim_t mid = low + (high - low) / 2;
        address_space_limit = mid;
        for (const std::string &n : list_dir(at("a")))
            std::filesystem::remove(at("a/" + n));
        if (c.clear_archive)
            for (const std::string &n : names)
                dosattrib("c/" + n, "0x20");
        run_result r = run(o);
        SCOPED_TRACE("limit " + std::to_string(mid >> 10) + " KiB: " + r.err);
        ASSERT_FALSE(r.timed_out);
        ASSERT_GE(r.code(), 0) << "ended by signal " << r.signal();
        std::vector<std::string> made = list_dir(at("a"));
        if (!made.empty()) {
            std::vector<std::string> claimed = copied_names(r.out);
            for (std::string &n : claimed)
                n = n.substr(n.rfind('\\') + 1);
            std::sort(claimed.begin(), claimed.end());
            EXPECT_EQ(claimed, made);
            EXPECT_NE(r.out.find(summary(static_cast<unsigned>(made.size()))), std::string::npos)
                << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 200));
            for (const std::string &n : made)
                ASSERT_EQ(read_file(at("a/" + n)), n) << n;
        }
        if (static_cast<int>(made.size()) == files) {
            high = mid;
        } else {
            stopped_part_way = stopped_part_way || !made.empty();
            low = mid;
        }
        if (HasFailure())
            return;
    }
    EXPECT_TRUE(stopped_part_way) << "no limit stopped the run between its copies";
}

INSTANTIATE_TEST_SUITE_P(cases, read_back_memory,
                         ::testing::Values(memory_case{"lines_and_list", false},
                                           memory_case{"and_archive_clears", true}),
                         [](const ::testing::TestParamInfo<memory_case> &i) {
                             return std::string(i.param.name);
                         });

// Without --verify, every limit below the least a whole run needs, step by step: whatever ends
// a run that started (its own finish, or the end for want of memory that names the batch from
// the handler), it ends by its exit, and each copy a line calls copied is on the target, whole.
// The handler's naming once died on a stack the limit kept from growing, reported copies never
// named.
using read_back_memory_plain = scratch;

TEST_F(read_back_memory_plain, every_limit_ends_by_exit_with_each_reported_copy_made)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#endif
    constexpr int files = 2000;
    dir("c");
    dir("a");
    std::string why;
    if (!mount_tmpfs("a", "32m", why))
        GTEST_SKIP() << why;
    for (int i = 0; i < files; ++i)
        file("c/F" + std::to_string(i) + ".DAT", "file " + std::to_string(i));
    run_options o;
    o.args = {"*.DAT", "A:"};
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at("c");
    o.before_exec = limit_address_space;
    o.timeout_ms = 120000;
    auto empty_target = [&] {
        for (const std::string &n : list_dir(at("a")))
            std::filesystem::remove(at("a/" + n));
    };
    // The least limit under which the whole run is made, to 128 KiB.
    rlim_t low = 4 << 20;
    rlim_t high = 64 << 20;
    while (high - low > (128 << 10)) {
        address_space_limit = low + (high - low) / 2;
        empty_target();
        run_result r = run(o);
        (list_dir(at("a")).size() == files ? high : low) = address_space_limit;
    }
    for (rlim_t limit = high; limit + (4 << 20) > high && limit > (4 << 20); limit -= 32 << 10) {
        address_space_limit = limit;
        empty_target();
        run_result r = run(o);
        SCOPED_TRACE("limit " + std::to_string(limit >> 10) + " KiB: " + r.err);
        ASSERT_FALSE(r.timed_out);
        // Before start-up (the loader, the first static state) the run may die of the limit:
        // then it has printed and made nothing.
        if (!r.out.empty() || !list_dir(at("a")).empty()) {
            ASSERT_GE(r.code(), 0) << "ended by signal " << r.signal();
        }
        for (std::string n : copied_names(r.out)) {
            n = n.substr(n.rfind('\\') + 1);
            ASSERT_EQ(read_file(at("a/" + n)), "file " + n.substr(1, n.size() - 5)) << n;
        }
    }
}

// --- Interrupted read-back ---------------------------------------------------------------------

// A copy read back before its name is unnamed: its path is no name of the directory.
bool unnamed(const std::string &path)
{
    return path.find("(deleted)") != std::string::npos;
}

bool first_unnamed(const std::string &path, int)
{
    return unnamed(path);
}

// The run's last read-back opens each copy by its name: the fifth it reads.
bool fifth_named(const std::string &path, int named)
{
    return !unnamed(path) && named == 5;
}

// Every read of a file on one mount, by one process, through a fanotify permission mark: all
// pass at once but the first that chosen() picks, which is held until let_go(). What is read
// after that is noted.
class read_watch {
public:
    // chosen gets each read's path and how many files of a name (not unnamed) were read so
    // far, this one counted.
    read_watch(const std::string &mount, bool (*chosen)(const std::string &path, int named))
        : chosen_(chosen)
    {
        group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID,
                               O_RDONLY | O_LARGEFILE);
        if (group_ < 0) {
            why_ = std::string("fanotify_init: ") + std::strerror(errno);
            return;
        }
        if (fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_ACCESS_PERM, AT_FDCWD,
                          mount.c_str()) != 0) {
            why_ = "fanotify_mark " + mount + ": " + std::strerror(errno);
            return;
        }
        answerer_ = std::thread([this] { answer(); });
    }
    ~read_watch()
    {
        stop_ = true;
        let_go();
        if (answerer_.joinable())
            answerer_.join();
        if (group_ >= 0)
            close(group_);
    }
    const std::string &why_not() const { return why_; }
    // The run watched; reads of other processes pass unseen.
    void watch(pid_t pid) { pid_ = pid; }
    // Waits until the chosen read is held: its path and whether the main thread made it.
    bool wait_held(int timeout_ms, std::string &path, bool &by_main)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [this] { return held_fd_ >= 0; }))
            return false;
        path = held_path_;
        by_main = held_tid_ == pid_;
        return true;
    }
    void let_go()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_fd_ < 0)
            return;
        allow(held_fd_);
        held_fd_ = -2;  // once only
    }
    // The files read after the held one was let go, but itself.
    std::set<std::string> read_after()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return after_;
    }

private:
    void allow(int fd)
    {
        struct fanotify_response r = {fd, FAN_ALLOW};
        ssize_t ignored = ::write(group_, &r, sizeof r);
        (void)ignored;
        close(fd);
    }
    void answer()
    {
        std::set<std::string> named;
        while (!stop_) {
            struct pollfd pfd = {group_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            alignas(fanotify_event_metadata) char buf[4096];
            ssize_t len = ::read(group_, buf, sizeof buf);
            auto *e = reinterpret_cast<fanotify_event_metadata *>(buf);
            for (; len > 0 && FAN_EVENT_OK(e, len); e = FAN_EVENT_NEXT(e, len)) {
                if (e->fd < 0)
                    continue;
                char link[64];
                char target[4096] = {};
                std::snprintf(link, sizeof link, "/proc/self/fd/%d", e->fd);
                ssize_t got = readlink(link, target, sizeof target - 1);
                std::string path(target, got > 0 ? static_cast<std::size_t>(got) : 0);
                std::lock_guard<std::mutex> lock(mutex_);
                bool ours = is_ours(static_cast<pid_t>(e->pid));
                if (ours && !unnamed(path))
                    named.insert(path);
                if (ours && held_fd_ == -1 && chosen_(path, static_cast<int>(named.size()))) {
                    held_fd_ = e->fd;
                    held_path_ = path;
                    held_tid_ = static_cast<pid_t>(e->pid);
                    changed_.notify_all();
                    continue;
                }
                if (ours && held_fd_ == -2 && path != held_path_)
                    after_.insert(path);
                allow(e->fd);
            }
        }
    }
    bool is_ours(pid_t tid) const
    {
        pid_t pid = pid_;
        return pid != 0 && (tid == pid || exists("/proc/" + std::to_string(pid) + "/task/" +
                                                 std::to_string(tid)));
    }

    std::atomic<pid_t> pid_{0};
    bool (*chosen_)(const std::string &, int);
    int group_ = -1;
    std::string why_;
    std::thread answerer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_fd_ = -1;  // -1: none held yet; -2: let go
    std::string held_path_;
    pid_t held_tid_ = 0;
    std::set<std::string> after_;
};

bool signal_pending(pid_t pid, int sig)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

struct interrupt_case {
    const char *name;
    bool (*chosen)(const std::string &, int);
    bool key;             // Ctrl-C on the terminal, else SIGTERM
    int lines_proven;     // report lines shown before the one the read-back stopped on
};

class read_back_interrupted : public scratch,
                              public ::testing::WithParamInterface<interrupt_case> {};

// The read-back is held on one copy's read while the key is pressed or the signal sent, then let
// go: the run ends at once, reading no other copy, its lines up to the copies proven and no
// further (the key; a signal shows none), and no copy on the target lies.
TEST_P(read_back_interrupted, ends_at_the_read_under_way)
{
    const interrupt_case &c = GetParam();
    std::string why;
    dir("c");
    dir("a");
    if (!mount_tmpfs("a", "4m", why))
        GTEST_SKIP() << why;
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%02d.DAT", i);
        names.push_back(name);
        file(std::string("c/") + name, random_bytes(3000, static_cast<unsigned>(i)));
    }
    run_options o;
    o.args = {"C:\\*.DAT", "A:\\", "--verify"};
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at("c");
    o.before_exec = child_defaults;
    // The mark is on the mount before the run starts.
    read_watch watch(at("a"), c.chosen);
    if (!watch.why_not().empty())
        GTEST_SKIP() << watch.why_not();
    pty_process p(o);
    watch.watch(p.pid());
    std::string held;
    bool by_main = false;
    if (!watch.wait_held(20000, held, by_main)) {
        p.wait_exit(20000);
        FAIL() << "no read held: " << p.output();
    }
    if (c.key)
        p.send("\x03");
    else
        p.kill(SIGTERM);
    int sig = c.key ? SIGINT : SIGTERM;
    // A read held on the main thread keeps the signal pending until it returns; another thread's
    // leaves the main thread free to take it at once.
    for (int i = 0; i < 5000 && by_main && !signal_pending(p.pid(), sig); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!by_main)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    watch.let_go();
    ASSERT_TRUE(p.wait_exit(20000)) << p.output();
    EXPECT_EQ(watch.read_after(), std::set<std::string>{}) << "read on after " << held;
    // The terminal's echo of the key is not the run's.
    std::string out = p.output();
    for (std::size_t echo; (echo = out.find("^C")) != std::string::npos;)
        out.erase(echo, 2);
    if (c.key) {
        ASSERT_TRUE(WIFEXITED(p.status()));
        EXPECT_EQ(WEXITSTATUS(p.status()), 0);
        // The lines of the copies proven, then the line of the one whose proof was cut short,
        // ended by the key's message.
        std::vector<std::string> shown = copied_names(out);
        ASSERT_EQ(shown.size(), static_cast<std::size_t>(c.lines_proven)) << out;
        std::string expected = banner();
        for (const std::string &n : shown)
            expected += line(n, "Copied");
        ASSERT_EQ(out.substr(0, expected.size()), expected) << out;
        std::string rest = out.substr(expected.size());
        std::string cut = rest.substr(0, rest.find(' '));
        if (c.lines_proven > 0) {
            EXPECT_EQ(cut, "C:\\" + held.substr(held.rfind('/') + 1));
        }
        EXPECT_EQ(rest, line(cut, "Aborted at your request")) << out;
    } else {
        ASSERT_TRUE(WIFSIGNALED(p.status()));
        EXPECT_EQ(WTERMSIG(p.status()), SIGTERM);
        EXPECT_EQ(out, banner()) << "a killed run shows nothing it held";
    }
    for (const std::string &n : names)
        EXPECT_EQ(lying_copy(at("c/" + n), at("a/" + n)), "") << n;
}

INSTANTIATE_TEST_SUITE_P(
    cases, read_back_interrupted,
    ::testing::Values(interrupt_case{"key_before_the_names", first_unnamed, true, 0},
                      interrupt_case{"key_in_the_last_pass", fifth_named, true, 4},
                      interrupt_case{"term_before_the_names", first_unnamed, false, 0},
                      interrupt_case{"term_in_the_last_pass", fifth_named, false, 0}),
    [](const ::testing::TestParamInfo<interrupt_case> &i) { return std::string(i.param.name); });

// --- A medium that lies ----------------------------------------------------------------------

// faulty_fs --lying: every read of the medium answers other bytes than those written, while the
// kernel's cache still holds what was written. The read-back must ask the medium, not the
// cache: the copy is reported, and an older copy it would have replaced stays.
using read_back_lying_medium = faulty_target;

TEST_F(read_back_lying_medium, the_copy_is_reported_and_an_older_copy_stays)
{
    constexpr long long kOlder = 946684800;
    const std::string older = "the older copy";
    // Whole pages: each written page stays in the cache as written.
    file("c/F.DAT", random_bytes(8 * 4096, 7));
    stamp("c/F.DAT", 1600000000);
    struct row {
        const char *what;
        bool has_older;
    } rows[] = {{"a new copy", false}, {"over an older copy", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::remove(at("back/F.DAT").c_str());
        if (r.has_older) {
            file("back/F.DAT", older);
            stamp("back/F.DAT", kOlder);
        }
        std::string why;
        fs = start_faulty_fs({"--lying", at("back"), at("a"), "-"}, at("a"), why);
        if (fs < 0)
            GTEST_SKIP() << why;
        ASSERT_GT(fs, 0) << why;
        run_result run = tvx_in("A={T}/a;C={T}/c", "c", {"F.DAT", "A:", "--verify"});
        stop_faulty_fs(fs, at("a"), true);
        fs = -1;
        EXPECT_EQ(run.code(), 1) << run.out << run.err;
        EXPECT_NE(run.out.find(line("F.DAT", "Couldn't write target")), std::string::npos)
            << run.out;
        EXPECT_EQ(run.err, "Couldn't write target A:\\F.DAT: it does not read back as written; "
                           "it is not backed up\n");
        if (r.has_older) {
            EXPECT_EQ(read_file(at("back/F.DAT")), older);
            EXPECT_EQ(mtime_of(at("back/F.DAT")).tv_sec, kOlder);
        } else {
            EXPECT_EQ(list_dir(at("back")), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace e2e
